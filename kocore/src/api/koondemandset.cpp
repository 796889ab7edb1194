// KoOnDemandSet: lazy references as set elements, read ahead in windows.
#include "kocore/koondemandset.h"

#include <algorithm>
#include <cassert>
#include <typeinfo>
#include <vector>

#include "api/kobase.h"
#include "api/kobasedir.h"
#include "base/envswitch.h"
#include "kocore/kobase.h"
#include "kocore/kocritsect.h"
#include "kocore/kolockwatch.h"
#include "kocore/koobject.h"
#include "kocore/koroot.h"
#include "kocore/koset.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"

namespace {

constexpr uint16_t kDeferFlags = 7;   // the deferred synchronisation a window's release runs under
constexpr int16_t kDeferHold = 3;
constexpr int kBadArgument = -2002;

bool linksDisabled() { return kocore::envSwitchSet(kocore::EnvSwitch::onDemandMode); }

// The store's Seek for a caller holding the API lock: a plain list's without another turn of it.
int seekHeld(KoSet& store, int32_t pos, KoSeekMode mode) {
  if (typeid(store) == typeid(KoLSet)) return static_cast<KoLSet&>(store).SeekHeld(pos, mode);
  return store.Seek(pos, mode);
}

}  // namespace

KoOnDemandSet::KoOnDemandSet(KoSetType type, KoBase* base, int size)
    : KoObjectSet(KoAM_REFERENCE, type, base, size, sizeof(KoOnDemandImage)) {}

KoOnDemandSet::~KoOnDemandSet() {
  KoCritSectGuard guard(koApiLock);
  Clear();
}

int KoOnDemandSet::deferSync(int16_t delta) {
  KoBase* base = GetBase();
  KoDbManager* mgr = base != nullptr ? base->GetDbManager() : nullptr;
  return mgr != nullptr ? mgr->DeferSync(kDeferFlags, delta) : 0;
}

int KoOnDemandSet::toImage(const KoOnDemand& ref, KoOnDemandImage& image) {
  KoBase* base = GetBase();
  image = KoOnDemandImage();
  image.ref = ref.GetRef();
  KoBase* objectBase = ref.referencedBase.GetBase();
  KoBase* referring = ref.referringBase.GetBase();
  if (objectBase == base || (objectBase == nullptr && referring == nullptr)) {
    image.ref.database = 0;
    return 0;
  }
  if (objectBase != nullptr) {
    return KoForeignBaseNumber(base, objectBase, image.ref.database) == 0 ? 0 : KoSET_FOREIGN;
  }
  // An unresolved foreign reference of another base: renumbered through this base's directory.
  if (referring == base) return 0;
  KoString server;
  KoString name;
  int rc = referring->GetNames(ref.GetRef().database, server, name);
  if (rc != 0) return KoSET_FOREIGN;
  int16_t id = 0;
  rc = base->GetBaseDirectory()->GetId(server, name, id, base);
  image.ref.database = id;
  return rc;
}

void KoOnDemandSet::fromImage(const KoOnDemandImage& image, KoOnDemand& ref) {
  ref.Forget();
  ref.SetRef(image.ref);
  KoBase* base = GetBase();
  KoBase* const referenced = image.ref.database == 0 ? base : nullptr;
  KoBase* const referring = image.ref.database == 0 ? nullptr : base;
  // A reference read out again and again (a walk over the set) names the same bases each time:
  // a handle that reads its base already stays bound (binding searches the base registry), and
  // one that reads null stays so, as an entry let go of never reads a base again.
  if (ref.referencedBase.GetBaseUnderLock() != referenced) ref.referencedBase = referenced;
  if (ref.referringBase.GetBaseUnderLock() != referring) ref.referringBase = referring;
}

