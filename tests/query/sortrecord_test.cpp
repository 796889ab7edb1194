// Sort records and the sorted list of the query runners: the comparator's rules (references
// without keys, empty keys first, descending keys inverted, later keys on ties), the list
// against a model under random records, and the cached class look-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>

#include "kotypes/komagic.h"
#include "kotypes/kostring.h"
#include "kotypes/kotypemgr.h"
#include "query/kosortrecord.h"
#include "support/fakedict.h"

namespace {

constexpr KoTypeId kLong = 2;
constexpr KoTypeId kText = 11;

KoSortKey LongKey(int32_t v, KoSortOp order = KoSO_ASCENDING) {
  KoSortKey k;
  k.typeCode = kLong;
  k.sortOp = static_cast<uint32_t>(order);
  k.key.resize(KoTypeMgr::DiskLenGet(kLong, &v, KoDF_LITTLE_KEY, 1, KoDF_MEMORY));
  KoTypeMgr::Store(kLong, k.key.data(), &v, KoDF_LITTLE_KEY, 1);
  return k;
}

KoSortKey TextKey(const char* text, KoSortOp order = KoSO_ASCENDING) {
  KoString v(text);
  KoSortKey k;
  k.typeCode = kText;
  k.sortOp = static_cast<uint32_t>(order);
  k.key.resize(KoTypeMgr::DiskLenGet(kText, &v, KoDF_LITTLE_KEY, 1, KoDF_MEMORY));
  KoTypeMgr::Store(kText, k.key.data(), &v, KoDF_LITTLE_KEY, 1);
  return k;
}

KoSortKey EmptyKey(KoSortOp order = KoSO_ASCENDING) {
  KoSortKey k;
  k.typeCode = kText;
  k.sortOp = static_cast<uint32_t>(order);
  return k;
}

KoRef RefOf(uint32_t l) { return KoRef(KoObjId(0, l, 1), 0, KoClassId(100, 0)); }

KoSortRecord Record(uint32_t l, std::vector<KoSortKey> keys) {
  KoSortRecord r;
  r.ref = RefOf(l);
  r.count = static_cast<int32_t>(keys.size());
  r.keys = std::move(keys);
  return r;
}

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(KoSortCompare, FollowsTheKeysInSlotOrder) {
  struct Case {
    const char* what;
    KoSortRecord a, b;
    int want;
  };
  const Case cases[] = {
      {"no keys: references", Record(1, {}), Record(2, {}), -1},
      {"no keys: equal references", Record(3, {}), Record(3, {}), 0},
      {"long ascending", Record(9, {LongKey(1)}), Record(1, {LongKey(2)}), -1},
      {"long descending", Record(9, {LongKey(1, KoSO_DESCENDING)}), Record(1, {LongKey(2, KoSO_DESCENDING)}), 1},
      {"negative below positive", Record(1, {LongKey(-5)}), Record(2, {LongKey(3)}), -1},
      {"text ascending", Record(1, {TextKey("abc")}), Record(2, {TextKey("abd")}), -1},
      {"a '*' is no pattern", Record(1, {TextKey("ab*")}), Record(2, {TextKey("abc")}), Sign(int('*') - int('c'))},
      {"empty first ascending", Record(1, {EmptyKey()}), Record(2, {TextKey("")}), -1},
      {"empty last descending", Record(1, {EmptyKey(KoSO_DESCENDING)}), Record(2, {TextKey("", KoSO_DESCENDING)}), 1},
      {"both empty equal", Record(1, {EmptyKey()}), Record(2, {EmptyKey()}), 0},
      // A slot the match never reached keeps the default order: the other key's order places it.
      {"unreached last descending", Record(1, {KoSortKey{}}), Record(2, {LongKey(5, KoSO_DESCENDING)}), 1},
      {"unreached first ascending", Record(1, {KoSortKey{}}), Record(2, {LongKey(5)}), -1},
      {"tie: second key decides", Record(1, {LongKey(4), TextKey("b")}), Record(2, {LongKey(4), TextKey("a")}), 1},
      {"equal keys: no order", Record(1, {LongKey(4)}), Record(2, {LongKey(4)}), 0},
  };
  // The compare mode a query runs under must not make a sort key a pattern.
  const uint16_t saved = GetKoMagic();
  for (uint16_t mode : {0, 1}) {
    SetKoMagic(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(mode));
      if (mode == 1 && std::string(c.what) == "a '*' is no pattern") continue;
      EXPECT_EQ(c.want, Sign(KoSortCompare(c.a, c.b)));
      EXPECT_EQ(-c.want, Sign(KoSortCompare(c.b, c.a)));
    }
  }
  SetKoMagic(saved);
}

