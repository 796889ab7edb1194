// Class locks and watches of a bucket: repeated locks, sole locks against objects in use, the
// spreading over derived classes with its undoing, class locks against object-lock counts, and
// the notes of class watchers.
#include "lock/koclasslock.h"

#include <gtest/gtest.h>

#include "lock/kodesctab.h"
#include "support/fakelockclasses.h"
#include "support/fakelocksite.h"

namespace {

// Classes 100, 101 and 102 form a chain of derivation, and 200 stands apart for tests that need no
// spreading. The order of the members matters: the table uses the site and the classes use the
// table. The sessions come last, so they are destroyed first, while the state their ending cleans
// up still exists.
class ClassLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    classes.AddClass(100, 0);
    classes.AddClass(101, 100);
    classes.AddClass(102, 101);
    classes.AddClass(200, 0);
  }
  int lockClass(KoClientRef client, uint16_t number, KoLockMode mode, uint16_t watchMode = 0) {
    // LockWatchClass has no client parameter; it works for whichever client is set here, so this
    // must come before the call.
    classes.client = client;
    KoLockSpec lock(mode, KoDM_OBJECT);
    // A watch mode of 0 leaves no watch entry, so the same helper serves for locks alone.
    KoWatchSpec watch(watchMode, KoDM_OBJECT);
    return classes.State(number).LockWatchClass(&lock, &watch);
  }
  int unlockClass(KoClientRef client, uint16_t number, KoLockMode mode, uint16_t watchMode = 0) {
    classes.client = client;
    KoLockSpec lock(mode, KoDM_OBJECT);
    KoWatchSpec watch(watchMode, KoDM_OBJECT);
    return classes.State(number).UnlockWatchClass(&lock, &watch);
  }
  // Puts an object of the class in use by the client through a pin, without asking for a lock.
  // Different values of n give different objects.
  int useObject(KoClientRef client, uint32_t n, uint16_t classNumber) {
    KoRef ref = kolutest::fakeLockRef(n, classNumber);
    KoAcquireRequest request;
    request.ref = &ref;
    request.client = client;
    request.pin = 1;
    return table.Acquire(request);
  }

  kolutest::FakeLockSite site;
  KoObjectDescTable table{&site};
  kolutest::FakeLockClasses classes{&table};
  KoClientSession a{1, "alpha"};
  KoClientSession b{2, "beta"};
};

TEST_F(ClassLockTest, RepeatedClassLockNeedsAsManyReleases) {
  EXPECT_EQ(lockClass(&a, 200, KoLM_SHARED), 0);
  EXPECT_EQ(lockClass(&a, 200, KoLM_SHARED), 0);
  // The second lock by the same client adds to its existing entry instead of making a new one, so
  // the count of entries stays 1 while two releases are needed.
  EXPECT_EQ(classes.State(200).ClassLockCount(), 1);
  EXPECT_EQ(unlockClass(&a, 200, KoLM_SHARED), 0);
  EXPECT_EQ(classes.State(200).GetClassSummary().GetMode(), KoLM_SHARED);
  EXPECT_EQ(unlockClass(&a, 200, KoLM_SHARED), 0);
  EXPECT_EQ(classes.State(200).GetClassSummary().GetMode(), KoLM_NONE);
  // A release without a held lock is an error and is not ignored.
  EXPECT_EQ(unlockClass(&a, 200, KoLM_SHARED), -2045);
}

TEST_F(ClassLockTest, ConflictingClassLocksAndBadRequests) {
  struct Case {
    KoLockMode held;
    KoLockMode requested;
    int expected;
  } cases[] = {{KoLM_SHARED, KoLM_SHARED, 0},
               {KoLM_SHARED, KoLM_UPDATE, kErrClassLockConflict},
               {KoLM_NODELETE, KoLM_UPDATE, 0},
               {KoLM_EXCLUSIVE, KoLM_NODELETE, kErrClassLockConflict}};
  for (const Case& c : cases) {
    ASSERT_EQ(lockClass(&a, 200, c.held), 0);
    EXPECT_EQ(lockClass(&b, 200, c.requested), c.expected) << std::hex << c.held << " " << c.requested;
    // Both clients are dropped, whether or not b got its lock, so that each case starts from an
    // unlocked class.
    classes.State(200).DropClient(&a);
    classes.State(200).DropClient(&b);
  }
  classes.client = &a;
  KoLockSpec deep(KoLM_SHARED, KoDM_ALL);
  // A class lock or watch must have the depth KoDM_OBJECT; spreading to derived classes happens
  // anyway and is not asked for by depth.
  EXPECT_EQ(classes.State(200).LockWatchClass(&deep, nullptr), -2002);
  KoWatchSpec deepWatch(KoWM_STORE, KoDM_DIRECT);
  EXPECT_EQ(classes.State(200).LockWatchClass(nullptr, &deepWatch), -2002);
  KoLockSpec bad(0x4008, KoDM_OBJECT);
  EXPECT_EQ(classes.State(200).LockWatchClass(&bad, nullptr), -2002);
  // None of the refused requests may leave an entry behind.
  EXPECT_EQ(classes.State(200).ClassLockCount(), 0);
}

