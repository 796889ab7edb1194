/*
 * Checks the type manager through its static calls, which pick a row of one type table by a signed
 * type code. The expected rows in kRows drive the table checks; the later tests create and delete
 * values, build texts inside foreign memory, and convert basic values between memory and disk byte
 * order. The table is shared by the whole process, so a test that exchanges a format must put the
 * old one back. Disk bytes are compared with literal arrays as well as by round trips, because a
 * round trip alone would miss an error made the same way in both directions.
 */
#include "kotypes/kotypemgr.h"

#include <gtest/gtest.h>

#include "kotypes/koblob.h"

#include <cstring>
#include <vector>

#include "kotypes/koistring.h"
#include "kotypes/kostring.h"
#include "koordinals.h"
#include "typerows.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The rows of the type table: name, fixed flag, memory length of one value, disk length of one
// value (0: variable) and default format.
struct Row {
  KoTypeId code;
  const char* name;
  uint16_t fixed;
  uint16_t memLen;
  uint32_t diskLen;
  // Null means the row's format is not checked, as for code 100.
  const char* format;
};
// Codes 0 to 25 and 100 each appear once, in no particular order. A lookup goes by code, so the
// position here is not the table's row index.
const Row kRows[] = {
    {0, "char", 1, 1, 1, "%c"},      {1, "short", 1, 2, 2, "%hd"},     {2, "long", 1, 4, 4, "%ld"},
    {3, "double", 1, 8, 8, "%lf"},   {4, "float", 1, 4, 4, "%f"},      {5, "word", 1, 2, 2, "%hu"},
    {6, "dword", 1, 4, 4, "%lu"},    {7, "int", 1, 4, 4, "%d"},        {8, "unsigned", 1, 4, 4, "%u"},
    {9, "enum", 1, 4, 4, "%u"},      {10, "byte", 1, 1, 1, "%c"},      {14, "BlockId", 1, 4, 4, "#%lu"},
    // Pointer-holding values take this platform's sizes.
    {11, "KoString", 0, sizeof(KoString), 0, "%s"},
    {20, "KoIString", 0, sizeof(KoIString), 0, "%s"},
    {21, "KoCaseIString", 0, sizeof(KoCaseIString), 0, "%s"},
    {12, "KoDate", 1, 4, 4, "%a %e.%b %Y"},
    {13, "KoTime", 1, 3, 3, "%I:%M:%S %p"},
    {15, "KoObjId", 1, 12, 10, "(%H-%L#%B)"},
    {16, "KoClassId", 1, 4, 4, "(%Cv%V)"},
    {17, "KoRef", 1, 20, 14, "(%D:%H-%L#%B, %C)"},
    {19, "KoDateTime", 1, 8, 7, "%a %e.%b %Y %I:%M:%S %p"},
    {18, "KoBlob", 0, sizeof(KoBlob), 0, "[BLOB]"},
    {22, "d_Date", 1, 4, 4, "%a %b %e"},
    {23, "d_Time", 1, 6, 6, "%I:%M:%S %p"},
    {24, "d_Timestamp", 1, 10, 10, "%a %b %e %I:%M:%S %p"},
    {25, "d_Interval", 1, 4, 4, "%e days, %I hours, %M minutes, %S seconds"},
    {100, "null", 0, 0, 0, nullptr},
};

TEST(TypeTableTest, EveryRowAnswersNameFlagAndLengths) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(KoTypeMgr::NameGet(r.code), r.name);
    EXPECT_EQ(KoTypeMgr::IsFixed(r.code), r.fixed);
    EXPECT_EQ(KoTypeMgr::MemLenGet(r.code, 1), r.memLen);
    // A null second argument only reads the format. Were it stored, the exchange test for code 14
    // could no longer find its default afterwards.
    const char* format = KoTypeMgr::ExchangeFormat(r.code, nullptr);
    if (r.format) {
      EXPECT_STREQ(format, r.format);
    }
    // Only fixed types have a disk length that can be told without the data, which is why a null
    // data pointer will do. Five KoRef values give 5 * 14 = 70 bytes on disk, against 5 * 20 = 100
    // in memory.
    if (r.fixed) {
      EXPECT_EQ(KoTypeMgr::DiskLenGet(r.code, nullptr, KoDF_LITTLE, 5, KoDF_MEMORY), 5 * r.diskLen);
    }
  }
}

