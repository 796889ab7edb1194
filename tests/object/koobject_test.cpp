// The persistent object over the object manager with record-keeping fake buckets: links and the
// object's end, assignment, the cache never naming a destroyed object, lock and watch rules,
// the info text, delete keeping the identity, and stores inside nested application levels.
#include "kocore/koobject.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/kowatchreg.h"
#include "dict/koclassdict.h"
#include "kocore/kobasetransaction.h"
#include "kocore/kolockwatch.h"
#include "kocore/koroot.h"
#include "kotypes/kostring.h"
#include "lock/koobjstate.h"
#include "object/komgr.h"
#include "support/fakedict.h"
#include "support/fakemgr.h"
#include "support/rootuse.h"

namespace {

using kolutest::FakeMgrBase;

// Reports its end, so that a test sees when a Forget deleted it.
class Tracked : public SampleC {
 public:
  explicit Tracked(bool* ended) : ended_(ended) {}
  ~Tracked() override { *ended_ = true; }

 private:
  bool* ended_;
};

class KoObjectTest : public ::testing::Test {
 protected:
  KoObjectTest() {
    dict.Prepared(kSampleC);
    dict.Prepared(kSampleD);
  }
  KoMgr& mgr() { return base.Mgr(); }
  int cached(const KoObjId& id) {
    KoObject* found = nullptr;
    return mgr().FindObject(id, found);
  }
  bool hasRecord(const KoObjId& id) const { return base.manager->records.count({id.H, id.L}) == 1; }

