// Runtime index parts: their making from members, cloning, binding to a record layout, key
// lengths, key-segment descriptors and the opening of their trees in the object store.
#include "dict/koindexmp.h"

#include <cassert>

#include "dict/komember.h"
#include "kotypes/kotypemgr.h"

namespace {

constexpr KoTypeId kRefType = 17;
constexpr uint8_t kSegCompound = 128;  // type code of a compound's header descriptor
constexpr uint8_t kSegVariable = 0x02;  // a variable segment inside a compound key

// The item type of a typed set the member holds, or the member's own type.
KoTypeId ValueType(KoMember* m) {
  if (KoTypeMember* t = m->AsTypeMember()) {
    return t->typeId;
  }
  if (KoContainerMember* c = m->AsContainerMember()) {
    if (c->linkeddesc != nullptr && c->linkeddesc->AsMetaTypeSet() != nullptr) {
      return c->linkeddesc->AsMetaTypeSet()->typeId;
    }
  }
  return KoTYPE_NONE;
}

}  // namespace

KoMetaClass* KoEmbeddedClassOf(KoMember* member) {
  if (member == nullptr) {
    return nullptr;
  }
  if (KoClassMember* cm = member->AsClassMember()) {
    return member->accmeth == KoACC_EMBEDDED ? cm->LinkedClass() : nullptr;
  }
  if (KoContainerMember* c = member->AsContainerMember()) {
    KoMetaClassSet* set = c->linkeddesc != nullptr ? c->linkeddesc->AsMetaClassSet() : nullptr;
    return set != nullptr && set->itemaccmeth == KoACC_EMBEDDED ? set->itemdesc : nullptr;
  }
  return nullptr;
}

// ---- making parts from members ----

KoIndexMP* KoMember::CreateIndexMP(KoMetaClass*, KoIndexMP*, int32_t) { return nullptr; }

KoIndexMP* KoTypeMember::CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent, int32_t recpos) {
  return new KoIndexMPType(cls, parent, recpos, this);
}

KoIndexMP* KoPersClassMember::CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent, int32_t recpos) {
  if (accmeth == KoACC_EMBEDDED) {
    return new KoIndexMPClass(cls, parent, recpos, this);
  }
  return new KoIndexMPRef(cls, parent, recpos, this);
}

KoIndexMP* KoNonPersClassMember::CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent, int32_t recpos) {
  return accmeth == KoACC_EMBEDDED ? new KoIndexMPClass(cls, parent, recpos, this) : nullptr;
}

KoIndexMP* KoOnDemandMember::CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent, int32_t recpos) {
  return new KoIndexMPRef(cls, parent, recpos, this);
}

// The linked set picks the part: a typed set gives a type part, a class set with embedded items a
// class part, and a persistent class set of pointers or an on-demand set with embedded items a
// reference part. Other combinations, such as a non-persistent class set of pointers, give null.
KoIndexMP* KoContainerMember::CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent, int32_t recpos) {
  if (linkeddesc == nullptr) {
    return nullptr;
  }
  if (linkeddesc->AsMetaTypeSet() != nullptr) {
    return new KoIndexMPType(cls, parent, recpos, this);
  }
  if (KoMetaClassSet* set = linkeddesc->AsMetaClassSet()) {
    const bool classSet = set->AsMetaPersClassSet() != nullptr || set->AsMetaNonPersClassSet() != nullptr;
    if (classSet && set->itemaccmeth == KoACC_EMBEDDED) {
      return new KoIndexMPClass(cls, parent, recpos, this);
    }
    if (set->AsMetaPersClassSet() != nullptr && set->itemaccmeth == KoACC_POINTER) {
      return new KoIndexMPRef(cls, parent, recpos, this);
    }
  }
  if (linkeddesc->AsMetaOnDemandSet() != nullptr && linkeddesc->AsMetaOnDemandSet()->itemaccmeth == KoACC_EMBEDDED) {
    return new KoIndexMPRef(cls, parent, recpos, this);
  }
  return nullptr;
}

KoIndexMP* KoMemberParam::CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent) {
  return member != nullptr ? member->CreateIndexMP(cls, parent, recpos) : nullptr;
}

// ---- common part ----

void KoIndexMP::CopyFields(const KoIndexMP& from) {
  // recclass, parent and recpos are left out because each Clone passes them to the constructor.
  // The copy shares entry and keeps indexedclass, so a part cloned for a derived class still leads
  // GetBucket to the same store as its source.
  indexedclass = from.indexedclass;
  entry = from.entry;
  slot = from.slot;
  flags = from.flags;
  spare = from.spare;
  seglen = from.seglen;
}

uint32_t KoIndexMP::GetNumArrItems() const {
  KoMember* m = GetMember();
  return m != nullptr ? m->NumArrItems : 0;
}

bool KoIndexMP::InCompound() const {
  for (const KoIndexMP* p = parent; p != nullptr; p = p->parent) {
    if (const_cast<KoIndexMP*>(p)->AsCompound() != nullptr) {
      return true;
    }
  }
  return false;
}

// ---- compound ----

