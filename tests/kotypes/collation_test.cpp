// The collation of KoIString and KoCaseIString, and the index-key form built from it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kotypes/koistring.h"
#include "kotypes/kotypemgr.h"

namespace {

using Bytes = std::vector<uint8_t>;

int sign(int v) { return (v > 0) - (v < 0); }

struct Order {
  const char* a;
  const char* b;
  int iString;     // sign of the KoIString order
  int caseString;  // sign of the KoCaseIString order
};

TEST(CollationTest, OrdersOfBothClasses) {
  // Literals such as "\xDF" "e" are split because a hex escape takes in all hex digits that follow
  // it; joined, the e would become part of the escape.
  const Order cases[] = {
      {"strasse", "Stra\xDF" "e", -1, 0},  // KoIString: lower s before upper S
      {"Muller", "Mullers", -1, -1},
      {"a", "A", -1, 0},
      {"A", "b", -1, -1},
      {"b", "B", -1, 0},
      {"Zebra", "\xC6gir", -1, -1},       // AE follows Z
      {"\xC6gir", "\xD8re", -1, -1},      // then O with stroke
      {"\xD8re", "\xC5se", -1, -1},       // then A with ring
      {"cote", "c\xF4te", 0, 0},          // accents do not count
      {"\x8Cuvre", "OEuvre", 0, 0},
      {"\x8Cuvre", "oeuvre", 1, 0},
      {"\x9Cuvre", "oeuvre", 0, 0},
      {"\xFF", "\x9F", -1, 0},            // y and Y with diaeresis
      {"", "a", -1, -1},
      {"abc", "abc", 0, 0},
      {"\xDF", "ss", 0, 0},              // sharp s expands to s s
      {"\xDF", "SS", -1, 0},             // KoIString: lower-case s s
      {"Ma\xDF", "Massen", -1, -1},      // an expansion at the end does not end the compare
      {"Massen", "Ma\xDF", 1, 1},
      {"\xDF", "sst", -1, -1},
  };
  for (const Order& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(sign(KoIString::CollateCompare(c.a, c.b, 0, 0, 0)), c.iString);
    EXPECT_EQ(sign(KoCaseIString::CollateCompare(c.a, c.b, 0, 0, 0)), c.caseString);
    // The operators must give the same order as the static compare: less-than is checked on
    // KoIString and equality on KoCaseIString.
    EXPECT_EQ(KoIString(c.a) < KoIString(c.b), c.iString < 0);
    EXPECT_EQ(KoCaseIString(c.a) == KoCaseIString(c.b), c.caseString == 0);
  }
  EXPECT_EQ(KoIString::CollateCompare(nullptr, nullptr, 0, 0, 0), 0);
  // A null text sorts before any other, and two null texts are equal.
  EXPECT_EQ(KoIString::CollateCompare(nullptr, "a", 0, 0, 0), -1);
  EXPECT_EQ(KoIString::CollateCompare("a", nullptr, 0, 0, 0), 1);
  EXPECT_EQ(KoCaseIString::CollateCompare("abcX", "abcY", 3, 0, 0), 0);  // count limits the weights
}

TEST(CollationTest, AccentsCountOnRequest) {
  constexpr uint8_t kAccents = 0x20;
  // The flag is given for the first text only, and that is enough to make accents count.
  EXPECT_LT(KoCaseIString::CollateCompare("cote", "c\xF4te", 0, kAccents, 0), 0);
  // The accented o still sorts before p, so an accent separates equal letters without moving them
  // past the next one.
  EXPECT_LT(KoCaseIString::CollateCompare("c\xF4te", "cpte", 0, kAccents, 0), 0);
  EXPECT_GT(KoCaseIString::CollateCompare("c\xF4te", "cote", 0, kAccents, 0), 0);
  // KoIString has no accent mode.
  EXPECT_EQ(KoIString::CollateCompare("cote", "c\xF4te", 0, kAccents, 0), 0);
}

TEST(CollationTest, SortKeyValuesCompareByteWise) {
  constexpr uint8_t kKey = 0x80;
  // With the flag on both sides the bytes are taken as finished weights and compared as they are.
  EXPECT_LT(KoCaseIString::CollateCompare("\x10\x90", "\x10\x91", 0, kKey, kKey), 0);
  EXPECT_GT(KoCaseIString::CollateCompare("b", "a", 0, kKey, kKey), 0);
  KoCaseIString a("\x54"), b("a");  // a's text is already the weight of 'a'
  // Only a is marked. Its byte 0x54 is used directly, while the plain "a" in b is first turned
  // into its weight, which is also 0x54.
  a.FlagsSet(kKey);
  EXPECT_EQ(a == b, 1);
}

TEST(CollationTest, Weights) {
  // The second value is 0 for a plain character, 1 for an accented letter, and otherwise the
  // weight of the second letter of an expansion. For 0x8C that gives 0x90 and 0x69, the
  // KoCaseIString weights of o and e.
  struct Case {
    uint8_t byte;
    uint8_t iWeight, iSecond, caseWeight, caseSecond;
  } cases[] = {
      {0x20, 0x20, 0, 0x20, 0},   {'@', 0x40, 0, 0x40, 0},    {'`', 0x41, 0, 0x41, 0},   {'_', 0x46, 0, 0x46, 0},
      {'~', 0x4A, 0, 0x4A, 0},    {'a', 0x4E, 0, 0x54, 0},    {'Z', 0xB7, 0, 0xB7, 0},   {0xA5, 0xB5, 0, 0xB5, 0},
      {0x85, 0xE5, 0, 0xE5, 0},   {0x8C, 0x90, 0x69, 0x90, 0x69}, {0x9C, 0x8A, 0x64, 0x90, 0x69},
      {0x9F, 0xB3, 1, 0xB3, 1},   {0xC4, 0x54, 1, 0x54, 1},   {0xDF, 0x9C, 0x9C, 0x9D, 0x9D},
      {0xE4, 0x4E, 1, 0x54, 1},   {0xF7, 0x4D, 0, 0x4D, 0},   {0xFF, 0xB0, 1, 0xB3, 1},  {0xD7, 0x4C, 0, 0x4C, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.byte));
    // Preset so that a call that leaves the second weight unwritten shows up. It is not reset
    // before the KoCaseIString call.
    uint8_t second = 0xEE;
    EXPECT_EQ(KoIString::CollateWeight(c.byte, second), c.iWeight);
    EXPECT_EQ(second, c.iSecond);
    EXPECT_EQ(KoCaseIString::CollateWeight(c.byte, second), c.caseWeight);
    EXPECT_EQ(second, c.caseSecond);
  }
}

