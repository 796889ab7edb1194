// Local buckets on real folders: the object-id index (block ids kept with the ids), runtime
// index slots, cursors checked against a sorted model under random moves and inserts, and index
// files opened inside open application transactions.
#include "object/kobucketlocal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "data/kodatafile.h"
#include "kocore/kobasetransaction.h"
#include "kotypes/koloadswitch.h"
#include "kopf/file.h"
#include "support/fakelocal.h"
#include "support/idxkeys.h"
#include "support/tmpdir.h"

namespace {

using kolutest::FakeLocalBase;
using kolutest::FakeLocalRoot;
using kolutest::MakePersClass;
using kolutest::TempDir;

constexpr int kNoObject = -2017;
constexpr int kSeekEnd = -2005;
constexpr int kNoIndex = -2020;

class LocalBucket : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<FakeLocalRoot>(dir_.path(), "");
    ASSERT_EQ(base_.OpenFolder(dir_.file("db"), 1), 0);
  }
  KoBucketLocal* open(KoMetaPersClass* desc) {
    if (base_.Manager()->OpenBucket(desc) != 0) return nullptr;
    return root_->parts.objects.Bucket(desc->descid.classNumber);
  }
  void reopen() {
    ASSERT_EQ(base_.Close(), 0);
    ASSERT_EQ(base_.OpenFolder(dir_.file("db"), 0), 0);
  }
  void runCursorModel(int level, unsigned seed);
  static KoRef ref(uint32_t low, uint32_t block = 0, uint16_t cls = 100) {
    return KoRef(KoObjId(block, low, 0), 0, KoClassId(cls, 1));
  }

  TempDir dir_;
  std::unique_ptr<FakeLocalRoot> root_;
  FakeLocalBase base_;
  std::unique_ptr<KoMetaPersClass> c_ = MakePersClass(100, "C");
};

TEST_F(LocalBucket, ObjectIdIndexKeepsBlockIdsAndCountsChanges) {
  KoBucketLocal* b = open(c_.get());
  ASSERT_NE(b, nullptr);
  KoString name;
  b->GetName(name);
  EXPECT_STREQ(name.StrGet(), "00100.idx");
  b->GetKeyName(name);
  EXPECT_STREQ(name.StrGet(), "KoObjId");
  for (uint32_t i = 1; i <= 5; ++i) {
    KoRef r = ref(i, 1000 + i, uint16_t(i == 3 ? 101 : 100));
    ASSERT_EQ(b->InsertId(r, 0), 0);
  }
  KoRef again = ref(2, 55);
  EXPECT_LT(b->InsertId(again, 0), 0);  // one entry per object id
  EXPECT_EQ(b->GetNum(0), 5);
  EXPECT_EQ(b->GetNum(-2), 5);

  // A lookup ignores the block id given and answers the one stored.
  KoRef probe = ref(4);
  EXPECT_EQ(b->RefreshRef(probe), 0);
  EXPECT_EQ(probe.objId.B, 1004u);
  KoRef absent = ref(9);
  EXPECT_EQ(b->RefreshRef(absent), kNoObject);

  int16_t changes = b->ChangeCountOf(0);
  EXPECT_EQ(b->RemoveId(absent), kNoObject);
  EXPECT_EQ(b->ChangeCountOf(0), changes);
  KoRef gone = ref(2);
  EXPECT_EQ(b->RemoveId(gone), 0);
  EXPECT_EQ(b->ChangeCountOf(0), changes + 1);
  EXPECT_EQ(b->RemoveId(gone), kNoObject);

  reopen();
  b = open(c_.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetNum(0), 4);
  KoRef derived = ref(3);
  EXPECT_EQ(b->RefreshRef(derived), 0);
  EXPECT_EQ(derived.objId.B, 1003u);
  // The cursor reads the class id stored with the id: the derived class's objects are there.
  KoCru* cru = b->CruCreate(0);
  ASSERT_NE(cru, nullptr);
  KoRef read;
  EXPECT_EQ(b->SeekRd(cru, 1, KoSM_START, &read, nullptr, nullptr, 0), 0);
  EXPECT_EQ(read.objId.L, 3u);
  EXPECT_EQ(read.objId.B, 1003u);
  EXPECT_EQ(read.classId.classNumber, 101);
  b->CruDelete(cru);
}

struct MoveCase {
  int32_t position;
  KoSeekMode mode;
  int32_t expected;  // ordinal reached, or -1 for the end
};

