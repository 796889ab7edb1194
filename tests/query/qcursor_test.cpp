// Filtered cursors on a real database whose class Item carries runtime indexes on n, k and the
// compound (k, d); u has none. Rows: n = i, k = i % 20, u = i for i < 200. Filtered extents are
// checked against a direct evaluation of random filters under random seeks (a model of the
// position in the forward walk); the counters show which keys and records a seek read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dict/koindexmp.h"
#include "dict/kometatype.h"
#include "kocore/koallset.h"
#include "kocore/koexcmgr.h"
#include "kocore/kobyname.h"
#include "kocore/koqplan.h"
#include "kocore/koquery.h"
#include "kocore/koquerycounters.h"
#include "kocore/koroot.h"
#include "kocore/kosearchvalue.h"
#include "lock/koclientsession.h"
#include "lock/kodesctab.h"
#include "object/kobucketlocal.h"
#include "object/kodbmgrlocal.h"
#include "object/komgr.h"
#include "object/koquerycursor.h"
#include "quickstart/quickdb.h"
#include "support/itemsuite.h"
#include "support/queryfolder.h"
#include "support/tmpdir.h"

namespace {

using qfolder::kD;
using qfolder::kK;
using qfolder::kN;
using qfolder::kU;

constexpr int32_t kRows = 200;
constexpr int32_t kKinds = 20;
constexpr uint8_t kEq = KoCO_EQUAL;
constexpr uint8_t kLess = KoCO_LESS;
constexpr uint8_t kGreater = KoCO_GREATER;
constexpr uint8_t kAtMost = KoCO_LESS | KoCO_EQUAL;
constexpr uint8_t kAtLeast = KoCO_GREATER | KoCO_EQUAL;
constexpr int kEnd = -2005;
constexpr int kNotFound = -2026;
constexpr int kWrongType = -2037;
constexpr int kTooMany = -2002;
constexpr char kLongType = qfolder::kLongType;
constexpr char kShortType = qfolder::kShortType;

// Texts that share the six characters the text index keeps, and some that end within them.
std::string TextOf(int32_t i) {
  std::string t = "abcd";
  t += char('a' + i % 3);
  if (i % 5 != 0) t += char('a' + i % 2);
  if (i % 5 > 1) t += char('a' + i % 26);
  return t;
}

int FillRows(KoBase& base, std::vector<KoRef>& refs) {
  for (int32_t i = 0; i < kRows; ++i) {
    auto* row = new qfolder::Item(&base);
    row->n = i;
    row->k = static_cast<int16_t>(i % kKinds);
    row->u = i;
    row->tags.values = {i % 7, i % 11};
    row->t = TextOf(i).c_str();
    const int rc = row->Store(KoDM_OBJECT);
    refs.push_back(row->GetRef());
    row->Forget();
    if (rc != 0) return rc;
  }
  return 0;
}

// The rows' n is their place among the rows stored.
kolutest::ItemFolder* gFolder = nullptr;

// A filter on Item: a small tree of conditions on n (indexed), k (indexed) and u (not), kept
// both as a query and as the predicate it means.
struct Pred {
  uint8_t op = 0;  // 0 leaf, else KoBO_AND / KoBO_OR
  uint16_t member = kN;
  int32_t value = 0;
  uint8_t mask = kEq;
  std::vector<Pred> kids;

  int32_t Of(int32_t i) const { return member == kN ? i : member == kK ? i % kKinds : i; }
  bool Holds(int32_t i) const {
    if (op == KoBO_AND) return kids[0].Holds(i) && kids[1].Holds(i);
    if (op == KoBO_OR) return kids[0].Holds(i) || kids[1].Holds(i);
    const int32_t x = Of(i);
    return ((mask & kEq) && x == value) || ((mask & kLess) && x < value) || ((mask & kGreater) && x > value);
  }
  void Write(KoGenQuery& q, KoClassId& cls) const {
    if (op != 0) {
      EXPECT_EQ(0, q.SetBoolOp(op));
      kids[0].Write(q, cls);
      kids[1].Write(q, cls);
      return;
    }
    if (member == kK) {
      int16_t v = static_cast<int16_t>(value);
      EXPECT_EQ(0, q.PutMember(cls, member, kShortType, 1, &v, mask, 1, 0));
    } else {
      int32_t v = value;
      EXPECT_EQ(0, q.PutMember(cls, member, kLongType, 1, &v, mask, 1, 0));
    }
  }
};

Pred Leaf(uint16_t member, int32_t value, uint8_t mask) {
  Pred p;
  p.member = member;
  p.value = value;
  p.mask = mask;
  return p;
}
Pred Node(uint8_t op, Pred a, Pred b) {
  Pred p;
  p.op = op;
  p.kids = {std::move(a), std::move(b)};
  return p;
}

Pred RandomPred(std::mt19937& rng, int depth) {
  static const uint8_t masks[] = {kEq, kLess, kGreater, kAtMost, kAtLeast, kLess | kGreater};
  if (depth == 0 || rng() % 3 == 0) {
    const uint16_t member = static_cast<uint16_t>(std::vector<uint16_t>{kN, kK, kU}[rng() % 3]);
    const int32_t limit = member == kK ? kKinds : kRows;
    return Leaf(member, static_cast<int32_t>(rng() % uint32_t(limit + 2)) - 1, masks[rng() % 6]);
  }
  return Node(rng() % 2 ? KoBO_AND : KoBO_OR, RandomPred(rng, depth - 1), RandomPred(rng, depth - 1));
}

class Cursor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gFolder = kolutest::OpenItemSuite("qcursor", FillRows); }
  static void TearDownTestSuite() { kolutest::CloseItemSuite(gFolder); }
  void SetUp() override { ASSERT_EQ(0, gFolder->status); }

  KoBase& Base() { return gFolder->db->Base(); }
  KoBucketLocal* Bucket() {
    KoBucket* bucket = nullptr;
    EXPECT_EQ(0, Base().GetKoMgr()->GetBucket(gFolder->itemId, bucket, 1));
    return dynamic_cast<KoBucketLocal*>(bucket);
  }
  int16_t SlotOf(uint16_t position) {
    KoMetaPersClass* pc = gFolder->item->AsMetaPersClass();
    KoIndexMP* part = nullptr;
    EXPECT_EQ(0, pc->FindIndexMP(part, gFolder->item->GetMemberId(position)));
    return part != nullptr ? part->slot : -100;
  }
  std::unique_ptr<KoGenQuery> QueryOf(const Pred& p) {
    auto q = std::make_unique<KoGenQuery>(gFolder->itemId, KoQT_PREFIX, 0);
    p.Write(*q, gFolder->itemId);
    return q;
  }
  static int32_t NOf(const KoRef& ref) {
    auto it = gFolder->rowOf.find(ref.objId.L);
    return it == gFolder->rowOf.end() ? -1 : it->second;
  }
  static std::vector<int32_t> Expected(const Pred& p) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < kRows; ++i)
      if (p.Holds(i)) out.push_back(i);
    return out;
  }
  // The n of every object a walk yields: forwards from the first, or backwards from the last.
  static std::vector<int32_t> Walk(KoAllSet& extent, bool forwards) {
    std::vector<int32_t> seen;
    int rc = extent.Seek(0, forwards ? KoSM_START : KoSM_END);
    for (; rc == 0 && seen.size() <= size_t(kRows); rc = extent.Seek(forwards ? 1 : -1, KoSM_CURRENT))
      seen.push_back(NOf(extent.GetCurrentRef()));
    EXPECT_EQ(kEnd, rc);
    return seen;
  }
  // A cursor of the Item bucket on the object-id index filtered by the query.
  KoCruLocal* Filtered(KoGenQuery& q, uint16_t mode = 0) {
    KoBucketLocal* b = Bucket();
    auto* cru = static_cast<KoCruLocal*>(b->CruCreate(KoCruLocal::kObjIdSlot));
    uint16_t sorts = 0;
    EXPECT_EQ(0, b->SetFilter(cru, &gFolder->itemId, &q, &gFolder->itemId, &sorts, mode));
    return cru;
  }
  int Seek(KoCruLocal* cru, int32_t offset, KoSeekMode mode, int32_t& n) {
    KoRef ref;
    int rc = Bucket()->SeekRd(cru, offset, mode, &ref, nullptr, nullptr, 0);
    n = rc == 0 ? NOf(ref) : -1;
    return rc;
  }
};

