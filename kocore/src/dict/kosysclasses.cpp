/*
 * Describes the built-in persistent classes to the dictionary through three linked sets of data:
 * class ids, member offsets, and tables of static descriptions and factories. The descriptions and
 * the factory entries point into one shared id array, and both are looked up by class number. A
 * description carries neither an instance factory nor offsets; the factory entry of the same
 * number supplies both, along with the object size. Offset queries start at the class's own
 * KoOffsets and climb to its base when the id asked for is not its own. The lazy reference list
 * implemented here stands apart from these tables.
 */
#include "dict/kosysclasses.h"

#include "dict/kometadict.h"
#include "dict/komember.h"

namespace {

// The static class ids: constant (number, 0) values for the system range.
KoClassId gSysIds[KoNUM_LAST_SYSTEM - KoNUM_FIRST_SYSTEM + 1] = {
    {58, 0}, {59, 0}, {60, 0}, {61, 0}, {62, 0}, {63, 0}, {64, 0}, {65, 0}, {66, 0}, {67, 0}, {68, 0},
    {69, 0}, {70, 0}, {71, 0}, {72, 0}, {73, 0}, {74, 0}, {75, 0}, {76, 0}, {77, 0}, {78, 0}, {79, 0},
    {80, 0}, {81, 0}, {82, 0}, {83, 0}, {84, 0}, {85, 0}, {86, 0}, {87, 0}, {88, 0}, {89, 0}, {90, 0},
    {91, 0}, {92, 0}, {93, 0}, {94, 0}, {95, 0}, {96, 0}, {97, 0}, {98, 0}, {99, 0}};

// Does no range check, so a number outside the system range would index outside the array.
// KoSysClassId tests the range before calling it, and the other callers pass fixed class numbers.
KoClassId& Id(uint16_t number) { return gSysIds[number - KoNUM_FIRST_SYSTEM]; }
// The same as a constant address, for the tables below.
#define KO_SYS_ID(num) (&gSysIds[(num) - KoNUM_FIRST_SYSTEM])

// A root answers for its own class id only; a derived class asks its base for the others.
using OffsetsFn = int (*)(KoClassId&, int);
// Looks in the class's own table if the id matches and otherwise hands the question to the base,
// unchanged. KoIndividual asked for KoUser's id with i = 1 passes it on and gets the offset of
// loginName. The answer 0 covers both an index past the table and an id that no class in the chain
// owns, so it does not tell the two apart.
template <size_t N>
int Answer(KoClassId& cls, int i, uint16_t own, const int (&table)[N], OffsetsFn base) {
  if (cls == Id(own)) {
    return i >= 0 && static_cast<size_t>(i) < N ? table[i] : 0;
  }
  return base != nullptr ? base(cls, i) : 0;
}

}  // namespace

// Both ends of the range are valid, and outside it the answer is null. The pointer leads to the
// shared array element, not to a copy. A number can have an id here and still have no description
// or factory, since the array covers more numbers than those tables.
KoClassId* KoSysClassId(uint16_t number) {
  return number >= KoNUM_FIRST_SYSTEM && number <= KoNUM_LAST_SYSTEM ? &Id(number) : nullptr;
}

// ---- sets of lazy references ----

int KoOnDemandList::GetAt(uint32_t i, void*& element) {
  // Hands out the address of the stored item, not a copy, so the pointer is good only until that
  // item is deleted or the list cleared. Past the end, element is left untouched.
  if (i >= items_.size()) {
    return KoERR_SET_END;
  }
  element = &items_[i];
  return 0;
}

// The pointer must refer to a KoOnDemand, as the cast from void* cannot check it. The value is
// copied into the list, so the caller keeps its own object.
int KoOnDemandList::Append(void* element) {
  if (element == nullptr) {
    return KoERR_ILLEGAL_CALL;
  }
  items_.push_back(*static_cast<KoOnDemand*>(element));
  return 0;
}

