#include "query/koqbuild.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fakedict.h"

namespace {

constexpr char kWordType = 5;

// Writes prefix (or infix) tokens from a compact text: a-z member conditions (equal), c a
// condition with a count test, s a sort member, T/F constants, ! NOT, & AND, | OR, ^ XOR,
// X XNOR, N NAND, ( ) brackets.
void Write(KoQuery& q, const std::string& text) {
  KoClassId cls(3, 1);
  for (char ch : text) {
    int status = 0;
    uint16_t value = static_cast<uint16_t>(ch);
    switch (ch) {
      case 'c': status = q.PutMember(cls, 1, kWordType, 1, &value, KoCO_EQUAL, 2, KoCO_GREATER); break;
      case 's': status = q.PutSortMember(cls, 2, kWordType, 1, KoSO_ASCENDING); break;
      case 'T': status = q.SetConstant(1); break;
      case 'F': status = q.SetConstant(0); break;
      case '!': status = q.SetBoolOp(KoBO_NOT); break;
      case '&': status = q.SetBoolOp(KoBO_AND); break;
      case '|': status = q.SetBoolOp(KoBO_OR); break;
      case '^': status = q.SetBoolOp(KoBO_XOR); break;
      case 'X': status = q.SetBoolOp(KoBO_XNOR); break;
      case 'N': status = q.SetBoolOp(KoBO_NAND); break;
      case '(': status = q.OpenBracket(); break;
      case ')': status = q.CloseBracket(); break;
      case ' ': break;
      default: status = q.PutMember(cls, 1, kWordType, 1, &value, KoCO_EQUAL, 1, 0); break;
    }
    ASSERT_EQ(status, 0) << text << " at " << ch;
  }
}

// The tree's shape as text: node types with their children, leaves as C<mask>[n] (n when
// negated), S<slot>, Q for sub-queries, T and F.
std::string Shape(const KoQTree* t) {
  // Built by appending: gcc 12 at -O2 misreads a literal plus a string as an overlapping copy.
  std::string out;
  if (!t) return out.append("-");
  if (auto* sort = dynamic_cast<const KoQTreeSort*>(t)) return out.append("S").append(std::to_string(sort->sortSlot));
  switch (t->GetQTreeType()) {
    case KoQN_TRUE: return out.append("T");
    case KoQN_FALSE: return out.append("F");
    case KoQN_COND: {
      auto* c = static_cast<const KoQTreeCond*>(t);
      return out.append("C").append(std::to_string(c->compareMask)).append(c->negated ? "n" : "");
    }
    case KoQN_SUBQUERY: {
      auto* q = static_cast<const KoQTreeSubQuery*>(t);
      return out.append("Q").append(q->negated ? "n" : "").append("(").append(Shape(q->SubTree())).append(")");
    }
    default: break;
  }
  auto* b = static_cast<const KoQTreeBool*>(t);
  const char* name = t->GetQTreeType() == KoQN_AND ? "AND" : t->GetQTreeType() == KoQN_OR ? "OR"
                     : t->GetQTreeType() == KoQN_XOR ? "XOR" : "EQV";
  return out.append(name).append("(").append(Shape(b->First())).append(",").append(Shape(b->Second())).append(")");
}

struct Compiled {
  int status = 0;
  std::unique_ptr<KoQTree> tree;
  uint16_t sortCount = 0;
};

Compiled CompileText(const std::string& text, KoQueryType type) {
  KoGenQuery q(KoClassId(3, 1), type, 0);
  Write(q, text);
  Compiled c;
  KoQTree* tree = nullptr;
  c.status = q.Compile(nullptr, c.sortCount, tree);
  c.tree.reset(tree);
  return c;
}

struct Case {
  const char* prefix;
  int status;
  const char* shape;
};

TEST(KoQueryCompile, PushesNegationDownToTheLeaves) {
  const Case cases[] = {
      {"! & a b", 0, "OR(C6,C6)"},
      {"! ^ a b", 0, "EQV(C1,C1)"},
      {"X a b", 0, "EQV(C1,C1)"},
      {"N a b", 0, "OR(C6,C6)"},
      {"! ! a", 0, "C1"},
      {"! T", 0, "F"},
      {"! F", 0, "T"},
      {"! c", 0, "C1n"},
      {"! | a ! b", 0, "AND(C6,C1)"},
      {"", 0, "T"},
      {"& a s", 0, "AND(C1,S0)"},
      {"& & s s s", 0, "AND(AND(S0,S1),S2)"},
      {"| s s", KoQWARN_SORT_UNDER_OR, "OR(S0,S1)"},
      {"| s a", KoQERR_SYNTAX, "-"},
      {"^ s s", KoQERR_SYNTAX, "-"},
      {"& a", KoQERR_SYNTAX, "-"},
      {"!", KoQERR_SYNTAX, "-"},
      {"a b", KoQERR_SYNTAX, "-"},
  };
  for (const Case& c : cases) {
    Compiled r = CompileText(c.prefix, KoQT_PREFIX);
    EXPECT_EQ(r.status, c.status) << c.prefix;
    EXPECT_EQ(Shape(r.tree.get()), c.shape) << c.prefix;
    if (r.tree) {
      EXPECT_EQ(r.tree->parent, nullptr);
    }
  }
  EXPECT_EQ(CompileText("& & s s s", KoQT_PREFIX).sortCount, 3);
}

TEST(KoQueryCompile, InfixQueriesAreNormalisedFirst) {
  Compiled r = CompileText("a | b & !c", KoQT_INFIX);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(Shape(r.tree.get()), "OR(C1,AND(C1,C1n))");
  EXPECT_EQ(CompileText("a & (b", KoQT_INFIX).status, KoQERR_SYNTAX);
  // An empty query compiles to TRUE, also the second time.
  KoGenQuery empty(KoQT_INFIX, 0);
  for (int round = 0; round < 2; ++round) {
    uint16_t sorts = 0;
    KoQTree* tree = nullptr;
    ASSERT_EQ(empty.Compile(nullptr, sorts, tree), 0);
    EXPECT_EQ(Shape(tree), "T");
    delete tree;
  }
}

TEST(KoQueryCompile, SubQueriesBuildTheirOwnTrees) {
  KoClassId cls(3, 1);
  KoGenQuery sub(KoClassId(4, 1), KoQT_PREFIX, 0);
  Write(sub, "& a b");
  KoGenQuery q(KoQT_PREFIX, 0);
  Write(q, "!");
  ASSERT_EQ(q.PutSubQuery(cls, 1, &sub, 1, 0, nullptr), 0);
  uint16_t sorts = 0;
  KoQTree* tree = nullptr;
  ASSERT_EQ(q.Compile(nullptr, sorts, tree), 0);
  std::unique_ptr<KoQTree> owned(tree);
  // The negation stays on the sub-query, also without a count test: "none satisfies a AND b"
  // is not "one fails it" (a null reference has none of either).
  EXPECT_EQ(Shape(tree), "Qn(AND(C1,C1))");
  EXPECT_EQ(static_cast<KoQTreeSubQuery*>(tree)->SubTree()->parent, tree);

  KoGenQuery counted(KoQT_PREFIX, 0);
  Write(counted, "!");
  ASSERT_EQ(counted.PutSubQuery(cls, 1, &sub, 2, KoCO_GREATER, nullptr), 0);
  sorts = 0;
  ASSERT_EQ(counted.Compile(nullptr, sorts, tree), 0);
  owned.reset(tree);
  EXPECT_EQ(Shape(tree), "Qn(AND(C1,C1))");
}

TEST(KoQueryCompile, MalformedCompoundQueriesLeaveNoTree) {
  KoClassId cls(3, 1);
  uint16_t sorts = 0;
  KoQTree* tree = nullptr;

  // A sub-query in infix form under a prefix query.
  KoGenQuery infixSub(KoQT_INFIX, 0);
  Write(infixSub, "a");
  KoGenQuery q1(KoQT_PREFIX, 0);
  ASSERT_EQ(q1.PutSubQuery(cls, 1, &infixSub, 1, 0, nullptr), 0);
  EXPECT_EQ(q1.Compile(nullptr, sorts, tree), KoQERR_SYNTAX);
  EXPECT_EQ(tree, nullptr);

  // A sub-query whose stream holds two trees.
  KoGenQuery twoTrees(KoQT_PREFIX, 0);
  Write(twoTrees, "a b");
  KoGenQuery q2(KoQT_PREFIX, 0);
  Write(q2, "&");
  ASSERT_EQ(q2.PutSubQuery(cls, 1, &twoTrees, 1, 0, nullptr), 0);
  Write(q2, "a");
  EXPECT_EQ(q2.Compile(nullptr, sorts, tree), KoQERR_SYNTAX);
  EXPECT_EQ(tree, nullptr);

  // A sub-query naming its own query, as a stream from outside may.
  KoGenQuery self(KoQT_PREFIX, 77);
  const uint8_t token[] = {4, 0, 0, 0, 23, 0, 0, 0, 4, 0, 1, 0, 3, 0, 1, 0, 1, 0, 77, 0, 0, 0, 1, 0, 0, 0, 0};
  ASSERT_EQ(self.Put(token, sizeof token), 0);
  EXPECT_EQ(self.Compile(nullptr, sorts, tree), KoQERR_SYNTAX);
  EXPECT_EQ(tree, nullptr);

  // Operators nested far past the cap fail cleanly instead of exhausting the stack.
  KoGenQuery deep(KoQT_PREFIX, 0);
  Write(deep, std::string(100000, '!') + "a");
  EXPECT_EQ(deep.Compile(nullptr, sorts, tree), KoQERR_SYNTAX);
  EXPECT_EQ(tree, nullptr);
  KoGenQuery deepAnd(KoQT_PREFIX, 0);
  for (int i = 0; i < 20000; ++i) Write(deepAnd, "&");
  EXPECT_EQ(deepAnd.Compile(nullptr, sorts, tree), KoQERR_SYNTAX);
}

}  // namespace

