// Conditions and sort members on the persistent property and workspace records.
#include "dict/kosysquery.h"

#include "dict/kosysclasses.h"
#include "kocore/koobject.h"
#include "kocore/koondemand.h"
#include "kotypes/kostring.h"

namespace {

// The type codes of the members of these records.
constexpr char kShortType = 1;
constexpr char kWordType = 5;
constexpr char kStringType = 11;
constexpr char kRefType = 17;
constexpr char kDateTimeType = 19;
// Comparisons are a bit mask, so 1 | 4 = 5 asks for greater or equal; reference conditions pass
// this bit alone.
constexpr uint8_t kEqual = 1;

// Member positions within their declaring class.
enum : uint16_t { kPosObj = 0 };
// The order must follow the stored members as the class declares them, and numbering restarts at 0
// in each class: mode is 0 here, and the inherited obj is 0 in its own class. A member inserted in
// the middle shifts the later positions, such as depth, now 5.
enum : uint16_t { kPosMode = 0, kPosUserId, kPosUserName, kPosClientName, kPosOrigin, kPosDepth };
enum : uint16_t { kPosWorkspaceId = 0, kPosCoUserName, kPosPersLock };
enum : uint16_t { kPosWsId = 0, kPosWsName, kPosWsServer, kPosWsCreator };

KoClassId SysId(uint16_t number) { return KoClassId(number, 0); }

// A null pointer becomes a default-constructed reference, so the caller's condition is still
// appended and compares with that reference instead of being dropped.
KoRef RefOf(KoOnDemand* ref) { return ref != nullptr ? ref->GetRef() : KoRef(); }
KoRef RefOf(KoObject* object) { return object != nullptr ? object->GetRef() : KoRef(); }

}  // namespace

// Answers a reference into the query itself, so it must not be used after the query is gone.
// Derived queries write their own number into the same member.
KoClassId& KoPersistentPropertyQuery::GetClassId() {
  classId_ = SysId(KoNUM_PERSISTENT_PROPERTY);
  return classId_;
}

// classNumber is the class that declares the member, not necessarily the one queried: on a lock
// query Setobj names class 69, position 0, and Setmode class 66, position 0. The type code must
// match what value points to, because the void pointer carries no type.
int KoPersistentPropertyQuery::Put(uint16_t classNumber, uint16_t position, char type, void* value,
                                   uint8_t comparison) {
  KoClassId cls = SysId(classNumber);
  return PutMember(cls, position, type, 1, value, comparison, 0, 0);
}

int KoPersistentPropertyQuery::Sort(uint16_t classNumber, uint16_t position, char type, KoSortOp order) {
  KoClassId cls = SysId(classNumber);
  return PutSortMember(cls, position, type, 1, order);
}

int KoPersistentPropertyQuery::Setobj(KoRef& ref) {
  return Put(KoNUM_PERSISTENT_PROPERTY, kPosObj, kRefType, &ref, kEqual);
}
// The named local is needed because the KoRef overload takes a non-const reference, which a
// temporary cannot bind to. A bare nullptr argument fits both pointer overloads equally and needs
// a cast to compile.
int KoPersistentPropertyQuery::Setobj(KoOnDemand* ref) {
  KoRef value = RefOf(ref);
  return Setobj(value);
}
int KoPersistentPropertyQuery::Setobj(KoObject* object) {
  KoRef value = RefOf(object);
  return Setobj(value);
}

KoClassId& KoPersistentLockQuery::GetClassId() {
  classId_ = SysId(KoNUM_PERSISTENT_LOCK);
  return classId_;
}
// value is this call's own copy, so the address handed on is valid only until the call returns.
int KoPersistentLockQuery::Setmode(uint16_t value, uint8_t comparison) {
  return Put(KoNUM_PERSISTENT_LOCK, kPosMode, kWordType, &value, comparison);
}
int KoPersistentLockQuery::SetuserId(int16_t value, uint8_t comparison) {
  return Put(KoNUM_PERSISTENT_LOCK, kPosUserId, kShortType, &value, comparison);
}
int KoPersistentLockQuery::SetuserName(KoString& value, uint8_t comparison) {
  return Put(KoNUM_PERSISTENT_LOCK, kPosUserName, kStringType, &value, comparison);
}
int KoPersistentLockQuery::SetclientName(KoString& value, uint8_t comparison) {
  return Put(KoNUM_PERSISTENT_LOCK, kPosClientName, kStringType, &value, comparison);
}
// Setdepth(0, 4) becomes class 66, position 5, word type, greater: the locks whose stored depth is
// above 0.
int KoPersistentLockQuery::Setdepth(uint16_t value, uint8_t comparison) {
  return Put(KoNUM_PERSISTENT_LOCK, kPosDepth, kWordType, &value, comparison);
}
int KoPersistentLockQuery::SortBymode(KoSortOp order) { return Sort(KoNUM_PERSISTENT_LOCK, kPosMode, kWordType, order); }
int KoPersistentLockQuery::SortByuserId(KoSortOp order) {
  return Sort(KoNUM_PERSISTENT_LOCK, kPosUserId, kShortType, order);
}
int KoPersistentLockQuery::SortByuserName(KoSortOp order) {
  return Sort(KoNUM_PERSISTENT_LOCK, kPosUserName, kStringType, order);
}
int KoPersistentLockQuery::SortByclientName(KoSortOp order) {
  return Sort(KoNUM_PERSISTENT_LOCK, kPosClientName, kStringType, order);
}
int KoPersistentLockQuery::SortBydepth(KoSortOp order) {
  return Sort(KoNUM_PERSISTENT_LOCK, kPosDepth, kWordType, order);
}
// A plain object lock stores its own object as origin, so this matches a lock on the root alone as
// well as those taken in a deep lock from it.
int KoPersistentLockQuery::Setorigin(KoRef& ref) {
  return Put(KoNUM_PERSISTENT_LOCK, kPosOrigin, kRefType, &ref, kEqual);
}
int KoPersistentLockQuery::Setorigin(KoOnDemand* ref) {
  KoRef value = RefOf(ref);
  return Setorigin(value);
}
int KoPersistentLockQuery::Setorigin(KoObject* object) {
  KoRef value = RefOf(object);
  return Setorigin(value);
}

