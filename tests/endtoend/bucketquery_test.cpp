// The local bucket's query executor on real databases: the rows of the query suites' Item class
// (runtime indexes on n, k and the text t, whose keys keep 6 characters) for the index ranges,
// the decisions made on keys alone, sorting and the stop request; the sample classes C and D
// (D derived from C) for the queried class, objects gone or locked by another client, and the
// filtering of a list of references.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "block/blkfile.h"
#include "data/kodatafile.h"
#include "kocore/kobyname.h"
#include "kocore/kocritsect.h"
#include "kocore/koexcmgr.h"
#include "kocore/koqplan.h"
#include "kocore/koquerycounters.h"
#include "kocore/koroot.h"
#include "kocore/kosearchvalue.h"
#include "kocore/llist.h"
#include "lock/koclientsession.h"
#include "lock/kodesctab.h"
#include "object/kobucket.h"
#include "object/kobucketlocal.h"
#include "object/kodbmgrlocal.h"
#include "object/koquerycursor.h"
#include "query/storedsample.h"
#include "quickstart/quickdb.h"
#include "support/queryfolder.h"
#include "support/tmpdir.h"
#include "tx/kotransaction.h"

namespace {

using storedq::Query;

constexpr int kRows = 200;
constexpr int kKeys = 20;       // k = row % kKeys
constexpr int kUserBreak = -2000;
constexpr int kWarnLocked = 2041;
// Texts of t: the empty text, and texts that share their first 6 characters (the index keeps
// only those).
const char* const kTexts[] = {"", "alphabet", "alphabetic", "beta", "alphab", "zeta", "betamax", "alpha"};
constexpr int kTextCount = 8;

struct ItemRow {
  int32_t n, u;
  int16_t k;
  std::string t;
};

ItemRow RowAt(int i) { return ItemRow{i, (i * 7) % 13, static_cast<int16_t>(i % kKeys), kTexts[i % kTextCount]}; }

std::vector<KoRef> ToRefs(const LList& list) {
  std::vector<KoRef> refs(list.Count());
  for (uint32_t i = 0; i < list.Count(); ++i) list.Get(i, &refs[i]);
  return refs;
}

// Runs a query on a bucket as the set queries do, under the API lock.
int RunQuery(KoBucket* bucket, KoClassId extent, Query& q, std::vector<KoRef>& out, KoClassId* queried = nullptr,
             KoLockSpec* lock = nullptr) {
  KoCritSectGuard guard(koApiLock);
  LList list(sizeof(KoRef), 0);
  KoClassId queryClass = queried != nullptr ? *queried : extent;
  int rc = bucket->Query(nullptr, &extent, &q.q, &queryClass, lock, nullptr, &list);
  if (queried != nullptr) *queried = extent;
  out = ToRefs(list);
  return rc;
}

struct CountersSince {
  KoQueryCounters::Snapshot at = KoQueryCountersGet().Read();
  uint64_t Keys() const { return KoQueryCountersGet().Read().keysVisited - at.keysVisited; }
  uint64_t Records() const { return KoQueryCountersGet().Read().recordsLoaded - at.recordsLoaded; }
  uint64_t Matched() const { return KoQueryCountersGet().Read().objectsMatched - at.objectsMatched; }
};

// The Item rows, stored once for the suite.
class ItemQuery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GT(InitKOLU("bucketquery", nullptr), 0);
    dir = new kolutest::TempDir();
    const std::string folder = dir->file("q");
    ASSERT_EQ(0, qfolder::CreateFolder(folder));
    db = new quickstart::Database(qfolder::factoryTable);
    ASSERT_EQ(0, db->Open(KoString(folder.c_str())));
    KoBase& base = db->Base();
    ASSERT_EQ(1, base.BeginTransaction());
    refs = new std::vector<KoRef>();
    for (int i = 0; i < kRows; ++i) {
      const ItemRow r = RowAt(i);
      auto* item = new qfolder::Item(&base);
      item->n = r.n;
      item->k = r.k;
      item->u = r.u;
      item->t = r.t.c_str();
      ASSERT_EQ(0, item->Store(KoDM_OBJECT));
      refs->push_back(item->GetRef());
      item->Forget();
    }
    ASSERT_EQ(0, base.CommitTransaction());
    cls = GetClassId(&base, KoString("Item"));
  }
  static void TearDownTestSuite() {
    delete db;
    delete refs;
    delete dir;
    DeinitKOLU();
  }

  KoBucket* bucket() {
    KoBucket* b = nullptr;
    EXPECT_EQ(0, db->Base().GetKoMgr()->GetBucket(cls, b, 1));
    return b;
  }
  // The rows a result holds, in its order.
  std::vector<int> rowsOf(const std::vector<KoRef>& result) {
    std::vector<int> rows;
    for (const KoRef& r : result) {
      auto it = std::find(refs->begin(), refs->end(), r);
      rows.push_back(it == refs->end() ? -1 : static_cast<int>(it - refs->begin()));
    }
    return rows;
  }
  template <class Pred>
  std::vector<int> expected(Pred pred) {
    std::vector<int> rows;
    for (int i = 0; i < kRows; ++i)
      if (pred(RowAt(i))) rows.push_back(i);
    return rows;
  }
  static std::vector<int> sorted(std::vector<int> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  static kolutest::TempDir* dir;
  static quickstart::Database* db;
  static std::vector<KoRef>* refs;
  static KoClassId cls;
};

