// Query trees matched against objects in memory and index keys: random trees with NOT anywhere
// are built the way a compiled token stream builds them (negation pushed to the leaves) and
// must select exactly what a direct evaluation of the written predicate selects; on keys the
// three-valued answer must never claim what some object with that key contradicts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kocore/koqtree.h"
#include "kocore/koquery.h"
#include "kotypes/komagic.h"
#include "kotypes/kotypemgr.h"
#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

constexpr uint16_t kRowClass = 150;
constexpr int kArr = 3;

class Row : public KoObject {
 public:
  int32_t a = 0;
  int16_t b = 0;
  double c = 0;
  KoString s;
  int16_t arr[kArr] = {};
};

int RowOffsets(KoClassId&, int i) {
  static const int t[] = {KO_MEMBER_OFFSET(Row, a), KO_MEMBER_OFFSET(Row, b), KO_MEMBER_OFFSET(Row, c),
                          KO_MEMBER_OFFSET(Row, s), KO_MEMBER_OFFSET(Row, arr)};
  return i >= 0 && i < 5 ? t[i] : 0;
}

enum Pos : uint16_t { kA, kB, kC, kS, kArrPos };
const KoTypeId kTypes[] = {2, 1, 3, 11, 1};
const uint32_t kCounts[] = {1, 1, 1, 1, kArr};
const char* const kTexts[] = {"", "a", "ab", "abc", "b", "ba"};
const char* const kPatterns[] = {"ab*", "a?", "*b*", "?", "*"};

struct Fixture {
  Fixture() {
    cls = new KoMetaPersClass();
    cls->typeName = "Row";
    cls->descid = KoClassId(kRowClass, 0);
    cls->offsets = &RowOffsets;
    cls->instsize = sizeof(Row);
    for (int i = 0; i < 5; ++i) {
      auto* t = new KoTypeMember();
      t->membername = KoString(i);
      t->typeId = kTypes[i];
      t->NumArrItems = kCounts[i];
      t->accmeth = KoACC_EMBEDDED;
      t->SetObjId(KoObjId(0, 100u + static_cast<uint32_t>(i), 1));
      cls->AppendMember(t);
    }
    dict.AddClass(cls);
    KoMetaType* t = nullptr;
    dict.Get(&t, kRowClass);
  }
  KoClassDict dict;
  KoMetaPersClass* cls = nullptr;
};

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

bool Bit(int order, uint8_t mask) {
  const uint8_t b = order == 0 ? 1 : (order < 0 ? 2 : 4);
  return (b & mask) != 0;
}
template <typename T>
int Order(T x, T y) {
  return x < y ? -1 : (y < x ? 1 : 0);
}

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
      if (m.count == kArr) {
        int order = 0;
        for (int i = 0; i < kArr && order == 0; ++i) order = Order(static_cast<int32_t>(row.arr[i]), m.iv[i]);
        return Bit(order, m.mask);
      }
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

std::vector<uint8_t> DiskForm(KoTypeId type, const void* values, uint32_t n) {
  std::vector<uint8_t> out(KoTypeMgr::DiskLenGet(type, values, KoDF_LITTLE, n, KoDF_MEMORY));
  EXPECT_EQ(out.size(), KoTypeMgr::Store(type, out.data(), values, KoDF_LITTLE, n));
  return out;
}

// Builds the tree the way a compiled prefix stream does, remembering each leaf's node.
KoQTree* Build(MNode& m, bool negate, KoMetaClass* cls) {
  switch (m.kind) {
    case MNode::kConst:
      return KoQTreeConstant(m.value, negate);
    case MNode::kNot:
      return Build(*m.l, !negate, cls);
    case MNode::kOp: {
      uint32_t type = 0;
      bool childNegate = false;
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
        m.mask = Pick(2) != 0 ? 1 : 6;
      } else {
        m.text = kTexts[Pick(6)];
      }
    }
    if (m.pos == kArrPos) {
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
  CompareMode() : old_(GetKoMagic()) { SetKoMagic(1); }
  ~CompareMode() { SetKoMagic(old_); }

 private:
  uint16_t old_;
};

// A row's record as the object manager stores it.
std::vector<uint8_t> Record(KoMetaPersClass* cls, Row& row) {
  FakeBase base;
  KoObjBuffer buffer(512, 0, 0);
  KoObjStream os(&base, 0, KoDF_LITTLE);
  os.Attach(&buffer);
  EXPECT_EQ(0, os.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 1, 0), 0, cls->descid))));
  EXPECT_EQ(0, cls->StoreMembers(&row, &os, 8));
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.DataLength());
}

short MatchRecord(KoMetaPersClass* cls, KoQTree* tree, const std::vector<uint8_t>& bytes, int& status) {
  FakeBase base;
  KoObjBuffer buffer(512, 0, 0);
  buffer.Reserve(static_cast<uint32_t>(bytes.size()));
  std::memcpy(buffer.Data(), bytes.data(), bytes.size());
  KoObjStream in(&base, 3, KoDF_LITTLE);
  in.Attach(&buffer);
  KoObjHeader h;
  EXPECT_EQ(0, in.ReadHeader(h));
  KoQueryOperandRef op;
  op.classDesc = cls;
  return KoQMatchRecord(tree, op, &in, status);
}

