// The local bucket's data path end to end on a real folder, through the object manager and the
// library's own database parts: graphs of C and D objects stored, closed, reopened and loaded by
// reference; the object-id indexes of a class and its bases; deletes with depth; stores inside
// nested transactions; records found again through the object-id index; class correction;
// read-ahead; and a model of random stores, deletes and reloads.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "block/blkfile.h"
#include "data/kodatafile.h"
#include "kocore/kobasetransaction.h"
#include "kocore/kolockwatch.h"
#include "lock/kodesctab.h"
#include "dict/koindexmp.h"
#include "object/kodbmgrlocal.h"
#include "object/objqueue.h"
#include "object/objstream.h"
#include "support/filebytes.h"
#include "support/objectbase.h"
#include "tx/kotransaction.h"

namespace {

using kolutest::readFileBytes;
using kolutest::SampleDatabase;

constexpr int kNoObject = -2017;
constexpr int kWrongClass = -2027;
constexpr int kDescNew = 2701;
constexpr int kSeekEnd = -2005;

// The keys of a class's object-id index (its index file opened first).
int32_t objectIds(SampleDatabase& db, uint16_t classNumber) {
  KoBucketLocal* bucket = db.Bucket(classNumber);
  return bucket && bucket->HasIndex(0) ? bucket->GetNum(0) : -1;
}

// The keys of C's runtime index on its short member.
int32_t shortKeys(SampleDatabase& db) {
  KoMetaPersClass* c = db.sample.Prepared(kSampleC);
  KoBucketLocal* bucket = db.Bucket(kSampleC);
  KoIndexMP* index = nullptr;
  if (!bucket || !bucket->HasIndex(0) || c->OpenIndexes(&db.Base()) < 0 || c->GetIndexMP(index, 0, KoSM_START) != 0 ||
      !index)
    return -1;
  return bucket->GetNum(static_cast<int16_t>(index->slot));
}

void RunDataModel(SampleDatabase& db, unsigned seed);

class BucketData : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, db.Open(1)); }

  bool hasDesc(const KoRef& ref) {
    KoSharedObjectDesc* desc = nullptr;
    return db.Descs().Find(&ref, desc) == 0 && desc != nullptr;
  }
  KoSharedObjectDesc* desc(const KoRef& ref) {
    KoSharedObjectDesc* found = nullptr;
    return db.Descs().Find(&ref, found) == 0 ? found : nullptr;
  }
  KoRef refOf(KoObject& object) { return object.GetRef(); }
  // A record of the object's header only, in the stream's pool buffer at level 0.
  void headerRecord(KoObjStream& stream, const KoRef& ref) {
    int found = 0;
    KoMetaPersClass* cls = db.sample.Prepared(kSampleC);
    ASSERT_EQ(0, stream.OpenNew(&db.Mgr().Pool(), ref, cls->varcount, static_cast<uint32_t>(cls->fixedlen), found,
                                nullptr, 0));
    ASSERT_EQ(0, stream.WriteHeader(KoObjHeader(ref)));
  }
  int32_t ids(uint16_t classNumber) { return objectIds(db, classNumber); }
  // Stores count SampleC objects of that name, s and l their number, and appends their references.
  void storeNumbered(int count, const char* name, std::vector<KoRef>& refs) {
    for (int i = 0; i < count; ++i) {
      SampleC& c = db.Make<SampleC>(static_cast<int16_t>(i), i, name);
      ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
      refs.push_back(refOf(c));
    }
  }
  // After a reopen, the object at ref loads as a T with the given l.
  template <class T>
  void expectReloaded(const KoRef& ref, int32_t l) {
    ASSERT_EQ(0, db.Reopen());
    KoObject* out = nullptr;
    ASSERT_EQ(0, db.Load(ref, out));
    auto* loaded = dynamic_cast<T*>(out);
    ASSERT_NE(nullptr, loaded);
    EXPECT_EQ(l, loaded->l);
  }

  SampleDatabase db;
};

TEST_F(BucketData, GraphStoredClosedAndReopenedLoadsWithMembersAndPointers) {
  SampleC& a = db.Make<SampleC>(7, 70000, "alpha");
  SampleD& d = db.Make<SampleD>(-3, 123456789, "delta");
  a.ptr = &d;
  d.ptr = &a;
  d.note = "note";
  d.extra = 42;
  a.longs.values = {1, 2, 3};
  ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_ALL));
  // Each record got a block, and the object-id index of every class up the inheritance lists it.
  ASSERT_GT(a.GetObjId().B, 1u);
  ASSERT_GT(d.GetObjId().B, 1u);
  EXPECT_NE(a.GetObjId().B, d.GetObjId().B);
  EXPECT_EQ(2, ids(kSampleC));
  EXPECT_EQ(1, ids(kSampleD));
  KoRef inC = refOf(d);
  inC.objId.B = 0;
  ASSERT_EQ(0, db.Bucket(kSampleC)->RefreshRef(inC));
  EXPECT_EQ(d.GetObjId().B, inC.objId.B);

  KoRef ra = refOf(a);
  KoRef rd = refOf(d);
  ASSERT_EQ(0, db.Reopen());
  KoObject* out = nullptr;
  ASSERT_EQ(0, db.Load(ra, out));
  auto* la = dynamic_cast<SampleC*>(out);
  ASSERT_NE(nullptr, la);
  EXPECT_EQ(7, la->s);
  EXPECT_EQ(70000, la->l);
  EXPECT_STREQ("alpha", la->name.StrGet());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), la->longs.values);
  auto* ld = dynamic_cast<SampleD*>(la->ptr);
  ASSERT_NE(nullptr, ld);
  EXPECT_TRUE(ld->GetObjId() == rd.objId);
  EXPECT_EQ(-3, ld->s);
  EXPECT_EQ(123456789, ld->l);
  EXPECT_STREQ("delta", ld->name.StrGet());
  EXPECT_STREQ("note", ld->note.StrGet());
  EXPECT_EQ(42, ld->extra);
  EXPECT_EQ(la, ld->ptr);
  // The load leaves the descriptor's reference list unbuilt; a lock along the references
  // builds it from the record.
  KoSharedObjectDesc* da = desc(ra);
  ASSERT_NE(nullptr, da);
  EXPECT_EQ(0, da->flags & kDescRefsBuilt);
  auto* manager = static_cast<KoDbManagerLocal*>(db.Base().GetDbManager());
  KoLockSpec deep(KoLM_SHARED, KoDM_ALL);
  ASSERT_EQ(0, manager->Lock(ra, &deep));
  ASSERT_EQ(1u, da->references.size());
  EXPECT_TRUE(da->references[0].ref.objId == rd.objId);
  EXPECT_EQ(0x08u, da->references[0].modifiers & 0x08u);
  EXPECT_EQ(0, manager->Unlock(ra, &deep));
}

