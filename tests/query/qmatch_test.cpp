// Matching members of every shape: another class version, pointers and lazy references,
// sets in memory and in records, and sub-queries over pointed and embedded objects.
#include <algorithm>

#include "query/qrows.h"
#include "support/nestedclasses.h"

namespace {

using namespace qtest;

// Another version of the row class: members reordered, b widened, arr dropped.
class RowV1 : public KoObject {
 public:
  KoString s;
  int32_t a = 0;
  int32_t b = 0;
  double c = 0;
};

// The table must list the members in the order the test appends them to v1, because i is a
// member's place in that class. A change on one side alone would make a condition read another
// member's bytes. An index outside 0 to 3 gives 0.
int RowV1Offsets(KoClassId&, int i) {
  static const int t[] = {KO_MEMBER_OFFSET(RowV1, s), KO_MEMBER_OFFSET(RowV1, a), KO_MEMBER_OFFSET(RowV1, b),
                          KO_MEMBER_OFFSET(RowV1, c)};
  return i >= 0 && i < 4 ? t[i] : 0;
}

// The leaves are built for the fixture's class but run against v1, where places and offsets
// differ, so each has to find its member anew. The names are the digits "0" to "3": s comes first
// in RowV1 but is called "3", while a comes second and is called "0".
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
  // Leaves made by constructor, not by compiling a query, get their memberId set by hand. This one
  // asks for equality, the next for at least the given value: with row.c = 1.5, real(1.5) matches
  // and real(2.0) does not.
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
  // The first six cases pair a hit and a miss for a, s and c. The kB leaf asks for 4, the very
  // value the row holds, and still ends in a type error because b is 32 bits wide here. Both error
  // cases also give match 0, so only the status tells them from a plain miss.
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
    int status = 0;
    EXPECT_EQ(k.match, MatchObject(v1, k.leaf.get(), &row, status)) << i;
    EXPECT_EQ(k.status, status) << i;
    // The same leaf still binds the query's own version afterwards.
    Row own;
    own.a = 3;
    // The two error cases leave a status behind, so it is cleared before the second match. The
    // result of that match is dropped, as only its status matters.
    status = 0;
    MatchObject(f.cls, k.leaf.get(), &own, status);
    EXPECT_EQ(0, status) << i;
    ++i;
  }
}


constexpr uint16_t kPosL = 1;
constexpr uint16_t kPosPtr = 3;
constexpr uint16_t kPosLazy = 4;

// Builds by hand the condition "the object behind ptr has this l". matchCount and mcMask form the
// count test, with mcMask 0 for none, and classes limits whose objects may match.
std::unique_ptr<KoQTreeSubQuery> PointerSubQuery(KoMetaPersClass* c, int32_t l, uint32_t matchCount, uint8_t mcMask,
                                                 std::vector<uint16_t> classes, bool negate) {
  auto sq = std::make_unique<KoQTreeSubQuery>(c, c->descid, kPosPtr, c->descid, matchCount, mcMask);
  sq->classList = std::move(classes);
  const std::vector<uint8_t> d = DiskForm(2, &l, 1);
  auto* cond = new KoQTreeCond(c, c->descid, kPosL, 2, 1, d.data(), static_cast<uint32_t>(d.size()), KoQCMP_EQUAL, 1, 0);
  // sq is asked first because it decides where a negation goes, and the inner condition must apply
  // its answer. Without a count test the condition becomes l != 7, so an object with 7 gives 0.
  // With the test "count = 0" the condition stays l = 7, one match is counted, and the reversed
  // test gives 1.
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
    int status = 0;
    EXPECT_EQ(k.match, MatchObject(c, sq.get(), &holder, status)) << i;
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
    // lazy gets a reference made from the target's id, while ptr gets the object itself, and both
    // conditions must agree for each target. Of the ids 7, 8 and null, only 7 equals the wanted
    // one.
    holder.lazy.SetRef(KoRef(target != nullptr ? target->GetObjId() : KoObjId(), 0, SampleC::classId));
    int lazyStatus = 0;
    EXPECT_EQ(target == &seven ? 1 : 0, MatchObject(c, &byLazyId, &holder, lazyStatus));
    EXPECT_EQ(0, lazyStatus);
    int status = 0;
    EXPECT_EQ(target == &seven ? 1 : 0, MatchObject(c, &byId, &holder, status));
    EXPECT_EQ(0, status);
  }
}


