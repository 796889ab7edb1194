// StringCompare: text order in memory and disk form, cut index keys with their status codes,
// and wildcard patterns while the compare mode is set.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "compareoutcome.h"
#include "kotypes/kocompare.h"
#include "kotypes/kostring.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The disk form of a text array: the 16-bit total, then each text with its zero.
Bytes diskTexts(std::initializer_list<std::string> texts, uint8_t format = KoDF_LITTLE) {
  Bytes out(2);
  for (const std::string& t : texts) {
    for (char c : t) out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  uint32_t total = uint32_t(out.size() - 2);
  out[format == KoDF_BIG ? 1 : 0] = uint8_t(total);
  out[format == KoDF_BIG ? 0 : 1] = uint8_t(total >> 8);
  return out;
}

using comparetest::Outcome;
using comparetest::PatternMode;
using comparetest::sign;

Outcome diskCompare(const Bytes& a, uint32_t lenA, const Bytes& b, uint32_t lenB, uint32_t n = 1,
                    uint8_t format = KoDF_LITTLE) {
  int status = 99;
  int r = StringCompare(format, lenA, a.data(), lenB, b.data(), n, status);
  return {sign(r), status};
}

Outcome memoryCompare(const KoString& a, const KoString& b) {
  int status = 99;
  int r = StringCompare(KoDF_MEMORY, 0, &a, 0, &b, 1, status);
  return {sign(r), status};
}

TEST(StringCompare, OrdersTextsByUnsignedBytes) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"abc", "abd", -1}, {"abc", "abc", 0}, {"ab", "abc", -1}, {"", "a", -1},
      {"\xE4", "z", 1},  // unsigned: 0xE4 sorts after 'z'
      {"Mueller", "M*r", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memoryCompare(c.a, c.b), (Outcome{c.sign, 0}));
    EXPECT_EQ(diskCompare(diskTexts({c.a}), 0, diskTexts({c.b}), 0), (Outcome{c.sign, 0}));
    EXPECT_EQ(diskCompare(diskTexts({c.a}, KoDF_BIG), 0, diskTexts({c.b}, KoDF_BIG), 0, 1, KoDF_BIG), (Outcome{c.sign, 0}));
    EXPECT_EQ(diskCompare(diskTexts({c.b}), 0, diskTexts({c.a}), 0), (Outcome{-c.sign, 0}));
  }
}

TEST(StringCompare, NullTextSortsBeforeEmptyBuffer) {
  KoString null;
  KoString allocatedEmpty("", 1);
  ASSERT_EQ(null.Raw(), nullptr);
  ASSERT_NE(allocatedEmpty.Raw(), nullptr);
  EXPECT_EQ(memoryCompare(null, "a"), (Outcome{-1, 0}));
  EXPECT_EQ(memoryCompare(null, null), (Outcome{0, 0}));
  EXPECT_EQ(memoryCompare(null, allocatedEmpty), (Outcome{-1, 0}));
  EXPECT_EQ(memoryCompare(allocatedEmpty, null), (Outcome{1, 0}));
}

TEST(StringCompare, ArraysCompareTextByTextWithinTheirLength) {
  Bytes a = diskTexts({"abc", "", "xy"});
  ASSERT_EQ(a, (Bytes{0x08, 0x00, 'a', 'b', 'c', 0, 0, 'x', 'y', 0}));
  EXPECT_EQ(diskCompare(a, 0, diskTexts({"abc", "", "xy"}), 0, 3), (Outcome{0, 0}));
  EXPECT_EQ(diskCompare(a, 0, diskTexts({"abc", "", "xz"}), 0, 3), (Outcome{-1, 0}));
  EXPECT_EQ(diskCompare(a, 0, diskTexts({"abc", "a", "xy"}), 0, 3), (Outcome{-1, 0}));
  // Fewer texts in a than n: the walk ends at T.
  EXPECT_EQ(diskCompare(diskTexts({"abc"}), 0, diskTexts({"abc", "d"}), 0, 2), (Outcome{0, KoCMP_BUFFER_END}));

  const KoString ma[] = {"abc", KoString(), "xy"};
  const KoString mb[] = {"abc", KoString(), "xz"};
  int status = 99;
  EXPECT_LT(StringCompare(KoDF_MEMORY, 0, ma, 0, mb, 3, status), 0);
  EXPECT_EQ(StringCompare(KoDF_MEMORY, 0, ma, 0, mb, 2, status), 0);
  EXPECT_EQ(status, 0);
}