TEST_F(BucketData, DeletedObjectAnswersNoObjectAndSecondDeleteToo) {
  SampleC& c = db.Make<SampleC>(1, 2, "gone");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  KoRef ref = refOf(c);
  KoRef del = ref;
  ASSERT_EQ(0, db.Mgr().Delete(del, KoDM_OBJECT, &db.Base()));
  KoRef again = ref;
  EXPECT_EQ(kNoObject, db.Mgr().Delete(again, KoDM_OBJECT, &db.Base()));
  EXPECT_EQ(0, ids(kSampleC));
  db.Forget(&c);
  KoObject* out = nullptr;
  EXPECT_EQ(kNoObject, db.Load(ref, out));
  EXPECT_EQ(nullptr, out);
  ASSERT_EQ(0, db.Reopen());
  EXPECT_EQ(kNoObject, db.Load(ref, out));
  KoRef third = ref;
  EXPECT_EQ(kNoObject, db.Mgr().Delete(third, KoDM_OBJECT, &db.Base()));
}

TEST_F(BucketData, DeletedObjectStoredAgainGetsANewRecord) {
  SampleC& c = db.Make<SampleC>(1, 2, "again");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  KoRef del = refOf(c);
  ASSERT_EQ(0, db.Mgr().Delete(del, KoDM_OBJECT, &db.Base()));
  EXPECT_EQ(0u, c.GetObjId().B);
  c.l = 3;
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  EXPECT_GT(c.GetObjId().B, 1u);
  EXPECT_EQ(1, ids(kSampleC));
  KoRef ref = refOf(c);
  expectReloaded<SampleC>(ref, 3);
}

TEST_F(BucketData, DeleteWithDepthOneFollowsOnlyDependentReferences) {
  SampleC& lazyTarget = db.Make<SampleC>(3, 0, "lazy");
  ASSERT_EQ(0, db.Mgr().Store(&lazyTarget, KoDM_OBJECT));
  SampleC& a = db.Make<SampleC>(1, 0, "a");
  SampleC& b = db.Make<SampleC>(2, 0, "b");
  a.ptr = &b;
  a.lazy.SetRef(refOf(lazyTarget));
  ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_ALL));
  KoRef ra = refOf(a), rb = refOf(b), rl = refOf(lazyTarget);
  ASSERT_EQ(0, db.Reopen());
  KoRef del = ra;
  ASSERT_EQ(0, db.Mgr().Delete(del, KoDM_DEPENDENT, &db.Base()));
  KoObject* out = nullptr;
  EXPECT_EQ(kNoObject, db.Load(ra, out));
  EXPECT_EQ(kNoObject, db.Load(rb, out));
  ASSERT_EQ(0, db.Load(rl, out));
  EXPECT_EQ(1, ids(kSampleC));
}

// A plain load leaves the descriptor's reference list unbuilt, and so does a delete of the
// object alone: a deep delete of the loaded object, at level 0 or inside a transaction, also
// after an aborted delete of the object alone, still follows its references.
TEST_F(BucketData, DeleteWithDepthOfALoadedObjectFollowsItsReferences) {
  struct Case {
    bool inTransaction;
    bool abortedAloneFirst;
  };
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    const bool inTransaction = c.inTransaction;
    SCOPED_TRACE(c.abortedAloneFirst ? "after an aborted delete of the object alone" : "first delete");
    SampleC& a = db.Make<SampleC>(1, 0, "a");
    SampleC& b = db.Make<SampleC>(2, 0, "b");
    a.ptr = &b;
    ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_ALL));
    KoRef ra = refOf(a), rb = refOf(b);
    ASSERT_EQ(0, db.Reopen());
    if (c.abortedAloneFirst) {
      // Deleted before anything loads it: the delete reads the record for the descriptor.
      ASSERT_EQ(1, db.Base().BeginTransaction());
      KoRef alone = ra;
      ASSERT_EQ(0, db.Mgr().Delete(alone, KoDM_OBJECT, &db.Base()));
      ASSERT_EQ(0, db.Base().AbortTransaction());
      EXPECT_EQ(2, ids(kSampleC));
    }
    KoObject* held = nullptr;
    ASSERT_EQ(0, db.Load(ra, held));
    if (inTransaction) {
      ASSERT_EQ(1, db.Base().BeginTransaction());
    }
    KoRef del = ra;
    ASSERT_EQ(0, db.Mgr().Delete(del, KoDM_DEPENDENT, &db.Base())) << inTransaction;
    if (inTransaction) {
      ASSERT_EQ(0, db.Base().CommitTransaction());
    }
    EXPECT_EQ(0, ids(kSampleC)) << inTransaction;
    ASSERT_EQ(0, db.Reopen());
    KoObject* out = nullptr;
    EXPECT_EQ(kNoObject, db.Load(rb, out)) << inTransaction;
  }
}

