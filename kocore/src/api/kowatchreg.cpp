/*
 * Holds watch registrations in one sorted vector and calls their callbacks. Adding, removing and
 * finding share one binary search, so the order Compare defines must hold after each change. A key
 * without a callback object has serial 0 and matches a whole run of neighbouring entries, which is
 * what delivery walks. Delivery collects the run's serial numbers before the first call and
 * searches for each again, since a callback may change the vector.
 */
#include "api/kowatchreg.h"

#include <algorithm>

#include "kocore/kocallback.h"

namespace {
constexpr int kErrNoTarget = -2061;
constexpr int kErrNotWatched = -2046;

// Compares instead of subtracting, because a difference of unsigned serials would wrap: order(2,
// 5) gives -1.
template <class T>
int order(T a, T b) {
  return a == b ? 0 : (a > b ? 1 : -1);
}
}  // namespace

KoWatchRegistry* KoWatchRegistry::instance_ = nullptr;
int KoWatchRegistry::users_ = 0;

KoWatchRegistry* KoWatchRegistry::Acquire() {
  if (instance_ == nullptr) instance_ = new KoWatchRegistry();
  ++users_;
  return instance_;
}

void KoWatchRegistry::Release() {
  if (users_ == 0) return;
  // Clearing the pointer lets a later Acquire build a new, empty registry.
  if (--users_ == 0) {
    delete instance_;
    instance_ = nullptr;
  }
}

int KoWatchRegistry::Compare(const Entry& entry, const KoWatchSpec& key, uint32_t keySerial) {
  if (int c = order(entry.spec.target, key.target)) return c;
  if (int c = order(entry.spec.mode, key.mode)) return c;
  if (int c = order(static_cast<int32_t>(entry.spec.depth), static_cast<int32_t>(key.depth))) return c;
  // Entries that differ only in their callback object count as equal here, so LowerBound lands on
  // the one with the lowest serial.
  if (keySerial == 0) return 0;
  return order(entry.serial, keySerial);
}

size_t KoWatchRegistry::LowerBound(const KoWatchSpec& key, uint32_t keySerial) const {
  size_t lo = 0;
  size_t hi = entries_.size();
  // Entries before lo sort below the key and those from hi on do not; where the two meet is the
  // first match or, without one, the place to insert.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (Compare(entries_[mid], key, keySerial) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

int KoWatchRegistry::Add(const KoWatchSpec& spec) {
  KoCallback* object = spec.callback.GetObject();
  if (object == nullptr) return kErrNoTarget;
  // Raised for a repeated request too, matching Remove, which lowers it once per call.
  ++object->registrations_;
  uint32_t serial = object->GetSerial();
  size_t at = LowerBound(spec, serial);
  if (at < entries_.size() && Compare(entries_[at], spec, serial) == 0) {
    ++entries_[at].count;
    return 0;
  }
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), Entry{spec, serial, 1});
  return 0;
}

int KoWatchRegistry::Remove(const KoWatchSpec& spec) {
  KoCallback* object = spec.callback.GetObject();
  // Without a callback object the serial is 0, and the removal takes the first entry of the
  // matching run.
  uint32_t serial = object != nullptr ? object->GetSerial() : 0;
  size_t at = LowerBound(spec, serial);
  if (at >= entries_.size() || Compare(entries_[at], spec, serial) != 0) return kErrNotWatched;
  Entry& entry = entries_[at];
  if (KoCallback* registered = entry.spec.callback.GetObject();
      registered != nullptr && registered->registrations_ > 0) {
    --registered->registrations_;
  }
  // Comes last because entry refers into the vector and the erase ends its validity.
  if (--entry.count == 0) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  return 0;
}

int KoWatchRegistry::Find(const KoWatchSpec& key, const KoWatchSpec*& found, int32_t& position) const {
  KoCallback* object = key.callback.GetObject();
  uint32_t serial = object != nullptr ? object->GetSerial() : 0;
  size_t at = LowerBound(key, serial);
  found = nullptr;
  position = static_cast<int32_t>(at);
  if (at >= entries_.size() || Compare(entries_[at], key, serial) != 0) return kErrNotWatched;
  found = &entries_[at].spec;
  return 0;
}

int KoWatchRegistry::GetAt(int32_t position, const KoWatchSpec& key, const KoWatchSpec*& found) const {
  found = nullptr;
  if (position < 0 || static_cast<size_t>(position) >= entries_.size()) return kErrNotWatched;
  KoCallback* object = key.callback.GetObject();
  const Entry& entry = entries_[static_cast<size_t>(position)];
  if (Compare(entry, key, object != nullptr ? object->GetSerial() : 0) != 0) return kErrNotWatched;
  found = &entry.spec;
  return 0;
}

void KoWatchRegistry::Purge(uint32_t serial) {
  // Entries go whatever their count, since the object behind the serial can no longer be called or
  // aimed at.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [serial](const Entry& entry) {
                                  return entry.spec.target == serial || entry.serial == serial;
                                }),
                 entries_.end());
}

int KoWatchRegistry::Deliver(const KoWatchSpec& key, KoObjectNote* note) {
  const KoWatchSpec* found = nullptr;
  int32_t position = 0;
  if (Find(key, found, position) != 0) return 0;
  // A callback may add, remove or destroy others: take the run's serial numbers first and look
  // each one up again before calling it.
  std::vector<uint32_t> serials;
  // A key naming a callback object yields a single serial, as Add never stores two equal entries.
  for (; GetAt(position, key, found) == 0; ++position)
    serials.push_back(entries_[static_cast<size_t>(position)].serial);
  return CallInOrder(key, serials, note, false);
}

int KoWatchRegistry::CallInOrder(const KoWatchSpec& key, const std::vector<uint32_t>& serials, KoObjectNote* note,
                                 bool stopOnAnswer) {
  int result = 0;
  for (uint32_t serial : serials) {
    size_t at = LowerBound(key, serial);
    if (at >= entries_.size() || Compare(entries_[at], key, serial) != 0) continue;
    // Called through a copy, because the callback may add or remove entries and so move or destroy
    // the stored one.
    KoMethodRef call = entries_[at].spec.callback;
    result = call.Call(note);
    if (stopOnAnswer && result != 0) break;
  }
  return result;
}

int KoWatchRegistry::DeliverAround(const KoWatchSpec& key, KoObjectNote* note) {
  const KoWatchSpec* found = nullptr;
  int32_t position = 0;
  if (Find(key, found, position) != 0) return kErrNotWatched;
  // The order is taken first, by the callback objects' serial numbers: a call may add, remove or
  // destroy entries.
  const size_t at = static_cast<size_t>(position);
  // With serials 3, 5 and 8 registered, a key naming 5 finds position 1 and the calls go 5, 3, 8;
  // a key without a callback object starts at 3 and gives 3, 5, 8.
  std::vector<uint32_t> serials{entries_[at].serial};
  // Comparing with serial 0 widens the match from the found entry to its whole run, even when the
  // key names a callback object.
  for (size_t i = at; i-- > 0 && Compare(entries_[i], key, 0) == 0;) serials.push_back(entries_[i].serial);
  for (size_t i = at + 1; i < entries_.size() && Compare(entries_[i], key, 0) == 0; ++i)
    serials.push_back(entries_[i].serial);
  return CallInOrder(key, serials, note, true);
}
