// Link and prepare of members and descriptions, and the index descriptions prepared with them.
#include <gtest/gtest.h>

#include "support/fakedict.h"

namespace {

// Checks how members and descriptions move from new through resolved and linked to prepared, and
// what the steps compute. Small builders make members and classes that refer to bases and linked
// classes by name; assigning them to a dictionary lets Link find those names, and Prepare then
// works out sizes, member parameters and index keys. The sequence matters: classes get their
// members and indexes before they are first prepared, except where a test is about a late change.
// IndexDict keeps the index pieces alive behind the raw pointers it hands to the classes.
KoTypeMember* TypeMember(const char* name, KoTypeId type, uint32_t n = 1, uint32_t modifier = 0) {
  KoTypeMember* m = new KoTypeMember();
  m->membername = name;
  m->typeId = type;
  m->accmeth = KoACC_EMBEDDED;
  m->NumArrItems = n;
  m->modifier = modifier;
  return m;
}

// Assigns the class to dict but does not add it, so a test can append members and indexes first
// and call AddClass when the class is complete. The version is 0, and a base is recorded only by
// name.
KoMetaPersClass* Class(KoClassDict& dict, uint16_t number, const char* name, const char* base = nullptr) {
  KoMetaPersClass* c = new KoMetaPersClass();
  c->descid = KoClassId(number, 0);
  c->typeName = name;
  if (base != nullptr) {
    KoInherit* in = new KoInherit();
    in->classname = base;
    c->AppendInherit(in);
  }
  c->Assign(&dict);
  return c;
}

TEST(MetaModel, KindTestsLinkNamesAndGenericNeed) {
  KoMetaPersClass pers;
  KoMetaNonPersClass nonPers;
  KoMetaOnDemand od;
  KoMetaPersClassSet persSet;
  KoMetaTypeSet typeSet;
  KoMetaContainerSet setOfSets;
  EXPECT_EQ(&pers, pers.AsMetaClass());
  EXPECT_EQ(&pers, pers.AsMetaPersClass());
  EXPECT_EQ(nullptr, pers.AsMetaNonPersClass());
  EXPECT_EQ(&nonPers, nonPers.AsMetaClass());
  EXPECT_EQ(nullptr, od.AsMetaClass());
  EXPECT_EQ(&persSet, persSet.AsMetaContainer());
  EXPECT_EQ(&persSet, persSet.AsMetaSet());
  EXPECT_EQ(&persSet, persSet.AsMetaClassSet());
  EXPECT_EQ(nullptr, typeSet.AsMetaClassSet());
  EXPECT_EQ(&setOfSets, setOfSets.AsMetaSet());
  EXPECT_EQ(nullptr, setOfSets.AsMetaTypeSet());
  EXPECT_NE(0, nonPers.classattr & KoCLASS_NO_EXTENT);
  // A lazy reference whose link name was never set answers "", a class null.
  ASSERT_NE(nullptr, od.GetLinkName());
  EXPECT_STREQ("", od.GetLinkName());
  EXPECT_EQ(nullptr, pers.GetLinkName());
  // An instantiable class without compiled code needs a generic instance; a marked one always.
  pers.classattr = KoCLASS_INSTANTIABLE;
  EXPECT_EQ(1, pers.NeedsGeneric());
  pers.factory = &SampleC::Factory;
  EXPECT_EQ(0, pers.NeedsGeneric());
  // The mark outweighs the factory, and clearing it restores the earlier answer.
  pers.SetMark();
  EXPECT_EQ(1, pers.NeedsGeneric());
  pers.ClearMark();
  EXPECT_EQ(0, pers.NeedsGeneric());
  // A set of persistent objects refuses an item class of the wrong kind and leaves itemdesc null,
  // so a failed link cannot be taken for a good one.
  EXPECT_EQ(KoERR_LINK_CLASSTYPE, persSet.LinkItemType(&nonPers));
  EXPECT_EQ(nullptr, persSet.itemdesc);
  EXPECT_EQ(0, persSet.LinkItemType(&pers));
  EXPECT_EQ(&pers, persSet.itemdesc);
  EXPECT_EQ(1, pers.HasBucket());
  EXPECT_EQ(0, nonPers.HasBucket());
  // Without a factory there is no instance: generic instances are made elsewhere.
  KoPtr2SurrTuple* tuple = nullptr;
  EXPECT_EQ(nullptr, nonPers.CreateInstance(nullptr, nullptr, tuple));
}

TEST(MemberLink, LinkStatesAndPrepareOrder) {
  KoClassDict dict;
  KoTypeMember* m = TypeMember("x", 2);
  m->Assign(&dict);
  // A plain type member names no class to look up, so it counts as resolved before a link has run.
  EXPECT_EQ(KoLS_RESOLVED, m->linkstate);
  EXPECT_EQ(0, m->Link(1));  // a fresh member is left alone by a resolving link
  EXPECT_EQ(KoLS_RESOLVED, m->linkstate);
  EXPECT_EQ(KoERR_NOT_LINKED, m->Prepare());
  EXPECT_EQ(0, m->Link(0));
  EXPECT_EQ(KoLS_LINKED, m->linkstate);
  EXPECT_EQ(0, m->Prepare());
  EXPECT_EQ(KoLS_PREPARED, m->linkstate);
  // A marker value: had the second Prepare computed the size again, it would have replaced 99 with
  // the real one.
  m->disklen = 99;
  EXPECT_EQ(0, m->Prepare());  // not computed again
  EXPECT_EQ(99u, m->disklen);
  KoTypeMember unassigned;
  EXPECT_EQ(KoERR_NOT_ASSIGNED, unassigned.Link(0));
  delete m;
}

TEST(MemberLink, PreparedSizesByKind) {
  SampleDict s;
  ASSERT_NE(nullptr, s.Prepared(kSampleC));
  struct Case {
    const char* what;
    KoMember* member;
    int32_t recordkind;
    uint32_t disklen;
    uint32_t memsize;
  };
  // Type 2 takes 4 bytes in memory. Being transient, the member needs that room in the object but
  // none in the record.
  KoTypeMember* transient = TypeMember("t", 2, 1, KoMOD_TRANSIENT);
  KoTypeMember* statik = TypeMember("st", 2);
  statik->storageclass = KoSTORAGE_STATIC;
  KoTypeMember* none = TypeMember("n", KoTYPE_NONE);
  // 70000 items of one byte each exceed 65535, so a size cut to 16 bits would show up as 4464.
  KoTypeMember* big = TypeMember("big", 0, 70000, KoMOD_ARRAY);
  KoTypeMember* text = TypeMember("txt", 11);
  // Three pointers take 42 bytes in the record, 14 for each stored reference, but only 3 *
  // sizeof(void*) in memory, which is 24 with 8-byte pointers.
  KoPersClassMember* ptrs = new KoPersClassMember();
  ptrs->membername = "ptrs";
  ptrs->linkname = "C";
  ptrs->accmeth = KoACC_POINTER;
  ptrs->NumArrItems = 3;
  const Case cases[] = {
      {"transient keeps its size", transient, KoRK_NOT_STORED, 0, 4},
      {"static has none", statik, KoRK_NOT_STORED, 0, 0},
      {"no valid type", none, KoRK_NONE, 0, 0},
      {"array past 64 KB keeps its true size", big, KoRK_FIXED, 70000, 70000},
      {"text is variable", text, KoRK_VARIABLE, 0, static_cast<uint32_t>(sizeof(KoString))},
      {"three pointers", ptrs, KoRK_FIXED, 42, static_cast<uint32_t>(3 * sizeof(void*))},
  };
  for (const Case& k : cases) {
    k.member->Assign(&s.dict);
    ASSERT_EQ(0, k.member->Link(0)) << k.what;
    ASSERT_EQ(0, k.member->Prepare()) << k.what;
    EXPECT_EQ(KoLS_PREPARED, k.member->linkstate) << k.what;
    EXPECT_EQ(k.recordkind, k.member->recordkind) << k.what;
    EXPECT_EQ(k.disklen, k.member->disklen) << k.what;
    EXPECT_EQ(k.memsize, k.member->memsize) << k.what;
    // The members were assigned to the dictionary but not appended to a class, so the test deletes
    // them itself.
    delete k.member;
  }
}

TEST(MemberLink, LinkingToAMissingClassFailsAndLeavesStateZero) {
  KoClassDict dict;
  KoPersClassMember m;
  m.membername = "p";
  m.linkname = "Nowhere";
  m.accmeth = KoACC_POINTER;
  m.Assign(&dict);
  // A name the dictionary does not know gives an error, and the member is left at KoLS_NEW with no
  // class attached.
  EXPECT_EQ(KoERR_DESC_NOT_FOUND, m.Link(0));
  EXPECT_EQ(KoLS_NEW, m.linkstate);
  EXPECT_EQ(nullptr, m.linkedclass);
}

TEST(DescriptionLink, AppendingAFailedMemberResetsTheClassTree) {
  SampleDict s;
  ASSERT_NE(nullptr, s.Prepared(kSampleD));
  KoTypeMember* failed = TypeMember("late", 2);
  failed->linkstate = KoLS_NEW;
  // The member goes into C alone, yet D must fall back to KoLS_NEW as well.
  s.c->AppendMember(failed);
  EXPECT_EQ(KoLS_NEW, s.c->linkstate);
  EXPECT_EQ(KoLS_NEW, s.d->linkstate);
}

TEST(DescriptionLink, SetWithMissingItemClassPreparesLater) {
  KoClassDict dict;
  KoMetaPersClassSet* set = new KoMetaPersClassSet();
  set->typeName = "MissingIndirectCSet";
  set->descid = KoClassId(150, 0);
  set->linkname = "Missing";
  set->itemaccmeth = KoACC_POINTER;
  dict.AddClass(set);
  // A missing item class is not an error here: Prepare answers 0 and leaves the set unprepared, so
  // a caller has to look at linkstate and not just at the return code.
  EXPECT_EQ(0, set->Prepare());
  EXPECT_NE(KoLS_PREPARED, set->linkstate);
  dict.AddClass(Class(dict, 151, "Missing"));
  EXPECT_EQ(0, set->Prepare());
  EXPECT_EQ(KoLS_PREPARED, set->linkstate);
  ASSERT_NE(nullptr, set->itemdesc);
  EXPECT_EQ(151, set->itemdesc->descid.classNumber);
  EXPECT_EQ(KoRK_VARIABLE, set->recordkind);
}

TEST(DescriptionLink, AResolvingLinkRecordsTheFirstCheckThatFails) {
  SampleDict s;
  ASSERT_NE(nullptr, s.Prepared(kSampleD));
  KoPtr2SurrTuple* tuple = nullptr;
  // Named after C but recorded with D's class id: the lookup by id finds D.
  KoMetaOnDemand* od = new KoMetaOnDemand(&s.dict, nullptr, tuple);
  od->typeName = "XOnDemand";
  od->descid = KoClassId(160, 0);
  od->linkname = "C";
  od->LinkOdReg = KoClassId(kSampleD, 0);
  s.dict.AddClass(od);
  // The class found by the recorded id is D, while linkname says C, so the name check fails and
  // its code is kept in linkerror.
  EXPECT_EQ(KoERR_LINK_LINKNAME, od->Link(1));
  EXPECT_EQ(KoERR_LINK_LINKNAME, od->linkerror);
  EXPECT_EQ(KoLS_NEW, od->linkstate);
  // The recorded error stays until a resolving link runs the checks again.
  EXPECT_EQ(KoERR_LINK_LINKNAME, od->Link(0));
  // With the name corrected, id and name both lead to D. The resolving link clears linkerror, and
  // the plain link can then go through to linkedclass.
  od->linkname = "D";
  EXPECT_EQ(0, od->Link(1));
  EXPECT_EQ(0, od->linkerror);
  EXPECT_EQ(KoLS_RESOLVED, od->linkstate);
  EXPECT_EQ(0, od->Link(0));
  EXPECT_EQ(s.d, od->linkedclass);
}

TEST(DescriptionLink, PreparingTwiceBuildsParametersOnce) {
  SampleDict s;
  KoMetaPersClass* c = s.Prepared(kSampleC);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(6, c->GetNumMemberParam());
  EXPECT_EQ(1, c->GetNumIndexMP());
  // A second Prepare must not append to the lists again, or the counts would grow beyond 6 and 1.
  EXPECT_EQ(0, c->Prepare());
  EXPECT_EQ(6, c->GetNumMemberParam());
  EXPECT_EQ(1, c->GetNumIndexMP());
}

// An index dictionary: B (110) with a short, a text and a long, two indexes; E (111) derived from
// B with an index of its own.
struct IndexDict {
  IndexDict() {
    b = Class(dict, 110, "B");
    b->AppendMember(TypeMember("s", 1));
    b->AppendMember(TypeMember("txt", 11));
    b->AppendMember(TypeMember("arr", 1, 3));
    b->AppendMember(TypeMember("l", 2));
    e = Class(dict, 111, "E", "B");
    e->AppendMember(TypeMember("own", 2));
  }
  // Significance 0 leaves the length to be derived from the member when the class is prepared. The
  // vector owns the entry, and its growth moves the unique_ptr but not the entry, so the returned
  // pointer stays valid.
  KoIdxMemberEntry* Entry(const char* member, int16_t significance = 0) {
    entries.push_back(std::make_unique<KoIdxMemberEntry>());
    entries.back()->membername = member;
    entries.back()->significance = significance;
    return entries.back().get();
  }
  // cls is the class that gets the index, while declaredOn is the class name recorded in its
  // KoIdxDesc. The two differ for EL, which is attached to E but names B.
  KoIndexDesc* Index(KoMetaPersClass* cls, const char* declaredOn, const char* name, KoIdxEntry* entry) {
    idx.push_back(std::make_unique<KoIdxDesc>());
    idx.back()->linkname = declaredOn;
    idx.back()->indexname = name;
    idx.back()->AppendIdxEntry(entry);
    descs.push_back(std::make_unique<KoIndexDesc>());
    descs.back()->indexname = name;
    descs.back()->desc = idx.back().get();
    cls->AppendIdxDesc(descs.back().get());
    return descs.back().get();
  }
  // These vectors are declared before dict so that they are destroyed after it, because the
  // classes were given raw pointers to the objects they own.
  std::vector<std::unique_ptr<KoIdxMemberEntry>> entries;
  std::vector<std::unique_ptr<KoIdxCompoundEntry>> compounds;
  std::vector<std::unique_ptr<KoIdxDesc>> idx;
  std::vector<std::unique_ptr<KoIndexDesc>> descs;
  KoClassDict dict;
  KoMetaPersClass* b = nullptr;
  KoMetaPersClass* e = nullptr;
};

TEST(MemberSearch, ByNameAlongTheFirstBasesOnly) {
  KoClassDict dict;
  KoMetaPersClass* a = Class(dict, 120, "A");
  a->AppendMember(TypeMember("a", 2));
  KoMetaPersClass* b = Class(dict, 121, "B", "A");
  KoMetaPersClass* x = Class(dict, 122, "X");
  x->AppendMember(TypeMember("x", 2));
  KoMetaPersClass* z = Class(dict, 123, "Z", "B");
  KoInherit* second = new KoInherit();
  second->classname = "X";
  z->AppendInherit(second);
  z->AppendMember(TypeMember("z", 2));
  for (KoMetaPersClass* c : {a, b, x, z}) {
    dict.AddClass(c);
  }
  ASSERT_EQ(0, z->Prepare());
  EXPECT_EQ(3, z->GetNumMemberParam());  // a from the first base's base, x from the second, z
  EXPECT_EQ(2, z->inheritedcount);
  KoMember* m = nullptr;
  KoMemberParam* p = nullptr;
  // Found by going from Z to B to A, taking the first base at each level.
  ASSERT_EQ(0, FindMemberByName(z, z, KoString("a"), m, p));
  EXPECT_STREQ("a", m->membername.StrGet());
  EXPECT_NE(nullptr, p);
  // X is Z's second base: its member counts among Z's parameters but is not found by name, and m
  // is reset to null.
  EXPECT_EQ(KoERR_MEMBER_NOT_FOUND, FindMemberByName(z, z, KoString("x"), m, p));
  EXPECT_EQ(nullptr, m);
  ASSERT_EQ(0, FindMemberByName(z, z, KoString("z"), m, p));
}

TEST(IndexDescription, SignificanceNullLengthAndKeyLength) {
  IndexDict x;
  KoIdxMemberEntry* txt = x.Entry("txt");
  KoIdxMemberEntry* arr = x.Entry("arr");
  KoIdxMemberEntry* s = x.Entry("s");
  s->SetUnique();
  x.Index(x.b, "B", "BTxt", txt);
  x.Index(x.b, "B", "BArr", arr);
  x.Index(x.b, "B", "BS", s);
  x.dict.AddClass(x.b);
  x.dict.AddClass(x.e);
  KoMetaType* t = nullptr;
  // The lookup also prepares the class, which fills in the lengths checked below.
  ASSERT_EQ(0, x.dict.Get(&t, 110u));
  EXPECT_EQ(10, txt->GetSignificance());
  EXPECT_EQ(3, txt->null_len);  // an empty text: its 2-byte total and the terminating zero
  EXPECT_EQ(6, arr->GetSignificance());
  EXPECT_EQ(2, s->GetSignificance());
  EXPECT_EQ(1, s->IsUnique());
  ASSERT_EQ(3, x.b->GetNumIndexMP());
  struct Expect {
    uint32_t keyLength;
    int32_t slot;
    bool duplicates;
  };
  // The text key takes its 10 significant characters plus the 3 bytes an empty text needs, 13 in
  // all; the other two take their plain size. Slots count from 1 in the order of appending, and
  // the unique index on s is the one without duplicates.
  const Expect expect[] = {{13, 1, true}, {6, 2, true}, {2, 3, false}};
  for (long i = 0; i < 3; ++i) {
    KoIndexMP* p = nullptr;
    ASSERT_EQ(0, x.b->GetIndexMP(p, i, 0));
    EXPECT_EQ(expect[i].keyLength, p->seglen) << i;
    EXPECT_EQ(expect[i].slot, p->slot) << i;
    EXPECT_EQ(expect[i].duplicates, (p->flags & KoIMP_DUPLICATES) != 0) << i;
  }
  // E takes B's two... three indexes first, then its own, declared on its base.
  KoIdxMemberEntry* own = x.Entry("own");
  KoIdxMemberEntry* inherited = x.Entry("l");
  x.Index(x.e, "E", "EOwn", own);
  x.Index(x.e, "B", "EL", inherited);
  // E was added before these two indexes were attached, but it is looked up here for the first
  // time, so both are still taken in: 3 from B and 2 of its own.
  ASSERT_EQ(0, x.dict.Get(&t, 111u));
  ASSERT_EQ(5, x.e->GetNumIndexMP());
  KoIndexMP* first = nullptr;
  KoIndexMP* last = nullptr;
  x.e->GetIndexMP(first, 0, 0);
  x.e->GetIndexMP(last, 4, 0);
  EXPECT_EQ(13u, first->seglen);
  EXPECT_EQ(x.b, first->indexedclass);  // the base's index: E's objects are keyed in B's tree
  EXPECT_EQ(x.e, first->recclass);      // read from E's records
  EXPECT_EQ(1, first->slot);
  EXPECT_EQ(x.e, last->indexedclass);
  // Slots are counted separately for each indexed class: EOwn has 1 and EL has 2 in E, even though
  // l is a member of B.
  EXPECT_EQ(2, last->slot);
  EXPECT_STREQ("l", last->GetMember()->membername.StrGet());
  KoIndexMP* found = nullptr;
  ASSERT_EQ(0, x.e->FindIndexMP(found, last->GetMember()->GetObjId()));
  EXPECT_EQ(last, found);
}

TEST(IndexDescription, KeysAbove254AreRefusedWhateverTheClass) {
  struct Case {
    uint16_t number;
    int16_t a;
    int16_t b;
    int rc;
  };
  // Classes below 100 are checked as well.
  for (const Case& k : {Case{110, 127, 127, 0}, Case{110, 127, 128, KoERR_KEY_TOO_LONG},
                        Case{50, 127, 128, KoERR_KEY_TOO_LONG}, Case{50, 300, 1, KoERR_KEY_TOO_LONG}}) {
    KoClassDict dict;
    KoMetaPersClass* c = Class(dict, k.number, "K");
    c->AppendMember(TypeMember("a", 2));
    c->AppendMember(TypeMember("b", 2));
    KoIdxMemberEntry a;
    a.membername = "a";
    a.significance = k.a;
    KoIdxMemberEntry b;
    b.membername = "b";
    b.significance = k.b;
    KoIdxCompoundEntry compound;
    compound.Append(&a);
    compound.Append(&b);
    KoIdxDesc idx;
    idx.linkname = "K";
    idx.indexname = "KAB";
    idx.AppendIdxEntry(&compound);
    KoIndexDesc desc;
    desc.indexname = "KAB";
    desc.desc = &idx;
    c->AppendIdxDesc(&desc);
    dict.AddClass(c);
    EXPECT_EQ(k.rc, c->Prepare()) << k.number << " " << k.a << "+" << k.b;
    if (k.rc == 0) {
      EXPECT_EQ(254, compound.GetSignificance());
    }
  }
}

TEST(IndexDescription, SignificanceBitsAreOredAndTheUniqueBitIsApart) {
  KoIdxMemberEntry e;
  // SetSignificance adds to the bits already there instead of replacing them, 0x11 | 0x22 = 0x33,
  // so calling it again cannot lower a value.
  e.SetSignificance(0x11);
  e.SetSignificance(0x22);
  EXPECT_EQ(0x33, e.GetSignificance());
  EXPECT_EQ(0, e.IsUnique());
  e.SetUnique();
  EXPECT_EQ(1, e.IsUnique());
  // GetSignificance leaves the unique bit out, so marking an entry unique does not change the
  // length it reports.
  EXPECT_EQ(0x33, e.GetSignificance());
}

}  // namespace
