// Stores and deletes of a local bucket. A store writes the whole record (header and body, as
// the object manager built it) into the data file, keeps the object-id indexes of the class and
// of its bases, the runtime index keys, and the descriptor's block id and reference list. Inside
// a nested application transaction the data file is not touched: the store waits in the action
// log, and its object-id entries and index keys are the transaction's private changes; the
// outermost commit carries out the logged stores and deletes (placing blocks into those private
// entries), then writes the changes into the index file.
#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

#include "api/kobase.h"
#include "base/exactcast.h"
#include "block/blkfile.h"
#include "data/kodatafile.h"
#include "dict/kometatype.h"
#include "dict/korefcollect.h"
#include "file/granformat.h"
#include "kocore/kobasetransaction.h"
#include "kocore/kolockwatch.h"
#include "lock/koclassidtab.h"
#include "lock/kodesctab.h"
#include "lock/kolocksite.h"
#include "lock/kolockmode.h"
#include "object/kobucketlocal.h"
#include "object/komgr.h"
#include "object/objbuffer.h"
#include "object/objcache.h"
#include "object/objstream.h"
#include "tx/actionlog.h"

namespace {

constexpr int kBadParameter = -2002;
constexpr int kDataFileClosed = -2008;
constexpr int kNoTransaction = -2998;   // a nested level without an action log

// A descriptor of a client that uses the object already, or the one Acquire finds or makes.
struct DescUse {
  KoObjectDesc* desc = nullptr;
  bool created = false;
  bool added = false;  // a use of the client was added
};

int useDescriptor(KoObjectDescTable& table, KoRef* ref, KoMetaType* cls, uint16_t access, int pin, DescUse& out) {
  KoClientRef client = table.GetSite()->CurrentClient();
  KoSharedObjectDesc* shared = nullptr;
  // A client that uses the object already does not count another use: the object manager gives
  // back one use per object it forgets.
  if (table.Find(ref, shared) == 0 && shared && shared->FindUser(client)) {
    int rc = shared->CheckAccess(client, access);
    if (rc < 0) return rc;
    out.desc = shared;
    return 0;
  }
  KoAcquireRequest request;
  request.ref = ref;
  request.client = client;
  request.access = access;
  request.pin = pin;
  request.classDesc = cls;
  int rc = table.Acquire(request);
  if (rc < 0) return rc;
  out.desc = request.desc;
  out.created = rc == kDescCreated;
  out.added = true;
  return 0;
}

[[maybe_unused]] bool sameReferences(const std::vector<KoDescReference>& a, const std::vector<KoDescReference>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const KoDescReference& x, const KoDescReference& y) {
    return x.ref == y.ref && x.ref.classId == y.ref.classId && x.modifiers == y.modifiers;
  });
}

}  // namespace

int KoBucketLocal::Store(KoRecStream* stream, KoRef& ref) { return StoreObject(stream, &ref, nullptr, 0); }

int KoBucketLocal::Delete(KoRef& ref, KoDepthMode depth) { return DeleteObject(&ref, depth, nullptr); }

