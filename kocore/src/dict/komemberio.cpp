// Member-wise store and load of object images: the layout of a class body (run once when the
// class is prepared) and the passes that move an image into a record stream and back.
//
// Member data inside a body (the body itself: memberstream.h), N = NumArrItems, back to back:
//   type member, value          N values of its type in the type manager's disk form
//   type member, pointer        not supported (-2999)
//   persistent class, embedded  N nested bodies of the linked class
//   persistent class, pointer   N references (type 17, 14 bytes; a null pointer all zero)
//   non-persistent class        N nested bodies
//   lazy reference              N references (type 17)
//   set, embedded               N set bodies; set, pointer: not supported (-2999)
// Set bodies: u32 count n (type 6), then n values of the item type (typed sets), n references
// (sets of persistent objects and of lazy references) or n nested bodies (sets of embedded
// values); a set of sets is not stored (-1) and loads as nothing. A set of persistent objects or
// of lazy references is either an element store with a record face (KoSet) or an object set
// (KoObjectSet, KoOnDemandSet): both write the same body.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "api/kobase.h"
#include "dict/koclassdict.h"
#include "dict/kogeneric.h"
#include "dict/komember.h"
#include "dict/memberstream.h"
#include "dict/norequests.h"
#include "dict/plainbody.h"
#include "dict/valuebytes.h"
#include "object/objbuffer.h"
#include "kocore/bytecopy.h"
#include "kocore/koobjectset.h"
#include "kocore/koondemand.h"
#include "kocore/koset.h"
#include "object/objresolver.h"

namespace {

constexpr KoTypeId kDwordType = 6;
constexpr KoTypeId kRefType = 17;
constexpr uint32_t kTableEntryLen = 4;
constexpr int kWriteFailed = -10001;

bool IsPrepared(int32_t state) { return state == KoLS_PREPARED || state == KoLS_PLAIN; }

bool RefIsSet(const KoRef& ref) { return (ref.objId.L != 0 || ref.objId.H != 0) && ref.classId.classNumber != 0; }

// Fetch failures that load as a missing object.
bool MissingObject(int rc) { return rc == -2023 || rc == -2018 || rc == -2017 || rc == -2003; }

uint8_t* At(void* base, uint64_t offset) { return static_cast<uint8_t*>(base) + offset; }

// A load that fails deletes every object it made itself, whatever their links; a link it took
// on an object that was in memory before must be given back. Such an object is held outside the
// load as well, so its count is above 1 while the load still holds its link; one that the load
// made and that only the load holds keeps its last link for that deletion.
void GiveBackLoadLink(KoObject* object) {
  if (object != nullptr && object->GetLinkCount() > 1) object->Forget();
}

// Whether an object read through a reference is of the class the member or set names, or of a
// class derived from it: a damaged record may name an object of any class, which must never be
// taken for one of the expected class. Inheritance read from a database could loop.
bool DerivesFrom(const KoMetaClass* cls, const KoMetaClass* expected, int depth) {
  constexpr int kMaxInheritDepth = 64;
  if (cls == nullptr || depth > kMaxInheritDepth) return false;
  if (cls == expected || cls->descid.classNumber == expected->descid.classNumber) return true;
  for (long i = 0; i < const_cast<KoMetaClass*>(cls)->GetNumInherit(); ++i) {
    KoInherit* inherit = nullptr;
    if (const_cast<KoMetaClass*>(cls)->GetInherit(inherit, i, 0) != 0 || inherit == nullptr) break;
    if (DerivesFrom(inherit->baseclass, expected, depth + 1)) return true;
  }
  return false;
}

// The alignment a member's in-memory form needs where it is known: values of the basic types
// their width, texts a text object's, pointers a pointer's; 1 for the rest (compound values,
// embedded classes), which are checked for bounds and overlap only.
uint32_t MemberAlign(KoMember* m) {
  if (m->accmeth == KoACC_POINTER) return alignof(void*);
  KoTypeMember* t = m->AsTypeMember();
  if (t == nullptr) return 1;
  if (t->typeId == kovalue::kText) return alignof(KoString);
  const uint32_t width = kovalue::BasicWidth(t->typeId);
  return width != 0 ? width : 1;
}

// Whether the members laid out by a compiled class's offsets agree with it: each inside the
// instance, at an offset its type can lie at, no two overlapping, none across another compiled
// member, and no compiled member left out. A stored description that disagrees (damaged, or not
// the one the code was compiled from) would have loads write values of the wrong type.
bool AgreesWithCompiled(KoDictSet<KoMemberParam>& params, uint32_t instsize, KoOffsetsFn offsets) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  std::vector<uint64_t> compiled;
  KoClassId owner;
  int index = 0;
  size_t ownerFrom = 0;
  // The compiled class has no stored member beyond those described: past them its offsets
  // answer 0 (or repeat a described one).
  auto closeOwner = [&]() {
    if (index == 0) return true;
    const int beyond = offsets(owner, index);
    return beyond == 0 || std::find(compiled.begin() + static_cast<std::ptrdiff_t>(ownerFrom), compiled.end(),
                                    static_cast<uint64_t>(beyond)) != compiled.end();
  };
  for (long i = 0; i < params.GetNum(); ++i) {
    KoMemberParam* p = params.At(static_cast<size_t>(i));
    if (i == 0 || !(p->member->ownerclass == owner)) {
      if (i != 0 && !closeOwner()) return false;
      owner = p->member->ownerclass;
      index = 0;
      ownerFrom = compiled.size();
    }
    ++index;
    if (p->offset < 0) return false;
    compiled.push_back(static_cast<uint64_t>(p->offset));
    const uint64_t size = p->GetMemSize();
    if (p->Skipped() || size == 0) continue;
    const uint64_t at = static_cast<uint64_t>(p->offset);
    if (at + size > instsize || at % MemberAlign(p->member) != 0) return false;
    spans.emplace_back(at, at + size);
  }
  if (params.GetNum() != 0 && !closeOwner()) return false;
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return false;
  }
  for (const auto& [from, to] : spans) {
    for (uint64_t c : compiled) {
      if (c > from && c < to) return false;
    }
  }
  return true;
}