KoObject* KoOnDemandSet::cachedOf(const KoOnDemandImage& image) {
  KoBase* base = GetBase();
  if (base == nullptr) return nullptr;
  KoBase* holder = base;
  if (image.ref.database != 0) {
    KoString server;
    KoString name;
    KoRoot* root = KoBase::KOLU();
    holder = nullptr;
    if (root == nullptr || base->GetNames(image.ref.database, server, name) != 0 ||
        root->IsOpen(server, name, &holder) == 0) {
      return nullptr;
    }
  }
  KoMgr* mgr = holder != nullptr ? holder->GetKoMgr() : nullptr;
  KoObject* object = nullptr;
  if (mgr != nullptr) mgr->FindObject(image.ref.objId, object);
  return object;
}

void KoOnDemandSet::takeLink(KoOnDemand& ref) {
  // What ref.BeResponsible() does, without another turn of the API lock this call holds.
  assert(koApiLock.HeldByThisThread());
  if (linksDisabled()) return;
  KoBase* holder = ref.IsSet() ? ref.referencedBase.GetBaseUnderLock() : nullptr;
  KoMgr* mgr = holder != nullptr ? holder->GetKoMgr() : nullptr;
  KoObject* object = nullptr;
  if (mgr != nullptr) mgr->FindObject(ref.GetRef().objId, object);
  if (object != nullptr) {
    object->Remember();
    ref.flags = static_cast<uint16_t>(ref.flags | KoOnDemand::kResponsible);
  } else {
    ref.flags = static_cast<uint16_t>(ref.flags & ~KoOnDemand::kResponsible);
  }
}

void KoOnDemandSet::dropLinks(KoOnDemandImage& image) {
  const uint16_t held = image.flags & (KoOnDemand::kResponsible | KoOnDemand::kReadAheadLink);
  image.flags = static_cast<uint16_t>(image.flags & ~held);
  if (held == 0) return;
  giveBack(held, cachedOf(image));
}

void KoOnDemandSet::giveBack(uint16_t held, KoObject* object) {
  if (object == nullptr) return;
  // The read-ahead link first: the element's own link may be the object's last.
  if ((held & KoOnDemand::kReadAheadLink) != 0 && object->Forget() == 0) return;
  if ((held & KoOnDemand::kResponsible) != 0 && !linksDisabled()) object->Forget();
}

void KoOnDemandSet::releaseWindow(int32_t from, int32_t to, uint32_t limit) {
  KoSet* store = GetStore();
  uint32_t released = 0;
  for (int32_t p = to; p-- > from && released < limit;) {
    KoOnDemandImage image;
    if (store->Seek(p, KoSM_START) != 0 || store->baseGet(&image) != 0) continue;
    if ((image.flags & KoOnDemand::kReadAheadLink) == 0) continue;
    image.flags = static_cast<uint16_t>(image.flags & ~KoOnDemand::kReadAheadLink);
    if (KoObject* object = cachedOf(image)) object->Forget();
    store->basePut(&image);
    ++released;
  }
}