TEST_F(BucketData, NestedStoreWaitsForTheOutermostCommitAndAnAbortedLevelLeavesNothing) {
  // The first store fetches the block of ids, which writes the data file's header.
  SampleC& warm = db.Make<SampleC>(0, 0, "warm");
  ASSERT_EQ(0, db.Mgr().Store(&warm, KoDM_OBJECT));
  const std::vector<uint8_t> before = readFileBytes(db.DataFilePath());
  ASSERT_FALSE(before.empty());

  ASSERT_EQ(1, db.Base().BeginTransaction());
  SampleC& x = db.Make<SampleC>(11, 110, "kept");
  ASSERT_EQ(0, db.Mgr().Store(&x, KoDM_OBJECT));
  EXPECT_EQ(before, readFileBytes(db.DataFilePath()));
  ASSERT_EQ(2, db.Base().BeginTransaction());
  SampleC& y = db.Make<SampleC>(12, 120, "dropped");
  ASSERT_EQ(0, db.Mgr().Store(&y, KoDM_OBJECT));
  // Inside the transaction the object is there: in the index and loadable.
  EXPECT_EQ(3, ids(kSampleC));
  ASSERT_EQ(1, db.Base().AbortTransaction());
  EXPECT_EQ(2, ids(kSampleC));
  EXPECT_EQ(before, readFileBytes(db.DataFilePath()));
  ASSERT_EQ(0, db.Base().CommitTransaction());
  EXPECT_NE(before, readFileBytes(db.DataFilePath()));

  KoRef rx = refOf(x), ry = refOf(y);
  ASSERT_EQ(0, db.Reopen());
  EXPECT_EQ(2, ids(kSampleC));
  KoObject* out = nullptr;
  // The reference carries no block id: the object-id index holds the one placed at the commit.
  rx.objId.B = 0;
  ASSERT_EQ(0, db.Load(rx, out));
  auto* lx = dynamic_cast<SampleC*>(out);
  ASSERT_NE(nullptr, lx);
  EXPECT_EQ(11, lx->s);
  EXPECT_STREQ("kept", lx->name.StrGet());
  EXPECT_GT(lx->GetObjId().B, 1u);
  ry.objId.B = 0;
  EXPECT_EQ(kNoObject, db.Load(ry, out));
}

// The outermost commit carries out the logged store after the object-id entry made at the level
// became final: it must move that entry to the new block, not enter it a second time.
TEST_F(BucketData, OutermostCommitPlacesALoggedNewObjectOnce) {
  ASSERT_EQ(1, db.Base().BeginTransaction());
  SampleD& d = db.Make<SampleD>(5, 50, "nested");
  ASSERT_EQ(0, db.Mgr().Store(&d, KoDM_OBJECT));
  ASSERT_EQ(0, db.Base().CommitTransaction());
  EXPECT_EQ(1, ids(kSampleD));
  EXPECT_EQ(1, ids(kSampleC));
  KoRef ref = refOf(d);
  ref.objId.B = 0;
  ASSERT_EQ(0, db.Bucket(kSampleC)->RefreshRef(ref));
  EXPECT_GT(ref.objId.B, 1u);
  // Stored again outside the transaction, the object is rewritten where it lies.
  d.l = 51;
  ASSERT_EQ(0, db.Mgr().Store(&d, KoDM_OBJECT));
  EXPECT_EQ(1, ids(kSampleD));
  expectReloaded<SampleD>(ref, 51);
}

TEST_F(BucketData, OutdatedBlockIdLoadsThroughTheObjectIdIndex) {
  SampleC& a = db.Make<SampleC>(1, 1, "a");
  SampleC& b = db.Make<SampleC>(2, 2, "b");
  ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_OBJECT));
  ASSERT_EQ(0, db.Mgr().Store(&b, KoDM_OBJECT));
  KoRef ra = refOf(a);
  uint32_t blockA = ra.objId.B;
  uint32_t blockB = b.GetObjId().B;
  struct Case {
    const char* what;
    uint32_t block;
  } cases[] = {{"another object's block", blockB}, {"past the file's end", 0x00FFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, db.Reopen());
    KoRef stale = ra;
    stale.objId.B = c.block;
    KoObject* out = nullptr;
    ASSERT_EQ(0, db.Load(stale, out));
    EXPECT_STREQ("a", dynamic_cast<SampleC*>(out)->name.StrGet());
    EXPECT_EQ(blockA, out->GetObjId().B);
    ASSERT_NE(nullptr, desc(ra));
    EXPECT_EQ(blockA, desc(ra)->GetRef()->objId.B);
  }
}

TEST_F(BucketData, WrongClassNumberIsReportedAndCorrected) {
  SampleD& d = db.Make<SampleD>(4, 4, "d");
  ASSERT_EQ(0, db.Mgr().Store(&d, KoDM_OBJECT));
  KoRef asC = refOf(d);
  asC.classId = db.ClassOf(kSampleC);
  ASSERT_EQ(0, db.Reopen());
  KoRef ref = asC;
  EXPECT_EQ(kWrongClass, db.Bucket(kSampleC)->Get(nullptr, &ref, nullptr, nullptr, 1, 0, nullptr, 0, nullptr,
                                                  nullptr, nullptr));
  EXPECT_EQ(kSampleD, ref.classId.classNumber);
  // The object manager asks again with the corrected class.
  KoObject* out = nullptr;
  ASSERT_EQ(0, db.Load(asC, out));
  ASSERT_NE(nullptr, dynamic_cast<SampleD*>(out));
  EXPECT_STREQ("d", dynamic_cast<SampleD*>(out)->name.StrGet());
}

