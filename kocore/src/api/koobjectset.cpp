#include "kocore/koobjectset.h"

#include "api/kowatchreg.h"
#include "dict/koclassdict.h"
#include "kocore/kobase.h"
#include "kocore/kocritsect.h"
#include "kocore/koobject.h"
#include "kocore/koondemand.h"
#include "object/komgr.h"

namespace {

// The sets with an element store answer for the operations that need it once the stores
// exist; a set without a store refuses them.
int noStoreAnswer(KoSetType type) {
  return type == KoST_CSET || type == KoST_LSET || type == KoST_HSET ? KoSET_NOT_IMPLEMENTED : KoSET_NO_STORE;
}

constexpr int kNothingToDo = 1;  // the request asks for no lock or watch: the call succeeds at once

// The request a whole-set lock or watch call applies (the one given, else the set's default):
// 0 to go on, kNothingToDo for a request whose mode is `none`, else the status to return.
template <class Spec, class Mode>
int wholeSetRequest(KoObjectSet& set, Spec* given, Spec* (KoObjectSet::*fallback)(), Mode none, Spec*& spec) {
  if (set.GetBase() == nullptr) return KoSET_NO_BASE;
  if (noStoreAnswer(set.GetSetType()) == KoSET_NOT_IMPLEMENTED) return KoSET_NOT_IMPLEMENTED;
  spec = given != nullptr ? given : (set.*fallback)();
  if (spec == nullptr) return KoSET_NO_SPEC;
  return spec->mode == none ? kNothingToDo : 0;
}

}  // namespace

KoObjectSet::KoObjectSet(KoAccessMethod method, KoSetType type, KoBase* base, int /*size*/)
    : base_(base), accessMethod_(method), setType_(type) {}

KoObjectSet::~KoObjectSet() = default;

int KoObjectSet::baseGet(KoObject** out, int32_t, KoSeekMode, KoLockSpec*, KoWatchSpec*) {
  if (out != nullptr) *out = nullptr;
  return noStoreAnswer(setType_);
}

int KoObjectSet::odGet(KoOnDemand&, int32_t, KoSeekMode, KoLockSpec*, KoWatchSpec*) {
  return noStoreAnswer(setType_);
}

int KoObjectSet::baseFind(KoRef& ref) {
  KoCritSectGuard guard(koApiLock);
  for (int32_t pos = 0;; ++pos) {
    KoOnDemand element;
    int rc = odGet(element, pos, KoSM_START, nullptr, nullptr);
    if (rc == KoSET_END) return KoSET_NOT_FOUND;
    if (rc < 0) return rc;
    bool equal = element.GetRef() == ref;
    Unget(element, nullptr, nullptr);
    if (equal) return 0;
  }
}

int KoObjectSet::Assign(KoBase* base) {
  KoCritSectGuard guard(koApiLock);
  base_ = base;
  return 0;
}

int KoObjectSet::Seek(int32_t, KoSeekMode) { return noStoreAnswer(setType_); }
int32_t KoObjectSet::GetNum() { return 0; }
int KoObjectSet::SetReadAhead(uint16_t) { return KoSET_NOT_IMPLEMENTED; }

int KoObjectSet::Unget(KoOnDemand& ref, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  KoLockSpec* l = EffectiveLock(lock);
  KoWatchSpec* w = EffectiveWatch(watch);
  if (l == nullptr && w == nullptr) return 0;
  KoMgr* mgr = base_ != nullptr ? base_->GetKoMgr() : nullptr;
  if (mgr == nullptr) return KoSET_NO_BASE;
  int rc = l != nullptr ? mgr->Unlock(ref.GetRef(), l) : 0;
  if (rc >= 0 && w != nullptr) {
    KoWatchSpec copy = *w;
    rc = mgr->UnsetWatch(ref.GetRef(), &copy);
  }
  return rc < 0 ? rc : 0;
}