TEST_F(ClassLockTest, SoleClassLockWaitsForOtherClientsUsesOnly) {
  // The object belongs to the derived class 102, while the lock is asked for on 100: uses must be
  // looked for down the whole chain.
  ASSERT_EQ(useObject(&a, 1, 102), kDescCreated);
  EXPECT_EQ(lockClass(&a, 100, KoLM_SOLE), 0);  // its own use does not block
  ASSERT_EQ(unlockClass(&a, 100, KoLM_SOLE), 0);
  ASSERT_EQ(useObject(&b, 2, 102), kDescCreated);
  // The call does not wait but fails at once, and the client has to ask again after b's use has
  // ended. Objects in use give kErrAccessDenied, not the code for conflicting class locks.
  EXPECT_EQ(lockClass(&a, 100, KoLM_SOLE), kErrAccessDenied);
  EXPECT_EQ(classes.State(100).ClassLockCount(), 0);
  table.ReleaseClient(&b);
  EXPECT_EQ(lockClass(&a, 100, KoLM_SOLE), 0);
  EXPECT_EQ(classes.State(102).GetClassSummary().GetMode(), KoLM_SOLE);
}

TEST_F(ClassLockTest, ClassLockSpreadsToDerivedClassesAndIsUndoneWhenOneRefuses) {
  ASSERT_EQ(lockClass(&a, 100, KoLM_SHARED, KoWM_STORE), 0);
  // One call on the base class leaves one lock and one watch on each class of the chain; the
  // single unlock on the base takes them all back.
  for (uint16_t n : {100, 101, 102}) {
    EXPECT_EQ(classes.State(n).ClassLockCount(), 1) << n;
    EXPECT_EQ(classes.State(n).ClassWatchCount(), 1) << n;
  }
  EXPECT_EQ(classes.State(200).ClassLockCount(), 0);
  ASSERT_EQ(unlockClass(&a, 100, KoLM_SHARED, KoWM_STORE), 0);
  for (uint16_t n : {100, 101, 102}) EXPECT_EQ(classes.State(n).ClassLockCount(), 0) << n;

  // The deepest class refuses: nobody keeps the lock or the watch.
  ASSERT_EQ(lockClass(&b, 102, KoLM_EXCLUSIVE), 0);
  // Classes 100 and 101 have nothing against the lock, but 102 is held by b. What was granted on
  // the way must be taken back, the watch included, or the client would hold locks after a failed
  // call.
  EXPECT_EQ(lockClass(&a, 100, KoLM_SHARED, KoWM_STORE), kErrClassLockConflict);
  for (uint16_t n : {100, 101}) {
    EXPECT_EQ(classes.State(n).ClassLockCount(), 0) << n;
    EXPECT_EQ(classes.State(n).ClassWatchCount(), 0) << n;
    EXPECT_EQ(classes.State(n).GetClassSummary().GetMode(), KoLM_NONE) << n;
  }
  // The one lock left here is b's own; undoing a's request must not touch it.
  EXPECT_EQ(classes.State(102).ClassLockCount(), 1);
  EXPECT_EQ(classes.State(102).ClassWatchCount(), 0);
  // Starting from the middle class fails the same way.
  ASSERT_EQ(lockClass(&a, 101, KoLM_NODELETE), kErrClassLockConflict);
  EXPECT_EQ(classes.State(101).ClassLockCount(), 0);
  // An exclusive lock refuses even KoLM_NODELETE, so the weaker mode does not get a past b.
  ASSERT_EQ(lockClass(&a, 100, KoLM_NODELETE), kErrClassLockConflict);
  EXPECT_EQ(classes.State(100).ClassLockCount(), 0);
}