TEST_F(Cursor, RandomFiltersUnderRandomSeeksYieldExactlyTheMatchingObjects) {
  std::mt19937 rng(1216);
  for (int round = 0; round < 60; ++round) {
    const Pred p = RandomPred(rng, 2);
    const std::vector<int32_t> expected = Expected(p);
    auto q = QueryOf(p);
    qfolder::ItemAllSet extent(&Base());
    ASSERT_EQ(0, extent.SetFilter(q.get(), 0)) << round;
    EXPECT_EQ(-1, extent.GetNum());
    std::vector<int32_t> forwards = Walk(extent, true);
    std::vector<int32_t> sorted = forwards;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(expected, sorted) << "round " << round;
    std::vector<int32_t> backwards = Walk(extent, false);
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(forwards, backwards) << "round " << round;
    // Random seeks against the position in the forward walk (-1: none yet); a failed seek
    // leaves the position.
    const int32_t size = static_cast<int32_t>(forwards.size());
    ASSERT_EQ(0, extent.SetFilter(q.get(), 0));
    int32_t at = -1;
    for (int step = 0; step < 40; ++step) {
      const int kind = static_cast<int>(rng() % 3);
      const int32_t offset = static_cast<int32_t>(rng() % 9) - 4;
      int32_t target = -1;
      KoSeekMode mode = KoSM_START;
      if (kind == 0) {
        target = offset + 2;
      } else if (kind == 1) {
        mode = KoSM_END;
        target = size - 1 + offset;
        if (offset > 0) target = -1;
      } else {
        mode = KoSM_CURRENT;
        target = at < 0 ? (offset > 0 ? offset - 1 : offset == 0 ? 0 : -1) : at + offset;
      }
      const int32_t pos = kind == 0 ? offset + 2 : offset;
      const int rc = extent.Seek(pos, mode);
      if (target >= 0 && target < size) {
        ASSERT_EQ(0, rc) << "round " << round << " step " << step;
        EXPECT_EQ(forwards[size_t(target)], NOf(extent.GetCurrentRef()));
        at = target;
      } else {
        ASSERT_EQ(kEnd, rc) << "round " << round << " step " << step;
        if (at >= 0) {
          EXPECT_EQ(forwards[size_t(at)], NOf(extent.GetCurrentRef()));
        }
      }
    }
  }
}

TEST_F(Cursor, SeekModesAndOffsets) {
  auto q = QueryOf(Leaf(kN, 10, kLess));
  KoCruLocal* cru = Filtered(*q);
  int32_t n = -1;
  struct Case {
    int32_t offset;
    KoSeekMode mode;
    int rc;
    int32_t n;
  };
  const Case cases[] = {
      {0, KoSM_START, 0, 0},    {-1, KoSM_START, kEnd, -1}, {3, KoSM_START, 0, 3},   {0, KoSM_CURRENT, 0, 3},
      {1, KoSM_CURRENT, 0, 4},  {-2, KoSM_CURRENT, 0, 2},   {7, KoSM_CURRENT, 0, 9}, {1, KoSM_CURRENT, kEnd, -1},
      {0, KoSM_CURRENT, 0, 9},  {0, KoSM_END, 0, 9},        {1, KoSM_END, kEnd, -1}, {-9, KoSM_END, 0, 0},
      {-1, KoSM_CURRENT, kEnd, -1}, {10, KoSM_START, kEnd, -1}, {0, KoSM_CURRENT, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rc, Seek(cru, c.offset, c.mode, n)) << c.offset << " mode " << c.mode;
    EXPECT_EQ(c.n, n) << c.offset << " mode " << c.mode;
  }
  Bucket()->CruDelete(cru);
}

TEST_F(Cursor, StrictAndInclusiveBoundsOnBothEnds) {
  struct Case {
    uint8_t mask;
    int32_t value;
    int32_t first;
    int32_t last;
  };
  const Case cases[] = {
      {kGreater, 5, 6, kRows - 1}, {kAtLeast, 5, 5, kRows - 1}, {kLess, 5, 0, 4}, {kAtMost, 5, 0, 5},
      {kEq, 5, 5, 5},              {kGreater, kRows - 1, -1, -1}, {kLess, 0, -1, -1},
  };
  for (const Case& c : cases) {
    auto q = QueryOf(Leaf(kN, c.value, c.mask));
    KoCruLocal* cru = Filtered(*q);
    int32_t n = -1;
    EXPECT_EQ(c.first < 0 ? kEnd : 0, Seek(cru, 0, KoSM_START, n)) << int(c.mask);
    EXPECT_EQ(c.first, n) << int(c.mask);
    EXPECT_EQ(c.last < 0 ? kEnd : 0, Seek(cru, 0, KoSM_END, n)) << int(c.mask);
    EXPECT_EQ(c.last, n) << int(c.mask);
    Bucket()->CruDelete(cru);
  }
  // Equal keys in a non-unique index: k = 7 holds ten objects; > 6 begins with all of them and
  // < 8 ends with all of them.
  for (uint8_t mask : {kGreater, kLess}) {
    auto q = QueryOf(Leaf(kK, mask == kGreater ? 6 : 8, mask));
    qfolder::ItemAllSet extent(&Base());
    ASSERT_EQ(0, extent.SetFilter(q.get(), 0));
    std::vector<int32_t> walk = Walk(extent, mask == kGreater);
    ASSERT_GE(walk.size(), size_t(10));
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(7, walk[i] % kKinds) << int(mask);
  }
}

TEST_F(Cursor, FalseFilterEndsEverySeek) {
  KoGenQuery q(gFolder->itemId, KoQT_PREFIX, 0);
  ASSERT_EQ(0, q.SetConstant(0));
  KoCruLocal* cru = Filtered(q);
  int32_t n = -1;
  for (KoSeekMode mode : {KoSM_START, KoSM_CURRENT, KoSM_END})
    for (int32_t offset : {-1, 0, 1}) EXPECT_EQ(kEnd, Seek(cru, offset, mode, n)) << mode << " " << offset;
  Bucket()->CruDelete(cru);
}