  SampleDict dict;
  FakeMgrBase base{&dict.dict};
};

TEST_F(KoObjectTest, LinksCountAndTheLastForgetDeletes) {
  bool ended = false;
  auto* object = new Tracked(&ended);
  EXPECT_EQ(1, object->GetLinkCount());
  EXPECT_EQ(2, object->Remember());
  object->SetVisited();
  EXPECT_EQ(1, object->Forget());
  // The count lives beside the visited mark and never disturbs it.
  EXPECT_TRUE(object->IsVisited());
  EXPECT_EQ(1, object->GetLinkCount());
  EXPECT_FALSE(ended);
  EXPECT_EQ(0, object->Forget());
  EXPECT_TRUE(ended);

  // At 0 nothing happens, however often.
  bool stays = false;
  Tracked held(&stays);
  held.SetLinkCount(0);
  EXPECT_EQ(0, held.Forget());
  EXPECT_EQ(0, held.Forget());
  EXPECT_FALSE(stays);
  held.ClearVisited();
  EXPECT_FALSE(held.IsVisited());
}

TEST_F(KoObjectTest, AssignRules) {
  // A base that is not open: the object stays unassigned.
  KoBase closed;
  SampleC object;
  EXPECT_EQ(KoERR_OBJ_NOT_ASSIGNED, object.Assign(&closed));
  EXPECT_FALSE(object.IsAssigned());
  EXPECT_EQ(nullptr, object.GetBase());
  EXPECT_EQ(KoERR_OBJ_NOT_ASSIGNED, object.Store(KoDM_OBJECT));
  EXPECT_EQ(KoERR_OBJ_NOT_ASSIGNED, object.Delete(KoDM_OBJECT));
  EXPECT_EQ(KoERR_OBJ_NOT_ASSIGNED, object.Lock(nullptr));

  ASSERT_EQ(0, object.Assign(&base));
  EXPECT_EQ(&base, object.GetBase());
  EXPECT_TRUE(object.HasObjId());
  // An id of its own, but no record yet.
  EXPECT_EQ(0, object.IsStored());
  EXPECT_EQ(1, cached(object.GetObjId()));
  EXPECT_EQ(KoERR_OBJ_REASSIGN, object.Assign(&base));
}

TEST_F(KoObjectTest, DictionaryThatIsNotOpenStillHoldsItsObjects) {
  // A dictionary being built keeps its descriptions before it is registered as open: they know
  // it, yet are not assigned and reach no object manager.
  KoClassDict building;
  SampleC part;
  EXPECT_EQ(KoERR_OBJ_NOT_ASSIGNED, part.Assign(&building));
  EXPECT_EQ(&building, part.GetBase());
  EXPECT_FALSE(part.IsAssigned());
  EXPECT_EQ(KoERR_OBJ_NOT_ASSIGNED, part.Store(KoDM_OBJECT));
  // An ordinary base that is not open is not remembered that way.
  KoBase closed;
  SampleC other;
  EXPECT_EQ(KoERR_OBJ_NOT_ASSIGNED, other.Assign(&closed));
  EXPECT_EQ(nullptr, other.GetBase());
  part.UnAssign();
  EXPECT_EQ(nullptr, part.GetBase());
}

TEST_F(KoObjectTest, BaseConstructorRegisters) {
  struct Bound : public KoObject {
    explicit Bound(KoBase* b) : KoObject(b) {}
  };
  Bound bound(&base);
  EXPECT_TRUE(bound.IsAssigned());
  EXPECT_TRUE(bound.HasObjId());
  EXPECT_EQ(1, cached(bound.GetObjId()));
  KoBase closed;
  Bound unbound(&closed);
  EXPECT_FALSE(unbound.IsAssigned());
  EXPECT_FALSE(unbound.HasObjId());
}

TEST_F(KoObjectTest, DestroyedObjectLeavesTheCache) {
  KoObjId id;
  {
    SampleC object;
    ASSERT_EQ(0, object.Assign(&base));
    id = object.GetObjId();
    ASSERT_EQ(1, cached(id));
  }
  EXPECT_EQ(0, cached(id));
  EXPECT_EQ(1, base.manager->forgets);

  // A loaded object: the load's link is the caller's; a second Get adds one; the last Forget
  // ends it and the cache with it. A Get afterwards makes a new instance instead of answering
  // the destroyed one (which ASan would report).
  auto* stored = new SampleC();
  ASSERT_EQ(0, stored->Assign(&base));
  stored->l = 77;
  ASSERT_EQ(0, stored->Store(KoDM_OBJECT));
  KoRef ref = stored->GetRef();
  delete stored;
  EXPECT_EQ(0, cached(ref.objId));
  KoObject* first = nullptr;
  ASSERT_EQ(0, mgr().Get(first, ref, &base, nullptr, nullptr));
  EXPECT_EQ(1, first->GetLinkCount());
  KoObject* second = nullptr;
  ASSERT_EQ(0, mgr().Get(second, ref, &base, nullptr, nullptr));
  EXPECT_EQ(first, second);
  EXPECT_EQ(2, second->GetLinkCount());
  EXPECT_EQ(1, second->Forget());
  EXPECT_EQ(0, first->Forget());
  EXPECT_EQ(0, cached(ref.objId));
  KoObject* again = nullptr;
  ASSERT_EQ(0, mgr().Get(again, ref, &base, nullptr, nullptr));
  EXPECT_EQ(77, static_cast<SampleC*>(again)->l);
  EXPECT_EQ(0, again->Forget());
  EXPECT_EQ(0u, mgr().CachedCount());
}

// Counts the hook that a load runs.
class Activated : public SampleC {
 public:
  Activated(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : SampleC(base, id, tuple) {}
  void Activate() override { ++activations; }
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new Activated(base, id, tuple));
  }
  static int activations;
};
int Activated::activations = 0;

TEST_F(KoObjectTest, LoadActivatesTheNewObjectOnly) {
  SampleC object;
  ASSERT_EQ(0, object.Assign(&base));
  ASSERT_EQ(0, object.Store(KoDM_OBJECT));
  KoRef ref = object.GetRef();
  object.UnAssign();
  dict.c->factory = &Activated::Factory;
  Activated::activations = 0;
  KoObject* out = nullptr;
  ASSERT_EQ(0, mgr().Get(out, ref, &base, nullptr, nullptr));
  EXPECT_EQ(1, Activated::activations);
  KoObject* again = nullptr;
  ASSERT_EQ(0, mgr().Get(again, ref, &base, nullptr, nullptr));
  EXPECT_EQ(1, Activated::activations);
  again->Forget();
  out->Forget();
  dict.c->factory = &SampleC::Factory;
}

