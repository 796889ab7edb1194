// Deep locks and watches on a real folder: a lock with depth over a graph with a cycle places one
// entry per object and the deep unlock removes them all; a conflicting lock of a second client on
// one object undoes the whole request; chains far longer than recursion would survive; the depth
// rule per member; references into another database; the deep locks following a store that
// changes an object's references; and deep locks and unlocks of two clients over random graphs
// against a model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "kocore/kolockwatch.h"
#include "kocore/koondemand.h"
#include "lock/kodesctab.h"
#include "lock/koclientsession.h"
#include "object/kodbmgrlocal.h"
#include "support/objectbase.h"

namespace {

using kolutest::SampleDatabase;

constexpr int kLockConflict = -2041;
constexpr int kForeignRef = -2201;
constexpr uint32_t kDependent = 0x08;
constexpr uint32_t kNotDirect = 0x200;

class DeepLock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, db.Open(1)); }

  KoDbManagerLocal& manager() { return *static_cast<KoDbManagerLocal*>(db.Base().GetDbManager()); }
  // Serves the client: null is the process itself.
  void as(KoClientRef client) { manager().SetCurrentClient(client); }
  int lock(const KoRef& ref, KoLockMode mode, KoDepthMode depth) {
    KoLockSpec spec(mode, depth);
    return manager().Lock(ref, &spec);
  }
  int unlock(const KoRef& ref, KoLockMode mode, KoDepthMode depth) {
    KoLockSpec spec(mode, depth);
    return manager().Unlock(ref, &spec);
  }
  KoSharedObjectDesc* desc(const KoRef& ref) {
    KoSharedObjectDesc* found = nullptr;
    return db.Descs().Find(&ref, found) == 0 ? found : nullptr;
  }
  // The lock entries of the object held by the client (of one mode when given).
  int locksOf(const KoRef& ref, KoClientRef client, KoLockMode mode = KoLM_NONE) {
    KoSharedObjectDesc* d = desc(ref);
    int count = 0;
    if (d == nullptr) return 0;
    for (KoLinkedListItem* item = d->GetLocks().Head(); item != nullptr; item = item->Next()) {
      auto* entry = static_cast<KoLockEntry*>(item);
      if (sameClient(entry->owner, client) && (mode == KoLM_NONE || entry->GetMode() == mode)) ++count;
    }
    return count;
  }
  int allLocks(const KoRef& ref) {
    KoSharedObjectDesc* d = desc(ref);
    int count = 0;
    for (KoLinkedListItem* item = d ? d->GetLocks().Head() : nullptr; item != nullptr; item = item->Next()) ++count;
    return count;
  }
  // a -> b -> c -> a, stored, and the folder opened again so that every descriptor is new.
  std::vector<KoRef> storeCycle() {
    SampleC& a = db.Make<SampleC>(1, 1, "a");
    SampleC& b = db.Make<SampleC>(2, 2, "b");
    SampleD& c = db.Make<SampleD>(3, 3, "c");
    a.ptr = &b;
    b.ptr = &c;
    c.ptr = &a;
    EXPECT_EQ(0, db.Mgr().Store(&a, KoDM_ALL));
    std::vector<KoRef> refs{a.GetRef(), b.GetRef(), c.GetRef()};
    EXPECT_EQ(0, db.Reopen());
    return refs;
  }
  // Descriptors of objects that were never stored, whose reference lists the test writes: the
  // deep lock reads a built list and loads nothing.
  KoRef made(uint32_t n) {
    KoRef ref(KoObjId(0, n, 1), 0, db.ClassOf(kSampleC));
    KoAcquireRequest request;
    request.ref = &ref;
    request.pin = 1;
    EXPECT_EQ(kDescCreated, db.Descs().Acquire(request));
    request.desc->flags |= kDescRefsBuilt;
    return ref;
  }
  void link(const KoRef& from, const KoRef& to, uint32_t modifiers) {
    desc(from)->references.push_back(KoDescReference{to, modifiers});
  }

  SampleDatabase db;
  KoClientSession alpha{201, "alpha"};
  KoClientSession beta{202, "beta"};
};

