// Random query trees, NOT anywhere, are built the way a compiled token stream builds them
// (negation pushed to the leaves) and must select exactly what a direct evaluation of the
// written predicate selects, in memory and in stored records; on keys the three-valued answer
// must never claim what some object with that key contradicts.
#include <random>
#include <string>

#include "kocore/koquery.h"
#include "kotypes/komagic.h"
#include "query/qrows.h"

namespace {

using namespace qtest;

// Rows and plain text conditions draw from the same few texts, so equal values are frequent. The
// Pick arguments in Gen must follow the lengths of these two arrays.
const char* const kTexts[] = {"", "a", "ab", "abc", "b", "ba"};
const char* const kPatterns[] = {"ab*", "a?", "*b*", "?", "*"};

// The written predicate: operators as the stream has them (NOT, NAND, NOR, XNOR included).
struct MNode {
  enum Kind { kLeaf, kConst, kNot, kOp } kind = kLeaf;
  uint8_t op = 0;  // 1, 2, 4 with or without the NOT bit
  bool value = false;
  std::unique_ptr<MNode> l, r;
  // leaf
  uint16_t pos = 0;
  uint8_t mask = 1;
  uint16_t count = 1;  // values given; 0 none
  int32_t iv[kArr] = {};
  double dv = 0;
  std::string text;
  bool wildcard = false;
  uint32_t matchCount = 1;
  uint8_t mcMask = 0;
  // the built leaf and the negation it was built under
  KoQTree* built = nullptr;
  bool parity = false;
};

// Turns a comparison result into its mask bit: 1 for equal, 2 for less, 4 for greater. Mask 6 thus
// means "not equal": order -1 gives bit 2, which is in 6, while order 0 gives bit 1, which is not.
bool Bit(int order, uint8_t mask) {
  const uint8_t b = order == 0 ? 1 : (order < 0 ? 2 : 4);
  return (b & mask) != 0;
}
template <typename T>
int Order(T x, T y) {
  return x < y ? -1 : (y < x ? 1 : 0);
}

// A star first tries to stand for nothing, then takes one character and stays in place. It is
// handled before the test for the end of s, so "ab*" matches "ab". A question mark needs exactly
// one character: "a?" matches "ab" but not "a".
bool Glob(const char* p, const char* s) {
  if (*p == 0) return *s == 0;
  if (*p == '*') return Glob(p + 1, s) || (*s != 0 && Glob(p, s + 1));
  if (*s == 0) return false;
  return (*p == '?' || *p == *s) && Glob(p + 1, s + 1);
}

bool LeafHolds(const MNode& m, const Row& row) {
  switch (m.pos) {
    case kA:
      return Bit(Order(row.a, m.iv[0]), m.mask);
    case kB:
      return Bit(Order(static_cast<int32_t>(row.b), m.iv[0]), m.mask);
    case kC:
      return Bit(Order(row.c, m.dv), m.mask);
    case kS: {
      const std::string v = row.s.StrGet();
      if (m.wildcard) return Glob(m.text.c_str(), v.c_str()) == ((m.mask & 1) != 0);
      return Bit(v.compare(m.text) < 0 ? -1 : (v.compare(m.text) > 0 ? 1 : 0), m.mask);
    }
    default: {
      // With a full array of values the first element that differs decides the order, and later
      // ones are ignored.
      if (m.count == kArr) {
        int order = 0;
        for (int i = 0; i < kArr && order == 0; ++i) order = Order(static_cast<int32_t>(row.arr[i]), m.iv[i]);
        return Bit(order, m.mask);
      }
      // Here a single value, or none, is held against each element. Without a count test the last
      // element decides; with one, the number of matches is compared with matchCount: two matches
      // against 1 give order 1, which holds if mcMask contains 4. Without values each element
      // counts as a match.
      uint32_t matches = 0;
      bool last = false;
      for (int i = 0; i < kArr; ++i) {
        last = m.count == 0 || Bit(Order(static_cast<int32_t>(row.arr[i]), m.iv[0]), m.mask);
        if (last) ++matches;
      }
      if (m.count == 0) last = false;
      if (m.mcMask != 0) return Bit(Order(matches, m.matchCount), m.mcMask);
      return last;
    }
  }
}

// Evaluates the predicate with each leaf's value given by leafValue.
template <typename F>
bool Eval(const MNode& m, F&& leafValue) {
  switch (m.kind) {
    case MNode::kLeaf:
      return leafValue(m);
    case MNode::kConst:
      return m.value;
    case MNode::kNot:
      return !Eval(*m.l, leafValue);
    case MNode::kOp:
      break;
  }
  const bool a = Eval(*m.l, leafValue);
  const bool b = Eval(*m.r, leafValue);
  bool v = false;
  // Clearing the NOT bit leaves the plain operator, and the bit is applied to the result at the
  // end. Op 20 is 16 + 4: it computes a != b and then reverses it, so it holds when both sides are
  // equal.
  switch (m.op & 7) {
    case 1:
      v = a && b;
      break;
    case 2:
      v = a || b;
      break;
    default:
      v = a != b;
      break;
  }
  return (m.op & 16) != 0 ? !v : v;
}

// Builds the tree the way a compiled prefix stream does, remembering each leaf's node.
KoQTree* Build(MNode& m, bool negate, KoMetaClass* cls) {
  switch (m.kind) {
    case MNode::kConst:
      return KoQTreeConstant(m.value, negate);
    case MNode::kNot:
      // A NOT makes no node of its own; it flips the negation handed down, so two in a row cancel
      // out.
      return Build(*m.l, !negate, cls);
    case MNode::kOp: {
      uint32_t type = 0;
      bool childNegate = false;
      // The operator and the incoming negation together give the node type and the negation for
      // both children. The check is an EXPECT because ASSERT returns without a value, which this
      // function cannot do.
      EXPECT_EQ(0, KoQTreeBoolTypeFor(m.op, negate, type, childNegate));
      KoQTreeBool* node = KoQTreeMakeBool(type);
      node->Attach(Build(*m.l, childNegate, cls), Build(*m.r, childNegate, cls));
      return node;
    }
    case MNode::kLeaf:
      break;
  }
  std::vector<uint8_t> disk;
  const KoTypeId type = kTypes[m.pos];
  if (m.count != 0) {
    if (m.pos == kA) {
      disk = DiskForm(type, &m.iv[0], 1);
    } else if (m.pos == kC) {
      disk = DiskForm(type, &m.dv, 1);
    } else if (m.pos == kS) {
      KoString t(m.text.c_str());
      disk = DiskForm(type, &t, 1);
    } else {
      int16_t v[kArr];
      for (int i = 0; i < kArr; ++i) v[i] = static_cast<int16_t>(m.iv[i]);
      disk = DiskForm(type, v, m.count);
    }
  }
  auto* leaf = new KoQTreeCond(cls, cls->descid, m.pos, type, m.count, disk.data(),
                               static_cast<uint32_t>(disk.size()), m.mask, m.matchCount, m.mcMask);
  leaf->memberId = cls->GetMemberId(m.pos);
  leaf->ApplyNegation(negate);
  m.built = leaf;
  m.parity = negate;
  return leaf;
}

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::unique_ptr<MNode> Tree(int depth) {
    auto m = std::make_unique<MNode>();
    // Above depth 0, draws 0 to 2 give a leaf, 3 and 4 a NOT, and 5 to 9 an operator. At depth 0
    // the recursion ends in a leaf, or one time in twenty a constant, so Tree(4) has at most 16
    // leaves.
    const int r = Pick(10);
    if (depth == 0 || r < 3) {
      if (Pick(20) == 0) {
        m->kind = MNode::kConst;
        m->value = Pick(2) != 0;
      } else {
        Leaf(*m);
      }
    } else if (r < 5) {
      m->kind = MNode::kNot;
      m->l = Tree(depth - 1);
    } else {
      static const uint8_t ops[] = {1, 2, 4, 17, 18, 20};
      m->kind = MNode::kOp;
      m->op = ops[Pick(6)];
      m->l = Tree(depth - 1);
      m->r = Tree(depth - 1);
    }
    return m;
  }

