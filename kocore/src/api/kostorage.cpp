#include "kocore/kostorage.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "kocore/kobase.h"
#include "kocore/kocritsect.h"
#include "kocore/kolockwatch.h"
#include "kocore/koondemand.h"
#include "object/komgr.h"
#include "tx/kotransaction.h"

namespace {

constexpr int kIllegalParameter = -2002;   // "a parameter has an illegal value"
constexpr int kNotAssigned = -2012;
constexpr int kNoTransactionMgr = -2093;
constexpr int kWrongClass = -2037;
constexpr int kNoObject = -2023;
constexpr int kEnd = -2005;
constexpr uint16_t kInitialReadAhead = 10;
constexpr uint16_t kClusterClass = 98;
constexpr uint64_t kAddressLimit = UINT32_MAX;  // offsets and sizes are 32-bit

// Constant-initialised: no start-up code runs for it.
uint16_t gReadAhead = kInitialReadAhead;

}  // namespace

// ---- KoCluster ----

int KoCluster::Store(KoDepthMode depth) {
  KoCritSectGuard guard(koApiLock);
  if ((flags & kChanged) == 0) return 0;
  flags &= static_cast<uint16_t>(~kChanged);
  int rc = KoObject::Store(depth);
  if (rc < 0) flags |= kChanged;
  return rc;
}

// ---- KoClusterCache ----

KoClusterCache::KoClusterCache() : slots_(kSlots, nullptr) {}

KoClusterCache::~KoClusterCache() { DropAll(); }

void KoClusterCache::Put(KoCluster* cluster, unsigned index) {
  if (cluster == nullptr || index >= slots_.size()) return;
  if (slots_[index] != nullptr && slots_[index] != cluster) Drop(index);
  if (slots_[index] == nullptr) {
    cluster->Remember();
    slots_[index] = cluster;
  }
}

KoCluster* KoClusterCache::Get(unsigned index) {
  if (index >= slots_.size() || slots_[index] == nullptr) return nullptr;
  slots_[index]->Remember();
  return slots_[index];
}

void KoClusterCache::Drop(unsigned index) {
  if (index >= slots_.size() || slots_[index] == nullptr) return;
  KoCluster* cluster = slots_[index];
  slots_[index] = nullptr;
  cluster->Forget();
}

void KoClusterCache::Clear(unsigned index) {
  if (index < slots_.size()) slots_[index] = nullptr;
}

void KoClusterCache::DropAll() {
  for (unsigned i = 0; i < slots_.size(); ++i) Drop(i);
}

// ---- KoStorage ----

uint16_t& KoStorage::ReadAhead() { return gReadAhead; }

KoStorage::KoStorage() : flags(IS_DIRTY), pCache(new KoClusterCache()) {}

KoStorage::KoStorage(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple)
    : KoObject(base, id, tuple), pCache(new KoClusterCache()) {}

KoStorage::~KoStorage() {
  Flush();
  // Without a base nothing could be stored: the waiting clusters are let go.
  for (KoCluster* c : queued_) c->Forget();
  queued_.clear();
  dropAhead();
  delete pCache;
  pCache = nullptr;
}

KoOnDemand* KoStorage::element(uint32_t k) {
  void* at = nullptr;
  return cluster.GetAt(k, at) == 0 ? static_cast<KoOnDemand*>(at) : nullptr;
}