TEST_F(DeepLock, DepthThreeOverACycleGivesOneEntryPerObjectAndTheDeepUnlockRemovesThem) {
  std::vector<KoRef> refs = storeCycle();
  as(&alpha);
  ASSERT_EQ(0, lock(refs[0], KoLM_UPDATE, KoDM_ALL));
  KoSharedObjectDesc* root = desc(refs[0]);
  ASSERT_NE(nullptr, root);
  for (const KoRef& ref : refs) {
    ASSERT_EQ(1, allLocks(ref));
    auto* entry = static_cast<KoLockEntry*>(desc(ref)->GetLocks().Head());
    EXPECT_EQ(root, entry->parent);
    EXPECT_EQ(&alpha, entry->owner);
    // Each object was reached through one referrer: the one before it in the cycle.
    ASSERT_TRUE(entry->HasReferrers());
  }
  EXPECT_EQ(desc(refs[2]), static_cast<KoClientBaseItem*>(
                               static_cast<KoLockEntry*>(root->GetLocks().Head())->referrers.Head())->GetDesc());
  // The same request again meets the entry at the root and goes no further.
  ASSERT_EQ(0, lock(refs[0], KoLM_UPDATE, KoDM_ALL));
  EXPECT_EQ(2u, static_cast<KoLockEntry*>(root->GetLocks().Head())->useCount);
  // As many unlocks as locks: the first only lowers the root's count.
  ASSERT_EQ(0, unlock(refs[0], KoLM_UPDATE, KoDM_ALL));
  for (const KoRef& ref : refs) EXPECT_EQ(1, allLocks(ref));
  ASSERT_EQ(0, unlock(refs[0], KoLM_UPDATE, KoDM_ALL));
  for (const KoRef& ref : refs) EXPECT_EQ(0, allLocks(ref));
}

// Another client's lock on the last object of the chain: the request fails and nothing of it
// stays on the objects before it, whether the lock keeps reads away or only conflicts.
TEST_F(DeepLock, AConflictingLockOfAnotherClientUndoesTheWholeRequest) {
  std::vector<KoRef> refs = storeCycle();
  const KoLockMode held[] = {KoLM_UPDATE, KoLM_EXCLUSIVE};
  for (KoLockMode mode : held) {
    SCOPED_TRACE(mode);
    as(&beta);
    ASSERT_EQ(0, lock(refs[2], mode, KoDM_OBJECT));
    as(&alpha);
    EXPECT_EQ(kLockConflict, lock(refs[0], KoLM_UPDATE, KoDM_ALL));
    for (const KoRef& ref : refs) EXPECT_EQ(0, locksOf(ref, &alpha));
    EXPECT_EQ(1, locksOf(refs[2], &beta));
    // Once the other client lets go, the same request succeeds.
    as(&beta);
    ASSERT_EQ(0, unlock(refs[2], mode, KoDM_OBJECT));
    as(&alpha);
    ASSERT_EQ(0, lock(refs[0], KoLM_UPDATE, KoDM_ALL));
    for (const KoRef& ref : refs) EXPECT_EQ(1, locksOf(ref, &alpha));
    ASSERT_EQ(0, unlock(refs[0], KoLM_UPDATE, KoDM_ALL));
  }
}

