// Reference collection: the references a record body holds, read straight from the record
// without materialising any object.
#include "dict/korefcollect.h"

#include <cstring>

#include "dict/komember.h"
#include "dict/memberstream.h"

namespace {

constexpr KoTypeId kRefType = 17;
constexpr KoTypeId kDwordType = 6;
constexpr uint16_t kElementSize = sizeof(KoRef) + sizeof(int32_t);

struct Element {
  KoRef ref;
  int32_t flags;
};
// The list is set up with kElementSize bytes per entry, while Append and Get pass it the address
// of an Element. Padding would make the two differ, so the struct has to stay at 20 + 4 = 24
// bytes.
static_assert(sizeof(Element) == kElementSize, "list element is a reference and its flags");

// Either half of the object id may be zero, but not both, and the class number must be non-zero: L
// = 5, H = 0 with class number 0 is still unset.
bool RefIsSet(const KoRef& ref) { return (ref.objId.L != 0 || ref.objId.H != 0) && ref.classId.classNumber != 0; }

// An unset reference is consumed from the stream, which keeps the next read in step, but adds no
// entry. The list can therefore be shorter than the count stored in the record.
int ReadAndAppend(KoRecStream* stream, KoRefList* refs, long flags) {
  KoRef ref;
  if (stream->Read(&ref, kRefType, 1) == 0) {
    return KoERR_BUFFER_CORRUPT;
  }
  return RefIsSet(ref) ? refs->Append(ref, flags) : 0;
}

}  // namespace

KoRefList::KoRefList() : list_(kElementSize, 0) {}
KoRefList::~KoRefList() = default;

int KoRefList::Append(const KoRef& ref, long flags) {
  Element e{ref, static_cast<int32_t>(flags)};
  return list_.Insert(list_.Count(), &e);
}

int KoRefList::Get(uint32_t index, KoRef& ref, long& flags) const {
  Element e;
  if (list_.Get(index, &e) != 0) {
    return 1;
  }
  ref = e.ref;
  flags = e.flags;
  return 0;
}

KoRefList& KoRefList::operator=(const KoRefList* other) {
  if (other != nullptr && other != this) {
    list_.Copy(&other->list_);
  }
  return *this;
}

KoRefPairList::KoRefPairList() : list_(sizeof(KoRefPair), 0) {}

int KoRefPairList::Append(const KoRefPair& pair) {
  const uint32_t at = list_.Count();
  const int rc = list_.Insert(at, &pair);
  // emplace leaves an existing key alone, so a source appended at 0 and again at 3 is in the list
  // twice while Find keeps answering 0.
  if (rc == 0) first_.emplace(keyOf(pair.source), at);
  return rc;
}

int KoRefPairList::Get(uint32_t index, KoRefPair* pair) const { return list_.Get(index, pair) != 0 ? 1 : 0; }

int KoRefPairList::Find(const KoRef& source, long* index) const {
  auto it = first_.find(keyOf(source));
  if (it == first_.end()) return 1;
  if (index != nullptr) *index = static_cast<long>(it->second);
  return 0;
}

void KoRefPairList::Truncate(uint32_t n) {
  // Works from the end and erases a key only if it points at the pair being dropped. With one
  // source at 0 and 3, Truncate(2) removes pair 3 but keeps the key for 0.
  while (list_.Count() > n) {
    KoRefPair last;
    const uint32_t at = list_.Count() - 1;
    if (list_.Get(at, &last) == 0) {
      auto it = first_.find(keyOf(last.source));
      if (it != first_.end() && it->second == at) first_.erase(it);
    }
    list_.Delete(at);
  }
}

int KoMetaType::CollectRefs(KoRecStream*, KoRefList*, long, long) { return 0; }