TEST_F(KoObjectTest, ManagerStoreCachesOnlyObjectsWhoseEndLeavesTheCache) {
  KoObjId id;
  {
    SampleC loose;
    ASSERT_EQ(0, mgr().Store(&loose, KoDM_OBJECT));
    EXPECT_EQ(&base, loose.GetBase());
    EXPECT_TRUE(loose.IsAssigned());
    id = loose.GetObjId();
    EXPECT_EQ(1, cached(id));
  }
  EXPECT_EQ(0, cached(id));

  SampleDict otherDict;
  otherDict.Prepared(kSampleC);
  FakeMgrBase other(&otherDict.dict);
  SampleC foreign;
  ASSERT_EQ(0, foreign.Assign(&other));
  EXPECT_EQ(kKoMgrInvalidObject, mgr().Store(&foreign, KoDM_OBJECT));
  EXPECT_EQ(0, cached(foreign.GetObjId()));

  // A base whose handles cannot bind (not registered as open): the object is stored and
  // cached although unassigned, and its end still takes it out of the cache.
  kolutest::RootUse::Unregister(base);
  const size_t before = mgr().CachedCount();
  {
    SampleC unbound;
    ASSERT_EQ(0, mgr().Store(&unbound, KoDM_OBJECT));
    EXPECT_FALSE(unbound.IsAssigned());
    EXPECT_TRUE(hasRecord(unbound.GetObjId()));
    EXPECT_EQ(before + 1, mgr().CachedCount());
  }
  EXPECT_EQ(before, mgr().CachedCount());
  kolutest::RootUse::Register(base);
}

TEST_F(KoObjectTest, ObjectOutlivingItsManagerDoesNotReachIt) {
  SampleC survivor;
  auto other = std::make_unique<SampleDict>();
  other->Prepared(kSampleC);
  auto shortLived = std::make_unique<FakeMgrBase>(&other->dict);
  // Cached while its base is not registered: only the cache itself can tell the object.
  kolutest::RootUse::Unregister(*shortLived);
  ASSERT_EQ(0, shortLived->Mgr().Store(&survivor, KoDM_OBJECT));
  ASSERT_EQ(1u, shortLived->Mgr().CachedCount());
  shortLived.reset();
  other.reset();
  // The end of survivor touches nothing that is gone (ASan would report it).
}

TEST_F(KoObjectTest, ObjectOutlivingItsBaseDoesNotReachIt) {
  SampleC survivor;
  {
    SampleDict other;
    other.Prepared(kSampleC);
    FakeMgrBase shortLived(&other.dict);
    ASSERT_EQ(0, survivor.Assign(&shortLived));
  }
  // The handle reads null once the base has left the registry; the end touches nothing.
  EXPECT_FALSE(survivor.IsAssigned());
  EXPECT_EQ(nullptr, survivor.GetBase());
}