TEST(QueryMatch, RandomTreesSelectWhatThePredicateSelects) {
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
    for (size_t i = 0; i < rows.size(); ++i) {
      KoQueryOperandObj op;
      op.classDesc = f.cls;
      op.SetObject(rows[i].get(), static_cast<int32_t>(i));
      int status = 0;
      const short got = KoQMatchInMemory(tree.get(), op, status);
      ASSERT_EQ(0, status) << "round " << round;
      const bool want = Eval(*m, [&](const MNode& leaf) { return LeafHolds(leaf, *rows[i]); });
      ASSERT_EQ(want ? 1 : 0, got) << "round " << round << " row " << i;
      if (round % 5 == 0) {
        ASSERT_EQ(want ? 1 : 0, MatchRecord(f.cls, tree.get(), records[i], status)) << "round " << round;
        ASSERT_EQ(0, status);
      }
    }
  }
}

// With nothing left of a key, every leaf not guaranteed by the index scan is unknown: a TRUE
// or FALSE answer must then hold for every value the other leaves could take.
TEST(QueryMatch, KeyAnswersHoldForEveryUndecidedLeaf) {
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
  EXPECT_GT(decided, 100);
}

std::unique_ptr<KoQTreeCond> Cond(Fixture& f, uint16_t pos, int32_t value, uint8_t mask) {
  std::vector<uint8_t> disk;
  if (kTypes[pos] == 2) {
    disk = DiskForm(2, &value, 1);
  } else {
    const auto v = static_cast<int16_t>(value);
    disk = DiskForm(kTypes[pos], &v, 1);
  }
  auto c = std::make_unique<KoQTreeCond>(f.cls, f.cls->descid, pos, kTypes[pos], 1, disk.data(),
                                         static_cast<uint32_t>(disk.size()), mask, 1, 0);
  c->memberId = f.cls->GetMemberId(pos);
  return c;
}

