// The descriptor table with two client identities: locks, conflicts, repeated locks, sole locks,
// implicit transaction locks, client release and session end, unlock notes, and a model of the
// lock lists under random operations.
#include "lock/kodesctab.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "lock/kolockmode.h"
#include "lock/koobjstate.h"
#include "support/fakelocksite.h"

namespace {

using kolutest::fakeLockRef;

// Exercises the descriptor table through two client sessions, with a fake site that supplies the
// current client and user and records the notes sent to watchers. Most tests place locks, watches
// or pins through the helpers, then check the return code and the descriptor found under the same
// number. Locking names its client in the request, while unlocking goes by the client set in the
// site, so that must be set before each call that reads it. Tests that need referrers, transaction
// levels or persistent locks call the descriptor or the table directly.
class DescTableTest : public ::testing::Test {
 protected:
  // Acquire with a lock (and optionally a watch) for a client.
  int lock(KoClientRef client, uint32_t n, KoLockMode mode, uint16_t watchMode = 0, int pin = 0,
           uint16_t access = 0) {
    KoRef ref = fakeLockRef(n);
    KoLockDesc lockDesc(mode, KoDM_OBJECT, client);
    KoWatchSpec watchSpec(watchMode, KoDM_OBJECT);
    KoWatchDesc watchDesc(&watchSpec, client);
    KoAcquireRequest request;
    request.ref = &ref;
    request.client = client;
    request.lock = &lockDesc;
    // A watch is passed only when one is asked for, but the lock description is passed even for
    // KoLM_NONE. Tests use that mode for requests that only pin, watch or ask for access.
    request.watch = watchMode != 0 ? &watchDesc : nullptr;
    request.access = access;
    request.pin = pin;
    return table.Acquire(request);
  }
  int unlock(KoClientRef client, uint32_t n, KoLockMode mode) {
    // Unlock has no client parameter, so the identity goes through the site. It stays set after
    // the helper returns and applies to later calls too.
    site.client = client;
    KoRef ref = fakeLockRef(n);
    KoLockSpec spec(mode, KoDM_OBJECT);
    return table.Unlock(&ref, &spec, nullptr);
  }
  int unwatch(KoClientRef client, uint32_t n, uint16_t watchMode) {
    site.client = client;
    KoRef ref = fakeLockRef(n);
    KoWatchSpec spec(watchMode, KoDM_OBJECT);
    return table.Unlock(&ref, nullptr, &spec);
  }
  KoSharedObjectDesc* desc(uint32_t n) {
    KoSharedObjectDesc* d = nullptr;
    // The result of Find is ignored: d stays null when there is no entry, and callers test for
    // that.
    KoRef ref = fakeLockRef(n);
    table.Find(&ref, d);
    return d;
  }
  int lockCount(uint32_t n) {
    // Counts entries, not repetitions: a lock taken twice by one client counts once. A missing
    // descriptor gives 0, just like an empty list.
    int count = 0;
    if (KoSharedObjectDesc* d = desc(n)) {
      for (KoLinkedListItem* item = d->GetLocks().Head(); item != nullptr; item = item->Next()) ++count;
    }
    return count;
  }

