// The system classes registered in a new dictionary: their numbers, kinds and members, the index
// descriptions of the property classes, their factories from the system factory table, and
// records of their objects moved through their descriptions.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dict/koadddesc.h"
#include "dict/koindexdesc.h"
#include "dict/kometadict.h"
#include "dict/kosysclasses.h"
#include "dict/kosysregister.h"
#include "object/objbuffer.h"
#include "object/objpool.h"
#include "object/objstream.h"
#include "support/fakedict.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;

// Members are built in order, so dict exists before table takes its address and outlives it on
// destruction. The constructor body then fills the dictionary: the metaclasses must be
// bootstrapped before the system classes are registered. It uses EXPECT because the ASSERT macros
// return from a void function and cannot be used in a constructor.
struct Registered {
  Registered() {
    EXPECT_EQ(0, KoBootstrapMetaClasses(&dict));
    EXPECT_EQ(0, KoRegisterToolClasses(&dict, table));
  }
  // Looks the description up through the dictionary and folds every error code into null. A test
  // that needs the code itself calls dict.Get directly.
  KoMetaType* Get(uint32_t number) {
    KoMetaType* t = nullptr;
    return dict.Get(&t, number) == 0 ? t : nullptr;
  }
  // Null has two meanings here: the number has no description, or it has one of another kind, such
  // as the lazy reference 68 or the set 67.
  KoMetaPersClass* Pers(uint32_t number) {
    KoMetaType* t = Get(number);
    return t != nullptr ? t->AsMetaPersClass() : nullptr;
  }

  KoClassDict dict;
  KoToolClassTable table{&dict};
};

// Lists the names in record order, leaving out what a base class contributes: KoDeletedProperty
// gives an empty list although its base KoPersistentProperty has obj.
Names OwnMembers(KoMetaClass* c) {
  Names out;
  for (long i = 0; i < c->GetNumMember(); ++i) {
    out.emplace_back(c->member.At(static_cast<size_t>(i))->membername.StrGet());
  }
  return out;
}

