/*
 * Serves a class's objects from an index file: slot 0 of slots_ is the tree of object ids, the
 * higher slots are the trees of runtime indexes. OpenIndexFile gets the file from the base's
 * manager, lays out the slots, opens the id tree and registers the file with the transaction;
 * runtime trees open later, when slotFor is first asked for them. Inserts, deletes and rekeys find
 * their tree through a slot and share that slot's cursor. Changes to keys raise the slot's change
 * count, by which keyBounds tells whether its cached first and last keys still hold. Closing runs
 * the other way: cursors first, then the transaction, then the file.
 */
#include "object/kobucketlocal.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <string>

#include "api/kobase.h"
#include "dict/koindexdesc.h"
#include "dict/koindexmp.h"
#include "dict/kometatype.h"
#include "index/idxformat.h"
#include "kocore/kobasetransaction.h"
#include "kopf/file.h"
#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"
#include "kotypes/koref.h"
#include "kotypes/kotypemgr.h"
#include "object/kocomparemode.h"
#include "object/kodbmgr.h"
#include "object/koidxfilehost.h"
#include "tx/kotransaction.h"

namespace {

constexpr char kKeyName[] = "KoObjId";
// Class number 42 with type name Person gives "_00042_Person". The number comes first, so cutting
// a long name cannot make two classes share a tree.
constexpr char kSharedTreeFormat[] = "_%05d_%s";
constexpr const char* kKeyAllSetCache = "AllSetCacheCount";
constexpr const char* kKeyIndexCache = "IndexCacheCount";
constexpr short kDefaultAllSetCache = 20;
constexpr short kDefaultIndexCache = 10;
constexpr uint16_t kObjIdNodeSize = 498;
constexpr uint16_t kIndexNodeSize = 498;
constexpr KoTypeId kObjIdType = 15;
// Also the buffer length keyBounds offers when it asks for the first and last key.
constexpr uint8_t kMaxKeyLength = 254;
constexpr size_t kTreeNameMax = 29;
// The base's option bit under which key images are not kept.
constexpr uint16_t kOptionNoKeyImages = KoFLAG_MAINTENANCE;

// Ids are ordered by KoObjId::Compare, so the tree must be opened and made with the same segment.
IdxKeySeg objIdSegment() {
  IdxKeySeg seg;
  seg.cmp = KoObjId::Compare;
  seg.length = KoObjId::kDiskLen;
  seg.type = static_cast<uint8_t>(kObjIdType);
  return seg;
}

// The stored key carries the block id along with the object id; RefreshRef and RekeyIds rely on
// finding it there.
void objIdKey(const KoObjId& id, uint8_t* key) { KoObjId::Store(key, &id, KoDF_LITTLE_KEY, 1); }

// The count wraps past 0: 32767 becomes 1, not 0 or a negative number. keyBounds uses 0 to mark
// bounds it has not finished reading.
void raise(int16_t& changes) { changes = static_cast<int16_t>(changes == INT16_MAX ? 1 : changes + 1); }

}  // namespace

// Opens nothing. The storage name is asked for here once, and opening, closing and deleting the
// index file use it later.
KoBucketLocal::KoBucketLocal(KoMetaPersClass* description, KoBase* base, KoDataFile* dataFile)
    : KoBucket(base, description, description ? static_cast<int16_t>(description->descid.classNumber) : 0),
      dataFile_(dataFile),
      classLocks_(this, description ? static_cast<uint16_t>(description->descid.classNumber) : 0) {
  if (KoDbManager* mgr = base ? base->GetDbManager() : nullptr; mgr && description)
    mgr->GetIndexFileName(description->descid, storageName_);
}

// The index file is closed first because that frees the index cursors inside the entries of
// cursors_ while the file is still there; the cursor objects themselves are deleted afterwards.
KoBucketLocal::~KoBucketLocal() {
  CloseIndexFile();
  // Cursors their makers did not give back go with the bucket (the base closed under them). A
  // filter's reading cursor belongs to the bucket that made it, which frees it in turn.
  std::vector<KoCruLocal*> left;
  // The list is emptied before the cursors are taken apart, so code reached from there finds none
  // of them still listed in the bucket.
  left.swap(cursors_);
  DetachFilters(left);
  for (KoCruLocal* cursor : left) delete cursor;
}

