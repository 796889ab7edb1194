#pragma once
// KoObjectDescTable: the shared object descriptors of one database, one per object that some
// client uses, locks or watches, ordered by reference (object id, then database number). The
// entry point of loads, stores, deletes, unlocks, object-state answers and client clean-up.
//
// The table listens to the sessions of the clients it records: when one ends, everything of that
// client goes, so no later client can inherit it.
#include <cstdint>
#include <map>
#include <vector>

#include "kocore/kolockspec.h"
#include "kotypes/koref.h"
#include "lock/koclientsession.h"
#include "lock/koobjdesc.h"

class KoLockSite;
class KoObjectState;
class KoMetaType;

constexpr int kDescCreated = 2701;
constexpr int kErrNoObjectEntry = -2050;
constexpr int kErrPastEnd = -502;

// What Acquire takes; the descriptor and the user record come back in it.
struct KoAcquireRequest {
  const KoRef* ref = nullptr;
  KoClientRef client = nullptr;
  KoObjectDesc* desc = nullptr;   // out
  KoLockDesc* lock = nullptr;     // in; null on return when the lock was there already
  KoWatchDesc* watch = nullptr;   // in; null on return when the watch was there already
  uint16_t access = 0;
  int pin = 0;
  KoMetaType* classDesc = nullptr;
  KoObjectUser* user = nullptr;   // out
};

class KoObjectDescTable : private KoSessionListener {
 public:
  explicit KoObjectDescTable(KoLockSite* site);
  ~KoObjectDescTable();
  KoObjectDescTable(const KoObjectDescTable&) = delete;
  KoObjectDescTable& operator=(const KoObjectDescTable&) = delete;

  KoLockSite* GetSite() const { return site_; }
  int Count() const { return static_cast<int>(descs_.size()); }

  // The descriptor at a list position; -502 past the end.
  int GetAt(int32_t position, KoSharedObjectDesc*& desc);
  // 0, or -2050.
  int Find(const KoRef* ref, KoSharedObjectDesc*& desc);
  // Finds or makes the descriptor and registers the use: 2701 when it was just made, else Use's
  // answer. A failing Use on a new descriptor leaves the table as before.
  int Acquire(KoAcquireRequest& request);
  // Drops one use (or all) of the current client; the descriptor goes with its last user.
  int Release(const KoRef* ref, int all);
  // The current client's unlock and unwatch of one object (depth as given), all flag set.
  int Unlock(const KoRef* ref, const KoLockSpec* lockSpec, const KoWatchSpec* watchSpec);
  // Removes a lock and a watch from the object and, by their depths, from the objects it
  // references.
  int UnlockDeep(const KoRef* ref, KoLockDesc* lock, KoWatchDesc* watch, KoObjectDesc* referrer, int all);
  // Everything of one client goes; descriptors left without users are deleted.
  int ReleaseClient(KoClientRef client);
  // Fills an answer from the object's descriptor: -2002 for the kinds of a single entry, -2050
  // without descriptor, or the class-read check's refusal.
  int FillObjectState(const KoRef* ref, KoObjectState* state, KoClientRef asking);

  // Whether a client other than the given one uses an object of one of the classes.
  int OtherClientUsesClass(const std::vector<uint16_t>& classNumbers, KoClientRef client) const;

  // Called by descriptors when a client gets its first record on any object of this table.
  void NoteClient(KoClientRef client);

 private:
  struct Key {
    uint16_t high;
    uint32_t low;
    uint16_t database;
    bool operator<(const Key& other) const {
      if (high != other.high) return high < other.high;
      if (low != other.low) return low < other.low;
      return database < other.database;
    }
  };
  using Map = std::map<Key, KoSharedObjectDesc>;
  static Key KeyOf(const KoRef& ref) { return Key{ref.objId.H, ref.objId.L, ref.database}; }

  void SessionEnded(const KoClientSession& session) override;
  void Erase(Map::iterator it);
  void EraseIfUnused(KoSharedObjectDesc* desc);

  KoLockSite* site_;
  Map descs_;
  std::vector<KoClientSession*> sessions_;  // sessions this table listens to
  // The last position GetAt answered, so that a walk by position stays linear.
  int32_t cursorPosition_ = -1;
  Map::iterator cursor_;
};