// Each row is looked up by name and by number, and both ways must lead to the same description
// object. What is compared after that depends on the kind: classes have attributes, members and
// bases, while lazy references and sets have a link to another type.
TEST(SystemClasses, EveryClassSitsAtItsNumberWithItsKindBaseAndMembers) {
  Registered r;
  struct Case {
    uint16_t number;
    const char* name;
    uint16_t kind;      // the description's own class number
    const char* base;   // null: none
    uint16_t classattr;
    Names members;
    // Null for the classes, whose rows never reach the link comparison.
    const char* link;   // lazy references and sets: what they name
    // Compared for sets only. In the table the CSet rows have 1 and the LSet rows 2; the 0 of a
    // lazy reference is a filler.
    int32_t settype;
  };
  const Case cases[] = {
      {0, "KoObject", KoNUM_METAPERSCLASS, nullptr, 3, {"Surrogate", "base", "LinkCount"}, nullptr, 0},
      {58, "KoPersistentWorkspaceIndirectCSet", KoNUM_METAPERSCLASSSET, nullptr, 0, {}, "KoPersistentWorkspace", 1},
      {60, "KoPersistentWorkspace", KoNUM_METAPERSCLASS, "KoObject", 3,
       {"workspaceId", "workspaceName", "workspaceServer", "creatorName"}, nullptr, 0},
      {62, "KoDeletedProperty", KoNUM_METAPERSCLASS, "KoPersistentProperty", 3, {}, nullptr, 0},
      {64, "KoCheckOutProperty", KoNUM_METAPERSCLASS, "KoPersistentProperty", 3,
       {"workspaceId", "userName", "pPersLock"}, nullptr, 0},
      {66, "KoPersistentLock", KoNUM_METAPERSCLASS, "KoPersistentProperty", 3,
       {"mode", "userId", "userName", "clientName", "origin", "depth"}, nullptr, 0},
      {67, "KoPersistentPropertyOnDemandLSet", KoNUM_METAONDEMANDSET, nullptr, 0, {}, "KoPersistentPropertyOnDemand",
       2},
      {68, "KoPersistentPropertyOnDemand", KoNUM_METAONDEMAND, nullptr, 0, {}, "KoPersistentProperty", 0},
      {69, "KoPersistentProperty", KoNUM_METAPERSCLASS, "KoObject", 6, {"obj"}, nullptr, 0},
      {71, "KoGroupOnDemandCSet", KoNUM_METAONDEMANDSET, nullptr, 0, {}, "KoGroupOnDemand", 1},
      {72, "KoGroupOnDemand", KoNUM_METAONDEMAND, nullptr, 0, {}, "KoGroup", 0},
      {73, "KoGroup", KoNUM_METAPERSCLASS, "KoUser", 7, {"members"}, nullptr, 0},
      {74, "KoIndividualIndirectCSet", KoNUM_METAPERSCLASSSET, nullptr, 0, {}, "KoIndividual", 1},
      {75, "KoIndividual", KoNUM_METAPERSCLASS, "KoUser", 7, {"password"}, nullptr, 0},
      {77, "KoUserOnDemandCSet", KoNUM_METAONDEMANDSET, nullptr, 0, {}, "KoUserOnDemand", 1},
      {78, "KoUserOnDemand", KoNUM_METAONDEMAND, nullptr, 0, {}, "KoUser", 0},
      {79, "KoUser", KoNUM_METAPERSCLASS, "KoObject", 3, {"userId", "loginName", "realName", "memberOf", "rights"},
       nullptr, 0},
      {85, "KoAttributeRight", KoNUM_METAPERSCLASS, "KoRight", 7, {"scope", "memberpos", "typeId", "from", "to"},
       nullptr, 0},
      {86, "KoClassRight", KoNUM_METAPERSCLASS, "KoRight", 7, {}, nullptr, 0},
      {87, "KoRightOnDemandCSet", KoNUM_METAONDEMANDSET, nullptr, 0, {}, "KoRightOnDemand", 1},
      {88, "KoRightOnDemand", KoNUM_METAONDEMAND, nullptr, 0, {}, "KoRight", 0},
      {89, "KoRight", KoNUM_METAPERSCLASS, "KoObject", 7, {"rights", "descId", "pUser"}, nullptr, 0},
      {93, "KoOLEStorage", KoNUM_METAPERSCLASS, "KoStorage", 3, {}, nullptr, 0},
      {95, "KoStorage", KoNUM_METAPERSCLASS, "KoObject", 7, {"cluster", "size", "flags", "pCache"}, nullptr, 0},
      {96, "KoClusterOnDemandLSet", KoNUM_METAONDEMANDSET, nullptr, 0, {}, "KoClusterOnDemand", 2},
      {97, "KoClusterOnDemand", KoNUM_METAONDEMAND, nullptr, 0, {}, "KoCluster", 0},
      {98, "KoCluster", KoNUM_METAPERSCLASS, "KoObject", 7, {"data", "clusterNum", "flags"}, nullptr, 0},
      {99, "KoPersistentFootPrint", KoNUM_METAPERSCLASS, "KoObject", 7, {"newRef"}, nullptr, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KoMetaType* byName = nullptr;
    // This has to be an ASSERT: byName stays null after a failed lookup and is dereferenced from
    // the next line on.
    ASSERT_EQ(0, r.dict.Get(&byName, KoString(k.name)));
    EXPECT_TRUE(byName->descid == KoClassId(k.number, 0));
    EXPECT_EQ(byName, r.Get(k.number));
    EXPECT_EQ(k.kind, byName->GetClassId().classNumber);
    EXPECT_TRUE(byName->linkstate == KoLS_PREPARED || byName->linkstate == KoLS_PLAIN);
    // AsMetaClass answers null for lazy references and sets, which sends them to the else branch.
    // A class description wrongly made as one of those would already fail the kind comparison
    // above.
    if (KoMetaClass* c = byName->AsMetaClass()) {
      EXPECT_EQ(k.classattr, c->classattr);
      EXPECT_EQ(1, c->classtype);
      EXPECT_EQ(k.members, OwnMembers(c));
      // The count is settled before inherits.At(0) is read. Only KoObject has no base; the other
      // classes have exactly one.
      ASSERT_EQ(k.base != nullptr ? 1 : 0, c->GetNumInherit());
      if (k.base != nullptr) {
        EXPECT_STREQ(k.base, c->inherits.At(0)->classname.StrGet());
        // A base entry holds both a name and a pointer. The name comes with the record, while the
        // pointer must have been resolved to the description of that name by the time the lookup
        // returns.
        ASSERT_NE(nullptr, c->inherits.At(0)->baseclass);
        EXPECT_STREQ(k.base, c->inherits.At(0)->baseclass->typeName.StrGet());
      }
      // The user, group and right classes lie between 71 and 89 and count as internal; the
      // remaining ones count as tool classes, except KoObject, which is neither. So 73 answers
      // internal, 69 and 93 answer tool, and 0 answers no to both questions.
      const bool internal = k.number >= 71 && k.number <= 89;
      EXPECT_EQ(internal, c->InternalClassDesc() != 0);
      EXPECT_EQ(!internal && k.number != 0, c->ToolClassDesc() != 0);
    } else {
      EXPECT_STREQ(k.link, byName->GetLinkName());
      // The link must be resolved to a description as well as named, and the pointer is checked
      // before its typeName is read.
      ASSERT_NE(nullptr, byName->GetLinkedType());
      EXPECT_STREQ(k.link, byName->GetLinkedType()->typeName.StrGet());
      if (KoMetaSet* s = byName->AsMetaSet()) {
        EXPECT_EQ(k.settype, s->settype);
        EXPECT_EQ(1, s->itemaccmeth);
      }
    }
  }
  // Unassigned numbers and the class extents have no description.
  for (uint32_t none : {59u, 61u, 63u, 65u, 70u, 76u, 80u, 81u, 82u, 83u, 84u, 90u, 91u, 92u, 94u}) {
    KoMetaType* t = nullptr;
    EXPECT_EQ(KoERR_DESC_NOT_FOUND, r.dict.Get(&t, none)) << none;
  }
}

// The member records of one class as stored: kind, access, modifier, link name, type, count.
TEST(SystemClasses, MemberRecordsOfStorageAndCluster) {
  Registered r;
  struct Case {
    uint16_t owner;
    const char* name;
    uint16_t kind;
    int32_t accmeth;
    int32_t accspec;
    uint32_t modifier;
    const char* link;
    // Compared only where AsTypeMember answers for the member.
    KoTypeId type;
    uint32_t count;
  };
  // The rows with modifier 0x4, flags and pCache, are the members that the layout test further
  // down expects to be missing from the stored record. The count of 4096 for data likewise returns
  // there as 4096 bytes of the fixed part.
  const Case cases[] = {
      {98, "data", KoNUM_TYPEMEMBER, 1, 2, 0x100, "", 0, 4096},
      {98, "clusterNum", KoNUM_TYPEMEMBER, 1, 2, 0, "", 6, 1},
      {98, "flags", KoNUM_TYPEMEMBER, 1, 2, 0x4, "", 5, 1},
      {95, "cluster", KoNUM_CONTAINERMEMBER, 1, 2, 0x8, "KoClusterOnDemandLSet", 100, 1},
      {95, "pCache", KoNUM_NONPERSCLASSMEMBER, 2, 2, 0x4, "KoClusterCache", 100, 1},
      {89, "pUser", KoNUM_PERSCLASSMEMBER, 2, 1, 0, "KoUser", 100, 1},
      {79, "rights", KoNUM_CONTAINERMEMBER, 1, 1, 0x8, "KoRightOnDemandCSet", 100, 1},
      {64, "workspaceId", KoNUM_TYPEMEMBER, 1, 1, 0, "", 19, 1},
      {64, "pPersLock", KoNUM_PERSCLASSMEMBER, 2, 1, 0x8, "KoPersistentLock", 100, 1},
      {99, "newRef", KoNUM_TYPEMEMBER, 1, 1, 0, "", 17, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KoMetaClass* c = r.Get(k.owner)->AsMetaClass();
    KoMember* m = nullptr;
    // Searches the class's own members only, so a row must name the class that declares the
    // member: rights of a user is found under 79, not under the derived 73 or 75. If nothing
    // matches, m stays null and the ASSERT below ends the test.
    for (long i = 0; i < c->GetNumMember(); ++i) {
      if (c->member.At(static_cast<size_t>(i))->membername == KoString(k.name)) {
        m = c->member.At(static_cast<size_t>(i));
      }
    }
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(k.kind, m->GetClassId().classNumber);
    EXPECT_EQ(k.accmeth, m->accmeth);
    EXPECT_EQ(k.accspec, m->accspec);
    EXPECT_EQ(0, m->storageclass);
    EXPECT_EQ(k.modifier, m->modifier);
    // The length is asked first, so the comparison does not depend on what StrGet returns for a
    // member without a link name.
    EXPECT_STREQ(k.link, m->linkname.Length() == 0 ? "" : m->linkname.StrGet());
    EXPECT_EQ(k.count, m->NumArrItems);
    if (KoTypeMember* t = m->AsTypeMember()) {
      EXPECT_EQ(k.type, t->typeId);
    }
  }
}

// The three concrete property classes each carry KoPropertyIX, and KoCheckOutProperty adds
// KoCheckOutIX after it. Their base, 69, carries none itself, so the index is not simply inherited
// from its list.
TEST(SystemClasses, PropertyClassesCarryTheirIndexDescriptionsInOrder) {
  Registered r;
  struct Case {
    uint16_t number;
    Names indexes;
  };
  const Case cases[] = {{66, {"KoPropertyIX"}}, {64, {"KoPropertyIX", "KoCheckOutIX"}}, {62, {"KoPropertyIX"}},
                        {69, {}}, {79, {}}};
  // Gathers the KoPropertyIX entry of classes 66, 64 and 62, in that order, for the identity
  // checks after the loop.
  std::vector<KoIndexDesc*> property;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.number);
    KoMetaPersClass* p = r.Pers(k.number);
    ASSERT_NE(nullptr, p);
    Names got;
    for (long i = 0; i < p->GetNumIdxDescs(); ++i) {
      KoIndexDesc* d = p->idxdescs.At(static_cast<size_t>(i));
      got.emplace_back(d->indexname.StrGet());
      // An index entry refers by name to a description, which must be resolved before it can be
      // read. Both sides have to bear the same name.
      ASSERT_NE(nullptr, d->desc);
      EXPECT_STREQ(d->indexname.StrGet(), d->desc->indexname.StrGet());
      if (d->indexname == KoString("KoPropertyIX")) {
        // The index is described on the base class KoPersistentProperty even when a derived class
        // such as 66 carries it, whereas KoCheckOutIX names the class that carries it.
        EXPECT_STREQ("KoPersistentProperty", d->desc->linkname.StrGet());
        property.push_back(d);
      } else {
        EXPECT_STREQ("KoCheckOutProperty", d->desc->linkname.StrGet());
      }
    }
    EXPECT_EQ(k.indexes, got);
    // Preparing made one runtime index part per index description.
    EXPECT_EQ(static_cast<long>(k.indexes.size()), p->GetNumIndexMP());
  }
  // The size is asserted first because the comparisons below index the vector. Equal names must
  // not lead to shared objects: each class has an entry of its own, and classes 66 and 62 also
  // have separate descriptions behind theirs.
  ASSERT_EQ(3u, property.size());
  EXPECT_NE(property[0], property[1]);
  EXPECT_NE(property[1], property[2]);
  EXPECT_NE(property[0]->desc, property[2]->desc);
}

