#pragma once
// KoMgr: the object manager of one open database. Every object an application loads, stores or
// deletes passes through it: it keeps the buckets by class number, the cache of objects in
// memory, the ids of the objects one outermost Store is storing (so that a graph with cycles
// stores each object once), and the pool of record buffers. Stores and deletes run inside a
// storage transaction (and, inside an application transaction, a nested level of their own),
// so that a failure leaves nothing of the call behind.
//
// Used under the process-wide API lock only; it has no lock of its own.
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "object/kodbobjmgr.h"
#include "object/kodepthmode.h"
#include "object/objcache.h"
#include "object/objpool.h"
#include "object/objresolver.h"
#include "lock/koclassidtab.h"
#include "lock/koclientsession.h"

class KoBase;
class KoBucket;
class KoDbManager;
class KoLockDesc;
class KoLockSpec;
class KoMetaClass;
class KoMetaPersClass;
class KoObjStream;
class KoQTree;
class KoQueryOperand;
class KoQueryOperandObj;
class KoQueryOperandRef;
class KoWatchSpec;
struct KoTransferArgs;

constexpr int kKoMgrIncomplete = -2001;       // "incomplete class description"
constexpr int kKoMgrNotCreated = -2014;       // "the requested object could not be created"
constexpr int kKoMgrNoDictionary = -2015;     // "the dictionary does not exist"
constexpr int kKoMgrNotStored = -2017;        // "object already deleted or not stored"
constexpr int kKoMgrInvalidObject = -2018;    // no object, or one whose id another object holds
constexpr int kKoMgrConversionFailed = -2021; // "conversion of an object to another version failed"
constexpr int kKoMgrWrongClass = -2027;       // "the object buffer contains a different clid than expected"
constexpr int kKoMgrStampDiffers = -2073;     // the dictionary's stamp differs from the database's
constexpr int kKoMgrNoBucketDesc = -2092;     // "ERR_KO_BUCKET_NO_CLASSDESC"
constexpr int kKoMgrMoved = -2204;            // "object moved to other base": the reference names the new place
constexpr int kKoMgrDescriptorNew = 2701;     // a bucket's store that found no descriptor wrote nothing
constexpr int kKoMgrClassRetries = 4;         // loads again after the bucket corrected the class
constexpr int16_t kKoMgrCurrentLevel = -1;    // AcquireBuffer: the handle's current level
constexpr int kKoMgrNoWatchRegistry = -2046;  // "could not unset watch for object": no registry

class KoMgr : public KoDbObjectMgr {
 public:
  // The pool keeps up to poolSize free buffers ("BufCacheCount") once InitBufferPool has run;
  // before, it makes every buffer anew at the smallest size without prefix.
  KoMgr(KoDbManager* manager, uint16_t poolSize);
  ~KoMgr() override;
  KoMgr(const KoMgr&) = delete;
  KoMgr& operator=(const KoMgr&) = delete;

  // Closes every bucket's indexes and deletes the buckets; the last non-zero close result.
  int CloseAll() override;
  // Enters a bucket made for the class by the database manager; the manager owns it from then.
  // 1 when the class has a bucket already: the new one is not taken.
  int AddBucket(uint16_t classNumber, KoBucket* bucket);
  // The database manager's entry: a bucket of a class that has one already is deleted.
  int EnterBucket(const KoClassId& cls, KoBucket* bucket) override;
  // The class's bucket; with create set, made through the database manager for a persistent
  // class. -2090 when there is none, -2073 from the dictionary.
  int GetBucket(const KoClassId& cls, KoBucket*& bucket, int16_t create);

