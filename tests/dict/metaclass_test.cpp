// The dictionary's own classes described by the same machinery as application classes.
#include <gtest/gtest.h>

#include <cstring>

#include "dict/kometadict.h"
#include "object/objbuffer.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

TEST(MetaClasses, EveryCompiledClassPreparesWithItsNumber) {
  KoClassDict dict;
  // The bootstrap enters the descriptions in an empty dictionary; the lookups below depend on it.
  ASSERT_EQ(0, KoBootstrapMetaClasses(&dict));
  struct Case {
    const char* name;
    uint16_t number;
  };
  // The numbers are written out instead of taken from the KoNUM constants, so renumbering a class
  // fails here. They are not just in-memory values: a record header carries the class number, as
  // the store and load test below shows.
  const Case cases[] = {{"KoObject", 0},          {"KoMetaType", 1},         {"KoMetaPersClass", 2},
                        {"KoMetaNonPersClass", 3}, {"KoMetaOnDemand", 4},     {"KoMember", 6},
                        {"KoClassMember", 7},      {"KoMetaClass", 8},        {"KoMetaSet", 9},
                        {"KoMetaClassSet", 10},    {"KoMetaPersClassSet", 15}, {"KoMetaNonPersClassSet", 16},
                        {"KoMetaTypeSet", 17},     {"KoMetaOnDemandSet", 18}, {"KoMetaContainerSet", 19},
                        {"KoMetaContainer", 20},   {"KoInherit", 21},         {"KoInheritCSetIndirect", 22},
                        {"KoMemberCSetIndirect", 23}, {"KoMemberParamCSetIndirect", 24},
                        {"KoPersClassMember", 25}, {"KoNonPersClassMember", 26}, {"KoTypeMember", 27},
                        {"KoOnDemandMember", 28},  {"KoContainerMember", 29}, {"KoIdxEntry", 30},
                        {"KoIdxMemberEntry", 31},  {"KoIdxDesc", 33},         {"KoIndexDesc", 34},
                        {"KoIdxEntryCSetIndirect", 37}, {"KoIndexDescCSetIndirect", 38},
                        {"KoIndexMPCSetIndirect", 39}, {"KoIdxClassEntry", 40}, {"KoIdxCompoundEntry", 41}};
  for (const Case& k : cases) {
    KoMetaType* byName = nullptr;
    ASSERT_EQ(0, dict.Get(&byName, KoString(k.name))) << k.name;
    EXPECT_EQ(k.number, byName->descid.classNumber) << k.name;
    KoMetaType* byNumber = nullptr;
    ASSERT_EQ(0, dict.Get(&byNumber, static_cast<uint32_t>(k.number))) << k.name;
    // Compared as pointers: name and number have to lead to the same description object, not to
    // two equal ones.
    EXPECT_EQ(byName, byNumber);
    EXPECT_TRUE(byName->linkstate == KoLS_PREPARED || byName->linkstate == KoLS_PLAIN) << k.name;
    // AsMetaClass answers null for a description that is no class, and the check is then left out.
    if (KoMetaClass* c = byName->AsMetaClass()) {
      EXPECT_TRUE(c->MetaClassDesc()) << k.name;
    }
  }
  // Gaps between and after the numbers above. A lookup there has to answer the not-found code. The
  // numbers 5, 35 and 36 appear in neither list, so this test says nothing about them.
  for (uint32_t unassigned : {11u, 12u, 13u, 14u, 32u, 42u, 43u, 44u}) {
    KoMetaType* none = nullptr;
    EXPECT_EQ(KoERR_DESC_NOT_FOUND, dict.Get(&none, unassigned)) << unassigned;
  }
  // KoMember's stored members in order, with their record kinds.
  KoMetaType* m = nullptr;
  ASSERT_EQ(0, dict.Get(&m, KoString("KoMember")));
  KoMetaClass* member = m->AsMetaClass();
  // Seven members split into two of variable length and five of 4 bytes each, which gives the
  // fixed length of 20. Adding a member or changing its type changes the record layout and one of
  // these values.
  ASSERT_EQ(7, member->GetNumMemberParam());
  EXPECT_EQ(2, member->varcount);      // membername, linkname
  EXPECT_EQ(5 * 4, member->fixedlen);  // three enums and two dwords
}