TEST(SystemClasses, FactoriesComeFromTheSystemTable) {
  Registered r;
  FakeBase base;
  KoPtr2SurrTuple* tuple = nullptr;
  struct Case {
    uint16_t number;
    uint32_t size;
    // False for KoPersistentProperty alone. It has a table entry, a size and offsets like the
    // others, but its factory yields no object.
    bool instance;
  };
  const Case cases[] = {
      {99, sizeof(KoPersistentFootPrint), true}, {98, sizeof(KoCluster), true},
      {95, sizeof(KoStorage), true},             {93, sizeof(KoOLEStorage), true},
      {89, sizeof(KoRight), true},               {86, sizeof(KoClassRight), true},
      {85, sizeof(KoAttributeRight), true},      {79, sizeof(KoUser), true},
      {75, sizeof(KoIndividual), true},          {73, sizeof(KoGroup), true},
      {69, sizeof(KoPersistentProperty), false}, {66, sizeof(KoPersistentLock), true},
      {64, sizeof(KoCheckOutProperty), true},    {62, sizeof(KoDeletedProperty), true},
      {60, sizeof(KoPersistentWorkspace), true},
  };
  // The table lists them in this order, then ends.
  KoFactoryTab* e = KoSystemFactoryTab();
  // The pointer e moves one entry per row, so the rows must stay in the order of the table. A
  // class inserted in the table needs its row at the same place here, or all the rows after it
  // fail.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.number);
    // A null classId marks the end of the table, so this must hold before the entry is
    // dereferenced. It stops the test if the table is shorter than the list of cases.
    ASSERT_NE(nullptr, e->classId);
    EXPECT_TRUE(*e->classId == KoClassId(k.number, 0));
    // The search by number must return the table's own entry, not merely an equal one.
    EXPECT_EQ(e, KoSystemFactory(k.number));
    ++e;
    KoMetaPersClass* p = r.Pers(k.number);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(k.size, p->instsize);
    EXPECT_NE(nullptr, p->offsets);
    KoObjId id(0, 42, 0);
    // The new object must take over the id and the base handed to its factory; both are read back
    // below. The test owns the object and deletes it, which does nothing for the null result of
    // class 69.
    KoObject* o = static_cast<KoObject*>(p->CreateInstance(&base, &id, tuple));
    EXPECT_EQ(k.instance, o != nullptr);
    if (o != nullptr) {
      EXPECT_TRUE(o->GetClassId() == KoClassId(k.number, 0));
      EXPECT_TRUE(o->GetObjId() == id);
      EXPECT_EQ(&base, o->GetBase());
    }
    delete o;
  }
  // After the 15 rows e stands on the end mark. A number that is no system class, 100, has no
  // factory, and neither has 96, which is registered but is a set.
  EXPECT_EQ(nullptr, e->classId);
  EXPECT_EQ(nullptr, KoSystemFactory(100));
  EXPECT_EQ(nullptr, KoSystemFactory(96));
}

