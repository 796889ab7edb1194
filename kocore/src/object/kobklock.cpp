// Deep locks of a local bucket: a lock or watch with a depth above 0 reaches, besides the object,
// the objects its references name as far as the depth rule follows them, through the buckets of
// their classes. The walk keeps its own stack (a long chain of objects must not use up the
// thread's stack); an object that holds the entry already ends the walk there, so cycles end.
// Every entry placed remembers the root descriptor and the referrers it arrived through, so that
// the descriptor table's deep unlock removes exactly what was placed.
#include <algorithm>
#include <cassert>
#include <optional>
#include <vector>

#include "api/kobase.h"
#include "dict/kometatype.h"
#include "dict/korefcollect.h"
#include "lock/kodeepreach.h"
#include "lock/kodesctab.h"
#include "lock/kolocksite.h"
#include "lock/kolockmode.h"
#include "object/kobucketlocal.h"
#include "object/komgr.h"
#include "object/objstream.h"

namespace {

bool isNull(const KoRef& ref) { return ref.objId.L == 0 && ref.objId.H == 0; }

// Whether a lock or watch of this depth follows a reference held in a member with these
// modifier bits.
bool depthFollows(KoDepthMode depth, uint32_t modifiers) { return KoRefList::Follows(depth, modifiers); }

// The record stream that the first object may come with.
struct StreamArgs {
  KoObjStream* stream;
  int16_t inPool;
};

// One object of the walk whose references are still to be followed.
struct DeepFrame {
  KoBucketLocal* bucket;
  KoObjectDesc* desc;
  KoLockDesc* lock;    // still to be placed further, else null
  KoWatchDesc* watch;  // still to be placed further, else null
  bool locked;         // a lock was given for this object: it is announced when the object is done
  size_t next;         // the next reference to follow
  // An object stored at an open transaction level reaches the lists of its whole level chain.
  std::vector<KoDescReference> reach;
  bool atLevel;

  const std::vector<KoDescReference>& References() const { return atLevel ? reach : desc->references; }
};

DeepFrame frameOf(KoBucketLocal* bucket, KoObjectDesc* desc, KoLockDesc* lock, KoWatchDesc* watch, bool locked) {
  DeepFrame frame{bucket, desc, lock, watch, locked, 0, {}, desc->GetLevel() > 0};
  if (frame.atLevel) frame.reach = KoDeepReach(*desc, desc->references);
  return frame;
}

}  // namespace

int KoBucketLocal::lockOne(KoRef& ref, KoLockDesc*& lock, KoWatchDesc*& watch, KoObjStream* stream,
                           int16_t inPool, KoObjectDesc* referrer, KoObjectDesc*& desc, bool& created) {
  desc = nullptr;
  created = false;
  if (ref.database != 0) return kBucketForeignRef;
  KoMgr* mgr = objectMgr();
  KoObjectDescTable* table = descTable();
  if (mgr == nullptr || table == nullptr) return kBucketNotServed;
  DescriptionScope scope(*this);
  int rc = SelectDescription(&ref, 0);
  if (rc < 0) return rc;
  KoClientRef client = table->GetSite()->CurrentClient();

  // A read use first: it finds or makes the descriptor and tells whether another client's lock
  // keeps this client from the object.
  if (stream != nullptr && stream->Buffer() != nullptr) desc = stream->Buffer()->objectState;
  uint16_t level = txLevel();
  if (desc == nullptr && level > 0) desc = mgr->LookupBuffer(ref.objId, mgr->Owner(), static_cast<int16_t>(level));
  if (desc == nullptr) {
    KoAcquireRequest request;
    request.ref = &ref;
    request.client = client;
    request.access = kAccessRead;
    request.classDesc = description();
    rc = table->Acquire(request);
    if (rc < 0) return rc == kErrAccessDenied ? kErrLockConflict : rc;
    created = rc == kDescCreated;
    desc = request.desc;
  } else {
    rc = desc->Use(client, nullptr, nullptr, kAccessRead, 0, nullptr, nullptr);
    if (rc < 0) return rc == kErrAccessDenied ? kErrLockConflict : rc;
  }
  if (created) {
    rc = classLocks_.CheckClassAccess(client, kAccessRead);
    if (rc != 0) return rc;
  }

  // The reference list is the record's: a new descriptor, a stale one whose references changed,
  // or one that never read them loads the object.
  bool refsKnown = (desc->flags & kDescRefsBuilt) != 0;
  if (created || !refsKnown || (desc->IsStale() && (desc->flags & kDescRefsChanged) != 0)) {
    KoRef loaded = ref;
    if (created || !desc->IsStale())
      rc = LoadObject(stream, &loaded, nullptr, nullptr, 0, stream != nullptr ? inPool : 0, desc, nullptr, 0);
    else
      rc = ReloadStale(desc, kLoadRebuild, stream, stream != nullptr ? inPool : 0);
    if (rc < 0) return rc;
  }

  // Every lock carries its root descriptor from the first object it was placed on.
  assert(lock == nullptr || lock->parent != nullptr || referrer == nullptr);
  if (lock != nullptr && lock->IsPersistent()) lock->owner = nullptr;
  rc = desc->Use(client, &lock, &watch, kAccessRead, 0, referrer, nullptr);
  if (rc < 0) return rc;
  return 0;
}

