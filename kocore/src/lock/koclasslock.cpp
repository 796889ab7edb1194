/*
 * Decides whether class locks, object locks and accesses may stand together, and tells class
 * watchers of events. Each check asks a summary lock first and relies on the single entries only
 * when the summary's verdict is 0, so a change to locks_ or counters_ has to bring its summary up
 * to date. Requests for a class run from Request through Spread to Apply, which adds or removes on
 * one class at a time. Clients are noted when they gain an entry, so that the end of their session
 * drops what they hold.
 */
#include "lock/koclasslock.h"

#include <algorithm>

#include "lock/koobjdesc.h"

// Sessions keep a bare pointer to this state, so it must leave their lists before it goes.
KoClassLockState::~KoClassLockState() {
  for (KoClientSession* session : sessions_) session->RemoveListener(this);
}

void KoClassLockState::NoteClient(KoClientRef client) {
  // The null client has no session to listen to. An ended one tells nobody any more, and noting it
  // would leave a pointer in sessions_ that the destructor could follow after the session is gone.
  if (client == nullptr || client->IsEnded()) return;
  if (std::find(sessions_.begin(), sessions_.end(), client) != sessions_.end()) return;
  sessions_.push_back(client);
  client->AddListener(this);
}

void KoClassLockState::SessionEnded(const KoClientSession& session) {
  KoClientRef client = const_cast<KoClientSession*>(&session);
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), client), sessions_.end());
  DropClient(client);
}

int KoClassLockState::CheckClassAccess(KoClientRef client, uint16_t access) {
  int16_t user = site_->CurrentUser();
  int verdict = classSummary_.CheckAccess(access, client, user);
  if (verdict < 0) return kErrAccessDenied;
  // Below 0 the summary refuses, above 0 it settles the matter, and at 0 each held lock has to be
  // asked.
  if (verdict == 0) {
    for (const ClassLock& held : locks_) {
      if (held.desc.CheckAccess(access, client, user) < 0) return kErrAccessDenied;
    }
  }
  return site_->CheckClassRights(client, classNumber_, access);
}

int KoClassLockState::ClassLocksConflict(const KoLockDesc& lock) const {
  int verdict = classSummary_.TestCompatible(lock);
  if (verdict < 0) return -1;
  if (verdict > 0) return 0;
  for (const ClassLock& held : locks_) {
    if (held.desc.TestCompatible(lock) < 0) return -1;
  }
  return 0;
}

void KoClassLockState::RecomputeClassSummary() {
  classSummary_.Reset();
  for (const ClassLock& held : locks_) {
    if (held.desc.IsStrongerThan(classSummary_)) classSummary_.CopyFrom(held.desc);
    if (held.desc.GetMode() == KoLM_SOLE) break;  // nothing is stronger
  }
}

int KoClassLockState::AddClassLock(const KoLockDesc& lock) {
  int verdict = classSummary_.TestCompatible(lock);
  if (verdict < 0) return kErrClassLockConflict;
  // The search for a repeated lock runs even when the summary has allowed the request, since a
  // repeat must only raise the use count. Other held locks are tested only at verdict 0.
  for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) {
    if (SameLock(it->desc, lock)) {
      ++it->useCount;
      return 0;
    }
    if (verdict == 0 && it->desc.TestCompatible(lock) < 0) return kErrClassLockConflict;
  }
  int objectVerdict = objectSummary_.TestCompatible(lock);
  if (objectVerdict < 0) return kErrAccessDenied;
  if (objectVerdict == 0) {
    for (const ObjectCounter& counter : counters_) {
      if (KoLockHolder(counter.leading, counter.client).TestCompatible(lock) < 0) return kErrAccessDenied;
    }
  }
  if (lock.GetMode() == KoLM_SOLE) {
    // Another client's use of an object of the hierarchy blocks a sole lock; the requester's own
    // does not.
    std::vector<uint16_t> classes;
    int rc = site_->ClassWithDerived(classNumber_, classes);
    if (rc < 0) return rc;
    if (site_->OtherClientUses(classes, lock.owner)) return kErrAccessDenied;
  }
  // All refusals come before this point, so a refused lock leaves the state as it was.
  locks_.emplace_back(lock, 1);
  NoteClient(lock.owner);
  if (lock.IsStrongerThan(classSummary_)) classSummary_.CopyFrom(lock);
  return 0;
}

int KoClassLockState::RemoveClassLock(const KoLockDesc& lock) {
  auto it = std::find_if(locks_.begin(), locks_.end(),
                         [&](const ClassLock& held) { return SameLock(held.desc, lock); });
  if (it == locks_.end()) return kErrNotLocked;
  // A lock taken twice stands at 2: the first removal leaves 1 and the summary untouched, the
  // second erases the entry and recomputes, as it may have been the strongest.
  if (it->useCount > 1) {
    --it->useCount;
    return 0;
  }
  locks_.erase(it);
  RecomputeClassSummary();
  return 0;
}

int KoClassLockState::AddClassWatch(const KoWatchDesc& watch) {
  for (ClassWatch& held : watches_) {
    if (held.desc == watch) {
      ++held.useCount;
      return 0;
    }
  }
  watches_.emplace_back(watch, 1);
  NoteClient(watch.owner);
  return 0;
}

