// Query leaves that test members: conditions, sort members and sub-queries, on index keys and
// on objects in memory, and the in-memory matching entry.
#include <cassert>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "dict/komember.h"
#include "dict/memberstream.h"
#include "dict/valuebytes.h"
#include "dict/kometatype.h"
#include "kocore/kobase.h"
#include "kocore/koobject.h"
#include "kocore/koondemand.h"
#include "kocore/koqtree.h"
#include "kocore/kosetimage.h"
#include "kocore/koset.h"
#include "kocore/kosetkinds.h"
#include "kotypes/kotypemgr.h"
#include "object/komgr.h"
#include "query/kointegerform.h"

namespace {

constexpr KoTypeId kTypeText = 11;
constexpr KoTypeId kTypeObjId = 15;
constexpr KoTypeId kTypeClassId = 16;
constexpr KoTypeId kTypeRef = 17;
constexpr KoTypeId kTypeBlockId = 14;
constexpr KoTypeId kLastBasicType = 10;
constexpr uint8_t kWildcardAny = '*';
constexpr uint8_t kWildcardOne = '?';
constexpr int kErrPosition = -2016;  // a record stream could not be positioned on a value
constexpr KoTypeId kTypeDword = 6;   // the element count in front of a stored set

// The bit a compare result stands for.
uint8_t CmpBit(int result) {
  if (result == 0) return KoQCMP_EQUAL;
  return result < 0 ? KoQCMP_LESS : KoQCMP_GREATER;
}

bool Matches(int result, uint8_t mask) { return (CmpBit(result) & mask) != 0; }

KoQTruth Truth(bool value) { return value ? KoQV_TRUE : KoQV_FALSE; }

// The type codes whose values compare exactly in every compare mode: a merge of two of their
// ranges cannot lose an object.
bool ExactType(KoTypeId code) {
  return (code >= 0 && code <= kLastBasicType) || code == kTypeBlockId || code == kTypeObjId ||
         code == kTypeClassId || code == kTypeRef;
}

// Basic values (those with a plain width) are at most 8 bytes in memory: the type manager
// makes them uninitialised and frees them without destruction.
constexpr uint32_t kWidestBasicValue = 8;
bool PlainBytesType(KoTypeId code) {
  const uint8_t width = kovalue::BasicWidth(code);
  assert(width <= kWidestBasicValue);
  return width != 0;
}

// n values of a type in memory form, made and freed by the type manager; a few basic values
// (every member tested on a record holds one or a short array) lie here instead.
class TempValues {
 public:
  TempValues(KoTypeId type, uint32_t n) : type_(type), n_(n) {
    if (PlainBytesType(type) && n != 0 && n <= kInlineValues) p_ = inline_;
    else p_ = KoTypeMgr::Create(type, n);
  }
  ~TempValues() {
    if (p_ != inline_) KoTypeMgr::Delete(type_, p_, n_);
  }
  TempValues(const TempValues&) = delete;
  TempValues& operator=(const TempValues&) = delete;
  uint8_t* Get() const { return static_cast<uint8_t*>(p_); }

 private:
  static constexpr uint32_t kInlineValues = 8;
  KoTypeId type_;
  uint32_t n_;
  void* p_ = nullptr;
  alignas(kWidestBasicValue) uint8_t inline_[kInlineValues * kWidestBasicValue];
};

}  // namespace

KoQTreeLeaf::KoQTreeLeaf(uint32_t nodeType, KoMetaClass* cls, const KoClassId& declaring, uint16_t position)
    : KoQTree(nodeType), classDesc(cls), declaringClass(declaring), memberPosition(position) {}

namespace {

// Class trees come from stored descriptions: a walk along bases stops after this many steps
// even if the stored bases were to form a loop.
constexpr int kMaxBaseDepth = 1024;

// The class itself or the first of its first bases that has class number number.
KoMetaClass* AlongFirstBases(KoMetaClass* c, uint16_t number) {
  for (int depth = 0; c != nullptr && c->descid.classNumber != number; ++depth) {
    if (depth == kMaxBaseDepth) return nullptr;
    c = c->GetNumInherit() > 0 ? c->inherits.At(0)->baseclass : nullptr;
  }
  return c;
}

KoMember* MemberAt(KoMetaClass* c, uint16_t position) {
  return position < c->GetNumMember() ? c->member.At(position) : nullptr;
}

// The parameter of cls that wraps this very member object.
KoMemberParam* ParamOf(KoMetaClass* cls, const KoMember* m) {
  for (long i = 0; i < cls->GetNumMemberParam(); ++i) {
    KoMemberParam* p = cls->memberparams.At(static_cast<size_t>(i));
    if (p->member == m) return p;
  }
  return nullptr;
}

bool SameMemberType(const KoMember* a, const KoMember* b) {
  const bool linkedA = a->linkname.StrGet()[0] != 0;
  const bool linkedB = b->linkname.StrGet()[0] != 0;
  if (linkedA || linkedB) return linkedA && linkedB && a->linkname == b->linkname;
  const KoTypeMember* ta = const_cast<KoMember*>(a)->AsTypeMember();
  const KoTypeMember* tb = const_cast<KoMember*>(b)->AsTypeMember();
  return ta != nullptr && tb != nullptr && ta->typeId == tb->typeId;
}

}  // namespace