TEST_F(KoObjectTest, UnAssignAndReAssign) {
  SampleC object;
  ASSERT_EQ(0, object.Assign(&base));
  ASSERT_EQ(0, object.Store(KoDM_OBJECT));
  KoObjId id = object.GetObjId();
  EXPECT_EQ(0, object.UnAssign());
  EXPECT_EQ(0, cached(id));
  EXPECT_FALSE(object.IsAssigned());
  EXPECT_TRUE(object.GetObjId() == KoObjId());
  EXPECT_EQ(0u, object.GetObjId().B);
  EXPECT_EQ(0, object.UnAssign());

  SampleDict otherDict;
  otherDict.Prepared(kSampleC);
  FakeMgrBase other(&otherDict.dict);
  ASSERT_EQ(0, object.Assign(&base));
  ASSERT_EQ(0, object.Store(KoDM_OBJECT));
  id = object.GetObjId();
  ASSERT_NE(0u, id.B);
  object.ReAssign(&other);
  EXPECT_EQ(0, cached(id));
  EXPECT_EQ(&other, object.GetBase());
  EXPECT_EQ(0u, object.GetObjId().B);
  KoObject* there = nullptr;
  EXPECT_EQ(1, other.Mgr().FindObject(object.GetObjId(), there));
  EXPECT_EQ(&object, there);
  object.UnAssign();
}

TEST_F(KoObjectTest, DeleteKeepsTheIdentity) {
  SampleC object;
  ASSERT_EQ(0, object.Assign(&base));
  ASSERT_EQ(0, object.Store(KoDM_OBJECT));
  const KoObjId stored = object.GetObjId();
  ASSERT_NE(0u, stored.B);
  EXPECT_EQ(1, object.IsStored());
  ASSERT_EQ(0, object.Delete(KoDM_OBJECT));
  EXPECT_EQ(0u, object.GetObjId().B);
  EXPECT_EQ(stored.L, object.GetObjId().L);
  EXPECT_EQ(stored.H, object.GetObjId().H);
  KoRef ref;
  object.GetRef(ref);
  EXPECT_TRUE(ref.objId == stored);
  EXPECT_TRUE(ref.classId == SampleC::classId);
  EXPECT_FALSE(hasRecord(stored));
  EXPECT_EQ(0, object.IsStored());
  EXPECT_EQ(kKoMgrNotStored, object.Delete(KoDM_OBJECT));
  // Still cached under its identity.
  EXPECT_EQ(1, cached(stored));
}

TEST_F(KoObjectTest, InfoText) {
  struct Case {
    KoObjId id;
    const char* text;
  };
  const Case cases[] = {
      {KoObjId(3, 2, 1), "(1/2#3)"},
      {KoObjId(0, 0, 0), "(0/0#0)"},
      // Each part is the 32-bit long it is on disk.
      {KoObjId(0x80000000u, 0xFFFFFFFFu, 0xFFFF), "(65535/-1#-2147483648)"},
  };
  for (const Case& k : cases) {
    SampleC object;
    object.SetObjId(k.id);
    KoString text;
    object.GetInfo(&text);
    EXPECT_STREQ(k.text, text.StrGet());
  }
}

TEST_F(KoObjectTest, LockRules) {
  SampleC object;
  ASSERT_EQ(0, object.Assign(&base));
  EXPECT_EQ(KoERR_OBJ_NO_DEFAULT, object.Lock(nullptr));
  EXPECT_EQ(KoERR_OBJ_NO_DEFAULT, object.Unlock(nullptr));
  KoLockSpec none(KoLM_NONE, KoDM_OBJECT);
  EXPECT_EQ(0, object.Lock(&none));
  EXPECT_EQ(0, object.Unlock(&none));
  EXPECT_EQ(0, base.manager->locks);
  KoLockSpec shared(KoLM_SHARED, KoDM_OBJECT);
  base.manager->lockAnswer = -2040;
  EXPECT_EQ(-2040, object.Lock(&shared));
  EXPECT_EQ(1, base.manager->locks);
  // The base's default serves a null request.
  base.SetDefaultLock(&none);
  EXPECT_EQ(0, object.Lock(nullptr));
  base.SetDefaultLock(&shared);
  EXPECT_EQ(-2040, object.Lock(nullptr));
  EXPECT_EQ(2, base.manager->locks);
  base.SetDefaultLock(nullptr);
}