  // Members are destroyed in reverse order, so the sessions end while the table still exists, and
  // the site outlives the table that points to it.
  kolutest::FakeLockSite site;
  KoObjectDescTable table{&site};
  KoClientSession a{101, "alpha"};
  KoClientSession b{102, "beta"};
};

TEST_F(DescTableTest, FirstAcquireCreatesTheDescriptorLaterOnesReuseIt) {
  KoRef ref = fakeLockRef(1);
  KoAcquireRequest request;
  request.ref = &ref;
  request.client = &a;
  request.pin = 1;
  EXPECT_EQ(table.Acquire(request), kDescCreated);
  ASSERT_NE(request.desc, nullptr);
  ASSERT_NE(request.user, nullptr);
  EXPECT_EQ(table.Count(), 1);
  // The same client pinning again gets a code of its own and no second record, so one Release is
  // enough for it further down.
  EXPECT_EQ(table.Acquire(request), kLockPinnedAlready);
  request.client = &b;
  request.pin = 0;
  EXPECT_EQ(table.Acquire(request), 0);
  EXPECT_EQ(request.desc->GetUserCount(), 2);
  site.client = &a;
  EXPECT_EQ(table.Release(&ref, 1), 0);
  site.client = &b;
  // The second client was the last user, so its release removes the descriptor and later calls
  // report that there is no entry.
  EXPECT_EQ(table.Release(&ref, 1), 0);
  EXPECT_EQ(table.Count(), 0);
  KoSharedObjectDesc* gone = nullptr;
  EXPECT_EQ(table.Find(&ref, gone), kErrNoObjectEntry);
  EXPECT_EQ(table.Release(&ref, 1), kErrNoObjectEntry);
}

// A refused lock gives kErrLockConflict and a refused access gives kErrAccessDenied; the rows with
// KoLM_NONE ask for access alone. A held KoLM_DELETE, for instance, still lets the other client
// read, while KoLM_EXCLUSIVE does not.
TEST_F(DescTableTest, ConflictingRequestsOfTheOtherClientAreRefused) {
  struct Case {
    KoLockMode held;
    KoLockMode requested;
    uint16_t access;
    int expected;
  } cases[] = {
      {KoLM_SHARED, KoLM_SHARED, 0, 0},
      {KoLM_SHARED, KoLM_UPDATE, 0, kErrLockConflict},
      {KoLM_NODELETE, KoLM_TXUPDATE, 0, 0},
      {KoLM_EXCLUSIVE, KoLM_NODELETE, 0, kErrLockConflict},
      {KoLM_EXCLUSIVE, KoLM_NONE, kAccessRead, kErrAccessDenied},
      {KoLM_DELETE, KoLM_NONE, kAccessRead, 0},
      {KoLM_SHARED, KoLM_NONE, kAccessUpdate, kErrAccessDenied},
      {KoLM_NODELETE, KoLM_NONE, kAccessDelete, kErrAccessDenied},
  };
  // Each case gets an object number of its own, so locks left by earlier cases cannot affect it.
  uint32_t n = 1;
  for (const Case& c : cases) {
    ASSERT_EQ(lock(&a, n, c.held), kDescCreated);
    EXPECT_EQ(lock(&b, n, c.requested, 0, 0, c.access), c.expected)
        << std::hex << c.held << " " << c.requested;
    ++n;
  }
}

TEST_F(DescTableTest, ValuesThatAreNoLockModeAreRefusedAndLeaveNothing) {
  for (KoLockMode bad : {KoLockMode(0x4008), KoLockMode(0), KoLockMode(0x0001), KoLockMode(0xFFFF)}) {
    // The refusal must also take back whatever Acquire set up for the request, hence the count of
    // 0.
    EXPECT_EQ(lock(&a, 1, bad), kErrBadParameter) << std::hex << bad;
    EXPECT_EQ(table.Count(), 0);
  }
  ASSERT_EQ(lock(&a, 1, KoLM_SHARED), kDescCreated);
  // With a descriptor in place, the bad value is tried on the calls that go straight to it. Unlock
  // answers kErrNotLocked instead, since no entry can have such a mode.
  KoLockDesc bad(KoLockMode(0x4008), KoDM_OBJECT, &b);
  EXPECT_EQ(desc(1)->TestLock(&bad), kErrBadParameter);
  KoLockDesc* badPtr = &bad;
  EXPECT_EQ(desc(1)->AddLockWatch(&badPtr, nullptr, nullptr), kErrBadParameter);
  EXPECT_EQ(unlock(&a, 1, KoLockMode(0x4008)), kErrNotLocked);
}

// Identical locks of one client share one entry with a counter. A 16-bit counter would show 70000
// - 65536 = 4464 here, and the object would come free far too early.
TEST_F(DescTableTest, RepeatedIdenticalLockNeedsAsManyUnlocks) {
  // More repetitions than a 16-bit count holds.
  constexpr uint32_t kRepeats = 70000;
  for (uint32_t i = 0; i < kRepeats; ++i) ASSERT_GE(lock(&a, 1, KoLM_SHARED), 0);
  EXPECT_EQ(lockCount(1), 1);
  KoObjectUser* user = desc(1)->FindUser(&a);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->lockCount, kRepeats);
  // Starts at 1 and so undoes 69999 of the 70000 locks; the one left must still hold the
  // descriptor.
  for (uint32_t i = 1; i < kRepeats; ++i) ASSERT_EQ(unlock(&a, 1, KoLM_SHARED), 0);
  ASSERT_NE(desc(1), nullptr);
  EXPECT_TRUE(desc(1)->IsLocked());
  EXPECT_EQ(desc(1)->FindUser(&a)->lockCount, 1u);
  EXPECT_EQ(unlock(&a, 1, KoLM_SHARED), 0);
  EXPECT_EQ(desc(1), nullptr);
  // The descriptor is gone by now, yet Unlock reports a missing lock and not a missing object.
  EXPECT_EQ(unlock(&a, 1, KoLM_SHARED), kErrNotLocked);
}

TEST_F(DescTableTest, SecondIdenticalLockComesBackAsAlreadyThere) {
  KoRef ref = fakeLockRef(1);
  KoLockDesc lockDesc(KoLM_UPDATE, KoDM_OBJECT, &a);
  KoAcquireRequest request;
  request.ref = &ref;
  request.client = &a;
  request.lock = &lockDesc;
  EXPECT_EQ(table.Acquire(request), kDescCreated);
  EXPECT_NE(request.lock, nullptr);
  // Acquire writes to request.lock, so the description has to be set again before the request is
  // reused. A null afterwards means that the lock was merged into an existing entry and no new one
  // was made.
  request.lock = &lockDesc;
  EXPECT_EQ(table.Acquire(request), 0);
  EXPECT_EQ(request.lock, nullptr);
  EXPECT_EQ(site.classCounts[KoLM_UPDATE >> 10], 1);  // counted in the class once
}