void KoBucketLocal::GetKeyName(KoString& out) { out = kKeyName; }

// Null when there is no base or its manager does not host index files. Opening and deleting answer
// kBucketIndexClosed then; the other callers treat it as a file that is not shared.
KoIndexFileHost* KoBucketLocal::manager() const {
  return GetBase() ? dynamic_cast<KoIndexFileHost*>(GetBase()->GetDbManager()) : nullptr;
}

// A database on local files has one client, the process itself.
KoTxClientKey KoBucketLocal::client() const { return KoTxClientKey{}; }

// Does nothing when the file is open, whatever create says. A failure after the manager has opened
// the file frees the slots and closes it again, so the bucket is not left half open.
int KoBucketLocal::OpenIndexFile(int16_t create) {
  if (indexFile_) return 0;
  KoIndexFileHost* mgr = manager();
  if (!mgr) return kBucketIndexClosed;
  KoBase* base = GetBase();
  bool noKeyImages = base->GetOptionFlags() & kOptionNoKeyImages;
  // Goes in as what is wanted and comes back as what the manager did; comparing the two below
  // shows a file made or found against expectation.
  int16_t made = create;
  int rc = mgr->OpenIndexFile(storageName_, made, indexFile_);
  if (rc < 0) return rc;
  // An index file made where one was to be opened (or the reverse) holds no key images that
  // match the objects: maintenance builds them, loads do not.
  if (made != create && noKeyImages) indexOptions_ |= kBucketNoKeyImages;
  KoMetaPersClass* desc = description();
  // One slot for object ids and one per index description: three descriptions give four slots.
  // Without a description there is just slot 0.
  slots_.assign(static_cast<size_t>(1 + (desc ? desc->GetNumIdxDescs() : 0)), Slot{});
  // A class without an extent gets no object-id tree, but its file still opens and registers, as
  // its runtime indexes may need it.
  if (!desc || (desc->classattr & KoCLASS_NO_EXTENT)) {
    if (desc && desc->GetNumIndexMP() > 0 && noKeyImages) indexOptions_ |= kBucketNoKeyImages;
  } else {
    rc = openObjIdTree(create);
  }
  if (rc < 0) {
    // The cursors were made on this file, so they go before it is closed.
    releaseSlots();
    mgr->CloseIndexFile(storageName_, indexFile_);
    return base->MapFileError(rc);
  }
  RegisterWithTransaction();
  return 0;
}

// Opens or makes the tree that maps object ids to class ids and gives slot 0 its cursor. A file of
// the class's own uses the plain key name; in a shared file the name must tell the classes apart.
int KoBucketLocal::openObjIdTree(int16_t create) {
  KoBase* base = GetBase();
  KoIndexFileHost* mgr = manager();
  bool shared = mgr && mgr->SharedIndexFile();
  std::string name = kKeyName;
  if (shared) {
    char text[64];
    std::snprintf(text, sizeof text, kSharedTreeFormat, int(classNumber()), description()->typeName.StrGet());
    name = text;
    // With a five-digit class number the prefix takes 7 of the 29 characters, which leaves 22 for
    // the type name.
    name.resize(std::min(name.size(), kTreeNameMax));
    // Under this option the tree is made rather than opened, and key images are left to
    // maintenance. A tree already there is still found, by the kNameExists branch below.
    if (base->GetOptionFlags() & kOptionNoKeyImages) {
      create = 1;
      indexOptions_ |= kBucketNoKeyImages;
    }
  }
  int16_t cache = configShort(kKeyAllSetCache, kDefaultAllSetCache);
  IdxKeySeg seg = objIdSegment();
  int16_t tree = -1;
  int rc;
  // The value stored with an id is its class id, and the flags are 0, so an id can be entered
  // once; InsertId sees a second entry as kKeyExists.
  auto make = [&] {
    return indexFile_->CreateTree(name.c_str(), kObjIdNodeSize, kObjIdNodeSize, 0, KoClassId::kDiskLen, 1, &seg,
                                  &tree, cache);
  };
  uint16_t segments = 1;
  auto open = [&] { return indexFile_->OpenTree(-1, name.c_str(), &segments, &seg, &tree, cache); };
  // The two branches try the same steps in opposite order, so create decides what is tried first,
  // not whether an existing tree is kept.
  if (create) {
    rc = make();
    // The shared file may hold the class's tree already.
    if (rc == idx::kNameExists) rc = open();
  } else {
    rc = open();
    if (rc == idx::kNoTree) rc = make();
  }
  if (rc < 0) return rc;
  slots_[0].tree = tree;
  return indexFile_->NewCursor(client(), &slots_[0].cursor, tree);
}

