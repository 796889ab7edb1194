// The class extent over a bucket with cursors and the object manager: walking C and D objects
// in id order, read-ahead windows (against a model of positions under random moves), the
// descending order, the class-level locks and watches, re-sorting and the refused operations.
#include "kocore/koallset.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <vector>

#include "dict/kometatypeallset.h"
#include "kocore/konote.h"
#include "kocore/koondemand.h"
#include "kocore/koqtree.h"
#include "object/komgr.h"
#include "support/fakedict.h"
#include "support/fakeextent.h"

namespace {

using kolutest::FakeExtentBase;
using kolutest::FakeExtentBucket;
using kolutest::FakeMgrCall;

KO_ALLSET(SampleC);
KO_ALLSET(SampleD);

// Lets a test deliver notes the way the watch registry does.
class NotedCExtent : public SampleCAllSet {
 public:
  using SampleCAllSet::SampleCAllSet;
  using KoAllSet::_Notify;
};

class KoAllSetTest : public ::testing::Test {
 protected:
  KoAllSetTest() {
    dict.Prepared(kSampleC);
    dict.Prepared(kSampleD);
    base.extents->derived[kSampleC] = {kSampleD};
  }
  // Links a test kept on loaded objects are given back, which ends those objects.
  ~KoAllSetTest() override {
    for (const KoRef& ref : refs) {
      KoObject* object = nullptr;
      while (mgr().FindObject(ref.objId, object) == 1 && object->Forget() != 0) {
      }
    }
  }

  KoMgr& mgr() { return base.Mgr(); }
  FakeExtentBucket* bucket(uint16_t number = kSampleC) { return base.extents->ExtentBucketOf(number); }
  int gets() const {
    int n = 0;
    for (const FakeMgrCall& call : base.manager->log) n += call.what == "get";
    return n;
  }

  // Stores count objects, every third a D; they leave memory so that loads reach the bucket.
  void store(int count) {
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<SampleC> object = i % 3 == 2 ? std::make_unique<SampleD>() : std::make_unique<SampleC>();
      object->Assign(&base);
      object->l = i;
      ASSERT_EQ(0, mgr().Store(object.get(), KoDM_OBJECT));
      refs.push_back(object->GetRef());
      mgr().UnregisterObject(object.get());
      owned.push_back(std::move(object));
    }
    base.manager->log.clear();
  }

  SampleDict dict;
  FakeExtentBase base{&dict.dict};
  std::vector<std::unique_ptr<SampleC>> owned;
  std::vector<KoRef> refs;  // in store order, which is id order
};

TEST_F(KoAllSetTest, WalksTheClassAndItsDerivedClassesInIdOrder) {
  store(7);
  for (uint16_t ahead : {0, 2, 10, 0xFFFF}) {
    SCOPED_TRACE(ahead);
    SampleCAllSet extent(&base);
    ASSERT_EQ(0, extent.SetReadAhead(ahead));
    EXPECT_EQ(7, extent.GetNum());
    std::vector<int32_t> seen;
    SampleC* c = nullptr;
    int rc = extent.Get(c, 0, KoSM_START);
    for (; rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) {
      ASSERT_NE(nullptr, c);
      seen.push_back(c->l);
      EXPECT_EQ(c->l % 3 == 2, dynamic_cast<SampleD*>(c) != nullptr);
      extent.Unget(c, nullptr, nullptr);
    }
    EXPECT_EQ(KoSET_END, rc);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}), seen);
  }
  // The extent of D holds the D objects only.
  SampleDAllSet dExtent(&base);
  EXPECT_EQ(2, dExtent.GetNum());
  SampleD* d = nullptr;
  ASSERT_EQ(0, dExtent.Get(d, 0, KoSM_START));
  EXPECT_EQ(2, d->l);
}

