/*
 * Keeps one descriptor per object in use and takes uses away again, for a single object, a whole
 * graph of references or a departing client. A descriptor enters through Acquire and goes once its
 * user count is found to be zero. The hash index, the pool and the ordered list must agree:
 * whatever adds or removes a descriptor marks the ordered list stale, and a descriptor leaves the
 * index before its memory goes back to the pool. NoteClient subscribes to a client's session, and
 * SessionEnded answers by releasing all that client held.
 */
#include "lock/kodesctab.h"

#include <algorithm>
#include <cassert>

#include "lock/kodeepreach.h"
#include "lock/kolocksite.h"
#include "lock/koobjstate.h"

namespace {

constexpr uint32_t kModifierDependent = 0x08;
constexpr uint32_t kModifierNotDirect = 0x200;

// Whether a lock or watch of this depth follows a reference of a member with these modifiers.
int depthFollows(KoDepthMode depth, uint32_t modifiers) {
  switch (depth) {
    case KoDM_DEPENDENT:
      return (modifiers & kModifierDependent) != 0;
    case KoDM_DIRECT:
      // The dependent bit wins over the not-direct bit: modifiers 0x208 are followed here, 0x200
      // alone is not, and 0 is.
      return (modifiers & kModifierDependent) != 0 || (modifiers & kModifierNotDirect) == 0;
    case KoDM_ALL:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

KoObjectDescTable::KoObjectDescTable(KoLockSite* site) : site_(site) {}

KoObjectDescTable::~KoObjectDescTable() {
  // Unsubscribes first, so that no session still calls a table that is gone.
  for (KoClientSession* session : sessions_) session->RemoveListener(this);
  // The pool's own destructor only frees chunks, so each descriptor's destructor has to run here.
  descs_.ForEach([this](Key, KoSharedObjectDesc* desc) { pool_.Destroy(desc); });
}

void KoObjectDescTable::NoteClient(KoClientRef client) {
  if (client == nullptr || client->IsEnded()) return;
  // One entry per session keeps each AddListener paired with a single RemoveListener in the
  // destructor.
  if (std::find(sessions_.begin(), sessions_.end(), client) != sessions_.end()) return;
  sessions_.push_back(client);
  client->AddListener(this);
}

void KoObjectDescTable::SessionEnded(const KoClientSession& session) {
  KoClientRef client = const_cast<KoClientSession*>(&session);
  // The ended session leaves the list before the release, so the destructor will not call
  // RemoveListener on it.
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), client), sessions_.end());
  ReleaseClient(client);
}

// The descriptor must be the one the index holds under its own reference. The key is read from it,
// so the index entry goes first and the object is destroyed last; ordered_ still holds the dead
// pointer until GetAt rebuilds it.
void KoObjectDescTable::Erase(KoSharedObjectDesc* desc) {
  orderedStale_ = true;
  KoSharedObjectDesc* removed = descs_.Erase(KeyOf(*desc->GetRef()));
  assert(removed == desc);
  pool_.Destroy(removed);
}

// The pointer may dangle afterwards, so callers take what they need from the descriptor before
// this call.
void KoObjectDescTable::EraseIfUnused(KoSharedObjectDesc* desc) {
  if (desc->GetUserCount() == 0) Erase(desc);
}

// Positions are not stable across changes: with keys 5, 9 and 12 at positions 0, 1 and 2, erasing
// 9 moves 12 to position 1 and makes 2 past the end. Sorting happens only on the first call after
// a change, so a run of calls on an unchanged table costs one sort.
int KoObjectDescTable::GetAt(int32_t position, KoSharedObjectDesc*& desc) {
  desc = nullptr;
  if (position < 0 || position >= Count()) return kErrPastEnd;
  if (orderedStale_) {
    std::vector<std::pair<Key, KoSharedObjectDesc*>> keyed;
    keyed.reserve(descs_.Size());
    descs_.ForEach([&](Key key, KoSharedObjectDesc* entry) { keyed.emplace_back(key, entry); });
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    ordered_.clear();
    for (auto& [key, entry] : keyed) ordered_.push_back(entry);
    orderedStale_ = false;
  }
  desc = ordered_[static_cast<size_t>(position)];
  return 0;
}

int KoObjectDescTable::Find(const KoRef* ref, KoSharedObjectDesc*& desc) {
  // Only the object id and the database number form the key; references that differ just in
  // classId reach the same descriptor.
  desc = descs_.Find(KeyOf(*ref));
  return desc != nullptr ? 0 : kErrNoObjectEntry;
}