  int InitBufferPool(uint32_t recordSize, uint16_t headerLength) override;
  // Enters the object into (removes it from) the object-id index of the class and of every base
  // class up the inheritance, so that each of their extents lists it. Classes without extent,
  // and the dictionary's own classes (the root KoObject among them), keep no entry. The first
  // failure ends the walk.
  int InsertIdAll(KoMetaClass* cls, KoRef& ref, int32_t flags);
  int RemoveIdAll(KoMetaClass* cls, KoRef& ref);
  // The entries made to carry the reference's block (an object entered before its record had
  // one): each is rewritten in place, or entered when it is missing.
  int RekeyIdAll(KoMetaClass* cls, KoRef& ref);
  // Whether an entry failed only because the object-id index holds the id already.
  static bool IdAlreadyEntered(int rc);
  // A replayed store placed an object with runtime index keys in the commit under way; the
  // commit then has RekeyIndexValues give those keys' values the blocks before writing them.
  void NoteIndexedPlaced(const KoObjId& id) { placed_[placedKey(id)] = id.B; }
  // A replayed store placed an object that a nested level entered without a block: the commit's
  // RekeyIndexValues gives its object-id entries the block, every tree in one pass.
  void NotePlacedId(KoMetaClass* cls, const KoRef& ref);
  // Both kinds of placed objects; the object-id entries first.
  int RekeyIndexValues();
  void ForgetPlaced() {
    placed_.clear();
    placedIds_.clear();
    placedIdAt_.clear();
  }
  // The block the commit under way placed the object in, else 0.
  uint32_t PlacedBlock(const KoObjId& id) const {
    auto it = placed_.find(placedKey(id));
    return it == placed_.end() ? 0 : it->second;
  }
  // The pool's Acquire for the current owner; level -1 is the handle's current level.
  KoObjBuffer* AcquireBuffer(const KoObjId& id, int& found, uint32_t initialSize, int16_t searchMode,
                             int16_t classNumber, int16_t level);
  int ReleaseBuffer(KoObjBuffer* buffer);
  KoObjectDesc* LookupBuffer(const KoObjId& id, const void* owner, int16_t level);
  int CommitBuffer(KoObjBuffer* buffer, int16_t level);
  void CommitBuffers(int16_t level);
  void DropBuffersAbove(int16_t level);
  // The index changes of the levels an abort dropped are gone: every local bucket's indexes count
  // as changed, so that no cursor, kept bound or collected match trusts what it read from them.
  void IndexChangesDropped();
  KoObjBufferPool& Pool() { return pool_; }

  // Enters the object in the cache, giving it a new id when it has none. -2018 when another
  // object holds its id or no id can be had.
  int RegisterObject(KoObject* object, KoMgrEntry*& entry);
  // Forgets the object at the database manager and takes it out of the cache.
  void UnregisterObject(KoObject* object);
  // 1 with the cached object (and its entry when asked), 0 when it is not cached.
  int FindObject(const KoObjId& id, KoObject*& object, KoMgrEntry** entry = nullptr);
  int IsCheckedOut(KoObject* object);
  // The dictionary closes its descriptions: no entry may keep one.
  void ClearDescriptions();

  // The object the reference names, from the cache or loaded; the reference then carries the
  // stored class. Lock and watch requests may be null.
  int Get(KoObject*& out, KoRef& ref, KoBase* base, KoLockSpec* lock, KoWatchSpec* watch);
  // Get for each reference in order, stopping at the first error. The lock request applies to the
  // first object only, the watch request to the first and eachWatch to the later ones; the first
  // load from the bucket tells it the references still to come so that it may read ahead (once).
  int GetArray(KoBase* base, int32_t count, KoRef* refs, KoObject** out, KoLockSpec* lock, KoWatchSpec* watch,
               KoWatchSpec* eachWatch);
  // Get for each reference of a run (an extent's read-ahead window) in order, stopping at the first
  // error, which is returned; else Get's answer for the first. The lock request applies to the
  // first object only (komgrrun.cpp).
  int GetRun(KoRef* refs, int16_t count, KoObject** out, KoLockSpec* lock);
  // Gives back one link on each object of a run, the last one first, under the caller's API
  // lock, as Get hands them out (no call of the object's Forget); an object whose last link
  // goes leaves this cache here and is deleted (komgrrun.cpp).
  void ForgetRun(KoObject* const* objects, size_t count);
  // Loads a cached object again into the same instance; 0 without loading when not cached.
  int Refresh(KoRef& ref);
  // Assigns an unassigned object to this database first; -2018 for an object of another one.
  int Store(KoObject* object, KoDepthMode depth);
  int Delete(KoRef& ref, KoDepthMode depth, KoBase* base);
  int DeleteObject(KoObject* object, KoDepthMode depth);

