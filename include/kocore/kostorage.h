#pragma once
// KoStorage: a persistent, growable array of bytes addressed by 32-bit offsets, with positioned
// reads and writes, size changes, byte-range locks and explicit flushing. The bytes live in
// clusters of 4096 bytes, each a persistent object of its own (KoCluster), reached through the
// storage's set of lazy references ("cluster", element k naming cluster k); the first ten
// clusters stay linked in a small in-memory cache while the storage object lives.
//
// Writes and size changes of one storage run in one collecting storage transaction, begun by
// the first of them and committed by Flush (also at destruction). Inside it the changed
// clusters and the storage object are stored once, when Flush ends the transaction, instead of
// at every write: what the commit writes is the same, and the changed clusters stay linked in
// memory until then. Without a transaction manager every write stores at once. Reading or writing past the
// end grows the storage first; bytes never written read as zero. Region locks lock whole
// clusters: ranges that share a cluster compete for the same object lock.
//
// System classes: KoOLEStorage 93, KoStorage 95, KoCluster 98 (version 0); their stored members
// are those of their compiled descriptions ("cluster", "size"; "data", "clusterNum").
#include <cstdint>
#include <vector>

#include "kocore/koallset.h"
#include "kocore/kocore_export.h"
#include "kocore/koobject.h"
#include "kocore/koondemandlist.h"

class KoOnDemand;

constexpr uint32_t KoCLUSTER_BYTES = 4096;

class KOCORE_API KoCluster : public KoObject {
 public:
  static constexpr uint16_t kChanged = 1;  // "flags": changed since loaded or stored
  static constexpr uint16_t kQueued = 2;   // held by its storage until the collecting store ends

  KoCluster() = default;
  // A new cluster: zero-filled, changed.
  explicit KoCluster(uint32_t index) : clusterNum(index), flags(kChanged) {}
  // A loaded cluster starts unchanged.
  KoCluster(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);
  // Stores only a changed cluster; the bit is cleared first and set again when the store fails,
  // so that a later store writes the bytes still.
  int Store(KoDepthMode depth) override;
  void Activate() override {}

  char data[KoCLUSTER_BYTES] = {};
  uint32_t clusterNum = 0;
  uint16_t flags = 0;  // not stored
};

// The storage's linked clusters 0 to 9 by index. Out-of-range indexes and null clusters are
// ignored.
class KOCORE_API KoClusterCache {
 public:
  static constexpr unsigned kSlots = 10;

  KoClusterCache();
  // Drops every cluster.
  virtual ~KoClusterCache();
  KoClusterCache(const KoClusterCache&) = delete;
  KoClusterCache& operator=(const KoClusterCache&) = delete;

  // A different cluster in the slot is released; an empty slot then takes the cluster and a link.
  virtual void Put(KoCluster* cluster, unsigned index);
  // The cached cluster with one more link, or null.
  virtual KoCluster* Get(unsigned index);
  // Releases the slot's cluster and empties the slot.
  virtual void Drop(unsigned index);
  // Empties the slot without releasing.
  virtual void Clear(unsigned index);
  virtual void DropAll();
  virtual unsigned GetSize() const { return kSlots; }

 private:
  std::vector<KoCluster*> slots_;
};

class KOCORE_API KoStorage : public KoObject {
 public:
  static constexpr uint16_t IS_DIRTY = 1;             // the storage object must be stored
  static constexpr uint16_t READAHEAD_ACTIVE = 2;     // the cluster set reads ahead
  static constexpr uint16_t COLLECTSTORE_ACTIVE = 4;  // a collecting storage transaction is open

  // The read-ahead count given to every storage's cluster set (10 at start).
  static uint16_t& ReadAhead();

  // A new storage: size 0, IS_DIRTY.
  KoStorage();
  KoStorage(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
  // Flushes, then drops the cache. A class derived from KoStorage flushes in its own
  // destructor, so that the object is stored under its own class id.
  ~KoStorage() override;
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);