// The layouts the descriptions give: inherited members first, fixed and variable parts, and
// transient members left out.
TEST(SystemClasses, LayoutsOfTheCompiledClasses) {
  Registered r;
  // Take KoAttributeRight: 3 inherited members and 5 of its own give params 8. Two of them, from
  // and to, are variable, and the fixed part is 20 bytes of KoRight plus 4, 2 and 1, so 27.
  // KoObject's three members appear in no row: KoPersistentFootPrint derives from it and still has
  // inherited 0 and params 1.
  struct Case {
    uint16_t number;
    long params;
    uint16_t inherited;
    uint16_t vars;
    int32_t fixed;
  };
  const Case cases[] = {
      {99, 1, 0, 0, 14},            // newRef
      {98, 2, 0, 0, 4096 + 4},      // data, clusterNum; flags is not stored
      {95, 2, 0, 1, 4},             // size; the set cluster is variable; flags, pCache not stored
      {93, 2, 2, 1, 4},             // KoStorage's
      {89, 3, 0, 0, 2 + 4 + 14},    // rights, descId, pUser
      {85, 8, 3, 2, 20 + 4 + 2 + 1},  // KoRight's, scope, memberpos, typeId; from, to variable
      {79, 5, 0, 4, 2},             // userId; the texts and both sets variable
      {75, 6, 5, 5, 2},
      {73, 6, 5, 5, 2},
      {66, 7, 1, 2, 14 + 2 + 2 + 14 + 2},
      {64, 4, 1, 1, 14 + 7 + 14},
      {60, 4, 0, 3, 7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.number);
    KoMetaPersClass* p = r.Pers(k.number);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(k.params, p->GetNumMemberParam());
    EXPECT_EQ(k.inherited, p->inheritedcount);
    EXPECT_EQ(k.vars, p->varcount);
    EXPECT_EQ(k.fixed, p->fixedlen);
  }
}