int KoOnDemandSet::loadWindow(int32_t d, KoLockSpec* lock, KoWatchSpec* watch, KoObject*& current) {
  KoSet* store = GetStore();
  KoBase* base = GetBase();
  current = nullptr;
  const uint32_t count = store->GetNum();
  const uint32_t after = count - static_cast<uint32_t>(d) - 1;
  const int32_t t = static_cast<int32_t>(std::min<uint32_t>(readAhead_, after));
  const int32_t newEnd = d + t + 1;
  int32_t needed = t;
  if (windowStart_ >= 0 && windowLength_ > 0) {
    const int32_t oldStart = windowStart_;
    const int32_t oldEnd = windowStart_ + windowLength_;
    deferSync(kDeferHold);
    // Reading backwards into the front of the old window keeps the overlap's links.
    if (oldStart > d && oldStart <= newEnd && oldEnd >= newEnd) {
      releaseWindow(newEnd, oldEnd, UINT32_MAX);
      needed = oldStart - d - 1;
    } else {
      releaseWindow(oldStart, oldEnd, UINT32_MAX);
    }
    deferSync(-kDeferHold);
  }
  windowStart_ = d + 1;
  std::vector<KoRef> refs;
  std::vector<int32_t> positions;
  for (int32_t i = 0; i <= needed; ++i) {
    KoOnDemandImage image;
    if (store->Seek(d + i, KoSM_START) != 0 || store->baseGet(&image) != 0) break;
    // Only references into this base share its object manager's array load.
    if (image.ref.database != 0 || !((image.ref.objId.L != 0 || image.ref.objId.H != 0) &&
                                     image.ref.classId.classNumber != 0)) {
      continue;
    }
    if (i > 0) {
      image.flags = static_cast<uint16_t>(image.flags | KoOnDemand::kReadAheadLink);
      store->basePut(&image);
    }
    refs.push_back(image.ref);
    positions.push_back(d + i);
  }
  windowLength_ = static_cast<uint16_t>(t);
  std::vector<KoObject*> loaded(refs.size(), nullptr);
  KoMgr* mgr = base->GetKoMgr();
  int rc = mgr == nullptr ? KoSET_NO_BASE
                          : (refs.empty() ? 0
                                          : mgr->GetArray(base, static_cast<int32_t>(refs.size()), refs.data(),
                                                          loaded.data(), lock, watch, watch));
  // An element whose object the batch did not load holds no read-ahead link.
  for (size_t k = 0; k < refs.size(); ++k) {
    if (positions[k] == d) {
      current = loaded[k];
      continue;
    }
    if (loaded[k] != nullptr) continue;
    KoOnDemandImage image;
    if (store->Seek(positions[k], KoSM_START) != 0 || store->baseGet(&image) != 0) continue;
    image.flags = static_cast<uint16_t>(image.flags & ~KoOnDemand::kReadAheadLink);
    store->basePut(&image);
  }
  store->Seek(d, KoSM_START);
  return rc;
}

int KoOnDemandSet::baseGet(KoObject** out, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  KoSet* store = GetStore();
  if (store == nullptr) return KoSET_NO_STORE;
  KoBase* base = GetBase();
  if (base == nullptr) return KoSET_NO_BASE;
  if (pos == 0 && mode == KoSM_CURRENT) {
    const int32_t at = store->GetCurrentPos();
    if (at < 0 || static_cast<uint32_t>(at) >= store->GetNum()) return KoSET_END;
  } else if (int rc = store->Seek(pos, mode); rc != 0) {
    return rc;
  }
  KoLockSpec* l = EffectiveLock(lock);
  KoWatchSpec* w = EffectiveWatch(watch);
  const int32_t d = store->GetCurrentPos();
  KoObject* batchLink = nullptr;
  bool batched = false;
  if (readAhead_ != 0 && !inWindow(d)) {
    batched = true;
    int rc = loadWindow(d, l, w, batchLink);
    if (rc < 0) {
      if (batchLink != nullptr) batchLink->Forget();
      return rc;
    }
    // The batch applied the requests to every object it loaded.
    if (batchLink != nullptr) l = nullptr, w = nullptr;
  }
  KoOnDemandImage image;
  int rc = store->baseGet(&image);
  if (rc != 0) {
    if (batchLink != nullptr) batchLink->Forget();
    return rc;
  }
  KoOnDemand element;
  fromImage(image, element);
  KoLockSpec noLock;
  KoWatchSpec noWatch;
  rc = element.Get(*out, l != nullptr ? l : &noLock, w != nullptr ? w : &noWatch, 1);
  if (batched && batchLink != nullptr) batchLink->Forget();
  if (rc != 0) return rc;
  // A reference completed by the load (its block id, or a new place) is written back.
  const KoRef& now = element.GetRef();
  if (!(now == image.ref) || (image.ref.objId.B <= 1 && now.objId.B > 1)) {
    KoOnDemandImage updated;
    if (toImage(element, updated) == 0) {
      updated.flags = image.flags;
      store->basePut(&updated);
    }
  }
  return 0;
}