int KoClassLockState::RemoveClassWatch(const KoWatchDesc& watch) {
  auto it = std::find_if(watches_.begin(), watches_.end(),
                         [&](const ClassWatch& held) { return held.desc == watch; });
  if (it == watches_.end()) return kErrNotWatched;
  if (it->useCount > 1)
    --it->useCount;
  else
    watches_.erase(it);
  return 0;
}

// Compares by serial number, so the null client, serial 0, has a counter of its own. The pointer
// leads into counters_ and is good only until that vector grows or shrinks.
KoClassLockState::ObjectCounter* KoClassLockState::FindCounter(KoClientRef client) {
  for (ObjectCounter& counter : counters_) {
    if (sameClient(counter.client, client)) return &counter;
  }
  return nullptr;
}

uint32_t KoClassLockState::ObjectLockCount(KoClientRef client, KoLockMode mode) const {
  int index = lockModeToIndex(mode);
  if (index == kLockIndexNone) return 0;
  for (const ObjectCounter& counter : counters_) {
    if (sameClient(counter.client, client)) return counter.counts[index];
  }
  return 0;
}

void KoClassLockState::RecomputeLeading(ObjectCounter& counter) {
  // The strongest mode counted: the one that decides what a class lock may meet.
  counter.leading = KoLM_NONE;
  for (int i = 0; i < kLockModeCount; ++i) {
    KoLockMode mode = static_cast<KoLockMode>(lockIndexToMode(0, i));
    // Strength is read from the numeric value of the mode. KoLM_NONE is tested apart so that the
    // first mode counted is taken whatever its value.
    if (counter.counts[i] != 0 && (counter.leading == KoLM_NONE || mode > counter.leading))
      counter.leading = mode;
  }
}

void KoClassLockState::RecomputeObjectSummary() {
  objectSummary_.Reset();
  for (const ObjectCounter& counter : counters_) {
    if (counter.leading != KoLM_NONE &&
        (objectSummary_.GetMode() == KoLM_NONE || counter.leading > objectSummary_.GetMode())) {
      objectSummary_ = KoLockHolder(counter.leading, counter.client);
    }
  }
}

int KoClassLockState::CountObjectLock(const KoLockDesc& lock) {
  int index = lockModeToIndex(lock.GetMode());
  if (index == kLockIndexNone) return kErrBadParameter;
  // Tested before any counter is made, so a refusal leaves no empty entry.
  if (ClassLocksConflict(lock) < 0) return kErrClassLockConflict;
  ObjectCounter* counter = FindCounter(lock.owner);
  if (counter == nullptr) {
    counters_.push_back({lock.owner, {}, KoLM_NONE});
    // push_back may move the vector's elements, so the pointer is taken after it.
    counter = &counters_.back();
    NoteClient(lock.owner);
  }
  ++counter->counts[index];
  RecomputeLeading(*counter);
  if (objectSummary_.GetMode() == KoLM_NONE || counter->leading > objectSummary_.GetMode()) {
    objectSummary_ = KoLockHolder(counter->leading, counter->client);
  }
  return 0;
}

int KoClassLockState::UncountObjectLock(const KoLockDesc& lock) {
  ObjectCounter* counter = FindCounter(lock.owner);
  if (counter == nullptr) return kErrNotLocked;
  int index = lockModeToIndex(lock.GetMode());
  // Returning before the decrement keeps an unsigned count of 0 from wrapping.
  if (index == kLockIndexNone || counter->counts[index] == 0) return 0;
  --counter->counts[index];
  // With 2 counts in a weaker mode and 1 in a stronger, giving up the stronger one makes the
  // weaker lead. A counter with nothing left is erased, and the summary is rebuilt because its
  // mode may have fallen.
  RecomputeLeading(*counter);
  if (counter->leading == KoLM_NONE) {
    counters_.erase(counters_.begin() + (counter - counters_.data()));
  }
  RecomputeObjectSummary();
  return 0;
}

// The session stays noted, because the client's object counts may remain and must still go when it
// ends.
void KoClassLockState::DropClassEntries(KoClientRef client) {
  locks_.remove_if([&](const ClassLock& held) { return sameClient(held.desc.owner, client); });
  RecomputeClassSummary();
  watches_.remove_if([&](const ClassWatch& held) { return sameClient(held.desc.owner, client); });
}

void KoClassLockState::DropClient(KoClientRef client) {
  DropClassEntries(client);
  counters_.erase(
      std::remove_if(counters_.begin(), counters_.end(),
                     [&](const ObjectCounter& counter) { return sameClient(counter.client, client); }),
      counters_.end());
  RecomputeObjectSummary();
}