// The new item is default-constructed and already counted in the list when its address is
// returned; the caller fills it in place.
void* KoOnDemandList::AppendNew() {
  items_.emplace_back();
  return &items_.back();
}

// Removing from an empty standard container is undefined, so emptiness is tested first and
// reported with the same code as reading past the end.
int KoOnDemandList::DeleteLast() {
  if (items_.empty()) {
    return KoERR_SET_END;
  }
  items_.pop_back();
  return 0;
}

int KoOnDemandList::Clear() {
  items_.clear();
  return 0;
}

// The remaining items move down by one index: after this call GetAt(0) gives what GetAt(1) gave
// before.
int KoOnDemandList::DeleteFirst() {
  if (items_.empty()) {
    return KoERR_SET_END;
  }
  items_.pop_front();
  return 0;
}

// ---- class ids and offsets ----

#define KO_OFF(Class, field) KO_MEMBER_OFFSET(Class, field)

KoClassId KoPersistentFootPrint::GetClassId() const { return Id(KoNUM_FOOTPRINT); }
// The position in t is the index i that callers pass. Here and in the classes below, the tables
// follow the order of the static member lists further down, leaving out the transient members.
int KoPersistentFootPrint::KoOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoPersistentFootPrint, newRef)};
  return Answer(cls, i, KoNUM_FOOTPRINT, t, nullptr);
}

KoClassId KoCluster::GetClassId() const { return Id(KoNUM_CLUSTER); }
// Its static description lists three members, but flags is transient and has no entry here, so i =
// 2 answers 0.
int KoCluster::KoOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoCluster, data), KO_OFF(KoCluster, clusterNum)};
  return Answer(cls, i, KoNUM_CLUSTER, t, nullptr);
}

KoClassId KoStorage::GetClassId() const { return Id(KoNUM_STORAGE); }
// Only the first two of the four described members have offsets; flags and pCache are transient.
int KoStorage::KoOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoStorage, cluster), KO_OFF(KoStorage, size)};
  return Answer(cls, i, KoNUM_STORAGE, t, nullptr);
}

KoClassId KoOLEStorage::GetClassId() const { return Id(KoNUM_OLE_STORAGE); }
// The class adds no members, so it has no table of its own and passes the query straight to its
// base. Asked for its own id it answers 0, because KoStorage matches only the KoStorage id.
int KoOLEStorage::KoOffsets(KoClassId& cls, int i) { return KoStorage::KoOffsets(cls, i); }

KoClassId KoRight::GetClassId() const { return Id(KoNUM_RIGHT); }
int KoRight::KoOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoRight, rights), KO_OFF(KoRight, descId), KO_OFF(KoRight, pUser)};
  return Answer(cls, i, KoNUM_RIGHT, t, nullptr);
}

KoClassId KoClassRight::GetClassId() const { return Id(KoNUM_CLASS_RIGHT); }
// Works like KoOLEStorage: KoRight's members are found under KoRight's id, and nothing is found
// under its own.
int KoClassRight::KoOffsets(KoClassId& cls, int i) { return KoRight::KoOffsets(cls, i); }

KoClassId KoAttributeRight::GetClassId() const { return Id(KoNUM_ATTRIBUTE_RIGHT); }
// Covers the five added members only. The inherited three are reached with KoRight's id, where i =
// 2 gives pUser; with this class's id, i = 2 gives typeId.
int KoAttributeRight::KoOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoAttributeRight, scope), KO_OFF(KoAttributeRight, memberpos),
                          KO_OFF(KoAttributeRight, typeId), KO_OFF(KoAttributeRight, from),
                          KO_OFF(KoAttributeRight, to)};
  return Answer(cls, i, KoNUM_ATTRIBUTE_RIGHT, t, &KoRight::KoOffsets);
}

