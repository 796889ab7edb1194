// Queries over objects in memory: filtering in place and into result sets (order kept, old
// elements kept, nothing touched when the query cannot run), sorting (objects not yet stored
// take a reference), and sub-queries over lazy references that the batch decides, alone, under
// OR and negated, with deleted targets passed over.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "dict/kosysclasses.h"
#include "dict/kosysregister.h"
#include "kocore/kobase.h"
#include "kocore/koqueryresultset.h"
#include "kotypes/komagic.h"
#include "query/storedsample.h"

namespace {

using kolutest::SampleDatabase;
using storedq::Query;

// The number under which sub-queries address the lazy member of the sample class.
constexpr uint16_t kLazy = 4;
// Divisible by 3, 4 and 8, so the remainders used for s and for the choice of target are spread
// evenly. With 8 targets, each is named by 3 objects.
constexpr int kObjects = 24;

// The values an object is made from. Expected results are computed from shapes, so they do not
// depend on the sets under test.
struct Shape {
  int16_t s;
  int32_t l;
};

// Tests build sets over objects in memory, run a query, and compare the l values left in each set
// with those a plain C++ predicate selects. The fixture keeps the sets and the hand-made objects
// until the end of the test, so the references the helpers return stay usable.
class ObjectSetQuery : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, db.Open(1)); }
  void TearDown() override {
    // Sets are emptied while the objects they point to still exist. Only then are the loose
    // objects forgotten.
    for (auto& set : sets) set->Clear();
    for (KoObject* object : loose) object->Forget();
  }

  KoQueryResultSet& NewSet() {
    const KoClassId cls = db.ClassOf(kSampleC);
    // Each set is held by its own pointer, so a reference returned earlier stays valid when the
    // vector grows. Tests rely on this when they hold a source and two result sets at once.
    sets.push_back(std::make_unique<KoQueryResultSet>(cls, cls, KoAM_POINTER, KoST_LSET, &db.Base(), 0));
    return *sets.back();
  }
  // A set of objects in memory, one per shape, in that order; each object's l identifies it.
  KoQueryResultSet& Filled(const std::vector<Shape>& shapes) {
    KoQueryResultSet& set = NewSet();
    for (const Shape& shape : shapes) {
      SampleC& object = db.Make<SampleC>(shape.s, shape.l, "x");
      EXPECT_EQ(0, set.Append(&object, 0));
    }
    return set;
  }
  // Returns the l values in set order, so one comparison checks both content and order. Each
  // object obtained with Get is given back with Unget, after l has been read. A null object ends
  // the walk, because the cast below needs a real SampleC.
  static std::vector<int32_t> Longs(KoObjectSet& set) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < set.GetNum(); ++i) {
      KoObject* object = nullptr;
      EXPECT_EQ(0, set.Get(object, i, KoSM_START));
      if (object == nullptr) break;
      out.push_back(static_cast<SampleC*>(object)->l);
      set.Unget(object, nullptr, nullptr);
    }
    return out;
  }

  // Declared before the sets, so it is destroyed after them.
  SampleDatabase db;
  std::vector<std::unique_ptr<KoQueryResultSet>> sets;
  // Objects made with plain new, outside db.Make. TearDown has to forget them.
  std::vector<KoObject*> loose;
};

// s cycles through 0, 1, 2 and l runs from 100 to 123, so l is unique and rises with the position.
std::vector<Shape> Shapes() {
  std::vector<Shape> out;
  for (int i = 0; i < kObjects; ++i) out.push_back({static_cast<int16_t>(i % 3), static_cast<int32_t>(100 + i)});
  return out;
}

// One predicate in two forms: write puts it into a query, holds decides it in C++. Both must say
// the same thing, or the comparison means nothing.
struct FilterCase {
  const char* what;
  std::function<void(Query&)> write;
  std::function<bool(const Shape&)> holds;
};