TEST_F(DescTableTest, SoleLockIsRefusedWhileAnotherClientUsesTheObject) {
  ASSERT_EQ(lock(&a, 1, KoLM_NONE, 0, 1), kDescCreated);
  EXPECT_EQ(lock(&a, 1, KoLM_SOLE), 2);  // its own pinned use does not block
  EXPECT_EQ(unlock(&a, 1, KoLM_SOLE), 0);
  // A mere pin by the other client is enough to block a sole lock; it needs no lock of its own.
  // The refusal has to be the same through Acquire, TestLock and AddLockWatch.
  ASSERT_EQ(lock(&b, 1, KoLM_NONE, 0, 1), 0);
  EXPECT_EQ(lock(&a, 1, KoLM_SOLE), kErrAccessDenied);
  KoLockDesc sole(KoLM_SOLE, KoDM_OBJECT, &a);
  EXPECT_EQ(desc(1)->TestLock(&sole), kErrAccessDenied);
  KoLockDesc* solePtr = &sole;
  EXPECT_EQ(desc(1)->AddLockWatch(&solePtr, nullptr, nullptr), kErrAccessDenied);
}

// A client's own shared lock permits an update only while nobody else shares the object. Once b
// has unlocked, a may update, but b may not, because a's shared lock now stands against it.
TEST_F(DescTableTest, OwnSharedLockLetsReadButUpdateOnlyWhenAlone) {
  ASSERT_EQ(lock(&a, 1, KoLM_SHARED), kDescCreated);
  ASSERT_EQ(lock(&b, 1, KoLM_SHARED), 0);
  site.client = &a;
  EXPECT_EQ(desc(1)->CheckAccess(&a, kAccessRead), 0);
  EXPECT_EQ(desc(1)->CheckAccess(&a, kAccessUpdate), kErrAccessDenied);
  ASSERT_EQ(unlock(&b, 1, KoLM_SHARED), 0);
  // The unlock has set site.client to b, yet the answer follows the client passed as the argument.
  EXPECT_EQ(desc(1)->CheckAccess(&a, kAccessUpdate), 0);
  EXPECT_EQ(desc(1)->CheckAccess(&b, kAccessUpdate), kErrAccessDenied);
}

TEST_F(DescTableTest, ImplicitLocksAreTakenOnceAndDroppedAtTheCommitToLevelZero) {
  ASSERT_EQ(lock(&a, 1, KoLM_NONE, 0, 1), kDescCreated);
  KoSharedObjectDesc* shared = desc(1);
  site.client = &a;
  KoObjectDesc* level1 = shared->NewLevel(1);
  // Checking for update access on a transaction level is more than a question: it places a
  // KoLM_TXUPDATE lock. Asking again, or asking for the weaker read, adds no entry.
  EXPECT_EQ(level1->CheckAccess(&a, kAccessUpdate), 0);
  EXPECT_EQ(lockCount(1), 1);
  EXPECT_EQ(shared->GetMaxLock().GetMode(), KoLM_TXUPDATE);
  EXPECT_EQ(level1->CheckAccess(&a, kAccessUpdate), 0);
  EXPECT_EQ(level1->CheckAccess(&a, kAccessRead), 0);
  EXPECT_EQ(lockCount(1), 1);
  // Another client cannot update now; a read stays possible.
  EXPECT_EQ(lock(&b, 1, KoLM_UPDATE), kErrLockConflict);
  EXPECT_EQ(shared->CheckAccess(&b, kAccessRead), 0);
  KoObjectDesc* level2 = level1->NewLevel(2);
  // Delete access needs a stronger lock than the update lock already held, so a second entry
  // appears.
  EXPECT_EQ(level2->CheckAccess(&a, kAccessDelete), 0);
  EXPECT_EQ(lockCount(1), 2);
  // The arguments are the level to return to and 1 for commit or 0 for abort. After this commit
  // the test goes on with the returned object, which stands at level 1 directly below the shared
  // descriptor.
  KoObjectDesc* back = level2->EndLevel(1, 1);
  EXPECT_EQ(back->GetLevel(), 1);
  EXPECT_EQ(back->GetParent(), shared);
  // Ending at level 0 drops both implicit locks at once, which lets b take the update lock it was
  // refused before.
  EXPECT_EQ(back->EndLevel(0, 1), shared);
  EXPECT_EQ(lockCount(1), 0);
  EXPECT_FALSE(shared->IsLocked());
  EXPECT_EQ(lock(&b, 1, KoLM_UPDATE), 0);
}

TEST_F(DescTableTest, AnImplicitLockOfAnAbortedInnerLevelLastsUntilTheOutermostEnds) {
  ASSERT_EQ(lock(&a, 1, KoLM_NONE, 0, 1), kDescCreated);
  KoSharedObjectDesc* shared = desc(1);
  site.client = &a;
  KoObjectDesc* level1 = shared->NewLevel(1);
  ASSERT_EQ(level1->CheckAccess(&a, kAccessRead), 0);
  KoObjectDesc* level2 = level1->NewLevel(2);
  ASSERT_EQ(level2->CheckAccess(&a, kAccessUpdate), 0);
  EXPECT_EQ(lockCount(1), 1);
  // The inner level aborts, but the lock it took stays with the transaction. It goes only when
  // level 1 ends, even though that is an abort as well.
  EXPECT_EQ(level2->EndLevel(1, 0), level1);
  EXPECT_EQ(lockCount(1), 1);
  EXPECT_EQ(level1->EndLevel(0, 0), shared);
  EXPECT_EQ(lockCount(1), 0);
}