class SysRecords : public ::testing::Test {
 protected:
  void SetUp() override { pool.Init(8192, 0, 0, 4); }

  // Writes a complete record: the reference is made from the object's id and the description's
  // class id, the header goes first and the members follow. The object therefore needs its id
  // before it is stored. The result is a copy, so it stays valid when the stream goes out of
  // scope.
  Bytes Store(KoMetaPersClass* desc, KoObject& object) {
    KoObjStream os(&base, 0, KoDF_LITTLE);
    os.SetResolver(&objects);
    int found = 0;
    const KoRef ref(object.GetObjId(), 0, desc->descid);
    // The description supplies the number of variable members and the fixed length, from which the
    // new record is laid out.
    EXPECT_EQ(0, os.OpenNew(&pool, ref, desc->varcount, static_cast<uint32_t>(desc->fixedlen), found, nullptr, 0));
    EXPECT_EQ(0, os.WriteHeader(KoObjHeader(ref)));
    EXPECT_EQ(0, desc->StoreMembers(&object, &os, 8));
    const KoObjBuffer* b = os.Buffer();
    return Bytes(b->Data(), b->Data() + b->DataLength());
  }

  // Reverses Store. The header has to be read first, because it supplies the id for the new object
  // and leaves the stream at the members. The factory makes the object, and the description then
  // fills it. The caller owns the result, which is null if the factory made nothing.
  KoObject* Load(KoMetaPersClass* desc, const Bytes& bytes) {
    KoObjBuffer buffer(8192, 0, 0);
    buffer.Reserve(static_cast<uint32_t>(bytes.size()));
    std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    KoObjStream os(&base, 3, KoDF_LITTLE);
    os.SetResolver(&objects);
    os.Attach(&buffer);
    KoObjHeader h;
    EXPECT_EQ(0, os.ReadHeader(h));
    KoPtr2SurrTuple* tuple = nullptr;
    KoObjId id(h.B, h.L, h.H);
    KoObject* out = static_cast<KoObject*>(desc->CreateInstance(&base, &id, tuple));
    EXPECT_NE(nullptr, out);
    if (out != nullptr) {
      EXPECT_EQ(0, desc->LoadMembers(out, &os, 0));
    }
    os.Release();
    return out;
  }

  Registered r;
  FakeBase base;
  FakeObjects objects;
  KoObjBufferPool pool;
};

