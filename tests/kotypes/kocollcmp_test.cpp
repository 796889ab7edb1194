// KoIStringCompare and KoCaseIStringCompare: collation order of plain texts, byte order of sort
// keys, cut keys, and wildcard patterns matched by collation weights while the compare mode is
// set. Texts are Windows-1252 bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "compareoutcome.h"
#include "kotypes/kocompare.h"
#include "kotypes/koistring.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kPlainFlag = 0x40;
constexpr uint8_t kKeyFlag = 0xC0;

// A disk form: flag byte, 16-bit total (little-endian), then the texts with their zeros.
Bytes disk(uint8_t flag, std::initializer_list<std::string> texts) {
  Bytes out{flag, 0, 0};
  for (const std::string& t : texts) {
    for (char c : t) out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  uint32_t total = uint32_t(out.size() - 3);
  out[1] = uint8_t(total);
  out[2] = uint8_t(total >> 8);
  return out;
}

template <class S>
std::string sortKey(const char* text) {
  char key[512];
  short n = S::CollateSortKey(key, text, 0);
  return std::string(key, size_t(n - 1));  // without its zero
}

using comparetest::Outcome;
using comparetest::PatternMode;
using comparetest::sign;

Outcome diskCompare(KoCmpFuncPtr fn, const Bytes& a, uint32_t lenA, const Bytes& b, uint32_t lenB, uint32_t n = 1) {
  int status = 99;
  int r = fn(KoDF_LITTLE, lenA, a.data(), lenB, b.data(), n, status);
  return {sign(r), status};
}

template <class S>
Outcome memoryCompare(KoCmpFuncPtr fn, const S& a, const S& b) {
  int status = 99;
  int r = fn(KoDF_MEMORY, 0, &a, 0, &b, 1, status);
  return {sign(r), status};
}

struct Case {
  const char* a;
  const char* b;
  int sign;
};

// The same pairs in memory form and as plain disk forms.
template <class S>
void expectPlain(KoCmpFuncPtr fn, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(memoryCompare<S>(fn, S(c.a), S(c.b)), (Outcome{c.sign, 0})) << c.a << " : " << c.b;
    EXPECT_EQ(diskCompare(fn, disk(kPlainFlag, {c.a}), 0, disk(kPlainFlag, {c.b}), 0), (Outcome{c.sign, 0}))
        << c.a << " : " << c.b;
  }
}

TEST(CollatingCompare, PlainTextsSortByCollation) {
  expectPlain<KoIString>(KoIStringCompare, {
                                               {"a", "A", -1},
                                               {"A", "b", -1},
                                               {"b", "B", -1},
                                               {"Muller", "Mullers", -1},
                                               {"Zebra", "\xC6on", -1},
                                               {"cote", "c\xF4te", 0},
                                               {"\x9Cuvre", "oeuvre", 0},
                                           });
  expectPlain<KoCaseIString>(KoCaseIStringCompare, {
                                                       {"a", "A", 0},
                                                       {"strasse", "Stra\xDF" "e", 0},
                                                       {"\xD8", "\xC5", -1},
                                                       {"\x8Cuvre", "oeuvre", 0},
                                                       {"cote", "c\xF4te", 0},
                                                   });
}

TEST(CollatingCompare, SortKeysCompareByteByByte) {
  for (KoCmpFuncPtr fn : {KoIStringCompare, KoCaseIStringCompare}) {
    // 0x90 against 0x54: byte order, not collation of the key bytes as characters.
    Bytes o = disk(kKeyFlag, {"\x90"}), a = disk(kKeyFlag, {"\x54"});
    EXPECT_EQ(diskCompare(fn, o, 0, a, 0), (Outcome{1, 0}));
    EXPECT_EQ(diskCompare(fn, a, 0, a, 0), (Outcome{0, 0}));
  }
  // Keys built by the class keep the collation order.
  std::string upper = sortKey<KoIString>("A"), lower = sortKey<KoIString>("a");
  EXPECT_EQ(diskCompare(KoIStringCompare, disk(kKeyFlag, {lower}), 0, disk(kKeyFlag, {upper}), 0), (Outcome{-1, 0}));
}

