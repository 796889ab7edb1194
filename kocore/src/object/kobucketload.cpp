// Loads of a local bucket: the object's descriptor with the lock and watch asked for, the record
// read by its block id (found again through the object-id index when the block id is outdated),
// the descriptor's key image and reference list built from the first record read, the objects
// read ahead with the first, and the records a client is sent along with the ones it asked for.
//
// The record in the data file is one block: the 12-byte object header (see objheader.h) and the
// member-wise body; the block id is the one the object-id index keeps with the object's id.
#include <algorithm>
#include <cassert>
#include <optional>
#include <typeinfo>
#include <vector>

#include "api/kobase.h"
#include "block/blkfile.h"
#include "data/kodatafile.h"
#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "dict/korefcollect.h"
#include "kocore/kobasetransaction.h"
#include "kotypes/koloadswitch.h"
#include "lock/koclassidtab.h"
#include "lock/kodesctab.h"
#include "lock/kolocksite.h"
#include "lock/kolockmode.h"
#include "object/kobucketlocal.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"
#include "object/objqueue.h"
#include "object/objstream.h"

namespace {

constexpr int kScratchMode = 3;          // loads follow every reference
constexpr int kBadParameter = -2002;
constexpr int kNotPersistent = -2003;    // the class id names no persistent class
constexpr int kNoDictionary = -2015;
constexpr int kDataFileClosed = -2008;
constexpr int kQueueFull = -501;
// Internal load flag: a prefetched object; the load that started the prefetch walks its
// references, so that a long chain does not recurse.
constexpr int16_t kLoadPrefetched = 0x8;

bool sameObject(const KoObjHeader& header, const KoObjId& id) { return header.L == id.L && header.H == id.H; }

bool isNull(const KoRef& ref) { return ref.objId.L == 0 && ref.objId.H == 0; }

// The lock and watch descriptors of one request, made only for what it asks: most loads ask
// for neither, and each descriptor costs a list head to make and take apart.
class AskedFor {
 public:
  AskedFor(const KoLockSpec* lock, const KoWatchSpec* watch, KoClientRef client, int16_t user) {
    if (lock && lock->mode != KoLM_NONE) lock_.emplace(lock, client, user);
    if (watch && watch->mode != 0) watch_.emplace(watch, client);
  }
  KoLockDesc* Lock() { return lock_ ? &*lock_ : nullptr; }
  KoWatchDesc* Watch() { return watch_ ? &*watch_ : nullptr; }

 private:
  std::optional<KoLockDesc> lock_;
  std::optional<KoWatchDesc> watch_;
};

}  // namespace

KoMgr* KoBucketLocal::objectMgr() const { return GetBase() ? GetBase()->GetKoMgr() : nullptr; }

KoObjectDescTable* KoBucketLocal::descTable() const {
  KoDbManager* mgr = GetBase() ? GetBase()->GetDbManager() : nullptr;
  return mgr ? mgr->GetObjectDescTable() : nullptr;
}

uint16_t KoBucketLocal::txLevel() const {
  KoBaseTransaction* tx = GetBase() ? GetBase()->Transaction() : nullptr;
  return tx ? static_cast<uint16_t>(tx->Level()) : 0;
}

int KoBucketLocal::SelectDescription(KoRef* ref, int16_t exact) {
  KoMetaPersClass* current = description();
  if (current) {
    if (!exact && ref->classId.classNumber == current->descid.classNumber) return 0;
    if (exact && ref->classId.classNumber == current->descid.classNumber &&
        ref->classId.version == current->descid.version)
      return 0;
  }
  KoDbManager* mgr = GetBase() ? GetBase()->GetDbManager() : nullptr;
  KoClassDict* dict = mgr ? mgr->GetDictionary() : nullptr;
  if (!dict) return kNoDictionary;
  KoMetaType* type = nullptr;
  int rc = exact ? dict->GetWithVersion(&type, ref->classId) : dict->Get(&type, ref->classId);
  if (rc < 0) return rc;
  // A record may name any class number: one that is no persistent class is refused.
  KoMetaPersClass* pers = type ? type->AsMetaPersClass() : nullptr;
  if (!pers) return kNotPersistent;
  setDescription(pers, static_cast<int16_t>(pers->descid.classNumber));
  return 0;
}

