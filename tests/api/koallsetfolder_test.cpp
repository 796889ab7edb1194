// Class extents on a real folder: the extent of C walks the stored C and D objects in id order
// through the local bucket's object-id index, with and without read-ahead, counts both classes,
// passes over deleted objects and stops at the ends; read-ahead loads in windows, counted at a
// local bucket that counts its cursor reads and record loads.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kocore/koallset.h"
#include "kocore/koroot.h"
#include "object/kodbmgrlocal.h"
#include "support/objectbase.h"

namespace {

using kolutest::SampleDatabase;

KO_ALLSET(SampleC);
KO_ALLSET(SampleD);

constexpr int kNoObject = -2017;

// The local bucket, counting what the extent asks of it.
class CountingBucket : public KoBucketLocal {
 public:
  using KoBucketLocal::KoBucketLocal;
  int SeekRd(KoCru* cursor, int32_t position, KoSeekMode mode, KoRef* out, uint8_t* keyLength, uint8_t* key,
             uint8_t valueLength) override {
    ++seekRds;
    return KoBucketLocal::SeekRd(cursor, position, mode, out, keyLength, key, valueLength);
  }
  int Get(KoRecStream* stream, KoRef* ref, KoLockSpec* lock, KoWatchSpec* watch, int16_t check, int16_t inPool,
          KoObjBufferQueue* records, int16_t readAheadCount, KoRef* readAheadRefs, KoLockSpec* readAheadLock,
          KoWatchSpec* readAheadWatch) override {
    ++gets;
    if (aheads != nullptr) aheads->push_back(readAheadCount);
    return KoBucketLocal::Get(stream, ref, lock, watch, check, inPool, records, readAheadCount, readAheadRefs,
                              readAheadLock, readAheadWatch);
  }
  int seekRds = 0;
  int gets = 0;
  std::vector<int16_t>* aheads = nullptr;  // the read-ahead counts of the loads, in call order
};

class ExtentFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, db.Open(1));
    install();
    // Every third object is a D; ids grow in store order.
    for (int i = 0; i < 14; ++i) {
      SampleC& object = i % 3 == 2 ? db.Make<SampleD>(static_cast<int16_t>(i), i, "d")
                                   : db.Make<SampleC>(static_cast<int16_t>(i), i, "c");
      ASSERT_EQ(0, db.Mgr().Store(&object, KoDM_OBJECT));
      refs.push_back(object.GetRef());
    }
  }

  // Counting buckets for C and D, entered before the database makes its own.
  void install() {
    auto* manager = static_cast<KoDbManagerLocal*>(db.Base().GetDbManager());
    for (uint16_t number : {kSampleC, kSampleD}) {
      KoMetaPersClass* desc = db.sample.Prepared(number);
      auto* bucket = new CountingBucket(desc, &db.Base(), manager->GetDataFile());
      ASSERT_EQ(0, bucket->OpenIndexFile(0) == 0 ? 0 : bucket->OpenIndexFile(1));
      ASSERT_EQ(0, db.Mgr().EnterBucket(desc->descid, bucket));
      bucket->aheads = &aheads;
      (number == kSampleC ? c : d) = bucket;
    }
  }
  void reopen() {
    ASSERT_EQ(0, db.Reopen());
    install();
  }

  // The l members of the extent's walk from the first element forward.
  template <class Extent, class T>
  std::vector<int32_t> walk(Extent& extent, int* end = nullptr) {
    std::vector<int32_t> seen;
    T* object = nullptr;
    int rc = extent.Get(object, 0, KoSM_START);
    for (; rc == 0; rc = extent.Get(object, 1, KoSM_CURRENT)) {
      seen.push_back(object->l);
      EXPECT_EQ(object->l % 3 == 2, dynamic_cast<SampleD*>(object) != nullptr) << object->l;
      extent.Unget(object, nullptr, nullptr);
    }
    if (end != nullptr) *end = rc;
    return seen;
  }

  SampleDatabase db;
  CountingBucket* c = nullptr;
  CountingBucket* d = nullptr;
  std::vector<KoRef> refs;
  std::vector<int16_t> aheads;
};

