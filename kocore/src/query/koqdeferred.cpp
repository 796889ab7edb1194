// Deferred sub-queries of an object-set scan: a sub-query over lazy references cannot be decided
// on objects in memory without loading the referenced objects one by one, so the first pass
// collects the references into the slot's list (each entry tagged with the scanned object's
// position) and answers UNKNOWN; the bucket matches the whole list at once and marks each entry;
// the second pass finds each reference's entry among those of its object and counts the marked ones.
//
// The entries of one list stand in order of the objects' positions: the scan appends while it
// walks forward and cuts an object's entries off again when that object fails.
#include <cassert>

#include "kocore/koobject.h"
#include "kocore/koqreflist.h"
#include "kocore/koqtree.h"

void KoQueryOperandObj::SetObject(KoObject* object, int32_t objectIndex) {
  Enter(object);
  index = objectIndex;
  for (uint16_t i = 0; i < deferredCount; ++i) {
    if (deferred[i] != nullptr) deferred[i]->SetMark();
  }
}

void KoQueryOperandObj::Enter(KoObject* object) {
  baseAddress = object != nullptr ? static_cast<uint8_t*>(object->GetBaseAddress()) : nullptr;
  memberAddress = nullptr;
}

void KoQueryOperandObj::DropDeferred() {
  for (uint16_t i = 0; i < deferredCount; ++i) {
    if (deferred[i] != nullptr) deferred[i]->CutToMark();
  }
}

bool KoQueryOperandObj::HasDeferred() const {
  for (uint16_t i = 0; i < deferredCount; ++i) {
    if (deferred[i] != nullptr && deferred[i]->Count() > deferred[i]->mark) return true;
  }
  return false;
}

namespace {

const KoQueryRefEntry* EntryAt(const KoQueryRefList& list, uint32_t i) {
  return reinterpret_cast<const KoQueryRefEntry*>(list.ElementAt(i));
}

// The first entry whose object position is not below index.
uint32_t FirstOf(const KoQueryRefList& list, int32_t index) {
  uint32_t low = 0;
  uint32_t high = list.Count();
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (EntryAt(list, mid)->index < index) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace

int KoQTreeSubQuery::DeferOrRecall(KoQueryOperandObj& obj, const KoRef& ref, uint32_t& matches) {
  if (batchSlot < 0 || obj.deferred == nullptr || batchSlot >= obj.deferredCount ||
      obj.deferred[batchSlot] == nullptr) {
    return KoERR_Q_UNSUPPORTED;
  }
  KoQueryRefList& list = *obj.deferred[batchSlot];
  list.owner = this;
  if (obj.GetKind() != KoQK_RECHECK) {
    assert(list.Count() == 0 || EntryAt(list, list.Count() - 1)->index <= obj.index);
    KoQueryRefEntry entry;
    entry.SetRef(ref);
    entry.index = obj.index;
    const int rc = list.Append(entry);
    return rc != 0 ? rc : KoWARN_Q_DEFERRED;
  }
  // The same object refers to the same object again only with the same answer, so the first
  // entry of the reference among this object's entries decides.
  for (uint32_t i = FirstOf(list, obj.index); i < list.Count(); ++i) {
    const KoQueryRefEntry* e = EntryAt(list, i);
    if (e->index != obj.index) break;
    if (e->objId == ref.objId && e->database == ref.database) {
      if ((e->flags & KoQREF_MATCHED) != 0) ++matches;
      return 0;
    }
  }
  // Not met on the first pass: nothing decided it, so it does not match.
  return 0;
}