// Frees the index cursors but not the KoCruLocal objects, which their makers may still hold. Must
// run while indexFile_ is open.
void KoBucketLocal::releaseSlots() {
  if (indexFile_) {
    for (Slot& s : slots_)
      if (s.cursor) indexFile_->FreeCursor(&s.cursor);
    for (KoCruLocal* c : cursors_) {
      indexFile_->FreeCursor(&c->cursor);
      if (c->spare) indexFile_->FreeCursor(&c->spare);
      // The cursor object outlives its index cursor, so it must no longer claim a place in the
      // tree.
      c->positioned = 0;
      c->valid = 0;
    }
  }
  slots_.clear();
  // Cached bounds go with the slots: a reopened slot starts its change count anew and could by
  // chance match an old entry.
  bounds_.clear();
}

// The order matters: cursors are freed on the open file, the transaction lets go of the file, and
// then the manager closes it. A second call finds no file and returns 0.
int KoBucketLocal::CloseIndexFile() {
  if (!indexFile_) return 0;
  releaseSlots();
  KoIndexFileHost* mgr = manager();
  bool sharedFile = mgr && mgr->SharedIndexFile();
  // The shared file stays in the transaction for the other classes until the manager closes.
  if (!sharedFile) UnregisterFromTransaction();
  // Cleared for a shared file too, so that a later unregister from this bucket does not pull the
  // file from under the other classes.
  registered_ = false;
  if (mgr) mgr->CloseIndexFile(storageName_, indexFile_);
  indexFile_ = nullptr;
  return 0;
}

// Without a file or a transaction this answers 0 and registered_ stays as it was, so 0 does not
// prove that the file is registered.
int KoBucketLocal::RegisterWithTransaction() {
  if (!indexFile_) return 0;
  KoBaseTransaction* tx = GetBase()->Transaction();
  if (!tx) return 0;
  int rc = tx->AddIndexFile(indexFile_);
  if (rc == 0) registered_ = true;
  return rc;
}

int KoBucketLocal::UnregisterFromTransaction() {
  if (!indexFile_ || !registered_) return 0;
  // Cleared before the transaction is asked, so a second call does nothing even if the removal
  // fails.
  registered_ = false;
  KoBaseTransaction* tx = GetBase()->Transaction();
  return tx ? tx->RemoveIndexFile(indexFile_) : 0;
}

// Finds the slot with an open tree, opening the file or a runtime index on the way if need be; on
// null, status holds the reason. The pointer leads into slots_, so it must not be kept across a
// call that can grow or clear that vector, such as OpenIndexTree or releaseSlots.
KoBucketLocal::Slot* KoBucketLocal::slotFor(int16_t slot, int* status) {
  *status = 0;
  if (slot == KoCruLocal::kObjIdSlot) slot = 0;
  if (!indexFile_) {
    int rc = OpenIndex();
    // An open that reports success but leaves no file is answered as kBucketIndexClosed, so null
    // never comes with status 0.
    if (rc < 0 || !indexFile_) {
      *status = rc < 0 ? rc : kBucketIndexClosed;
      return nullptr;
    }
  }
  // A runtime index's tree opens when first needed, through the class's runtime index.
  if (slot > 0 && (size_t(slot) >= slots_.size() || slots_[slot].tree < 0)) openRuntimeSlot(slot);
  // openRuntimeSlot reports nothing, so this second look at the slot tells whether the tree was
  // opened.
  if (slot < 0 || size_t(slot) >= slots_.size() || slots_[slot].tree < 0) {
    *status = kBucketNoIndex;
    return nullptr;
  }
  return &slots_[slot];
}