int KoQTreeLeaf::BindMember(KoMetaClass* objectClass, KoMemberParam*& out) {
  out = nullptr;
  if (objectClass == nullptr) return KoERR_Q_NO_MEMBER;
  // An empty member id would name every member description that was never stored.
  if ((memberId.L != 0 || memberId.H != 0) && objectClass->FindMemberParam(out, memberId) == 0 && out != nullptr &&
      out->member != nullptr) {
    return 0;
  }
  out = nullptr;
  // Another version of the class: the member of the query's version at the leaf's position,
  // found in the object's version at the same position or else by name.
  KoMetaClass* queryDecl = AlongFirstBases(classDesc, declaringClass.classNumber);
  KoMetaClass* objectDecl = AlongFirstBases(objectClass, declaringClass.classNumber);
  const KoMember* m0 = queryDecl != nullptr ? MemberAt(queryDecl, memberPosition) : nullptr;
  if (m0 == nullptr || objectDecl == nullptr) return KoERR_Q_NO_MEMBER;
  const KoMember* m = MemberAt(objectDecl, memberPosition);
  if (m == nullptr || !(m->membername == m0->membername)) {
    m = nullptr;
    for (long i = 0; i < objectDecl->GetNumMember() && m == nullptr; ++i) {
      const KoMember* c = objectDecl->member.At(static_cast<size_t>(i));
      if (c->membername == m0->membername) m = c;
    }
  }
  if (m == nullptr) return KoERR_Q_NO_MEMBER;
  if (!SameMemberType(m0, m)) return KoERR_Q_MEMBER_TYPE;
  out = ParamOf(objectClass, m);
  return out != nullptr && out->member != nullptr ? 0 : KoERR_Q_NO_MEMBER;
}

int KoQTreeLeaf::Bound(KoMetaClass* objectClass, KoMemberParam*& out) {
  if (boundMember_ == nullptr || boundClass_ != objectClass) {
    boundMember_ = nullptr;
    const int rc = BindMember(objectClass, boundMember_);
    if (rc != 0) {
      out = nullptr;
      return rc;
    }
    boundClass_ = objectClass;
  }
  out = boundMember_;
  return 0;
}

KoQTruth KoQTreeLeaf::Finish(KoQTruth value, int status) const {
  if (status < 0) return KoQV_FALSE;
  if (negated == 0 || value == KoQV_UNKNOWN) return value;
  return value == KoQV_TRUE ? KoQV_FALSE : KoQV_TRUE;
}

bool KoQTreeLeaf::CountTest(uint32_t matches) const {
  const int order = matches == matchCount ? 0 : (matches < matchCount ? -1 : 1);
  return Matches(order, matchCountMask);
}

KoQTreeCond::KoQTreeCond(KoMetaClass* cls, const KoClassId& declaring, uint16_t position, KoTypeId code,
                         uint16_t count, const void* values, uint32_t valuesLength, uint8_t mask, uint32_t mcount,
                         uint8_t mcmask)
    : KoQTreeLeaf(KoQN_COND, cls, declaring, position), numValues(count), typeCode(code), compareMask(mask) {
  matchCount = mcount;
  matchCountMask = mcmask;
  if (values != nullptr && valuesLength != 0) {
    const auto* bytes = static_cast<const uint8_t*>(values);
    diskValues_.assign(bytes, bytes + valuesLength);
  }
}

KoQTreeCond::KoQTreeCond(uint32_t nodeType, KoMetaClass* cls, const KoClassId& declaring, uint16_t position,
                         KoTypeId code, uint16_t count)
    : KoQTreeLeaf(nodeType, cls, declaring, position), numValues(count), typeCode(code) {}

KoQTreeCond::~KoQTreeCond() {
  range.ReleaseKeys();
  KoTypeMgr::Delete(typeCode, memValues_, numValues);
}

void KoQTreeCond::ApplyNegation(bool negate) {
  if (!negate) return;
  // The complement mask negates a compare of values; a condition without values (which
  // answers FALSE without a count test) cannot be negated through its mask.
  if (matchCountMask == 0 && HasValues()) {
    compareMask = static_cast<uint8_t>(compareMask ^ KoQCMP_ALL);
  } else {
    negated = static_cast<uint16_t>(negated == 0 ? 1 : 0);
  }
}

void* KoQTreeCond::MemValues(int& status) {
  if (memTried_ || !HasValues()) return memValues_;
  memTried_ = true;
  void* made = KoTypeMgr::Create(typeCode, numValues);
  if (made == nullptr) {
    status = KoERR_Q_NO_MEMORY;
    return nullptr;
  }
  // The block came from a token stream: read no byte past it and accept only an exact fill.
  const uint32_t used = KoTypeMgr::Load(typeCode, made, diskValues_.data(), KoDF_LITTLE, numValues,
                                        static_cast<uint32_t>(diskValues_.size()));
  if (used == KoLOAD_FAILED || used != diskValues_.size()) {
    KoTypeMgr::Delete(typeCode, made, numValues);
    status = KoERR_Q_UNSUPPORTED;
    return nullptr;
  }
  memValues_ = made;
  if (numValues == 1) {
    integerForm_ = KoIntegerFormOf(KoTypeMgr::CmpFuncPtrGet(typeCode));
    if (integerForm_ != nullptr && KoTypeMgr::MemLenGet(typeCode, 1) != integerForm_->width) integerForm_ = nullptr;
    if (integerForm_ != nullptr) integerValue_ = integerForm_->ValueAt(static_cast<const uint8_t*>(made));
  }
  return memValues_;
}

