/*
 * Holds, as constant data, the descriptions of the classes the dictionary itself is built of. A
 * class row ties an id, a size, a list of member rows and the name of the base to a factory for
 * instances and an offsets function that tells where a member lies in the C++ object; either
 * function may be null. Member rows and offset tables are matched by position, so they have to
 * change together. KoMetaClassTable gives out the rows, and KoBootstrapMetaClasses starts the
 * loading of a dictionary's class table.
 */
#include "dict/kometadict.h"

#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/komember.h"

namespace {

// The result travels as void*, which forgets its type. Casting to KoObject* first fixes which
// address is passed, so a receiver has to cast back to KoObject* and not straight to T; the two
// can differ if T has more than one base. The object comes from new and nothing here keeps a
// pointer to it.
template <class T>
void* Make(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
  return static_cast<KoObject*>(new T(base, id, tuple));
}

// Type codes of the stored members.
constexpr int32_t kChar = 0;
constexpr int32_t kShort = 1;
constexpr int32_t kWord = 5;
constexpr int32_t kDword = 6;
constexpr int32_t kEnum = 9;
constexpr int32_t kByte = 10;
constexpr int32_t kString = 11;
constexpr int32_t kObjId = 15;
constexpr int32_t kClassId = 16;
constexpr int32_t kDateTime = 19;
// Used by the rows for containers and class pointers, which have no simple type code. Those rows
// carry a link name instead, while the rows with a type code have a null one.
constexpr int32_t kNone = 100;

// Short names for the access methods, to keep the member rows narrow. Only two rows use kPtr, desc
// and pSubEntry; the others lie inside their object.
constexpr int32_t kEmb = KoACC_EMBEDDED;
constexpr int32_t kPtr = KoACC_POINTER;

using F = void* (*)(KoBase*, KoObjId*, KoPtr2SurrTuple*&);
// These make the object that describes a member, not the member's value: kType for simple types,
// kCont for containers, kPers for pointers to persistent classes. They share the signature F with
// the class factories, so both kinds of row can hold them.
constexpr F kType = &Make<KoTypeMember>;
constexpr F kCont = &Make<KoContainerMember>;
constexpr F kPers = &Make<KoPersClassMember>;

// name, member factory, accmeth, accspec, modifier, link name, type, count
#define KO_M(var, fac, name, acc, spec, mod, link, type, n) \
  const KoStaticMember var{fac, name, acc, spec, 0, mod, link, type, n};

// The macro puts a 0 between accspec and modifier, so a row does not show that field. The three
// KoObject members are marked transient, and the KoObject row below has no offsets function to
// place them. Two rows may carry the same stored name, such as the linkname ones, because each
// belongs to the member list of a different class.
KO_M(mObjSurrogate, kType, "Surrogate", kEmb, 1, KoMOD_TRANSIENT, nullptr, kObjId, 1)
KO_M(mObjBase, kType, "base", kEmb, 1, KoMOD_TRANSIENT, nullptr, kChar, 0)
KO_M(mObjLinkCount, kType, "LinkCount", kEmb, 1, KoMOD_TRANSIENT, nullptr, kWord, 1)
KO_M(mTypeCtime, kType, "ctime", kEmb, 1, 0, nullptr, kDateTime, 1)
KO_M(mTypeName, kType, "typename", kEmb, 2, 0, nullptr, kString, 1)
KO_M(mTypeDescid, kType, "descid", kEmb, 2, 0, nullptr, kClassId, 1)
KO_M(mTypeAttr, kType, "attr", kEmb, 2, 0, nullptr, kWord, 1)
KO_M(mClassType, kType, "classtype", kEmb, 2, 0, nullptr, kEnum, 1)
KO_M(mClassAttr, kType, "classattr", kEmb, 2, 0, nullptr, kWord, 1)
KO_M(mClassMember, kCont, "member", kEmb, 2, KoMOD_DEPENDENT, "KoMemberCSetIndirect", kNone, 1)
KO_M(mClassInherits, kCont, "inherits", kEmb, 2, KoMOD_DEPENDENT, "KoInheritCSetIndirect", kNone, 1)
KO_M(mPersIdx, kCont, "idxdescs", kEmb, 2, 0, "KoIndexDescCSetIndirect", kNone, 1)
KO_M(mOdLinkname, kType, "linkname", kEmb, 1, 0, nullptr, kString, 1)
KO_M(mOdLinkOdReg, kType, "LinkOdReg", kEmb, 1, 0, nullptr, kClassId, 1)
KO_M(mContLinkname, kType, "linkname", kEmb, 1, 0, nullptr, kString, 1)
KO_M(mContItemacc, kType, "itemaccmeth", kEmb, 2, 0, nullptr, kEnum, 1)
KO_M(mSetType, kType, "settype", kEmb, 1, 0, nullptr, kEnum, 1)
KO_M(mLinkOdReg, kType, "LinkOdReg", kEmb, 1, 0, nullptr, kClassId, 1)
KO_M(mTypeSetTypeid, kType, "typeid", kEmb, 1, 0, nullptr, kByte, 1)
KO_M(mMemName, kType, "membername", kEmb, 2, 0, nullptr, kString, 1)
KO_M(mMemLinkname, kType, "linkname", kEmb, 1, 0, nullptr, kString, 1)
KO_M(mMemAccmeth, kType, "accmeth", kEmb, 2, 0, nullptr, kEnum, 1)
KO_M(mMemAccspec, kType, "accspec", kEmb, 2, 0, nullptr, kEnum, 1)
KO_M(mMemStorage, kType, "storageclass", kEmb, 2, 0, nullptr, kEnum, 1)
KO_M(mMemModifier, kType, "modifier", kEmb, 2, 0, nullptr, kDword, 1)
KO_M(mMemNum, kType, "NumArrItems", kEmb, 2, 0, nullptr, kDword, 1)
KO_M(mTypeMemTypeid, kType, "typeid", kEmb, 1, 0, nullptr, kByte, 1)
KO_M(mInhAttr, kType, "attr", kEmb, 2, 0, nullptr, kDword, 1)
KO_M(mInhClassname, kType, "classname", kEmb, 2, 0, nullptr, kString, 1)
KO_M(mSignificance, kType, "significance", kEmb, 1, 0, nullptr, kShort, 1)
KO_M(mNullLen, kType, "null_len", kEmb, 1, 0, nullptr, kShort, 1)
KO_M(mIdxMemName, kType, "membername", kEmb, 2, 0, nullptr, kString, 1)
KO_M(mIdxLinkname, kType, "linkname", kEmb, 1, 0, nullptr, kString, 1)
KO_M(mIdxIndexname, kType, "indexname", kEmb, 1, 0, nullptr, kString, 1)
KO_M(mIdxEntries, kCont, "entries", kEmb, 1, 0, "KoIdxEntryCSetIndirect", kNone, 1)
KO_M(mIndexDesc, kPers, "desc", kPtr, 1, 0, "KoIdxDesc", kNone, 1)
KO_M(mIndexName, kType, "indexname", kEmb, 1, 0, nullptr, kString, 1)
KO_M(mClassEntryName, kType, "membername", kEmb, 2, 0, nullptr, kString, 1)
KO_M(mClassEntrySub, kPers, "pSubEntry", kPtr, 1, 0, "KoIdxEntry", kNone, 1)
KO_M(mCompound, kCont, "components", kEmb, 1, 0, "KoIdxEntryCSetIndirect", kNone, 1)
#undef KO_M

const KoStaticMember* const kObjectMembers[] = {&mObjSurrogate, &mObjBase, &mObjLinkCount};
// The order in these lists is a contract: entry i has to be the field that entry i of the class's
// offset table points at. Here descid is entry 2, and KoMetaTypeOffsets also has descid at 2.
// Swapping two rows in one place only would pair a member with the offset of another field.
const KoStaticMember* const kTypeMembers[] = {&mTypeCtime, &mTypeName, &mTypeDescid, &mTypeAttr};
const KoStaticMember* const kClassMembers[] = {&mClassType, &mClassAttr, &mClassMember, &mClassInherits};
// A list holds just the members its class adds. Inherited ones are in the list of the base, which
// the class row names.
const KoStaticMember* const kPersMembers[] = {&mPersIdx};
const KoStaticMember* const kOdMembers[] = {&mOdLinkname, &mOdLinkOdReg};
const KoStaticMember* const kContMembers[] = {&mContLinkname, &mContItemacc};
const KoStaticMember* const kSetMembers[] = {&mSetType};
// Shared by six classes, three set descriptions and three member descriptions, that each add a
// LinkOdReg of their own. They can share the list but not the offsets function, since the field
// may lie at a different place in each C++ class.
const KoStaticMember* const kLinkOdRegMembers[] = {&mLinkOdReg};
const KoStaticMember* const kTypeSetMembers[] = {&mTypeSetTypeid};
// The member kinds below build on these seven and add at most one entry, either LinkOdReg or
// typeid.
const KoStaticMember* const kMemberMembers[] = {&mMemName, &mMemLinkname, &mMemAccmeth, &mMemAccspec,
                                                 &mMemStorage, &mMemModifier, &mMemNum};
const KoStaticMember* const kTypeMemMembers[] = {&mTypeMemTypeid};
// Borrows the LinkOdReg row from the shared list. A row says nothing about the position in the
// object, so it can stand in several lists; here it is entry 2, as in KoInheritOffsets.
const KoStaticMember* const kInheritMembers[] = {&mInhAttr, &mInhClassname, &mLinkOdReg};
const KoStaticMember* const kIdxEntryMembers[] = {&mSignificance};
const KoStaticMember* const kIdxMemberMembers[] = {&mNullLen, &mIdxMemName};
// Four entries in the order of IdxDescOffsets: linkname 0, LinkOdReg 1, indexname 2, entries 3.
const KoStaticMember* const kIdxDescMembers[] = {&mIdxLinkname, &mLinkOdReg, &mIdxIndexname, &mIdxEntries};
const KoStaticMember* const kIndexDescMembers[] = {&mIndexDesc, &mIndexName};
const KoStaticMember* const kClassEntryMembers[] = {&mClassEntryName, &mClassEntrySub};
const KoStaticMember* const kCompoundMembers[] = {&mCompound};

// The static class ids: constant (number, 0) values, one per meta class.
KoClassId gIds[KoNUM_LAST_META + 1] = {
    {0, 0},  {1, 0},  {2, 0},  {3, 0},  {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},  {9, 0},  {10, 0}, {11, 0},
    {12, 0}, {13, 0}, {14, 0}, {15, 0}, {16, 0}, {17, 0}, {18, 0}, {19, 0}, {20, 0}, {21, 0}, {22, 0}, {23, 0},
    {24, 0}, {25, 0}, {26, 0}, {27, 0}, {28, 0}, {29, 0}, {30, 0}, {31, 0}, {32, 0}, {33, 0}, {34, 0}, {35, 0},
    {36, 0}, {37, 0}, {38, 0}, {39, 0}, {40, 0}, {41, 0}, {42, 0}, {43, 0}, {44, 0}, {45, 0}, {46, 0}, {47, 0}};

// A root offsets function answers for its own class id; a derived one asks its base for others.
using OffsetsFn = int (*)(KoClassId&, int);
// Looks up index i in the table if cls is the function's own class, else passes the question to
// the base. KoMetaPersClassOffsets asked for KoNUM_METATYPE with i = 2 goes on to
// KoMetaClassOffsets and then to KoMetaTypeOffsets, which returns the offset of descid. N is taken
// from the array, so a longer table needs no other change.
template <size_t N>
int Answer(KoClassId& cls, int i, uint16_t own, const int (&table)[N], OffsetsFn base) {
  if (cls == KoMetaId(own)) {
    // The sign is tested before the cast, which would turn -1 into a huge index. An index outside
    // the table gives 0, the same value as a class id that no function in the chain knows.
    return i >= 0 && static_cast<size_t>(i) < N ? table[i] : 0;
  }
  return base != nullptr ? base(cls, i) : 0;
}

#define KO_OFF(Class, field) KO_MEMBER_OFFSET(Class, field)

// The function passed as base has to belong to the class that the KO_SC row names as base, here
// KoMetaType. If the two disagree, the inherited members of a container description can no longer
// be placed.
int ContainerOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoMetaContainer, linkname), KO_OFF(KoMetaContainer, itemaccmeth)};
  return Answer(cls, i, KoNUM_METACONTAINER, t, &KoMetaTypeOffsets);
}
int SetOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoMetaSet, settype)};
  return Answer(cls, i, KoNUM_METASET, t, &ContainerOffsets);
}
// Also serves the persistent and non-persistent class sets. They add no members, so they have no
// table of their own and a question about their own id ends in 0.
int ClassSetOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoMetaClassSet, LinkOdReg)};
  return Answer(cls, i, KoNUM_METACLASSSET, t, &SetOffsets);
}
// The field is typeId while the stored name is "typeid", a C++ keyword that no field can have.
// Such differences do no harm, because row and offset are matched by position and not by name.
int TypeSetOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoMetaTypeSet, typeId)};
  return Answer(cls, i, KoNUM_METATYPESET, t, &SetOffsets);
}
// The same stored member as in ClassSetOffsets, but measured in a different C++ class and answered
// under a different id.
int OnDemandSetOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoMetaOnDemandSet, LinkOdReg)};
  return Answer(cls, i, KoNUM_METAONDEMANDSET, t, &SetOffsets);
}
int ContainerSetOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoMetaContainerSet, LinkOdReg)};
  return Answer(cls, i, KoNUM_METACONTAINERSET, t, &SetOffsets);
}
// Serves the persistent and non-persistent class members too, which add nothing to KoClassMember.
// Questions about the seven common fields go on to KoMemberOffsets.
int ClassMemberOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoClassMember, LinkOdReg)};
  return Answer(cls, i, KoNUM_CLASSMEMBER, t, &KoMemberOffsets);
}
int OnDemandMemberOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoOnDemandMember, LinkOdReg)};
  return Answer(cls, i, KoNUM_ONDEMANDMEMBER, t, &KoMemberOffsets);
}
int TypeMemberOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoTypeMember, typeId)};
  return Answer(cls, i, KoNUM_TYPEMEMBER, t, &KoMemberOffsets);
}
int ContainerMemberOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoContainerMember, LinkOdReg)};
  return Answer(cls, i, KoNUM_CONTAINERMEMBER, t, &KoMemberOffsets);
}
// Ends the chain for index entries. Their row names KoObject as base, but KoObject has no offsets
// function to go on to, so the base is null.
int IdxEntryOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoIdxEntry, significance)};
  return Answer(cls, i, KoNUM_IDXENTRY, t, nullptr);
}
// Entry 0 is null_len and entry 1 is membername, as in kIdxMemberMembers. The class entry below
// has a membername as well, but at index 0 and with an offset of its own.
int IdxMemberEntryOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoIdxMemberEntry, null_len), KO_OFF(KoIdxMemberEntry, membername)};
  return Answer(cls, i, KoNUM_IDXMEMBERENTRY, t, &IdxEntryOffsets);
}
int IdxClassEntryOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoIdxClassEntry, membername), KO_OFF(KoIdxClassEntry, pSubEntry)};
  return Answer(cls, i, KoNUM_IDXCLASSENTRY, t, &IdxEntryOffsets);
}
// The components of a compound entry are a container in the object, so the offset is that of the
// container and not of a component.
int IdxCompoundEntryOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoIdxCompoundEntry, components)};
  return Answer(cls, i, KoNUM_IDXCOMPOUNDENTRY, t, &IdxEntryOffsets);
}
int IdxDescOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoIdxDesc, linkname), KO_OFF(KoIdxDesc, LinkOdReg), KO_OFF(KoIdxDesc, indexname),
                          KO_OFF(KoIdxDesc, entries)};
  return Answer(cls, i, KoNUM_IDXDESC, t, nullptr);
}
// Index 0 is the pointer to the KoIdxDesc and index 1 the name. Nothing inside the KoIdxDesc can
// be reached from here; its fields are answered by IdxDescOffsets.
int IndexDescOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoIndexDesc, desc), KO_OFF(KoIndexDesc, indexname)};
  return Answer(cls, i, KoNUM_INDEXDESC, t, nullptr);
}