// The conditions overlap so that a wrong operator shows. For "s == 1 or l > 118", eight shapes
// have s 1 and five have l above 118, with 119 and 122 in both, so 11 remain. The negated case
// drops only 100, 103, 106, 109 and 112.
std::vector<FilterCase> FilterCases() {
  return {
      {"l < 110", [](Query& q) { q.Long(110, KoCO_LESS); }, [](const Shape& s) { return s.l < 110; }},
      {"s == 1 or l > 118",
       [](Query& q) { q.Op(KoBO_OR).Short(1, KoCO_EQUAL).Long(118, KoCO_GREATER); },
       [](const Shape& s) { return s.s == 1 || s.l > 118; }},
      {"s == 2 xor l >= 112",
       [](Query& q) { q.Op(KoBO_XOR).Short(2, KoCO_EQUAL).Long(112, KoCO_GREATER | KoCO_EQUAL); },
       [](const Shape& s) { return (s.s == 2) != (s.l >= 112); }},
      {"not (s == 0 and l < 115)",
       [](Query& q) { q.Op(KoBO_NAND).Short(0, KoCO_EQUAL).Long(115, KoCO_LESS); },
       [](const Shape& s) { return !(s.s == 0 && s.l < 115); }},
      {"nothing", [](Query& q) { q.Long(0, KoCO_LESS); }, [](const Shape&) { return false; }},
  };
}

// Walks the shapes in their given order, so the result also states the order the set must keep.
std::vector<int32_t> Expected(const std::vector<Shape>& shapes, const std::function<bool(const Shape&)>& holds) {
  std::vector<int32_t> out;
  for (const Shape& s : shapes)
    if (holds(s)) out.push_back(s.l);
  return out;
}

TEST_F(ObjectSetQuery, FilteringInPlaceKeepsTheOrderOfTheMatches) {
  const std::vector<Shape> shapes = Shapes();
  for (const FilterCase& c : FilterCases()) {
    SCOPED_TRACE(c.what);
    // Filtering in place removes elements, so each case needs a newly filled set.
    KoQueryResultSet& set = Filled(shapes);
    Query q(db);
    c.write(q);
    // The query must leave this setting as it found it.
    const uint16_t magic = GetKoMagic();
    EXPECT_EQ(0, set.Query(&q.q, nullptr, nullptr, nullptr));
    EXPECT_EQ(magic, GetKoMagic());
    EXPECT_EQ(Expected(shapes, c.holds), Longs(set));
  }
}

TEST_F(ObjectSetQuery, ResultSetsReceiveTheMatchesAfterWhatTheyHeld) {
  const std::vector<Shape> shapes = Shapes();
  const std::vector<int32_t> all = Expected(shapes, [](const Shape&) { return true; });
  for (const FilterCase& c : FilterCases()) {
    SCOPED_TRACE(c.what);
    KoQueryResultSet& source = Filled(shapes);
    // An empty result set takes the objects directly; one that holds objects gets the matches
    // behind them, through a temporary set.
    KoQueryResultSet& empty = NewSet();
    // The old elements have l 1 and 2, outside the range 100 to 123, so they cannot be taken for
    // matches. They are not part of the source and stay even when the condition selects nothing.
    KoQueryResultSet& holding = Filled({{7, 1}, {7, 2}});
    Query q(db);
    c.write(q);
    EXPECT_EQ(0, source.Query(&q.q, &empty, nullptr, nullptr));
    EXPECT_EQ(0, source.Query(&q.q, &holding, nullptr, nullptr));
    std::vector<int32_t> want = Expected(shapes, c.holds);
    EXPECT_EQ(want, Longs(empty));
    want.insert(want.begin(), {1, 2});
    EXPECT_EQ(want, Longs(holding));
    // With a separate result set the source is only read, and must still hold all of its objects.
    EXPECT_EQ(all, Longs(source));
  }
}