int KoBucketLocal::LockDeep(KoDeepLockRequest& request) {
  KoRef* ref = request.ref;
  if (ref == nullptr || isNull(*ref) || ref->classId.classNumber == 0) return 0;
  KoObjectDescTable* table = descTable();
  KoMgr* mgr = objectMgr();
  if (table == nullptr || mgr == nullptr) return kBucketNotServed;
  KoLockDesc* lock = request.lock != nullptr && request.lock->GetMode() != KoLM_NONE ? request.lock : nullptr;
  KoWatchDesc* watch = request.watch != nullptr && request.watch->mode != 0 ? request.watch : nullptr;
  if (lock == nullptr && watch == nullptr) return 0;
  KoClientRef client = table->GetSite()->CurrentClient();
  bool root = request.referrer == nullptr;
  // The request's owner is the client being served; an entry extended from a referring object
  // keeps its own.
  if (root && lock != nullptr) lock->owner = client;
  if (root && watch != nullptr) watch->owner = client;
  if (watch != nullptr && (isNull(watch->root) || watch->root.classId.classNumber == 0)) watch->root = *ref;

  // Descriptors this request made: a failed request gives their read uses back.
  std::vector<KoRef> made;
  std::vector<DeepFrame> path;
  auto visit = [&](KoBucketLocal* bucket, KoRef& target, KoLockDesc* childLock, KoWatchDesc* childWatch,
                   StreamArgs args, KoObjectDesc* via) -> int {
    KoObjectDesc* desc = nullptr;
    bool created = false;
    bool locked = childLock != nullptr;
    int rc = bucket->lockOne(target, childLock, childWatch, args.stream, args.inPool, via, desc, created);
    if (created) made.push_back(target);
    if (rc < 0) return rc;
    bool further = (childLock != nullptr && childLock->depth != KoDM_OBJECT) ||
                   (childWatch != nullptr && childWatch->depth != KoDM_OBJECT);
    if (further) {
      path.push_back(frameOf(bucket, desc, childLock, childWatch, locked));
    } else if (locked) {
      bucket->NotifyClassWatchers(target, KoWM_LOCK, nullptr, nullptr, desc, nullptr, 0);
    }
    return 0;
  };

  int rc = visit(this, *ref, lock, watch, StreamArgs{request.stream, request.inPool}, request.referrer);
  if (rc < 0) {
    // A refusal on the object itself leaves the read use on a descriptor that was there; one
    // this request made (the object may not even be stored) goes again.
    for (const KoRef& gone : made) table->Release(&gone, 0);
    return rc;
  }
  while (!path.empty() && rc >= 0) {
    DeepFrame& top = path.back();
    if (top.next >= top.References().size()) {
      DeepFrame done = std::move(top);
      path.pop_back();
      if (done.locked) {
        KoRef doneRef = *done.desc->GetRef();
        done.bucket->NotifyClassWatchers(doneRef, KoWM_LOCK, nullptr, nullptr, done.desc, nullptr, 0);
      }
      continue;
    }
    const KoDescReference child = top.References()[top.next++];
    if (isNull(child.ref) || child.ref.classId.classNumber == 0) continue;
    KoLockDesc* childLock = top.lock != nullptr && depthFollows(top.lock->depth, child.modifiers) ? top.lock : nullptr;
    KoWatchDesc* childWatch =
        top.watch != nullptr && depthFollows(top.watch->depth, child.modifiers) ? top.watch : nullptr;
    if (childLock == nullptr && childWatch == nullptr) continue;
    if (child.ref.database != 0) {
      rc = kBucketForeignRef;
      break;
    }
    KoBucket* bucket = nullptr;
    rc = mgr->GetBucket(child.ref.classId, bucket, 1);
    auto* local = dynamic_cast<KoBucketLocal*>(bucket);
    if (rc >= 0 && local == nullptr) rc = kErrBucketNotFound;
    if (rc < 0) break;
    KoRef target = child.ref;
    KoObjectDesc* via = top.desc;  // top is not used after visit: the stack may grow
    rc = visit(local, target, childLock, childWatch, StreamArgs{nullptr, 0}, via);
    if (rc == kBucketNoObject) rc = 0;  // a reference to an object no longer stored
  }

  if (rc < 0 && root) {
    table->UnlockDeep(ref, lock, watch, nullptr, 1);
    for (const KoRef& gone : made) table->Release(&gone, 0);
  }
  return rc;
}

