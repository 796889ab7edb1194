// Member conditions, sub-queries and sort members named by member name.
#include "kocore/kogenericquery.h"

#include "dict/koclassdict.h"
#include "dict/komember.h"
#include "dict/kometatype.h"
#include "kocore/kobyname.h"
#include "kocore/koobject.h"
#include "kocore/koondemand.h"
#include "kotypes/kostring.h"

namespace {

// Inheritance read from a database could loop: the walk along first bases stops here.
constexpr int kMaxBaseDepth = 64;
// The comparison PutObjectId hands to SetValue. It must not be zero: SetValue refuses a condition
// whose comparison and flagByte are both 0.
constexpr uint8_t kCompareEqual = 1;

// The first base of a class, null when it has none.
KoMetaClass* FirstBase(KoMetaClass* cls) {
  // A failed call or an entry left null reads as no base, so the walk in SetMember ends there and
  // never follows a null entry.
  KoInherit* inherit = nullptr;
  if (cls->GetNumInherit() == 0 || cls->GetInherit(inherit, 0, 0) != 0 || inherit == nullptr) return nullptr;
  return inherit->baseclass;
}

bool IsArray(const KoMember* m) { return (m->modifier & KoMOD_ARRAY) != 0; }

// Whether a member can be compared with an object id: a pointer to a persistent class, or a
// member whose description is a lazy reference, a set of pointers or references, or a class.
bool TakesObjectId(KoMember* m) {
  // This case is answered before the linked type is asked for, so a pointer member passes even
  // when GetLinkedType gives null.
  if (m->AsPersClassMember() != nullptr && m->accmeth == KoACC_POINTER) return true;
  KoMetaType* linked = m->GetLinkedType();
  if (linked == nullptr) return false;
  return linked->AsMetaOnDemand() != nullptr || linked->AsMetaPersClassSet() != nullptr ||
         linked->AsMetaOnDemandSet() != nullptr || linked->AsMetaPersClass() != nullptr ||
         linked->AsMetaNonPersClass() != nullptr;
}

}  // namespace

KoGenericQuery::KoGenericQuery(KoMetaClass* cls, KoQueryType type, unsigned long id)
    : KoQuery(type, static_cast<uint32_t>(id)), queryclass(cls) {}

KoGenericQuery::KoGenericQuery(KoBase* base, const KoString& className, KoQueryType type, unsigned long id)
    : KoQuery(type, static_cast<uint32_t>(id)), queryclass(GetMetaClass(base, className)) {}

KoGenericQuery::~KoGenericQuery() = default;

// Worked out anew on each call and returned by reference to classId_, so a later call overwrites
// what an earlier caller still holds. Without a query class the id is an empty one.
KoClassId& KoGenericQuery::GetClassId() {
  classId_ = queryclass != nullptr ? queryclass->descid : KoClassId();
  return classId_;
}

// Finds the member by name in the query class, then along its first bases, and leaves the hit in
// member, memberpos and memberclass for the other methods to read. The derived class is searched
// first, so its member hides one of the same name in a base. On failure member and memberclass are
// null.
int KoGenericQuery::SetMember(const KoString& name) {
  member = nullptr;
  memberpos = 0;
  memberclass = queryclass;
  if (queryclass == nullptr) return KoQERR_NO_QUERY_CLASS;
  // Depth 0 is the query class itself, so with a limit of 64 at most 65 classes are searched.
  for (int depth = 0; memberclass != nullptr && depth <= kMaxBaseDepth; ++depth) {
    const long n = memberclass->GetNumMember();
    for (long pos = 0; pos < n; ++pos) {
      KoMember* m = nullptr;
      // A failed read ends only the scan of this class; the search goes on in its first base.
      if (memberclass->GetMember(m, pos, 0) != 0) break;
      if (m != nullptr && m->membername == name) {
        member = m;
        // The position counts within memberclass, not within the query class, so the two must be
        // passed on together.
        memberpos = static_cast<uint16_t>(pos);
        return 0;
      }
    }
    memberclass = FirstBase(memberclass);
  }
  memberclass = nullptr;
  return KoQERR_NO_SUCH_MEMBER;
}

// Checks a value's type and item count against the member the last SetMember found; with no member
// it answers KoQERR_VALUE_TYPE.
int KoGenericQuery::TypeTest(char type, unsigned short count) const {
  if (member == nullptr) return KoQERR_VALUE_TYPE;
  // A count of 1 also suits an array, as a value for one item. A larger count must match the whole
  // array: 4 passes only for an array of exactly 4 items.
  if (count > 1 && (!IsArray(member) || member->NumArrItems != count)) return KoQERR_VALUE_TYPE;
  if (type == KoQTYPE_OBJID && TakesObjectId(member)) return 0;
  if (KoTypeMember* t = member->AsTypeMember()) return t->typeId == static_cast<KoTypeId>(type) ? 0 : KoQERR_VALUE_TYPE;
  KoMetaType* linked = member->GetLinkedType();
  // For a set of values the item type is what must match, as a condition on it concerns its
  // elements.
  KoMetaTypeSet* values = linked != nullptr ? linked->AsMetaTypeSet() : nullptr;
  return values != nullptr && values->typeId == static_cast<KoTypeId>(type) ? 0 : KoQERR_VALUE_TYPE;
}