// Looks for the runtime index whose slot number matches and has it open its tree. A slot no index
// claims is left as it is, and slotFor then answers kBucketNoIndex.
void KoBucketLocal::openRuntimeSlot(int16_t slot) {
  KoMetaPersClass* desc = description();
  if (!desc) return;
  KoIndexMP* index = nullptr;
  for (long i = 0; desc->GetIndexMP(index, i, KoSM_START) == 0 && index; ++i) {
    if (index->slot == slot) {
      index->OpenIndex(GetBase());
      return;
    }
  }
}

// Opens nothing: the caller must know that the slot exists, for instance from HasIndex.
int16_t KoBucketLocal::TreeOf(int16_t slot) const {
  if (slot == KoCruLocal::kObjIdSlot) slot = 0;
  assert(slot >= 0 && size_t(slot) < slots_.size() && "tmp != 0");
  return slots_[slot].tree;
}

int16_t KoBucketLocal::ChangeCountOf(int16_t slot) const {
  if (slot == KoCruLocal::kObjIdSlot) slot = 0;
  assert(slot >= 0 && size_t(slot) < slots_.size() && "tmp != 0");
  return slots_[slot].changes;
}

// Opens the file if needed but, unlike slotFor, not a runtime tree: an index whose tree has not
// been opened yet counts as absent.
int16_t KoBucketLocal::HasIndex(int16_t slot) {
  if (!indexFile_) OpenIndex();
  if (slot == KoCruLocal::kObjIdSlot) slot = 0;
  return (indexFile_ && slot >= 0 && size_t(slot) < slots_.size() && slots_[slot].tree >= 0) ? 1 : 0;
}

// A closed file and a missing tree both give 0, so 0 does not prove that the tree is empty. The
// file is not opened for a count.
int32_t KoBucketLocal::GetNum(int16_t slot) {
  if (!indexFile_) return 0;
  int status = 0;
  Slot* s = slotFor(slot, &status);
  return s ? static_cast<int32_t>(indexFile_->GetNumKeys(client(), s->tree)) : 0;
}

// Puts a runtime index's tree into the slot the caller names. Slot 0 is refused because it belongs
// to the object ids.
int KoBucketLocal::OpenIndexTree(const char* treeName, int16_t unique, uint16_t segmentCount, IdxKeySeg* segments,
                                 int16_t* slot, int16_t create) {
  if (!indexFile_) return kBucketIndexClosed;
  if (!slot || *slot < 1) return kBucketNoIndex;
  // Slot 4 in a vector of three grows it to five. This can move the slots, so the reference to the
  // entry is taken afterwards.
  if (size_t(*slot) >= slots_.size()) slots_.resize(size_t(*slot) + 1);
  Slot& entry = slots_[*slot];
  int16_t cache = configShort(kKeyIndexCache, kDefaultIndexCache);
  int16_t tree = -1;
  int rc;
  if (create) {
    uint8_t flags = unique ? 0 : idx::kTreeDuplicates;
    // A tree is made on the first store through its index, inside an application transaction
    // but outside a storage one: a storage transaction of its own keeps the index file's
    // allocation header clean, so a crash before the next commit leaks none of its space.
    KoTransactionMgr* storage = GetBase()->GetTransactionMgr();
    int begun = storage ? storage->Begin(0) : 0;
    // A positive answer is what obliges this call to commit or abort below; after 0 it does
    // neither.
    if (begun < 0) return GetBase()->MapError(begun);
    // The value is a whole object reference, which is what RekeyValues later loads and fills in.
    rc = indexFile_->CreateTree(treeName, kIndexNodeSize, kIndexNodeSize, flags, KoRef::kDiskLen, segmentCount,
                                segments, &tree, cache);
    if (storage && begun > 0) {
      if (rc < 0) {
        storage->Abort(0);
      } else if (int committed = storage->Commit(0); committed < 0) {
        return GetBase()->MapError(committed);
      }
    }
  } else {
    // The count is handed over by address, so a copy is passed.
    uint16_t count = segmentCount;
    rc = indexFile_->OpenTree(-1, treeName, &count, segments, &tree, cache);
  }
  // A slot opened again (the file answers 1003 for a tree open already) keeps one cursor.
  if (rc >= 0 && entry.cursor) indexFile_->FreeCursor(&entry.cursor);
  if (rc >= 0) rc = indexFile_->NewCursor(client(), &entry.cursor, tree);
  // After a failure the slot counts as having no tree, so the next slotFor tries to open it again.
  entry.tree = rc >= 0 ? tree : -1;
  return GetBase()->MapFileError(rc);
}

