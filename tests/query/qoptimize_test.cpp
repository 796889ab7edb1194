// The optimiser on compiled queries of a real database whose class Item carries runtime indexes
// on n, k, t, d, the set tags and the compound (k, d): folding, pair merges and their key ranges,
// compound-key groups, sort members paired across OR branches; and a model of random predicates
// whose optimised trees must select exactly the objects the plain trees select.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dict/koindexmp.h"
#include "dict/kometatype.h"
#include "kocore/kobyname.h"
#include "kocore/koqplan.h"
#include "kocore/koqtree.h"
#include "kocore/koquery.h"
#include "kocore/koroot.h"
#include "kotypes/komagic.h"
#include "kotypes/kotypemgr.h"
#include "quickstart/quickdb.h"
#include "qrows.h"
#include "support/indexentries.h"
#include "support/itemsuite.h"
#include "support/queryfolder.h"
#include "support/tmpdir.h"

namespace {

using qfolder::kD;
using qfolder::kK;
using qfolder::kN;
using qfolder::kT;
using qfolder::kTags;
using qfolder::kU;

constexpr int32_t kRows = 100;
constexpr uint8_t kEq = KoCO_EQUAL;
constexpr uint8_t kLess = KoCO_LESS;
constexpr uint8_t kGreater = KoCO_GREATER;
constexpr uint8_t kNotEqual = KoCO_LESS | KoCO_GREATER;
constexpr uint8_t kAtMost = KoCO_LESS | KoCO_EQUAL;
constexpr uint8_t kAtLeast = KoCO_GREATER | KoCO_EQUAL;
constexpr int kSortPairsFail = -2104;
constexpr int kSortUnderOr = 2104;

// The database: rows with n = i, k = i % 10, t and d from small lists, so that every index has
// keys to estimate.
int FillRows(KoBase& base, std::vector<KoRef>&) {
  static const char* const texts[] = {"a", "ab", "abc", "b", "bcd"};
  for (int32_t i = 0; i < kRows; ++i) {
    auto* row = new qfolder::Item(&base);  // freed by Forget
    row->n = i;
    row->k = static_cast<int16_t>(i % 10);
    row->u = i;
    row->t = texts[i % 5];
    row->d = KoDate(static_cast<int16_t>(2000 + i % 4), static_cast<int8_t>(1 + i % 12), 1);
    row->tags.values = {i % 7};
    const int rc = row->Store(KoDM_OBJECT);
    row->Forget();
    if (rc != 0) return rc;
  }
  return 0;
}

kolutest::ItemFolder* gFolder = nullptr;

class Q : public kolutest::ItemQ {
 public:
  Q() : ItemQ(*gFolder) {}
};

class Optimizer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gFolder = kolutest::OpenItemSuite("qoptimize", FillRows); }
  static void TearDownTestSuite() { kolutest::CloseItemSuite(gFolder); }
  void SetUp() override { ASSERT_EQ(0, gFolder->status); }

  KoBase& Base() { return gFolder->db->Base(); }
};

KoQTreeBool* Bool(KoQTree* n) { return n != nullptr && n->IsBool() ? static_cast<KoQTreeBool*>(n) : nullptr; }
KoQTreeCond* Cond(KoQTree* n) {
  return n != nullptr && n->GetQTreeType() == KoQN_COND ? static_cast<KoQTreeCond*>(n) : nullptr;
}

bool HoldsGroup(KoQTree* n) {
  if (n->GetQTreeType() == KoQN_GROUP) return true;
  KoQTreeBool* b = Bool(n);
  return b != nullptr && (HoldsGroup(b->First()) || HoldsGroup(b->Second()));
}

// The key bytes of a value as the index holds it.
template <class T>
std::vector<uint8_t> KeyOf(KoTypeId type, const T& value) {
  std::vector<uint8_t> out(KoTypeMgr::DiskLenGet(type, &value, KoDF_LITTLE_KEY, 1, KoDF_MEMORY));
  KoTypeMgr::Store(type, out.data(), &value, KoDF_LITTLE_KEY, 1);
  return out;
}

std::vector<uint8_t> Bytes(const uint8_t* key, uint32_t length) {
  return key != nullptr ? std::vector<uint8_t>(key, key + length) : std::vector<uint8_t>();
}

// What a prepared and optimised tree must look like.
struct ShapeCase {
  const char* what;
  std::function<void(Q&)> write;
  std::function<void(KoQTree*)> check;
};

