// Persistent locks kept as records of the lock class and put back on an object when it loads:
// in a new session and in a new process, refusing a load whose lock conflicts; a property bit
// without a record is cleared in what the load hands out (the file keeps it); two records for
// one object are refused; maintenance mode leaves the records alone.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dict/kosysclasses.h"
#include "dict/kosysregister.h"
#include "kocore/kobase.h"
#include "kocore/kolockwatch.h"
#include "kocore/koproperties.h"
#include "kopf/process.h"
#include "lock/kodesctab.h"
#include "lock/koobjdesc.h"
#include "object/kobucketlocal.h"
#include "object/kodbmgrlocal.h"
#include "object/komgr.h"
#include "object/objcache.h"
#include "support/objectbase.h"

namespace {

using kolutest::SampleDatabase;

constexpr int kLockRefused = -2041;
constexpr int kLocksInconsistent = -2055;
constexpr int16_t kOwner = 9;

// The sample database with the system classes in its dictionary.
// The holder of the registered index parts outlives the database that uses them.
struct LockDatabase {
  LockDatabase() {
    tools = std::make_unique<KoToolClassTable>(&db.sample.dict);
    EXPECT_EQ(0, KoRegisterToolClasses(&db.sample.dict, *tools));
  }
  ~LockDatabase() { db.Close(); }

  std::unique_ptr<KoToolClassTable> tools;
  SampleDatabase db;
};

class PersistentLocks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, db().Open(1)); }
  SampleDatabase& db() { return lockDb.db; }

  // A stored C whose header says it has a persistent lock record, and n such records.
  KoRef LockedObject(int records, KoLockMode mode = KoLM_UPDATE) {
    SampleC& c = db().Make<SampleC>(1, 2, "locked");
    EXPECT_EQ(0, db().Mgr().Store(&c, KoDM_OBJECT));
    KoRef ref = c.GetRef();
    for (int i = 0; i < records; ++i) {
      KoPersistentLock lock(ref, static_cast<uint16_t>(mode), KoString("ann"), kOwner, KoString("host"));
      EXPECT_EQ(0, lock.Assign(&db().Base())) << i;
      EXPECT_EQ(0, db().Mgr().Store(&lock, KoDM_OBJECT));
      db().Forget(&lock);
    }
    KoSharedObjectDesc* desc = nullptr;
    EXPECT_EQ(0, db().Descs().Find(&ref, desc));
    KoProperties props(desc->properties);
    props.SetPersistentLock();
    desc->properties = props;
    EXPECT_EQ(0, db().Bucket(kSampleC)->StoreProperties(nullptr, &ref, 0, desc));
    return ref;
  }
  // Loads the object, optionally with a lock; the object stays in memory (its descriptor with
  // it) until the database is closed or opened again.
  int Load(KoRef ref, KoLockSpec* lock = nullptr) {
    KoObject* object = nullptr;
    return db().Mgr().Get(object, ref, &db().Base(), lock, nullptr);
  }
  KoSharedObjectDesc* DescOf(const KoRef& ref) {
    KoSharedObjectDesc* desc = nullptr;
    return db().Descs().Find(&ref, desc) == 0 ? desc : nullptr;
  }
  void As(KoClientRef client) { static_cast<KoDbManagerLocal*>(db().Base().GetDbManager())->SetCurrentClient(client); }

  LockDatabase lockDb;
  KoClientSession alpha{401, "alpha"};
};

TEST_F(PersistentLocks, AStoredLockIsRestoredOnTheFirstLoadOfANewSession) {
  const KoRef ref = LockedObject(1);
  ASSERT_EQ(0, db().Reopen());
  As(&alpha);
  ASSERT_EQ(0, Load(ref));
  KoSharedObjectDesc* desc = DescOf(ref);
  ASSERT_NE(nullptr, desc);
  const KoLockHolder& held = desc->GetMaxLock();
  EXPECT_EQ(KoLM_UPDATE, held.GetMode());
  EXPECT_EQ(1, held.IsPersistent());
  EXPECT_EQ(kOwner, held.GetUserId());
  EXPECT_NE(0, desc->properties & KoPROP_PERSISTENT_LOCK);
  // The restored lock belongs to its user: another client's update lock is refused.
  KoLockSpec update(KoLM_UPDATE, KoDM_OBJECT, 0);
  EXPECT_GT(0, db().Mgr().Lock(ref, &update));
}

