/*
 * Builds set objects from class descriptions at run time, in memory the caller supplies. Each
 * maker first asks KoGenericSetFits whether the description can be built, then constructs the set
 * in place with the store its settype names. Owning sets hold one pointer per element: AppendNew
 * obtains the element from KoGenericItems, and Delete, Clear and the destructor give it back
 * there. Those changes run under koApiLock. The size functions tell a holder how much room to
 * reserve, and that room must cover whichever set is later constructed in it.
 */
#include "dict/kogenericset.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <new>

#include "dict/kogeneric.h"
#include "dict/kometaids.h"
#include "dict/komember.h"
#include "kocore/kocritsect.h"
#include "kocore/koobject.h"
#include "kocore/koobjectset.h"
#include "kotypes/kotypemgr.h"

namespace {

// The item size given to the stores of the owning sets: they hold addresses, however large the
// elements are.
constexpr uint16_t kPointerSize = sizeof(void*);
// The answer that tells Clear nothing is left, which it turns into success.
constexpr int kEnd = KoERR_SET_SEEK_END;

// A zero-filled block of size bytes in units of the strictest alignment (one unit at least).
std::max_align_t* NewBlock(uint32_t size) {
  // Rounds up to whole units: with units of 16 bytes, 20 bytes give (20 + 15) / 16 = 2 units. The
  // empty parentheses below zero the block, and it must be freed as an array of the same unit
  // type.
  const size_t units = size == 0 ? 1 : (size_t(size) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  return new (std::nothrow) std::max_align_t[units]();
}

bool IsPrepared(int32_t state) { return state == KoLS_PREPARED || state == KoLS_PLAIN; }

// Relies on the compact, large and huge set types being neighbours in the enumeration. MakeInStore
// takes whatever is neither compact nor large as huge, so this test has to come first.
bool HasStore(int32_t settype) { return settype >= KoST_CSET && settype <= KoST_HSET; }

// Builds a pointer set of the set type at place; the huge store whose list could not be made
// reads as empty and refuses every change.
template <template <class> class Set, class Desc, class... Extra>
KoSet* MakeInStore(void* place, int32_t settype, Desc* desc, Extra&&... extra) {
  // The description and the extra arguments go to the set's own constructor, the rest to its
  // store. Only the object is constructed here; its memory remains the caller's.
  if (settype == KoST_CSET) {
    return new (place) Set<KoCSet>(desc, extra..., kPointerSize, KoAM_POINTER, nullptr, kGenericSetCapacity);
  }
  if (settype == KoST_LSET) {
    return new (place) Set<KoLSet>(desc, extra..., kPointerSize, KoAM_POINTER, nullptr, kGenericSetCapacity);
  }
  return new (place) Set<KoHSet>(desc, extra..., kPointerSize, KoAM_POINTER, nullptr, kGenericSetCapacity, nullptr);
}

}  // namespace

// ---- elements ----

void* KoGenericItems::Make() const {
  // For an embedded class instsize counts only once the class is laid out, which KoGenericSetFits
  // sees to before a set is made.
  const uint32_t size = kind == VALUE ? KoTypeMgr::MemLenGet(type, 1) : cls->instsize;
  std::max_align_t* block = NewBlock(size);
  if (block == nullptr) return nullptr;
  if (kind == VALUE) {
    // A type without a constructor entry keeps the zero-filled block as its empty value.
    if (auto construct = KoTypeMgr::ConstructorPtrGet(type)) construct(block, 1, size);
  } else if (KoBuildGenericImage(cls, block) != 0) {
    delete[] block;
    return nullptr;
  }
  return block;
}

// The mirror of Make: kind, type and cls must be the same as when the element was made, or the
// wrong destruction runs. Null is ignored.
void KoGenericItems::Unmake(void* element) const {
  if (element == nullptr) return;
  if (kind == VALUE) {
    if (auto destruct = KoTypeMgr::DestructorPtrGet(type)) destruct(element, 1, KoTypeMgr::MemLenGet(type, 1));
  } else {
    KoTearDownGenericImage(cls, element);
  }
  delete[] static_cast<std::max_align_t*>(element);
}

// ---- the owning sets ----

template <class Store>
KoGenericOwnedSet<Store>::~KoGenericOwnedSet() {
  // The elements must go here, while the store still holds their addresses; the store's own
  // destructor knows only pointers.
  KoGenericOwnedSet::Clear();
}

template <class Store>
int KoGenericOwnedSet<Store>::Delete() {
  // Clear already holds this lock when it calls Delete, so koApiLock has to allow the same thread
  // to enter twice.
  KoCritSectGuard guard(koApiLock);
  void* element = nullptr;
  // The address is read before the removal, since afterwards the store no longer has it. The
  // element is freed only if the removal succeeded, so after a failure the set still owns it.
  int rc = Store::baseGet(&element);
  if (rc != 0) return rc;
  rc = Store::Delete();
  if (rc == 0) items_.Unmake(element);
  return rc;
}

template <class Store>
int KoGenericOwnedSet<Store>::Clear() {
  KoCritSectGuard guard(koApiLock);
  // Deletes from the front until a call answers kEnd. An error other than kEnd stops the loop and
  // is returned, with the remaining elements still in the set.
  int rc = this->Seek(0, KoSM_START);
  while (rc == 0) rc = KoGenericOwnedSet::Delete();
  return rc == kEnd ? 0 : rc;
}

template <class Store>
void* KoGenericOwnedSet<Store>::AppendNew() {
  KoCritSectGuard guard(koApiLock);
  void* element = items_.Make();
  if (element == nullptr) return nullptr;
  // The store copies a pointer's worth of bytes, so it is given the address of the pointer. The
  // call names Store because this class's own baseAppend refuses every element. If the store
  // cannot take it, the element is freed at once, as nobody else knows it.
  if (Store::baseAppend(&element) != 0) {
    items_.Unmake(element);
    return nullptr;
  }
  return element;
}

// The member templates are defined in this source file, so only the stores instantiated here can
// be linked elsewhere; a further store needs its own line.
template class KoGenericOwnedSet<KoCSet>;
template class KoGenericOwnedSet<KoLSet>;
template class KoGenericOwnedSet<KoHSet>;

// ---- the object sets ----

KoGenericObjectSet::KoGenericObjectSet(KoMetaPersClassSet* description, KoBase* base)
    : KoObjectSet(KoAM_POINTER, KoSetType(description->settype), base, kGenericSetCapacity), desc(description) {}

KoClassId KoGenericObjectSet::GetClassId() const { return desc != nullptr ? desc->descid : KoClassId(); }

// An item description that is not linked yet gives an empty id instead of a failure.
KoClassId KoGenericObjectSet::GetDescId() const {
  return desc != nullptr && desc->itemdesc != nullptr ? desc->itemdesc->descid : KoClassId();
}

KoGenericOnDemandSet::KoGenericOnDemandSet(KoMetaOnDemandSet* description, KoBase* base)
    : KoOnDemandSet(KoSetType(description->settype), base, kGenericSetCapacity), desc(description) {}

KoClassId KoGenericOnDemandSet::GetClassId() const { return desc != nullptr ? desc->descid : KoClassId(); }

KoClassId KoGenericOnDemandSet::GetDescId() const {
  // The item is a reference description, so the class is one step further, in linkedclass; either
  // link may still be null.
  KoMetaOnDemand* item = desc != nullptr ? desc->itemdesc : nullptr;
  return item != nullptr && item->linkedclass != nullptr ? item->linkedclass->descid : KoClassId();
}

// ---- making them ----

uint32_t KoGenericSetSize() {
  // The largest of all the kinds, so one reserved place can hold any of them. A new kind of set
  // must be added here, or constructing it could write past its place.
  return static_cast<uint32_t>(std::max({KoGenericValueSetSize(), uint32_t(sizeof(KoGenericOwnedSet<KoCSet>)),
                                         uint32_t(sizeof(KoGenericOwnedSet<KoLSet>)),
                                         uint32_t(sizeof(KoGenericOwnedSet<KoHSet>)),
                                         uint32_t(sizeof(KoGenericObjectSet)),
                                         uint32_t(sizeof(KoGenericOnDemandSet))}));
}

// Answers 0 when a set can be built from the description, KoERR_NOT_LINKED when its item
// description is still missing, and KoERR_NOT_CREATED otherwise, also for null.
int KoGenericSetFits(KoMetaType* desc) {
  KoMetaSet* set = desc != nullptr ? desc->AsMetaSet() : nullptr;
  if (set == nullptr || !HasStore(set->settype)) return KoERR_NOT_CREATED;
  if (KoMetaTypeSet* values = desc->AsMetaTypeSet()) {
    return KoTypeMgr::IsValidType(values->typeId) && values->itemaccmeth == KoACC_EMBEDDED ? 0 : KoERR_NOT_CREATED;
  }
  if (KoMetaNonPersClassSet* embedded = desc->AsMetaNonPersClassSet()) {
    if (embedded->itemdesc == nullptr) return KoERR_NOT_LINKED;
    if (embedded->itemaccmeth != KoACC_EMBEDDED) return KoERR_NOT_CREATED;
    // Nothing else lays the item class out: no member of the holder embeds it.
    KoMetaClass* item = embedded->itemdesc;
    // This test has an effect: it prepares the item class, and Make later depends on the size that
    // gives.
    return item->Prepare() == 0 && IsPrepared(item->linkstate) ? 0 : KoERR_NOT_CREATED;
  }
  if (KoMetaPersClassSet* objects = desc->AsMetaPersClassSet()) {
    if (objects->itemdesc == nullptr) return KoERR_NOT_LINKED;
    return objects->itemaccmeth == KoACC_POINTER ? 0 : KoERR_NOT_CREATED;
  }
  if (KoMetaOnDemandSet* refs = desc->AsMetaOnDemandSet()) return refs->itemdesc == nullptr ? KoERR_NOT_LINKED : 0;
  return KoERR_NOT_CREATED;
}

KoSet* KoMakeGenericTypeSet(KoMetaTypeSet* desc, void* place) {
  if (place == nullptr || KoGenericSetFits(desc) != 0) return nullptr;
  // Values of fixed length need no block of their own and go to the plain value set; only the
  // others get an owning set.
  if (KoTypeMgr::IsFixed(desc->typeId)) return KoMakeGenericValueSet(desc, nullptr, place);
  KoGenericItems items;
  items.kind = KoGenericItems::VALUE;
  items.type = desc->typeId;
  return MakeInStore<KoGenericOwnedSet>(place, desc->settype, static_cast<KoMetaType*>(desc), items);
}

KoSet* KoMakeGenericEmbeddedSet(KoMetaNonPersClassSet* desc, void* place) {
  if (place == nullptr || KoGenericSetFits(desc) != 0) return nullptr;
  KoGenericItems items;
  items.kind = KoGenericItems::EMBEDDED;
  items.cls = desc->itemdesc;
  return MakeInStore<KoGenericOwnedSet>(place, desc->settype, static_cast<KoMetaType*>(desc), items);
}

KoObjectSet* KoMakeGenericOnDemandSet(KoMetaOnDemandSet* desc, void* place, KoBase* base) {
  if (place == nullptr || KoGenericSetFits(desc) != 0) return nullptr;
  return new (place) KoGenericOnDemandSet(desc, base);
}

KoObjectSet* KoMakeGenericObjectSet(KoMetaPersClassSet* desc, void* place, KoBase* base) {
  if (place == nullptr || KoGenericSetFits(desc) != 0) return nullptr;
  return new (place) KoGenericObjectSet(desc, base);
}

// A set description of an application class without a factory in a generic dictionary takes
// the room any generic set needs. The dictionary's own sets are compiled into every program:
// only their sets of values are generic (and only when their size is not known).
uint32_t KoGenericSetRoom(const KoMetaType* desc) {
  // Room is 0 for a description with a factory or one that is not made generically.
  if (desc->factory != nullptr || !KoMakesGeneric(desc)) return 0;
  if (desc->descid.classNumber >= KoNUM_FIRST_USER) return KoGenericSetSize();
  // The cast is needed only because AsMetaTypeSet is not a const method; the description is not
  // changed.
  return const_cast<KoMetaType*>(desc)->AsMetaTypeSet() != nullptr ? KoGenericValueSetSize() : 0;
}

uint32_t KoMetaTypeSet::GetInstanceSize() { return KoGenericSetRoom(this); }
uint32_t KoMetaPersClassSet::GetInstanceSize() { return KoGenericSetRoom(this); }
uint32_t KoMetaNonPersClassSet::GetInstanceSize() { return KoGenericSetRoom(this); }
uint32_t KoMetaOnDemandSet::GetInstanceSize() { return KoGenericSetRoom(this); }