  // Copies the object into this manager's database (the destination; the source is the object's
  // own) and makes the in-memory object the copy's; the objects its references reach go along
  // as the depth mode follows them (komgrtransfer.cpp). 0, 2401 for an object that was not copied
  // because the destination has it, 2201 for a reference that could not be followed, or the
  // first error, after which the destination holds nothing of the graph and every object of it
  // is the source's again.
  int TransferObject(KoObject* object, KoDepthMode depth, KoTransferArgs& args);
  // An object that a transfer made this database's (it had none): stored with the graph.
  int TransferNew(KoObject* object, KoDepthMode depth, KoTransferArgs& args);
  // The store of a transferred object: its members are written by the transfer walk.
  int StoreForTransfer(KoObject* object, KoMgrEntry& entry, KoDepthMode depth, KoTransferArgs& args);

  int Lock(const KoRef& ref, KoLockSpec* lock);
  int Unlock(const KoRef& ref, KoLockSpec* lock);
  int Watch(const KoRef& ref, KoWatchSpec* watch);
  int UnsetWatch(const KoRef& ref, KoWatchSpec* watch);
  // The process-wide watch registry's Add and Remove (-2061, -2046).
  int RegisterWatch(const KoWatchSpec& watch);
  int UnregisterWatch(const KoWatchSpec& watch);
  // Delivers a watch note (komgrwatch.cpp): the registered entry equal to the request first,
  // then the equal entries before it, then those after it, until a callback answers non-zero
  // (that answer is returned). A request nobody registers any more is unset at the database.
  // A store with data refreshes the object before its note goes out (not one this manager is
  // storing at that moment: the instance is the data).
  int Notify(const KoRef& object, const KoRef& root, uint16_t event, const KoWatchSpec& spec, KoDepthMode depth,
             uint16_t value);
  // The bucket of the class (made when needed; -2090 when there is none) counts or uncounts an
  // object lock of a client.
  int AddClassLock(const KoClassId& cls, const KoLockDesc& lock);
  int RemoveClassLock(const KoClassId& cls, const KoLockDesc& lock);
  // The client's class locks and watches go from the class (when it has a bucket) and from every
  // class derived from it.
  int ReleaseClassLocks(KoMetaClass* cls, KoClientRef client);
  // Whether the object the operand stands for satisfies the tree: 1 when it does (komgrmatch.cpp).
  // A stored object (KoQueryOperandRef) is read from its record, and matched under the given lock
  // and watch: a matching object receives them, a failing one is left neither locked nor watched.
  // An object in memory (KoQueryOperandObj, or its second-pass copy) is matched where it lies.
  // An object that cannot be read does not match and leaves a warning in status: 2017 (not
  // stored, deleted, or no object), 2041 (locked by another client), 2201 (a reference into
  // another database), 2310 (no right); -2204 when the record is a forwarding footprint (the
  // operand's reference then names the new place), -2027 when the record keeps holding another
  // class. Status is left as it came in when the match reports nothing, so that a caller
  // matching several objects keeps an earlier warning.
  short MatchObject(KoQTree* tree, KoQueryOperand& operand, KoLockSpec* lock, KoWatchSpec* watch, int& status);
  // The lock and the watch a query places on an object it selected (either may be null or ask
  // for nothing), with their depths; a watch that fails takes the lock back. 0 or the refusal.
  int LockSelected(const KoRef& ref, KoLockSpec* lock, KoWatchSpec* watch);