// A commit copies properties and stamp into the shared descriptor. The second level is aborted, so
// its 0x11 is dropped and the committed 0x44 stays.
TEST_F(DescTableTest, CommitToLevelZeroHandsOverPropertiesAndStamp) {
  ASSERT_EQ(lock(&a, 1, KoLM_NONE, 0, 1), kDescCreated);
  KoSharedObjectDesc* shared = desc(1);
  KoObjectDesc* level1 = shared->NewLevel(1);
  level1->properties = 0x44;
  level1->SetStamp(7);
  EXPECT_EQ(level1->EndLevel(0, 1), shared);
  EXPECT_EQ(shared->properties, 0x44);
  EXPECT_EQ(shared->stamp, 7);
  KoObjectDesc* aborted = shared->NewLevel(1);
  aborted->properties = 0x11;
  EXPECT_EQ(aborted->EndLevel(0, 0), shared);
  EXPECT_EQ(shared->properties, 0x44);
}

TEST_F(DescTableTest, ReleaseClientDropsEverythingOfTheClientAndNotifiesNobody) {
  // More than are removed one by one.
  for (uint32_t n = 1; n <= 300; ++n)
    ASSERT_EQ(lock(&a, n, KoLM_NODELETE, n <= 3 ? KoWM_UNLOCK : 0), kDescCreated);
  ASSERT_EQ(lock(&b, 2, KoLM_SHARED, KoWM_UNLOCK), 0);
  ASSERT_EQ(lock(&b, 301, KoLM_SHARED), kDescCreated);
  EXPECT_EQ(desc(2)->GetMaxLock().GetMode(), KoLM_SHARED);
  // Placing the locks may have produced notes, so the list is emptied to leave only what the
  // release itself sends.
  site.notes.clear();
  EXPECT_EQ(table.ReleaseClient(&a), 0);
  // b watches unlocks of object 2 and a's lock there has just gone, but a client release is
  // silent.
  EXPECT_TRUE(site.notes.empty());
  // Of the 301 objects, 299 were used by a alone and disappear; 2 and 301 remain because b uses
  // them.
  EXPECT_EQ(table.Count(), 2);
  ASSERT_NE(desc(2), nullptr);
  EXPECT_EQ(lockCount(2), 1);
  EXPECT_EQ(desc(2)->GetUserCount(), 1);
  EXPECT_EQ(desc(2)->FindUser(&a), nullptr);
  // What is left notifies only the remaining watcher.
  EXPECT_EQ(unlock(&b, 2, KoLM_SHARED), 0);
  ASSERT_EQ(site.notes.size(), 1u);
  EXPECT_EQ(site.notes[0].owner, &b);
  EXPECT_EQ(site.notes[0].event, KoWM_UNLOCK);
  // Releasing a client that has nothing left is no error.
  EXPECT_EQ(table.ReleaseClient(&a), 0);
}

// The strongest lock is stored for the whole object, so it must be worked out again when its
// holder leaves. Here it falls from a's KoLM_SHARED to b's KoLM_NODELETE, which allows the update
// lock that follows.
TEST_F(DescTableTest, ReleaseClientRecomputesTheStrongestLock) {
  ASSERT_EQ(lock(&a, 1, KoLM_SHARED), kDescCreated);
  ASSERT_EQ(lock(&b, 1, KoLM_NODELETE), 0);
  EXPECT_EQ(desc(1)->GetMaxLock().GetMode(), KoLM_SHARED);
  table.ReleaseClient(&a);
  EXPECT_EQ(desc(1)->GetMaxLock().GetMode(), KoLM_NODELETE);
  EXPECT_EQ(lock(&a, 1, KoLM_UPDATE), 0);
}

TEST_F(DescTableTest, AnEndedSessionLeavesNothingForALaterClient) {
  auto gone = std::make_unique<KoClientSession>(7, "gone");
  // The serial is read now because the session object no longer exists when it is compared.
  uint32_t goneSerial = gone->GetSerial();
  ASSERT_EQ(lock(gone.get(), 1, KoLM_EXCLUSIVE, KoWM_STORE), kDescCreated);
  ASSERT_EQ(lock(gone.get(), 2, KoLM_NONE, 0, 1), kDescCreated);
  ASSERT_EQ(lock(&b, 2, KoLM_SHARED), 0);
  // Destroying the session must remove its locks, watches and pins. Object 1 had no other user and
  // disappears, while object 2 stays for b.
  gone.reset();
  EXPECT_EQ(desc(1), nullptr);
  EXPECT_EQ(desc(2)->GetUserCount(), 1);
  // A new session, wherever it lies, is a different client.
  KoClientSession later(7, "later");
  EXPECT_NE(later.GetSerial(), goneSerial);
  EXPECT_EQ(lock(&later, 1, KoLM_EXCLUSIVE), kDescCreated);
  EXPECT_EQ(unlock(&later, 2, KoLM_SHARED), kErrNotLocked);
  // An explicit End has to clean up just as destruction does.
  later.End();
  EXPECT_EQ(desc(1), nullptr);
}