int KoBucketLocal::writeRecord(KoObjStream& stream, KoRef* ref, KoObjectDesc* desc, int flags, bool& placed) {
  BlkFile* file = dataFile_ ? dataFile_->File() : nullptr;
  if (!file) return kDataFileClosed;
  KoObjBuffer* buffer = stream.Buffer();
  if (buffer->PrefixLength() != blkheadersize(file)) return KoERR_BUFFER_CORRUPT;
  KoMgr* mgr = objectMgr();
  KoMetaPersClass* cls = description();
  KoRef* held = desc->GetRef();
  uint32_t total = static_cast<uint32_t>(buffer->PrefixLength() + stream.End());
  bool replay = (flags & kStoreReplay) != 0;
  int rc = 0;
  if (!placed) {
    if (!(GetBase()->GetOptionFlags() & KoFLAG_REINDEX)) {
      rc = blkputm(file, ref->objId.B, total, buffer->Image());
      // The block is gone (another client deleted the object): nothing was stored.
      if (rc == blk::kBadBlock && blkerror(file) == blk::kIsFreed) return kBucketNoObject;
      if (rc < 0) return GetBase()->MapError(rc);
    }
    if (flags & kStoreEnterIds) {
      rc = mgr->InsertIdAll(cls, *ref, flags & kStoreEnterIds);
    } else if (ref->classId.version != held->classId.version) {
      // The object-id entries carry the class id: a new version enters them anew.
      KoRef old = *held;
      old.objId.B = ref->objId.B;
      rc = mgr->RemoveIdAll(cls, old);
      if (rc >= 0 || rc == kBucketNoObject) rc = mgr->InsertIdAll(cls, *ref, 0);
    }
    return rc < 0 && !KoMgr::IdAlreadyEntered(rc) ? rc : 0;
  }
  uint32_t block = 0;
  rc = blknewm(file, &block, total, buffer->Image());
  if (rc < 0) return GetBase()->MapError(rc);
  buffer->SetPrefixBlockId(block);
  ref->objId.B = block;
  held->objId.B = block;
  if (desc->GetParent()) desc->GetShared()->GetRef()->objId.B = block;
  // A nested level entered the id before the record had a block: its entries get the block
  // once every logged action ran, all in one pass.
  if (replay)
    mgr->NotePlacedId(cls, *ref);
  else if ((rc = mgr->InsertIdAll(cls, *ref, 0)) < 0)
    return rc;
  if (replay && cls->HasRuntimeIndexes()) mgr->NoteIndexedPlaced(ref->objId);
  desc->flags = static_cast<uint16_t>(desc->flags & ~kDescKeysBuilt);
  return 0;
}