  // Converts every object of a class (and of the classes derived from it) to its newest
  // description by loading and storing it again (komgrconvert.cpp): -2021 for two different
  // classes, -2090 without a bucket, 0 for a class without extent; -2000 when the application's
  // progress answer stops it. A failing object is reported as an information message and, unless
  // its answer is -2310, ends the run.
  int VersAll(KoMetaPersClass* oldDesc, KoMetaPersClass* newDesc);

  // The owner of the record buffers this manager acquires: the client being served (null for a
  // local database, which has one).
  void SetOwner(const void* owner) { owner_ = owner; }
  const void* Owner() const { return owner_; }
  // The resolver that record streams of this database use for the objects a record names.
  KoObjResolver* Resolver() { return &resolver_; }
  KoDbManager* Manager() const { return manager_; }
  size_t CachedCount() const { return cache_.Count(); }
  // The i-th cached object (i below CachedCount), in no particular order.
  KoObject* CachedAt(size_t i) const { return cache_.At(i)->object; }
  size_t PendingCount() const { return pending_.size(); }

 private:
  class ObjectResolver : public KoObjResolver {
   public:
    explicit ObjectResolver(KoMgr& mgr) : mgr_(mgr) {}
    int Store(KoObject* object, int depth) override;
    int Get(const KoRef& ref, KoObject*& out) override;
    // Gives back the link that Get gave.
    void Forget(KoObject* object) override;
    KoObject* FindCached(const KoRef& ref) override;

   private:
    KoMgr& mgr_;
  };

  // The transactions one store or delete runs in: a storage transaction at application level 0
  // unless one is open already (always for a remote handle), a nested application level inside
  // an open one when asked.
  class CallTransaction {
   public:
    CallTransaction(KoBase* base, bool nestApplication);
    int Begin();
    // Ends what Begin began: commit when rc is not negative, else abort. The result to answer.
    int End(int rc);

   private:
    KoBase* base_;
    bool nestApplication_;
    bool storage_ = false;
    bool application_ = false;
  };