bool KoQTreeCond::MergeableWith(const KoQTreeCond& other) const {
  if (typeCode != other.typeCode || numValues != other.numValues || !HasValues() || !other.HasValues()) {
    return false;
  }
  if (ExactType(typeCode)) return true;
  if (typeCode != kTypeText) return false;  // dates and times may leave parts open (-1)
  for (const std::vector<uint8_t>* v : {&diskValues_, &other.diskValues_}) {
    for (uint8_t c : *v) {
      if (c == kWildcardAny || c == kWildcardOne) return false;
    }
  }
  return true;
}

namespace {

// Room past a key segment for reading a value's length prefix.
constexpr uint32_t kPrefixRoom = 4;
// Keys up to this length are padded on the stack: the check runs for every key a scan visits.
constexpr uint32_t kStackKeyRoom = 256;

// Whether an index keeps only the beginning of a variable-length value (a text longer than the
// index's significance): the prefix in the key still gives the whole value's length. Such a key
// can neither order objects nor decide a pattern; their records must.
bool KeyCutsValue(KoTypeId type, uint16_t count, const uint8_t* key, uint32_t length) {
  if (KoTypeMgr::IsFixed(type)) return false;
  uint8_t onStack[kStackKeyRoom + kPrefixRoom];
  std::vector<uint8_t> onHeap;
  uint8_t* padded = onStack;
  if (length > kStackKeyRoom) {
    onHeap.resize(length + kPrefixRoom);
    padded = onHeap.data();
  }
  if (length != 0) std::memcpy(padded, key, length);
  std::memset(padded + length, 0, kPrefixRoom);
  return KoTypeMgr::DiskLenGet(type, padded, KoDF_LITTLE_KEY, count, KoDF_LITTLE_KEY) > length;
}

}  // namespace

KoQTruth KoQTreeCond::EvaluateKey(KoQueryOperandKey& key, int& status) {
  if (!key.HasKey()) return KoQV_UNKNOWN;
  // A key holds one element: neither a count of elements nor a count test is decided on it.
  if (!HasValues() || matchCountMask != 0) return KoQV_UNKNOWN;
  const uint32_t length = keySegment != 0 && keySegment <= static_cast<uint32_t>(key.remaining)
                              ? keySegment
                              : static_cast<uint32_t>(key.remaining);
  if (!memTried_) {
    // A value that does not load is not decided here: the record's compare tries again and
    // reports it.
    int made = 0;
    if (MemValues(made) == nullptr) memTried_ = false;
  }
  if (integerForm_ != nullptr && length == integerForm_->width) {
    // A whole integer key: compared as the number it holds, and never cut.
    const int64_t v = integerForm_->ValueAt(key.key);
    if (keyAdvance != 0 && keySegment != 0) key.Advance(keySegment);
    return Truth(Matches((v > integerValue_) - (v < integerValue_), compareMask));
  }
  int cmpStatus = 0;
  const int result = KoTypeMgr::Cmp(typeCode, length, key.key, static_cast<uint32_t>(diskValues_.size()),
                                    diskValues_.data(), numValues, KoDF_LITTLE, cmpStatus);
  if (cmpStatus < 0) {
    status = cmpStatus;
    return KoQV_FALSE;
  }
  if (keyAdvance != 0 && keySegment != 0) key.Advance(keySegment);
  // A cut key that compares equal as far as it goes may stand for a longer value, equal to the
  // condition's or not; against a pattern it tells nothing at all: only the record can tell.
  const bool cut = cmpStatus > 0 || KeyCutsValue(typeCode, numValues, key.key, length);
  if (cut && (result == 0 || !MergeableWith(*this))) return KoQV_UNKNOWN;
  return Truth(Matches(result, compareMask));
}

short KoQTreeCond::CompareMember(KoQueryOperand& operand, short isSet, uint32_t n, int& status) {
  // Sets in memory are walked by the set descriptions; here the member is a plain array.
  if (isSet != 0 || (operand.GetKind() != KoQK_OBJ && operand.GetKind() != KoQK_RECHECK)) {
    status = KoERR_Q_UNSUPPORTED;
    return 0;
  }
  return CompareAt(operand, static_cast<KoQueryOperandObj&>(operand).memberAddress, n, status);
}

short KoQTreeCond::CompareAt(KoQueryOperand&, const uint8_t* address, uint32_t n, int& status) {
  uint32_t matches = 0;
  bool last = false;
  if (!HasValues()) {
    matches = n;
  } else {
    void* values = MemValues(status);
    if (values == nullptr) return 0;
    if (numValues > 1) {
      // The member is compared once as a whole, numValues elements at once.
      if (numValues > n) {
        status = KoERR_Q_UNSUPPORTED;
        return 0;
      }
      last = Matches(KoTypeMgr::Cmp(typeCode, address, values, numValues, KoDF_MEMORY), compareMask);
      matches = last ? 1 : 0;
    } else if (integerForm_ != nullptr) {
      for (uint32_t i = 0; i < n; ++i) {
        const int64_t v = integerForm_->ValueAt(address + i * integerForm_->width);
        last = Matches(v < integerValue_ ? -1 : (v > integerValue_ ? 1 : 0), compareMask);
        if (last) ++matches;
      }
    } else {
      const uint32_t stride = KoTypeMgr::MemLenGet(typeCode, 1);
      for (uint32_t i = 0; i < n; ++i) {
        last = Matches(KoTypeMgr::Cmp(typeCode, address + i * stride, values, 1, KoDF_MEMORY), compareMask);
        if (last) ++matches;
      }
    }
  }
  if (matchCountMask != 0) return CountTest(matches) ? 1 : 0;
  return last ? 1 : 0;
}