TEST_F(PersistentLocks, ALoadWhoseLockTheStoredLockRefusesFails) {
  const struct {
    KoLockMode stored;
    KoLockMode asked;
    uint8_t askedPersistent;
    int rc;
  } cases[] = {
      {KoLM_UPDATE, KoLM_UPDATE, 0, kLockRefused},
      {KoLM_SHARED, KoLM_EXCLUSIVE, 0, kLockRefused},
      {KoLM_SHARED, KoLM_SHARED, 0, 0},
      {KoLM_SHARED, KoLM_SHARED, 1, kLockRefused},  // a persistent lock is never taken by a load
  };
  std::vector<KoRef> refs;
  for (const auto& k : cases) refs.push_back(LockedObject(1, k.stored));
  ASSERT_EQ(0, db().Reopen());
  As(&alpha);
  for (size_t i = 0; i < refs.size(); ++i) {
    KoLockSpec asked(cases[i].asked, KoDM_OBJECT, cases[i].askedPersistent);
    EXPECT_EQ(cases[i].rc, Load(refs[i], &asked)) << i;
    // A granted load holds the stored lock and its own; a refused one leaves no lock of its
    // client (its descriptor goes, and the next load restores the stored lock again).
    KoSharedObjectDesc* desc = DescOf(refs[i]);
    if (cases[i].rc != 0 && desc == nullptr) continue;
    ASSERT_NE(nullptr, desc) << i;
    int persistent = 0;
    int others = 0;
    for (KoLinkedListItem* item = desc->GetLocks().Head(); item != nullptr; item = item->Next()) {
      const auto* entry = static_cast<const KoLockEntry*>(item);
      if (entry->IsPersistent() != 0 && entry->GetUserId() == kOwner && entry->GetMode() == cases[i].stored) {
        ++persistent;
      } else {
        ++others;
      }
    }
    EXPECT_EQ(cases[i].rc == 0 ? 1 : 0, others) << i;
    if (cases[i].rc == 0) {
      EXPECT_EQ(1, persistent) << i;
    }
  }
  // A refused load leaves nothing behind: the next plain load restores the lock.
  ASSERT_EQ(0, Load(refs[0]));
  ASSERT_NE(nullptr, DescOf(refs[0]));
  EXPECT_EQ(1, DescOf(refs[0])->GetMaxLock().IsPersistent());
}

TEST_F(PersistentLocks, AStaleBitIsClearedInTheLoadAndTwoRecordsAreRefused) {
  const KoRef stale = LockedObject(0);
  const KoRef twice = LockedObject(2);
  ASSERT_EQ(0, db().Reopen());
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(0, Load(stale)) << round;
    KoSharedObjectDesc* desc = DescOf(stale);
    ASSERT_NE(nullptr, desc);
    EXPECT_EQ(0, desc->properties & (KoPROP_PERSISTENT_LOCK | KoPROP_CHECK_OUT));
    EXPECT_FALSE(desc->IsLocked());
    // The record image the object was made from says so too.
    KoObject* object = nullptr;
    KoMgrEntry* entry = nullptr;
    ASSERT_EQ(1, db().Mgr().FindObject(stale.objId, object, &entry));
    EXPECT_EQ(0, entry->properties & (KoPROP_PERSISTENT_LOCK | KoPROP_CHECK_OUT));
    // The file is not written by a load: a new session meets the bit again.
    if (round == 0) {
      ASSERT_EQ(0, db().Reopen());
    }
  }
  EXPECT_EQ(kLocksInconsistent, Load(twice));
}

// A lock stored with a depth reaches the objects the locked one refers to, as it did when taken.
TEST_F(PersistentLocks, AStoredDeepLockLocksTheReferencedObjectsToo) {
  SampleC& target = db().Make<SampleC>(3, 4, "target");
  ASSERT_EQ(0, db().Mgr().Store(&target, KoDM_OBJECT));
  const KoRef targetRef = target.GetRef();
  SampleC& root = db().Make<SampleC>(1, 2, "root");
  root.ptr = &target;  // a dependent reference
  ASSERT_EQ(0, db().Mgr().Store(&root, KoDM_OBJECT));
  const KoRef ref = root.GetRef();
  KoPersistentLock lock(ref, KoLM_UPDATE, KoDM_DEPENDENT, ref, KoString("ann"), kOwner, KoString("host"));
  ASSERT_EQ(0, lock.Assign(&db().Base()));
  ASSERT_EQ(0, db().Mgr().Store(&lock, KoDM_OBJECT));
  db().Forget(&lock);
  KoSharedObjectDesc* desc = DescOf(ref);
  ASSERT_NE(nullptr, desc);
  desc->properties = static_cast<uint16_t>(desc->properties | KoPROP_PERSISTENT_LOCK);
  ASSERT_EQ(0, db().Bucket(kSampleC)->StoreProperties(nullptr, const_cast<KoRef*>(&ref), 0, desc));
  ASSERT_EQ(0, db().Reopen());
  As(&alpha);
  KoObject* object = nullptr;
  KoRef r = ref;
  ASSERT_EQ(0, db().Mgr().Get(object, r, &db().Base(), nullptr, nullptr));
  for (const KoRef& locked : {ref, targetRef}) {
    KoSharedObjectDesc* d = DescOf(locked);
    ASSERT_NE(nullptr, d) << locked.objId.L;
    EXPECT_EQ(KoLM_UPDATE, d->GetMaxLock().GetMode()) << locked.objId.L;
    EXPECT_EQ(1, d->GetMaxLock().IsPersistent()) << locked.objId.L;
  }
  // The object is held once by this client: one release gives it back.
  const KoObjectUser* user = DescOf(ref)->FindUser(&alpha);
  ASSERT_NE(nullptr, user);
  EXPECT_EQ(1u, user->useCount);
}

