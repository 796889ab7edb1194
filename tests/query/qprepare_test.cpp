// Preparation and index plans of compiled queries on a real database whose class Item carries
// runtime indexes on n, k, t, d, the set tags and the compound (k, d); u has none.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "dict/koindexmp.h"
#include "dict/kometatype.h"
#include "kocore/kobyname.h"
#include "kocore/koqplan.h"
#include "kocore/koqtree.h"
#include "kocore/koquery.h"
#include "kocore/kogenericquery.h"
#include "kocore/koroot.h"
#include "quickstart/quickdb.h"
#include "support/itemsuite.h"
#include "support/queryfolder.h"
#include "support/tmpdir.h"

namespace {

using qfolder::kD;
using qfolder::kK;
using qfolder::kN;
using qfolder::kOwner;
using qfolder::kTags;
using qfolder::kU;
using qfolder::kW;

constexpr int32_t kRows = 200;
constexpr int32_t kOwners = 4;
constexpr uint8_t kEq = KoCO_EQUAL;
constexpr uint8_t kLess = KoCO_LESS;
constexpr uint8_t kGreater = KoCO_GREATER;
constexpr uint8_t kNotEqual = KoCO_LESS | KoCO_GREATER;
constexpr uint8_t kAtMost = KoCO_LESS | KoCO_EQUAL;
constexpr uint8_t kAtLeast = KoCO_GREATER | KoCO_EQUAL;

// The database of the suite: rows with n = i, k = i % 20, u = i, tags {i % 7, i % 11}, every
// other row referring to an owner; made once.
int FillRows(KoBase& base, std::vector<KoRef>&) {
  std::vector<qfolder::Owner*> owners;
  int rc = 0;
  for (int32_t i = 0; i < kOwners && rc == 0; ++i) {
    auto* o = new qfolder::Owner(&base);
    o->w = i;
    rc = o->Store(KoDM_OBJECT);
    owners.push_back(o);
  }
  for (int32_t i = 0; i < kRows && rc == 0; ++i) {
    // Forget frees the object.
    auto* row = new qfolder::Item(&base);
    row->n = i;
    row->k = static_cast<int16_t>(i % 20);
    row->u = i;
    row->tags.values = {i % 7, i % 11};
    if (i % 2 == 0 && row->owner.SetReference(owners[static_cast<size_t>(i % kOwners)], 0) != 0) rc = -1;
    if (rc == 0) rc = row->Store(KoDM_OBJECT);
    row->Forget();
  }
  for (auto* o : owners) o->Forget();
  return rc;
}

kolutest::ItemFolder* gFolder = nullptr;

class Q : public kolutest::ItemQ {
 public:
  Q() : ItemQ(*gFolder) {}
};

class Prepare : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gFolder = kolutest::OpenItemSuite("qprepare", FillRows); }
  static void TearDownTestSuite() { kolutest::CloseItemSuite(gFolder); }
  void SetUp() override { ASSERT_EQ(0, gFolder->status); }

  KoBase& Base() { return gFolder->db->Base(); }

  // Compiles and prepares in mode 1 (without the optimiser, whose reshaping is its own).
  std::unique_ptr<KoQTree> Prepared(Q& q) {
    std::unique_ptr<KoQTree> tree(q.Compile());
    if (tree) {
      EXPECT_EQ(0, tree->Prepare(&Base(), KoQPREP_INDEX, nullptr, nullptr));
    }
    return tree;
  }

  int16_t SlotOf(uint16_t position) {
    KoMetaPersClass* pc = gFolder->item->AsMetaPersClass();
    KoIndexMP* part = nullptr;
    EXPECT_EQ(0, pc->FindIndexMP(part, gFolder->item->GetMemberId(position)));
    return part != nullptr ? part->slot : -100;
  }
};

KoQTreeLeaf* Leaf(KoQTree* node) { return node != nullptr && node->IsLeaf() ? static_cast<KoQTreeLeaf*>(node) : nullptr; }
KoQTreeBool* Bool(KoQTree* node) { return node != nullptr && node->IsBool() ? static_cast<KoQTreeBool*>(node) : nullptr; }

