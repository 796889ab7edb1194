#pragma once
// The part the extent and lazy-reference-set queries share: which lock and watch requests count,
// the progress and stop requests of the base's action service, and the insertion of the
// bucket's references into the result set. The result set's whole-set words lose the requests'
// bits while the results go in, so that appending does not lock or watch each object a second
// time (the bucket already did), and get them back before the call returns.
#include <cstdint>
#include <functional>

#include "kocore/kolockwatch.h"
#include "kotypes/koref.h"

class KoBase;
class KoExcMgr;
class KoLSet;
class KoObjectSet;
class KoOnDemandSet;
class LList;

constexpr int KoQSET_STOPPED = -2000;      // a stop was requested through the action service
constexpr int KoQSET_NO_CLASS = -2003;     // a class description is missing
constexpr uint32_t KoQSET_RESULT_GROWTH = 20;
constexpr int KoQSET_HALF = 50;            // the bucket's work is the first half of the progress
constexpr int KoQSET_DONE = 100;

class KoSetQueryRun {
 public:
  // lock: counts unless its mode is KoLM_NONE; watch: counts unless its mode is 0, copied and
  // targeted at the result set.
  KoSetQueryRun(KoBase* base, KoObjectSet& result, KoLockSpec* lock, KoWatchSpec* watch);
  ~KoSetQueryRun();
  KoSetQueryRun(const KoSetQueryRun&) = delete;
  KoSetQueryRun& operator=(const KoSetQueryRun&) = delete;

  KoLockSpec* Lock() const { return lock_; }
  KoWatchSpec* Watch() { return hasWatch_ ? &watch_ : nullptr; }
  // Filtering a set in place: a request whose bits the set already holds in part is dropped.
  void DropHeldRequests();
  // ActionStarting: KoQSET_STOPPED on a stop request.
  int Start();
  // Appends each reference of refs (KoRef elements), in order, as a lazy reference on base,
  // reporting progress from 50 to 100; check, when given, is asked first and a non-zero answer
  // ends the loop with it. The first failure (or a stop) is returned; what went in stays.
  int Insert(LList& refs, KoBase* base, const std::function<int(const KoRef&)>& check);
  // ActionPending(100) and ActionTerminated; the result of the call: rc when it is an error,
  // else KoQSET_STOPPED on a stop, else rc.
  int Finish(int rc);
  // ActionTerminated alone (object-set queries report their progress through the batches).
  int Terminate(int rc);

 private:
  int Pending(int percent);
  // Insert into a lazy-reference set of the query's base whose store is a list, with no set
  // requests to take.
  int insertBatched(LList& refs, KoOnDemandSet& own, KoLSet& store);
  // References checked before their batch goes into the store (a buffer on the stack).
  static constexpr uint32_t kInsertBatch = 64;

  KoExcMgr* exc_;
  KoObjectSet& result_;
  KoLockSpec* lock_ = nullptr;
  KoWatchSpec watch_;
  bool hasWatch_ = false;
  int lastPercent_ = -1;
};