constexpr uint16_t kPosLongs = 5;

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
  // With mcMask 0 the last element's result stands, and an empty set has no element that could
  // match. With a count test the matches are counted first: in the last case 7 and 8 both exceed
  // 5, which makes 2 and equals matchCount.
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
    int status = 0;
    EXPECT_EQ(k.match, MatchObject(c, leaf.get(), &row, status)) << i;
    EXPECT_EQ(0, status) << i;
    const std::vector<uint8_t> record = Record(c, row);
    status = 0;
    EXPECT_EQ(k.match, MatchRecord(c, leaf.get(), record, status)) << i;
    EXPECT_EQ(0, status) << i;
    ++i;
  }
  // A stored set whose count claims more elements than the record holds ends at the record.
  {
    SampleC damaged;
    damaged.longs.values = {1, 2};
    std::vector<uint8_t> record = Record(c, damaged);
    // The set as stored: a four-byte little-endian count of 2, then the elements 1 and 2.
    // Searching for all twelve bytes keeps an unrelated 2 elsewhere in the record from being taken
    // for the count.
    const std::vector<uint8_t> pattern = {2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    auto at = std::search(record.begin(), record.end(), pattern.begin(), pattern.end());
    ASSERT_NE(record.end(), at);
    // Overwrites only the count, which becomes 0xFFFFFFFF while two elements follow. The match
    // must then end with an error status and result 0.
    std::fill(at, at + 4, 0xFF);
    auto leaf = cond(&five, KoQCMP_EQUAL, 1, 0);
    int status = 0;
    EXPECT_EQ(0, MatchRecord(c, leaf.get(), record, status));
    EXPECT_EQ(-2016, status);
  }
  // A condition of another type than the set's elements is refused, not misread.
  const double d = 5;
  const std::vector<uint8_t> bytes = DiskForm(3, &d, 1);
  KoQTreeCond wrong(c, c->descid, kPosLongs, 3, 1, bytes.data(), static_cast<uint32_t>(bytes.size()), 1, 1, 0);
  SampleC row;
  row.longs.values = {5};
  int status = 0;
  EXPECT_EQ(0, MatchObject(c, &wrong, &row, status));
  EXPECT_EQ(KoERR_Q_UNSUPPORTED, status);
}


using kolutest::nested::G;
using kolutest::nested::H;

// Sub-queries over an embedded array evaluate the sub-tree on each element, in memory and in
// the stored record alike, and the members after the array are still found.
TEST(QueryMatch, SubQueriesOverEmbeddedElements) {
  KoClassDict dict;
  [[maybe_unused]] auto [g, h, gm] = kolutest::nested::AddClasses(dict);
  KoMetaType* t = nullptr;
  ASSERT_EQ(0, dict.Get(&t, 170u));

  H object;
  object.k = 1;
  object.tail = 9;
  kolutest::nested::FillElements(object);
  // The record is put together by hand through a stream over this buffer: first the header with
  // h's class id, then the members. Only the first DataLength bytes are copied, so the record ends
  // where the written data ends.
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
  // The last two cases differ only in the bound. At least 1 holds for all three elements, so 3
  // equals matchCount 3; at least 2 fails for some element, the count stays below 3, and the
  // result is 0.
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
    // tail is 9 in the object, so this half of the AND is true and the whole result is that of the
    // sub-query. A reader that left the array at a wrong place would fetch another value here and
    // could fail the cases expecting 1.
    KoQTree* tail = shortCond(h, 2, 9, KoQCMP_EQUAL);
    tail->cost = 2 * KoQCOST_FIXED;  // the member behind the array is read after the sub-query
    KoQTreeAnd tree;
    tree.Attach(sq, tail);
    // The case proves nothing about reading past the array unless the sub-query runs before the
    // tail condition, so the order Attach settled on is checked first.
    ASSERT_EQ(sq, tree.First());
    int status = 0;
    EXPECT_EQ(k.match, MatchObject(h, &tree, &object, status)) << i;
    EXPECT_EQ(0, status) << i;
    status = 0;
    EXPECT_EQ(k.match, MatchRecord(h, &tree, record, status)) << i;
    EXPECT_EQ(0, status) << i;
    ++i;
  }
}


}  // namespace