// Whether a described member is of the kind the compiled member's factory makes.
bool SameKind(KoMember* m, const KoStaticMember* s) {
  if (s->memberFactory == &KoTypeMemberFactory) return dynamic_cast<KoTypeMember*>(m) != nullptr;
  if (s->memberFactory == &KoContainerMemberFactory) return dynamic_cast<KoContainerMember*>(m) != nullptr;
  if (s->memberFactory == &KoPersClassMemberFactory) return dynamic_cast<KoPersClassMember*>(m) != nullptr;
  if (s->memberFactory == &KoNonPersClassMemberFactory) return dynamic_cast<KoNonPersClassMember*>(m) != nullptr;
  if (s->memberFactory == &KoOnDemandMemberFactory) return dynamic_cast<KoOnDemandMember*>(m) != nullptr;
  return false;
}

// Whether the described own members agree in kind, type and element count with the class's
// compiled description: the offsets alone cannot tell a text from a value of the text's size
// lying where it would, and a load would write one into the other.
bool TypesAgreeWithCompiled(KoMetaClass* cls, const KoStaticSystemClass* statics) {
  constexpr int32_t kTypeIdMask = 0xFF;  // only the low byte of a compiled type code is used
  for (uint32_t i = 0; i < statics->memberCount; ++i) {
    const KoStaticMember* s = statics->members[i];
    KoMember* match = nullptr;
    for (long j = 0; match == nullptr && j < cls->member.GetNum(); ++j) {
      KoMember* m = cls->member.At(static_cast<size_t>(j));
      if (s->name != nullptr && m->membername == s->name) match = m;
    }
    if (match == nullptr || !SameKind(match, s) || match->accmeth != s->accmeth ||
        match->NumArrItems != s->numArrItems) {
      return false;
    }
    if (KoTypeMember* t = match->AsTypeMember();
        t != nullptr && static_cast<uint8_t>(t->typeId) != (s->typeId & kTypeIdMask)) {
      return false;
    }
  }
  return true;
}

bool IsKindOf(KoObject* object, const KoMetaClass* expected) {
  if (expected == nullptr) return true;
  // An object bound to no dictionary cannot be told apart; one loaded from a database can.
  KoMetaType* type = object->GetMetaType();
  return type == nullptr || DerivesFrom(type->AsMetaClass(), expected, 0);
}
constexpr int kWrongClass = -2037;  // the object is not of the class the reference should name

// Stores an object reached through a pointer or a set of persistent objects by the depth rule:
// depth 1 only for dependent references, depths 2 and 3 always. Objects of another base are
// never stored through a pointer.
int StoreReached(KoObject* object, KoRecStream* stream, uint32_t modifier) {
  // A reference written for an object of another database would name an object of this one,
  // whatever the depth.
  if (object->GetBase() != nullptr && object->HasObjId() && object->GetBase() != stream->GetBase()) {
    return KoERR_OTHER_BASE;
  }
  const int depth = stream->GetMode();
  const bool store = depth == 1 ? (modifier & KoMOD_DEPENDENT) != 0 : depth >= 2;
  if (!store) {
    return 0;
  }
  if (object->GetBase() == nullptr || !object->HasObjId()) {
    object->Assign(stream->GetBase());
  }
  if (object->GetBase() != stream->GetBase()) {
    return KoERR_OTHER_BASE;
  }
  KoObjResolver* resolver = stream->GetResolver();
  return resolver != nullptr ? resolver->Store(object, depth) : 0;
}

int WriteRef(KoRecStream* stream, const KoRef& ref) {
  return stream->Write(&ref, kRefType, 1) != 0 ? 0 : kWriteFailed;
}

int ReadRef(KoRecStream* stream, KoRef& ref) {
  return stream->Read(&ref, kRefType, 1) != 0 ? 0 : KoERR_BUFFER_CORRUPT;
}

int WriteCount(KoRecStream* stream, uint32_t n) { return stream->Write(&n, kDwordType, 1) != 0 ? 0 : kWriteFailed; }

int ReadCount(KoRecStream* stream, uint32_t& n) {
  n = 0;
  return stream->Read(&n, kDwordType, 1) != 0 ? 0 : KoERR_BUFFER_CORRUPT;
}

// Elements of an object set are read for a store without locks or watches (KoNoRequests).
int StoreObjectSet(KoObjectSet* set, KoRecStream* stream, uint32_t modifier) {
  set->Assign(stream->GetBase());
  const int32_t count = set->GetNum();
  const uint32_t n = count > 0 ? static_cast<uint32_t>(count) : 0;
  int rc = WriteCount(stream, n);
  KoNoRequests none;
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    KoObject* object = nullptr;
    const int got = set->Get(object, static_cast<int32_t>(i), KoSM_START, &none.lock, &none.watch);
    if (got != 0 && got != KoSET_NULL_ELEMENT) {
      return got;
    }
    // An element whose object is gone keeps its place as an empty reference.
    if (object == nullptr) {
      rc = WriteRef(stream, KoRef());
      continue;
    }
    rc = StoreReached(object, stream, modifier);
    const int written = WriteRef(stream, object->GetRef());
    set->Unget(object, &none.lock, &none.watch);
    if (rc == 0) {
      rc = written;
    }
  }
  return rc;
}