int KoBucketLocal::resolveBlock(KoRef& ref) {
  if (!indexFile_) {
    int rc = OpenIndex();
    if (rc < 0) return rc;
  }
  ++resolvedBlocks_;
  int rc = RefreshRef(ref);
  if (rc == 0) hintPlacedLeaf();
  return rc;
}

void KoBucketLocal::hintPlacedLeaf() {
  int status = 0;
  Slot* s = slotFor(0, &status);
  if (!s || !s->cursor) return;
  // Pairs as stored: the search saw no private changes of this client, so every key is one a
  // search would answer now. A hint is checked against the record's header when it is used.
  indexFile_->VisitStoredLeaf(s->cursor, [this](const uint8_t* key, uint32_t keyLength) {
    KoObjId id;
    if (KoObjId::Load(&id, key, KoDF_LITTLE_KEY, 1, keyLength) != KoLOAD_FAILED) blockHints_.Note(id, id.B);
  });
}

void KoBucketLocal::PrefetchLoad(const KoRef& ref) {
  if (ref.objId.B <= KoBlockHints::kHighestNoBlockId) blockHints_.Prefetch(ref.objId);
  if (KoObjectDescTable* table = descTable()) table->Prefetch(ref);
}

int KoBucketLocal::readBlock(KoObjStream& stream, uint32_t block, KoObjHeader& header) {
  BlkFile* file = dataFile_ ? dataFile_->File() : nullptr;
  if (!file) return kDataFileClosed;
  if (block <= 1) return kBucketNoObject;
  KoObjBuffer* buffer = stream.Buffer();
  // The buffer's prefix is the room of the block header.
  if (buffer->PrefixLength() != blkheadersize(file)) return KoERR_BUFFER_CORRUPT;
  uint32_t length = 0;
  int rc = blkgetm(file, block, &length, buffer->Image());
  if (rc < 0) return rc;
  stream.SetLength(length);
  buffer->SetPrefixBlockId(block);
  return stream.ReadHeader(header);
}

int KoBucketLocal::readRecord(KoObjStream& stream, KoRef* ref, KoRef* held, KoObjHeader& header) {
  if (ref->objId.B <= 1) ref->objId.B = held->objId.B;
  // A hinted block is tried as a block the caller named would be: the header check below and
  // the index behind it decide; the descriptor takes the block only once the record is read.
  bool hinted = false;
  bool resolved = false;  // the index named the block: worth a hint
  if (ref->objId.B <= 1) {
    if (uint32_t hint = blockHints_.Find(ref->objId); hint > 1) {
      ref->objId.B = hint;
      hinted = true;
    } else {
      int rc = resolveBlock(*ref);
      if (rc < 0) return rc;
      held->objId.B = ref->objId.B;
      resolved = true;
    }
  }
  for (int tries = 0;; ++tries) {
    int rc = readBlock(stream, ref->objId.B, header);
    if (rc == 0 && sameObject(header, ref->objId)) {
      rc = stream.ReadHeaderChecked();
      if (rc < 0) return rc;
      if (hinted && held->objId.B <= 1) held->objId.B = ref->objId.B;
      if (resolved) blockHints_.Note(ref->objId, ref->objId.B);
      held->classId.version = header.classVersion;
      if (header.classNumber != ref->classId.classNumber) {
        // The caller asks again with the class the record names.
        uint32_t block = ref->objId.B;
        *ref = header.ToRef();
        ref->objId.B = block;
        held->classId = ref->classId;
        return kBucketWrongClass;
      }
      KoRef stored = *ref;
      stored.classId = KoClassId(header.classNumber, header.classVersion);
      rc = SelectDescription(&stored, 1);
      if (rc < 0) return rc;
      ref->classId.version = header.classVersion;
      return 0;
    }
    if (rc == 0) rc = kBucketWrongObject;
    // The record moved (or the block holds another object): the object-id index knows where.
    blockHints_.Forget(ref->objId);
    uint32_t old = held->objId.B;
    held->objId.B = 0;
    ref->objId.B = 0;
    int found = tries == 0 ? resolveBlock(*ref) : kBucketNoObject;
    if (found == 0 && ref->objId.B > 1 && ref->objId.B != old) {
      held->objId.B = ref->objId.B;
      resolved = true;
      continue;
    }
    held->objId.B = old;
    ref->objId.B = old;
    if (found == kBucketNoObject && tries == 0) return kBucketNoObject;
    return rc == kBucketWrongObject ? rc : GetBase()->MapError(rc);
  }
}