kolutest::TempDir* ItemQuery::dir = nullptr;
quickstart::Database* ItemQuery::db = nullptr;
std::vector<KoRef>* ItemQuery::refs = nullptr;
KoClassId ItemQuery::cls;

TEST_F(ItemQuery, TheFalseTreeReadsNoIndex) {
  Query q(cls);
  q.Constant(0);
  std::vector<KoRef> out;
  CountersSince c;
  EXPECT_EQ(0, RunQuery(bucket(), cls, q, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(0u, c.Keys());
  EXPECT_EQ(0u, c.Records());
}

// Conditions whose index estimate sees (next to) nothing still select their objects: a date with
// an open year, a strict-less text key, a key below the first one.
TEST_F(ItemQuery, AnEstimateIsNoProofOfAnEmptyResult) {
  KoDate anyYear(-1, 1, 1);
  struct Case {
    const char* what;
    std::vector<int> want;
    bool tinyEstimate;
  };
  Query date(cls);
  ASSERT_EQ(0, date.q.PutMember(date.cls, qfolder::kD, qfolder::kDateType, 1, &anyYear, KoCO_EQUAL, 1, 0));
  Query text(cls);
  text.Text(qfolder::kT, "b", KoCO_LESS);
  Query low(cls);
  low.Long(qfolder::kN, 1, KoCO_LESS);
  std::pair<Query*, Case> cases[] = {
      {&date, {"d = (-1, 1, 1)", expected([](const ItemRow&) { return true; }), true}},
      {&text, {"t < 'b'", expected([](const ItemRow& r) { return r.t < "b"; }), false}},
      {&low, {"n < 1", expected([](const ItemRow& r) { return r.n < 1; }), true}},
  };
  for (auto& [q, c] : cases) {
    SCOPED_TRACE(c.what);
    {
      // The estimate of the prepared tree: at most one object where the date's open year matches
      // them all.
      KoCritSectGuard guard(koApiLock);
      KoQueryOptimizer optimizer(&db->Base(), &db->Base().GetTypeMgr());
      KoQTree* tree = q->Tree(GetMetaClass(&db->Base(), KoString("Item"))).release();
      ASSERT_EQ(0, optimizer.Prepare(tree));
      std::unique_ptr<KoQTree> owned(tree);
      if (c.tinyEstimate) {
        EXPECT_LE(owned->cost, 1.0f);
      }
    }
    std::vector<KoRef> out;
    EXPECT_EQ(0, RunQuery(bucket(), cls, *q, out));
    EXPECT_EQ(c.want, sorted(rowsOf(out)));
  }
}

TEST_F(ItemQuery, AnOrOfTwoIndexesGivesAnObjectOfBothOnceOnItsKeys) {
  Query q(cls);
  q.Op(KoBO_OR).Long(qfolder::kN, 10, KoCO_LESS | KoCO_EQUAL).Short(qfolder::kK, 3, KoCO_EQUAL);
  std::vector<KoRef> out;
  CountersSince c;
  EXPECT_EQ(0, RunQuery(bucket(), cls, q, out));
  const std::vector<int> rows = rowsOf(out);
  EXPECT_EQ(expected([](const ItemRow& r) { return r.n <= 10 || r.k == 3; }), sorted(rows));
  EXPECT_EQ(std::set<int>(rows.begin(), rows.end()).size(), rows.size());
  EXPECT_EQ(0u, c.Records());
}

// A negated condition that keeps its count test cannot be served by the range of its values.
TEST_F(ItemQuery, ANegatedConditionIsNotAnsweredFromItsIndexRange) {
  Query q(cls);
  q.Op(KoBO_NOT);
  int16_t three = 3;
  ASSERT_EQ(0, q.q.PutMember(q.cls, qfolder::kK, qfolder::kShortType, 1, &three, KoCO_EQUAL, 1, KoCO_EQUAL));
  {
    KoCritSectGuard guard(koApiLock);
    std::unique_ptr<KoQTree> tree = q.Tree(GetMetaClass(&db->Base(), KoString("Item")));
    auto* leaf = dynamic_cast<KoQTreeCond*>(tree.get());
    ASSERT_NE(nullptr, leaf);
    ASSERT_NE(0, leaf->negated);
  }
  std::vector<KoRef> out;
  EXPECT_EQ(0, RunQuery(bucket(), cls, q, out));
  EXPECT_EQ(expected([](const ItemRow& r) { return r.k != 3; }), sorted(rowsOf(out)));
}

TEST_F(ItemQuery, RangesHonourStrictAndInclusiveBounds) {
  struct Case {
    const char* what;
    uint16_t member;
    int32_t low, high;
    uint8_t lowMask, highMask;
  };
  const Case cases[] = {
      {"5 < n < 10", qfolder::kN, 5, 10, KoCO_GREATER, KoCO_LESS},
      {"5 <= n <= 10", qfolder::kN, 5, 10, KoCO_GREATER | KoCO_EQUAL, KoCO_LESS | KoCO_EQUAL},
      {"3 < k < 5", qfolder::kK, 3, 5, KoCO_GREATER, KoCO_LESS},
      {"3 <= k <= 3", qfolder::kK, 3, 3, KoCO_GREATER | KoCO_EQUAL, KoCO_LESS | KoCO_EQUAL},
      {"18 < k < 100", qfolder::kK, 18, 100, KoCO_GREATER, KoCO_LESS},
      {"-5 < n < 0", qfolder::kN, -5, 0, KoCO_GREATER, KoCO_LESS},
  };
  auto holds = [](int32_t v, int32_t bound, uint8_t mask) {
    return ((mask & KoCO_EQUAL) && v == bound) || ((mask & KoCO_LESS) && v < bound) ||
           ((mask & KoCO_GREATER) && v > bound);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Query q(cls);
    q.Op(KoBO_AND);
    if (c.member == qfolder::kN) {
      q.Long(qfolder::kN, c.low, c.lowMask).Long(qfolder::kN, c.high, c.highMask);
    } else {
      q.Short(qfolder::kK, static_cast<int16_t>(c.low), c.lowMask).Short(qfolder::kK, static_cast<int16_t>(c.high), c.highMask);
    }
    std::vector<KoRef> out;
    CountersSince counters;
    EXPECT_EQ(0, RunQuery(bucket(), cls, q, out));
    EXPECT_EQ(expected([&](const ItemRow& r) {
                const int32_t v = c.member == qfolder::kN ? r.n : r.k;
                return holds(v, c.low, c.lowMask) && holds(v, c.high, c.highMask);
              }),
              sorted(rowsOf(out)));
    // The two conditions form one range, which its keys decide.
    EXPECT_EQ(0u, counters.Records());
  }
  // One side alone is decided on the keys, the equal keys of a strict bound passed over.
  const Case sides[] = {
      {"n > 195", qfolder::kN, 195, 0, KoCO_GREATER, 0},
      {"n >= 195", qfolder::kN, 195, 0, KoCO_GREATER | KoCO_EQUAL, 0},
      {"k > 17", qfolder::kK, 17, 0, KoCO_GREATER, 0},
      {"k >= 19", qfolder::kK, 19, 0, KoCO_GREATER | KoCO_EQUAL, 0},
      {"k < 1", qfolder::kK, 1, 0, KoCO_LESS, 0},
      {"k <= 1", qfolder::kK, 1, 0, KoCO_LESS | KoCO_EQUAL, 0},
  };
  for (const Case& c : sides) {
    SCOPED_TRACE(c.what);
    Query q(cls);
    if (c.member == qfolder::kN) q.Long(qfolder::kN, c.low, c.lowMask);
    else q.Short(qfolder::kK, static_cast<int16_t>(c.low), c.lowMask);
    std::vector<KoRef> out;
    CountersSince counters;
    EXPECT_EQ(0, RunQuery(bucket(), cls, q, out));
    const std::vector<int> want = expected([&](const ItemRow& r) {
      return holds(c.member == qfolder::kN ? r.n : r.k, c.low, c.lowMask);
    });
    EXPECT_EQ(want, sorted(rowsOf(out)));
    EXPECT_EQ(0u, counters.Records());
    // Besides the matches and the end: at most the entries equal to a strict bound.
    EXPECT_LE(counters.Keys(), want.size() + kRows / kKeys + 1);
  }
}

// Bounds longer than the index keeps of a text: entries that share the kept part lie on both
// sides of the bound and none is lost, whether the bound is strict or not.
TEST_F(ItemQuery, TextBoundsLongerThanTheKeyLoseNoEntry) {
  const char* const bounds[] = {"alphabet", "alphabetic", "alphabeta", "alphab", "betamax", "betamaxi", "zetazetaz"};
  const uint8_t masks[] = {KoCO_GREATER, KoCO_GREATER | KoCO_EQUAL, KoCO_LESS, KoCO_LESS | KoCO_EQUAL};
  for (const char* bound : bounds) {
    for (uint8_t mask : masks) {
      SCOPED_TRACE(std::string(bound) + " mask " + std::to_string(mask));
      Query q(cls);
      q.Text(qfolder::kT, bound, mask);
      std::vector<KoRef> out;
      EXPECT_EQ(0, RunQuery(bucket(), cls, q, out));
      const std::string b = bound;
      EXPECT_EQ(expected([&](const ItemRow& r) {
                  return ((mask & KoCO_EQUAL) && r.t == b) || ((mask & KoCO_LESS) && r.t < b) ||
                         ((mask & KoCO_GREATER) && r.t > b);
                }),
                sorted(rowsOf(out)));
    }
  }
}

bool Glob(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') return Glob(pattern + 1, text) || (*text != '\0' && Glob(pattern, text + 1));
  return *text != '\0' && (*pattern == '?' || *pattern == *text) && Glob(pattern + 1, text + 1);
}

// A pattern decides nothing on a key that keeps only the beginning of a text.
TEST_F(ItemQuery, PatternsAreMatchedOnTheWholeText) {
  for (const char* pattern : {"*ic", "*bet", "alphab?t", "*ta", "alpha*", "?eta*", "*"}) {
    SCOPED_TRACE(pattern);
    Query q(cls);
    q.Text(qfolder::kT, pattern, KoCO_EQUAL);
    std::vector<KoRef> out;
    EXPECT_EQ(0, RunQuery(bucket(), cls, q, out));
    EXPECT_EQ(expected([&](const ItemRow& r) { return Glob(pattern, r.t.c_str()); }), sorted(rowsOf(out)));
  }
}

TEST_F(ItemQuery, ADecisionOnTheKeyAloneLoadsNoRecord) {
  Query keyOnly(cls);
  keyOnly.Long(qfolder::kN, 190, KoCO_GREATER | KoCO_EQUAL);
  std::vector<KoRef> out;
  CountersSince c;
  EXPECT_EQ(0, RunQuery(bucket(), cls, keyOnly, out));
  EXPECT_EQ(10u, out.size());
  EXPECT_EQ(0u, c.Records());
  EXPECT_EQ(10u, c.Matched());
  EXPECT_LE(c.Keys(), 11u);

  // A condition no key holds: only the candidates of the range are loaded.
  Query mixed(cls);
  mixed.Op(KoBO_AND).Long(qfolder::kN, 190, KoCO_GREATER | KoCO_EQUAL).Long(qfolder::kU, 3, KoCO_EQUAL);
  CountersSince m;
  EXPECT_EQ(0, RunQuery(bucket(), cls, mixed, out));
  EXPECT_EQ(expected([](const ItemRow& r) { return r.n >= 190 && r.u == 3; }), sorted(rowsOf(out)));
  EXPECT_GT(m.Records(), 0u);
  EXPECT_LE(m.Records(), 10u);

  // A text the index keeps only in part is matched on the record; a shorter one on its key.
  Query cut(cls);
  cut.Text(qfolder::kT, "alphabetic", KoCO_EQUAL);
  CountersSince t;
  EXPECT_EQ(0, RunQuery(bucket(), cls, cut, out));
  EXPECT_EQ(expected([](const ItemRow& r) { return r.t == "alphabetic"; }), sorted(rowsOf(out)));
  Query whole(cls);
  whole.Text(qfolder::kT, "beta", KoCO_EQUAL);
  CountersSince w;
  EXPECT_EQ(0, RunQuery(bucket(), cls, whole, out));
  EXPECT_EQ(expected([](const ItemRow& r) { return r.t == "beta"; }), sorted(rowsOf(out)));
  EXPECT_EQ(0u, w.Records());
}

// Texts longer than the index keeps are ordered by their whole value; the empty text comes first
// ascending and last descending.
TEST_F(ItemQuery, SortingByATextOrdersByTheWholeValue) {
  for (KoSortOp order : {KoSO_ASCENDING, KoSO_DESCENDING}) {
    SCOPED_TRACE(order);
    Query q(cls);
    q.SortBy(qfolder::kT, qfolder::kTextType, order);
    std::vector<KoRef> out;
    EXPECT_EQ(0, RunQuery(bucket(), cls, q, out));
    std::vector<std::string> got;
    for (int row : rowsOf(out)) got.push_back(row < 0 ? "?" : RowAt(row).t);
    std::vector<std::string> want;
    for (int i = 0; i < kRows; ++i) want.push_back(RowAt(i).t);
    std::sort(want.begin(), want.end());
    if (order == KoSO_DESCENDING) std::reverse(want.begin(), want.end());
    ASSERT_EQ(want.size(), got.size());
    const auto at = std::mismatch(want.begin(), want.end(), got.begin());
    EXPECT_TRUE(at.first == want.end()) << "at " << (at.first - want.begin()) << ": want '" << *at.first << "', got '"
                                        << *at.second << "'";
  }
}

class StopAt : public KoActionCallback {
 public:
  int ActionPending(int value) override {
    seen.push_back(value);
    return value >= 10 ? 1 : 0;
  }
  std::vector<int> seen;
};

// A scan that matches records sees what its own transaction stored, of objects given back as of
// objects still held, and the committed values again once the transaction is aborted.
TEST_F(ItemQuery, AScanMatchesTheTransactionsOwnStores) {
  KoBase& base = db->Base();
  constexpr int32_t kChanged = 99;  // no row's u (they lie below 13)
  const std::vector<int> changed = {3, 50, 51, 199};
  Query now(cls);
  now.Long(qfolder::kU, kChanged, KoCO_EQUAL);
  Query before(cls);
  before.Long(qfolder::kU, RowAt(3).u, KoCO_EQUAL);
  const std::vector<int> beforeRows = expected([](const ItemRow& r) { return r.u == RowAt(3).u; });
  ASSERT_EQ(1, base.BeginTransaction());
  std::vector<KoObject*> held;
  for (size_t i = 0; i < changed.size(); ++i) {
    KoObject* object = nullptr;
    KoRef ref = (*refs)[size_t(changed[i])];
    ASSERT_EQ(0, base.GetKoMgr()->Get(object, ref, &base, nullptr, nullptr));
    auto* item = static_cast<qfolder::Item*>(object);
    item->u = kChanged;
    ASSERT_EQ(0, item->Store(KoDM_OBJECT));
    if (i % 2 == 0) item->Forget();
    else held.push_back(item);
  }
  std::vector<KoRef> out;
  EXPECT_EQ(0, RunQuery(bucket(), cls, now, out));
  EXPECT_EQ(changed, sorted(rowsOf(out)));
  EXPECT_EQ(0, RunQuery(bucket(), cls, before, out));
  std::vector<int> left;
  for (int row : beforeRows)
    if (row != 3) left.push_back(row);
  EXPECT_EQ(left, sorted(rowsOf(out)));
  for (KoObject* object : held) object->Forget();
  ASSERT_EQ(0, base.AbortTransaction());
  EXPECT_EQ(0, RunQuery(bucket(), cls, now, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(0, RunQuery(bucket(), cls, before, out));
  EXPECT_EQ(beforeRows, sorted(rowsOf(out)));
}

// The whole-extent scan reads the object-id index in runs: objects the transaction deleted at
// the edges of those runs are passed over, objects it made (more than a run of them) are found,
// every live object is visited once, and after the abort the committed extent is scanned again.
TEST_F(ItemQuery, AnExtentScanSeesTheTransactionsOwnNewAndDeletedObjects) {
  KoBase& base = db->Base();
  constexpr int32_t kNewU = 77;  // no row's u
  constexpr int kMade = 70;
  const std::vector<int> gone = {0, 63, 64, 65, 127, 128, 199};
  Query any(cls);
  any.Long(qfolder::kU, 0, KoCO_GREATER | KoCO_EQUAL);
  Query made(cls);
  made.Long(qfolder::kU, kNewU, KoCO_EQUAL);
  ASSERT_EQ(1, base.BeginTransaction());
  for (int row : gone) {
    KoObject* object = nullptr;
    KoRef ref = (*refs)[size_t(row)];
    ASSERT_EQ(0, base.GetKoMgr()->Get(object, ref, &base, nullptr, nullptr));
    ASSERT_EQ(0, object->Delete(KoDM_OBJECT));
    object->Forget();
  }
  std::vector<KoRef> newRefs;
  for (int i = 0; i < kMade; ++i) {
    auto* item = new qfolder::Item(&base);
    item->n = kRows + i;
    item->u = kNewU;
    ASSERT_EQ(0, item->Store(KoDM_OBJECT));
    newRefs.push_back(item->GetRef());
    item->Forget();
  }
  std::vector<KoRef> out;
  CountersSince counters;
  EXPECT_EQ(0, RunQuery(bucket(), cls, any, out));
  EXPECT_EQ(uint64_t(kRows - gone.size() + kMade), counters.Keys());
  std::vector<int> want;
  for (int i = 0; i < kRows; ++i)
    if (std::find(gone.begin(), gone.end(), i) == gone.end()) want.push_back(i);
  std::vector<int> got;
  size_t newFound = 0;
  for (int row : rowsOf(out)) {
    if (row >= 0) got.push_back(row);
    else ++newFound;
  }
  EXPECT_EQ(want, sorted(got));
  EXPECT_EQ(size_t(kMade), newFound);
  EXPECT_EQ(0, RunQuery(bucket(), cls, made, out));
  EXPECT_EQ(size_t(kMade), out.size());
  for (const KoRef& ref : out) EXPECT_NE(newRefs.end(), std::find(newRefs.begin(), newRefs.end(), ref));
  ASSERT_EQ(0, base.AbortTransaction());
  EXPECT_EQ(0, RunQuery(bucket(), cls, any, out));
  EXPECT_EQ(expected([](const ItemRow&) { return true; }), sorted(rowsOf(out)));
  EXPECT_EQ(0, RunQuery(bucket(), cls, made, out));
  EXPECT_TRUE(out.empty());
}

// Index ranges read inside a transaction that changed the keys see its own entries (moved to
// another key, or to a new one) and, once it is aborted, the committed ones again; the ranges
// hold more entries than one read of the index takes.
TEST_F(ItemQuery, AnIndexRangeSeesTheTransactionsOwnKeys) {
  KoBase& base = db->Base();
  constexpr int16_t kNewKey = 77;  // no row's k (they lie below kKeys)
  constexpr int16_t kTarget = 5;
  std::vector<int> moved;
  for (int i = 0; i < kRows; i += 3) moved.push_back(i);
  auto keyNow = [&](int row, bool inTx) {
    if (!inTx || !std::binary_search(moved.begin(), moved.end(), row)) return RowAt(row).k;
    return row % 2 == 0 ? kNewKey : kTarget;
  };
  auto check = [&](bool inTx, const char* when) {
    for (int16_t k : {kTarget, kNewKey, int16_t(kTarget + 1)}) {
      Query q(cls);
      q.Short(qfolder::kK, k, KoCO_EQUAL);
      std::vector<KoRef> out;
      EXPECT_EQ(0, RunQuery(bucket(), cls, q, out)) << when << " k=" << k;
      std::vector<int> want;
      for (int i = 0; i < kRows; ++i)
        if (keyNow(i, inTx) == k) want.push_back(i);
      EXPECT_EQ(want, sorted(rowsOf(out))) << when << " k=" << k;
    }
    Query range(cls);
    range.Op(KoBO_AND).Short(qfolder::kK, kTarget, KoCO_GREATER | KoCO_EQUAL).Short(qfolder::kK, kNewKey, KoCO_LESS);
    std::vector<KoRef> out;
    EXPECT_EQ(0, RunQuery(bucket(), cls, range, out)) << when;
    std::vector<int> want;
    for (int i = 0; i < kRows; ++i)
      if (keyNow(i, inTx) >= kTarget && keyNow(i, inTx) < kNewKey) want.push_back(i);
    EXPECT_EQ(want, sorted(rowsOf(out))) << when;
  };
  ASSERT_EQ(1, base.BeginTransaction());
  for (int row : moved) {
    KoObject* object = nullptr;
    ASSERT_EQ(0, base.GetKoMgr()->Get(object, (*refs)[size_t(row)], &base, nullptr, nullptr));
    auto* item = static_cast<qfolder::Item*>(object);
    item->k = keyNow(row, true);
    ASSERT_EQ(0, item->Store(KoDM_OBJECT));
    item->Forget();
  }
  check(true, "in the transaction");
  ASSERT_EQ(0, base.AbortTransaction());
  check(false, "after the abort");
}

TEST_F(ItemQuery, AStopThroughTheActionServiceEndsTheQuery) {
  StopAt stop;
  KoExcMgr* exc = db->Base().GetExcMgr();
  ASSERT_NE(nullptr, exc);
  KoActionCallback* previous = exc->ChangeActionCallback(&stop);
  Query q(cls);
  q.Long(qfolder::kU, 3, KoCO_EQUAL);
  std::vector<KoRef> out;
  EXPECT_EQ(kUserBreak, RunQuery(bucket(), cls, q, out));
  exc->ChangeActionCallback(previous);
  EXPECT_TRUE(out.empty());
  // Progress went up from 0 and was reported only when it changed.
  ASSERT_FALSE(stop.seen.empty());
  EXPECT_EQ(0, stop.seen.front());
  EXPECT_TRUE(std::adjacent_find(stop.seen.begin(), stop.seen.end()) == stop.seen.end());
}

// A run of references read through a filtered cursor that the stop request ends answers the
// stop, with the references read before it and the cursor on the last of them; the run's end
// alone is no failure.
TEST_F(ItemQuery, ARunOfReferencesAnswersAStopMetOnTheWay) {
  auto* b = static_cast<KoBucketLocal*>(bucket());
  const std::vector<int> rows = expected([](const ItemRow& r) { return r.u == 3; });
  struct Case {
    int stopAt;  // progress in percent at which the callback stops the seek; above 100 never
    int rc;
  };
  for (Case c : {Case{50, kUserBreak}, Case{101, 0}}) {
    SCOPED_TRACE(c.stopAt);
    KoCritSectGuard guard(koApiLock);
    auto* cru = static_cast<KoCruLocal*>(b->CruCreate(KoCruLocal::kObjIdSlot));
    ASSERT_NE(nullptr, cru);
    Query q(cls);
    q.Long(qfolder::kU, 3, KoCO_EQUAL);
    uint16_t sorts = 0;
    ASSERT_EQ(0, b->SetFilter(cru, &cls, &q.q, &cls, &sorts, 0));
    struct Stop : KoActionCallback {
      int at = 0;
      int ActionPending(int value) override { return value >= at ? 1 : 0; }
    } stop;
    stop.at = c.stopAt;
    KoExcMgr* exc = db->Base().GetExcMgr();
    ASSERT_NE(nullptr, exc);
    KoActionCallback* previous = exc->ChangeActionCallback(&stop);
    std::vector<KoRef> run(rows.size() + 5);
    int16_t count = static_cast<int16_t>(run.size());
    const int rc = b->SeekRdRun(cru, 0, KoSM_START, &count, run.data());
    exc->ChangeActionCallback(previous);
    EXPECT_EQ(c.rc, rc);
    ASSERT_GE(count, 1);
    run.resize(size_t(count));
    const std::vector<int> read = rowsOf(run);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), rows.begin()));
    EXPECT_EQ(c.rc == 0, read.size() == rows.size());
    KoRef at;
    ASSERT_EQ(0, b->SeekRd(cru, 0, KoSM_CURRENT, &at, nullptr, nullptr, 0));
    EXPECT_TRUE(at == run.back());
    b->CruDelete(cru);
  }
}

// C with its index on s, and D derived from it.
class SampleQuery : public ::testing::Test {
 protected:
  SampleQuery() : db(true) {}
  void SetUp() override { ASSERT_EQ(0, db.Open(1)); }

  KoBucket* bucketOf(uint16_t number) { return db.Bucket(number); }
  // A filter of C's extent for D, s > 0, set on a new cursor of D's bucket: it reads C's index on s.
  KoCruLocal* dFilterReadingC(KoBucketLocal* d, Query& q) {
    auto* cru = static_cast<KoCruLocal*>(d->CruCreate(KoCruLocal::kObjIdSlot));
    if (cru == nullptr) return nullptr;
    q.Short(0, KoCO_GREATER);
    KoClassId extent = db.ClassOf(kSampleC);
    KoClassId queried = db.ClassOf(kSampleD);
    uint16_t sorts = 0;
    EXPECT_EQ(0, d->SetFilter(cru, &extent, &q.q, &queried, &sorts, 0));
    return cru;
  }
  KoDbManagerLocal& manager() { return *static_cast<KoDbManagerLocal*>(db.Base().GetDbManager()); }

  kolutest::SampleDatabase db;
};

TEST_F(SampleQuery, ADerivedQueryClassSelectsOnlyItsObjects) {
  std::vector<KoRef> cs = storedq::StoreNumbered<SampleC>(db, {1, 2, 3});
  std::vector<KoRef> ds = storedq::StoreNumbered<SampleD>(db, {4, 5});
  ASSERT_EQ(0, db.Reopen());
  Query q(db);
  q.Long(0, KoCO_GREATER);
  KoClassId queried = db.ClassOf(kSampleD);
  std::vector<KoRef> out;
  EXPECT_EQ(0, RunQuery(bucketOf(kSampleC), db.ClassOf(kSampleC), q, out, &queried));
  EXPECT_EQ(kSampleD, queried.classNumber);
  std::sort(out.begin(), out.end(), [](const KoRef& a, const KoRef& b) { return a.objId.L < b.objId.L; });
  ASSERT_EQ(ds.size(), out.size());
  for (size_t i = 0; i < ds.size(); ++i) EXPECT_TRUE(ds[i] == out[i]);
  // The extent's own class takes its derived objects as well.
  KoClassId all = db.ClassOf(kSampleC);
  EXPECT_EQ(0, RunQuery(bucketOf(kSampleC), db.ClassOf(kSampleC), q, out, &all));
  EXPECT_EQ(cs.size() + ds.size(), out.size());
}

TEST_F(SampleQuery, AKeySearchOfAFilterOnADerivedClassRunsInTheBucketOfItsIndex) {
  // C objects with s = 1..3, D objects with s = 5..7. D's objects are keyed in the index on s
  // that C's bucket keeps, so a filter of C's extent for D, set on a cursor of D's bucket, reads
  // C's bucket: a search of that slot through the cursor is C's bucket's, and only D's objects
  // satisfy it.
  std::map<int16_t, KoRef> dOf;
  for (int16_t s = 1; s <= 3; ++s) storedq::StoreNumbered<SampleC>(db, {s}, s);
  for (int16_t s = 5; s <= 7; ++s) dOf[s] = storedq::StoreNumbered<SampleD>(db, {s}, s)[0];
  ASSERT_EQ(0, db.Reopen());
  KoBucketLocal* c = db.Bucket(kSampleC);
  KoBucketLocal* d = db.Bucket(kSampleD);
  ASSERT_NE(nullptr, c);
  ASSERT_NE(nullptr, d);
  Query q(db);
  KoCruLocal* cru = dFilterReadingC(d, q);
  ASSERT_NE(nullptr, cru);
  ASSERT_NE(nullptr, cru->filter->plan);
  ASSERT_EQ(1, cru->filter->plan->GetNumEntries());
  KoIndexPlanEntry* entry = cru->filter->plan->GetEntry(0);
  ASSERT_EQ(static_cast<KoBucket*>(c), entry->bucket);
  const int16_t slot = entry->slot;
  struct Case {
    int16_t s;
    int rc;
  };
  for (Case k : {Case{6, 0}, Case{1, -2026}, Case{5, 0}, Case{7, 0}, Case{4, -2026}}) {
    SCOPED_TRACE(k.s);
    const uint8_t key[2] = {uint8_t(k.s), uint8_t(k.s >> 8)};
    KoRef found;
    EXPECT_EQ(k.rc, d->SearchIndex(cru, slot, sizeof key, key, &found));
    int16_t value = k.s;
    KoSrchSpec spec{static_cast<KoTypeId>(storedq::kShortType), &value, 1};
    int16_t count = 1;
    KoRef got;
    EXPECT_EQ(k.rc, d->SearchGet(cru, slot, &spec, 1, &count, KoDF_MEMORY, 1, &got, nullptr, nullptr, nullptr));
    if (k.rc != 0) continue;
    EXPECT_TRUE(found == dOf[k.s]);
    EXPECT_TRUE(got == dOf[k.s]);
    // The cursor goes on from there in C's index.
    KoRef next;
    const int rc = d->SeekRd(cru, 1, KoSM_CURRENT, &next, nullptr, nullptr, 0);
    if (k.s < 7) {
      ASSERT_EQ(0, rc);
      EXPECT_TRUE(next == dOf[int16_t(k.s + 1)]);
    } else {
      EXPECT_EQ(-2005, rc);
    }
  }
  d->CruDelete(cru);
}

// A filter that reads through cursors of another bucket (its reading cursor and the spare a seek
// leaves) outlives that bucket when the base closes: the closing bucket takes its cursors from the
// filter, and neither bucket frees a cursor twice or one that went.
TEST_F(SampleQuery, AFilterReadingAnotherBucketOutlivesThatBucket) {
  for (int16_t s = 1; s <= 2; ++s) storedq::StoreNumbered<SampleC>(db, {s}, s);
  for (int16_t s = 5; s <= 7; ++s) storedq::StoreNumbered<SampleD>(db, {s}, s);
  for (int seeks : {0, 1, 3}) {
    SCOPED_TRACE(seeks);
    ASSERT_EQ(0, db.Reopen());
    KoBucketLocal* c = db.Bucket(kSampleC);
    KoBucketLocal* d = db.Bucket(kSampleD);
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, d);
    // The cursor is left to the bucket, as an extent's is when its base closes under it.
    Query q(db);
    KoCruLocal* cru = dFilterReadingC(d, q);
    ASSERT_NE(nullptr, cru);
    for (int i = 0; i < seeks; ++i) {
      KoRef next;
      ASSERT_EQ(0, d->SeekRd(cru, 1, KoSM_CURRENT, &next, nullptr, nullptr, 0));
    }
    if (seeks > 0) {
      ASSERT_EQ(static_cast<KoBucketLocal*>(c), cru->filter->currentBucket);
    }
  }
  db.Close();
}