std::vector<int32_t> upTo(int n, int skipA = -1, int skipB = -1) {
  std::vector<int32_t> out;
  for (int i = 0; i < n; ++i)
    if (i != skipA && i != skipB) out.push_back(i);
  return out;
}

TEST_F(ExtentFolder, TheExtentOfCWalksCAndDObjectsInIdOrderAndCountsBoth) {
  reopen();
  for (uint16_t ahead : {0, 3, 20}) {
    SCOPED_TRACE(ahead);
    SampleCAllSet extent(&db.Base());
    ASSERT_EQ(0, extent.SetReadAhead(ahead));
    EXPECT_EQ(14, extent.GetNum());
    int end = 0;
    EXPECT_EQ(upTo(14), (walk<SampleCAllSet, SampleC>(extent, &end)));
    EXPECT_EQ(KoSET_END, end);
  }
  SampleDAllSet dExtent(&db.Base());
  EXPECT_EQ(4, dExtent.GetNum());
  std::vector<int32_t> ds = walk<SampleDAllSet, SampleD>(dExtent);
  EXPECT_EQ((std::vector<int32_t>{2, 5, 8, 11}), ds);
}

TEST_F(ExtentFolder, ReadAheadLoadsInWindowsOfTheCountAndOneMore) {
  reopen();
  SampleCAllSet extent(&db.Base());
  ASSERT_EQ(0, extent.SetReadAhead(4));
  EXPECT_EQ(upTo(14), (walk<SampleCAllSet, SampleC>(extent)));
  // 14 elements in windows of 5, each loaded once: the bucket is not told of the window's loads
  // after it, which it would read ahead only to have them loaded again.
  EXPECT_EQ(std::vector<int16_t>(14, 0), aheads);
  EXPECT_EQ(14, c->gets + d->gets);
  // One cursor read per window (the window's entries come in one run of the cursor, the last
  // window stopping at the last key) and one final into the end.
  EXPECT_EQ(4, c->seekRds);
  // Without read-ahead nothing is loaded before it is asked for.
  SampleCAllSet plain(&db.Base());
  aheads.clear();
  walk<SampleCAllSet, SampleC>(plain);
  EXPECT_EQ(std::vector<int16_t>(14, 0), aheads);
}

// The read-ahead window is filled by one run of the bucket's cursor: under random moves the
// extent stands where a model of positions says, with and without read-ahead, also while a
// transaction's own stores and deletes change the index the cursor runs over.
TEST_F(ExtentFolder, RandomMovesWithReadAheadMatchAModelOfPositions) {
  reopen();
  std::vector<KoRef> live = refs;  // id order
  std::mt19937 random(15);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const bool inTransaction = round % 4 == 3;
    if (inTransaction) {
      ASSERT_EQ(1, db.Base().BeginTransaction());
    }
    // A few objects go and a few new ones (the highest ids) come.
    for (int k = 0; k < 2 && live.size() > 4; ++k) {
      size_t at = random() % live.size();
      KoRef gone = live[at];
      ASSERT_EQ(0, db.Mgr().Delete(gone, KoDM_OBJECT, &db.Base()));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (int k = 0; k < 3; ++k) {
      const int l = 100 + round * 3 + k;
      SampleC& object = db.Make<SampleC>(static_cast<int16_t>(l), l, "n");
      ASSERT_EQ(0, db.Mgr().Store(&object, KoDM_OBJECT));
      live.push_back(object.GetRef());
    }
    const int n = static_cast<int>(live.size());
    SampleCAllSet extent(&db.Base());
    ASSERT_EQ(0, extent.SetReadAhead(static_cast<uint16_t>(round % 5 == 0 ? 0 : 1 + random() % 9)));
    int at = -1;  // index in live of the current element; -1 before the first read
    for (int step = 0; step < 50; ++step) {
      SCOPED_TRACE(step);
      const int kind = static_cast<int>(random() % 8);
      KoSeekMode mode = kind < 5 ? KoSM_CURRENT : kind < 7 ? KoSM_START : KoSM_END;
      int32_t pos = mode == KoSM_START ? static_cast<int32_t>(random() % (n + 2))
                                       : static_cast<int32_t>(random() % 7) - (mode == KoSM_END ? 4 : 2);
      int64_t target = at + pos;
      if (mode == KoSM_START) target = pos;
      else if (mode == KoSM_END) target = n - 1 + pos;
      else if (at < 0) target = pos == 0 ? 0 : pos - 1;
      const bool stays = pos == 0 && mode == KoSM_CURRENT && at >= 0;
      const bool inside = stays || (target >= 0 && target < n);
      SampleC* object = nullptr;
      int rc = extent.Get(object, pos, mode);
      if (!inside) {
        EXPECT_EQ(KoSET_END, rc);
        continue;
      }
      ASSERT_EQ(0, rc);
      if (!stays) at = static_cast<int>(target);
      EXPECT_EQ(live[size_t(at)].objId, extent.GetCurrentRef().objId);
      ASSERT_NE(nullptr, object);
      EXPECT_EQ(live[size_t(at)].objId, object->GetObjId());
      extent.Unget(object, nullptr, nullptr);
    }
    if (inTransaction) {
      ASSERT_EQ(0, db.Base().CommitTransaction());
    }
  }
}

