// Sort records and the sorted list of the query runners: the comparator's rules (references
// without keys, empty keys first, descending keys inverted, later keys on ties), the list
// against a model under random records, and the cached class look-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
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
    for (size_t i = 0; i < list.Count(); ++i) got.push_back(list.RefAt(i).objId.L);
    ASSERT_EQ(want, got) << "round " << round;
  }
}

// Integer first keys of every width and signedness, ties broken by a second (text) key or by
// arrival, records added from slots and inserted whole, and lists where one first key has no
// integer image (a short text, a text too long to lie inline, a key of two values): each list against a stable sort
// by KoSortCompare, and a list of integer keys also against a model that compares the values.
TEST(KoSortList, OrdersIntegerKeysOfEveryKindAsAModelDoes) {
  struct Kind {
    KoTypeId type;
    int64_t lo, hi;  // the values drawn, as the type holds them
  };
  const Kind kinds[] = {{0, -128, 127},          {10, 0, 255},          {1, -32768, 32767},
                        {5, 0, 65535},           {2, INT32_MIN, INT32_MAX}, {6, 0, UINT32_MAX},
                        {7, INT32_MIN, INT32_MAX}, {8, 0, UINT32_MAX}};
  auto keyOf = [](KoTypeId type, int64_t v, KoSortOp order) {
    KoSortKey k;
    k.typeCode = type;
    k.sortOp = static_cast<uint32_t>(order);
    uint8_t memory[8] = {};
    const auto u = static_cast<uint64_t>(v);
    std::memcpy(memory, &u, sizeof memory);  // little-endian: the low bytes are the value
    k.key.resize(KoTypeMgr::DiskLenGet(type, memory, KoDF_LITTLE_KEY, 1, KoDF_MEMORY));
    KoTypeMgr::Store(type, k.key.data(), memory, KoDF_LITTLE_KEY, 1);
    return k;
  };
  std::mt19937 rng(2203);
  const uint16_t saved = GetKoMagic();
  SetKoMagic(0);
  for (int round = 0; round < 400; ++round) {
    const Kind& kind = kinds[size_t(round) % std::size(kinds)];
    const KoSortOp order = (round / 8) % 2 == 0 ? KoSO_ASCENDING : KoSO_DESCENDING;
    const bool second = (round / 16) % 2 == 1;
    const int spoil = (round / 32) % 4;  // 1: a text first key, 2: a long one, 3: two values
    const int n = 1 + static_cast<int>(rng() % 50);
    struct Entry {
      bool empty;
      int64_t key;
      std::string text;
      uint32_t arrival;
    };
    std::vector<Entry> model;
    std::vector<KoSortRecord> records;
    KoSortList list(false);
    for (int i = 0; i < n; ++i) {
      // Few distinct values, the extremes among them, so that ties and sign bits both occur.
      const int64_t pick[] = {kind.lo, kind.hi, kind.lo / 2, kind.hi / 2, 0, 1};
      Entry e{rng() % 9 == 0, pick[rng() % std::size(pick)], std::string(1, char('a' + rng() % 3)), uint32_t(i)};
      std::vector<KoSortKey> keys{e.empty ? KoSortKey{} : keyOf(kind.type, e.key, order)};
      if (second) keys.push_back(TextKey(e.text.c_str()));
      if (spoil != 0 && i == n / 2) {
        if (spoil == 1) keys[0] = TextKey("x", order);
        if (spoil == 2) keys[0] = TextKey("a text longer than an entry holds", order);
        if (spoil == 3) {
          keys[0] = keyOf(kind.type, e.key, order);
          keys[0].key.insert(keys[0].key.end(), keys[0].key.begin(), keys[0].key.end());
          keys[0].count = 2;
        }
      }
      model.push_back(e);
      records.push_back(Record(uint32_t(i), keys));
      if (i % 2 == 0) list.Add(keys.data(), static_cast<int32_t>(keys.size()), RefOf(uint32_t(i)));
      else list.Insert(Record(uint32_t(i), keys));
    }
    list.Finish(false);
    std::vector<uint32_t> got;
    for (size_t i = 0; i < list.Count(); ++i) got.push_back(list.RefAt(i).objId.L);
    std::stable_sort(records.begin(), records.end(),
                     [](const KoSortRecord& a, const KoSortRecord& b) { return KoSortCompare(a, b) < 0; });
    std::vector<uint32_t> byCompare;
    for (const KoSortRecord& r : records) byCompare.push_back(r.ref.objId.L);
    ASSERT_EQ(byCompare, got) << "round " << round << " type " << int(kind.type) << " spoil " << spoil;
    if (spoil != 0) continue;
    std::stable_sort(model.begin(), model.end(), [&](const Entry& a, const Entry& b) {
      if (a.empty != b.empty) return (order == KoSO_ASCENDING) == a.empty;
      if (!a.empty && a.key != b.key) return order == KoSO_ASCENDING ? a.key < b.key : a.key > b.key;
      return second && a.text < b.text;
    });
    std::vector<uint32_t> want;
    for (const Entry& e : model) want.push_back(e.arrival);
    ASSERT_EQ(want, got) << "round " << round << " type " << int(kind.type);
  }
  SetKoMagic(saved);
}

// Records of several class versions may hold a later sort member in different types (a long
// here, a short there), whose compares do not agree on which comes first: the list still holds
// every record once, in the order a stable sort by KoSortCompare gives them.
TEST(KoSortList, OrdersLaterKeysOfDifferentTypesAsAStableSortDoes) {
  constexpr KoTypeId kShort = 1;
  auto shortKey = [](int16_t v) {
    KoSortKey k;
    k.typeCode = kShort;
    k.key.resize(KoTypeMgr::DiskLenGet(kShort, &v, KoDF_LITTLE_KEY, 1, KoDF_MEMORY));
    KoTypeMgr::Store(kShort, k.key.data(), &v, KoDF_LITTLE_KEY, 1);
    return k;
  };
  std::mt19937 rng(91);
  for (int round = 0; round < 20; ++round) {
    const int n = 500 + static_cast<int>(rng() % 1500);
    KoSortList list(false);
    std::vector<KoSortRecord> records;
    for (int i = 0; i < n; ++i) {
      const auto later = static_cast<int16_t>(int(rng() % 7) - 3);
      std::vector<KoSortKey> keys{LongKey(int32_t(rng() % 2)), rng() % 2 ? LongKey(later) : shortKey(later)};
      list.Add(keys.data(), static_cast<int32_t>(keys.size()), RefOf(uint32_t(i)));
      records.push_back(Record(uint32_t(i), keys));
    }
    list.Finish(false);
    std::stable_sort(records.begin(), records.end(),
                     [](const KoSortRecord& a, const KoSortRecord& b) { return KoSortCompare(a, b) < 0; });
    ASSERT_EQ(records.size(), list.Count()) << "round " << round;
    for (size_t i = 0; i < records.size(); ++i)
      ASSERT_EQ(records[i].ref.objId.L, list.RefAt(i).objId.L) << "round " << round << " at " << i;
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