int StoreOnDemandSet(KoObjectSet* set, KoMetaOnDemand* item, KoRecStream* stream, long modifier) {
  if (item == nullptr) {
    return KoERR_NOT_LINKED;
  }
  set->Assign(stream->GetBase());
  const int32_t count = set->GetNum();
  const uint32_t n = count > 0 ? static_cast<uint32_t>(count) : 0;
  int rc = WriteCount(stream, n);
  KoNoRequests none;
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    KoOnDemand scratch;
    scratch.referringBase = stream->GetBase();
    rc = set->Get(scratch, static_cast<int32_t>(i), KoSM_START, &none.lock, &none.watch);
    if (rc == 0) {
      rc = item->StoreMembers(&scratch, stream, modifier);
    }
    set->Unget(scratch, &none.lock, &none.watch);
  }
  return rc;
}

// The elements the set held before are removed once the new ones are in, so that a failed load
// leaves what could be read.
void DropFront(KoObjectSet* set, int32_t before) {
  for (int32_t i = 0; i < before && set->Seek(0, KoSM_START) == 0; ++i) {
    if (set->Delete() != 0) break;
  }
}

// Reads the n references of a set of persistent objects and hands each object found
// to append, which takes the set's own link; the fetch's link is given back. Deleted and absent
// objects are skipped; any other failure becomes the result and the walk goes on.
template <typename Append>
int LoadReferencedObjects(const KoMetaClass* itemdesc, KoRecStream* stream, uint32_t n, Append append) {
  int rc = 0;
  KoObjResolver* resolver = stream->GetResolver();
  int result = 0;
  for (uint32_t i = 0; i < n; ++i) {
    KoRef ref;
    rc = ReadRef(stream, ref);
    if (rc != 0) {
      result = rc;
      break;
    }
    if (!RefIsSet(ref) || resolver == nullptr) {
      continue;
    }
    KoObject* object = nullptr;
    rc = resolver->Get(ref, object);
    if (rc == -2017 || rc == -2023) {
      continue;
    }
    if (rc == 0 && !IsKindOf(object, itemdesc)) {
      GiveBackLoadLink(object);
      rc = kWrongClass;
    } else if (rc == 0) {
      rc = append(object);
      resolver->Forget(object);
    }
    if (rc != 0) {
      result = rc;
    }
  }
  return result;
}

int LoadObjectSet(KoObjectSet* set, const KoMetaClass* itemdesc, KoRecStream* stream) {
  set->Assign(stream->GetBase());
  uint32_t n = 0;
  const int rc = ReadCount(stream, n);
  if (rc != 0) {
    return rc;
  }
  const int32_t before = set->GetNum();
  const int result =
      LoadReferencedObjects(itemdesc, stream, n, [set](KoObject* object) { return set->Append(object, 0); });
  DropFront(set, before);
  return result;
}

// Elements load as references: no object is read until the element is.
int LoadOnDemandSet(KoObjectSet* set, KoMetaOnDemand* item, KoRecStream* stream, short refresh) {
  if (item == nullptr) {
    return KoERR_NOT_LINKED;
  }
  set->Assign(stream->GetBase());
  if (refresh) {
    set->Clear();
  }
  uint32_t n = 0;
  int rc = ReadCount(stream, n);
  int result = 0;
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    KoOnDemand scratch;
    rc = item->LoadMembers(&scratch, stream, refresh);
    if (rc != 0) {
      break;
    }
    // An empty reference has no place in a set of references; the record kept it for its count.
    if (!RefIsSet(scratch.GetRef())) {
      continue;
    }
    const int appended = set->Append(scratch);
    if (appended != 0) {
      result = appended;
    }
  }
  return rc != 0 ? rc : result;
}

}  // namespace

bool KoDerivesFrom(const KoMetaClass* cls, const KoMetaClass* expected) {
  return expected != nullptr && DerivesFrom(cls, expected, 0);
}

// ---- member stream ----

KoMemberStream::KoMemberStream(KoRecStream* inner, uint16_t varCount, uint32_t fixedLen, bool writing, bool direct)
    : KoRecStream(inner) {
  inner->Mark();
  if (direct) {
    raw_ = inner->RawAt(bodyStart_);
  }
  tableSize_ = kTableEntryLen * (uint32_t(varCount) + 1);
  endOffset_ = int64_t(fixedLen) + tableSize_;
  minEnd_ = endOffset_;
  if (endOffset_ > std::numeric_limits<int32_t>::max()) {
    status_ = KoERR_BUFFER_CORRUPT;
  } else if (writing) {
    status_ = inner->Reserve(static_cast<uint32_t>(endOffset_));
  } else {
    // A record too short for its own table and fixed part is damaged: nothing is read from it.
    status_ = Seek(endOffset_);
  }
  if (status_ != 0) {
    raw_ = nullptr;
  }
}

int KoMemberStream::PutValues(int32_t recpos, const void* src, uint32_t n, uint8_t width) {
  CloseVariable();
  kovalue::CopyValues(raw_->Data() + bodyStart_ + recpos, static_cast<const uint8_t*>(src), n, width,
                      formatIsBigEndian(format_) == kovalue::kHostLittle);
  return 0;
}