TEST_F(ExtentFolder, DeletedObjectsAreNotWalkedAndAnswerNoObject) {
  KoRef first = refs[4];
  KoRef second = refs[5];
  ASSERT_EQ(0, db.Mgr().Delete(first, KoDM_OBJECT, &db.Base()));
  ASSERT_EQ(0, db.Mgr().Delete(second, KoDM_OBJECT, &db.Base()));
  reopen();
  SampleCAllSet extent(&db.Base());
  ASSERT_EQ(0, extent.SetReadAhead(2));
  EXPECT_EQ(12, extent.GetNum());
  EXPECT_EQ(upTo(14, 4, 5), (walk<SampleCAllSet, SampleC>(extent)));
  SampleDAllSet dExtent(&db.Base());
  EXPECT_EQ(3, dExtent.GetNum());
  KoObject* gone = nullptr;
  EXPECT_EQ(kNoObject, db.Load(refs[5], gone));
}

TEST_F(ExtentFolder, SeekPastEitherEndAnswersEndAndKeepsThePosition) {
  reopen();
  SampleCAllSet extent(&db.Base());
  EXPECT_EQ(KoSET_END, extent.Seek(14, KoSM_START));
  EXPECT_EQ(KoSET_END, extent.Seek(1, KoSM_END));
  ASSERT_EQ(0, extent.Seek(13, KoSM_START));
  EXPECT_EQ(KoSET_END, extent.Seek(1, KoSM_CURRENT));
  EXPECT_EQ(KoSET_END, extent.Seek(-14, KoSM_CURRENT));
  SampleC* object = nullptr;
  ASSERT_EQ(0, extent.Get(object, 0, KoSM_CURRENT));
  EXPECT_EQ(13, object->l);
  extent.Unget(object, nullptr, nullptr);
  ASSERT_EQ(0, extent.Get(object, -2, KoSM_END));
  EXPECT_EQ(11, object->l);
  extent.Unget(object, nullptr, nullptr);
  // Descending: the first element is the last in id order.
  ASSERT_EQ(0, extent.SortBy(KoSO_DESCENDING));
  ASSERT_EQ(0, extent.Get(object, 0, KoSM_START));
  EXPECT_EQ(13, object->l);
  extent.Unget(object, nullptr, nullptr);
}

