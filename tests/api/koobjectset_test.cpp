// The object-set base that extents and the stored sets share: the answers of a set without a
// store, default requests, and the whole-set words of a set without elements.
#include "kocore/koobjectset.h"

#include <gtest/gtest.h>

#include "kocore/koondemand.h"
#include "support/fakedict.h"
#include "support/fakemgr.h"

namespace {

// Adds only the two class answers and inherits the constructors, so the results below come from
// KoObjectSet itself.
class PlainSet : public KoObjectSet {
 public:
  using KoObjectSet::KoObjectSet;
  KoClassId GetClassId() const override { return KoClassId(kSampleC, 0); }
  KoClassId GetDescId() const override { return KoClassId(kSampleC, 0); }
};

TEST(KoObjectSet, SetsWithoutAStoreRefuseAndStoredKindsAnswerFromTheirStore) {
  struct Case {
    KoSetType type;
    int answer;  // of every element operation on an empty, unbound set
  };
  for (Case c : {Case{KoST_NONE, KoSET_NO_STORE}, Case{KoST_ALLSET, KoSET_NO_STORE}, Case{KoST_CSET, KoSET_END},
                 Case{KoST_LSET, KoSET_END}, Case{KoST_HSET, KoSET_END}}) {
    SCOPED_TRACE(c.type);
    PlainSet set(KoAM_POINTER, c.type);
    // Derived from the expected answer, it selects the result where the kinds with a store do not
    // answer KoSET_END. With no elements and no base, Append lacks a base, Clear succeeds and Find
    // finds nothing.
    const bool stored = c.answer == KoSET_END;
    // A non-null value that is never dereferenced here. It shows that a failing Get sets the
    // caller's pointer to null instead of leaving it as it was.
    KoObject* object = reinterpret_cast<KoObject*>(1);
    KoOnDemand ref;
    EXPECT_EQ(c.answer, set.Get(object, 0, KoSM_START));
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(c.answer, set.Get(ref, 0, KoSM_START));
    EXPECT_EQ(c.answer, set.Seek(0, KoSM_START));
    EXPECT_EQ(stored ? KoSET_NO_BASE : KoSET_NO_STORE, set.Append(ref));
    EXPECT_EQ(c.answer, set.Delete());
    EXPECT_EQ(stored ? 0 : KoSET_NO_STORE, set.Clear());
    EXPECT_EQ(stored ? KoSET_NOT_FOUND : KoSET_NO_STORE, set.Find(KoObjId(0, 1, 0)));
    EXPECT_EQ(0, set.GetNum());
    EXPECT_EQ(stored ? 0 : KoSET_NOT_IMPLEMENTED, set.GetCurrentPos());
    EXPECT_EQ(KoSET_NOT_IMPLEMENTED, set.SetReadAhead(4));
    // The cast picks the overload for object pointers. Giving back null answers 0, with or without
    // a store.
    EXPECT_EQ(0, set.Unget(static_cast<KoObject*>(nullptr), nullptr, nullptr));
    EXPECT_EQ(c.type, set.GetSetType());
  }
}

TEST(KoObjectSet, DefaultsAreOwnedCopiesAndTheWatchDefaultHasNoTarget) {
  SampleDict dict;
  kolutest::FakeMgrBase base(&dict.dict);
  PlainSet set(KoAM_POINTER, KoST_NONE, &base);
  EXPECT_EQ(nullptr, set.GetDefaultLock());
  KoLockSpec baseLock(KoLM_SHARED, KoDM_OBJECT);
  // The set already exists at this point, so its answer below shows that the base's default is
  // looked up when asked for, not taken at construction.
  base.SetDefaultLock(&baseLock);
  ASSERT_NE(nullptr, set.GetDefaultLock());
  EXPECT_EQ(KoLM_SHARED, set.GetDefaultLock()->mode);
  {
    // This request ends with the block, so the reads after it work only if the set made a copy.
    KoLockSpec own(KoLM_UPDATE, KoDM_DIRECT);
    set.SetDefaultLock(&own);
  }
  EXPECT_EQ(KoLM_UPDATE, set.GetDefaultLock()->mode);
  EXPECT_EQ(KoDM_DIRECT, set.GetDefaultLock()->depth);
  KoWatchSpec watch(KoWM_DELETE, KoDM_OBJECT);
  watch.target = 77;
  set.SetDefaultWatch(&watch);
  // The copy drops the target: 77 went in and 0 comes out, while the caller's own request is not
  // checked.
  EXPECT_EQ(0u, set.GetDefaultWatch()->target);
  // Null removes the set's own default, so the answer goes from KoLM_UPDATE back to the
  // KoLM_SHARED of the base.
  set.SetDefaultLock(nullptr);
  EXPECT_EQ(KoLM_SHARED, set.GetDefaultLock()->mode);
}

TEST(KoObjectSet, WholeSetWordsOfASetWithoutElements) {
  PlainSet unbound(KoAM_POINTER, KoST_NONE);
  KoLockSpec lock(KoLM_SHARED, KoDM_OBJECT);
  EXPECT_EQ(KoSET_NO_BASE, unbound.Lock(&lock));
  SampleDict dict;
  kolutest::FakeMgrBase base(&dict.dict);
  PlainSet set(KoAM_POINTER, KoST_NONE, &base);
  EXPECT_EQ(KoSET_NO_SPEC, set.Lock(nullptr));
  EXPECT_EQ(0, set.Lock(&lock));
  // The set remembers the lock even though it has no element to carry it. A repeated request is
  // refused, and one Unlock is enough to release it.
  EXPECT_EQ(KoSET_LOCKED, set.Lock(&lock));
  EXPECT_EQ(0, set.Unlock(&lock));
  EXPECT_EQ(KoSET_NOT_LOCKED, set.Unlock(&lock));
  // Watches keep the same pairing as locks, with answers of their own for a repeated request and
  // for one that is not held.
  KoWatchSpec watch(KoWM_STORE, KoDM_OBJECT);
  EXPECT_EQ(0, set.Watch(&watch));
  EXPECT_EQ(KoSET_WATCHED, set.Watch(&watch));
  EXPECT_EQ(0, set.UnsetWatch(&watch));
  EXPECT_EQ(KoSET_NOT_WATCHED, set.UnsetWatch(&watch));
  // An empty set with a store behaves the same way: there is no element that could refuse, so both
  // calls succeed.
  PlainSet stored(KoAM_POINTER, KoST_CSET, &base);
  EXPECT_EQ(0, stored.Lock(&lock));
  EXPECT_EQ(0, stored.Unlock(&lock));
}

}  // namespace