TEST_F(BucketData, ReadAheadStopsAtADeletedObject) {
  std::vector<KoRef> refs;
  ASSERT_NO_FATAL_FAILURE(storeNumbered(4, "r", refs));
  KoRef del = refs[2];
  ASSERT_EQ(0, db.Mgr().Delete(del, KoDM_OBJECT, &db.Base()));
  ASSERT_EQ(0, db.Reopen());
  KoRef first = refs[0];
  KoRef ahead[3] = {refs[1], refs[2], refs[3]};
  EXPECT_EQ(0, db.Bucket(kSampleC)->Get(nullptr, &first, nullptr, nullptr, 1, 0, nullptr, 3, ahead, nullptr,
                                        nullptr));
  EXPECT_TRUE(hasDesc(refs[0]));
  EXPECT_TRUE(hasDesc(refs[1]));
  EXPECT_FALSE(hasDesc(refs[2]));
  EXPECT_FALSE(hasDesc(refs[3]));
}

// A reference without a block id is read where the bucket last found the object; whatever
// happened to that block since (the record grew, the object was deleted, another object got the
// block, the transaction that placed it was aborted), the load answers what the index says.
TEST_F(BucketData, LoadsWithoutABlockIdNeverTrustAStaleHint) {
  std::vector<KoRef> refs;
  ASSERT_NO_FATAL_FAILURE(storeNumbered(3, "h", refs));
  for (KoRef& ref : refs) ref.objId.B = 0;
  auto loadName = [&](const KoRef& ref, std::string& name) {
    KoObject* out = nullptr;
    int rc = db.Load(ref, out);
    if (rc == 0) {
      name = dynamic_cast<SampleC*>(out)->name.StrGet();
      db.Forget(out);
    }
    return rc;
  };
  ASSERT_EQ(0, db.Reopen());
  std::string name;
  for (const KoRef& ref : refs) ASSERT_EQ(0, loadName(ref, name));

  // The record grows past its first granules (its block id stays, its payload moves).
  KoObject* out = nullptr;
  ASSERT_EQ(0, db.Load(refs[0], out));
  auto* grown = dynamic_cast<SampleC*>(out);
  const std::string longName(300, 'g');
  grown->name = longName.c_str();
  ASSERT_EQ(0, db.Mgr().Store(grown, KoDM_OBJECT));
  db.Forget(grown);
  ASSERT_EQ(0, loadName(refs[0], name));
  EXPECT_EQ(longName, name);

  // The object goes, and new objects take its block.
  KoRef gone = refs[1];
  ASSERT_EQ(0, db.Mgr().Delete(gone, KoDM_OBJECT, &db.Base()));
  EXPECT_EQ(kNoObject, loadName(refs[1], name));
  std::vector<KoRef> later;
  ASSERT_NO_FATAL_FAILURE(storeNumbered(4, "n", later));
  EXPECT_EQ(kNoObject, loadName(refs[1], name));
  ASSERT_EQ(0, loadName(refs[2], name));
  EXPECT_EQ("h", name);

  // Placed and loaded inside a transaction that is then aborted.
  ASSERT_EQ(1, db.Base().BeginTransaction());
  SampleC& doomed = db.Make<SampleC>(1, 1, "doomed");
  ASSERT_EQ(0, db.Mgr().Store(&doomed, KoDM_OBJECT));
  KoRef doomedRef = refOf(doomed);
  doomedRef.objId.B = 0;
  db.Forget(&doomed);
  ASSERT_EQ(0, loadName(doomedRef, name));
  EXPECT_EQ("doomed", name);
  ASSERT_EQ(0, db.Base().AbortTransaction());
  EXPECT_EQ(kNoObject, loadName(doomedRef, name));
}

// The first load after a reopen searches the object-id index and hints every object of the leaf
// it lands on: the neighbours load without a search of their own. A leaf hint is as much a guess
// as any other: an object deleted since, inside or outside a transaction, is not found, and a
// search through a transaction's private changes hints nothing.
TEST_F(BucketData, FirstLoadHintsTheWholeLeafOfTheIdIndex) {
  constexpr int kObjects = 120;
  std::vector<KoRef> refs;
  ASSERT_NO_FATAL_FAILURE(storeNumbered(kObjects, "leaf", refs));
  for (KoRef& ref : refs) ref.objId.B = 0;
  auto loadL = [&](const KoRef& ref, int32_t& l) {
    KoObject* out = nullptr;
    int rc = db.Load(ref, out);
    if (rc == 0) {
      l = dynamic_cast<SampleC*>(out)->l;
      db.Forget(out);
    }
    return rc;
  };
  ASSERT_EQ(0, db.Reopen());
  KoBucketLocal* bucket = db.Bucket(kSampleC);
  ASSERT_NE(nullptr, bucket);
  const uint64_t before = bucket->ResolvedBlocks();
  int32_t l = -1;
  for (int i = kObjects - 1; i >= 0; --i) {
    ASSERT_EQ(0, loadL(refs[i], l)) << i;
    EXPECT_EQ(i, l);
  }
  // A leaf holds dozens of ids: a search per leaf, not per object.
  const uint64_t searches = bucket->ResolvedBlocks() - before;
  EXPECT_GE(searches, 1u);
  EXPECT_LE(searches, uint64_t(kObjects / 8));

  // Hinted from a neighbour's leaf, then deleted: committed, and inside a transaction.
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction);
    ASSERT_EQ(0, db.Reopen());
    const int victim = inTransaction ? 11 : 10;
    ASSERT_EQ(0, loadL(refs[victim + 1], l));
    if (inTransaction) {
      ASSERT_EQ(1, db.Base().BeginTransaction());
    }
    KoRef gone = refs[victim];
    ASSERT_EQ(0, db.Mgr().Delete(gone, KoDM_OBJECT, &db.Base()));
    EXPECT_EQ(kNoObject, loadL(refs[victim], l));
    if (inTransaction) {
      ASSERT_EQ(0, db.Base().AbortTransaction());
      ASSERT_EQ(0, loadL(refs[victim], l));
      EXPECT_EQ(victim, l);
    }
  }

  // Deleted inside a transaction before any hint: the search that sees the private change
  // hints nothing, so the deleted neighbour is still not found.
  ASSERT_EQ(0, db.Reopen());
  ASSERT_EQ(1, db.Base().BeginTransaction());
  KoRef gone = refs[20];
  ASSERT_EQ(0, db.Mgr().Delete(gone, KoDM_OBJECT, &db.Base()));
  ASSERT_EQ(0, loadL(refs[21], l));
  EXPECT_EQ(21, l);
  EXPECT_EQ(kNoObject, loadL(refs[20], l));
  ASSERT_EQ(0, db.Base().CommitTransaction());
  EXPECT_EQ(kNoObject, loadL(refs[20], l));
  ASSERT_EQ(0, db.Reopen());
  EXPECT_EQ(kNoObject, loadL(refs[20], l));
  ASSERT_EQ(0, loadL(refs[22], l));
  EXPECT_EQ(22, l);
}