TEST_F(LocalBucket, CursorMovesFromTheNearerEndAndStops) {
  KoBucketLocal* b = open(c_.get());
  ASSERT_NE(b, nullptr);
  const uint32_t n = 1000;
  for (uint32_t i = 0; i < n; ++i) {
    KoRef r = ref(10 + 3 * i, i + 1);
    ASSERT_EQ(b->InsertId(r, 0), 0);
  }
  // One cursor walks the table in order; each row starts where the row before ended.
  const MoveCase moves[] = {
      {1, KoSM_CURRENT, 0},  {0, KoSM_START, 0},     {998, KoSM_START, 998}, {1, KoSM_CURRENT, 999},
      {1, KoSM_CURRENT, -1}, {0, KoSM_CURRENT, 999}, {0, KoSM_END, 999},     {-999, KoSM_END, 0},
      {-1, KoSM_CURRENT, -1}, {500, KoSM_START, 500}, {-3, KoSM_CURRENT, 497}, {1000, KoSM_START, -1},
      {0, KoSM_CURRENT, 497},
  };
  KoCru* cru = b->CruCreate(-2);
  ASSERT_NE(cru, nullptr);
  for (const MoveCase& m : moves) {
    SCOPED_TRACE(testing::Message() << m.position << " mode " << m.mode);
    KoRef read;
    int rc = b->SeekRd(cru, m.position, m.mode, &read, nullptr, nullptr, 0);
    if (m.expected < 0) {
      EXPECT_EQ(rc, kSeekEnd);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(read.objId.L, 10 + 3 * uint32_t(m.expected));
    }
  }
  b->CruDelete(cru);
  auto e = MakePersClass(102, "E");
  KoBucketLocal* empty = open(e.get());
  ASSERT_NE(empty, nullptr);
  KoCru* none = empty->CruCreate(0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(empty->SeekRd(none, 0, KoSM_START, nullptr, nullptr, nullptr, 0), kSeekEnd);
  empty->CruDelete(none);
}

// Outside a transaction the cursor walks the stored index; inside one, the merged view of the
// stored pairs and the level's private ones.
TEST_F(LocalBucket, CursorAgreesWithSortedModelUnderMovesAndInserts) {
  for (int level = 0; level <= 1; ++level) {
    SCOPED_TRACE(level);
    ASSERT_NO_FATAL_FAILURE(runCursorModel(level, 20261227u + unsigned(level)));
  }
}

void LocalBucket::runCursorModel(int level, unsigned seed) {
  auto desc = MakePersClass(uint16_t(110 + level), "M");
  KoBucketLocal* b = open(desc.get());
  ASSERT_NE(b, nullptr);
  if (level > 0) {
    // Some pairs are stored before the level opens, the rest stay private to it.
    for (uint32_t low = 7; low < 5000; low += 97) {
      KoRef r = ref(low, low, desc->descid.classNumber);
      ASSERT_EQ(b->InsertId(r, 0), 0);
    }
    ASSERT_EQ(base_.BeginTransaction(), 1);
  }
  std::mt19937 rng(seed);
  std::vector<uint32_t> model;
  if (level > 0)
    for (uint32_t low = 7; low < 5000; low += 97) model.push_back(low);
  auto insert = [&](uint32_t low) {
    if (std::find(model.begin(), model.end(), low) != model.end()) return;
    KoRef r = ref(low, low, desc->descid.classNumber);
    ASSERT_EQ(b->InsertId(r, 0), 0);
    model.insert(std::lower_bound(model.begin(), model.end(), low), low);
  };
  for (int i = 0; i < 300; ++i) insert(1 + rng() % 5000);
  KoCru* cru = b->CruCreate(0);
  ASSERT_NE(cru, nullptr);
  int64_t at = -1;  // the model's position of the cursor, -1 before the first move
  for (int step = 0; step < 2000; ++step) {
    if (rng() % 10 == 0) {
      insert(1 + rng() % 5000);
      at = -1;  // the ordinal of the old entry may have moved: the next move is absolute
      continue;
    }
    int64_t n = int64_t(model.size());
    KoSeekMode mode = at < 0 ? KoSeekMode(rng() % 2 == 0 ? KoSM_START : KoSM_END) : KoSeekMode(rng() % 3);
    int32_t p = mode == KoSM_START   ? int32_t(rng() % (n + 2))
                : mode == KoSM_END   ? -int32_t(rng() % (n + 2))
                                     : int32_t(rng() % 41) - 20;
    int64_t target = mode == KoSM_START ? p : mode == KoSM_END ? n + p - 1 : at + p;
    KoRef read;
    int rc = b->SeekRd(cru, p, mode, &read, nullptr, nullptr, 0);
    if (target < 0 || target >= n) {
      ASSERT_EQ(rc, kSeekEnd) << "step " << step;
      continue;
    }
    ASSERT_EQ(rc, 0) << "step " << step;
    ASSERT_EQ(read.objId.L, model[size_t(target)]) << "step " << step << " mode " << mode << " p " << p;
    at = target;
  }
  b->CruDelete(cru);
  if (level > 0) {
    EXPECT_EQ(b->GetNum(0), int32_t(model.size()));
    EXPECT_EQ(base_.CommitTransaction(), 0);
    EXPECT_EQ(b->GetNum(0), int32_t(model.size()));
  }
}

TEST_F(LocalBucket, RuntimeIndexSlotsHoldReferencesByKey) {
  KoBucketLocal* b = open(c_.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->HasIndex(1), 0);
  EXPECT_EQ(b->InsertKey(1, 4, reinterpret_cast<const uint8_t*>("abcd"), 14, nullptr), kNoIndex);
  IdxKeySeg seg = kolutest::byteSeg(4);
  int16_t slot = 1;
  ASSERT_EQ(b->OpenIndexTree("name", 0, 1, &seg, &slot, 1), 0);
  EXPECT_EQ(b->HasIndex(1), 1);
  auto value = [](const KoRef& r) {
    std::vector<uint8_t> v(KoRef::kDiskLen);
    KoRef::Store(v.data(), &r, KoDF_LITTLE, 1);
    return v;
  };
  const uint8_t* same = reinterpret_cast<const uint8_t*>("kkkk");
  const uint8_t* other = reinterpret_cast<const uint8_t*>("aaaa");
  KoRef first = ref(1, 11), second = ref(2, 12), third = ref(3, 13);
  int16_t changes = b->ChangeCountOf(1);
  ASSERT_EQ(b->InsertKey(1, 4, same, 14, value(first).data()), 0);
  ASSERT_EQ(b->InsertKey(1, 4, same, 14, value(second).data()), 0);
  ASSERT_EQ(b->InsertKey(1, 4, other, 14, value(third).data()), 0);
  EXPECT_EQ(b->ChangeCountOf(1), changes + 3);
  EXPECT_EQ(b->GetNum(1), 3);
  // Only the pair with that value goes.
  ASSERT_EQ(b->DeleteKey(1, 4, same, value(first).data(), 14), 0);
  EXPECT_EQ(b->GetNum(1), 2);
  KoCru* cru = b->CruCreate(1);
  ASSERT_NE(cru, nullptr);
  KoRef read;
  uint8_t key[8] = {};
  uint8_t keyLength = sizeof key;
  ASSERT_EQ(b->SeekRd(cru, 0, KoSM_START, &read, &keyLength, key, 14), 0);
  EXPECT_EQ(keyLength, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 4), "aaaa");
  EXPECT_EQ(read.objId.L, 3u);
  EXPECT_EQ(read.objId.B, 13u);
  ASSERT_EQ(b->SeekRd(cru, 1, KoSM_CURRENT, &read, nullptr, nullptr, 14), 0);
  EXPECT_EQ(read.objId.L, 2u);
  b->CruDelete(cru);
  EXPECT_EQ(b->CruCreate(5), nullptr);
}