int KoBucketLocal::collectRefs(KoObjStream& stream, KoObjectDesc* desc) {
  KoMetaPersClass* cls = description();
  desc->ClearReferences();
  if (!cls) return 0;
  KoObjHeader header;
  int rc = stream.ReadHeader(header);
  if (rc < 0) return rc;
  KoRefList refs;
  rc = cls->CollectRefs(&stream, &refs, 0, 0);
  if (rc < 0) return rc;
  for (uint32_t i = 0; i < refs.Count(); ++i) {
    KoDescReference entry;
    long modifiers = 0;
    refs.Get(i, entry.ref, modifiers);
    entry.modifiers = static_cast<uint32_t>(modifiers);
    desc->references.push_back(entry);
  }
  return 0;
}

int KoBucketLocal::upkeep(KoObjStream& stream, KoObjectDesc* desc, int16_t flags, bool wantRefs) {
  bool rebuild = (flags & kLoadRebuild) != 0;
  bool asked = (desc->flags & (kDescRefsChanged | kDescKeysChanged)) != 0;
  bool first = desc->keyImage.Get() == nullptr && desc->references.empty();
  bool refsUnbuilt = !(desc->flags & kDescRefsBuilt);
  if (wantRefs && refsUnbuilt && !(GetBase()->GetOptionFlags() & KoFLAG_REINDEX)) {
    int rc = collectRefs(stream, desc);
    if (rc < 0) return rc;
    desc->flags = static_cast<uint16_t>((desc->flags & ~kDescRefsChanged) | kDescRefsBuilt);
  }
  if ((rebuild && asked) || first) {
    KoMetaPersClass* cls = description();
    if (cls && cls->HasRuntimeIndexes() && !(indexOptions_ & kBucketNoKeyImages) &&
        (!rebuild || (desc->flags & kDescKeysChanged))) {
      // Without the keys as stored, a later store could not tell which keys to replace.
      int rc = cls->MakeKeyImage(&stream, desc);
      if (rc < 0) return rc;
      desc->flags = static_cast<uint16_t>((desc->flags & ~kDescKeysChanged) | kDescKeysBuilt);
    }
    if ((!rebuild || (desc->flags & kDescRefsChanged)) && !(GetBase()->GetOptionFlags() & KoFLAG_REINDEX)) {
      // Deep locks along changed references are the lock model's; the list itself is kept here.
      // A list nobody built yet stays unbuilt until a lock, a watch or a walk along it needs it;
      // one built is kept up to date.
      if (!refsUnbuilt) {
        int rc = collectRefs(stream, desc);
        if (rc < 0) return rc;
        desc->flags = static_cast<uint16_t>((desc->flags & ~kDescRefsChanged) | kDescRefsBuilt);
      }
    }
  }
  desc->flags = static_cast<uint16_t>(desc->flags & ~kDescStale);
  desc->SetStamp(0);
  return 0;
}