TEST_F(DescTableTest, TableThatGoesFirstStopsListening) {
  auto early = std::make_unique<KoObjectDescTable>(&site);
  KoRef ref = fakeLockRef(1);
  KoAcquireRequest request;
  request.ref = &ref;
  request.client = &a;
  ASSERT_EQ(early->Acquire(request), kDescCreated);
  // This is the reverse of the fixture's order: the table goes while its client is still alive. If
  // it stayed registered with the session, a.End() would call into freed memory.
  early.reset();
  a.End();  // must not reach the table that is gone
}

TEST_F(DescTableTest, UnlocksNotifyWatchersButAReferrerOnlyChangeDoesNot) {
  ASSERT_EQ(lock(&b, 1, KoLM_NONE, KoWM_UNLOCK | KoWM_LOCK), kDescCreated);
  ASSERT_EQ(lock(&a, 1, KoLM_SHARED), 0);
  ASSERT_EQ(lock(&a, 1, KoLM_SHARED), 0);
  site.notes.clear();
  EXPECT_EQ(unlock(&a, 1, KoLM_SHARED), 0);
  EXPECT_TRUE(desc(1)->IsLocked());
  EXPECT_EQ(unlock(&a, 1, KoLM_SHARED), 0);
  EXPECT_FALSE(desc(1)->IsLocked());
  // Two unlocks give two notes, although the first only lowers the repeat count and leaves the
  // object locked.
  ASSERT_EQ(site.notes.size(), 2u);
  EXPECT_EQ(site.notes[1].owner, &b);
  EXPECT_EQ(site.notes[1].event, KoWM_UNLOCK);
  EXPECT_EQ(site.notes[1].object, fakeLockRef(1));
  // A deep lock reached through two referrers: the first going leaves the entry and tells
  // nobody; the second takes it.
  KoSharedObjectDesc* d = desc(1);
  ASSERT_EQ(lock(&a, 2, KoLM_NONE, 0, 1), kDescCreated);
  ASSERT_EQ(lock(&a, 3, KoLM_NONE, 0, 1), kDescCreated);
  KoLockDesc deep(KoLM_NODELETE, KoDM_ALL, &a);
  deep.parent = desc(2);
  // AddLockWatch may change both the description and the pointer to it, so each call works on a
  // fresh copy of deep.
  KoLockDesc first(deep);
  KoLockDesc* ptr = &first;
  ASSERT_EQ(d->AddLockWatch(&ptr, nullptr, desc(2)), 0);
  KoLockDesc second(deep);
  ptr = &second;
  ASSERT_EQ(d->AddLockWatch(&ptr, nullptr, desc(3)), 0);
  EXPECT_EQ(ptr, nullptr);
  site.notes.clear();
  KoLockDesc again(deep);
  // The entry has two referrers, objects 2 and 3. Taking away the first returns kLockReferrerOnly
  // and keeps the lock; taking away the second frees the object and sends one note.
  EXPECT_EQ(d->Unlock(&again, desc(2), 0), kLockReferrerOnly);
  EXPECT_TRUE(site.notes.empty());
  EXPECT_TRUE(d->IsLocked());
  EXPECT_EQ(d->Unlock(&again, desc(3), 0), 0);
  EXPECT_FALSE(d->IsLocked());
  EXPECT_EQ(site.notes.size(), 1u);
}

TEST_F(DescTableTest, StoreNotesCarryTheDataToOtherClientsOnly) {
  ASSERT_EQ(lock(&a, 1, KoLM_NONE, KoWM_STORE_DATA), kDescCreated);
  ASSERT_EQ(lock(&b, 1, KoLM_NONE, KoWM_STORE_DATA), 0);
  ASSERT_EQ(lock(&b, 1, KoLM_NONE, KoWM_DELETE), 0);
  auto* data = reinterpret_cast<KoRecStream*>(&site);  // only passed on, never read
  site.client = &a;
  site.notes.clear();
  desc(1)->NotifyWatchers(KoWM_STORE, data, nullptr, nullptr, 0, 0);
  // Both clients watch stores with data, but a made the change itself and gets a plain KoWM_STORE
  // without it. b's separate delete watch stays quiet, so there are two notes and not three.
  ASSERT_EQ(site.notes.size(), 2u);
  EXPECT_EQ(site.notes[0].owner, &a);
  EXPECT_EQ(site.notes[0].event, KoWM_STORE);
  EXPECT_FALSE(site.notes[0].withData);
  EXPECT_EQ(site.notes[1].owner, &b);
  EXPECT_EQ(site.notes[1].event, KoWM_STORE_DATA);
  EXPECT_TRUE(site.notes[1].withData);
  site.notes.clear();
  // b is the only delete watcher. Given as the fourth argument it is left out and nobody is told;
  // given as the third it still gets its note.
  desc(1)->NotifyWatchers(KoWM_DELETE, nullptr, nullptr, &b, 0, 0);
  EXPECT_TRUE(site.notes.empty());
  desc(1)->NotifyWatchers(KoWM_DELETE, nullptr, &b, nullptr, 0, 0);
  EXPECT_EQ(site.notes.size(), 1u);
}