int KoMemberStream::PutText(int32_t recpos, const KoString& text) {
  CloseVariable();
  assert(mark_ == 0 && "no nested body is open on this stream");
  const uint32_t len = text.Length();
  const int64_t need = endOffset_ + kovalue::kTextHeader + len + 1;
  if (len + 1 > kovalue::kTextTotalMax || need > std::numeric_limits<int32_t>::max() ||
      KoRecStream::Reserve(static_cast<uint32_t>(need)) != 0) {
    return kWriteFailed;
  }
  const bool big = formatIsBigEndian(format_);
  uint8_t* body = raw_->Data() + bodyStart_;
  kovalue::Put32(body + recpos, static_cast<uint32_t>(endOffset_), big);
  endOffset_ += kovalue::StoreText(body + endOffset_, text, len, big);
  return 0;
}

int KoMemberStream::GetValues(int32_t recpos, void* dst, uint32_t n, uint8_t width) {
  kovalue::CopyValues(static_cast<uint8_t*>(dst), raw_->Data() + bodyStart_ + recpos, n, width,
                      formatIsBigEndian(format_) == kovalue::kHostLittle);
  return 0;
}

int KoMemberStream::GetText(int32_t recpos, KoString& text) {
  const bool big = formatIsBigEndian(format_);
  const uint8_t* body = raw_->Data() + bodyStart_;
  const uint32_t avail = raw_->DataLength() - static_cast<uint32_t>(bodyStart_);
  const uint32_t off = kovalue::Get32(body + recpos, big);
  return off < avail && kovalue::LoadText(text, body + off, avail - off, big) ? 0 : KoERR_BUFFER_CORRUPT;
}

KoMemberStream::~KoMemberStream() {
  if (status_ == 0 && endPosition_) {
    uint32_t end = 0;
    if (KoRecStream::Seek(tableSize_ - kTableEntryLen) == 0 && KoRecStream::Read(&end, kDwordType, 1) != 0) {
      inner_->Seek(end);
    }
  }
  inner_->ClearMark();
}

void KoMemberStream::CloseVariable() {
  if (state_ == kWriting && position_ > endOffset_) {
    endOffset_ = position_;
  }
  state_ = kPositioned;
}

int KoMemberStream::BeginWrite(int32_t position) {
  CloseVariable();
  int rc = Seek(position);
  if (rc != 0 || position < 0 || static_cast<uint32_t>(position) >= tableSize_) {
    return rc;
  }
  const uint32_t end = static_cast<uint32_t>(endOffset_);
  if (KoRecStream::Write(&end, kDwordType, 1) == 0) {
    return kWriteFailed;
  }
  rc = Seek(endOffset_);
  if (rc == 0) {
    state_ = kWriting;
  }
  return rc;
}

int KoMemberStream::BeginRead(int32_t position) {
  state_ = kPositioned;
  int rc = Seek(position);
  if (rc != 0 || position < 0 || static_cast<uint32_t>(position) >= tableSize_) {
    return rc;
  }
  uint32_t offset = 0;
  if (KoRecStream::Read(&offset, kDwordType, 1) == 0) {
    return KoERR_BUFFER_CORRUPT;
  }
  rc = Seek(offset);
  if (rc == 0) {
    state_ = kReading;
  }
  return rc;
}

int KoMemberStream::Finish() {
  CloseVariable();
  int rc = Seek(tableSize_ - kTableEntryLen);
  if (rc != 0) {
    return rc;
  }
  const uint32_t end = static_cast<uint32_t>(endOffset_);
  if (KoRecStream::Write(&end, kDwordType, 1) == 0) {
    return kWriteFailed;
  }
  return Seek(endOffset_);
}

int KoMemberStream::CheckEnd() {
  state_ = kPositioned;
  uint32_t end = 0;
  if (Seek(tableSize_ - kTableEntryLen) != 0 || KoRecStream::Read(&end, kDwordType, 1) == 0 ||
      end < minEnd_ || Seek(end) != 0) {
    return KoERR_BUFFER_CORRUPT;
  }
  return 0;
}

uint32_t KoMemberStream::Write(const void* value, KoTypeId type, uint32_t count) {
  const uint32_t n = KoRecStream::Write(value, type, count);
  if (state_ == kWriting) {
    endOffset_ += n;
  }
  return n;
}

uint32_t KoMemberStream::Read(void* value, KoTypeId type, uint32_t count) {
  const uint32_t n = KoRecStream::Read(value, type, count);
  if (state_ == kReading) {
    endOffset_ += n;
  }
  return n;
}

int KoMemberStream::Advance(uint32_t n, bool wrote) {
  const int rc = KoRecStream::Advance(n, wrote);
  if (rc == 0 && (state_ == kWriting || state_ == kReading)) {
    endOffset_ += n;
  }
  return rc;
}

// ---- layout ----

