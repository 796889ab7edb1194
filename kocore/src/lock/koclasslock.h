#pragma once
// KoClassLockState: what a local bucket keeps about its class as a whole: the locks and watches
// set on the class, a count per client of the object locks it holds on objects of the class (so
// that class locks and object locks refuse each other), and the summaries of both. A local
// bucket owns one; KoClassLockState::LockWatchClass spreads a class lock or watch over the class
// and every class derived from it, all or nothing.
//
// Used under the API lock only.
#include <cstdint>
#include <list>
#include <vector>

#include "kocore/kolockwatch.h"
#include "kotypes/koref.h"
#include "lock/koclientsession.h"
#include "lock/kolockentry.h"
#include "lock/kolockmode.h"

class KoClassLockState;
class KoObjectDesc;
class KoRecStream;

constexpr int kErrClassLockConflict = -2042;

// What class locks ask of the database.
class KoClassLockSite {
 public:
  virtual ~KoClassLockSite() = default;
  virtual KoClientRef CurrentClient() = 0;
  virtual int16_t CurrentUser() = 0;
  // The class and every class derived from it, the class first.
  virtual int ClassWithDerived(uint16_t classNumber, std::vector<uint16_t>& classes) = 0;
  // The class lock state of a class's bucket, the bucket made when needed.
  virtual int StateOf(uint16_t classNumber, KoClassLockState*& state) = 0;
  // Whether a client other than the given one uses an object of one of the classes.
  virtual int OtherClientUses(const std::vector<uint16_t>& classes, KoClientRef client) = 0;
  // The event service: one watch note to the entry's owner.
  virtual int Notify(KoClientRef owner, const KoRef& object, uint16_t event, const KoWatchSpec& spec,
                     KoRecStream* data, uint16_t value1, uint16_t value2) = 0;
  // The class rights of the client's logged-in user, asked after the class locks allowed an
  // access: 0, or -2310. Every access passes while the database enforces no rights.
  virtual int CheckClassRights(KoClientRef, uint16_t, uint16_t) { return 0; }
};

// It listens to the sessions of the clients it keeps state for: a client whose session ends
// loses its class locks, watches and counts.
class KoClassLockState final : private KoSessionListener {
 public:
  KoClassLockState(KoClassLockSite* site, uint16_t classNumber) : site_(site), classNumber_(classNumber) {}
  ~KoClassLockState();
  KoClassLockState(const KoClassLockState&) = delete;
  KoClassLockState& operator=(const KoClassLockState&) = delete;

  uint16_t GetClassNumber() const { return classNumber_; }

  // The check that every load, store and delete starts with (4 read, 2 update, 1 delete): 0,
  // -2040 (a class lock keeps the access) or the class rights' refusal.
  int CheckClassAccess(KoClientRef client, uint16_t access);
  // A class lock and watch of the current client on this class and every derived one; -2002 for
  // a depth or a value that is no lock mode. Nothing stays when one class refuses.
  int LockWatchClass(const KoLockSpec* lockSpec, const KoWatchSpec* watchSpec);
  int UnlockWatchClass(const KoLockSpec* lockSpec, const KoWatchSpec* watchSpec);

  // -2042 on a conflicting class lock, -2040 on a conflicting object lock or, for a sole lock,
  // while another client uses an object of the class or a derived one. A repeated lock of the
  // same client, user and mode raises its use count.
  int AddClassLock(const KoLockDesc& lock);
  // -2045 when not held; the entry goes with its last use.
  int RemoveClassLock(const KoLockDesc& lock);
  int AddClassWatch(const KoWatchDesc& watch);
  int RemoveClassWatch(const KoWatchDesc& watch);

  // An object lock gained or lost on an object of the class: -2042 when a class lock of another
  // client conflicts; -2045 when uncounting what the client has no count of.
  int CountObjectLock(const KoLockDesc& lock);
  int UncountObjectLock(const KoLockDesc& lock);
  // Everything of one client goes.
  void DropClient(KoClientRef client);
  // The client's class locks and watches go; its counts of object locks stay.
  void DropClassEntries(KoClientRef client);

  // The object's own watchers (through its descriptor when watched), then the class watchers
  // (a newly placed object's store is event 8 for them); the last delivery's answer.
  int NotifyClassWatchers(const KoRef& ref, uint16_t event, KoRecStream* data, KoClientRef client,
                          KoObjectDesc* desc, KoClientRef exceptClient, int newObject, uint16_t value1,
                          uint16_t value2);

  const KoLockHolder& GetClassSummary() const { return classSummary_; }
  const KoLockHolder& GetObjectSummary() const { return objectSummary_; }
  int ClassLockCount() const { return static_cast<int>(locks_.size()); }
  int ClassWatchCount() const { return static_cast<int>(watches_.size()); }
  // The client's count of object locks of a mode; 0 without entry.
  uint32_t ObjectLockCount(KoClientRef client, KoLockMode mode) const;

 private:
  struct ClassLock {
    ClassLock(const KoLockDesc& lock, uint32_t count) : desc(lock), useCount(count) {}
    KoLockDesc desc;
    uint32_t useCount;
  };
  struct ClassWatch {
    ClassWatch(const KoWatchDesc& watch, uint32_t count) : desc(watch), useCount(count) {}
    KoWatchDesc desc;
    uint32_t useCount;
  };
  struct ObjectCounter {
    KoClientRef client;
    uint32_t counts[kLockModeCount];
    KoLockMode leading;
  };

  void SessionEnded(const KoClientSession& session) override;
  void NoteClient(KoClientRef client);

  static bool SameLock(const KoLockDesc& a, const KoLockDesc& b) {
    return sameClient(a.owner, b.owner) && a.GetUserId() == b.GetUserId() && a.GetMode() == b.GetMode();
  }
  // -1 when a class lock conflicts with the request, else 0.
  int ClassLocksConflict(const KoLockDesc& lock) const;
  void RecomputeClassSummary();
  void RecomputeObjectSummary();
  static void RecomputeLeading(ObjectCounter& counter);
  ObjectCounter* FindCounter(KoClientRef client);
  // Adds to or removes from every class of the hierarchy in order; on a failure undoes the
  // classes done so far, in reverse.
  int Spread(const KoLockDesc* lock, const KoWatchDesc* watch, bool add);
  int Apply(const KoLockDesc* lock, const KoWatchDesc* watch, bool add);
  // The common part of LockWatchClass and UnlockWatchClass.
  int Request(const KoLockSpec* lockSpec, const KoWatchSpec* watchSpec, bool add);

  KoClassLockSite* site_;
  uint16_t classNumber_;
  std::list<ClassLock> locks_;  // descriptors are not assignable: kept in place
  std::list<ClassWatch> watches_;
  std::vector<ObjectCounter> counters_;
  KoLockHolder objectSummary_;
  KoLockHolder classSummary_;
  std::vector<KoClientSession*> sessions_;  // sessions this state listens to
};
