// The compares of the fixed-width basic types: value order per type and byte order, the bounded
// walk over arrays, and the compare slots of the type table.
#include "kotypes/kocompare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kotypes/kotypemgr.h"
#include "typerows.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The loop also calls fn with a and b swapped and expects -result, so result is the exact return
// value of -1, 0 or 1 and not just a sign.
struct Pair {
  const char* what;
  KoCmpFuncPtr fn;
  uint8_t format;
  Bytes a, b;
  int result;
};

TEST(BasicCompare, OrdersSingleDiskValuesBySignednessAndByteOrder) {
  // Several rows share their bytes, so that the type or the format alone explains the outcome.
  // {0x00, 0x01} against {0x01, 0x00} is 256 against 1 in little-endian and 1 against 256 in
  // big-endian order.
  const Pair cases[] = {
      // The same bytes read signed and unsigned.
      {"short -1 vs 1", ShortCompare, KoDF_LITTLE, {0xFF, 0xFF}, {0x01, 0x00}, -1},
      {"word 0xFFFF vs 1", WordCompare, KoDF_LITTLE, {0xFF, 0xFF}, {0x01, 0x00}, 1},
      {"char -128 vs 127", CharCompare, KoDF_LITTLE, {0x80}, {0x7F}, -1},
      {"byte 0x80 vs 0x7F", ByteCompare, KoDF_LITTLE, {0x80}, {0x7F}, 1},
      {"long -2 vs 1", LongCompare, KoDF_LITTLE, {0xFE, 0xFF, 0xFF, 0xFF}, {1, 0, 0, 0}, -1},
      {"int -2 vs 1", IntCompare, KoDF_LITTLE, {0xFE, 0xFF, 0xFF, 0xFF}, {1, 0, 0, 0}, -1},
      {"dword 0xFFFFFFFE vs 1", DwordCompare, KoDF_LITTLE, {0xFE, 0xFF, 0xFF, 0xFF}, {1, 0, 0, 0}, 1},
      {"unsigned 0xFFFFFFFE vs 1", UnsignedCompare, KoDF_LITTLE, {0xFE, 0xFF, 0xFF, 0xFF}, {1, 0, 0, 0}, 1},
      // Byte order: 0x0100 against 0x0001 in both orders, and the key formats.
      {"short LE 256 vs 1", ShortCompare, KoDF_LITTLE, {0x00, 0x01}, {0x01, 0x00}, 1},
      {"short BE 1 vs 256", ShortCompare, KoDF_BIG, {0x00, 0x01}, {0x01, 0x00}, -1},
      {"short 0x82 is big-endian", ShortCompare, KoDF_BIG_KEY, {0x00, 0x01}, {0x01, 0x00}, -1},
      {"short 0x81 is little-endian", ShortCompare, KoDF_LITTLE_KEY, {0x00, 0x01}, {0x01, 0x00}, 1},
      {"short format 0 is little-endian", ShortCompare, 0, {0x00, 0x01}, {0x01, 0x00}, 1},
      {"long BE", LongCompare, KoDF_BIG, {0x00, 0x00, 0x01, 0x00}, {0x00, 0x00, 0x00, 0xFF}, 1},
      {"long BE sign", LongCompare, KoDF_BIG, {0x80, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x01}, -1},
      {"dword BE", DwordCompare, KoDF_BIG, {0x80, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x01}, 1},
      // IEEE values: 1.0f vs 2.0f, -1.0f vs 0.5f, little and big-endian.
      {"float LE", FloatCompare, KoDF_LITTLE, {0x00, 0x00, 0x80, 0x3F}, {0x00, 0x00, 0x00, 0x40}, -1},
      {"float BE", FloatCompare, KoDF_BIG, {0x40, 0x00, 0x00, 0x00}, {0x3F, 0x80, 0x00, 0x00}, 1},
      {"float negative", FloatCompare, KoDF_LITTLE, {0x00, 0x00, 0x80, 0xBF}, {0x00, 0x00, 0x00, 0x3F}, -1},
      {"double BE 2.0 vs 1.0", DoubleCompare, KoDF_BIG, {0x40, 0, 0, 0, 0, 0, 0, 0}, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 1},
      {"double LE 1.0 vs 2.0", DoubleCompare, KoDF_LITTLE, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, {0, 0, 0, 0, 0, 0, 0, 0x40},
       -1},
      {"double equal", DoubleCompare, KoDF_LITTLE, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, 0},
  };
  for (const Pair& c : cases) {
    // 99 is neither 0 nor KoCMP_BUFFER_END, so a 0 afterwards shows that the compare sets status
    // on success too.
    int status = 99;
    // A length of 0 means no bound; n = 1 then decides how much is read.
    EXPECT_EQ(c.fn(c.format, 0, c.a.data(), 0, c.b.data(), 1, status), c.result) << c.what;
    EXPECT_EQ(status, 0) << c.what;
    EXPECT_EQ(c.fn(c.format, 0, c.b.data(), 0, c.a.data(), 1, status), -c.result) << c.what << " (swapped)";
  }
}