// A chain of 100,000 objects: one recursion per object would need far more stack than a thread
// has.
TEST_F(DeepLock, ALongChainIsLockedAndUnlockedWhole) {
  constexpr uint32_t kChain = 100000;
  std::vector<KoRef> chain;
  chain.reserve(kChain);
  for (uint32_t i = 1; i <= kChain; ++i) chain.push_back(made(i));
  for (uint32_t i = 0; i + 1 < kChain; ++i) link(chain[i], chain[i + 1], kDependent);
  as(&alpha);
  ASSERT_EQ(0, lock(chain[0], KoLM_SHARED, KoDM_ALL));
  for (uint32_t i = 0; i < kChain; i += kChain / 50) ASSERT_EQ(1, locksOf(chain[i], &alpha)) << i;
  EXPECT_EQ(1, locksOf(chain.back(), &alpha));
  ASSERT_EQ(0, unlock(chain[0], KoLM_SHARED, KoDM_ALL));
  EXPECT_EQ(0, locksOf(chain.back(), &alpha));
}

TEST_F(DeepLock, EachDepthFollowsTheMembersItsRuleNames) {
  // The root references one object through a dependent member, one through a plain member and
  // one through a member that a direct lock does not follow.
  KoRef root = made(1);
  KoRef dependent = made(2);
  KoRef plain = made(3);
  KoRef indirect = made(4);
  link(root, dependent, kDependent);
  link(root, plain, 0);
  link(root, indirect, kNotDirect);
  struct Case {
    KoDepthMode depth;
    int dependent, plain, indirect;
  };
  const Case cases[] = {
      {KoDM_OBJECT, 0, 0, 0}, {KoDM_DEPENDENT, 1, 0, 0}, {KoDM_DIRECT, 1, 1, 0}, {KoDM_ALL, 1, 1, 1}};
  as(&alpha);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.depth));
    ASSERT_EQ(0, lock(root, KoLM_SHARED, c.depth));
    EXPECT_EQ(1, locksOf(root, &alpha));
    EXPECT_EQ(c.dependent, locksOf(dependent, &alpha));
    EXPECT_EQ(c.plain, locksOf(plain, &alpha));
    EXPECT_EQ(c.indirect, locksOf(indirect, &alpha));
    ASSERT_EQ(0, unlock(root, KoLM_SHARED, c.depth));
    for (const KoRef& ref : {root, dependent, plain, indirect}) EXPECT_EQ(0, locksOf(ref, &alpha));
  }
}

TEST_F(DeepLock, AReferenceIntoAnotherDatabaseFailsTheRequestAndLeavesNoLock) {
  KoRef root = made(1);
  KoRef next = made(2);
  KoRef foreign = next;
  foreign.objId.L = 99;
  foreign.database = 3;
  link(root, next, kDependent);
  link(next, foreign, kDependent);
  as(&alpha);
  EXPECT_EQ(kForeignRef, lock(root, KoLM_SHARED, KoDM_ALL));
  EXPECT_EQ(0, locksOf(root, &alpha));
  EXPECT_EQ(0, locksOf(next, &alpha));
  // Depth 0 never looks at the references.
  EXPECT_EQ(0, lock(root, KoLM_SHARED, KoDM_OBJECT));
  EXPECT_EQ(0, unlock(root, KoLM_SHARED, KoDM_OBJECT));
}

TEST_F(DeepLock, DeepWatchesReachTheGraphAndGoWithTheDeepUnwatch) {
  std::vector<KoRef> refs = storeCycle();
  as(&alpha);
  KoWatchSpec spec(KoWM_STORE | KoWM_DELETE, KoDM_ALL);
  ASSERT_EQ(0, manager().Watch(refs[0], &spec));
  for (const KoRef& ref : refs) {
    ASSERT_NE(nullptr, desc(ref));
    EXPECT_TRUE(desc(ref)->IsWatched());
    auto* entry = static_cast<KoWatchEntry*>(desc(ref)->GetWatches().Head());
    EXPECT_TRUE(entry->root == refs[0]);
  }
  ASSERT_EQ(0, manager().UnsetWatch(refs[0], &spec));
  for (const KoRef& ref : refs) EXPECT_FALSE(desc(ref) != nullptr && desc(ref)->IsWatched());
}