// a=1 AND (b XNOR c) on a key that holds only a: b and c are undecided, so the tree is too.
TEST(QueryMatch, UndecidedLeavesOnAKeyLeaveTheTreeUndecided) {
  Fixture f;
  for (const int32_t keyValue : {1, 2}) {
    auto a = Cond(f, kA, 1, KoQCMP_EQUAL);
    a->keySegment = 4;
    a->SetKeyAdvance(1);
    auto equiv = std::make_unique<KoQTreeEquiv>();
    equiv->Attach(Cond(f, kB, 1, KoQCMP_EQUAL).release(), Cond(f, kB, 2, KoQCMP_EQUAL).release());
    KoQTreeAnd tree;
    tree.Attach(a.release(), equiv.release());
    const std::vector<uint8_t> bytes = DiskForm(2, &keyValue, 1);
    KoQueryOperandKey key;
    key.key = bytes.data();
    key.remaining = static_cast<int32_t>(bytes.size());
    int status = 0;
    EXPECT_EQ(keyValue == 1 ? KoQV_UNKNOWN : KoQV_FALSE, tree.Evaluate3(key, status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(0, key.remaining);
  }
  // A negated leaf the key cannot decide stays undecided; a guaranteed one is TRUE.
  auto neg = Cond(f, kB, 1, KoQCMP_EQUAL);
  neg->ApplyNegation(true);
  KoQueryOperandKey none;
  int status = 0;
  EXPECT_EQ(KoQV_UNKNOWN, neg->Evaluate3(none, status));
  EXPECT_EQ(0, neg->Evaluate(none, status));
  neg->SetSatisfied(1);
  EXPECT_EQ(KoQV_TRUE, neg->Evaluate3(none, status));
}

TEST(QueryMatch, NegationFoldsIntoTheMaskOrMarksTheLeaf) {
  Fixture f;
  auto c = Cond(f, kA, 1, KoQCMP_EQUAL);
  c->ApplyNegation(true);
  EXPECT_EQ(6, c->compareMask);
  EXPECT_EQ(0, c->negated);
  KoQTreeCond counted(f.cls, f.cls->descid, kArrPos, 1, 1, nullptr, 0, 0, 2, KoQCMP_GREATER | KoQCMP_EQUAL);
  counted.ApplyNegation(true);
  EXPECT_EQ(1, counted.negated);
  uint32_t type = 0;
  bool childNegate = false;
  const struct {
    uint8_t op;
    bool negate;
    uint32_t type;
    bool childNegate;
  } cases[] = {{1, false, KoQN_AND, false}, {1, true, KoQN_OR, true},     {17, false, KoQN_OR, true},
               {2, true, KoQN_AND, true},   {18, true, KoQN_OR, false},   {4, true, KoQN_EQUIV, false},
               {20, false, KoQN_EQUIV, false}, {20, true, KoQN_XOR, false}};
  for (const auto& k : cases) {
    ASSERT_EQ(0, KoQTreeBoolTypeFor(k.op, k.negate, type, childNegate));
    EXPECT_EQ(k.type, type) << int(k.op);
    EXPECT_EQ(k.childNegate, childNegate) << int(k.op);
  }
  EXPECT_EQ(KoERR_Q_SYNTAX, KoQTreeBoolTypeFor(16, false, type, childNegate));
  EXPECT_EQ(KoERR_Q_SYNTAX, KoQTreeBoolTypeFor(3, false, type, childNegate));
  EXPECT_EQ(0, KoQTreeSortBalance(KoQN_AND, 0, 1, 2));
  EXPECT_EQ(KoWARN_Q_SORT_UNDER_OR, KoQTreeSortBalance(KoQN_OR, 0, 1, 2));
  EXPECT_EQ(KoERR_Q_SYNTAX, KoQTreeSortBalance(KoQN_OR, 0, 1, 1));
  EXPECT_EQ(KoERR_Q_SYNTAX, KoQTreeSortBalance(KoQN_XOR, 0, 1, 2));
  EXPECT_EQ(0, KoQTreeSortBalance(KoQN_XOR, 1, 1, 1));
}

// Only values that compare exactly may be merged into one key range.
TEST(QueryMatch, MergeNeedsExactValuesOfOneTypeAndCount) {
  Fixture f;
  auto text = [&](const char* s) {
    KoString t(s);
    const std::vector<uint8_t> d = DiskForm(11, &t, 1);
    return std::make_unique<KoQTreeCond>(f.cls, f.cls->descid, kS, 11, 1, d.data(), static_cast<uint32_t>(d.size()),
                                         KoQCMP_EQUAL, 1, 0);
  };
  EXPECT_FALSE(text("ab*")->MergeableWith(*text("abc")));
  EXPECT_FALSE(text("abc")->MergeableWith(*text("a?c")));
  EXPECT_TRUE(text("abc")->MergeableWith(*text("abd")));
  EXPECT_TRUE(Cond(f, kA, 1, 1)->MergeableWith(*Cond(f, kA, 5, 1)));
  EXPECT_FALSE(Cond(f, kA, 1, 1)->MergeableWith(*Cond(f, kB, 1, 1)));
  KoDate open(-1, 3, 1);
  const std::vector<uint8_t> d = DiskForm(12, &open, 1);
  KoQTreeCond date(f.cls, f.cls->descid, 0, 12, 1, d.data(), static_cast<uint32_t>(d.size()), 1, 1, 0);
  EXPECT_FALSE(date.MergeableWith(date));
}

TEST(QueryMatch, GroupKeepsKeyPositionOrderWithSortsLast) {
  Fixture f;
  KoQTreeGroup group(f.cls);
  auto at = [&](int16_t pos, bool sort) -> KoQTree* {
    KoQTree* n = sort ? static_cast<KoQTree*>(new KoQTreeSort(f.cls, f.cls->descid, kA, 2, 1, 0, 0))
                      : static_cast<KoQTree*>(Cond(f, kA, 1, 1).release());
    n->keyPosition = pos;
    return n;
  };
  KoQTree* s1 = at(1, true);
  KoQTree* c1 = at(1, false);
  KoQTree* c0 = at(0, false);
  KoQTree* c2 = at(2, false);
  group.AddOrdered(c2);
  group.AddOrdered(s1);
  group.AddOrdered(c1);
  group.AddOrdered(c0);
  std::vector<KoQTree*> order;
  for (const auto& c : group.Children()) order.push_back(c.get());
  EXPECT_EQ((std::vector<KoQTree*>{c0, c1, s1, c2}), order);
}

}  // namespace

namespace {

// Another version of the row class: members reordered, b widened, arr dropped.
class RowV1 : public KoObject {
 public:
  KoString s;
  int32_t a = 0;
  int32_t b = 0;
  double c = 0;
};

int RowV1Offsets(KoClassId&, int i) {
  static const int t[] = {KO_MEMBER_OFFSET(RowV1, s), KO_MEMBER_OFFSET(RowV1, a), KO_MEMBER_OFFSET(RowV1, b),
                          KO_MEMBER_OFFSET(RowV1, c)};
  return i >= 0 && i < 4 ? t[i] : 0;
}

TEST(QueryMatch, AnotherClassVersionIsMatchedByMemberName) {
  Fixture f;
  KoClassDict otherDict;
  auto* v1 = new KoMetaPersClass();
  v1->typeName = "Row";
  v1->descid = KoClassId(kRowClass, 1);
  v1->offsets = &RowV1Offsets;
  v1->instsize = sizeof(RowV1);
  const struct {
    const char* name;
    KoTypeId type;
  } members[] = {{"3", 11}, {"0", 2}, {"1", 2}, {"2", 3}};
  for (const auto& m : members) {
    auto* t = new KoTypeMember();
    t->membername = m.name;
    t->typeId = m.type;
    t->accmeth = KoACC_EMBEDDED;
    t->SetObjId(KoObjId(0, 200u + static_cast<uint32_t>(v1->GetNumMember()), 1));
    v1->AppendMember(t);
  }
  otherDict.AddClass(v1);
  KoMetaType* t = nullptr;
  ASSERT_EQ(0, otherDict.Get(&t, kRowClass));

  RowV1 row;
  row.s = "abc";
  row.a = 3;
  row.b = 4;
  row.c = 1.5;
  auto text = [&](const char* value) {
    KoString v(value);
    const std::vector<uint8_t> d = DiskForm(11, &v, 1);
    auto c = std::make_unique<KoQTreeCond>(f.cls, f.cls->descid, kS, 11, 1, d.data(), static_cast<uint32_t>(d.size()),
                                           KoQCMP_EQUAL, 1, 0);
    c->memberId = f.cls->GetMemberId(kS);
    return c;
  };
  auto real = [&](double value) {
    const std::vector<uint8_t> d = DiskForm(3, &value, 1);
    auto c = std::make_unique<KoQTreeCond>(f.cls, f.cls->descid, kC, 3, 1, d.data(), static_cast<uint32_t>(d.size()),
                                           KoQCMP_GREATER | KoQCMP_EQUAL, 1, 0);
    c->memberId = f.cls->GetMemberId(kC);
    return c;
  };
  const struct {
    std::unique_ptr<KoQTreeCond> leaf;
    short match;
    int status;
  } cases[] = {{Cond(f, kA, 3, KoQCMP_EQUAL), 1, 0},
               {Cond(f, kA, 4, KoQCMP_EQUAL), 0, 0},
               {text("abc"), 1, 0},
               {text("ab"), 0, 0},
               {real(1.5), 1, 0},
               {real(2.0), 0, 0},
               {Cond(f, kB, 4, KoQCMP_EQUAL), 0, KoERR_Q_MEMBER_TYPE},
               {Cond(f, kArrPos, 0, KoQCMP_EQUAL), 0, KoERR_Q_NO_MEMBER}};
  int i = 0;
  for (const auto& k : cases) {
    KoQueryOperandObj op;
    op.classDesc = v1;
    op.SetObject(&row, 0);
    int status = 0;
    EXPECT_EQ(k.match, KoQMatchInMemory(k.leaf.get(), op, status)) << i;
    EXPECT_EQ(k.status, status) << i;
    // The same leaf still binds the query's own version afterwards.
    Row own;
    own.a = 3;
    KoQueryOperandObj mine;
    mine.classDesc = f.cls;
    mine.SetObject(&own, 0);
    status = 0;
    KoQMatchInMemory(k.leaf.get(), mine, status);
    EXPECT_EQ(0, status) << i;
    ++i;
  }
}

}  // namespace

namespace {

constexpr uint16_t kPosL = 1;
constexpr uint16_t kPosPtr = 3;
constexpr uint16_t kPosLazy = 4;

std::unique_ptr<KoQTreeSubQuery> PointerSubQuery(KoMetaPersClass* c, int32_t l, uint32_t matchCount, uint8_t mcMask,
                                                 std::vector<uint16_t> classes, bool negate) {
  auto sq = std::make_unique<KoQTreeSubQuery>(c, c->descid, kPosPtr, c->descid, matchCount, mcMask);
  sq->classList = std::move(classes);
  const std::vector<uint8_t> d = DiskForm(2, &l, 1);
  auto* cond = new KoQTreeCond(c, c->descid, kPosL, 2, 1, d.data(), static_cast<uint32_t>(d.size()), KoQCMP_EQUAL, 1, 0);
  cond->ApplyNegation(sq->ApplyNegation(negate));
  sq->SetSubTree(cond);
  return sq;
}

TEST(QueryMatch, SubQueryFollowsPointersIntoItsClasses) {
  SampleDict sd;
  KoMetaPersClass* c = sd.Prepared(kSampleC);
  ASSERT_NE(nullptr, sd.Prepared(kSampleD));
  SampleC seven;
  seven.l = 7;
  SampleC eight;
  eight.l = 8;
  SampleD derivedSeven;
  derivedSeven.l = 7;
  const std::vector<uint16_t> both = {kSampleC, kSampleD};
  const struct {
    KoObject* target;
    std::vector<uint16_t> classes;
    uint32_t matchCount;
    uint8_t mcMask;
    bool negate;
    short match;
  } cases[] = {
      {&seven, both, 1, 0, false, 1},
      {&eight, both, 1, 0, false, 0},
      {nullptr, both, 1, 0, false, 0},
      {&derivedSeven, both, 1, 0, false, 1},
      {&derivedSeven, {kSampleC}, 1, 0, false, 0},  // a class outside the list does not match
      {&eight, both, 0, KoQCMP_EQUAL, false, 1},    // none matches
      {&seven, both, 0, KoQCMP_EQUAL, false, 0},
      {&seven, both, 1, 0, true, 0},  // negated without a count test: the sub-query is negated
      {&eight, both, 1, 0, true, 1},
      {&seven, both, 0, KoQCMP_EQUAL, true, 1},  // negated count test: the node is
  };
  int i = 0;
  for (const auto& k : cases) {
    auto sq = PointerSubQuery(c, 7, k.matchCount, k.mcMask, k.classes, k.negate);
    SampleC holder;
    holder.ptr = k.target;
    KoQueryOperandObj op;
    op.classDesc = c;
    op.SetObject(&holder, 0);
    int status = 0;
    EXPECT_EQ(k.match, KoQMatchInMemory(sq.get(), op, status)) << i;
    EXPECT_EQ(0, status) << i;
    ++i;
  }
  // A reference condition compares the id of the object pointed at (the null id for none).
  seven.SetObjId(KoObjId(0, 7, 1));
  eight.SetObjId(KoObjId(0, 8, 1));
  const KoObjId wanted(0, 7, 1);
  const std::vector<uint8_t> d = DiskForm(15, &wanted, 1);
  KoQTreeCond byId(c, c->descid, kPosPtr, 15, 1, d.data(), static_cast<uint32_t>(d.size()), KoQCMP_EQUAL, 1, 0);
  KoQTreeCond byLazyId(c, c->descid, kPosLazy, 15, 1, d.data(), static_cast<uint32_t>(d.size()), KoQCMP_EQUAL, 1, 0);
  for (KoObject* target : std::vector<KoObject*>{&seven, &eight, nullptr}) {
    SampleC holder;
    holder.ptr = target;
    holder.lazy.SetRef(KoRef(target != nullptr ? target->GetObjId() : KoObjId(), 0, SampleC::classId));
    KoQueryOperandObj lazyOp;
    lazyOp.classDesc = c;
    lazyOp.SetObject(&holder, 0);
    int lazyStatus = 0;
    EXPECT_EQ(target == &seven ? 1 : 0, KoQMatchInMemory(&byLazyId, lazyOp, lazyStatus));
    EXPECT_EQ(0, lazyStatus);
    KoQueryOperandObj op;
    op.classDesc = c;
    op.SetObject(&holder, 0);
    int status = 0;
    EXPECT_EQ(target == &seven ? 1 : 0, KoQMatchInMemory(&byId, op, status));
    EXPECT_EQ(0, status);
  }
}

}  // namespace

namespace {

struct Token {
  uint32_t kind;
  uint8_t op;        // operator or constant
  uint16_t position;
  uint8_t mask;
  uint8_t mcMask;
};

std::vector<Token> Tokens(KoQuery& q) {
  std::vector<Token> out;
  q.Rewind();
  for (;;) {
    uint32_t kind = 0;
    if (q.NextToken(kind) != 0 || kind == KoTK_END) break;
    Token t{kind, 0, 0, 0, 0};
    KoClassId cls;
    KoClassId subClass;
    if (kind == KoTK_BOOLOP) {
      EXPECT_EQ(0, q.GetBoolOp(t.op));
    } else if (kind == KoTK_CONST) {
      uint16_t v = 0;
      EXPECT_EQ(0, q.GetConstant(v));
      t.op = static_cast<uint8_t>(v);
    } else if (kind == KoTK_MEMBER) {
      char type = 0;
      uint16_t count = 0;
      void* values = nullptr;
      uint32_t matchCount = 0;
      EXPECT_EQ(0, q.GetMember(cls, t.position, type, count, values, t.mask, matchCount, t.mcMask));
      KoQuery::FreeValues(values);
    } else if (kind == KoTK_SUBQUERY) {
      KoQuery* sub = nullptr;
      uint32_t matchCount = 0;
      EXPECT_EQ(0, q.GetSubQuery(subClass, cls, t.position, sub, matchCount, t.mcMask));
      EXPECT_NE(nullptr, sub);
    } else {
      ADD_FAILURE() << "kind " << kind;
      break;
    }
    out.push_back(t);
  }
  return out;
}

bool operator==(const Token& a, const Token& b) {
  return a.kind == b.kind && a.op == b.op && a.position == b.position && a.mask == b.mask && a.mcMask == b.mcMask;
}

// Trees written back: folded negations stay in the masks, kept ones come out as NOT, an
// equivalence as XNOR, and a sub-tree goes into a sub-query of its own.
TEST(QueryMatch, TreesWriteBackAsPrefixTokens) {
  Fixture f;
  auto leaf = [&](Pos pos, int32_t value, bool negate) {
    KoQTreeCond* c = Cond(f, pos, value, KoQCMP_EQUAL).release();
    c->ApplyNegation(negate);
    return c;
  };
  // NOT (a=1 AND b=2) XNOR TRUE
  auto* orNode = KoQTreeMakeBool(KoQN_OR);
  orNode->Attach(leaf(kA, 1, true), leaf(kB, 2, true));
  KoQTreeEquiv equiv;
  equiv.Attach(orNode, KoQTreeConstant(true, false));
  KoGenQuery q(f.cls->descid, KoQT_PREFIX, 0);
  ASSERT_EQ(0, equiv.WriteTo(q));
  const std::vector<Token> want = {{KoTK_BOOLOP, KoBO_XNOR, 0, 0, 0}, {KoTK_BOOLOP, KoBO_OR, 0, 0, 0},
                                   {KoTK_MEMBER, 0, kA, 6, 0},         {KoTK_MEMBER, 0, kB, 6, 0},
                                   {KoTK_CONST, 1, 0, 0, 0}};
  EXPECT_EQ(want, Tokens(q));

  // A counted condition negated, and a sub-query whose sub-tree is written into its own query.
  KoQTreeCond counted(f.cls, f.cls->descid, kArrPos, 1, 0, nullptr, 0, 0, 2, KoQCMP_EQUAL);
  counted.ApplyNegation(true);
  KoQTreeSubQuery sq(f.cls, f.cls->descid, kArrPos, f.cls->descid, 1, 0);
  sq.SetSubTree(leaf(kA, 3, false));
  KoGenQuery q2(f.cls->descid, KoQT_PREFIX, 0);
  ASSERT_EQ(0, counted.WriteTo(q2));
  ASSERT_EQ(0, sq.WriteTo(q2));
  const std::vector<Token> want2 = {{KoTK_BOOLOP, KoBO_NOT, 0, 0, 0},
                                    {KoTK_MEMBER, 0, kArrPos, 0, KoQCMP_EQUAL},
                                    {KoTK_SUBQUERY, 0, kArrPos, 0, 0}};
  EXPECT_EQ(want2, Tokens(q2));
  KoQuery* sub = q2.NextQuery();
  ASSERT_NE(nullptr, sub);
  const std::vector<Token> wantSub = {{KoTK_MEMBER, 0, kA, KoQCMP_EQUAL, 0}};
  EXPECT_EQ(wantSub, Tokens(*sub));
}

}  // namespace

namespace {

constexpr uint16_t kPosLongs = 5;

std::vector<uint8_t> SampleRecord(KoMetaPersClass* c, SampleC& row) {
  FakeBase base;
  KoObjBuffer buffer(512, 0, 0);
  KoObjStream os(&base, 0, KoDF_LITTLE);
  os.Attach(&buffer);
  EXPECT_EQ(0, os.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 1, 0), 0, c->descid))));
  EXPECT_EQ(0, c->StoreMembers(&row, &os, 8));
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.DataLength());
}

