#pragma once
// KoWatchRegistry: the process-wide list of watch specifications whose callbacks are called when
// a watched object changes. Entries are ordered by KoWatchSpec's order (target, mode, depth, then
// the callback objects' serial numbers); a key without callback object matches every entry of
// its target, mode and depth, so an event reaches them all in serial-number order.
//
// Each entry counts how often it was added; removing it that often deletes it. A callback object
// that is destroyed takes every entry naming it with it. The registry exists between the first
// Acquire and the last Release (one per object manager); it is used under the API lock.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kocore/kolockwatch.h"

class KoObjectNote;

class KoWatchRegistry {
 public:
  static KoWatchRegistry* Get() { return instance_; }
  static KoWatchRegistry* Acquire();
  static void Release();

  // -2061 when the watch request has no callback object; an equal entry gets its count raised.
  int Add(const KoWatchSpec& spec);
  // -2046 when no equal entry exists; the entry goes when its count reaches 0.
  int Remove(const KoWatchSpec& spec);
  // 0 with the first entry equal to the key and its position; -2046 when none.
  int Find(const KoWatchSpec& key, const KoWatchSpec*& found, int32_t& position) const;
  // 0 when the entry at position equals the key (the walk over a run of equal entries).
  int GetAt(int32_t position, const KoWatchSpec& key, const KoWatchSpec*& found) const;
  // Removes every entry whose target or callback object has this serial number.
  void Purge(uint32_t serial);
  // Calls, in order, every entry equal to the key with the note; the last answer, 0 when none.
  int Deliver(const KoWatchSpec& key, KoObjectNote* note);
  // Calls the entry equal to the key first (the key's callback object included when it names
  // one), then the entries equal to it but for their callback objects before it, walking back,
  // then those after it; a non-zero answer ends the calls and is returned. -2046 when no entry
  // equals the key. Entries a call removes are not called any more.
  int DeliverAround(const KoWatchSpec& key, KoObjectNote* note);

  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }

 private:
  struct Entry {
    KoWatchSpec spec;
    uint32_t serial;  // of the request's callback object
    uint32_t count;
  };
  // Entry order against a key: target, mode, depth, then serial unless the key has no object.
  static int Compare(const Entry& entry, const KoWatchSpec& key, uint32_t keySerial);
  size_t LowerBound(const KoWatchSpec& key, uint32_t keySerial) const;
  // Calls the entries equal to the key with these callback serial numbers, in this order, each
  // looked up again (a call may remove others); with stopOnAnswer a non-zero answer ends it.
  int CallInOrder(const KoWatchSpec& key, const std::vector<uint32_t>& serials, KoObjectNote* note,
                  bool stopOnAnswer);

  static KoWatchRegistry* instance_;
  static int users_;
  std::vector<Entry> entries_;
};