namespace {

// Places a copy of an entry (a lock or a watch, the other null) of the referring object on one
// object it references, and further along that object's references.
int extendAlong(KoMgr* mgr, KoObjectDesc* referrer, const KoDescReference& child, const KoLockDesc* lock,
                const KoWatchDesc* watch) {
  if (child.ref.database != 0) return kBucketForeignRef;
  KoBucket* bucket = nullptr;
  int rc = mgr->GetBucket(child.ref.classId, bucket, 1);
  auto* local = dynamic_cast<KoBucketLocal*>(bucket);
  if (rc < 0) return rc;
  if (local == nullptr) return kErrBucketNotFound;
  // The entries on the lists stay as they are: the walk places copies.
  KoLockDesc* lockCopy = nullptr;
  KoWatchDesc* watchCopy = nullptr;
  std::optional<KoLockDesc> placedLock;
  std::optional<KoWatchDesc> placedWatch;
  if (lock != nullptr) lockCopy = &placedLock.emplace(*lock);
  if (watch != nullptr) watchCopy = &placedWatch.emplace(*watch);
  KoRef target = child.ref;
  KoDeepLockRequest request;
  request.ref = &target;
  request.lock = lockCopy;
  request.watch = watchCopy;
  request.referrer = referrer;
  return local->LockDeep(request);
}

// Takes a copy of an entry (a lock or a watch, the other null) off each reference its depth
// follows, as far as it arrived there through the referring object.
void shrinkAlong(KoObjectDescTable* table, KoObjectDesc* referrer, const std::vector<KoDescReference>& refs,
                 const KoLockDesc* lock, const KoWatchDesc* watch) {
  KoDepthMode depth = lock != nullptr ? lock->depth : watch->depth;
  for (const KoDescReference& child : refs) {
    if (isNull(child.ref) || !depthFollows(depth, child.modifiers)) continue;
    std::optional<KoLockDesc> lockCopy;
    std::optional<KoWatchDesc> watchCopy;
    if (lock != nullptr) lockCopy.emplace(*lock);
    if (watch != nullptr) watchCopy.emplace(*watch);
    table->UnlockDeep(&child.ref, lockCopy ? &*lockCopy : nullptr, watchCopy ? &*watchCopy : nullptr, referrer, 0);
  }
}

// Copies of the object's lock and watch entries: adjusting the deep ones may reach the object
// again through a cycle and change its lists.
void copyEntries(KoSharedObjectDesc& shared, std::vector<KoLockDesc>& locks, std::vector<KoWatchDesc>& watches) {
  for (KoLinkedListItem* item = shared.GetLocks().Head(); item != nullptr; item = item->Next())
    locks.emplace_back(*static_cast<KoLockEntry*>(item));
  for (KoLinkedListItem* item = shared.GetWatches().Head(); item != nullptr; item = item->Next())
    watches.emplace_back(*static_cast<KoWatchEntry*>(item));
}

bool followed(const KoDescReference& child, KoDepthMode depth) {
  return !isNull(child.ref) && child.ref.classId.classNumber != 0 && depthFollows(depth, child.modifiers);
}

}  // namespace

int KoBucketLocal::ExtendDeepLock(KoObjectDesc* desc, KoLockDesc* entry, const std::vector<KoDescReference>& refs) {
  KoMgr* mgr = objectMgr();
  KoObjectDescTable* table = descTable();
  if (mgr == nullptr || table == nullptr) return kBucketNotServed;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (!followed(refs[i], entry->depth)) continue;
    int rc = extendAlong(mgr, desc, refs[i], entry, nullptr);
    if (rc < 0 && rc != kBucketNoObject) {
      // Back over the references done so far.
      std::vector<KoDescReference> done(refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(i));
      shrinkAlong(table, desc, done, entry, nullptr);
      return rc;
    }
  }
  return 0;
}