// A store that changes the references of a deep-locked object moves the lock along: an object
// no longer referenced loses it unless another locked object still references it, and an
// object newly referenced gains it.
TEST_F(DeepLock, AStoreMovesTheDeepLockAlongTheChangedReferences) {
  SampleC& a = db.Make<SampleC>(1, 1, "a");
  SampleC& b = db.Make<SampleC>(2, 2, "b");
  SampleC& c = db.Make<SampleC>(3, 3, "c");
  SampleC& d = db.Make<SampleC>(4, 4, "d");
  a.ptr = &b;
  c.ptr = &b;
  ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_ALL));
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_ALL));
  ASSERT_EQ(0, db.Mgr().Store(&d, KoDM_OBJECT));
  KoRef ra = a.GetRef(), rb = b.GetRef(), rc = c.GetRef(), rd = d.GetRef();
  as(&alpha);
  ASSERT_EQ(0, lock(ra, KoLM_SHARED, KoDM_ALL));
  ASSERT_EQ(0, lock(rc, KoLM_SHARED, KoDM_ALL));
  EXPECT_EQ(2, locksOf(rb, &alpha));

  // a lets go of b and points at d: b keeps c's lock only, d takes a's.
  a.ptr = &d;
  ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_OBJECT));
  EXPECT_EQ(1, locksOf(rb, &alpha));
  EXPECT_EQ(1, locksOf(rd, &alpha));
  auto* onD = static_cast<KoLockEntry*>(desc(rd)->GetLocks().Head());
  EXPECT_EQ(desc(ra), onD->parent);

  // c lets go of b as well: nothing holds b any more.
  c.ptr = nullptr;
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  EXPECT_EQ(0, locksOf(rb, &alpha));
  ASSERT_EQ(0, unlock(ra, KoLM_SHARED, KoDM_ALL));
  ASSERT_EQ(0, unlock(rc, KoLM_SHARED, KoDM_ALL));
  for (const KoRef& ref : {ra, rb, rc, rd}) EXPECT_EQ(0, locksOf(ref, &alpha));
}

// The object newly referenced is locked by another client: the store fails, and the deep lock
// and the stored references stay as they were.
TEST_F(DeepLock, AStoreWhoseNewReferenceCannotTakeTheDeepLockFailsAndChangesNothing) {
  SampleC& a = db.Make<SampleC>(1, 1, "a");
  SampleC& b = db.Make<SampleC>(2, 2, "b");
  SampleC& d = db.Make<SampleC>(4, 4, "d");
  a.ptr = &b;
  ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_ALL));
  ASSERT_EQ(0, db.Mgr().Store(&d, KoDM_OBJECT));
  KoRef ra = a.GetRef(), rb = b.GetRef(), rd = d.GetRef();
  as(&beta);
  ASSERT_EQ(0, lock(rd, KoLM_UPDATE, KoDM_OBJECT));
  as(&alpha);
  ASSERT_EQ(0, lock(ra, KoLM_UPDATE, KoDM_ALL));
  a.ptr = &d;
  EXPECT_EQ(kLockConflict, db.Mgr().Store(&a, KoDM_OBJECT));
  EXPECT_EQ(1, locksOf(rb, &alpha));
  EXPECT_EQ(0, locksOf(rd, &alpha));
  ASSERT_EQ(1u, desc(ra)->references.size());
  EXPECT_TRUE(desc(ra)->references[0].ref.objId == rb.objId);
  a.ptr = &b;
  ASSERT_EQ(0, unlock(ra, KoLM_UPDATE, KoDM_ALL));
  for (const KoRef& ref : {ra, rb}) EXPECT_EQ(0, locksOf(ref, &alpha));
  // What is stored is still a -> b.
  ASSERT_EQ(0, db.Reopen());
  KoObject* loaded = nullptr;
  ASSERT_EQ(0, db.Load(ra, loaded));
  auto* again = dynamic_cast<SampleC*>(loaded);
  ASSERT_NE(nullptr, again);
  ASSERT_NE(nullptr, again->ptr);
  EXPECT_TRUE(again->ptr->GetObjId() == rb.objId);
}

