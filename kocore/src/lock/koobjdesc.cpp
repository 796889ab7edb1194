/*
 * Tracks who uses an object and which locks and watches are placed on it, and layers transaction
 * levels over that shared state. A request is tested against the held locks, entered in the lock
 * and watch lists, and last counted in the client's user record; a release drops records that
 * become idle. maxLock_ is a copy of the strongest held lock that can settle a test without
 * walking the list, so it has to be updated after the list changes. Transaction levels chain down
 * to the shared descriptor and remember granted access in their flags.
 */
#include "lock/koobjdesc.h"

#include <algorithm>
#include <cassert>

#include "lock/kolockmode.h"
#include "lock/kolocksite.h"

namespace {

constexpr uint16_t kDeleteOrRead = kAccessDelete | kAccessRead;

KoLockEntry* asLock(KoLinkedListItem* item) { return static_cast<KoLockEntry*>(item); }
KoWatchEntry* asWatch(KoLinkedListItem* item) { return static_cast<KoWatchEntry*>(item); }

int isNullRef(const KoRef& ref) { return ref.objId.L == 0 && ref.objId.H == 0; }

// A lock or watch placed again: the referrer joins the held entry, or without one its use count
// goes up; entry learns the count.
template <typename Entry>
int joinUse(Entry* held, Entry& entry, KoObjectDesc* referrer) {
  // A referrer does not raise the use count, and the separate return code tells the callers to
  // leave the client's lock or watch count alone too.
  if (referrer != nullptr) {
    held->AddReferrer(referrer->GetShared());
    entry.useCount = held->useCount;
    return kLockReferrerOnly;
  }
  ++held->useCount;
  entry.useCount = held->useCount;
  return kLockCountRaised;
}

// The held copy of a lock or watch placed for the first time, used once.
template <typename Entry>
Entry* firstUse(Entry& entry, KoObjectDesc* referrer) {
  auto* added = new Entry(entry);
  added->useCount = 1;
  entry.useCount = 1;
  if (referrer != nullptr) added->AddReferrer(referrer->GetShared());
  return added;
}

// One release of a held lock or watch: 0 when the entry goes; otherwise what keeps it, a lowered
// use count or, when only the referrer let go, the other referrers or its placement on this object.
template <typename Entry>
int releaseUse(Entry* held, KoObjectDesc* referrer, int all, bool placedHere) {
  if (referrer == nullptr && held->useCount > 1) {
    --held->useCount;
    return kLockCountRaised;
  }
  if (!all) {
    if (referrer != nullptr) held->RemoveReferrer(referrer->GetShared());
    if (held->HasReferrers() || placedHere) {
      held->useCount = 1;
      return kLockReferrerOnly;
    }
  }
  return 0;
}

}  // namespace

// Copies the bytes, so the two images can change independently. An existing file is reused and cut
// to zero first: a 10-byte image put over a 30-byte one would otherwise leave 20 old bytes at the
// end.
KoKeyImageRef& KoKeyImageRef::operator=(const KoKeyImageRef& other) {
  if (this == &other) return *this;
  if (!other.image_) {
    image_.reset();
    return *this;
  }
  MemFile* own = Make();
  own->SizeSet(0);
  if (other.image_->Size() > 0) own->Put(other.image_->Data(), 0, other.image_->Size());
  return *this;
}

MemFile* KoKeyImageRef::Get() {
  if (!image_) return nullptr;
  image_->Seek(0, MemFile::kFromStart, nullptr);
  return image_.get();
}

MemFile* KoKeyImageRef::Make() {
  if (!image_) image_ = std::make_unique<MemFile>(0, kSegment);
  return image_.get();
}