KoQTruth KoQTreeCond::EvaluateRecord(KoQueryOperandRef& ref, int& status) {
  KoMemberParam* param = nullptr;
  if (ref.members == nullptr) {
    status = KoERR_Q_UNSUPPORTED;
    return KoQV_FALSE;
  }
  const int rc = Bound(ref.classDesc, param);
  if (rc != 0 || param->Skipped()) {
    status = rc != 0 ? rc : KoERR_Q_NO_MEMBER;
    return KoQV_FALSE;
  }
  KoMember* m = param->member;
  // A member read straight from the fixed part is an embedded basic member (its binding says so):
  // it is no set and no reference, and the kind tests below are not asked again per record.
  const bool basic = param->directWidth != 0;
  assert(!basic || (m->accmeth == KoACC_EMBEDDED && m->AsTypeMember() != nullptr));
  if (!basic && m->accmeth == KoACC_EMBEDDED && m->AsContainerMember() != nullptr)
    return CompareStoredSet(ref, *param, status);
  const bool reference = !basic && ((m->accmeth == KoACC_POINTER && m->AsPersClassMember() != nullptr) ||
                                    (m->accmeth == KoACC_EMBEDDED && m->AsOnDemandMember() != nullptr));
  if (reference && (typeCode == kTypeObjId || typeCode == kTypeRef)) {
    // A pointer or lazy reference is stored as its KoRef: compared whole, or by its object id.
    const uint32_t n = m->NumArrItems;
    std::vector<KoRef> refs(n);
    if (ref.members->BeginRead(param->recpos) != 0 || (n != 0 && ref.members->Read(refs.data(), kTypeRef, n) == 0)) {
      status = kErrPosition;
      return KoQV_FALSE;
    }
    if (typeCode == kTypeRef) {
      assert(KoTypeMgr::MemLenGet(kTypeRef, 1) == sizeof(KoRef));
      return Truth(CompareAt(ref, reinterpret_cast<const uint8_t*>(refs.data()), n, status) != 0);
    }
    std::vector<KoObjId> ids(n);
    for (uint32_t i = 0; i < n; ++i) ids[i] = refs[i].objId;
    assert(KoTypeMgr::MemLenGet(kTypeObjId, 1) == sizeof(KoObjId));
    return Truth(CompareAt(ref, reinterpret_cast<const uint8_t*>(ids.data()), n, status) != 0);
  }
  KoTypeMember* typed = m->accmeth == KoACC_EMBEDDED ? m->AsTypeMember() : nullptr;
  if (typed == nullptr) {
    status = KoERR_Q_UNSUPPORTED;
    return KoQV_FALSE;
  }
  if (typed->typeId != typeCode) {
    status = KoERR_Q_MEMBER_TYPE;
    return KoQV_FALSE;
  }
  const uint32_t n = m->NumArrItems;
  TempValues stored(typeCode, n);
  if (stored.Get() == nullptr) {
    status = KoERR_Q_NO_MEMORY;
    return KoQV_FALSE;
  }
  // A basic member of the fixed part is copied straight from the record bytes (the stream checked
  // that the fixed part lies inside the record).
  const bool direct = n != 0 && param->directWidth != 0 && ref.members->HasRaw();
  if (direct ? ref.members->GetValues(param->recpos, stored.Get(), n, param->directWidth) != 0
             : (ref.members->BeginRead(param->recpos) != 0 || ref.members->Read(stored.Get(), typeCode, n) == 0)) {
    status = kErrPosition;
    return KoQV_FALSE;
  }
  return Truth(CompareAt(ref, stored.Get(), n, status) != 0);
}

KoQTruth KoQTreeCond::EvaluateInMemory(KoQueryOperandObj& obj, int& status) {
  KoMemberParam* param = nullptr;
  const int rc = Bound(obj.classDesc, param);
  if (rc != 0) {
    status = rc;
    return KoQV_FALSE;
  }
  KoMember* m = param->member;
  obj.memberAddress = obj.baseAddress + param->offset;
  if (m->accmeth == KoACC_EMBEDDED && m->AsTypeMember() != nullptr) {
    if (m->AsTypeMember()->typeId != typeCode) {
      status = KoERR_Q_MEMBER_TYPE;
      return KoQV_FALSE;
    }
    return Truth(CompareMember(obj, 0, m->NumArrItems, status) != 0);
  }
  if (m->accmeth == KoACC_POINTER && m->AsPersClassMember() != nullptr && typeCode == kTypeObjId) {
    // A reference compares by the id of the object it points at (the null id for none).
    KoObject* target = nullptr;
    std::memcpy(&target, obj.memberAddress, sizeof(target));
    KoObjId id = target != nullptr ? target->GetObjId() : KoObjId();
    KoQueryOperandObj view = obj;
    view.memberAddress = reinterpret_cast<uint8_t*>(&id);
    return Truth(CompareMember(view, 0, 1, status) != 0);
  }
  if (m->accmeth == KoACC_EMBEDDED && m->AsOnDemandMember() != nullptr && typeCode == kTypeObjId) {
    // A lazy reference compares by the id it holds, loaded or not.
    KoObjId id = reinterpret_cast<KoOnDemand*>(obj.memberAddress)->GetRef().objId;
    KoQueryOperandObj view = obj;
    view.memberAddress = reinterpret_cast<uint8_t*>(&id);
    return Truth(CompareMember(view, 0, 1, status) != 0);
  }
  if (m->accmeth == KoACC_EMBEDDED && m->AsContainerMember() != nullptr) {
    // The member's image is the set object itself; an object set kept as a member is no element
    // store, and conditions do not read it.
    if (KoSetImageAt(obj.memberAddress)->AsObjectSet() != nullptr) {
      status = KoERR_Q_UNSUPPORTED;
      return KoQV_FALSE;
    }
    return CompareSet(*m->AsContainerMember(), *reinterpret_cast<KoSet*>(obj.memberAddress), status);
  }
  status = KoERR_Q_UNSUPPORTED;
  return KoQV_FALSE;
}