TEST_F(Cursor, OrOverTwoIndexesReadsBothAndYieldsEachObjectOnce) {
  // n < 30 OR k = 7: rows 7 and 27 lie in both ranges.
  auto q = QueryOf(Node(KoBO_OR, Leaf(kN, 30, kLess), Leaf(kK, 7, kEq)));
  KoCruLocal* cru = Filtered(*q);
  ASSERT_NE(nullptr, cru->filter);
  ASSERT_NE(nullptr, cru->filter->plan);
  EXPECT_EQ(2, cru->filter->plan->GetNumEntries());
  const KoQueryCounters::Snapshot before = KoQueryCountersGet().Read();
  std::vector<int32_t> seen;
  int32_t n = -1;
  for (int rc = Seek(cru, 0, KoSM_START, n); rc == 0; rc = Seek(cru, 1, KoSM_CURRENT, n)) seen.push_back(n);
  const KoQueryCounters::Snapshot after = KoQueryCountersGet().Read();
  std::vector<int32_t> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Expected(Node(KoBO_OR, Leaf(kN, 30, kLess), Leaf(kK, 7, kEq))), sorted);
  EXPECT_EQ(std::set<int32_t>(seen.begin(), seen.end()).size(), seen.size());
  // Thirty keys of n and ten of k, each once, with at most one key past each range's end.
  EXPECT_GE(after.keysVisited - before.keysVisited, 40u);
  EXPECT_LE(after.keysVisited - before.keysVisited, 42u);
  EXPECT_EQ(38u, after.objectsMatched - before.objectsMatched);
  Bucket()->CruDelete(cru);
}

TEST_F(Cursor, FilteredCursorReadsOnlyTheKeysOfItsRange) {
  struct Case {
    uint16_t member;
    uint64_t maxKeys;
    uint64_t records;
  };
  // n is indexed: the keys decide and no record is read; u is not: every object is read. A
  // closed range on n (two conditions on one index) is decided on the keys as well.
  for (Case c : {Case{kN, 12, 0}, Case{kU, kRows + 1, kRows}, Case{kD, 12, 0}}) {
    Pred p = Leaf(c.member, kRows - 10, kAtLeast);
    if (c.member == kD) p = Node(KoBO_AND, Leaf(kN, kRows - 10, kAtLeast), Leaf(kN, kRows, kLess));
    auto q = QueryOf(p);
    qfolder::ItemAllSet extent(&Base());
    ASSERT_EQ(0, extent.SetFilter(q.get(), 0));
    const KoQueryCounters::Snapshot before = KoQueryCountersGet().Read();
    EXPECT_EQ(10u, Walk(extent, true).size());
    const KoQueryCounters::Snapshot after = KoQueryCountersGet().Read();
    EXPECT_LE(after.keysVisited - before.keysVisited, c.maxKeys) << c.member;
    EXPECT_GE(after.keysVisited - before.keysVisited, 10u) << c.member;
    EXPECT_EQ(c.records, after.recordsLoaded - before.recordsLoaded) << c.member;
    EXPECT_EQ(10u, after.objectsMatched - before.objectsMatched) << c.member;
  }
}

TEST_F(Cursor, RemovingTheFilterRestoresThePlainCursor) {
  auto q = QueryOf(Leaf(kN, 3, kLess));
  qfolder::ItemAllSet extent(&Base());
  EXPECT_EQ(kRows, extent.GetNum());
  ASSERT_EQ(0, extent.SetFilter(q.get(), 0));
  EXPECT_EQ(-1, extent.GetNum());
  EXPECT_EQ(3u, Walk(extent, true).size());
  KoString index("ItemN");
  EXPECT_EQ(KoSET_NO_STORE, extent.SortByIndex(index, KoSO_ASCENDING));
  ASSERT_EQ(0, extent.UnsetFilter());
  EXPECT_EQ(kRows, extent.GetNum());
  EXPECT_EQ(size_t(kRows), Walk(extent, true).size());
  // On the bucket: the cursor's key count comes back with it.
  KoCruLocal* cru = Filtered(*q);
  uint16_t sorts = 0;
  ASSERT_EQ(0, Bucket()->SetFilter(cru, &gFolder->itemId, nullptr, nullptr, &sorts, 0));
  EXPECT_EQ(nullptr, cru->filter);
  EXPECT_EQ(kRows, cru->keyCount);
  EXPECT_EQ(-2998, Bucket()->QuerySeek(cru, 0, KoSM_START, nullptr, nullptr));
  Bucket()->CruDelete(cru);
}

TEST_F(Cursor, ClassesOutsideTheListAreSkipped) {
  auto q = QueryOf(Leaf(kN, 0, kAtLeast));
  KoCruLocal* cru = Filtered(*q);
  KoQueryCursor& f = *cru->filter;
  KoRef item;
  item.classId = gFolder->itemId;
  item.objId.L = gFolder->rowOf.begin()->first;
  item.objId.H = 0;
  KoRef other = item;
  other.classId = GetClassId(&Base(), KoString("Owner"));
  EXPECT_EQ(1, f.AcceptsClass(item));
  EXPECT_EQ(0, f.AcceptsClass(other));
  int status = 0;
  EXPECT_EQ(0, f.Match(&Base(), nullptr, other, nullptr, 0, nullptr, status));
  EXPECT_EQ(0, status);
  // Without owner and key the record decides.
  KoRef stored;
  int32_t n = -1;
  ASSERT_EQ(0, Seek(cru, 0, KoSM_START, n));
  ASSERT_EQ(0, Bucket()->SeekRd(cru, 0, KoSM_CURRENT, &stored, nullptr, nullptr, 0));
  EXPECT_EQ(1, f.Match(&Base(), nullptr, stored, nullptr, 0, nullptr, status));
  Bucket()->CruDelete(cru);
}

TEST_F(Cursor, SortMembersNeedTheirMode) {
  KoGenQuery q(gFolder->itemId, KoQT_PREFIX, 0);
  int32_t v = 5;
  ASSERT_EQ(0, q.SetBoolOp(KoBO_AND));
  ASSERT_EQ(0, q.PutMember(gFolder->itemId, kN, kLongType, 1, &v, kLess, 1, 0));
  ASSERT_EQ(0, q.PutSortMember(gFolder->itemId, kU, kLongType, 1, KoSO_ASCENDING));
  KoBucketLocal* b = Bucket();
  auto* cru = static_cast<KoCruLocal*>(b->CruCreate(KoCruLocal::kObjIdSlot));
  uint16_t sorts = 0;
  EXPECT_EQ(kTooMany, b->SetFilter(cru, &gFolder->itemId, &q, &gFolder->itemId, &sorts, 0));
  EXPECT_EQ(nullptr, cru->filter);
  ASSERT_EQ(0, b->SetFilter(cru, &gFolder->itemId, &q, &gFolder->itemId, &sorts, KoQFILTER_SORT_ALLOWED));
  // A seek without sort-key array cannot collect the sort keys.
  int32_t n = -1;
  EXPECT_EQ(kTooMany, Seek(cru, 0, KoSM_START, n));
  std::vector<KoSortKey> keys(1);
  KoRef ref;
  EXPECT_EQ(0, b->QuerySeek(cru, 0, KoSM_START, &ref, keys.data()));
  EXPECT_EQ(0, NOf(ref));
  b->CruDelete(cru);
}

