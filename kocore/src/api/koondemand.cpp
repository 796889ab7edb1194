// KoOnDemand: lazy references, their links, their access through the object manager and the
// following of foreign references and moved objects.
#include "kocore/koondemand.h"

#include <cassert>

#include "api/kobase.h"
#include "api/watchrequest.h"
#include "base/apilockscope.h"
#include "base/envswitch.h"
#include "dict/koclassdict.h"
#include "kocore/kobase.h"
#include "kocore/kocritsect.h"
#include "kocore/kolockwatch.h"
#include "kocore/koobject.h"
#include "lock/koobjstate.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"

namespace {

// The repair statuses of a failed foreign open that have a meaning of their own.
constexpr int kStatusNoDatabase = 2;
constexpr int kStatusDropReference = 4;
// A chain of moves longer than this is taken for a cycle of forwarding records.
constexpr int kMaxMoves = 16;
// GetObjectInfo answers this when the state it is given is not a KoObjStateWatchList.
constexpr int kWrongStateKind = -2002;

// While this switch is set, references take no links of their own and the responsible flag stays
// unset.
bool linksDisabled() { return kocore::envSwitchSet(kocore::EnvSwitch::onDemandMode); }

KoMgr* managerOf(KoBase* base) { return base != nullptr ? base->GetKoMgr() : nullptr; }

// Looks the object up in the manager without taking a link; a caller that wants to keep it must
// call Remember itself. Null covers a missing base, a missing manager and an object that is not
// found.
KoObject* cachedObject(KoBase* base, const KoRef& ref) {
  KoMgr* mgr = managerOf(base);
  KoObject* object = nullptr;
  if (mgr != nullptr) mgr->FindObject(ref.objId, object);
  return object;
}

// The request to apply: the one given, else the default; null when there is none or it asks for
// nothing.
KoLockSpec* effectiveLock(KoLockSpec* given, KoBase* base) {
  // A null request is looked up through the base, so the base may be null only when a request is
  // given.
  KoLockSpec* lock = given != nullptr ? given : base->GetDefaultLock();
  return lock != nullptr && lock->mode != KoLM_NONE ? lock : nullptr;
}

// Every caller holds the API lock.
KoWatchSpec* effectiveWatch(KoWatchSpec* given, KoBase* base) {
  KoWatchSpec* watch = given != nullptr ? given : base->DefaultWatchUnderLock();
  return watch != nullptr && watch->mode != 0 ? watch : nullptr;
}

bool storedObject(KoObject* object) { return object != nullptr && object->IsAssigned() && object->IsStored(); }

}  // namespace

KoOnDemand::KoOnDemand() = default;

KoOnDemand::KoOnDemand(KoBase* base) {
  KoApiLockScope guard;
  referencedBase = base;
}

KoOnDemand::KoOnDemand(const KoRef& ref, KoBase* base) : ref_(ref) {
  KoApiLockScope guard;
  // A nonzero database number has meaning only in the directory of the base the reference came
  // from, so that base is kept as the referring one and the object's own base is found later. With
  // number 0 the object lies in the given base itself.
  if (ref.database != 0) {
    referringBase = base;
  } else {
    referencedBase = base;
  }
}

KoOnDemand::KoOnDemand(const KoOnDemand& other)
    : KoCallback(other), referringBase(other.referringBase), referencedBase(other.referencedBase), ref_(other.ref_) {
  KoApiLockScope guard;
  // The flag stands for one link per reference, so a copy takes its own link; otherwise two
  // destructors would give back the same one.
  if (other.IsResponsible()) BeResponsible();
}

KoOnDemand::KoOnDemand(KoObject* object, int responsible) {
  KoApiLockScope guard;
  SetReference(object, responsible);
}

KoOnDemand& KoOnDemand::operator=(const KoOnDemand& other) {
  KoApiLockScope guard;
  if (this == &other) return *this;
  // The old link goes back first, because Forget finds the object through the reference and base
  // that the next lines overwrite.
  Forget();
  referringBase = other.referringBase;
  referencedBase = other.referencedBase;
  ref_ = other.ref_;
  if (other.IsResponsible()) BeResponsible();
  return *this;
}

KoOnDemand& KoOnDemand::operator=(KoObject* object) {
  // The result is dropped: an object that is not stored leaves the reference empty, with no error
  // to the caller.
  SetReference(object, 1);
  return *this;
}