int KoOnDemandSet::odGet(KoOnDemand& ref, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  KoSet* store = GetStore();
  if (store == nullptr) return KoSET_NO_STORE;
  if (GetBase() == nullptr) return KoSET_NO_BASE;
  if (pos == 0 && mode == KoSM_CURRENT) {
    const int32_t at = store->GetCurrentPos();
    if (at < 0 || static_cast<uint32_t>(at) >= store->GetNum()) return KoSET_END;
  } else if (int rc = seekHeld(*store, pos, mode); rc != 0) {
    return rc;
  }
  ref.Forget();
  KoOnDemandImage image;
  int rc = 0;
  if (const auto* held = static_cast<const KoOnDemandImage*>(store->ImageHeld(uint32_t(store->GetCurrentPos())))) {
    image = *held;
  } else if ((rc = store->baseGet(&image)) != 0) {
    return rc;
  }
  fromImage(image, ref);
  takeLink(ref);
  KoLockSpec* l = EffectiveLock(lock);
  if (l != nullptr && (rc = ref.Lock(l)) < 0) return rc;
  KoWatchSpec* w = EffectiveWatch(watch);
  if (w != nullptr && (rc = ref.Watch(w)) < 0) {
    // A reference handed out unwatched must not stay locked either.
    if (l != nullptr) ref.Unlock(l);
    return rc;
  }
  return 0;
}

int KoOnDemandSet::Unget(KoOnDemand& ref, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  int rc = 0;
  if (KoLockSpec* l = EffectiveLock(lock)) rc = ref.Unlock(l);
  if (rc >= 0) {
    if (KoWatchSpec* w = EffectiveWatch(watch)) rc = ref.UnsetWatch(w);
  }
  ref.Forget();
  return rc < 0 ? rc : 0;
}

int KoOnDemandSet::Unget(KoObject* object, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  if (object == nullptr) return KoSET_NULL_ELEMENT;
  if (!object->IsAssigned() || !object->HasObjId()) return KoSET_NO_BASE;
  KoOnDemand temporary(object->GetRef(), object->GetBase());
  temporary.BeResponsible();
  const bool ownLink = temporary.IsResponsible() != 0;
  KoLockSpec noLock;
  KoWatchSpec noWatch;
  KoLockSpec* l = EffectiveLock(lock);
  KoWatchSpec* w = EffectiveWatch(watch);
  int rc = temporary.Unget(object, l != nullptr ? l : &noLock, w != nullptr ? w : &noWatch);
  // The temporary's own link goes with it.
  if (rc > 0 && ownLink) --rc;
  return rc;
}

int KoOnDemandSet::addReference(KoOnDemand& ref, bool insert) {
  KoSet* store = GetStore();
  if (store == nullptr) return KoSET_NO_STORE;
  if (GetBase() == nullptr) return KoSET_NO_BASE;
  if (!ref.IsSet()) return KoSET_NULL_ELEMENT;
  int rc = CheckClass(ref.GetRef().classId.classNumber);
  if (rc != 0) return rc;
  KoOnDemandImage image;
  rc = toImage(ref, image);
  if (rc != 0) return rc;
  if (lockWord_ != 0 || watchWord_ != 0) {
    rc = TakeSetRequests(image.ref);
    if (rc < 0) return rc;
  }
  KoObject* object = ref.IsResponsible() ? cachedOf(image) : nullptr;
  const int32_t at = store->GetCurrentPos();
  const bool grows = insert && inWindow(at);
  if (grows && object != nullptr) {
    object->Remember();
    image.flags = static_cast<uint16_t>(image.flags | KoOnDemand::kReadAheadLink);
  }
  if (object != nullptr && !linksDisabled()) {
    object->Remember();
    image.flags = static_cast<uint16_t>(image.flags | KoOnDemand::kResponsible);
  }
  rc = insert ? store->baseInsert(&image) : store->baseAppend(&image);
  if (rc != 0) {
    dropLinks(image);
    if (lockWord_ != 0 || watchWord_ != 0) DropSetRequests(image.ref);
    return rc;
  }
  if (grows) {
    ++windowLength_;
  } else if (insert && windowStart_ >= 0 && at < windowStart_) {
    // An element before the window moves the window with the elements it covers.
    ++windowStart_;
  }
  return 0;
}