// The in-pool shortcut skips the record read only: the client's access is tested all the same
// when the caller asks for checks, and not when it does not.
TEST_F(BucketData, InPoolLoadStillChecksWhenAsked) {
  SampleC& c = db.Make<SampleC>(9, 9, "pool");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  KoRef ref = refOf(c);
  KoSharedObjectDesc* held = desc(ref);
  ASSERT_NE(nullptr, held);
  held->flags |= kDescDeleted;
  for (int16_t check : {int16_t(1), int16_t(0)}) {
    SCOPED_TRACE(check);
    KoObjStream stream(&db.Base(), KoDM_ALL);
    ASSERT_NO_FATAL_FAILURE(headerRecord(stream, ref));
    KoRef asked = ref;
    EXPECT_EQ(check ? kNoObject : 0, db.Bucket(kSampleC)->Get(&stream, &asked, nullptr, nullptr, check, 1, nullptr,
                                                             0, nullptr, nullptr, nullptr));
    stream.Release();
  }
  held->flags = static_cast<uint16_t>(held->flags & ~kDescDeleted);
}

// A record rewritten in place whose block another client freed is not stored: the store says so.
TEST_F(BucketData, RewriteOfAFreedBlockAnswersNoObject) {
  SampleC& c = db.Make<SampleC>(1, 1, "freed");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  auto* manager = dynamic_cast<KoDbManagerLocal*>(db.Base().GetDbManager());
  ASSERT_NE(nullptr, manager);
  KoTransactionMgr* storage = db.Base().GetTransactionMgr();
  ASSERT_GE(storage->Begin(0), 0);
  ASSERT_GE(blkdelete(manager->GetDataFile()->File(), c.GetObjId().B), 0);
  ASSERT_GE(storage->Commit(0), 0);
  c.l = 2;
  EXPECT_EQ(kNoObject, db.Mgr().Store(&c, KoDM_OBJECT));
}

// A placed object that no client uses has no descriptor: a store of it writes nothing, and the
// object manager reports it as not stored.
TEST_F(BucketData, StoreOfAPlacedObjectWithoutDescriptorWritesNothing) {
  SampleC& c = db.Make<SampleC>(1, 1, "placed");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  KoRef ref = refOf(c);
  ASSERT_EQ(0, db.Reopen());
  const std::vector<uint8_t> before = readFileBytes(db.DataFilePath());
  KoObjStream stream(&db.Base(), KoDM_OBJECT);
  ASSERT_NO_FATAL_FAILURE(headerRecord(stream, ref));
  KoRef asked = ref;
  EXPECT_EQ(kDescNew, db.Bucket(kSampleC)->Store(&stream, asked));
  stream.Release();
  EXPECT_FALSE(hasDesc(ref));

  KoObject* out = nullptr;
  ASSERT_EQ(0, db.Load(ref, out));
  ASSERT_EQ(0, db.Descs().Release(&ref, 1));
  auto* loaded = dynamic_cast<SampleC*>(out);
  loaded->l = 99;
  EXPECT_EQ(kNoObject, db.Mgr().Store(loaded, KoDM_OBJECT));
  EXPECT_EQ(before, readFileBytes(db.DataFilePath()));
}

TEST_F(BucketData, SeekGetFetchesTheObjectsTheCursorPasses) {
  std::vector<KoRef> refs;
  ASSERT_NO_FATAL_FAILURE(storeNumbered(3, "s", refs));
  SampleD& d = db.Make<SampleD>(3, 3, "sd");
  ASSERT_EQ(0, db.Mgr().Store(&d, KoDM_OBJECT));
  refs.push_back(refOf(d));
  ASSERT_EQ(0, db.Reopen());
  KoBucketLocal* bucket = db.Bucket(kSampleC);
  KoCru* cru = bucket->CruCreate(0);
  ASSERT_NE(nullptr, cru);
  KoRef got[10];
  int16_t count = 10;
  // The lock asked for goes to the first object only.
  KoLockSpec lock(KoLM_SHARED, KoDM_OBJECT);
  EXPECT_EQ(0, bucket->SeekGet(cru, 0, KoSM_START, &count, got, &lock, nullptr, nullptr));
  ASSERT_EQ(4, count);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(got[i].objId == refs[i].objId);
    EXPECT_EQ(refs[i].classId.classNumber, got[i].classId.classNumber);
    ASSERT_TRUE(hasDesc(refs[i]));
    EXPECT_EQ(i == 0 ? 1 : 0, desc(refs[i])->IsLocked());
  }
  // Past the end the fetch answers the end of the index.
  count = 2;
  EXPECT_EQ(kSeekEnd, bucket->SeekGet(cru, 1, KoSM_CURRENT, &count, got, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, count);
  bucket->CruDelete(cru);
}

