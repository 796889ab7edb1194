/*
 * Implements the persistent object's tie to its base: it enters the object in the cache of the
 * base's manager, counts the links on it and forwards storing, deleting, locking and watching to
 * that manager. An object must be bound to a base before these calls work; otherwise they answer
 * KoERR_OBJ_NOT_ASSIGNED. The public operations take the API lock first, while helpers such as
 * bind and leaveCache rely on the caller for that. cachedIn_ tells whether a cache holds the
 * object, and the object must leave that cache before it is bound elsewhere or destroyed.
 */
#include "kocore/koobject.h"

#include <cassert>
#include <cinttypes>
#include <cstdio>

#include "api/watchrequest.h"
#include "base/apilockscope.h"
#include "dict/koclassdict.h"
#include "dict/kotransfer.h"
#include "kocore/kobase.h"
#include "kocore/kocritsect.h"
#include "kocore/kolockwatch.h"
#include "kotypes/kostring.h"
#include "lock/koobjstate.h"
#include "object/kobucket.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"

namespace {

constexpr int kWrongStateKind = -2002;  // "a parameter has an illegal value"
constexpr int16_t kCreateBucket = 1;
// "(H/L#B)" with each part as the 32-bit long it is on disk.
constexpr char kInfoFormat[] = "(%" PRId32 "/%" PRId32 "#%" PRId32 ")";
// The longest text has three numbers of 11 characters and 4 frame characters, 37 in all, or 38
// with the terminator.
constexpr size_t kInfoLength = 40;  // three 32-bit numbers, signs and the frame

KoMgr* managerOf(KoBase* base) { return base != nullptr ? base->GetKoMgr() : nullptr; }

constexpr int kNothingToDo = 1;  // the request asks for no lock or watch: the call succeeds at once

// The manager and the request a lock or watch call works with (the one given, else the base's
// default): 0 to go on, kNothingToDo for a request whose mode is `none`, else the status to return.
template <class Spec, class Mode>
int takeRequest(KoBase* base, KoMgr*& mgr, Spec*& spec, Spec* (KoBase::*fallback)(), Mode none) {
  // The manager is checked before the mode, so an object without a base reports that even for a
  // request that asks for nothing.
  mgr = managerOf(base);
  if (mgr == nullptr) return KoERR_OBJ_NOT_ASSIGNED;
  if (spec == nullptr) spec = (base->*fallback)();
  if (spec == nullptr) return KoERR_OBJ_NO_DEFAULT;
  return spec->mode == none ? kNothingToDo : 0;
}

}  // namespace

KoObject::KoObject() = default;

KoObject::KoObject(KoBase* base) {
  KoCritSectGuard guard(koApiLock);
  if (bind(base)) registerWithManager();
}

KoObject::KoObject(KoBase* base, KoObjId* id, KoPtr2SurrTuple*&) {
  KoCritSectGuard guard(koApiLock);
  // The id is set before the object is registered, so that the manager meets the object under this
  // id.
  if (id != nullptr) objId_ = *id;
  if (bind(base)) registerWithManager();
}

KoObject::~KoObject() {
  // An object no cache holds (a run's release took it out first) has nothing to leave.
  if (cachedIn_ == nullptr) return;
  KoCritSectGuard guard(koApiLock);
  leaveCache();
}

// base_ and dictionary_ are set together. dictionary_ is filled only when the base is itself a
// dictionary, and GetBase falls back to it when base_ yields nothing.
int KoObject::bind(KoBase* base) {
  base_ = base;
  dictionary_ = base != nullptr && base->IsDictionary() ? base : nullptr;
  return IsAssigned();
}

KoBase* KoObject::GetBase() const {
  KoBase* base = base_.GetBase();
  return base != nullptr ? base : dictionary_;
}

void KoObject::registerWithManager() {
  KoMgr* mgr = managerOf(base_.GetBase());
  KoMgrEntry* entry = nullptr;
  if (mgr != nullptr) mgr->RegisterObject(this, entry);
}

// UnregisterObject is expected to reset cachedIn_, which the assertion checks. Calling this for an
// object outside the cache does nothing.
void KoObject::leaveCache() {
  if (cachedIn_ != nullptr) cachedIn_->UnregisterObject(this);
  assert(cachedIn_ == nullptr);
}