// Conditions on a set in memory compare each element; without values they count elements.
TEST(QueryMatch, SetConditionsCompareEachElementOrCountThem) {
  SampleDict sd;
  KoMetaPersClass* c = sd.Prepared(kSampleC);
  auto cond = [&](const int32_t* value, uint8_t mask, uint32_t matchCount, uint8_t mcMask) {
    std::vector<uint8_t> d = value != nullptr ? DiskForm(2, value, 1) : std::vector<uint8_t>();
    return std::make_unique<KoQTreeCond>(c, c->descid, kPosLongs, 2, value != nullptr ? 1 : 0, d.data(),
                                         static_cast<uint32_t>(d.size()), mask, matchCount, mcMask);
  };
  const int32_t five = 5;
  const struct {
    std::vector<int32_t> set;
    const int32_t* value;
    uint8_t mask;
    uint32_t matchCount;
    uint8_t mcMask;
    short match;
  } cases[] = {
      {{1, 5, 3}, &five, KoQCMP_EQUAL, 1, 0, 0},             // the last element decides
      {{1, 3, 5}, &five, KoQCMP_EQUAL, 1, 0, 1},
      {{1, 5, 3}, &five, KoQCMP_EQUAL, 1, KoQCMP_EQUAL | KoQCMP_GREATER, 1},  // at least one
      {{1, 2, 3}, &five, KoQCMP_EQUAL, 0, KoQCMP_EQUAL, 1},  // none
      {{}, &five, KoQCMP_EQUAL, 1, 0, 0},
      {{1, 2, 3}, nullptr, 0, 2, KoQCMP_GREATER, 1},         // more than two elements
      {{1, 2}, nullptr, 0, 2, KoQCMP_GREATER, 0},
      {{7, 8}, &five, KoQCMP_GREATER, 2, KoQCMP_EQUAL, 1},
  };
  int i = 0;
  for (const auto& k : cases) {
    SampleC row;
    row.longs.values = k.set;
    auto leaf = cond(k.value, k.mask, k.matchCount, k.mcMask);
    KoQueryOperandObj op;
    op.classDesc = c;
    op.SetObject(&row, 0);
    int status = 0;
    EXPECT_EQ(k.match, KoQMatchInMemory(leaf.get(), op, status)) << i;
    EXPECT_EQ(0, status) << i;
    const std::vector<uint8_t> record = SampleRecord(c, row);
    status = 0;
    EXPECT_EQ(k.match, MatchRecord(c, leaf.get(), record, status)) << i;
    EXPECT_EQ(0, status) << i;
    ++i;
  }
  // A condition of another type than the set's elements is refused, not misread.
  const double d = 5;
  const std::vector<uint8_t> bytes = DiskForm(3, &d, 1);
  KoQTreeCond wrong(c, c->descid, kPosLongs, 3, 1, bytes.data(), static_cast<uint32_t>(bytes.size()), 1, 1, 0);
  SampleC row;
  row.longs.values = {5};
  KoQueryOperandObj op;
  op.classDesc = c;
  op.SetObject(&row, 0);
  int status = 0;
  EXPECT_EQ(0, KoQMatchInMemory(&wrong, op, status));
  EXPECT_EQ(KoERR_Q_UNSUPPORTED, status);
}

}  // namespace