// Index files opened while application levels are open join at the open level: an abort of
// that level drops what was entered, commits keep it through the outermost commit.
TEST_F(LocalBucket, IndexFileOpenedInsideNestedTransactionsJoinsEveryOpenLevel) {
  ASSERT_EQ(base_.BeginTransaction(), 1);
  ASSERT_EQ(base_.BeginTransaction(), 2);
  KoBucketLocal* b = open(c_.get());
  ASSERT_NE(b, nullptr);
  KoRef dropped = ref(1, 21), kept = ref(2, 22), inner = ref(3, 23);
  ASSERT_EQ(b->InsertId(dropped, 0), 0);
  EXPECT_EQ(b->GetNum(0), 1);
  EXPECT_EQ(base_.AbortTransaction(), 1);
  EXPECT_EQ(b->GetNum(0), 0);
  ASSERT_EQ(b->InsertId(kept, 0), 0);
  ASSERT_EQ(base_.BeginTransaction(), 2);
  ASSERT_EQ(b->InsertId(inner, 0), 0);
  EXPECT_EQ(base_.CommitTransaction(), 1);
  EXPECT_EQ(b->GetNum(0), 2);
  EXPECT_EQ(base_.CommitTransaction(), 0);

  reopen();
  b = open(c_.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetNum(0), 2);
  KoRef probe = ref(1);
  EXPECT_EQ(b->RefreshRef(probe), kNoObject);
  probe = ref(3);
  EXPECT_EQ(b->RefreshRef(probe), 0);
  EXPECT_EQ(probe.objId.B, 23u);
}