TEST_F(DescTableTest, UnlockWithoutRealSpecsDoesNothing) {
  KoRef ref = fakeLockRef(9);
  KoLockSpec none;
  KoWatchSpec nothing;
  // Object 9 has no descriptor, yet empty specs succeed because nothing is asked for. A real spec
  // on the same object fails with the code for a missing lock or a missing watch.
  EXPECT_EQ(table.Unlock(&ref, &none, &nothing), 0);
  EXPECT_EQ(table.Unlock(&ref, nullptr, nullptr), 0);
  KoLockSpec real(KoLM_SHARED, KoDM_OBJECT);
  EXPECT_EQ(table.Unlock(&ref, &real, nullptr), kErrNotLocked);
  KoWatchSpec watch(KoWM_STORE, KoDM_OBJECT);
  EXPECT_EQ(table.Unlock(&ref, nullptr, &watch), kErrNotWatched);
  ASSERT_EQ(lock(&a, 9, KoLM_NONE, KoWM_STORE), kDescCreated);
  EXPECT_EQ(unwatch(&a, 9, KoWM_STORE), 0);
  EXPECT_EQ(unwatch(&a, 9, KoWM_STORE), kErrNotWatched);
}

TEST_F(DescTableTest, RequesterWithoutUserCannotTakeAnotherUsersPersistentLock) {
  KoRef ref = fakeLockRef(1);
  KoLockSpec persistent(KoLM_EXCLUSIVE, KoDM_OBJECT, 1);
  KoLockDesc held(&persistent, &a, 5);
  KoAcquireRequest request;
  request.ref = &ref;
  request.client = &a;
  request.lock = &held;
  ASSERT_EQ(table.Acquire(request), kDescCreated);
  // A persistent lock belongs to user 5 and not to the connection that placed it. Client b fails
  // while it has no definite user and succeeds as soon as it acts for user 5.
  site.client = &b;
  site.user = kUserAny;
  EXPECT_EQ(table.Unlock(&ref, &persistent, nullptr), kErrNotLocked);
  EXPECT_TRUE(desc(1)->IsLocked());
  site.user = 5;
  EXPECT_EQ(table.Unlock(&ref, &persistent, nullptr), 0);
}

TEST_F(DescTableTest, PersistentLockOutlivesItsConnection) {
  auto placing = std::make_unique<KoClientSession>(5, "placing");
  KoRef ref = fakeLockRef(1);
  KoLockSpec persistent(KoLM_EXCLUSIVE, KoDM_OBJECT, 1);
  KoLockDesc held(&persistent, placing.get(), 5);
  KoAcquireRequest request;
  request.ref = &ref;
  request.client = placing.get();
  request.lock = &held;
  ASSERT_EQ(table.Acquire(request), kDescCreated);
  // This pin gives b a user record, so the end of the test can show that removing the lock leaves
  // it alone.
  ASSERT_EQ(lock(&b, 1, KoLM_NONE, 0, 1), 0);
  placing.reset();
  ASSERT_NE(desc(1), nullptr);
  EXPECT_TRUE(desc(1)->IsLocked());
  // The session that placed the lock is destroyed, so the entry must not go on pointing to it.
  EXPECT_EQ(desc(1)->GetMaxLock().owner, nullptr);
  EXPECT_EQ(lock(&b, 1, KoLM_SHARED), kErrLockConflict);
  // The lock's user removes it from another connection; that connection's record is untouched.
  site.client = &b;
  site.user = 5;
  EXPECT_EQ(table.Unlock(&ref, &persistent, nullptr), 0);
  EXPECT_FALSE(desc(1)->IsLocked());
  EXPECT_EQ(desc(1)->FindUser(&b)->pinCount, 1);
}

