// Persistent objects stored inside nested application transactions on a real database folder:
// what an aborted level stored is gone, on disk and in memory, whatever its inner levels
// committed, and what the outermost commit kept loads back after the folder is reopened.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kocore/kobase.h"
#include "kocore/koobject.h"
#include "object/kobucketlocal.h"
#include "object/komgr.h"
#include "support/objectbase.h"

namespace {

class ObjectNesting : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, db.Open(1)); }

  KoBase& base() { return db.Base(); }
  // Stores a new object at the current level; its reference.
  KoRef store(int32_t l) {
    SampleC& object = db.Make<SampleC>(1, l, "n");
    EXPECT_EQ(0, object.Store(KoDM_OBJECT));
    EXPECT_TRUE(object.IsAssigned());
    KoRef ref = object.GetRef();
    db.Forget(&object);
    return ref;
  }
  // The l of the object as loaded now, or the load's error.
  int load(const KoRef& ref, int32_t& l) {
    KoObject* out = nullptr;
    int rc = db.Load(ref, out);
    if (rc == 0) {
      l = static_cast<SampleC*>(out)->l;
      db.Forget(out);
    }
    return rc;
  }
  // The keys of C's object-id index.
  int32_t ids() {
    KoBucketLocal* bucket = db.Bucket(kSampleC);
    return bucket && bucket->HasIndex(0) ? bucket->GetNum(0) : -1;
  }

  kolutest::SampleDatabase db;
};

TEST_F(ObjectNesting, AbortedInnerLevelLeavesNothing) {
  ASSERT_EQ(1, base().BeginTransaction());
  KoRef outer = store(10);
  ASSERT_EQ(2, base().BeginTransaction());
  KoRef inner = store(20);
  int32_t l = 0;
  ASSERT_EQ(0, load(inner, l));
  EXPECT_EQ(20, l);
  ASSERT_EQ(1, base().AbortTransaction());
  EXPECT_EQ(kKoMgrNotStored, load(inner, l));
  ASSERT_EQ(0, load(outer, l));
  EXPECT_EQ(10, l);
  ASSERT_EQ(0, base().CommitTransaction());
  EXPECT_EQ(1, ids());

  ASSERT_EQ(0, db.Reopen());
  ASSERT_EQ(0, load(outer, l));
  EXPECT_EQ(10, l);
  EXPECT_EQ(kKoMgrNotStored, load(inner, l));
  EXPECT_EQ(1, ids());
}

TEST_F(ObjectNesting, InnerCommitThenOuterAbortLeavesNothing) {
  ASSERT_EQ(1, base().BeginTransaction());
  ASSERT_EQ(2, base().BeginTransaction());
  KoRef ref = store(30);
  ASSERT_EQ(1, base().CommitTransaction());
  int32_t l = 0;
  ASSERT_EQ(0, load(ref, l));
  EXPECT_EQ(30, l);
  ASSERT_EQ(0, base().AbortTransaction());
  EXPECT_EQ(kKoMgrNotStored, load(ref, l));
  EXPECT_EQ(0, ids());

  ASSERT_EQ(0, db.Reopen());
  EXPECT_EQ(kKoMgrNotStored, load(ref, l));
  EXPECT_EQ(0, ids());
}

TEST_F(ObjectNesting, DeleteInsideAnAbortedLevelKeepsTheObject) {
  KoRef ref = store(40);
  ASSERT_EQ(1, base().BeginTransaction());
  KoObject* out = nullptr;
  ASSERT_EQ(0, db.Load(ref, out));
  ASSERT_EQ(0, out->Delete(KoDM_OBJECT));
  EXPECT_EQ(0u, out->GetObjId().B);
  db.Forget(out);
  int32_t l = 0;
  EXPECT_EQ(kKoMgrNotStored, load(ref, l));
  ASSERT_EQ(0, base().AbortTransaction());
  ASSERT_EQ(0, load(ref, l));
  EXPECT_EQ(40, l);

  ASSERT_EQ(0, db.Reopen());
  ASSERT_EQ(0, load(ref, l));
  EXPECT_EQ(40, l);
  EXPECT_EQ(1, ids());
}

// The outermost commit places the objects its levels stored and gives each of their object-id
// entries (the class's and each base class's) the block in one pass; an object whose entry was in
// the file before (deleted and stored again in the transaction) loads back as stored too, and so
// do new objects stored again after later ones (the commit then places them out of id order).
TEST_F(ObjectNesting, OneCommitGivesEveryObjectIdEntryItsPlacedBlock) {
  KoRef again = store(7);
  ASSERT_GT(again.objId.B, 1u);
  struct Stored {
    KoRef ref;
    int32_t l;
    bool derived;
  };
  std::vector<Stored> stored;
  ASSERT_EQ(1, base().BeginTransaction());
  for (int32_t i = 0; i < 40; ++i) {
    const bool derived = i % 3 == 0;
    KoObject* object = derived ? static_cast<KoObject*>(&db.Make<SampleD>(1, 100 + i, "d"))
                               : static_cast<KoObject*>(&db.Make<SampleC>(1, 100 + i, "c"));
    ASSERT_EQ(0, object->Store(KoDM_OBJECT)) << i;
    stored.push_back({object->GetRef(), 100 + i, derived});
    db.Forget(object);
  }
  KoObject* out = nullptr;
  for (size_t at : {size_t(1), size_t(3), size_t(20)}) {
    ASSERT_EQ(0, db.Load(stored[at].ref, out)) << at;
    stored[at].l += 1000;
    static_cast<SampleC*>(out)->l = stored[at].l;
    ASSERT_EQ(0, out->Store(KoDM_OBJECT)) << at;
    db.Forget(out);
  }
  ASSERT_EQ(0, db.Load(again, out));
  ASSERT_EQ(0, out->Delete(KoDM_OBJECT));
  static_cast<SampleC*>(out)->l = 8;
  ASSERT_EQ(0, out->Store(KoDM_OBJECT));
  stored.push_back({out->GetRef(), 8, false});
  db.Forget(out);
  ASSERT_EQ(0, base().CommitTransaction());

  KoBucketLocal* c = db.Bucket(kSampleC);
  KoBucketLocal* d = db.Bucket(kSampleD);
  ASSERT_NE(nullptr, c);
  ASSERT_NE(nullptr, d);
  std::set<uint32_t> blocks;
  for (Stored& s : stored) {
    KoRef inC = s.ref;
    ASSERT_EQ(0, c->RefreshRef(inC)) << s.l;
    EXPECT_GT(inC.objId.B, 1u) << s.l;
    blocks.insert(inC.objId.B);
    if (s.derived) {
      KoRef inD = s.ref;
      ASSERT_EQ(0, d->RefreshRef(inD)) << s.l;
      EXPECT_EQ(inC.objId.B, inD.objId.B) << s.l;
    }
    s.ref.objId.B = inC.objId.B;
  }
  EXPECT_EQ(stored.size(), blocks.size());

  ASSERT_EQ(0, db.Reopen());
  for (const Stored& s : stored) {
    int32_t l = 0;
    ASSERT_EQ(0, load(s.ref, l)) << s.l;
    EXPECT_EQ(s.l, l);
  }
  EXPECT_EQ(int32_t(stored.size()), ids());
}

}  // namespace
