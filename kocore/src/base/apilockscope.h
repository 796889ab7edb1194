#pragma once
// KoApiLockScope: koApiLock held for a scope, counted as KoCritSectGuard counts it, with the turn
// written out inline. Following a reference to an object in memory takes three turns (Get, Unget,
// and the object's Forget nested in Unget) around a few dozen instructions of work, so the calls
// of a turn through KoCritSect are a large part of the step: a nested turn here is two counts,
// an outermost one the platform lock's enter or leave and the counts.
#include <atomic>
#include <cassert>
#include <cstdint>
#include <new>

#include "kocore/kocritsect.h"
#include "kopf/sync.h"

namespace kocore {

// Set once the lock records are ready (see InitCritSects).
extern std::atomic<bool> critSectsReady;
// How often the calling thread is inside koApiLock through KoCritSect::Enter or a scope: the
// platform lock is entered at the first and left at the last of these. Zero-initialised, so no
// initialiser runs for a new thread.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local int32_t apiLockDepth;
// The calling thread's kopf::currentThreadId(), kept at its first turn (0 until then).
[[gnu::tls_model("initial-exec")]] extern constinit thread_local uint64_t apiThreadId;

inline uint64_t apiThread() {
  uint64_t id = apiThreadId;
  if (id == 0) [[unlikely]] apiThreadId = id = kopf::currentThreadId();
  return id;
}

}  // namespace kocore

class KoApiLockScope {
 public:
  KoApiLockScope() {
    if (kocore::apiLockDepth == 0 && !kocore::critSectsReady.load(std::memory_order_acquire)) {
      KoCritSect::Enter(&koApiLock);
      return;
    }
    EnterTurn(koApiLock);
  }
  // An application's unbalanced KoCritSect::Leave inside the scope gave its turn back already.
  ~KoApiLockScope() { LeaveTurn(koApiLock); }
  KoApiLockScope(const KoApiLockScope&) = delete;
  KoApiLockScope& operator=(const KoApiLockScope&) = delete;

  // One turn of the locking record (koApiLock) by the calling thread, for this scope and for
  // KoCritSect::Enter and Leave alike: the platform lock is entered at the thread's first turn
  // and left at its last; the count is written by the holder alone, so it needs no atomic update.
  static void EnterTurn(KoCritSect& record) {
    if (kocore::apiLockDepth == 0) lockOf(record)->enterAs(kocore::apiThread());
    ++kocore::apiLockDepth;
    record.nesting_.store(record.nesting_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // A leave by a thread with no turn (an unbalanced one) changes nothing.
  static void LeaveTurn(KoCritSect& record) {
    if (kocore::apiLockDepth == 0) return;
    assert(lockOf(record)->heldByThisThread());
    assert(record.nesting_.load(std::memory_order_relaxed) > 0);
    record.nesting_.store(record.nesting_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (--kocore::apiLockDepth == 0) lockOf(record)->leaveAs(kocore::apiThread());
  }

 private:
  static kopf::RecursiveLock* lockOf(KoCritSect& record) {
    return std::launder(reinterpret_cast<kopf::RecursiveLock*>(record.lock_));
  }
};