TEST_F(SysRecords, FootPrintRecordBytes) {
  KoPersistentFootPrint fp;
  fp.SetObjId(KoObjId(0, 0x10, 1));
  fp.newRef = KoRef(KoObjId(7, 0x99, 1), 0, KoClassId(100, 0));
  // The table has one entry because the class has no variable member. Its value 0x12 is 18,
  // counted from the end of the 12-byte header: 4 bytes for the table itself and 14 for newRef.
  // Within newRef, 7, 0x99 and 1 of the object id come first and class number 100, or 0x64, comes
  // last.
  const Bytes expected = {
      0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x63, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, class 99
      0x12, 0x00, 0x00, 0x00,                                                  // table: end
      0x07, 0x00, 0x00, 0x00, 0x99, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x64, 0x00,  // newRef
  };
  KoMetaPersClass* desc = r.Pers(KoNUM_FOOTPRINT);
  EXPECT_EQ(expected, Store(desc, fp));
  // Loads the literal bytes rather than the stored ones, so reading is checked on its own and a
  // matching error in both directions cannot hide.
  std::unique_ptr<KoObject> back(Load(desc, expected));
  auto* copy = static_cast<KoPersistentFootPrint*>(back.get());
  EXPECT_TRUE(copy->newRef == fp.newRef);
  // A footprint made by its factory starts with a cleared reference.
  KoPtr2SurrTuple* tuple = nullptr;
  std::unique_ptr<KoObject> fresh(static_cast<KoObject*>(desc->CreateInstance(&base, nullptr, tuple)));
  EXPECT_TRUE(static_cast<KoPersistentFootPrint*>(fresh.get())->newRef == KoRef());
}

TEST_F(SysRecords, InheritedMembersAndSetsOfLazyReferencesRoundTrip) {
  KoIndividual user;
  user.SetObjId(KoObjId(0, 0x20, 1));
  // A negative number shows that the sign survives the 2 bytes this member takes in the record.
  user.userId = -3;
  user.loginName = "ann";
  user.realName = "Ann Example";
  user.password = "secret";
  KoOnDemand group;
  group.SetRef(KoRef(KoObjId(0, 0x30, 1), 0, KoClassId(KoNUM_GROUP, 0)));
  user.memberOf.Append(&group);
  group.SetRef(KoRef(KoObjId(0, 0x31, 1), 0, KoClassId(KoNUM_GROUP, 0)));
  user.memberOf.Append(&group);
  KoMetaPersClass* desc = r.Pers(KoNUM_INDIVIDUAL);
  std::unique_ptr<KoObject> back(Load(desc, Store(desc, user)));
  auto* copy = static_cast<KoIndividual*>(back.get());
  EXPECT_EQ(-3, copy->userId);
  EXPECT_STREQ("ann", copy->loginName.StrGet());
  EXPECT_STREQ("Ann Example", copy->realName.StrGet());
  EXPECT_STREQ("secret", copy->password.StrGet());
  // Two groups were appended and no right, so a filled and an empty set travel in the same record.
  // Each must come back with its own count.
  ASSERT_EQ(2u, copy->memberOf.Count());
  EXPECT_EQ(0u, copy->rights.Count());
  void* e = nullptr;
  ASSERT_EQ(0, copy->memberOf.GetAt(1, e));
  EXPECT_EQ(0x31u, static_cast<KoOnDemand*>(e)->GetRef().objId.L);
}