KoClassId KoUser::GetClassId() const { return Id(KoNUM_USER); }
// This is the end of the chain for KoIndividual and KoGroup, which pass it any id that is not
// theirs.
int KoUser::KoOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoUser, userId), KO_OFF(KoUser, loginName), KO_OFF(KoUser, realName),
                          KO_OFF(KoUser, memberOf), KO_OFF(KoUser, rights)};
  return Answer(cls, i, KoNUM_USER, t, nullptr);
}

KoClassId KoIndividual::GetClassId() const { return Id(KoNUM_INDIVIDUAL); }
int KoIndividual::KoOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoIndividual, password)};
  return Answer(cls, i, KoNUM_INDIVIDUAL, t, &KoUser::KoOffsets);
}

KoClassId KoGroup::GetClassId() const { return Id(KoNUM_GROUP); }
int KoGroup::KoOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoGroup, members)};
  return Answer(cls, i, KoNUM_GROUP, t, &KoUser::KoOffsets);
}

KoClassId KoPersistentProperty::GetClassId() const { return Id(KoNUM_PERSISTENT_PROPERTY); }
int KoPersistentProperty::KoOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoPersistentProperty, obj)};
  return Answer(cls, i, KoNUM_PERSISTENT_PROPERTY, t, nullptr);
}

KoClassId KoPersistentLock::GetClassId() const { return Id(KoNUM_PERSISTENT_LOCK); }
// The inherited obj is reached under KoPersistentProperty's id at i = 0, while i = 0 under this
// class's id is mode.
int KoPersistentLock::KoOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoPersistentLock, mode),       KO_OFF(KoPersistentLock, userId),
                          KO_OFF(KoPersistentLock, userName),   KO_OFF(KoPersistentLock, clientName),
                          KO_OFF(KoPersistentLock, origin),     KO_OFF(KoPersistentLock, depth)};
  return Answer(cls, i, KoNUM_PERSISTENT_LOCK, t, &KoPersistentProperty::KoOffsets);
}

KoClassId KoCheckOutProperty::GetClassId() const { return Id(KoNUM_CHECKOUT_PROPERTY); }
int KoCheckOutProperty::KoOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoCheckOutProperty, workspaceId), KO_OFF(KoCheckOutProperty, userName),
                          KO_OFF(KoCheckOutProperty, pPersLock)};
  return Answer(cls, i, KoNUM_CHECKOUT_PROPERTY, t, &KoPersistentProperty::KoOffsets);
}

KoClassId KoDeletedProperty::GetClassId() const { return Id(KoNUM_DELETED_PROPERTY); }
int KoDeletedProperty::KoOffsets(KoClassId& cls, int i) { return KoPersistentProperty::KoOffsets(cls, i); }

KoClassId KoPersistentWorkspace::GetClassId() const { return Id(KoNUM_PERSISTENT_WORKSPACE); }
int KoPersistentWorkspace::KoOffsets(KoClassId& cls, int i) {
  static const int t[] = {KO_OFF(KoPersistentWorkspace, workspaceId), KO_OFF(KoPersistentWorkspace, workspaceName),
                          KO_OFF(KoPersistentWorkspace, workspaceServer),
                          KO_OFF(KoPersistentWorkspace, creatorName)};
  return Answer(cls, i, KoNUM_PERSISTENT_WORKSPACE, t, nullptr);
}

#undef KO_OFF