// Searches the class's runtime indexes by name. The slot stays -1 unless 0 is returned, also when
// the index is known but its tree is not open.
int KoBucketLocal::FindIndexSlot(const KoString& indexName, int16_t* slot) {
  *slot = -1;
  KoMetaPersClass* desc = description();
  if (!desc) return kBucketNoIndex;
  KoIndexMP* index = nullptr;
  for (long i = 0; desc->GetIndexMP(index, i, KoSM_START) == 0 && index; ++i) {
    if (index->entry && index->entry->indexname == indexName) {
      // A process that has stored nothing through the index yet has not opened its tree.
      if (index->GetBucket(GetBase(), 1) == nullptr) return kBucketNoIndex;
      *slot = static_cast<int16_t>(index->slot);
      return 0;
    }
  }
  return kBucketNoIndex;
}

// Enters the id, with its block, as key and the class id as value.
int KoBucketLocal::InsertId(KoRef& ref, int32_t) {
  if (!indexFile_) return kBucketIndexClosed;
  int status = 0;
  Slot* s = slotFor(0, &status);
  if (!s) return kBucketNoIndex;
  uint8_t key[KoObjId::kDiskLen];
  uint8_t value[KoClassId::kDiskLen];
  objIdKey(ref.objId, key);
  KoClassId::Store(value, &ref.classId, KoDF_LITTLE, 1);
  int rc = indexFile_->Insert(s->tree, s->cursor, sizeof key, key, sizeof value, value);
  // A reorganisation enters the ids of objects it finds again: a duplicate is no fault then.
  if (rc == idx::kKeyExists && (GetBase()->GetOptionFlags() & KoFLAG_MAINTENANCE)) rc = 0;
  // A duplicate accepted above raises the count as well; that costs no more than reading the
  // bounds again.
  if (rc >= 0) raise(s->changes);
  return GetBase()->MapError(rc);
}

// The failure code is set in advance and means something only when null is returned; the key is
// filled only when a slot is.
KoBucketLocal::Slot* KoBucketLocal::idSlotOf(const KoRef& ref, uint8_t* key, int* rc) {
  *rc = indexFile_ ? kBucketNoIndex : kBucketIndexClosed;
  int status = 0;
  Slot* s = indexFile_ ? slotFor(0, &status) : nullptr;
  if (s) objIdKey(ref.objId, key);
  return s;
}

int KoBucketLocal::RemoveId(KoRef& ref) {
  uint8_t key[KoObjId::kDiskLen];
  int failed = 0;
  Slot* s = idSlotOf(ref, key, &failed);
  if (!s) return failed;
  uint8_t valueLength = 0;
  uint8_t value[idx::kMaxValueSize];
  // A delete finds the block through the same cursor just before: no second search then.
  int rc = 0;
  // Delete works on the entry the cursor stands on, so the cursor must be on this id first, either
  // from an earlier search or from the one here.
  if (!indexFile_->OnKey(s->cursor, s->tree, sizeof key, key)) {
    rc = indexFile_->Seek(s->tree, s->cursor, sizeof key, key, &valueLength, value, 0);
    if (rc == idx::kNotFound) return kBucketNoObject;
  }
  if (rc >= 0) rc = indexFile_->Delete(s->cursor, 0);
  // An id missing and one this transaction has already deleted look the same to the caller;
  // RekeyId counts on that and goes on to insert.
  if (rc == idx::kNotFound || rc == kTxIdxAlreadyDeleted) return kBucketNoObject;
  if (rc >= 0) raise(s->changes);
  return GetBase()->MapError(rc);
}