// Needs a successful SetMember first. Containers need a flagByte, embedded class members take no
// value at all, arrays take a flagByte with comparison 0, and a plain member takes a comparison
// with flagByte 0. Other combinations answer KoQERR_NOT_ON_MEMBER before anything is added to the
// query.
int KoGenericQuery::SetValue(char type, unsigned short count, void* value, unsigned char comparison,
                             unsigned long flags, unsigned char flagByte) {
  int rc = TypeTest(type, count);
  if (rc != 0) return rc;
  if (comparison == 0 && flagByte == 0) return KoQERR_NOT_ON_MEMBER;
  if (member->AsContainerMember() != nullptr) {
    if (flagByte == 0) return KoQERR_NOT_ON_MEMBER;
  } else if (member->AsClassMember() != nullptr && member->accmeth == KoACC_EMBEDDED) {
    return KoQERR_NOT_ON_MEMBER;
  } else if (IsArray(member) ? comparison != 0 : flagByte != 0) {
    return KoQERR_NOT_ON_MEMBER;
  }
  // The id is that of the class that declares the member, which may be a base of the query class.
  // It is kept in a field, and PutMember is given that field.
  memberClassId_ = memberclass->descid;
  return PutMember(memberClassId_, memberpos, type, count, value, comparison, static_cast<uint32_t>(flags), flagByte);
}

int KoGenericQuery::PutObjectId(const KoString& name, const KoObjId& id, unsigned long flags, unsigned char flagByte) {
  int rc = SetMember(name);
  if (rc != 0) return rc;
  // SetValue takes a pointer to non-const data, hence the local copy of the id.
  KoObjId value = id;
  return SetValue(KoQTYPE_OBJID, 1, &value, kCompareEqual, flags, flagByte);
}

int KoGenericQuery::Set(const KoString& name, const KoOnDemand& ref, unsigned long flags, unsigned char flagByte) {
  return PutObjectId(name, ref.GetRef().objId, flags, flagByte);
}

// A null object is turned into an empty object id and goes through the same checks as a real one.
int KoGenericQuery::Set(const KoString& name, const KoObject* object, unsigned long flags, unsigned char flagByte) {
  return PutObjectId(name, object != nullptr ? object->GetObjId() : KoObjId(), flags, flagByte);
}

// Goes round SetValue because a sub-query carries no comparison. The member must still take an
// object id, and a flagByte is accepted only on an array or a container.
int KoGenericQuery::Set(const KoString& name, KoQuery* sub, unsigned long flags, unsigned char flagByte) {
  int rc = SetMember(name);
  if (rc != 0) return rc;
  rc = TypeTest(KoQTYPE_OBJID, 1);
  if (rc != 0) return rc;
  if (!IsArray(member) && member->AsContainerMember() == nullptr && flagByte != 0) return KoQERR_NOT_ON_MEMBER;
  memberClassId_ = memberclass->descid;
  return PutSubQuery(memberClassId_, memberpos, sub, static_cast<uint32_t>(flags), flagByte, nullptr);
}

// Only members of a plain type can be sorted by; class members, sets and references answer
// KoQERR_NOT_ON_MEMBER.
int KoGenericQuery::SortBy(const KoString& name, KoSortOp order) {
  int rc = SetMember(name);
  if (rc != 0) return rc;
  KoTypeMember* t = member->AsTypeMember();
  if (t == nullptr) return KoQERR_NOT_ON_MEMBER;
  memberClassId_ = memberclass->descid;
  return PutSortMember(memberClassId_, memberpos, t->typeId, static_cast<uint16_t>(member->NumArrItems), order);
}

// A set of values is counted by a member condition with no value and KoQCMP_COUNT, other
// containers by a sub-query entry with no query. The value set is tested first, so it takes the
// first way even if it also answers AsMetaContainer.
int KoGenericQuery::Count(const KoString& name, unsigned long flags, unsigned char flagByte) {
  int rc = SetMember(name);
  if (rc != 0) return rc;
  KoMetaType* linked = member->GetLinkedType();
  if (linked == nullptr) return KoQERR_NOT_ON_MEMBER;
  memberClassId_ = memberclass->descid;
  if (KoMetaTypeSet* values = linked->AsMetaTypeSet()) {
    return PutMember(memberClassId_, memberpos, values->typeId, 1, nullptr, KoQCMP_COUNT, static_cast<uint32_t>(flags),
                     flagByte);
  }
  if (linked->AsMetaContainer() != nullptr) {
    return PutSubQuery(memberClassId_, memberpos, nullptr, static_cast<uint32_t>(flags), flagByte, nullptr);
  }
  return KoQERR_NOT_ON_MEMBER;
}