// Folding and pair merges, through the preparation of stored-object queries.
TEST_F(Optimizer, FoldsConstantsAndMergesPairsOnOneMember) {
  const auto isType = [](uint32_t type) { return [type](KoQTree* t) { EXPECT_EQ(type, t->GetQTreeType()); }; };
  const auto isCondMask = [](uint8_t mask) {
    return [mask](KoQTree* t) {
      ASSERT_NE(nullptr, Cond(t));
      EXPECT_EQ(mask, Cond(t)->compareMask);
    };
  };
  const auto isPair = [](uint32_t type) {
    return [type](KoQTree* t) {
      ASSERT_NE(nullptr, Bool(t));
      EXPECT_EQ(type, t->GetQTreeType());
      EXPECT_NE(nullptr, Cond(Bool(t)->First()));
      EXPECT_NE(nullptr, Cond(Bool(t)->Second()));
    };
  };
  const ShapeCase cases[] = {
      {"n any", [](Q& q) { q.Long(kN, 5, KoCO_ANY); }, isType(KoQN_TRUE)},
      // No key lies in the range: an estimate, not an empty result.
      {"n < -1000", [](Q& q) { q.Long(kN, -1000, kLess); }, isCondMask(kLess)},
      {"n < -1000 and n > -2000", [](Q& q) { q.Op(KoBO_AND).Long(kN, -1000, kLess).Long(kN, -2000, kGreater); },
       isPair(KoQN_AND)},
      {"n any with a count test", [](Q& q) { q.Long(kN, 5, KoCO_ANY, 1, kEq); }, isCondMask(KoCO_ANY)},
      // An empty set fails every compare: "any tag" is no constant.
      {"tag any", [](Q& q) { q.Long(kTags, 5, KoCO_ANY); }, isCondMask(KoCO_ANY)},
      // A short against the long n is a type error on every object, not a constant.
      {"n any as a short", [](Q& q) { q.Short(kN, 5, KoCO_ANY); }, isCondMask(KoCO_ANY)},
      {"n > 5 and n < 3", [](Q& q) { q.Op(KoBO_AND).Long(kN, 5, kGreater).Long(kN, 3, kLess); }, isType(KoQN_FALSE)},
      {"n = 3 and n = 4", [](Q& q) { q.Op(KoBO_AND).Long(kN, 3, kEq).Long(kN, 4, kEq); }, isType(KoQN_FALSE)},
      {"n < 4 and n > 4", [](Q& q) { q.Op(KoBO_AND).Long(kN, 4, kLess).Long(kN, 4, kGreater); }, isType(KoQN_FALSE)},
      {"n = 4 and n != 4", [](Q& q) { q.Op(KoBO_AND).Long(kN, 4, kEq).Long(kN, 4, kNotEqual); },
       isType(KoQN_FALSE)},
      {"n <= 4 and n >= 4", [](Q& q) { q.Op(KoBO_AND).Long(kN, 4, kAtMost).Long(kN, 4, kAtLeast); },
       isCondMask(kEq)},
      {"n = 3 and n = 3", [](Q& q) { q.Op(KoBO_AND).Long(kN, 3, kEq).Long(kN, 3, kEq); }, isCondMask(kEq)},
      {"n <= 4 and n < 4", [](Q& q) { q.Op(KoBO_AND).Long(kN, 4, kAtMost).Long(kN, 4, kLess); }, isCondMask(kLess)},
      {"n >= 2 and n > 7", [](Q& q) { q.Op(KoBO_AND).Long(kN, 2, kAtLeast).Long(kN, 7, kGreater); },
       isPair(KoQN_AND)},
      {"n > 5 or n < 3", [](Q& q) { q.Op(KoBO_OR).Long(kN, 5, kGreater).Long(kN, 3, kLess); }, isPair(KoQN_OR)},
      {"n = 3 or n = 4", [](Q& q) { q.Op(KoBO_OR).Long(kN, 3, kEq).Long(kN, 4, kEq); }, isPair(KoQN_OR)},
      {"n = 3 xor n = 4", [](Q& q) { q.Op(KoBO_XOR).Long(kN, 3, kEq).Long(kN, 4, kEq); }, isPair(KoQN_XOR)},
      {"n = 3 and u = 4", [](Q& q) { q.Op(KoBO_AND).Long(kN, 3, kEq).Long(kU, 4, kEq); }, isPair(KoQN_AND)},
      // A wildcard text holds values on both sides of the other value.
      {"t = 'ab*' and t = 'abc'", [](Q& q) { q.Op(KoBO_AND).Text("ab*", kEq).Text("abc", kEq); }, isPair(KoQN_AND)},
      {"t = 'b?d' and t = 'bcd'", [](Q& q) { q.Op(KoBO_AND).Text("bcd", kEq).Text("b?d", kEq); }, isPair(KoQN_AND)},
      {"t = 'ab' and t = 'abc'", [](Q& q) { q.Op(KoBO_AND).Text("ab", kEq).Text("abc", kEq); }, isType(KoQN_FALSE)},
      // A date with an open part matches dates on both sides of another date.
      {"d = 2001-?-1 and d = 2001-5-1",
       [](Q& q) { q.Op(KoBO_AND).Date(KoDate(2001, -1, 1), kEq).Date(KoDate(2001, 5, 1), kEq); }, isPair(KoQN_AND)},
      {"not (at least one tag = 3) and at least one tag = 3",
       [](Q& q) { q.Op(KoBO_AND).Op(KoBO_NOT).Long(kTags, 3, kEq, 1, kAtLeast).Long(kTags, 3, kEq, 1, kAtLeast); },
       isPair(KoQN_AND)},
      {"n = 3 and true", [](Q& q) { q.Op(KoBO_AND).Long(kN, 3, kEq).Const(true); }, isCondMask(kEq)},
      {"n = 3 or false", [](Q& q) { q.Op(KoBO_OR).Long(kN, 3, kEq).Const(false); }, isCondMask(kEq)},
      {"n = 3 and false", [](Q& q) { q.Op(KoBO_AND).Long(kN, 3, kEq).Const(false); }, isType(KoQN_FALSE)},
      {"n = 3 or true", [](Q& q) { q.Op(KoBO_OR).Long(kN, 3, kEq).Const(true); }, isType(KoQN_TRUE)},
      // The constant of an always-true condition goes, and the index of the other stays usable.
      {"n any and n = 3", [](Q& q) { q.Op(KoBO_AND).Long(kN, 1, KoCO_ANY).Long(kN, 3, kEq); },
       [](KoQTree* t) {
         ASSERT_NE(nullptr, Cond(t));
         EXPECT_NE(0, t->indexUsable);
       }},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Q q;
    c.write(q);
    KoQTree* tree = q.Compile();
    ASSERT_NE(nullptr, tree);
    {
      KoQueryOptimizer opt(&Base(), nullptr);
      ASSERT_EQ(0, opt.Prepare(tree));
      ASSERT_NE(nullptr, tree);
      EXPECT_EQ(nullptr, tree->parent);
      c.check(tree);
    }
    delete tree;
  }
}

