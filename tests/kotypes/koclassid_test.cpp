/*
 * Checks a class id made of two 16-bit numbers: its stored bytes, its order, and the comparison of
 * whole arrays. Store and Load turn ids into 4 bytes each in either byte order and back, and
 * Compare must give the same signs on those bytes as on ids in memory.
 */
#include "kotypes/koclassid.h"

#include <gtest/gtest.h>

#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

TEST(KoClassIdDiskForm, FourBytesNumberThenVersion) {
  const KoClassId ids[2] = {KoClassId(0x0102, 0x0304), KoClassId(120, 7)};
  Bytes little(8), big(8);
  EXPECT_EQ(KoClassId::Store(little.data(), ids, KoDF_LITTLE_KEY, 2), 8u);
  EXPECT_EQ(KoClassId::Store(big.data(), ids, KoDF_BIG, 2), 8u);
  EXPECT_EQ(little, (Bytes{0x02, 0x01, 0x04, 0x03, 120, 0, 7, 0}));
  EXPECT_EQ(big, (Bytes{0x01, 0x02, 0x03, 0x04, 0, 120, 0, 7}));

  KoClassId back[2];
  EXPECT_EQ(KoClassId::Load(back, big.data(), KoDF_BIG, 2, 8), 8u);
  EXPECT_TRUE(back[0] == ids[0] && back[1] == ids[1]);
  // Two ids need 8 bytes, so a limit of 7 makes the load fail.
  EXPECT_EQ(KoClassId::Load(back, big.data(), KoDF_BIG, 2, 7), KoLOAD_FAILED);
}

TEST(KoClassIdOrder, NumberThenVersionUnsigned) {
  EXPECT_EQ(KoClassId(40, 1) != KoClassId(40, 2), -1);
  // The number decides first; the largest version cannot outweigh it.
  EXPECT_EQ(KoClassId(41, 0) != KoClassId(40, 0xFFFF), 1);
  // Read as signed, 0x8000 would be negative and sort below 1.
  EXPECT_EQ(KoClassId(0x8000, 0) != KoClassId(1, 0), 1);
  EXPECT_EQ(KoClassId(40, 2) != KoClassId(40, 2), 0);
  EXPECT_TRUE(KoClassId(40, 3) > KoClassId(40, 2));
  EXPECT_FALSE(KoClassId(39, 9) > KoClassId(40, 2));
}

TEST(KoClassIdCompare, ArraysInMemoryAndDiskFormsGiveTheSameSigns) {
  // The first pair is equal, so the second decides. In little-endian form 0x0100 is 00 01 and
  // 0x00FF is FF 00, so comparing raw bytes would give the wrong sign.
  const KoClassId a[2] = {KoClassId(40, 1), KoClassId(0x0100, 1)};
  const KoClassId b[2] = {KoClassId(40, 1), KoClassId(0x00FF, 2)};
  int status = 5;
  EXPECT_GT(KoClassId::Compare(KoDF_MEMORY, 0, a, 0, b, 2, status), 0);
  EXPECT_EQ(status, 0);
  for (KoDataFormat format : {KoDF_LITTLE, KoDF_BIG}) {
    Bytes da(8), db(8);
    KoClassId::Store(da.data(), a, format, 2);
    KoClassId::Store(db.data(), b, format, 2);
    EXPECT_GT(KoClassId::Compare(format, 0, da.data(), 0, db.data(), 2, status), 0) << int(format);
    // Four bytes hold only the first id of a. That pair is equal, and the second runs into the
    // end, so the result stays undecided.
    EXPECT_EQ(KoClassId::Compare(format, 4, da.data(), 8, db.data(), 2, status), 0);
    EXPECT_EQ(status, KoCMP_BUFFER_END);
  }
}

}  // namespace
