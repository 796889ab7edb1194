// The bucket's match of a deferred-reference list on a real database: marks in mark mode,
// removal of the entries that do not match otherwise, entries without object or deleted passed
// over with the warning, progress within the range given, and a stop request.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kocore/kocallback.h"
#include "kocore/koexcmgr.h"
#include "kocore/koqreflist.h"
#include "kotypes/komagic.h"
#include "query/storedsample.h"

namespace {

using kolutest::SampleDatabase;
using storedq::Query;

class Progress : public KoActionCallback {
 public:
  int ActionPending(int percent) override {
    heard.push_back(percent);
    return stopAfter > 0 && static_cast<int>(heard.size()) >= stopAfter ? 1 : 0;
  }
  std::vector<int> heard;
  int stopAfter = 0;
};

class SubRefQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, db.Open(1));
    refs = storedq::StoreNumbered(db, {1, 8, 3, 9, 2, 7});
    KoObject* doomed = nullptr;
    ASSERT_EQ(0, db.Load(refs[3], doomed));
    ASSERT_EQ(0, doomed->Delete(KoDM_OBJECT));
    db.ForgetAll();
    db.Base().GetExcMgr()->SetActionCallback(&progress);
  }
  void TearDown() override { db.Base().GetExcMgr()->SetActionCallback(nullptr); }
  // One entry per stored object (position i as the owner's index), then one without object.
  void Fill(KoQueryRefList& list) {
    for (size_t i = 0; i < refs.size(); ++i) {
      KoQueryRefEntry e;
      e.SetRef(refs[i]);
      e.index = static_cast<int32_t>(i);
      ASSERT_EQ(0, list.Append(e));
    }
    ASSERT_EQ(0, list.Append(KoQueryRefEntry()));
  }
  int Run(KoQueryRefList& list, int mark) {
    Query q(db);
    q.Long(5, KoCO_GREATER);
    KoClassId cls = q.cls;
    return db.Bucket(kSampleC)->SubRefQuery(&list, &cls, &q.q, nullptr, nullptr, nullptr, mark, 10, 30);
  }

  SampleDatabase db;
  std::vector<KoRef> refs;
  Progress progress;
};

TEST_F(SubRefQuery, MarkModeMarksEveryEntryAndTheDeletedOnesDoNotMatch) {
  KoQueryRefList list;
  Fill(list);
  const uint16_t magic = GetKoMagic();
  EXPECT_EQ(KoWARN_Q_NOT_STORED, Run(list, 1));
  EXPECT_EQ(magic, GetKoMagic());
  const std::vector<uint32_t> want = {KoQREF_NOT_MATCHED, KoQREF_MATCHED,     KoQREF_NOT_MATCHED, KoQREF_NOT_MATCHED,
                                      KoQREF_NOT_MATCHED, KoQREF_MATCHED,     KoQREF_NOT_MATCHED};
  ASSERT_EQ(want.size(), list.Count());
  for (uint32_t i = 0; i < list.Count(); ++i) {
    KoQueryRefEntry e;
    ASSERT_EQ(0, list.Get(e, static_cast<int32_t>(i), KoSM_START));
    EXPECT_EQ(want[i], e.flags) << "entry " << i;
  }
  // Progress stays within the range given and is reported only when it changes.
  ASSERT_FALSE(progress.heard.empty());
  for (size_t i = 0; i < progress.heard.size(); ++i) {
    EXPECT_GE(progress.heard[i], 10);
    EXPECT_LE(progress.heard[i], 30);
    if (i > 0) {
      EXPECT_NE(progress.heard[i - 1], progress.heard[i]);
    }
  }
}

TEST_F(SubRefQuery, WithoutMarksOnlyTheMatchingEntriesStay) {
  KoQueryRefList list;
  Fill(list);
  EXPECT_EQ(KoWARN_Q_NOT_STORED, Run(list, 0));
  ASSERT_EQ(2u, list.Count());
  KoQueryRefEntry e;
  ASSERT_EQ(0, list.Get(e, 0, KoSM_START));
  EXPECT_TRUE(e.Ref() == refs[1]);
  ASSERT_EQ(0, list.Get(e, 1, KoSM_START));
  EXPECT_TRUE(e.Ref() == refs[5]);
}

TEST_F(SubRefQuery, AStopRequestEndsTheMatch) {
  KoQueryRefList list;
  Fill(list);
  progress.stopAfter = 2;
  EXPECT_EQ(-2000, Run(list, 1));
  KoQueryRefEntry e;
  ASSERT_EQ(0, list.Get(e, 0, KoSM_START));
  EXPECT_EQ(KoQREF_NOT_MATCHED, e.flags);
  ASSERT_EQ(0, list.Get(e, 2, KoSM_START));
  EXPECT_EQ(0u, e.flags);
}

}  // namespace