TEST(BasicCompare, MemoryFormComparesValuesInMachineOrder) {
  // The first pair is equal, so the 1 has to come from 300 against 299. A compare that stopped
  // after one value would give 0.
  const int16_t shorts[] = {-5, 300};
  const int16_t shortsB[] = {-5, 299};
  // 0x80000000 is 2147483648 to DwordCompare and -2147483648 to LongCompare, so the same arrays
  // give 1 and -1.
  const uint32_t dwords[] = {0x80000000u};
  const uint32_t dwordsB[] = {1};
  const double d[] = {-0.0, 1.5};
  const double dB[] = {0.0, 1.25};
  int status = 99;
  EXPECT_EQ(ShortCompare(KoDF_MEMORY, 0, shorts, 0, shortsB, 2, status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(DwordCompare(KoDF_MEMORY, 0, dwords, 0, dwordsB, 1, status), 1);
  EXPECT_EQ(LongCompare(KoDF_MEMORY, 0, dwords, 0, dwordsB, 1, status), -1);
  // -0.0 and 0.0 are equal values; the second pair decides.
  EXPECT_EQ(DoubleCompare(KoDF_MEMORY, 0, d, 0, dB, 2, status), 1);
  // NaN is neither less nor greater than 1.0f, which leaves 0. A result of 0 from FloatCompare is
  // therefore no proof of equal values.
  const float nan[] = {std::numeric_limits<float>::quiet_NaN()};
  const float one[] = {1.0f};
  EXPECT_EQ(FloatCompare(KoDF_MEMORY, 0, nan, 0, one, 1, status), 0) << "unordered values are not told apart";
}

TEST(BasicCompare, ArraysStopAtFirstDifferenceOrBufferEnd) {
  const int32_t three[] = {7, 8, 9};
  const int32_t threeOther[] = {7, 8, 10};
  // lenA and lenB count bytes while n counts values. The left side is the array three in all rows;
  // b is the right side.
  struct Walk {
    const char* what;
    uint32_t lenA, lenB, n;
    const int32_t* b;
    int result, status;
  };
  // Pair number k needs 4 * k bytes on both bounded sides. With lenA = 11 two pairs fit, but the
  // third would end at byte 12, so 9 against 10 is not seen: the result is 0 and status tells that
  // the walk was cut short. With n = 2 the count runs out first, and status stays 0.
  const Walk walks[] = {
      {"three equal, unbounded", 0, 0, 3, three, 0, 0},
      {"last pair decides", 0, 0, 3, threeOther, -1, 0},
      {"lenA = 8 ends before the third pair", 8, 0, 3, threeOther, 0, KoCMP_BUFFER_END},
      {"lenB = 8 ends before the third pair", 0, 8, 3, threeOther, 0, KoCMP_BUFFER_END},
      {"exact lengths", 12, 12, 3, threeOther, -1, 0},
      {"a partial last value is not read", 11, 12, 3, threeOther, 0, KoCMP_BUFFER_END},
      {"lenB partial", 12, 10, 3, threeOther, 0, KoCMP_BUFFER_END},
      {"less than one value", 3, 0, 1, threeOther, 0, KoCMP_BUFFER_END},
      {"n = 0 compares nothing", 0, 0, 0, threeOther, 0, 0},
      {"lengths beyond n do not matter", 100, 100, 2, threeOther, 0, 0},
  };
  for (const Walk& w : walks) {
    int status = 99;
    EXPECT_EQ(LongCompare(KoDF_MEMORY, w.lenA, three, w.lenB, w.b, w.n, status), w.result) << w.what;
    EXPECT_EQ(status, w.status) << w.what;
  }
  // A difference before the buffer end decides without status.
  const int32_t early[] = {7, 9, 0};
  // The second pair, 8 against 9, lies in bytes 4 to 7 and so within the bound of 8. The walk
  // returns there and does not get as far as the third pair.
  int status = 99;
  EXPECT_EQ(LongCompare(KoDF_MEMORY, 8, three, 8, early, 3, status), -1);
  EXPECT_EQ(status, 0);
}

TEST(BasicCompare, BoundedWalkNeverReadsPastTheGivenLength) {
  // Values sit at the very end of heap blocks, so a read past lenA trips the address sanitizer.
  for (uint32_t len = 1; len <= 9; ++len) {
    std::vector<uint8_t> a(len, 0x11), b(len, 0x11);
    // Both buffers hold equal bytes, so the result is 0 however the walk ends. Four values take 4
    // bytes for ByteCompare, 8 for ShortCompare, 16 for LongCompare and 32 for DoubleCompare. With
    // at most 9 bytes the last two run into the end at all lengths, the others only at the shorter
    // ones, hence the two accepted status values.
    for (KoCmpFuncPtr fn : {ShortCompare, LongCompare, DoubleCompare, ByteCompare}) {
      for (uint8_t format : {KoDF_LITTLE, KoDF_BIG, KoDF_MEMORY}) {
        int status = 99;
        EXPECT_EQ(fn(format, len, a.data(), len, b.data(), 4, status), 0);
        EXPECT_TRUE(status == 0 || status == KoCMP_BUFFER_END);
      }
    }
  }
}

TEST(BasicCompare, FillerSetsOnlyItsCompareSlots) {
  // The braces zero the rows first; the null and memcmp checks below rely on that for the slots
  // the filler leaves alone.
  KoTypeEntry rows[kotypes::kTypeRowCount]{};
  kotypes::fillCompareSlots(rows);
  const struct {
    int row;
    KoCmpFuncPtr fn;
  } expected[] = {
      {0, CharCompare},    {1, ShortCompare},   {2, LongCompare},      {3, DoubleCompare},
      {4, FloatCompare},   {5, WordCompare},    {6, DwordCompare},     {7, IntCompare},
      {8, UnsignedCompare}, {9, UnsignedCompare}, {10, ByteCompare},   {11, StringCompare},
      {14, DwordCompare},  {20, KoIStringCompare}, {21, KoCaseIStringCompare},
  };
  bool mine[kotypes::kTypeRowCount] = {};
  for (const auto& e : expected) {
    EXPECT_EQ(rows[e.row].compare, e.fn) << "row " << e.row;
    mine[e.row] = true;
  }
  KoTypeEntry empty{};
  for (int r = 0; r < kotypes::kTypeRowCount; ++r) {
    if (!mine[r]) {
      EXPECT_EQ(rows[r].compare, nullptr) << "row " << r;
    }
    // With compare cleared, the copy must match an all-zero entry byte for byte. A filler that
    // writes some other slot is caught this way without the slots being named here.
    KoTypeEntry other = rows[r];
    other.compare = nullptr;
    EXPECT_EQ(std::memcmp(&other, &empty, sizeof other), 0) << "row " << r << " has more than its compare slot";
  }
}

TEST(BasicCompare, TypeManagerReachesTheCompares) {
  // Code 25 appears here but not in the filler's list above: the type manager answers it with the
  // FloatCompare that also serves code 4.
  const struct {
    KoTypeId code;
    KoCmpFuncPtr fn;
  } rows[] = {
      {0, CharCompare},    {1, ShortCompare},     {2, LongCompare},          {3, DoubleCompare},
      {4, FloatCompare},   {5, WordCompare},      {6, DwordCompare},         {7, IntCompare},
      {8, UnsignedCompare}, {9, UnsignedCompare}, {10, ByteCompare},         {11, StringCompare},
      {14, DwordCompare},  {20, KoIStringCompare}, {21, KoCaseIStringCompare}, {25, FloatCompare},
  };
  for (const auto& r : rows) EXPECT_EQ(KoTypeMgr::CmpFuncPtrGet(r.code), r.fn) << "type " << int(r.code);
  // The short form compares whole values; the bounded form reports the buffer end.
  const int32_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
  EXPECT_EQ(KoTypeMgr::Cmp(2, a, b, 3, KoDF_MEMORY), -1);
  int status = 99;
  // 8 bytes hold two values of a, so this call ends before the 3 against 4 that decided the call
  // above. The 0 leaves b unbounded.
  EXPECT_EQ(KoTypeMgr::Cmp(2, 8, a, 0, b, 3, KoDF_MEMORY, status), 0);
  EXPECT_EQ(status, KoCMP_BUFFER_END);
}

}  // namespace