// Inside an application transaction the objects stored at its level are reached through their
// level descriptors; the lock lives on the shared ones and outlasts the commit.
TEST_F(DeepLock, ObjectsStoredInsideATransactionAreLockedDeep) {
  ASSERT_EQ(1, db.Base().BeginTransaction());
  SampleC& a = db.Make<SampleC>(1, 1, "a");
  SampleC& b = db.Make<SampleC>(2, 2, "b");
  a.ptr = &b;
  ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_ALL));
  KoRef ra = a.GetRef(), rb = b.GetRef();
  ASSERT_EQ(0, lock(ra, KoLM_SHARED, KoDM_ALL));
  EXPECT_EQ(1, locksOf(ra, nullptr, KoLM_SHARED));
  EXPECT_EQ(1, locksOf(rb, nullptr, KoLM_SHARED));
  ASSERT_EQ(0, db.Base().CommitTransaction());
  EXPECT_EQ(1, locksOf(rb, nullptr, KoLM_SHARED));
  ASSERT_EQ(0, unlock(ra, KoLM_SHARED, KoDM_ALL));
  EXPECT_EQ(0, locksOf(ra, nullptr, KoLM_SHARED));
  EXPECT_EQ(0, locksOf(rb, nullptr, KoLM_SHARED));
}

// An object stored pointing elsewhere at one level and again, pointing at a third object, at a
// deeper level that commits or aborts, then changed in memory: the outermost commit keeps the
// references of the store that remained, so a deep lock taken after it reaches that object alone,
// and that is what loads back.
TEST_F(DeepLock, TheOutermostCommitKeepsTheReferencesOfTheStoreThatRemained) {
  const struct {
    bool innerCommits;
    int expect;  // the object the lock and the stored reference end on: 1 b, 2 c, 3 d
  } cases[] = {{true, 3}, {false, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.innerCommits ? "inner level commits" : "inner level aborts");
    SampleC& a = db.Make<SampleC>(1, 1, "a");
    SampleC& b = db.Make<SampleC>(2, 2, "b");
    SampleC& c = db.Make<SampleC>(3, 3, "c");
    SampleC& d = db.Make<SampleC>(4, 4, "d");
    a.ptr = &b;
    ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_ALL));
    ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
    ASSERT_EQ(0, db.Mgr().Store(&d, KoDM_OBJECT));
    const KoRef refs[] = {a.GetRef(), b.GetRef(), c.GetRef(), d.GetRef()};
    ASSERT_EQ(1, db.Base().BeginTransaction());
    a.ptr = &c;
    ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_OBJECT));
    ASSERT_EQ(2, db.Base().BeginTransaction());
    a.ptr = &d;
    ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_OBJECT));
    ASSERT_EQ(1, k.innerCommits ? db.Base().CommitTransaction() : db.Base().AbortTransaction());
    // Changed in memory after its last store: the commit writes what was stored.
    a.ptr = &b;
    ASSERT_EQ(0, db.Base().CommitTransaction());
    ASSERT_EQ(0, lock(refs[0], KoLM_SHARED, KoDM_ALL));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(i == k.expect ? 1 : 0, allLocks(refs[i])) << i;
    ASSERT_EQ(0, unlock(refs[0], KoLM_SHARED, KoDM_ALL));
    for (int i = 0; i <= 3; ++i) EXPECT_EQ(0, allLocks(refs[i])) << i;

    ASSERT_EQ(0, db.Reopen());
    KoObject* loaded = nullptr;
    ASSERT_EQ(0, db.Load(refs[0], loaded));
    auto* again = dynamic_cast<SampleC*>(loaded);
    ASSERT_NE(nullptr, again);
    ASSERT_NE(nullptr, again->ptr);
    EXPECT_TRUE(again->ptr->GetObjId() == refs[k.expect].objId);
  }
}