KoIndexMP* KoIndexMPCompound::Clone(KoIndexMP* newParent) const {
  // Components are cloned with the copy as parent, not newParent, so that a walk up from a
  // component (InCompound, the search for the top part in GetBucket) stays inside the new tree.
  auto* copy = new KoIndexMPCompound(recclass, newParent);
  copy->CopyFields(*this);
  for (long i = 0; i < components.GetNum(); ++i) {
    copy->AppendComponent(components.At(static_cast<size_t>(i))->Clone(copy));
  }
  return copy;
}

// Components are bound to the same class with this compound as their parent. The first failure
// ends the loop and leaves later components on their old binding, so the tree is then only partly
// bound.
int KoIndexMPCompound::Prepare(KoMetaClass* cls, KoIndexMP* newParent) {
  recclass = cls;
  parent = newParent;
  int rc = 0;
  for (long i = 0; rc == 0 && i < components.GetNum(); ++i) {
    rc = components.At(static_cast<size_t>(i))->Prepare(cls, this);
  }
  return rc;
}

int KoIndexMPCompound::BuildKeySegments(std::vector<IdxKeySeg>& segments) {
  // The header goes in first with its length open, because the total is known only after the
  // components have appended theirs. Its position is kept as an index since push_back may move the
  // vector's storage.
  const size_t header = segments.size();
  IdxKeySeg head;
  head.type = kSegCompound;
  head.count = 1;
  segments.push_back(head);
  uint32_t total = 0;
  for (long i = 0; i < components.GetNum(); ++i) {
    KoIndexMP* c = components.At(static_cast<size_t>(i));
    const size_t first = segments.size();
    const int rc = c->BuildKeySegments(segments);
    if (rc != 0) {
      return rc;
    }
    // Only the first descriptor of a component is added: for a nested compound that is its header,
    // which already holds the nested total, so adding the rest would count bytes twice. A class
    // part without a sub-part appends nothing.
    if (segments.size() > first) {
      total += segments[first].length;
    }
    if (c->flags & KoIMP_VARIABLE) {
      flags = static_cast<uint8_t>(flags | KoIMP_VARIABLE);
    }
  }
  // The header's length byte holds the whole key: components summing above 254 cannot be keyed.
  if (total > KoKEY_MAX_LEN) {
    return KoERR_KEY_TOO_LONG;
  }
  segments[header].length = static_cast<uint8_t>(total);
  // The header's flags carry the number of descriptors, itself included: two plain components of 4
  // and 20 bytes give length 24 and flags 3.
  segments[header].flags = static_cast<uint8_t>(segments.size() - header);
  return 0;
}

// ---- member parts ----

KoIndexMPMember::KoIndexMPMember(KoMetaClass* recclass, KoIndexMP* parent, int32_t recpos, KoMember* member)
    : KoIndexMP(recclass, parent, recpos), member(member) {
  if (member != nullptr && member->AsContainerMember() != nullptr) {
    memberflags = KoIMM_SET;
  }
}

KoString KoIndexMPMember::GetName() const { return member != nullptr ? member->membername : KoString(); }

int KoIndexMPMember::Prepare(KoMetaClass* cls, KoIndexMP* newParent) {
  recclass = cls;
  parent = newParent;
  KoMemberParam* param = nullptr;
  const int rc = cls != nullptr && member != nullptr ? cls->FindMemberParam(param, member->GetObjId())
                                                      : KoERR_MEMBER_NOT_FOUND;
  if (rc != 0) {
    // An absent member may have no parameter in this class, so the failed lookup is accepted;
    // recpos keeps its old value and means nothing for this class.
    return IsAbsent() ? 0 : rc;
  }
  recpos = param->recpos;
  return 0;
}

void KoIndexMPValue::InitValueLength() {
  const KoTypeId type = GetTypeId();
  if (member != nullptr && KoTypeMgr::IsValidType(type) && KoTypeMgr::IsFixed(type)) {
    // A set member is keyed element by element, so the length is that of one value; other members
    // key the whole array.
    const uint32_t n = IsSet() ? 1 : member->NumArrItems;
    valuelen = KoTypeMgr::DiskLenGet(type, nullptr, KoDF_LITTLE, n, KoDF_MEMORY);
  }
}

// For fixed types a length from 1 to the item count is a number of items, for other types a number
// of bytes. With ten 4-byte items, 3 gives 12 bytes, while 0 or 20 gives all 40. A result of 0 or
// above 254 becomes 254. A nonzero length equal to the current seglen counts as already applied.
void KoIndexMPValue::ComputeKeyLength(uint8_t length) {
  const KoTypeId type = GetTypeId();
  if ((length != 0 && length == seglen) || !KoTypeMgr::IsValidType(type) || member == nullptr) {
    return;
  }
  const bool fixed = KoTypeMgr::IsFixed(type) != 0;
  uint32_t len = length;
  if (fixed) {
    const uint32_t items = IsSet() ? 1 : member->NumArrItems;
    const uint32_t n = length != 0 && length <= items ? length : items;
    len = n * KoTypeMgr::DiskLenGet(type, nullptr, KoDF_LITTLE, 1, KoDF_MEMORY);
  }
  if (len == 0 || len > KoKEY_MAX_LEN) {
    len = KoKEY_MAX_LEN;
  }
  seglen = static_cast<uint8_t>(len);
  if (fixed) {
    valuelen = len;
  }
}