KoQTruth KoQTreeCond::CompareStoredSet(KoQueryOperandRef& ref, KoMemberParam& param, int& status) {
  KoMetaType* desc = param.member->AsContainerMember()->linkeddesc;
  // A set of references is stored as its KoRefs: compared whole, or by their object ids.
  const bool refSet = desc != nullptr && (desc->AsMetaOnDemandSet() != nullptr || desc->AsMetaPersClassSet() != nullptr) &&
                      (typeCode == kTypeObjId || typeCode == kTypeRef);
  const bool valueSet = desc != nullptr && desc->AsMetaTypeSet() != nullptr && desc->AsMetaTypeSet()->typeId == typeCode;
  if ((!refSet && !valueSet) || param.member->NumArrItems != 1 || numValues > 1) {
    status = KoERR_Q_UNSUPPORTED;
    return KoQV_FALSE;
  }
  uint32_t n = 0;
  if (ref.members->BeginRead(param.recpos) != 0 || ref.members->Read(&n, kTypeDword, 1) == 0) {
    status = kErrPosition;
    return KoQV_FALSE;
  }
  if (!HasValues()) return Truth(matchCountMask != 0 && CountTest(n));
  void* values = MemValues(status);
  if (values == nullptr) return KoQV_FALSE;
  // The count comes from the record: nothing is sized from it, and the first element that is
  // not there ends the compare.
  uint32_t matches = 0;
  bool last = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (refSet) {
      KoRef element;
      if (ref.members->Read(&element, kTypeRef, 1) == 0) {
        status = kErrPosition;
        return KoQV_FALSE;
      }
      const void* at = typeCode == kTypeRef ? static_cast<const void*>(&element) : &element.objId;
      last = Matches(KoTypeMgr::Cmp(typeCode, at, values, 1, KoDF_MEMORY), compareMask);
    } else {
      TempValues element(typeCode, 1);
      if (element.Get() == nullptr || ref.members->Read(element.Get(), typeCode, 1) == 0) {
        status = element.Get() == nullptr ? KoERR_Q_NO_MEMORY : kErrPosition;
        return KoQV_FALSE;
      }
      last = Matches(KoTypeMgr::Cmp(typeCode, element.Get(), values, 1, KoDF_MEMORY), compareMask);
    }
    if (last) ++matches;
  }
  return Truth(matchCountMask != 0 ? CountTest(matches) : last);
}

KoQTruth KoQTreeCond::CompareSet(KoContainerMember& member, KoSet& set, int& status) {
  KoMetaType* desc = member.linkeddesc;
  const bool valueSet = desc != nullptr && desc->AsMetaTypeSet() != nullptr &&
                        desc->AsMetaTypeSet()->typeId == typeCode && set.AccessMethod() == KoACC_EMBEDDED;
  const bool objectSet = desc != nullptr && desc->AsMetaPersClassSet() != nullptr && typeCode == kTypeObjId &&
                         set.AccessMethod() == KoACC_POINTER;
  if ((!valueSet && !objectSet) || numValues > 1) {
    status = KoERR_Q_UNSUPPORTED;
    return KoQV_FALSE;
  }
  void* values = HasValues() ? MemValues(status) : nullptr;
  if (HasValues() && values == nullptr) return KoQV_FALSE;
  const uint32_t n = set.Count();
  uint32_t matches = 0;
  bool last = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!HasValues()) {
      ++matches;
      continue;
    }
    void* element = nullptr;
    if (set.GetAt(i, element) != 0 || (valueSet && element == nullptr)) {
      status = KoERR_Q_UNSUPPORTED;
      return KoQV_FALSE;
    }
    KoObjId id;
    const void* at = element;
    if (objectSet) {
      id = element != nullptr ? static_cast<KoObject*>(element)->GetObjId() : KoObjId();
      at = &id;
    }
    last = Matches(KoTypeMgr::Cmp(typeCode, at, values, 1, KoDF_MEMORY), compareMask);
    if (last) ++matches;
  }
  return Truth(matchCountMask != 0 ? CountTest(matches) : last);
}

KoQTruth KoQTreeCond::Evaluate3(KoQueryOperand& operand, int& status) {
  const int incoming = status;
  int local = 0;
  KoQTruth value = KoQV_FALSE;
  switch (operand.GetKind()) {
    case KoQK_KEY:
      // A guaranteed node is TRUE as it stands, its negation included.
      if (satisfied != 0 && !static_cast<KoQueryOperandKey&>(operand).HasKey()) return KoQV_TRUE;
      value = EvaluateKey(static_cast<KoQueryOperandKey&>(operand), local);
      break;
    case KoQK_REF:
      if (satisfied != 0) return KoQV_TRUE;
      value = EvaluateRecord(static_cast<KoQueryOperandRef&>(operand), local);
      break;
    case KoQK_OBJ:
    case KoQK_RECHECK:
      // The second pass decides conditions again: under OR or negation a deferred sub-query
      // alone does not settle the object.
      value = EvaluateInMemory(static_cast<KoQueryOperandObj&>(operand), local);
      break;
    default:
      return KoQV_FALSE;
  }
  status = local != 0 ? local : incoming;
  return Finish(value, local);
}