TEST(MetaClasses, OffsetsAnswerAlongTheBaseChain) {
  KoClassId metaType(KoNUM_METATYPE, 0);
  KoClassId metaPers(KoNUM_METAPERSCLASS, 0);
  KoClassId member(KoNUM_MEMBER, 0);
  const int typeNameAt = KO_MEMBER_OFFSET(KoMetaType, typeName);
  const int idxdescsAt = KO_MEMBER_OFFSET(KoMetaPersClass, idxdescs);
  const int classnameAt = KO_MEMBER_OFFSET(KoInherit, classname);
  // The id says which class of the base chain the index counts in. Index 1 of KoMetaType is
  // typeName, after ctime at 0, and index 0 of KoMetaPersClass is idxdescs, its first own member.
  EXPECT_EQ(typeNameAt, KoMetaPersClassOffsets(metaType, 1));
  EXPECT_EQ(idxdescsAt, KoMetaPersClassOffsets(metaPers, 0));
  // KoMember is not in the base chain of KoMetaPersClass, and such an id is answered with 0.
  EXPECT_EQ(0, KoMetaPersClassOffsets(member, 0));
  KoClassId inherit(KoNUM_INHERIT, 0);
  EXPECT_EQ(classnameAt, KoInheritOffsets(inherit, 1));
}

// A lazy-reference description is itself an object: stored through the description of
// KoMetaOnDemand and loaded back into a fresh one.
TEST(MetaClasses, ADescriptionStoresAndLoadsThroughItsMetaClass) {
  KoClassDict dict;
  ASSERT_EQ(0, KoBootstrapMetaClasses(&dict));
  KoMetaType* t = nullptr;
  ASSERT_EQ(0, dict.Get(&t, static_cast<uint32_t>(KoNUM_METAONDEMAND)));
  KoMetaPersClass* meta = t->AsMetaPersClass();
  ASSERT_NE(nullptr, meta);
  // ctime, typename, descid, attr from KoMetaType; linkname, LinkOdReg of its own.
  ASSERT_EQ(6, meta->GetNumMemberParam());
  // The four inherited members come first, so the two of KoMetaOnDemand itself are at positions 4
  // and 5.
  EXPECT_EQ(4, meta->inheritedcount);

  KoMetaOnDemand od;
  od.typeName = "COnDemand";
  od.descid = KoClassId(102, 3);
  od.attr = 0x0102;
  od.ctime = KoDateTime(2024, 5, 6, 7, 8, 9);
  od.linkname = "C";
  od.LinkOdReg = KoClassId(100, 3);

  FakeBase base;
  KoObjBuffer buffer(512, 0, 0);
  KoObjStream out(&base, 0);
  out.Attach(&buffer);
  // The header goes in before the members and takes its class number from the description; reading
  // it back below has to give the same number.
  ASSERT_EQ(0, out.WriteHeader(KoObjHeader(KoRef(KoObjId(0, 7, 0), 0, meta->descid))));
  ASSERT_EQ(0, meta->StoreMembers(&od, &out, 8));
  out.Release();

  KoObjStream in(&base, 3);
  // Both streams work on the one buffer, so the writing stream lets go of it before this one is
  // attached.
  in.Attach(&buffer);
  KoObjHeader h;
  // Reading the header also moves the stream on to the body, where LoadMembers has to begin.
  ASSERT_EQ(0, in.ReadHeader(h));
  EXPECT_EQ(KoNUM_METAONDEMAND, h.classNumber);
  KoPtr2SurrTuple* tuple = nullptr;
  KoObjId id(0, 7, 0);
  // The new instance belongs to the caller, here to the unique_ptr. The cast goes by way of
  // KoObject down to the class that the description creates.
  std::unique_ptr<KoMetaOnDemand> copy(
      static_cast<KoMetaOnDemand*>(static_cast<KoObject*>(meta->CreateInstance(&base, &id, tuple))));
  ASSERT_NE(nullptr, copy);
  ASSERT_EQ(0, meta->LoadMembers(copy.get(), &in, 0));
  EXPECT_STREQ("COnDemand", copy->typeName.StrGet());
  EXPECT_TRUE(copy->descid == KoClassId(102, 3));
  EXPECT_EQ(0x0102, copy->attr);
  EXPECT_TRUE(copy->ctime == od.ctime);
  EXPECT_STREQ("C", copy->linkname.StrGet());
  EXPECT_TRUE(copy->LinkOdReg == KoClassId(100, 3));
  uint16_t changes = 0;
  // The members are compared one by one above; this asks the description's own comparison as well,
  // which has to find no difference between the loaded copy and the original.
  EXPECT_EQ(KoRES_IDENTICAL, copy->SameDescription(&od, changes));
}

}  // namespace