// The key ranges a merge leaves: one condition with both bounds, or the first of a range pair
// carrying the whole range and owned by the AND.
TEST_F(Optimizer, MergedConditionsCarryTheWholeRange) {
  {
    Q q;
    q.Op(KoBO_AND).Long(kN, 4, kAtMost).Long(kN, 4, kAtLeast);
    KoQTree* tree = q.Compile();
    KoQueryOptimizer opt(&Base(), nullptr);
    ASSERT_EQ(0, opt.Prepare(tree));
    KoQTreeCond* c = Cond(tree);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(KeyOf(qfolder::kLongType, int32_t{4}), Bytes(c->range.lowerKey, c->range.lowerLength));
    EXPECT_EQ(KeyOf(qfolder::kLongType, int32_t{4}), Bytes(c->range.upperKey, c->range.upperLength));
    EXPECT_EQ(tree, c->range.owner);
    EXPECT_NE(0, c->indexUsable);
    delete tree;
  }
  for (bool smallerFirst : {true, false}) {
    SCOPED_TRACE(smallerFirst ? "n > 1 and n < 9" : "n < 9 and n > 1");
    Q q;
    q.Op(KoBO_AND);
    if (smallerFirst) {
      q.Long(kN, 1, kGreater).Long(kN, 9, kLess);
    } else {
      q.Long(kN, 9, kLess).Long(kN, 1, kGreater);
    }
    KoQTree* tree = q.Compile();
    KoQueryOptimizer opt(&Base(), nullptr);
    ASSERT_EQ(0, opt.Prepare(tree));
    KoQTreeBool* b = Bool(tree);
    ASSERT_NE(nullptr, b);
    KoQTreeCond* first = Cond(b->First());
    KoQTreeCond* second = Cond(b->Second());
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(KeyOf(qfolder::kLongType, int32_t{1}), Bytes(first->range.lowerKey, first->range.lowerLength));
    EXPECT_EQ(KeyOf(qfolder::kLongType, int32_t{9}), Bytes(first->range.upperKey, first->range.upperLength));
    EXPECT_EQ(kGreater, first->range.lowerOp);
    EXPECT_EQ(kLess, first->range.upperOp);
    EXPECT_EQ(tree, first->range.owner);
    // The bound handed over is gone from the giver, which keeps its own.
    EXPECT_EQ(nullptr, first->compareMask == kGreater ? second->range.upperKey : second->range.lowerKey);
    EXPECT_EQ(b->First()->cost, b->cost);
    delete tree;
  }
}