TEST_F(DescTableTest, DeepUnlockVisitsObjectsThatReferenceEachOtherOnce) {
  ASSERT_EQ(lock(&a, 1, KoLM_NONE, 0, 1), kDescCreated);
  ASSERT_EQ(lock(&a, 2, KoLM_NONE, 0, 1), kDescCreated);
  KoSharedObjectDesc* one = desc(1);
  KoSharedObjectDesc* two = desc(2);
  // The two objects now form a cycle, 1 to 2 and back to 1. The walk has to mark what it has
  // visited or it would never end.
  one->references.push_back({fakeLockRef(2), 0});
  two->references.push_back({fakeLockRef(1), 0});
  KoLockDesc deep(KoLM_SHARED, KoDM_ALL, &a);
  KoLockDesc* ptr = &deep;
  ASSERT_EQ(one->AddLockWatch(&ptr, nullptr, nullptr), 0);
  // Placing the lock at the root fills in its parent. The copy for object 2 is made afterwards so
  // that it carries the same parent and is recognised as part of the same deep lock.
  ASSERT_EQ(deep.parent, one);
  KoLockDesc reached(deep);
  ptr = &reached;
  ASSERT_EQ(two->AddLockWatch(&ptr, nullptr, one), 0);
  site.client = &a;
  KoRef root = fakeLockRef(1);
  KoLockSpec spec(KoLM_SHARED, KoDM_ALL);
  EXPECT_EQ(table.Unlock(&root, &spec, nullptr), 0);
  EXPECT_FALSE(one->IsLocked());
  EXPECT_FALSE(two->IsLocked());
  // The marks must be cleared when the walk ends, or the next one would skip these objects.
  EXPECT_FALSE(one->IsVisited());
}

TEST_F(DescTableTest, DeepUnlockFollowsLongChainsAndTheDepthRules) {
  // A chain longer than recursion would survive, locked along members the depth follows.
  constexpr uint32_t kChain = 60000;
  std::vector<KoSharedObjectDesc*> chain;
  for (uint32_t n = 1; n <= kChain; ++n) {
    ASSERT_EQ(lock(&a, n, KoLM_NONE, 0, 1), kDescCreated);
    chain.push_back(desc(n));
  }
  for (uint32_t n = 1; n < kChain; ++n) chain[n - 1]->references.push_back({fakeLockRef(n + 1), 0});
  KoLockDesc deep(KoLM_SHARED, KoDM_DIRECT, &a);
  // The parent is set before the loop so that each copy names the same root, while the referrer
  // passed along is the previous object in the chain.
  deep.parent = chain[0];
  for (uint32_t n = 0; n < kChain; ++n) {
    KoLockDesc placed(deep);
    KoLockDesc* ptr = &placed;
    ASSERT_EQ(chain[n]->AddLockWatch(&ptr, nullptr, n == 0 ? nullptr : chain[n - 1]), 0);
  }
  site.client = &a;
  KoRef root = fakeLockRef(1);
  KoLockSpec spec(KoLM_SHARED, KoDM_DIRECT);
  EXPECT_EQ(table.Unlock(&root, &spec, nullptr), 0);
  EXPECT_FALSE(chain[0]->IsLocked());
  EXPECT_FALSE(chain[kChain - 1]->IsLocked());
  // The pins still hold all 60000 descriptors after the unlock. Releasing the client empties the
  // table, so the cases below can use numbers 1 and 2 afresh.
  table.ReleaseClient(&a);
  EXPECT_EQ(table.Count(), 0);

  // Depth 1 follows only members with modifier 0x08; depth 2 also those without 0x200.
  struct Case {
    KoDepthMode depth;
    uint32_t modifiers;
    bool followed;
  } cases[] = {{KoDM_DEPENDENT, 0x08, true}, {KoDM_DEPENDENT, 0, false}, {KoDM_DIRECT, 0, true},
               {KoDM_DIRECT, 0x200, false},  {KoDM_DIRECT, 0x208, true}, {KoDM_ALL, 0x200, true},
               {KoDM_OBJECT, 0x08, false}};
  // The lock on object 2 is always placed by hand, so it is the unlock alone that has to decide
  // whether to follow the reference. With 0x208 at KoDM_DIRECT the 0x08 outweighs the 0x200 and
  // the reference is followed.
  for (const Case& c : cases) {
    ASSERT_EQ(lock(&a, 1, KoLM_NONE, 0, 1), kDescCreated);
    ASSERT_EQ(lock(&a, 2, KoLM_NONE, 0, 1), kDescCreated);
    desc(1)->references.push_back({fakeLockRef(2), c.modifiers});
    KoLockDesc top(KoLM_NODELETE, c.depth, &a);
    KoLockDesc* ptr = &top;
    ASSERT_EQ(desc(1)->AddLockWatch(&ptr, nullptr, nullptr), 0);
    KoLockDesc below(top);
    ptr = &below;
    ASSERT_EQ(desc(2)->AddLockWatch(&ptr, nullptr, desc(1)), 0);
    KoLockSpec unlockSpec(KoLM_NODELETE, c.depth);
    EXPECT_EQ(table.Unlock(&root, &unlockSpec, nullptr), 0);
    EXPECT_EQ(!desc(2)->IsLocked(), c.followed) << c.depth << " " << c.modifiers;
    table.ReleaseClient(&a);
  }
}