// Brings the block in the stored key up to date. It tries to rewrite the key in place; where that
// is not served it removes the entry, and where the id is not found it goes straight to the
// insert.
int KoBucketLocal::RekeyId(KoRef& ref) {
  uint8_t key[KoObjId::kDiskLen];
  int failed = 0;
  Slot* s = idSlotOf(ref, key, &failed);
  if (!s) return failed;
  int rc = indexFile_->Rekey(s->tree, s->cursor, sizeof key, key);
  if (rc >= 0) {
    raise(s->changes);
    return GetBase()->MapError(rc);
  }
  if (rc == kTxIdxNoClient) {
    // Private lists of a transaction hold the entry: it goes and comes again through them.
    rc = RemoveId(ref);
    if (rc < 0 && rc != kBucketNoObject) return rc;
  } else if (rc != idx::kNotFound) {
    return GetBase()->MapError(rc);
  }
  return InsertId(ref, 0);
}

// Fills blocks into the values of the runtime indexes. The change counts are not raised, because
// the keys stay as they are and cached bounds remain right.
int KoBucketLocal::RekeyValues(const std::function<uint32_t(const KoObjId&)>& placedBlock) {
  if (!indexFile_ || slots_.size() < 2) return 0;
  const KoTxClientKey me = client();
  // A runtime index's value is the object's reference: an object placed by this commit gets its
  // block there too, so that loads through the index find the record directly.
  auto fill = [&](uint8_t* value, uint32_t length) {
    KoRef ref;
    if (length < KoREF_DISK_LEN || KoRef::Load(&ref, value, KoDF_LITTLE, 1, length) == KoLOAD_FAILED) return;
    // A reference that already names a block or belongs to another database is left alone. With
    // placedBlock answering 57, a block of 0 becomes 57 and a block of 40 stays.
    if (ref.objId.B > 1 || ref.database != 0) return;
    uint32_t block = placedBlock(ref.objId);
    if (block <= 1) return;
    ref.objId.B = block;
    KoRef::Store(value, &ref, KoDF_LITTLE, 1);
  };
  for (size_t n = 1; n < slots_.size(); ++n) {
    // Slots without an open tree have nothing to fill, and the object-id tree holds class ids as
    // values, not references.
    if (slots_[n].tree < 0 || slots_[n].tree == slots_[0].tree) continue;
    int rc = indexFile_->RefillValues(me, slots_[n].tree, fill);
    if (rc < 0) return GetBase()->MapError(rc);
  }
  return 0;
}

// Does for the keys of the object-id tree what RekeyValues does for values: ids stored without a
// block get the one the commit gave them.
int KoBucketLocal::RekeyIds(const std::function<uint32_t(const KoObjId&)>& placedBlock) {
  if (!indexFile_ || slots_.empty() || slots_[0].tree < 0) return 0;
  bool rekeyed = false;
  auto fill = [&](uint8_t* key, uint32_t length) {
    KoObjId id;
    if (KoObjId::Load(&id, key, KoDF_LITTLE_KEY, 1, length) == KoLOAD_FAILED) return;
    if (id.B > 1) return;
    uint32_t block = placedBlock(id);
    if (block <= 1) return;
    id.B = block;
    objIdKey(id, key);
    rekeyed = true;
  };
  int rc = indexFile_->RefillKeys(client(), slots_[0].tree, fill);
  if (rc < 0) return GetBase()->MapError(rc);
  // Here the keys themselves change, so cached bounds must be read again, but only if at least one
  // key was rewritten.
  if (rekeyed) raise(slots_[0].changes);
  return 0;
}