TEST(CollatingCompare, PatternModeWithoutWildcards) {
  PatternMode on(1);
  // KoIString: texts of equal collation are told apart by their bytes.
  EXPECT_EQ(memoryCompare(KoIStringCompare, KoIString("cote"), KoIString("c\xF4te")), (Outcome{-1, 0}));
  EXPECT_EQ(memoryCompare(KoIStringCompare, KoIString("cote"), KoIString("cote")), (Outcome{0, 0}));
  // KoCaseIString: accents count for a plain first operand.
  EXPECT_EQ(memoryCompare(KoCaseIStringCompare, KoCaseIString("cote"), KoCaseIString("c\xF4te")), (Outcome{-1, 0}));
  EXPECT_EQ(memoryCompare(KoCaseIStringCompare, KoCaseIString("c\xF4te"), KoCaseIString("cpte")), (Outcome{-1, 0}));
  EXPECT_EQ(memoryCompare(KoCaseIStringCompare, KoCaseIString("COTE"), KoCaseIString("cote")), (Outcome{0, 0}));
  // A sort key against a plain text: the weights before the key's last byte, undecided.
  std::string key = sortKey<KoCaseIString>("Hamburg");
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, disk(kKeyFlag, {key}), 0, disk(kPlainFlag, {"hamburg"}), 0),
            (Outcome{0, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, disk(kKeyFlag, {key}), 0, disk(kPlainFlag, {"hbm"}), 0),
            (Outcome{-1, KoCMP_BUFFER_END}));
}

TEST(CollatingCompare, WildcardsMatchByWeights) {
  PatternMode on(1);
  const struct {
    KoCmpFuncPtr fn;
    const char* text;
    const char* pattern;
    int sign;
  } cases[] = {
      {KoIStringCompare, "Mueller", "M*r", 0},
      {KoIStringCompare, "Mueller", "M?x*", 1},
      {KoIStringCompare, "Bxy", "A*", 1},
      {KoIStringCompare, "aaab", "*aab", 0},
      {KoIStringCompare, "abc", "*?c", 0},
      {KoIStringCompare, "MUELLER", "m*r", 1},        // case counts: 'M' weighs more than 'm'
      {KoIStringCompare, "M\xFCller", "Mu*", 1},      // an accent counts in the match
      {KoIStringCompare, "Stra\xDF" "e", "Stra?e", 0},  // the sharp s is one character
      {KoIStringCompare, "Strasse", "Stra\xDF" "e", -1},  // not a pattern: collation, then bytes
      {KoCaseIStringCompare, "MUELLER", "m*r", 0},
      {KoCaseIStringCompare, "M\xFCller", "Mu*", 1},
      {KoCaseIStringCompare, "M\xFCller", "m\xDC*", 0},
      {KoCaseIStringCompare, "Hamburg", "*BURG", 0},
  };
  for (const auto& c : cases) {
    int status = 99;
    if (c.fn == KoIStringCompare) {
      KoIString a(c.text), b(c.pattern);
      EXPECT_EQ(sign(c.fn(KoDF_MEMORY, 0, &a, 0, &b, 1, status)), c.sign) << c.text << " ~ " << c.pattern;
    } else {
      KoCaseIString a(c.text), b(c.pattern);
      EXPECT_EQ(sign(c.fn(KoDF_MEMORY, 0, &a, 0, &b, 1, status)), c.sign) << c.text << " ~ " << c.pattern;
    }
    EXPECT_EQ(status, 0) << c.text << " ~ " << c.pattern;
    EXPECT_EQ(diskCompare(c.fn, disk(kPlainFlag, {c.text}), 0, disk(kPlainFlag, {c.pattern}), 0),
              (Outcome{c.sign, 0}))
        << c.text << " ~ " << c.pattern;
  }
}