int KoBucketLocal::StoreObject(KoRecStream* recStream, KoRef* ref, KoObjectDesc* desc, int flags) {
  auto* stream = ExactOrDynamicCast<KoObjStream>(recStream);
  if (!ref) return kBadParameter;
  if (!stream || !stream->Buffer()) return KoERR_BUFFER_CORRUPT;
  if (ref->database != 0) return kBucketForeignRef;
  KoMgr* mgr = objectMgr();
  KoObjectDescTable* table = descTable();
  if (!mgr || !table) return kBucketNotServed;
  // The class access check belongs to the rights of logged-in users (not kept yet).
  DescriptionScope scope(*this);
  KoObjHeader header;
  int rc = stream->ReadHeader(header);
  if (rc < 0) return rc;
  ref->classId.version = header.classVersion;
  rc = SelectDescription(ref, 1);
  if (rc < 0) return rc;
  KoMetaPersClass* cls = description();
  KoObjBuffer* buffer = stream->Buffer();
  KoClientRef client = table->GetSite()->CurrentClient();
  bool replay = (flags & kStoreReplay) != 0;

  uint16_t level = 0;
  DescUse use;
  if (desc) {
    use.desc = desc;
  } else {
    level = txLevel();
    use.desc = buffer->objectState;
    if (!use.desc) {
      rc = useDescriptor(*table, ref, cls, kAccessUpdate, 1, use);
      if (rc < 0) return rc;
    } else if ((rc = use.desc->CheckAccess(client, kAccessUpdate)) < 0) {
      return rc;
    }
    // A stale descriptor reads its stored record first, so that the old keys and references
    // are known before they are replaced.
    if (use.desc->IsStale() && (use.desc->flags & (kDescRefsChanged | kDescKeysChanged))) {
      // A buffer of its own: the pool's buffer of the object holds the record being stored.
      KoObjBuffer scratch(KoBUF_MIN_SIZE, buffer->PrefixLength(), KoOBJHEADER_LEN);
      KoObjStream old(GetBase(), KoDM_ALL);
      old.Attach(&scratch);
      ReloadStale(use.desc, kLoadRebuild, &old, 0);
      old.Release();
    }
  }
  desc = use.desc;
  // A descriptor made for a store that did not happen goes again.
  auto giveBack = [&](int result) {
    if (use.added && (result < 0 || result == kBucketDescNew)) table->Release(ref, use.created ? 1 : 0);
    return result;
  };
  // A placed object that no client used: its record stands as it is.
  if (use.created && ref->objId.B > 1) return giveBack(kBucketDescNew);

  rc = stream->WriteHeader(KoObjHeader(*ref, desc->properties));
  if (rc < 0) return giveBack(rc);
  KoRef* held = desc->GetRef();
  bool placed = (desc->flags & kDescDeleted) != 0 || (ref->objId.B <= 1 && held->objId.B <= 1);
  if (placed)
    ref->objId.B = 0;
  else if (held->objId.B > 1)
    ref->objId.B = held->objId.B;

  KoObjectDesc* levelDesc = nullptr;  // made here for the nested level
  if (level >= 1 && !replay) {
    KoBaseTransaction* tx = GetBase()->Transaction();
    KoTxActionLog* log = tx ? tx->ActionLog() : nullptr;
    if (!log) return giveBack(kNoTransaction);
    KoObjectDesc* atLevel = desc->NewLevel(static_cast<int16_t>(level));
    if (atLevel != desc) levelDesc = atLevel;
    rc = atLevel->CheckAccess(client, kAccessUpdate);
    if (rc >= 0) rc = log->RecordStore(level, this, stream, *ref, atLevel);
    if (rc < 0) {
      delete levelDesc;
      return giveBack(rc);
    }
    // The log's entry holds the level descriptor on the shared one: the log gives the use back.
    use.added = false;
    buffer->objectState = atLevel;
    desc = atLevel;
    if (placed) {
      rc = mgr->InsertIdAll(cls, *ref, 0);
      if (KoMgr::IdAlreadyEntered(rc)) rc = 0;
    }
  } else {
    if (!buffer->objectState || replay) buffer->objectState = desc;
    rc = writeRecord(*stream, ref, desc, flags, placed);
  }

  if (rc >= 0) {
    desc->SetStamp(table->GetStamp());
    desc->flags = static_cast<uint16_t>(desc->flags & ~(kDescKeysChanged | kDescRefsChanged));
    // The runtime index keys of a logged store were made at its level: they are among the
    // private changes the outermost commit writes.
    if (cls->HasRuntimeIndexes() && !replay) rc = cls->UpdateIndexKeys(stream, desc);
    if (rc >= 0 && !(GetBase()->GetOptionFlags() & KoFLAG_REINDEX)) {
      if (replay && (desc->flags & kDescRefsBuilt)) {
        // The logged store collected this record's references at its level, and the commit of
        // each level handed them down: the deep locks were adjusted to them then.
#ifndef NDEBUG
        std::vector<KoDescReference> logged = desc->references;
        assert(collectRefs(*stream, desc) < 0 || sameReferences(logged, desc->references));
        desc->references = std::move(logged);
#endif
      } else {
        // The deep locks and watches on the object follow its references as stored now.
        std::vector<KoDescReference> previous = std::move(desc->references);
        rc = collectRefs(*stream, desc);
        if (rc >= 0) desc->flags |= kDescRefsBuilt;
        if (rc >= 0) rc = AdjustDeepLocks(desc, previous);
      }
    }
  }
  if (rc >= 0) {
    KoClientRef only = level >= 1 ? client : nullptr;
    KoClientRef except = level >= 1 ? nullptr : client;
    NotifyClassWatchers(*ref, KoWM_STORE, stream, only, desc, except, placed ? 1 : 0);
    desc->flags = static_cast<uint16_t>(desc->flags & ~kDescDeleted);
    return 0;
  }
  // A level descriptor the log holds goes with the log's abort of the level.
  return giveBack(rc);
}

int KoBucketLocal::deleteBlock(KoRef* ref, KoObjectDesc* desc) {
  BlkFile* file = dataFile_ ? dataFile_->File() : nullptr;
  if (!file) return kDataFileClosed;
  int rc = blkdelete(file, ref->objId.B);
  if (rc == blk::kBadBlock && blkerror(file) == blk::kIsFreed) return desc && desc->IsStale() ? 0 : kBucketNoObject;
  return rc < 0 ? GetBase()->MapError(rc) : 0;
}

int KoBucketLocal::DeleteReplayed(KoRef* ref, KoObjectDesc* desc) {
  KoRef* held = desc ? desc->GetRef() : nullptr;
  if (ref->objId.B <= 1 && held) ref->objId.B = held->objId.B;
  int rc = 0;
  // An object stored and deleted inside the transaction was never placed.
  if (ref->objId.B > 1) rc = deleteBlock(ref, desc);
  if (rc >= 0 && desc) {
    desc->flags |= kDescDeleted;
    if (desc->GetParent()) desc->GetShared()->flags |= kDescDeleted;
  }
  return rc;
}

