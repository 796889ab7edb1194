// The object manager over record-keeping fake buckets and the sample classes C and D (D derived
// from C): stores and loads through the buckets with their transactions, the cache, graphs
// with cycles, the class correction of a load, and the faults a bucket can answer.
#include "object/komgr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kocore/kobasetransaction.h"
#include "kocore/kolockwatch.h"
#include "support/fakedict.h"
#include "support/fakemgr.h"

namespace {

using kolutest::FakeMgrBase;
using kolutest::FakeMgrCall;

class KoMgrTest : public ::testing::Test {
 protected:
  KoMgrTest() {
    // Prepared before the tests run, as a database's open leaves them.
    dict.Prepared(kSampleC);
    dict.Prepared(kSampleD);
  }
  ~KoMgrTest() override {
    for (KoObject* object : loaded) {
      mgr().UnregisterObject(object);
      delete object;
    }
  }

  KoMgr& mgr() { return base.Mgr(); }
  std::vector<FakeMgrCall>& log() { return base.manager->log; }
  int count(const char* what) const {
    int n = 0;
    for (const FakeMgrCall& call : base.manager->log) n += call.what == what;
    return n;
  }

  template <class T>
  T& make(int16_t s, int32_t l, const char* name) {
    auto object = std::make_unique<T>();
    object->Assign(&base);
    object->s = s;
    object->l = l;
    object->name = name;
    T& made = *object;
    owned.push_back(std::move(object));
    return made;
  }

  // Takes the object out of memory, as the application's release does.
  void evict(KoObject& object) { mgr().UnregisterObject(&object); }

  // Loads by reference; the object is released at the end of the test.
  int get(KoRef ref, KoObject*& out, KoLockSpec* lock = nullptr) {
    bool cached = mgr().FindObject(ref.objId, out) == 1;
    int rc = mgr().Get(out, ref, &base, lock, nullptr);
    if (!cached && out != nullptr) loaded.push_back(out);
    return rc;
  }