namespace {

// A sort leaf records its member in key form, from an object or from an index key.
TEST(QueryMatch, SortLeavesRecordTheirKeys) {
  Fixture f;
  KoQTreeSort sort(f.cls, f.cls->descid, kA, 2, 1, 1, 1);
  sort.memberId = f.cls->GetMemberId(kA);
  KoSortKey slots[2];
  Row row;
  row.a = 0x01020304;
  KoQueryOperandObj op;
  op.classDesc = f.cls;
  op.sortKeys = slots;
  op.SetObject(&row, 0);
  int status = 0;
  EXPECT_EQ(1, KoQMatchInMemory(&sort, op, status));
  EXPECT_EQ(0, status);
  const int32_t a = row.a;
  std::vector<uint8_t> want(KoTypeMgr::DiskLenGet(2, &a, KoDF_LITTLE_KEY, 1, KoDF_MEMORY));
  KoTypeMgr::Store(2, want.data(), &a, KoDF_LITTLE_KEY, 1);
  EXPECT_EQ(want, slots[1].key);
  EXPECT_EQ(2, slots[1].typeCode);
  EXPECT_EQ(1u, slots[1].sortOp);
  EXPECT_TRUE(slots[0].key.empty());

  // From a key: the leaf's segment, moved past with key advance; a key too short is 2101.
  const uint8_t bytes[] = {9, 8, 7, 6, 5, 4};
  sort.keySegment = 4;
  sort.SetKeyAdvance(1);
  KoQueryOperandKey key;
  key.sortKeys = slots;
  key.key = bytes;
  key.remaining = sizeof bytes;
  EXPECT_EQ(KoQV_TRUE, sort.Evaluate3(key, status));
  EXPECT_EQ((std::vector<uint8_t>{9, 8, 7, 6}), slots[1].key);
  EXPECT_EQ(2, key.remaining);
  EXPECT_EQ(KoQV_TRUE, sort.Evaluate3(key, status));
  EXPECT_EQ(KoWARN_Q_SHORT_KEY, status);
  // With nothing left the sort key is unknown until the object is loaded.
  key.remaining = 0;
  status = 0;
  EXPECT_EQ(KoQV_UNKNOWN, sort.Evaluate3(key, status));
}

// A condition without values answers FALSE without a count test, so its negation is kept on the
// leaf instead of being folded into a mask that it never reads.
TEST(QueryMatch, ANegatedConditionWithoutValuesIsTrue) {
  Fixture f;
  Row row;
  for (const bool negate : {false, true}) {
    KoQTreeCond c(f.cls, f.cls->descid, kArrPos, 1, 0, nullptr, 0, KoQCMP_EQUAL, 1, 0);
    c.memberId = f.cls->GetMemberId(kArrPos);
    c.ApplyNegation(negate);
    KoQueryOperandObj op;
    op.classDesc = f.cls;
    op.SetObject(&row, 0);
    int status = 0;
    EXPECT_EQ(negate ? 1 : 0, KoQMatchInMemory(&c, op, status));
    EXPECT_EQ(0, status);
  }
}

}  // namespace

