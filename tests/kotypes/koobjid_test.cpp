/*
 * Pins down the ten-byte disk form of KoObjId, its arithmetic, its ordering and its allocation
 * handlers. L and H act together as one 48-bit number with H on top, while B travels with the id
 * but counts neither in arithmetic nor in comparison. Store, Load and Compare must agree on the
 * layout, so the comparison tests build their disk input with Store and take the expected sign
 * from the in-memory operator. Compare reports through two channels, the result and a status, and
 * both have to be read.
 */
#include "kotypes/koobjid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// Encodes values for the other tests and checks the returned length on the way. The 0xEE filler
// makes a byte that Store skipped stand out, where a zero could pass as data.
Bytes stored(const KoObjId* values, uint32_t n, KoDataFormat format) {
  Bytes out(n * KoObjId::kDiskLen, 0xEE);
  EXPECT_EQ(KoObjId::Store(out.data(), values, format, n), out.size());
  return out;
}

struct FormCase {
  KoDataFormat format;
  Bytes bytes;
};

TEST(KoObjIdDiskForm, TenBytesBLHInTheFormatsByteOrder) {
  const KoObjId id(0x01020304, 0x05060708, 0x090A);
  const Bytes little{0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09};
  const Bytes big{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
  // The key formats use the same bytes as their plain counterparts.
  for (const FormCase& c : {FormCase{KoDF_LITTLE, little}, FormCase{KoDF_LITTLE_KEY, little},
                            FormCase{KoDF_BIG, big}, FormCase{KoDF_BIG_KEY, big}}) {
    SCOPED_TRACE(int(c.format));
    EXPECT_EQ(stored(&id, 1, c.format), c.bytes);
    KoObjId back;
    EXPECT_EQ(KoObjId::Load(&back, c.bytes.data(), c.format, 1, 10), 10u);
    EXPECT_EQ(back.B, id.B);
    EXPECT_EQ(back.L, id.L);
    EXPECT_EQ(back.H, id.H);
  }
}

TEST(KoObjIdDiskForm, ArraysAreConsecutiveFormsAndShortInputFailsUntouched) {
  const KoObjId ids[2] = {KoObjId(5, 12, 0), KoObjId(1, 2, 3)};
  const Bytes bytes = stored(ids, 2, KoDF_LITTLE);
  EXPECT_EQ(bytes, (Bytes{5, 0, 0, 0, 12, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0}));

  KoObjId back[2] = {KoObjId(7, 7, 7), KoObjId(7, 7, 7)};
  // The 19 bytes hold the first id completely, yet it stays at 7: the length is checked for the
  // whole array before anything is written.
  EXPECT_EQ(KoObjId::Load(back, bytes.data(), KoDF_LITTLE, 2, 19), KoLOAD_FAILED);
  EXPECT_EQ(back[0].B, 7u);
  EXPECT_EQ(KoObjId::Load(back, bytes.data(), KoDF_LITTLE, 2, 20), 20u);
  EXPECT_EQ(back[1].H, 3u);
  // Zero values need zero bytes, and the answer is 0 rather than KoLOAD_FAILED.
  EXPECT_EQ(KoObjId::Load(back, bytes.data(), KoDF_LITTLE, 0, 0), 0u);
}

TEST(KoObjIdArithmetic, CarriesAndBorrowsBetweenLowAndHighParts) {
  struct Case {
    uint32_t low;
    uint16_t high;
    int step;  // 1: ++, -1: --, otherwise += step
    uint32_t wantLow;
    uint16_t wantHigh;
  };
  // Adding 100 to 4294967290 gives 4294967390, which is 94 after taking off 2^32, so H goes from 7
  // to 8. Adding -32768 to 10 gives -32758, which wraps to 4294934538 and borrows 1 from H. With
  // both parts at their maximum, an increment wraps to zero.
  const Case cases[] = {
      {4294967295u, 7, 1, 0, 8},      {0, 8, -1, 4294967295u, 7},
      {0, 8, -2, 4294967294u, 7},     {4294967290u, 7, 100, 94, 8},
      {10, 7, 100, 110, 7},           {10, 7, -32768, 4294934538u, 6},
      {4294967295u, 0xFFFF, 1, 0, 0}, {5, 1, 0, 5, 1},
  };
  for (const Case& c : cases) {
    KoObjId id(99, c.low, c.high);
    if (c.step == 1)
      ++id;
    else if (c.step == -1)
      --id;
    else
      id += static_cast<int16_t>(c.step);
    EXPECT_EQ(id.L, c.wantLow) << c.low << " step " << c.step;
    EXPECT_EQ(id.H, c.wantHigh) << c.low << " step " << c.step;
    EXPECT_EQ(id.B, 99u);
  }
  KoObjId highest(1, 2, 3);
  // The block is cleared here, unlike in the steps above, which leave it alone.
  highest.SetHighestValue();
  EXPECT_EQ(highest.B, 0u);
  EXPECT_EQ(highest.L, 0xFFFFFFFFu);
  EXPECT_EQ(highest.H, 0xFFFF);
}

TEST(KoObjIdOrder, HighPartFirstThenLowUnsignedBlockIgnored) {
  EXPECT_TRUE(KoObjId(1, 12, 0) == KoObjId(2, 12, 0));
  // The != operator returns a sign, -1, 0 or 1, not a plain truth value, and the compare tests
  // below rely on that.
  EXPECT_EQ(KoObjId(1, 12, 0) != KoObjId(2, 12, 0), 0);
  EXPECT_EQ(KoObjId(0, 0xFFFFFFFF, 0) != KoObjId(0, 0, 1), -1);
  // As a signed number 0x80000000 would be negative and sort below 1.
  EXPECT_EQ(KoObjId(0, 0x80000000u, 1) != KoObjId(0, 1, 1), 1);
}

// Pairs chosen so that a byte-wise compare from the front of the little-endian form, or one
// that lets the block id count, would give the wrong sign.
TEST(KoObjIdCompare, DiskAndMemoryFormsAgreeInEveryByteOrder) {
  // In the first pair 0x100 is stored as 00 01 00 00 and 0xFF as FF 00 00 00, so a compare from
  // the front would call the larger id smaller. The last pair differs in the block alone and must
  // come out equal.
  const KoObjId pairs[][2] = {
      {KoObjId(9, 0x00000100, 0), KoObjId(0, 0x000000FF, 0)},
      {KoObjId(0, 0xFFFFFFFF, 1), KoObjId(9, 0, 2)},
      {KoObjId(1, 77, 5), KoObjId(2, 77, 5)},
  };
  for (const auto& p : pairs) {
    const int want = p[0] != p[1];
    // Starting at -7 shows that Compare itself sets the status to 0.
    int status = -7;
    EXPECT_EQ(KoObjId::Compare(KoDF_MEMORY, 0, &p[0], 0, &p[1], 1, status), want);
    EXPECT_EQ(status, 0);
    for (KoDataFormat format : {KoDF_LITTLE, KoDF_LITTLE_KEY, KoDF_BIG}) {
      const Bytes a = stored(&p[0], 1, format), b = stored(&p[1], 1, format);
      int result = KoObjId::Compare(format, 10, a.data(), 10, b.data(), 1, status);
      // Disk compares promise a sign but no particular size, so the result is reduced to -1, 0 or
      // 1 first.
      EXPECT_EQ((result > 0) - (result < 0), want) << int(format);
      EXPECT_EQ(status, 0);
    }
  }
}

TEST(KoObjIdCompare, WalksEveryValueAndStopsAtABufferEnd) {
  const KoObjId a[3] = {KoObjId(0, 1, 0), KoObjId(0, 2, 0), KoObjId(0, 3, 0)};
  const KoObjId b[3] = {KoObjId(0, 1, 0), KoObjId(0, 2, 0), KoObjId(0, 4, 0)};
  int status = 0;
  EXPECT_LT(KoObjId::Compare(KoDF_MEMORY, 0, a, 0, b, 3, status), 0);
  EXPECT_EQ(status, 0);
  const Bytes da = stored(a, 3, KoDF_LITTLE), db = stored(b, 3, KoDF_LITTLE);
  // A length of 0 sets no limit, so the compare reaches the third value and finds 3 below 4.
  EXPECT_LT(KoObjId::Compare(KoDF_LITTLE, 0, da.data(), 0, db.data(), 3, status), 0);
  // Twenty bytes hold two ids, which are equal, and the differing third is out of reach. The 0
  // means equality only when the status is 0 as well.
  EXPECT_EQ(KoObjId::Compare(KoDF_LITTLE, 20, da.data(), 30, db.data(), 3, status), 0);
  EXPECT_EQ(status, KoCMP_BUFFER_END);
  // Less than one whole value: nothing is read.
  EXPECT_EQ(KoObjId::Compare(KoDF_LITTLE, 9, da.data(), 30, db.data(), 1, status), 0);
  EXPECT_EQ(status, KoCMP_BUFFER_END);
}

TEST(KoObjIdHandlers, CreatePutsTheCountInFrontOfZeroedValues) {
  // For a single value the test looks at no count; the prefix is checked for the array below.
  auto* one = static_cast<KoObjId*>(KoObjId::Create(1));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->B | one->L | one->H, 0u);
  EXPECT_EQ(KoObjId::Delete(one, 1), nullptr);

  auto* two = static_cast<KoObjId*>(KoObjId::Create(2));
  ASSERT_NE(two, nullptr);
  uint32_t count;
  // The count sits in the four bytes before the returned pointer, so that pointer is not the start
  // of the allocated block. Copying with memcpy avoids reading the integer through a pointer of
  // another type.
  std::memcpy(&count, reinterpret_cast<const char*>(two) - 4, 4);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(two[1].B | two[1].L | two[1].H, 0u);
  EXPECT_EQ(KoObjId::Delete(two, 2), nullptr);
  EXPECT_EQ(KoObjId::Delete(nullptr, 2), nullptr);
}

}  // namespace