TEST_F(Cursor, SearchGetByTypedValues) {
  KoBucketLocal* b = Bucket();
  const int16_t slotN = SlotOf(kN);
  auto* cru = static_cast<KoCruLocal*>(b->CruCreate(slotN));
  ASSERT_NE(nullptr, cru);
  struct Case {
    int32_t value;
    uint8_t option;
    int rc;
    int32_t n;
  };
  const Case cases[] = {
      {57, 1, 0, 57},   {57, 0, 0, 57},  {57, 4, 0, 58},     {57, 2, 0, 56},        {57, 5, 0, 57},
      {500, 1, kNotFound, -1}, {500, 0, kNotFound, -1}, {500, 2, 0, kRows - 1}, {500, 3, 0, kRows - 1},
      {-5, 4, 0, 0},    {-5, 2, kEnd, -1}, {kRows - 1, 4, kEnd, -1}, {0, 2, kEnd, -1},
  };
  for (const Case& c : cases) {
    int32_t v = c.value;
    KoSrchSpec spec{static_cast<KoTypeId>(kLongType), &v, 1};
    int16_t count = 5;
    KoRef found;
    EXPECT_EQ(c.rc, b->SearchGet(cru, slotN, &spec, 1, &count, KoDF_MEMORY, c.option, &found, nullptr, nullptr,
                                 nullptr))
        << c.value << " option " << int(c.option);
    EXPECT_EQ(c.n, c.rc == 0 ? NOf(found) : -1) << c.value << " option " << int(c.option);
    EXPECT_LE(count, 1);
  }
  // A search leaves the cursor on the entry: the next move goes on from there.
  int32_t v = 57;
  KoSrchSpec spec{static_cast<KoTypeId>(kLongType), &v, 1};
  int16_t count = 1;
  KoRef found;
  ASSERT_EQ(0, b->SearchGet(cru, slotN, &spec, 1, &count, KoDF_MEMORY, 1, &found, nullptr, nullptr, nullptr));
  int32_t n = -1;
  ASSERT_EQ(0, Seek(cru, 1, KoSM_CURRENT, n));
  EXPECT_EQ(58, n);
  // The value's type must be the segment's; no more values than segments.
  int16_t shortValue = 57;
  KoSrchSpec wrong{static_cast<KoTypeId>(kShortType), &shortValue, 1};
  EXPECT_EQ(kWrongType, b->SearchGet(cru, slotN, &wrong, 1, &count, KoDF_MEMORY, 1, &found, nullptr, nullptr, nullptr));
  KoSrchSpec two[2] = {spec, spec};
  EXPECT_EQ(kTooMany, b->SearchGet(cru, slotN, two, 2, &count, KoDF_MEMORY, 1, &found, nullptr, nullptr, nullptr));
  EXPECT_EQ(kTooMany, b->SearchGet(cru, slotN, two, 0, &count, KoDF_MEMORY, 1, &found, nullptr, nullptr, nullptr));
  // A value in disk form is brought into key form: the same hit.
  uint8_t disk[4] = {57, 0, 0, 0};
  KoSrchSpec onDisk{static_cast<KoTypeId>(kLongType), disk, 1};
  ASSERT_EQ(0, b->SearchGet(cru, slotN, &onDisk, 1, &count, KoDF_LITTLE, 1, &found, nullptr, nullptr, nullptr));
  EXPECT_EQ(57, NOf(found));
  b->CruDelete(cru);
}

TEST_F(Cursor, SearchGetOnACompoundIndexTakesAPrefix) {
  KoBucketLocal* b = Bucket();
  KoString name("ItemKD");
  int16_t slot = -1;
  ASSERT_EQ(0, b->FindIndexSlot(name, &slot));
  auto* cru = static_cast<KoCruLocal*>(b->CruCreate(slot));
  ASSERT_NE(nullptr, cru);
  struct Case {
    int16_t k;
    uint8_t option;
    int rc;
    int32_t kind;  // k of the object found
  };
  const Case cases[] = {
      {7, 1, 0, 7}, {7, 4, 0, 8}, {7, 2, 0, 6}, {kKinds, 1, kNotFound, -1}, {kKinds - 1, 4, kEnd, -1}, {0, 2, kEnd, -1},
  };
  for (const Case& c : cases) {
    int16_t k = c.k;
    KoSrchSpec spec{static_cast<KoTypeId>(kShortType), &k, 1};
    int16_t count = 1;
    KoRef found;
    EXPECT_EQ(c.rc, b->SearchGet(cru, slot, &spec, 1, &count, KoDF_MEMORY, c.option, &found, nullptr, nullptr,
                                 nullptr))
        << c.k << " option " << int(c.option);
    EXPECT_EQ(c.kind, c.rc == 0 ? NOf(found) % kKinds : -1) << c.k << " option " << int(c.option);
  }
  // The date segment must be a date.
  int16_t k = 7;
  int32_t notADate = 1;
  KoSrchSpec both[2] = {{static_cast<KoTypeId>(kShortType), &k, 1}, {static_cast<KoTypeId>(kLongType), &notADate, 1}};
  int16_t count = 1;
  KoRef found;
  EXPECT_EQ(kWrongType, b->SearchGet(cru, slot, both, 2, &count, KoDF_MEMORY, 1, &found, nullptr, nullptr, nullptr));
  b->CruDelete(cru);
}

TEST_F(Cursor, FilteredSearchesFindOnlyMatchingObjects) {
  auto q = QueryOf(Leaf(kN, 100, kAtLeast));
  KoBucketLocal* b = Bucket();
  const int16_t slotN = SlotOf(kN);
  auto* cru = static_cast<KoCruLocal*>(b->CruCreate(slotN));
  uint16_t sorts = 0;
  ASSERT_EQ(0, b->SetFilter(cru, &gFolder->itemId, q.get(), &gFolder->itemId, &sorts, KoQFILTER_OWN_INDEX));
  ASSERT_NE(nullptr, cru->filter->plan);
  struct Case {
    int32_t value;
    int rc;
  };
  for (Case c : {Case{57, kNotFound}, Case{150, 0}, Case{100, 0}, Case{99, kNotFound}}) {
    int32_t v = c.value;
    KoSrchSpec spec{static_cast<KoTypeId>(kLongType), &v, 1};
    int16_t count = 1;
    KoRef found;
    EXPECT_EQ(c.rc, b->SearchGet(cru, slotN, &spec, 1, &count, KoDF_MEMORY, 1, &found, nullptr, nullptr, nullptr))
        << c.value;
    uint8_t key[4] = {uint8_t(v), uint8_t(v >> 8), 0, 0};
    EXPECT_EQ(c.rc, b->SearchIndex(cru, slotN, sizeof key, key, &found)) << c.value;
    if (c.rc == 0) {
      EXPECT_EQ(c.value, NOf(found));
    }
  }
  // After a search the filtered cursor goes on from the object found.
  int32_t v = 150;
  KoSrchSpec spec{static_cast<KoTypeId>(kLongType), &v, 1};
  int16_t count = 1;
  KoRef found;
  ASSERT_EQ(0, b->SearchGet(cru, slotN, &spec, 1, &count, KoDF_MEMORY, 1, &found, nullptr, nullptr, nullptr));
  int32_t n = -1;
  ASSERT_EQ(0, Seek(cru, 1, KoSM_CURRENT, n));
  EXPECT_EQ(151, n);
  ASSERT_EQ(0, Seek(cru, -1, KoSM_CURRENT, n));
  EXPECT_EQ(150, n);
  b->CruDelete(cru);
}

TEST_F(Cursor, RelativeMovesFromAKeyThatIsNotThere) {
  // The cursor stands between two entries after the search: every entry of the index lies on
  // one side of it, the last one n steps away.
  qfolder::ItemAllSet extent(&Base());
  KoString index("ItemN");
  ASSERT_EQ(0, extent.SortByIndex(index, KoSO_ASCENDING));
  int32_t below = -1;
  EXPECT_EQ(kNotFound, extent.FindKey(kLongType, &below, 1));
  ASSERT_EQ(0, extent.Seek(kRows, KoSM_CURRENT));
  EXPECT_EQ(kRows - 1, NOf(extent.GetCurrentRef()));
  EXPECT_EQ(kNotFound, extent.FindKey(kLongType, &below, 1));
  ASSERT_EQ(0, extent.Seek(1, KoSM_CURRENT));
  EXPECT_EQ(0, NOf(extent.GetCurrentRef()));
}

}  // namespace