TEST_F(LocalBucket, IndexBoundEstimatesScaleTheCoveredFractionByTheKeyCount) {
  KoBucketLocal* b = open(c_.get());
  ASSERT_NE(b, nullptr);
  uint8_t key[KoObjId::kDiskLen];
  KoObjId middle(0, 51, 0);
  KoObjId::Store(key, &middle, KoDF_LITTLE_KEY, 1);
  float estimate = -1;
  uint8_t op = KoOP_LESS;
  // An empty index covers nothing.
  EXPECT_EQ(b->EvalIndexBound(0, 15, op, key, KoDF_LITTLE_KEY, 1, nullptr, &estimate), 0);
  EXPECT_EQ(estimate, 0.0f);
  for (uint32_t i = 1; i <= 101; ++i) {
    KoRef r = ref(i, i);
    ASSERT_EQ(b->InsertId(r, 0), 0);
  }
  KoIdxBounds seen;
  seen.lowerOp = 0;
  seen.upperOp = 0;
  op = KoOP_LESS;
  ASSERT_EQ(b->EvalIndexBound(0, 15, op, key, KoDF_LITTLE_KEY, 1, &seen, &estimate), 0);
  EXPECT_GT(estimate, 40.0f);
  EXPECT_LT(estimate, 60.0f);
  EXPECT_EQ(seen.lowerOp, 0);  // a less-than condition leaves the lower side open
  EXPECT_EQ(seen.upperOp, KoOP_LESS);
  seen.ReleaseKeys();
  float fraction = -1;
  op = KoOP_LESS;
  ASSERT_EQ(b->EvalIndexBound(-1, 15, op, key, KoDF_LITTLE_KEY, 1, nullptr, &fraction), 0);
  EXPECT_GE(fraction, 0.0f);
  EXPECT_LE(fraction, 1.0f);
  EXPECT_EQ(b->EvalIndexBound(4, 15, op, key, KoDF_LITTLE_KEY, 1, nullptr, &fraction), kNoIndex);
  b->CloseIndex();
  EXPECT_EQ(b->EvalIndexBound(0, 15, op, key, KoDF_LITTLE_KEY, 1, nullptr, &fraction), -2039);
}

// Estimates keep an index's first and last keys between calls: keys added past the last one,
// and a removal plus an insertion that leave the key count as it was, must move them.
TEST_F(LocalBucket, IndexBoundEstimatesFollowTheKeysThatComeAndGo) {
  KoBucketLocal* b = open(c_.get());
  ASSERT_NE(b, nullptr);
  uint8_t key[KoObjId::kDiskLen];
  KoObjId middle(0, 51, 0);
  KoObjId::Store(key, &middle, KoDF_LITTLE_KEY, 1);
  auto below = [&] {
    float estimate = -1;
    uint8_t op = KoOP_LESS;
    EXPECT_EQ(b->EvalIndexBound(0, 15, op, key, KoDF_LITTLE_KEY, 1, nullptr, &estimate), 0);
    return estimate;
  };
  for (uint32_t i = 1; i <= 101; ++i) {
    KoRef r = ref(i, i);
    ASSERT_EQ(b->InsertId(r, 0), 0);
  }
  EXPECT_NEAR(below(), 50.0f, 10.0f);
  // Twice as many keys over twice the span: still about 50 below 51 (stale bounds: about 100).
  for (uint32_t i = 102; i <= 201; ++i) {
    KoRef r = ref(i, i);
    ASSERT_EQ(b->InsertId(r, 0), 0);
  }
  EXPECT_NEAR(below(), 50.0f, 10.0f);
  // The same number of keys over twice that span again: about 25.
  KoRef last = ref(201, 201);
  ASSERT_EQ(b->RemoveId(last), 0);
  KoRef far = ref(401, 401);
  ASSERT_EQ(b->InsertId(far, 0), 0);
  EXPECT_NEAR(below(), 25.0f, 6.0f);
}