// A deep lock on a (a -> b) while a is stored pointing elsewhere inside transaction levels: the
// newly referenced object is locked at once, the one let go keeps its lock until the level's
// change stays, so an abort gives back exactly what the store took; a deep lock taken or given
// back while the level is open reaches both. Whatever the steps, the deep unlock of a leaves no
// entry anywhere.
TEST_F(DeepLock, StoresInsideLevelsMoveTheDeepLockOnlyForChangesThatStay) {
  enum Op { kPoint, kBegin, kCommit, kAbort, kLock, kUnlock };
  struct Step {
    Op op;
    int target;  // kPoint: 1 b, 2 c, 3 d
    const char* locks;  // then: the shared locks on b, c and d
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"abort", {{kBegin, 0, "100"}, {kPoint, 2, "110"}, {kAbort, 0, "100"}}},
      {"commit", {{kBegin, 0, "100"}, {kPoint, 2, "110"}, {kCommit, 0, "010"}}},
      {"pointed back before the abort",
       {{kBegin, 0, "100"}, {kPoint, 2, "110"}, {kPoint, 1, "100"}, {kPoint, 3, "101"}, {kAbort, 0, "100"}}},
      {"inner aborts, outer commits",
       {{kBegin, 0, "100"},
        {kPoint, 2, "110"},
        {kBegin, 0, "110"},
        {kPoint, 3, "111"},
        {kAbort, 0, "110"},
        {kCommit, 0, "010"}}},
      {"inner commits, outer aborts",
       {{kBegin, 0, "100"},
        {kPoint, 2, "110"},
        {kBegin, 0, "110"},
        {kPoint, 3, "111"},
        {kCommit, 0, "101"},
        {kAbort, 0, "100"}}},
      {"unlocked and locked again in the level",
       {{kBegin, 0, "100"}, {kPoint, 2, "110"}, {kUnlock, 0, "000"}, {kLock, 0, "110"}, {kAbort, 0, "100"}}},
  };
  // The lock held by the process, which stores, or by another client, whose lock lets it store:
  // the deep entries on a follow a's level chain whoever holds them.
  const struct {
    KoClientRef holder;
    KoLockMode mode;
  } holders[] = {{nullptr, KoLM_SHARED}, {&beta, KoLM_NODELETE}};
  for (const auto& h : holders)
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SCOPED_TRACE(h.holder == nullptr ? "held by the process" : "held by another client");
    SampleC& a = db.Make<SampleC>(1, 1, "a");
    SampleC* targets[] = {&db.Make<SampleC>(2, 2, "b"), &db.Make<SampleC>(3, 3, "c"), &db.Make<SampleC>(4, 4, "d")};
    a.ptr = targets[0];
    ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_ALL));
    for (SampleC* target : targets) ASSERT_EQ(0, db.Mgr().Store(target, KoDM_OBJECT));
    KoRef ra = a.GetRef();
    as(h.holder);
    ASSERT_EQ(0, lock(ra, h.mode, KoDM_ALL));
    as(nullptr);
    bool locked = true;
    int level = 0;
    for (size_t i = 0; i < k.steps.size(); ++i) {
      const Step& step = k.steps[i];
      SCOPED_TRACE(i);
      switch (step.op) {
        case kPoint:
          a.ptr = targets[step.target - 1];
          ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_OBJECT));
          break;
        case kBegin:
          ASSERT_EQ(++level, db.Base().BeginTransaction());
          break;
        case kCommit:
          ASSERT_EQ(--level, db.Base().CommitTransaction());
          break;
        case kAbort:
          ASSERT_EQ(--level, db.Base().AbortTransaction());
          break;
        case kLock:
          as(h.holder);
          ASSERT_EQ(0, lock(ra, h.mode, KoDM_ALL));
          as(nullptr);
          locked = true;
          break;
        case kUnlock:
          as(h.holder);
          ASSERT_EQ(0, unlock(ra, h.mode, KoDM_ALL));
          as(nullptr);
          locked = false;
          break;
      }
      for (int t = 0; t < 3; ++t)
        EXPECT_EQ(step.locks[t] - '0', locksOf(targets[t]->GetRef(), h.holder, h.mode)) << "target " << t;
    }
    ASSERT_EQ(0, level);
    if (locked) {
      as(h.holder);
      ASSERT_EQ(0, unlock(ra, h.mode, KoDM_ALL));
      as(nullptr);
    }
    EXPECT_EQ(0, allLocks(ra));
    for (SampleC* target : targets) EXPECT_EQ(0, allLocks(target->GetRef()));
  }
}

