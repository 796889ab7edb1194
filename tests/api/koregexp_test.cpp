/*
 * Exercises the regular expression class through its public calls: compiling, matching, group
 * spans, search hints, program bytes and limits. A pattern goes through the constructor or
 * Compile, then Exec runs the program on a text, and the group pointers and error code are read
 * from the same object. Compile and Exec return 1 or 0, so a 0 needs Error to tell its cause. Each
 * test builds its own objects and shares nothing with the others, so their order doesn't matter.
 */
#include "api/koregexp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct CompileCase {
  const char* pattern;
  int error;  // 0: compiles
};

TEST(KoRegExp, CompileFailuresNameTheirCause) {
  // The accepted rows mark the edges of the refused ones. "(a*)*" is refused because its operand
  // can match nothing and would repeat without advancing, while "(a*)?" tries it at most once.
  // Nine groups compile, ten don't.
  const CompileCase cases[] = {
      {"a**", kRegErrNestedRepeat},
      {"x?*", kRegErrNestedRepeat},
      {"(a", kRegErrUnmatched},
      {"a)", kRegErrUnmatched},
      {"a|b)", kRegErrUnmatched},
      {"[ab", kRegErrUnmatched},
      {"*a", kRegErrRepeatFollowsNothing},
      {"a|+", kRegErrRepeatFollowsNothing},
      {"ab\\", kRegErrTrailingBackslash},
      {"[c-a]", kRegErrBadRange},
      {"(a*)*", kRegErrEmptyOperand},
      {"(^)+", kRegErrEmptyOperand},
      {"((((((((((a))))))))))", kRegErrTooManyGroups},
      {"(((((((((a)))))))))", 0},
      {"[b-a]", 0},  // an end one below the start is an empty range, not an error
      {"(a*)?", 0},
      {"", 0},
      {"a|", 0},
  };
  for (const CompileCase& c : cases) {
    // Starting from a working program shows that a failed Compile also discards the earlier one:
    // IsCompiled must turn false, not keep "x" usable.
    KoRegExp re("x");
    EXPECT_EQ(re.Compile(c.pattern), c.error == 0 ? 1 : 0) << c.pattern;
    if (c.error != 0) {
      EXPECT_EQ(re.Error(), c.error) << c.pattern;
      EXPECT_FALSE(re.IsCompiled()) << c.pattern;
      // The constructor path loses the specific cause and reports kRegErrNullPattern for every bad
      // pattern here. Code that needs the reason has to call Compile itself.
      KoRegExp viaConstructor(c.pattern);
      EXPECT_EQ(viaConstructor.Error(), kRegErrNullPattern) << c.pattern;
      EXPECT_FALSE(viaConstructor.IsCompiled());
    } else {
      EXPECT_TRUE(re.IsCompiled()) << c.pattern;
    }
  }
  KoRegExp re("x");
  EXPECT_EQ(re.Compile(nullptr), 0);
  EXPECT_EQ(re.Error(), kRegErrNullPattern);
}

struct MatchCase {
  const char* pattern;
  const char* text;
  // Whether the text begins a line. With 0, "^Max" fails even on "MaxOpenFiles", since ^ has no
  // line start to match.
  int lineStart;
  bool matches;
  int begin;  // span of group 0 when it matches
  int end;
};