TEST_F(ObjectSetQuery, AQueryThatCannotRunLeavesBothSetsAsTheyWere) {
  const std::vector<Shape> shapes = Shapes();
  const std::vector<int32_t> all = Expected(shapes, [](const Shape&) { return true; });
  KoQueryResultSet& source = Filled(shapes);
  KoQueryResultSet& result = NewSet();
  // Sort members on one side of an OR only cannot be ordered.
  Query q(db);
  q.Op(KoBO_OR);
  // In prefix order this reads as an OR whose left side is an AND of s == 1 and a sort on l, and
  // whose right side is s == 2 without a sort member.
  q.Op(KoBO_AND).Short(1, KoCO_EQUAL).SortBy(storedq::kL, storedq::kLongType, KoSO_ASCENDING);
  q.Short(2, KoCO_EQUAL);
  EXPECT_EQ(KoERR_Q_SYNTAX, source.Query(&q.q, &result, nullptr, nullptr));
  EXPECT_EQ(all, Longs(source));
  EXPECT_EQ(0, result.GetNum());
  // The in-place form is tried as well, since there the source itself would lose elements if
  // filtering began before the error was found.
  EXPECT_EQ(KoERR_Q_SYNTAX, source.Query(&q.q, nullptr, nullptr, nullptr));
  EXPECT_EQ(all, Longs(source));
}

TEST_F(ObjectSetQuery, SortMembersOrderTheResultAndUnstoredObjectsTakeAReference) {
  std::vector<Shape> shapes;
  // l repeats after 13 objects: numbers 1 and 14 both get 7. Objects with equal l look the same to
  // the comparison below, so their order among themselves is not checked.
  for (int i = 0; i < kObjects; ++i) shapes.push_back({static_cast<int16_t>(i % 4), static_cast<int32_t>((i * 7) % 13)});
  // Objects never assigned to a database: sorting needs their references.
  KoQueryResultSet& set = NewSet();
  for (const Shape& shape : shapes) {
    auto* object = new SampleC();
    object->s = shape.s;
    object->l = shape.l;
    // Recorded before the append is checked, so TearDown also reaches an object whose append
    // failed.
    loose.push_back(object);
    ASSERT_EQ(0, set.Append(object, 0));
  }
  Query q(db);
  // The sort member takes the place of the second AND operand but excludes nothing. The condition
  // s < 3 alone keeps 18 of the 24 objects.
  q.Op(KoBO_AND).Short(3, KoCO_LESS).SortBy(storedq::kL, storedq::kLongType, KoSO_DESCENDING);
  ASSERT_EQ(0, set.Query(&q.q, nullptr, nullptr, nullptr));
  std::vector<int32_t> want = Expected(shapes, [](const Shape& s) { return s.s < 3; });
  std::sort(want.begin(), want.end(), std::greater<>());
  EXPECT_EQ(want, Longs(set));
  // The set now holds only the survivors, and each must have been given an identity by the sort.
  for (int32_t i = 0; i < set.GetNum(); ++i) {
    KoObject* object = nullptr;
    ASSERT_EQ(0, set.Get(object, i, KoSM_START));
    EXPECT_NE(0, object->IsAssigned());
    EXPECT_NE(0, object->HasObjId());
    set.Unget(object, nullptr, nullptr);
  }
}

TEST_F(ObjectSetQuery, SortMembersBalancedUnderAnOrArePairedAndTheQueryRuns) {
  const std::vector<Shape> shapes = Shapes();
  KoQueryResultSet& set = Filled(shapes);
  Query q(db);
  // Both branches carry the same descending sort on l, so the result is one ordered sequence and
  // not one run per branch. It starts 123, 122, 120, 119, with s alternating between 2 and 1.
  q.Op(KoBO_OR);
  q.Op(KoBO_AND).Short(1, KoCO_EQUAL).SortBy(storedq::kL, storedq::kLongType, KoSO_DESCENDING);
  q.Op(KoBO_AND).Short(2, KoCO_EQUAL).SortBy(storedq::kL, storedq::kLongType, KoSO_DESCENDING);
  ASSERT_EQ(0, set.Query(&q.q, nullptr, nullptr, nullptr));
  std::vector<int32_t> want = Expected(shapes, [](const Shape& s) { return s.s != 0; });
  std::sort(want.begin(), want.end(), std::greater<>());
  EXPECT_EQ(want, Longs(set));
}