// Keys seen through dropped changes may be gone. Counts go up rather than back, since an old count
// could match bounds cached while the changes were still there.
void KoBucketLocal::IndexChangesDropped() {
  for (Slot& s : slots_) raise(s.changes);
}

// Finds the id's present block by searching for the id and reading back the key as stored. The
// block the caller passes may be outdated, and the reference is changed only on success.
int KoBucketLocal::RefreshRef(KoRef& ref) {
  if (!indexFile_) return kBucketIndexClosed;
  int status = 0;
  Slot* s = slotFor(0, &status);
  if (!s) return kBucketNoIndex;
  // Another process may have deleted the object or moved it since the cached nodes were read.
  int rc = indexFile_->file().TakeOthersChanges();
  if (rc < 0) return GetBase()->MapError(rc);
  uint8_t key[idx::kUnboundKeyBuffer];
  objIdKey(ref.objId, key);
  uint8_t valueLength = 0;
  uint8_t value[idx::kMaxValueSize];
  rc = indexFile_->Seek(s->tree, s->cursor, KoObjId::kDiskLen, key, &valueLength, value, 0);
  if (rc == idx::kNotFound) return kBucketNoObject;
  // The same buffer now receives the stored key, so the length is set back to its full room.
  uint8_t keyLength = sizeof key;
  if (rc >= 0) rc = indexFile_->GetCursorKey(s->cursor, &keyLength, key);
  if (rc < 0) return GetBase()->MapError(rc);
  KoObjId::Load(&ref.objId, key, KoDF_LITTLE_KEY, 1, keyLength);
  return 0;
}

int KoBucketLocal::InsertKey(int16_t slot, uint8_t keyLength, const uint8_t* key, uint8_t valueLength,
                             const uint8_t* value) {
  if (!indexFile_) return kBucketIndexClosed;
  int status = 0;
  Slot* s = slotFor(slot, &status);
  if (!s) return kBucketNoIndex;
  // A key of 255 bytes is cut to 254. DeleteKey cuts in the same way, so an entry stored under a
  // cut key is found again.
  keyLength = std::min(keyLength, kMaxKeyLength);
  int rc = indexFile_->Insert(s->tree, s->cursor, keyLength, key, valueLength, value);
  if (rc >= 0) raise(s->changes);
  return GetBase()->MapError(rc);
}

// The value goes into the search with the key, as a tree that allows duplicates can hold several
// entries under one key. No separate Delete follows, unlike in RemoveId.
int KoBucketLocal::DeleteKey(int16_t slot, uint8_t keyLength, const uint8_t* key, const uint8_t* value,
                             uint8_t valueLength) {
  if (!indexFile_) return kBucketIndexClosed;
  int status = 0;
  Slot* s = slotFor(slot, &status);
  if (!s) return kBucketNoIndex;
  keyLength = std::min(keyLength, kMaxKeyLength);
  uint8_t wanted[idx::kMaxValueSize] = {};
  std::copy(value, value + std::min<size_t>(valueLength, sizeof wanted), wanted);
  uint8_t length = valueLength;
  int rc = indexFile_->Seek(s->tree, s->cursor, keyLength, key, &length, wanted, 2);
  if (rc >= 0) raise(s->changes);
  return GetBase()->MapError(rc);
}

// Gives the first and last key of a slot's tree, cached by the slot's place in slots_. The slot
// must be an element of that vector, and the result holds until the next call, which may move or
// refill the cache.
int KoBucketLocal::keyBounds(Slot& s, uint32_t keys, const KeyBounds*& out) {
  assert(&s >= slots_.data() && &s < slots_.data() + slots_.size());
  const auto at = static_cast<size_t>(&s - slots_.data());
  if (bounds_.size() <= at) bounds_.resize(at + 1);
  KeyBounds& b = bounds_[at];
  out = &b;
  // Both must match: the change count shows changes made through this bucket, the number of keys
  // also shows entries that came or went by another way.
  if (b.changes == s.changes && b.keys == keys) return 0;
  // Marked unfinished before the reads, so an error between First and Last does not leave mixed
  // bounds that look current.
  b.changes = 0;
  b.firstLength = kMaxKeyLength;
  b.lastLength = kMaxKeyLength;
  // A cursor of its own leaves the slot's cursor where it stands; RemoveId saves a search when
  // that one is still on its key.
  KoTxIndexCursor* c = nullptr;
  int rc = indexFile_->NewCursor(client(), &c, s.tree);
  if (rc >= 0) rc = indexFile_->First(s.tree, c, &b.firstLength, b.first, nullptr, nullptr);
  if (rc >= 0) rc = indexFile_->Last(s.tree, c, &b.lastLength, b.last, nullptr, nullptr);
  indexFile_->FreeCursor(&c);
  if (rc < 0) return rc;
  b.changes = s.changes;
  b.keys = keys;
  return 0;
}