int KoBucketLocal::LoadObject(KoObjStream* stream, KoRef* ref, KoLockDesc* lock, KoWatchDesc* watch, int16_t check,
                              int16_t inPool, KoObjectDesc* desc, KoObjBufferQueue* queue, int16_t flags) {
  if (!ref) return kBadParameter;
  if (ref->database != 0) return kBucketForeignRef;
  KoMgr* mgr = objectMgr();
  KoObjectDescTable* table = descTable();
  if (!mgr || !table) return kBucketNotServed;
  // The class access check belongs to the rights of logged-in users, which this database does
  // not keep yet: every client may read.
  DescriptionScope scope(*this);
  int rc = SelectDescription(ref, 0);
  if (rc < 0) return rc;

  KoObjStream scratch(GetBase(), kScratchMode);
  bool ownStream = stream == nullptr;
  if (ownStream) {
    int found = 0;
    int bufferFound = 0;
    if (scratch.Load(&mgr->Pool(), found, ref->objId, bufferFound, txLevel(), KoBUF_AT_OR_BELOW, mgr->Owner()) != 0)
      return kBucketNoObject;
    stream = &scratch;
    inPool = bufferFound ? 1 : 0;
  } else if (!stream->Buffer()) {
    return kBucketNoObject;
  }
  KoObjBuffer* buffer = stream->Buffer();
  // The record is read after the descriptor's work: the read cache's bytes of its block are
  // fetched meanwhile.
  if (!inPool && dataFile_ && dataFile_->File()) {
    const uint32_t block = ref->objId.B > KoBlockHints::kHighestNoBlockId ? ref->objId.B : blockHints_.Find(ref->objId);
    if (block > KoBlockHints::kHighestNoBlockId) blkprefetch(dataFile_->File(), block);
  }

  // The descriptor, and the client's use of it with the lock and watch asked for.
  KoClientRef client = table->GetSite()->CurrentClient();
  uint16_t access = check ? kAccessRead : 0;
  bool given = desc != nullptr;
  bool created = false;
  bool used = false;  // this load added a use, to be given back when it fails
  if (!desc) desc = buffer->objectState;
  if (!desc) {
    KoAcquireRequest request;
    request.ref = ref;
    request.client = client;
    request.lock = lock;
    request.watch = watch;
    request.access = access;
    request.pin = check ? 1 : 0;
    request.classDesc = description();
    rc = table->Acquire(request);
    if (rc < 0) return rc;
    created = rc == kDescCreated;
    desc = request.desc;
    used = true;
  } else if (check || lock || watch) {
    rc = desc->Use(client, &lock, &watch, access, check ? 1 : 0, nullptr, nullptr);
    if (rc < 0) return rc;
    used = true;
    // The client holds the object already: its record is not sent again.
    if (rc > 1 && queue && check && (ownStream || queue->Count() > 0 || (flags & kLoadCursorFill))) return 0;
  }
  rc = 0;
  if (!buffer->objectState) buffer->objectState = desc;
  // A stale descriptor is rebuilt whatever the caller walks: its key image may be the aborted store's.
  if ((flags & ~(kLoadPrefetched | kLoadNoRefs)) == 0 && desc->IsStale()) flags |= kLoadRebuild;

  KoObjHeader header;
  bool read = false;
  if (inPool) {
    rc = stream->ReadHeader(header);
    if (rc == 0 && !sameObject(header, ref->objId)) rc = kBucketWrongObject;
    if (rc == 0) {
      KoRef stored = *ref;
      stored.classId = KoClassId(header.classNumber, header.classVersion);
      rc = SelectDescription(&stored, 1);
    }
  } else {
    rc = readRecord(*stream, ref, desc->GetRef(), header);
    read = rc == 0;
  }

  // The property flags come from the record, except a persistent-lock flag the descriptor
  // holds (its lock record is the lock model's).
  if (rc == 0 && (created || read) && !(desc->properties & kKoPropertyPersistentLock)) {
    desc->properties = header.properties;
    rc = restoreOnLoad(ref, stream, desc, lock);
  }

  if (rc == kBucketNoObject && (flags & kLoadRebuild)) {
    // The object is gone: the descriptor forgets what it knew of the record.
    desc->GetRef()->objId.B = 0;
    ref->objId.B = 0;
    desc->keyImage.Clear();
    desc->ClearReferences();
    desc->flags = static_cast<uint16_t>(desc->flags & ~(kDescKeysChanged | kDescRefsChanged | kDescStale));
    desc->SetStamp(0);
  } else if (rc == 0 && !(flags & kLoadKeepDesc) && ((flags & kLoadRebuild) || created || (given && !queue))) {
    rc = upkeep(*stream, desc, flags,
                !(flags & kLoadNoRefs) && (queue != nullptr || lock != nullptr || watch != nullptr || given));
  }

  if (rc == 0 && queue) {
    rc = queue->Put(*stream);
    if (rc == 0 && !(flags & kLoadPrefetched)) rc = prefetch(desc, check, queue);
    if (rc == kQueueFull) rc = 0;  // the client asks for the rest when it needs it
  }
  // A descriptor made by a failed load goes again. It is released by its own key: a damaged
  // record can have changed the caller's reference, whose key may name another object's
  // descriptor that buffers still point to.
  if (rc < 0 && used) {
    const KoRef key = *desc->GetRef();
    KoSharedObjectDesc* held = nullptr;
    if (table->Find(&key, held) == 0 && held == desc->GetShared()) table->Release(&key, created ? 1 : 0);
  }
  scratch.Release();
  return rc;
}