// Groups of the compound (k, d): formed from the conditions of one conjunction, never across
// an OR, never for not-equal, and not when the simple index serves as many conditions.
TEST_F(Optimizer, CompoundIndexGroupsTheConditionsOfAConjunction) {
  const KoDate day(2001, 5, 1);
  {
    Q q;
    q.Op(KoBO_AND).Op(KoBO_AND).Date(day, kEq).Long(kU, 3, kGreater).Short(kK, 4, kEq);
    KoQTree* tree = q.Compile();
    KoQueryOptimizer opt(&Base(), nullptr);
    ASSERT_EQ(0, opt.Prepare(tree));
    // u > 3 stays beside the group that took k and d.
    KoQTreeBool* b = Bool(tree);
    ASSERT_NE(nullptr, b);
    KoQTree* g = b->First()->GetQTreeType() == KoQN_GROUP ? b->First() : b->Second();
    ASSERT_EQ(KoQN_GROUP, g->GetQTreeType());
    auto* group = static_cast<KoQTreeGroup*>(g);
    ASSERT_EQ(2u, group->Children().size());
    KoQTreeCond* k = Cond(group->Children()[0].get());
    KoQTreeCond* d = Cond(group->Children()[1].get());
    ASSERT_NE(nullptr, k);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(kK, k->memberPosition);
    EXPECT_EQ(0, k->keyPosition);
    EXPECT_EQ(1, d->keyPosition);
    EXPECT_NE(0, k->keyAdvance);
    EXPECT_EQ(0, d->keyAdvance);
    ASSERT_NE(nullptr, k->index);
    EXPECT_NE(nullptr, k->index->parent);
    EXPECT_NE(nullptr, k->index->parent->AsCompound());
    EXPECT_EQ(k->index->parent, d->index->parent);
    EXPECT_EQ(group, k->range.owner);
    std::vector<uint8_t> key = KeyOf(qfolder::kShortType, int16_t{4});
    const std::vector<uint8_t> dayKey = KeyOf(qfolder::kDateType, day);
    key.insert(key.end(), dayKey.begin(), dayKey.end());
    EXPECT_EQ(key, Bytes(k->range.lowerKey, k->range.lowerLength));
    EXPECT_EQ(key, Bytes(k->range.upperKey, k->range.upperLength));
    EXPECT_EQ(kAtLeast, k->range.lowerOp);
    EXPECT_EQ(kAtMost, k->range.upperOp);
    EXPECT_EQ(nullptr, g->parent != nullptr && g->parent != tree ? g : nullptr);
    delete tree;
  }
  {
    // k's upper bound is open: the upper key closes before d and only the lower key has both.
    Q q;
    q.Op(KoBO_AND).Short(kK, 4, kAtLeast).Date(day, kAtLeast);
    KoQTree* tree = q.Compile();
    KoQueryOptimizer opt(&Base(), nullptr);
    ASSERT_EQ(0, opt.Prepare(tree));
    ASSERT_EQ(KoQN_GROUP, tree->GetQTreeType());
    auto* group = static_cast<KoQTreeGroup*>(tree);
    KoQTreeCond* k = Cond(group->Children()[0].get());
    ASSERT_NE(nullptr, k);
    std::vector<uint8_t> key = KeyOf(qfolder::kShortType, int16_t{4});
    const std::vector<uint8_t> dayKey = KeyOf(qfolder::kDateType, day);
    key.insert(key.end(), dayKey.begin(), dayKey.end());
    EXPECT_EQ(key, Bytes(k->range.lowerKey, k->range.lowerLength));
    EXPECT_EQ(nullptr, k->range.upperKey);
    delete tree;
  }
  const ShapeCase none[] = {
      {"k = 4 or d = day", [&](Q& q) { q.Op(KoBO_OR).Short(kK, 4, kEq).Date(day, kEq); }, nullptr},
      {"k != 4 and d = day", [&](Q& q) { q.Op(KoBO_AND).Short(kK, 4, kNotEqual).Date(day, kEq); }, nullptr},
      {"k = 4 and n = 7", [&](Q& q) { q.Op(KoBO_AND).Short(kK, 4, kEq).Long(kN, 7, kEq); }, nullptr},
      {"k = 4 and (d = day or n = 1)",
       [&](Q& q) { q.Op(KoBO_AND).Short(kK, 4, kEq).Op(KoBO_OR).Date(day, kEq).Long(kN, 1, kEq); }, nullptr},
      {"k = 4 and not d = day", [&](Q& q) { q.Op(KoBO_AND).Short(kK, 4, kEq).Op(KoBO_NOT).Date(day, kEq); }, nullptr},
  };
  for (const ShapeCase& c : none) {
    SCOPED_TRACE(c.what);
    Q q;
    c.write(q);
    KoQTree* tree = q.Compile();
    KoQueryOptimizer opt(&Base(), nullptr);
    ASSERT_EQ(0, opt.Prepare(tree));
    EXPECT_FALSE(HoldsGroup(tree));
    delete tree;
  }
}