int KoStorage::loadCluster(uint32_t k, KoCluster*& out) {
  out = pCache->Get(k);
  if (out != nullptr) return 0;
  if (k >= aheadFirst_ && k - aheadFirst_ < ahead_.size()) {
    out = ahead_[k - aheadFirst_];
    out->Remember();
    return 0;
  }
  KoBase* base = GetBase();
  KoMgr* mgr = base != nullptr ? base->GetKoMgr() : nullptr;
  if (mgr == nullptr) return kNotAssigned;
  // The cluster and up to readAhead_ following ones in one step; the window keeps them linked
  // until the read moves past it, so that a run of small reads loads each cluster once instead
  // of once per read. Each is asked for on its own: the array load would have the bucket load
  // every later cluster once more per earlier one and throw it away.
  const uint32_t count = cluster.Count();
  if (k >= count) return kEnd;
  const uint32_t wanted = std::min<uint32_t>(uint32_t{readAhead_} + 1, count - k);
  std::vector<KoRef> refs;
  for (uint32_t i = 0; i < wanted; ++i) {
    KoOnDemand* ref = element(k + i);
    if (ref == nullptr || !ref->IsSet()) break;
    refs.push_back(ref->GetRef());
  }
  if (refs.empty()) return kNoObject;
  dropAhead();
  for (size_t i = 0; i < refs.size(); ++i) {
    KoObject* object = nullptr;
    int rc = mgr->Get(object, refs[i], base, nullptr, nullptr);
    if (rc >= 0 && object == nullptr) rc = kNoObject;
    // The references come from a record: each must name a cluster before its bytes are used.
    if (rc >= 0 && object->GetClassId().classNumber != kClusterClass) {
      object->Forget();
      rc = kWrongClass;
    }
    // A cluster read ahead that cannot be had only ends the window; the asked one's failure stands.
    if (rc < 0) {
      if (i == 0) return rc;
      break;
    }
    ahead_.push_back(static_cast<KoCluster*>(object));
  }
  aheadFirst_ = k;
  out = ahead_.front();
  out->Remember();
  return 0;
}

void KoStorage::dropAhead() {
  for (KoCluster* c : ahead_) c->Forget();
  ahead_.clear();
}

int KoStorage::transfer(uint32_t offset, void* buf, uint32_t len, uint32_t* done, bool write) {
  KoCritSectGuard guard(koApiLock);
  if (done != nullptr) *done = 0;
  const uint64_t end = uint64_t{offset} + len;
  if ((buf == nullptr && len > 0) || end > kAddressLimit) return kIllegalParameter;
  if (end > size) {
    int rc = SetSize(static_cast<uint32_t>(end));
    if (rc < 0) return rc;
  }
  ActivateReadAhead();
  if (write) StartCollectStore();
  uint32_t k = determineCluster(offset);
  uint32_t o = determineOffset(offset);
  uint32_t remaining = len;
  auto* bytes = static_cast<uint8_t*>(buf);
  int rc = 0;
  while (remaining > 0) {
    const uint32_t n = std::min(remaining, KoCLUSTER_BYTES - o);
    KoCluster* c = nullptr;
    rc = loadCluster(k, c);
    if (rc < 0) break;
    pCache->Put(c, k);
    if (write) {
      std::memcpy(c->data + o, bytes, n);
      c->flags |= KoCluster::kChanged;
      rc = storeChanged(c);
    } else {
      std::memcpy(bytes, c->data + o, n);
    }
    c->Forget();
    if (rc < 0) break;
    bytes += n;
    remaining -= n;
    o = 0;
    ++k;
  }
  if (done != nullptr) *done = len - remaining;
  return rc < 0 ? rc : 0;
}

int KoStorage::ReadAt(uint32_t offset, void* buf, uint32_t len, uint32_t* done) {
  return transfer(offset, buf, len, done, false);
}

int KoStorage::WriteAt(uint32_t offset, const void* buf, uint32_t len, uint32_t* done) {
  // Writing only reads from buf.
  return transfer(offset, const_cast<void*>(buf), len, done, true);
}

int KoStorage::Flush() {
  KoCritSectGuard guard(koApiLock);
  if ((flags & COLLECTSTORE_ACTIVE) != 0) return EndCollectStore();
  // Without a collecting store every cluster was stored at once.
  return (flags & IS_DIRTY) != 0 && GetBase() != nullptr ? Store(KoDM_OBJECT) : 0;
}

int KoStorage::storeChanged(KoCluster* changed) {
  if ((flags & COLLECTSTORE_ACTIVE) == 0) return changed->Store(KoDM_OBJECT);
  if ((changed->flags & KoCluster::kQueued) == 0) {
    changed->flags |= KoCluster::kQueued;
    changed->Remember();
    queued_.push_back(changed);
  }
  return 0;
}

int KoStorage::storeQueued(std::vector<KoCluster*>& stored) {
  int first = 0;
  stored.swap(queued_);
  for (KoCluster* c : stored) {
    c->flags &= static_cast<uint16_t>(~KoCluster::kQueued);
    const int rc = c->Store(KoDM_OBJECT);
    if (rc < 0 && first == 0) first = rc;
  }
  return first;
}