TEST_F(SysRecords, PersistentLockAndCheckOutRoundTrip) {
  KoPersistentLock lock;
  lock.SetObjId(KoObjId(0, 0x40, 1));
  lock.obj = KoRef(KoObjId(0, 0x41, 1), 0, KoClassId(100, 0));
  lock.mode = 5;
  lock.userId = 9;
  lock.userName = "ann";
  lock.clientName = "host";
  lock.origin = KoRef(KoObjId(0, 0x42, 1), 0, KoClassId(101, 0));
  lock.depth = 2;
  KoMetaPersClass* lockDesc = r.Pers(KoNUM_PERSISTENT_LOCK);
  std::unique_ptr<KoObject> back(Load(lockDesc, Store(lockDesc, lock)));
  auto* l = static_cast<KoPersistentLock*>(back.get());
  EXPECT_TRUE(l->obj == lock.obj);
  EXPECT_EQ(5, l->mode);
  EXPECT_EQ(9, l->userId);
  EXPECT_STREQ("ann", l->userName.StrGet());
  EXPECT_STREQ("host", l->clientName.StrGet());
  EXPECT_TRUE(l->origin == lock.origin);
  EXPECT_EQ(2, l->depth);

  // A check-out record holds a link on its lock record: the one it is built with, and the one
  // the load takes (the fake resolver hands the object out without a link of its own).
  auto* heldLock = new KoPersistentLock(lock.obj, 5, KoString("ann"), 9, KoString("host"));
  // The id and the entry in objects must be in place before the record is stored and loaded: the
  // record names the lock by reference, and the load has to get this same object back.
  heldLock->SetObjId(KoObjId(0, 0x40, 1));
  objects.Add(heldLock);
  auto co = std::make_unique<KoCheckOutProperty>(lock.obj, KoDateTime(2026, 12, 27, 10, 11, 12), KoString("bob"),
                                                 heldLock);
  co->SetObjId(KoObjId(0, 0x43, 1));
  EXPECT_EQ(2, heldLock->GetLinkCount());
  KoMetaPersClass* coDesc = r.Pers(KoNUM_CHECKOUT_PROPERTY);
  // Supplies the link that the loaded record will hold. The count is 1 from new, 2 with co and 3
  // here, and the load leaves it at 3. Destroying coBack and co brings it down to 1, and the final
  // Forget gives up that last link.
  heldLock->Remember();
  std::unique_ptr<KoObject> coBack(Load(coDesc, Store(coDesc, *co)));
  auto* c = static_cast<KoCheckOutProperty*>(coBack.get());
  EXPECT_TRUE(c->obj == co->obj);
  EXPECT_TRUE(c->workspaceId == co->workspaceId);
  EXPECT_STREQ("bob", c->userName.StrGet());
  EXPECT_EQ(heldLock, c->pPersLock);
  EXPECT_EQ(3, heldLock->GetLinkCount());
  coBack.reset();
  co.reset();
  EXPECT_EQ(1, heldLock->GetLinkCount());
  heldLock->Forget();
}

// A sink that refuses the n-th description: the registration stops there with its code.
class RefusingSink : public KoToolClassSink {
 public:
  RefusingSink(KoClassDict* dict, int refuseAt) : inner_(dict), refuseAt_(refuseAt) {}
  // A description belongs to the sink from this call on, even when it is refused, so the refusing
  // path must delete it.
  int Keep(KoMetaType* desc) override {
    if (++calls == refuseAt_) {
      delete desc;
      return -2040;
    }
    return inner_.Keep(desc);
  }
  void Adopt(KoObject* part) override { inner_.Adopt(part); }
  // Includes the refused call, so it equals refuseAt when the registration stops at once.
  int calls = 0;

 private:
  KoToolClassTable inner_;
  int refuseAt_;
};

TEST(SystemClasses, TheFirstRefusedStoreEndsTheRegistration) {
  struct Case {
    int refuseAt;
    uint16_t lastKept;  // the description kept just before
    uint16_t refused;
  };
  // The numbers follow the order of registration, not of the classes. With refuseAt 12, the
  // eleventh description, 73, is kept and the twelfth, 96, is refused, which leaves 11. The rows
  // cover the first description, two in between and the last, 58.
  const Case cases[] = {{1, 0xFFFF, 0}, {12, 73, 96}, {25, 66, 64}, {28, 60, 58}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.refuseAt);
    KoClassDict dict;
    ASSERT_EQ(0, KoBootstrapMetaClasses(&dict));
    RefusingSink sink(&dict, k.refuseAt);
    EXPECT_EQ(-2040, KoRegisterToolClasses(&dict, sink));
    EXPECT_EQ(k.refuseAt, sink.calls);
    // What was kept before the refusal stays; nothing is rolled back. The bootstrapped metaclasses
    // are not counted here, since a refusal at 1 gives 0.
    EXPECT_EQ(k.refuseAt - 1, dict.classes.Count());
    KoMetaType* t = nullptr;
    if (k.lastKept != 0xFFFF) {
      // Asks the class table itself. A lookup through dict.Get can also fail for a description
      // that was kept, if its base is absent.
      EXPECT_EQ(0, dict.classes.FindCurrent(t, k.lastKept));
    }
    EXPECT_NE(0, dict.classes.FindCurrent(t, k.refused));
  }
  KoClassDict dict;
  KoToolClassTable table(&dict);
  // A null dictionary or a null static description is rejected with a code, and nothing is stored.
  EXPECT_EQ(KoERR_BAD_PARAMETER, KoRegisterToolClasses(nullptr, table));
  EXPECT_EQ(KoERR_BAD_PARAMETER, KoRegisterToolClass(&dict, nullptr, nullptr, table));
  EXPECT_EQ(0, dict.classes.Count());
  // Without refusals all 28 are kept.
  Registered r;
  EXPECT_EQ(28, r.dict.classes.Count());
}