KoQTreeSort::KoQTreeSort(KoMetaClass* cls, const KoClassId& declaring, uint16_t position, KoTypeId code,
                         uint16_t count, uint16_t slot, uint32_t op)
    : KoQTreeCond(KoQN_SORT, cls, declaring, position, code, count), sortSlot(slot), sortOp(op) {
  cost = KoQCOST_FIXED;
}

short KoQTreeSort::CompareAt(KoQueryOperand& operand, const uint8_t* address, uint32_t n, int& status) {
  if (operand.sortKeys == nullptr) return 1;
  const uint32_t count = numValues < n ? numValues : n;
  const uint32_t length = KoTypeMgr::DiskLenGet(typeCode, address, KoDF_LITTLE_KEY, count, KoDF_MEMORY);
  KoSortKey& slot = operand.sortKeys[sortSlot];
  slot.key.assign(length, 0);
  if (length != 0 && KoTypeMgr::Store(typeCode, slot.key.data(), address, KoDF_LITTLE_KEY, count) != length) {
    status = KoERR_Q_UNSUPPORTED;
    return 0;
  }
  slot.typeCode = typeCode;
  slot.count = static_cast<uint16_t>(count);
  slot.sortOp = sortOp;
  return 1;
}

KoQTruth KoQTreeSort::Evaluate3(KoQueryOperand& operand, int& status) {
  switch (operand.GetKind()) {
    case KoQK_KEY: {
      auto& key = static_cast<KoQueryOperandKey&>(operand);
      // Without its segment the sort key is not known: the object must be loaded for it.
      if (!key.HasKey()) return satisfied != 0 ? KoQV_TRUE : KoQV_UNKNOWN;
      const uint32_t length = keySegment != 0 ? keySegment : static_cast<uint32_t>(key.remaining);
      if (length > static_cast<uint32_t>(key.remaining) || KeyCutsValue(typeCode, numValues, key.key, length)) {
        status = KoWARN_Q_SHORT_KEY;
        return KoQV_TRUE;
      }
      if (operand.sortKeys != nullptr) {
        KoSortKey& slot = operand.sortKeys[sortSlot];
        slot.key.assign(key.key, key.key + length);
        slot.typeCode = typeCode;
        slot.count = numValues;
        slot.sortOp = sortOp;
      }
      if (keyAdvance != 0) key.Advance(length);
      return KoQV_TRUE;
    }
    case KoQK_OBJ:
    case KoQK_REF: {
      if (operand.GetKind() == KoQK_REF && satisfied != 0) return KoQV_TRUE;
      int local = 0;
      const KoQTruth v = operand.GetKind() == KoQK_OBJ
                             ? EvaluateInMemory(static_cast<KoQueryOperandObj&>(operand), local)
                             : EvaluateRecord(static_cast<KoQueryOperandRef&>(operand), local);
      if (local != 0) status = local;
      return local < 0 ? KoQV_FALSE : v;
    }
    default:
      return KoQV_TRUE;
  }
}

KoQTreeSubQuery::KoQTreeSubQuery(KoMetaClass* cls, const KoClassId& declaring, uint16_t position,
                                 const KoClassId& subClass, uint32_t mcount, uint8_t mcmask)
    : KoQTreeLeaf(KoQN_SUBQUERY, cls, declaring, position), subQueryClass(subClass) {
  matchCount = mcount;
  matchCountMask = mcmask;
  cost = KoQCOST_FIXED;
}

short KoQTreeSubQuery::SetKeyAdvance(short value) {
  keyAdvance = static_cast<uint16_t>(value);
  if (sub_) sub_->SetKeyAdvance(value);
  return value;
}

bool KoQTreeSubQuery::ApplyNegation(bool negate) {
  // "No referenced object satisfies the sub-tree" is not "some referenced object fails it" (a
  // null reference or an empty set has none of either): the node itself is negated, never its
  // sub-tree.
  if (negate) negated = static_cast<uint16_t>(negated == 0 ? 1 : 0);
  return false;
}

void KoQTreeSubQuery::SetSubTree(KoQTree* tree) {
  sub_.reset(tree);
  if (sub_) sub_->parent = this;
}

bool KoQTreeSubQuery::AcceptsClass(uint16_t classNumber) const {
  if (classNumber == subQueryClass.classNumber) return true;
  for (uint16_t c : classList) {
    if (c == classNumber) return true;
  }
  return false;
}