KoOnDemand::~KoOnDemand() {
  if (IsResponsible()) Forget();
}

int KoOnDemand::Notify(KoObjectNote* note) { return KoCallback::Notify(note); }

KoClassId KoOnDemand::GetClassId() const { return KoClassId(); }

KoClassId KoOnDemand::GetDescId() const { return GetClassId(); }

KoClassId KoOnDemand::GetCurrentDescId() const { return ref_.classId; }

KoMetaType* KoOnDemand::GetMetaType() {
  KoApiLockScope guard;
  // An unresolved foreign reference has no object base yet, so the referring base is asked for the
  // type instead.
  KoBase* base = objectBase() != nullptr ? objectBase() : referringBase.GetBase();
  return base != nullptr ? ::GetMetaType(base, GetClassId()) : nullptr;
}

// The old reference is cleared before the new object is looked at. Null therefore just empties it
// and returns 0, while an object that is not stored returns KoOD_NO_BASE and leaves it empty as
// well.
int KoOnDemand::SetReference(KoObject* object, int responsible) {
  KoApiLockScope guard;
  Forget();
  ref_ = KoRef();
  referringBase = nullptr;
  referencedBase = nullptr;
  if (object == nullptr) return 0;
  if (!storedObject(object)) return KoOD_NO_BASE;
  ref_ = object->GetRef();
  referencedBase = object->GetBase();
  if (responsible != 0 && !linksDisabled()) {
    object->Remember();
    flags = static_cast<uint16_t>(flags | kResponsible);
  }
  return 0;
}

int KoOnDemand::operator==(const KoOnDemand& other) const { return ref_ == other.ref_; }

int KoOnDemand::operator==(KoObject* object) const { return object != nullptr && ref_ == object->GetRef(); }

// Null answers 0 here as it does in the == above, so for a null object neither operator holds.
int KoOnDemand::operator!=(KoObject* object) const { return object != nullptr && !(ref_ == object->GetRef()); }

void KoOnDemand::SetRef(const KoRef& ref) {
  // Only the reference's own fields change here; Forget locks for the link it gives back.
  if (ref_ == ref && ref_.classId == ref.classId) return;
  Forget();
  ref_ = ref;
}

// Adds a link only where this reference already holds one and the object is still found; otherwise
// the flag is cleared. Unlike BeResponsible, it does not make an unheld reference responsible.
void KoOnDemand::Remember() {
  KoApiLockScope guard;
  if (linksDisabled()) return;
  KoObject* object = IsResponsible() && IsSet() ? cachedObject(objectBase(), ref_) : nullptr;
  if (object != nullptr) {
    object->Remember();
  } else {
    flags = static_cast<uint16_t>(flags & ~kResponsible);
  }
}

// Takes a link on each call without testing the flag, so a reference that may already hold one
// needs Forget first, as operator= does.
void KoOnDemand::BeResponsible() {
  KoApiLockScope guard;
  if (linksDisabled()) return;
  KoObject* object = IsSet() ? cachedObject(objectBase(), ref_) : nullptr;
  if (object != nullptr) {
    object->Remember();
    flags = static_cast<uint16_t>(flags | kResponsible);
  } else {
    flags = static_cast<uint16_t>(flags & ~kResponsible);
  }
}

void KoOnDemand::Forget() {
  // Nothing held, nothing to give back: the common case takes no lock.
  if (!IsResponsible()) return;
  KoApiLockScope guard;
  if (linksDisabled()) return;
  // Read again under the lock, since another thread may have given the link back after the
  // unlocked test above.
  const bool held = IsResponsible();
  // The flag goes before the object's Forget, so that anything this sets off finds no link left to
  // give back here.
  flags = static_cast<uint16_t>(flags & ~kResponsible);
  KoObject* object = held && IsSet() ? cachedObject(objectBase(), ref_) : nullptr;
  if (object != nullptr) object->Forget();
}

// Gives back the link a set took while reading ahead. It has its own flag, apart from the
// responsible one, and unlike Forget it does not consult the switch.
void KoOnDemand::DropReadAheadLink() {
  KoApiLockScope guard;
  const bool held = HasReadAheadLink();
  flags = static_cast<uint16_t>(flags & ~kReadAheadLink);
  KoObject* object = held && IsSet() ? cachedObject(objectBase(), ref_) : nullptr;
  if (object != nullptr) object->Forget();
}