TEST(KoRegExp, FindsTheLeftmostMatchWithItsSpan) {
  // "[b-a]" pins down the empty range: the start character still belongs to the set and the range
  // adds nothing, so it finds the b in "zb" at 1 to 2 but rejects "a".
  const MatchCase cases[] = {
      {"x*", "", 1, true, 0, 0},
      {"x*", "abc", 1, true, 0, 0},
      {"x*", "xxa", 1, true, 0, 2},
      {"[]a]", "]", 1, true, 0, 1},
      {"[]a]", "a", 1, true, 0, 1},
      {"[]a]", "b", 1, false, 0, 0},
      {"[a-]", "-", 1, true, 0, 1},
      {"[b-a]", "zb", 1, true, 1, 2},
      {"[b-a]", "a", 1, false, 0, 0},
      {"[^a-y]", "abz", 1, true, 2, 3},
      {"[^a]", "a", 1, false, 0, 0},
      {"^Max", "MaxOpenFiles", 1, true, 0, 3},
      {"^Max", "MaxOpenFiles", 0, false, 0, 0},
      {"Open", "MaxOpenFiles", 1, true, 3, 7},
      {"^Open", "MaxOpenFiles", 1, false, 0, 0},
      {"Files$", "MaxOpenFiles", 1, true, 7, 12},
      {"Open$", "MaxOpenFiles", 1, false, 0, 0},
      {"ab+c", "abbbc", 1, true, 0, 5},
      {"ab+c", "ac", 1, false, 0, 0},
      {"a.c", "xabcx", 1, true, 1, 4},
      {"a.c", "ac", 1, false, 0, 0},
      {"colou?r", "color", 1, true, 0, 5},
      {"colou?r", "colour", 1, true, 0, 6},
      {"(Max|Min)Open", "MinOpen", 1, true, 0, 7},
      {"(Max|Min)Open", "MidOpen", 1, false, 0, 0},
      {"x(ab)*y", "xababy", 1, true, 0, 6},
      {"x(ab)+y", "xy", 1, false, 0, 0},
      {"x(ab)+y", "xaby", 1, true, 0, 4},
      {"a*b", "aaab", 1, true, 0, 4},
      {"a\\.b", "a.b", 1, true, 0, 3},
      {"a\\.b", "axb", 1, false, 0, 0},
      {"a*bcd", "xaabcdx", 1, true, 1, 6},
      {"a*bcd", "abcx", 1, false, 0, 0},
      {"", "abc", 1, true, 0, 0},
      {"a|", "b", 1, true, 0, 0},
  };
  for (const MatchCase& c : cases) {
    KoRegExp re(c.pattern);
    ASSERT_TRUE(re.IsCompiled()) << c.pattern;
    EXPECT_EQ(re.Exec(c.text, c.lineStart), c.matches ? 1 : 0) << c.pattern << " in " << c.text;
    if (c.matches) {
      // Group pointers point into the searched text, so subtracting its start gives the offset;
      // the end is exclusive. Rows without a match skip this, and their zeros mean nothing.
      EXPECT_EQ(re.GroupStart(0) - c.text, c.begin) << c.pattern << " in " << c.text;
      EXPECT_EQ(re.GroupEnd(0) - c.text, c.end) << c.pattern << " in " << c.text;
    }
  }
}

TEST(KoRegExp, GroupsRecordTheirSpans) {
  const char* text = "xaabbc";
  KoRegExp re("(a+)(b*)c");
  ASSERT_EQ(re.Exec(text, 1), 1);
  EXPECT_EQ(std::string(re.GroupStart(1), re.GroupEnd(1)), "aa");
  EXPECT_EQ(std::string(re.GroupStart(2), re.GroupEnd(2)), "bb");
  // The pattern has two groups, so the third has no span and reads as null.
  EXPECT_EQ(re.GroupStart(3), nullptr);

  // In a loop the group keeps the last iteration's text.
  KoRegExp loop("(a|b)*c");
  ASSERT_EQ(loop.Exec("abc", 1), 1);
  EXPECT_EQ(std::string(loop.GroupStart(1), loop.GroupEnd(1)), "b");
}

TEST(KoRegExp, OptimisationDataOfASingleBranch) {
  KoRegExp plus("ab+c");
  EXPECT_EQ(plus.StartChar(), 'a');
  EXPECT_FALSE(plus.Anchored());
  EXPECT_EQ(plus.MustContain(), nullptr);

  KoRegExp anchored("^Max");
  EXPECT_TRUE(anchored.Anchored());
  // An anchored pattern reports the anchor alone; its first letter isn't offered as a start
  // character.
  EXPECT_EQ(anchored.StartChar(), 0);

  KoRegExp star("x*ab.*cd");
  ASSERT_NE(star.MustContain(), nullptr);  // the last of the equally long literals
  EXPECT_EQ(std::string(star.MustContain(), star.MustContainLength()), "cd");

  KoRegExp twoBranches("ab|cd");
  // A match may begin with a or c, so no single start character holds.
  EXPECT_EQ(twoBranches.StartChar(), 0);
  EXPECT_FALSE(twoBranches.Anchored());
}

