// Transfer of objects into the object manager's database: the object is bound to this database
// (under a new id, or its own in identity mode), its record is written here by the transfer walk
// (dict/kotransfer.cpp), and every object the walk reaches is transferred the same way before the
// record that names it, depth first. The pair list of the caller names each object already
// copied, the pending list of this manager guards the graph's cycles, and the visited mark the
// recursion. The whole graph is stored inside one storage transaction of this database, so that
// a failure or a crash leaves either all of it or none; after a failure every object is the
// source database's again, under its old id.
#include <cassert>

#include "api/kobase.h"
#include "dict/koclassdict.h"
#include "dict/kotransfer.h"
#include "kocore/kobase.h"
#include "object/kobucket.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"

namespace {

constexpr int16_t kCreateBucket = 1;
constexpr uint16_t kOwnDirectoryFlags = KoTF_CHECKOUT | KoTF_CHECKIN | KoTF_NO_NEW_FOREIGN;

}  // namespace

bool KoMgr::isIssued(const KoObjId& id) {
  if (manager_->nextObjId() == KoObjId()) {
    KoObjId reserved;
    manager_->NewObjId(reserved);  // the first block of ids is reserved
  }
  const KoObjId& next = manager_->nextObjId();
  return id.H != next.H ? id.H < next.H : id.L < next.L;
}

int KoMgr::TransferObject(KoObject* object, KoDepthMode depth, KoTransferArgs& args) {
  if (object == nullptr || args.pairs == nullptr) return kKoMgrInvalidObject;
  KoBase* source = object->GetBase();
  if (source == base()) return 0;
  if (manager_->GetDictionary() == nullptr) return kKoMgrNoDictionary;
  if (object->IsVisited()) return 0;
  // Check-out into a workspace and check-in are not built.
  if ((args.flags & (KoTF_CHECKOUT | KoTF_CHECKIN)) != 0) return KoERR_OBJ_NOT_BUILT;
  object->SetVisited();
  const bool outermost = pending_.empty();
  const size_t mark = args.pairs->Count();
  const KoRef sourceRef = object->GetRef();
  KoRef copy;
  int rc = KoFindCopy(*args.pairs, sourceRef, copy) == 0 ? rebindCopied(object, copy, args)
                                                  : transferNotCopied(object, source, sourceRef, depth, args);
  object->ClearVisited();
  if (outermost) {
    // The images and the objects go back while the objects the walk loaded are still held.
    if (rc < 0) {
      KoRestoreImages(args);
      undoTransfers(args, mark);
    }
    KoEndTransfer(args);
  }
  return rc;
}

int KoMgr::rebindCopied(KoObject* object, const KoRef& copy, const KoTransferArgs& args) {
  // An object that stays the source's after its copy is left there; so is one whose copy's id
  // another object of this database's memory holds already.
  const bool stays = (args.flags & KoTF_IDENTITY) != 0 && (args.flags & KoTF_STAYS) != 0 && isIssued(copy.objId);
  KoObject* present = nullptr;
  if (stays || FindObject(copy.objId, present) == 1) return KoRES_EXISTS;
  object->UnAssign();
  object->SetObjId(copy.objId);
  object->bind(base());
  KoMgrEntry* entry = nullptr;
  return RegisterObject(object, entry);
}

int KoMgr::transferNotCopied(KoObject* object, KoBase* source, const KoRef& sourceRef, KoDepthMode depth,
                             KoTransferArgs& args) {
  const uint16_t flags = args.flags;
  const bool identity = (flags & KoTF_IDENTITY) != 0;
  if (identity && (flags & KoTF_EXISTING) != 0) {
    KoBucket* bucket = nullptr;
    KoRef asked = sourceRef;
    if (GetBucket(sourceRef.classId, bucket, kCreateBucket) == 0 && bucket != nullptr && bucket->HasIndex(0) != 0 &&
        bucket->RefreshRef(asked) == 0) {
      return KoRES_EXISTS;
    }
  }
  const KoObjId oldId = object->GetObjId();
  const bool keepId = identity && isIssued(oldId);
  const bool stays = keepId && (flags & KoTF_STAYS) != 0;
  KoMgrEntry* entry = nullptr;
  int rc = 0;
  if (stays) {
    object->leaveCache();
    object->bind(base());
    object->SetObjId(KoObjId(0, oldId.L, oldId.H));
    rc = RegisterObject(object, entry);
  } else if (keepId) {
    object->ReAssign(base());
  } else {
    object->UnAssign();
    rc = object->Assign(base());
  }
  if (rc == 0) entry = entryOf(object);
  if (rc == 0 && entry == nullptr) rc = kKoMgrInvalidObject;
  KoRef newRef = object->GetRef();
  if (rc == 0 && isPending(pending_, newRef.objId)) rc = KoRES_EXISTS;
  if (rc == 0) {
    if ((flags & kOwnDirectoryFlags) == 0) {
      // The caller's list names the copy as the source database sees it; without a directory
      // entry it names it as the destination's own.
      uint16_t id = 0;
      if (KoForeignBaseNumber(source, base(), id) == 0) newRef.database = id;
    }
    args.moved.emplace_back(args.pairs->Count(), source);
    args.pairs->Append(KoRefPair{sourceRef, newRef});
    rc = StoreForTransfer(object, *entry, depth, args);
  }
  if (stays || rc < 0) {
    // A failed graph's other objects go back with undoTransfers.
    returnToSource(object, source, oldId);
  }
  return rc;
}

int KoMgr::TransferNew(KoObject* object, KoDepthMode depth, KoTransferArgs& args) {
  if (object == nullptr || object->GetBase() != base()) return kKoMgrInvalidObject;
  KoMgrEntry* entry = nullptr;
  int rc = RegisterObject(object, entry);
  if (rc != 0) return rc;
  if (isPending(pending_, object->GetObjId())) return 0;
  return storeRegistered(object, entry, depth, &args);
}

int KoMgr::StoreForTransfer(KoObject* object, KoMgrEntry& entry, KoDepthMode depth, KoTransferArgs& args) {
  return storeRegistered(object, &entry, depth, &args);
}

void KoMgr::undoTransfers(KoTransferArgs& args, size_t mark) {
  KoRefPairList& pairs = *args.pairs;
  while (!args.moved.empty() && args.moved.back().first >= mark) {
    const auto [at, source] = args.moved.back();
    args.moved.pop_back();
    KoRefPair pair;
    KoObject* object = nullptr;
    if (pairs.Get(at, &pair) != 0 || FindObject(pair.copy.objId, object) != 1 || object == nullptr) continue;
    returnToSource(object, source, pair.source.objId);
  }
  pairs.Truncate(static_cast<uint32_t>(mark));
}

void KoMgr::returnToSource(KoObject* object, KoBase* source, const KoObjId& id) {
  UnregisterObject(object);
  object->bind(source);
  object->SetObjId(id);
  KoMgr* from = source != nullptr ? source->GetKoMgr() : nullptr;
  KoMgrEntry* entry = nullptr;
  if (from != nullptr) from->RegisterObject(object, entry);
}