int KoBucketLocal::ShrinkDeepLock(KoObjectDesc* desc, KoLockDesc* entry, const std::vector<KoDescReference>& refs) {
  if (KoObjectDescTable* table = descTable()) shrinkAlong(table, desc, refs, entry, nullptr);
  return 0;
}

int KoBucketLocal::ExtendDeepWatch(KoObjectDesc* desc, KoWatchDesc* entry,
                                   const std::vector<KoDescReference>& refs) {
  KoMgr* mgr = objectMgr();
  if (mgr == nullptr) return 0;
  for (const KoDescReference& child : refs) {
    if (followed(child, entry->depth)) extendAlong(mgr, desc, child, nullptr, entry);  // failures are not reported
  }
  return 0;
}

int KoBucketLocal::ShrinkDeepWatch(KoObjectDesc* desc, KoWatchDesc* entry,
                                   const std::vector<KoDescReference>& refs) {
  if (KoObjectDescTable* table = descTable()) shrinkAlong(table, desc, refs, nullptr, entry);
  return 0;
}

int KoBucketLocal::AdjustDeepLocks(KoObjectDesc* desc, const std::vector<KoDescReference>& previous) {
  if (desc == nullptr) return 0;
  KoSharedObjectDesc* shared = desc->GetShared();
  bool held = shared->IsLocked() || shared->IsWatched();
  const std::vector<KoDescReference>& now = desc->references;
  if ((!held || (now.empty() && previous.empty())) && now.size() != previous.size()) {
    desc->flags |= kDescRefsChanged;
    return 0;
  }
  std::vector<KoDescReference> added;
  std::vector<KoDescReference> removed;
  KoReferenceChanges(now, previous, added, removed);
  if (!held || (added.empty() && removed.empty())) {
    if (!added.empty() || !removed.empty()) desc->flags |= kDescRefsChanged;
    return 0;
  }
  desc->flags |= kDescRefsChanged;
  if (desc->GetLevel() > 0) {
    // The references a lower level still holds keep their locks until this level's changes stay.
    added.clear();
    removed.clear();
    KoReferenceChanges(KoDeepReach(*desc, now), KoDeepReach(*desc, previous), added, removed);
    if (added.empty() && removed.empty()) return 0;
  }
  std::vector<KoLockDesc> locks;
  std::vector<KoWatchDesc> watches;
  copyEntries(*shared, locks, watches);
  for (size_t i = 0; i < locks.size(); ++i) {
    if (locks[i].depth == KoDM_OBJECT) continue;
    int rc = ExtendDeepLock(desc, &locks[i], added);
    if (rc < 0) {
      for (size_t j = 0; j < i; ++j) {
        if (locks[j].depth != KoDM_OBJECT) ShrinkDeepLock(desc, &locks[j], added);
      }
      // The store fails and its record goes with the transaction: the descriptor keeps the
      // references of the record that stays.
      desc->references = previous;
      return rc;
    }
  }
  for (KoLockDesc& lock : locks) {
    if (lock.depth != KoDM_OBJECT) ShrinkDeepLock(desc, &lock, removed);
  }
  for (KoWatchDesc& watch : watches) {
    if (watch.depth == KoDM_OBJECT) continue;
    ExtendDeepWatch(desc, &watch, added);
    ShrinkDeepWatch(desc, &watch, removed);
  }
  return 0;
}

void KoBucketLocal::DropLevelReach(KoObjectDescTable& table, KoObjectDesc& remaining,
                                   const std::vector<KoDescReference>& reach) {
  std::vector<KoDescReference> added;
  std::vector<KoDescReference> dropped;
  KoReferenceChanges(KoDeepReach(remaining, remaining.references), reach, added, dropped);
  // The chain left is part of the chain that was: an ending level only gives back.
  assert(added.empty());
  if (dropped.empty()) return;
  KoSharedObjectDesc* shared = remaining.GetShared();
  std::vector<KoLockDesc> locks;
  std::vector<KoWatchDesc> watches;
  copyEntries(*shared, locks, watches);
  for (const KoLockDesc& lock : locks)
    if (lock.depth != KoDM_OBJECT) shrinkAlong(&table, &remaining, dropped, &lock, nullptr);
  for (const KoWatchDesc& watch : watches)
    if (watch.depth != KoDM_OBJECT) shrinkAlong(&table, &remaining, dropped, nullptr, &watch);
}