TEST_F(KoAllSetTest, ReadAheadFetchesOneWindowPerCountPlusOneElements) {
  store(20);
  struct Case {
    uint16_t ahead;
    int windows;  // first reads of a window: one per ahead + 1 elements
  };
  for (Case c : {Case{0, 20}, Case{1, 10}, Case{4, 4}, Case{6, 3}, Case{30, 1}}) {
    SCOPED_TRACE(c.ahead);
    SampleCAllSet extent(&base);
    ASSERT_EQ(0, extent.SetReadAhead(c.ahead));
    FakeExtentBucket* b = bucket();
    b->seekRds = 0;
    base.manager->log.clear();
    KoObject* object = nullptr;
    int walked = 0;
    int windows = 0;
    for (int rc = extent.Get(object, 0, KoSM_START); rc == 0; rc = extent.Get(object, 1, KoSM_CURRENT)) {
      // A read that reached the bucket loaded the element and what follows, each once: the
      // bucket is not told of the loads to come, which it would only make twice.
      if (!base.manager->log.empty() && base.manager->log.front().what == "get") {
        ++windows;
        int gets = 0;
        for (const FakeMgrCall& call : base.manager->log) {
          if (call.what != "get") continue;
          ++gets;
          EXPECT_EQ(0, call.ahead);
        }
        EXPECT_EQ(std::min<int>(c.ahead, 19 - walked) + 1, gets);
      }
      base.manager->log.clear();
      EXPECT_EQ(refs[walked].objId, object->GetObjId());
      ++walked;
      // The window holds the others; the last link of this one goes here, so that each
      // window loads its objects anew.
      extent.Unget(object, nullptr, nullptr);
    }
    EXPECT_EQ(20, walked);
    EXPECT_EQ(c.windows, windows);
    // Each element is read through the cursor once, plus the failed read past the end, and
    // one more when the last window ran into the end while filling.
    EXPECT_EQ(21 + (c.ahead > 0 && 20 % (c.ahead + 1) != 0 ? 1 : 0), b->seekRds);
  }
}

TEST_F(KoAllSetTest, RemoteBaseFetchesWindowsThroughOneSeekGet) {
  store(11);
  base.SetMode(KoBase::kModeRemote);
  SampleCAllSet extent(&base);
  ASSERT_EQ(0, extent.SetReadAhead(4));
  KoObject* object = nullptr;
  int walked = 0;
  for (int rc = extent.Get(object, 0, KoSM_START); rc == 0; rc = extent.Get(object, 1, KoSM_CURRENT)) {
    EXPECT_EQ(refs[walked++].objId, object->GetObjId());
  }
  EXPECT_EQ(11, walked);
  // 11 elements in windows of 5, and one request that finds the end.
  EXPECT_EQ(4, bucket()->seekGets);
  EXPECT_EQ(0, bucket()->seekRds);
  // A watch in force reads one element at a time.
  KoWatchSpec watch(KoWM_STORE, KoDM_OBJECT);
  ASSERT_EQ(0, extent.Get(object, 0, KoSM_START, nullptr, &watch));
  EXPECT_EQ(1, bucket()->seekRds);
  base.SetMode(KoBase::kModeLocal);
}

// Positions under random moves, with and without read-ahead, in both orders, with windows
// dropped by notes in between: the element each read yields against a model of the positions.
TEST_F(KoAllSetTest, RandomMovesMatchAModelOfPositions) {
  store(23);
  const int n = static_cast<int>(refs.size());
  std::mt19937 random(14);
  for (int round = 0; round < 24; ++round) {
    NotedCExtent extent(&base);
    uint16_t ahead = static_cast<uint16_t>(round % 4 == 0 ? 0 : random() % 8);
    bool descending = round % 3 == 1;
    ASSERT_EQ(0, extent.SetReadAhead(ahead));
    ASSERT_EQ(0, extent.SortBy(descending ? KoSO_DESCENDING : KoSO_ASCENDING));
    int at = -1;  // ascending index of the current element; -1 before the first read
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
      int kind = static_cast<int>(random() % 10);
      if (kind == 0) {
        KoObjectNote note(refs[0], refs[0], KoWM_DELETE, KoDM_OBJECT, 0);
        extent._Notify(&note);
        continue;
      }
      KoSeekMode mode = kind < 6 ? KoSM_CURRENT : kind < 8 ? KoSM_START : KoSM_END;
      int32_t pos = static_cast<int32_t>(random() % 7) - (mode == KoSM_END ? 4 : mode == KoSM_CURRENT ? 2 : 0);
      if (mode == KoSM_START) pos = static_cast<int32_t>(random() % (n + 2));
      // The model: the user's move in the extent's order, as an ascending index.
      int64_t target;
      int32_t p = descending ? -pos : pos;
      KoSeekMode m = mode;
      if (descending && mode == KoSM_START) m = KoSM_END;
      else if (descending && mode == KoSM_END) m = KoSM_START;
      if (m == KoSM_START) target = p;
      else if (m == KoSM_END) target = n - 1 + p;
      else if (at < 0) target = p == 0 ? 0 : p - 1;
      else target = at + p;
      bool stays = pos == 0 && mode == KoSM_CURRENT && at >= 0;
      bool inside = stays || (target >= 0 && target < n);
      KoObject* object = nullptr;
      int rc = step % 4 == 3 ? extent.Seek(pos, mode) : extent.Get(object, pos, mode);
      if (!inside) {
        EXPECT_EQ(KoSET_END, rc);
        continue;
      }
      ASSERT_EQ(0, rc);
      if (!stays) at = static_cast<int>(target);
      EXPECT_EQ(refs[at].objId, extent.GetCurrentRef().objId);
      if (object != nullptr) {
        EXPECT_EQ(refs[at].objId, object->GetObjId());
      }
    }
  }
}