namespace {

// Leaves refer to members of the dictionary's class versions, and sub-queries list the class
// with every class derived from it.
TEST(KoQueryCompileDict, LeavesTakeTheirMemberIdsFromTheDictionary) {
  SampleDict s;
  KoMetaPersClass* c = s.Prepared(kSampleC);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->GetDict(), &s.dict);
  // Linking D registers it as derived from C.
  ASSERT_NE(s.Prepared(kSampleD), nullptr);
  ASSERT_EQ(s.Prepared(kSampleD)->Link(1), 0);
  KoClassId cls = c->descid;
  int16_t value = 5;

  KoGenQuery sub(cls, KoQT_PREFIX, 0);
  ASSERT_EQ(sub.PutMember(cls, 0, 1, 1, &value, KoCO_EQUAL, 1, 0), 0);
  KoGenQuery q(cls, KoQT_PREFIX, 0);
  ASSERT_EQ(q.SetBoolOp(KoBO_AND), 0);
  ASSERT_EQ(q.PutMember(cls, 1, 1, 1, &value, KoCO_EQUAL, 1, 0), 0);
  ASSERT_EQ(q.PutSubQuery(cls, 0, &sub, 1, 0, nullptr), 0);
  uint16_t sorts = 0;
  KoQTree* tree = nullptr;
  ASSERT_EQ(q.Compile(c, sorts, tree), 0);
  std::unique_ptr<KoQTree> owned(tree);
  ASSERT_EQ(tree->GetQTreeType(), KoQN_AND);
  auto* root = static_cast<KoQTreeBool*>(tree);
  const KoQTree* cond = root->First()->GetQTreeType() == KoQN_COND ? root->First() : root->Second();
  const auto* subNode = static_cast<const KoQTreeSubQuery*>(cond == root->First() ? root->Second() : root->First());
  EXPECT_TRUE(cond->memberId == c->GetMemberId(1));
  EXPECT_TRUE(subNode->memberId == c->GetMemberId(0));
  EXPECT_TRUE(subNode->SubTree()->memberId == c->GetMemberId(0));
  EXPECT_EQ(subNode->classList, (std::vector<uint16_t>{kSampleC, kSampleD}));

  // A position the class does not have, and a sub-query of a class the dictionary lacks.
  KoGenQuery badPosition(cls, KoQT_PREFIX, 0);
  ASSERT_EQ(badPosition.PutMember(cls, 200, 1, 1, &value, KoCO_EQUAL, 1, 0), 0);
  EXPECT_EQ(badPosition.Compile(c, sorts, tree), KoQERR_STREAM);
  EXPECT_EQ(tree, nullptr);
  KoGenQuery badClass(cls, KoQT_PREFIX, 0);
  KoClassId missing(999, 0);
  ASSERT_EQ(badClass.PutSubQuery(cls, 0, nullptr, 1, KoCO_GREATER, &missing), 0);
  EXPECT_EQ(badClass.Compile(c, sorts, tree), -2003);
  EXPECT_EQ(tree, nullptr);
}

}  // namespace
