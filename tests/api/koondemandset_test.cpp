// Lazy-reference sets over the object manager and record-keeping fake buckets: read-ahead
// windows loaded with one array load each (forwards, backwards, at the end), links given back
// when the window moves or shrinks, the window kept in step with inserts and deletes, element
// links released once, whole-set locks rolled back when one element refuses, and the renaming of
// elements a transfer asks for.
#include "kocore/koondemandset.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include "kocore/kolockwatch.h"
#include "object/komgr.h"
#include "support/fakedict.h"
#include "support/fakemgr.h"

namespace {

using kolutest::FakeMgrBase;
using kolutest::FakeMgrDbManager;

// Counts locks and unlocks; refuses the lock numbered failLockAt and answers -2045 to the
// unlock of one object.
class LockingManager : public FakeMgrDbManager {
 public:
  using FakeMgrDbManager::FakeMgrDbManager;
  int Lock(const KoRef& ref, KoLockSpec*) override {
    if (++lockCalls == failLockAt) return -2040;
    locked.insert(ref.objId.L);
    return 0;
  }
  int Unlock(const KoRef& ref, KoLockSpec*) override {
    ++unlockCalls;
    if (ref.objId.L == notLockedL) return -2045;
    if (auto it = locked.find(ref.objId.L); it != locked.end()) locked.erase(it);
    return 0;
  }
  int Watch(const KoRef& ref, KoWatchSpec*) override {
    watched.insert(ref.objId.L);
    return 0;
  }
  int UnsetWatch(const KoRef& ref, KoWatchSpec*) override {
    auto it = watched.find(ref.objId.L);
    if (it == watched.end()) return -2046;
    watched.erase(it);
    return 0;
  }
  // The objects (by low id) locked and watched, once per request.
  std::multiset<uint32_t> locked;
  std::multiset<uint32_t> watched;
  int lockCalls = 0;
  int unlockCalls = 0;
  int failLockAt = 0;
  uint32_t notLockedL = 0;
};

FakeMgrDbManager* makeLockingManager(KoBase* base, KoClassDict* dict, uint16_t pool) {
  return new LockingManager(base, dict, pool);
}

constexpr int kElements = 20;

// The set of lazy references to C, as the class compiler would generate it.
class COnDemandSet : public KoOnDemandSet {
 public:
  using KoOnDemandSet::KoOnDemandSet;
  KoClassId GetClassId() const override { return KoClassId(kSampleCOnDemand, 0); }
  KoClassId GetDescId() const override { return KoClassId(kSampleCOnDemand, 0); }
};

class OnDemandSetTest : public ::testing::Test {
 protected:
  OnDemandSetTest() {
    dict.Prepared(kSampleC);
    for (int i = 0; i < kElements; ++i) {
      auto object = std::make_unique<SampleC>();
      object->Assign(&base);
      object->s = static_cast<int16_t>(i);
      EXPECT_EQ(0, base.Mgr().Store(object.get(), KoDM_OBJECT));
      refs.push_back(object->GetRef());
      owned.push_back(std::move(object));
    }
  }
  ~OnDemandSetTest() override {
    set.reset();
    // What is still cached was loaded by the set's reads: the test's own objects left first.
    for (auto& object : owned) base.Mgr().UnregisterObject(object.get());
  }
  // Every stored object out of memory: reads must go to the bucket.
  void evictAll() {
    for (auto& object : owned) base.Mgr().UnregisterObject(object.get());
  }
  void fill(KoSetType type = KoST_CSET) {
    set = std::make_unique<COnDemandSet>(type, &base);
    for (const KoRef& ref : refs) {
      KoOnDemand r(ref, &base);
      ASSERT_EQ(0, set->Append(r));
    }
  }
  size_t gets() const {
    size_t n = 0;
    for (const auto& call : base.manager->log) n += call.what == "get";
    return n;
  }
  // Reads position pos and gives the object back; the bucket loads the read caused.
  size_t read(int32_t pos) {
    const size_t before = gets();
    KoObject* out = nullptr;
    EXPECT_EQ(0, set->Get(out, pos, KoSM_START));
    EXPECT_NE(nullptr, out);
    if (out != nullptr) {
      EXPECT_EQ(pos, static_cast<SampleC*>(out)->s);
      set->Unget(out, nullptr, nullptr);
    }
    return gets() - before;
  }
  LockingManager& locks() { return *static_cast<LockingManager*>(base.manager); }