int KoMetaClass::Layout() {
  if (memberparams.GetNum() != 0) {
    return 0;
  }
  if (offsets != nullptr && statics != nullptr && !TypesAgreeWithCompiled(this, statics)) {
    return KoERR_TIMESTAMP;
  }
  uint64_t fixed = 0;
  uint32_t vars = 0;
  int32_t kind = KoRK_FIXED;
  auto count = [&](KoMemberParam* p) {
    if (p->GetRecordKind() == KoRK_VARIABLE) {
      kind = KoRK_VARIABLE;
      ++vars;
    } else if (p->GetRecordKind() == KoRK_FIXED) {
      fixed += p->GetDiskLength();
    } else {
      // A member without a record form (a type member of no valid type) is never touched.
      p->flags = static_cast<uint16_t>(p->flags | KoMP_SKIP);
    }
  };
  int rc = 0;
  for (long i = 0; rc == 0 && i < inherits.GetNum(); ++i) {
    KoInherit* in = inherits.At(static_cast<size_t>(i));
    KoMetaClass* base = in->baseclass;
    if (base == nullptr) {
      rc = KoERR_NOT_LINKED;
      break;
    }
    rc = base->Prepare();
    if (rc != 0 || (in->attr & KoINHERIT_NOT_LAID_OUT) != 0) {
      continue;
    }
    for (long j = 0; j < base->memberparams.GetNum(); ++j) {
      KoMemberParam* p = base->memberparams.At(static_cast<size_t>(j))->Clone();
      memberparams.KoDictSet<KoMemberParam>::Append(p);
      count(p);
    }
  }
  inheritedcount = static_cast<uint16_t>(memberparams.GetNum());
  for (long i = 0; rc == 0 && i < member.GetNum(); ++i) {
    KoMember* m = member.At(static_cast<size_t>(i));
    m->ownerclass = descid;
    if (!m->IsStored()) {
      continue;
    }
    rc = m->Prepare();
    if (rc == 0) {
      KoMemberParam* p = new KoMemberParam(m);
      memberparams.KoDictSet<KoMemberParam>::Append(p);
      count(p);
    }
  }
  if (rc == 0 && (vars > std::numeric_limits<uint16_t>::max() ||
                  fixed + kTableEntryLen * (uint64_t(vars) + 1) > std::numeric_limits<int32_t>::max())) {
    rc = KoERR_NOT_LINKED;
  }
  if (rc != 0) {
    ClearMemberParams();
    return rc;
  }
  recordkind = kind;
  varcount = static_cast<uint16_t>(vars);
  fixedlen = static_cast<int32_t>(fixed);
  disklen = kind == KoRK_VARIABLE ? 0 : static_cast<int32_t>(kTableEntryLen + fixed);
  uint32_t fixedPos = kTableEntryLen * (vars + 1);
  uint32_t varPos = 0;
  KoClassId owner;
  int index = 0;
  // Without compiled code the members are laid out one after the other from the image's start.
  if (offsets == nullptr && factory == nullptr) {
    instsize = 0;
  }
  for (long i = 0; i < memberparams.GetNum(); ++i) {
    KoMemberParam* p = memberparams.At(static_cast<size_t>(i));
    assert(p->member != nullptr && "md!=0");
    if (i == 0 || !(p->member->ownerclass == owner)) {
      owner = p->member->ownerclass;
      index = 0;
    }
    if (offsets != nullptr) {
      p->offset = offsets(owner, index);
    } else {
      const int32_t at = KoGenericLayout(this, p->member);
      const uint64_t end = uint64_t(at) + p->GetMemSize();
      if (at < 0 || end > uint64_t(std::numeric_limits<int32_t>::max())) {
        ClearMemberParams();
        return KoERR_NOT_LINKED;
      }
      p->offset = at;
      instsize = std::max(instsize, static_cast<uint32_t>(end));
    }
    ++index;
    p->directWidth = 0;
    p->directText = false;
    if (KoTypeMember* t = p->member->AsTypeMember(); t != nullptr && t->accmeth == KoACC_EMBEDDED && t->NumArrItems != 0) {
      if (p->GetRecordKind() == KoRK_FIXED) {
        p->directWidth = kovalue::BasicWidth(t->typeId);
      } else if (p->GetRecordKind() == KoRK_VARIABLE) {
        p->directText = t->typeId == kovalue::kText && t->NumArrItems == 1;
      }
    }
    if (p->GetRecordKind() == KoRK_FIXED) {
      p->recpos = static_cast<int32_t>(fixedPos);
      fixedPos += p->GetDiskLength();
    } else if (p->GetRecordKind() == KoRK_VARIABLE) {
      p->recpos = static_cast<int32_t>(varPos);
      varPos += kTableEntryLen;
    }
  }
  if (offsets != nullptr && !AgreesWithCompiled(memberparams, instsize, offsets)) {
    ClearMemberParams();
    return KoERR_TIMESTAMP;
  }
  KoBuildPlainPlan(this);
  return 0;
}

KoMemberParam* KoMemberParam::Clone() const {
  KoMemberParam* p = new KoMemberParam(member);
  p->offset = offset;
  p->flags = flags;
  return p;
}

// ---- class bodies ----

int KoMetaType::StoreMembers(void*, KoRecStream*, long) { return KoERR_ILLEGAL_CALL; }
int KoMetaType::LoadMembers(void*, KoRecStream*, short) { return KoERR_ILLEGAL_CALL; }

int KoMetaClass::StoreMembers(void* image, KoRecStream* stream, long) {
  if (!IsPrepared(linkstate)) {
    return KoERR_NOT_LINKED;
  }
  int rc = 0;
  if (KoStorePlainBody(this, image, stream, rc)) {
    return rc;
  }
  KoMemberStream ms(stream, varcount, static_cast<uint32_t>(fixedlen), true, usedirect);
  rc = ms.Status();
  for (long i = 0; rc == 0 && i < memberparams.GetNum(); ++i) {
    rc = memberparams.At(static_cast<size_t>(i))->StoreMember(image, &ms);
  }
  const int finished = ms.Status() == 0 ? ms.Finish() : 0;
  return rc != 0 ? rc : finished;
}