int KoObjectSet::Unget(KoObject* object, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  if (object == nullptr) return 0;
  KoLockSpec* l = EffectiveLock(lock);
  KoWatchSpec* w = EffectiveWatch(watch);
  int rc = 0;
  if (l != nullptr || w != nullptr) {
    KoMgr* mgr = base_ != nullptr ? base_->GetKoMgr() : nullptr;
    if (mgr == nullptr) return KoSET_NO_BASE;
    if (l != nullptr) rc = mgr->Unlock(object->GetRef(), l);
    if (rc >= 0 && w != nullptr) {
      KoWatchSpec copy = *w;
      rc = mgr->UnsetWatch(object->GetRef(), &copy);
    }
  }
  int32_t remaining = object->Forget();
  return rc < 0 ? rc : remaining;
}

int KoObjectSet::Insert(KoOnDemand&) { return noStoreAnswer(setType_); }
int KoObjectSet::Insert(KoObject*, int) { return noStoreAnswer(setType_); }
int KoObjectSet::Append(KoOnDemand&) { return noStoreAnswer(setType_); }
int KoObjectSet::Append(KoObject*, int) { return noStoreAnswer(setType_); }
int KoObjectSet::Put(KoOnDemand&) { return noStoreAnswer(setType_); }
int KoObjectSet::Put(KoObject*, int) { return noStoreAnswer(setType_); }
int KoObjectSet::Delete() { return noStoreAnswer(setType_); }
int KoObjectSet::Clear() { return noStoreAnswer(setType_); }

// Whole-set locks and watches of a set without elements only change the words; the element
// walk comes with the stores.
int KoObjectSet::Lock(KoLockSpec* lock) {
  KoCritSectGuard guard(koApiLock);
  KoLockSpec* spec = nullptr;
  const int taken = wholeSetRequest(*this, lock, &KoObjectSet::GetDefaultLock, KoLM_NONE, spec);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  uint32_t word = lockWord_;
  int rc = spec->Encode(word);
  if (rc < 0) return rc;
  lockWord_ = word;
  return 0;
}

int KoObjectSet::Unlock(KoLockSpec* lock) {
  KoCritSectGuard guard(koApiLock);
  KoLockSpec* spec = nullptr;
  const int taken = wholeSetRequest(*this, lock, &KoObjectSet::GetDefaultLock, KoLM_NONE, spec);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  uint32_t bits = 0;
  int rc = spec->Encode(bits);
  if (rc < 0) return rc;
  if ((lockWord_ & bits) != bits) return KoSET_NOT_LOCKED;
  lockWord_ &= ~bits;
  return 0;
}

int KoObjectSet::Watch(KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  KoWatchSpec* spec = nullptr;
  const int taken = wholeSetRequest(*this, watch, &KoObjectSet::GetDefaultWatch, 0, spec);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  KoWatchSpec copy = TargetedCopy(*spec);
  uint32_t word = watchWord_;
  int rc = copy.Encode(word);
  if (rc < 0) return rc;
  KoWatchRegistry* registry = KoWatchRegistry::Get();
  if (registry != nullptr) {
    rc = registry->Add(copy);
    if (rc < 0) return rc;
  }
  watchWord_ = word;
  return 0;
}

int KoObjectSet::UnsetWatch(KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  KoWatchSpec* spec = nullptr;
  const int taken = wholeSetRequest(*this, watch, &KoObjectSet::GetDefaultWatch, 0, spec);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  KoWatchSpec copy = TargetedCopy(*spec);
  uint32_t bits = 0;
  int rc = copy.Encode(bits);
  if (rc < 0) return rc;
  if ((watchWord_ & bits) != bits) return KoSET_NOT_WATCHED;
  KoWatchRegistry* registry = KoWatchRegistry::Get();
  if (registry != nullptr) {
    rc = registry->Remove(copy);
    if (rc < 0) return rc;
  }
  watchWord_ &= ~bits;
  return 0;
}