TEST(KoRegExp, ProgramBytesFollowTheNodeLayout) {
  struct ProgramCase {
    const char* pattern;
    std::vector<unsigned char> bytes;
  };
  const ProgramCase cases[] = {
      // BRANCH -> END, EXACTLY "ab" -> END, END
      {"ab", {0x9C, 0x06, 0x00, 0x09, 0x08, 0x00, 0x06, 'a', 'b', 0x00, 0x00, 0x00, 0x00}},
      // BRANCH -> END, STAR -> END governing EXACTLY "a", END
      {"a*", {0x9C, 0x06, 0x00, 0x0B, 0x0A, 0x00, 0x08, 0x08, 0x00, 0x00, 'a', 0x00, 0x00, 0x00, 0x00}},
      // BRANCH -> END, ANYOF "ab" -> END, END
      {"[ab]", {0x9C, 0x06, 0x00, 0x09, 0x04, 0x00, 0x06, 'a', 'b', 0x00, 0x00, 0x00, 0x00}},
  };
  for (const ProgramCase& c : cases) {
    KoRegExp re(c.pattern);
    ASSERT_TRUE(re.IsCompiled());
    // Program bytes include zeros, so the length must come from ProgramSize, not from a
    // terminator.
    std::vector<unsigned char> program(re.Program(), re.Program() + re.ProgramSize());
    EXPECT_EQ(program, c.bytes) << c.pattern;
  }
}

TEST(KoRegExp, ExecWithoutProgramOrTextFails) {
  KoRegExp broken("(a");
  EXPECT_EQ(broken.Exec("a", 1), 0);
  // Exec replaces the error left by the failed construction with its own.
  EXPECT_EQ(broken.Error(), kRegErrNoProgramOrText);
  KoRegExp re("a");
  EXPECT_EQ(re.Exec(nullptr, 1), 0);
  EXPECT_EQ(re.Error(), kRegErrNoProgramOrText);
}

TEST(KoRegExp, HostilePatternsFailInsteadOfOverflowingOrHanging) {
  // Each repetition of a group nests the interpreter deeper; the text holds the literal that
  // every match must contain, so the interpreter does run.
  std::string longText = std::string(200000, 'a') + "c";
  KoRegExp deep("(a|b)*c");
  // This text does match the pattern, so 0 here means the run was given up, which only the error
  // code reveals.
  EXPECT_EQ(deep.Exec(longText.c_str(), 1), 0);
  EXPECT_EQ(deep.Error(), kRegErrTooDeep);

  // Nested repetitions backtrack exponentially without a work bound.
  KoRegExp costly("(a+)+b");
  // Without a b every attempt fails, and 40 letters can be split into runs in 2^39 ways.
  EXPECT_EQ(costly.Exec(std::string(40, 'a').c_str(), 1), 0);
  EXPECT_EQ(costly.Error(), kRegErrTooCostly);

  // The same objects still match ordinary texts.
  std::string moderate;
  // This makes 400 loop passes, against 200000 above. Both objects must match again after a
  // refusal, so neither limit may carry over to the next Exec.
  for (int i = 0; i < 200; ++i) moderate += "ab";
  EXPECT_EQ(deep.Exec((moderate + "c").c_str(), 1), 1);
  EXPECT_EQ(costly.Exec("aaab", 1), 1);
}

TEST(KoRegExp, LongestPatternStaysBelowTheProgramLimit) {
  // A bracket set of the whole byte range is a 259-byte node: 126 fit, 127 do not.
  std::string pattern;
  // The set holds 255 characters plus four bytes of node overhead. 126 nodes take 32634 bytes and
  // 127 take 32893, so the limit lies between.
  for (int i = 0; i < 126; ++i) pattern += "[\x01-\xff]";
  KoRegExp re(pattern.c_str());
  EXPECT_TRUE(re.IsCompiled());
  pattern += "[\x01-\xff]";
  // Compile is called on an existing object because the constructor would hide kRegErrTooBig.
  KoRegExp tooBig("x");
  EXPECT_EQ(tooBig.Compile(pattern.c_str()), 0);
  EXPECT_EQ(tooBig.Error(), kRegErrTooBig);
}

}  // namespace