int KoObjectDescTable::Acquire(KoAcquireRequest& request) {
  Key key = KeyOf(*request.ref);
  KoSharedObjectDesc* desc = descs_.Find(key);
  bool created = false;
  if (desc == nullptr) {
    desc = pool_.Make(*request.ref, request.classDesc, this, site_);
    descs_.Insert(key, desc);
    orderedStale_ = true;
    created = true;
  }
  int rc = desc->Use(request.client, &request.lock, &request.watch, request.access, request.pin, nullptr,
                     &request.user);
  // A descriptor that was there before is handed back even when Use failed, and it stays in the
  // table.
  if (!created) {
    request.desc = desc;
    return rc;
  }
  // The new descriptor is taken out again whatever its user count, and both out pointers are
  // cleared because they would point into freed memory.
  if (rc < 0) {
    request.desc = nullptr;
    request.user = nullptr;
    Erase(desc);
    return rc;
  }
  request.desc = desc;
  // Any non-negative answer of Use is replaced here, so a caller learns only that the descriptor
  // is new.
  return kDescCreated;
}

int KoObjectDescTable::Release(const KoRef* ref, int all) {
  KoSharedObjectDesc* desc = nullptr;
  if (Find(ref, desc) != 0) return kErrNoObjectEntry;
  // The answer is kept before the descriptor may be erased; pointers to it from an earlier Find
  // can be invalid after this call.
  int rc = desc->Unuse(site_->CurrentClient(), all);
  EraseIfUnused(desc);
  return rc;
}

int KoObjectDescTable::Unlock(const KoRef* ref, const KoLockSpec* lockSpec, const KoWatchSpec* watchSpec) {
  KoClientRef client = site_->CurrentClient();
  KoLockDesc lock(lockSpec, client, site_->CurrentUser());
  KoWatchDesc watch(watchSpec, client);
  KoLockDesc* lockPtr = (lockSpec != nullptr && lockSpec->mode != KoLM_NONE) ? &lock : nullptr;
  KoWatchDesc* watchPtr = (watchSpec != nullptr && watchSpec->mode != 0) ? &watch : nullptr;
  // With nothing to remove the object is not even looked up, so an unknown reference also answers
  // 0.
  if (lockPtr == nullptr && watchPtr == nullptr) return 0;
  return UnlockDeep(ref, lockPtr, watchPtr, nullptr, 1);
}

int KoObjectDescTable::UnlockStep(const KoRef* ref, KoLockDesc* lock, KoWatchDesc* watch,
                                  KoObjectDesc* referrer, int all, DeepFrame& frame, bool& walk) {
  walk = false;
  KoSharedObjectDesc* shared = nullptr;
  if (Find(ref, shared) != 0) {
    if (lock != nullptr) return kErrNotLocked;
    if (watch != nullptr) return kErrNotWatched;
    return 0;
  }
  // With all set, an object still being walked has already given up its entries. Without it, a
  // reference back to that object takes one more use away, but the object is not walked a second
  // time.
  if (shared->IsVisited() && all) return 0;

  KoObjectDesc* working = nullptr;
  // Asked outside transactions too: an ending level has counted down already.
  working = site_->LookupLevel(*ref, site_->CurrentClient());
  // Locks are removed from the shared descriptor, watches from the working one; without a
  // transaction level both are the same.
  if (working == nullptr) working = shared;

  int lockRc = 0;
  int watchRc = 0;
  frame = DeepFrame{shared, working, nullptr, nullptr, 0};
  if (lock != nullptr) {
    // The first object becomes the lock's parent. Its children receive the same KoLockDesc, so
    // they are matched against the root, which KoLockDesc::Matches compares unless both locks are
    // persistent.
    if (lock->parent == nullptr) lock->parent = shared;
    lock->parent = lock->parent->GetShared();
    lockRc = shared->Unlock(lock, referrer, all);
    // Only a fully successful unlock with a depth beyond the object itself travels on; otherwise
    // frame.lock stays null and the lock's walk ends here.
    if (lockRc == 0 && lock->depth != KoDM_OBJECT) frame.lock = lock;
  }
  if (watch != nullptr) {
    watchRc = working->Unwatch(watch, referrer, all);
    if (watchRc == 0 && watch->depth != KoDM_OBJECT) frame.watch = watch;
  }
  // The mark is set even when the unlock failed or nothing travels on. The caller must then push
  // the frame, since popping it is what clears the mark and erases an unused descriptor.
  if (!shared->IsVisited()) {
    shared->SetVisited();
    walk = true;
  }
  // Both removals have been tried by now; a lock error hides a watch error.
  if (lockRc < 0) return lockRc;
  if (watchRc < 0) return watchRc;
  return 0;
}