void KoStorage::completeRefs(std::vector<KoCluster*>& stored) {
  for (KoCluster* c : stored) {
    KoOnDemand* ref = element(c->clusterNum);
    const KoObjId& id = c->GetObjId();
    if (ref != nullptr && ref->GetRef().objId.L == id.L && ref->GetRef().objId.H == id.H && ref->GetRef().objId.B != id.B) {
      ref->SetRef(c->GetRef());
      flags |= IS_DIRTY;
    }
    c->Forget();
  }
  stored.clear();
}

void KoStorage::unqueue(uint32_t k) {
  for (size_t i = 0; i < queued_.size(); ++i) {
    if (queued_[i]->clusterNum != k) continue;
    KoCluster* c = queued_[i];
    queued_.erase(queued_.begin() + static_cast<std::ptrdiff_t>(i));
    c->flags &= static_cast<uint16_t>(~KoCluster::kQueued);
    c->Forget();
    return;
  }
}

int KoStorage::RemoveLastElement() { return cluster.DeleteLast(); }

int KoStorage::shrinkTo(uint32_t needed) {
  KoBase* base = GetBase();
  KoMgr* mgr = base != nullptr ? base->GetKoMgr() : nullptr;
  int rc = 0;
  // The window may hold clusters about to go.
  dropAhead();
  while (cluster.Count() > needed) {
    const uint32_t k = cluster.Count() - 1;
    KoOnDemand* ref = element(k);
    const KoRef stored = ref != nullptr ? ref->GetRef() : KoRef();
    const bool named = ref != nullptr && ref->IsSet();
    // The element goes first: a set that keeps refusing to remove it would hold the loop
    // forever, and a cluster must not be deleted while an element still names it.
    rc = RemoveLastElement();
    if (rc < 0) break;
    // Errors deleting the stored cluster do not stop the shrink.
    unqueue(k);
    KoCluster* cached = pCache->Get(k);
    if (cached != nullptr) {
      cached->Delete(KoDM_ALL);
      pCache->Drop(k);
      cached->Forget();
    } else if (named && mgr != nullptr) {
      KoRef gone = stored;
      mgr->Delete(gone, KoDM_ALL, base);
    }
  }
  return rc;
}

int KoStorage::growTo(uint32_t needed) {
  KoBase* base = GetBase();
  int rc = 0;
  for (uint32_t i = cluster.Count(); i < needed && rc >= 0; ++i) {
    auto* fresh = new KoCluster(i);
    rc = fresh->Assign(base);
    KoOnDemand* ref = nullptr;
    if (rc >= 0) {
      ref = static_cast<KoOnDemand*>(cluster.AppendNew());
      if (ref == nullptr) rc = kEnd;
    }
    if (rc >= 0) {
      ref->referringBase = base;
      ref->referencedBase = base;
      pCache->Put(fresh, i);
      ref->SetRef(fresh->GetRef());
      rc = storeChanged(fresh);
      ref->SetRef(fresh->GetRef());
    }
    fresh->Forget();
  }
  return rc < 0 ? rc : 0;
}

int KoStorage::SetSize(uint32_t newSize) {
  KoCritSectGuard guard(koApiLock);
  if (newSize == 0) newSize = 1;
  const uint32_t needed = (newSize - 1) / KoCLUSTER_BYTES + 1;
  StartCollectStore();
  int rc = 0;
  const bool resized = needed != cluster.Count();
  if (needed < cluster.Count()) {
    rc = shrinkTo(needed);
  } else if (needed > cluster.Count()) {
    rc = growTo(needed);
  }
  if (rc < 0) return rc;
  // Every change of the size is recorded, also one within the clusters already there.
  if (resized || newSize != size) {
    size = newSize;
    flags |= IS_DIRTY;
    return (flags & COLLECTSTORE_ACTIVE) != 0 ? 0 : Store(KoDM_OBJECT);
  }
  return 0;
}

