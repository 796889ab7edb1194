/*
 * Answers the questions asked of a held lock: whether another lock may stand beside it, whether it
 * permits an access, and whether a request means the same lock. Persistent locks are judged by
 * user id, others by client connection. Access items also keep the referrers that reached them.
 */
#include "lock/kolockentry.h"

#include "lock/kolockmode.h"

namespace {
constexpr int kErrNoReferrer = -2005;
}

KoClientBaseItem* KoClientBaseList::Find(const KoObjectDesc* desc) const {
  for (KoLinkedListItem* item = Head(); item != nullptr; item = item->Next()) {
    auto* referrer = static_cast<KoClientBaseItem*>(item);
    if (referrer->GetDesc() == desc) return referrer;
  }
  return nullptr;
}

// Duplicates are kept: a referrer added twice must be removed twice, as RemoveReferrer deletes
// only the first match.
int KoAccessItem::AddReferrer(KoObjectDesc* shared) {
  referrers.Append(new KoClientBaseItem(shared));
  return 0;
}

int KoAccessItem::RemoveReferrer(KoObjectDesc* shared) {
  KoClientBaseItem* item = referrers.Find(shared);
  if (item == nullptr) return kErrNoReferrer;
  return referrers.Delete(item);
}

void KoLockHolder::Reset() {
  mode_ = KoLM_NONE;
  owner = nullptr;
  userId_ = kUserAny;
  persistent_ = 0;
}

void KoLockHolder::CopyFrom(const KoLockHolder& other) {
  mode_ = other.mode_;
  owner = other.owner;
  persistent_ = other.persistent_;
  userId_ = other.userId_;
}

int KoLockHolder::IsOwnedBy(KoClientRef client, int16_t userId) const {
  if (!persistent_) return sameClient(owner, client);
  // A persistent lock held for kUserAny counts as everyone's own, whatever the connection.
  return userId_ == userId || userId_ == kUserAny;
}

int KoLockHolder::TestCompatible(const KoLockHolder& request) const {
  if (!persistent_ && sameClient(owner, request.owner)) return 0;
  if (persistent_ && (userId_ == request.userId_ || userId_ == kUserAny)) return 0;
  if (request.persistent_ && (userId_ == request.userId_ || userId_ == kUserAny)) return 0;
  // Persistent locks of different users, say 5 and 7, conflict whatever their modes. A held
  // kUserAny has already answered 0 above, but a held 5 against a requested kUserAny ends here.
  if (persistent_ && request.persistent_) return -1;
  return lockModesCompatible(mode_, request.mode_) ? 1 : -1;
}

int KoLockHolder::CheckAccess(uint16_t request, KoClientRef client, int16_t userId) const {
  if (IsOwnedBy(client, userId)) return (request & static_cast<uint16_t>(~kAccessRead)) == 0 ? 1 : 0;
  // The mode's access bits are what the lock leaves to others: if only read (4) is kept, a request
  // of 4 is granted, while 6 leaves 2 over and is denied.
  uint16_t kept = mode_ & kAccessMask;
  return (request & static_cast<uint16_t>(~kept)) == 0 ? 1 : -1;
}

KoLockDesc::KoLockDesc(const KoLockSpec* spec, KoClientRef lockOwner, int16_t userId)
    : KoLockHolder(spec != nullptr ? spec->mode : KoLM_NONE, lockOwner) {
  SetUserId(userId);
  if (spec != nullptr) {
    depth = spec->depth;
    SetPersistent(spec->persistent);
  }
}

KoLockDesc::KoLockDesc(KoLockMode lockMode, KoDepthMode lockDepth, KoClientRef lockOwner, int16_t userId)
    : KoLockHolder(lockMode, lockOwner), depth(lockDepth) {
  SetUserId(userId);
}

// Referrers and list links are not copied, so an entry made from a request starts unlinked and
// with no referrers.
KoLockDesc::KoLockDesc(const KoLockDesc& other)
    : KoLockHolder(other), depth(other.depth), parent(other.parent) {}

int KoLockDesc::Matches(const KoLockDesc& request) const {
  if (IsPersistent() && request.IsPersistent()) {
    return GetUserId() == request.GetUserId() || GetUserId() == kUserAny;
  }
  return GetMode() == request.GetMode() && depth == request.depth && sameClient(owner, request.owner) &&
         parent == request.parent && IsPersistent() == request.IsPersistent();
}

KoWatchDesc::KoWatchDesc(const KoWatchSpec* spec, KoClientRef watchOwner) : KoAccessItem(watchOwner) {
  // The defaults then stand: mode 0, object depth and target 0.
  if (spec == nullptr) return;
  mode = spec->mode;
  depth = spec->depth;
  target = spec->target;
}

KoWatchDesc::KoWatchDesc(const KoWatchDesc& other)
    : KoAccessItem(other.owner),
      mode(other.mode),
      depth(other.depth),
      target(other.target),
      root(other.root) {}

int KoWatchDesc::operator==(const KoWatchDesc& other) const {
  return mode == other.mode && depth == other.depth && sameClient(owner, other.owner) &&
         target == other.target;
}