TEST_F(PersistentLocks, MaintenanceModeLoadsWithoutRestoring) {
  const KoRef ref = LockedObject(1);
  ASSERT_EQ(0, db().Reopen());
  db().Base().SetOptionFlags(static_cast<uint16_t>(db().Base().GetOptionFlags() | KoFLAG_MAINTENANCE));
  ASSERT_EQ(0, Load(ref));
  ASSERT_NE(nullptr, DescOf(ref));
  EXPECT_FALSE(DescOf(ref)->IsLocked());
}

// The child opens the folder the parent closed and loads the object.
struct ChildPlan {
  SampleDatabase* db;
  KoRef ref;
};

int LoadInChild(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  if (plan->db->Open(0) != 0) return 10;
  KoObject* object = nullptr;
  KoRef ref = plan->ref;
  if (plan->db->Mgr().Get(object, ref, &plan->db->Base(), nullptr, nullptr) != 0) return 11;
  KoSharedObjectDesc* desc = nullptr;
  if (plan->db->Descs().Find(&ref, desc) != 0 || desc == nullptr) return 12;
  if (desc->GetMaxLock().IsPersistent() != 1 || desc->GetMaxLock().GetUserId() != kOwner) return 13;
  return 0;
}

TEST_F(PersistentLocks, ANewProcessFindsTheLockAgain) {
  ChildPlan plan{&db(), LockedObject(1)};
  db().Close();
  kopf::ChildProcess child;
  ASSERT_TRUE(child.start(&LoadInChild, &plan));
  EXPECT_EQ(0, child.wait());
}

}  // namespace

namespace {

class CheckOutRecords : public PersistentLocks {
 protected:
  // A stored C with a check-out record pointing to its lock record (both stored).
  KoRef CheckedOut(KoRef& coRef, KoRef& lockRef) {
    SampleC& c = db().Make<SampleC>(1, 2, "out");
    EXPECT_EQ(0, db().Mgr().Store(&c, KoDM_OBJECT));
    const KoRef ref = c.GetRef();
    auto* lock = new KoPersistentLock(ref, KoLM_UPDATE, KoString("ann"), kOwner, KoString("host"));
    EXPECT_EQ(0, lock->Assign(&db().Base()));
    EXPECT_EQ(0, db().Mgr().Store(lock, KoDM_OBJECT));
    lockRef = lock->GetRef();
    KoCheckOutProperty co(ref, KoDateTime(2026, 12, 28, 1, 2, 3), KoString("ann"), lock);
    lock->Forget();
    EXPECT_EQ(0, co.Assign(&db().Base()));
    EXPECT_EQ(0, db().Mgr().Store(&co, KoDM_OBJECT));
    coRef = co.GetRef();
    db().Forget(&co);
    return ref;
  }
};

TEST_F(CheckOutRecords, NothingIsAskedWithoutTheBits) {
  KoProperties none;
  EXPECT_EQ(2703, none.DeleteCheckOutProperty(nullptr));
  EXPECT_EQ(0, none.DeleteCheckOutPropertyIfSet(nullptr));
  KoProperties lockOnly;
  lockOnly.SetPersistentLock();
  EXPECT_EQ(0, lockOnly.DeleteCheckOutPropertyIfSet(nullptr));
  EXPECT_EQ(1, lockOnly.GetPersistentLock());
}

TEST_F(CheckOutRecords, TheRecordAndItsLockRecordAreDeletedAndTheBitsCleared) {
  KoRef coRef;
  KoRef lockRef;
  const KoRef ref = CheckedOut(coRef, lockRef);
  KoOnDemand obj(ref, &db().Base());
  KoProperties props;
  props.SetCheckOutProperty();
  props.SetPersistentLock();
  EXPECT_LE(0, props.DeleteCheckOutPropertyIfSet(&obj));
  EXPECT_EQ(0, props.GetCheckOutProperty());
  EXPECT_EQ(0, props.GetPersistentLock());
  db().ForgetAll();
  EXPECT_GT(0, Load(coRef));
  EXPECT_GT(0, Load(lockRef));
  EXPECT_EQ(0, Load(ref));  // the object itself stays
  // Nothing left to find: the bits stay as they are set.
  KoProperties again;
  again.SetCheckOutProperty();
  EXPECT_EQ(-2054, again.DeleteCheckOutProperty(&obj));
  EXPECT_EQ(2, again.GetCheckOutProperty());
}

}  // namespace