// Objects whose lazy member names stored objects that are not in memory.
class LazySubQuery : public ObjectSetQuery {
 protected:
  // Stores targets with l 0, 10 and so on up to 70, then deletes one. The base SetUp has to come
  // first because it opens the database.
  void SetUp() override {
    ObjectSetQuery::SetUp();
    std::vector<int32_t> targetLongs;
    for (int i = 0; i < kTargets; ++i) targetLongs.push_back(i * 10);
    targets = storedq::StoreNumbered(db, targetLongs, 5, "target");
    KoObject* doomed = nullptr;
    ASSERT_EQ(0, db.Load(targets[kDeleted], doomed));
    ASSERT_EQ(0, doomed->Delete(KoDM_OBJECT));
    // Drops the objects from memory, so the queries find their targets only as stored records.
    db.ForgetAll();
  }
  // Object i: s = i % 2, l = i, its lazy member naming target i % kTargets.
  KoQueryResultSet& Referring() {
    KoQueryResultSet& set = NewSet();
    for (int i = 0; i < kObjects; ++i) {
      SampleC& object = db.Make<SampleC>(static_cast<int16_t>(i % 2), i, "referring");
      object.lazy = KoOnDemand(targets[i % kTargets], &db.Base());
      EXPECT_EQ(0, set.Append(&object, 0));
    }
    return set;
  }
  // The target's l is at least 50 (targets 5..7), the deleted one never matching.
  static bool TargetHolds(int i) { return i % kTargets >= 5 && i % kTargets != kDeleted; }
  // Adds "lazy.l >= 50" to the query as its next operand, so in prefix order a surrounding
  // operator must already be written. The condition is put into sub before sub is attached. The
  // caller owns sub and keeps it alive until the query has run.
  void Sub(Query& q, KoGenQuery& sub) {
    int32_t bound = 50;
    ASSERT_EQ(0, sub.PutMember(q.cls, storedq::kL, storedq::kLongType, 1, &bound, KoCO_GREATER | KoCO_EQUAL, 1, 0));
    // Passed by address, so a copy is used and q.cls stays as it is.
    KoClassId subClass = q.cls;
    ASSERT_EQ(0, q.q.PutSubQuery(q.cls, kLazy, &sub, 1, 0, &subClass));
  }

  static constexpr int kTargets = 8;
  // This target has l 60 and would satisfy the condition l >= 50 if it still existed, so wrongly
  // reading it would change the result.
  static constexpr int kDeleted = 6;
  std::vector<KoRef> targets;
};