TEST_F(KoAllSetTest, DescendingStartIsAscendingEnd) {
  store(5);
  SampleCAllSet down(&base);
  ASSERT_EQ(0, down.SortBy(KoSO_DESCENDING));
  SampleCAllSet up(&base);
  SampleC* first = nullptr;
  SampleC* last = nullptr;
  ASSERT_EQ(0, down.Get(first, 0, KoSM_START));
  ASSERT_EQ(0, up.Get(last, 0, KoSM_END));
  EXPECT_EQ(last, first);
  EXPECT_EQ(4, first->l);
}

TEST_F(KoAllSetTest, SeekMovesWithoutLoadingAndStopsAtEitherEnd) {
  store(4);
  SampleCAllSet extent(&base);
  ASSERT_EQ(0, extent.Seek(2, KoSM_START));
  EXPECT_EQ(0, gets());
  EXPECT_EQ(refs[2].objId, extent.GetCurrentRef().objId);
  EXPECT_EQ(KoSET_END, extent.Seek(4, KoSM_START));
  EXPECT_EQ(KoSET_END, extent.Seek(-3, KoSM_CURRENT));
  // Positions at the ends of the number range, in both orders and with a window.
  ASSERT_EQ(0, extent.SetReadAhead(2));
  for (KoSortOp order : {KoSO_DESCENDING, KoSO_ASCENDING}) {
    ASSERT_EQ(0, extent.SortBy(order));
    for (int32_t pos : {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1}) {
      for (KoSeekMode mode : {KoSM_START, KoSM_CURRENT, KoSM_END}) {
        KoObject* object = nullptr;
        EXPECT_EQ(KoSET_END, extent.Seek(pos, mode));
        EXPECT_EQ(KoSET_END, extent.Get(object, pos, mode));
      }
    }
  }
  ASSERT_EQ(0, extent.SetReadAhead(0));
  ASSERT_EQ(0, extent.Seek(2, KoSM_START));
  base.manager->log.clear();
  // A failed move leaves the extent where it was: the current element loads.
  SampleC* c = nullptr;
  ASSERT_EQ(0, extent.Get(c, 0, KoSM_CURRENT));
  EXPECT_EQ(2, c->l);
  EXPECT_EQ(1, gets());
}

TEST_F(KoAllSetTest, OpeningNeedsABoundOpenBase) {
  SampleCAllSet unbound;
  EXPECT_EQ(0, unbound.IsAssigned());
  EXPECT_EQ(KoSET_NO_BASE, unbound.Seek(0, KoSM_START));
  base.SetState(KoBase::kStateConnected);
  SampleCAllSet extent(&base);
  EXPECT_EQ(0, extent.GetNum());
  EXPECT_EQ(KoALLSET_BASE_CLOSED, extent.Seek(0, KoSM_START));
  base.SetState(KoBase::kStateOpen);
  // No cursor for the class's index: the bucket is forgotten again.
  store(1);
  ASSERT_EQ(0, extent.SortBy(KoSO_ASCENDING));
  EXPECT_EQ(1, bucket()->cursorsLive);
  EXPECT_EQ(1, extent.GetNum());
}