namespace {

struct G {
  int16_t n = 0;
  KoString s;
};

class H : public KoObject {
 public:
  int16_t k = 0;
  G g[3];
  int16_t tail = 0;
};

int GOffsets(KoClassId&, int i) { return i == 0 ? KO_MEMBER_OFFSET(G, n) : KO_MEMBER_OFFSET(G, s); }
int HOffsets(KoClassId&, int i) {
  static const int t[] = {KO_MEMBER_OFFSET(H, k), KO_MEMBER_OFFSET(H, g), KO_MEMBER_OFFSET(H, tail)};
  return i >= 0 && i < 3 ? t[i] : 0;
}

KoTypeMember* Value(const char* name, KoTypeId type) {
  auto* m = new KoTypeMember();
  m->membername = name;
  m->typeId = type;
  m->accmeth = KoACC_EMBEDDED;
  return m;
}

// Sub-queries over an embedded array evaluate the sub-tree on each element, in memory and in
// the stored record alike, and the members after the array are still found.
TEST(QueryMatch, SubQueriesOverEmbeddedElements) {
  KoClassDict dict;
  auto* g = new KoMetaNonPersClass();
  g->typeName = "G";
  g->descid = KoClassId(171, 0);
  g->offsets = &GOffsets;
  g->instsize = sizeof(G);
  g->AppendMember(Value("n", 1));
  g->AppendMember(Value("s", 11));
  dict.AddClass(g);
  auto* h = new KoMetaPersClass();
  h->typeName = "H";
  h->descid = KoClassId(170, 0);
  h->offsets = &HOffsets;
  h->instsize = sizeof(H);
  h->AppendMember(Value("k", 1));
  auto* gm = new KoNonPersClassMember();
  gm->membername = "g";
  gm->linkname = "G";
  gm->accmeth = KoACC_EMBEDDED;
  gm->NumArrItems = 3;
  h->AppendMember(gm);
  h->AppendMember(Value("tail", 1));
  dict.AddClass(h);
  KoMetaType* t = nullptr;
  ASSERT_EQ(0, dict.Get(&t, 170u));

  H object;
  object.k = 1;
  object.tail = 9;
  const char* texts[] = {"a", "", "bc"};
  for (int i = 0; i < 3; ++i) {
    object.g[i].n = static_cast<int16_t>(i + 1);
    object.g[i].s = texts[i];
  }
  KoObjBuffer buffer(512, 0, 0);
  FakeBase base;
  KoObjStream os(&base, 0, KoDF_LITTLE);
  os.Attach(&buffer);
  ASSERT_EQ(0, os.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 1, 0), 0, h->descid))));
  ASSERT_EQ(0, h->StoreMembers(&object, &os, 8));
  const std::vector<uint8_t> record(buffer.Data(), buffer.Data() + buffer.DataLength());

  auto shortCond = [](KoMetaClass* cls, uint16_t pos, int16_t v, uint8_t mask) {
    const std::vector<uint8_t> d = DiskForm(1, &v, 1);
    return new KoQTreeCond(cls, cls->descid, pos, 1, 1, d.data(), static_cast<uint32_t>(d.size()), mask, 1, 0);
  };
  auto textCond = [](KoMetaClass* cls, const char* v) {
    KoString text(v);
    const std::vector<uint8_t> d = DiskForm(11, &text, 1);
    return new KoQTreeCond(cls, cls->descid, 1, 11, 1, d.data(), static_cast<uint32_t>(d.size()), KoQCMP_EQUAL, 1, 0);
  };
  const struct {
    KoQTree* sub;
    uint32_t matchCount;
    uint8_t mcMask;
    short match;
  } cases[] = {
      {shortCond(g, 0, 2, KoQCMP_EQUAL), 1, 0, 1},
      {shortCond(g, 0, 4, KoQCMP_EQUAL), 1, 0, 0},
      {textCond(g, "bc"), 1, 0, 1},
      {textCond(g, "b"), 1, 0, 0},
      {shortCond(g, 0, 1, KoQCMP_GREATER | KoQCMP_EQUAL), 3, KoQCMP_EQUAL, 1},  // all three
      {shortCond(g, 0, 2, KoQCMP_GREATER | KoQCMP_EQUAL), 3, KoQCMP_EQUAL, 0},
  };
  int i = 0;
  for (const auto& k : cases) {
    auto* sq = new KoQTreeSubQuery(h, h->descid, 1, g->descid, k.matchCount, k.mcMask);
    sq->SetSubTree(k.sub);
    KoQTree* tail = shortCond(h, 2, 9, KoQCMP_EQUAL);
    tail->cost = 2 * KoQCOST_FIXED;  // the member behind the array is read after the sub-query
    KoQTreeAnd tree;
    tree.Attach(sq, tail);
    ASSERT_EQ(sq, tree.First());
    KoQueryOperandObj op;
    op.classDesc = h;
    op.SetObject(&object, 0);
    int status = 0;
    EXPECT_EQ(k.match, KoQMatchInMemory(&tree, op, status)) << i;
    EXPECT_EQ(0, status) << i;
    status = 0;
    EXPECT_EQ(k.match, MatchRecord(h, &tree, record, status)) << i;
    EXPECT_EQ(0, status) << i;
    ++i;
  }
}

}  // namespace

