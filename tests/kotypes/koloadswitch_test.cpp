/*
 * Exercises the switches that make Load read older disk layouts for object ids, class ids and
 * references. The switches and the remap table are set through free functions and keep their state
 * between calls, so the fixture clears them before and after each test. A test turns on a switch,
 * feeds hand-written bytes to Load and checks the decoded fields and the returned byte count.
 * Store is shown to stay with the current layouts, so bytes loaded in an old form do not come back
 * out in it.
 */
#include "kotypes/koloadswitch.h"

#include <gtest/gtest.h>

#include <vector>

#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"
#include "kotypes/koref.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Every test starts and ends with the current forms and no remap table.
class OldForms : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // A null table with count 0 also drops the pointer to a test's local array, which dies when that
  // test returns.
  static void reset() {
    Setkoloadv2objids(0);
    Setkoloadv2odregs(0);
    Setkoloadv2refs(0);
    Setkov21refs(0);
    Setkoloadv2odregtab(nullptr, 0);
  }
};

TEST_F(OldForms, GettersAnswerWhatTheSettersSet) {
  EXPECT_EQ(Getkoloadv2objids(), 0);
  // Four different values reveal a setter that writes a neighbour's switch, and show that the
  // number is kept rather than reduced to 0 or 1.
  Setkoloadv2objids(1);
  Setkoloadv2odregs(2);
  Setkoloadv2refs(3);
  Setkov21refs(4);
  EXPECT_EQ(Getkoloadv2objids(), 1);
  EXPECT_EQ(Getkoloadv2odregs(), 2);
  EXPECT_EQ(Getkoloadv2refs(), 3);
  EXPECT_EQ(Getkov21refs(), 4);
}

TEST_F(OldForms, ObjectIdsOfTwelveBytesLHBKeepingTheLowHalfOfH) {
  Setkoloadv2objids(1);
  const Bytes bytes{0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01,
                    1,    0,    0,    0,    2,    0,    0,    0,    3,    0,    0,    0};
  KoObjId ids[2];
  EXPECT_EQ(KoObjId::Load(ids, bytes.data(), KoDF_LITTLE, 2, 24), 24u);
  EXPECT_EQ(ids[0].L, 0x05060708u);
  // The four bytes 0A 09 FF FF read as 0xFFFF090A, and the upper half is discarded.
  EXPECT_EQ(ids[0].H, 0x090A);
  EXPECT_EQ(ids[0].B, 0x01020304u);
  EXPECT_EQ(ids[1].L, 1u);
  EXPECT_EQ(ids[1].H, 2);
  EXPECT_EQ(ids[1].B, 3u);
  // Two ids need 24 bytes, so one byte less fails the call.
  EXPECT_EQ(KoObjId::Load(ids, bytes.data(), KoDF_LITTLE, 2, 23), KoLOAD_FAILED);

  // Store keeps writing the current form.
  Bytes out(10);
  EXPECT_EQ(KoObjId::Store(out.data(), &ids[0], KoDF_LITTLE, 1), 10u);
  EXPECT_EQ(out, (Bytes{0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09}));
}

TEST_F(OldForms, ClassIdsOfEightBytesVersionFirstAndRemapped) {
  // Version 2 matches neither row's version, so the lookup goes by class number and the first row
  // for class 40 wins. Class 41 has no row and passes through.
  const KoClassId table[][2] = {{KoClassId(40, 1), KoClassId(140, 3)}, {KoClassId(40, 9), KoClassId(7, 7)}};
  Setkoloadv2odregs(1);
  Setkoloadv2odregtab(table, 2);
  // class 40 version 2, class 41 version 5, big-endian
  const Bytes bytes{0, 0, 0, 2, 0, 0, 0, 40, 0, 0, 0, 5, 0, 0, 0, 41};
  KoClassId ids[2];
  EXPECT_EQ(KoClassId::Load(ids, bytes.data(), KoDF_BIG, 2, 16), 16u);
  EXPECT_TRUE(ids[0] == KoClassId(140, 3));
  EXPECT_TRUE(ids[1] == KoClassId(41, 5));

  // A count of 0 turns remapping off even though the pointer is still set.
  Setkoloadv2odregtab(table, 0);
  EXPECT_EQ(KoClassId::Load(ids, bytes.data(), KoDF_BIG, 1, 8), 8u);
  EXPECT_TRUE(ids[0] == KoClassId(40, 2));
  EXPECT_EQ(KoClassId::Load(ids, bytes.data(), KoDF_BIG, 2, 15), KoLOAD_FAILED);
}