KoRef& KoObject::GetRef(KoRef& ref) const {
  ref.objId = objId_;
  ref.classId = GetClassId();
  return ref;
}

// Leaves the old cache first, while base and id are still those the object had there, and only
// then changes both. Unlike Assign it accepts an object that is already bound.
void KoObject::ReAssign(KoBase* base) {
  KoCritSectGuard guard(koApiLock);
  leaveCache();
  bind(base);
  objId_.B = 0;
  KoBase* bound = base_.GetBase();
  if (bound != nullptr && bound->GetDbManager() != nullptr) registerWithManager();
}

unsigned short KoObject::Remember() {
  KoApiLockScope guard;
  unsigned count = GetLinkCount();
  assert(count < kLinkCountMask && "link count overflow");
  // The count stops at kLinkCountMask instead of running over into whatever else shares its
  // storage.
  if (count < kLinkCountMask) setLinkCount(count + 1);
  return GetLinkCount();
}

// Takes one link away and destroys the object when the last one goes: 2 becomes 1 and the object
// lives, 1 becomes 0 and it is deleted. An object that has no link is left alone, so one that was
// never remembered is not deleted here. After an answer of 0 the caller must not assume that the
// object still exists.
unsigned short KoObject::Forget() {
  KoApiLockScope guard;
  unsigned count = GetLinkCount();
  if (count == 0) return 0;
  setLinkCount(count - 1);
  if (count - 1 != 0) return GetLinkCount();
  delete this;
  return 0;
}

int KoObject::Assign(KoBase* base) {
  KoCritSectGuard guard(koApiLock);
  // A bound object is refused; ReAssign is the call for changing the base.
  if (IsAssigned()) return KoERR_OBJ_REASSIGN;
  if (!bind(base) || base->GetDbManager() == nullptr) return KoERR_OBJ_NOT_ASSIGNED;
  KoMgr* mgr = managerOf(base);
  if (mgr == nullptr) return KoERR_OBJ_NOT_ASSIGNED;
  KoMgrEntry* entry = nullptr;
  int rc = mgr->RegisterObject(this, entry);
  // An object the cache cannot take (its id is another object's) stays unassigned, so that
  // its end does not touch the other object's entry.
  if (rc != 0) base_ = nullptr;
  return rc;
}

int KoObject::UnAssign() {
  KoCritSectGuard guard(koApiLock);
  leaveCache();
  base_ = nullptr;
  dictionary_ = nullptr;
  // The whole id is reset here, while ReAssign and Delete clear only its B part.
  objId_ = KoObjId();
  return 0;
}

int KoObject::Store(KoDepthMode depth) {
  KoCritSectGuard guard(koApiLock);
  KoMgr* mgr = managerOf(base_.GetBase());
  if (mgr == nullptr) return KoERR_OBJ_NOT_ASSIGNED;
  return mgr->Store(this, depth);
}

int KoObject::Refresh() {
  KoCritSectGuard guard(koApiLock);
  KoMgr* mgr = managerOf(base_.GetBase());
  if (mgr == nullptr) return KoERR_OBJ_NOT_ASSIGNED;
  KoRef ref = GetRef();
  return mgr->Refresh(ref);
}

int KoObject::Delete(KoDepthMode depth) {
  KoCritSectGuard guard(koApiLock);
  KoMgr* mgr = managerOf(base_.GetBase());
  if (mgr == nullptr || !HasObjId()) return KoERR_OBJ_NOT_ASSIGNED;
  int rc = mgr->DeleteObject(this, depth);
  // B is cleared only after success, so an object whose deletion failed keeps its id and the call
  // can be repeated.
  if (rc == 0) objId_.B = 0;
  return rc;
}

int KoObject::GetObjectInfo(KoObjectState& state) {
  KoCritSectGuard guard(koApiLock);
  KoBase* base = base_.GetBase();
  KoDbManager* manager = base != nullptr ? base->GetDbManager() : nullptr;
  if (manager == nullptr || !HasObjId()) return KoERR_OBJ_NOT_ASSIGNED;
  // Only a state object that is a KoObjStateWatchList can take the answer; another kind is refused
  // before the manager is asked.
  auto* answer = dynamic_cast<KoObjStateWatchList*>(&state);
  if (answer == nullptr) return kWrongStateKind;
  return manager->GetObjectInfo(GetRef(), answer);
}