// Which single conditions an index may serve: not-equal and any-value never; a count test only
// as "at least one" or "more than none"; a negated leaf never.
TEST_F(Prepare, ConditionsThatAnIndexServes) {
  struct Case {
    const char* what;
    uint16_t position;
    uint8_t mask;
    uint32_t count;
    uint8_t countMask;
    bool negate;
    bool served;
  } cases[] = {
      {"n = 5", kN, kEq, 1, 0, false, true},
      {"n <= 5", kN, kAtMost, 1, 0, false, true},
      {"n > 5", kN, kGreater, 1, 0, false, true},
      {"n != 5", kN, kNotEqual, 1, 0, false, false},
      {"n any", kN, KoCO_ANY, 1, 0, false, false},
      {"u = 5 (no index)", kU, kEq, 1, 0, false, false},
      {"at least one tag = 3", kTags, kEq, 1, kAtLeast, false, true},
      {"more than no tag = 3", kTags, kEq, 0, kGreater, false, true},
      {"exactly one tag = 3", kTags, kEq, 1, kEq, false, false},
      {"at most two tags = 3", kTags, kEq, 2, kAtMost, false, false},
      {"tag = 3 (no count test)", kTags, kEq, 1, 0, false, true},
      {"not (at least one tag = 3)", kTags, kEq, 1, kAtLeast, true, false},
      {"not n = 5 (folds to n != 5)", kN, kEq, 1, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Q q;
    if (c.negate) q.Op(KoBO_NOT);
    q.Long(c.position, c.position == kTags ? 3 : 5, c.mask, c.count, c.countMask);
    auto tree = Prepared(q);
    ASSERT_TRUE(tree);
    auto* leaf = Leaf(tree.get());
    ASSERT_NE(nullptr, leaf);
    EXPECT_EQ(c.served, leaf->indexUsable != 0);
    EXPECT_EQ(c.served, leaf->index != nullptr);
    // An unserved leaf counts the whole extent.
    if (!c.served) {
      EXPECT_EQ(static_cast<float>(kRows), leaf->cost);
    }
  }
}

// A served condition carries its key range (owned by itself) and the index's estimate; an
// estimate of no keys is still a cost above zero, since it proves nothing.
TEST_F(Prepare, ServedConditionHoldsItsRangeAndAnEstimate) {
  Q between;
  between.Long(kN, 50, kAtMost);
  auto tree = Prepared(between);
  ASSERT_TRUE(tree);
  auto* cond = static_cast<KoQTreeCond*>(tree.get());
  EXPECT_EQ(tree.get(), cond->range.owner);
  EXPECT_EQ(nullptr, cond->range.lowerKey);
  ASSERT_NE(nullptr, cond->range.upperKey);
  EXPECT_EQ(kAtMost, cond->range.upperOp);
  EXPECT_GT(cond->cost, 20.0f);
  EXPECT_LT(cond->cost, 80.0f);

  Q below;
  below.Long(kN, -1000, kLess);
  auto none = Prepared(below);
  ASSERT_TRUE(none);
  EXPECT_NE(0, none->indexUsable);
  EXPECT_GT(none->cost, 0.0f);
  EXPECT_EQ(kLess, static_cast<KoQTreeCond*>(none.get())->range.upperOp);
}

// AND orders the cheaper child first and takes its cost; OR the dearer first, costing
// first * 0.5 + second, index-usable only when both are.
TEST_F(Prepare, BooleanNodesOrderTheirChildrenByCost) {
  Q andq;
  andq.Op(KoBO_AND).Long(kU, 3, kEq).Long(kN, 3, kEq);
  auto a = Prepared(andq);
  ASSERT_TRUE(a);
  auto* an = Bool(a.get());
  ASSERT_NE(nullptr, an);
  EXPECT_EQ(kN, Leaf(an->First())->memberPosition);
  EXPECT_EQ(an->First()->cost, an->cost);
  EXPECT_NE(0, an->indexUsable);

  Q orq;
  orq.Op(KoBO_OR).Long(kN, 3, kEq).Long(kN, 150, kLess);
  auto o = Prepared(orq);
  ASSERT_TRUE(o);
  auto* on = Bool(o.get());
  ASSERT_NE(nullptr, on);
  EXPECT_GE(on->First()->cost, on->Second()->cost);
  EXPECT_FLOAT_EQ(on->First()->cost * 0.5f + on->Second()->cost, on->cost);
  EXPECT_NE(0, on->indexUsable);

  Q mixed;
  mixed.Op(KoBO_OR).Long(kN, 3, kEq).Long(kU, 3, kEq);
  auto m = Prepared(mixed);
  ASSERT_TRUE(m);
  EXPECT_EQ(0, m->indexUsable);
}

// A sub-query through a lazy reference has no index here: ten times the extent. A sort member
// with an index is usable and costs twice the extent.
TEST_F(Prepare, SubQueryAndSortCosts) {
  Q sub;
  sub.OwnerW(1, kEq);
  auto s = Prepared(sub);
  ASSERT_TRUE(s);
  EXPECT_EQ(0, s->indexUsable);
  EXPECT_EQ(10.0f * kRows, s->cost);

  Q sort;
  sort.Sort(kN, qfolder::kLongType);
  auto t = Prepared(sort);
  ASSERT_TRUE(t);
  EXPECT_NE(0, t->indexUsable);
  EXPECT_EQ(2.0f * kRows, t->cost);
  EXPECT_EQ(t.get(), static_cast<KoQTreeCond*>(t.get())->range.owner);
}

struct PlanCase {
  const char* what;
  std::function<void(Q&)> write;
  int collected;           // CollectPlan's result
  int16_t op;              // the plan's operator
  bool severalSlots;       // slot -2
  std::vector<int> ranges; // ranges per entry
};

// Plans of the edge cases: AND on one index keeps the first range; AND over two indexes keeps
// only the first index's range (slot -2, mixed); OR gives an entry per index and 2000.
TEST_F(Prepare, PlansCombineRanges) {
  const PlanCase cases[] = {
      {"n = 3", [](Q& q) { q.Long(kN, 3, kEq); }, 0, KoQPLAN_OP_NONE, false, {1}},
      {"n > 10 and n < 50", [](Q& q) { q.Op(KoBO_AND).Long(kN, 10, kGreater).Long(kN, 50, kLess); }, 0,
       int16_t(KoQN_AND), false, {1}},
      {"n = 3 and k = 4", [](Q& q) { q.Op(KoBO_AND).Long(kN, 3, kEq).Short(kK, 4, kEq); }, 0, KoQPLAN_OP_MIXED, true,
       {1}},
      {"n = 3 or k = 4", [](Q& q) { q.Op(KoBO_OR).Long(kN, 3, kEq).Short(kK, 4, kEq); }, KoRES_Q_PLAN_OR,
       KoQPLAN_OP_MIXED, true, {1, 1}},
      {"n = 3 or n = 9", [](Q& q) { q.Op(KoBO_OR).Long(kN, 3, kEq).Long(kN, 9, kEq); }, KoRES_Q_PLAN_OR,
       int16_t(KoQN_OR), false, {2}},
      {"n = 3 or u = 4", [](Q& q) { q.Op(KoBO_OR).Long(kN, 3, kEq).Long(kU, 4, kEq); }, KoRES_Q_PLAN_OR,
       KoQPLAN_OP_NONE, false, {}},
      {"u = 4 and n = 3", [](Q& q) { q.Op(KoBO_AND).Long(kU, 4, kEq).Long(kN, 3, kEq); }, 0, int16_t(KoQN_AND), false,
       {1}},
      {"n != 3", [](Q& q) { q.Long(kN, 3, kNotEqual); }, 0, KoQPLAN_OP_NONE, false, {}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    Q q;
    c.write(q);
    auto tree = Prepared(q);
    ASSERT_TRUE(tree);
    KoIndexPlan plan(nullptr, Base().GetKoMgr());
    EXPECT_EQ(c.collected, tree->CollectPlan(0, plan));
    ASSERT_EQ(c.ranges.size(), static_cast<size_t>(plan.GetNumEntries()));
    for (size_t i = 0; i < c.ranges.size(); ++i) EXPECT_EQ(c.ranges[i], plan.GetEntry(int32_t(i))->GetNumRanges());
    EXPECT_EQ(nullptr, plan.GetEntry(plan.GetNumEntries()));
    if (!c.ranges.empty()) {
      EXPECT_EQ(c.op, plan.op);
      EXPECT_EQ(c.severalSlots, plan.slot == KoQPLAN_SLOT_SEVERAL);
    }
  }
}

// The range an AND keeps is its first child's; the entry stands on that leaf's slot and store.
TEST_F(Prepare, AndKeepsTheFirstChildsRange) {
  Q q;
  q.Op(KoBO_AND).Long(kN, 150, kLess).Long(kN, 10, kGreater);
  auto tree = Prepared(q);
  ASSERT_TRUE(tree);
  auto* first = static_cast<KoQTreeCond*>(Bool(tree.get())->First());
  KoIndexPlan plan(nullptr, Base().GetKoMgr());
  ASSERT_EQ(0, tree->CollectPlan(0, plan));
  ASSERT_EQ(1, plan.GetNumEntries());
  KoIndexPlanEntry* entry = plan.GetEntry(0);
  EXPECT_EQ(SlotOf(kN), entry->slot);
  EXPECT_EQ(entry, plan.FindEntry(SlotOf(kN)));
  EXPECT_EQ(nullptr, plan.FindEntry(SlotOf(kK)));
  EXPECT_EQ(0, entry->flags & KoQPLAN_OVER_SET);
  const KoQKeyRange* range = entry->GetRange(0);
  ASSERT_NE(nullptr, range);
  EXPECT_EQ(first->range.lowerKey, range->lowerKey);
  EXPECT_EQ(first->range.upperKey, range->upperKey);
  EXPECT_EQ(first, range->owner);
  EXPECT_EQ(nullptr, entry->GetRange(1));
}

// Two indexes under OR: one entry each, in the order of the OR's children.
TEST_F(Prepare, OrGivesOneEntryPerIndexInChildOrder) {
  Q q;
  q.Op(KoBO_OR).Short(kK, 4, kEq).Long(kN, 100, kGreater);
  auto tree = Prepared(q);
  ASSERT_TRUE(tree);
  auto* first = Leaf(Bool(tree.get())->First());
  KoIndexPlan plan(nullptr, Base().GetKoMgr());
  ASSERT_EQ(KoRES_Q_PLAN_OR, tree->CollectPlan(0, plan));
  ASSERT_EQ(2, plan.GetNumEntries());
  EXPECT_EQ(first->index->slot, plan.GetEntry(0)->slot);
  EXPECT_NE(plan.GetEntry(0)->slot, plan.GetEntry(1)->slot);
}

// An index over a set member marks its entry: an object may come once per element.
TEST_F(Prepare, SetIndexEntryIsMarked) {
  Q q;
  q.Long(kTags, 3, kEq, 1, kAtLeast);
  auto tree = Prepared(q);
  ASSERT_TRUE(tree);
  KoIndexPlan plan(nullptr, Base().GetKoMgr());
  ASSERT_EQ(0, tree->CollectPlan(0, plan));
  ASSERT_EQ(1, plan.GetNumEntries());
  EXPECT_NE(0, plan.GetEntry(0)->flags & KoQPLAN_OVER_SET);
}

// A sub-query takes its sub-tree's index only without a count test or with "at least one".
TEST_F(Prepare, SubQueryWithCountTestUsesNoIndex) {
  struct Case {
    uint32_t count;
    uint8_t countMask;
    bool served;
  } cases[] = {{1, 0, true}, {1, kAtLeast, true}, {0, kGreater, true}, {1, kEq, false}, {3, kAtLeast, false}};
  KoMetaPersClass* pc = gFolder->item->AsMetaPersClass();
  KoIndexMP* nIndex = nullptr;
  ASSERT_EQ(0, pc->FindIndexMP(nIndex, gFolder->item->GetMemberId(kN)));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << "/" << int(c.countMask));
    // The sub-tree's leaf is handed the index as a compound's component would be.
    auto* sub = new KoQTreeSubQuery(gFolder->item, gFolder->itemId, kOwner, gFolder->ownerId, c.count, c.countMask);
    std::unique_ptr<KoQTree> owned(sub);
    int32_t v = 5;
    auto* leaf = new KoQTreeCond(gFolder->item, gFolder->itemId, kN, qfolder::kLongType, 1, &v, sizeof v, kEq, 1, 0);
    leaf->index = nIndex;
    sub->SetSubTree(leaf);
    ASSERT_EQ(0, sub->Prepare(&Base(), KoQPREP_INDEX, nullptr, nullptr));
    EXPECT_NE(0, leaf->indexUsable);
    EXPECT_EQ(c.served, sub->indexUsable != 0);
    KoIndexPlan plan(nullptr, Base().GetKoMgr());
    ASSERT_EQ(0, sub->CollectPlan(0, plan));
    EXPECT_EQ(c.served ? 1 : 0, plan.GetNumEntries());
    if (!c.served) {
      EXPECT_EQ(10.0f * kRows, sub->cost);
    }
  }
}