int KoOnDemand::bindForeign(KoBase* found, int status) {
  if (found != nullptr) {
    referencedBase = found;
    return 0;
  }
  if (status == kStatusNoDatabase) return KoOD_NO_DATABASE;
  // This status wipes the object id and database number but keeps the class id, and the call still
  // fails.
  if (status == kStatusDropReference) {
    ref_.objId = KoObjId();
    ref_.database = 0;
  }
  return KoOD_UNRESOLVED;
}

// Turns the database number into an open base through the referring base's directory; without a
// referring base the number cannot be read.
int KoOnDemand::_GetBase() {
  KoBase* referring = referringBase.GetBase();
  if (referring == nullptr) return KoOD_UNRESOLVED;
  int status = 0;
  KoBase* found = referring->GetForeignBase(ref_.database, &status);
  return bindForeign(found, status);
}

int KoOnDemand::OpenForeign(const KoString& server, const KoString& name) {
  KoApiLockScope guard;
  KoBase* referring = referringBase.GetBase();
  if (referring == nullptr) return KoOD_UNRESOLVED;
  int status = 0;
  KoBase* found = referring->GetForeignBase(server, name, &status);
  return bindForeign(found, status);
}

// Makes sure the object's base is bound, opening a foreign one on first use. Once bound, later
// calls return 0 without asking the directory again.
int KoOnDemand::begin() {
  if (!IsSet()) return KoOD_NO_REFERENCE;
  // Each read of a base handle pins its registry entry: the bound base is read once.
  if (objectBase() != nullptr) return 0;
  if (referringBase.GetBase() == nullptr) return KoOD_NO_BASE;
  return _GetBase();
}

// Rebinds the reference after the manager answered KoOD_MOVED. By now ref_ holds the new place,
// numbered in the old base's directory, while numberBefore tells how the reference was numbered
// until then.
int KoOnDemand::FollowMove(int16_t numberBefore) {
  KoBase* old = objectBase();
  if (old == nullptr) return KoOD_MOVED;
  if (numberBefore == 0) {
    // The object left this reference's own base: that base's directory names the new place.
    referringBase = old;
    // Cleared first, so that if the open fails the reference stays unbound and the next begin
    // tries again through the new referring base.
    referencedBase = nullptr;
    return _GetBase();
  }
  // The new number belongs to the old base's directory, not the referring one's, so it is
  // translated by name. Say a reference numbered 3 in A led to B, and B says the object is now in
  // its number 5: the names behind 5 are opened through A, and A's own number for that base
  // replaces 5.
  KoString server;
  KoString name;
  if (old->GetNames(ref_.database, server, name) != 0) return KoOD_MOVED;
  if (KoBase* referring = referringBase.GetBase()) {
    int rc = OpenForeign(server, name);
    if (rc != 0) return rc;
    uint16_t number = 0;
    rc = KoForeignBaseNumber(referring, objectBase(), number);
    if (rc != 0) return rc;
    ref_.database = number;
    return 0;
  }
  // With no referring base left, the old base stands in just for the open and is cleared again
  // whether or not that succeeds. The reference is then bound directly to the new base, with
  // number 0.
  referringBase = old;
  int rc = OpenForeign(server, name);
  referringBase = nullptr;
  if (rc != 0) return rc;
  ref_.database = 0;
  return 0;
}

template <class Call>
int KoOnDemand::withMoves(Call call) {
  int rc = begin();
  if (rc != 0) return rc;
  for (int moves = 0;; ++moves) {
    // Read anew on each turn, because FollowMove binds the reference to another base.
    KoBase* base = objectBase();
    KoMgr* mgr = managerOf(base);
    if (mgr == nullptr) return KoOD_NO_BASE;
    const int16_t number = ref_.database;
    KoRef asked = ref_;
    // The manager called is that of the base holding the object, and seen from there the object is
    // local.
    asked.database = 0;
    rc = call(base, mgr, asked);
    if (rc != KoOD_MOVED) {
      ref_.database = number;
      return rc;
    }
    // The manager rewrote the reference to the new place (numbered in its base's directory).
    ref_ = asked;
    // Moves 0 to 15 are followed; a seventeenth KoOD_MOVED answer, with moves at 16, goes back to
    // the caller.
    rc = moves < kMaxMoves ? FollowMove(number) : KoOD_MOVED;
    if (rc != 0) return rc;
  }
}