// A deep lock on a (a -> b -> d) while, inside one level, b is stored pointing at c and a is
// stored pointing at d, so that b and c fall out of the lock's reach: whichever object's level
// ends first, the commit or abort leaves entries only where the lock still reaches, and the deep
// unlock leaves none.
TEST_F(DeepLock, AChainStoredInsideALevelGivesBackWhatFellOutOfReach) {
  const struct {
    bool commit;
    bool aFirst;     // a stored before b
    const char* end;  // then: the locks on b, c and d
  } cases[] = {{true, true, "001"}, {true, false, "001"}, {false, true, "101"}, {false, false, "101"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << (k.commit ? "commit" : "abort") << (k.aFirst ? ", a first" : ", b first"));
    SampleC& a = db.Make<SampleC>(1, 1, "a");
    SampleC& b = db.Make<SampleC>(2, 2, "b");
    SampleC& c = db.Make<SampleC>(3, 3, "c");
    SampleC& d = db.Make<SampleC>(4, 4, "d");
    a.ptr = &b;
    b.ptr = &d;
    ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_ALL));
    ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
    const KoRef refs[] = {a.GetRef(), b.GetRef(), c.GetRef(), d.GetRef()};
    ASSERT_EQ(0, lock(refs[0], KoLM_SHARED, KoDM_ALL));
    ASSERT_EQ(1, db.Base().BeginTransaction());
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == k.aFirst) {
        a.ptr = &d;
        ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_OBJECT));
      } else {
        b.ptr = &c;
        ASSERT_EQ(0, db.Mgr().Store(&b, KoDM_OBJECT));
      }
    }
    ASSERT_EQ(0, k.commit ? db.Base().CommitTransaction() : db.Base().AbortTransaction());
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(k.end[i - 1] - '0', allLocks(refs[i])) << i;
    ASSERT_EQ(0, unlock(refs[0], KoLM_SHARED, KoDM_ALL));
    for (int i = 0; i <= 3; ++i) EXPECT_EQ(0, allLocks(refs[i])) << i;
  }
}