int KoBucketLocal::ReadForMatch(KoObjStream* stream, KoRef* ref, int16_t inPool, bool undescribed,
                                KoObjHeader* headerOut, bool* headerRead) {
  if (headerRead) *headerRead = false;
  if (!ref || !stream) return kBadParameter;
  if (ref->database != 0) return kBucketForeignRef;
  KoObjectDescTable* table = descTable();
  if (!objectMgr() || !table) return kBucketNotServed;
  if (!stream->Buffer()) return kBucketNoObject;
  // An object with a descriptor is read as every load reads it: the descriptor may hold its
  // block or be stale.
  KoSharedObjectDesc* known = nullptr;
  if (stream->Buffer()->objectState || (!undescribed && table->Find(ref, known) == 0 && known))
    return LoadObject(stream, ref, nullptr, nullptr, 0, inPool, nullptr, nullptr, 0);
  DescriptionScope scope(*this);
  int rc = SelectDescription(ref, 0);
  if (rc < 0) return rc;
  KoObjHeader own;
  KoObjHeader& header = headerOut ? *headerOut : own;
  if (inPool) {
    rc = stream->ReadHeader(header);
    if (rc == 0 && !sameObject(header, ref->objId)) rc = kBucketWrongObject;
    if (rc == 0) {
      KoRef stored = *ref;
      stored.classId = KoClassId(header.classNumber, header.classVersion);
      rc = SelectDescription(&stored, 1);
    }
  } else {
    KoRef held = *ref;
    rc = readRecord(*stream, ref, &held, header);
  }
  if (rc < 0) return rc;
  // A persistent lock is restored by the load that makes the descriptor: the read may fail on it.
  if (header.properties & kKoPropertyPersistentLock)
    return LoadObject(stream, ref, nullptr, nullptr, 0, 1, nullptr, nullptr, 0);
  // Under the old header form the load decodes the header again and reads the body from where
  // that decode ends; matching must read the body from the same place.
  if (headerRead && Getkoloadv2refs() == 0) *headerRead = true;
  return 0;
}