TEST_F(LazySubQuery, TheBatchDecidesAloneUnderOrAndNegated) {
  struct Case {
    const char* what;
    std::function<void(Query&, KoGenQuery&)> write;
    std::function<bool(int)> holds;
  };
  // Only targets 5 and 7 satisfy the sub-query. Alone it keeps objects 5, 7, 13, 15, 21 and 23,
  // and with l < 12 added just 5 and 7 remain.
  const std::vector<Case> cases = {
      {"lazy.l >= 50", [&](Query& q, KoGenQuery& sub) { Sub(q, sub); }, [](int i) { return TargetHolds(i); }},
      {"s == 1 or lazy.l >= 50",
       [&](Query& q, KoGenQuery& sub) {
         q.Op(KoBO_OR).Short(1, KoCO_EQUAL);
         Sub(q, sub);
       },
       [](int i) { return i % 2 == 1 || TargetHolds(i); }},
      // The negation holds where no target passes: a deleted target passes nothing.
      {"not lazy.l >= 50",
       [&](Query& q, KoGenQuery& sub) {
         q.Op(KoBO_NOT);
         Sub(q, sub);
       },
       [](int i) { return !TargetHolds(i); }},
      {"l < 12 and lazy.l >= 50",
       [&](Query& q, KoGenQuery& sub) {
         q.Op(KoBO_AND).Long(12, KoCO_LESS);
         Sub(q, sub);
       },
       [](int i) { return i < 12 && TargetHolds(i); }},
  };
  // Object 6 names the deleted target, has an even number and lies below 12, so neither s == 1 nor
  // l < 12 settles it early. The warning is therefore expected in each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KoQueryResultSet& set = Referring();
    Query q(db);
    KoGenQuery sub(q.cls, KoQT_PREFIX, 0);
    c.write(q, sub);
    // The deleted target is passed over with the warning.
    EXPECT_EQ(KoWARN_Q_NOT_STORED, set.Query(&q.q, nullptr, nullptr, nullptr));
    std::vector<int32_t> want;
    // An object's l equals its number, so the numbers can be compared with the l values directly.
    for (int i = 0; i < kObjects; ++i)
      if (c.holds(i)) want.push_back(i);
    EXPECT_EQ(want, Longs(set));
    // The targets were matched on their records, not loaded as objects.
    for (const KoRef& ref : targets) {
      KoObject* cached = nullptr;
      EXPECT_EQ(0, db.Mgr().FindObject(ref.objId, cached));
    }
  }
}

}  // namespace

