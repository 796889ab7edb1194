/*
 * Tests KoString first through fixed examples and then through random edits mirrored on a
 * std::string. An empty text is normally held as a null buffer, which StrGet presents as "" and
 * Raw exposes as null; the counted constructor can produce an allocated empty text instead.
 * Positions and counts past the end are clipped or ignored by the editing members, not treated as
 * errors. The random test applies each operation to both strings and compares them after every
 * step, so its model has to spell out these edge rules where std::string behaves differently.
 */
#include "kotypes/kostring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

std::string text(const KoString& s) { return s.StrGet(); }

TEST(KoStringTest, EmptyFormsHoldNoBuffer) {
  const char* nothing = nullptr;
  // A count of 0 yields the null form even though the source text is not empty.
  for (const KoString& s : {KoString(), KoString(""), KoString(nothing), KoString('\0'), KoString("abc", 0)}) {
    EXPECT_EQ(s.Raw(), nullptr);
    EXPECT_STREQ(s.StrGet(), "");
    EXPECT_EQ(!s, 1);
    EXPECT_EQ(s.Length(), 0u);
  }
}

TEST(KoStringTest, CountedConstructorStopsAtZeroAndAlwaysAllocates) {
  EXPECT_EQ(text(KoString("abcdef", 3)), "abc");
  EXPECT_EQ(text(KoString("ab", 10)), "ab");
  // With a count above 0 a buffer is allocated even for an empty source, unlike KoString("").
  KoString emptyBuffer("", 4);
  ASSERT_NE(emptyBuffer.Raw(), nullptr);
  EXPECT_STREQ(emptyBuffer.Raw(), "");
  // An allocated empty text sorts after the null one.
  EXPECT_EQ(KoString() < emptyBuffer, 1);
}

TEST(KoStringTest, NumbersInAndOut) {
  EXPECT_EQ(text(KoString(-42)), "-42");
  EXPECT_EQ(text(KoString(short(-7))), "-7");
  // The value is above the signed 32-bit maximum of 2147483647, so it must be formatted as
  // unsigned.
  EXPECT_EQ(text(KoString(4000000000u)), "4000000000");
  EXPECT_EQ(text(KoString(2.5)), "2.5");
  // Parsing stops at the first character that is not part of the number, and a null text gives 0.
  EXPECT_EQ(int(KoString("123xyz")), 123);
  EXPECT_EQ(short(KoString("-12")), -12);
  EXPECT_DOUBLE_EQ(double(KoString("1.25")), 1.25);
  EXPECT_EQ(int(KoString()), 0);
  EXPECT_EQ(double(KoString()), 0.0);
}

TEST(KoStringTest, CopyAssignAppend) {
  KoString a("abc");
  KoString b(a);
  EXPECT_NE(a.Raw(), b.Raw());
  KoString& same = b;  // through a second name, as self-assignment reaches code
  b = same;
  EXPECT_EQ(text(b), "abc");
  b += KoString();
  EXPECT_EQ(text(b), "abc");
  // The appended text is the very buffer being extended, so its content must survive until it has
  // been copied.
  b += b;
  EXPECT_EQ(text(b), "abcabc");
  KoString c;
  c += a;
  EXPECT_EQ(text(c), "abc");
  EXPECT_NE(c.Raw(), a.Raw());
  EXPECT_EQ(text(a + KoString("de")), "abcde");
  // Assigning an empty text returns the object to the null form instead of keeping an empty
  // buffer.
  c = "";
  EXPECT_EQ(c.Raw(), nullptr);
  KoString moved(std::move(a));
  EXPECT_EQ(text(moved), "abc");
}

TEST(KoStringTest, ComparisonsAreUnsignedBytes) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"abc", "abd", -1}, {"abc", "abc", 0}, {"abc", "ab", 1}, {"", "a", -1}, {"", "", 0}, {"\xe4", "z", 1},
  };
  for (const auto& c : cases) {
    KoString a(c.a), b(c.b);
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(a == b, c.sign == 0);
    EXPECT_EQ(a != b, c.sign != 0);
    EXPECT_EQ(a < b, c.sign < 0);
    EXPECT_EQ(a > b, c.sign > 0);
    EXPECT_EQ(a <= b, c.sign <= 0);
    EXPECT_EQ(a >= b, c.sign >= 0);
  }
  EXPECT_EQ(KoString("x") == "x", 1);
}