// Makes the description object for a row. It is the same for the whole table, so the meta classes
// are themselves described by KoMetaPersClass objects, and the row of KoMetaPersClass has this
// factory in both places.
constexpr F kDesc = &KoMetaPersClassFactory;

// inst makes instances of the class and is null for classes that are not created through the
// table, such as KoMetaType or KoMember. The member count comes from sizeof, so members has to be
// the array itself; a pointer would give a wrong count.
#define KO_SC(var, inst, offs, size, num, name, attr, members, base, inhattr) \
  const KoStaticSystemClass var{kDesc, inst, offs, size, &gIds[num], name, 1, attr,           \
                                sizeof(members) / sizeof(members[0]), members, {inhattr, base}};
// For classes that add no members. They need a macro of their own because the sizeof division in
// KO_SC works on an array and cannot take nullptr.
#define KO_SC0(var, inst, offs, size, num, name, attr, base, inhattr) \
  const KoStaticSystemClass var{kDesc, inst, offs, size, &gIds[num], name, 1, attr, 0, nullptr, {inhattr, base}};

// num picks the id from gIds, where index and class number are equal, and has to agree with the
// KoNUM constant in the class's offsets function, or that function will not recognise the id. The
// last argument is 1 in the rows whose base is KoObject and 0 in the others. KoObject itself has
// no base, so its base name is null.
KO_SC(sObject, nullptr, nullptr, sizeof(KoObject), 0, "KoObject", 3, kObjectMembers, nullptr, 0)
KO_SC(sMetaType, nullptr, &KoMetaTypeOffsets, sizeof(KoMetaType), 1, "KoMetaType", 2, kTypeMembers, "KoObject", 1)
KO_SC(sMetaClass, nullptr, &KoMetaClassOffsets, sizeof(KoMetaClass), 8, "KoMetaClass", 2, kClassMembers, "KoMetaType", 0)
KO_SC(sMetaPers, &KoMetaPersClassFactory, &KoMetaPersClassOffsets, sizeof(KoMetaPersClass), 2, "KoMetaPersClass", 3,
      kPersMembers, "KoMetaClass", 0)