TEST_F(ExtentFolder, AnExtentOfAClassWithoutObjectsIsEmpty) {
  SampleDAllSet extent(&db.Base());
  for (const KoRef& r : refs) {
    if (r.classId.classNumber != kSampleD) continue;
    KoRef del = r;
    ASSERT_EQ(0, db.Mgr().Delete(del, KoDM_OBJECT, &db.Base()));
  }
  EXPECT_EQ(0, extent.GetNum());
  SampleD* object = nullptr;
  EXPECT_EQ(KoSET_END, extent.Get(object, 0, KoSM_START));
  EXPECT_EQ(nullptr, object);
}

// Find places the extent by object id; a missing id leaves the cursor where the id would lie,
// so that the elements before and after it are one relative move away.
TEST_F(ExtentFolder, FindPlacesTheCursorAtTheIdOrWhereItWouldLie) {
  KoRef gone = refs[6];
  ASSERT_EQ(0, db.Mgr().Delete(gone, KoDM_OBJECT, &db.Base()));
  reopen();
  struct Case {
    KoObjId id;
    int found;
    int before;  // l of the element one step back, -1 for the end
    int after;   // l of the element one step forward from the place found
  };
  KoObjId pastEnd = refs[13].objId;
  pastEnd.L += 1000;
  KoObjId beforeFirst = refs[0].objId;
  beforeFirst.L -= 1;
  const Case cases[] = {
      {refs[3].objId, 0, 2, 4},
      {refs[6].objId, KoSET_NOT_FOUND, 5, 7},
      {pastEnd, KoSET_NOT_FOUND, 13, -1},
      {beforeFirst, KoSET_NOT_FOUND, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.L);
    for (int direction : {-1, 1}) {
      SampleCAllSet extent(&db.Base());
      EXPECT_EQ(c.found, extent.Find(c.id));
      int expected = direction < 0 ? c.before : c.after;
      // From an exact hit a step forward passes the element found.
      int32_t step = direction < 0 || c.found != 0 ? direction : 1;
      SampleC* object = nullptr;
      int rc = extent.Get(object, step, KoSM_CURRENT);
      if (expected < 0) {
        EXPECT_EQ(KoSET_END, rc);
        continue;
      }
      ASSERT_EQ(0, rc);
      EXPECT_EQ(expected, object->l);
      extent.Unget(object, nullptr, nullptr);
      if (c.found == 0) {
        // The element found is the current one.
        ASSERT_EQ(0, extent.Get(object, -step, KoSM_CURRENT));
        EXPECT_EQ(3, object->l);
        extent.Unget(object, nullptr, nullptr);
      }
    }
  }
  // FindKey by an object id on the object-id index does the same.
  SampleCAllSet extent(&db.Base());
  KoObjId id = refs[9].objId;
  ASSERT_EQ(0, extent.FindKey(15, &id, 1));
  SampleC* object = nullptr;
  ASSERT_EQ(0, extent.Get(object, 0, KoSM_CURRENT));
  EXPECT_EQ(9, object->l);
  extent.Unget(object, nullptr, nullptr);
}