// One static description read into a description of its own links and prepares, and its
// members are appended in record order with a base entry for KoObject.
TEST(SystemClasses, ADescriptionFromAStaticDescriptionLinksAndPrepares) {
  KoClassDict dict;
  ASSERT_EQ(0, KoBootstrapMetaClasses(&dict));
  KoToolClassTable table(&dict);
  ASSERT_EQ(0, KoRegisterToolClass(&dict, KoMetaClassTable()[0], nullptr, table));
  // KoObject has to be registered too before the lookup below, because the workspace's base is
  // resolved then.
  ASSERT_EQ(0, KoRegisterToolClass(&dict, KoSysStaticDesc(KoNUM_PERSISTENT_WORKSPACE), nullptr, table));
  KoMetaType* t = nullptr;
  ASSERT_EQ(0, dict.Get(&t, static_cast<uint32_t>(KoNUM_PERSISTENT_WORKSPACE)));
  KoMetaPersClass* p = t->AsMetaPersClass();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(KoLS_PREPARED, p->linkstate);
  EXPECT_TRUE(p->HasObjId());
  EXPECT_EQ(4, p->GetNumMemberParam());
  // One index serves both lists only because this class inherits no stored member and leaves none
  // of its own out.
  for (long i = 0; i < p->GetNumMemberParam(); ++i) {
    EXPECT_TRUE(p->member.At(static_cast<size_t>(i))->HasObjId());
  }
  KoClassId own(KoNUM_PERSISTENT_WORKSPACE, 0);
  const int at1 = KO_MEMBER_OFFSET(KoPersistentWorkspace, creatorName);
  // The offset is checked on two paths against the compiled layout: in the prepared parameters,
  // where creatorName is number 3, and through the static KoOffsets, where workspaceName is number
  // 1.
  EXPECT_EQ(at1, p->memberparams.At(3)->offset);
  const int at2 = KO_MEMBER_OFFSET(KoPersistentWorkspace, workspaceName);
  EXPECT_EQ(at2, KoPersistentWorkspace::KoOffsets(own, 1));
  // A class the description needs but the dictionary lacks: KoDeletedProperty's base.
  ASSERT_EQ(0, KoRegisterToolClass(&dict, KoSysStaticDesc(KoNUM_DELETED_PROPERTY), nullptr, table));
  // Registering succeeded without the base, so its absence shows only when the lookup tries to
  // link the description.
  EXPECT_NE(0, dict.Get(&t, static_cast<uint32_t>(KoNUM_DELETED_PROPERTY)));
}

// The class id says whose members are being counted, and the index counts from 0 within that class
// alone. KoAttributeRight asked for KoRight and 2 passes the question to its base and gets pUser,
// after rights at 0 and descId at 1.
TEST(SystemClasses, OffsetsAnswerAlongTheBaseChains) {
  KoClassId right(KoNUM_RIGHT, 0);
  KoClassId attr(KoNUM_ATTRIBUTE_RIGHT, 0);
  KoClassId classRight(KoNUM_CLASS_RIGHT, 0);
  KoClassId user(KoNUM_USER, 0);
  KoClassId storage(KoNUM_STORAGE, 0);
  KoClassId property(KoNUM_PERSISTENT_PROPERTY, 0);
  const int at3 = KO_MEMBER_OFFSET(KoRight, pUser);
  EXPECT_EQ(at3, KoAttributeRight::KoOffsets(right, 2));
  const int at4 = KO_MEMBER_OFFSET(KoAttributeRight, to);
  EXPECT_EQ(at4, KoAttributeRight::KoOffsets(attr, 4));
  // The class has five members, 0 to 4, so 5 is past the end. The answer is 0, as it is for a
  // class outside the chain.
  EXPECT_EQ(0, KoAttributeRight::KoOffsets(attr, 5));
  const int at5 = KO_MEMBER_OFFSET(KoRight, descId);
  EXPECT_EQ(at5, KoClassRight::KoOffsets(right, 1));
  EXPECT_EQ(0, KoClassRight::KoOffsets(classRight, 0));  // no members of its own
  const int at6 = KO_MEMBER_OFFSET(KoUser, rights);
  EXPECT_EQ(at6, KoGroup::KoOffsets(user, 4));
  const int at7 = KO_MEMBER_OFFSET(KoStorage, size);
  EXPECT_EQ(at7, KoOLEStorage::KoOffsets(storage, 1));
  const int at8 = KO_MEMBER_OFFSET(KoPersistentProperty, obj);
  EXPECT_EQ(at8, KoDeletedProperty::KoOffsets(property, 0));
  EXPECT_EQ(0, KoPersistentLock::KoOffsets(user, 0));  // another chain
  EXPECT_EQ(0, KoUser::KoOffsets(right, 0));
}

}  // namespace