TEST(KoStringTest, EditingMembers) {
  KoString s("abc");
  // A position beyond the end appends.
  s.Insert(KoString("xy"), 10);
  EXPECT_EQ(text(s), "abcxy");
  s = "abc";
  s.Insert(KoString("xy"), 1);
  EXPECT_EQ(text(s), "axybc");
  KoString e;
  e.Insert(KoString("xy"), 3);
  EXPECT_EQ(text(e), "xy");

  s = "abcd";
  // Replace overwrites in place and never lengthens: from position 2 only "wx" fits into four
  // characters. A start past the end changes nothing.
  s.Replace(KoString("wxyz"), 2);
  EXPECT_EQ(text(s), "abwx");
  s.Replace(KoString("q"), 5);
  EXPECT_EQ(text(s), "abwx");

  s = "abcd";
  s.Cut(1, 100);
  EXPECT_EQ(text(s), "a");
  s = "abcd";
  // Cutting the whole text leaves the null form.
  s.Cut(0, 4);
  EXPECT_EQ(s.Raw(), nullptr);
  s = "abcd";
  // Starting exactly at the end, or cutting 0 characters, does nothing.
  s.Cut(4, 1);
  s.Cut(1, 0);
  EXPECT_EQ(text(s), "abcd");

  EXPECT_EQ(text(s.Copy(2, 10)), "cd");
  EXPECT_EQ(s.Copy(4, 1).Raw(), nullptr);
  EXPECT_EQ(s.Copy(0, 0).Raw(), nullptr);

  s = "abcd";
  s.Fill(2, '*');
  EXPECT_EQ(text(s), "**cd");
  s = "ab";
  // When the count exceeds the length, the text grows to it and the old characters are overwritten
  // too.
  s.Fill(5, '-');
  EXPECT_EQ(text(s), "-----");
  s = "ab";
  s.Expand(4, '.');
  EXPECT_EQ(text(s), "ab..");
  // Expand pads up to a length and never shortens.
  s.Expand(2, '.');
  EXPECT_EQ(text(s), "ab..");

  s = "Hello, 0 World";
  s.ToUpper();
  EXPECT_EQ(text(s), "HELLO, 0 WORLD");
  s.ToLower();
  EXPECT_EQ(text(s), "hello, 0 world");
  s.SpaceToZero();
  EXPECT_EQ(text(s), "hello,000world");
  // This does not undo SpaceToZero: the zero that was in the text from the start becomes a space
  // as well.
  s.ZeroToSpace();
  EXPECT_EQ(text(s), "hello,   world");
  s[0] = 'j';
  EXPECT_EQ(text(s), "jello,   world");
}

TEST(KoStringTest, SubStringPos) {
  struct Case {
    const char* text;
    const char* pattern;
    int pos;
  } cases[] = {{"abcbc", "bc", 1}, {"abcbc", "bd", -1}, {"abc", "", -1}, {"", "", 0}, {"", "a", -1},
               {"abc", "abc", 0}, {"abc", "abcd", -1}, {"aab", "ab", 1}};
  for (const auto& c : cases) EXPECT_EQ(KoString(c.text).SubStringPos(KoString(c.pattern)), c.pos) << c.text << "/" << c.pattern;
}

}  // namespace

namespace {

// The editing members against std::string under random operations.
TEST(KoStringModelTest, RandomEditsMatchAPlainStringModel) {
  // The fixed seed makes a failing step repeatable.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are
    // dropped.
    return (seed >> 8) % bound;
  };
  auto randomText = [&](size_t maxLen) {
    std::string t(next(uint32_t(maxLen + 1)), 'a');
    for (char& c : t) c = char("abc xyz0\xe4\xdf"[next(10)]);
    return t;
  };
  KoString s;
  std::string model;
  for (int step = 0; step < 4000; ++step) {
    std::string arg = randomText(6);
    // Positions run up to two past the end, which covers the clipped and ignored cases.
    uint16_t pos = uint16_t(next(uint32_t(model.size() + 3)));
    uint16_t n = uint16_t(next(8));
    switch (next(9)) {
      case 0:
        s.Insert(KoString(arg.c_str()), pos);
        // std::string throws for a position beyond its size, so the model clamps it to match an
        // appending Insert.
        model.insert(std::min<size_t>(pos, model.size()), arg);
        break;
      case 1:
        s.Replace(KoString(arg.c_str()), pos);
        for (size_t i = 0; pos + i < model.size() && i < arg.size(); ++i) model[pos + i] = arg[i];
        break;
      case 2:
        s.Cut(pos, n);
        if (pos < model.size()) model.erase(pos, n);
        break;
      case 3: {
        KoString part = s.Copy(pos, n);
        std::string expected = pos < model.size() ? model.substr(pos, n) : "";
        EXPECT_EQ(part.StrGet(), expected);
        break;
      }
      case 4:
        s.Fill(n, '*');
        if (model.size() < n) model.assign(n, '*');
        else model.replace(0, n, n, '*');
        break;
      case 5:
        // Adds 0 to 3 characters, so the target length is never below the current one.
        s.Expand(uint16_t(model.size() + n / 2), '.');
        model.resize(model.size() + n / 2, '.');
        break;
      case 6:
        s += KoString(arg.c_str());
        model += arg;
        break;
      case 7: {
        int found = s.SubStringPos(KoString(arg.c_str()));
        size_t at = model.find(arg);
        // find returns 0 for an empty argument in any text, so the model handles that case itself.
        int expected = arg.empty() ? (model.empty() ? 0 : -1) : (at == std::string::npos ? -1 : int(at));
        EXPECT_EQ(found, expected) << model << " / " << arg;
        break;
      }
      default:
        // Reached for the draw 8; resetting long texts keeps the empty and short cases coming up.
        if (model.size() > 40) {
          s = "";
          model.clear();
        }
        break;
    }
    // A mismatch ends the test at once, since later steps would build on strings that already
    // differ.
    ASSERT_EQ(s.StrGet(), model) << "step " << step;
    // No operation used here may leave an allocated empty buffer behind.
    ASSERT_EQ(s.Raw() == nullptr, model.empty());
  }
}

}  // namespace
