#include "kocore/kocritsect.h"

#include <cassert>
#include <mutex>
#include <new>

#include "base/apilockscope.h"
#include "kocomm/kohostlock.h"
#include "kopf/sync.h"

static_assert(sizeof(kopf::RecursiveLock) == KoCritSect::kLockBytes, "lock record layout");
static_assert(alignof(kopf::RecursiveLock) == KoCritSect::kLockAlign, "lock record layout");

// Constant-initialised: nothing runs before start-up, and Init makes each record ready.
constinit KoCritSect koApiLock;
constinit KoCritSect koSpareLock;
constinit KoCritSect koSendLock;

namespace kocore {
constinit std::atomic<bool> critSectsReady{false};
// Only one record locks, so one count per thread serves; with it a nested turn touches neither
// the platform lock nor the thread's id, and a thread that never entered is told without
// reading the lock.
static_assert(koLockMask == 1, "one record locks: the thread's depth is one count");
[[gnu::tls_model("initial-exec")]] constinit thread_local int32_t apiLockDepth = 0;
[[gnu::tls_model("initial-exec")]] constinit thread_local uint64_t apiThreadId = 0;
}  // namespace kocore

namespace {
constinit uint32_t nextEnableBit = 1;
constinit std::once_flag critSectsOnce;

void ensureCritSects() {
  if (!kocore::critSectsReady.load(std::memory_order_acquire)) InitCritSects();
}
}  // namespace

kopf::RecursiveLock* KoCritSect::Lock() { return std::launder(reinterpret_cast<kopf::RecursiveLock*>(lock_)); }

int KoCritSect::Init(KoCritSect* record) {
  record->nesting_.store(0, std::memory_order_relaxed);
  record->enableBit_ = nextEnableBit;
  nextEnableBit <<= 1;
  // Never destroyed: the record outlives every thread that may still enter it at exit.
  new (record->lock_) kopf::RecursiveLock();
  return 0;
}

void KoCritSect::Enter(KoCritSect* record) {
  ensureCritSects();
  if (!(record->enableBit_ & koLockMask)) {
    record->nesting_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The platform lock is entered once per thread (it nests by itself as well, for a thread such
  // as kocomm's tick thread that entered it directly).
  KoApiLockScope::EnterTurn(*record);
}

void KoCritSect::Leave(KoCritSect* record) {
  ensureCritSects();
  if (!(record->enableBit_ & koLockMask)) {
    record->nesting_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  // An unbalanced leave from a thread that is not inside through Enter changes nothing.
  KoApiLockScope::LeaveTurn(*record);
}

bool KoCritSect::HeldByThisThread() const {
  return std::launder(reinterpret_cast<const kopf::RecursiveLock*>(lock_))->heldByThisThread();
}

void InitCritSects() {
  std::call_once(critSectsOnce, [] {
    KoCritSect::Init(&koApiLock);
    KoCritSect::Init(&koSpareLock);
    KoCritSect::Init(&koSendLock);
    kocore::critSectsReady.store(true, std::memory_order_release);
    SetCritSect(&koApiLock);
  });
}