TEST(StringCompare, CutKeyDecidesOnlyOnItsUsableBytes) {
  Bytes hamburg = diskTexts({"Hamburg"});
  // lenA = 6: the header and the four usable bytes "Hamb".
  EXPECT_EQ(diskCompare(hamburg, 6, diskTexts({"Hambach"}), 0), (Outcome{0, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(hamburg, 6, diskTexts({"Hamm"}), 0), (Outcome{-1, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(hamburg, 6, diskTexts({"Hama"}), 0), (Outcome{1, KoCMP_BUFFER_END}));
  // Equal to the usable bytes is still undecided: the full text may go on.
  EXPECT_EQ(diskCompare(hamburg, 6, diskTexts({"Hamb"}), 0), (Outcome{0, KoCMP_BUFFER_END}));
  // A b that ends within the usable bytes is decided by them.
  EXPECT_EQ(diskCompare(hamburg, 6, diskTexts({"Ha"}), 0), (Outcome{1, 0}));
  // A full-length bound is no cut.
  EXPECT_EQ(diskCompare(hamburg, uint32_t(hamburg.size()), diskTexts({"Hambach"}), 0), (Outcome{1, 0}));
  // The same rule when b is the cut key.
  EXPECT_EQ(diskCompare(diskTexts({"Hambach"}), 0, hamburg, 6), (Outcome{0, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(diskTexts({"Hamm"}), 0, hamburg, 6), (Outcome{1, KoCMP_BUFFER_END}));
}

TEST(StringCompare, LongCutKeysAreRefused) {
  Bytes longText = diskTexts({std::string(400, 'k')});
  Bytes other = diskTexts({"k"});
  EXPECT_EQ(diskCompare(longText, 2 + 300, other, 0), (Outcome{-1, KoCMP_CUT_KEY_TOO_LONG}));
  EXPECT_EQ(diskCompare(longText, 2 + 254, other, 0), (Outcome{-1, KoCMP_CUT_KEY_TOO_LONG}));
  EXPECT_EQ(diskCompare(other, 0, longText, 2 + 254), (Outcome{-1, KoCMP_CUT_KEY_TOO_LONG}));
  EXPECT_EQ(diskCompare(longText, 2 + 253, other, 0), (Outcome{1, 0}));
  // Uncut long texts compare normally.
  EXPECT_EQ(diskCompare(longText, 0, longText, 0), (Outcome{0, 0}));
}

TEST(StringCompare, LengthShorterThanTheHeaderEndsTheWalk) {
  Bytes a = diskTexts({"a"});
  EXPECT_EQ(diskCompare(a, 1, a, 0), (Outcome{0, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(a, 0, a, 1), (Outcome{0, KoCMP_BUFFER_END}));
  // The header alone: no usable text byte decides anything.
  EXPECT_EQ(diskCompare(a, 2, diskTexts({"b"}), 0), (Outcome{0, KoCMP_BUFFER_END}));
}

TEST(StringCompare, DiskTextWithoutItsZeroEndsAtTheTotal) {
  // T says 3 but the third byte is no zero; nothing past T is read.
  Bytes a = {0x03, 0x00, 'a', 'b', 'c'};
  EXPECT_EQ(diskCompare(a, 0, diskTexts({"abc"}), 0), (Outcome{0, 0}));
  EXPECT_EQ(diskCompare(a, 0, diskTexts({"abd"}), 0), (Outcome{-1, 0}));
}

TEST(StringCompare, PatternsMatchOnlyInPatternMode) {
  const struct {
    const char* text;
    const char* pattern;
    int sign;
  } cases[] = {
      {"Mueller", "M*r", 0},
      {"Mueller", "M?x*", 1},   // no match; the first character is equal, so 1
      {"Bxy", "A*", 1},         // no match; 'B' against 'A'
      {"Axy", "B*", -1},
      {"Mueller", "*", 0},
      {"Mueller", "?x", 1},     // wildcard first: no prefix to compare
      {"aaab", "*aab", 0},      // both need the text re-read after the star
      {"abc", "*?c", 0},
  };
  PatternMode on(1);
  for (const auto& c : cases) {
    EXPECT_EQ(memoryCompare(c.text, c.pattern), (Outcome{c.sign, 0})) << c.text << " ~ " << c.pattern;
    EXPECT_EQ(diskCompare(diskTexts({c.text}), 0, diskTexts({c.pattern}), 0), (Outcome{c.sign, 0}))
        << c.text << " ~ " << c.pattern;
  }
  // Wildcards in a are plain characters.
  EXPECT_EQ(memoryCompare("M*r", "Mueller"), (Outcome{-1, 0}));
}

TEST(StringCompare, PatternsAgainstCutKeys) {
  PatternMode on(1);
  Bytes hamb = diskTexts({"Hamburg"});
  // The cut bytes cannot decide a pattern that goes on after its wildcard: prefix order, 2101.
  EXPECT_EQ(diskCompare(hamb, 6, diskTexts({"Ham*g"}), 0), (Outcome{0, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(hamb, 6, diskTexts({"Hb*g"}), 0), (Outcome{-1, KoCMP_BUFFER_END}));
  // A final star matches whatever follows the cut.
  EXPECT_EQ(diskCompare(hamb, 6, diskTexts({"Ham*"}), 0), (Outcome{0, 0}));
  // A match of the cut bytes alone may fail on the full text.
  EXPECT_EQ(diskCompare(hamb, 6, diskTexts({"H?mb"}), 0), (Outcome{0, KoCMP_BUFFER_END}));
  // A mismatch before the cut is decided.
  EXPECT_EQ(diskCompare(hamb, 6, diskTexts({"Hx*"}), 0), (Outcome{-1, 0}));
}

}  // namespace

namespace {

// Whatever a cut key decides without status 2101 must be what the full values decide.
TEST(StringCompare, CutKeysNeverDecideWrongly) {
  std::mt19937 rng(2101);
  const char textChars[] = "ab";
  const char patternChars[] = "ab*?";
  int decided = 0;
  for (int round = 0; round < 20000; ++round) {
    bool patterns = rng() % 2;
    // One text, or two whose first ones often agree so that the second decides.
    uint32_t n = 1 + rng() % 2;
    std::string ta, tb, ta2, tb2;
    for (int i = int(rng() % 7); i > 0; --i) ta += textChars[rng() % 2];
    for (int i = int(rng() % 7); i > 0; --i) tb += (patterns ? patternChars[rng() % 4] : textChars[rng() % 2]);
    if (n == 2 && rng() % 2) tb = ta;
    for (int i = int(rng() % 4); n == 2 && i > 0; --i) ta2 += textChars[rng() % 2];
    for (int i = int(rng() % 4); n == 2 && i > 0; --i)
      tb2 += (patterns ? patternChars[rng() % 4] : textChars[rng() % 2]);
    Bytes a = n == 1 ? diskTexts({ta}) : diskTexts({ta, ta2});
    Bytes b = n == 1 ? diskTexts({tb}) : diskTexts({tb, tb2});
    PatternMode mode(patterns);
    Outcome full = diskCompare(a, 0, b, 0, n);
    ASSERT_EQ(full.status, 0);
    // Cut a, b or both to any number of text bytes short of their whole form.
    uint32_t lenA = rng() % 3 ? 0 : 2 + rng() % (a.size() - 2);
    uint32_t lenB = rng() % 3 ? 0 : 2 + rng() % (b.size() - 2);
    Outcome cut = diskCompare(a, lenA, b, lenB, n);
    ASSERT_TRUE(cut.status == 0 || cut.status == KoCMP_BUFFER_END);
    if (cut.status == 0) {
      ++decided;
      ASSERT_EQ(cut.sign, full.sign) << ta << "," << ta2 << (patterns ? " ~ " : " : ") << tb << "," << tb2
                                     << " cut to " << lenA << ", " << lenB;
    }
  }
  EXPECT_GT(decided, 8000);
}

}  // namespace
