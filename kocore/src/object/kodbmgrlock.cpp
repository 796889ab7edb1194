// Object locks and watches of a local database manager: with their depths through the bucket of
// the object's class, undone through the descriptor table; the object locks counted by the
// buckets of their classes; and the notes of its watchers handed to the object manager.
#include "api/kobase.h"
#include "base/exactcast.h"
#include "kocore/kobasetransaction.h"
#include "lock/kodesctab.h"
#include "lock/koobjdesc.h"
#include "object/kobucketlocal.h"
#include "object/kodbmgrlocal.h"
#include "object/komgr.h"

namespace {

// The local bucket of a class, made when needed; -2090 when the class has none.
int localBucket(KoMgr* mgr, const KoClassId& cls, KoBucketLocal*& local) {
  local = nullptr;
  if (mgr == nullptr) return kErrBucketNotFound;
  KoBucket* bucket = nullptr;
  int rc = mgr->GetBucket(cls, bucket, 1);
  if (rc < 0) return rc;
  local = ExactOrDynamicCast<KoBucketLocal>(bucket);
  return local != nullptr ? 0 : kErrBucketNotFound;
}

}  // namespace

int16_t KoDbManagerLocal::TransactionLevel() {
  KoBase* base = GetBase();
  KoBaseTransaction* tx = base != nullptr ? base->Transaction() : nullptr;
  return tx != nullptr ? static_cast<int16_t>(tx->Level()) : 0;
}

KoObjectDesc* KoDbManagerLocal::LookupLevel(const KoRef& ref, KoClientRef) {
  if (objectMgr_ == nullptr) return nullptr;
  // The level counts down before its actions end: until an object's action has ended, its
  // descriptor still stands one level up, and the deep entries on it reach that level's list.
  // No record buffer stands above the base's level otherwise.
  const auto above = static_cast<int16_t>(TransactionLevel() + 1);
  return objectMgr_->LookupBuffer(ref.objId, objectMgr_->Owner(), above);
}

int KoDbManagerLocal::Lock(const KoRef& ref, KoLockSpec* spec) {
  if (spec == nullptr || spec->mode == KoLM_NONE) return 0;
  if (!KoIsLockMode(spec->mode)) return kErrBadParameter;
  KoBucketLocal* bucket = nullptr;
  int rc = localBucket(objectMgr_, ref.classId, bucket);
  if (rc < 0) return rc;
  KoLockDesc lock(spec, CurrentClient(), CurrentUser());
  KoRef target = ref;
  KoDeepLockRequest request;
  request.ref = &target;
  request.lock = &lock;
  return bucket->LockDeep(request);
}

int KoDbManagerLocal::Unlock(const KoRef& ref, KoLockSpec* lock) { return descTable_->Unlock(&ref, lock, nullptr); }

int KoDbManagerLocal::Watch(const KoRef& ref, KoWatchSpec* spec) {
  if (spec == nullptr || spec->mode == 0) return 0;
  KoBucketLocal* bucket = nullptr;
  int rc = localBucket(objectMgr_, ref.classId, bucket);
  if (rc < 0) return rc;
  KoWatchDesc watch(spec, CurrentClient());
  KoRef target = ref;
  KoDeepLockRequest request;
  request.ref = &target;
  request.watch = &watch;
  return bucket->LockDeep(request);
}

int KoDbManagerLocal::UnsetWatch(const KoRef& ref, KoWatchSpec* watch) {
  return descTable_->Unlock(&ref, nullptr, watch);
}

int KoDbManagerLocal::AddClassLock(const KoClassId& cls, KoMetaType*, const KoLockDesc& lock) {
  // A class that can have no bucket can have no class lock either: nothing to count against.
  KoBucketLocal* bucket = nullptr;
  if (localBucket(objectMgr_, cls, bucket) < 0) return 0;
  return bucket->ClassLocks().CountObjectLock(lock);
}

int KoDbManagerLocal::RemoveClassLock(const KoClassId& cls, KoMetaType*, const KoLockDesc& lock) {
  KoBucketLocal* bucket = nullptr;
  if (localBucket(objectMgr_, cls, bucket) < 0) return 0;
  // A lock the count never saw (its client's records went at once) is no error of the unlock.
  bucket->ClassLocks().UncountObjectLock(lock);
  return 0;
}

int KoDbManagerLocal::NotifyUnlocked(KoSharedObjectDesc& desc) {
  KoBucketLocal* bucket = nullptr;
  KoRef ref = *desc.GetRef();
  if (localBucket(objectMgr_, ref.classId, bucket) < 0) return KoLockSite::NotifyUnlocked(desc);
  return bucket->NotifyClassWatchers(ref, KoWM_UNLOCK, nullptr, nullptr, &desc, nullptr, 0);
}

int KoDbManagerLocal::Notify(KoClientRef, const KoRef& object, const KoRef& root, uint16_t event,
                             const KoWatchSpec& spec, KoRecStream*, uint16_t value1, uint16_t) {
  if (objectMgr_ == nullptr) return 0;
  return objectMgr_->Notify(object, root, event, spec, spec.depth, value1);
}
