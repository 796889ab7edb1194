// Queries on an extent and on sets of lazy references over a real database: matches appended as
// lazy references in the bucket's order or in sort order, a query class derived from the set's
// element class, filtering in place, deleted candidates passed over with the warning, and a stop
// request while the results go in, and a whole-set lock that the appended matches take.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kocore/koallset.h"
#include "kocore/kocallback.h"
#include "kocore/koexcmgr.h"
#include "kocore/koondemandset.h"
#include "kotypes/komagic.h"
#include "lock/koclientsession.h"
#include "object/kodbmgrlocal.h"
#include "query/storedsample.h"

namespace {

using kolutest::SampleDatabase;
using storedq::Query;

class CRefSet : public KoOnDemandSet {
 public:
  using KoOnDemandSet::KoOnDemandSet;
  KoClassId GetClassId() const override { return KoClassId(kSampleCOnDemand, 0); }
  KoClassId GetDescId() const override { return KoClassId(kSampleCOnDemand, 0); }
};

class CExtent : public KoAllSet {
 public:
  using KoAllSet::KoAllSet;
  KoClassId GetClassId() const override { return KoClassId(); }
  KoClassId GetDescId() const override { return SampleC::classId; }
};

// Stops the insertion once progress reaches a value.
class StopAt : public KoActionCallback {
 public:
  explicit StopAt(int percent) : stop_(percent) {}
  int ActionPending(int percent) override {
    heard.push_back(percent);
    // What the result set holds when each report of the insertion half arrives.
    if (watched != nullptr && percent >= 50) held.push_back(watched->GetNum());
    return percent >= stop_ ? 1 : 0;
  }
  std::vector<int> heard;
  KoObjectSet* watched = nullptr;
  std::vector<int32_t> held;

 private:
  int stop_;
};

class SetQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, db.Open(1));
    // C objects with l a permutation of 0..9, then D objects l = 10..14; s = l % 3.
    for (int32_t i = 0; i < kCs + kDs; ++i) {
      const int32_t l = i < kCs ? (i * 7) % kCs : i;
      SampleC& c = i < kCs ? db.Make<SampleC>(static_cast<int16_t>(l % 3), l, "c")
                           : db.Make<SampleD>(static_cast<int16_t>(l % 3), l, "d");
      ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
      refs.push_back(c.GetRef());
      longs.push_back(l);
    }
    db.ForgetAll();
  }
  void TearDown() override { db.Base().GetExcMgr()->SetActionCallback(nullptr); }

  // A set of lazy references to every object, in reverse store order.
  std::unique_ptr<CRefSet> AllRefs() {
    auto set = std::make_unique<CRefSet>(KoST_LSET, &db.Base());
    for (size_t i = refs.size(); i-- > 0;) {
      KoOnDemand r(refs[i], &db.Base());
      EXPECT_EQ(0, set->Append(r));
    }
    return set;
  }
  // The l of each element's object, in set order.
  std::vector<int32_t> Longs(KoObjectSet& set) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < set.GetNum(); ++i) {
      KoObject* object = nullptr;
      EXPECT_EQ(0, set.Get(object, i, KoSM_START));
      if (object == nullptr) break;
      out.push_back(static_cast<SampleC*>(object)->l);
      set.Unget(object, nullptr, nullptr);
    }
    return out;
  }
  // The l of the objects in the order AllRefs holds them, those that satisfy the predicate.
  template <class P>
  std::vector<int32_t> InSetOrder(P holds) const {
    std::vector<int32_t> out;
    for (size_t i = longs.size(); i-- > 0;)
      if (holds(longs[i])) out.push_back(longs[i]);
    return out;
  }

  static constexpr int32_t kCs = 10;
  static constexpr int32_t kDs = 5;
  SampleDatabase db;
  std::vector<KoRef> refs;
  std::vector<int32_t> longs;
};

TEST_F(SetQuery, ALazyReferenceSetIsFilteredInItsOwnOrderOrInSortOrder) {
  const std::vector<int32_t> all = InSetOrder([](int32_t) { return true; });
  const auto holds = [](int32_t l) { return l % 3 == 1 || l > 11; };
  {
    auto set = AllRefs();
    CRefSet result(KoST_LSET, &db.Base());
    Query q(db);
    q.Op(KoBO_OR).Short(1, KoCO_EQUAL).Long(11, KoCO_GREATER);
    ASSERT_EQ(0, set->Query(&q.q, &result, nullptr, nullptr));
    EXPECT_EQ(InSetOrder(holds), Longs(result));
    EXPECT_EQ(all, Longs(*set));
    // In place: only the matches stay, in the bucket's order.
    ASSERT_EQ(0, set->Query(&q.q, nullptr, nullptr, nullptr));
    EXPECT_EQ(InSetOrder(holds), Longs(*set));
  }
  {
    auto set = AllRefs();
    Query q(db);
    q.Op(KoBO_AND).Long(12, KoCO_LESS).SortBy(storedq::kL, storedq::kLongType, KoSO_DESCENDING);
    ASSERT_EQ(0, set->Query(&q.q, nullptr, nullptr, nullptr));
    std::vector<int32_t> sorted = InSetOrder([](int32_t l) { return l < 12; });
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    EXPECT_EQ(sorted, Longs(*set));
  }
}

