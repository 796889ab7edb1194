#pragma once
// KoObjectDescTable: the shared object descriptors of one database, one per object that some
// client uses, locks or watches. The entry point of loads, stores, deletes, unlocks,
// object-state answers and client clean-up.
//
// Descriptors are found by hashing their reference; positions (GetAt) follow the references'
// order (object id, then database number), from an index that is rebuilt after the table
// changed.
//
// The table listens to the sessions of the clients it records: when one ends, everything of that
// client goes, so no later client can inherit it.
#include <cstdint>
#include <vector>

#include "kocore/kolockwatch.h"
#include "kotypes/koref.h"
#include "lock/koclientsession.h"
#include "lock/kodescindex.h"
#include "lock/kodescpool.h"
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
  KoObjectDesc* desc = nullptr;  // out
  KoLockDesc* lock = nullptr;    // in; null on return when the lock was there already
  KoWatchDesc* watch = nullptr;  // in; null on return when the watch was there already
  uint16_t access = 0;
  int pin = 0;
  KoMetaType* classDesc = nullptr;
  KoObjectUser* user = nullptr;  // out
};

class KoObjectDescTable final : public KoObjectDescOwner, private KoSessionListener {
 public:
  explicit KoObjectDescTable(KoLockSite* site);
  ~KoObjectDescTable();
  KoObjectDescTable(const KoObjectDescTable&) = delete;
  KoObjectDescTable& operator=(const KoObjectDescTable&) = delete;

  KoLockSite* GetSite() const { return site_; }
  int Count() const { return static_cast<int>(descs_.Size()); }

  // The descriptor at a list position; -502 past the end.
  int GetAt(int32_t position, KoSharedObjectDesc*& desc);
  // 0, or -2050.
  int Find(const KoRef* ref, KoSharedObjectDesc*& desc);
  // Starts fetching where the reference's descriptor would be, for a Find or Acquire soon after.
  void Prefetch(const KoRef& ref) const { descs_.Prefetch(KeyOf(ref)); }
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

  // The store stamp: raised by every store, kept by the stored object's descriptor, so that a
  // stale copy can be told from a current one.
  uint16_t GetStamp() const { return stamp_; }
  uint16_t NextStamp() { return ++stamp_; }

  // Called by descriptors when a client gets its first record on any object of this table.
  void NoteClient(KoClientRef client) override;

 private:
  // The reference's identity as one number: high part, database number, low part; its order
  // is the references' order.
  using Key = KoDescIndex::Key;
  static Key KeyOf(const KoRef& ref) {
    return (static_cast<uint64_t>(ref.objId.H) << 48) | (static_cast<uint64_t>(ref.database) << 32) |
           ref.objId.L;
  }

  // One object of a deep unlock whose references are still to be walked.
  struct DeepFrame {
    KoSharedObjectDesc* shared;
    KoObjectDesc* working;
    KoLockDesc* lock;    // still walking, else null
    KoWatchDesc* watch;  // still walking, else null
    size_t next;         // the next reference to follow
  };
  // Unlocks and unwatches one object; walk tells whether its references are to be followed.
  int UnlockStep(const KoRef* ref, KoLockDesc* lock, KoWatchDesc* watch, KoObjectDesc* referrer, int all,
                 DeepFrame& frame, bool& walk);

  void SessionEnded(const KoClientSession& session) override;
  // Removes and deletes the descriptor.
  void Erase(KoSharedObjectDesc* desc);
  void EraseIfUnused(KoSharedObjectDesc* desc);

  KoLockSite* site_;
  KoDescPool<KoSharedObjectDesc> pool_;     // declared first: it outlives the descriptors
  KoDescIndex descs_;                       // owns the descriptors it holds
  std::vector<KoClientSession*> sessions_;  // sessions this table listens to
  uint16_t stamp_ = 0;
  // The descriptors in reference order, for GetAt; rebuilt when stale.
  std::vector<KoSharedObjectDesc*> ordered_;
  bool orderedStale_ = true;
};