KO_SC0(sMetaNonPers, &KoMetaNonPersClassFactory, &KoMetaClassOffsets, sizeof(KoMetaNonPersClass), 3,
       "KoMetaNonPersClass", 3, "KoMetaClass", 0)
KO_SC(sMetaOd, &KoMetaOnDemandFactory, &KoMetaOnDemandOffsets, sizeof(KoMetaOnDemand), 4, "KoMetaOnDemand", 7,
      kOdMembers, "KoMetaType", 0)
KO_SC(sMetaCont, nullptr, &ContainerOffsets, sizeof(KoMetaContainer), 20, "KoMetaContainer", 6, kContMembers,
      "KoMetaType", 0)
KO_SC(sMetaSet, nullptr, &SetOffsets, sizeof(KoMetaSet), 9, "KoMetaSet", 6, kSetMembers, "KoMetaContainer", 0)
KO_SC(sMetaClassSet, nullptr, &ClassSetOffsets, sizeof(KoMetaClassSet), 10, "KoMetaClassSet", 6, kLinkOdRegMembers,
      "KoMetaSet", 0)
KO_SC0(sMetaPersSet, &KoMetaPersClassSetFactory, &ClassSetOffsets, sizeof(KoMetaPersClassSet), 15,
       "KoMetaPersClassSet", 7, "KoMetaClassSet", 0)
