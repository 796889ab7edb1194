// Query conditions, sub-queries and sort members named by member name, written for classes
// without compiled code, read back from the token stream.
#include <gtest/gtest.h>

#include <cstring>

#include "kocore/kogenericquery.h"
#include "support/nameddict.h"

namespace {

using namespace kolutest::named;

// One member token read back.
struct MemberToken {
  KoClassId cls;
  uint16_t position = 0;
  char type = 0;
  uint16_t count = 0;
  uint8_t compare = 0;
  uint32_t matchCount = 0;
  uint8_t mask = 0;
  int32_t firstLong = 0;
  int32_t idLow = 0;  // the low part of an object id's disk form (block id, low part, high part)
  uint32_t length = 0;
};

// The infix writer joins two conditions written one after the other with AND.
void ExpectAnd(KoQuery& q) {
  uint32_t kind = 0;
  ASSERT_EQ(q.NextToken(kind), 0);
  ASSERT_EQ(kind, KoTK_BOOLOP);
  uint8_t op = 0;
  ASSERT_EQ(q.GetBoolOp(op), 0);
  EXPECT_EQ(op, KoBO_AND);
}

// The next token must be a member condition: its fields, the first value read as a long.
MemberToken NextMember(KoQuery& q) {
  MemberToken t;
  uint32_t kind = 0;
  // ASSERT cannot be used in a function that returns a value, so a wrong token is reported here
  // and the test goes on with whatever fields were filled, the rest being zero.
  EXPECT_EQ(q.NextToken(kind), 0);
  EXPECT_EQ(kind, KoTK_MEMBER);
  void* values = nullptr;
  EXPECT_EQ(q.GetMember(t.cls, t.position, t.type, t.count, values, t.compare, t.matchCount, t.mask, &t.length), 0);
  // The values come back through a pointer that has to go to FreeValues, so what the tests need is
  // copied out first, and only if length covers it. For the array {7, 8, 9} firstLong is 7 and
  // idLow, taken from bytes 4 to 7, is 8; idLow has its meaning only for an object id.
  if (values != nullptr && t.length >= sizeof t.firstLong) std::memcpy(&t.firstLong, values, sizeof t.firstLong);
  if (values != nullptr && t.length >= 2 * sizeof t.idLow) {
    std::memcpy(&t.idLow, static_cast<char*>(values) + sizeof t.idLow, sizeof t.idLow);
  }
  KoQuery::FreeValues(values);
  return t;
}

// Positions count within the declaring class: extra is 0 in HolderChild although its base has
// members of its own, and longs is 2 in Holder. A caller therefore needs memberclass and memberpos
// together.
TEST(GenericQuery, FindsTheMemberInTheClassOrAlongItsFirstBases) {
  NamedDict g;
  KoGenericQuery q(&g.dict, KoString("HolderChild"), KoQT_INFIX, 0);
  ASSERT_NE(q.queryclass, nullptr);
  EXPECT_EQ(q.GetClassId(), gHolderChild);
  EXPECT_EQ(q.SetMember(KoString("extra")), 0);
  EXPECT_EQ(q.memberclass, q.queryclass);
  EXPECT_EQ(q.memberpos, 0);
  EXPECT_EQ(q.SetMember(KoString("longs")), 0);  // declared by Holder
  EXPECT_EQ(q.memberclass->descid, gHolder);
  EXPECT_EQ(q.memberpos, 2);
  // A failed lookup also clears the current member, so that longs, set just before, is not left
  // current.
  EXPECT_EQ(q.SetMember(KoString("missing")), KoQERR_NO_SUCH_MEMBER);
  EXPECT_EQ(q.member, nullptr);

  // An unknown class does not stop the construction; the calls below then report that there is no
  // query class, whatever the member name.
  KoGenericQuery none(&g.dict, KoString("NoSuchClass"), KoQT_INFIX, 0);
  EXPECT_EQ(none.queryclass, nullptr);
  EXPECT_EQ(none.GetClassId(), KoClassId());
  EXPECT_EQ(none.SetMember(KoString("n")), KoQERR_NO_QUERY_CLASS);
  EXPECT_EQ(none.SortBy(KoString("n"), KoSO_ASCENDING), KoQERR_NO_QUERY_CLASS);
}

TEST(GenericQuery, ConditionsCarryTheDeclaringClassAndPosition) {
  NamedDict g;
  KoGenericQuery q(&g.dict, KoString("HolderChild"), KoQT_INFIX, 0);
  int32_t value = 42;
  ASSERT_EQ(q.SetMember(KoString("n")), 0);
  ASSERT_EQ(q.SetValue(kLong, 1, &value, 4, 0, 0), 0);
  ASSERT_EQ(q.SetBoolOp(KoBO_AND), 0);
  int32_t three[kArrayItems] = {7, 8, 9};
  ASSERT_EQ(q.SetMember(KoString("arr")), 0);
  // The last three arguments are comparison, match count and flag byte. For n they were 4, 0 and
  // 0; the array has 0, 2 and 1, and the last two come back as matchCount and mask.
  ASSERT_EQ(q.SetValue(kLong, kArrayItems, three, 0, 2, 1), 0);
  // Reading starts over from the first token of the object that was just written to.
  ASSERT_EQ(q.Rewind(), 0);
  MemberToken n = NextMember(q);
  EXPECT_EQ(n.cls, gHolder);
  EXPECT_EQ(n.position, 0);
  EXPECT_EQ(n.type, kLong);
  EXPECT_EQ(n.count, 1);
  EXPECT_EQ(n.compare, 4);
  EXPECT_EQ(n.firstLong, 42);
  uint32_t kind = 0;
  ASSERT_EQ(q.NextToken(kind), 0);
  EXPECT_EQ(kind, KoTK_BOOLOP);
  uint8_t op = 0;
  ASSERT_EQ(q.GetBoolOp(op), 0);
  EXPECT_EQ(op, KoBO_AND);
  MemberToken arr = NextMember(q);
  EXPECT_EQ(arr.position, 1);
  EXPECT_EQ(arr.count, kArrayItems);
  EXPECT_EQ(arr.matchCount, 2u);
  EXPECT_EQ(arr.mask, 1);
  EXPECT_EQ(arr.firstLong, 7);
}

TEST(GenericQuery, TypeAndOperandTests) {
  NamedDict g;
  KoGenericQuery q(&g.dict, KoString("Holder"), KoQT_INFIX, 0);
  int32_t values[kArrayItems] = {1, 2, 3};
  KoObjId id(0, 5, 1);
  // The rows pin down these rules: a single value needs a comparison and no flag byte; a fixed
  // array needs its full length and a flag byte but no comparison; a set needs a flag byte and is
  // given one item with a comparison. The type must be that of the item, and references are
  // compared by object id.
  struct Case {
    const char* member;
    char type;
    uint16_t count;
    void* value;
    uint8_t compare;
    uint8_t flagByte;
    int expected;
  };
  const Case cases[] = {
      {"n", kLong, 1, values, 1, 0, 0},
      {"n", kText, 1, values, 1, 0, KoQERR_VALUE_TYPE},          // another type
      {"n", kLong, 2, values, 1, 0, KoQERR_VALUE_TYPE},          // a count on a single value
      {"n", kLong, 1, values, 0, 0, KoQERR_NOT_ON_MEMBER},       // neither comparison nor flag byte
      {"n", kLong, 1, values, 1, 1, KoQERR_NOT_ON_MEMBER},       // a flag byte on a single value
      {"arr", kLong, 2, values, 0, 1, KoQERR_VALUE_TYPE},        // not the array's length
      {"arr", kLong, kArrayItems, values, 1, 1, KoQERR_NOT_ON_MEMBER},  // a comparison on an array
      {"arr", kLong, kArrayItems, values, 0, 1, 0},
      {"longs", kLong, 1, values, 1, 0, KoQERR_NOT_ON_MEMBER},   // a set needs a flag byte
      {"longs", kLong, 1, values, 1, 1, 0},                      // the item type of the set
      {"longs", kText, 1, values, 1, 1, KoQERR_VALUE_TYPE},
      {"lazy", KoQTYPE_OBJID, 1, &id, 1, 0, 0},
      {"ptr", KoQTYPE_OBJID, 1, &id, 1, 0, 0},
      {"bases", KoQTYPE_OBJID, 1, &id, 1, 1, 0},
      {"lazy", kLong, 1, values, 1, 0, KoQERR_VALUE_TYPE},
      {"pt", KoQTYPE_OBJID, 1, &id, 1, 0, KoQERR_NOT_ON_MEMBER},  // an embedded value takes none
      {"n", KoQTYPE_OBJID, 1, &id, 1, 0, KoQERR_VALUE_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    SCOPED_TRACE(int(c.type));
    // SetMember is repeated for each row so that a refused SetValue has no effect on the next.
    ASSERT_EQ(q.SetMember(KoString(c.member)), 0);
    EXPECT_EQ(q.SetValue(c.type, c.count, c.value, c.compare, 0, c.flagByte), c.expected);
  }
  KoGenericQuery fresh(&g.dict, KoString("Holder"), KoQT_INFIX, 0);
  EXPECT_EQ(fresh.SetValue(kLong, 1, values, 1, 0, 0), KoQERR_VALUE_TYPE);  // no current member
}

TEST(GenericQuery, ReferencesSubQueriesSortsAndCounts) {
  NamedDict g;
  std::unique_ptr<KoGenericObject> target(g.Make("Base"));
  ASSERT_NE(target, nullptr);
  target->SetObjId(KoObjId(0, 0x77, 2));
  KoGenericQuery q(&g.dict, KoString("Holder"), KoQT_INFIX, 0);
  ASSERT_EQ(q.Set(KoString("ptr"), target.get(), 0, 0), 0);
  // Built from an id and a null pointer: the condition needs the id alone, as idLow shows when the
  // token is read back.
  KoOnDemand ref(KoRef(KoObjId(0, 0x78, 2), 0, gBase), nullptr);
  ASSERT_EQ(q.Set(KoString("lazy"), ref, 0, 0), 0);
  EXPECT_EQ(q.Set(KoString("n"), ref, 0, 0), KoQERR_VALUE_TYPE);
  EXPECT_EQ(q.Set(KoString("none"), ref, 0, 0), KoQERR_NO_SUCH_MEMBER);
  // Sorting works on the array of longs but is refused on a reference; counting works on the set
  // and is refused on a single value.
  ASSERT_EQ(q.SortBy(KoString("arr"), KoSO_DESCENDING), 0);
  EXPECT_EQ(q.SortBy(KoString("lazy"), KoSO_ASCENDING), KoQERR_NOT_ON_MEMBER);
  ASSERT_EQ(q.Count(KoString("longs"), 3, 4), 0);
  EXPECT_EQ(q.Count(KoString("n"), 3, 4), KoQERR_NOT_ON_MEMBER);

  KoGenericQuery sub(&g.dict, KoString("Base"), KoQT_INFIX, 0);
  int8_t byte = 1;
  ASSERT_EQ(sub.SetMember(KoString("b")), 0);
  ASSERT_EQ(sub.SetValue(kByte, 1, &byte, 1, 0, 0), 0);
  ASSERT_EQ(q.Set(KoString("lazy"), &sub, 0, 0), 0);
  EXPECT_EQ(q.Set(KoString("lazy"), &sub, 0, 1), KoQERR_NOT_ON_MEMBER);  // a flag byte on a single reference
  ASSERT_EQ(q.Set(KoString("bases"), &sub, 2, 1), 0);
  EXPECT_EQ(q.Set(KoString("n"), &sub, 0, 0), KoQERR_VALUE_TYPE);
  EXPECT_NE(q.Set(KoString("lazy"), &q, 0, 0), 0);  // a query is no sub-query of itself

  // The accepted calls were two references, the sort, the count and two sub-queries. They are read
  // back in that order with an AND between neighbours that no call here wrote, so a refused call
  // that had left a token behind would break the sequence.
  ASSERT_EQ(q.Rewind(), 0);
  MemberToken ptr = NextMember(q);
  EXPECT_EQ(ptr.type, KoQTYPE_OBJID);
  EXPECT_EQ(ptr.position, 4);
  EXPECT_EQ(ptr.compare, 1);
  EXPECT_EQ(ptr.idLow, 0x77);
  ExpectAnd(q);
  MemberToken lazy = NextMember(q);
  EXPECT_EQ(lazy.position, 3);
  EXPECT_EQ(lazy.idLow, 0x78);
  ExpectAnd(q);
  uint32_t kind = 0;
  ASSERT_EQ(q.NextToken(kind), 0);
  ASSERT_EQ(kind, KoTK_SORT);
  KoClassId cls;
  uint16_t position = 0;
  char type = 0;
  uint16_t count = 0;
  KoSortOp order = KoSO_ASCENDING;
  ASSERT_EQ(q.GetSortMember(cls, position, type, count, order), 0);
  EXPECT_EQ(cls, gHolder);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(type, kLong);
  EXPECT_EQ(count, kArrayItems);
  EXPECT_EQ(order, KoSO_DESCENDING);
  ExpectAnd(q);
  MemberToken counted = NextMember(q);
  EXPECT_EQ(counted.position, 2);
  EXPECT_EQ(counted.compare, KoQCMP_COUNT);
  EXPECT_EQ(counted.type, kLong);
  EXPECT_EQ(counted.matchCount, 3u);
  // Count's arguments 3 and 4 arrive as match count and mask, with KoQCMP_COUNT in place of a
  // comparison.
  EXPECT_EQ(counted.mask, 4);
  for (int i = 0; i < 2; ++i) {
    ExpectAnd(q);
    ASSERT_EQ(q.NextToken(kind), 0);
    ASSERT_EQ(kind, KoTK_SUBQUERY);
    KoClassId subClass;
    KoQuery* found = nullptr;
    uint32_t matchCount = 0;
    uint8_t mask = 0;
    ASSERT_EQ(q.GetSubQuery(subClass, cls, position, found, matchCount, mask), 0);
    // The token yields the very object passed to Set, not a copy; both conditions share it. The
    // first pass reads lazy at position 3 with match count 0, the second bases at position 6 with
    // match count 2.
    EXPECT_EQ(found, &sub);
    EXPECT_EQ(position, i == 0 ? 3 : 6);
    EXPECT_EQ(matchCount, i == 0 ? 0u : 2u);
  }
  ASSERT_EQ(q.NextToken(kind), 0);
  EXPECT_EQ(kind, KoTK_END);  // the refused calls wrote nothing
}

}  // namespace