KoClassId& KoCheckOutPropertyQuery::GetClassId() {
  classId_ = SysId(KoNUM_CHECKOUT_PROPERTY);
  return classId_;
}
int KoCheckOutPropertyQuery::SetworkspaceId(KoDateTime& value, uint8_t comparison) {
  return Put(KoNUM_CHECKOUT_PROPERTY, kPosWorkspaceId, kDateTimeType, &value, comparison);
}
// userName is position 1 here but 2 in the lock record, so each class needs its own constant.
int KoCheckOutPropertyQuery::SetuserName(KoString& value, uint8_t comparison) {
  return Put(KoNUM_CHECKOUT_PROPERTY, kPosCoUserName, kStringType, &value, comparison);
}
int KoCheckOutPropertyQuery::SortByworkspaceId(KoSortOp order) {
  return Sort(KoNUM_CHECKOUT_PROPERTY, kPosWorkspaceId, kDateTimeType, order);
}
int KoCheckOutPropertyQuery::SortByuserName(KoSortOp order) {
  return Sort(KoNUM_CHECKOUT_PROPERTY, kPosCoUserName, kStringType, order);
}
// The condition names the pointer member, position 2, and leaves the tests on the lock's own
// members to sub.
int KoCheckOutPropertyQuery::SetpPersLock(KoPersistentLockQuery* sub) {
  KoClassId cls = SysId(KoNUM_CHECKOUT_PROPERTY);
  return PutSubQuery(cls, kPosPersLock, sub, 0, 0, nullptr);
}
// Hands the pointer on as it is, null included, without going through RefOf.
int KoCheckOutPropertyQuery::SetpPersLock(KoPersistentLock* lock) {
  KoClassId cls = SysId(KoNUM_CHECKOUT_PROPERTY);
  return PutObjId(cls, kPosPersLock, 1, lock, 0, 0);
}

// The record adds no stored member, so the inherited Setobj is its one condition.
KoClassId& KoDeletedPropertyQuery::GetClassId() {
  classId_ = SysId(KoNUM_DELETED_PROPERTY);
  return classId_;
}

KoClassId& KoPersistentWorkspaceQuery::GetClassId() {
  classId_ = SysId(KoNUM_PERSISTENT_WORKSPACE);
  return classId_;
}
// The class number is fixed because the queried members are all declared by the workspace class
// itself, whereas a property query also reaches obj in its base.
int KoPersistentWorkspaceQuery::Put(uint16_t position, char type, void* value, uint8_t comparison) {
  KoClassId cls = SysId(KoNUM_PERSISTENT_WORKSPACE);
  return PutMember(cls, position, type, 1, value, comparison, 0, 0);
}
int KoPersistentWorkspaceQuery::Sort(uint16_t position, char type, KoSortOp order) {
  KoClassId cls = SysId(KoNUM_PERSISTENT_WORKSPACE);
  return PutSortMember(cls, position, type, 1, order);
}
int KoPersistentWorkspaceQuery::SetworkspaceId(KoDateTime& value, uint8_t comparison) {
  return Put(kPosWsId, kDateTimeType, &value, comparison);
}
int KoPersistentWorkspaceQuery::SetworkspaceName(KoString& value, uint8_t comparison) {
  return Put(kPosWsName, kStringType, &value, comparison);
}
int KoPersistentWorkspaceQuery::SetworkspaceServer(KoString& value, uint8_t comparison) {
  return Put(kPosWsServer, kStringType, &value, comparison);
}
int KoPersistentWorkspaceQuery::SetcreatorName(KoString& value, uint8_t comparison) {
  return Put(kPosWsCreator, kStringType, &value, comparison);
}
int KoPersistentWorkspaceQuery::SortByworkspaceId(KoSortOp order) { return Sort(kPosWsId, kDateTimeType, order); }
int KoPersistentWorkspaceQuery::SortByworkspaceName(KoSortOp order) { return Sort(kPosWsName, kStringType, order); }
int KoPersistentWorkspaceQuery::SortByworkspaceServer(KoSortOp order) {
  return Sort(kPosWsServer, kStringType, order);
}
int KoPersistentWorkspaceQuery::SortBycreatorName(KoSortOp order) { return Sort(kPosWsCreator, kStringType, order); }