KO_SC0(sMetaNonPersSet, &KoMetaNonPersClassSetFactory, &ClassSetOffsets, sizeof(KoMetaNonPersClassSet), 16,
       "KoMetaNonPersClassSet", 7, "KoMetaClassSet", 0)
KO_SC(sMetaOdSet, &KoMetaOnDemandSetFactory, &OnDemandSetOffsets, sizeof(KoMetaOnDemandSet), 18, "KoMetaOnDemandSet",
      7, kLinkOdRegMembers, "KoMetaSet", 0)
KO_SC(sMetaTypeSet, &KoMetaTypeSetFactory, &TypeSetOffsets, sizeof(KoMetaTypeSet), 17, "KoMetaTypeSet", 7,
      kTypeSetMembers, "KoMetaSet", 0)
KO_SC(sMetaContSet, &KoMetaContainerSetFactory, &ContainerSetOffsets, sizeof(KoMetaContainerSet), 19,
      "KoMetaContainerSet", 7, kLinkOdRegMembers, "KoMetaSet", 0)
KO_SC(sMember, nullptr, &KoMemberOffsets, sizeof(KoMember), 6, "KoMember", 6, kMemberMembers, "KoObject", 1)
KO_SC(sClassMember, nullptr, &ClassMemberOffsets, sizeof(KoClassMember), 7, "KoClassMember", 6, kLinkOdRegMembers,
      "KoMember", 0)