// Sort members on the two sides of an OR share one slot when they agree on member, type and
// order; otherwise the query is refused.
TEST_F(Optimizer, SortMembersPairAcrossOrBranches) {
  struct Case {
    const char* what;
    std::function<void(Q&)> write;
    int status;
    uint16_t count;
  } cases[] = {
      {"(n = 1 sort n) or (n = 2 sort n)",
       [](Q& q) {
         q.Op(KoBO_OR).Op(KoBO_AND).Long(kN, 1, kEq).Sort(kN, qfolder::kLongType);
         q.Op(KoBO_AND).Long(kN, 2, kEq).Sort(kN, qfolder::kLongType);
       },
       0, 1},
      {"(n = 1 sort n asc) or (n = 2 sort n desc)",
       [](Q& q) {
         q.Op(KoBO_OR).Op(KoBO_AND).Long(kN, 1, kEq).Sort(kN, qfolder::kLongType);
         q.Op(KoBO_AND).Long(kN, 2, kEq).Sort(kN, qfolder::kLongType, KoSO_DESCENDING);
       },
       kSortPairsFail, 2},
      {"(n = 1 sort n) or (n = 2 sort u)",
       [](Q& q) {
         q.Op(KoBO_OR).Op(KoBO_AND).Long(kN, 1, kEq).Sort(kN, qfolder::kLongType);
         q.Op(KoBO_AND).Long(kN, 2, kEq).Sort(kU, qfolder::kLongType);
       },
       kSortPairsFail, 2},
      {"(sort n, sort k) or (sort n, sort k)",
       [](Q& q) {
         q.Op(KoBO_OR).Op(KoBO_AND).Op(KoBO_AND).Long(kN, 1, kEq).Sort(kN, qfolder::kLongType).Sort(kK, qfolder::kShortType);
         q.Op(KoBO_AND).Op(KoBO_AND).Long(kN, 2, kEq).Sort(kN, qfolder::kLongType).Sort(kK, qfolder::kShortType);
       },
       0, 2},
      {"((sort n) or (sort n)) or ((sort n) or (sort n))",
       [](Q& q) {
         q.Op(KoBO_OR);
         for (int side = 0; side < 2; ++side) {
           q.Op(KoBO_OR);
           for (int32_t v = 0; v < 2; ++v) q.Op(KoBO_AND).Long(kN, side * 2 + v, kEq).Sort(kN, qfolder::kLongType);
         }
       },
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Q q;
    c.write(q);
    uint16_t sorts = 0;
    int rc = 0;
    KoQTree* tree = q.Compile(sorts, rc);
    ASSERT_EQ(kSortUnderOr, rc);
    ASSERT_NE(nullptr, tree);
    KoQueryOptimizer opt(&Base(), nullptr);
    EXPECT_EQ(c.status, opt.MergeSortSlots(tree, sorts));
    EXPECT_EQ(c.count, sorts);
    // Every sort leaf names a slot below the count, and the leaves of one member share it.
    std::vector<int> slotOf(qfolder::kRowMembers, -1);
    std::function<void(KoQTree*)> walk = [&](KoQTree* n) {
      if (KoQTreeBool* b = Bool(n)) {
        walk(b->First());
        walk(b->Second());
        return;
      }
      if (n->GetQTreeType() != KoQN_SORT) return;
      auto* s = static_cast<KoQTreeSort*>(n);
      EXPECT_LT(s->sortSlot, sorts);
      if (c.status == 0) {
        if (slotOf[s->memberPosition] < 0) slotOf[s->memberPosition] = s->sortSlot;
        EXPECT_EQ(slotOf[s->memberPosition], s->sortSlot);
      }
    };
    walk(tree);
    delete tree;
  }
}

// ---- the model: optimised trees select what the plain trees select ----

struct Generated {
  std::mt19937 rng;
  explicit Generated(uint32_t seed) : rng(seed) {}
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  static constexpr const char* kTexts[] = {"", "a", "ab", "abc", "abd", "b", "bcd"};
  static constexpr const char* kPatterns[] = {"a", "ab", "abc", "b", "ab*", "a?c", "*", "b*d", "abd"};

  KoDate Day(bool open) {
    const auto y = static_cast<int16_t>(2000 + Below(3));
    const auto m = static_cast<int8_t>(1 + Below(3));
    const auto d = static_cast<int8_t>(1 + Below(2));
    if (!open) return KoDate(y, m, d);
    switch (Below(4)) {
      case 0: return KoDate(-1, m, d);
      case 1: return KoDate(y, -1, d);
      case 2: return KoDate(y, m, -1);
      default: return KoDate(y, m, d);
    }
  }

  // The members of one query: two of n, k, t, d and tags, so that conditions on one member
  // meet under the same AND often; a third of the queries use k and d, the compound's members.
  int members[2] = {0, 1};
  void PickMembers() {
    const bool compound = Below(3) == 0;
    members[0] = compound ? 1 : Below(5);
    members[1] = compound ? 3 : Below(5);
  }

  uint8_t Mask() {
    static constexpr uint8_t kMasks[] = {kEq, kLess, kGreater, kAtMost, kAtLeast, kEq, kNotEqual, KoCO_ANY, 0};
    return kMasks[Below(9)];
  }

  void Leaf(Q& q) {
    const uint8_t mask = Mask();
    switch (members[Below(2)]) {
      case 0: q.Long(kN, Below(6), mask); break;
      case 1: q.Short(kK, static_cast<int16_t>(Below(6)), mask); break;
      case 2: q.Text(kPatterns[Below(9)], mask); break;
      case 3: q.Date(Day(true), mask); break;
      default: q.Long(kTags, Below(6), mask); break;
    }
  }

  // Conjunctions of several conditions on the same few members, under OR, XOR, NOT and
  // constants now and then.
  void Node(Q& q, int depth) {
    const int pick = depth == 0 ? 9 : Below(11);
    if (pick >= 9) {
      Leaf(q);
    } else if (pick == 8) {
      q.Const(Below(2) == 0);
    } else if (pick == 7) {
      q.Op(KoBO_NOT);
      Node(q, depth - 1);
    } else {
      q.Op(pick < 5 ? KoBO_AND : pick < 6 ? KoBO_OR : KoBO_XOR);
      Node(q, depth - 1);
      Node(q, depth - 1);
    }
  }

  void Fill(qfolder::Item& row) {
    row.n = Below(6);
    row.k = static_cast<int16_t>(Below(6));
    row.t = kTexts[Below(7)];
    row.d = Day(false);
    row.tags.values.clear();
    for (int i = Below(3); i > 0; --i) row.tags.values.push_back(Below(6));
  }
};

constexpr int kModelRows = 60;
constexpr int kModelQueries = 600;
constexpr int kModelDepth = 3;
constexpr uint32_t kModelSeed = 20261228;

// Random predicates over n, k, t (with wildcards), d (with open parts) and the set tags: the tree
// prepared without the optimiser, the tree prepared and optimised for objects in memory, and the
// tree prepared with index choice and optimised for stored objects select the same rows, in
// memory and from their records.
TEST_F(Optimizer, OptimisedTreesSelectWhatPlainTreesSelect) {
  const uint16_t magic = GetKoMagic();
  SetKoMagic(1);
  Generated gen(kModelSeed);
  KoMetaPersClass* cls = gFolder->item->AsMetaPersClass();
  ASSERT_NE(nullptr, cls);
  std::vector<std::unique_ptr<qfolder::Item>> rows;
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < kModelRows; ++i) {
    rows.push_back(std::make_unique<qfolder::Item>());
    gen.Fill(*rows.back());
    records.push_back(qtest::Record(cls, *rows.back()));
  }
  int folded = 0;
  int grouped = 0;
  for (int round = 0; round < kModelQueries; ++round) {
    const uint32_t seed = gen.rng();
    const auto compile = [&]() {
      Generated g(seed);
      g.PickMembers();
      Q q;
      g.Node(q, kModelDepth);
      return std::unique_ptr<KoQTree>(q.Compile());
    };
    std::unique_ptr<KoQTree> plain = compile();
    ASSERT_TRUE(plain);
    short batches = 0;
    ASSERT_EQ(0, plain->Prepare(&Base(), KoQPREP_MEMORY, nullptr, &batches));
    KoQueryOptimizer memOpt(&Base(), nullptr);
    KoQTree* mem = compile().release();
    short memBatches = 0;
    ASSERT_EQ(0, memOpt.PrepareInMemory(mem, &memBatches));
    KoQueryOptimizer storedOpt(&Base(), nullptr);
    KoQTree* stored = compile().release();
    ASSERT_EQ(0, storedOpt.Prepare(stored));
    std::unique_ptr<KoQTree> ownMem(mem), ownStored(stored);
    if (storedOpt.GetNumRetired() != 0) ++folded;
    if (HoldsGroup(stored)) ++grouped;
    for (int i = 0; i < kModelRows; ++i) {
      int plainStatus = 0, memStatus = 0, storedStatus = 0;
      const short want = qtest::MatchObject(gFolder->item, plain.get(), rows[size_t(i)].get(), plainStatus);
      const short inMemory = qtest::MatchObject(gFolder->item, mem, rows[size_t(i)].get(), memStatus);
      const short fromRecord = qtest::MatchRecord(cls, stored, records[size_t(i)], storedStatus);
      ASSERT_EQ(want, inMemory) << "query " << round << " row " << i << " status " << memStatus;
      ASSERT_EQ(want, fromRecord) << "query " << round << " row " << i << " status " << storedStatus;
      if (plainStatus >= 0) {
        EXPECT_GE(memStatus, 0);
        EXPECT_GE(storedStatus, 0);
      }
    }
  }
  // The predicates reach the rewrites at all.
  EXPECT_GT(folded, kModelQueries / 10);
  EXPECT_GT(grouped, kModelQueries / 20);
  SetKoMagic(magic);
}

}  // namespace