TEST_F(ClassLockTest, ClassLocksAndObjectLocksRefuseEachOther) {
  KoClassLockState& state = classes.State(200);
  KoLockDesc objectShared(KoLM_SHARED, KoDM_OBJECT, &a);
  // The class state only counts object locks, by client and mode. Counting the same lock twice
  // gives 2 and needs two uncounts.
  ASSERT_EQ(state.CountObjectLock(objectShared), 0);
  ASSERT_EQ(state.CountObjectLock(objectShared), 0);
  EXPECT_EQ(state.ObjectLockCount(&a, KoLM_SHARED), 2u);
  // Object locks of another client answer kErrAccessDenied, class locks kErrClassLockConflict, so
  // the caller can tell which of the two stands in the way.
  EXPECT_EQ(lockClass(&b, 200, KoLM_EXCLUSIVE), kErrAccessDenied);
  EXPECT_EQ(lockClass(&b, 200, KoLM_SHARED), 0);
  EXPECT_EQ(lockClass(&a, 200, KoLM_UPDATE), kErrClassLockConflict);  // b's class lock conflicts
  ASSERT_EQ(unlockClass(&b, 200, KoLM_SHARED), 0);
  EXPECT_EQ(lockClass(&a, 200, KoLM_EXCLUSIVE), 0);  // its own object locks do not block
  KoLockDesc objectOfB(KoLM_NODELETE, KoDM_OBJECT, &b);
  // The check works in the other direction too: with a's exclusive class lock in place, b cannot
  // even have an object lock counted.
  EXPECT_EQ(state.CountObjectLock(objectOfB), kErrClassLockConflict);
  ASSERT_EQ(unlockClass(&a, 200, KoLM_EXCLUSIVE), 0);
  ASSERT_EQ(state.UncountObjectLock(objectShared), 0);
  // One of the two counts is still there, so the summary must not drop to none yet.
  EXPECT_EQ(state.GetObjectSummary().GetMode(), KoLM_SHARED);
  ASSERT_EQ(state.UncountObjectLock(objectShared), 0);
  EXPECT_EQ(state.GetObjectSummary().GetMode(), KoLM_NONE);
  EXPECT_EQ(state.UncountObjectLock(objectShared), -2045);
  // Succeeds only if the uncounts left nothing of a's object locks behind; the same request was
  // refused above.
  EXPECT_EQ(lockClass(&b, 200, KoLM_EXCLUSIVE), 0);
}

TEST_F(ClassLockTest, TheStrongestCountedObjectLockDecides) {
  KoClassLockState& state = classes.State(200);
  // A sole object lock beside an implicit update lock: the sole one keeps others' class locks out.
  ASSERT_EQ(state.CountObjectLock(KoLockDesc(KoLM_SOLE, KoDM_OBJECT, &a)), 0);
  ASSERT_EQ(state.CountObjectLock(KoLockDesc(KoLM_TXUPDATE, KoDM_OBJECT, &a)), 0);
  // The update lock was counted later but must not replace the stronger mode in the summary.
  EXPECT_EQ(state.GetObjectSummary().GetMode(), KoLM_SOLE);
  EXPECT_EQ(lockClass(&b, 200, KoLM_NODELETE), kErrAccessDenied);
  ASSERT_EQ(state.UncountObjectLock(KoLockDesc(KoLM_SOLE, KoDM_OBJECT, &a)), 0);
  // With the sole lock gone, the summary has to be worked out again from the counts that remain,
  // which lets b's request through.
  EXPECT_EQ(state.GetObjectSummary().GetMode(), KoLM_TXUPDATE);
  EXPECT_EQ(lockClass(&b, 200, KoLM_NODELETE), 0);
}