// Only a list can take the state of an object; the two single-entry types are refused. A negative
// answer from the site's class check comes back to the caller unchanged.
TEST_F(DescTableTest, ObjectStatesOfSingleEntriesAreRefusedAndTheClassCheckIsAsked) {
  ASSERT_EQ(lock(&a, 1, KoLM_SHARED), kDescCreated);
  KoRef ref = fakeLockRef(1);
  KoObjStateLockEntry entry;
  EXPECT_EQ(table.FillObjectState(&ref, &entry, &a), kErrBadParameter);
  KoObjStateWatchEntry watchEntry;
  EXPECT_EQ(table.FillObjectState(&ref, &watchEntry, &a), kErrBadParameter);
  KoObjStateLockList list;
  EXPECT_EQ(table.FillObjectState(&ref, &list, &a), 0);
  EXPECT_EQ(list.Count(), 1);
  KoRef missing = fakeLockRef(2);
  EXPECT_EQ(table.FillObjectState(&missing, &list, &a), kErrNoObjectEntry);
  site.classReadAnswer = -2310;
  EXPECT_EQ(table.FillObjectState(&ref, &list, &b), -2310);
}

// With authorization on, a client must already have used the object before it may lock it. The
// refused lock leaves no descriptor, and after a read access the same request succeeds.
TEST_F(DescTableTest, WithRightsEnforcedALockNeedsAUseFirst) {
  site.authorization = 1;
  EXPECT_EQ(lock(&a, 1, KoLM_SHARED), kErrNoClientEntry);
  EXPECT_EQ(table.Count(), 0);
  ASSERT_EQ(lock(&a, 1, KoLM_NONE, 0, 0, kAccessRead), kDescCreated);
  EXPECT_EQ(lock(&a, 1, KoLM_SHARED), 0);
}

// The site refuses to count the lock in its class, so the descriptor created for the request must
// be taken back and the site's error returned.
TEST_F(DescTableTest, AFailingClassCountLeavesTheTableAsBefore) {
  site.refuseClassLock = -2042;
  EXPECT_EQ(lock(&a, 1, KoLM_SHARED), -2042);
  EXPECT_EQ(table.Count(), 0);
}

// Random locks, unlocks and releases of two clients over a few objects, against a model that
// grants a lock when no other client holds a lock it conflicts with (and, for a sole lock,
// nobody else uses the object).
TEST_F(DescTableTest, LockListsFollowAModelUnderRandomOperations) {
  constexpr KoLockMode kModes[] = {KoLM_NODELETE, KoLM_SHARED,    KoLM_UPDATE,
                                   KoLM_DELETE,   KoLM_EXCLUSIVE, KoLM_SOLE};
  KoClientRef clients[] = {&a, &b};
  using Holder = std::pair<int, KoLockMode>;  // client index, mode
  // Maps an object number to its holders, and each holder to the number of times it took that
  // lock. The count matches useCount of the single entry in the real list.
  std::map<uint32_t, std::map<Holder, uint32_t>> model;
  std::mt19937 rng(13);
  for (int step = 0; step < 4000; ++step) {
    uint32_t n = 1 + rng() % 4;
    int c = static_cast<int>(rng() % 2);
    KoLockMode mode = kModes[rng() % 6];
    int op = static_cast<int>(rng() % 10);
    auto& held = model[n];
    if (op < 5) {
      bool grant = true;
      for (auto& [holder, count] : held) {
        // A client's own locks never stand in its way, whatever their modes.
        if (holder.first == c) continue;
        if (!lockModesCompatible(holder.second, mode) || mode == KoLM_SOLE) grant = false;
      }
      int rc = lock(clients[c], n, mode);
      ASSERT_EQ(rc >= 0, grant) << "step " << step << " rc " << rc;
      if (grant) ++held[{c, mode}];
    } else if (op < 9) {
      int rc = unlock(clients[c], n, mode);
      auto it = held.find({c, mode});
      ASSERT_EQ(rc >= 0, it != held.end()) << "step " << step;
      // A holder is erased when its count reaches zero, so that an empty map means that the
      // descriptor must be gone.
      if (it != held.end() && --it->second == 0) held.erase(it);
    } else {
      table.ReleaseClient(clients[c]);
      for (auto& [object, holders] : model) {
        for (auto it = holders.begin(); it != holders.end();)
          it = it->first.first == c ? holders.erase(it) : std::next(it);
      }
    }
    // Compare every object's lock list and strongest lock with the model.
    for (auto& [object, holders] : model) {
      KoSharedObjectDesc* d = desc(object);
      if (holders.empty()) {
        ASSERT_EQ(d, nullptr) << "step " << step;
        continue;
      }
      ASSERT_NE(d, nullptr);
      std::map<Holder, uint32_t> seen;
      for (KoLinkedListItem* item = d->GetLocks().Head(); item != nullptr; item = item->Next()) {
        auto* entry = static_cast<KoLockEntry*>(item);
        seen[{entry->owner == &a ? 0 : 1, entry->GetMode()}] = entry->useCount;
      }
      ASSERT_EQ(seen, holders) << "step " << step;
      // Modes compare by number in order of strength, so the largest value is the strongest lock.
      KoLockMode strongest = 0;
      for (auto& [holder, count] : holders) strongest = std::max(strongest, holder.second);
      ASSERT_EQ(d->GetMaxLock().GetMode(), strongest) << "step " << step;
    }
  }
}

}  // namespace