  SampleDict dict;
  FakeMgrBase base{&dict.dict, 4, &makeLockingManager};
  std::vector<std::unique_ptr<SampleC>> owned;
  std::vector<KoRef> refs;
  std::unique_ptr<KoOnDemandSet> set;
};

TEST_F(OnDemandSetTest, ForwardReadsLoadOneBatchPerWindowInEveryStore) {
  for (KoSetType type : {KoST_CSET, KoST_LSET, KoST_HSET}) {
    SCOPED_TRACE(type);
    fill(type);
    evictAll();
    ASSERT_EQ(0, set->SetReadAhead(5));
    std::vector<size_t> loads;
    for (int32_t pos = 0; pos < kElements; ++pos) loads.push_back(read(pos));
    // Batches of 0-5, 6-11, 12-17 and 18-19; nothing in between.
    const std::vector<size_t> expected = {6, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 2, 0};
    EXPECT_EQ(expected, loads);
    // The window holds the objects it loaded; everything else has gone again.
    EXPECT_EQ(1u, base.Mgr().CachedCount());
    ASSERT_EQ(0, set->SetReadAhead(0));
    EXPECT_EQ(0u, base.Mgr().CachedCount());
    EXPECT_EQ(-1, set->WindowStart());
  }
}

TEST_F(OnDemandSetTest, ReadingBackwardsKeepsTheOverlapAndTheLastElementLoadsAlone) {
  fill(KoST_LSET);
  evictAll();
  ASSERT_EQ(0, set->SetReadAhead(5));
  EXPECT_EQ(1u, read(kElements - 1));
  EXPECT_EQ(0, set->WindowLength());
  EXPECT_EQ(6u, read(10));
  EXPECT_EQ(11, set->WindowStart());
  EXPECT_EQ(5u, base.Mgr().CachedCount());
  // One step back: the old window's front stays linked, one new link is taken, one given back.
  EXPECT_EQ(2u, read(9));
  EXPECT_EQ(10, set->WindowStart());
  EXPECT_EQ(5, set->WindowLength());
  EXPECT_EQ(5u, base.Mgr().CachedCount());
  EXPECT_EQ(0u, read(12));
  set->Clear();
  EXPECT_EQ(0u, base.Mgr().CachedCount());
}

TEST_F(OnDemandSetTest, InsertsAndDeletesKeepTheWindowOverTheSameElements) {
  fill();
  evictAll();
  ASSERT_EQ(0, set->SetReadAhead(5));
  read(4);  // window 5-9
  ASSERT_EQ(5, set->WindowStart());
  ASSERT_EQ(5, set->WindowLength());
  ASSERT_EQ(0, set->Seek(7, KoSM_START));
  ASSERT_EQ(0, set->Delete());
  EXPECT_EQ(4, set->WindowLength());
  EXPECT_EQ(4u, base.Mgr().CachedCount());
  // Before the window: the window moves with its elements.
  ASSERT_EQ(0, set->Seek(1, KoSM_START));
  ASSERT_EQ(0, set->Delete());
  EXPECT_EQ(4, set->WindowStart());
  KoOnDemand again(refs[1], &base);
  ASSERT_EQ(0, set->Insert(again));
  EXPECT_EQ(5, set->WindowStart());
  // Inside the window: it grows.
  ASSERT_EQ(0, set->Seek(6, KoSM_START));
  KoOnDemand back(refs[7], &base);
  ASSERT_EQ(0, set->Insert(back));
  EXPECT_EQ(5, set->WindowLength());
  // The elements 5-9 are still read from the window without a load.
  for (int32_t pos = 5; pos < 10; ++pos) {
    KoObject* out = nullptr;
    const size_t before = gets();
    ASSERT_EQ(0, set->Get(out, pos, KoSM_START));
    EXPECT_EQ(before + (pos == 6 ? 1 : 0), gets()) << pos;  // the inserted element held no link
    set->Unget(out, nullptr, nullptr);
  }
}

TEST_F(OnDemandSetTest, ElementLinksAreTakenOnceAndGivenBackOnce) {
  set = std::make_unique<COnDemandSet>(KoST_CSET, &base);
  SampleC& c = *owned[0];
  const unsigned short before = c.GetLinkCount();
  ASSERT_EQ(0, set->Append(&c, 1));
  EXPECT_EQ(before + 1, c.GetLinkCount());
  ASSERT_EQ(0, set->Seek(0, KoSM_START));
  ASSERT_EQ(0, set->Forget());
  EXPECT_EQ(before, c.GetLinkCount());
  ASSERT_EQ(0, set->Delete());
  EXPECT_EQ(before, c.GetLinkCount());
  // A reference handed out holds a link of its own; Unget gives it back.
  ASSERT_EQ(0, set->Append(&c, 1));
  KoOnDemand r;
  ASSERT_EQ(0, set->Get(r, 0, KoSM_START));
  EXPECT_EQ(before + 2, c.GetLinkCount());
  EXPECT_EQ(0, set->Unget(r, nullptr, nullptr));
  EXPECT_EQ(before + 1, c.GetLinkCount());
  set.reset();
  EXPECT_EQ(before, c.GetLinkCount());
  // Objects without base or id are refused.
  COnDemandSet other(KoST_CSET, &base);
  SampleC loose;
  EXPECT_EQ(KoSET_NO_BASE, other.Append(&loose, 0));
  COnDemandSet unbound(KoST_CSET, nullptr);
  EXPECT_EQ(KoSET_NO_BASE, unbound.SetReadAhead(2));
}

// One lazy reference that reads the elements out in turn, in any order, names each as a fresh
// one would: the same reference and bases, a link exactly when the object is in memory.
TEST_F(OnDemandSetTest, AReusedReferenceReadsEachElementAsAFreshOneDoes) {
  // Every other object leaves memory; every third element is a foreign reference.
  for (size_t i = 0; i < owned.size(); i += 2) base.Mgr().UnregisterObject(owned[i].get());
  for (KoSetType type : {KoST_CSET, KoST_LSET, KoST_HSET}) {
    SCOPED_TRACE(type);
    set = std::make_unique<COnDemandSet>(type, &base);
    for (size_t i = 0; i < refs.size(); ++i) {
      KoRef ref = refs[i];
      if (i % 3 == 2) ref.database = 3;
      KoOnDemand r(ref, &base);
      ASSERT_EQ(0, set->Append(r));
    }
    std::mt19937 random(7);
    KoOnDemand reused;
    for (int step = 0; step < 3 * kElements; ++step) {
      const int32_t pos = static_cast<int32_t>(random() % kElements);
      const size_t i = static_cast<size_t>(pos);
      const unsigned short before = owned[i]->GetLinkCount();
      ASSERT_EQ(0, set->Get(reused, pos, KoSM_START));
      KoOnDemand fresh;
      ASSERT_EQ(0, set->Get(fresh, 0, KoSM_CURRENT));
      EXPECT_TRUE(reused.GetRef() == fresh.GetRef());
      EXPECT_EQ(reused.GetRef().database, i % 3 == 2 ? 3 : 0);
      EXPECT_EQ(reused.referencedBase.GetBase(), fresh.referencedBase.GetBase());
      EXPECT_EQ(reused.referringBase.GetBase(), fresh.referringBase.GetBase());
      EXPECT_EQ(reused.referencedBase.GetBase(), i % 3 == 2 ? nullptr : static_cast<KoBase*>(&base));
      const bool inMemory = i % 2 == 1 && i % 3 != 2;
      EXPECT_EQ(reused.IsResponsible() != 0, inMemory);
      EXPECT_EQ(fresh.IsResponsible() != 0, inMemory);
      EXPECT_EQ(owned[i]->GetLinkCount(), before + (inMemory ? 2 : 0));
      fresh.Forget();
      reused.Forget();  // gives the link back, the bases stay bound
      EXPECT_EQ(owned[i]->GetLinkCount(), before);
    }
    set.reset();
  }
}

TEST_F(OnDemandSetTest, WholeSetLockIsUndoneWhenAnElementRefuses) {
  fill();
  KoLockSpec update;
  update.mode = KoLM_UPDATE;
  locks().failLockAt = 3;
  EXPECT_EQ(-2040, set->Lock(&update));
  EXPECT_EQ(3, locks().lockCalls);
  EXPECT_EQ(2, locks().unlockCalls);
  // Not held: an unlock of the whole set is refused without touching the elements.
  EXPECT_EQ(KoSET_NOT_LOCKED, set->Unlock(&update));
  EXPECT_EQ(2, locks().unlockCalls);

  locks().failLockAt = 0;
  locks().lockCalls = 0;
  ASSERT_EQ(0, set->Lock(&update));
  EXPECT_EQ(kElements, locks().lockCalls);
  EXPECT_EQ(KoSET_LOCKED, set->Lock(&update));
  EXPECT_EQ(kElements, locks().lockCalls);
  // One element was unlocked on its own: it is passed over, the others are unlocked.
  locks().notLockedL = refs[4].objId.L;
  locks().unlockCalls = 0;
  EXPECT_EQ(0, set->Unlock(&update));
  EXPECT_EQ(kElements, locks().unlockCalls);
  EXPECT_EQ(kElements, locks().lockCalls);
  EXPECT_EQ(KoSET_NO_SPEC, set->Lock(nullptr));
}

}  // namespace