namespace {

// Records the progress a seek reports and stops it at a percentage.
class Progress : public KoCallback {
 public:
  int Pending(int percent) {
    seen.push_back(percent);
    return percent >= stopAt ? 1 : 0;
  }
  std::vector<int> seen;
  int stopAt = 1000;
};

TEST_F(Cursor, ProgressIsReportedAndTheCallbackMayStopTheSeek) {
  auto q = QueryOf(Leaf(kU, 0, kAtLeast));
  KoExcMgr* exc = Base().GetExcMgr();
  ASSERT_NE(nullptr, exc);
  Progress progress;
  exc->SetActionPending(&progress, static_cast<int (KoCallback::*)(int)>(&Progress::Pending));
  KoCruLocal* cru = Filtered(*q);
  int32_t n = -1;
  ASSERT_EQ(0, Seek(cru, kRows - 1, KoSM_START, n));
  EXPECT_EQ(kRows - 1, n);
  ASSERT_FALSE(progress.seen.empty());
  EXPECT_TRUE(std::is_sorted(progress.seen.begin(), progress.seen.end()));
  EXPECT_GE(progress.seen.back(), 99);
  // An offset of 0 reports nothing; a stopped seek answers -2000 and leaves the cursor.
  progress.seen.clear();
  ASSERT_EQ(0, Seek(cru, 0, KoSM_START, n));
  EXPECT_TRUE(progress.seen.empty());
  progress.stopAt = 50;
  EXPECT_EQ(-2000, Seek(cru, 150, KoSM_START, n));
  ASSERT_EQ(0, Seek(cru, 0, KoSM_CURRENT, n));
  EXPECT_EQ(0, n);
  exc->SetActionPending(nullptr, nullptr);
  Bucket()->CruDelete(cru);
}

}  // namespace

namespace {

TEST_F(Cursor, NegatedConditionsReadNoIndex) {
  // NOT (n = 5, at least once): a negated leaf's range would hold exactly the objects it
  // excludes.
  KoGenQuery q(gFolder->itemId, KoQT_PREFIX, 0);
  int32_t five = 5;
  ASSERT_EQ(0, q.SetBoolOp(KoBO_NOT));
  ASSERT_EQ(0, q.PutMember(gFolder->itemId, kN, kLongType, 1, &five, kEq, 1, kAtLeast));
  KoCruLocal* cru = Filtered(q);
  ASSERT_NE(nullptr, cru->filter);
  if (KoIndexPlan* plan = cru->filter->plan.get()) {
    for (int32_t e = 0; e < plan->GetNumEntries(); ++e)
      for (int32_t r = 0; r < plan->GetEntry(e)->GetNumRanges(); ++r) {
        KoQTree* owner = plan->GetEntry(e)->GetRange(r)->owner;
        ASSERT_TRUE(owner == nullptr || !owner->IsLeaf() || static_cast<KoQTreeLeaf*>(owner)->negated == 0);
      }
  }
  std::vector<int32_t> seen;
  int32_t n = -1;
  for (int rc = Seek(cru, 0, KoSM_START, n); rc == 0; rc = Seek(cru, 1, KoSM_CURRENT, n)) seen.push_back(n);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(Expected(Leaf(kN, 5, kLess | kGreater)), seen);
  Bucket()->CruDelete(cru);
}

}  // namespace

namespace {

TEST_F(Cursor, TheExtentsFlagKeepsAPlanOnlyOnItsSortIndex) {
  struct Case {
    bool sorted;      // the extent is sorted by n
    uint16_t flag;
    uint64_t minKeys;
    uint64_t maxKeys;
  };
  // Without the sort index in the plan the flag leaves the whole index to read.
  const Case cases[] = {{false, 0, 10, 12}, {false, 1, kRows, kRows + 1}, {true, 1, 10, 12}, {true, 0, 10, 12}};
  for (const Case& c : cases) {
    auto q = QueryOf(Leaf(kN, kRows - 10, kAtLeast));
    qfolder::ItemAllSet extent(&Base());
    KoString index("ItemN");
    if (c.sorted) {
      ASSERT_EQ(0, extent.SortByIndex(index, KoSO_ASCENDING));
    }
    ASSERT_EQ(0, extent.SetFilter(q.get(), c.flag));
    const KoQueryCounters::Snapshot before = KoQueryCountersGet().Read();
    std::vector<int32_t> walk = Walk(extent, true);
    const KoQueryCounters::Snapshot after = KoQueryCountersGet().Read();
    std::sort(walk.begin(), walk.end());
    EXPECT_EQ(Expected(Leaf(kN, kRows - 10, kAtLeast)), walk);
    EXPECT_LE(after.keysVisited - before.keysVisited, c.maxKeys) << c.sorted << " flag " << c.flag;
    EXPECT_GE(after.keysVisited - before.keysVisited, c.minKeys) << c.sorted << " flag " << c.flag;
  }
}

}  // namespace

namespace {

TEST_F(Cursor, AnIndexOverASetYieldsEachObjectOnce) {
  // tags {i % 7, i % 11}: for tags = 0 both elements are 0 at i = 0 and 77; for tags >= 5 both
  // lie in the range at i = 27 (6 and 5), two keys of the index.
  struct Case {
    int32_t value;
    uint8_t mask;
  };
  for (Case c : {Case{0, kEq}, Case{5, kAtLeast}, Case{2, kLess}}) {
    KoGenQuery q(gFolder->itemId, KoQT_PREFIX, 0);
    int32_t v = c.value;
    ASSERT_EQ(0, q.PutMember(gFolder->itemId, qfolder::kTags, kLongType, 1, &v, c.mask, 1, 0));
    KoCruLocal* cru = Filtered(q);
    EXPECT_NE(nullptr, cru->filter->plan);
    std::vector<int32_t> forwards;
    int32_t n = -1;
    for (int rc = Seek(cru, 0, KoSM_START, n); rc == 0; rc = Seek(cru, 1, KoSM_CURRENT, n)) forwards.push_back(n);
    std::vector<int32_t> backwards;
    for (int rc = Seek(cru, 0, KoSM_END, n); rc == 0; rc = Seek(cru, -1, KoSM_CURRENT, n)) backwards.push_back(n);
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(forwards, backwards) << c.value;
    std::vector<int32_t> expected;
    for (int32_t i = 0; i < kRows; ++i) {
      const int32_t tags[2] = {i % 7, i % 11};
      bool any = false;
      for (int32_t t : tags)
        any = any || ((c.mask & kEq) && t == v) || ((c.mask & kLess) && t < v) || ((c.mask & kGreater) && t > v);
      if (any) expected.push_back(i);
    }
    std::sort(forwards.begin(), forwards.end());
    EXPECT_EQ(expected, forwards) << c.value;
    Bucket()->CruDelete(cru);
  }
}

}  // namespace