int KoBucketLocal::depthWalk(KoObjectDesc* desc, KoDepthMode depth) {
  KoMgr* mgr = objectMgr();
  KoSharedObjectDesc* shared = desc->GetShared();
  // Marked deleted while the walk runs, so that a cycle of references ends here.
  bool wasDeleted = (desc->flags & kDescDeleted) != 0;
  bool sharedWasDeleted = (shared->flags & kDescDeleted) != 0;
  desc->flags |= kDescDeleted;
  shared->flags |= kDescDeleted;
  std::vector<KoDescReference> refs = desc->references;
  int rc = 0;
  for (const KoDescReference& entry : refs) {
    desc->flags |= kDescRefsChanged;
    if (entry.ref.objId.L == 0 && entry.ref.objId.H == 0) continue;
    if (!KoRefList::Follows(depth, entry.modifiers)) continue;
    if (entry.ref.database != 0) {
      rc = kBucketForeignRef;
      break;
    }
    KoBucket* bucket = nullptr;
    rc = mgr->GetBucket(entry.ref.classId, bucket, 1);
    if (rc == 0 && bucket) {
      KoRef target = entry.ref;
      rc = bucket->Delete(target, depth);
    } else if (rc == 0) {
      rc = kErrBucketNotFound;
    }
    if (rc == kBucketNoObject || rc == kErrBucketNotFound) rc = 0;
    if (rc < 0) break;
  }
  if (!wasDeleted) desc->flags = static_cast<uint16_t>(desc->flags & ~kDescDeleted);
  if (!sharedWasDeleted) shared->flags = static_cast<uint16_t>(shared->flags & ~kDescDeleted);
  return rc;
}