int KoStorage::lockClusters(uint32_t offset, uint32_t len, uint16_t lockMode, bool lock, uint32_t limit,
                             uint32_t* changed) {
  if (changed != nullptr) *changed = 0;
  if (offset >= size) return 0;
  KoBase* base = GetBase();
  KoMgr* mgr = base != nullptr ? base->GetKoMgr() : nullptr;
  if (mgr == nullptr) return kNotAssigned;
  KoLockSpec spec(lockMode, KoDM_OBJECT);
  uint32_t k = determineCluster(offset);
  uint32_t o = determineOffset(offset);
  uint32_t remaining = len;
  int first = 0;
  for (uint32_t walked = 0; remaining > 0 && walked < limit; ++walked) {
    KoOnDemand* ref = element(k);
    if (ref == nullptr) break;
    int rc = lock ? mgr->Lock(ref->GetRef(), &spec) : mgr->Unlock(ref->GetRef(), &spec);
    if (rc < 0) {
      if (lock) return rc;
      if (first == 0) first = rc;
    } else if (changed != nullptr) {
      ++*changed;
    }
    remaining -= std::min(remaining, KoCLUSTER_BYTES - o);
    o = 0;
    ++k;
  }
  return first;
}

int KoStorage::storeWaiting(uint32_t offset, uint32_t len) {
  if (offset >= size) return 0;
  const uint32_t first = determineCluster(offset);
  const uint64_t end = std::min<uint64_t>(uint64_t{offset} + len, size);
  const uint32_t last = end > offset ? static_cast<uint32_t>((end - 1) / KoCLUSTER_BYTES) : first;
  for (KoCluster* c : queued_) {
    if (c->clusterNum < first || c->clusterNum > last) continue;
    // Stored into the open transaction, still waiting: its reference is completed at the commit.
    const int rc = c->Store(KoDM_OBJECT);
    if (rc < 0) return rc;
  }
  return 0;
}

int KoStorage::LockRegion(uint32_t offset, uint32_t len, uint16_t lockMode) {
  KoCritSectGuard guard(koApiLock);
  // A lock needs the cluster in the database: those still waiting for the collecting store
  // go into it now, as they would have at their write.
  int rc = storeWaiting(offset, len);
  if (rc < 0) return rc;
  uint32_t locked = 0;
  rc = lockClusters(offset, len, lockMode, true, UINT32_MAX, &locked);
  // Only the clusters before the refusing one are unlocked again.
  if (rc < 0 && locked > 0) lockClusters(offset, len, lockMode, false, locked, nullptr);
  return rc;
}

int KoStorage::UnlockRegion(uint32_t offset, uint32_t len, uint16_t lockMode) {
  KoCritSectGuard guard(koApiLock);
  return lockClusters(offset, len, lockMode, false, UINT32_MAX, nullptr);
}

int KoStorage::Store(KoDepthMode depth) {
  KoCritSectGuard guard(koApiLock);
  if ((flags & IS_DIRTY) == 0) return 0;
  flags &= static_cast<uint16_t>(~IS_DIRTY);
  int rc = KoObject::Store(depth);
  if (rc < 0) flags |= IS_DIRTY;
  return rc;
}

void KoStorage::ActivateReadAhead() {
  if ((flags & READAHEAD_ACTIVE) != 0) return;
  readAhead_ = ReadAhead();
  flags |= READAHEAD_ACTIVE;
}

void KoStorage::StartCollectStore() {
  if ((flags & COLLECTSTORE_ACTIVE) != 0) return;
  KoBase* base = GetBase();
  KoTransactionMgr* tx = base != nullptr ? base->GetTransactionMgr() : nullptr;
  if (tx == nullptr || tx->Begin(0) < 0) return;
  flags |= COLLECTSTORE_ACTIVE;
}

int KoStorage::EndCollectStore() {
  if ((flags & COLLECTSTORE_ACTIVE) == 0) return 0;
  KoBase* base = GetBase();
  if (base == nullptr) return kNotAssigned;
  KoTransactionMgr* tx = base->GetTransactionMgr();
  if (tx == nullptr) return kNoTransactionMgr;
  // What waited for the end of the collecting store goes into it before the commit.
  std::vector<KoCluster*> stored;
  int rc = storeQueued(stored);
  if ((flags & IS_DIRTY) != 0) {
    const int own = Store(KoDM_OBJECT);
    if (rc >= 0) rc = own;
  }
  flags &= static_cast<uint16_t>(~COLLECTSTORE_ACTIVE);
  const int committed = tx->Commit(0);
  // The commit placed the new clusters: the elements name them with their blocks from now on.
  completeRefs(stored);
  if (committed < 0) return base->MapError(committed);
  return rc < 0 ? rc : 0;
}

// ---- KoOLEStorage ----

KoClassId KoOLEStorage::classId(KoOLEStorage::kClassNumber, 0);

KoOLEStorage::~KoOLEStorage() { Flush(); }