namespace {

TEST_F(Cursor, TextBoundsLongerThanTheIndexKeysLoseNoObject) {
  const char* bounds[] = {"abcdaaq", "abcdbbz", "abcdca", "abcd", "abcdbaaaa", "b", "abcdcbm"};
  const uint8_t masks[] = {kEq, kLess, kGreater, kAtMost, kAtLeast};
  for (const char* text : bounds) {
    for (uint8_t mask : masks) {
      KoGenQuery q(gFolder->itemId, KoQT_PREFIX, 0);
      KoString value(text);
      ASSERT_EQ(0, q.PutMember(gFolder->itemId, qfolder::kT, qfolder::kTextType, 1, &value, mask, 1, 0));
      std::vector<int32_t> expected;
      for (int32_t i = 0; i < kRows; ++i) {
        const int c = TextOf(i).compare(text);
        if (((mask & kEq) && c == 0) || ((mask & kLess) && c < 0) || ((mask & kGreater) && c > 0)) expected.push_back(i);
      }
      KoCruLocal* cru = Filtered(q);
      std::vector<int32_t> forwards;
      int32_t n = -1;
      for (int rc = Seek(cru, 0, KoSM_START, n); rc == 0; rc = Seek(cru, 1, KoSM_CURRENT, n)) forwards.push_back(n);
      std::vector<int32_t> backwards;
      for (int rc = Seek(cru, 0, KoSM_END, n); rc == 0; rc = Seek(cru, -1, KoSM_CURRENT, n)) backwards.push_back(n);
      std::reverse(backwards.begin(), backwards.end());
      EXPECT_EQ(forwards, backwards) << text << " mask " << int(mask);
      std::sort(forwards.begin(), forwards.end());
      EXPECT_EQ(expected, forwards) << text << " mask " << int(mask);
      Bucket()->CruDelete(cru);
    }
  }
}

}  // namespace

namespace {

TEST_F(Cursor, ADescendingExtentWalksTheFilterBackwards) {
  const Pred p = Node(KoBO_OR, Leaf(kN, 30, kLess), Leaf(kK, 7, kEq));
  auto q = QueryOf(p);
  qfolder::ItemAllSet ascending(&Base());
  ASSERT_EQ(0, ascending.SetFilter(q.get(), 0));
  std::vector<int32_t> up = Walk(ascending, true);
  qfolder::ItemAllSet descending(&Base());
  ASSERT_EQ(0, descending.SortBy(KoSO_DESCENDING));
  ASSERT_EQ(0, descending.SetFilter(q.get(), 0));
  std::vector<int32_t> down = Walk(descending, true);
  std::reverse(down.begin(), down.end());
  EXPECT_EQ(up, down);
  // Loading through Get yields the same objects.
  qfolder::Item* row = nullptr;
  ASSERT_EQ(0, descending.Get(row, 0, KoSM_START));
  ASSERT_NE(nullptr, row);
  EXPECT_EQ(up.back(), row->n);
  descending.Unget(row, nullptr, nullptr);
}

// A folder of its own, stored in one transaction and not loaded since: its runtime-index entries
// must name the blocks the object-id index names, so that loads through a filter go straight to
// the records instead of asking the object-id index for each.
TEST_F(Cursor, EntriesOfObjectsStoredInOneTransactionNameTheirBlocks) {
  kolutest::ItemFolder fresh;
  fresh.Build("fresh", FillRows);
  ASSERT_EQ(0, fresh.status);
  KoBase& base = fresh.db->Base();
  KoBucket* bucket = nullptr;
  ASSERT_EQ(0, base.GetKoMgr()->GetBucket(fresh.itemId, bucket, 1));
  auto* local = dynamic_cast<KoBucketLocal*>(bucket);
  ASSERT_NE(nullptr, local);
  KoMetaPersClass* pc = fresh.item->AsMetaPersClass();
  for (uint16_t member : {kN, kK}) {
    KoIndexMP* part = nullptr;
    ASSERT_EQ(0, pc->FindIndexMP(part, fresh.item->GetMemberId(member)));
    KoCru* cru = local->CruCreate(part->slot);
    std::set<uint32_t> seen;
    KoRef ref;
    for (int rc = local->SeekRd(cru, 0, KoSM_START, &ref, nullptr, nullptr, 0); rc == 0;
         rc = local->SeekRd(cru, 1, KoSM_CURRENT, &ref, nullptr, nullptr, 0)) {
      KoRef named = ref;
      named.objId.B = 0;
      ASSERT_EQ(0, local->RefreshRef(named));
      EXPECT_GT(ref.objId.B, 1u) << member;
      EXPECT_EQ(named.objId.B, ref.objId.B) << member;
      seen.insert(ref.objId.L);
    }
    EXPECT_EQ(fresh.rowOf.size(), seen.size()) << member;
    local->CruDelete(cru);
  }
  KoGenQuery q(fresh.itemId, KoQT_PREFIX, 0);
  Node(KoBO_OR, Leaf(kN, 30, kLess), Leaf(kK, 7, kEq)).Write(q, fresh.itemId);
  qfolder::ItemAllSet extent(&base);
  ASSERT_EQ(0, extent.SetFilter(&q, 0));
  const uint64_t resolvedBefore = local->ResolvedBlocks();
  std::vector<int32_t> loaded;
  qfolder::Item* row = nullptr;
  for (int rc = extent.Get(row, 0, KoSM_START); rc == 0; rc = extent.Get(row, 1, KoSM_CURRENT)) {
    ASSERT_NE(nullptr, row);
    loaded.push_back(row->n);
    extent.Unget(row, nullptr, nullptr);
  }
  std::vector<int32_t> expected;
  for (int32_t i = 0; i < kRows; ++i)
    if (i < 30 || i % kKinds == 7) expected.push_back(i);
  EXPECT_EQ(expected, loaded);
  EXPECT_EQ(resolvedBefore, local->ResolvedBlocks());
}

}  // namespace

