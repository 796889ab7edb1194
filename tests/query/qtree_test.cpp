// Query tree nodes: negation folding, merge checks, compound-key groups, sort keys and the
// three-valued answer on index keys, and trees written back as prefix tokens.
#include "kocore/koquery.h"
#include "query/qrows.h"

namespace {

using namespace qtest;

TEST(QueryTree, UndecidedLeavesOnAKeyLeaveTheTreeUndecided) {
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
    KoQueryOperandKey key = KeyOver(bytes);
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

TEST(QueryTree, NegationFoldsIntoTheMaskOrMarksTheLeaf) {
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
TEST(QueryTree, MergeNeedsExactValuesOfOneTypeAndCount) {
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

TEST(QueryTree, GroupKeepsKeyPositionOrderWithSortsLast) {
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
  group.AddOrdered(c1);
  group.AddOrdered(s1);
  group.AddOrdered(c0);
  EXPECT_EQ(KoQN_SORT, s1->GetQTreeType());
  std::vector<KoQTree*> order;
  for (const auto& c : group.Children()) order.push_back(c.get());
  EXPECT_EQ((std::vector<KoQTree*>{c0, c1, s1, c2}), order);
}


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
TEST(QueryTree, TreesWriteBackAsPrefixTokens) {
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


// A sort leaf records its member in key form, from an object or from an index key.
TEST(QueryTree, SortLeavesRecordTheirKeys) {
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
TEST(QueryTree, ANegatedConditionWithoutValuesIsTrue) {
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


// A compound-key group walks the key segment by segment: a placeholder skips its segment, a
// condition decides its own, and a condition past the key's end leaves the group undecided.
TEST(QueryTree, GroupsDecideOnCompoundKeys) {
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
    KoQueryOperandKey key = KeyOver(bytes);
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
