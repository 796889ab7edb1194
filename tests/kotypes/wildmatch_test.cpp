// The wildcard matcher against a reference matcher (plain recursion, exponential but obviously
// right) on random texts and patterns, and on the cases a matcher without backtracking misses.
#include "wildmatch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using kotypes::TextSpan;

// The span borrows the string's bytes, so the string must outlive it. A temporary is enough within
// one call expression.
TextSpan span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size())}; }

bool match(const std::string& text, const std::string& pattern) {
  return kotypes::wildcardMatch(span(text), span(pattern));
}

// At '*' it tries both choices: the star ends here, or it swallows one character and stays. "a"
// against "*" first fails with the star ended, then swallows the 'a' and succeeds. The star is
// handled before the test for the end of the text because it may match nothing.
bool referenceMatch(const char* t, const char* p) {
  if (*p == 0) return *t == 0;
  if (*p == '*') return referenceMatch(t, p + 1) || (*t && referenceMatch(t + 1, p));
  if (*t == 0) return false;
  return (*p == '?' || *p == *t) && referenceMatch(t + 1, p + 1);
}

TEST(WildcardMatch, Examples) {
  const struct {
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"Mueller", "M*r", true},
      {"Mueller", "M?x*", false},
      {"Mueller", "M?eller", true},
      {"Bxy", "A*", false},
      {"anything", "*", true},
      {"", "*", true},
      {"", "**", true},
      {"", "?", false},
      {"", "", true},
      {"a", "", false},
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"abc", "a**c", true},
      {"abc", "???", true},
      {"abc", "????", false},
      // A matcher that never re-reads the text after '*' fails these.
      {"aaab", "*aab", true},
      {"abc", "*?c", true},
      {"abcabd", "*abd", true},
      {"mississippi", "*sip*", true},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*ppx", false},
      {"xaab", "*a?b", true},
      {"ab", "*a*b*", true},
      {"ba", "*a*b*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(match(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;
}

TEST(WildcardMatch, AgreesWithReferenceOnRandomInputs) {
  std::mt19937 rng(4711);
  // Two letters only, so that many random pairs match or nearly match.
  const char textChars[] = "ab";
  const char patternChars[] = "ab*?";
  for (int round = 0; round < 40000; ++round) {
    std::string text, pattern;
    // Half the patterns without '?', which take the run-search path.
    int kinds = round % 2 ? 4 : 3;
    // Lengths stay at 12 and 8 at most to keep the exponential reference affordable.
    for (int i = std::uniform_int_distribution<int>(0, 12)(rng); i > 0; --i) text += textChars[rng() % 2];
    // With three kinds, the index never reaches the '?' at the end of patternChars.
    for (int i = std::uniform_int_distribution<int>(0, 8)(rng); i > 0; --i) pattern += patternChars[rng() % kinds];
    bool expected = referenceMatch(text.c_str(), pattern.c_str());
    ASSERT_EQ(match(text, pattern), expected) << text << " ~ " << pattern;
    // The general walk alone, as the matchers whose characters take varying widths use it.
    bool general = kotypes::wildcardMatchWith<false>(
        span(text), span(pattern), [](TextSpan s, uint32_t at, uint8_t c) -> uint32_t { return s.p[at] == c; });
    // The callback answers 1 for an equal byte and 0 otherwise, so this walk must give the same
    // result as the byte matcher.
    ASSERT_EQ(general, expected) << text << " ~ " << pattern;
  }
}

TEST(WildcardMatch, AdversarialPatternOnLongText) {
  std::string text(10000, 'a');
  // Trying every split among the stars would take far too long on 10000 characters. The missing
  // 'b' forces a matcher to exhaust its choices before it can say no.
  EXPECT_FALSE(match(text, "*a*a*a*a*b"));
  EXPECT_TRUE(match(text + "b", "*a*a*a*a*b"));
  EXPECT_TRUE(match(text, "*a*a*a*a*"));
  EXPECT_FALSE(match(text, "*aaaaaaab*"));
  // The '?' inside the run sends the same kind of near miss down the path that cannot search for a
  // fixed run.
  EXPECT_FALSE(match(text, "*aaaa?aab*"));
}

TEST(WildcardMatch, FirstWildcardPosition) {
  EXPECT_EQ(kotypes::firstWildcard(span("Mueller")), -1);
  EXPECT_EQ(kotypes::firstWildcard(span("M?x*")), 1);
  EXPECT_EQ(kotypes::firstWildcard(span("*")), 0);
  // Two wildcards, at 2 and 4: the lower position counts, whichever kind it is.
  EXPECT_EQ(kotypes::firstWildcard(span("ab*c?")), 2);
}

}  // namespace