int KoObjectSet::Query(KoQuery*, KoObjectSet*, KoLockSpec*, KoWatchSpec*) { return KoSET_NOT_IMPLEMENTED; }
int32_t KoObjectSet::GetCurrentPos() { return KoSET_NOT_IMPLEMENTED; }

KoMetaType* KoObjectSet::GetMetaType() {
  KoCritSectGuard guard(koApiLock);
  KoClassDict* dict = base_ != nullptr ? base_->GetDictionary() : nullptr;
  if (dict == nullptr) return nullptr;
  KoMetaType* type = nullptr;
  return dict->Get(&type, GetClassId()) == 0 ? type : nullptr;
}

int KoObjectSet::CheckOut(KoWorkspace*, KoDepthMode, uint16_t) { return KoSET_NOT_IMPLEMENTED; }

int KoObjectSet::Get(KoObject*& out, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  return baseGet(&out, pos, mode, lock, watch);
}

int KoObjectSet::Get(KoOnDemand& ref, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  return odGet(ref, pos, mode, lock, watch);
}

int KoObjectSet::Find(KoObject* object) {
  KoCritSectGuard guard(koApiLock);
  if (object == nullptr) return KoSET_NULL_ELEMENT;
  KoRef ref = object->GetRef();
  if (object->GetBase() != nullptr && object->GetBase() != base_) {
    // Only a set with a store keeps references into other bases.
    return noStoreAnswer(setType_) == KoSET_NO_STORE ? KoSET_FOREIGN : KoSET_NOT_IMPLEMENTED;
  }
  return baseFind(ref);
}

int KoObjectSet::Find(KoOnDemand& ref) {
  KoCritSectGuard guard(koApiLock);
  if (ref.referencedBase != nullptr && ref.referencedBase != base_) {
    return noStoreAnswer(setType_) == KoSET_NO_STORE ? KoSET_FOREIGN : KoSET_NOT_IMPLEMENTED;
  }
  KoRef copy = ref.GetRef();
  return baseFind(copy);
}

int KoObjectSet::Find(const KoObjId& id) {
  KoCritSectGuard guard(koApiLock);
  KoRef ref(id, 0, GetDescId());
  return baseFind(ref);
}

void KoObjectSet::SetDefaultLock(KoLockSpec* lock) {
  KoCritSectGuard guard(koApiLock);
  defaultLock_.reset(lock != nullptr ? new KoLockSpec(*lock) : nullptr);
}

KoLockSpec* KoObjectSet::GetDefaultLock() {
  if (defaultLock_) return defaultLock_.get();
  return base_ != nullptr ? base_->GetDefaultLock() : nullptr;
}

void KoObjectSet::SetDefaultWatch(KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  defaultWatch_.reset(watch != nullptr ? new KoWatchSpec(*watch) : nullptr);
  if (defaultWatch_) defaultWatch_->target = 0;
}

KoWatchSpec* KoObjectSet::GetDefaultWatch() {
  if (defaultWatch_) return defaultWatch_.get();
  return base_ != nullptr ? base_->GetDefaultWatch() : nullptr;
}

KoLockSpec* KoObjectSet::EffectiveLock(KoLockSpec* given) {
  KoLockSpec* spec = given != nullptr ? given : GetDefaultLock();
  return spec != nullptr && spec->mode != KoLM_NONE ? spec : nullptr;
}

KoWatchSpec* KoObjectSet::EffectiveWatch(KoWatchSpec* given) {
  KoWatchSpec* spec = given != nullptr ? given : GetDefaultWatch();
  return spec != nullptr && spec->mode != 0 ? spec : nullptr;
}

KoWatchSpec KoObjectSet::TargetedCopy(const KoWatchSpec& spec) {
  KoWatchSpec copy = spec;
  copy.target = GetSerial();
  if (copy.callback.GetObject() == nullptr) {
    copy.callback = KoMethodRef(this, &KoCallback::Notify);
  }
  return copy;
}