TEST(TypeTableTest, RowIndexRuleAndValidity) {
  EXPECT_EQ(kotypes::rowIndexOf(0), 0);
  EXPECT_EQ(kotypes::rowIndexOf(25), 25);
  // The codes jump from 25 to 100 but the rows do not, so 100 takes the index right after 25.
  EXPECT_EQ(kotypes::rowIndexOf(100), 26);
  // The counter is an int so that it can step past 127 and end the loop. Code 100 must be invalid
  // here even though it has a row.
  for (int code = -128; code <= 127; ++code) EXPECT_EQ(KoTypeMgr::IsValidType(KoTypeId(code)), code >= 0 && code <= 25) << code;
  // Codes without a row reach no handler.
  for (KoTypeId code : {KoTypeId(26), KoTypeId(99), KoTypeId(127), KoTypeId(-1), KoTypeId(100)}) {
    // Code 100 is refused together with the rowless codes: it has a name, but no values can be
    // created, measured, compared or loaded.
    EXPECT_EQ(KoTypeMgr::Create(code, 1), nullptr);
    EXPECT_EQ(KoTypeMgr::MemLenGet(code, 4), 0);
    EXPECT_EQ(KoTypeMgr::CmpFuncPtrGet(code), nullptr);
    uint8_t byte = 0;
    EXPECT_EQ(KoTypeMgr::Load(code, &byte, &byte, KoDF_LITTLE, 1, 1), KoLOAD_FAILED);
  }
}

TEST(TypeTableTest, NameGetCopiesOrAnswersTheTableString) {
  char buffer[KoTYPE_NAME_SIZE];
  EXPECT_EQ(KoTypeMgr::NameGet(100, buffer), buffer);
  EXPECT_STREQ(buffer, "null");
  const char* own = KoTypeMgr::NameGet(11);
  EXPECT_STREQ(own, "KoString");
  // The pointers are compared, not the texts: without a buffer the caller gets the table's own
  // string, so it must not be freed.
  EXPECT_EQ(own, KoTypeMgr::NameGet(11, nullptr));
  EXPECT_EQ(KoTypeMgr::MemLenGet(11, 3), 3 * sizeof(KoString));
  EXPECT_EQ(KoTypeMgr::MemLenGet(17, 3), 60);
  EXPECT_EQ(KoTypeMgr::MemLenGet(13, 5), 15);
  // 2 * 40000 = 80000, less 65536, leaves 14464. A caller with large arrays cannot rely on this
  // length.
  EXPECT_EQ(KoTypeMgr::MemLenGet(1, 40000), uint16_t(80000));  // cut to 16 bits
}

TEST(TypeTableTest, ExchangeFormatKeepsThePointer) {
  // The table keeps this pointer and does not copy the text, so the string must live as long as it
  // is installed; hence static.
  static const char kHex[] = "#%lx";
  const char* old = KoTypeMgr::ExchangeFormat(14, kHex);
  EXPECT_STREQ(old, "#%lu");
  EXPECT_EQ(KoTypeMgr::ExchangeFormat(14, nullptr), kHex);
  // Puts the default back. Otherwise the row test would read "#%lx" for code 14 if it ran later in
  // the same process.
  KoTypeMgr::ExchangeFormat(14, old);
  EXPECT_EQ(KoTypeMgr::ExchangeFormat(99, kHex), nullptr);
}

TEST(TypeTableTest, OrdinalTable) {
  EXPECT_STREQ(kotypes::exportNameOf(292), "KoTypeMgr::IsValidType");
  EXPECT_STREQ(kotypes::exportNameOf(370), "KoTypeMgr::Translate");
  EXPECT_EQ(kotypes::exportNameOf(1), nullptr);
}

// ---- Create and Delete ----