// Two clients lock and unlock random roots of a random graph (cycles, shared objects, members of
// every kind) with random depths; the model is the set of requests in force, each reaching what
// the depth rule reaches from its root. Every object carries one entry per request that reaches
// it, and the deep unlock of the last use of a request removes it everywhere.
TEST_F(DeepLock, RandomDeepLocksAndUnlocksFollowAModel) {
  constexpr uint32_t kObjects = 40;
  constexpr int kSteps = 600;
  std::mt19937 random(1505);
  std::vector<KoRef> refs;
  for (uint32_t i = 1; i <= kObjects; ++i) refs.push_back(made(i));
  const uint32_t modifiers[] = {kDependent, 0, kNotDirect};
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> edges(kObjects);  // (target, modifiers)
  for (uint32_t i = 0; i < kObjects; ++i) {
    for (int k = static_cast<int>(random() % 3); k > 0; --k) {
      uint32_t to = random() % kObjects;
      uint32_t mods = modifiers[random() % 3];
      edges[i].push_back({to, mods});
      link(refs[i], refs[to], mods);
    }
  }
  auto follows = [](KoDepthMode depth, uint32_t mods) {
    return depth == KoDM_ALL || (depth == KoDM_DIRECT && (mods & kNotDirect) == 0) ||
           (depth != KoDM_OBJECT && (mods & kDependent) != 0);
  };
  auto reach = [&](uint32_t root, KoDepthMode depth) {
    std::set<uint32_t> seen{root};
    std::vector<uint32_t> work{root};
    while (!work.empty()) {
      uint32_t at = work.back();
      work.pop_back();
      for (auto [to, mods] : edges[at])
        if (follows(depth, mods) && seen.insert(to).second) work.push_back(to);
    }
    return seen;
  };
  KoClientRef clients[] = {&alpha, &beta};
  const KoDepthMode depths[] = {KoDM_OBJECT, KoDM_DEPENDENT, KoDM_DIRECT, KoDM_ALL};
  using Request = std::tuple<int, uint32_t, int>;  // client, root, depth
  std::map<Request, int> uses;
  for (int step = 0; step < kSteps; ++step) {
    int who = static_cast<int>(random() % 2);
    uint32_t root = random() % kObjects;
    int depth = static_cast<int>(random() % 4);
    Request request{who, root, depth};
    as(clients[who]);
    if (random() % 2 == 0 || uses.count(request) == 0) {
      ASSERT_EQ(0, lock(refs[root], KoLM_SHARED, depths[depth])) << step;
      ++uses[request];
    } else {
      ASSERT_EQ(0, unlock(refs[root], KoLM_SHARED, depths[depth])) << step;
      if (--uses[request] == 0) uses.erase(request);
    }
    std::vector<int> expected[2] = {std::vector<int>(kObjects), std::vector<int>(kObjects)};
    for (const auto& [held, count] : uses) {
      auto [client, from, d] = held;
      for (uint32_t object : reach(from, depths[d])) ++expected[client][object];
    }
    for (int c = 0; c < 2; ++c)
      for (uint32_t i = 0; i < kObjects; ++i) ASSERT_EQ(expected[c][i], locksOf(refs[i], clients[c])) << step << " " << i;
  }
}

}  // namespace

namespace {

// The same requests made through a lazy reference reach the local database: a deep lock over the
// cycle, refused whole while another client holds one object, given back by the reference's
// unlock; a watch placed and removed through it.
TEST_F(DeepLock, ALazyReferenceLocksAndWatchesThroughTheLocalDatabase) {
  std::vector<KoRef> refs = storeCycle();
  KoOnDemand reference(refs[0], &db.Base());
  KoLockSpec deep(KoLM_UPDATE, KoDM_ALL);

  as(&beta);
  ASSERT_EQ(0, lock(refs[1], KoLM_EXCLUSIVE, KoDM_OBJECT));
  as(&alpha);
  EXPECT_EQ(kLockConflict, reference.Lock(&deep));
  for (const KoRef& ref : refs) EXPECT_EQ(0, locksOf(ref, &alpha));
  as(&beta);
  ASSERT_EQ(0, unlock(refs[1], KoLM_EXCLUSIVE, KoDM_OBJECT));

  as(&alpha);
  ASSERT_EQ(0, reference.Lock(&deep));
  for (const KoRef& ref : refs) EXPECT_EQ(1, locksOf(ref, &alpha, KoLM_UPDATE));
  as(&beta);
  EXPECT_EQ(kLockConflict, lock(refs[2], KoLM_UPDATE, KoDM_OBJECT));
  as(&alpha);
  ASSERT_EQ(0, reference.Unlock(&deep));
  for (const KoRef& ref : refs) EXPECT_EQ(0, allLocks(ref));

  KoWatchSpec watch(KoWM_STORE, KoDM_OBJECT);
  ASSERT_EQ(0, reference.Watch(&watch));
  ASSERT_NE(nullptr, desc(refs[0]));
  EXPECT_NE(nullptr, desc(refs[0])->GetWatches().Head());
  ASSERT_EQ(0, reference.UnsetWatch(&watch));
  EXPECT_EQ(nullptr, desc(refs[0]) ? desc(refs[0])->GetWatches().Head() : nullptr);
}

}  // namespace