TEST_F(SampleQuery, AnObjectWhoseRecordWentIsPassedOverWithAWarning) {
  std::vector<KoRef> refs = storedq::StoreNumbered(db, {1, 2, 3, 4});
  ASSERT_EQ(0, db.Reopen());
  // The record goes while the object-id index still lists it, as when another client deleted it
  // after the key was read.
  auto* local = static_cast<KoDbManagerLocal*>(db.Base().GetDbManager());
  KoTransactionMgr* storage = db.Base().GetTransactionMgr();
  ASSERT_GE(storage->Begin(0), 0);
  ASSERT_GE(blkdelete(local->GetDataFile()->File(), refs[1].objId.B), 0);
  ASSERT_GE(storage->Commit(0), 0);
  Query q(db);
  q.Long(0, KoCO_GREATER);
  std::vector<KoRef> out;
  EXPECT_EQ(KoWARN_Q_NOT_STORED, RunQuery(bucketOf(kSampleC), db.ClassOf(kSampleC), q, out));
  EXPECT_EQ(3u, out.size());
  for (const KoRef& r : out) EXPECT_FALSE(r == refs[1]);
}

TEST_F(SampleQuery, AnObjectLockedByAnotherClientIsPassedOverWithAWarning) {
  std::vector<KoRef> refs = storedq::StoreNumbered(db, {1, 2, 3});
  ASSERT_EQ(0, db.Reopen());
  KoClientSession alpha{201, "alpha"};
  KoClientSession beta{202, "beta"};
  manager().SetCurrentClient(&beta);
  KoLockSpec held(KoLM_EXCLUSIVE, KoDM_OBJECT);
  ASSERT_EQ(0, db.Mgr().Lock(refs[2], &held));
  manager().SetCurrentClient(&alpha);
  KoLockSpec wanted(KoLM_UPDATE, KoDM_OBJECT);
  for (bool onKeys : {true, false}) {
    SCOPED_TRACE(onKeys ? "selected on keys" : "matched on records");
    Query q(db);
    if (onKeys) q.Constant(1);
    else q.Long(0, KoCO_GREATER);
    std::vector<KoRef> out;
    EXPECT_EQ(kWarnLocked, RunQuery(bucketOf(kSampleC), db.ClassOf(kSampleC), q, out, nullptr, &wanted));
    ASSERT_EQ(2u, out.size());
    for (const KoRef& r : out) {
      EXPECT_FALSE(r == refs[2]);
      EXPECT_EQ(0, db.Mgr().Unlock(r, &wanted));
    }
  }
  manager().SetCurrentClient(&beta);
  EXPECT_EQ(0, db.Mgr().Unlock(refs[2], &held));
  manager().SetCurrentClient(nullptr);
}

