/*
 * Checks how Normalise turns an infix token stream into the equivalent prefix stream. A helper
 * writes compact text into an infix query, Normalise fills a second query, and its bytes are
 * compared with a prefix query that the same helper wrote from the expected text. Wrong syntax,
 * deep nesting and cut streams are judged by the returned status alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kocore/koquery.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kWordType = 5;

Bytes StreamOf(KoQuery& q) { return Bytes(q.Data(), q.Data() + q.Size()); }

// Writes a query from a compact text: a-z a member condition whose value is the letter, T/F
// constants, ( ) brackets, ! NOT, & AND, | OR, ^ XOR, and the negated forms N (NAND), R (NOR),
// X (XNOR), s a sort member. Spaces are ignored.
void Write(KoQuery& q, const std::string& text) {
  // Letter operands share class and position and differ only in their value: 'a' stores 97, 'b'
  // stores 98, so a swapped operand shows in the bytes.
  KoClassId cls(3, 1);
  for (char c : text) {
    int status = 0;
    if (c >= 'a' && c <= 'z') {
      uint16_t value = static_cast<uint16_t>(c);
      status = q.PutMember(cls, 1, kWordType, 1, &value, KoCO_EQUAL, 1, 0);
    } else {
      switch (c) {
        case 'T': status = q.SetConstant(1); break;
        case 'F': status = q.SetConstant(0); break;
        case '(': status = q.OpenBracket(); break;
        case ')': status = q.CloseBracket(); break;
        case '!': status = q.SetBoolOp(KoBO_NOT); break;
        case '&': status = q.SetBoolOp(KoBO_AND); break;
        case '|': status = q.SetBoolOp(KoBO_OR); break;
        case '^': status = q.SetBoolOp(KoBO_XOR); break;
        case 'N': status = q.SetBoolOp(KoBO_NAND); break;
        case 'R': status = q.SetBoolOp(KoBO_NOR); break;
        case 'X': status = q.SetBoolOp(KoBO_XNOR); break;
        case 's': status = q.PutSortMember(cls, 2, kWordType, 1, KoSO_DESCENDING); break;
        default: break;
      }
    }
    // A failed ASSERT_EQ leaves only this helper, which has to return void for it; the calling
    // test goes on with a partly written query.
    ASSERT_EQ(status, 0) << text << " at " << c;
  }
}

struct Case {
  const char* infix;
  const char* prefix;
};

// AND binds tighter than OR, so a | b & c becomes | a & b c, while a & b N c groups from the left
// into N & a b c. In a b c the ANDs come from the infix writer, not from Normalise.
TEST(KoQueryNormalise, GroupsByPrecedenceAndLeftAssociation) {
  const Case cases[] = {
      {"a | b & c", "| a & b c"},
      {"a & b | c", "| & a b c"},
      {"a & b & c", "& & a b c"},
      {"a b c", "& & a b c"},
      {"a & b N c", "N & a b c"},
      {"a R b X c", "X R a b c"},
      {"a ^ b | c", "| ^ a b c"},
      {"!(a | b)", "! | a b"},
      {"!a | b", "| ! a b"},
      {"!a b", "& ! a b"},
      {"!!a", "! ! a"},
      {"(a | b) c", "& | a b c"},
      {"a (b | c)", "& a | b c"},
      {"((a))", "a"},
      {"T", "T"},
      {"", "T"},
      {"F | a", "| F a"},
      {"a s", "& a s"},
      {"a & !(b ^ c) | d", "| & a ! ^ b c d"},
  };
  for (const Case& c : cases) {
    KoGenQuery in(KoQT_INFIX, 0);
    Write(in, c.infix);
    KoGenQuery out(KoQT_PREFIX, 0);
    ASSERT_EQ(in.Normalise(&out), 0) << c.infix;
    KoGenQuery expected(KoQT_PREFIX, 0);
    Write(expected, c.prefix);
    EXPECT_EQ(StreamOf(out), StreamOf(expected)) << c.infix;
  }
}

// The writer accepts these texts, so the error has to come from Normalise. In T a the writer puts
// no AND beside the constant, which leaves two operands side by side.
TEST(KoQueryNormalise, SyntaxErrorsAnswer2104) {
  // Two operands in a row can follow a constant; NOT before NOT before a bracket is no term.
  const char* bad[] = {"T a", "a T", "a &", "& a", "(a", "a |", "!!(a)", "!", "T T"};
  for (const char* text : bad) {
    KoGenQuery in(KoQT_INFIX, 0);
    Write(in, text);
    KoGenQuery out(KoQT_PREFIX, 0);
    EXPECT_EQ(in.Normalise(&out), KoQERR_SYNTAX) << text;
  }
  // A prefix query is refused as a wrong state rather than as bad syntax, even when it is empty.
  KoGenQuery prefix(KoQT_PREFIX, 0);
  KoGenQuery out(KoQT_PREFIX, 0);
  EXPECT_EQ(prefix.Normalise(&out), KoQERR_STATE);
}

TEST(KoQueryNormalise, NestingIsCapped) {
  KoGenQuery fits(KoQT_INFIX, 0), deep(KoQT_INFIX, 0);
  Write(fits, std::string(149, '(') + "a" + std::string(149, ')'));
  Write(deep, std::string(151, '(') + "a" + std::string(151, ')'));
  KoGenQuery out1(KoQT_PREFIX, 0), out2(KoQT_PREFIX, 0);
  EXPECT_EQ(fits.Normalise(&out1), 0);
  EXPECT_EQ(deep.Normalise(&out2), KoQERR_SYNTAX);

  // A long flat chain is shallow to parse but as deep as it is long in prefix form.
  KoGenQuery longChain(KoQT_INFIX, 0);
  // The writer joins operands with AND across calls too, and left grouping nests them: three
  // operands give & & a a a, so n operands need n - 1 nested operators.
  for (uint32_t i = 0; i < KoQUERY_MAX_DEPTH + 1; ++i) Write(longChain, "a");
  KoGenQuery out3(KoQT_PREFIX, 0);
  EXPECT_EQ(longChain.Normalise(&out3), KoQERR_SYNTAX);
}

// A lone operand has the same stream in both forms, so the input itself serves as the expected
// result.
TEST(KoQueryNormalise, MemberConditionsPassByteForByte) {
  KoGenQuery in(KoQT_INFIX, 0);
  KoClassId cls(0x1234, 0x0506);
  uint16_t values[3] = {1, 2, 0xFFFF};
  ASSERT_EQ(in.PutMember(cls, 9, kWordType, 3, values, 6, 0x01020304, 5), 0);
  KoGenQuery out(KoQT_PREFIX, 0);
  ASSERT_EQ(in.Normalise(&out), 0);
  EXPECT_EQ(StreamOf(out), StreamOf(in));
}

TEST(KoQueryNormalise, SubQueriesBecomePrefixQueriesOfTheirOwn) {
  KoGenQuery inner(KoClassId(8, 2), KoQT_INFIX, 0);
  Write(inner, "a | b & c");
  KoGenQuery in(KoQT_INFIX, 0);
  KoClassId cls(3, 1);
  Write(in, "d");
  ASSERT_EQ(in.PutSubQuery(cls, 4, &inner, 2, KoCO_GREATER, nullptr), 0);
  // Without a query object the token gets no query of its own, so the output chain ends after the
  // one made for inner.
  ASSERT_EQ(in.PutSubQuery(cls, 5, nullptr, 0, KoCO_EQUAL, nullptr), 0);

  KoGenQuery out(KoQT_PREFIX, 0);
  ASSERT_EQ(in.Normalise(&out), 0);
  KoQuery* sub = out.NextQuery();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->GetType(), KoQT_PREFIX);
  EXPECT_TRUE(sub->GetClassId() == KoClassId(8, 2));
  KoGenQuery expectedSub(KoQT_PREFIX, 0);
  Write(expectedSub, "| a & b c");
  EXPECT_EQ(StreamOf(*sub), StreamOf(expectedSub));
  EXPECT_EQ(sub->NextQuery(), nullptr);

  KoGenQuery expected(KoQT_PREFIX, 0);
  Write(expected, "& &");
  Write(expected, "d");
  KoClassId subClass(8, 2);
  // Passing sub itself puts the id that Normalise gave it into the expected token; a new query
  // would bring another id and the bytes would differ.
  ASSERT_EQ(expected.PutSubQuery(cls, 4, sub, 2, KoCO_GREATER, &subClass), 0);
  ASSERT_EQ(expected.PutSubQuery(cls, 5, nullptr, 0, KoCO_EQUAL, nullptr), 0);
  EXPECT_EQ(StreamOf(out), StreamOf(expected));
}

TEST(KoQueryNormalise, BrokenSubQueryStreamsFailTheWholeQuery) {
  KoGenQuery inner(KoQT_INFIX, 0);
  Write(inner, "a |");
  KoGenQuery in(KoQT_INFIX, 0);
  KoClassId cls(3, 1);
  ASSERT_EQ(in.PutSubQuery(cls, 4, &inner, 1, 0, nullptr), 0);
  KoGenQuery out(KoQT_PREFIX, 0);
  EXPECT_EQ(in.Normalise(&out), KoQERR_SYNTAX);

  // A stream cut inside a token is an error, not an early end of input.
  KoGenQuery cut(KoQT_INFIX, 0);
  Write(cut, "a & b");
  // A token's kind takes four bytes, so these two break off inside it after a complete a & b.
  const uint8_t half[] = {2, 0};
  ASSERT_EQ(cut.Put(half, sizeof half), 0);
  KoGenQuery out2(KoQT_PREFIX, 0);
  EXPECT_EQ(cut.Normalise(&out2), KoQERR_TRUNCATED);
}

TEST(KoQueryNormalise, AQueryNormalisesAgainAfterItWasRead) {
  KoGenQuery empty(KoQT_INFIX, 0);
  KoGenQuery out1(KoQT_PREFIX, 0), out2(KoQT_PREFIX, 0);
  // An empty query reads as TRUE once per rewind, so the second call has to start from the
  // beginning again to produce the constant.
  ASSERT_EQ(empty.Normalise(&out1), 0);
  ASSERT_EQ(empty.Normalise(&out2), 0);
  EXPECT_EQ(StreamOf(out2), (Bytes{8, 0, 0, 0, 1}));
}

}  // namespace
