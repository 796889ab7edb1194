// Class extents on a real folder: the extent of C walks the stored C and D objects in id order
// through the local bucket's object-id index, with and without read-ahead, counts both classes,
// passes over deleted objects and stops at the ends; read-ahead loads in windows, counted at a
// local bucket that counts its cursor reads and record loads.
#include <gtest/gtest.h>

#include <vector>

#include "kocore/koallset.h"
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
  // 14 elements in windows of 5: each load tells the bucket of the window's loads after it.
  EXPECT_EQ((std::vector<int16_t>{4, 3, 2, 1, 0, 4, 3, 2, 1, 0, 3, 2, 1, 0}), aheads);
  EXPECT_EQ(14, c->gets + d->gets);
  // One cursor read per element, one into the end while filling the last window, one final.
  EXPECT_EQ(16, c->seekRds);
  // Without read-ahead nothing is loaded before it is asked for.
  SampleCAllSet plain(&db.Base());
  aheads.clear();
  walk<SampleCAllSet, SampleC>(plain);
  EXPECT_EQ(std::vector<int16_t>(14, 0), aheads);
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

}  // namespace