TEST(CollationTest, SortKeys) {
  char key[16];
  std::memset(key, 0xEE, sizeof key);
  // A limit of 0 means no limit. Sharp s gives two weights, so the six characters become seven
  // weights, and the closing zero makes 8.
  EXPECT_EQ(KoCaseIString::CollateSortKey(key, "Stra\xDF" "e", 0), 8);
  EXPECT_EQ(Bytes(key, key + 8), (Bytes{0x9D, 0x9F, 0x9B, 0x54, 0x9D, 0x9D, 0x69, 0x00}));
  std::memset(key, 0xEE, sizeof key);
  // When the limit cuts the key no zero is added; the fifth byte keeps its filler.
  EXPECT_EQ(KoCaseIString::CollateSortKey(key, "Stra\xDF" "e", 4), 4);
  EXPECT_EQ(Bytes(key, key + 5), (Bytes{0x9D, 0x9F, 0x9B, 0x54, 0xEE}));
  std::memset(key, 0xEE, sizeof key);
  EXPECT_EQ(KoCaseIString::CollateSortKey(key, "Stra\xDF", 5), 5);  // the second s does not fit
  EXPECT_EQ(Bytes(key, key + 6), (Bytes{0x9D, 0x9F, 0x9B, 0x54, 0x9D, 0xEE}));
  // A limit larger than needed does not pad: two weights and the zero are written and counted.
  EXPECT_EQ(KoIString::CollateSortKey(key, "ab", 10), 3);
  EXPECT_EQ(Bytes(key, key + 3), (Bytes{0x4E, 0x5A, 0x00}));
  EXPECT_EQ(KoIString::CollateSortKey(nullptr, "ab", 10), 0);
  EXPECT_EQ(KoIString::CollateSortKey(key, nullptr, 10), 0);

  KoCaseIString values[2] = {KoCaseIString("Stra\xDF" "e"), KoCaseIString()};
  // The lengths of both values are added: 7 weights and a zero for the first, the zero alone for
  // the empty one.
  EXPECT_EQ(KoCaseIString::CollateKeyLen(values, KoDF_MEMORY, 2), 8u + 1u);
}

