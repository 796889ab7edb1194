/*
 * Checks how KoRef is stored, assigned and compared. A reference joins an object id, a database
 * number and a class id, and its disk form takes 14 bytes: ten for the id, two for the database
 * and two for the class number. The class version is not stored, so a caller of Load has to supply
 * it in the target beforehand. Memory and disk comparisons rank the parts differently, so a
 * sequence sorted in one form need not be sorted in the other.
 */
#include "kotypes/koref.h"

#include <gtest/gtest.h>

#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

TEST(KoRefDiskForm, FourteenBytesWithoutTheClassVersion) {
  const KoRef ref(KoObjId(0x01020304, 0x05060708, 0x090A), 0x0B0C, KoClassId(0x0D0E, 0x7777));
  Bytes little(14), big(14);
  EXPECT_EQ(KoRef::Store(little.data(), &ref, KoDF_LITTLE, 1), 14u);
  EXPECT_EQ(KoRef::Store(big.data(), &ref, KoDF_BIG_KEY, 1), 14u);
  EXPECT_EQ(little,
            (Bytes{0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, 0x0C, 0x0B, 0x0E, 0x0D}));
  EXPECT_EQ(big, (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}));

  // The version is what the target held before.
  KoRef back(KoObjId(), 0, KoClassId(1, 42));
  EXPECT_EQ(KoRef::Load(&back, little.data(), KoDF_LITTLE, 1, 14), 14u);
  // Equality holds although the versions are 42 and 0x7777.
  EXPECT_TRUE(back == ref);
  EXPECT_EQ(back.objId.B, 0x01020304u);
  EXPECT_EQ(back.classId.classNumber, 0x0D0E);
  EXPECT_EQ(back.classId.version, 42);
  // One byte short of a single reference fails the load.
  EXPECT_EQ(KoRef::Load(&back, little.data(), KoDF_LITTLE, 1, 13), KoLOAD_FAILED);
}

TEST(KoRefAssignment, PartialAssignmentsReplaceOnePartOnly) {
  KoRef ref(KoObjId(1, 2, 3), 4, KoClassId(5, 6));
  ref = KoClassId(50, 60);
  // The type on the right picks the part to replace; the cast makes this the database number.
  ref = uint16_t(40);
  EXPECT_EQ(ref.objId.L, 2u);
  EXPECT_EQ(ref.database, 40);
  ref = KoObjId(10, 20, 30);
  EXPECT_EQ(ref.objId.B, 10u);
  EXPECT_EQ(ref.database, 40);
  EXPECT_TRUE(ref.classId == KoClassId(50, 60));
}

// The memory order takes the object id first, the disk order the database first; both agree
// on equality, and neither looks at the class.
TEST(KoRefCompare, MemoryAndDiskOrdersAndTheirCommonEquality) {
  const KoRef lowIdOtherDb(KoObjId(0, 1, 0), 2, KoClassId(1, 1));
  const KoRef highIdOwnDb(KoObjId(0, 5, 0), 0, KoClassId(1, 1));
  const KoRef sameButClass(KoObjId(0, 5, 0), 0, KoClassId(99, 3));
  int status = 0;
  // In memory L decides, 1 against 5, so the first is smaller. On disk the databases 2 and 0 are
  // compared first and the sign turns round.
  EXPECT_LT(KoRef::Compare(KoDF_MEMORY, 0, &lowIdOtherDb, 0, &highIdOwnDb, 1, status), 0);
  EXPECT_EQ(KoRef::Compare(KoDF_MEMORY, 0, &highIdOwnDb, 0, &sameButClass, 1, status), 0);

  for (KoDataFormat format : {KoDF_LITTLE, KoDF_LITTLE_KEY, KoDF_BIG}) {
    Bytes a(14), b(14), c(14);
    KoRef::Store(a.data(), &lowIdOtherDb, format, 1);
    KoRef::Store(b.data(), &highIdOwnDb, format, 1);
    KoRef::Store(c.data(), &sameButClass, format, 1);
    EXPECT_GT(KoRef::Compare(format, 0, a.data(), 0, b.data(), 1, status), 0) << int(format);
    EXPECT_EQ(KoRef::Compare(format, 0, b.data(), 0, c.data(), 1, status), 0) << int(format);
  }
  // H before L on disk.
  const KoRef highH(KoObjId(0, 0, 1), 0, KoClassId()), highL(KoObjId(0, 0xFFFFFFFF, 0), 0, KoClassId());
  Bytes a(14), b(14);
  KoRef::Store(a.data(), &highH, KoDF_LITTLE, 1);
  KoRef::Store(b.data(), &highL, KoDF_LITTLE, 1);
  // H is 1 against 0 and outweighs the largest possible L on the other side.
  EXPECT_GT(KoRef::Compare(KoDF_LITTLE, 0, a.data(), 0, b.data(), 1, status), 0);
}

TEST(KoRefCompare, ArraysStopAtTheFirstDifferenceOrABufferEnd) {
  const KoRef a[2] = {KoRef(KoObjId(0, 1, 0), 0, KoClassId()), KoRef(KoObjId(0, 2, 0), 0, KoClassId())};
  // The arrays differ only in the database of the second element, so a compare that ended after
  // one element, or looked at ids alone, would report equality.
  const KoRef b[2] = {KoRef(KoObjId(0, 1, 0), 0, KoClassId()), KoRef(KoObjId(0, 2, 0), 1, KoClassId())};
  int status = 0;
  EXPECT_LT(KoRef::Compare(KoDF_MEMORY, 0, a, 0, b, 2, status), 0);
  Bytes da(28), db(28);
  KoRef::Store(da.data(), a, KoDF_LITTLE, 2);
  KoRef::Store(db.data(), b, KoDF_LITTLE, 2);
  EXPECT_LT(KoRef::Compare(KoDF_LITTLE, 28, da.data(), 28, db.data(), 2, status), 0);
  EXPECT_EQ(status, 0);
  // With 27 bytes the right side holds one whole reference, so the difference in the second is
  // never reached. The result 0 comes with a status that marks the compare as cut short.
  EXPECT_EQ(KoRef::Compare(KoDF_LITTLE, 28, da.data(), 27, db.data(), 2, status), 0);
  EXPECT_EQ(status, KoCMP_BUFFER_END);
}

}  // namespace