int KoObjectDesc::GetReference(uint32_t index, KoRef& ref, uint32_t& modifiers) const {
  if (index >= references.size()) return -1;
  ref = references[index].ref;
  modifiers = references[index].modifiers;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Shared descriptor

KoSharedObjectDesc::KoSharedObjectDesc(const KoRef& ref, KoMetaType* classDesc, KoObjectDescOwner* table,
                                       KoLockSite* site)
    : ref_(ref), classDesc_(classDesc), table_(table), site_(site) {}

KoSharedObjectDesc::~KoSharedObjectDesc() = default;

// users_ is sorted by client serial for this binary search. For a missing client, position still
// tells where its record belongs: with serials 3, 7 and 9, looking for 8 returns null and position
// 2.
KoObjectUser* KoSharedObjectDesc::FindUser(KoClientRef client, size_t* position) {
  uint32_t serial = clientSerial(client);
  auto it = std::lower_bound(users_.begin(), users_.end(), serial,
                             [](const KoObjectUser& u, uint32_t s) { return clientSerial(u.client) < s; });
  if (position != nullptr) *position = static_cast<size_t>(it - users_.begin());
  if (it != users_.end() && clientSerial(it->client) == serial) return &*it;
  return nullptr;
}

int KoSharedObjectDesc::HasOtherUser(KoClientRef client) const {
  for (const KoObjectUser& user : users_) {
    if (!sameClient(user.client, client)) return 1;
  }
  return 0;
}

// Finds or creates the record, inserting at the position FindUser gave so that users_ stays
// sorted. The table hears of the client only when a record is made.
KoObjectUser& KoSharedObjectDesc::UserRecord(KoClientRef client) {
  size_t position = 0;
  if (KoObjectUser* user = FindUser(client, &position)) return *user;
  KoObjectUser record(client);
  if (client == nullptr && !users_.empty()) record.SetRights(KoObjectUser::kAllRights);
  KoObjectUser* inserted = users_.insert(static_cast<uint32_t>(position), record);
  if (table_ != nullptr) table_->NoteClient(client);
  return *inserted;
}

// Called after a use, lock or watch is dropped. HasOtherUser counts each record, so an idle one
// left behind would block another client's sole lock.
void KoSharedObjectDesc::DropIdleUser(KoClientRef client) {
  size_t position = 0;
  KoObjectUser* user = FindUser(client, &position);
  if (user != nullptr && user->IsIdle()) users_.erase(static_cast<uint32_t>(position));
}

// The null client's record does not stay on alone: once it is the last one, its uses, watches and
// non-persistent locks are released too. ReleaseClient and this method call each other, which ends
// when users_ is empty.
void KoSharedObjectDesc::ReleaseLoneNullClient() {
  if (users_.size() == 1 && users_[0].client == nullptr) ReleaseClient(nullptr);
}

int KoSharedObjectDesc::CheckRights(KoClientRef client, uint16_t access) {
  // A deleted object refuses reading and deleting: access 4 or 1 ends here, while 2 alone goes on
  // to the tests below.
  if ((flags & kDescDeleted) != 0 && (access & kDeleteOrRead) != 0) return kErrObjectDeleted;
  if (site_ == nullptr || !site_->AuthorizationEnabled()) return 0;
  KoObjectUser* user = FindUser(client);
  if (user == nullptr) return kErrNoClientEntry;
  return site_->CheckUserRights(*user, access);
}

int KoSharedObjectDesc::CheckAccess(KoClientRef client, uint16_t access) {
  if ((flags & kDescDeleted) != 0 && (access & kDeleteOrRead) != 0) return kErrObjectDeleted;
  int16_t user = site_ != nullptr ? site_->CurrentUser() : kUserAny;
  // A negative verdict refuses and a positive one grants without looking further; zero leaves it
  // to the single locks, where one refusal is enough.
  int verdict = maxLock_.CheckAccess(access, client, user);
  if (verdict < 0) return kErrAccessDenied;
  if (verdict > 0) return 0;
  for (KoLinkedListItem* item = locks_.Head(); item != nullptr; item = item->Next()) {
    if (asLock(item)->CheckAccess(access, client, user) < 0) return kErrAccessDenied;
  }
  return 0;
}

int KoSharedObjectDesc::TestLockConflict(const KoLockDesc& desc) const {
  int verdict = maxLock_.TestCompatible(desc);
  if (verdict < 0) return kErrLockConflict;
  for (KoLinkedListItem* item = locks_.Head(); item != nullptr; item = item->Next()) {
    KoLockEntry* entry = asLock(item);
    if (entry->Matches(desc)) return 0;
    if (verdict == 0 && entry->TestCompatible(desc) < 0) return kErrLockConflict;
  }
  return 0;
}

int KoSharedObjectDesc::TestLock(KoLockDesc* lock) {
  if (lock == nullptr || lock->GetMode() == KoLM_NONE) return 0;
  if (!KoIsLockMode(lock->GetMode())) return kErrBadParameter;
  if (lock->GetMode() == KoLM_SOLE && HasOtherUser(lock->owner)) return kErrAccessDenied;
  return TestLockConflict(*lock);
}

// The list is walked even after a positive verdict, because an equal lock must be joined instead
// of entered twice. Updating maxLock_ is left to the caller, PlaceLockWatch.
int KoSharedObjectDesc::AddLock(KoLockEntry& entry, KoObjectDesc* referrer) {
  int verdict = maxLock_.TestCompatible(entry);
  if (verdict < 0) return kErrLockConflict;
  for (KoLinkedListItem* item = locks_.Head(); item != nullptr; item = item->Next()) {
    KoLockEntry* held = asLock(item);
    if (held->Matches(entry)) {
      return joinUse(held, entry, referrer);
    }
    if (verdict == 0 && held->TestCompatible(entry) < 0) return kErrLockConflict;
  }
  // The class counter is asked before the entry joins the list, so a refusal leaves nothing to
  // undo. Joined locks do not reach it: one entry is added once for the class, however often it is
  // used.
  if (site_ != nullptr) {
    int rc = site_->AddClassLock(ref_.classId, classDesc_, entry);
    if (rc < 0) return rc;
  }
  locks_.Append(firstUse(entry, referrer));
  return 0;
}

// holder is written before the release because the entry may be deleted by then. maxLock_ can be
// out of date afterwards; Unlock puts it right.
int KoSharedObjectDesc::RemoveLock(KoLockDesc& desc, KoObjectDesc* referrer, int all, KoClientRef* holder) {
  KoLockEntry* held = nullptr;
  for (KoLinkedListItem* item = locks_.Head(); item != nullptr; item = item->Next()) {
    if (asLock(item)->Matches(desc)) {
      held = asLock(item);
      break;
    }
  }
  if (held == nullptr) return kErrNotLocked;
  if (holder != nullptr) *holder = held->owner;
  const int kept = releaseUse(held, referrer, all, desc.parent == this);
  if (kept != 0) return kept;
  KoLockDesc removed(*held);
  locks_.Delete(held);
  return site_ != nullptr ? site_->RemoveClassLock(ref_.classId, classDesc_, removed) : 0;
}

// Rebuilt from the list, since maxLock_ holds nothing about the next strongest lock. It is a copy,
// so deleting the entry it came from does not leave it dangling.
void KoSharedObjectDesc::RecomputeMaxLock() {
  maxLock_.Reset();
  for (KoLinkedListItem* item = locks_.Head(); item != nullptr; item = item->Next()) {
    if (asLock(item)->IsStrongerThan(maxLock_)) maxLock_.CopyFrom(*asLock(item));
  }
}

int KoSharedObjectDesc::AddWatch(KoWatchEntry& entry, KoObjectDesc* referrer) {
  for (KoLinkedListItem* item = watches_.Head(); item != nullptr; item = item->Next()) {
    KoWatchEntry* held = asWatch(item);
    if (*held == entry) {
      return joinUse(held, entry, referrer);
    }
  }
  watches_.Append(firstUse(entry, referrer));
  return 0;
}

int KoSharedObjectDesc::RemoveWatch(KoWatchDesc& desc, KoObjectDesc* referrer, int all) {
  KoWatchEntry* held = nullptr;
  for (KoLinkedListItem* item = watches_.Head(); item != nullptr; item = item->Next()) {
    if (*asWatch(item) == desc) {
      held = asWatch(item);
      break;
    }
  }
  if (held == nullptr) return kErrNotWatched;
  const int kept = releaseUse(held, referrer, all, desc.root == ref_);
  if (kept != 0) return kept;
  watches_.Delete(held);
  return 0;
}

// The common tail of Use and AddLockWatch, told apart by use. The lock, which can be refused,
// comes first, so that a refusal leaves no watch, user record or count behind.
int KoSharedObjectDesc::PlaceLockWatch(KoClientRef client, KoLockDesc** lockPtr, KoWatchDesc** watchPtr,
                                       KoObjectDesc* referrer, int use, int pin, KoObjectUser** userOut) {
  KoLockDesc* lock = lockPtr != nullptr ? *lockPtr : nullptr;
  KoWatchDesc* watch = watchPtr != nullptr ? *watchPtr : nullptr;
  int hasLock = lock != nullptr && lock->GetMode() != KoLM_NONE;
  int hasWatch = watch != nullptr && watch->mode != 0;

  int lockRc = 0;
  if (hasLock) {
    if (use) {
      int rc = CheckRights(client, lockModeNeededAccess(lock->GetMode()));
      if (rc != 0) return rc;
    }
    KoLockEntry entry(*lock);
    lockRc = AddLock(entry, referrer);
    if (lockRc < 0) return lockRc;
  }
  int watchRc = 0;
  if (hasWatch) {
    KoWatchEntry entry(*watch);
    watchRc = AddWatch(entry, referrer);
  }

  KoObjectUser& user = UserRecord(client);
  int result = 0;
  if (use) {
    if (user.pinCount != 0) result = kLockPinnedAlready;
    user.AddUse(pin);
  }
  // The user's count must match what Unlock later takes off: joining through a referrer raises
  // nothing here, and a referrer-only release lowers nothing there. Only a new entry can change
  // the strongest lock.
  if (hasLock && lockRc != kLockReferrerOnly) {
    ++user.lockCount;
    if (lockRc == 0 && lock->IsStrongerThan(maxLock_)) maxLock_.CopyFrom(*lock);
  }
  if (hasWatch && watchRc != kLockReferrerOnly) ++user.watchCount;
  // A cleared pointer tells the caller that an existing entry took the request. Placing the same
  // lock twice without a referrer raises its useCount to 2 and clears the pointer the second time.
  if (hasLock && lockRc != 0) *lockPtr = nullptr;
  if (hasWatch && watchRc != 0) *watchPtr = nullptr;
  if (userOut != nullptr) *userOut = &user;
  return result;
}

// The sole test and the access test come before anything is entered, so a refusal leaves counts
// and lists as they were. A missing parent or root is filled in early, because the entries are
// copied from these descriptors.
int KoSharedObjectDesc::Use(KoClientRef client, KoLockDesc** lockPtr, KoWatchDesc** watchPtr, uint16_t access,
                            int pin, KoObjectDesc* referrer, KoObjectUser** userOut) {
  if (referrer != nullptr) referrer = referrer->GetShared();
  KoLockDesc* lock = lockPtr != nullptr ? *lockPtr : nullptr;
  KoWatchDesc* watch = watchPtr != nullptr ? *watchPtr : nullptr;
  if (lock != nullptr && !KoIsLockMode(lock->GetMode())) return kErrBadParameter;
  if (lock != nullptr && lock->parent == nullptr) lock->parent = this;
  if (watch != nullptr && isNullRef(watch->root)) watch->root = ref_;
  // The requester's own use does not keep it from a sole lock; anyone else's does.
  if (lock != nullptr && lock->GetMode() == KoLM_SOLE && HasOtherUser(client)) return kErrAccessDenied;
  int rc = CheckAccess(client, access);
  if (rc != 0) return rc;
  if (lock == nullptr && watch == nullptr && users_.empty()) {
    // A plain use of a descriptor nobody uses (a new one, mostly): the first record, made
    // directly, as PlaceLockWatch would make it.
    KoObjectUser* user = users_.insert(0, KoObjectUser(client));
    user->AddUse(pin);
    if (table_ != nullptr) table_->NoteClient(client);
    if (userOut != nullptr) *userOut = user;
    return 0;
  }
  return PlaceLockWatch(client, lockPtr, watchPtr, referrer, 1, pin, userOut);
}

// Places a lock or watch without counting a use or testing access and rights. With both given, the
// watch is counted for the lock's owner as well.
int KoSharedObjectDesc::AddLockWatch(KoLockDesc** lockPtr, KoWatchDesc** watchPtr, KoObjectDesc* referrer) {
  KoLockDesc* lock = lockPtr != nullptr ? *lockPtr : nullptr;
  KoWatchDesc* watch = watchPtr != nullptr ? *watchPtr : nullptr;
  if (lock == nullptr && watch == nullptr) return 0;
  if (lock != nullptr && !KoIsLockMode(lock->GetMode())) return kErrBadParameter;
  KoClientRef client = lock != nullptr ? lock->owner : watch->owner;
  if (referrer != nullptr) referrer = referrer->GetShared();
  if (lock != nullptr && lock->parent == nullptr) lock->parent = this;
  if (watch != nullptr && isNullRef(watch->root)) watch->root = ref_;
  if (lock != nullptr && lock->GetMode() == KoLM_SOLE && HasOtherUser(client)) return kErrAccessDenied;
  return PlaceLockWatch(client, lockPtr, watchPtr, referrer, 0, 0, nullptr);
}

int KoSharedObjectDesc::Unlock(KoLockDesc* lock, KoObjectDesc* referrer, int all) {
  if (lock == nullptr) return kErrNotLocked;
  if (referrer != nullptr) referrer = referrer->GetShared();
  if (lock->parent == nullptr) lock->parent = this;
  KoLockMode strongest = maxLock_.GetMode();
  KoLockMode removedMode = lock->GetMode();
  // A persistent lock matches by user: the count to lower is that of the entry's holder.
  KoClientRef holder = lock->owner;
  int rc = RemoveLock(*lock, referrer, all, &holder);
  if (rc < 0) return rc;
  // A referrer-only release leaves the user's count alone, as joining through a referrer did.
  // Otherwise the count drops, and the record goes if that left it idle.
  if (rc != kLockReferrerOnly) {
    if (KoObjectUser* user = FindUser(holder)) {
      user->DropLock();
      DropIdleUser(holder);
    }
  }
  // Removing a weaker lock cannot change the strongest, so the list is walked only when the modes
  // are equal: with UPDATE strongest, removing a SHARED lock leaves maxLock_ as it is.
  if (locks_.IsEmpty())
    maxLock_.Reset();
  else if (removedMode == strongest)
    RecomputeMaxLock();
  if (rc != kLockReferrerOnly && site_ != nullptr) site_->NotifyUnlocked(*this);
  return rc;
}

int KoSharedObjectDesc::Unwatch(KoWatchDesc* watch, KoObjectDesc* referrer, int all) {
  if (watch == nullptr) return kErrNotWatched;
  if (referrer != nullptr) referrer = referrer->GetShared();
  int rc = RemoveWatch(*watch, referrer, all);
  if (rc < 0) return rc;
  if (rc != kLockReferrerOnly) {
    if (KoObjectUser* user = FindUser(watch->owner)) {
      user->DropWatch();
      DropIdleUser(watch->owner);
    }
  }
  return rc;
}

int KoSharedObjectDesc::Unuse(KoClientRef client, int all) {
  // The end of most local loads: the null client's only record, with no lock or watch, goes
  // whole, as dropping the use and then the lone null client's record would have it.
  if (client == nullptr && users_.size() == 1 && users_[0].client == nullptr && users_[0].lockCount == 0 &&
      users_[0].watchCount == 0) {
    users_.erase(0);
    return 0;
  }
  KoObjectUser* user = FindUser(client);
  if (user == nullptr) return kErrNoClientEntry;
  user->DropUse(all);
  DropIdleUser(client);
  ReleaseLoneNullClient();
  return 0;
}

int KoSharedObjectDesc::ReleaseClient(KoClientRef client) {
  size_t position = 0;
  KoObjectUser* user = FindUser(client, &position);
  if (user == nullptr) return kErrNoClientEntry;
  user->DropUse(1);
  if (user->lockCount != 0) {
    // maxLock_ may be a copy of a lock about to be deleted, or of a persistent one about to lose
    // its owner. These tests decide below whether it has to be rebuilt from the list.
    bool strongestWasTheirs = sameClient(maxLock_.owner, client);
    int16_t currentUser = site_ != nullptr ? site_->CurrentUser() : kUserAny;
    bool strongestOfCurrentUser = maxLock_.IsPersistent() && maxLock_.GetUserId() == currentUser;
    KoLinkedListItem* item = locks_.Head();
    while (item != nullptr) {
      KoLinkedListItem* next = item->Next();
      KoLockEntry* entry = asLock(item);
      if (sameClient(entry->owner, client)) {
        // A persistent lock belongs to its user and stays; it no longer names the connection.
        if (entry->IsPersistent()) entry->owner = nullptr;
        else locks_.Delete(item);
      }
      item = next;
    }
    if (locks_.IsEmpty())
      maxLock_.Reset();
    else if (strongestWasTheirs || strongestOfCurrentUser)
      RecomputeMaxLock();
  }
  if (user->watchCount != 0) {
    KoLinkedListItem* item = watches_.Head();
    while (item != nullptr) {
      KoLinkedListItem* next = item->Next();
      if (sameClient(asWatch(item)->owner, client)) watches_.Delete(item);
      item = next;
    }
  }
  users_.erase(static_cast<uint32_t>(position));
  ReleaseLoneNullClient();
  return 0;
}

int KoSharedObjectDesc::NotifyWatchers(uint16_t event, KoRecStream* data, KoClientRef onlyClient,
                                       KoClientRef exceptClient, uint16_t value1, uint16_t value2) {
  if (site_ == nullptr) return 0;
  KoClientRef storer = onlyClient != nullptr ? onlyClient : site_->CurrentClient();
  int result = 0;
  // A callback may unwatch; take the entries' notes first, then deliver.
  struct Pending {
    KoClientRef owner;
    KoRef root;
    uint16_t event;
    KoWatchSpec spec;
    KoRecStream* data;
  };
  std::vector<Pending> pending;
  for (KoLinkedListItem* item = watches_.Head(); item != nullptr; item = item->Next()) {
    KoWatchEntry* entry = asWatch(item);
    if (onlyClient != nullptr && !sameClient(entry->owner, onlyClient)) continue;
    if (exceptClient != nullptr && sameClient(entry->owner, exceptClient)) continue;
    if ((entry->mode & event) == 0) continue;
    uint16_t delivered = event;
    KoRecStream* passed = nullptr;
    // Data goes only to other clients' watches that ask for it: if A and B both watch with
    // KoWM_STORE_DATA and A stores, B gets the data and A a plain KoWM_STORE. With onlyClient set,
    // owner and storer are the same, so no data is passed.
    if (event == KoWM_STORE && (entry->mode & KoWM_STORE_DATA) == KoWM_STORE_DATA &&
        !sameClient(entry->owner, storer)) {
      delivered = KoWM_STORE_DATA;
      passed = data;
    }
    pending.push_back({entry->owner, entry->root, delivered, KoWatchSpec(entry), passed});
  }
  // From here watches_ is no longer read, but ref_ and site_ are, so the descriptor has to live
  // until the last delivery.
  for (Pending& note : pending) {
    result = site_->Notify(note.owner, ref_, note.root, note.event, note.spec, note.data, value1, value2);
  }
  return result;
}

// Level 0 is the shared descriptor itself. Another level starts from its data, except that a
// deleted object hands on its flags and properties but no key image or references.
KoObjectDesc* KoSharedObjectDesc::NewLevel(int16_t level) {
  if (level == 0) return this;
  auto* desc = new KoTxObjectDesc(level, this);
  if ((flags & kDescDeleted) == 0) {
    desc->keyImage = keyImage;
    desc->references = references;
  }
  desc->properties = properties;
  desc->flags |= flags;
  return desc;
}

// ---------------------------------------------------------------------------------------------
// Transaction level

int KoTxObjectDesc::CheckAccess(KoClientRef client, uint16_t access) {
  // Granted access is remembered in flags and not asked for again. Granted delete covers every
  // access, and granted update covers reading too.
  if (access == 0 || (flags & access) == access || (flags & kDescGrantedDelete) != 0 ||
      (access == kAccessRead && (flags & kDescGrantedUpdate) != 0)) {
    return 0;
  }
  int verdict = parent_->CheckAccess(client, access);
  if ((parent_->flags & kDescGrantedDelete) != 0 || (verdict == 0 && (parent_->flags & access) == access)) {
    flags |= access;
    return verdict;
  }
  // Only the level directly above the shared descriptor places the lock. With level 2 over level
  // 1, an update asked of level 2 goes to level 1, which places KoLM_TXUPDATE and sets its update
  // bit; level 2 then finds that bit in its parent and copies it.
  if (verdict == 0 && (access == kAccessUpdate || access == kAccessDelete)) {
    KoLockSite* site = GetBase();
    KoLockDesc implicit(access == kAccessDelete ? KoLM_TXDELETE : KoLM_TXUPDATE, KoDM_OBJECT, client,
                        site != nullptr ? site->CurrentUser() : kUserAny);
    KoLockDesc* lock = &implicit;
    int rc = parent_->AddLockWatch(&lock, nullptr, nullptr);
    if (rc < 0) return rc;
    flags |= access;
    return 0;
  }
  return verdict;
}

KoObjectDesc* KoTxObjectDesc::NewLevel(int16_t level) {
  if (level == level_) return this;
  auto* desc = new KoTxObjectDesc(level, this);
  if ((flags & kDescDeleted) == 0) {
    desc->keyImage = keyImage;
    desc->references = references;
  }
  desc->properties = properties;
  desc->flags = flags;
  return desc;
}

// Describes each lock as CheckAccess placed it, by mode, client and user, so that Unlock can find
// it. A flag is cleared only when Unlock succeeds.
void KoTxObjectDesc::ReleaseImplicitLocks(uint16_t bits) {
  KoSharedObjectDesc* shared = GetShared();
  KoLockSite* site = shared->GetBase();
  KoClientRef client = site != nullptr ? site->CurrentClient() : nullptr;
  int16_t user = site != nullptr ? site->CurrentUser() : kUserAny;
  const struct {
    uint16_t flag;
    KoLockMode mode;
  } implicitLocks[] = {{kDescGrantedUpdate, KoLM_TXUPDATE}, {kDescGrantedDelete, KoLM_TXDELETE}};
  for (const auto& implicit : implicitLocks) {
    if ((bits & implicit.flag) == 0) continue;
    KoLockDesc lock(implicit.mode, KoDM_OBJECT, client, user);
    lock.parent = shared;
    if (shared->Unlock(&lock, nullptr, 1) >= 0) flags &= static_cast<uint16_t>(~implicit.flag);
  }
}

// Moves the object's state down to the given level and returns the descriptor that now stands for
// it. This one may delete itself, so callers go on with the returned pointer only.
KoObjectDesc* KoTxObjectDesc::EndLevel(int16_t level, int commit) {
  if (level == level_) return this;
  constexpr uint16_t kImplicitBits = kDescGrantedUpdate | kDescGrantedDelete;
  if (parent_->GetLevel() > 0) {
    if (!commit) {
      // Implicit locks are taken by the outermost level (the access test asks up the chain), so
      // they stay until that level ends.
      KoObjectDesc* parent = parent_;
      delete this;
      return parent;
    }
    // A committed level replaces a parent that already has the target level; otherwise it is only
    // renumbered. Level 2 over 1 ending at 1 deletes the old 1, while 3 over 1 ending at 2 becomes
    // 2 over 1.
    if (parent_->GetLevel() == level) {
      KoObjectDesc* folded = parent_;
      parent_ = folded->GetParent();
      // The parent's granted bits must survive, or its implicit locks would not be released at the
      // end. Its deleted flag is left out, so this level's own flag decides.
      flags |= static_cast<uint16_t>(folded->flags & ~kDescDeleted);
      delete folded;
    }
    level_ = level;
    return this;
  }
  // A commit to a level above 0 keeps the transaction going, so the implicit locks stay. An abort,
  // or a commit to level 0, goes on and releases them.
  if (commit && level > 0) {
    level_ = level;
    return this;
  }
  ReleaseImplicitLocks(static_cast<uint16_t>(flags & kImplicitBits));
  KoObjectDesc* shared = parent_;
  if (commit) {
    shared->properties = properties;
    shared->stamp = stamp;
  }
  delete this;
  return shared;
}

// Without buckets the object's own watchers are all there is to tell.
int KoLockSite::NotifyUnlocked(KoSharedObjectDesc& desc) {
  return desc.NotifyWatchers(KoWM_UNLOCK, nullptr, nullptr, nullptr, 0, 0);
}