// The whole-set lock and watch move with each renamed element; an element whose new object
// refuses the lock keeps its old reference and its requests, as do those after it.
TEST_F(OnDemandSetTest, RebindMovesWholeSetLocksAndWatchesToTheObjectsNamedNow) {
  struct Case {
    int failLockAt;  // the lock call refused, counted from the rebind; 0 none
    int rc;
    uint32_t renamedElements;
  };
  for (Case c : {Case{0, 0, 3}, Case{2, -2040, 1}}) {
    SCOPED_TRACE(c.failLockAt);
    set = std::make_unique<COnDemandSet>(KoST_CSET, &base);
    for (int i = 0; i < 3; ++i) {
      KoOnDemand r(refs[size_t(i)], &base);
      ASSERT_EQ(0, set->Append(r));
    }
    KoLockSpec update;
    update.mode = KoLM_UPDATE;
    KoWatchSpec stored(KoWM_STORE, KoDM_OBJECT);
    ASSERT_EQ(0, set->Lock(&update));
    ASSERT_EQ(0, set->Watch(&stored));
    // Elements 0 and 2 name other objects, element 1 the same.
    const KoOnDemand renamed[] = {KoOnDemand(refs[10], &base), KoOnDemand(refs[1], &base),
                                  KoOnDemand(refs[12], &base)};
    locks().lockCalls = 0;
    locks().failLockAt = c.failLockAt;
    EXPECT_EQ(c.rc, set->Rebind(&base, renamed, 3));
    std::multiset<uint32_t> expected;
    for (uint32_t i = 0; i < 3; ++i) {
      KoOnDemand r;
      ASSERT_EQ(0, set->Get(r, int32_t(i), KoSM_START, nullptr, nullptr));
      const KoRef& named = i < c.renamedElements ? renamed[i].GetRef() : refs[i];
      EXPECT_TRUE(r.GetRef().objId == named.objId) << i;
      expected.insert(named.objId.L);
      set->Unget(r, nullptr, nullptr);
    }
    EXPECT_EQ(expected, locks().locked);
    EXPECT_EQ(expected, locks().watched);
    locks().failLockAt = 0;
    ASSERT_EQ(0, set->Unlock(&update));
    ASSERT_EQ(0, set->UnsetWatch(&stored));
    EXPECT_TRUE(locks().locked.empty());
    EXPECT_TRUE(locks().watched.empty());
    set.reset();
  }
}