KO_SC0(sPersMember, &KoPersClassMemberFactory, &ClassMemberOffsets, sizeof(KoPersClassMember), 25,
       "KoPersClassMember", 7, "KoClassMember", 0)
KO_SC0(sNonPersMember, &KoNonPersClassMemberFactory, &ClassMemberOffsets, sizeof(KoNonPersClassMember), 26,
       "KoNonPersClassMember", 7, "KoClassMember", 0)
KO_SC(sOdMember, &KoOnDemandMemberFactory, &OnDemandMemberOffsets, sizeof(KoOnDemandMember), 28, "KoOnDemandMember",
      7, kLinkOdRegMembers, "KoMember", 0)
KO_SC(sTypeMember, &KoTypeMemberFactory, &TypeMemberOffsets, sizeof(KoTypeMember), 27, "KoTypeMember", 7,
      kTypeMemMembers, "KoMember", 0)
KO_SC(sContMember, &KoContainerMemberFactory, &ContainerMemberOffsets, sizeof(KoContainerMember), 29,
      "KoContainerMember", 7, kLinkOdRegMembers, "KoMember", 0)
KO_SC(sInherit, &KoInheritFactory, &KoInheritOffsets, sizeof(KoInherit), 21, "KoInherit", 7, kInheritMembers,
      "KoObject", 1)