// In memory, sub-queries over lazy references take batch slots in tree order; conditions get
// their values' memory form.
TEST_F(Prepare, InMemoryBatchSlots) {
  Q q;
  q.Op(KoBO_AND).OwnerW(1, kEq).Op(KoBO_OR).OwnerW(2, kEq).Long(kN, 3, kEq);
  std::unique_ptr<KoQTree> tree(q.Compile());
  ASSERT_TRUE(tree);
  short counter = 0;
  ASSERT_EQ(0, tree->Prepare(&Base(), KoQPREP_MEMORY, nullptr, &counter));
  EXPECT_EQ(2, counter);
  std::vector<int16_t> slots;
  std::vector<KoQTree*> work{tree.get()};
  while (!work.empty()) {
    KoQTree* n = work.back();
    work.pop_back();
    if (auto* b = Bool(n)) {
      work.push_back(b->Second());
      work.push_back(b->First());
    } else if (n->GetQTreeType() == KoQN_SUBQUERY) {
      slots.push_back(static_cast<KoQTreeSubQuery*>(n)->batchSlot);
    } else if (n->GetQTreeType() == KoQN_COND) {
      int status = 0;
      EXPECT_NE(nullptr, static_cast<KoQTreeCond*>(n)->MemValues(status));
    }
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ((std::vector<int16_t>{0, 1}), slots);

  // Without a counter nothing is deferred.
  Q single;
  single.OwnerW(1, kEq);
  std::unique_ptr<KoQTree> plain(single.Compile());
  ASSERT_TRUE(plain);
  ASSERT_EQ(0, plain->Prepare(&Base(), KoQPREP_MEMORY, nullptr, nullptr));
  EXPECT_EQ(KoQBATCH_NONE, static_cast<KoQTreeSubQuery*>(plain.get())->batchSlot);
}

// The wrappers prepare through the optimiser context and hand back a usable root.
TEST_F(Prepare, OptimizerWrappers) {
  {
    Q q;
    q.Op(KoBO_AND).Long(kU, 3, kEq).Long(kN, 3, kEq);
    KoQTree* root = q.Compile();
    ASSERT_NE(nullptr, root);
    KoQueryOptimizer opt(&Base(), &Base().GetTypeMgr());
    EXPECT_EQ(0, opt.Prepare(root));
    std::unique_ptr<KoQTree> owned(root);
    ASSERT_NE(nullptr, root);
    EXPECT_NE(0, root->indexUsable);
    EXPECT_GT(root->cost, 0.0f);
  }
  {
    Q q;
    q.OwnerW(1, kEq);
    KoQTree* root = q.Compile();
    ASSERT_NE(nullptr, root);
    KoQueryOptimizer opt(&Base(), &Base().GetTypeMgr());
    short counter = 0;
    EXPECT_EQ(0, opt.PrepareInMemory(root, &counter));
    std::unique_ptr<KoQTree> owned(root);
    EXPECT_EQ(1, counter);
  }
  {
    Q q;
    q.Long(kN, 3, kEq);
    KoQTree* root = q.Compile();
    ASSERT_NE(nullptr, root);
    KoQueryOptimizer opt(&Base(), &Base().GetTypeMgr());
    EXPECT_EQ(0, opt.BindAndOptimize(root));
    std::unique_ptr<KoQTree> owned(root);
    EXPECT_NE(0, root->indexUsable);
  }
  KoQueryOptimizer opt(&Base(), &Base().GetTypeMgr());
  KoQTree* none = nullptr;
  EXPECT_EQ(0, opt.Prepare(none));
  EXPECT_EQ(nullptr, none);
}

// A group over the compound (k, d): its leaf at key position 0 hands the group's range to the
// plan (the group is the range's owner); later positions only filter.
TEST_F(Prepare, GroupCollectsItsFirstPosition) {
  KoMetaPersClass* pc = gFolder->item->AsMetaPersClass();
  KoIndexMPCompound* compound = nullptr;
  KoIndexMP* part = nullptr;
  for (long i = 0; pc->GetIndexMP(part, i, KoSM_START) == 0; ++i) {
    if (part->AsCompound() != nullptr) compound = part->AsCompound();
  }
  ASSERT_NE(nullptr, compound);
  KoIndexMP* onK = nullptr;
  KoIndexMP* onD = nullptr;
  ASSERT_EQ(0, compound->GetComponent(onK, 0, KoSM_START));
  ASSERT_EQ(0, compound->GetComponent(onD, 1, KoSM_START));

  auto* group = new KoQTreeGroup(gFolder->item);
  std::unique_ptr<KoQTree> owned(group);
  int16_t k = 4;
  auto* condK = new KoQTreeCond(gFolder->item, gFolder->itemId, kK, qfolder::kShortType, 1, &k, sizeof k, kEq, 1, 0);
  condK->memberId = gFolder->item->GetMemberId(kK);
  condK->index = onK;
  condK->keyPosition = 0;
  auto* sortN = new KoQTreeSort(gFolder->item, gFolder->itemId, kN, qfolder::kLongType, 1, 0, KoSO_ASCENDING);
  sortN->index = onK;
  sortN->keyPosition = 0;
  uint8_t date[4] = {0xD0, 0x07, 1, 1};  // 2000-01-01
  auto* condD = new KoQTreeCond(gFolder->item, gFolder->itemId, kD, qfolder::kDateType, 1, date, sizeof date,
                                kAtLeast, 1, 0);
  condD->index = onD;
  condD->keyPosition = 1;
  group->AddOrdered(condD);
  group->AddOrdered(sortN);
  group->AddOrdered(condK);
  ASSERT_EQ(condK, group->Children()[0].get());
  ASSERT_EQ(0, group->Prepare(&Base(), KoQPREP_INDEX, nullptr, nullptr));
  EXPECT_NE(0, group->indexUsable);
  EXPECT_EQ(condK->cost, group->cost);
  EXPECT_EQ(group, condK->range.owner);
  EXPECT_EQ(condD, condD->range.owner);

  KoIndexPlan plan(nullptr, Base().GetKoMgr());
  ASSERT_EQ(0, group->CollectPlan(0, plan));
  ASSERT_EQ(1, plan.GetNumEntries());
  EXPECT_EQ(compound->slot, plan.GetEntry(0)->slot);
  ASSERT_EQ(1, plan.GetEntry(0)->GetNumRanges());
  EXPECT_EQ(group, plan.GetEntry(0)->GetRange(0)->owner);
  EXPECT_EQ(int16_t(KoQN_AND), plan.op);

  // Under an OR every range of position 0 enters, the sort member's (not first) excepted.
  KoIndexPlan alternatives(nullptr, Base().GetKoMgr());
  ASSERT_EQ(0, group->CollectPlan(KoQN_OR, alternatives));
  ASSERT_EQ(1, alternatives.GetNumEntries());
  EXPECT_EQ(1, alternatives.GetEntry(0)->GetNumRanges());
}

// An index part offered by an enclosing sub-query serves a leaf whose class has none of its own.
TEST_F(Prepare, HintServesALeafOfAClassWithoutIndex) {
  KoMetaClass* flat = GetMetaClass(&Base(), KoString("Flat"));
  ASSERT_NE(nullptr, flat);
  KoIndexMP* nIndex = nullptr;
  ASSERT_EQ(0, gFolder->item->AsMetaPersClass()->FindIndexMP(nIndex, gFolder->item->GetMemberId(kN)));
  for (bool withHint : {false, true}) {
    SCOPED_TRACE(withHint);
    int32_t v = 5;
    KoQTreeCond leaf(flat, gFolder->itemId, kN, qfolder::kLongType, 1, &v, sizeof v, kEq, 1, 0);
    leaf.memberId = gFolder->item->GetMemberId(kN);
    ASSERT_EQ(0, leaf.Prepare(&Base(), KoQPREP_INDEX, withHint ? nIndex : nullptr, nullptr));
    EXPECT_EQ(withHint, leaf.indexUsable != 0);
    EXPECT_EQ(withHint ? nIndex : nullptr, leaf.index);
  }
}

// Nested sub-queries: one inside a deferred sub-query takes no slot (the next deferred one gets
// the following number); one that is not deferred but holds a deferred one is marked -2.
TEST_F(Prepare, NestedSubQueriesAndBatchSlots) {
  auto lazySub = [](KoQTree* inner) {
    auto* sub = new KoQTreeSubQuery(gFolder->item, gFolder->itemId, kOwner, gFolder->ownerId, 1, 0);
    sub->SetSubTree(inner);
    return sub;
  };
  auto cond = [] {
    int32_t v = 1;
    return new KoQTreeCond(gFolder->item, gFolder->itemId, kN, qfolder::kLongType, 1, &v, sizeof v, kEq, 1, 0);
  };
  // AND(owner{owner{n = 1}}, owner{n = 1})
  KoQTreeSubQuery* inner = lazySub(cond());
  KoQTreeSubQuery* outer = lazySub(inner);
  KoQTreeSubQuery* next = lazySub(cond());
  KoQTreeBool* both = KoQTreeMakeBool(KoQN_AND);
  std::unique_ptr<KoQTree> owned(both);
  both->Attach(outer, next);
  short counter = 0;
  ASSERT_EQ(0, both->Prepare(&Base(), KoQPREP_MEMORY, nullptr, &counter));
  EXPECT_EQ(2, counter);
  EXPECT_EQ(KoQBATCH_NONE, inner->batchSlot);
  EXPECT_NE(outer->batchSlot, next->batchSlot);
  EXPECT_EQ(1, outer->batchSlot + next->batchSlot);

  // tags{owner{n = 1}}: the set of longs is not deferred, what it holds is.
  auto* holder = new KoQTreeSubQuery(gFolder->item, gFolder->itemId, kTags, gFolder->itemId, 1, 0);
  std::unique_ptr<KoQTree> holderOwned(holder);
  KoQTreeSubQuery* held = lazySub(cond());
  holder->SetSubTree(held);
  counter = 0;
  ASSERT_EQ(0, holder->Prepare(&Base(), KoQPREP_MEMORY, nullptr, &counter));
  EXPECT_EQ(1, counter);
  EXPECT_EQ(0, held->batchSlot);
  EXPECT_EQ(KoQBATCH_NESTED, holder->batchSlot);

  // A member the class does not have cannot be bound.
  KoQTreeSubQuery unbound(gFolder->item, gFolder->itemId, 77, gFolder->ownerId, 1, 0);
  EXPECT_EQ(KoERR_Q_NO_MEMBER, unbound.Prepare(&Base(), KoQPREP_MEMORY, nullptr, &counter));
}

// An index whose store cannot be had leaves the leaf unserved; its cost is then the extent's,
// never 0, which callers could take for an empty result.
TEST_F(Prepare, IndexWithoutStoreLeavesTheLeafUnserved) {
  KoMember* member = nullptr;
  ASSERT_EQ(0, gFolder->item->GetMember(member, kN, KoSM_START));
  KoIndexMPType orphan(gFolder->item, nullptr, 0, member);
  ASSERT_EQ(nullptr, orphan.indexedclass);
  int32_t v = 5;
  KoQTreeCond leaf(gFolder->item, gFolder->itemId, kN, qfolder::kLongType, 1, &v, sizeof v, kEq, 1, 0);
  leaf.index = &orphan;
  ASSERT_EQ(0, leaf.Prepare(&Base(), KoQPREP_INDEX, nullptr, nullptr));
  EXPECT_EQ(0, leaf.indexUsable);
  EXPECT_EQ(nullptr, leaf.index);
  EXPECT_EQ(static_cast<float>(kRows), leaf.cost);

  KoQTreeSort sort(gFolder->item, gFolder->itemId, kN, qfolder::kLongType, 1, 0, KoSO_ASCENDING);
  sort.index = &orphan;
  ASSERT_EQ(0, sort.Prepare(&Base(), KoQPREP_INDEX, nullptr, nullptr));
  EXPECT_EQ(0, sort.indexUsable);
  KoIndexPlan plan(nullptr, Base().GetKoMgr());
  EXPECT_EQ(0, sort.CollectPlan(0, plan));
  EXPECT_EQ(0, plan.GetNumEntries());
}

}  // namespace