namespace {

TEST_F(Cursor, AnIndexOverASetSeesObjectsStoredAndDeletedAfterItsFirstSeek) {
  // tags = 3: the matches are collected at the first seek; objects stored, changed and deleted
  // in the open transaction must show in later seeks, relative ones included. The transaction
  // is aborted, so the shared rows stay as built.
  std::set<uint32_t> model;  // object ids (L) of the matches
  for (const auto& [id, i] : gFolder->rowOf)
    if (i % 7 == 3 || i % 11 == 3) model.insert(id);
  KoGenQuery q(gFolder->itemId, KoQT_PREFIX, 0);
  int32_t three = 3;
  ASSERT_EQ(0, q.PutMember(gFolder->itemId, qfolder::kTags, kLongType, 1, &three, kEq, 1, 0));
  ASSERT_EQ(1, Base().BeginTransaction());
  KoCruLocal* cru = Filtered(q);
  ASSERT_NE(nullptr, cru->filter->plan);
  ASSERT_TRUE(cru->filter->OverSet());
  KoBucketLocal* b = Bucket();
  auto walk = [&] {
    std::set<uint32_t> seen;
    KoRef ref;
    for (int rc = b->SeekRd(cru, 0, KoSM_START, &ref, nullptr, nullptr, 0); rc == 0;
         rc = b->SeekRd(cru, 1, KoSM_CURRENT, &ref, nullptr, nullptr, 0))
      EXPECT_TRUE(seen.insert(ref.objId.L).second);
    return seen;
  };
  auto store = [&](std::vector<int32_t> tags) {
    auto* row = new qfolder::Item(&Base());
    row->n = kRows + 1;
    row->tags.values = std::move(tags);
    EXPECT_EQ(0, row->Store(KoDM_OBJECT));
    return row;
  };
  const std::set<uint32_t> built = model;
  ASSERT_EQ(model, walk());
  std::mt19937 rng(316);
  std::vector<qfolder::Item*> stored;
  for (int step = 0; step < 30; ++step) {
    // Stand on a random match, change the folder, then go on relatively.
    KoRef current;
    ASSERT_EQ(0, b->SeekRd(cru, static_cast<int32_t>(rng() % model.size()), KoSM_START, &current, nullptr, nullptr, 0));
    const int what = static_cast<int>(rng() % 3);
    if (what == 0 || stored.empty()) {
      const bool matches = rng() % 2 == 0;
      qfolder::Item* row = store(matches ? std::vector<int32_t>{3, 3} : std::vector<int32_t>{40});
      stored.push_back(row);
      if (matches) model.insert(row->GetRef().objId.L);
    } else {
      const size_t pick = rng() % stored.size();
      qfolder::Item* row = stored[pick];
      if (what == 1) {
        // A change of the set member moves the object into or out of the matches.
        const bool matched = model.count(row->GetRef().objId.L) != 0;
        row->tags.values = matched ? std::vector<int32_t>{41} : std::vector<int32_t>{5, 3};
        ASSERT_EQ(0, row->Store(KoDM_OBJECT));
        if (matched) model.erase(row->GetRef().objId.L);
        else model.insert(row->GetRef().objId.L);
      } else {
        model.erase(row->GetRef().objId.L);
        ASSERT_EQ(0, row->Delete(KoDM_OBJECT));
        row->Forget();
        stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(pick));
      }
    }
    // From the object stood on: itself while it still matches, then forwards to the last
    // match and backwards over every match, all by relative moves.
    KoRef ref;
    int rc = b->SeekRd(cru, 0, KoSM_CURRENT, &ref, nullptr, nullptr, 0);
    if (model.count(current.objId.L)) {
      ASSERT_EQ(0, rc) << step;
      EXPECT_EQ(current.objId.L, ref.objId.L) << step;
    } else {
      EXPECT_EQ(kEnd, rc) << step;
    }
    std::set<uint32_t> ahead;
    for (rc = b->SeekRd(cru, 1, KoSM_CURRENT, &ref, nullptr, nullptr, 0); rc == 0;
         rc = b->SeekRd(cru, 1, KoSM_CURRENT, &ref, nullptr, nullptr, 0))
      EXPECT_TRUE(ahead.insert(ref.objId.L).second) << step;
    EXPECT_EQ(kEnd, rc);
    EXPECT_TRUE(std::includes(model.begin(), model.end(), ahead.begin(), ahead.end())) << step;
    std::set<uint32_t> seen;
    if (b->SeekRd(cru, 0, KoSM_CURRENT, &ref, nullptr, nullptr, 0) == 0) seen.insert(ref.objId.L);
    else EXPECT_TRUE(ahead.empty() && !model.count(current.objId.L)) << step;
    for (rc = b->SeekRd(cru, -1, KoSM_CURRENT, &ref, nullptr, nullptr, 0); rc == 0;
         rc = b->SeekRd(cru, -1, KoSM_CURRENT, &ref, nullptr, nullptr, 0))
      EXPECT_TRUE(seen.insert(ref.objId.L).second) << step;
    EXPECT_EQ(kEnd, rc);
    EXPECT_EQ(model, seen) << step;
  }
  for (qfolder::Item* row : stored) row->Forget();
  ASSERT_EQ(0, Base().AbortTransaction());
  EXPECT_EQ(built, walk());
  b->CruDelete(cru);
}

}  // namespace

namespace {

TEST_F(Cursor, SearchesOnAnotherIndexPlaceTheCursorOnTheObjectFound) {
  // The search runs on the index named; the cursor (a filter's reading cursor on its plan index)
  // then stands on the object found in its own index, and the next move goes on from there. The
  // model is the order a walk of the cursor gives.
  KoBucketLocal* b = Bucket();
  const int16_t slotN = SlotOf(kN);
  const int16_t slotK = SlotOf(kK);
  enum Filter { kNone, kOnK, kUnindexed, kOnTags };
  struct Case {
    const char* what;
    int16_t cursorSlot;
    Filter filter;
    int16_t searched;  // the slot searched
    int32_t value;     // n searched for, or k on the k index
    int rc;
  };
  const Case cases[] = {
      {"object ids, found by n", KoCruLocal::kObjIdSlot, kNone, slotN, 57, 0},
      {"object ids, n missing", KoCruLocal::kObjIdSlot, kNone, slotN, 500, kNotFound},
      {"k order, found by n", slotK, kNone, slotN, 57, 0},
      {"n order, found by k", slotN, kNone, slotK, 13, 0},
      {"n order, found by object id", slotN, kNone, KoCruLocal::kObjIdSlot, 120, 0},
      {"filter k < 10, found by n", KoCruLocal::kObjIdSlot, kOnK, slotN, 27, 0},
      {"filter k < 10 refuses what n finds", KoCruLocal::kObjIdSlot, kOnK, slotN, 15, kNotFound},
      {"filter without plan, found by n", KoCruLocal::kObjIdSlot, kUnindexed, slotN, 31, 0},
      {"filter without plan refuses", KoCruLocal::kObjIdSlot, kUnindexed, slotN, 30, kNotFound},
      {"filter on the set, found by n", KoCruLocal::kObjIdSlot, kOnTags, slotN, 14, 0},
      {"filter on the set refuses", KoCruLocal::kObjIdSlot, kOnTags, slotN, 15, kNotFound},
  };
  // Whether the object found is the one searched for.
  auto isSought = [&](const Case& c, int32_t n) { return c.searched == slotK ? n % kKinds == c.value : n == c.value; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* cru = static_cast<KoCruLocal*>(b->CruCreate(c.cursorSlot));
    ASSERT_NE(nullptr, cru);
    std::unique_ptr<KoGenQuery> q;
    if (c.filter == kOnTags) {
      // tags = 0: rows whose n is a multiple of 7 or of 11.
      q = std::make_unique<KoGenQuery>(gFolder->itemId, KoQT_PREFIX, 0);
      int32_t zero = 0;
      ASSERT_EQ(0, q->PutMember(gFolder->itemId, qfolder::kTags, kLongType, 1, &zero, kEq, 1, 0));
    } else if (c.filter != kNone) {
      q = QueryOf(c.filter == kOnK ? Leaf(kK, 10, kLess) : Leaf(kU, 30, kGreater));
    }
    if (q) {
      uint16_t sorts = 0;
      ASSERT_EQ(0, b->SetFilter(cru, &gFolder->itemId, q.get(), &gFolder->itemId, &sorts, 0));
      EXPECT_EQ(c.filter == kOnTags, cru->filter->OverSet());
      EXPECT_EQ(c.filter == kUnindexed, cru->filter->plan == nullptr);
    }
    // The order the cursor walks.
    std::vector<int32_t> order;
    int32_t n = -1;
    for (int rc = Seek(cru, 0, KoSM_START, n); rc == 0; rc = Seek(cru, 1, KoSM_CURRENT, n)) order.push_back(n);
    ASSERT_FALSE(order.empty());
    ASSERT_EQ(0, Seek(cru, 2, KoSM_START, n));
    const int32_t before = n;
    // The key of the value in the searched index.
    uint8_t key[10] = {};
    uint8_t length = 0;
    if (c.searched == KoCruLocal::kObjIdSlot) {
      KoRef ref;
      for (const auto& [id, i] : gFolder->rowOf)
        if (i == c.value) ref.objId.L = id;
      KoObjId::Store(key, &ref.objId, KoDF_LITTLE_KEY, 1);
      length = KoObjId::kDiskLen;
    } else {
      const int32_t v = c.value;
      key[0] = uint8_t(v);
      key[1] = uint8_t(v >> 8);
      length = c.searched == slotK ? 2 : 4;
    }
    KoRef found;
    EXPECT_EQ(c.rc, b->SearchIndex(cru, c.searched, length, key, &found));
    const int32_t hit = c.rc == 0 ? NOf(found) : -1;
    if (c.rc == 0) {
      EXPECT_TRUE(isSought(c, hit)) << hit;
      // The cursor stands on it: offset 0 yields it, 1 the next in the cursor's order.
      auto at = std::find(order.begin(), order.end(), hit);
      ASSERT_NE(order.end(), at);
      ASSERT_EQ(0, Seek(cru, 0, KoSM_CURRENT, n));
      EXPECT_EQ(hit, n);
      if (at + 1 != order.end()) {
        ASSERT_EQ(0, Seek(cru, 1, KoSM_CURRENT, n));
        EXPECT_EQ(*(at + 1), n);
      }
    } else {
      // A failed search leaves the cursor where it stood.
      ASSERT_EQ(0, Seek(cru, 0, KoSM_CURRENT, n));
      EXPECT_EQ(before, n);
    }
    // SearchGet by typed value reaches the same object.
    if (c.searched != KoCruLocal::kObjIdSlot) {
      int32_t v32 = c.value;
      int16_t v16 = static_cast<int16_t>(c.value);
      KoSrchSpec spec = c.searched == slotK ? KoSrchSpec{static_cast<KoTypeId>(kShortType), &v16, 1}
                                             : KoSrchSpec{static_cast<KoTypeId>(kLongType), &v32, 1};
      int16_t count = 1;
      KoRef got;
      EXPECT_EQ(c.rc, b->SearchGet(cru, c.searched, &spec, 1, &count, KoDF_MEMORY, 1, &got, nullptr, nullptr, nullptr));
      EXPECT_EQ(hit, c.rc == 0 ? NOf(got) : -1);
      if (c.rc == 0) {
        ASSERT_EQ(0, Seek(cru, 0, KoSM_CURRENT, n));
        EXPECT_EQ(hit, n);
      }
    }
    b->CruDelete(cru);
  }
}

}  // namespace