  SampleDict dict;
  FakeMgrBase base{&dict.dict};
  std::vector<std::unique_ptr<KoObject>> owned;
  std::vector<KoObject*> loaded;
};

TEST_F(KoMgrTest, StoredObjectLoadsBackWhole) {
  SampleC& c = make<SampleC>(0x1234, 0x01020304, "ab");
  c.longs.values = {7, 8, 9};
  ASSERT_EQ(0, mgr().Store(&c, KoDM_OBJECT));
  ASSERT_EQ(1, count("store"));
  // The bucket gave the record a block, and the object took it; one storage transaction ran.
  EXPECT_NE(0u, c.GetObjId().B);
  EXPECT_EQ(1, base.storage->begins);
  EXPECT_EQ(1, base.storage->commits);
  EXPECT_EQ(0, base.storage->nesting());
  EXPECT_EQ(0u, mgr().PendingCount());

  const KoRef ref = c.GetRef();
  evict(c);
  EXPECT_EQ(1, base.manager->forgets);
  KoObject* out = nullptr;
  ASSERT_EQ(0, get(ref, out));
  ASSERT_NE(nullptr, out);
  ASSERT_NE(&c, out);
  auto* got = dynamic_cast<SampleC*>(out);
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(0x1234, got->s);
  EXPECT_EQ(0x01020304, got->l);
  EXPECT_STREQ("ab", got->name.StrGet());
  EXPECT_EQ((std::vector<int32_t>{7, 8, 9}), got->longs.values);
  EXPECT_TRUE(got->GetObjId() == c.GetObjId());
  EXPECT_EQ(c.GetObjId().B, got->GetObjId().B);
  EXPECT_EQ(&base, got->GetBase());

  // A second Get is answered from the cache: the bucket is not asked again.
  KoObject* again = nullptr;
  ASSERT_EQ(0, get(ref, again));
  EXPECT_EQ(out, again);
  EXPECT_EQ(1, count("get"));
}

TEST_F(KoMgrTest, GraphWithCycleStoresEachObjectOnceAndLoadsLinked) {
  SampleC& a = make<SampleC>(1, 10, "a");
  SampleC& b = make<SampleC>(2, 20, "b");
  a.ptr = &b;
  b.ptr = &a;
  ASSERT_EQ(0, mgr().Store(&a, KoDM_ALL));
  EXPECT_EQ(2, count("store"));
  EXPECT_EQ(0u, mgr().PendingCount());
  ASSERT_TRUE(b.HasObjId());
  // One storage transaction holds the graph.
  EXPECT_EQ(1, base.storage->begins);
  EXPECT_EQ(1, base.storage->commits);

  const KoRef refA = a.GetRef();
  evict(a);
  evict(b);
  KoObject* out = nullptr;
  ASSERT_EQ(0, get(refA, out));
  auto* la = dynamic_cast<SampleC*>(out);
  ASSERT_NE(nullptr, la);
  auto* lb = dynamic_cast<SampleC*>(la->ptr);
  ASSERT_NE(nullptr, lb);
  loaded.push_back(lb);
  EXPECT_EQ(20, lb->l);
  // The cycle closes on the instance already in memory.
  EXPECT_EQ(la, lb->ptr);
  EXPECT_EQ(2, count("get"));
}

TEST_F(KoMgrTest, FailureOfAReachedObjectUndoesTheWholeGraph) {
  SampleC& a = make<SampleC>(1, 10, "a");
  SampleC& b = make<SampleC>(2, 20, "b");
  a.ptr = &b;
  KoBucket* bucket = nullptr;
  ASSERT_EQ(0, mgr().GetBucket(SampleC::classId, bucket, 1));
  // b reaches the bucket first, since a's record names it.
  base.manager->BucketOf(kSampleC)->storeAnswers = {-2025};
  EXPECT_EQ(-2025, mgr().Store(&a, KoDM_ALL));
  EXPECT_EQ(1, count("store"));
  EXPECT_EQ(1, base.storage->begins);
  EXPECT_EQ(1, base.storage->aborts);
  EXPECT_EQ(0, base.storage->commits);
  EXPECT_EQ(0u, a.GetObjId().B);
  EXPECT_EQ(0u, mgr().PendingCount());
}

TEST_F(KoMgrTest, FailedLoadTakesTheObjectsItLoadedWithIt) {
  SampleC& a = make<SampleC>(1, 10, "a");
  SampleC& b = make<SampleC>(2, 20, "b");
  a.ptr = &b;
  b.ptr = &a;
  a.longs.values = {0x5A5A5A5A};
  ASSERT_EQ(0, mgr().Store(&a, KoDM_ALL));
  const KoRef refA = a.GetRef();
  const KoRef refB = b.GetRef();
  evict(a);
  evict(b);
  // a's set of longs, read after its pointer, claims more elements than the record holds: b is
  // loaded (and points back at a) before a fails.
  std::string& bytes = base.manager->records[{refA.objId.H, refA.objId.L}].bytes;
  size_t at = bytes.rfind(std::string(4, '\x5A'));
  ASSERT_NE(std::string::npos, at);
  ASSERT_GE(at, 4u);
  bytes[at - 4] = '\x7F';
  KoObject* out = nullptr;
  EXPECT_GT(0, get(refA, out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(2, count("get"));
  // Neither instance is left: b would point at the deleted a.
  KoObject* cached = nullptr;
  EXPECT_EQ(0, mgr().FindObject(refA.objId, cached));
  EXPECT_EQ(0, mgr().FindObject(refB.objId, cached));
  EXPECT_EQ(0u, mgr().CachedCount());
}

TEST_F(KoMgrTest, ReferenceNamingTheBaseClassLoadsTheDerivedObject) {
  SampleD& d = make<SampleD>(3, 30, "d");
  d.note = "derived";
  ASSERT_EQ(0, mgr().Store(&d, KoDM_OBJECT));
  evict(d);

  // Asked as a C: the C bucket corrects the class and the load runs again with D.
  KoRef asC(d.GetObjId(), 0, SampleC::classId);
  KoObject* out = nullptr;
  bool cached = mgr().FindObject(asC.objId, out) == 1;
  ASSERT_FALSE(cached);
  ASSERT_EQ(0, mgr().Get(out, asC, &base, nullptr, nullptr));
  loaded.push_back(out);
  auto* got = dynamic_cast<SampleD*>(out);
  ASSERT_NE(nullptr, got);
  EXPECT_STREQ("derived", got->note.StrGet());
  EXPECT_EQ(kSampleD, asC.classId.classNumber);
  ASSERT_EQ(3, int(log().size()));
  EXPECT_EQ(kSampleC, log()[1].ref.classId.classNumber);
  EXPECT_EQ(kSampleD, log()[2].ref.classId.classNumber);
}

TEST_F(KoMgrTest, RecordOfAnotherClassIsNotReadWithTheWrongLayout) {
  SampleD& d = make<SampleD>(3, 30, "d");
  ASSERT_EQ(0, mgr().Store(&d, KoDM_OBJECT));
  evict(d);
  // A bucket that does not check the class: the record's header does, and the load retries.
  base.manager->BucketOf(kSampleD)->checkClass = false;
  KoBucket* bucket = nullptr;
  ASSERT_EQ(0, mgr().GetBucket(SampleC::classId, bucket, 1));
  base.manager->BucketOf(kSampleC)->checkClass = false;
  KoObject* out = nullptr;
  ASSERT_EQ(0, get(KoRef(d.GetObjId(), 0, SampleC::classId), out));
  EXPECT_NE(nullptr, dynamic_cast<SampleD*>(out));
}

TEST_F(KoMgrTest, WrongClassAnswerWithoutCorrectionEndsTheRetry) {
  SampleC& c = make<SampleC>(1, 1, "c");
  ASSERT_EQ(0, mgr().Store(&c, KoDM_OBJECT));
  evict(c);
  base.manager->BucketOf(kSampleC)->getAnswers = {kKoMgrWrongClass, kKoMgrWrongClass, kKoMgrWrongClass};
  KoObject* out = nullptr;
  EXPECT_EQ(kKoMgrWrongClass, get(c.GetRef(), out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(1, count("get"));
  EXPECT_EQ(0u, mgr().CachedCount());
}

// What a store answers for what the bucket answered, and what is left behind.
TEST_F(KoMgrTest, BucketStoreAnswers) {
  struct Case {
    int bucketAnswer;
    int expected;
  };
  const Case cases[] = {
      {0, 0},
      {1, 0},  // a positive status of the bucket is success
      // Nothing was written: the object is not stored.
      {kKoMgrDescriptorNew, kKoMgrNotStored},
      {-2025, -2025},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.bucketAnswer);
    SampleC& c = make<SampleC>(1, 1, "c");
    KoBucket* bucket = nullptr;
    ASSERT_EQ(0, mgr().GetBucket(SampleC::classId, bucket, 1));
    base.manager->BucketOf(kSampleC)->storeAnswers = {t.bucketAnswer};
    int commits = base.storage->commits;
    int aborts = base.storage->aborts;
    EXPECT_EQ(t.expected, mgr().Store(&c, KoDM_OBJECT));
    bool stored = t.expected == 0;
    EXPECT_EQ(commits + (stored ? 1 : 0), base.storage->commits);
    EXPECT_EQ(aborts + (stored ? 0 : 1), base.storage->aborts);
    EXPECT_EQ(0u, mgr().PendingCount());
    evict(c);
  }
}

TEST_F(KoMgrTest, StoreRefusals) {
  SampleC& c = make<SampleC>(1, 1, "c");
  {
    // A description that is not prepared: nothing reaches a bucket and the pending list is
    // empty again.
    SampleDict fresh;
    base.manager->SetDictionary(&fresh.dict);
    KoNoPrepareScope noPrepare(&fresh.dict);
    EXPECT_EQ(kKoMgrIncomplete, mgr().Store(&c, KoDM_OBJECT));
    EXPECT_EQ(0u, mgr().PendingCount());
    EXPECT_EQ(0, base.manager->bucketsMade);
  }
  base.manager->SetDictionary(nullptr);
  EXPECT_EQ(kKoMgrNoDictionary, mgr().Store(&c, KoDM_OBJECT));
  base.manager->SetDictionary(&dict.dict);
  base.manager->createAnswer = -1;
  EXPECT_EQ(kErrBucketNotFound, mgr().Store(&c, KoDM_OBJECT));
  EXPECT_EQ(0u, mgr().PendingCount());
  EXPECT_EQ(0, count("store"));
  EXPECT_EQ(0, base.storage->begins);
  EXPECT_EQ(kKoMgrInvalidObject, mgr().Store(nullptr, KoDM_OBJECT));
}

TEST_F(KoMgrTest, FailedStorageCommitIsMappedAndAnswered) {
  SampleC& c = make<SampleC>(1, 1, "c");
  base.storage->commitAnswer = -2018;
  EXPECT_EQ(base.MapError(-2018), mgr().Store(&c, KoDM_OBJECT));
  EXPECT_EQ(-2018, base.LastError());
}

TEST_F(KoMgrTest, StoreInsideApplicationTransactionRunsInItsOwnLevel) {
  SampleC& a = make<SampleC>(1, 10, "a");
  SampleC& b = make<SampleC>(2, 20, "b");
  a.ptr = &b;
  ASSERT_EQ(1, base.Transaction()->Begin());
  ASSERT_EQ(0, mgr().Store(&a, KoDM_ALL));
  // The outermost object began level 2; the object it reached stored inside that level too.
  ASSERT_EQ(2, count("store"));
  for (const FakeMgrCall& call : log()) EXPECT_EQ(2, call.level);
  EXPECT_EQ(1, base.Transaction()->Level());

  // A failing store leaves the enclosing level open.
  base.manager->BucketOf(kSampleC)->storeAnswers = {-2025};
  EXPECT_EQ(-2025, mgr().Store(&a, KoDM_OBJECT));
  EXPECT_EQ(1, base.Transaction()->Level());
  EXPECT_EQ(0, base.Transaction()->Abort());
}

TEST_F(KoMgrTest, DeleteThroughTheBucket) {
  SampleC& c = make<SampleC>(1, 1, "c");
  ASSERT_EQ(0, mgr().Store(&c, KoDM_OBJECT));
  KoRef ref = c.GetRef();
  ASSERT_NE(0u, ref.objId.B);
  ASSERT_EQ(0, mgr().DeleteObject(&c, KoDM_OBJECT));
  EXPECT_EQ(1, count("delete"));
  // The object stays cached with its identity but without a block.
  EXPECT_EQ(0u, c.GetObjId().B);
  KoObject* cached = nullptr;
  EXPECT_EQ(1, mgr().FindObject(ref.objId, cached));

  // Deleting again answers the bucket's -2017; an uncached object is deleted by reference.
  EXPECT_EQ(kKoMgrNotStored, mgr().Delete(ref, KoDM_OBJECT, &base));
  SampleC& other = make<SampleC>(2, 2, "o");
  ASSERT_EQ(0, mgr().Store(&other, KoDM_OBJECT));
  KoRef otherRef = other.GetRef();
  evict(other);
  ASSERT_EQ(0, mgr().Delete(otherRef, KoDM_OBJECT, &base));
  KoObject* out = nullptr;
  EXPECT_EQ(kKoMgrNotStored, get(otherRef, out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0, base.storage->nesting());
}

TEST_F(KoMgrTest, RefreshReloadsOnlyCachedObjects) {
  SampleC& c = make<SampleC>(1, 10, "c");
  ASSERT_EQ(0, mgr().Store(&c, KoDM_OBJECT));
  c.l = 99;
  KoRef ref = c.GetRef();
  ASSERT_EQ(0, mgr().Refresh(ref));
  EXPECT_EQ(10, c.l);

  KoRef unknown(KoObjId(0, 777, 0), 0, SampleC::classId);
  size_t calls = log().size();
  EXPECT_EQ(0, mgr().Refresh(unknown));
  EXPECT_EQ(calls, log().size());
  KoObject* none = nullptr;
  EXPECT_EQ(0, mgr().FindObject(unknown.objId, none));
}

TEST_F(KoMgrTest, ArrayLoadTellsTheBucketWhatIsToCome) {
  std::vector<KoRef> refs;
  for (int i = 0; i < 3; ++i) {
    SampleC& c = make<SampleC>(static_cast<int16_t>(i), i * 100, "x");
    ASSERT_EQ(0, mgr().Store(&c, KoDM_OBJECT));
    refs.push_back(c.GetRef());
    evict(c);
  }
  log().clear();
  KoObject* out[3] = {};
  ASSERT_EQ(0, mgr().GetArray(&base, 3, refs.data(), out, nullptr, nullptr, nullptr));
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(nullptr, out[i]);
    loaded.push_back(out[i]);
    EXPECT_EQ(i * 100, static_cast<SampleC*>(out[i])->l);
  }
  // Only the first load reads ahead: told again with every later load, the bucket would read each
  // record once for every earlier one.
  ASSERT_EQ(3u, log().size());
  EXPECT_EQ(2, log()[0].ahead);
  EXPECT_EQ(0, log()[1].ahead);
  EXPECT_EQ(0, log()[2].ahead);
  // An array whose first object is in memory reads ahead with the first load it makes.
  evict(*static_cast<SampleC*>(out[1]));
  evict(*static_cast<SampleC*>(out[2]));
  log().clear();
  KoObject* again[3] = {};
  ASSERT_EQ(0, mgr().GetArray(&base, 3, refs.data(), again, nullptr, nullptr, nullptr));
  ASSERT_EQ(2u, log().size());
  EXPECT_EQ(1, log()[0].ahead);
  EXPECT_EQ(0, log()[1].ahead);
  EXPECT_EQ(out[0], again[0]);
  for (KoObject* object : {again[1], again[2]}) {
    ASSERT_NE(nullptr, object);
    loaded.push_back(object);
  }
  // The first error ends the array.
  KoRef missing[2] = {KoRef(KoObjId(0, 900, 0), 0, SampleC::classId), refs[0]};
  KoObject* none[2] = {};
  EXPECT_EQ(kKoMgrNotStored, mgr().GetArray(&base, 2, missing, none, nullptr, nullptr, nullptr));
  EXPECT_EQ(nullptr, none[1]);
}

TEST_F(KoMgrTest, CachedObjectIsLockedThroughTheManager) {
  SampleC& c = make<SampleC>(1, 1, "c");
  ASSERT_EQ(0, mgr().Store(&c, KoDM_OBJECT));
  KoLockSpec lock;
  KoObject* out = nullptr;
  base.manager->lockAnswer = -2040;
  EXPECT_EQ(-2040, get(c.GetRef(), out, &lock));
  EXPECT_EQ(&c, out);
  EXPECT_EQ(1, base.manager->locks);
  // A watch of a cached object goes to the manager as well; the lock still runs.
  KoWatchSpec watch;
  KoRef ref = c.GetRef();
  EXPECT_EQ(-2040, mgr().Get(out, ref, &base, &lock, &watch));
  EXPECT_EQ(1, base.manager->watches);
  EXPECT_EQ(2, base.manager->locks);
  EXPECT_EQ(0, count("get"));
}

TEST_F(KoMgrTest, PropertyFlagsAndVersionsTravelWithTheRecord) {
  SampleC& c = make<SampleC>(1, 1, "c");
  KoMgrEntry* entry = nullptr;
  ASSERT_EQ(0, mgr().RegisterObject(&c, entry));
  entry->properties = kKoPropertyCheckOut;
  ASSERT_EQ(0, mgr().Store(&c, KoDM_OBJECT));
  EXPECT_EQ(1, mgr().IsCheckedOut(&c));
  KoRef ref = c.GetRef();
  evict(c);
  EXPECT_EQ(0, mgr().IsCheckedOut(&c));
  KoObject* out = nullptr;
  ASSERT_EQ(0, get(ref, out));
  EXPECT_EQ(1, mgr().IsCheckedOut(out));

  // A record of a class version the dictionary does not hold is refused, and no instance is
  // left behind.
  SampleC& old = make<SampleC>(2, 2, "old");
  ASSERT_EQ(0, mgr().Store(&old, KoDM_OBJECT));
  KoRef oldRef = old.GetRef();
  evict(old);
  std::string& bytes = base.manager->records[{oldRef.objId.H, oldRef.objId.L}].bytes;
  bytes[8] = 1;  // class version, little-endian u16 at offset 8 of the header
  size_t cached = mgr().CachedCount();
  KoObject* none = nullptr;
  EXPECT_EQ(kKoMgrConversionFailed, get(oldRef, none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(cached, mgr().CachedCount());
}

// A record written under another version of the class that the dictionary holds is converted
// into the current layout as it loads: members are matched by name, so a member the other
// version names differently gets its initial value. Stored again, it is written as current.
TEST_F(KoMgrTest, RecordOfAnotherVersionConvertsOnLoad) {
  const KoStaticMember s{&KoTypeMemberFactory, "s", 1, 1, 1, 0, nullptr, 1, 1};
  const KoStaticMember other{&KoTypeMemberFactory, "l_before", 1, 1, 1, 0, nullptr, 2, 1};
  const KoStaticMember name{&KoTypeMemberFactory, "name", 1, 1, 1, 0, nullptr, 11, 1};
  const KoStaticMember ptr{&KoPersClassMemberFactory, "ptr", 2, 1, 1, 0x8, "C", 100, 1};
  const KoStaticMember lazy{&KoOnDemandMemberFactory, "lazy", 1, 1, 1, 0, "COnDemand", 100, 1};
  const KoStaticMember longs{&KoContainerMemberFactory, "longs", 1, 1, 1, 0, "longCSet", 100, 1};
  const KoStaticMember* const members[] = {&s, &other, &name, &ptr, &lazy, &longs};
  KoClassId versionOne(kSampleC, 1);
  const KoStaticSystemClass sOne{&KoMetaPersClassFactory, nullptr, nullptr, 0, &versionOne, "C", 1, 1, 6,
                                 members, {1, "KoObject"}};
  KoPtr2SurrTuple* noTuple = nullptr;
  auto* one = new KoMetaPersClass(&dict.dict, nullptr, noTuple);
  ASSERT_EQ(0, one->ReadStaticDesc(&sOne));
  // The other version is the older one: the compiled class stays the newest.
  dict.c->ctime = KoDateTime(2026, 1, 1, 0, 0, 0);
  one->ctime = KoDateTime(2020, 1, 1, 0, 0, 0);
  ASSERT_EQ(0, dict.dict.AddClass(one));

  SampleC& target = make<SampleC>(9, 9, "target");
  SampleC& c = make<SampleC>(7, 0x0A0B0C0D, "seven");
  c.ptr = &target;
  ASSERT_EQ(0, mgr().Store(&c, KoDM_ALL));
  c.ptr = nullptr;
  KoRef ref = c.GetRef();
  evict(c);
  std::string& bytes = base.manager->records[{ref.objId.H, ref.objId.L}].bytes;
  bytes[8] = 1;  // class version, little-endian u16 at offset 8 of the header
  KoObject* out = nullptr;
  ASSERT_EQ(0, get(ref, out));
  auto* loaded = dynamic_cast<SampleC*>(out);
  ASSERT_NE(nullptr, loaded);
  EXPECT_EQ(7, loaded->s);
  EXPECT_EQ(0, loaded->l);
  EXPECT_STREQ("seven", loaded->name.StrGet());
  EXPECT_EQ(&target, loaded->ptr);
  loaded->l = 5;
  ASSERT_EQ(0, mgr().Store(loaded, KoDM_OBJECT));
  EXPECT_EQ(0, bytes[8]);
}

TEST_F(KoMgrTest, RegistrationGuardsIdentity) {
  SampleC& c = make<SampleC>(1, 1, "c");
  KoMgrEntry* entry = nullptr;
  ASSERT_EQ(0, mgr().RegisterObject(&c, entry));
  ASSERT_TRUE(c.HasObjId());
  EXPECT_EQ(kKoUnknownVersion, entry->classVersion);
  // Another instance claiming the same id is refused; releasing it leaves c's entry.
  SampleC& twin = make<SampleC>(1, 1, "twin");
  twin.SetObjId(c.GetObjId());
  EXPECT_EQ(kKoMgrInvalidObject, mgr().RegisterObject(&twin, entry));
  mgr().UnregisterObject(&twin);
  KoObject* found = nullptr;
  EXPECT_EQ(1, mgr().FindObject(c.GetObjId(), found));
  EXPECT_EQ(&c, found);
  mgr().ClearDescriptions();
  KoMgrEntry* after = nullptr;
  mgr().FindObject(c.GetObjId(), found, &after);
  EXPECT_EQ(nullptr, after->description);
}

TEST_F(KoMgrTest, CloseAllClosesEveryBucketAndAnswersTheLastFailure) {
  KoBucket* bucket = nullptr;
  ASSERT_EQ(0, mgr().GetBucket(SampleC::classId, bucket, 1));
  ASSERT_EQ(0, mgr().GetBucket(SampleD::classId, bucket, 1));
  EXPECT_EQ(0, mgr().GetBucket(SampleD::classId, bucket, 0));
  EXPECT_EQ(2, base.manager->bucketsMade);
  base.manager->BucketOf(kSampleC)->closeAnswer = -7;
  EXPECT_EQ(-7, mgr().CloseAll());
  EXPECT_EQ(kErrBucketNotFound, mgr().GetBucket(SampleC::classId, bucket, 0));
  EXPECT_EQ(nullptr, bucket);
}

}  // namespace