TEST_F(KoAllSetTest, NotesOfDeletesAndNewObjectsDropTheWindowStoresKeepIt) {
  store(6);
  NotedCExtent extent(&base);
  ASSERT_EQ(0, extent.SetReadAhead(3));
  // Switching read-ahead on watches the class for stores, deletes and new objects.
  ASSERT_EQ(1u, bucket()->classCalls.size());
  EXPECT_EQ("lock", bucket()->classCalls[0].what);
  EXPECT_EQ(15, bucket()->classCalls[0].watchMode);
  KoObject* object = nullptr;
  ASSERT_EQ(0, extent.Get(object, 0, KoSM_START));
  int reads = bucket()->seekRds;
  KoObjectNote stored(refs[1], refs[1], KoWM_STORE, KoDM_OBJECT, 0);
  extent._Notify(&stored);
  ASSERT_EQ(0, extent.Get(object, 1, KoSM_CURRENT));
  EXPECT_EQ(reads, bucket()->seekRds);  // from the window
  KoObjectNote deleted(refs[4], refs[4], KoWM_DELETE, KoDM_OBJECT, 0);
  extent._Notify(&deleted);
  ASSERT_EQ(0, extent.Get(object, 1, KoSM_CURRENT));
  EXPECT_LT(reads, bucket()->seekRds);  // from the bucket
  EXPECT_EQ(refs[2].objId, object->GetObjId());
  ASSERT_EQ(0, extent.SetReadAhead(0));
  EXPECT_EQ("unlock", bucket()->classCalls.back().what);
  // A bucket that serves no class watches still lets the extent read ahead; one that refuses
  // the watch refuses the read-ahead.
  bucket()->classAnswer = -2998;
  EXPECT_EQ(0, extent.SetReadAhead(2));
  EXPECT_EQ(0, extent.SetReadAhead(0));
  bucket()->classAnswer = -2042;
  EXPECT_EQ(-2042, extent.SetReadAhead(2));
  bucket()->classAnswer = 0;
  reads = bucket()->seekRds;
  ASSERT_EQ(0, extent.Get(object, 0, KoSM_START));
  EXPECT_EQ(reads + 1, bucket()->seekRds);  // one element, no window
}

TEST_F(KoAllSetTest, DeletedObjectsAreNotWalked) {
  store(5);
  ASSERT_EQ(0, mgr().Delete(refs[1], KoDM_OBJECT, &base));
  ASSERT_EQ(0, mgr().Delete(refs[3], KoDM_OBJECT, &base));
  SampleCAllSet extent(&base);
  EXPECT_EQ(3, extent.GetNum());
  std::vector<int32_t> seen;
  SampleC* c = nullptr;
  for (int rc = extent.Get(c, 0, KoSM_START); rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) seen.push_back(c->l);
  EXPECT_EQ((std::vector<int32_t>{0, 2, 4}), seen);
}

TEST_F(KoAllSetTest, ClassLocksAndWatchesGoToTheBucketOnce) {
  store(1);
  SampleCAllSet extent(&base);
  KoLockSpec lock(KoLM_SHARED, KoDM_OBJECT);
  KoLockSpec other(KoLM_UPDATE, KoDM_OBJECT);
  EXPECT_EQ(0, extent.Lock(&lock));
  EXPECT_EQ(KoSET_LOCKED, extent.Lock(&lock));
  EXPECT_EQ(KoSET_NOT_LOCKED, extent.Unlock(&other));
  EXPECT_EQ(0, extent.Unlock(&lock));
  EXPECT_EQ(KoSET_NOT_LOCKED, extent.Unlock(&lock));
  EXPECT_EQ(KoSET_NO_SPEC, extent.Lock(nullptr));
  KoLockSpec none;
  EXPECT_EQ(0, extent.Lock(&none));
  KoWatchSpec watch(KoWM_DELETE, KoDM_OBJECT);
  EXPECT_EQ(0, extent.Watch(&watch));
  EXPECT_EQ(KoSET_WATCHED, extent.Watch(&watch));
  EXPECT_EQ(0, extent.UnsetWatch(&watch));
  EXPECT_EQ(KoSET_NOT_WATCHED, extent.UnsetWatch(&watch));
  std::vector<std::string> calls;
  for (const auto& call : bucket()->classCalls) calls.push_back(call.what + (call.lock ? " lock" : " watch"));
  EXPECT_EQ((std::vector<std::string>{"lock lock", "unlock lock", "lock watch", "unlock watch"}), calls);
  // A class lock the bucket refuses leaves the word unchanged.
  bucket()->classAnswer = -2042;
  EXPECT_EQ(-2042, extent.Lock(&lock));
  bucket()->classAnswer = 0;
  EXPECT_EQ(KoSET_NOT_LOCKED, extent.Unlock(&lock));
}