int KoOnDemand::Get(KoObject*& obj, KoLockSpec* lock, KoWatchSpec* watch, unsigned short) {
  KoApiLockScope guard;
  obj = nullptr;
  // An object in memory of a bound base, asked for with no lock and no watch, is what following
  // references in memory is: answered from the cache without setting up the general call.
  if (IsSet()) {
    KoBase* base = objectBase();
    KoMgr* mgr = managerOf(base);
    // The manager test must come first: managerOf answers null for a null base, and the two
    // helpers would otherwise read the defaults through that null base.
    if (mgr != nullptr && effectiveLock(lock, base) == nullptr && effectiveWatch(watch, base) == nullptr) {
      if (KoObject* got = mgr->TakeCached(ref_.objId)) {
        ref_.objId.B = got->GetObjId().B;
        obj = got;
        return 0;
      }
    }
  }
  return withMoves([&](KoBase* base, KoMgr* mgr, KoRef& asked) {
    KoLockSpec* l = effectiveLock(lock, base);
    KoWatchSpec* w = effectiveWatch(watch, base);
    KoObject* got = nullptr;
    int rc = mgr->Get(got, asked, base, l, nullptr);
    if (rc != 0) return rc;
    // Watched through the object, so that the registry entry is the one Unget removes.
    if (w != nullptr) {
      rc = got->Watch(w);
      if (rc < 0) {
        // A failed watch undoes the lock and the link the load gave, so the caller gets a null
        // object and owes nothing.
        if (l != nullptr) mgr->Unlock(asked, l);
        got->Forget();
        return rc;
      }
    }
    ref_.objId.B = got->GetObjId().B;
    obj = got;
    return 0;
  });
}

int KoOnDemand::Unget(KoObject* obj, KoLockSpec* lock, KoWatchSpec* watch) {
  KoApiLockScope guard;
  if (!IsSet()) return KoOD_NO_REFERENCE;
  KoBase* base = objectBase();
  if (base == nullptr) {
    // A reference with neither base can still be released: it adopts the base of the object being
    // given back.
    if (referringBase.GetBase() == nullptr) {
      if (!storedObject(obj)) return KoOD_NO_BASE;
      referencedBase = obj->GetBase();
      base = objectBase();
    }
    if (base == nullptr) {
      int rc = _GetBase();
      if (rc != 0) return rc;
      base = objectBase();
    }
  }
  KoMgr* mgr = managerOf(base);
  if (mgr == nullptr) return KoOD_NO_BASE;
  int rc = 0;
  if (KoLockSpec* l = effectiveLock(lock, base)) {
    KoRef asked = ref_;
    asked.database = 0;
    rc = mgr->Unlock(asked, l);
  }
  KoWatchSpec* w = effectiveWatch(watch, base);
  if (rc == 0 && w != nullptr && obj != nullptr) rc = obj->UnsetWatch(w);
  // On a failed unlock or unwatch the object's link is not given back, so the caller still holds
  // it.
  if (rc < 0) return rc;
  return obj != nullptr ? obj->Forget() : 0;
}

int KoOnDemand::Delete(KoDepthMode depth) {
  KoApiLockScope guard;
  return withMoves([&](KoBase* base, KoMgr* mgr, KoRef& asked) { return mgr->Delete(asked, depth, base); });
}

// Lock and Unlock share this path through the member pointer. Where Get treats a missing default
// as no lock, here it is the error KoOD_NO_DEFAULT; an explicit KoLM_NONE succeeds without calling
// the manager.
int KoOnDemand::lockCall(KoLockSpec* lock, int (KoMgr::*call)(const KoRef&, KoLockSpec*)) {
  KoApiLockScope guard;
  return withMoves([&](KoBase* base, KoMgr* mgr, KoRef& asked) {
    KoLockSpec* l = lock != nullptr ? lock : base->GetDefaultLock();
    if (l == nullptr) return KoOD_NO_DEFAULT;
    return l->mode == KoLM_NONE ? 0 : (mgr->*call)(asked, l);
  });
}