int KoOnDemandSet::checkFound(const KoRef& ref) {
  if (GetStore() == nullptr) return KoSET_NO_STORE;
  if (GetBase() == nullptr) return KoSET_NO_BASE;
  if ((ref.objId.L == 0 && ref.objId.H == 0) || ref.classId.classNumber == 0) return KoSET_NULL_ELEMENT;
  return CheckClass(ref.classId.classNumber);
}

int KoOnDemandSet::appendFound(const KoRef& ref) {
  int rc = checkFound(ref);
  if (rc != 0) return rc;
  KoOnDemandImage image;
  image.ref = ref;
  if (lockWord_ != 0 || watchWord_ != 0) {
    rc = TakeSetRequests(image.ref);
    if (rc < 0) return rc;
  }
  rc = GetStore()->baseAppend(&image);
  if (rc != 0 && (lockWord_ != 0 || watchWord_ != 0)) DropSetRequests(image.ref);
  return rc;
}

int KoOnDemandSet::addObject(KoObject* object, int keep, bool insert) {
  if (object == nullptr || !object->IsAssigned() || !object->HasObjId()) return KoSET_NO_BASE;
  KoOnDemand temporary(object->GetRef(), object->GetBase());
  if (keep != 0) temporary.BeResponsible();
  return addReference(temporary, insert);
}

int KoOnDemandSet::Insert(KoOnDemand& ref) {
  KoCritSectGuard guard(koApiLock);
  return addReference(ref, true);
}

int KoOnDemandSet::Append(KoOnDemand& ref) {
  KoCritSectGuard guard(koApiLock);
  return addReference(ref, false);
}

int KoOnDemandSet::Insert(KoObject* object, int keep) {
  KoCritSectGuard guard(koApiLock);
  return addObject(object, keep, true);
}

int KoOnDemandSet::Append(KoObject* object, int keep) {
  KoCritSectGuard guard(koApiLock);
  return addObject(object, keep, false);
}

int KoOnDemandSet::Put(KoOnDemand& ref) {
  KoCritSectGuard guard(koApiLock);
  int rc = CheckClass(ref.GetRef().classId.classNumber);
  if (rc != 0) return rc;
  rc = Delete();
  return rc != 0 ? rc : Insert(ref);
}

int KoOnDemandSet::Put(KoObject* object, int keep) {
  KoCritSectGuard guard(koApiLock);
  if (object == nullptr || !object->IsAssigned() || !object->HasObjId()) return KoSET_NO_BASE;
  KoOnDemand temporary(object->GetRef(), object->GetBase());
  if (keep != 0) temporary.BeResponsible();
  return Put(temporary);
}

int KoOnDemandSet::Delete() {
  KoCritSectGuard guard(koApiLock);
  KoSet* store = GetStore();
  if (store == nullptr) return KoSET_NO_STORE;
  KoOnDemandImage image;
  int rc = store->baseGet(&image);
  if (rc != 0) return rc;
  if (lockWord_ != 0 || watchWord_ != 0) {
    rc = DropSetRequests(image.ref);
    if (rc < 0) return rc;
  }
  const int32_t at = store->GetCurrentPos();
  rc = store->Delete();
  if (rc != 0) return rc;
  // Any element inside the window shortens it, flagged or not, so that it still covers what it did.
  if (inWindow(at)) {
    --windowLength_;
  } else if (windowStart_ >= 0 && at < windowStart_) {
    --windowStart_;
  }
  dropLinks(image);
  return 0;
}