namespace {

// ---- factories ----

template <class T>
void* Make(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
  // The cast matters because the result travels as void*: if T has several bases, its KoObject
  // part may lie at another address than the T itself. Whoever receives the pointer has to turn it
  // back into a KoObject*, not a T*.
  return static_cast<KoObject*>(new T(base, id, tuple));
}
// Fills the factory slot of KoPersistentProperty, so that its entry can still give offsets and
// size while no object of that class itself is made. The classes derived from it have real
// factories.
void* NoInstance(KoBase*, KoObjId*, KoPtr2SurrTuple*&) { return nullptr; }

// ---- static descriptions ----

constexpr int32_t kChar = 0;
constexpr int32_t kShort = 1;
constexpr int32_t kWord = 5;
constexpr int32_t kDword = 6;
constexpr int32_t kString = 11;
constexpr int32_t kClassIdType = 16;
// The same code that reference collection passes to the stream when it reads a KoRef from a
// record; likewise kDword matches the code it uses for element counts.
constexpr int32_t kRef = 17;
constexpr int32_t kDateTime = 19;
// Goes with the members that name a linked class. In the tables below a member has either a link
// name and this value, or a null link and a real type code.
constexpr int32_t kNone = 100;
constexpr int32_t kEmb = KoACC_EMBEDDED;
constexpr int32_t kPtr = KoACC_POINTER;
constexpr int32_t kPublic = 1;
constexpr int32_t kProtected = 2;
constexpr uint32_t kArray = KoMOD_ARRAY;
constexpr uint32_t kTransient = KoMOD_TRANSIENT;
constexpr uint32_t kDependent = KoMOD_DEPENDENT;
constexpr int32_t kClassType = 1;
constexpr uint32_t kBaseObject = KoINHERIT_NOT_LAID_OUT;  // KoObject's members are not laid out again
constexpr uint32_t kBaseLaidOut = 0;

using F = void* (*)(KoBase*, KoObjId*, KoPtr2SurrTuple*&);
// The factory chosen for a member fits its link: kType where there is none, kCont for the embedded
// sets, kPers for pointers to the described classes KoUser and KoPersistentLock, and kNonPers for
// the cache pointer.
constexpr F kType = &KoTypeMemberFactory;
constexpr F kCont = &KoContainerMemberFactory;
constexpr F kPers = &KoPersClassMemberFactory;
constexpr F kNonPers = &KoNonPersClassMemberFactory;

// member factory, name, accmeth, accspec, modifier, link name, type, count; storage class 0
#define KO_M(var, fac, name, acc, spec, mod, link, type, n) \
  const KoStaticMember var{fac, name, acc, spec, 0, mod, link, type, n};

// Expands to a named constant whose address goes into the member arrays below. The macro inserts
// the storage class 0 between access and modifier: this one becomes kType, "newRef", kEmb,
// kPublic, 0, 0, nullptr, kRef, 1. The count is 1 except for the data array of KoCluster.
KO_M(mFootNewRef, kType, "newRef", kEmb, kPublic, 0, nullptr, kRef, 1)
KO_M(mClusterData, kType, "data", kEmb, kProtected, kArray, nullptr, kChar, KoCLUSTER_BYTES)
KO_M(mClusterNum, kType, "clusterNum", kEmb, kProtected, 0, nullptr, kDword, 1)
KO_M(mClusterFlags, kType, "flags", kEmb, kProtected, kTransient, nullptr, kWord, 1)
KO_M(mStorCluster, kCont, "cluster", kEmb, kProtected, kDependent, "KoClusterOnDemandLSet", kNone, 1)
KO_M(mStorSize, kType, "size", kEmb, kProtected, 0, nullptr, kDword, 1)
KO_M(mStorFlags, kType, "flags", kEmb, kProtected, kTransient, nullptr, kWord, 1)
KO_M(mStorCache, kNonPers, "pCache", kPtr, kProtected, kTransient, "KoClusterCache", kNone, 1)
KO_M(mRightRights, kType, "rights", kEmb, kProtected, 0, nullptr, kWord, 1)
KO_M(mRightDescId, kType, "descId", kEmb, kPublic, 0, nullptr, kClassIdType, 1)
KO_M(mRightUser, kPers, "pUser", kPtr, kPublic, 0, "KoUser", kNone, 1)
KO_M(mAttrScope, kType, "scope", kEmb, kPublic, 0, nullptr, kClassIdType, 1)
KO_M(mAttrPos, kType, "memberpos", kEmb, kPublic, 0, nullptr, kWord, 1)
KO_M(mAttrType, kType, "typeId", kEmb, kPublic, 0, nullptr, kChar, 1)
KO_M(mAttrFrom, kType, "from", kEmb, kPublic, 0, nullptr, kString, 1)
KO_M(mAttrTo, kType, "to", kEmb, kPublic, 0, nullptr, kString, 1)
KO_M(mUserId, kType, "userId", kEmb, kPublic, 0, nullptr, kShort, 1)
KO_M(mUserLogin, kType, "loginName", kEmb, kPublic, 0, nullptr, kString, 1)
KO_M(mUserReal, kType, "realName", kEmb, kPublic, 0, nullptr, kString, 1)
KO_M(mUserMemberOf, kCont, "memberOf", kEmb, kPublic, 0, "KoGroupOnDemandCSet", kNone, 1)
KO_M(mUserRights, kCont, "rights", kEmb, kPublic, kDependent, "KoRightOnDemandCSet", kNone, 1)
KO_M(mIndPassword, kType, "password", kEmb, kPublic, 0, nullptr, kString, 1)
KO_M(mGroupMembers, kCont, "members", kEmb, kPublic, 0, "KoUserOnDemandCSet", kNone, 1)
KO_M(mPropObj, kType, "obj", kEmb, kPublic, 0, nullptr, kRef, 1)
KO_M(mLockMode, kType, "mode", kEmb, kPublic, 0, nullptr, kWord, 1)
KO_M(mLockUserId, kType, "userId", kEmb, kPublic, 0, nullptr, kShort, 1)
KO_M(mLockUserName, kType, "userName", kEmb, kPublic, 0, nullptr, kString, 1)
KO_M(mLockClient, kType, "clientName", kEmb, kPublic, 0, nullptr, kString, 1)
KO_M(mLockOrigin, kType, "origin", kEmb, kPublic, 0, nullptr, kRef, 1)
KO_M(mLockDepth, kType, "depth", kEmb, kPublic, 0, nullptr, kWord, 1)
KO_M(mCoWorkspace, kType, "workspaceId", kEmb, kPublic, 0, nullptr, kDateTime, 1)
KO_M(mCoUserName, kType, "userName", kEmb, kPublic, 0, nullptr, kString, 1)
KO_M(mCoLock, kPers, "pPersLock", kPtr, kPublic, kDependent, "KoPersistentLock", kNone, 1)
KO_M(mWsId, kType, "workspaceId", kEmb, kPublic, 0, nullptr, kDateTime, 1)
KO_M(mWsName, kType, "workspaceName", kEmb, kPublic, 0, nullptr, kString, 1)
KO_M(mWsServer, kType, "workspaceServer", kEmb, kPublic, 0, nullptr, kString, 1)
KO_M(mWsCreator, kType, "creatorName", kEmb, kPublic, 0, nullptr, kString, 1)
#undef KO_M

const KoStaticMember* const kFootMembers[] = {&mFootNewRef};
const KoStaticMember* const kClusterMembers[] = {&mClusterData, &mClusterNum, &mClusterFlags};
// The transient members stand last, so the stored ones keep positions 0 and 1, the same as in
// KoStorage::KoOffsets. A stored member added after them would have different positions in the two
// tables.
const KoStaticMember* const kStorageMembers[] = {&mStorCluster, &mStorSize, &mStorFlags, &mStorCache};
const KoStaticMember* const kRightMembers[] = {&mRightRights, &mRightDescId, &mRightUser};
// Lists only what the class adds; the members of KoRight come in through the base named in its
// description.
const KoStaticMember* const kAttrMembers[] = {&mAttrScope, &mAttrPos, &mAttrType, &mAttrFrom, &mAttrTo};
const KoStaticMember* const kUserMembers[] = {&mUserId, &mUserLogin, &mUserReal, &mUserMemberOf, &mUserRights};
const KoStaticMember* const kIndMembers[] = {&mIndPassword};
const KoStaticMember* const kGroupMembers[] = {&mGroupMembers};
const KoStaticMember* const kPropMembers[] = {&mPropObj};
const KoStaticMember* const kLockMembers[] = {&mLockMode,   &mLockUserId, &mLockUserName,
                                              &mLockClient, &mLockOrigin, &mLockDepth};
const KoStaticMember* const kCoMembers[] = {&mCoWorkspace, &mCoUserName, &mCoLock};
const KoStaticMember* const kWsMembers[] = {&mWsId, &mWsName, &mWsServer, &mWsCreator};

// No instance factory and no offsets: both come from the system factory table.
#define KO_SC(var, num, name, attr, members, base, inhattr)                                           \
  const KoStaticSystemClass var{&KoMetaPersClassFactory, nullptr, nullptr, 0, KO_SYS_ID(num), name, kClassType, attr, \
                                sizeof(members) / sizeof(members[0]), members, {inhattr, base}};
// Variant for classes that add no members: C++ has no zero-length arrays to take the size of, so
// the count is written as 0 and the member list is null.
#define KO_SC0(var, num, name, attr, base, inhattr) \
  const KoStaticSystemClass var{&KoMetaPersClassFactory, nullptr, nullptr, 0, KO_SYS_ID(num), name, kClassType, attr, \
                                0, nullptr, {inhattr, base}};

// The base is given by name. Classes directly under KoObject carry kBaseObject, and those under
// another built-in class carry kBaseLaidOut. The description factory and the name are both set,
// and AddStaticDesc refuses a description that lacks either.
KO_SC(sFootPrint, KoNUM_FOOTPRINT, "KoPersistentFootPrint", 7, kFootMembers, "KoObject", kBaseObject)
KO_SC(sCluster, KoNUM_CLUSTER, "KoCluster", 7, kClusterMembers, "KoObject", kBaseObject)
KO_SC(sStorage, KoNUM_STORAGE, "KoStorage", 7, kStorageMembers, "KoObject", kBaseObject)
KO_SC0(sOleStorage, KoNUM_OLE_STORAGE, "KoOLEStorage", 3, "KoStorage", kBaseLaidOut)
KO_SC(sRight, KoNUM_RIGHT, "KoRight", 7, kRightMembers, "KoObject", kBaseObject)
KO_SC0(sClassRight, KoNUM_CLASS_RIGHT, "KoClassRight", 7, "KoRight", kBaseLaidOut)
KO_SC(sAttrRight, KoNUM_ATTRIBUTE_RIGHT, "KoAttributeRight", 7, kAttrMembers, "KoRight", kBaseLaidOut)
KO_SC(sUser, KoNUM_USER, "KoUser", 3, kUserMembers, "KoObject", kBaseObject)
KO_SC(sIndividual, KoNUM_INDIVIDUAL, "KoIndividual", 7, kIndMembers, "KoUser", kBaseLaidOut)
KO_SC(sGroup, KoNUM_GROUP, "KoGroup", 7, kGroupMembers, "KoUser", kBaseLaidOut)
KO_SC(sProperty, KoNUM_PERSISTENT_PROPERTY, "KoPersistentProperty", 6, kPropMembers, "KoObject", kBaseObject)
KO_SC(sLock, KoNUM_PERSISTENT_LOCK, "KoPersistentLock", 3, kLockMembers, "KoPersistentProperty", kBaseLaidOut)
KO_SC(sCheckOut, KoNUM_CHECKOUT_PROPERTY, "KoCheckOutProperty", 3, kCoMembers, "KoPersistentProperty",
      kBaseLaidOut)
KO_SC0(sDeleted, KoNUM_DELETED_PROPERTY, "KoDeletedProperty", 3, "KoPersistentProperty", kBaseLaidOut)
KO_SC(sWorkspace, KoNUM_PERSISTENT_WORKSPACE, "KoPersistentWorkspace", 3, kWsMembers, "KoObject", kBaseObject)
#undef KO_SC
#undef KO_SC0

const KoStaticSystemClass* const kStaticDescs[] = {&sFootPrint, &sCluster,    &sStorage,  &sOleStorage, &sRight,
                                                   &sClassRight, &sAttrRight, &sUser,     &sIndividual, &sGroup,
                                                   &sProperty,  &sLock,       &sCheckOut, &sDeleted,    &sWorkspace};

// Takes the offsets function and the size from the same class, so an entry cannot mix two classes
// there; the number and the instance factory are passed separately and have to be kept in step by
// hand.
#define KO_FT(Class, num, factory) {KO_SYS_ID(num), factory, &Class::KoOffsets, sizeof(Class), nullptr}
// Holds the same fifteen classes as kStaticDescs, so a new built-in class needs an entry in both.
// The closing row with a null class id marks the end for the lookup and has to stay last.
KoFactoryTab gSystemTab[] = {
    KO_FT(KoPersistentFootPrint, KoNUM_FOOTPRINT, &Make<KoPersistentFootPrint>),
    KO_FT(KoCluster, KoNUM_CLUSTER, &Make<KoCluster>),
    KO_FT(KoStorage, KoNUM_STORAGE, &Make<KoStorage>),
    KO_FT(KoOLEStorage, KoNUM_OLE_STORAGE, &Make<KoOLEStorage>),
    KO_FT(KoRight, KoNUM_RIGHT, &Make<KoRight>),
    KO_FT(KoClassRight, KoNUM_CLASS_RIGHT, &Make<KoClassRight>),
    KO_FT(KoAttributeRight, KoNUM_ATTRIBUTE_RIGHT, &Make<KoAttributeRight>),
    KO_FT(KoUser, KoNUM_USER, &Make<KoUser>),
    KO_FT(KoIndividual, KoNUM_INDIVIDUAL, &Make<KoIndividual>),
    KO_FT(KoGroup, KoNUM_GROUP, &Make<KoGroup>),
    KO_FT(KoPersistentProperty, KoNUM_PERSISTENT_PROPERTY, &NoInstance),
    KO_FT(KoPersistentLock, KoNUM_PERSISTENT_LOCK, &Make<KoPersistentLock>),
    KO_FT(KoCheckOutProperty, KoNUM_CHECKOUT_PROPERTY, &Make<KoCheckOutProperty>),
    KO_FT(KoDeletedProperty, KoNUM_DELETED_PROPERTY, &Make<KoDeletedProperty>),
    KO_FT(KoPersistentWorkspace, KoNUM_PERSISTENT_WORKSPACE, &Make<KoPersistentWorkspace>),
    {nullptr, nullptr, nullptr, 0, nullptr},
};
#undef KO_FT
#undef KO_SYS_ID

}  // namespace

// Compares the class number alone. Null means the number has no static description, which can also
// happen for a number that KoSysClassId accepts.
const KoStaticSystemClass* KoSysStaticDesc(uint16_t number) {
  for (const KoStaticSystemClass* s : kStaticDescs) {
    if (s->classId->classNumber == number) {
      return s;
    }
  }
  return nullptr;
}

// Gives out the table itself, writable and without a count; a reader finds its end by the null
// class id. Changes made through the pointer are seen by KoSystemFactory too.
KoFactoryTab* KoSystemFactoryTab() { return gSystemTab; }

// User class numbers are turned away before the search. For the rest the answer is the shared
// table entry, or null if no row has that number. An entry does not promise an instance: the
// factory of KoPersistentProperty returns null.
const KoFactoryTab* KoSystemFactory(uint16_t number) {
  if (number >= KoNUM_FIRST_USER) {
    return nullptr;
  }
  for (const KoFactoryTab* e = gSystemTab; e->classId != nullptr; ++e) {
    if (e->classId->classNumber == number) {
      return e;
    }
  }
  return nullptr;
}
