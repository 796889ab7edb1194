#pragma once
// KoBucketLocal: the bucket of one persistent class of a database on local files. The objects'
// records lie in the data file; the class's indexes lie in one index file that the database
// manager resolves (shared by all classes in a new database). Slot 0 of the index slot table is
// the object-id index of the class (every object of the class and of its derived classes, keyed
// by object id, valued by class id); slot k >= 1 is the runtime index whose slot number is k,
// keyed by the index key and valued by the object's reference. Trees open on demand.
//
// Object-id index entry:
//   key   | 10 bytes | KoObjId in index-key disk form: B (4), L (4), H (2), little-endian;
//         |          | ordered by (H, L), so a lookup by id also yields the block id stored
//   value |  4 bytes | KoClassId: class number (2), version (2)
// Runtime index entry: key as built by the runtime index (at most 254 bytes), value the
// KoRef in disk form (14 bytes).
#include <cstdint>
#include <functional>
#include <vector>

#include "index/idxprivate.h"
#include "object/blockhints.h"
#include "object/kobucket.h"
#include "object/kocrulocal.h"
#include "kotypes/koidxbounds.h"
#include "kotypes/kostring.h"
#include "kotypes/kotypeentry.h"
#include "lock/koclasslock.h"

class KoDataFile;
class KoIndexFileHost;
class KoLockDesc;
class KoMgr;
class KoObjBufferQueue;
class KoObjStream;
class KoObjectDesc;
class KoObjectDescTable;
class KoQTree;
class KoQueryCursor;
class KoWatchDesc;
struct KoQKeyRange;
struct KoSortKey;
struct KoDescReference;
struct KoObjHeader;

// A lock and a watch to place on an object and, by their depths, on the objects it references.
// Lock and watch are the request's own records: every entry placed remembers the root
// descriptor (the lock's parent) and the referrers it arrived through.
// One entry of a run read with its key (SeekRdKeyRun).
struct KoIndexRunEntry {
  KoRef ref;
  uint8_t keyLength = 0;
  uint8_t key[idx::kUnboundKeyBuffer];
};

struct KoDeepLockRequest {
  KoRef* ref = nullptr;
  KoLockDesc* lock = nullptr;    // or null
  KoWatchDesc* watch = nullptr;  // or null
  KoObjStream* stream = nullptr; // a record stream holding the object already, or null
  int16_t inPool = 0;            // handed to the load through that stream
  KoObjectDesc* referrer = nullptr;  // null at the root
};

// Answers of the bucket.
constexpr int kBucketIndexClosed = -2039;
constexpr int kBucketNoIndex = -2020;
constexpr int kBucketNoObject = -2017;
constexpr int kBucketSeekEnd = -2005;
// A filtered cursor's search on a slot no plan index of this bucket reads (never handed out).
constexpr int kBucketNotInPlan = -2999;
// Operations served by the layers built on this one (loads, stores, deletes, queries, class
// locks, conversion): the service's "not served" answer.
constexpr int kBucketNotServed = kKoServiceNoHandler;

constexpr int kBucketWrongObject = -2018;  // the record at the block id holds another object
constexpr int kBucketWrongClass = -2027;   // the stored class number differs from the reference's
constexpr int kBucketForeignRef = -2201;   // a reference into another database
constexpr int kBucketDescNew = 2701;       // a store found no descriptor for a placed object

// Index option bit: key images are not built for this class on load.
constexpr uint16_t kBucketNoKeyImages = 0x0002;

// Flags of LoadObject.
constexpr int16_t kLoadRebuild = 0x1;    // the descriptor is stale: rebuild key image and references
constexpr int16_t kLoadKeepDesc = 0x2;   // leave the descriptor as it is
constexpr int16_t kLoadCursorFill = 0x4; // a cursor fetch fills the queue
constexpr int16_t kLoadNoRefs = 0x10;    // the caller walks no references: a list not built stays so
// Flags of StoreObject.
constexpr int kStoreEnterIds = 0x3;  // enter the object-id indexes unconditionally (conversion)
// The outermost commit carries out a store or delete recorded in a nested transaction: the
// object-id entries and index keys were made at that level and are already in the files.
constexpr int kStoreReplay = 0x100;