int KoOnDemandSet::Clear() {
  KoCritSectGuard guard(koApiLock);
  KoSet* store = GetStore();
  if (store == nullptr) return KoSET_NO_STORE;
  deferSync(kDeferHold);
  for (uint32_t i = 0; i < store->GetNum(); ++i) {
    const bool requests = lockWord_ != 0 || watchWord_ != 0;
    // An element that holds no link is left as it is: most results were never read. Its image
    // is read in place; the others are read and written back through the position.
    const auto* held = static_cast<const KoOnDemandImage*>(store->ImageHeld(i));
    if (held != nullptr && !requests && (held->flags & (KoOnDemand::kResponsible | KoOnDemand::kReadAheadLink)) == 0)
      continue;
    KoOnDemandImage image;
    if (store->Seek(static_cast<int32_t>(i), KoSM_START) != 0 || store->baseGet(&image) != 0) continue;
    if (requests) DropSetRequests(image.ref);
    if (!requests && (image.flags & (KoOnDemand::kResponsible | KoOnDemand::kReadAheadLink)) == 0) continue;
    dropLinks(image);
    store->basePut(&image);
  }
  deferSync(-kDeferHold);
  windowStart_ = -1;
  windowLength_ = 0;
  return store->Clear();
}

int KoOnDemandSet::Forget() {
  KoCritSectGuard guard(koApiLock);
  KoSet* store = GetStore();
  if (store == nullptr) return 0;
  KoOnDemandImage image;
  int rc = store->baseGet(&image);
  if (rc != 0) return rc;
  if ((image.flags & KoOnDemand::kResponsible) == 0) return 0;
  image.flags = static_cast<uint16_t>(image.flags & ~KoOnDemand::kResponsible);
  if (!linksDisabled()) {
    if (KoObject* object = cachedOf(image)) object->Forget();
  }
  return store->basePut(&image);
}

int KoOnDemandSet::Rebind(KoBase* base, const KoOnDemand* refs, uint32_t n) {
  KoCritSectGuard guard(koApiLock);
  KoSet* store = GetStore();
  if (store == nullptr) return KoSET_NO_STORE;
  if (base == nullptr) return KoSET_NO_BASE;
  if (n != store->GetNum() || (n != 0 && refs == nullptr)) return kBadArgument;
  // The objects the elements hold links on that are still found as the old base numbers them.
  std::vector<KoObject*> held(n, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    KoOnDemandImage image;
    if (store->Seek(int32_t(i), KoSM_START) != 0 || store->baseGet(&image) != 0) return KoSET_END;
    if ((image.flags & (KoOnDemand::kResponsible | KoOnDemand::kReadAheadLink)) != 0) held[i] = cachedOf(image);
  }
  KoBase* const before = GetBase();
  KoObjectSet::Assign(base);
  const bool requests = lockWord_ != 0 || watchWord_ != 0;
  int rc = 0;
  for (uint32_t i = 0; rc == 0 && i < n; ++i) {
    KoOnDemandImage image;
    KoOnDemandImage renamed;
    rc = store->Seek(int32_t(i), KoSM_START);
    if (rc == 0) rc = store->baseGet(&image);
    if (rc == 0) rc = toImage(refs[i], renamed);
    if (rc != 0) break;
    // The whole-set locks and watches follow the element to the object it names now; one the
    // new object refuses leaves the element as it was, with its requests.
    const bool moved = before != base || !(renamed.ref.objId == image.ref.objId);
    if (requests && moved) {
      rc = TakeSetRequests(renamed.ref);
      if (rc < 0) {
        DropSetRequests(renamed.ref);
        break;
      }
      // Given back as the old base numbers the object; a base closed since holds nothing.
      KoObjectSet::Assign(before);
      if (before != nullptr) DropSetRequests(image.ref);
      KoObjectSet::Assign(base);
    }
    renamed.flags = image.flags;
    const uint16_t links = image.flags & (KoOnDemand::kResponsible | KoOnDemand::kReadAheadLink);
    // An object found under the old name stayed where it was (its copy is what the element names
    // now); one that moved with the transfer is found under the new name only and keeps its links.
    if (links != 0 && held[i] != nullptr && cachedOf(renamed) != held[i]) {
      giveBack(links, held[i]);
      renamed.flags = static_cast<uint16_t>(renamed.flags & ~links);
    }
    rc = store->basePut(&renamed);
  }
  return rc;
}