namespace {

constexpr uint16_t kS = 0;
constexpr uint16_t kName = 2;

// The sample class C in memory with its index on s, the compound (s, l, name) and, when asked,
// the compound (s, name); no store, so ranges are given by hand as preparation fills them.
struct CompoundClass {
  explicit CompoundClass(bool withShortCompound) {
    AddCompound("CSLName", {{"s", &sl}, {"l", &ll}, {"name", &nameL}});
    if (withShortCompound) AddCompound("CSName", {{"s", &s2}, {"name", &name2}});
    c = sample.Prepared(kSampleC);
  }

  struct Part {
    const char* member;
    KoIdxMemberEntry* entry;
  };
  void AddCompound(const char* name, std::initializer_list<Part> parts) {
    compounds.push_back(std::make_unique<KoIdxCompoundEntry>());
    for (const Part& p : parts) {
      p.entry->membername = p.member;
      if (KoString(p.member) == KoString("name")) p.entry->SetSignificance(kNameSignificance);
      compounds.back()->Append(p.entry);
    }
    idx.push_back(std::make_unique<KoIdxDesc>());
    idx.back()->linkname = "C";
    idx.back()->indexname = name;
    idx.back()->AppendIdxEntry(compounds.back().get());
    descs.push_back(std::make_unique<KoIndexDesc>());
    descs.back()->indexname = name;
    descs.back()->desc = idx.back().get();
    sample.c->AppendIdxDesc(descs.back().get());
  }

