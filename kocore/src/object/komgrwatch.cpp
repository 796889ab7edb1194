// The object manager's watch delivery and its class-wide lock operations: a note for a watch
// request reaches every registered callback equal to it, in a fixed order; class locks and
// object-lock counts live in the buckets of the classes.
#include <vector>

#include "api/kobase.h"
#include "api/kowatchreg.h"
#include "dict/kometatype.h"
#include "kocore/konote.h"
#include "object/kobucketlocal.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"

namespace {

constexpr int kDerivedDepthLimit = 64;  // no real hierarchy is this deep; a damaged one could loop

// The local bucket of a class; with create, made when needed.
KoBucketLocal* localBucketOf(KoMgr& mgr, const KoClassId& cls, int16_t create, int* status) {
  KoBucket* bucket = nullptr;
  int rc = mgr.GetBucket(cls, bucket, create);
  if (status != nullptr) *status = rc < 0 ? rc : 0;
  return rc < 0 ? nullptr : dynamic_cast<KoBucketLocal*>(bucket);
}

}  // namespace

int KoMgr::Notify(const KoRef& object, const KoRef& root, uint16_t event, const KoWatchSpec& spec, KoDepthMode depth,
                  uint16_t value) {
  KoWatchRegistry* registry = KoWatchRegistry::Get();
  const KoWatchSpec* found = nullptr;
  int32_t position = 0;
  if (registry == nullptr || registry->Find(spec, found, position) != 0) {
    // Nobody listens any more: the database need not tell this process again.
    KoWatchSpec unset = spec;
    return manager_->UnsetWatch(object, &unset);
  }
  // An object this manager is storing right now is not read again: its instance is the data.
  if (event == KoWM_STORE_DATA && !isPending(pending_, object.objId)) {
    KoRef refreshed = object;
    int rc = Refresh(refreshed);
    if (rc < 0) return rc;
  }
  // The note names both objects by reference; they belong to this manager's database.
  KoObjectNote note(object, root, event, depth, value);
  return registry->DeliverAround(spec, &note);
}

int KoMgr::AddClassLock(const KoClassId& cls, const KoLockDesc& lock) {
  int rc = 0;
  KoBucketLocal* bucket = localBucketOf(*this, cls, 1, &rc);
  if (bucket == nullptr) return rc < 0 ? rc : kErrBucketNotFound;
  return bucket->ClassLocks().CountObjectLock(lock);
}

int KoMgr::RemoveClassLock(const KoClassId& cls, const KoLockDesc& lock) {
  int rc = 0;
  KoBucketLocal* bucket = localBucketOf(*this, cls, 1, &rc);
  if (bucket == nullptr) return rc < 0 ? rc : kErrBucketNotFound;
  return bucket->ClassLocks().UncountObjectLock(lock);
}

int KoMgr::ReleaseClassLocks(KoMetaClass* cls, KoClientRef client) {
  if (cls == nullptr) return 0;
  // Depth first over the derived classes with a stack of our own.
  std::vector<std::pair<KoMetaClass*, int>> work{{cls, 0}};
  while (!work.empty()) {
    auto [current, depth] = work.back();
    work.pop_back();
    if (KoBucketLocal* bucket = localBucketOf(*this, current->descid, 0, nullptr))
      bucket->ClassLocks().DropClassEntries(client);
    if (depth >= kDerivedDepthLimit) continue;
    KoMetaClass* derived = nullptr;
    for (long i = current->GetNumDerived() - 1; i >= 0; --i) {
      if (current->GetDerived(derived, i, KoSM_START) == 0 && derived != nullptr) work.push_back({derived, depth + 1});
    }
  }
  return 0;
}