// The lock model changes an object's property flags in its descriptor; StoreProperties writes
// them into the stored record's header.
TEST_F(BucketData, StorePropertiesRewritesTheHeaderFlags) {
  SampleC& c = db.Make<SampleC>(1, 77, "flags");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  KoRef ref = refOf(c);
  KoSharedObjectDesc* held = desc(ref);
  ASSERT_NE(nullptr, held);
  held->properties = kKoPropertyCheckOut;
  KoRef asked = ref;
  ASSERT_EQ(0, db.Bucket(kSampleC)->StoreProperties(nullptr, &asked, 0, held));
  EXPECT_EQ(kKoPropertyCheckOut, held->properties);
  ASSERT_EQ(0, db.Reopen());
  KoObject* out = nullptr;
  ASSERT_EQ(0, db.Load(ref, out));
  EXPECT_EQ(1, db.Mgr().IsCheckedOut(out));
  EXPECT_EQ(77, dynamic_cast<SampleC*>(out)->l);
}

// A record damaged on disk (any bytes, or a good header before any body) gives an error code or
// a whole object, never a crash or a read past the record.
TEST_F(BucketData, DamagedRecordsGiveErrorCodes) {
  SampleC& c = db.Make<SampleC>(1, 1, "victim");
  c.longs.values = {1, 2, 3};
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  KoRef ref = refOf(c);
  uint32_t block = ref.objId.B;
  db.Forget(&c);
  auto* manager = dynamic_cast<KoDbManagerLocal*>(db.Base().GetDbManager());
  ASSERT_NE(nullptr, manager);
  uint8_t header[KoOBJHEADER_LEN];
  KoObjHeader(ref).Encode(header, KoDF_LITTLE);
  std::mt19937 rng(77);
  for (int round = 0; round < 60; ++round) {
    std::vector<uint8_t> bytes(std::uniform_int_distribution<size_t>(1, 160)(rng));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    if (round % 2 == 0 && bytes.size() >= sizeof header) std::copy(header, header + sizeof header, bytes.begin());
    KoTransactionMgr* storage = db.Base().GetTransactionMgr();
    ASSERT_GE(storage->Begin(0), 0);
    ASSERT_GE(blkput(manager->GetDataFile()->File(), block, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    ASSERT_GE(storage->Commit(0), 0);
    KoObject* out = nullptr;
    int rc = db.Load(ref, out);
    EXPECT_TRUE(rc == 0 || rc < 0) << rc;
    if (out) db.Forget(out);
  }
}

// Records sent along for a client follow the references the record holds, each object once, so
// that a cycle ends; lazy references are fetched when the client asks. The same when plain loads
// made the descriptors first, which leave their reference lists unbuilt.
TEST_F(BucketData, QueuedLoadSendsReferencedRecordsOnceAroundACycle) {
  for (bool loadedBefore : {false, true}) {
    SCOPED_TRACE(loadedBefore ? "after plain loads" : "first load");
    SampleC& lazyTarget = db.Make<SampleC>(9, 0, "x");
    ASSERT_EQ(0, db.Mgr().Store(&lazyTarget, KoDM_OBJECT));
    SampleC& a = db.Make<SampleC>(1, 0, "a");
    SampleC& b = db.Make<SampleC>(2, 0, "b");
    SampleD& c = db.Make<SampleD>(3, 0, "c");
    a.ptr = &b;
    b.ptr = &c;
    c.ptr = &a;
    a.lazy.SetRef(refOf(lazyTarget));
    ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_ALL));
    KoRef ra = refOf(a), rb = refOf(b), rc = refOf(c), rx = refOf(lazyTarget);
    ASSERT_EQ(0, db.Reopen());
    if (loadedBefore) {
      KoObject* out = nullptr;
      ASSERT_EQ(0, db.Load(ra, out));
    }
    {
      KoObjBufferQueue queue(&db.Mgr().Pool());
      KoRef ref = ra;
      ASSERT_EQ(0, db.Bucket(kSampleC)->Get(nullptr, &ref, nullptr, nullptr, 0, 0, &queue, 0, nullptr, nullptr,
                                            nullptr));
      EXPECT_EQ(3u, queue.Count());
      EXPECT_TRUE(queue.Holds(ra.objId));
      EXPECT_TRUE(queue.Holds(rb.objId));
      EXPECT_TRUE(queue.Holds(rc.objId));
      EXPECT_FALSE(queue.Holds(rx.objId));
      // The asked object comes first, whole.
      KoObjStream stream(&db.Base(), KoDM_ALL);
      ASSERT_EQ(0, queue.Get(stream));
      KoObjHeader header;
      ASSERT_EQ(0, stream.ReadHeader(header));
      EXPECT_EQ(ra.objId.L, header.L);
      EXPECT_EQ(kSampleC, header.classNumber);
      stream.Release();
    }
  }
}