class KoBucketLocal : public KoBucket, private KoClassLockSite {
 public:
  KoBucketLocal(KoMetaPersClass* description, KoBase* base, KoDataFile* dataFile);
  ~KoBucketLocal() override;

  void GetName(KoString& out) override { out = storageName_; }
  void GetKeyName(KoString& out) override;

  int16_t HasIndex(int16_t slot) override;
  KoCru* CruCreate(int16_t slot) override;
  int Delete(KoRef& ref, KoDepthMode depth) override;
  void CruDelete(KoCru* cursor) override;
  int32_t GetNum(int16_t slot) override;
  int16_t GetStatus() override { return 0; }
  int SeekRd(KoCru* cursor, int32_t position, KoSeekMode mode, KoRef* out, uint8_t* keyLength, uint8_t* key,
             uint8_t valueLength) override;
  int SeekGet(KoCru* cursor, int32_t position, KoSeekMode mode, int16_t* count, KoRef* refs, KoLockSpec* lock,
              KoWatchSpec* watch, KoObjBufferQueue* records) override;
  // The references of up to *count entries: the one the move reaches and those after it, the
  // cursor ending on the last one read (as SeekRd and *count - 1 steps of one would leave it).
  // *count becomes the number read; errors as SeekRd's for the first entry. A failure after it
  // is answered too (the index's end is none), with *count and the cursor on what was read.
  int SeekRdRun(KoCru* cursor, int32_t position, KoSeekMode mode, int16_t* count, KoRef* refs);
  // The entries after the cursor's, up to *count, with their keys; more(key, length) answering
  // false ends the run after that entry. The cursor ends on the last entry read, as as many
  // SeekRd steps of one would leave it; *count becomes the number read. 0, kBucketSeekEnd when
  // the index ended after them, or an error ending the run (the entries before it were read).
  int SeekRdKeyRun(KoCru* cursor, int16_t* count, KoIndexRunEntry* out,
                   const std::function<bool(const uint8_t*, uint8_t)>& more);
  int SearchGet(KoCru* cursor, int16_t slot, KoSrchSpec* values, int16_t valueCount, int16_t* count,
                uint8_t valueFormat, uint8_t fetchFlags, KoRef* found, KoLockSpec* lock, KoWatchSpec* watch,
                KoObjBufferQueue* records) override;
  int InsertId(KoRef& ref, int32_t flags) override;
  int RemoveId(KoRef& ref) override;
  int RefreshRef(KoRef& ref) override;
  // The object's entry in the object-id index, made to carry the reference's block: rewritten
  // in place when the entry is there, else entered.
  int RekeyId(KoRef& ref);
  // The outermost commit, once its logged stores ran: the runtime-index values of objects they
  // placed get the blocks (placedBlock answers 0 for others), in the private lists, before those
  // are written.
  int RekeyValues(const std::function<uint32_t(const KoObjId&)>& placedBlock);
  // The same commit: each entry of the object-id index that the transaction made without a
  // block gets the one placedBlock answers (0: none placed), in place in the private lists.
  int RekeyIds(const std::function<uint32_t(const KoObjId&)>& placedBlock);
  // An abort dropped index changes of this client: every slot's change count moves on, as an
  // insert or removal would move it (an abort that undoes as many inserts as removals leaves the
  // key count as it was).
  void IndexChangesDropped();
  // How many loads had the object-id index name a record's block (none was known or it was stale).
  uint64_t ResolvedBlocks() const { return resolvedBlocks_; }
  int OpenIndexTree(const char* treeName, int16_t unique, uint16_t segmentCount, IdxKeySeg* segments,
                    int16_t* slot, int16_t create) override;
  int InsertKey(int16_t slot, uint8_t keyLength, const uint8_t* key, uint8_t valueLength,
                const uint8_t* value) override;
  int DeleteKey(int16_t slot, uint8_t keyLength, const uint8_t* key, const uint8_t* value,
                uint8_t valueLength) override;
  int SearchIndex(KoCru* cursor, int16_t slot, int32_t keyLength, const uint8_t* key, KoRef* out) override;
  int Query(KoCru* cursor, KoClassId* extentClass, KoQuery* query, KoClassId* queryClass, KoLockSpec* lock,
            KoWatchSpec* watch, LList* results) override;
  int SubQuery(LList* candidates, KoClassId* extentClass, KoQuery* query, KoClassId* queryClass, KoLockSpec* lock,
               KoWatchSpec* watch, LList* results) override;
  int SubRefQuery(KoQueryRefList* candidates, KoClassId* extentClass, KoQuery* query, KoQTree* tree, KoLockSpec* lock,
                  KoWatchSpec* watch, int mark, int16_t progressFrom, int16_t progressTo) override;
  int SetFilter(KoCru* cursor, KoClassId* extentClass, KoQuery* query, KoClassId* queryClass, uint16_t* state,
                uint16_t flags) override;
  int Store(KoRecStream* stream, KoRef& ref) override;
  int Get(KoRecStream* stream, KoRef* ref, KoLockSpec* lock, KoWatchSpec* watch, int16_t check, int16_t inPool,
          KoObjBufferQueue* records, int16_t readAheadCount, KoRef* readAheadRefs, KoLockSpec* readAheadLock,
          KoWatchSpec* readAheadWatch) override;
  int DeleteFiles() override;
  int OpenIndex() override { return OpenIndexFile(0); }
  int CreateIndex() override { return OpenIndexFile(1); }
  int CloseIndex() override {
    CloseIndexFile();
    return 0;
  }
  int LockWatchClass(KoLockSpec* lock, KoWatchSpec* watch) override;
  int UnlockWatchClass(KoLockSpec* lock, KoWatchSpec* watch) override;
  int ConvertClass(KoBucket* target) override;
  int FootPrint(LList* movedPairs) override;
  int CheckOut(KoRef* ref, KoLockSpec* lock, const KoRef& origin) override;
  int UnCheck(LList* refs, KoLockSpec* lock, const KoRef& origin) override;