TEST(CollatingCompare, WildcardsAgainstSortKeys) {
  PatternMode on(1);
  Bytes iKey = disk(kKeyFlag, {sortKey<KoIString>("Hamburg")});
  // KoIString cannot match a key: undecided, except for the pattern that takes everything.
  EXPECT_EQ(diskCompare(KoIStringCompare, iKey, 6, disk(kPlainFlag, {"Ham*"}), 0), (Outcome{0, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(KoIStringCompare, iKey, 0, disk(kPlainFlag, {"X?"}), 0), (Outcome{0, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(KoIStringCompare, iKey, 0, disk(kPlainFlag, {"*"}), 0), (Outcome{0, 0}));

  // KoCaseIString places the pattern's characters on the key bytes; always undecided.
  Bytes cKey = disk(kKeyFlag, {sortKey<KoCaseIString>("Stra\xDF" "e")});
  ASSERT_EQ(cKey, (Bytes{kKeyFlag, 8, 0, 0x9D, 0x9F, 0x9B, 0x54, 0x9D, 0x9D, 0x69, 0}));
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, cKey, 0, disk(kPlainFlag, {"str*\xDF" "e"}), 0),
            (Outcome{0, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, cKey, 0, disk(kPlainFlag, {"*SSE"}), 0), (Outcome{0, KoCMP_BUFFER_END}));
  // No match: the prefix before the wildcard orders, 1 when it is equal.
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, cKey, 0, disk(kPlainFlag, {"str*x"}), 0), (Outcome{1, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, cKey, 0, disk(kPlainFlag, {"stz*"}), 0), (Outcome{-1, KoCMP_BUFFER_END}));
  // '?' and a final '*' cannot be placed on key bytes.
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, cKey, 0, disk(kPlainFlag, {"str?\xDF" "e"}), 0),
            (Outcome{1, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, cKey, 0, disk(kPlainFlag, {"*"}), 0), (Outcome{0, 0}));
}

TEST(CollatingCompare, CutKeys) {
  // Key bytes of Hamburg cut to four usable bytes; the last of them is not trusted.
  Bytes hamburg = disk(kKeyFlag, {sortKey<KoIString>("Hamburg")});
  Bytes hambach = disk(kKeyFlag, {sortKey<KoIString>("Hambach")});
  Bytes hamm = disk(kKeyFlag, {sortKey<KoIString>("Hamm")});
  Bytes hb = disk(kKeyFlag, {sortKey<KoIString>("Hb")});
  EXPECT_EQ(diskCompare(KoIStringCompare, hamburg, 3 + 4, hambach, 0), (Outcome{0, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(KoIStringCompare, hamburg, 3 + 4, hamm, 0), (Outcome{0, KoCMP_BUFFER_END}));
  // A difference well before the cut decides.
  EXPECT_EQ(diskCompare(KoIStringCompare, hamburg, 3 + 4, hb, 0), (Outcome{-1, 0}));
  EXPECT_EQ(diskCompare(KoIStringCompare, hamburg, 0, hamm, 0), (Outcome{-1, 0}));
  // A cut b loses its last usable byte.
  EXPECT_EQ(diskCompare(KoIStringCompare, hamm, 0, hamburg, 3 + 4), (Outcome{0, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(KoIStringCompare, hb, 0, hamburg, 3 + 4), (Outcome{1, 0}));
  // Plain texts cut in the same way compare by collation.
  Bytes plain = disk(kPlainFlag, {"Hamburg"});
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, plain, 3 + 4, disk(kPlainFlag, {"HAMBACH"}), 0),
            (Outcome{0, KoCMP_BUFFER_END}));
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, plain, 3 + 4, disk(kPlainFlag, {"HB"}), 0), (Outcome{-1, 0}));
  // An expansion takes the other text past the cut on fewer bytes: the cut does not decide.
  const struct {
    const char *a, *b;
    uint32_t lenA, lenB;
    Outcome cut;
  } expansions[] = {
      {"sssst", "\xDF\xDF" "a", 3 + 4, 0, {0, KoCMP_BUFFER_END}},  // in full: 't' > 'a'
      {"\xDF\xDF", "sssss", 0, 3 + 5, {0, KoCMP_BUFFER_END}},      // in full: "ssss" < "sssss"
      {"sxsst", "\xDF\xDF" "a", 3 + 4, 0, {1, 0}},                  // 'x' > 's' before the cut
  };
  for (const auto& e : expansions) {
    for (KoCmpFuncPtr fn : {KoIStringCompare, KoCaseIStringCompare}) {
      EXPECT_EQ(diskCompare(fn, disk(kPlainFlag, {e.a}), e.lenA, disk(kPlainFlag, {e.b}), e.lenB), e.cut)
          << e.a << " : " << e.b;
    }
  }
}

TEST(CollatingCompare, LongCutKeysAndShortBuffers) {
  Bytes longKey = disk(kKeyFlag, {std::string(400, 'k')});
  Bytes other = disk(kKeyFlag, {"k"});
  for (KoCmpFuncPtr fn : {KoIStringCompare, KoCaseIStringCompare}) {
    EXPECT_EQ(diskCompare(fn, other, 0, longKey, 3 + 300), (Outcome{-1, KoCMP_CUT_KEY_TOO_LONG}));
    EXPECT_EQ(diskCompare(fn, longKey, 3 + 254, other, 0), (Outcome{-1, KoCMP_CUT_KEY_TOO_LONG}));
    EXPECT_EQ(diskCompare(fn, longKey, 3 + 253, other, 0), (Outcome{1, 0}));
    EXPECT_EQ(diskCompare(fn, longKey, 0, longKey, 0), (Outcome{0, 0}));
    EXPECT_EQ(diskCompare(fn, other, 2, other, 0), (Outcome{0, KoCMP_BUFFER_END}));
    // A key cut before its first byte decides nothing.
    EXPECT_EQ(diskCompare(fn, other, 3, other, 0), (Outcome{0, KoCMP_BUFFER_END}));
    EXPECT_EQ(diskCompare(fn, other, 4, disk(kKeyFlag, {"a"}), 0), (Outcome{0, KoCMP_BUFFER_END}));
  }
}

TEST(CollatingCompare, ArraysWalkTextByText) {
  Bytes a = disk(kPlainFlag, {"abc", "", "xy"});
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, a, 0, disk(kPlainFlag, {"ABC", "", "XY"}), 0, 3), (Outcome{0, 0}));
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, a, 0, disk(kPlainFlag, {"ABC", "", "XZ"}), 0, 3), (Outcome{-1, 0}));
  EXPECT_EQ(diskCompare(KoCaseIStringCompare, disk(kPlainFlag, {"abc"}), 0, a, 0, 3),
            (Outcome{0, KoCMP_BUFFER_END}));
  const KoIString ma[] = {"abc", "x"};
  const KoIString mb[] = {"abc", "X"};
  int status = 99;
  EXPECT_LT(KoIStringCompare(KoDF_MEMORY, 0, ma, 0, mb, 2, status), 0);
  EXPECT_EQ(status, 0);
}

}  // namespace

