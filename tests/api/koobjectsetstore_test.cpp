// Object sets with an element store: links of the elements, default requests on reads, the
// whole-set locks and watches that follow every element and roll back when one element refuses,
// and the class check of a type-safe base. Another client's locks are played by a database
// manager that keeps a lock table and refuses the objects it is told another client holds.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kocore/koobjectset.h"
#include "kocore/koondemand.h"
#include "support/fakedict.h"
#include "support/fakelocktable.h"
#include "support/fakemgr.h"

namespace {

using kolutest::kLockRefused;
using kolutest::kWatchRefused;
using kolutest::LockTableManager;
using kolutest::makeLockTable;

// A base whose configuration turned "BeTypeSafe" on.
class TypeSafeBase : public kolutest::FakeMgrBase {
 public:
  explicit TypeSafeBase(KoClassDict* dictionary) : FakeMgrBase(dictionary, 4, makeLockTable) { typeSafe_ = 1; }
};

class SetOf : public KoObjectSet {
 public:
  SetOf(KoSetType type, KoBase* base, uint16_t item = kSampleC) : KoObjectSet(KoAM_POINTER, type, base, 0), item_(item) {}
  KoClassId GetClassId() const override { return KoClassId(item_, 0); }
  KoClassId GetDescId() const override { return KoClassId(item_, 0); }

 private:
  uint16_t item_;
};

// The links an object holds now.
int links(KoObject* object) {
  const int n = object->Remember() - 1;
  object->Forget();
  return n;
}

class ObjectSetStore : public ::testing::TestWithParam<KoSetType> {
 protected:
  ObjectSetStore() : base(&dict.dict, 4, makeLockTable) {}
  ~ObjectSetStore() override {
    for (KoObject* object : made) object->Forget();
  }
  LockTableManager& table() { return *static_cast<LockTableManager*>(base.manager); }
  template <class T = SampleC>
  T* make() {
    T* object = new T();
    EXPECT_EQ(0, object->Assign(&base));
    made.push_back(object);
    return object;
  }