  // Loads and stores (kobucketload.cpp, kobucketstore.cpp).
  int LoadObject(KoObjStream* stream, KoRef* ref, KoLockDesc* lock, KoWatchDesc* watch, int16_t check,
                 int16_t inPool, KoObjectDesc* desc, KoObjBufferQueue* queue, int16_t flags);
  // A plain read of a record to be matched (no lock, watch or pin): an object without a
  // descriptor gets none, so nothing is built that the match would throw away. inPool tells the
  // stream holds the record already. undescribed: the caller looked for the object's descriptor
  // and found none (it is not looked for again). header, when given, receives the record's header
  // and *headerRead is set when the read filled it (a read through a load does not).
  int ReadForMatch(KoObjStream* stream, KoRef* ref, int16_t inPool, bool undescribed = false,
                   KoObjHeader* header = nullptr, bool* headerRead = nullptr);
  // Starts fetching what a load of the object looks up first (its block hint and where its
  // descriptor would be), so that those memory reads overlap the work before them.
  void PrefetchLoad(const KoRef& ref);
  int SelectDescription(KoRef* ref, int16_t exact);
  int ReloadStale(KoObjectDesc* desc, int16_t flags, KoObjStream* stream, int16_t inPool);
  int StoreObject(KoRecStream* stream, KoRef* ref, KoObjectDesc* desc, int flags);
  int DeleteObject(KoRef* ref, KoDepthMode depth, KoObjectDesc* desc);
  // The delete that the outermost commit carries out for a nested transaction: the block only.
  int DeleteReplayed(KoRef* ref, KoObjectDesc* desc);
  int StoreProperties(KoRecStream* stream, KoRef* ref, int16_t level, KoObjectDesc* desc);
  // Persistent locks (kobucketperslock.cpp): the object's persistent lock record placed again on
  // its top descriptor; kept becomes 0 when the lock the load asked for had to be given back
  // (a persistent one, or one the stored lock refuses). No record: the stale property bits are
  // cleared in the descriptor and in the record image of the stream. -2055 for more than one.
  int RestorePersistentLock(KoRef* ref, KoObjStream* stream, KoObjectDesc* top, KoLockDesc* lock, int16_t* kept);