KO_SC(sIdxEntry, nullptr, &IdxEntryOffsets, sizeof(KoIdxMemberEntry), 30, "KoIdxEntry", 6, kIdxEntryMembers,
      "KoObject", 1)
KO_SC(sIdxMemberEntry, &KoIdxMemberEntryFactory, &IdxMemberEntryOffsets, sizeof(KoIdxMemberEntry), 31,
      "KoIdxMemberEntry", 7, kIdxMemberMembers, "KoIdxEntry", 0)
KO_SC(sIdxDesc, &KoIdxDescFactory, &IdxDescOffsets, sizeof(KoIdxDesc), 33, "KoIdxDesc", 7, kIdxDescMembers,
      "KoObject", 1)
KO_SC(sIndexDesc, &KoIndexDescFactory, &IndexDescOffsets, sizeof(KoIndexDesc), 34, "KoIndexDesc", 7,
      kIndexDescMembers, "KoObject", 1)
KO_SC(sIdxClassEntry, &KoIdxClassEntryFactory, &IdxClassEntryOffsets, sizeof(KoIdxClassEntry), 40,
      "KoIdxClassEntry", 7, kClassEntryMembers, "KoIdxEntry", 0)
KO_SC(sIdxCompound, &KoIdxCompoundEntryFactory, &IdxCompoundEntryOffsets, sizeof(KoIdxCompoundEntry), 41,
      "KoIdxCompoundEntry", 7, kCompoundMembers, "KoIdxEntry", 0)
#undef KO_SC
#undef KO_SC0

const KoStaticSystemClass* const kTable[] = {
    &sObject,         &sMetaType,    &sMetaClass,     &sMetaPers,      &sMetaNonPers, &sMetaOd,
    &sMetaCont,       &sMetaSet,     &sMetaClassSet,  &sMetaPersSet,   &sMetaNonPersSet, &sMetaOdSet,
    &sMetaTypeSet,    &sMetaContSet, &sMember,        &sClassMember,   &sPersMember,  &sNonPersMember,
    &sOdMember,       &sTypeMember,  &sContMember,    &sInherit,       &sIdxEntry,    &sIdxMemberEntry,
    &sIdxDesc,        &sIndexDesc,   &sIdxClassEntry, &sIdxCompound,   nullptr};

}  // namespace