namespace {

// The description of a referenced object: the member's linked class or one derived from it. Each
// class is visited once, so derived lists read from a damaged dictionary that meet again or loop
// cannot make the walk grow without end.
// A copy of the operand of the same kind, so the second pass stays the second pass inside
// referenced and embedded objects.
template <class F>
void WithCopy(KoQueryOperandObj& obj, F f) {
  if (obj.GetKind() == KoQK_RECHECK) {
    KoQueryOperandRecheck inner(obj);
    f(inner);
  } else {
    KoQueryOperandObj inner = obj;
    f(inner);
  }
}

KoMetaClass* ClassFor(KoMetaClass* linked, const KoClassId& id) {
  std::vector<KoMetaClass*> work;
  std::unordered_set<KoMetaClass*> seen;
  if (linked != nullptr) work.push_back(linked);
  while (!work.empty()) {
    KoMetaClass* c = work.back();
    work.pop_back();
    if (!seen.insert(c).second) continue;
    if (c->descid.classNumber == id.classNumber) return c;
    for (long i = 0; i < c->GetNumDerived(); ++i) {
      KoMetaClass* d = nullptr;
      if (c->GetDerived(d, i, KoSM_START) == 0 && d != nullptr) work.push_back(d);
    }
  }
  return nullptr;
}

}  // namespace

KoQTruth KoQTreeSubQuery::Evaluate3(KoQueryOperand& operand, int& status) {
  const uint32_t kind = operand.GetKind();
  if (kind == KoQK_KEY) {
    auto& key = static_cast<KoQueryOperandKey&>(operand);
    if (!key.HasKey()) {
      if (satisfied != 0) return KoQV_TRUE;
      return sub_ ? KoQV_UNKNOWN : KoQV_FALSE;
    }
    if (!sub_) return KoQV_UNKNOWN;
    int local = 0;
    const KoQTruth v = sub_->Evaluate3(operand, local);
    if (local != 0) status = local;
    return Finish(v, local);
  }
  if (kind == KoQK_REF && satisfied != 0) return KoQV_TRUE;
  if (kind != KoQK_REF && kind != KoQK_OBJ && kind != KoQK_RECHECK) return KoQV_FALSE;
  uint32_t matches = 0;
  int local = kind == KoQK_REF ? CountInRecord(static_cast<KoQueryOperandRef&>(operand), matches)
                               : CountInMemory(static_cast<KoQueryOperandObj&>(operand), matches);
  if (local != 0) status = local;
  if (local < 0) return KoQV_FALSE;
  // Undecided until the batch has matched the referenced objects.
  if (local == KoWARN_Q_DEFERRED) return KoQV_UNKNOWN;
  const bool result = matchCountMask != 0 ? CountTest(matches) : matches > 0;
  return Finish(Truth(result), local);
}

int KoQTreeSubQuery::CountInMemory(KoQueryOperandObj& obj, uint32_t& matches) {
  KoMemberParam* param = nullptr;
  int local = Bound(obj.classDesc, param);
  if (local != 0) return local;
  KoMember* m = param->member;
  uint8_t* address = obj.baseAddress + param->offset;
  // A referenced object counts when its class is one of the sub-query's and the sub-tree holds.
  auto matchTarget = [&](KoObject* target, KoMetaClass* linked) {
    if (target == nullptr || !AcceptsClass(target->GetClassId().classNumber)) return;
    WithCopy(obj, [&](KoQueryOperandObj& inner) {
      inner.classDesc = ClassFor(linked, target->GetClassId());
      inner.Enter(target);
      const short hit = KoQMatchInMemory(sub_.get(), inner, local);
      if (hit != 0) ++matches;
    });
  };
  // A lazy reference goes to the batch of this sub-query's slot. Without a slot nothing waits
  // for a second pass: an object in memory is matched there, any other by its record.
  auto deferRef = [&](const KoOnDemand* od, KoMetaType* lazyDesc) {
    if (od == nullptr || local < 0) return;
    const KoRef& ref = od->GetRef();
    if (ref.objId == KoObjId() || !AcceptsClass(ref.classId.classNumber)) return;
    if (batchSlot < 0) {
      KoBase* base = od->referencedBase.GetBase() != nullptr ? od->referencedBase.GetBase() : obj.base;
      KoMgr* mgr = base != nullptr && ref.database == 0 ? base->GetKoMgr() : nullptr;
      KoObject* loaded = nullptr;
      if (mgr != nullptr && mgr->FindObject(ref.objId, loaded) != 0 && loaded != nullptr) {
        KoMetaOnDemand* lazy = lazyDesc != nullptr ? lazyDesc->AsMetaOnDemand() : nullptr;
        matchTarget(loaded, lazy != nullptr && lazy->linkedclass != nullptr ? lazy->linkedclass->AsMetaClass() : nullptr);
      } else if (MatchStoredTarget(base, lazyDesc, ref, local) != 0) {
        ++matches;
      }
      return;
    }
    const int rc = DeferOrRecall(obj, ref, matches);
    if (rc != 0 && (local >= 0 || rc < 0)) local = rc;
  };
  KoMetaType* setDesc = m->AsContainerMember() != nullptr ? m->AsContainerMember()->linkeddesc : nullptr;
  if (m->accmeth == KoACC_EMBEDDED && setDesc != nullptr) {
    // The member's image is the set object itself (an object set kept as a member is not read).
    if (KoSetImageAt(address)->AsObjectSet() != nullptr) return KoERR_Q_UNSUPPORTED;
    auto* set = reinterpret_cast<KoSet*>(address);
    const uint32_t n = set->Count();
    KoMetaPersClassSet* objects = setDesc->AsMetaPersClassSet();
    if (!sub_) {
      matches = n;
    } else if (objects != nullptr && set->AccessMethod() == KoACC_POINTER) {
      for (uint32_t i = 0; i < n && local >= 0; ++i) {
        void* element = nullptr;
        if (set->GetAt(i, element) != 0) return KoERR_Q_UNSUPPORTED;
        matchTarget(static_cast<KoObject*>(element), objects->itemdesc);
      }
    } else if (setDesc->AsMetaOnDemandSet() != nullptr && set->GetAccMethod() == KoAM_REFERENCE) {
      for (uint32_t i = 0; i < n && local >= 0; ++i) {
        void* element = nullptr;
        if (set->GetAt(i, element) != 0) return KoERR_Q_UNSUPPORTED;
        deferRef(static_cast<const KoOnDemand*>(element), setDesc->AsMetaOnDemandSet()->itemdesc);
      }
    } else {
      local = KoERR_Q_UNSUPPORTED;
    }
    return local;
  }
  const uint32_t n = m->NumArrItems;
  if (!sub_) {
    matches = n;
  } else if (m->accmeth == KoACC_EMBEDDED && m->AsNonPersClassMember() != nullptr) {
    // Each embedded element is evaluated in place.
    for (uint32_t i = 0; i < n && local >= 0; ++i) {
      WithCopy(obj, [&](KoQueryOperandObj& inner) {
        inner.classDesc = m->AsNonPersClassMember()->LinkedClass();
        inner.baseAddress = address + i * m->Stride();
        if (KoQMatchInMemory(sub_.get(), inner, local) != 0) ++matches;
      });
    }
  } else if (m->accmeth == KoACC_POINTER && m->AsPersClassMember() != nullptr) {
    for (uint32_t i = 0; i < n && local >= 0; ++i) {
      KoObject* target = nullptr;
      std::memcpy(&target, address + i * sizeof(target), sizeof(target));
      matchTarget(target, m->AsPersClassMember()->LinkedClass());
    }
  } else if (m->accmeth == KoACC_EMBEDDED && m->AsOnDemandMember() != nullptr) {
    for (uint32_t i = 0; i < n && local >= 0; ++i) {
      deferRef(reinterpret_cast<const KoOnDemand*>(address + i * m->Stride()), m->AsOnDemandMember()->linkeddesc);
    }
  } else {
    local = KoERR_Q_UNSUPPORTED;
  }
  return local;
}