int KoObject::Lock(KoLockSpec* lock) {
  KoCritSectGuard guard(koApiLock);
  KoMgr* mgr = nullptr;
  int rc = takeRequest(base_.GetBase(), mgr, lock, &KoBase::GetDefaultLock, KoLM_NONE);
  // kNothingToDo is positive and internal to this code, so it is turned into 0 before it can reach
  // the caller.
  if (rc != 0) return rc == kNothingToDo ? 0 : rc;
  return mgr->Lock(GetRef(), lock);
}

int KoObject::Unlock(KoLockSpec* lock) {
  KoCritSectGuard guard(koApiLock);
  KoMgr* mgr = nullptr;
  int rc = takeRequest(base_.GetBase(), mgr, lock, &KoBase::GetDefaultLock, KoLM_NONE);
  if (rc != 0) return rc == kNothingToDo ? 0 : rc;
  return mgr->Unlock(GetRef(), lock);
}

int KoObject::Watch(KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  KoMgr* mgr = nullptr;
  const int taken = takeRequest(base_.GetBase(), mgr, watch, &KoBase::GetDefaultWatch, 0);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  return WatchForCallback(*this, *mgr, GetRef(), *watch);
}

int KoObject::UnsetWatch(KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  KoMgr* mgr = nullptr;
  const int taken = takeRequest(base_.GetBase(), mgr, watch, &KoBase::GetDefaultWatch, 0);
  if (taken != 0) return taken == kNothingToDo ? 0 : taken;
  return UnsetWatchForCallback(*this, *mgr, GetRef(), *watch);
}

void KoObject::GetInfo(KoString* text) {
  KoCritSectGuard guard(koApiLock);
  if (text == nullptr) return;
  char buffer[kInfoLength];
  std::snprintf(buffer, sizeof buffer, kInfoFormat, static_cast<int32_t>(objId_.H),
                static_cast<int32_t>(objId_.L), static_cast<int32_t>(objId_.B));
  *text = KoString(buffer);
}

KoMetaType* KoObject::GetMetaType() {
  KoCritSectGuard guard(koApiLock);
  KoBase* base = GetBase();
  if (base == nullptr) return nullptr;
  // A dictionary describes its own classes, so it is asked directly; another base is asked for its
  // dictionary.
  KoBase* dictionary = base->IsDictionary() ? base : base->GetDictionary();
  return ::GetMetaType(dictionary, GetClassId());
}

// Answers 1 only when the bucket finds the id; a missing base, a missing id or a failed bucket
// lookup all give 0, so 0 does not tell these cases apart.
unsigned short KoObject::IsStored() {
  KoCritSectGuard guard(koApiLock);
  KoMgr* mgr = managerOf(base_.GetBase());
  if (mgr == nullptr || !HasObjId()) return 0;
  // The object-id index of the class's bucket knows every stored object of the class.
  KoBucket* bucket = nullptr;
  if (mgr->GetBucket(GetClassId(), bucket, kCreateBucket) != 0 || bucket == nullptr) return 0;
  KoRef ref = GetRef();
  return bucket->RefreshRef(ref) == 0 ? 1 : 0;
}

int KoObject::Move(KoBase* target, KoDepthMode depth) {
  KoCritSectGuard guard(koApiLock);
  // The target's manager does the transfer, so it is the target that must have one; the object
  // itself only has to be assigned.
  KoMgr* mgr = managerOf(target);
  if (mgr == nullptr || !IsAssigned()) return KoERR_OBJ_NOT_ASSIGNED;
  KoRefPairList pairs;
  KoTransferArgs args;
  args.pairs = &pairs;
  return mgr->TransferObject(this, depth, args);
}

int KoObject::CheckOut(KoWorkspace*, KoDepthMode, unsigned short) {
  KoCritSectGuard guard(koApiLock);
  return KoERR_OBJ_NOT_BUILT;
}

int KoObject::UpdateSource(KoDepthMode, unsigned short) {
  KoCritSectGuard guard(koApiLock);
  return KoERR_OBJ_NOT_BUILT;
}

int KoObject::CheckIn(KoDepthMode) {
  KoCritSectGuard guard(koApiLock);
  return KoERR_OBJ_NOT_BUILT;
}