int KoMetaClass::LoadMembers(void* image, KoRecStream* stream, short refresh) {
  if (!IsPrepared(linkstate)) {
    return KoERR_NOT_LINKED;
  }
  int rc = 0;
  if (KoLoadPlainBody(this, image, stream, rc)) {
    return rc;
  }
  KoMemberStream ms(stream, varcount, static_cast<uint32_t>(fixedlen), false, usedirect);
  rc = ms.Status();
  for (long i = 0; rc == 0 && i < memberparams.GetNum(); ++i) {
    rc = memberparams.At(static_cast<size_t>(i))->LoadMember(image, &ms, refresh);
  }
  return rc != 0 ? rc : ms.CheckEnd();
}

void KoMetaClass::ClearPointers(void* image) {
  for (long i = 0; i < memberparams.GetNum(); ++i) {
    KoMemberParam* p = memberparams.At(static_cast<size_t>(i));
    if (p->Skipped() || p->offset < 0) continue;
    KoMember* m = p->member;
    uint8_t* address = At(image, static_cast<uint32_t>(p->offset));
    const uint32_t stride = m->Stride();
    if (auto* pers = m->AsPersClassMember(); pers != nullptr && pers->accmeth == KoACC_POINTER) {
      auto** slots = reinterpret_cast<KoObject**>(address);
      for (uint32_t k = 0; k < std::max<uint32_t>(m->NumArrItems, 1); ++k) {
        GiveBackLoadLink(slots[k]);
        slots[k] = nullptr;
      }
      continue;
    }
    KoMetaType* linked = m->GetLinkedType();
    if (linked == nullptr || (m->AsClassMember() == nullptr && m->AsContainerMember() == nullptr)) continue;
    for (uint32_t k = 0; k < m->NumArrItems; ++k) {
      uint8_t* element = At(address, uint64_t(k) * stride);
      if (KoMetaClass* embedded = linked->AsMetaClass()) {
        embedded->ClearPointers(element);
      } else if (linked->AsMetaPersClassSet() != nullptr) {
        if (KoObjectSet* objects = KoSetImageAt(element)->AsObjectSet()) {
          objects->Clear();
        } else {
          KoReleaseLoadedSet(*reinterpret_cast<KoSet*>(element));
        }
      }
    }
  }
}

void KoReleaseLoadedSet(KoSet& set) {
  std::vector<KoObject*> held;
  void* element = nullptr;
  for (uint32_t i = 0; set.GetAt(i, element) == 0; ++i) held.push_back(static_cast<KoObject*>(element));
  set.Clear();
  for (KoObject* object : held) GiveBackLoadLink(object);
}

int KoMemberParam::StoreMember(void* image, KoMemberStream* stream) {
  if (Skipped()) {
    return 0;
  }
  if (stream->HasRaw() && directWidth != 0) {
    return stream->PutValues(recpos, At(image, static_cast<uint32_t>(offset)), member->NumArrItems, directWidth);
  }
  if (stream->HasRaw() && directText) {
    return stream->PutText(recpos, *reinterpret_cast<const KoString*>(At(image, static_cast<uint32_t>(offset))));
  }
  const int rc = stream->BeginWrite(recpos);
  return rc != 0 ? rc : member->StoreMember(At(image, static_cast<uint32_t>(offset)), stream);
}

int KoMemberParam::LoadMember(void* image, KoMemberStream* stream, short refresh) {
  if (Skipped()) {
    return 0;
  }
  if (stream->HasRaw() && directWidth != 0) {
    return stream->GetValues(recpos, At(image, static_cast<uint32_t>(offset)), member->NumArrItems, directWidth);
  }
  if (stream->HasRaw() && directText) {
    return stream->GetText(recpos, *reinterpret_cast<KoString*>(At(image, static_cast<uint32_t>(offset))));
  }
  const int rc = stream->BeginRead(recpos);
  return rc != 0 ? rc : member->LoadMember(At(image, static_cast<uint32_t>(offset)), stream, refresh);
}

// ---- members ----

int KoTypeMember::StoreMember(void* address, KoMemberStream* stream) {
  if (accmeth == KoACC_POINTER) {
    return KoERR_NOT_IMPLEMENTED;
  }
  if (NumArrItems == 0) {
    return 0;
  }
  return stream->Write(address, typeId, NumArrItems) != 0 ? 0 : kWriteFailed;
}

int KoTypeMember::LoadMember(void* address, KoMemberStream* stream, short) {
  if (accmeth == KoACC_POINTER) {
    return KoERR_NOT_IMPLEMENTED;
  }
  if (NumArrItems == 0) {
    return 0;
  }
  return stream->Read(address, typeId, NumArrItems) != 0 ? 0 : KoERR_BUFFER_CORRUPT;
}

namespace {

// Each element through a description's pass; the last non-zero element result is answered.
template <class Pass>
int EachElement(void* address, const KoMember& m, Pass pass) {
  int result = 0;
  const uint32_t stride = m.Stride();
  for (uint32_t i = 0; i < m.NumArrItems; ++i) {
    const int rc = pass(At(address, uint64_t(i) * stride));
    if (rc != 0) {
      result = rc;
      if (rc == KoERR_BUFFER_CORRUPT) {
        break;  // nothing further of a damaged record is read
      }
    }
  }
  return result;
}

}  // namespace

int KoNonPersClassMember::StoreMember(void* address, KoMemberStream* stream) {
  if (linkedclass == nullptr) {
    return KoERR_NOT_LINKED;
  }
  return EachElement(address, *this, [&](void* e) { return linkedclass->StoreMembers(e, stream, modifier); });
}

int KoNonPersClassMember::LoadMember(void* address, KoMemberStream* stream, short refresh) {
  if (linkedclass == nullptr) {
    return KoERR_NOT_LINKED;
  }
  return EachElement(address, *this, [&](void* e) { return linkedclass->LoadMembers(e, stream, refresh); });
}

