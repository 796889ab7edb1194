// Class tables: version chains, current versions, lookups by id, number, name and kind, and the
// factory-table walk.
#include <gtest/gtest.h>

#include "dict/kometadict.h"
#include "dict/valuebytes.h"
#include "support/classbuild.h"
#include "support/fakedict.h"

namespace {

// The description comes back on the heap with its id, name, creation time and attributes set, but
// without members. The tests here delete one themselves only after Remove has handed it out of the
// table. Versions of one class are given rising years, so that creation time and version number
// agree.
KoMetaPersClass* Pers(uint16_t number, uint16_t version, const char* name, int16_t year, uint16_t classattr = 0) {
  KoMetaPersClass* d = new KoMetaPersClass();
  d->descid = KoClassId(number, version);
  d->typeName = name;
  d->ctime = KoDateTime(year, 1, 1, 0, 0, 0);
  d->classattr = classattr;
  return d;
}

TEST(ClassTable, EmptyTableFindsNothing) {
  KoMetaClasses table;
  KoMetaType* out = nullptr;
  // The start value 7 shows that Search writes the position even when it fails: the check for 0
  // would not hold if pos were left alone.
  long pos = 7;
  EXPECT_EQ(-502, table.Search(5, nullptr, &pos));
  EXPECT_EQ(0, pos);
  EXPECT_EQ(KoERR_DESC_NOT_FOUND, table.FindCurrent(out, 5));
  EXPECT_EQ(KoERR_DESC_NOT_FOUND, table.FindExact(out, KoClassId(5, 0)));
  EXPECT_EQ(KoERR_DESC_NOT_FOUND, table.FindNewest(out, 5, 0));
  EXPECT_EQ(KoERR_DESC_NOT_FOUND, table.FindByName(out, KoString("X")));
  // The reserved name succeeds even in an empty table and leaves the pointer null, so a result of
  // 0 from FindByName does not by itself mean that there is a description to use.
  EXPECT_EQ(0, table.FindByName(out, KoString("__KoNoLink")));
  EXPECT_EQ(nullptr, out);
}

TEST(ClassTable, NewerVersionBecomesCurrentUnlessTheOlderIsAnInstantiableClassOfANonGenericDictionary) {
  struct Case {
    bool generic;
    uint16_t olderAttr;
    bool newerCurrent;
  };
  // The chain head and the current version are separate things. In the third case v1 heads the
  // chain as in the other two, but current stays at v0, because the dictionary is not generic and
  // v0 is instantiable. If either condition is missing, v1 takes over.
  for (const Case& k : {Case{true, KoCLASS_INSTANTIABLE, true}, Case{false, 0, true}, Case{false, KoCLASS_INSTANTIABLE, false}}) {
    KoMetaClasses table;
    KoMetaPersClass* v0 = Pers(100, 0, "A", 2020, k.olderAttr);
    KoMetaPersClass* v1 = Pers(100, 1, "A", 2021);
    ASSERT_EQ(0, table.Insert(v0, nullptr, 0, k.generic));
    ASSERT_EQ(0, table.Insert(v1, nullptr, 0, k.generic));
    ASSERT_EQ(0, table.Insert(v1, nullptr, 0, k.generic));  // a second insert changes nothing
    KoMetaClassEntry e;
    ASSERT_EQ(0, table.Search(100, &e, nullptr));
    EXPECT_EQ(2, e.count);
    EXPECT_EQ(v1, e.versions);
    EXPECT_EQ(v0, v1->nextversion);
    EXPECT_EQ(k.newerCurrent ? v1 : v0, e.current);
  }
}

TEST(ClassTable, VersionsAreChainedNewestFirstWhateverTheInsertOrder) {
  KoMetaClasses table;
  KoMetaPersClass* v1 = Pers(100, 1, "A", 2021);
  KoMetaPersClass* v0 = Pers(100, 0, "A", 2020);
  KoMetaPersClass* v2 = Pers(100, 2, "A", 2022);
  // Version 1 goes in first, 0 has to be linked behind it and 2 in front of it, so both ends of
  // the chain are exercised. The result must read 2, 1, 0, null.
  table.Insert(v1, nullptr, 0, true);
  table.Insert(v0, nullptr, 0, true);
  table.Insert(v2, nullptr, 0, true);
  KoMetaClassEntry e;
  table.Search(100, &e, nullptr);
  EXPECT_EQ(v2, e.versions);
  EXPECT_EQ(v1, v2->nextversion);
  EXPECT_EQ(v0, v1->nextversion);
  EXPECT_EQ(nullptr, v0->nextversion);
  KoMetaType* out = nullptr;
  EXPECT_EQ(0, table.FindExact(out, KoClassId(100, 0)));
  EXPECT_EQ(v0, out);
  // An exact lookup does not fall back to a neighbouring version: 3 is missing although 2 is
  // there.
  EXPECT_EQ(KoERR_DESC_NOT_FOUND, table.FindExact(out, KoClassId(100, 3)));
}

TEST(ClassTable, RemovingTheCurrentHeadLeavesNoCurrentButANewest) {
  KoMetaClasses table;
  KoMetaPersClass* v0 = Pers(100, 0, "A", 2020);
  KoMetaPersClass* v1 = Pers(100, 1, "A", 2021);
  // The third argument, 1, marks the version as the newest loaded one. FindNewest with a last
  // argument of 1 asks for that mark, with 0 it is content with the head of the chain.
  table.Insert(v0, nullptr, 1, true);
  table.Insert(v1, nullptr, 1, true);
  KoMetaType* removed = nullptr;
  // Remove unlinks the description and hands it to the caller, who has to delete it. v1 was
  // current, and v0 does not move up in its place: FindCurrent fails from here on, while
  // FindNewest with 0 answers v0.
  ASSERT_EQ(0, table.Remove(removed, KoClassId(100, 1)));
  EXPECT_EQ(v1, removed);
  delete removed;
  KoMetaType* out = nullptr;
  EXPECT_EQ(KoERR_DESC_NOT_FOUND, table.FindCurrent(out, 100));
  EXPECT_EQ(0, table.FindNewest(out, 100, 0));
  EXPECT_EQ(v0, out);
  EXPECT_EQ(KoERR_DESC_NOT_FOUND, table.FindNewest(out, 100, 1));  // the newest-loaded mark went
  ASSERT_EQ(0, table.Remove(removed, KoClassId(100, 0)));
  delete removed;
  // With its last version gone the class number itself leaves the table, so Search fails as it
  // does for a number that was not entered.
  EXPECT_EQ(-502, table.Search(100, nullptr, nullptr));
}

TEST(ClassTable, SameNameFindsTheLowestClassNumber) {
  KoMetaClasses table;
  // The higher number is inserted first, so an answer that merely followed the order of insertion
  // would give 120 instead of 110.
  KoMetaPersClass* high = Pers(120, 0, "Twin", 2020);
  KoMetaPersClass* low = Pers(110, 0, "Twin", 2020);
  table.Insert(high, nullptr, 0, true);
  table.Insert(low, nullptr, 0, true);
  KoMetaType* out = nullptr;
  ASSERT_EQ(0, table.FindByName(out, KoString("Twin")));
  EXPECT_EQ(low, out);
}

TEST(ClassTable, FactoryEntryOfAnotherVersionIsATimestampMismatch) {
  KoMetaClasses table;
  KoClassId compiled(100, 4);
  // The factory row holds the address of compiled, not a copy. Assigning version 0 to compiled
  // further down therefore changes what this same row announces, and the second Insert passes
  // without a new row.
  KoFactoryTab fe{&compiled, &SampleC::Factory, &SampleC::Offsets, sizeof(SampleC), nullptr};
  KoMetaPersClass* v0 = Pers(100, 0, "A", 2020);
  // A refused Insert leaves no entry behind and does not take the description: the same v0 is
  // inserted again below.
  EXPECT_EQ(KoERR_TIMESTAMP, table.Insert(v0, &fe, 0, false));
  EXPECT_EQ(-502, table.Search(100, nullptr, nullptr));
  compiled = KoClassId(100, 0);
  ASSERT_EQ(0, table.Insert(v0, &fe, 0, false));
  EXPECT_EQ(&SampleC::Factory, v0->factory);
  EXPECT_EQ(sizeof(SampleC), v0->instsize);
}

// A class laid out before the factory table is bound (a damaged dictionary can prepare one as the
// base of another while the classes are still read) was laid out one member after the other: the
// compiled class keeps other members at those places (a text where the compiled class has two
// longs), so the factory's objects must never be loaded with that layout.
TEST(ClassTable, FactoryTableRefusesAClassLaidOutWithoutItsOffsets) {
  for (const bool laidOut : {false, true}) {
    KoClassDict dict;
    // Without a factory table in the dictionary the class enters unbound, so that AttachFactories
    // below is what binds it, before or after the layout depending on laidOut.
    dict.factorytab = nullptr;
    ASSERT_EQ(0, KoBootstrapMetaClasses(&dict));
    KoMetaPersClass* c = kolutest::BuildClass("C", {{"s", 1}, {"l", 2}, {"name", kovalue::kText}});
    c->descid = KoClassId(kSampleC, 0);
    ASSERT_EQ(0, dict.AddClass(c));
    if (laidOut) {
      ASSERT_EQ(0, c->Link(0));
      ASSERT_EQ(0, c->Layout());
      // Three member parameters prove that the layout really exists before the table is attached;
      // with an empty one the refusal would not be put to the test.
      ASSERT_EQ(3, c->memberparams.GetNum());
    }
    KoClassId compiled(kSampleC, 0);
    KoFactoryTab tab[] = {{&compiled, &SampleC::Factory, &SampleC::Offsets, sizeof(SampleC), nullptr},
                          {nullptr, nullptr, nullptr, 0, nullptr}};
    // The refusal has to leave both factory and offsets null. A class with the factory set but its
    // own layout kept would be the very mixture described above.
    EXPECT_EQ(laidOut ? KoERR_TIMESTAMP : 0, dict.classes.AttachFactories(tab)) << laidOut;
    EXPECT_EQ(laidOut ? nullptr : &SampleC::Factory, c->factory) << laidOut;
    EXPECT_EQ(laidOut ? nullptr : &SampleC::Offsets, c->offsets) << laidOut;
  }
}

// Binding the table again to classes laid out with its own offsets (the application classes
// opened once more) is no mismatch.
TEST(ClassTable, FactoryTableBoundAgainKeepsTheCompiledLayout) {
  SampleDict s;
  ASSERT_NE(nullptr, s.Prepared(kSampleC));
  ASSERT_NE(nullptr, s.Prepared(kSampleD));
  EXPECT_EQ(0, s.dict.classes.AttachFactories(gSampleFactoryTab));
  EXPECT_EQ(&SampleD::Factory, s.d->factory);
}

TEST(ClassTable, PositionedAccessByKindWalksBothWays) {
  KoClassDict dict;
  dict.factorytab = nullptr;
  const uint16_t pers[] = {100, 103, 107};
  for (uint16_t n : pers) {
    dict.AddClass(Pers(n, 0, "P", 2020));
  }
  // Number 105 lies between 103 and 107 but is of another kind, so the walk over persistent
  // classes has to step over it in both directions.
  KoMetaNonPersClass* np = new KoMetaNonPersClass();
  np->descid = KoClassId(105, 0);
  np->typeName = "N";
  dict.AddClass(np);
  // Answers the class number found, or the error code if there is none; out is read only on
  // success. Mode 0 counts from the start, 1 from the current position and 2 from the end. The
  // calls below share the dictionary's position, so their order matters: after 2,0 gives 107, two
  // steps of 1,-1 give 103 and 100.
  auto number = [&](int mode, short n) -> int {
    KoMetaPersClass* out = nullptr;
    const int rc = dict.Get(&out, mode, n, KoNUM_METAPERSCLASS);
    return rc == 0 ? out->descid.classNumber : rc;
  };
  EXPECT_EQ(100, number(0, 0));
  EXPECT_EQ(103, number(1, 1));
  EXPECT_EQ(107, number(1, 1));
  EXPECT_EQ(KoERR_SET_END, number(1, 1));
  EXPECT_EQ(KoERR_SET_END, number(1, -1));  // backward only after a placement from the end
  EXPECT_EQ(107, number(2, 0));
  EXPECT_EQ(103, number(1, -1));
  EXPECT_EQ(100, number(1, -1));
  EXPECT_EQ(KoERR_SET_END, number(1, -1));
  EXPECT_EQ(103, number(0, 1));
  EXPECT_EQ(KoERR_SET_END, number(0, -1));
  KoMetaNonPersClass* n = nullptr;
  EXPECT_EQ(KoERR_NOT_IMPLEMENTED, dict.Get(&n, 1, 0, KoNUM_METANONPERSCLASS));
  EXPECT_EQ(0, dict.Get(&n, 0, 0, KoNUM_METANONPERSCLASS));
  EXPECT_EQ(105, n->descid.classNumber);
  // The same call that has just succeeded is refused once the dictionary is flagged as deferred.
  dict.flagword = KoDICT_DEFERRED;
  EXPECT_EQ(KoERR_ILLEGAL_CALL, dict.Get(&n, 0, 0, KoNUM_METANONPERSCLASS));
}

TEST(ClassTable, LookupsFindTheSampleClassesAndPrepareThem) {
  SampleDict s;
  KoMetaType* t = nullptr;
  ASSERT_EQ(0, s.dict.Get(&t, KoClassId(kSampleD, 9)));  // the version is not used
  EXPECT_EQ(s.d, t);
  EXPECT_EQ(KoLS_PREPARED, s.d->linkstate);
  EXPECT_EQ(KoLS_PREPARED, s.c->linkstate);  // the base was prepared for the layout
  ASSERT_EQ(0, s.dict.Get(&t, KoString("COnDemand")));
  EXPECT_EQ(s.cOnDemand, t);
  // Unlike Get by id, which found class D under version 9, this lookup insists on the version: C
  // exists as version 0 only.
  EXPECT_EQ(KoERR_DESC_NOT_FOUND, s.dict.GetWithVersion(&t, KoClassId(kSampleC, 1)));
  ASSERT_EQ(0, s.dict.GetWithVersion(&t, KoClassId(kSampleC, 0)));
  ASSERT_EQ(0, s.dict.GetNewestVersion(&t, kSampleC));
  EXPECT_EQ(s.c, t);
  ASSERT_EQ(0, s.dict.Get(&t, KoString("KoObject")));
  EXPECT_EQ(0, t->descid.classNumber);
  KoClassId id;
  ASSERT_EQ(0, s.dict.GetCD(&t, id, KoString("C"), 0));
  EXPECT_TRUE(id == KoClassId(kSampleC, 0));
  KoClassId none;
  // t still points to a description from the lookups before, so the null check shows that GetCD
  // clears it. The call succeeds and the id stays equal to a default one.
  ASSERT_EQ(0, s.dict.GetCD(&t, none, KoString("__KoNoLink"), 0));
  EXPECT_EQ(nullptr, t);
  EXPECT_TRUE(none == KoClassId());
  // The factory table gave the compiled facts.
  EXPECT_EQ(&SampleC::Factory, s.c->factory);
  EXPECT_EQ(sizeof(SampleD), s.d->instsize);
  EXPECT_TRUE(s.c->UserClassDesc());
}

TEST(ClassTable, ServiceLookupsByDerivedNames) {
  SampleDict s;
  KoPtr2SurrTuple* tuple = nullptr;
  KoMetaPersClassSet* lset = new KoMetaPersClassSet(&s.dict, nullptr, tuple);
  // The set is entered under the class name followed by its kind, and the lookup gets only "C" and
  // the type 2. Types 1 and 4 have no such description and answer null rather than an error.
  lset->typeName = "CIndirectLSet";
  lset->descid = KoClassId(190, 0);
  lset->linkname = "C";
  lset->itemaccmeth = KoACC_POINTER;
  lset->settype = 2;
  s.dict.AddClass(lset);
  EXPECT_EQ(s.cOnDemand, GetMetaOnDemand(&s.dict, KoString("C")));
  EXPECT_EQ(nullptr, GetMetaOnDemand(&s.dict, KoString("D")));
  EXPECT_EQ(lset, GetMetaPersClassSet(&s.dict, KoString("C"), 2));
  EXPECT_EQ(nullptr, GetMetaPersClassSet(&s.dict, KoString("C"), 1));
  EXPECT_EQ(nullptr, GetMetaPersClassSet(&s.dict, KoString("C"), 4));
  EXPECT_EQ(nullptr, GetMetaOnDemandSet(&s.dict, KoString("C"), 1));
  EXPECT_EQ(s.d, GetMetaType(&s.dict, KoClassId(kSampleD, 0)));
  // GetMetaType by id respects the version, so D in version 1 is null, whereas the dictionary's
  // Get ignores it.
  EXPECT_EQ(nullptr, GetMetaType(&s.dict, KoClassId(kSampleD, 1)));
  EXPECT_EQ(s.c, GetMetaType(&s.dict, KoString("C")));
  FakeBase plain;
  EXPECT_EQ(nullptr, GetMetaType(&plain, KoString("C")));
}

TEST(FactoryTable, AWalkOverChainedTablesFillsTheLinkWords) {
  KoClassId a(200, 0), b(201, 0), c(202, 0);
  KoFactoryTab second[] = {{&c, nullptr, nullptr, 8, nullptr}, {nullptr, nullptr, nullptr, 0, nullptr}};
  // A row with a null id ends a table, and its link leads to the next table. That is how the
  // search for c gets from first into second.
  KoFactoryTab first[] = {{&a, nullptr, nullptr, 8, nullptr}, {&b, nullptr, nullptr, 8, nullptr},
                          {nullptr, nullptr, nullptr, 0, second}};
  // This search must come before the link checks: it passes both rows of first on its way to c and
  // sets each one's link to the row after it.
  EXPECT_EQ(&second[0], FactoryFind(first, c, 0));
  EXPECT_EQ(&first[1], first[0].link);
  EXPECT_EQ(&first[2], first[1].link);
  EXPECT_EQ(nullptr, FactoryFind(first, KoClassId(203, 0), 0));
  // With 1 as the last argument the class number is enough: version 5 of 201 finds the row for
  // version 0.
  EXPECT_EQ(&first[1], FactoryFind(first, KoClassId(201, 5), 1));
}

TEST(DictSets, PositionsMoveOnlyWhenAskedAndRuntimeSetsTakeTypedElementsOnly) {
  KoMemberCSetIndirect members(KoNUM_MEMBERCSET, KoNUM_MEMBER);
  KoTypeMember a, b, c;
  members.Append(&a);
  members.Append(&b);
  members.Append(&c);
  KoMember* out = nullptr;
  // The offset comes first and the origin second here, the reverse of the dictionary's Get. Origin
  // 0 is the start, 1 the current element and 2 the end, so -2 from the end of three elements is
  // index 0, a.
  ASSERT_EQ(0, members.Get(out, 1, 0));
  EXPECT_EQ(&b, out);
  ASSERT_EQ(0, members.Get(out, 0, 1));  // the current element, not moved
  EXPECT_EQ(&b, out);
  ASSERT_EQ(0, members.Get(out, 0, 2));
  EXPECT_EQ(&c, out);
  ASSERT_EQ(0, members.Get(out, -2, 2));
  EXPECT_EQ(&a, out);
  EXPECT_EQ(KoERR_SET_END, members.Get(out, -1, 1));
  EXPECT_EQ(KoERR_SET_END, members.Get(out, 1, 2));
  EXPECT_EQ(KoERR_SET_END, members.Get(out, -1, 0));
  // The three failed calls above did not move the position, which is still on a. Delete takes only
  // the pointer out of the set; a is a local object and is used again below.
  ASSERT_EQ(0, members.Delete());  // the current one, a
  EXPECT_EQ(2, members.GetNum());
  void* viaRecord = &c;
  KoSet& membersAsSet = members;
  // A void pointer carries no type, so the element is converted to KoObject first and the set
  // receives the address of that base part.
  EXPECT_EQ(0, membersAsSet.Append(static_cast<void*>(static_cast<KoObject*>(&c))));
  KoIndexMPCSetIndirect runtime;
  KoSet& runtimeAsSet = runtime;
  EXPECT_EQ(KoERR_ILLEGAL_CALL, runtimeAsSet.Append(viaRecord));
  KoIndexMP* inherited = new KoIndexMPType(nullptr, nullptr, 0, &a);
  KoIndexMP* own = new KoIndexMPType(nullptr, nullptr, 0, &a);
  // The qualified call selects the typed Append; the one taking a void pointer was refused just
  // above. Both indexes are on member a, so Find by its object id has two candidates and must
  // answer the one appended later.
  runtime.KoDictSet<KoIndexMP>::Append(inherited);
  runtime.KoDictSet<KoIndexMP>::Append(own);
  KoIndexMP* found = nullptr;
  ASSERT_EQ(0, runtime.Find(found, a.GetObjId()));
  EXPECT_EQ(own, found);  // the class's own index wins over the one taken from a base
}

TEST(ClassRanges, NumbersFallIntoTheirRanges) {
  struct Case {
    uint16_t number;
    unsigned short meta, tool, internal, user;
  };
  // The rows stand on both sides of each boundary: 47/48, 70/71, 89/90 and 99/100. The tool range
  // is in two pieces, 48 to 70 and 90 to 99, with the internal classes between them, so a single
  // comparison with a lower and an upper limit cannot decide it.
  const Case cases[] = {{47, 1, 0, 0, 0}, {48, 0, 1, 0, 0}, {70, 0, 1, 0, 0}, {71, 0, 0, 1, 0},
                        {89, 0, 0, 1, 0}, {90, 0, 1, 0, 0}, {99, 0, 1, 0, 0}, {100, 0, 0, 0, 1}};
  for (const Case& k : cases) {
    KoMetaPersClass d;
    d.descid = KoClassId(k.number, 0);
    EXPECT_EQ(k.meta, d.MetaClassDesc()) << k.number;
    EXPECT_EQ(k.tool, d.ToolClassDesc()) << k.number;
    EXPECT_EQ(k.internal, d.InternalClassDesc()) << k.number;
    EXPECT_EQ(k.user, d.UserClassDesc()) << k.number;
  }
}

}  // namespace