// The factories from here on give the Make instances names that the class rows, and code outside
// this unnamed namespace, can refer to. The result is a KoObject* behind the void*, and the
// receiver takes over the new object.
void* KoMetaPersClassFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) { return Make<KoMetaPersClass>(b, id, t); }
void* KoMetaNonPersClassFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) {
  return Make<KoMetaNonPersClass>(b, id, t);
}
void* KoMetaOnDemandFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) { return Make<KoMetaOnDemand>(b, id, t); }
void* KoMetaPersClassSetFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) {
  return Make<KoMetaPersClassSet>(b, id, t);
}
void* KoMetaNonPersClassSetFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) {
  return Make<KoMetaNonPersClassSet>(b, id, t);
}
void* KoMetaTypeSetFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) { return Make<KoMetaTypeSet>(b, id, t); }
void* KoMetaOnDemandSetFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) {
  return Make<KoMetaOnDemandSet>(b, id, t);
}
void* KoMetaContainerSetFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) {
  return Make<KoMetaContainerSet>(b, id, t);
}
// Does the same as kType above. The member rows use kType to build a description of one member,
// while the class row of KoTypeMember holds this one to build instances of that class.
void* KoTypeMemberFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) { return Make<KoTypeMember>(b, id, t); }
void* KoContainerMemberFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) { return Make<KoContainerMember>(b, id, t); }
void* KoPersClassMemberFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) { return Make<KoPersClassMember>(b, id, t); }
void* KoNonPersClassMemberFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) {
  return Make<KoNonPersClassMember>(b, id, t);
}
void* KoOnDemandMemberFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) { return Make<KoOnDemandMember>(b, id, t); }
void* KoInheritFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) { return Make<KoInherit>(b, id, t); }
// KoIdxEntry has no factory; an entry is created as one of the three kinds made here and just
// below: member, class or compound.
void* KoIdxMemberEntryFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) { return Make<KoIdxMemberEntry>(b, id, t); }
void* KoIdxClassEntryFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) { return Make<KoIdxClassEntry>(b, id, t); }
void* KoIdxCompoundEntryFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) {
  return Make<KoIdxCompoundEntry>(b, id, t);
}
void* KoIdxDescFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) { return Make<KoIdxDesc>(b, id, t); }
void* KoIndexDescFactory(KoBase* b, KoObjId* id, KoPtr2SurrTuple*& t) { return Make<KoIndexDesc>(b, id, t); }

// The end of the chain for type descriptions: classes, on-demand types and containers all come
// here for ctime, typeName, descid and attr. An id it does not know gives 0.
int KoMetaTypeOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoMetaType, ctime), KO_OFF(KoMetaType, typeName), KO_OFF(KoMetaType, descid),
                          KO_OFF(KoMetaType, attr)};
  return Answer(cls, i, KoNUM_METATYPE, t, nullptr);
}
// KoMetaNonPersClass uses this function directly in its row, since it adds no members to
// KoMetaClass.
int KoMetaClassOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoMetaClass, classtype), KO_OFF(KoMetaClass, classattr), KO_OFF(KoMetaClass, member),
                          KO_OFF(KoMetaClass, inherits)};
  return Answer(cls, i, KoNUM_METACLASS, t, &KoMetaTypeOffsets);
}
int KoMetaPersClassOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoMetaPersClass, idxdescs)};
  return Answer(cls, i, KoNUM_METAPERSCLASS, t, &KoMetaClassOffsets);
}
int KoMetaOnDemandOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoMetaOnDemand, linkname), KO_OFF(KoMetaOnDemand, LinkOdReg)};
  return Answer(cls, i, KoNUM_METAONDEMAND, t, &KoMetaTypeOffsets);
}
// The end of the chain for member descriptions. The last valid index is 6, NumArrItems; 7 already
// gives 0.
int KoMemberOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoMember, membername), KO_OFF(KoMember, linkname),     KO_OFF(KoMember, accmeth),
                          KO_OFF(KoMember, accspec),    KO_OFF(KoMember, storageclass), KO_OFF(KoMember, modifier),
                          KO_OFF(KoMember, NumArrItems)};
  return Answer(cls, i, KoNUM_MEMBER, t, nullptr);
}
// Stands alone: its base is KoObject, and no other class in the table derives from KoInherit.
int KoInheritOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoInherit, attr), KO_OFF(KoInherit, classname), KO_OFF(KoInherit, LinkOdReg)};
  return Answer(cls, i, KoNUM_INHERIT, t, nullptr);
}

// The list ends with a null pointer and has no separate count, so a reader walks until it meets
// null, and a new row has to go before it. Bases stand before the classes derived from them. The
// rows are constants with static lifetime and must not be freed.
const KoStaticSystemClass* const* KoMetaClassTable() { return kTable; }

int KoBootstrapMetaClasses(KoClassDict* dict) {
  // The scope needs a name: an unnamed temporary would be destroyed at the end of this line,
  // before Bootstrap runs. As a local it lasts until the result of Bootstrap has been computed, on
  // failure as on success.
  KoNoPrepareScope bootstrap(dict);
  return dict->metaclasses.Bootstrap(dict, 0);
}
