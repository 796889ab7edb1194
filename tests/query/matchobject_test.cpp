// The object manager's match of one object against a query tree, on a real database: stored
// objects read from their records (derived ones named by their base class, deleted ones, null
// references), the lock and watch a match places and a failure does not, another client's lock,
// and objects in memory.
#include <gtest/gtest.h>

#include "kocore/kolockwatch.h"
#include "kocore/koquerycounters.h"
#include "kotypes/komagic.h"
#include "lock/koclientsession.h"
#include "lock/kodesctab.h"
#include "object/kodbmgrlocal.h"
#include "query/storedsample.h"

namespace {

using kolutest::SampleDatabase;
using storedq::Query;

// The fixture opens a new database for each test, since gtest constructs a fixture per test. Tests
// store objects and then usually reopen the database, so that what a match reports comes from the
// records and not from objects still in memory.
class MatchStored : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, db.Open(1)); }

  // Wraps the reference in an operand and copies it back afterwards, so the caller sees any change
  // the match made to it, such as a corrected class. The status goes through by reference with
  // whatever it held on entry, so callers that want a clean reading must set it to 0 first.
  short match(KoQTree* tree, KoRef& ref, int& status, KoLockSpec* lock = nullptr, KoWatchSpec* watch = nullptr) {
    KoQueryOperandRef op;
    op.ref = ref;
    short m = db.Mgr().MatchObject(tree, op, lock, watch, status);
    ref = op.ref;
    return m;
  }
  // A failed lookup and a missing descriptor both come out as null. The tests use this to see
  // whether a match left anything behind, without loading the object themselves.
  KoSharedObjectDesc* desc(const KoRef& ref) {
    KoSharedObjectDesc* found = nullptr;
    return db.Descs().Find(&ref, found) == 0 ? found : nullptr;
  }
  // The cast is unchecked and relies on this database running with the local manager. It is needed
  // to reach SetCurrentClient, with which the lock tests switch between clients.
  KoDbManagerLocal& manager() { return *static_cast<KoDbManagerLocal*>(db.Base().GetDbManager()); }

  SampleDatabase db;
};

TEST_F(MatchStored, ReadsTheRecordOnceAndLeavesNoDescriptorBehind) {
  std::vector<KoRef> refs = storedq::StoreNumbered(db, {5}, 3, "abc");
  // Reopening drops what storing left in memory. Without it the count of loaded records below
  // could not be pinned to the match.
  ASSERT_EQ(0, db.Reopen());
  struct Case {
    const char* what;
    std::unique_ptr<KoQTree> tree;
    short want;
  };
  std::vector<Case> cases;
  cases.push_back({"l == 5", Query(db).Long(5, KoCO_EQUAL).Tree(db), 1});
  cases.push_back({"l < 5", Query(db).Long(5, KoCO_LESS).Tree(db), 0});
  // Queries are written in prefix order, the operator before its two operands. The stored object
  // has l 5 and s 3, so 5 >= 4 and 3 == 3 give a match.
  cases.push_back({"l >= 4 and s == 3", Query(db).Op(KoBO_AND).Long(4, KoCO_GREATER | KoCO_EQUAL).Short(3, KoCO_EQUAL).Tree(db), 1});
  cases.push_back({"name == 'ab*'", Query(db).Name("ab*", KoCO_EQUAL).Tree(db), 1});
  cases.push_back({"name == 'abd'", Query(db).Name("abd", KoCO_EQUAL).Tree(db), 0});
  // The setting lives outside the fixture, so its value is kept here and put back after the loop.
  const uint16_t saved = GetKoMagic();
  SetKoMagic(1);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(nullptr, c.tree);
    // The match writes its reference back, so each case starts from a copy.
    KoRef ref = refs[0];
    int status = 0;
    const auto before = KoQueryCountersGet().Read();
    EXPECT_EQ(c.want, match(c.tree.get(), ref, status));
    EXPECT_EQ(0, status);
    // The counter runs on across cases, so only the difference counts. Exactly one more means the
    // object was neither answered from memory nor read twice, and this holds for the cases that do
    // not match as well.
    EXPECT_EQ(before.recordsLoaded + 1, KoQueryCountersGet().Read().recordsLoaded);
    EXPECT_EQ(nullptr, desc(ref));
    EXPECT_EQ(0u, db.Mgr().CachedCount());
  }
  SetKoMagic(saved);
}