int KoOnDemandMember::StoreMember(void* address, KoMemberStream* stream) {
  if (linkeddesc == nullptr) {
    return KoERR_NOT_LINKED;
  }
  return EachElement(address, *this, [&](void* e) { return linkeddesc->StoreMembers(e, stream, modifier); });
}

int KoOnDemandMember::LoadMember(void* address, KoMemberStream* stream, short refresh) {
  if (linkeddesc == nullptr) {
    return KoERR_NOT_LINKED;
  }
  return EachElement(address, *this, [&](void* e) { return linkeddesc->LoadMembers(e, stream, refresh); });
}

int KoContainerMember::StoreMember(void* address, KoMemberStream* stream) {
  if (accmeth == KoACC_POINTER) {
    return KoERR_NOT_IMPLEMENTED;
  }
  if (linkeddesc == nullptr) {
    return KoERR_NOT_LINKED;
  }
  return EachElement(address, *this, [&](void* e) { return linkeddesc->StoreMembers(e, stream, modifier); });
}

int KoContainerMember::LoadMember(void* address, KoMemberStream* stream, short refresh) {
  if (accmeth == KoACC_POINTER) {
    return KoERR_NOT_IMPLEMENTED;
  }
  if (linkeddesc == nullptr) {
    return KoERR_NOT_LINKED;
  }
  return EachElement(address, *this, [&](void* e) { return linkeddesc->LoadMembers(e, stream, refresh); });
}

int KoPersClassMember::StoreMember(void* address, KoMemberStream* stream) {
  if (linkedclass == nullptr) {
    return KoERR_NOT_LINKED;
  }
  if (accmeth == KoACC_EMBEDDED) {
    return EachElement(address, *this, [&](void* e) { return linkedclass->StoreMembers(e, stream, modifier); });
  }
  return EachElement(address, *this, [&](void* e) {
    KoObject* object = *static_cast<KoObject**>(e);
    if (object == nullptr) {
      return WriteRef(stream, KoRef());
    }
    const int rc = StoreReached(object, stream, modifier);
    const int written = WriteRef(stream, object->GetRef());
    return written != 0 ? written : rc;
  });
}

int KoPersClassMember::LoadMember(void* address, KoMemberStream* stream, short refresh) {
  if (linkedclass == nullptr) {
    return KoERR_NOT_LINKED;
  }
  if (accmeth == KoACC_EMBEDDED) {
    return EachElement(address, *this, [&](void* e) { return linkedclass->LoadMembers(e, stream, refresh); });
  }
  KoObjResolver* resolver = stream->GetResolver();
  return EachElement(address, *this, [&](void* e) {
    KoObject*& slot = *static_cast<KoObject**>(e);
    KoRef ref;
    int rc = ReadRef(stream, ref);
    if (rc != 0) {
      return rc;
    }
    if (refresh && slot != nullptr && !(slot->GetRef() == ref)) {
      if (resolver != nullptr) {
        resolver->Forget(slot);
      }
      slot = nullptr;
    }
    if (!refresh) {
      slot = nullptr;
    }
    if (slot == nullptr && RefIsSet(ref) && resolver != nullptr) {
      KoObject* object = nullptr;
      rc = resolver->Get(ref, object);
      if (rc == 0 && !IsKindOf(object, linkedclass)) {
        GiveBackLoadLink(object);
        rc = kWrongClass;
      } else if (rc == 0) {
        slot = object;
      }
    }
    return MissingObject(rc) ? 0 : rc;
  });
}

// ---- lazy references ----

int KoMetaOnDemand::StoreMembers(void* image, KoRecStream* stream, long modifier) {
  KoOnDemand* od = static_cast<KoOnDemand*>(image);
  KoBase* base = stream->GetBase();
  if (od->referringBase != base) {
    KoBase* target = od->referencedBase.GetBase();
    if (target == nullptr && od->GetRef().database == 0) {
      target = od->referringBase != nullptr ? od->referringBase.GetBase() : base;
    }
    // A reference into another database is stored as the number this base's directory gives it;
    // one the directory cannot number is not written as if it named an object of this base.
    uint16_t number = 0;
    if (target != nullptr && target != base && base != nullptr) {
      const int rc = KoForeignBaseNumber(base, target, number);
      if (rc != 0) return rc;
    }
    if (target != nullptr) od->referencedBase = target;
    od->referringBase = base;
    if (od->referencedBase == base || (target != nullptr && base != nullptr)) od->Ref().database = number;
  }
  int result = 0;
  const int depth = stream->GetMode();
  KoObjResolver* resolver = stream->GetResolver();
  const bool follow = depth == 3 || ((depth == 1 || depth == 2) && (modifier & KoMOD_DEPENDENT) != 0);
  KoObject* cached = od->IsSet() && resolver != nullptr && od->referencedBase == base ? resolver->FindCached(od->GetRef())
                                                                                       : nullptr;
  if (cached != nullptr && follow) {
    result = resolver->Store(cached, depth);
    if (result == 0) {
      od->Ref().objId = cached->GetObjId();
    }
  } else if (cached != nullptr && od->GetRef().objId.B <= 1) {
    od->Ref().objId = cached->GetObjId();
  }
  const int written = WriteRef(stream, od->GetRef());
  return written != 0 ? written : result;
}