TEST_F(ClassLockTest, ClassAccessIsCheckedAgainstClassLocks) {
  ASSERT_EQ(lockClass(&b, 200, KoLM_SHARED), 0);
  classes.client = &a;
  EXPECT_EQ(classes.State(200).CheckClassAccess(&a, 4), 0);
  // Beside b's shared lock, access 4 passes and access 2 is refused.
  EXPECT_EQ(classes.State(200).CheckClassAccess(&a, 2), kErrAccessDenied);
  // A client's own class lock is not held against it.
  EXPECT_EQ(classes.State(200).CheckClassAccess(&b, 4), 0);
  ASSERT_EQ(lockClass(&a, 200, KoLM_SHARED), 0);
  // Now a holds a shared lock too, and b's own lock gives b no right to access 2 past it. Once a
  // is dropped, the same call succeeds.
  EXPECT_EQ(classes.State(200).CheckClassAccess(&b, 2), kErrAccessDenied);
  classes.State(200).DropClient(&a);
  EXPECT_EQ(classes.State(200).CheckClassAccess(&b, 2), 0);
}

TEST_F(ClassLockTest, ClassWatchersGetStoresWithDataFromOthersAndNewObjects) {
  ASSERT_EQ(lockClass(&a, 200, KoLM_NONE, KoWM_STORE_DATA), 0);
  ASSERT_EQ(lockClass(&b, 200, KoLM_NONE, KoWM_STORE_DATA | KoWM_NEW), 0);
  // Not a real stream, so the pointer must never be read, only tested and handed on.
  auto* data = reinterpret_cast<KoRecStream*>(&site);  // only passed on
  KoRef ref = kolutest::fakeLockRef(1, 200);
  classes.client = &a;
  classes.State(200).NotifyClassWatchers(ref, KoWM_STORE, data, nullptr, nullptr, nullptr, 0, 0, 0);
  ASSERT_EQ(classes.notes.size(), 2u);
  // The watch entries are served from the last.
  EXPECT_EQ(classes.notes[0].owner, &b);
  EXPECT_EQ(classes.notes[0].event, KoWM_STORE_DATA);
  EXPECT_TRUE(classes.notes[0].withData);
  EXPECT_EQ(classes.notes[1].owner, &a);
  // a caused the event itself, so it is told of the store but gets no data, although it asked for
  // a watch with data. b, as the other client, gets both.
  EXPECT_EQ(classes.notes[1].event, KoWM_STORE);
  EXPECT_FALSE(classes.notes[1].withData);
  classes.notes.clear();
  // The 1 marks the object as new. Only b watches for KoWM_NEW, so a's store watch stays silent.
  classes.State(200).NotifyClassWatchers(ref, KoWM_STORE, data, nullptr, nullptr, nullptr, 1, 0, 0);
  ASSERT_EQ(classes.notes.size(), 1u);
  EXPECT_EQ(classes.notes[0].owner, &b);
  EXPECT_EQ(classes.notes[0].event, KoWM_NEW);
  classes.notes.clear();
  // Passing &b leaves one note of the two that the first call produced. Only the number is
  // checked, not who received it.
  classes.State(200).NotifyClassWatchers(ref, KoWM_STORE, data, nullptr, nullptr, &b, 0, 0, 0);
  EXPECT_EQ(classes.notes.size(), 1u);
  classes.State(200).DropClient(&b);
  EXPECT_EQ(classes.State(200).ClassWatchCount(), 1);
}

TEST_F(ClassLockTest, AnEndedSessionLosesItsClassLocksWatchesAndCounts) {
  // Kept on the heap so that the test can end the session while the classes live on.
  auto gone = std::make_unique<KoClientSession>(9, "gone");
  ASSERT_EQ(lockClass(gone.get(), 100, KoLM_EXCLUSIVE, KoWM_STORE), 0);
  ASSERT_EQ(classes.State(200).CountObjectLock(KoLockDesc(KoLM_SOLE, KoDM_OBJECT, gone.get())), 0);
  // No unlock is called: ending the session alone must clear its entries, including those spread
  // to the derived classes and the object locks counted for it.
  gone.reset();
  for (uint16_t n : {100, 101, 102}) {
    EXPECT_EQ(classes.State(n).ClassLockCount(), 0) << n;
    EXPECT_EQ(classes.State(n).ClassWatchCount(), 0) << n;
  }
  EXPECT_EQ(classes.State(200).GetObjectSummary().GetMode(), KoLM_NONE);
  // Exclusive locks for other clients show that nothing of the ended session still blocks, beyond
  // what the counts report.
  EXPECT_EQ(lockClass(&b, 100, KoLM_EXCLUSIVE), 0);
  EXPECT_EQ(lockClass(&a, 200, KoLM_EXCLUSIVE), 0);
}

}  // namespace