int KoOnDemand::watchCall(KoWatchSpec* watch, bool set) {
  KoApiLockScope guard;
  return withMoves([&](KoBase* base, KoMgr* mgr, KoRef& asked) {
    KoWatchSpec* w = watch != nullptr ? watch : base->DefaultWatchUnderLock();
    if (w == nullptr) return KoOD_NO_DEFAULT;
    if (w->mode == 0) return 0;
    // The watch is registered for this reference as the callback, whereas Get registers its watch
    // through the loaded object.
    return set ? WatchForCallback(*this, *mgr, asked, *w) : UnsetWatchForCallback(*this, *mgr, asked, *w);
  });
}

int KoOnDemand::Lock(KoLockSpec* lock) { return lockCall(lock, &KoMgr::Lock); }

int KoOnDemand::Unlock(KoLockSpec* lock) { return lockCall(lock, &KoMgr::Unlock); }

int KoOnDemand::Watch(KoWatchSpec* watch) { return watchCall(watch, true); }

int KoOnDemand::UnsetWatch(KoWatchSpec* watch) { return watchCall(watch, false); }

int KoOnDemand::GetObjectInfo(KoObjectState& state) {
  KoApiLockScope guard;
  if (objectBase() == nullptr && referringBase.GetBase() == nullptr) return KoOD_NO_BASE;
  if (objectBase() == nullptr) {
    int rc = _GetBase();
    if (rc != 0) return rc;
  }
  KoDbManager* manager = objectBase()->GetDbManager();
  if (manager == nullptr) return KoOD_NO_BASE;
  auto* answer = dynamic_cast<KoObjStateWatchList*>(&state);
  if (answer == nullptr) return kWrongStateKind;
  KoRef asked = ref_;
  asked.database = 0;
  return manager->GetObjectInfo(asked, answer);
}

unsigned short KoOnDemand::IsInMemory() {
  KoApiLockScope guard;
  // This may open a foreign database, though it does not load the object. A failure here answers
  // 0, the same as an object that is not in memory.
  if (begin() != 0) return 0;
  return cachedObject(objectBase(), ref_) != nullptr ? 1 : 0;
}

KoString KoOnDemand::GetServerName() {
  KoApiLockScope guard;
  // An unresolved foreign reference is not opened for this; it answers an empty string.
  KoBase* base = objectBase();
  return base != nullptr ? base->GetServerName() : KoString();
}

KoString KoOnDemand::GetDatabaseName() {
  KoApiLockScope guard;
  KoBase* base = objectBase();
  return base != nullptr ? base->GetNameAsOpened() : KoString();
}

int KoOnDemand::CheckOut(KoWorkspace* workspace, KoDepthMode depth, unsigned short lockMode) {
  KoApiLockScope guard;
  // A workspace's check-out bracket is what runs the check-out; without one nothing may be copied.
  if (workspace == nullptr) return KoOD_NO_CHECKOUT;
  // Explicit requests are passed because null would bring in the base's default lock and watch.
  // Unget receives the same two, so it releases just what Get took.
  KoLockSpec none;
  KoWatchSpec unwatched;
  KoObject* object = nullptr;
  int rc = Get(object, &none, &unwatched, 0);
  if (rc != 0) return rc;
  rc = object->CheckOut(workspace, depth, lockMode);
  Unget(object, &none, &unwatched);
  return rc;
}

int KoOnDemand::CheckIn(KoDepthMode depth) {
  KoApiLockScope guard;
  KoObject* object = nullptr;
  // Null requests apply the base's defaults, and the Unget below passes null too so that the same
  // defaults are released. Its result is dropped in favour of the check-in's.
  int rc = Get(object, nullptr, nullptr, 0);
  if (rc != 0) return rc;
  rc = object->CheckIn(depth);
  Unget(object, nullptr, nullptr);
  return rc;
}

int KoOnDemand::UpdateSource(KoDepthMode depth, unsigned short lockMode) {
  KoApiLockScope guard;
  KoObject* object = nullptr;
  int rc = Get(object, nullptr, nullptr, 0);
  if (rc != 0) return rc;
  rc = object->UpdateSource(depth, lockMode);
  Unget(object, nullptr, nullptr);
  return rc;
}