  // Deep locks (kobklock.cpp): the lock and watch on the object and along its references as their
  // depths follow them. A failure below the root undoes the whole request from the root; -2041
  // when a read use is refused, -2201 for a reference into another database.
  int LockDeep(KoDeepLockRequest& request);
  // After a store collected the object's references again: the deep locks and watches on it
  // follow the references added and leave the ones removed.
  int AdjustDeepLocks(KoObjectDesc* desc, const std::vector<KoDescReference>& previous);
  int ExtendDeepLock(KoObjectDesc* desc, KoLockDesc* entry, const std::vector<KoDescReference>& refs);
  int ShrinkDeepLock(KoObjectDesc* desc, KoLockDesc* entry, const std::vector<KoDescReference>& refs);
  int ExtendDeepWatch(KoObjectDesc* desc, KoWatchDesc* entry, const std::vector<KoDescReference>& refs);
  int ShrinkDeepWatch(KoObjectDesc* desc, KoWatchDesc* entry, const std::vector<KoDescReference>& refs);

  // Class locks and watches (kobucketclass.cpp). The object's own watchers, then the class's;
  // onlyClient and exceptClient null mean "not given"; newObject makes a store event 8 for the
  // class watchers.
  int NotifyClassWatchers(const KoRef& ref, uint16_t event, KoRecStream* data, KoClientRef onlyClient,
                          KoObjectDesc* desc, KoClientRef exceptClient, int newObject);
  // The class's locks, watches and object-lock counts.
  KoClassLockState& ClassLocks() { return classLocks_; }

  int OpenIndexFile(int16_t create);
  int CloseIndexFile();
  int RegisterWithTransaction();
  int UnregisterFromTransaction();
  // The slot of the runtime index of this class that carries the name; -2020 (slot -1) when
  // there is none.
  int FindIndexSlot(const KoString& indexName, int16_t* slot);

  // The query optimiser's estimate of the keys of a slot that a condition (operator bits of
  // KoIdxBounds, the key in the type's disk form) covers: the key count times the covered
  // fraction of the range between the slot's first and last keys; slot -1 reads no index and
  // answers the fraction. The seen bounds' open operators (0) take the condition's.
  int EvalIndexBound(int16_t slot, KoTypeId type, uint8_t& op, const void* key, KoDataFormat format, uint32_t n,
                     KoIdxBounds* seen, float* estimate);
  // Filtered cursors (kobucketfilter.cpp). QuerySeek moves a cursor that carries a filter: the
  // offset counts matching objects (mode 0 from the first, 2 back from the last, 1 from the one
  // the last seek yielded). -2998 without filter, -2002 for sort members without sort-key array,
  // -2005 when no (further) object matches, -2000 when the action callback stops the seek.
  int QuerySeek(KoCruLocal* cru, int32_t offset, KoSeekMode mode, KoRef* result, KoSortKey* sortKeys);
  // The matches of a filter over a set member, collected again when always is set or an index
  // the plan reads changed since; the cursor keeps its place in them.
  int CollectMatches(KoCruLocal* cru, KoSortKey* sortKeys, bool always);
  // A new cursor on the same slot standing where cru stands (no filter); null when none can be
  // made.
  KoCruLocal* CloneCru(const KoCruLocal& cru);
  // Places to (a cursor of this bucket on from's slot) where from stands; -2020 when it cannot
  // (another slot, an index cursor gone with a closed file): the caller clones instead.
  int CopyCru(KoCruLocal& to, const KoCruLocal& from);
  // The key order of a slot's tree; null while the tree is not open.
  IdxTreeDesc* TreeDescOf(int16_t slot);
  // The reference an index entry holds: the object-id index keys the id and values the class
  // id; every other index values the whole reference.
  static void EntryRef(bool objIdIndex, const uint8_t* key, uint8_t keyLength, const uint8_t* value,
                       uint8_t valueLength, KoRef* out);

  // The tree id, change count of a slot (which must exist), and the slot count.
  int16_t TreeOf(int16_t slot) const;
  int16_t ChangeCountOf(int16_t slot) const;
  size_t SlotCount() const { return slots_.size(); }
  uint16_t IndexOptions() const { return indexOptions_; }
  KoTxIndexFile* IndexFile() const { return indexFile_; }
  KoDataFile* DataFile() const { return dataFile_; }

 private:
  struct Slot {
    KoTxIndexCursor* cursor = nullptr;  // the bucket's own cursor on the tree
    int16_t tree = -1;                  // -1 while not open
    int16_t changes = 1;                // raised by every insert or removal through the bucket
    int32_t reserved = 0;
  };