TEST_F(SetQuery, AQueryForADerivedClassReturnsOnlyItsObjects) {
  auto set = AllRefs();
  CRefSet result(KoST_LSET, &db.Base());
  KoClassId dClass = db.ClassOf(kSampleD);
  KoClassId cClass = db.ClassOf(kSampleC);
  KoGenQuery q(dClass, KoQT_PREFIX, 0);
  int16_t s = 2;
  ASSERT_EQ(0, q.PutMember(cClass, storedq::kS, storedq::kShortType, 1, &s, KoCO_LESS, 1, 0));
  ASSERT_EQ(0, set->Query(&q, &result, nullptr, nullptr));
  EXPECT_EQ(InSetOrder([](int32_t l) { return l >= kCs && l % 3 < 2; }), Longs(result));
}

TEST_F(SetQuery, ADeletedCandidateIsPassedOverWithTheWarning) {
  auto set = AllRefs();
  KoObject* doomed = nullptr;
  ASSERT_EQ(0, db.Load(refs[0], doomed));
  const int32_t gone = static_cast<SampleC*>(doomed)->l;
  ASSERT_EQ(0, doomed->Delete(KoDM_OBJECT));
  db.ForgetAll();
  CRefSet result(KoST_LSET, &db.Base());
  Query q(db);
  q.Long(100, KoCO_LESS);
  EXPECT_EQ(KoWARN_Q_NOT_STORED, set->Query(&q.q, &result, nullptr, nullptr));
  EXPECT_EQ(kCs + kDs - 1, result.GetNum());
  std::vector<int32_t> longs = Longs(result);
  EXPECT_EQ(longs.end(), std::find(longs.begin(), longs.end(), gone));
}

TEST_F(SetQuery, AStopWhileTheResultsGoInKeepsWhatWentIn) {
  const uint16_t magic = GetKoMagic();
  {
    auto set = AllRefs();
    CRefSet result(KoST_LSET, &db.Base());
    StopAt stop(60);
    db.Base().GetExcMgr()->SetActionCallback(&stop);
    Query q(db);
    q.Long(100, KoCO_LESS);
    // 15 results: 50, 53, 56, 60 -> three went in.
    EXPECT_EQ(-2000, set->Query(&q.q, &result, nullptr, nullptr));
    EXPECT_EQ(3, result.GetNum());
  }
  {
    CExtent extent(&db.Base());
    CRefSet result(KoST_LSET, &db.Base());
    StopAt stop(60);
    stop.watched = &result;
    db.Base().GetExcMgr()->SetActionCallback(&stop);
    Query q(db);
    q.Long(100, KoCO_LESS);
    EXPECT_EQ(-2000, extent.Query(&q.q, &result, nullptr, nullptr));
    EXPECT_EQ(3, result.GetNum());
    // Each report sees every result before it in the set, and none after it (the last one
    // is the report of the end).
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 3}), stop.held);
  }
  EXPECT_EQ(magic, GetKoMagic());
}

TEST_F(SetQuery, AnExtentQueryAppendsTheMatchesInSortOrder) {
  CExtent extent(&db.Base());
  CRefSet result(KoST_LSET, &db.Base());
  Query q(db);
  q.Op(KoBO_AND).Short(1, KoCO_EQUAL).SortBy(storedq::kL, storedq::kLongType, KoSO_ASCENDING);
  ASSERT_EQ(0, extent.Query(&q.q, &result, nullptr, nullptr));
  std::vector<int32_t> want = InSetOrder([](int32_t l) { return l % 3 == 1; });
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, Longs(result));
}

// The matches go into a set that holds a lock as a whole: each takes the set's lock as it goes
// in (another client cannot take them), and giving the set's lock back frees them.
TEST_F(SetQuery, MatchesTakeTheLockTheResultSetHoldsAsAWhole) {
  auto& manager = *static_cast<KoDbManagerLocal*>(db.Base().GetDbManager());
  KoClientSession alpha{201, "alpha"};
  KoClientSession beta{202, "beta"};
  KoLockSpec exclusive(KoLM_EXCLUSIVE, KoDM_OBJECT);
  manager.SetCurrentClient(&alpha);
  CExtent extent(&db.Base());
  CRefSet result(KoST_LSET, &db.Base());
  ASSERT_EQ(0, result.Lock(&exclusive));
  Query q(db);
  q.Long(11, KoCO_GREATER);
  ASSERT_EQ(0, extent.Query(&q.q, &result, nullptr, nullptr));
  ASSERT_EQ(3, result.GetNum());
  const auto lockedByOther = [&](const KoRef& r) {
    manager.SetCurrentClient(&beta);
    const int rc = db.Mgr().Lock(r, &exclusive);
    if (rc >= 0) {
      EXPECT_EQ(0, db.Mgr().Unlock(r, &exclusive));
    }
    manager.SetCurrentClient(&alpha);
    return rc < 0;
  };
  for (size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(longs[i]);
    EXPECT_EQ(longs[i] > 11, lockedByOther(refs[i]));
  }
  ASSERT_EQ(0, result.Unlock(&exclusive));
  for (const KoRef& r : refs) EXPECT_FALSE(lockedByOther(r));
  manager.SetCurrentClient(nullptr);
}

}  // namespace