TEST_F(BucketData, ObjectStoredAndDeletedInOneTransactionLeavesNothing) {
  ASSERT_EQ(1, db.Base().BeginTransaction());
  SampleC& x = db.Make<SampleC>(1, 1, "brief");
  ASSERT_EQ(0, db.Mgr().Store(&x, KoDM_OBJECT));
  KoRef ref = refOf(x);
  KoRef del = ref;
  ASSERT_EQ(0, db.Mgr().Delete(del, KoDM_OBJECT, &db.Base()));
  db.Forget(&x);
  KoObject* out = nullptr;
  EXPECT_EQ(kNoObject, db.Load(ref, out));
  ASSERT_EQ(0, db.Base().CommitTransaction());
  EXPECT_EQ(0, ids(kSampleC));
  ASSERT_EQ(0, db.Reopen());
  EXPECT_EQ(0, ids(kSampleC));
  EXPECT_EQ(kNoObject, db.Load(ref, out));
}

// The application may let go of an object while the transaction that stored it is open: the
// transaction still commits (or aborts) what it holds.
TEST_F(BucketData, ObjectForgottenInsideATransactionIsStillCommitted) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    ASSERT_EQ(1, db.Base().BeginTransaction());
    SampleC& x = db.Make<SampleC>(commit ? 1 : 2, 0, commit ? "kept" : "dropped");
    ASSERT_EQ(0, db.Mgr().Store(&x, KoDM_OBJECT));
    KoRef ref = refOf(x);
    db.Forget(&x);
    if (commit)
      ASSERT_EQ(0, db.Base().CommitTransaction());
    else
      ASSERT_EQ(0, db.Base().AbortTransaction());
    ASSERT_EQ(0, db.Reopen());
    KoObject* out = nullptr;
    EXPECT_EQ(commit ? 0 : kNoObject, db.Load(ref, out));
  }
  EXPECT_EQ(1, ids(kSampleC));
}

// Random stores, updates, deletes, reloads, nested transactions and reopens against a map of
// what each object holds.
TEST_F(BucketData, DataPathAgreesWithAModel) { RunDataModel(db, 1414); }

// The same with C's runtime index: the index holds one key per living object.
TEST(BucketIndexModel, DataPathAgreesWithAModel) {
  SampleDatabase db(true);
  ASSERT_EQ(0, db.Open(1));
  RunDataModel(db, 1415);
  EXPECT_EQ(objectIds(db, kSampleC), shortKeys(db));
}

void RunDataModel(SampleDatabase& db, unsigned seed) {
  struct Value {
    int16_t s;
    int32_t l;
    std::string name;
    KoRef ref;
  };
  struct State {
    std::map<uint32_t, Value> present;  // by the object's low id
    std::map<uint32_t, KoRef> deleted;
  };
  State model;
  std::vector<State> levels;             // the model as each open level began
  std::map<uint32_t, SampleC*> live;     // objects in memory, by low id
  std::mt19937 rng(seed);
  auto forgetLive = [&] {
    for (auto& [id, object] : live) db.Forget(object);
    live.clear();
  };
  auto check = [&](uint32_t id) {
    if (live.count(id)) db.Forget(live.at(id));
    live.erase(id);
    KoObject* out = nullptr;
    const Value& v = model.present.at(id);
    // Half the loads come without a block id: the bucket then reads where it last found the
    // object, which moves, deletes and aborts may have made stale.
    KoRef ref = v.ref;
    if (rng() % 2) ref.objId.B = 0;
    ASSERT_EQ(0, db.Load(ref, out)) << id;
    auto* c = dynamic_cast<SampleC*>(out);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(v.s, c->s);
    EXPECT_EQ(v.l, c->l);
    EXPECT_EQ(v.name, c->name.StrGet());
    live[id] = c;
  };
  auto pick = [&](const auto& map) {
    auto it = map.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, map.size() - 1)(rng));
    return it->first;
  };
  for (int step = 0; step < 500; ++step) {
    int op = std::uniform_int_distribution<int>(0, 12)(rng);
    if (op <= 3 || model.present.empty()) {
      auto s = static_cast<int16_t>(rng());
      auto l = static_cast<int32_t>(rng());
      std::string name(std::uniform_int_distribution<size_t>(0, 40)(rng), char('a' + step % 26));
      SampleC& c = db.Make<SampleC>(s, l, name.c_str());
      ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
      model.present[c.GetObjId().L] = {s, l, name, c.GetRef()};
      live[c.GetObjId().L] = &c;
    } else if (op <= 5) {
      uint32_t id = pick(model.present);
      if (!live.count(id)) check(id);
      if (::testing::Test::HasFatalFailure()) return;
      SampleC* c = live.at(id);
      Value& v = model.present.at(id);
      v.l = static_cast<int32_t>(rng());
      v.name.assign(std::uniform_int_distribution<size_t>(0, 300)(rng), 'x');
      c->l = v.l;
      c->name = v.name.c_str();
      ASSERT_EQ(0, db.Mgr().Store(c, KoDM_OBJECT));
    } else if (op <= 7) {
      uint32_t id = pick(model.present);
      KoRef ref = model.present.at(id).ref;
      ASSERT_EQ(0, db.Mgr().Delete(ref, KoDM_OBJECT, &db.Base()));
      model.deleted[id] = model.present.at(id).ref;
      model.present.erase(id);
      if (live.count(id)) db.Forget(live.at(id));
      live.erase(id);
    } else if (op == 8) {
      check(pick(model.present));
    } else if (op == 9 && levels.size() < 3) {
      levels.push_back(model);
      ASSERT_EQ(static_cast<int>(levels.size()), db.Base().BeginTransaction());
    } else if (op == 10 && !levels.empty()) {
      levels.pop_back();
      ASSERT_EQ(static_cast<int>(levels.size()), db.Base().CommitTransaction());
    } else if (op == 11 && !levels.empty()) {
      // What the level did is gone; the objects in memory may hold its values.
      model = levels.back();
      levels.pop_back();
      forgetLive();
      ASSERT_EQ(static_cast<int>(levels.size()), db.Base().AbortTransaction());
    } else if (op == 12 && levels.empty()) {
      live.clear();
      ASSERT_EQ(0, db.Reopen());
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  while (!levels.empty()) {
    levels.pop_back();
    ASSERT_EQ(static_cast<int>(levels.size()), db.Base().CommitTransaction());
  }
  live.clear();
  ASSERT_EQ(0, db.Reopen());
  EXPECT_EQ(static_cast<int32_t>(model.present.size()), objectIds(db, kSampleC));
  for (const auto& [id, v] : model.present) {
    check(id);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (const auto& [id, ref] : model.deleted) {
    KoObject* out = nullptr;
    EXPECT_EQ(kNoObject, db.Load(ref, out)) << id;
    KoRef unplaced = ref;
    unplaced.objId.B = 0;
    EXPECT_EQ(kNoObject, db.Load(unplaced, out)) << id;
  }
}

}  // namespace

namespace {

// With C's index on its short member, stores, deletes and nested transactions keep exactly one
// key per living object, also across a reopen (the keys of a loaded object come from its record).
class BucketIndexKeys : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, db.Open(1)); }
  int32_t keys() { return shortKeys(db); }
  SampleDatabase db{true};
};