TEST_F(KoObjectTest, WatchRules) {
  SampleC object;
  ASSERT_EQ(0, object.Assign(&base));
  EXPECT_EQ(KoERR_OBJ_NO_DEFAULT, object.Watch(nullptr));
  EXPECT_EQ(KoERR_OBJ_NO_DEFAULT, object.UnsetWatch(nullptr));
  KoWatchSpec off(0, KoDM_OBJECT);
  EXPECT_EQ(0, object.Watch(&off));
  EXPECT_EQ(0, base.manager->watches);

  KoWatchRegistry* registry = KoWatchRegistry::Get();
  ASSERT_NE(nullptr, registry);
  const int32_t before = registry->Count();
  KoWatchSpec on(1, KoDM_OBJECT);
  ASSERT_EQ(0, object.Watch(&on));
  EXPECT_EQ(1, base.manager->watches);
  // The caller's request is untouched; the registry holds the copy aimed at this object, whose
  // Notify is the callback.
  EXPECT_EQ(0u, on.target);
  ASSERT_EQ(before + 1, registry->Count());
  KoWatchSpec key(1, KoDM_OBJECT);
  key.target = object.GetSerial();
  const KoWatchSpec* found = nullptr;
  int32_t position = 0;
  ASSERT_EQ(0, registry->Find(key, found, position));
  EXPECT_EQ(&object, found->callback.GetObject());
  EXPECT_EQ(1, object.GetRegistrationCount());

  ASSERT_EQ(0, object.UnsetWatch(&on));
  EXPECT_EQ(before, registry->Count());
  // Nothing left to unset in the registry.
  EXPECT_EQ(-2046, object.UnsetWatch(&on));

  // A request aimed at another target goes to the database only.
  KoWatchSpec aimed(1, KoDM_OBJECT);
  aimed.target = 999;
  EXPECT_EQ(0, object.Watch(&aimed));
  EXPECT_EQ(before, registry->Count());
}

TEST_F(KoObjectTest, ObjectInfoNeedsAStoredObject) {
  SampleC object;
  KoObjStateWatchList watches;
  EXPECT_EQ(KoERR_OBJ_NOT_ASSIGNED, object.GetObjectInfo(watches));
  ASSERT_EQ(0, object.Assign(&base));
  ASSERT_EQ(0, object.Store(KoDM_OBJECT));
  // The database manager's answer (the fake has no object states).
  EXPECT_EQ(-2005, object.GetObjectInfo(watches));
  KoObjStateMaxLock other;
  EXPECT_EQ(-2002, object.GetObjectInfo(other));
}

TEST_F(KoObjectTest, NotBuiltOperations) {
  SampleC object;
  ASSERT_EQ(0, object.Assign(&base));
  EXPECT_EQ(KoERR_OBJ_NOT_BUILT, object.CheckOut(nullptr, KoDM_ALL, 0));
  EXPECT_EQ(KoERR_OBJ_NOT_BUILT, object.UpdateSource(KoDM_ALL, 0));
  EXPECT_EQ(KoERR_OBJ_NOT_BUILT, object.CheckIn(KoDM_ALL));
}

TEST_F(KoObjectTest, MetaTypeAndRefresh) {
  SampleC object;
  EXPECT_EQ(nullptr, object.GetMetaType());
  EXPECT_EQ(KoERR_OBJ_NOT_ASSIGNED, object.Refresh());
  ASSERT_EQ(0, object.Assign(&base));
  EXPECT_EQ(dict.c, object.GetMetaType());
  object.l = 5;
  ASSERT_EQ(0, object.Store(KoDM_OBJECT));
  object.l = 6;
  ASSERT_EQ(0, object.Refresh());
  EXPECT_EQ(5, object.l);
}