TEST(CollationTest, ClassMembers) {
  KoIString a("x");
  a.FlagsSet(0x40);
  // The copy constructor drops the flags, assignment from another object takes them over, and
  // assignment from plain text clears them.
  KoIString copied(a);
  EXPECT_EQ(copied.FlagsGet(), 0);
  KoIString assigned;
  assigned = a;
  EXPECT_EQ(assigned.FlagsGet(), 0x40);
  assigned = "y";
  EXPECT_EQ(assigned.FlagsGet(), 0);

  // 0xFF pairs with 0x9F, not with the byte 0x20 below it as 0xE9 does with 0xC9, so a fixed
  // offset cannot convert it.
  KoCaseIString s("\xFF\xE9" "cole");
  s.ToUpper();
  EXPECT_STREQ(s.StrGet(), "\x9F\xC9" "COLE");
  s.ToLower();
  EXPECT_STREQ(s.StrGet(), "\xFF\xE9" "cole");
  // These two signs lie 0x20 apart like a letter pair, but they are not letters and must survive
  // both conversions.
  KoCaseIString signs("\xF7\xD7");
  signs.ToUpper();
  EXPECT_STREQ(signs.StrGet(), "\xF7\xD7");
  signs.ToLower();
  EXPECT_STREQ(signs.StrGet(), "\xF7\xD7");

  KoIString t("abcd");
  t.Insert(KoIString("xy"), 1);
  EXPECT_STREQ(t.StrGet(), "axybcd");
  // The arguments are a zero-based start and a length.
  EXPECT_STREQ(t.Copy(1, 2).StrGet(), "xy");
  EXPECT_EQ(t.SubStringPos(KoIString("XY")), -1);  // byte-exact
  EXPECT_EQ((t + KoIString("!")).Length(), 7u);
  EXPECT_STREQ(KoIString(2.5).StrGet(), "2.500000");
  EXPECT_STREQ(KoCaseIString(-3).StrGet(), "-3");
  EXPECT_EQ(int(KoCaseIString("42")), 42);
}

// ---- the index-key form ----

TEST(KeyFormTest, FromMemoryCutsTheKeyToTheDestination) {
  KoCaseIString city("Hamburg");
  uint8_t key[10];
  std::memset(key, 0xEE, sizeof key);
  // A key is the byte 0xC0, a two-byte length, the weights and a zero. Ten bytes leave 7 after the
  // header: six weights and the zero. The g of Hamburg is dropped, and the length field gives the
  // cut size, 7.
  EXPECT_EQ(KoTypeMgr::Translate(21, key, 0x81, 10, &city, KoDF_MEMORY, 0), 10u);
  EXPECT_EQ(Bytes(key, key + 10), (Bytes{0xC0, 0x07, 0x00, 0x73, 0x54, 0x85, 0x5B, 0xA5, 0x9B, 0x00}));

  KoIString shortText("ab");
  uint8_t wide[12];
  std::memset(wide, 0xEE, sizeof wide);
  // Format 0x82 stores the length with its high byte first. The result counts the 6 bytes of the
  // key, while the rest of the target is zeroed as well.
  EXPECT_EQ(KoTypeMgr::Translate(20, wide, 0x82, 12, &shortText, KoDF_MEMORY, 0), 6u);
  EXPECT_EQ(Bytes(wide, wide + 12), (Bytes{0xC0, 0x00, 0x03, 0x4E, 0x5A, 0, 0, 0, 0, 0, 0, 0}));
  // The key length that SizeGet reports is the form just written.
  EXPECT_EQ(KoTypeMgr::DiskLenGet(20, &shortText, 0x81, 1, KoDF_MEMORY), 6u);

  uint8_t tiny[3] = {0xEE, 0xEE, 0xEE};
  // Three bytes would hold only the header, so nothing is written as a key: the target is cleared
  // and the result is 0.
  EXPECT_EQ(KoTypeMgr::Translate(20, tiny, 0x81, 3, &shortText, KoDF_MEMORY, 0), 0u);
  EXPECT_EQ(Bytes(tiny, tiny + 3), (Bytes{0, 0, 0}));
}