TEST_F(LocalBucket, DeleteFilesRemovesAClosedClassIndexFile) {
  ASSERT_EQ(base_.Manager()->GetDataFile()->SetFlags(0), 0);
  ASSERT_EQ(base_.Manager()->Init(), 0);
  KoBucketLocal* b = open(c_.get());
  ASSERT_NE(b, nullptr);
  std::string path = dir_.file("db/00100.idx");
  EXPECT_TRUE(kopf::pathExists(path.c_str()));
  EXPECT_EQ(b->CloseIndex(), 0);
  EXPECT_EQ(b->DeleteFiles(), 0);
  EXPECT_FALSE(kopf::pathExists(path.c_str()));
  // Opening without creation now finds no file; creating makes a new one.
  EXPECT_EQ(b->OpenIndex(), -2039);
  EXPECT_EQ(b->CreateIndex(), 0);
  EXPECT_TRUE(kopf::pathExists(path.c_str()));
}

// A class without extent and without indexes keeps no index file.
TEST_F(LocalBucket, ClassWithoutExtentOpensNoTree) {
  auto plain = MakePersClass(103, "Plain");
  plain->classattr = KoCLASS_NO_EXTENT;
  KoBucketLocal* b = open(plain.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->IndexFile(), nullptr);
  EXPECT_EQ(b->CreateIndex(), 0);
  EXPECT_NE(b->IndexFile(), nullptr);
  EXPECT_EQ(b->HasIndex(0), 0);
  KoRef r = ref(1, 1, 103);
  EXPECT_EQ(b->InsertId(r, 0), kNoIndex);
}

// An object-id entry decodes to the id its key holds and the class its value holds, in the
// current forms and, with the old-form switches on, in those; a field too short for its form
// stays zero. Other indexes value the whole reference.
TEST(EntryRefDecode, ObjectIdEntriesReadTheFormsTheSwitchesName) {
  struct Case {
    const char* what;
    bool oldIds;       // ids in their old form
    bool oldClassIds;  // class ids in theirs
    std::vector<uint8_t> key;
    std::vector<uint8_t> value;
    KoObjId id;
    KoClassId cls;
  };
  const std::vector<Case> cases = {
      {"current", false, false,
       {0x07, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05}, {0x64, 0x00, 0x02, 0x01},
       KoObjId(7, 0x01020304, 0x0506), KoClassId(100, 0x0102)},
      {"key longer than its form", false, false,
       {0x09, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0xEE}, {0xFF, 0xFF, 0x00, 0x00, 0xEE},
       KoObjId(0x80000009, 1, 2), KoClassId(0xFFFF, 0)},
      {"key too short", false, false, {0x07, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x06}, {0x64, 0x00, 0x01, 0x00},
       KoObjId(), KoClassId(100, 1)},
      {"value too short", false, false, {0x07, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05}, {0x64, 0x00, 0x01},
       KoObjId(7, 0x01020304, 0x0506), KoClassId()},
      {"old forms", true, true,
       {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0xAA, 0xBB, 0x07, 0x00, 0x00, 0x00},
       {0x02, 0x01, 0xCC, 0xDD, 0x64, 0x00, 0xEE, 0xFF}, KoObjId(7, 0x01020304, 0x0506), KoClassId(100, 0x0102)},
      {"old forms, current key length", true, true,
       {0x07, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05}, {0x64, 0x00, 0x02, 0x01},
       KoObjId(), KoClassId()},
      // One switch on: each field in the form its own switch names.
      {"old id form only", true, false,
       {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0xAA, 0xBB, 0x07, 0x00, 0x00, 0x00}, {0x64, 0x00, 0x02, 0x01},
       KoObjId(7, 0x01020304, 0x0506), KoClassId(100, 0x0102)},
      {"old class-id form only", false, true,
       {0x07, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05}, {0x02, 0x01, 0xCC, 0xDD, 0x64, 0x00, 0xEE, 0xFF},
       KoObjId(7, 0x01020304, 0x0506), KoClassId(100, 0x0102)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Setkoloadv2objids(c.oldIds ? 1 : 0);
    Setkoloadv2odregs(c.oldClassIds ? 1 : 0);
    KoRef out(KoObjId(1, 1, 1), 3, KoClassId(1, 1));
    KoBucketLocal::EntryRef(true, c.key.data(), static_cast<uint8_t>(c.key.size()), c.value.data(),
                            static_cast<uint8_t>(c.value.size()), &out);
    Setkoloadv2objids(0);
    Setkoloadv2odregs(0);
    EXPECT_EQ(out.objId.B, c.id.B);
    EXPECT_EQ(out.objId.L, c.id.L);
    EXPECT_EQ(out.objId.H, c.id.H);
    EXPECT_EQ(out.classId.classNumber, c.cls.classNumber);
    EXPECT_EQ(out.classId.version, c.cls.version);
    EXPECT_EQ(out.database, 0);
  }
}

}  // namespace