namespace {

class Holder : public KoObject {
 public:
  ObjectSet items;
};

// A sub-query over a set of persistent objects matches each object of its classes.
TEST(QueryMatch, SubQueriesOverSetsOfObjects) {
  SampleDict sd;
  KoMetaPersClass* c = sd.Prepared(kSampleC);
  ASSERT_NE(nullptr, sd.Prepared(kSampleD));
  KoMetaPersClassSet setDesc;
  // The description is linked by hand: the member items leads to setDesc, which names c as the
  // class of the set's objects, and the offset in param says where items lies in a Holder. setDesc
  // is declared before holderClass and so outlives it.
  setDesc.itemdesc = c;
  KoMetaPersClass holderClass;
  holderClass.descid = KoClassId(180, 0);
  auto* items = new KoContainerMember();
  items->membername = "items";
  items->accmeth = KoACC_EMBEDDED;
  items->SetObjId(KoObjId(0, 300, 1));
  items->linkeddesc = &setDesc;
  holderClass.AppendMember(items);
  auto* param = new KoMemberParam(items);
  param->offset = KO_MEMBER_OFFSET(Holder, items);
  holderClass.memberparams.Append(param);

  SampleC seven;
  seven.l = 7;
  SampleC eight;
  eight.l = 8;
  SampleD derivedSeven;
  derivedSeven.l = 7;
  // A null entry counts as no match and leaves status 0. In the fourth case both objects have l =
  // 7, so 2 equals matchCount 2. The last case has no inner condition, and all three entries count
  // whatever their l is.
  const struct {
    std::vector<KoObject*> objects;
    uint32_t matchCount;
    uint8_t mcMask;
    bool withSubTree;
    short match;
  } cases[] = {
      {{&eight, &seven}, 1, 0, true, 1},
      {{&eight, nullptr}, 1, 0, true, 0},
      {{}, 1, 0, true, 0},
      {{&derivedSeven, &seven}, 2, KoQCMP_EQUAL, true, 1},  // both, the derived one included
      {{&eight, &eight}, 0, KoQCMP_EQUAL, true, 1},         // none
      {{&eight, &eight, &seven}, 3, KoQCMP_EQUAL, false, 1}, // a pure count
  };
  int i = 0;
  for (const auto& k : cases) {
    KoQTreeSubQuery sq(c, holderClass.descid, 0, c->descid, k.matchCount, k.mcMask);
    sq.memberId = items->GetObjId();
    sq.classList = {kSampleC, kSampleD};
    if (k.withSubTree) {
      const int32_t l = 7;
      const std::vector<uint8_t> d = DiskForm(2, &l, 1);
      sq.SetSubTree(new KoQTreeCond(c, c->descid, 1, 2, 1, d.data(), static_cast<uint32_t>(d.size()), KoQCMP_EQUAL, 1, 0));
    }
    Holder holder;
    holder.items.objects = k.objects;
    int status = 0;
    EXPECT_EQ(k.match, MatchObject(&holderClass, &sq, &holder, status)) << i;
    EXPECT_EQ(0, status) << i;
    ++i;
  }
  // A reference condition on the set compares the ids of its objects.
  seven.SetObjId(KoObjId(0, 7, 1));
  eight.SetObjId(KoObjId(0, 8, 1));
  const KoObjId wanted(0, 7, 1);
  const std::vector<uint8_t> d = DiskForm(15, &wanted, 1);
  // The count test "at least one" is needed because the object with id 7 comes first in its set,
  // and without a count test a later element could decide. Ids 7 and 8 give one match, and 1 >= 1
  // holds; the set without id 7 gives none.
  KoQTreeCond byId(c, holderClass.descid, 0, 15, 1, d.data(), static_cast<uint32_t>(d.size()), KoQCMP_EQUAL, 1,
                   KoQCMP_EQUAL | KoQCMP_GREATER);
  byId.memberId = items->GetObjId();
  for (const auto& objects : {std::vector<KoObject*>{&seven, &eight}, std::vector<KoObject*>{&eight, nullptr}}) {
    Holder holder;
    holder.items.objects = objects;
    int status = 0;
    EXPECT_EQ(objects[0] == &seven ? 1 : 0, MatchObject(&holderClass, &byId, &holder, status));
    EXPECT_EQ(0, status);
  }
}

}  // namespace