int KoOnDemandSet::SetReadAhead(uint16_t count) {
  KoCritSectGuard guard(koApiLock);
  if (GetBase() == nullptr) return KoSET_NO_BASE;
  KoSet* store = GetStore();
  if (store != nullptr && windowStart_ >= 0 && count < readAhead_) {
    const int32_t back = store->GetCurrentPos();
    const uint32_t covered = std::min<uint32_t>(windowLength_, readAhead_);
    if (covered > count) {
      deferSync(kDeferHold);
      // From the first element past the shorter window to the end of the old one.
      releaseWindow(windowStart_ + count, windowStart_ + windowLength_, covered - count);
      deferSync(-kDeferHold);
    }
    store->Seek(back, KoSM_START);
    windowLength_ = std::min<uint16_t>(windowLength_, count);
    if (windowLength_ == 0) windowStart_ = -1;
  }
  readAhead_ = count;
  return 0;
}

int KoOnDemandSet::walkLock(KoLockSpec& spec, bool lock) {
  KoSet* store = GetStore();
  std::vector<int32_t> done;  // the elements changed so far, for the rollback
  int rc = store->Seek(0, KoSM_START);
  for (; rc == 0; rc = store->Seek(1, KoSM_CURRENT)) {
    KoOnDemandImage image;
    if (store->baseGet(&image) != 0) continue;
    KoOnDemand element;
    fromImage(image, element);
    if (!element.IsSet()) continue;
    int answer = lock ? element.Lock(&spec) : element.Unlock(&spec);
    // An element unlocked on its own is passed over, as the pointer sets do.
    if (!lock && answer == KoSET_NOT_LOCKED) continue;
    if (answer < 0) {
      for (size_t i = done.size(); i-- > 0;) {
        if (store->Seek(done[i], KoSM_START) != 0 || store->baseGet(&image) != 0) continue;
        fromImage(image, element);
        if (lock) {
          element.Unlock(&spec);
        } else {
          element.Lock(&spec);
        }
      }
      return answer;
    }
    done.push_back(store->GetCurrentPos());
  }
  return rc == KoSET_END ? 0 : rc;
}

int KoOnDemandSet::wholeSetLock(KoLockSpec* lock, bool take) {
  KoCritSectGuard guard(koApiLock);
  if (GetBase() == nullptr) return KoSET_NO_BASE;
  KoLockSpec* spec = lock != nullptr ? lock : GetDefaultLock();
  if (spec == nullptr) return KoSET_NO_SPEC;
  if (spec->mode == KoLM_NONE) return 0;
  // Taking: an identical request already on the set is refused (-2048) by the encoding.
  uint32_t word = take ? lockWord_ : 0;
  int rc = spec->Encode(word);
  if (rc < 0) return rc;
  const uint32_t bits = take ? (word & ~lockWord_) : word;
  // Only what the set holds can be given back.
  if (!take && (lockWord_ & bits) != bits) return KoSET_NOT_LOCKED;
  if (GetStore() != nullptr) {
    KoLockSpec request = *spec;
    rc = walkLock(request, take);
    if (rc < 0) return rc;
  }
  lockWord_ = take ? (lockWord_ | bits) : (lockWord_ & ~bits);
  return 0;
}

int KoOnDemandSet::Lock(KoLockSpec* lock) { return wholeSetLock(lock, true); }

int KoOnDemandSet::Unlock(KoLockSpec* lock) { return wholeSetLock(lock, false); }