  void Leaf(MNode& m) {
    m.pos = static_cast<uint16_t>(Pick(5));
    m.mask = static_cast<uint8_t>(1 + Pick(7));
    m.iv[0] = Pick(5);
    m.dv = Pick(4) * 0.5;
    if (m.pos == kS) {
      m.wildcard = Pick(3) == 0;
      if (m.wildcard) {
        m.text = kPatterns[Pick(5)];
        // A pattern is only asked for equal or not equal, the two masks LeafHolds can judge for
        // it; less and greater have no meaning there.
        m.mask = Pick(2) != 0 ? 1 : 6;
      } else {
        m.text = kTexts[Pick(6)];
      }
    }
    if (m.pos == kArrPos) {
      // Shape 0 compares the whole array, shape 1 a single value with a count test, and shape 2 a
      // single value where the last element decides. A leaf without values gets a count test in
      // either of the latter shapes, since it has nothing else to test.
      const int shape = Pick(3);
      if (shape == 0) {
        m.count = kArr;
        for (int i = 0; i < kArr; ++i) m.iv[i] = Pick(3);
      } else {
        m.iv[0] = Pick(3);
        m.count = Pick(4) == 0 ? 0 : 1;
        if (m.count == 0 || shape == 1) {
          m.mcMask = static_cast<uint8_t>(1 + Pick(7));
          m.matchCount = static_cast<uint32_t>(Pick(4));
        }
      }
    }
  }

  void Fill(Row& row) {
    row.a = Pick(5);
    row.b = static_cast<int16_t>(Pick(5));
    row.c = Pick(4) * 0.5;
    row.s = kTexts[Pick(6)];
    for (auto& e : row.arr) e = static_cast<int16_t>(Pick(3));
  }