  SampleDict dict;
  kolutest::FakeMgrBase base;
  std::vector<KoObject*> made;
};

TEST_P(ObjectSetStore, ElementsHoldOneLinkEachAndGiveItBack) {
  KoObject* a = make();
  KoObject* b = make();
  KoObject* c = make();
  {
    SetOf set(GetParam(), &base);
    ASSERT_EQ(0, set.Append(a, 0));
    ASSERT_EQ(0, set.Append(c, 0));
    ASSERT_EQ(0, set.Seek(1, KoSM_START));
    ASSERT_EQ(0, set.Insert(b, 0));
    EXPECT_EQ(3, set.GetNum());
    EXPECT_EQ(2, links(a));
    // Position 0 relative to the current element reads it without moving.
    KoObject* got = nullptr;
    ASSERT_EQ(0, set.Get(got, 0, KoSM_CURRENT));
    EXPECT_EQ(b, got);
    EXPECT_EQ(1, set.GetCurrentPos());
    EXPECT_EQ(3, links(b));
    EXPECT_EQ(2, set.Unget(got, nullptr, nullptr));
    std::vector<KoObject*> order;
    for (int32_t i = 0; set.Get(got, i, KoSM_START) == 0; ++i) {
      order.push_back(got);
      set.Unget(got, nullptr, nullptr);
    }
    EXPECT_EQ((std::vector<KoObject*>{a, b, c}), order);
    EXPECT_EQ(KoSET_END, set.Get(got, 1, KoSM_CURRENT));
    EXPECT_EQ(nullptr, got);
    // Find positions on the element.
    EXPECT_EQ(0, set.Find(c));
    EXPECT_EQ(2, set.GetCurrentPos());
    // Put replaces the current element: c leaves with its link, a comes in a second time.
    ASSERT_EQ(0, set.Put(a, 0));
    EXPECT_EQ(1, links(c));
    EXPECT_EQ(3, links(a));
    ASSERT_EQ(0, set.Seek(0, KoSM_START));
    ASSERT_EQ(0, set.Delete());
    EXPECT_EQ(2, links(a));
    EXPECT_EQ(2, set.GetNum());
    EXPECT_EQ(KoSET_NOT_FOUND, set.Find(c));
  }
  // The destructor clears the set.
  EXPECT_EQ(1, links(a));
  EXPECT_EQ(1, links(b));
}

TEST_P(ObjectSetStore, ReadsTakeTheDefaultLockAndUngetGivesItBack) {
  KoObject* a = make();
  SetOf set(GetParam(), &base);
  ASSERT_EQ(0, set.Append(a, 0));
  KoLockSpec shared(KoLM_SHARED, KoDM_OBJECT);
  set.SetDefaultLock(&shared);
  KoObject* got = nullptr;
  ASSERT_EQ(0, set.Get(got, 0, KoSM_START));
  EXPECT_TRUE(table().Locked(a, KoLM_SHARED));
  ASSERT_EQ(1 + 1, set.Unget(got, nullptr, nullptr));
  EXPECT_FALSE(table().Locked(a, KoLM_SHARED));
  // A lock given with the read wins over the default; KoLM_NONE takes none.
  KoLockSpec none(KoLM_NONE, KoDM_OBJECT);
  ASSERT_EQ(0, set.Get(got, 0, KoSM_START, &none));
  EXPECT_TRUE(table().locked.empty());
  set.Unget(got, &none, nullptr);
  // A refused lock hands out nothing and keeps no link.
  table().otherClient.insert(a->GetObjId().L);
  EXPECT_EQ(kLockRefused, set.Get(got, 0, KoSM_START));
  EXPECT_EQ(nullptr, got);
  EXPECT_EQ(2, links(a));
  // A refused watch gives back the lock just taken.
  table().otherClient.clear();
  table().refuseWatch.insert(a->GetObjId().L);
  KoWatchSpec watch(KoWM_STORE, KoDM_OBJECT);
  EXPECT_EQ(kWatchRefused, set.Get(got, 0, KoSM_START, nullptr, &watch));
  EXPECT_TRUE(table().locked.empty());
}

TEST_P(ObjectSetStore, AWholeSetLockFollowsTheElementsAndRollsBackWhenOneRefuses) {
  KoObject* a = make();
  KoObject* b = make();
  KoObject* c = make();
  SetOf set(GetParam(), &base);
  for (KoObject* object : {a, b, c}) ASSERT_EQ(0, set.Append(object, 0));
  KoLockSpec update(KoLM_UPDATE, KoDM_OBJECT);
  // Another client holds the third element: the first two are unlocked again, the set holds nothing.
  table().otherClient.insert(c->GetObjId().L);
  EXPECT_EQ(kLockRefused, set.Lock(&update));
  EXPECT_TRUE(table().locked.empty());
  EXPECT_EQ(KoSET_NOT_LOCKED, set.Unlock(&update));
  table().otherClient.clear();
  ASSERT_EQ(0, set.Lock(&update));
  EXPECT_EQ(KoSET_LOCKED, set.Lock(&update));
  for (KoObject* object : {a, b, c}) EXPECT_TRUE(table().Locked(object, KoLM_UPDATE));
  // An element added later receives the lock; one deleted loses it.
  KoObject* d = make();
  ASSERT_EQ(0, set.Append(d, 0));
  EXPECT_TRUE(table().Locked(d, KoLM_UPDATE));
  ASSERT_EQ(0, set.Seek(0, KoSM_START));
  ASSERT_EQ(0, set.Delete());
  EXPECT_FALSE(table().Locked(a, KoLM_UPDATE));
  // An element another client holds cannot come in; the set is unchanged.
  KoObject* e = make();
  table().otherClient.insert(e->GetObjId().L);
  EXPECT_EQ(kLockRefused, set.Append(e, 0));
  EXPECT_EQ(3, set.GetNum());
  EXPECT_EQ(1, links(e));
  // An unlock another element refuses is rolled back on the ones already unlocked.
  table().refuseUnlock.insert(d->GetObjId().L);
  EXPECT_EQ(kLockRefused, set.Unlock(&update));
  for (KoObject* object : {b, c, d}) EXPECT_TRUE(table().Locked(object, KoLM_UPDATE));
  table().refuseUnlock.clear();
  // An element unlocked on its own (it answers -2045) is passed over.
  ASSERT_EQ(0, c->Unlock(&update));
  ASSERT_EQ(0, set.Unlock(&update));
  EXPECT_TRUE(table().locked.empty());
  EXPECT_EQ(KoSET_NOT_LOCKED, set.Unlock(&update));
}

TEST_P(ObjectSetStore, AWholeSetWatchRollsBackAndLeavesTheRegistryAsItWas) {
  KoObject* a = make();
  KoObject* b = make();
  SetOf set(GetParam(), &base);
  ASSERT_EQ(0, set.Append(a, 0));
  ASSERT_EQ(0, set.Append(b, 0));
  KoWatchSpec watch(KoWM_DELETE, KoDM_OBJECT);
  table().refuseWatch.insert(b->GetObjId().L);
  EXPECT_EQ(kWatchRefused, set.Watch(&watch));
  EXPECT_TRUE(table().watched.empty());
  EXPECT_EQ(KoSET_NOT_WATCHED, set.UnsetWatch(&watch));
  table().refuseWatch.clear();
  ASSERT_EQ(0, set.Watch(&watch));
  EXPECT_EQ(2u, table().watched.size());
  KoObject* c = make();
  ASSERT_EQ(0, set.Append(c, 0));
  EXPECT_EQ(3u, table().watched.size());
  ASSERT_EQ(0, set.UnsetWatch(&watch));
  EXPECT_TRUE(table().watched.empty());
}

TEST_P(ObjectSetStore, ClearGivesBackEveryLinkAndRequestAndKeepsTheWords) {
  std::vector<KoObject*> objects;
  SetOf set(GetParam(), &base);
  KoLockSpec shared(KoLM_SHARED, KoDM_OBJECT);
  ASSERT_EQ(0, set.Lock(&shared));
  for (int i = 0; i < 20; ++i) {
    objects.push_back(make());
    ASSERT_EQ(0, set.Append(objects.back(), 0));
  }
  EXPECT_EQ(20u, table().locked.size());
  ASSERT_EQ(0, set.Clear());
  EXPECT_EQ(0, set.GetNum());
  EXPECT_TRUE(table().locked.empty());
  for (KoObject* object : objects) EXPECT_EQ(1, links(object));
  // The lock word stays: the next element is locked too.
  ASSERT_EQ(0, set.Append(objects[0], 0));
  EXPECT_TRUE(table().Locked(objects[0], KoLM_SHARED));
}

INSTANTIATE_TEST_SUITE_P(Stores, ObjectSetStore, ::testing::Values(KoST_CSET, KoST_LSET, KoST_HSET));

TEST(ObjectSetClassCheck, ATypeSafeBaseRefusesElementsOfAnotherClass) {
  SampleDict dict;
  TypeSafeBase base(&dict.dict);
  auto* c = new SampleC();
  auto* d = new SampleD();
  ASSERT_EQ(0, c->Assign(&base));
  ASSERT_EQ(0, d->Assign(&base));
  {
    SetOf ofD(KoST_CSET, &base, kSampleD);
    EXPECT_EQ(KoSET_WRONG_CLASS, ofD.Append(c, 0));
    EXPECT_EQ(0, ofD.GetNum());
    EXPECT_EQ(1, links(c));
    EXPECT_EQ(0, ofD.Append(d, 0));
    EXPECT_EQ(KoSET_WRONG_CLASS, ofD.Put(c, 0));
    EXPECT_EQ(1, ofD.GetNum());
  }
  c->Forget();
  d->Forget();
}

}  // namespace