// With C's index on its short member: the extent sorted by that index walks by key, and FindKey
// places it on a key of the index.
TEST(ExtentFolderIndexed, SortedByTheShortIndexWalksByKeyAndFindsKeys) {
  SampleDatabase db(true);
  ASSERT_EQ(0, db.Open(1));
  for (int i = 0; i < 14; ++i) {
    int16_t key = static_cast<int16_t>((i * 5) % 14 * 10);
    SampleC& object = i % 3 == 2 ? db.Make<SampleD>(key, i, "d") : db.Make<SampleC>(key, i, "c");
    ASSERT_EQ(0, db.Mgr().Store(&object, KoDM_OBJECT));
  }
  ASSERT_EQ(0, db.Reopen());
  SampleCAllSet extent(&db.Base());
  KoString index("CShortIdx");
  ASSERT_EQ(0, extent.SortByIndex(index, KoSO_ASCENDING));
  EXPECT_NE(KoAllSet::kObjIdIndex, extent.GetSortIndex());
  std::vector<int16_t> keys;
  SampleC* object = nullptr;
  for (int rc = extent.Get(object, 0, KoSM_START); rc == 0; rc = extent.Get(object, 1, KoSM_CURRENT)) {
    keys.push_back(object->s);
    extent.Unget(object, nullptr, nullptr);
  }
  std::vector<int16_t> sorted;
  for (int i = 0; i < 14; ++i) sorted.push_back(static_cast<int16_t>(i * 10));
  EXPECT_EQ(sorted, keys);

  int16_t key = 70;
  ASSERT_EQ(0, extent.FindKey(1, &key, 1));
  ASSERT_EQ(0, extent.Get(object, 0, KoSM_CURRENT));
  EXPECT_EQ(70, object->s);
  extent.Unget(object, nullptr, nullptr);
  key = 75;
  EXPECT_EQ(KoSET_NOT_FOUND, extent.FindKey(1, &key, 1));
  ASSERT_EQ(0, extent.Get(object, -1, KoSM_CURRENT));
  EXPECT_EQ(70, object->s);
  extent.Unget(object, nullptr, nullptr);
  ASSERT_EQ(0, extent.Get(object, 1, KoSM_CURRENT));
  EXPECT_EQ(80, object->s);
  extent.Unget(object, nullptr, nullptr);
  // By member name: the index on s, descending; a member without index keeps the order.
  KoString member("s");
  ASSERT_EQ(0, extent.SortBy(member, KoSO_DESCENDING));
  ASSERT_EQ(0, extent.Get(object, 0, KoSM_START));
  EXPECT_EQ(130, object->s);
  extent.Unget(object, nullptr, nullptr);
  KoString unindexed("l");
  EXPECT_EQ(KoALLSET_NO_INDEX, extent.SortBy(unindexed, KoSO_ASCENDING));
  EXPECT_EQ(KoSO_DESCENDING, extent.GetSortOrder());
}

// An extent that outlives its base: the base's close ends its bucket and cursor, and the extent
// then reads as unbound, as every handle of a closed base does.
TEST(ExtentFolderClosed, AnExtentOutlivingItsBaseIsUnbound) {
  SampleDatabase db;
  ASSERT_EQ(0, db.Open(1));
  SampleC& object = db.Make<SampleC>(1, 1, "c");
  ASSERT_EQ(0, db.Mgr().Store(&object, KoDM_OBJECT));
  SampleCAllSet extent(&db.Base());
  EXPECT_EQ(1, extent.GetNum());
  db.Close();
  EXPECT_EQ(0, extent.GetNum());
  EXPECT_EQ(KoSET_NO_BASE, extent.Seek(0, KoSM_START));
  EXPECT_EQ(0, extent.IsAssigned());
}

// An extent over a base open but not registered (an open that answered with a warning): a
// close and a new open of the same base end the extent's bucket and cursor all the same.
TEST(ExtentFolderClosed, AnUnregisteredBaseClosedAndOpenedAgainGivesTheExtentANewBucket) {
  SampleDatabase db;
  ASSERT_EQ(0, db.Open(1));
  SampleC& object = db.Make<SampleC>(1, 1, "c");
  ASSERT_EQ(0, db.Mgr().Store(&object, KoDM_OBJECT));
  db.ForgetAll();
  ASSERT_GE(KoBase::KOLU()->RemoveBase(&db.Base()), 0);
  SampleCAllSet extent(&db.Base());
  EXPECT_EQ(1, extent.GetNum());
  ASSERT_EQ(0, db.Base().Close());
  auto& base = static_cast<kolutest::ObjectFolderBase&>(db.Base());
  ASSERT_EQ(0, base.OpenFolder(db.Folder(), 0, &db.sample.dict));
  EXPECT_EQ(1, extent.GetNum());
  SampleC* loaded = nullptr;
  ASSERT_EQ(0, extent.Get(loaded, 0, KoSM_START));
  EXPECT_EQ(1, loaded->l);
  extent.Unget(loaded, nullptr, nullptr);
}

}  // namespace