  short matchStored(KoQTree* tree, KoQueryOperandRef& operand, KoLockSpec* lock, KoWatchSpec* watch, int& status);
  short matchInMemory(KoQTree* tree, KoQueryOperandObj& operand, int& status);
  // Reads the record of operand.ref into the stream and checks its header; the record's class
  // version is then in operand.ref. described: the object has a descriptor; ownBuffer tells
  // when the stream took matchBuffer_.
  int readForMatch(KoQueryOperandRef& operand, KoObjStream& stream, bool described, bool& ownBuffer);
  int getOne(KoObject*& out, KoRef& ref, KoLockSpec* lock, KoWatchSpec* watch, int16_t aheadCount, KoRef* aheadRefs,
             KoLockSpec* aheadLock, KoWatchSpec* aheadWatch);
  struct RunClass;
  // Whether a run may load the object its own way; run then holds the object's class.
  bool runClassOf(const KoRef& ref, RunClass& run);
  // Get's load of one object of a run (not cached, no pool buffer), into runBuffer_.
  int loadFromRun(KoObject*& out, KoRef& ref, const RunClass& run);
  int loadObject(KoObject*& object, KoMgrEntry*& entry, KoRef& ref, KoLockSpec* lock, KoWatchSpec* watch,
                 int16_t refresh, int16_t aheadCount, KoRef* aheadRefs, KoLockSpec* aheadLock,
                 KoWatchSpec* aheadWatch);
  int loadInto(KoObjStream& stream, KoObject*& object, KoMgrEntry*& entry, KoMetaPersClass* desc, KoRef& ref,
               int16_t refresh, bool& created);
  // Deletes the instances made by loads since the mark, newest first.
  void dropCreatedSince(size_t mark);
  // A loaded forwarding record: -2204 with ref rewritten to the new place and out given back.
  int followFootPrint(KoObject*& out, KoRef& ref);
  // The object's own cache entry; null when the cache holds none of it.
  KoMgrEntry* entryOf(KoObject* object);
  // Store's work for an object in the cache and not yet pending.
  // With transfer set, the members are written by the transfer walk and its positive result is
  // answered once the store succeeded.
  int storeRegistered(KoObject* object, KoMgrEntry* entry, KoDepthMode depth, KoTransferArgs* transfer = nullptr);
  int storeObject(KoObject* object, KoMgrEntry& entry, KoDepthMode depth, KoTransferArgs* transfer = nullptr);
  // The parts of TransferObject (komgrtransfer.cpp).
  int rebindCopied(KoObject* object, const KoRef& copy, const KoTransferArgs& args);
  int transferNotCopied(KoObject* object, KoBase* source, const KoRef& sourceRef, KoDepthMode depth,
                        KoTransferArgs& args);
  // Gives every object transferred since the mark back to its source database.
  void undoTransfers(KoTransferArgs& args, size_t mark);
  // Unbinds the object from this database and binds it to the source under id again.
  void returnToSource(KoObject* object, KoBase* source, const KoObjId& id);
  // Whether the object id lies below this database's next free id (it may use it).
  bool isIssued(const KoObjId& id);
  // The class's prepared description for a load: -2015, -2001, or -2090 for a class that is
  // not persistent.
  int loadDescription(const KoClassId& cls, KoMetaPersClass*& desc);
  enum class IdChange { kEnter, kRemove, kRekey };
  int idAll(KoMetaClass* cls, KoRef& ref, int32_t flags, IdChange change, int depth);
  KoBase* base() const;
  uint16_t currentLevel() const;
  static bool isPending(const std::set<std::pair<uint16_t, uint32_t>>& pending, const KoObjId& id) {
    return pending.count({id.H, id.L}) != 0;
  }

  KoDbManager* manager_;
  KoObjCache cache_;
  // The instances the loads in progress have made, in order. A failed load deletes those it
  // made itself and every one made by the loads it started, which only they refer to.
  std::vector<KoObject*> created_;
  int loadDepth_ = 0;
  std::set<std::pair<uint16_t, uint32_t>> pending_;  // (H, L) of the objects being stored
  KoObjBufferPool pool_;
  uint16_t poolSize_;  // free buffers the pool keeps
  // The buffer records are read into for matching when the pool holds none of the object, and
  // whether a match (a sub-query's inside another's) reads into it now.
  std::unique_ptr<KoObjBuffer> matchBuffer_;
  bool matchBufferBusy_ = false;
  // The buffer a run's loads read records into when the pool holds none of the object, and
  // whether a load reads into it now.
  std::unique_ptr<KoObjBuffer> runBuffer_;
  bool runBufferBusy_ = false;
  // The buffer a load by reference reads the record into when the pool holds none of the
  // object, and whether a load (the outermost of nested ones) reads into it now.
  std::unique_ptr<KoObjBuffer> loadBuffer_;
  bool loadBufferBusy_ = false;
  KoBucketTable buckets_;
  static uint64_t placedKey(const KoObjId& id) { return (uint64_t(id.H) << 32) | id.L; }
  std::unordered_map<uint64_t, uint32_t> placed_;  // (H, L) -> block, for RekeyIndexValues
  struct PlacedId {
    KoMetaClass* cls;
    KoRef ref;
    int entries;  // object-id entries given the block so far
  };
  std::vector<PlacedId> placedIds_;                    // in the order placed
  std::unordered_map<uint64_t, size_t> placedIdAt_;    // (H, L) -> its place in placedIds_
  int rekeyPlacedIds();
  // The object-id trees idAll visits for an object of the class.
  static int idTreesOf(KoMetaClass* cls, int depth);
  const void* owner_ = nullptr;
  ObjectResolver resolver_{*this};
};