TEST_F(OldForms, ReferencesOfTwentyTwoOrTwentyBytes) {
  const KoClassId table[][2] = {{KoClassId(40, 1), KoClassId(140, 3)}};
  Setkoloadv2refs(1);
  Setkoloadv2odregtab(table, 1);
  // L 0x05060708, H 0x090A, B 0x01020304, version 2, class 40, database 0x0B0C
  const Bytes withDatabase{0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, 0, 0, 0x04, 0x03, 0x02,
                           0x01, 2,    0,    0,    0,    40,   0, 0, 0,    0x0C, 0x0B};
  KoRef ref;
  EXPECT_EQ(KoRef::Load(&ref, withDatabase.data(), KoDF_LITTLE, 1, 22), 22u);
  EXPECT_EQ(ref.objId.L, 0x05060708u);
  EXPECT_EQ(ref.objId.H, 0x090A);
  EXPECT_EQ(ref.objId.B, 0x01020304u);
  EXPECT_EQ(ref.database, 0x0B0C);
  EXPECT_TRUE(ref.classId == KoClassId(140, 3));
  EXPECT_EQ(KoRef::Load(&ref, withDatabase.data(), KoDF_LITTLE, 1, 21), KoLOAD_FAILED);

  // This drops the two database bytes, so the stride becomes 20 and the second reference starts at
  // byte 20.
  Setkov21refs(1);
  Bytes twoRefs(withDatabase.begin(), withDatabase.begin() + 20);
  twoRefs.insert(twoRefs.end(), {9, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 41, 0, 0, 0});
  KoRef refs[2];
  // The preset 5 proves that Load writes 0 when the form carries no database.
  refs[1].database = 5;
  EXPECT_EQ(KoRef::Load(refs, twoRefs.data(), KoDF_LITTLE, 2, 40), 40u);
  EXPECT_EQ(refs[0].database, 0);
  EXPECT_TRUE(refs[0].classId == KoClassId(140, 3));
  EXPECT_EQ(refs[1].objId.L, 9u);
  EXPECT_EQ(refs[1].objId.B, 7u);
  EXPECT_EQ(refs[1].database, 0);
  EXPECT_TRUE(refs[1].classId == KoClassId(41, 1));

  // Without Setkoloadv2refs the database-less switch changes nothing.
  Setkoloadv2refs(0);
  Bytes current(14);
  EXPECT_EQ(KoRef::Store(current.data(), &refs[1], KoDF_LITTLE, 1), 14u);
  EXPECT_EQ(KoRef::Load(&ref, current.data(), KoDF_LITTLE, 1, 14), 14u);
  EXPECT_TRUE(ref == refs[1]);
}

TEST_F(OldForms, TranslateFromDiskLoadsTheOldForm) {
  Setkoloadv2objids(1);
  const Bytes bytes{12, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0};
  KoObjId id;
  // The old order gives L 12, H 3, B 5; the current order would put 12 into B and 3 into L.
  EXPECT_EQ(KoObjId::Translate(&id, KoDF_MEMORY, 12, bytes.data(), KoDF_LITTLE, 12), 12u);
  EXPECT_EQ(id.L, 12u);
  EXPECT_EQ(id.H, 3);
  EXPECT_EQ(id.B, 5u);
}

}  // namespace