  static constexpr int16_t kNameSignificance = 6;
  KoIdxMemberEntry sl, ll, nameL, s2, name2;
  std::vector<std::unique_ptr<KoIdxCompoundEntry>> compounds;
  std::vector<std::unique_ptr<KoIdxDesc>> idx;
  std::vector<std::unique_ptr<KoIndexDesc>> descs;
  SampleDict sample;
  KoMetaPersClass* c = nullptr;
};

// The bounds preparation gives a condition of one value and mask.
void GiveRange(KoQTree* n, const std::vector<uint8_t>& key, uint8_t mask) {
  auto* cond = static_cast<KoQTreeCond*>(n);
  if ((mask & KoCO_GREATER) == 0) {
    cond->range.upperKey = KoIdxBounds::CopyKey(key.data(), uint32_t(key.size()));
    cond->range.upperLength = uint32_t(key.size());
  }
  if ((mask & KoCO_LESS) == 0) {
    cond->range.lowerKey = KoIdxBounds::CopyKey(key.data(), uint32_t(key.size()));
    cond->range.lowerLength = uint32_t(key.size());
  }
}

void EachCond(KoQTree* n, const std::function<void(KoQTreeCond*)>& f) {
  if (KoQTreeBool* b = Bool(n)) {
    EachCond(b->First(), f);
    EachCond(b->Second(), f);
  } else if (KoQTreeCond* c = Cond(n)) {
    f(c);
  }
}

// s = 1 and name = 'x' on (s, l, name) and (s, name): both serve two conditions, (s, name)
// leaves none unmatched and is used. Without it, (s, l, name) holds s, a placeholder for l, and
// name, and its lower key is s's value alone, since the placeholder has no bound.
TEST(Compounds, FewestUnmatchedComponentsAndPlaceholders) {
  for (bool withShortCompound : {true, false}) {
    SCOPED_TRACE(withShortCompound ? "(s, l, name) and (s, name)" : "(s, l, name)");
    CompoundClass cc(withShortCompound);
    ASSERT_NE(nullptr, cc.c);
    KoClassId cls = cc.c->descid;
    KoGenQuery q(cls, KoQT_PREFIX, 0);
    int16_t one = 1;
    KoString x("x");
    ASSERT_EQ(0, q.SetBoolOp(KoBO_AND));
    ASSERT_EQ(0, q.PutMember(cls, kS, 1, 1, &one, kEq, 1, 0));
    ASSERT_EQ(0, q.PutMember(cls, kName, 11, 1, &x, kEq, 1, 0));
    uint16_t sorts = 0;
    KoQTree* tree = nullptr;
    ASSERT_EQ(0, q.Compile(cc.c, sorts, tree));
    ASSERT_NE(nullptr, tree);
    std::unique_ptr<KoQTree> owned(tree);
    const std::vector<uint8_t> sKey = KeyOf(1, one);
    const std::vector<uint8_t> nameKey = KeyOf(11, x);
    EachCond(tree, [&](KoQTreeCond* cond) { GiveRange(cond, cond->memberPosition == kS ? sKey : nameKey, kEq); });
    KoQueryOptimizer opt(nullptr, nullptr);
    (void)owned.release();
    const int rc = opt.ChooseIndexes(tree);
    owned.reset(tree);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(KoQN_GROUP, tree->GetQTreeType());
    EXPECT_EQ(nullptr, tree->parent);
    auto* group = static_cast<KoQTreeGroup*>(tree);
    const auto& kids = group->Children();
    ASSERT_EQ(withShortCompound ? 2u : 3u, kids.size());
    KoQTreeCond* s = Cond(kids.front().get());
    KoQTreeCond* name = Cond(kids.back().get());
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(kS, s->memberPosition);
    EXPECT_EQ(kName, name->memberPosition);
    EXPECT_EQ(withShortCompound ? 1 : 2, name->keyPosition);
    EXPECT_NE(0, s->keyAdvance);
    EXPECT_EQ(0, name->keyAdvance);
    if (withShortCompound) {
      std::vector<uint8_t> key = sKey;
      key.insert(key.end(), nameKey.begin(), nameKey.end());
      EXPECT_EQ(key, Bytes(s->range.lowerKey, s->range.lowerLength));
      EXPECT_EQ(key, Bytes(s->range.upperKey, s->range.upperLength));
    } else {
      ASSERT_EQ(KoQN_KEY, kids[1]->GetQTreeType());
      auto* placeholder = static_cast<KoQTreeKey*>(kids[1].get());
      EXPECT_EQ(1, placeholder->keyPosition);
      EXPECT_EQ(4, placeholder->segmentLength);
      EXPECT_EQ(2, placeholder->segmentType);
      EXPECT_NE(0, placeholder->keyAdvance);
      EXPECT_EQ(sKey, Bytes(s->range.lowerKey, s->range.lowerLength));
      EXPECT_EQ(sKey, Bytes(s->range.upperKey, s->range.upperLength));
    }
    EXPECT_EQ(KoOP_LESS_EQUAL, s->range.upperOp);
    // The AND that held the two conditions was retired, not deleted.
    EXPECT_EQ(1, opt.GetNumRetired());
  }
}

}  // namespace