namespace {

// Whatever a cut key decides without status 2101 must be what the full values decide, for plain
// texts and sort keys, with and without patterns.
TEST(CollatingCompare, CutKeysNeverDecideWrongly) {
  std::mt19937 rng(2121);
  const char textChars[] = "aAs\xDF\xE4\x9C";
  const char patternChars[] = "aAs\xDF*?";
  int decided = 0;
  for (int round = 0; round < 20000; ++round) {
    bool caseless = rng() % 2;
    KoCmpFuncPtr fn = caseless ? KoCaseIStringCompare : KoIStringCompare;
    bool patterns = rng() % 2;
    bool keys = rng() % 2;
    // One text, or two whose first ones often agree so that the second decides.
    uint32_t n = 1 + rng() % 2;
    std::string ta, tb, ta2, tb2;
    for (int i = int(rng() % 6); i > 0; --i) ta += textChars[rng() % 6];
    for (int i = int(rng() % 6); i > 0; --i) tb += (patterns ? patternChars : textChars)[rng() % 6];
    if (n == 2 && rng() % 2) tb = ta;
    for (int i = int(rng() % 4); n == 2 && i > 0; --i) ta2 += textChars[rng() % 6];
    for (int i = int(rng() % 4); n == 2 && i > 0; --i) tb2 += (patterns ? patternChars : textChars)[rng() % 6];
    auto key = [caseless](const std::string& t) {
      return caseless ? sortKey<KoCaseIString>(t.c_str()) : sortKey<KoIString>(t.c_str());
    };
    if (keys) ta = key(ta), ta2 = key(ta2);
    if (keys && !patterns) tb = key(tb), tb2 = key(tb2);
    uint8_t flagA = keys ? kKeyFlag : kPlainFlag, flagB = keys && !patterns ? kKeyFlag : kPlainFlag;
    Bytes a = n == 1 ? disk(flagA, {ta}) : disk(flagA, {ta, ta2});
    Bytes b = n == 1 ? disk(flagB, {tb}) : disk(flagB, {tb, tb2});
    PatternMode mode(patterns);
    Outcome full = diskCompare(fn, a, 0, b, 0, n);
    uint32_t lenA = rng() % 3 ? 0 : 3 + rng() % (a.size() - 3);
    uint32_t lenB = rng() % 3 ? 0 : 3 + rng() % (b.size() - 3);
    Outcome cut = diskCompare(fn, a, lenA, b, lenB, n);
    ASSERT_TRUE(cut.status == 0 || cut.status == KoCMP_BUFFER_END);
    if (cut.status == 0 && full.status == 0) {
      ++decided;
      ASSERT_EQ(cut.sign, full.sign) << (caseless ? "KoCaseIString " : "KoIString ") << (keys ? "keys " : "")
                                     << ta << "," << ta2 << (patterns ? " ~ " : " : ") << tb << "," << tb2
                                     << " cut to " << lenA << ", " << lenB;
    }
  }
  EXPECT_GT(decided, 6000);
}

}  // namespace

namespace {

TEST(CollatingCompare, MemoryAndDiskFormsAgree) {
  std::mt19937 rng(20);
  const char chars[] = "aAs\xDF\xE4\xC4\x9C*?";
  for (int round = 0; round < 5000; ++round) {
    bool patterns = rng() % 2;
    std::string ta, tb;
    for (int i = int(rng() % 6); i > 0; --i) ta += chars[rng() % 7];
    for (int i = int(rng() % 6); i > 0; --i) tb += chars[rng() % 9];
    PatternMode mode(patterns);
    Bytes a = disk(kPlainFlag, {ta}), b = disk(kPlainFlag, {tb});
    ASSERT_EQ(memoryCompare(KoIStringCompare, KoIString(ta.c_str()), KoIString(tb.c_str())),
              diskCompare(KoIStringCompare, a, 0, b, 0))
        << ta << " : " << tb;
    ASSERT_EQ(memoryCompare(KoCaseIStringCompare, KoCaseIString(ta.c_str()), KoCaseIString(tb.c_str())),
              diskCompare(KoCaseIStringCompare, a, 0, b, 0))
        << ta << " : " << tb;
  }
}

}  // namespace