// Estimates how many entries a condition selects, as the number of keys times the share
// EvalAndBound gives: 200 keys and a share of 0.25 make 50. For slot -1 there is no tree, and the
// estimate is the bare share over open bounds.
int KoBucketLocal::EvalIndexBound(int16_t slot, KoTypeId type, uint8_t& op, const void* key, KoDataFormat format,
                                  uint32_t n, KoIdxBounds* seen, float* estimate) {
  if (!indexFile_) return kBucketIndexClosed;
  float result = 0;
  if (slot == -1) {
    KoIdxBounds open;
    result = KoTypeMgr::EvalAndBound(type, &open, op, key, format, n, seen);
  } else {
    int status = 0;
    Slot* s = slotFor(slot, &status);
    if (!s) return kBucketNoIndex;
    uint32_t keys = indexFile_->GetNumKeys(client(), s->tree);
    // An empty tree gives an estimate of 0 without evaluating the condition, so op is left as it
    // came.
    if (keys > 0) {
      const KeyBounds* bounds = nullptr;
      const int rc = keyBounds(*s, keys, bounds);
      if (rc < 0) return GetBase()->MapError(rc);
      KoIdxBounds range;
      // The range points straight into the cache, so the bounds must not be written through it.
      range.lowerKey = const_cast<uint8_t*>(bounds->first);
      range.lowerLength = bounds->firstLength;
      range.upperKey = const_cast<uint8_t*>(bounds->last);
      range.upperLength = bounds->lastLength;
      // The range is compared as stored bytes, not under the compare mode of the session.
      KoCompareMode valueMode(kKoValueCompareMode);
      result = float(keys) * KoTypeMgr::EvalAndBound(type, &range, op, key, format, n, seen);
    }
  }
  // Sides the evaluation left unset take the operator without the opposite direction: for a plain
  // less-than, lowerOp stays 0 and upperOp becomes less-than.
  if (seen) {
    if (seen->lowerOp == 0) seen->lowerOp = uint8_t(op & ~KoOP_LESS);
    if (seen->upperOp == 0) seen->upperOp = uint8_t(op & ~KoOP_GREATER);
  }
  if (estimate) *estimate = result;
  return 0;
}

// The path is built from the manager's folder and file name. An open file is removed through its
// own object, a closed one directly by path.
int KoBucketLocal::DeleteFiles() {
  KoIndexFileHost* mgr = manager();
  if (!mgr) return kBucketIndexClosed;
  KoString folder;
  KoString file;
  mgr->GetIndexFilePath(storageName_, folder, file);
  std::string path = std::string(folder.StrGet()) + "/" + file.StrGet();
  int rc = indexFile_ ? indexFile_->Remove(path.c_str()) : kopf::removeFile(path.c_str());
  return GetBase()->MapFileError(rc);
}

// Class locks and class maintenance are built on the index operations above by their own
// layers; until a layer is there the bucket does not serve it.
int KoBucketLocal::ConvertClass(KoBucket*) { return kBucketNotServed; }

int KoBucketLocal::FootPrint(LList*) { return kBucketNotServed; }

int KoBucketLocal::CheckOut(KoRef*, KoLockSpec*, const KoRef&) { return kBucketNotServed; }

int KoBucketLocal::UnCheck(LList*, KoLockSpec*, const KoRef&) { return kBucketNotServed; }