TEST_F(SampleQuery, ASubQueryOrdersTheCandidatesItKeepsAndWarnsOfANullOne) {
  std::vector<KoRef> refs = storedq::StoreNumbered(db, {30, 10, 20, 40});
  ASSERT_EQ(0, db.Reopen());
  Query q(db);
  q.Op(KoBO_AND).Long(15, KoCO_GREATER).SortBy(storedq::kL, storedq::kLongType, KoSO_DESCENDING);
  LList candidates(sizeof(KoRef), 0);
  const KoRef order[] = {refs[2], KoRef(), refs[0], refs[1], refs[3]};
  for (const KoRef& r : order) ASSERT_EQ(0, candidates.Insert(candidates.Count(), &r));
  LList result(sizeof(KoRef), 0);
  KoClassId element = db.ClassOf(kSampleC);
  KoClassId queried = element;
  {
    KoCritSectGuard guard(koApiLock);
    EXPECT_EQ(KoWARN_Q_NOT_STORED,
              bucketOf(kSampleC)->SubQuery(&candidates, &element, &q.q, &queried, nullptr, nullptr, &result));
  }
  const std::vector<KoRef> out = ToRefs(result);
  ASSERT_EQ(3u, out.size());
  EXPECT_TRUE(out[0] == refs[3]);
  EXPECT_TRUE(out[1] == refs[0]);
  EXPECT_TRUE(out[2] == refs[2]);
}

}  // namespace