int KoQTreeSubQuery::CountInRecord(KoQueryOperandRef& ref, uint32_t& matches) {
  KoMemberParam* param = nullptr;
  if (ref.members == nullptr) return KoERR_Q_UNSUPPORTED;
  int local = Bound(ref.classDesc, param);
  if (local != 0) return local;
  KoMember* m = param->member;
  KoMetaType* setDesc = m->AsContainerMember() != nullptr ? m->AsContainerMember()->linkeddesc : nullptr;
  const bool refSet = m->accmeth == KoACC_EMBEDDED && setDesc != nullptr &&
                      (setDesc->AsMetaPersClassSet() != nullptr || setDesc->AsMetaOnDemandSet() != nullptr);
  if ((m->accmeth == KoACC_POINTER && m->AsPersClassMember() != nullptr) ||
      (m->accmeth == KoACC_EMBEDDED && m->AsOnDemandMember() != nullptr) || refSet) {
    return CountStoredRefs(ref, *param, matches);
  }
  const uint32_t n = m->NumArrItems;
  if (!sub_) {
    matches = n;
    return 0;
  }
  // Referenced objects are read by the object manager; here only embedded bodies are read.
  if (m->accmeth != KoACC_EMBEDDED || m->AsNonPersClassMember() == nullptr || param->Skipped()) {
    return KoERR_Q_UNSUPPORTED;
  }
  KoMetaClass* inner = m->AsNonPersClassMember()->LinkedClass();
  if (inner == nullptr || ref.members->BeginRead(param->recpos) != 0) return kErrPosition;
  // The elements' bodies lie back to back; each body stream leaves the record behind its body.
  for (uint32_t i = 0; i < n && local >= 0; ++i) {
    KoMemberStream body(ref.members, inner->varcount, static_cast<uint32_t>(inner->fixedlen), false);
    if (body.Status() != 0) return body.Status();
    KoQueryOperandRef element = ref;
    element.classDesc = inner;
    element.members = &body;
    if (sub_->Evaluate3(element, local) == KoQV_TRUE) ++matches;
  }
  return local;
}

short KoQMatchRecord(KoQTree* tree, KoQueryOperandRef& operand, KoRecStream* body, int& status) {
  assert(tree != nullptr);
  if (body == nullptr || operand.classDesc == nullptr) {
    status = KoWARN_Q_NOT_STORED;
    return 0;
  }
  KoMetaClass* cls = operand.classDesc;
  KoMemberStream members(body, cls->varcount, static_cast<uint32_t>(cls->fixedlen), false, true);
  if (members.Status() != 0) {
    status = members.Status();
    return 0;
  }
  // The record is given back after the match: nothing reads on behind its body.
  members.NoEndPosition();
  operand.members = &members;
  const short result = tree->Evaluate3(operand, status) == KoQV_TRUE ? 1 : 0;
  operand.members = nullptr;
  return result;
}

short KoQMatchInMemory(KoQTree* tree, KoQueryOperandObj& operand, int& status) {
  assert(tree != nullptr);
  if (operand.baseAddress == nullptr || operand.classDesc == nullptr) {
    status = KoWARN_Q_NOT_STORED;
    return 0;
  }
  operand.memberAddress = operand.baseAddress;
  return tree->Evaluate3(operand, status) == KoQV_TRUE ? 1 : 0;
}