TEST_F(BucketIndexKeys, OneKeyPerLivingObject) {
  SampleC& c1 = db.Make<SampleC>(5, 0, "c1");
  SampleC& c2 = db.Make<SampleC>(6, 0, "c2");
  SampleD& d = db.Make<SampleD>(7, 0, "d");
  for (KoObject* o : std::vector<KoObject*>{&c1, &c2, &d}) ASSERT_EQ(0, db.Mgr().Store(o, KoDM_OBJECT));
  EXPECT_EQ(3, keys());
  c1.s = 9;
  ASSERT_EQ(0, db.Mgr().Store(&c1, KoDM_OBJECT));
  EXPECT_EQ(3, keys());
  KoRef del = c2.GetRef();
  ASSERT_EQ(0, db.Mgr().Delete(del, KoDM_OBJECT, &db.Base()));
  EXPECT_EQ(2, keys());

  ASSERT_EQ(1, db.Base().BeginTransaction());
  SampleC& dropped = db.Make<SampleC>(10, 0, "dropped");
  ASSERT_EQ(0, db.Mgr().Store(&dropped, KoDM_OBJECT));
  EXPECT_EQ(3, keys());
  ASSERT_EQ(0, db.Base().AbortTransaction());
  EXPECT_EQ(2, keys());
  ASSERT_EQ(1, db.Base().BeginTransaction());
  SampleC& kept = db.Make<SampleC>(11, 0, "kept");
  ASSERT_EQ(0, db.Mgr().Store(&kept, KoDM_OBJECT));
  ASSERT_EQ(0, db.Base().CommitTransaction());
  EXPECT_EQ(3, keys());

  KoRef r1 = c1.GetRef(), rd = d.GetRef();
  ASSERT_EQ(0, db.Reopen());
  {
    // A cursor on the index slot opens the index file and the slot's tree when first needed.
    KoIndexMP* index = nullptr;
    ASSERT_EQ(0, db.sample.Prepared(kSampleC)->GetIndexMP(index, 0, KoSM_START));
    KoBucketLocal* bucket = db.Bucket(kSampleC);
    KoCru* cru = bucket->CruCreate(static_cast<int16_t>(index->slot));
    ASSERT_NE(nullptr, cru);
    KoRef first;
    EXPECT_EQ(0, bucket->SeekRd(cru, 0, KoSM_START, &first, nullptr, nullptr, 0));
    EXPECT_TRUE(first.objId == rd.objId);  // the smallest key: d's 7 (c1 holds 9, c2 is gone)
    bucket->CruDelete(cru);
  }
  EXPECT_EQ(3, keys());
  KoObject* out = nullptr;
  ASSERT_EQ(0, db.Load(r1, out));
  EXPECT_EQ(9, dynamic_cast<SampleC*>(out)->s);
  // An object deleted without being loaded first reads its keys from its record.
  ASSERT_EQ(0, db.Mgr().Delete(rd, KoDM_OBJECT, &db.Base()));
  EXPECT_EQ(2, keys());
  // A loaded object changed and stored replaces its key.
  auto* c = dynamic_cast<SampleC*>(out);
  c->s = 12;
  ASSERT_EQ(0, db.Mgr().Store(c, KoDM_OBJECT));
  EXPECT_EQ(2, keys());
}

// A store whose storage transaction aborts leaves the descriptor stale with the key image of the
// store that did not happen: a delete, of the object alone or deep, removes the key the record holds.
TEST_F(BucketIndexKeys, DeleteAfterAnAbortedStoreRemovesTheStoredKey) {
  for (KoDepthMode depth : {KoDM_OBJECT, KoDM_ALL}) {
    SCOPED_TRACE(depth == KoDM_OBJECT ? "object alone" : "deep");
    SampleC& c = db.Make<SampleC>(5, 0, "c");
    ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
    KoTransactionMgr* storage = db.Base().GetTransactionMgr();
    ASSERT_GE(storage->Begin(0), 0);
    c.s = 6;
    ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
    storage->Abort(0);
    EXPECT_EQ(1, keys());
    KoRef del = c.GetRef();
    ASSERT_EQ(0, db.Mgr().Delete(del, depth, &db.Base()));
    EXPECT_EQ(0, keys());
    ASSERT_EQ(0, db.Reopen());
    EXPECT_EQ(0, keys());
  }
}

}  // namespace