namespace {

// The sample database with the class of forwarding records a move leaves behind.
class FootprintQuery : public LazySubQuery {
 protected:
  // The class description is added to the dictionary before the base SetUp opens the database and
  // stores the targets.
  void SetUp() override {
    // A typed null pointer, so the constructor call below has a definite argument type.
    KoPtr2SurrTuple* noTuple = nullptr;
    auto* footprints = new KoMetaPersClass(&db.sample.dict, nullptr, noTuple);
    const int read = footprints->ReadStaticDesc(KoSysStaticDesc(KoNUM_FOOTPRINT));
    KoAttachSystemFactory(footprints);
    // The dictionary owns the description from here on.
    db.sample.dict.AddClass(footprints);
    // Checked only after AddClass, so the description already has its owner if the test stops
    // here.
    ASSERT_EQ(0, read);
    LazySubQuery::SetUp();
  }
};

TEST_F(FootprintQuery, AReferenceForwardedByAFootprintIsMatchedAtItsNewPlace) {
  // What a move leaves under the old id: a forwarding record naming the target's new place.
  auto* footprint = new KoPersistentFootPrint();
  ASSERT_EQ(0, footprint->Assign(&db.Base()));
  // Target 7 has l 70 and satisfies the condition. The object that refers to the old id can
  // survive only if the record is followed to it.
  footprint->newRef = targets[7];
  ASSERT_EQ(0, footprint->Store(KoDM_OBJECT));
  // Joins the footprint's own id with the target's class, as a reference made before a move would
  // look. It has to be built before Forget, because it reads the id from the footprint.
  const KoRef old(footprint->GetObjId(), 0, targets[7].classId);
  footprint->Forget();
  db.ForgetAll();
  KoQueryResultSet& set = NewSet();
  for (const KoRef& ref : {old, targets[1]}) {
    // l takes the number from the object id, so the survivor shows which reference it held. The
    // other object names target 1 with l 10, which fails the condition.
    SampleC& object = db.Make<SampleC>(0, static_cast<int32_t>(ref.objId.L), "referring");
    object.lazy = KoOnDemand(ref, &db.Base());
    ASSERT_EQ(0, set.Append(&object, 0));
  }
  Query q(db);
  KoGenQuery sub(q.cls, KoQT_PREFIX, 0);
  Sub(q, sub);
  EXPECT_EQ(0, set.Query(&q.q, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::vector<int32_t>{static_cast<int32_t>(old.objId.L)}, Longs(set));
}

}  // namespace

namespace {

// A random predicate over s, l and the lazy member's target, written as a prefix query and
// evaluated directly the way the builder reads it: NOT goes down to the leaves, and a negated
// sub-query holds where no target passes its condition (a null or deleted target passes none).
struct Node {
  // The order matters, because RandomNode casts a random number to a kind. The three leaves must
  // come first, since at depth 0 only 0 to 2 are drawn, and the limit of 7 there must match the
  // number of kinds.
  enum Kind { kShortEq, kLongLess, kSub, kAnd, kOr, kXor, kNot } kind;
  // The constant a leaf compares with. Operators leave it at 0.
  int32_t value = 0;
  std::vector<Node> children;
};

// Each level passes depth - 1 and depth 0 yields a leaf, so the recursion ends. NOT gets one child
// and the other operators two, which Eval and the query writer rely on when they index the
// children. Sub-query bounds are 0 to 70 in steps of 10, the l values of the targets.
Node RandomNode(std::mt19937& rng, int depth) {
  Node n;
  const unsigned pick = depth == 0 ? rng() % 3 : rng() % 7;
  n.kind = static_cast<Node::Kind>(pick);
  switch (n.kind) {
    case Node::kShortEq:
      n.value = static_cast<int32_t>(rng() % 3);
      break;
    case Node::kLongLess:
      n.value = static_cast<int32_t>(rng() % 24);
      break;
    case Node::kSub:
      n.value = static_cast<int32_t>(rng() % 8) * 10;
      break;
    case Node::kNot:
      n.children.push_back(RandomNode(rng, depth - 1));
      break;
    default:
      n.children.push_back(RandomNode(rng, depth - 1));
      n.children.push_back(RandomNode(rng, depth - 1));
      break;
  }
  return n;
}

struct Row {
  int16_t s;
  int32_t l;
  int target;  // -1: a null reference; else the target's index
};

// Carries a negation down as a flag and does not invert the finished result. For not (s == 1 and l
// < 5) with s 1 and l 7, the negated leaves give false and true, the AND becomes an OR, and the
// result is true.
bool Eval(const Node& n, const Row& row, const std::vector<int32_t>& targetLongs, int deleted, bool negate) {
  switch (n.kind) {
    case Node::kShortEq:
      return (row.s == n.value) != negate;
    case Node::kLongLess:
      return (row.l < n.value) != negate;
    case Node::kSub: {
      // The index is tested before it is used, because -1 stands for a null reference. Null and
      // deleted targets do not pass, so under a negation they make the node true.
      const bool passes = row.target >= 0 && row.target != deleted &&
                          targetLongs[static_cast<size_t>(row.target)] >= n.value;
      return passes != negate;
    }
    case Node::kNot:
      // A second NOT flips the flag back, so two of them cancel out.
      return Eval(n.children[0], row, targetLongs, deleted, !negate);
    case Node::kAnd:
    case Node::kOr: {
      const bool a = Eval(n.children[0], row, targetLongs, deleted, negate);
      const bool b = Eval(n.children[1], row, targetLongs, deleted, negate);
      // The comparison with negate is the condition of the choice: a plain AND and a negated OR
      // need both sides, a plain OR and a negated AND need one.
      return (n.kind == Node::kAnd) != negate ? a && b : a || b;
    }
    case Node::kXor: {
      // Under a negation the builder makes an equivalence of the plain children.
      const bool a = Eval(n.children[0], row, targetLongs, deleted, false);
      const bool b = Eval(n.children[1], row, targetLongs, deleted, false);
      return (a != b) != negate;
    }
  }
  return false;
}

TEST_F(LazySubQuery, RandomPredicatesOverMembersAndLazyTargetsSelectWhatADirectEvaluationSelects) {
  // The seed is fixed, so each run draws the same rows and the same trees and a failing round can
  // be repeated.
  std::mt19937 rng(51607);
  std::vector<int32_t> targetLongs;
  for (int i = 0; i < kTargets; ++i) targetLongs.push_back(i * 10);
  std::vector<Row> rows;
  for (int i = 0; i < kObjects; ++i) {
    // Values in a braced list are evaluated from left to right, which keeps the draws in a fixed
    // order. l is drawn from 0 to 23 and may repeat.
    rows.push_back({static_cast<int16_t>(rng() % 3), static_cast<int32_t>(rng() % 24),
                    rng() % 9 == 0 ? -1 : static_cast<int>(rng() % kTargets)});
  }
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    const Node tree = RandomNode(rng, 3);
    KoQueryResultSet& set = NewSet();
    for (const Row& row : rows) {
      SampleC& object = db.Make<SampleC>(row.s, row.l, "referring");
      // A row with a null target leaves the lazy member as it was constructed.
      if (row.target >= 0) object.lazy = KoOnDemand(targets[static_cast<size_t>(row.target)], &db.Base());
      ASSERT_EQ(0, set.Append(&object, 0));
    }
    Query q(db);
    // Owns the sub-queries until the query has run. Each sits behind its own pointer, so the
    // address given to PutSubQuery stays valid when the vector grows.
    std::vector<std::unique_ptr<KoGenQuery>> subs;
    // The lambda calls itself through this variable, which it captures by reference. It writes
    // each operator before its children, as prefix queries need. A failing ASSERT inside leaves
    // only the current call of the lambda.
    std::function<void(const Node&)> write = [&](const Node& n) {
      switch (n.kind) {
        case Node::kShortEq:
          q.Short(static_cast<int16_t>(n.value), KoCO_EQUAL);
          break;
        case Node::kLongLess:
          q.Long(n.value, KoCO_LESS);
          break;
        case Node::kSub: {
          subs.push_back(std::make_unique<KoGenQuery>(q.cls, KoQT_PREFIX, 0));
          int32_t bound = n.value;
          ASSERT_EQ(0, subs.back()->PutMember(q.cls, storedq::kL, storedq::kLongType, 1, &bound,
                                              KoCO_GREATER | KoCO_EQUAL, 1, 0));
          KoClassId subClass = q.cls;
          ASSERT_EQ(0, q.q.PutSubQuery(q.cls, kLazy, subs.back().get(), 1, 0, &subClass));
          break;
        }
        case Node::kNot:
          q.Op(KoBO_NOT);
          write(n.children[0]);
          break;
        default:
          q.Op(n.kind == Node::kAnd ? KoBO_AND : n.kind == Node::kOr ? KoBO_OR : KoBO_XOR);
          write(n.children[0]);
          write(n.children[1]);
          break;
      }
    };
    write(tree);
    const int rc = set.Query(&q.q, nullptr, nullptr, nullptr);
    // Both codes are allowed, since whether a deleted target is met depends on the tree. A tree
    // without a sub-query has no reason to give the warning.
    EXPECT_TRUE(rc == 0 || rc == KoWARN_Q_NOT_STORED) << rc;
    // The survivors' l in set order against the selected rows' l in row order.
    std::vector<int32_t> want;
    std::vector<int32_t> got;
    for (size_t i = 0; i < rows.size(); ++i)
      if (Eval(tree, rows[i], targetLongs, kDeleted, false)) want.push_back(static_cast<int32_t>(i));
    for (int32_t i = 0; i < set.GetNum(); ++i) {
      KoObject* object = nullptr;
      ASSERT_EQ(0, set.Get(object, i, KoSM_START));
      got.push_back(static_cast<SampleC*>(object)->l);
      set.Unget(object, nullptr, nullptr);
    }
    std::vector<int32_t> wantLongs;
    // Turns row numbers into l values. Rows with equal l cannot be told apart here, so the check
    // covers the sequence of values.
    for (int32_t i : want) wantLongs.push_back(rows[static_cast<size_t>(i)].l);
    EXPECT_EQ(wantLongs, got);
    // The set itself stays in the fixture until TearDown, so it is emptied here to avoid holding
    // the objects of all 120 rounds.
    set.Clear();
  }
}

}  // namespace
