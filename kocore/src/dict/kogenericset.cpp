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

constexpr uint16_t kPointerSize = sizeof(void*);
constexpr int kEnd = KoERR_SET_SEEK_END;

// A zero-filled block of size bytes in units of the strictest alignment (one unit at least).
std::max_align_t* NewBlock(uint32_t size) {
  const size_t units = size == 0 ? 1 : (size_t(size) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  return new (std::nothrow) std::max_align_t[units]();
}

bool IsPrepared(int32_t state) { return state == KoLS_PREPARED || state == KoLS_PLAIN; }

bool HasStore(int32_t settype) { return settype >= KoST_CSET && settype <= KoST_HSET; }

// Builds a pointer set of the set type at place; the huge store whose list could not be made
// reads as empty and refuses every change.
template <template <class> class Set, class Desc, class... Extra>
KoSet* MakeInStore(void* place, int32_t settype, Desc* desc, Extra&&... extra) {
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
  if (kind == ONDEMAND) return static_cast<KoOnDemand*>(KoMakeGenericOnDemand(ref, nullptr));
  const uint32_t size = kind == VALUE ? KoTypeMgr::MemLenGet(type, 1) : cls->instsize;
  std::max_align_t* block = NewBlock(size);
  if (block == nullptr) return nullptr;
  if (kind == VALUE) {
    if (auto construct = KoTypeMgr::ConstructorPtrGet(type)) construct(block, 1, size);
  } else if (KoBuildGenericImage(cls, block) != 0) {
    delete[] block;
    return nullptr;
  }
  return block;
}

void KoGenericItems::Unmake(void* element) const {
  if (element == nullptr) return;
  if (kind == ONDEMAND) {
    delete static_cast<KoOnDemand*>(element);
    return;
  }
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
  KoGenericOwnedSet::Clear();
}

template <class Store>
int KoGenericOwnedSet<Store>::Delete() {
  KoCritSectGuard guard(koApiLock);
  void* element = nullptr;
  int rc = Store::baseGet(&element);
  if (rc != 0) return rc;
  rc = Store::Delete();
  if (rc == 0) items_.Unmake(element);
  return rc;
}

template <class Store>
int KoGenericOwnedSet<Store>::Clear() {
  KoCritSectGuard guard(koApiLock);
  int rc = this->Seek(0, KoSM_START);
  while (rc == 0) rc = KoGenericOwnedSet::Delete();
  return rc == kEnd ? 0 : rc;
}

template <class Store>
void* KoGenericOwnedSet<Store>::AppendNew() {
  KoCritSectGuard guard(koApiLock);
  void* element = items_.Make();
  if (element == nullptr) return nullptr;
  if (Store::baseAppend(&element) != 0) {
    items_.Unmake(element);
    return nullptr;
  }
  return element;
}

template class KoGenericOwnedSet<KoCSet>;
template class KoGenericOwnedSet<KoLSet>;
template class KoGenericOwnedSet<KoHSet>;

// ---- the sets of persistent objects ----

template <class Store>
KoGenericObjectSet<Store>::~KoGenericObjectSet() {
  KoGenericObjectSet::Clear();
}

template <class Store>
int KoGenericObjectSet<Store>::baseInsert(void* element) {
  KoCritSectGuard guard(koApiLock);
  KoObject* object = element != nullptr ? *static_cast<KoObject**>(element) : nullptr;
  if (object == nullptr) return KoSET_NULL_ELEMENT;
  object->Remember();
  const int rc = Store::baseInsert(&object);
  if (rc != 0) object->Forget();
  return rc;
}

template <class Store>
int KoGenericObjectSet<Store>::baseAppend(void* element) {
  KoCritSectGuard guard(koApiLock);
  KoObject* object = element != nullptr ? *static_cast<KoObject**>(element) : nullptr;
  if (object == nullptr) return KoSET_NULL_ELEMENT;
  object->Remember();
  const int rc = Store::baseAppend(&object);
  if (rc != 0) object->Forget();
  return rc;
}

template <class Store>
int KoGenericObjectSet<Store>::basePut(void* element) {
  KoCritSectGuard guard(koApiLock);
  KoObject* object = element != nullptr ? *static_cast<KoObject**>(element) : nullptr;
  if (object == nullptr) return KoSET_NULL_ELEMENT;
  KoObject* old = nullptr;
  int rc = Store::baseGet(&old);
  if (rc != 0) return rc;
  object->Remember();
  rc = Store::basePut(&object);
  if (rc != 0) {
    object->Forget();
    return rc;
  }
  if (old != nullptr) old->Forget();
  return 0;
}

template <class Store>
int KoGenericObjectSet<Store>::Append(void* element) {
  return KoGenericObjectSet::baseAppend(&element);
}

template <class Store>
int KoGenericObjectSet<Store>::Delete() {
  KoCritSectGuard guard(koApiLock);
  KoObject* object = nullptr;
  int rc = Store::baseGet(&object);
  if (rc != 0) return rc;
  rc = Store::Delete();
  if (rc == 0 && object != nullptr) object->Forget();
  return rc;
}

template <class Store>
int KoGenericObjectSet<Store>::Clear() {
  KoCritSectGuard guard(koApiLock);
  int rc = this->Seek(0, KoSM_START);
  while (rc == 0) rc = KoGenericObjectSet::Delete();
  return rc == kEnd ? 0 : rc;
}

template class KoGenericObjectSet<KoCSet>;
template class KoGenericObjectSet<KoLSet>;
template class KoGenericObjectSet<KoHSet>;

// ---- making them ----

uint32_t KoGenericSetSize() {
  return static_cast<uint32_t>(std::max({KoGenericValueSetSize(), uint32_t(sizeof(KoGenericOwnedSet<KoCSet>)),
                                         uint32_t(sizeof(KoGenericOwnedSet<KoLSet>)),
                                         uint32_t(sizeof(KoGenericOwnedSet<KoHSet>)),
                                         uint32_t(sizeof(KoGenericObjectSet<KoCSet>)),
                                         uint32_t(sizeof(KoGenericObjectSet<KoLSet>)),
                                         uint32_t(sizeof(KoGenericObjectSet<KoHSet>))}));
}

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

KoSet* KoMakeGenericOnDemandSet(KoMetaOnDemandSet* desc, void* place) {
  if (place == nullptr || KoGenericSetFits(desc) != 0) return nullptr;
  KoGenericItems items;
  items.kind = KoGenericItems::ONDEMAND;
  items.ref = desc->itemdesc;
  return MakeInStore<KoGenericOwnedSet>(place, desc->settype, static_cast<KoMetaType*>(desc), items);
}

KoSet* KoMakeGenericObjectSet(KoMetaPersClassSet* desc, void* place) {
  if (place == nullptr || KoGenericSetFits(desc) != 0) return nullptr;
  return MakeInStore<KoGenericObjectSet>(place, desc->settype, desc);
}

// A set description of an application class without a factory in a generic dictionary takes
// the room any generic set needs. The dictionary's own sets are compiled into every program:
// only their sets of values are generic (and only when their size is not known).
uint32_t KoGenericSetRoom(const KoMetaType* desc) {
  if (desc->factory != nullptr || !KoMakesGeneric(desc)) return 0;
  if (desc->descid.classNumber >= KoNUM_FIRST_USER) return KoGenericSetSize();
  return const_cast<KoMetaType*>(desc)->AsMetaTypeSet() != nullptr ? KoGenericValueSetSize() : 0;
}

uint32_t KoMetaTypeSet::GetInstanceSize() { return KoGenericSetRoom(this); }
uint32_t KoMetaPersClassSet::GetInstanceSize() { return KoGenericSetRoom(this); }
uint32_t KoMetaNonPersClassSet::GetInstanceSize() { return KoGenericSetRoom(this); }
uint32_t KoMetaOnDemandSet::GetInstanceSize() { return KoGenericSetRoom(this); }