namespace {

constexpr uint16_t kX = 130;
constexpr uint16_t kP = 131;
constexpr uint16_t kXs = 0;
constexpr uint16_t kXp = 1;
constexpr uint16_t kPa = 0;
constexpr uint16_t kPt = 1;

KoTypeMember* TypeMember(const char* name, KoTypeId type) {
  auto* m = new KoTypeMember();
  m->membername = name;
  m->typeId = type;
  m->accmeth = KoACC_EMBEDDED;
  return m;
}

// A class X (a short s and an embedded value p of the class P with a short a and a text t) with
// compounds over s and p: sub-queries on p are served through class parts.
enum class Compounds { kPaS, kSPt, kSPtThenSPa };
struct EmbeddedClass : kolutest::IndexEntries {
  explicit EmbeddedClass(Compounds which) {
    p = new KoMetaNonPersClass();
    p->descid = KoClassId(kP, 0);
    p->typeName = "P";
    p->Assign(&dict);
    p->AppendMember(TypeMember("a", 1));
    p->AppendMember(TypeMember("t", 11));
    x = new KoMetaPersClass();
    x->descid = KoClassId(kX, 0);
    x->typeName = "X";
    x->Assign(&dict);
    indexed = x;
    x->AppendMember(TypeMember("s", 1));
    auto* pm = new KoNonPersClassMember();
    pm->membername = "p";
    pm->linkname = "P";
    pm->accmeth = KoACC_EMBEDDED;
    x->AppendMember(pm);
    if (which == Compounds::kPaS) {
      KoIdxCompoundEntry* compound = Compound();
      compound->Append(Through("p", Member("a")));
      compound->Append(Member("s"));
      Index("XPaS", compound);
    } else {
      KoIdxCompoundEntry* compound = Compound();
      compound->Append(Member("s"));
      compound->Append(Through("p", Member("t", kTextSignificance)));
      Index("XSPt", compound);
    }
    if (which == Compounds::kSPtThenSPa) {
      KoIdxCompoundEntry* compound = Compound();
      compound->Append(Member("s"));
      compound->Append(Through("p", Member("a")));
      Index("XSPa", compound);
    }
    dict.AddClass(p);
    dict.AddClass(x);
    KoMetaType* t = nullptr;
    EXPECT_EQ(0, dict.Get(&t, uint32_t(kX)));
  }

  static constexpr int16_t kTextSignificance = 4;
  KoClassDict dict;
  KoMetaNonPersClass* p = nullptr;
  KoMetaPersClass* x = nullptr;
};

// A sub-query on the embedded p starts a group when a class part over p is the compound's first
// component, and joins one at the class part's position otherwise; the condition inside takes
// the value part and the sub-query's key position. A class part counts for a sub-query only
// when its chain serves the sub-query's condition: of (s, p.t) and (s, p.a), p.a = 5 takes the
// second.
TEST(EmbeddedCompounds, SubQueriesAreKeyedThroughClassParts) {
  const struct {
    const char* what;
    Compounds which;
    bool subQueryFirst;
    bool onT;
  } cases[] = {
      {"p.a = 5 and s = 2 on (p.a, s)", Compounds::kPaS, true, false},
      {"s = 2 and p.t = 'xy' on (s, p.t)", Compounds::kSPt, false, true},
      {"s = 2 and p.a = 5 on (s, p.t) and (s, p.a)", Compounds::kSPtThenSPa, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool subQueryFirst = c.subQueryFirst;
    EmbeddedClass ec(c.which);
    KoClassId xId = ec.x->descid;
    KoClassId pId = ec.p->descid;
    KoGenQuery sub(pId, KoQT_PREFIX, 0);
    int16_t five = 5;
    KoString xy("xy");
    if (c.onT) {
      ASSERT_EQ(0, sub.PutMember(pId, kPt, 11, 1, &xy, kEq, 1, 0));
    } else {
      ASSERT_EQ(0, sub.PutMember(pId, kPa, 1, 1, &five, kEq, 1, 0));
    }
    KoGenQuery q(xId, KoQT_PREFIX, 0);
    int16_t two = 2;
    ASSERT_EQ(0, q.SetBoolOp(KoBO_AND));
    ASSERT_EQ(0, q.PutSubQuery(xId, kXp, &sub, 1, 0, &pId));
    ASSERT_EQ(0, q.PutMember(xId, kXs, 1, 1, &two, kEq, 1, 0));
    uint16_t sorts = 0;
    KoQTree* tree = nullptr;
    ASSERT_EQ(0, q.Compile(ec.x, sorts, tree));
    ASSERT_NE(nullptr, tree);
    KoQueryOptimizer opt(nullptr, nullptr);
    const int rc = opt.ChooseIndexes(tree);
    std::unique_ptr<KoQTree> owned(tree);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(KoQN_GROUP, tree->GetQTreeType());
    const auto& kids = static_cast<KoQTreeGroup*>(tree)->Children();
    ASSERT_EQ(2u, kids.size());
    KoQTree* subNode = kids[subQueryFirst ? 0 : 1].get();
    KoQTree* s = kids[subQueryFirst ? 1 : 0].get();
    ASSERT_EQ(KoQN_SUBQUERY, subNode->GetQTreeType());
    ASSERT_NE(nullptr, Cond(s));
    const int16_t subPosition = subQueryFirst ? 0 : 1;
    EXPECT_EQ(subPosition, subNode->keyPosition);
    EXPECT_EQ(1 - subPosition, s->keyPosition);
    KoQTreeCond* inner = Cond(static_cast<KoQTreeSubQuery*>(subNode)->SubTree());
    ASSERT_NE(nullptr, inner);
    EXPECT_EQ(subPosition, inner->keyPosition);
    ASSERT_NE(nullptr, inner->index);
    EXPECT_EQ(inner->memberId, inner->index->GetMember()->GetObjId());
    ASSERT_NE(nullptr, inner->index->parent);
    EXPECT_NE(nullptr, inner->index->parent->AsClassPart());
    // The first position moves the key on, through the sub-query into its condition.
    EXPECT_NE(0, kids[0]->keyAdvance);
    if (subQueryFirst) {
      EXPECT_NE(0, inner->keyAdvance);
    }
    EXPECT_EQ(0, kids[1]->keyAdvance);
  }
}

}  // namespace