int KoIndexMPValue::BuildKeySegments(std::vector<IdxKeySeg>& segments) {
  const KoTypeId type = GetTypeId();
  IdxKeySeg seg;
  seg.cmp = KoTypeMgr::CmpFuncPtrGet(type);
  seg.type = static_cast<uint8_t>(type);
  // A nonzero valuelen marks a fixed-length value and gives the segment length. Otherwise seglen
  // is used, set to 254 if no length was computed, and the part is flagged variable; the segment
  // itself is marked only inside a compound.
  if (valuelen != 0) {
    seg.length = static_cast<uint8_t>(valuelen);
  } else {
    if (seglen == 0) {
      seglen = KoKEY_MAX_LEN;
    }
    seg.length = seglen;
    flags = static_cast<uint8_t>(flags | KoIMP_VARIABLE);
    seg.flags = InCompound() ? kSegVariable : 0;
  }
  const uint32_t items = member != nullptr ? member->NumArrItems : 1;
  seg.count = static_cast<uint8_t>(seglen < items ? seglen : items);
  segments.push_back(seg);
  return 0;
}

KoIndexMPType::KoIndexMPType(KoMetaClass* recclass, KoIndexMP* parent, int32_t recpos, KoMember* member)
    : KoIndexMPValue(recclass, parent, recpos, member) {
  // Called here and not in a base constructor because GetTypeId is virtual: during base
  // construction it would still be the pure one of KoIndexMP.
  InitValueLength();
}

KoIndexMP* KoIndexMPType::Clone(KoIndexMP* newParent) const {
  auto* copy = new KoIndexMPType(recclass, newParent, recpos, member);
  copy->CopyFields(*this);
  copy->memberflags = memberflags;
  return copy;
}

KoTypeId KoIndexMPType::GetTypeId() const { return member != nullptr ? ValueType(member) : KoTYPE_NONE; }

KoIndexMPRef::KoIndexMPRef(KoMetaClass* recclass, KoIndexMP* parent, int32_t recpos, KoMember* member)
    : KoIndexMPValue(recclass, parent, recpos, member) {
  InitValueLength();
}

KoIndexMP* KoIndexMPRef::Clone(KoIndexMP* newParent) const {
  auto* copy = new KoIndexMPRef(recclass, newParent, recpos, member);
  copy->CopyFields(*this);
  copy->memberflags = memberflags;
  return copy;
}

KoTypeId KoIndexMPRef::GetTypeId() const { return kRefType; }

// ---- class part ----

KoIndexMP* KoIndexMPClass::Clone(KoIndexMP* newParent) const {
  auto* copy = new KoIndexMPClass(recclass, newParent, recpos, member);
  copy->CopyFields(*this);
  copy->memberflags = memberflags;
  copy->valuelen = valuelen;
  if (sub != nullptr) {
    copy->sub = sub->Clone(copy);
  }
  return copy;
}

void KoIndexMPClass::SetSub(KoIndexMP* part) {
  // Setting the same part again must not delete it, or sub would dangle.
  if (part != sub) {
    delete sub;
  }
  sub = part;
}

int KoIndexMPClass::Prepare(KoMetaClass* cls, KoIndexMP* newParent) {
  recclass = cls;
  parent = newParent;
  KoMemberParam* param = nullptr;
  const int rc = cls != nullptr && member != nullptr ? cls->FindMemberParam(param, member->GetObjId())
                                                      : KoERR_MEMBER_NOT_FOUND;
  if (rc != 0) {
    return rc;
  }
  recpos = param->recpos;
  if (sub == nullptr) {
    return 0;
  }
  KoMetaClass* embedded = KoEmbeddedClassOf(member);
  // The sub-part reads a value of the embedded class, so it is prepared against that class and
  // takes its recpos from there, not from cls.
  return embedded != nullptr ? sub->Prepare(embedded, this) : KoERR_ILLEGAL_CALL;
}

void KoIndexMPClass::ComputeKeyLength(uint8_t length) {
  if (sub != nullptr) {
    seglen = length;
  }
}

KoTypeId KoIndexMPClass::GetTypeId() const { return sub != nullptr ? sub->GetTypeId() : KoTYPE_NONE; }

// The name is a dotted path built by recursion: a class part over address with a sub-part over
// city is named address.city.
KoString KoIndexMPClass::GetName() const {
  KoString name = KoIndexMPMember::GetName();
  if (sub != nullptr) {
    name += KoString(".");
    name += sub->GetName();
  }
  return name;
}

int KoIndexMPClass::BuildKeySegments(std::vector<IdxKeySeg>& segments) {
  if (sub == nullptr) {
    return 0;
  }
  const int rc = sub->BuildKeySegments(segments);
  // The variable flag is passed up because an enclosing compound looks only at the flags of its
  // direct components.
  if (sub->flags & KoIMP_VARIABLE) {
    flags = static_cast<uint8_t>(flags | KoIMP_VARIABLE);
  }
  return rc;
}