TEST(CreateDeleteTest, BasicTypesArePlainArrays) {
  auto* one = static_cast<int32_t*>(KoTypeMgr::Create(2, 1));
  auto* two = static_cast<int32_t*>(KoTypeMgr::Create(2, 2));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  one[0] = 1;
  two[0] = 2, two[1] = 3;  // a plain block of 8 bytes: the sanitizer catches a short one
  // Delete answers null, also for a null pointer.
  EXPECT_EQ(KoTypeMgr::Delete(2, one, 1), nullptr);
  EXPECT_EQ(KoTypeMgr::Delete(2, two, 7), nullptr);  // any n frees a plain block
  EXPECT_EQ(KoTypeMgr::Delete(2, nullptr, 2), nullptr);
}

TEST(CreateDeleteTest, ClassTypesKeepTheCountInFront) {
  for (KoTypeId code : {KoTypeId(11), KoTypeId(20), KoTypeId(21)}) {
    SCOPED_TRACE(int(code));
    for (uint32_t n : {2u, 3u, 17u}) {
      void* p = KoTypeMgr::Create(code, n);
      ASSERT_NE(p, nullptr);
      uint32_t count;
      // With two or more values, the 4 bytes before the returned pointer hold the count. The
      // returned address is therefore not the start of the allocated block, and only Delete may
      // free it.
      std::memcpy(&count, static_cast<uint8_t*>(p) - 4, 4);
      EXPECT_EQ(count, n);
      // Values start empty and can own texts; Delete must destroy every one (the leak checker
      // sees a skipped one).
      for (uint32_t i = 0; i < n; ++i) {
        // The three types are stepped through by their memory length, since the value type is
        // known only at run time.
        void* value = static_cast<uint8_t*>(p) + i * KoTypeMgr::MemLenGet(code, 1);
        if (code == 11) {
          EXPECT_EQ(static_cast<KoString*>(value)->Raw(), nullptr);
          *static_cast<KoString*>(value) = "text";
        } else {
          EXPECT_EQ(static_cast<KoIString*>(value)->Raw(), nullptr);
          EXPECT_EQ(static_cast<KoIString*>(value)->FlagsGet(), 0);
          *static_cast<KoIString*>(value) = "text";
        }
      }
      EXPECT_EQ(KoTypeMgr::Delete(code, p, n), nullptr);
    }
    // A count of 0 behaves like 1: Create still gives one usable value. The count in front is not
    // looked at here, as only the larger arrays are checked for it.
    for (uint32_t n : {0u, 1u}) {
      auto* s = static_cast<KoString*>(KoTypeMgr::Create(code, n));
      ASSERT_NE(s, nullptr);
      *s = "single";
      EXPECT_EQ(KoTypeMgr::Delete(code, s, n), nullptr);
    }
  }
}