  // A slot's first and last keys as an estimate last read them, good while the slot's change
  // count and key count are the same (an index's bounds only move when keys come or go).
  struct KeyBounds {
    int16_t changes = 0;  // 0: nothing read (change counts start at 1)
    uint32_t keys = 0;
    uint8_t firstLength = 0;
    uint8_t lastLength = 0;
    uint8_t first[idx::kUnboundKeyBuffer] = {};
    uint8_t last[idx::kUnboundKeyBuffer] = {};
  };
  // The bounds of slot s, which holds keys keys, read from the index when the kept ones are stale.
  int keyBounds(Slot& s, uint32_t keys, const KeyBounds*& out);

  // Switches the bucket's description for the object being processed and puts the class's own
  // back when the operation ends.
  class DescriptionScope {
   public:
    explicit DescriptionScope(KoBucketLocal& bucket)
        : bucket_(bucket), desc_(bucket.description()), number_(bucket.classNumber()) {}
    ~DescriptionScope() { bucket_.setDescription(desc_, number_); }
    DescriptionScope(const DescriptionScope&) = delete;
    DescriptionScope& operator=(const DescriptionScope&) = delete;

   private:
    KoBucketLocal& bucket_;
    KoMetaPersClass* desc_;
    int16_t number_;
  };

  KoIndexFileHost* manager() const;
  KoMgr* objectMgr() const;
  KoObjectDescTable* descTable() const;
  uint16_t txLevel() const;
  // The block id under which the object-id index keeps the object: 0 and the id, -2017.
  int resolveBlock(KoRef& ref);
  // Hints the blocks of every object whose id the leaf that the last object-id search landed on
  // holds: loads of neighbouring ids then read their block at once, and a load of objects in
  // random order pays one leaf read per leaf rather than one search per object.
  void hintPlacedLeaf();
  // Reads block `block` into the stream's buffer and its header.
  int readBlock(KoObjStream& stream, uint32_t block, KoObjHeader& header);
  int readRecord(KoObjStream& stream, KoRef* ref, KoRef* held, KoObjHeader& header);
  // Rebuilds the descriptor's reference list from the record in the stream.
  int collectRefs(KoObjStream& stream, KoObjectDesc* desc);
  // The key image and reference list from the record; the list only when wantRefs (locks,
  // watches, read-ahead along references and deep deletes use it), else it is left unbuilt.
  int upkeep(KoObjStream& stream, KoObjectDesc* desc, int16_t flags, bool wantRefs);
  int prefetch(KoObjectDesc* desc, int16_t check, KoObjBufferQueue* queue);
  // The lock records of the object, as persistent locks of their users.
  int findPersistentLocks(const KoRef& ref, std::vector<KoLockDesc>& found);
  // A load that took the property bits from the record: a persistent lock they announce is
  // restored (not in maintenance mode); -2041 when it keeps this load's lock from the object.
  int restoreOnLoad(KoRef* ref, KoObjStream* stream, KoObjectDesc* desc, KoLockDesc* lock);
  int writeRecord(KoObjStream& stream, KoRef* ref, KoObjectDesc* desc, int flags, bool& placed);
  int deleteBlock(KoRef* ref, KoObjectDesc* desc);
  int depthWalk(KoObjectDesc* desc, KoDepthMode depth);
  // One object of a deep lock: the read use, the load that builds its reference list, then the
  // lock and watch. Lock and watch come back null when the object held them already (the walk
  // stops there); desc receives the descriptor they were placed on.
  int lockOne(KoRef& ref, KoLockDesc*& lock, KoWatchDesc*& watch, KoObjStream* stream, int16_t inPool,
              KoObjectDesc* referrer, KoObjectDesc*& desc, bool& created);
  // KoClassLockSite, for the class lock state.
  KoClientRef CurrentClient() override;
  int16_t CurrentUser() override;
  int ClassWithDerived(uint16_t classNumber, std::vector<uint16_t>& classes) override;
  int StateOf(uint16_t classNumber, KoClassLockState*& state) override;
  int OtherClientUses(const std::vector<uint16_t>& classes, KoClientRef client) override;
  int Notify(KoClientRef owner, const KoRef& object, uint16_t event, const KoWatchSpec& spec, KoRecStream* data,
             uint16_t value1, uint16_t value2) override;
  // Searches of a filtered cursor: the slot searched (one of the plan's, or the cursor's own
  // without plan), the filter's reading cursor on it, and the filter's verdict on the entry found
  // (0, or -2026 when the object does not match).
  // (kBucketNotInPlan: the filter reads no index of this bucket in that slot.)
  int FilterSearchSlot(KoCruLocal* cru, int16_t slot, int16_t& searched);
  int FilterReader(KoCruLocal* cru, int16_t searched, KoCruLocal*& reader);
  int FilterAccepts(KoCruLocal* cru, int16_t searched, const uint8_t* key, uint8_t keyLength, const KoRef& ref);
  int FilteredSearchIndex(KoCruLocal* cru, int16_t slot, int32_t keyLength, const uint8_t* key, KoRef* out);
  // A search on another index than the cursor reads: the object found there (through a cursor of
  // its own, on slot) is the cursor's next place. FoundElsewhere places the cursor, or a filter's
  // reading cursor on a plan index of this bucket, on the object and lets the filter judge it;
  // -2026 when it cannot be placed or does not match, the cursor then standing where it stood.
  int FoundElsewhere(KoCruLocal* cru, const KoRef& found);
  // The plan part of FoundElsewhere: the filter's reading cursor placed on the object in the
  // first plan index of this bucket whose ranges accept it; kKeyNotFound when none does.
  int acceptedInPlan(KoCruLocal* cru, const KoRef& found);
  // Places a plain cursor on the object's entry in its own index, found by the key the object's
  // record gives for that index; the cursor stays where it was when that fails.
  int placeOnObject(KoCruLocal* cru, const KoRef& ref);
  // A cursor a key search placed: it counts its moves from there, its ordinal unknown.
  void placedByKey(KoCruLocal& cru, const Slot& entry);
  // The key of the object's record for the index in slot.
  int recordKey(int16_t slot, const KoRef& ref, uint8_t* key, uint32_t& length);
  // The bucket of another bucket's plan entry that reads this slot, or null.
  KoBucket* planBucketOf(KoCruLocal* cru, int16_t slot);
  // Searches the index in slot through a cursor of its own and places cru on the object found.
  int searchOtherIndex(KoCruLocal* cru, int16_t slot, int32_t keyLength, const uint8_t* key, KoRef* out);
  // The object a search found, fetched with the lock and watch asked for (and its record queued).
  int fetchFound(KoRef& found, KoLockSpec* lock, KoWatchSpec* watch, KoObjBufferQueue* records);
  // The filters of cursors that go with the bucket forget their reading cursors, which the
  // buckets that made them free; filters elsewhere that read through these cursors forget them.
  static void DetachFilters(const std::vector<KoCruLocal*>& cursors);
  static void copyPlace(KoCruLocal& to, const KoCruLocal& from);
  // The class read check of a key search on this bucket's class.
  int readCheck();
  KoTxClientKey client() const;
  // The slot entry with its tree open (opened on demand), or null: -2 means slot 0.
  Slot* slotFor(int16_t slot, int* status);
  // The object-id tree's slot with the reference's key made, or null with the failure in rc.
  Slot* idSlotOf(const KoRef& ref, uint8_t* key, int* rc);
  void openRuntimeSlot(int16_t slot);
  int openObjIdTree(int16_t create);
  void releaseSlots();
  int moveCursor(KoCruLocal& cru, Slot& entry, int32_t position, KoSeekMode mode, uint8_t* keyLength, uint8_t* key,
                 uint8_t* valueLength, uint8_t* value);

  KoDataFile* dataFile_;
  KoClassLockState classLocks_;  // the class's locks, watches and object-lock counts
  KoString storageName_;
  std::vector<KoCruLocal*> cursors_;    // made by CruCreate; their tree cursors go with the file
  KoTxIndexFile* indexFile_ = nullptr;  // the manager's; null while closed
  bool registered_ = false;             // joined the base's application transaction
  std::vector<Slot> slots_;
  std::vector<KeyBounds> bounds_;  // by slot, as far as estimates asked
  uint16_t indexOptions_ = 0;
  KoBlockHints blockHints_;  // where loads last found records
  uint64_t resolvedBlocks_ = 0;
};