 private:
  std::mt19937 rng_;
};

void Leaves(MNode& m, std::vector<MNode*>& out) {
  if (m.kind == MNode::kLeaf) out.push_back(&m);
  if (m.l) Leaves(*m.l, out);
  if (m.r) Leaves(*m.r, out);
}

class CompareMode {
 public:
  // The old setting is saved before the new one is made, and the destructor restores it even when
  // a failed ASSERT leaves the test early.
  CompareMode() : old_(GetKoMagic()) { SetKoMagic(1); }
  ~CompareMode() { SetKoMagic(old_); }

 private:
  uint16_t old_;
};


TEST(QueryModel, RandomTreesSelectWhatThePredicateSelects) {
  Fixture f;
  CompareMode mode;
  Gen gen(20261228);
  std::vector<std::unique_ptr<Row>> rows;
  for (int i = 0; i < 60; ++i) {
    rows.push_back(std::make_unique<Row>());
    gen.Fill(*rows.back());
  }
  std::vector<std::vector<uint8_t>> records;
  for (auto& r : rows) records.push_back(Record(f.cls, *r));
  for (int round = 0; round < 1500; ++round) {
    std::unique_ptr<MNode> m = gen.Tree(4);
    std::unique_ptr<KoQTree> tree(Build(*m, false, f.cls));
    // Written back as tokens and compiled again, the tree selects the same rows.
    std::unique_ptr<KoQTree> again;
    // In every third round the tree also goes through a token stream, and the compiled copy is
    // held against the same expected values below.
    if (round % 3 == 0) {
      KoGenQuery q(f.cls->descid, KoQT_PREFIX, 0);
      ASSERT_EQ(0, tree->WriteTo(q)) << "round " << round;
      uint16_t sortCount = 0;
      KoQTree* compiled = nullptr;
      ASSERT_EQ(0, q.Compile(f.cls, sortCount, compiled)) << "round " << round;
      again.reset(compiled);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      KoQueryOperandObj op;
      op.classDesc = f.cls;
      op.SetObject(rows[i].get(), static_cast<int32_t>(i));
      int status = 0;
      const short got = KoQMatchInMemory(tree.get(), op, status);
      ASSERT_EQ(0, status) << "round " << round;
      const bool want = Eval(*m, [&](const MNode& leaf) { return LeafHolds(leaf, *rows[i]); });
      ASSERT_EQ(want ? 1 : 0, got) << "round " << round << " row " << i;
      if (again) {
        ASSERT_EQ(want ? 1 : 0, KoQMatchInMemory(again.get(), op, status)) << "round " << round << " row " << i;
        ASSERT_EQ(0, status);
      }
      if (round % 5 == 0) {
        ASSERT_EQ(want ? 1 : 0, MatchRecord(f.cls, tree.get(), records[i], status)) << "round " << round;
        ASSERT_EQ(0, status);
      }
    }
  }
}

// With nothing left of a key, every leaf not guaranteed by the index scan is unknown: a TRUE
// or FALSE answer must then hold for every value the other leaves could take.
TEST(QueryModel, KeyAnswersHoldForEveryUndecidedLeaf) {
  Fixture f;
  Gen gen(77);
  int decided = 0;
  for (int round = 0; round < 3000; ++round) {
    std::unique_ptr<MNode> m = gen.Tree(3);
    std::unique_ptr<KoQTree> tree(Build(*m, false, f.cls));
    std::vector<MNode*> leaves;
    Leaves(*m, leaves);
    if (leaves.size() > 10) continue;
    std::vector<bool> sat(leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i) {
      sat[i] = gen.Pick(2) != 0;
      if (sat[i]) leaves[i]->built->SetSatisfied(1);
    }
    KoQueryOperandKey key;
    int status = 0;
    const KoQTruth got = tree->Evaluate3(key, status);
    ASSERT_EQ(0, status);
    if (got == KoQV_UNKNOWN) continue;
    ++decided;
    // Tries every true and false combination of the leaves, including ones no real object could
    // produce. Tree(3) has at most 8 leaves, so there are at most 256 rounds. Bits of guaranteed
    // leaves are ignored and merely repeat a combination.
    for (uint32_t bits = 0; bits < (1u << leaves.size()); ++bits) {
      const bool v = Eval(*m, [&](const MNode& leaf) {
        for (size_t i = 0; i < leaves.size(); ++i) {
          if (leaves[i] != &leaf) continue;
          // A guaranteed leaf's built node is TRUE; the written leaf is that under its negation.
          return sat[i] ? !leaf.parity : ((bits >> i) & 1) != 0;
        }
        return false;
      });
      ASSERT_EQ(got == KoQV_TRUE, v) << "round " << round;
    }
  }
  // Rounds with an unknown answer check nothing, so the test would pass emptily if Evaluate3 never
  // decided.
  EXPECT_GT(decided, 100);
}

}  // namespace