namespace {

TEST_F(Cursor, AFullMatchReadsEveryCandidateAsALoadDoes) {
  // A class with rights on its members: nothing is decided on keys, and each candidate's record
  // is read as a load reads it, so another client's exclusive lock keeps that object out; the
  // reads leave no descriptor behind.
  auto q = QueryOf(Leaf(kN, 10, kLess));
  KoCruLocal* cru = Filtered(*q);
  ASSERT_NE(nullptr, cru->filter->plan);
  auto& manager = *static_cast<KoDbManagerLocal*>(Base().GetDbManager());
  KoObjectDescTable& descs = *manager.GetObjectDescTable();
  std::map<int32_t, KoRef> refOf;
  for (const auto& [id, i] : gFolder->rowOf) {
    KoRef ref;
    ref.objId.L = id;
    ref.classId = gFolder->itemId;
    if (i < 10) refOf[i] = ref;
  }
  constexpr int32_t kLocked = 3;
  KoClientSession alpha{301, "alpha"};
  KoClientSession beta{302, "beta"};
  manager.SetCurrentClient(&beta);
  KoLockSpec held(KoLM_EXCLUSIVE, KoDM_OBJECT);
  ASSERT_EQ(0, Base().GetKoMgr()->Lock(refOf[kLocked], &held));
  manager.SetCurrentClient(&alpha);
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    cru->filter->fullMatch = full;
    const KoQueryCounters::Snapshot before = KoQueryCountersGet().Read();
    std::vector<int32_t> seen;
    int32_t n = -1;
    for (int rc = Seek(cru, 0, KoSM_START, n); rc == 0; rc = Seek(cru, 1, KoSM_CURRENT, n)) seen.push_back(n);
    const KoQueryCounters::Snapshot after = KoQueryCountersGet().Read();
    std::vector<int32_t> expected;
    for (int32_t i = 0; i < 10; ++i)
      if (!full || i != kLocked) expected.push_back(i);
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(full ? 9u : 0u, after.recordsLoaded - before.recordsLoaded);
    for (const auto& [i, ref] : refOf) {
      KoSharedObjectDesc* desc = nullptr;
      if (i != kLocked) {
        EXPECT_NE(0, descs.Find(&ref, desc)) << i;
      }
    }
  }
  manager.SetCurrentClient(&beta);
  EXPECT_EQ(0, Base().GetKoMgr()->Unlock(refOf[kLocked], &held));
  manager.SetCurrentClient(nullptr);
  Bucket()->CruDelete(cru);
}

}  // namespace

namespace {

TEST_F(Cursor, AnIndexOverASetForgetsMatchesCollectedInsideAnAbortedLevel) {
  // The inner level moves one object out of the matches and another in: the set index has as
  // many keys as before. Matches collected inside it must not outlive its abort, relative moves
  // included.
  KoGenQuery q(gFolder->itemId, KoQT_PREFIX, 0);
  int32_t three = 3;
  ASSERT_EQ(0, q.PutMember(gFolder->itemId, qfolder::kTags, kLongType, 1, &three, kEq, 1, 0));
  ASSERT_EQ(1, Base().BeginTransaction());
  KoCruLocal* cru = Filtered(q);
  ASSERT_TRUE(cru->filter->OverSet());
  KoBucketLocal* b = Bucket();
  auto store = [&](std::vector<int32_t> tags) {
    auto* row = new qfolder::Item(&Base());
    row->n = kRows + 1;
    row->tags.values = std::move(tags);
    EXPECT_EQ(0, row->Store(KoDM_OBJECT));
    return row;
  };
  qfolder::Item* x = store({3});
  qfolder::Item* w = store({40});
  auto walkFrom = [&](int startRc, KoRef ref) {
    std::set<uint32_t> seen;
    for (int rc = startRc; rc == 0; rc = b->SeekRd(cru, 1, KoSM_CURRENT, &ref, nullptr, nullptr, 0))
      seen.insert(ref.objId.L);
    return seen;
  };
  KoRef first;
  const std::set<uint32_t> before = walkFrom(b->SeekRd(cru, 0, KoSM_START, &first, nullptr, nullptr, 0), first);
  ASSERT_EQ(1u, before.count(x->GetRef().objId.L));
  ASSERT_EQ(2, Base().BeginTransaction());
  x->tags.values = {41};
  ASSERT_EQ(0, x->Store(KoDM_OBJECT));
  w->tags.values = {3};
  ASSERT_EQ(0, w->Store(KoDM_OBJECT));
  KoRef at;
  ASSERT_EQ(0, b->SeekRd(cru, 0, KoSM_START, &at, nullptr, nullptr, 0));
  ASSERT_EQ(1, Base().AbortTransaction());
  // Every match, by relative moves from where the cursor stands (the object stood on may have
  // left the matches with the abort).
  std::set<uint32_t> after;
  KoRef cur;
  if (b->SeekRd(cru, 0, KoSM_CURRENT, &cur, nullptr, nullptr, 0) == 0) after.insert(cur.objId.L);
  for (int step : {-1, 1})
    for (int rc = b->SeekRd(cru, step, KoSM_CURRENT, &cur, nullptr, nullptr, 0); rc == 0;
         rc = b->SeekRd(cru, step, KoSM_CURRENT, &cur, nullptr, nullptr, 0))
      after.insert(cur.objId.L);
  KoRef again;
  std::set<uint32_t> fresh = walkFrom(b->SeekRd(cru, 0, KoSM_START, &again, nullptr, nullptr, 0), again);
  EXPECT_EQ(before, fresh);
  EXPECT_EQ(before, after);
  EXPECT_EQ(1u, after.count(x->GetRef().objId.L)) << "matches again after the abort";
  EXPECT_EQ(0u, after.count(w->GetRef().objId.L)) << "matched only inside the aborted level";
  x->Forget();
  w->Forget();
  ASSERT_EQ(0, Base().AbortTransaction());
  b->CruDelete(cru);
}

}  // namespace