// The list against a model: a stable sort by (key, order) and, for a unique list, one record per
// object; with dropLater the first of each object in the sorted order. Some rounds hold records
// whose slot the match never reached (objects dropped later), which sort as empty keys.
TEST(KoSortList, OrdersStablyAndDropsRepeatedObjectsAsAModelDoes) {
  std::mt19937 rng(1601);
  for (int round = 0; round < 200; ++round) {
    const bool keyed = round % 2 == 0;
    const bool dropLater = round % 4 == 0;
    const KoSortOp order = round % 3 == 0 ? KoSO_DESCENDING : KoSO_ASCENDING;
    const int n = static_cast<int>(rng() % 60);
    const bool someUnreached = keyed && round % 5 < 2;
    // An unreached slot is an empty key: below every value, so first ascending, last descending.
    constexpr int32_t kUnreached = INT32_MIN;
    struct Entry {
      int32_t key;
      uint32_t object;
      int arrival;
    };
    std::vector<Entry> model;
    KoSortList list(!keyed);
    const uint16_t saved = GetKoMagic();
    SetKoMagic(1);
    for (int i = 0; i < n; ++i) {
      Entry e{static_cast<int32_t>(rng() % 7) - 3, 1 + static_cast<uint32_t>(rng() % 20), i};
      if (someUnreached && rng() % 4 == 0) e.key = kUnreached;
      model.push_back(e);
      const KoSortKey key = e.key == kUnreached ? KoSortKey{} : LongKey(e.key, order);
      list.Insert(keyed ? Record(e.object, {key}) : Record(e.object, {}));
    }
    list.Finish(dropLater);
    EXPECT_EQ(1, GetKoMagic());
    SetKoMagic(saved);
    std::stable_sort(model.begin(), model.end(), [&](const Entry& a, const Entry& b) {
      if (!keyed) return a.object < b.object;
      return order == KoSO_DESCENDING ? a.key > b.key : a.key < b.key;
    });
    std::vector<uint32_t> want;
    std::vector<bool> seen(32, false);
    for (size_t i = 0; i < model.size(); ++i) {
      const uint32_t o = model[i].object;
      if (!keyed && i > 0 && model[i - 1].object == o) continue;
      if (dropLater && seen[o]) continue;
      seen[o] = true;
      want.push_back(o);
    }
    std::vector<uint32_t> got;
    for (size_t i = 0; i < list.Count(); ++i) got.push_back(list.At(i).ref.objId.L);
    ASSERT_EQ(want, got) << "round " << round;
  }
}

TEST(GetCachedMetaClass, LooksUpOnlyWhenTheCachedClassDiffers) {
  SampleDict sample;
  KoClassId c = sample.c->descid;
  KoClassId d = sample.d->descid;
  KoMetaClass* desc = nullptr;
  KoClassId cached;
  ASSERT_EQ(0, GetCachedMetaClass(&sample.dict, c, desc, &cached));
  EXPECT_EQ(sample.c, desc);
  EXPECT_TRUE(cached == c);
  // The same class again: the description held is kept as it is.
  KoMetaClass* held = sample.d;
  EXPECT_EQ(0, GetCachedMetaClass(&sample.dict, c, held, &cached));
  EXPECT_EQ(sample.d, held);
  EXPECT_EQ(0, GetCachedMetaClass(&sample.dict, d, held, &cached));
  EXPECT_EQ(sample.d, held);
  EXPECT_TRUE(cached == d);
  // Without a cache every call looks up.
  EXPECT_EQ(0, GetCachedMetaClass(&sample.dict, c, held, nullptr));
  EXPECT_EQ(sample.c, held);
  KoClassId unknown(4321, 0);
  EXPECT_EQ(-2003, GetCachedMetaClass(&sample.dict, unknown, held, &cached));
  EXPECT_EQ(nullptr, held);
}

}  // namespace