  // Copy len bytes from (to) offset; *done (when given) is the number of bytes moved before a
  // failure. -2002 for a null buffer or when offset + len passes the 32-bit range.
  int ReadAt(uint32_t offset, void* buf, uint32_t len, uint32_t* done);
  int WriteAt(uint32_t offset, const void* buf, uint32_t len, uint32_t* done);
  // Stores the storage object when IS_DIRTY, then commits the collecting transaction.
  int Flush();
  // A size of 0 is taken as 1. Shrinking deletes the clusters no longer needed and stops at the
  // first element the cluster set refuses to remove, answering its error.
  int SetSize(uint32_t size);
  // Locks the clusters covering the range with (lockMode, depth 0); a refusal unlocks what was
  // locked and is answered. An offset beyond the size locks nothing.
  int LockRegion(uint32_t offset, uint32_t len, uint16_t lockMode);
  int UnlockRegion(uint32_t offset, uint32_t len, uint16_t lockMode);
  uint32_t GetSize() const { return size; }
  // Only when IS_DIRTY: cleared, then the object is stored (set again on failure).
  int Store(KoDepthMode depth) override;
  void Activate() override {}
  void ActivateReadAhead();
  void StartCollectStore();
  // Commits the collecting transaction: -2012 without a base, -2093 without a transaction
  // manager; 0 when none is open.
  int EndCollectStore();

  KoClusterOnDemandLSet cluster;
  uint32_t size = 0;
  uint16_t flags = 0;                 // not stored
  KoClusterCache* pCache = nullptr;   // not stored

 protected:
  static uint32_t determineCluster(uint32_t offset) { return offset / KoCLUSTER_BYTES; }
  static uint32_t determineOffset(uint32_t offset) { return offset % KoCLUSTER_BYTES; }
  // Removes the cluster set's last element.
  virtual int RemoveLastElement();

 private:
  int transfer(uint32_t offset, void* buf, uint32_t len, uint32_t* done, bool write);
  // Cluster k from the cache or the read-ahead window, else loaded through its reference with
  // the following ones read ahead; the caller gives the link back.
  int loadCluster(uint32_t k, KoCluster*& out);
  // Gives back the read-ahead window's links.
  void dropAhead();
  int growTo(uint32_t needed);
  int shrinkTo(uint32_t needed);
  // Locks or unlocks the clusters covering the range, at most limit of them; *changed counts
  // those the call changed. A lock stops at the first refusal, an unlock goes on.
  int lockClusters(uint32_t offset, uint32_t len, uint16_t lockMode, bool lock, uint32_t limit, uint32_t* changed);
  KoOnDemand* element(uint32_t k);
  // Stores the waiting clusters covering the range into the open collecting transaction.
  int storeWaiting(uint32_t offset, uint32_t len);
  // A changed cluster waits for the end of the collecting store, linked; or is stored now
  // when no collecting store is open.
  int storeChanged(KoCluster* changed);
  // Stores the waiting clusters, which move to `stored` still linked; the first failure (every
  // cluster is tried).
  int storeQueued(std::vector<KoCluster*>& stored);
  // After the commit: the elements take the clusters' placed ids, the links go back.
  void completeRefs(std::vector<KoCluster*>& stored);
  // Cluster k leaves the queue (its link given back) without being stored.
  void unqueue(uint32_t k);

  std::vector<KoCluster*> queued_;  // not stored: changed clusters held until Flush
  // Not stored: clusters aheadFirst_ on, loaded together and linked until the read moves on.
  std::vector<KoCluster*> ahead_;
  uint32_t aheadFirst_ = 0;
  uint16_t readAhead_ = 0;  // the cluster count read ahead, taken at ActivateReadAhead
};

class KOCORE_API KoOLEStorage : public KoStorage {
 public:
  static constexpr uint16_t kClassNumber = 93;
  static KoClassId classId;  // (93, 0): what the typed extent asks for
  KoOLEStorage() = default;
  KoOLEStorage(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoStorage(base, id, tuple) {}
  // Flushes while the object is still a KoOLEStorage: the storage's own destructor would store
  // it under the class id of KoStorage.
  ~KoOLEStorage() override;
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);
};

// The extent of KoOLEStorage: class id 94, its elements of class 93.
class KOCORE_API KoOLEStorageAllSet : public KoTypedAllSet<KoOLEStorage> {
 public:
  static constexpr uint16_t kClassNumber = 94;
  explicit KoOLEStorageAllSet(KoBase* base = nullptr) : KoTypedAllSet<KoOLEStorage>(base) {}
  KoClassId GetClassId() const override { return KoClassId(kClassNumber, 0); }
};