int KoBucketLocal::DeleteObject(KoRef* ref, KoDepthMode depth, KoObjectDesc* desc) {
  if (!ref) return kBadParameter;
  if (ref->database != 0) return kBucketForeignRef;
  KoMgr* mgr = objectMgr();
  KoObjectDescTable* table = descTable();
  if (!mgr || !table) return kBucketNotServed;
  // A descriptor comes from the outermost commit carrying out a logged delete: the keys and the
  // object-id entries went at the level already.
  if (desc) return DeleteReplayed(ref, desc);
  DescriptionScope scope(*this);
  int rc = SelectDescription(ref, 0);
  if (rc < 0) return rc;
  KoMetaPersClass* cls = description();
  KoClientRef client = table->GetSite()->CurrentClient();
  uint16_t level = txLevel();

  DescUse use;
  if (level > 0) use.desc = mgr->LookupBuffer(ref->objId, mgr->Owner(), static_cast<int16_t>(level));
  if (!use.desc) {
    rc = useDescriptor(*table, ref, cls, kAccessDelete, 1, use);
    if (rc < 0) return rc;
  } else if ((rc = use.desc->CheckAccess(client, kAccessDelete)) < 0) {
    return rc;
  }
  desc = use.desc;
  // Given back when the delete fails, and at level 0 in any case: the client used the object
  // only to delete it.
  auto finish = [&](int result) {
    if (use.added && (result < 0 || level == 0)) table->Release(ref, use.created ? 1 : 0);
    return result;
  };
  // The keys to remove come from the key image, which an object placed by the outermost commit
  // of nested levels does not have yet: the record is read to build it.
  const bool needsImage = cls->HasRuntimeIndexes() && (desc->flags & kDescKeysBuilt) == 0;
  // Inside a transaction the log keeps the record until the outermost commit frees its block:
  // a record read here for the descriptor is the one the log keeps, so it is read once.
  KoObjStream record(GetBase(), KoDM_ALL);
  bool recordHeld = false;
  // A walk along the references needs the list, which loads build only when asked.
  const bool needsRefs = depth != KoDM_OBJECT && (desc->flags & kDescRefsBuilt) == 0;
  if (use.created || desc->IsStale() || needsImage || needsRefs) {
    // A delete of the object alone follows none of its references: their list stays unbuilt, as
    // after any load that neither locks nor watches.
    const int16_t loadFlags = depth == KoDM_OBJECT ? kLoadNoRefs : 0;
    KoRef read = *ref;
    // An object placed by the outermost commit of nested levels keeps block 0 in memory: its
    // block comes from the object-id index.
    if (read.objId.B <= 1) {
      rc = resolveBlock(read);
      if (rc < 0) return finish(rc);
    }
    if (level >= 1) {
      int found = 0;
      int inPool = 0;
      rc = record.Load(&mgr->Pool(), found, read.objId, inPool, level, KoBUF_COPY_LOWER, mgr->Owner());
      if (rc == 0)
        rc = LoadObject(&record, &read, nullptr, nullptr, 0, static_cast<int16_t>(inPool), desc, nullptr, loadFlags);
      recordHeld = rc == 0;
    } else {
      rc = LoadObject(nullptr, &read, nullptr, nullptr, 0, 0, desc, nullptr, loadFlags);
    }
    if (rc < 0) return finish(rc);
    ref->objId.B = read.objId.B;
  }
  if (desc->flags & kDescDeleted) return finish(kBucketNoObject);
  if (ref->objId.B <= 1) {
    desc->SetStamp(table->GetStamp());
    ref->objId.B = desc->GetRef()->objId.B;
    if (ref->objId.B <= 1) {
      rc = resolveBlock(*ref);
      if (rc < 0) return finish(rc);
    }
  }

  KoObjectDesc* levelDesc = nullptr;
  KoObjectDesc* work = desc;
  if (level >= 1) {
    work = desc->NewLevel(static_cast<int16_t>(level));
    if (work != desc) levelDesc = work;
    rc = work->CheckAccess(client, kAccessDelete);
    if (rc < 0) {
      delete levelDesc;
      return finish(rc);
    }
  }
  auto fail = [&](int result) {
    delete levelDesc;
    return finish(result);
  };
  if (depth != KoDM_OBJECT) {
    rc = depthWalk(work, depth);
    if (rc < 0) return fail(rc);
  }
  if (cls->HasRuntimeIndexes()) {
    rc = cls->RemoveIndexKeys(work, GetBase());
    if (rc < 0) return fail(rc);
  }
  rc = mgr->RemoveIdAll(cls, *ref);
  if (rc < 0) return fail(rc);

  if (level >= 1) {
    KoBaseTransaction* tx = GetBase()->Transaction();
    KoTxActionLog* log = tx ? tx->ActionLog() : nullptr;
    if (!log) return fail(kNoTransaction);
    rc = 0;
    if (!recordHeld) {
      int found = 0;
      int inPool = 0;
      rc = record.Load(&mgr->Pool(), found, ref->objId, inPool, level, KoBUF_COPY_LOWER, mgr->Owner());
      if (rc == 0 && !inPool) {
        KoRef read = *ref;
        rc = LoadObject(&record, &read, nullptr, nullptr, 0, 0, work, nullptr, kLoadKeepDesc);
      }
    }
    if (rc >= 0) rc = log->RecordDelete(level, this, &record, *ref, work);
    if (rc < 0) return fail(rc);
    use.added = false;
    if (record.Buffer()) record.Buffer()->objectState = work;
  } else {
    rc = deleteBlock(ref, work);
    if (rc < 0) return fail(rc);
  }
  {
    KoClientRef only = level >= 1 ? client : nullptr;
    KoClientRef except = level >= 1 ? nullptr : client;
    NotifyClassWatchers(*ref, KoWM_DELETE, nullptr, only, work, except, 0);
  }
  work->flags |= kDescDeleted;
  return finish(0);
}

int KoBucketLocal::StoreProperties(KoRecStream* stream, KoRef* ref, int16_t level, KoObjectDesc* desc) {
  if (!ref || !desc) return kBadParameter;
  KoMgr* mgr = objectMgr();
  if (!mgr) return kBucketNotServed;
  if (stream) return Store(stream, *ref);
  KoObjStream record(GetBase(), KoDM_ALL);
  int found = 0;
  int inPool = 0;
  if (record.Load(&mgr->Pool(), found, ref->objId, inPool, static_cast<uint16_t>(level), KoBUF_AT_OR_BELOW,
                  mgr->Owner()) != 0)
    return kBucketNoObject;
  uint16_t properties = desc->properties;
  int rc = LoadObject(&record, ref, nullptr, nullptr, 0, static_cast<int16_t>(inPool), desc, nullptr, kLoadKeepDesc);
  if (rc < 0) return rc;
  desc->properties = properties;
  return Store(&record, *ref);
}