TEST_F(KoAllSetTest, ChangesAreRefusedAndQueriesWaitForTheEngine) {
  store(1);
  SampleCAllSet extent(&base);
  KoOnDemand ref;
  EXPECT_EQ(KoSET_NO_STORE, extent.Insert(ref));
  EXPECT_EQ(KoSET_NO_STORE, extent.Append(owned[0].get(), 0));
  EXPECT_EQ(KoSET_NO_STORE, extent.Put(ref));
  EXPECT_EQ(KoSET_NO_STORE, extent.Delete());
  EXPECT_EQ(KoSET_NO_STORE, extent.Clear());
  EXPECT_EQ(KoSET_NOT_IMPLEMENTED, extent.GetCurrentPos());
  EXPECT_EQ(KoSET_NOT_IMPLEMENTED, extent.SetFilter(nullptr, 0));
  // A query without a query tree to compile is refused before the extent opens.
  EXPECT_EQ(KoERR_Q_SYNTAX, extent.Query(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(KoST_ALLSET, extent.GetSetType());
  EXPECT_EQ(KoAM_POINTER, extent.GetAccMethod());
}

TEST_F(KoAllSetTest, SortingByIndexNameMakesANewCursorAndUnknownNamesKeepTheOld) {
  store(3);
  SampleCAllSet extent(&base);
  KoString missing("NoSuchIdx");
  KoString member("l");
  EXPECT_EQ(KoALLSET_NO_INDEX, extent.SortByIndex(missing, KoSO_ASCENDING));
  EXPECT_EQ(KoALLSET_NO_INDEX, extent.SortBy(member, KoSO_DESCENDING));
  EXPECT_EQ(KoAllSet::kObjIdIndex, extent.GetSortIndex());
  EXPECT_EQ(KoSO_ASCENDING, extent.GetSortOrder());
  KoString name("CShortIdx");
  ASSERT_EQ(0, extent.SortByIndex(name, KoSO_ASCENDING));
  EXPECT_EQ(FakeExtentBucket::kReverseSlot, extent.GetSortIndex());
  EXPECT_EQ(1, bucket()->cursorsLive);
  SampleC* c = nullptr;
  ASSERT_EQ(0, extent.Get(c, 0, KoSM_START));
  EXPECT_EQ(2, c->l);  // the fake's slot 1 runs backwards
  KoString shortMember("s");
  ASSERT_EQ(0, extent.SortBy(shortMember, KoSO_DESCENDING));
  ASSERT_EQ(0, extent.SortBy(KoSO_ASCENDING));
  EXPECT_EQ(KoAllSet::kObjIdIndex, extent.GetSortIndex());
  EXPECT_EQ(1, bucket()->cursorsLive);
}

TEST_F(KoAllSetTest, FindPositionsByObjectIdAndKeysOverTheLimitAreRefusedUnopened) {
  store(4);
  SampleCAllSet extent(&base);
  ASSERT_EQ(0, extent.Find(refs[2].objId));
  SampleC* c = nullptr;
  ASSERT_EQ(0, extent.Get(c, 0, KoSM_CURRENT));
  EXPECT_EQ(2, c->l);
  ASSERT_EQ(0, extent.Get(c, 1, KoSM_CURRENT));
  EXPECT_EQ(3, c->l);
  EXPECT_EQ(KoSET_NOT_FOUND, extent.Find(KoObjId(0, 999, 0)));

  SampleCAllSet fresh(&base);
  std::vector<int32_t> longs(100, 7);
  int made = base.manager->bucketsMade;
  EXPECT_EQ(KoALLSET_KEY_TOO_LONG, fresh.FindKey(3, longs.data(), 100));
  EXPECT_EQ(made, base.manager->bucketsMade);
}

TEST_F(KoAllSetTest, LazyReferencesAndTheDescriptionExtent) {
  store(3);
  SampleCAllSet extent(&base);
  KoOnDemand ref;
  ASSERT_EQ(0, extent.Get(ref, 1, KoSM_START));
  EXPECT_EQ(refs[1].objId, ref.GetRef().objId);
  EXPECT_EQ(&base, ref.referencedBase);
  EXPECT_EQ(0, gets());
  EXPECT_EQ(KoSET_END, extent.Get(ref, 5, KoSM_START));

  KoMetaTypeAllSet descriptions;
  EXPECT_EQ(KoNUM_METATYPE, descriptions.GetDescId().classNumber);
  EXPECT_EQ(KoSET_NO_BASE, descriptions.Seek(0, KoSM_START));
}

TEST_F(KoAllSetTest, AnExtentWhoseBaseClosedOpensAgain) {
  store(2);
  SampleCAllSet extent(&base);
  ASSERT_EQ(2, extent.GetNum());
  base.SetState(KoBase::kStateConnected);
  EXPECT_EQ(KoALLSET_BASE_CLOSED, extent.Seek(0, KoSM_START));
  base.SetState(KoBase::kStateOpen);
  EXPECT_EQ(0, extent.Seek(0, KoSM_START));
}

}  // namespace