TEST(CreateDeleteTest, OverflowingSizesAreRefused) {
  // The product is exactly 2^32, which 32-bit arithmetic would wrap to 0, giving a tiny block for
  // a huge array. Create must answer null instead.
  EXPECT_EQ(KoTypeMgr::Create(3, 0x20000000u), nullptr);  // 8 x 2^29 bytes
  EXPECT_EQ(KoTypeMgr::Create(3, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(KoTypeMgr::Create(11, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(KoTypeMgr::Create(21, 0x10000000u), nullptr);
}

TEST(ConstructorSlotTest, StringsConstructAndEmptyInPlace) {
  // Texts embedded in an application object, 24 bytes apart. The destructor slot empties them:
  // the object's own destructor may still run over the same texts afterwards.
  for (KoTypeId code : {KoTypeId(11), KoTypeId(20), KoTypeId(21)}) {
    SCOPED_TRACE(int(code));
    alignas(8) uint8_t area[3 * 24];
    KoConstructorPtr make = KoTypeMgr::ConstructorPtrGet(code);
    KoDestructorPtr unmake = KoTypeMgr::DestructorPtrGet(code);
    ASSERT_NE(make, nullptr);
    ASSERT_NE(unmake, nullptr);
    // Filling with 0xAB proves that the constructor slot sets the fields itself and does not count
    // on zeroed memory.
    std::memset(area, 0xAB, sizeof area);
    // The last argument is the distance between texts, not their size, so the slot can serve a
    // member repeated in an array of larger objects.
    make(area, 3, 24);
    auto textAt = [&](int i) -> const char* {
      void* value = area + 24 * i;
      return code == 11 ? static_cast<KoString*>(value)->Raw() : static_cast<KoIString*>(value)->Raw();
    };
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(textAt(i), nullptr);
      void* value = area + 24 * i;
      if (code == 11) {
        *static_cast<KoString*>(value) = "owned";
      } else {
        *static_cast<KoIString*>(value) = "owned";
      }
    }
    unmake(area, 3, 24);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(textAt(i), nullptr) << i;
    unmake(area, 3, 24);  // nothing left to free twice
  }
  // A plain type has no constructor, so callers must test the slot for null before calling it.
  EXPECT_EQ(KoTypeMgr::ConstructorPtrGet(2), nullptr);
}

// ---- Byte forms of the basic types ----

Bytes stored(KoTypeId code, const void* values, KoDataFormat format, uint32_t n) {
  // The buffer takes at most 64 bytes; the largest use here is 3 * 8 = 24. Cutting it to the
  // returned count makes each comparison check the reported length too.
  Bytes out(64, 0xEE);
  uint32_t written = KoTypeMgr::Store(code, out.data(), values, format, n);
  out.resize(written);
  return out;
}

TEST(BasicFormTest, LiteralBytes) {
  int16_t s = 0x1234;
  EXPECT_EQ(stored(1, &s, 1, 1), (Bytes{0x34, 0x12}));
  // The low seven bits choose the byte order, 1 for little and 2 for big. The high bit marks the
  // key variants, which give the same bytes for these types.
  EXPECT_EQ(stored(1, &s, 0x81, 1), (Bytes{0x34, 0x12}));
  EXPECT_EQ(stored(1, &s, 2, 1), (Bytes{0x12, 0x34}));
  EXPECT_EQ(stored(1, &s, 0x82, 1), (Bytes{0x12, 0x34}));
  EXPECT_EQ(stored(5, &s, 0x82, 1), (Bytes{0x12, 0x34}));

  // These bytes are the number 0x01020304 as a little-endian machine holds it, so the expected
  // results assume such a machine.
  uint8_t longBytes[4] = {4, 3, 2, 1};
  EXPECT_EQ(stored(2, longBytes, 0x82, 1), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(stored(14, longBytes, 2, 1), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(stored(9, longBytes, 1, 1), (Bytes{4, 3, 2, 1}));

  float floats[2] = {1.0f, 2.0f};
  Bytes floatForm{0x3F, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00};
  EXPECT_EQ(stored(4, floats, 2, 2), floatForm);
  float back[2] = {};
  EXPECT_EQ(KoTypeMgr::Load(4, back, floatForm.data(), 2, 2), 8u);
  EXPECT_EQ(back[0], 1.0f);
  EXPECT_EQ(back[1], 2.0f);

  double d = 1.0;
  EXPECT_EQ(stored(3, &d, 2, 1), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(stored(3, &d, 1, 1), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));

  uint8_t chars[3] = {0x80, 1, 0xFF};
  EXPECT_EQ(stored(0, chars, 2, 3), (Bytes{0x80, 1, 0xFF}));
  EXPECT_EQ(stored(10, chars, 1, 3), (Bytes{0x80, 1, 0xFF}));
}

TEST(BasicFormTest, RoundTripInBothOrders) {
  struct Case {
    KoTypeId code;
    uint32_t width;
  } cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 4}, {5, 2}, {6, 4}, {7, 4}, {8, 4}, {9, 4}, {10, 1}, {14, 4}};
  uint8_t values[3 * 8];
  // 37 is odd, so the 24 bytes are all different and any misplaced byte shows up.
  for (size_t i = 0; i < sizeof values; ++i) values[i] = uint8_t(i * 37 + 5);
  for (const Case& c : cases) {
    for (KoDataFormat f : {KoDF_LITTLE, KoDF_BIG, KoDF_LITTLE_KEY, KoDF_BIG_KEY}) {
      SCOPED_TRACE(testing::Message() << int(c.code) << " format " << int(f));
      Bytes disk = stored(c.code, values, f, 3);
      ASSERT_EQ(disk.size(), 3 * c.width);
      if (c.width > 1) {
        // A round trip would also pass if neither direction swapped, so the first disk byte is
        // checked on its own: big order must begin with the value's last memory byte.
        EXPECT_EQ(disk[0], (f & 0x7F) == 2 ? values[c.width - 1] : values[0]);
      }
      uint8_t back[3 * 8] = {};
      EXPECT_EQ(KoTypeMgr::Load(c.code, back, disk.data(), f, 3, uint32_t(disk.size())), 3 * c.width);
      EXPECT_EQ(std::memcmp(back, values, 3 * c.width), 0);
      // A buffer one byte short is refused and left alone.
      uint8_t untouched[3 * 8] = {};
      // Three longs need 12 bytes; told of 11, Load must fail as a whole and not deliver the two
      // complete values.
      EXPECT_EQ(KoTypeMgr::Load(c.code, untouched, disk.data(), f, 3, uint32_t(disk.size() - 1)), KoLOAD_FAILED);
      EXPECT_EQ(untouched[0], 0);
    }
  }
}

TEST(BasicFormTest, Translate) {
  int16_t s = 0x1234;
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  // A source length of 0 with the memory format stands for one value, here 2 bytes. The target's
  // length of 8 is only a limit, and the bytes behind the result stay 0xEE.
  EXPECT_EQ(KoTypeMgr::Translate(1, out, 0x81, 8, &s, KoDF_MEMORY, 0), 2u);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(out[2], 0xEE);
  EXPECT_EQ(KoTypeMgr::Translate(1, out, 0x82, 8, &s, KoDF_MEMORY, 0), 2u);
  EXPECT_EQ(out[0], 0x12);

  int16_t back = 0;
  EXPECT_EQ(KoTypeMgr::Translate(1, &back, KoDF_MEMORY, 2, out, 2, 2), 2u);
  EXPECT_EQ(back, 0x1234);
  int16_t copy = 0;
  EXPECT_EQ(KoTypeMgr::Translate(1, &copy, KoDF_MEMORY, 2, &s, KoDF_MEMORY, 2), 2u);
  EXPECT_EQ(copy, 0x1234);

  uint8_t src4[4] = {1, 2, 3, 4};
  uint8_t dst2[2] = {};
  // The shorter side wins: a 4-byte source into a 2-byte target copies 2 bytes and reports 2.
  EXPECT_EQ(KoTypeMgr::Translate(2, dst2, 1, 2, src4, 1, 4), 2u);
  EXPECT_EQ(dst2[0], 1);
  EXPECT_EQ(dst2[1], 2);
  uint8_t dst8[8];
  std::memset(dst8, 0xEE, sizeof dst8);
  // Three bytes are not a whole long, so they are copied without swapping although the orders
  // differ. The rest of the target is zeroed, unlike after a complete value.
  EXPECT_EQ(KoTypeMgr::Translate(2, dst8, 1, 8, src4, 2, 3), 3u);
  EXPECT_EQ(Bytes(dst8, dst8 + 8), (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
}

}  // namespace

// The interval compares as a float: its row takes the float compare, so the fillers must run in
// their order (compares before the rows that copy them).
TEST(TypeTableTest, IntervalSharesTheFloatCompare) {
  // Without this check, two null slots would pass as equal in the next line.
  ASSERT_NE(KoTypeMgr::CmpFuncPtrGet(4), nullptr);
  EXPECT_EQ(KoTypeMgr::CmpFuncPtrGet(25), KoTypeMgr::CmpFuncPtrGet(4));
  for (KoTypeId code = 0; code <= 25; ++code) EXPECT_NE(KoTypeMgr::CmpFuncPtrGet(code), nullptr) << int(code);
}