namespace {

// A compound-key group walks the key segment by segment: a placeholder skips its segment, a
// condition decides its own, and a condition past the key's end leaves the group undecided.
TEST(QueryMatch, GroupsDecideOnCompoundKeys) {
  Fixture f;
  for (const int32_t a : {1, 2}) {
    KoQTreeGroup group(f.cls);
    auto* skip = new KoQTreeKey(f.cls, 2, 1);
    skip->keyPosition = 0;
    skip->SetKeyAdvance(1);
    KoQTreeCond* onA = Cond(f, kA, 1, KoQCMP_EQUAL).release();
    onA->keyPosition = 1;
    onA->keySegment = 4;
    onA->SetKeyAdvance(1);
    KoQTreeCond* onB = Cond(f, kB, 1, KoQCMP_EQUAL).release();
    onB->keyPosition = 2;
    group.AddOrdered(onB);
    group.AddOrdered(onA);
    group.AddOrdered(skip);
    std::vector<uint8_t> bytes = {0x7F, 0x7F};
    const std::vector<uint8_t> aBytes = DiskForm(2, &a, 1);
    bytes.insert(bytes.end(), aBytes.begin(), aBytes.end());
    KoQueryOperandKey key;
    key.key = bytes.data();
    key.remaining = static_cast<int32_t>(bytes.size());
    int status = 0;
    EXPECT_EQ(a == 1 ? KoQV_UNKNOWN : KoQV_FALSE, group.Evaluate3(key, status));
    EXPECT_EQ(0, status);
    // Guaranteed by the scan, with nothing left to read: TRUE.
    group.SetSatisfied(1);
    KoQueryOperandKey end;
    EXPECT_EQ(KoQV_TRUE, group.Evaluate3(end, status));
    // Groups are for keys and records only.
    Row row;
    KoQueryOperandObj op;
    op.classDesc = f.cls;
    op.SetObject(&row, 0);
    EXPECT_EQ(0, KoQMatchInMemory(&group, op, status));
    EXPECT_EQ(KoERR_Q_UNSUPPORTED, status);
  }
}

}  // namespace
