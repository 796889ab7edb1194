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
    if (kocore::apiLockDepth == 0) {
      if (!kocore::critSectsReady.load(std::memory_order_acquire)) {
        KoCritSect::Enter(&koApiLock);
        return;
      }
      lock()->enterAs(kocore::apiThread());
    }
    ++kocore::apiLockDepth;
    // Written by the holder alone.
    koApiLock.nesting_.store(koApiLock.nesting_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  ~KoApiLockScope() {
    // An application's unbalanced KoCritSect::Leave inside the scope gave its turn back already.
    if (kocore::apiLockDepth == 0) return;
    assert(koApiLock.nesting_.load(std::memory_order_relaxed) > 0);
    koApiLock.nesting_.store(koApiLock.nesting_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (--kocore::apiLockDepth == 0) lock()->leaveAs(kocore::apiThread());
  }
  KoApiLockScope(const KoApiLockScope&) = delete;
  KoApiLockScope& operator=(const KoApiLockScope&) = delete;

 private:
  static kopf::RecursiveLock* lock() { return std::launder(reinterpret_cast<kopf::RecursiveLock*>(koApiLock.lock_)); }
};