TEST_F(OnDemandSetTest, RebindRenamesElementsAndGivesBackLinksOnObjectsNoLongerNamed) {
  set = std::make_unique<COnDemandSet>(KoST_CSET, &base);
  SampleC& kept = *owned[0];
  SampleC& left = *owned[1];
  SampleC& named = *owned[2];
  const unsigned short keptLinks = kept.GetLinkCount();
  const unsigned short leftLinks = left.GetLinkCount();
  const unsigned short namedLinks = named.GetLinkCount();
  ASSERT_EQ(0, set->Append(&kept, 1));
  ASSERT_EQ(0, set->Append(&left, 1));
  const KoOnDemand renamed[] = {KoOnDemand(kept.GetRef(), &base), KoOnDemand(named.GetRef(), &base)};
  EXPECT_EQ(-2002, set->Rebind(&base, renamed, 1));
  ASSERT_EQ(0, set->Rebind(&base, renamed, 2));
  // The first element still names its object and keeps its link; the second names another.
  EXPECT_EQ(keptLinks + 1, kept.GetLinkCount());
  EXPECT_EQ(leftLinks, left.GetLinkCount());
  EXPECT_EQ(namedLinks, named.GetLinkCount());
  KoOnDemand r;
  ASSERT_EQ(0, set->Get(r, 1, KoSM_START));
  EXPECT_TRUE(r.GetRef().objId == named.GetObjId());
  EXPECT_EQ(0, r.GetRef().database);
  set->Unget(r, nullptr, nullptr);
  set.reset();
  EXPECT_EQ(keptLinks, kept.GetLinkCount());
  EXPECT_EQ(leftLinks, left.GetLinkCount());
  EXPECT_EQ(namedLinks, named.GetLinkCount());
}