// Nested application levels over buckets that log the work of open levels: what an aborted
// level stored is gone, whatever its inner levels committed.
class KoObjectNestingTest : public ::testing::Test {
 protected:
  KoObjectNestingTest() {
    KoBase::KOLU()->SetBaseParts(&parts);
    dict.Prepared(kSampleC);
    base = std::make_unique<FakeMgrBase>(&dict.dict);
    base->manager->logged = true;
  }
  ~KoObjectNestingTest() override {
    base.reset();
    KoBase::KOLU()->SetBaseParts(nullptr);
  }
  KoBaseTransaction& tx() { return *base->Transaction(); }
  // Stores a new object and ends it; its reference stays.
  KoRef storeOne(int32_t l) {
    auto* object = new SampleC();
    EXPECT_EQ(0, object->Assign(base.get()));
    object->l = l;
    EXPECT_EQ(0, object->Store(KoDM_OBJECT));
    KoRef ref = object->GetRef();
    EXPECT_EQ(0, object->Forget());
    return ref;
  }
  // The object's l as loaded now, or the load's error.
  int load(KoRef ref, int32_t& l) {
    KoObject* out = nullptr;
    int rc = base->Mgr().Get(out, ref, base.get(), nullptr, nullptr);
    if (rc == 0) {
      l = static_cast<SampleC*>(out)->l;
      out->Forget();
    }
    return rc;
  }
  bool hasRecord(const KoRef& ref) const { return base->manager->records.count({ref.objId.H, ref.objId.L}) == 1; }

  kolutest::RootUse root;
  kolutest::FakeMgrParts parts;
  SampleDict dict;
  std::unique_ptr<FakeMgrBase> base;
};

TEST_F(KoObjectNestingTest, AbortedInnerLevelLeavesNothing) {
  ASSERT_EQ(1, tx().Begin());
  KoRef outer = storeOne(1);
  ASSERT_EQ(2, tx().Begin());
  KoRef inner = storeOne(2);
  int32_t l = 0;
  ASSERT_EQ(0, load(inner, l));
  EXPECT_EQ(2, l);
  ASSERT_EQ(1, tx().Abort());
  EXPECT_EQ(kKoMgrNotStored, load(inner, l));
  ASSERT_EQ(0, load(outer, l));
  EXPECT_EQ(1, l);
  EXPECT_FALSE(hasRecord(outer));
  ASSERT_EQ(0, tx().Commit());
  EXPECT_TRUE(hasRecord(outer));
  EXPECT_FALSE(hasRecord(inner));
  EXPECT_EQ(kKoMgrNotStored, load(inner, l));
  ASSERT_EQ(0, load(outer, l));
  EXPECT_EQ(1, l);
  EXPECT_EQ(0u, base->Mgr().CachedCount());
}

TEST_F(KoObjectNestingTest, InnerCommitThenOuterAbortLeavesNothing) {
  ASSERT_EQ(1, tx().Begin());
  ASSERT_EQ(2, tx().Begin());
  KoRef ref = storeOne(3);
  ASSERT_EQ(1, tx().Commit());
  int32_t l = 0;
  ASSERT_EQ(0, load(ref, l));
  EXPECT_EQ(3, l);
  ASSERT_EQ(0, tx().Abort());
  EXPECT_EQ(kKoMgrNotStored, load(ref, l));
  EXPECT_FALSE(hasRecord(ref));
  EXPECT_EQ(0, base->storage->nesting());
}

TEST_F(KoObjectNestingTest, FailedOutermostCommitLeavesNothing) {
  ASSERT_EQ(1, tx().Begin());
  KoRef kept = storeOne(4);
  KoRef failing = storeOne(5);
  base->manager->BucketOf(kSampleC)->writeAnswer = -2034;
  const int aborts = base->storage->aborts;
  EXPECT_EQ(-2034, tx().Commit());
  EXPECT_EQ(0, tx().Level());
  EXPECT_EQ(aborts + 1, base->storage->aborts);
  base->manager->BucketOf(kSampleC)->writeAnswer = 0;
  int32_t l = 0;
  EXPECT_EQ(kKoMgrNotStored, load(kept, l));
  EXPECT_EQ(kKoMgrNotStored, load(failing, l));
  EXPECT_EQ(0, base->storage->nesting());
}

}  // namespace