TEST_F(MatchStored, AnObjectNamedByItsBaseClassIsReadAsWhatItIs) {
  std::vector<KoRef> refs = storedq::StoreNumbered<SampleD>(db, {7});
  ASSERT_EQ(0, db.Reopen());
  KoRef ref = refs[0];
  // The object was stored as a SampleD but the reference now claims SampleC. The match has to find
  // the real class in the record and write it into the reference, which the last check reads back
  // through the helper.
  ref.classId = db.ClassOf(kSampleC);
  auto tree = Query(db).Long(7, KoCO_EQUAL).Tree(db);
  int status = 0;
  EXPECT_EQ(1, match(tree.get(), ref, status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(kSampleD, ref.classId.classNumber);
}

TEST_F(MatchStored, DeletedAndNullObjectsDoNotMatchAndWarn) {
  std::vector<KoRef> refs = storedq::StoreNumbered(db, {1, 2});
  // Delete works on a copy, so refs[0] still names the deleted object afterwards whatever the call
  // does to its argument.
  KoRef gone = refs[0];
  ASSERT_EQ(0, db.Mgr().Delete(gone, KoDM_OBJECT, &db.Base()));
  // A constant condition holds for whatever object can be read, as refs[1] shows further down. A
  // result of 0 for the three targets therefore comes from the missing object and not from the
  // condition.
  auto tree = Query(db).Constant(1).Tree(db);
  const KoRef targets[] = {refs[0], KoRef(), KoRef(KoObjId(0, 999999, 1), 0, db.ClassOf(kSampleC))};
  for (const KoRef& target : targets) {
    KoRef ref = target;
    int status = 0;
    EXPECT_EQ(0, match(tree.get(), ref, status));
    EXPECT_EQ(KoWARN_Q_NOT_STORED, status);
  }
  // A later match that reports nothing keeps the warning the caller holds.
  KoRef ref = refs[1];
  int status = KoWARN_Q_NOT_STORED;
  EXPECT_EQ(1, match(tree.get(), ref, status));
  EXPECT_EQ(KoWARN_Q_NOT_STORED, status);
}

TEST_F(MatchStored, AMatchIsLockedAndWatchedAndAFailureIsLeftAlone) {
  std::vector<KoRef> refs = storedq::StoreNumbered(db, {1, 2});
  ASSERT_EQ(0, db.Reopen());
  auto tree = Query(db).Long(1, KoCO_EQUAL).Tree(db);
  KoLockSpec lock(KoLM_SHARED, KoDM_OBJECT);
  KoWatchSpec watch(KoWM_DELETE, KoDM_OBJECT);
  // The object with l 1 matches and the one with l 2 does not, and both are offered the same lock
  // and watch.
  for (KoRef ref : refs) {
    int status = 0;
    const short m = match(tree.get(), ref, status, &lock, &watch);
    EXPECT_EQ(0, status);
    EXPECT_EQ(ref == refs[0] ? 1 : 0, m);
    // The lock and the watch are recorded on the shared descriptor, so it has to outlive the
    // match. For the object that fails, nothing was placed and no descriptor may remain.
    KoSharedObjectDesc* d = desc(ref);
    if (m) {
      ASSERT_NE(nullptr, d);
      EXPECT_TRUE(d->IsLocked());
      EXPECT_TRUE(d->IsWatched());
    } else {
      EXPECT_EQ(nullptr, d);
    }
  }
  EXPECT_EQ(0, db.Mgr().Unlock(refs[0], &lock));
  EXPECT_EQ(0, db.Mgr().UnsetWatch(refs[0], &watch));
}

TEST_F(MatchStored, AnotherClientsConflictingLockGivesTheLockWarning) {
  std::vector<KoRef> refs = storedq::StoreNumbered(db, {1});
  ASSERT_EQ(0, db.Reopen());
  KoClientSession alpha{201, "alpha"};
  KoClientSession beta{202, "beta"};
  // Locks are taken for the current client, so beta must be set before Lock and alpha before the
  // match. With one client throughout there would be no conflict to report.
  manager().SetCurrentClient(&beta);
  KoLockSpec held(KoLM_EXCLUSIVE, KoDM_OBJECT);
  ASSERT_EQ(0, db.Mgr().Lock(refs[0], &held));
  manager().SetCurrentClient(&alpha);
  auto tree = Query(db).Long(1, KoCO_EQUAL).Tree(db);
  KoLockSpec wanted(KoLM_UPDATE, KoDM_OBJECT);
  KoRef ref = refs[0];
  int status = 0;
  // The object satisfies l == 1, yet the result is 0: a match whose lock cannot be had does not
  // count as one.
  EXPECT_EQ(0, match(tree.get(), ref, status, &wanted));
  EXPECT_EQ(2041, status);
  // Without a lock the object is read and matched.
  status = 0;
  EXPECT_EQ(1, match(tree.get(), ref, status));
  EXPECT_EQ(0, status);
  // The lock belongs to beta, so beta has to be current again to release it.
  manager().SetCurrentClient(&beta);
  EXPECT_EQ(0, db.Mgr().Unlock(refs[0], &held));
  // The sessions are locals that end with this test while the fixture's database lives on, so the
  // manager must not keep a pointer to one of them.
  manager().SetCurrentClient(nullptr);
}

TEST_F(MatchStored, ACheckedReadSeesAnotherClientsLockAndGivesBackItsPin) {
  // A checked read is the load's: it is refused where another client's lock keeps reading out,
  // and afterwards the client holds the object exactly as before (no descriptor, or its own
  // load's use and pin), whatever the match said. Object 2 is the one alpha loads.
  std::vector<KoRef> refs = storedq::StoreNumbered(db, {1, 2, 1});
  ASSERT_EQ(0, db.Reopen());
  KoClientSession alpha{201, "alpha"};
  KoClientSession beta{202, "beta"};
  auto tree = Query(db).Long(1, KoCO_EQUAL).Tree(db);
  // One row describes who holds what before the match and what the match must then report. The
  // object field is an index into refs, and checked becomes the operand's checkAccess.
  struct Case {
    const char* what;
    size_t object;
    bool checked;
    bool heldByAlpha;       // alpha has the object loaded
    KoLockMode betaLock;    // KoLM_NONE: beta holds nothing
    short want;
    int status;
  };
  // Objects 0 and 2 have l 1 and match, object 1 has l 2 and does not. Object 2 appears only in
  // the rows where alpha has it loaded, because the loop does not give that load back, which would
  // spoil the check for a missing descriptor on the others.
  const Case cases[] = {
      {"plain", 0, false, false, KoLM_NONE, 1, 0},
      {"checked", 0, true, false, KoLM_NONE, 1, 0},
      {"checked, no match", 1, true, false, KoLM_NONE, 0, 0},
      {"checked, held", 2, true, true, KoLM_NONE, 1, 0},
      {"plain, exclusive elsewhere", 0, false, false, KoLM_EXCLUSIVE, 1, 0},
      {"checked, exclusive elsewhere", 0, true, false, KoLM_EXCLUSIVE, 0, 2041},
      {"checked, shared elsewhere", 0, true, false, KoLM_SHARED, 1, 0},
      {"checked, held, update lock elsewhere", 2, true, true, KoLM_UPDATE, 1, 0},
  };
  const uint16_t saved = GetKoMagic();
  SetKoMagic(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KoLockSpec held(c.betaLock, KoDM_OBJECT);
    if (c.betaLock != KoLM_NONE) {
      manager().SetCurrentClient(&beta);
      ASSERT_EQ(0, db.Mgr().Lock(refs[c.object], &held));
    }
    manager().SetCurrentClient(&alpha);
    KoObject* loaded = nullptr;
    if (c.heldByAlpha) {
      ASSERT_EQ(0, db.Load(refs[c.object], loaded));
    }
    // Reads alpha's use and pin counts from the descriptor. A missing descriptor and a descriptor
    // without alpha both give (0, 0), so the state before and after the match can be compared
    // directly. The second held row loads object 2 again, which is why the counts are compared and
    // not fixed.
    auto user = [&]() -> std::pair<uint32_t, uint32_t> {
      KoSharedObjectDesc* d = desc(refs[c.object]);
      const KoObjectUser* u = d != nullptr ? d->FindUser(&alpha) : nullptr;
      return u != nullptr ? std::make_pair(u->useCount, uint32_t{u->pinCount}) : std::make_pair(0u, 0u);
    };
    const auto before = user();
    KoQueryOperandRef op;
    op.ref = refs[c.object];
    op.checkAccess = c.checked;
    int status = 0;
    EXPECT_EQ(c.want, db.Mgr().MatchObject(tree.get(), op, nullptr, nullptr, status));
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(before, user());
    if (c.betaLock != KoLM_NONE) {
      manager().SetCurrentClient(&beta);
      EXPECT_EQ(0, db.Mgr().Unlock(refs[c.object], &held));
    }
    manager().SetCurrentClient(nullptr);
    // Only rows in which neither client held the object can expect the descriptor to be gone.
    if (c.betaLock == KoLM_NONE && !c.heldByAlpha) {
      EXPECT_EQ(nullptr, desc(refs[c.object]));
    }
  }
  SetKoMagic(saved);
}

TEST_F(MatchStored, ObjectsInMemoryTakeTheirOwnClassDescription) {
  SampleC& c = db.Make<SampleC>(1, 10, "c");
  SampleD& d = db.Make<SampleD>(2, 10, "d");
  // Both objects have l 10 and differ in s and class, so one tree has to match each of them
  // through its own description.
  auto tree = Query(db).Long(10, KoCO_EQUAL).Tree(db);
  for (KoObject* object : {static_cast<KoObject*>(&c), static_cast<KoObject*>(&d)}) {
    KoQueryOperandObj op;
    // The description held is another class's: the object's own is looked up.
    op.classDesc = object == &c ? db.sample.Prepared(kSampleD) : db.sample.Prepared(kSampleC);
    op.SetObject(object, 0);
    int status = 0;
    EXPECT_EQ(1, db.Mgr().MatchObject(tree.get(), op, nullptr, nullptr, status));
    EXPECT_EQ(0, status);
    // The match replaces the description in the operand, so after the call it names the object's
    // class and not the wrong one set above.
    EXPECT_EQ(object->GetClassId().classNumber, op.classDesc->descid.classNumber);
  }
  // An operand without an object gives the same warning as a null reference does for stored
  // objects.
  KoQueryOperandObj none;
  int status = 0;
  EXPECT_EQ(0, db.Mgr().MatchObject(tree.get(), none, nullptr, nullptr, status));
  EXPECT_EQ(KoWARN_Q_NOT_STORED, status);
}

}  // namespace