int KoObjectDescTable::UnlockDeep(const KoRef* ref, KoLockDesc* lock, KoWatchDesc* watch,
                                  KoObjectDesc* referrer, int all) {
  // Depth first along the references with a stack of our own: chains of objects may be longer
  // than the thread's stack would allow for recursion. Each object stays marked visited while
  // its references are walked, which ends cycles.
  // An object stored at an open transaction level is walked along the reach of its level chain,
  // which is what its deep entries were taken to; reaches holds it beside each such frame.
  std::vector<DeepFrame> path;
  std::vector<std::vector<KoDescReference>> reaches;
  auto enter = [&](const DeepFrame& entered) {
    path.push_back(entered);
    reaches.emplace_back();
    if (entered.working->GetLevel() > 0) reaches.back() = KoDeepReach(*entered.working, entered.working->references);
  };
  DeepFrame frame{};
  bool walk = false;
  int rc = UnlockStep(ref, lock, watch, referrer, all, frame, walk);
  if (walk) enter(frame);
  while (!path.empty()) {
    // These references are fetched anew each round, because enter may reallocate both vectors;
    // nothing uses them after it.
    DeepFrame& top = path.back();
    const std::vector<KoDescReference>& list = top.working->GetLevel() > 0 ? reaches.back() : top.working->references;
    bool walking = top.lock != nullptr || top.watch != nullptr;
    if (!walking || top.next >= list.size()) {
      // The mark goes once the references are done, so an object reached over two branches is
      // visited for each referrer. The descriptor is erased only now, as its references and its
      // role as referrer were needed until here.
      top.shared->ClearVisited();
      KoSharedObjectDesc* done = top.shared;
      path.pop_back();
      reaches.pop_back();
      EraseIfUnused(done);
      continue;
    }
    const KoDescReference child = list[top.next++];
    if ((child.ref.objId.L == 0 && child.ref.objId.H == 0) || child.ref.classId.classNumber == 0) continue;
    // Lock and watch are narrowed separately: for modifiers 0, a KoDM_DIRECT lock goes on while a
    // KoDM_DEPENDENT watch stops.
    KoLockDesc* childLock =
        (top.lock != nullptr && depthFollows(top.lock->depth, child.modifiers)) ? top.lock : nullptr;
    KoWatchDesc* childWatch =
        (top.watch != nullptr && depthFollows(top.watch->depth, child.modifiers)) ? top.watch : nullptr;
    if (childLock == nullptr && childWatch == nullptr) continue;
    KoRef childRef = child.ref;
    KoObjectDesc* via = top.working;
    // A child's error is dropped and the walk continues; the caller gets only the root's answer.
    // On an early return walk is false, so the old contents of frame are not used.
    UnlockStep(&childRef, childLock, childWatch, via, all, frame, walk);
    if (walk) enter(frame);
  }
  return rc;
}

int KoObjectDescTable::ReleaseClient(KoClientRef client) {
  // Removal reorders the index; release first, remove the emptied descriptors afterwards, in
  // one pass when they are many.
  std::vector<KoSharedObjectDesc*> emptied;
  descs_.ForEach([&](Key, KoSharedObjectDesc* desc) {
    if (desc->FindUser(client) == nullptr) return;
    desc->ReleaseClient(client);
    if (desc->GetUserCount() == 0) emptied.push_back(desc);
  });
  constexpr size_t kSingleRemovals = 64;
  // Up to 64 emptied descriptors are erased one by one; from 65 on, one pass rebuilds the slots.
  if (emptied.size() <= kSingleRemovals) {
    for (KoSharedObjectDesc* desc : emptied) Erase(desc);
    return 0;
  }
  orderedStale_ = true;
  // The test must pick exactly the descriptors in emptied, since any other would leave the index
  // without being destroyed. It reads the descriptors, so they are destroyed only after the pass.
  descs_.RemoveIf([](KoSharedObjectDesc* desc) { return desc->GetUserCount() == 0; });
  for (KoSharedObjectDesc* desc : emptied) pool_.Destroy(desc);
  return 0;
}

int KoObjectDescTable::FillObjectState(const KoRef* ref, KoObjectState* state, KoClientRef asking) {
  int kind = state->GetKind();
  if (kind == KoObjectState::kLockEntry || kind == KoObjectState::kWatchEntry) return kErrBadParameter;
  KoSharedObjectDesc* desc = nullptr;
  if (Find(ref, desc) != 0) return kErrNoObjectEntry;
  // The class check comes before Fill, so a refused client gets no state.
  int rc = site_->CheckClassRead(asking, desc->GetClassDesc());
  if (rc != 0) return rc;
  KoObjectDesc* working = nullptr;
  if (asking != nullptr || site_->TransactionLevel() > 0) working = site_->LookupLevel(*ref, asking);
  state->Fill(*desc, working != nullptr ? *working : *desc);
  return 0;
}

int KoObjectDescTable::OtherClientUsesClass(const std::vector<uint16_t>& classNumbers,
                                            KoClientRef client) const {
  int used = 0;
  descs_.ForEach([&](Key, KoSharedObjectDesc* desc) {
    // ForEach cannot be stopped early, so once a user is found the remaining calls return at once.
    if (used) return;
    uint16_t number = desc->GetRef()->classId.classNumber;
    if (std::find(classNumbers.begin(), classNumbers.end(), number) == classNumbers.end()) return;
    for (const KoObjectUser& user : desc->GetUsers()) {
      if (!sameClient(user.client, client)) used = 1;
    }
  });
  return used;
}