// The incoming flags go unused: members take flags from their own modifier, so references inside
// an embedded object do not inherit those of the member that embeds it.
int KoMetaClass::CollectRefs(KoRecStream* stream, KoRefList* refs, long, long passThrough) {
  if (linkstate != KoLS_PREPARED && linkstate != KoLS_PLAIN) {
    return KoERR_NOT_LINKED;
  }
  KoMemberStream ms(stream, varcount, static_cast<uint32_t>(fixedlen), false);
  int rc = ms.Status();
  int warning = 0;
  for (long i = 0; rc <= 0 && i < memberparams.GetNum(); ++i) {
    KoMemberParam* p = memberparams.At(static_cast<size_t>(i));
    if (p->Skipped()) {
      continue;
    }
    rc = ms.BeginRead(p->recpos);
    if (rc == 0) {
      rc = p->member->CollectRefs(&ms, refs, passThrough);
    }
    // A positive result does not stop the walk: it is kept as a warning, replaced by any later
    // one, and returned at the end. A negative result returns at once.
    if (rc > 0) {
      warning = rc;
      rc = 0;
    }
    if (rc < 0) {
      return rc;
    }
  }
  return rc < 0 ? rc : warning;
}

int KoMemberParam::CollectRefs(KoRecStream* stream, KoRefList* refs, long passThrough) {
  return member != nullptr ? member->CollectRefs(stream, refs, passThrough) : 0;
}

// Adds the lazy bit to what the member passed: 0x0008 becomes 0x0208, which Follows accepts at any
// depth but 0, while a bare 0x0200 is refused at depths 0, 1 and 2.
int KoMetaOnDemand::CollectRefs(KoRecStream* stream, KoRefList* refs, long flags, long) {
  return ReadAndAppend(stream, refs, flags | KoREF_LAZY);
}

int KoMetaPersClassSet::CollectRefs(KoRecStream* stream, KoRefList* refs, long flags, long) {
  uint32_t n = 0;
  if (stream->Read(&n, kDwordType, 1) == 0) {
    return KoERR_BUFFER_CORRUPT;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const int rc = ReadAndAppend(stream, refs, flags);
    if (rc != 0) {
      return rc;
    }
  }
  return 0;
}

int KoMetaOnDemandSet::CollectRefs(KoRecStream* stream, KoRefList* refs, long flags, long passThrough) {
  if (itemdesc == nullptr) {
    return KoERR_NOT_LINKED;
  }
  uint32_t n = 0;
  if (stream->Read(&n, kDwordType, 1) == 0) {
    return KoERR_BUFFER_CORRUPT;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const int rc = itemdesc->CollectRefs(stream, refs, flags, passThrough);
    if (rc != 0) {
      return rc;
    }
  }
  return 0;
}

int KoPersClassMember::CollectRefs(KoRecStream* stream, KoRefList* refs, long passThrough) {
  if (linkedclass == nullptr) {
    return KoERR_NOT_LINKED;
  }
  const long flags = modifier & KoREF_DEPENDENT;
  for (uint32_t i = 0; i < NumArrItems; ++i) {
    const int rc = accmeth == KoACC_EMBEDDED ? linkedclass->CollectRefs(stream, refs, flags, passThrough)
                                             : ReadAndAppend(stream, refs, flags);
    if (rc != 0) {
      return rc;
    }
  }
  return 0;
}

int KoOnDemandMember::CollectRefs(KoRecStream* stream, KoRefList* refs, long passThrough) {
  if (linkeddesc == nullptr) {
    return KoERR_NOT_LINKED;
  }
  for (uint32_t i = 0; i < NumArrItems; ++i) {
    const int rc = linkeddesc->CollectRefs(stream, refs, modifier & KoREF_DEPENDENT, passThrough);
    if (rc != 0) {
      return rc;
    }
  }
  return 0;
}

int KoContainerMember::CollectRefs(KoRecStream* stream, KoRefList* refs, long passThrough) {
  // A linked container held by pointer succeeds without reading anything.
  if (linkeddesc == nullptr || accmeth == KoACC_POINTER) {
    return linkeddesc == nullptr ? KoERR_NOT_LINKED : 0;
  }
  for (uint32_t i = 0; i < NumArrItems; ++i) {
    const int rc = linkeddesc->CollectRefs(stream, refs, modifier & KoREF_DEPENDENT, passThrough);
    if (rc != 0) {
      return rc;
    }
  }
  return 0;
}