// Walks the references of the objects queued, breadth first, and queues the records of those
// not queued yet; objects queued already end the walk there, so reference cycles end.
int KoBucketLocal::prefetch(KoObjectDesc* desc, int16_t check, KoObjBufferQueue* queue) {
  KoMgr* mgr = objectMgr();
  KoObjectDescTable* table = descTable();
  std::vector<KoRef> work;
  auto take = [&](KoObjectDesc* from) {
    for (size_t i = 0; i < from->references.size();) {
      const KoDescReference& entry = from->references[i];
      if ((entry.modifiers & KoREF_LAZY) || isNull(entry.ref) || queue->Holds(entry.ref.objId)) {
        ++i;
        continue;
      }
      KoBucket* bucket = nullptr;
      if (mgr->GetBucket(entry.ref.classId, bucket, 1) == kErrBucketNotFound || !bucket) {
        from->references.erase(from->references.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      work.push_back(entry.ref);
      ++i;
    }
  };
  take(desc);
  for (size_t next = 0; next < work.size(); ++next) {
    KoRef ref = work[next];
    if (queue->Holds(ref.objId)) continue;
    KoBucket* bucket = nullptr;
    mgr->GetBucket(ref.classId, bucket, 1);
    auto* local = dynamic_cast<KoBucketLocal*>(bucket);
    if (!local) continue;
    int rc = local->LoadObject(nullptr, &ref, nullptr, nullptr, check, 0, nullptr, queue, kLoadPrefetched);
    if (rc == kBucketNoObject) continue;
    if (rc < 0) return rc;
    KoSharedObjectDesc* loaded = nullptr;
    if (table->Find(&ref, loaded) == 0 && loaded) take(loaded);
  }
  return 0;
}

int KoBucketLocal::ReloadStale(KoObjectDesc* desc, int16_t flags, KoObjStream* stream, int16_t inPool) {
  if (!desc || !desc->IsStale()) return 0;
  KoRef ref = *desc->GetRef();
  LoadObject(stream, &ref, nullptr, nullptr, 0, inPool, desc, nullptr, flags);
  return 0;
}

int KoBucketLocal::Get(KoRecStream* stream, KoRef* ref, KoLockSpec* lock, KoWatchSpec* watch, int16_t check,
                       int16_t inPool, KoObjBufferQueue* records, int16_t readAheadCount, KoRef* readAheadRefs,
                       KoLockSpec* readAheadLock, KoWatchSpec* readAheadWatch) {
  if (!ref || (readAheadCount > 0 && !readAheadRefs)) return kBadParameter;
  KoObjectDescTable* table = descTable();
  if (!table) return kBucketNotServed;
  // Loads hand in record streams of the exact type but for a few wrappers: the type is told
  // apart at less cost than a cast through the hierarchy.
  auto* os = stream && typeid(*stream) == typeid(KoObjStream) ? static_cast<KoObjStream*>(stream)
                                                             : dynamic_cast<KoObjStream*>(stream);
  if (stream && !os) return KoERR_BUFFER_CORRUPT;
  KoLockSite* site = table->GetSite();
  KoClientRef client = site->CurrentClient();
  int16_t user = site->CurrentUser();
  // Requests that ask for nothing give no descriptor. Locks and watches with depth along the
  // references are the lock model's: here they apply to the object itself.
  AskedFor asked(lock, watch, client, user);
  int rc = LoadObject(os, ref, asked.Lock(), asked.Watch(), check, os ? inPool : 0, nullptr, records, 0);
  if (rc < 0) return rc;
  for (int16_t i = 0; i < readAheadCount; ++i) {
    KoRef ahead = readAheadRefs[i];
    AskedFor aheadAsked(readAheadLock, readAheadWatch, client, user);
    // A read-ahead that fails ends the read-ahead; the first object's answer stands.
    if (LoadObject(nullptr, &ahead, aheadAsked.Lock(), aheadAsked.Watch(), check, 0, nullptr, records, 0) < 0)
      break;
    readAheadRefs[i] = ahead;
  }
  return rc;
}

int KoBucketLocal::SeekGet(KoCru* cursor, int32_t position, KoSeekMode mode, int16_t* count, KoRef* refs,
                           KoLockSpec* lock, KoWatchSpec* watch, KoObjBufferQueue* records) {
  if (!count || *count < 0 || (*count > 0 && !refs)) return kBadParameter;
  KoMgr* mgr = objectMgr();
  KoObjectDescTable* table = descTable();
  if (!mgr || !table) return kBucketNotServed;
  int16_t wanted = *count;
  *count = 0;
  std::fill(refs, refs + wanted, KoRef());
  KoLockSite* site = table->GetSite();
  int rc = 0;
  for (int16_t i = 0; i < wanted; ++i) {
    KoRef found;
    rc = SeekRd(cursor, i == 0 ? position : 1, i == 0 ? mode : KoSM_CURRENT, &found, nullptr, nullptr, 0);
    if (rc < 0) break;
    KoBucket* bucket = nullptr;
    if (mgr->GetBucket(found.classId, bucket, 1) != 0 || !bucket) {
      rc = kErrBucketNotFound;
      break;
    }
    KoLockSpec* firstLock = i == 0 ? lock : nullptr;
    KoWatchSpec* firstWatch = i == 0 ? watch : nullptr;
    if (auto* local = dynamic_cast<KoBucketLocal*>(bucket)) {
      AskedFor asked(firstLock, firstWatch, site->CurrentClient(), site->CurrentUser());
      rc = local->LoadObject(nullptr, &found, asked.Lock(), asked.Watch(), 1, 0, nullptr, records, kLoadCursorFill);
    } else {
      rc = bucket->Get(nullptr, &found, firstLock, firstWatch, 1, 0, records, 0, nullptr, nullptr, nullptr);
    }
    if (rc < 0) break;
    refs[i] = found;
    ++*count;
  }
  if (rc == kBucketSeekEnd && *count > 0) rc = 0;
  return rc < 0 ? rc : 0;
}
