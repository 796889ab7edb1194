#include "kotypes/kostring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string text(const KoString& s) { return s.StrGet(); }

TEST(KoStringTest, EmptyFormsHoldNoBuffer) {
  const char* nothing = nullptr;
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
  KoString emptyBuffer("", 4);
  ASSERT_NE(emptyBuffer.Raw(), nullptr);
  EXPECT_STREQ(emptyBuffer.Raw(), "");
  // An allocated empty text sorts after the null one.
  EXPECT_EQ(KoString() < emptyBuffer, 1);
}

TEST(KoStringTest, NumbersInAndOut) {
  EXPECT_EQ(text(KoString(-42)), "-42");
  EXPECT_EQ(text(KoString(short(-7))), "-7");
  EXPECT_EQ(text(KoString(4000000000u)), "4000000000");
  EXPECT_EQ(text(KoString(2.5)), "2.5");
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
  b = b;
  EXPECT_EQ(text(b), "abc");
  b += KoString();
  EXPECT_EQ(text(b), "abc");
  b += b;
  EXPECT_EQ(text(b), "abcabc");
  KoString c;
  c += a;
  EXPECT_EQ(text(c), "abc");
  EXPECT_NE(c.Raw(), a.Raw());
  EXPECT_EQ(text(a + KoString("de")), "abcde");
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
  s.Insert(KoString("xy"), 10);
  EXPECT_EQ(text(s), "abcxy");
  s = "abc";
  s.Insert(KoString("xy"), 1);
  EXPECT_EQ(text(s), "axybc");
  KoString e;
  e.Insert(KoString("xy"), 3);
  EXPECT_EQ(text(e), "xy");

  s = "abcd";
  s.Replace(KoString("wxyz"), 2);
  EXPECT_EQ(text(s), "abwx");
  s.Replace(KoString("q"), 5);
  EXPECT_EQ(text(s), "abwx");

  s = "abcd";
  s.Cut(1, 100);
  EXPECT_EQ(text(s), "a");
  s = "abcd";
  s.Cut(0, 4);
  EXPECT_EQ(s.Raw(), nullptr);
  s = "abcd";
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
  s.Fill(5, '-');
  EXPECT_EQ(text(s), "-----");
  s = "ab";
  s.Expand(4, '.');
  EXPECT_EQ(text(s), "ab..");
  s.Expand(2, '.');
  EXPECT_EQ(text(s), "ab..");

  s = "Hello, 0 World";
  s.ToUpper();
  EXPECT_EQ(text(s), "HELLO, 0 WORLD");
  s.ToLower();
  EXPECT_EQ(text(s), "hello, 0 world");
  s.SpaceToZero();
  EXPECT_EQ(text(s), "hello,000world");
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