int KoClassLockState::NotifyClassWatchers(const KoRef& ref, uint16_t event, KoRecStream* data,
                                          KoClientRef client, KoObjectDesc* desc, KoClientRef exceptClient,
                                          int newObject, uint16_t value1, uint16_t value2) {
  int result = 0;
  if (desc != nullptr && desc->IsWatched()) {
    result = desc->NotifyWatchers(event, data, client, exceptClient, value1, value2);
  }
  // Class watchers see the first store of an object as KoWM_NEW, while its own watchers above were
  // told the plain event.
  uint16_t classEvent = (newObject && event == KoWM_STORE) ? KoWM_NEW : event;
  // Without a given client the current one counts as the storer, so that it is recognised below
  // and is not sent its own data.
  KoClientRef storer = client != nullptr ? client : site_->CurrentClient();
  // A callback may change the watches: take the notes first.
  struct Pending {
    KoClientRef owner;
    uint16_t event;
    KoWatchSpec spec;
    KoRecStream* data;
  };
  std::vector<Pending> pending;
  for (auto it = watches_.rbegin(); it != watches_.rend(); ++it) {
    const KoWatchDesc& watch = it->desc;
    if (client != nullptr && !sameClient(watch.owner, client)) continue;
    if (exceptClient != nullptr && sameClient(watch.owner, exceptClient)) continue;
    if ((watch.mode & classEvent) == 0) continue;
    // Data goes out only when all bits of KoWM_STORE_DATA are set in the watch. A new object's
    // store has become KoWM_NEW by now and carries none.
    bool withData = classEvent == KoWM_STORE && (watch.mode & KoWM_STORE_DATA) == KoWM_STORE_DATA &&
                    !sameClient(watch.owner, storer);
    pending.push_back({watch.owner, withData ? KoWM_STORE_DATA : classEvent, KoWatchSpec(&watch),
                       withData ? data : nullptr});
  }
  // Each delivery overwrites the result, so the oldest matching watch, told last, gives the
  // answer; without any, that of the object's watchers stays.
  for (Pending& note : pending)
    result = site_->Notify(note.owner, ref, note.event, note.spec, note.data, value1, value2);
  return result;
}

int KoClassLockState::Apply(const KoLockDesc* lock, const KoWatchDesc* watch, bool add) {
  if (add) {
    if (lock != nullptr) {
      int rc = AddClassLock(*lock);
      if (rc < 0) return rc;
    }
    if (watch != nullptr) {
      int rc = AddClassWatch(*watch);
      if (rc < 0) {
        if (lock != nullptr) RemoveClassLock(*lock);
        return rc;
      }
    }
    return 0;
  }
  if (lock != nullptr) {
    int rc = RemoveClassLock(*lock);
    if (rc < 0) return rc;
  }
  if (watch != nullptr) {
    int rc = RemoveClassWatch(*watch);
    if (rc < 0) {
      if (lock != nullptr) AddClassLock(*lock);
      return rc;
    }
  }
  return 0;
}

int KoClassLockState::Spread(const KoLockDesc* lock, const KoWatchDesc* watch, bool add) {
  std::vector<uint16_t> classes;
  int rc = site_->ClassWithDerived(classNumber_, classes);
  if (rc < 0) return rc;
  std::vector<KoClassLockState*> done;
  rc = Apply(lock, watch, add);
  // Nothing to undo yet, as no other class has been touched.
  if (rc < 0) return rc;
  done.push_back(this);
  for (uint16_t number : classes) {
    // This class was done first; doing it again would change its use counts twice.
    if (number == classNumber_) continue;
    KoClassLockState* state = nullptr;
    rc = site_->StateOf(number, state);
    if (rc >= 0 && state != nullptr) rc = state->Apply(lock, watch, add);
    if (rc < 0) {
      // Undo runs the opposite Apply, last class first. With classes 5, 7, 9 and a refusal at 9,
      // class 7 is undone and then 5; 9 never entered done.
      for (auto it = done.rbegin(); it != done.rend(); ++it) (*it)->Apply(lock, watch, !add);
      return rc;
    }
    done.push_back(state);
  }
  return 0;
}

int KoClassLockState::Request(const KoLockSpec* lockSpec, const KoWatchSpec* watchSpec, bool add) {
  if (lockSpec == nullptr && watchSpec == nullptr) return 0;
  KoClientRef client = site_->CurrentClient();
  KoLockDesc lock(lockSpec, client, site_->CurrentUser());
  KoWatchDesc watch(watchSpec, client);
  // A mode of none counts as no request, so its depth is not looked at.
  bool withLock = lockSpec != nullptr && lockSpec->mode != KoLM_NONE;
  bool withWatch = watchSpec != nullptr && watchSpec->mode != 0;
  // Class locks and watches have no depth.
  if (withLock && (lockSpec->depth != KoDM_OBJECT || !KoIsLockMode(lockSpec->mode))) return kErrBadParameter;
  if (withWatch && watchSpec->depth != KoDM_OBJECT) return kErrBadParameter;
  if (!withLock && !withWatch) return 0;
  return Spread(withLock ? &lock : nullptr, withWatch ? &watch : nullptr, add);
}

int KoClassLockState::LockWatchClass(const KoLockSpec* lockSpec, const KoWatchSpec* watchSpec) {
  return Request(lockSpec, watchSpec, true);
}

int KoClassLockState::UnlockWatchClass(const KoLockSpec* lockSpec, const KoWatchSpec* watchSpec) {
  return Request(lockSpec, watchSpec, false);
}