int KoMetaOnDemand::LoadMembers(void* image, KoRecStream* stream, short) {
  KoOnDemand* od = static_cast<KoOnDemand*>(image);
  KoRef ref;
  const int rc = ReadRef(stream, ref);
  if (rc != 0) {
    return rc;
  }
  od->referringBase = stream->GetBase();
  od->referencedBase = ref.database == 0 ? stream->GetBase() : nullptr;
  od->SetRef(ref);
  return 0;
}

// ---- sets ----

int KoMetaTypeSet::StoreMembers(void* image, KoRecStream* stream, long) {
  KoSet* set = static_cast<KoSet*>(image);
  set->Assign(stream->GetBase());
  const uint32_t n = set->Count();
  int rc = WriteCount(stream, n);
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    void* value = nullptr;
    if (set->GetAt(i, value) != 0) {
      break;
    }
    rc = stream->Write(value, typeId, 1) != 0 ? 0 : kWriteFailed;
  }
  return rc;
}

int KoMetaTypeSet::LoadMembers(void* image, KoRecStream* stream, short refresh) {
  KoSet* set = static_cast<KoSet*>(image);
  set->Assign(stream->GetBase());
  if (refresh) {
    set->Clear();
  }
  uint32_t n = 0;
  int rc = ReadCount(stream, n);
  // The count comes from the record: nothing is sized from it, and the first value that is
  // not there ends the load.
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    void* value = set->AppendNew();
    if (value == nullptr) {
      return KoERR_ILLEGAL_CALL;
    }
    if (stream->Read(value, typeId, 1) == 0) {
      set->DeleteLast();
      rc = KoERR_BUFFER_CORRUPT;
    }
  }
  return rc;
}

int KoMetaPersClassSet::StoreMembers(void* image, KoRecStream* stream, long modifier) {
  if (KoObjectSet* objects = KoSetImageAt(image)->AsObjectSet()) {
    return StoreObjectSet(objects, stream, static_cast<uint32_t>(modifier));
  }
  KoSet* set = static_cast<KoSet*>(image);
  const uint32_t n = set->Count();
  set->Assign(stream->GetBase());
  int rc = WriteCount(stream, n);
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    void* element = nullptr;
    if (set->GetAt(i, element) != 0) {
      break;
    }
    KoObject* object = static_cast<KoObject*>(element);
    rc = StoreReached(object, stream, static_cast<uint32_t>(modifier));
    const int written = WriteRef(stream, object->GetRef());
    if (rc == 0) {
      rc = written;
    }
  }
  return rc;
}

int KoMetaPersClassSet::LoadMembers(void* image, KoRecStream* stream, short) {
  if (KoObjectSet* objects = KoSetImageAt(image)->AsObjectSet()) {
    return LoadObjectSet(objects, itemdesc, stream);
  }
  KoSet* set = static_cast<KoSet*>(image);
  set->Assign(stream->GetBase());
  uint32_t n = 0;
  const int rc = ReadCount(stream, n);
  if (rc != 0) {
    return rc;
  }
  const uint32_t before = set->Count();
  const int result = LoadReferencedObjects(itemdesc, stream, n, [set](KoObject* object) { return set->Append(object); });
  for (uint32_t i = 0; i < before; ++i) {
    set->DeleteFirst();
  }
  return result;
}

namespace {

// The elements of an embedded set, each stored through the item description after the count.
template <typename Item>
int StoreSetItems(Item* itemdesc, void* image, KoRecStream* stream, long modifier) {
  KoSet* set = static_cast<KoSet*>(image);
  if (itemdesc == nullptr) {
    return KoERR_NOT_LINKED;
  }
  set->Assign(stream->GetBase());
  const uint32_t n = set->Count();
  int rc = WriteCount(stream, n);
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    void* element = nullptr;
    if (set->GetAt(i, element) != 0) {
      break;
    }
    rc = itemdesc->StoreMembers(element, stream, modifier);
  }
  return rc;
}

// Reads the elements back; an element that fails to load is dropped again.
template <typename Item>
int LoadSetItems(Item* itemdesc, void* image, KoRecStream* stream, short refresh) {
  KoSet* set = static_cast<KoSet*>(image);
  if (itemdesc == nullptr) {
    return KoERR_NOT_LINKED;
  }
  set->Assign(stream->GetBase());
  if (refresh) {
    set->Clear();
  }
  uint32_t n = 0;
  int rc = ReadCount(stream, n);
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    void* element = set->AppendNew();
    if (element == nullptr) {
      return KoERR_ILLEGAL_CALL;
    }
    rc = itemdesc->LoadMembers(element, stream, refresh);
    if (rc != 0) {
      set->DeleteLast();
    }
  }
  return rc;
}

}  // namespace

int KoMetaNonPersClassSet::StoreMembers(void* image, KoRecStream* stream, long modifier) {
  return StoreSetItems(itemdesc, image, stream, modifier);
}

int KoMetaNonPersClassSet::LoadMembers(void* image, KoRecStream* stream, short refresh) {
  return LoadSetItems(itemdesc, image, stream, refresh);
}

int KoMetaOnDemandSet::StoreMembers(void* image, KoRecStream* stream, long modifier) {
  if (KoObjectSet* objects = KoSetImageAt(image)->AsObjectSet()) {
    return StoreOnDemandSet(objects, itemdesc, stream, modifier);
  }
  return StoreSetItems(itemdesc, image, stream, modifier);
}

int KoMetaOnDemandSet::LoadMembers(void* image, KoRecStream* stream, short refresh) {
  if (KoObjectSet* objects = KoSetImageAt(image)->AsObjectSet()) {
    return LoadOnDemandSet(objects, itemdesc, stream, refresh);
  }
  return LoadSetItems(itemdesc, image, stream, refresh);
}