TEST(KeyFormTest, FromDiskFormsKeepsTheWholeKeyLength) {
  KoCaseIString city("Hamburg");
  uint8_t plain[16];
  // The plain form takes 3 bytes of header, 7 characters and a zero.
  ASSERT_EQ(KoTypeMgr::Store(21, plain, &city, 1, 1), 11u);
  uint8_t key[10];
  std::memset(key, 0xEE, sizeof key);
  // The length field counts the whole text's key (7 weights and the zero), beyond the cut.
  EXPECT_EQ(KoTypeMgr::Translate(21, key, 0x81, 10, plain, 1, 11), 9u);
  // The result 9 is the header plus six weights; the tenth byte is the zero after them. From
  // memory the same city gave 10 and a length field of 7.
  EXPECT_EQ(Bytes(key, key + 10), (Bytes{0xC0, 0x08, 0x00, 0x73, 0x54, 0x85, 0x5B, 0xA5, 0x9B, 0x00}));
  EXPECT_EQ(KoTypeMgr::DiskLenGet(21, plain, 0x81, 1, 1), 3u + 8u);

  // A key source is copied as it is.
  uint8_t again[12];
  std::memset(again, 0xEE, sizeof again);
  EXPECT_EQ(KoTypeMgr::Translate(21, again, 0x81, 12, key, 0x81, 10), 10u);
  EXPECT_EQ(Bytes(again, again + 12), (Bytes{0xC0, 0x08, 0x00, 0x73, 0x54, 0x85, 0x5B, 0xA5, 0x9B, 0x00, 0, 0}));
  // The size of a key is read from its length field, so it gives 11 although this cut key occupies
  // 10 bytes.
  EXPECT_EQ(KoTypeMgr::DiskLenGet(21, key, 0x81, 1, 0x81), 3u + 8u);

  // A plain source that lies about its length is read only as far as the bytes given.
  uint8_t lying[5] = {0x40, 0xFF, 0xFF, 'a', 'b'};
  uint8_t out[8];
  // The length word claims 0xFFFF characters, but 5 bytes minus the 3 of the header leave two. The
  // key is then 3 + 2 weights + the zero = 6.
  EXPECT_EQ(KoTypeMgr::Translate(20, out, 0x81, 8, lying, 1, 5), 6u);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{0xC0, 0x03, 0x00, 0x4E, 0x5A, 0, 0, 0}));
}

TEST(KeyFormTest, KeysOrderLikeTheCollation) {
  const char* words[] = {"apple", "Apple", "b\xE4r", "Bar", "zebra", "\xC6gir", "\xC5se", "Ma\xDF", "Massen",
                         "Mass", "\xDF", "ss", "sst", "\x8Cuvre", "oeuvre", "OEuvre", ""};
  for (KoTypeId code : {KoTypeId(20), KoTypeId(21)}) {
    // All ordered pairs are tried, including a word with itself and both directions of a pair.
    for (const char* x : words) {
      for (const char* y : words) {
        // KoIString objects are used for code 21 too; the type code, not the class of the object,
        // selects the weights.
        KoIString a(x), b(y);
        uint8_t ka[32], kb[32];
        KoTypeMgr::Translate(code, ka, 0x81, sizeof ka, &a, KoDF_MEMORY, 0);
        KoTypeMgr::Translate(code, kb, 0x81, sizeof kb, &b, KoDF_MEMORY, 0);
        // The header is skipped because its length field would otherwise decide before the
        // weights. The zeros that fill the rest of the key place a shorter text before its
        // extensions, and 32 bytes hold the longest word here without a cut.
        int byKey = sign(std::memcmp(ka + 3, kb + 3, sizeof ka - 3));
        int byCollation = code == 20 ? KoIString::CollateCompare(x, y, 0, 0, 0) : KoCaseIString::CollateCompare(x, y, 0, 0, 0);
        EXPECT_EQ(byKey, sign(byCollation)) << int(code) << ": " << x << " / " << y;
      }
    }
  }
}

}  // namespace
