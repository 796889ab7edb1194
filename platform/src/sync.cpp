#include "kopf/sync.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <new>

namespace kopf {
namespace {

// The lock word's states: free, taken with no thread waiting, taken with threads that may wait.
constexpr uint32_t kFree = 0;
constexpr uint32_t kTaken = 1;
constexpr uint32_t kContended = 2;
constexpr uint64_t kNoOwner = 0;

// The lock word (a futex), the thread inside and how often it entered. Only the thread inside
// writes owner (to itself, and back to none before the word is freed) and depth, so a thread
// that reads its own id in owner is inside.
struct LockState {
  std::atomic<uint32_t> word{kFree};
  uint32_t depth = 0;
  std::atomic<uint64_t> owner{kNoOwner};
};
static_assert(sizeof(LockState) <= 64, "RecursiveLock storage too small");
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

LockState* stateOf(unsigned char* storage) { return std::launder(reinterpret_cast<LockState*>(storage)); }
const LockState* stateOf(const unsigned char* storage) {
  return std::launder(reinterpret_cast<const LockState*>(storage));
}

void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void takeOwnership(LockState& state, uint64_t self) {
  state.owner.store(self, std::memory_order_relaxed);
  state.depth = 1;
}

struct ThreadStart {
  ThreadFunction fn;
  void* arg;
};

void* threadMain(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  return nullptr;
}

}  // namespace

// A futex lock of three states: an uncontended enter and leave are one atomic operation each,
// and a nested enter none.
RecursiveLock::RecursiveLock() { new (storage_) LockState(); }

RecursiveLock::~RecursiveLock() { stateOf(storage_)->~LockState(); }

void RecursiveLock::enter() {
  LockState& state = *stateOf(storage_);
  const uint64_t self = currentThreadId();
  if (state.owner.load(std::memory_order_relaxed) == self) {
    ++state.depth;
    return;
  }
  uint32_t seen = kFree;
  if (!state.word.compare_exchange_strong(seen, kTaken, std::memory_order_acquire, std::memory_order_relaxed)) {
    // Mark the word contended before sleeping, so that the leaving thread wakes a sleeper.
    if (seen != kContended) seen = state.word.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
      futexWait(state.word, kContended);
      seen = state.word.exchange(kContended, std::memory_order_acquire);
    }
  }
  takeOwnership(state, self);
}

bool RecursiveLock::tryEnter() {
  LockState& state = *stateOf(storage_);
  const uint64_t self = currentThreadId();
  if (state.owner.load(std::memory_order_relaxed) == self) {
    ++state.depth;
    return true;
  }
  uint32_t seen = kFree;
  if (!state.word.compare_exchange_strong(seen, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
    return false;
  takeOwnership(state, self);
  return true;
}

void RecursiveLock::leave() {
  LockState& state = *stateOf(storage_);
  // A leave by a thread that does not hold the lock must not free or unnest the holder's.
  if (state.owner.load(std::memory_order_relaxed) != currentThreadId()) return;
  assert(state.depth > 0);
  if (--state.depth != 0) return;
  state.owner.store(kNoOwner, std::memory_order_relaxed);
  if (state.word.exchange(kFree, std::memory_order_release) == kContended) futexWakeOne(state.word);
}

bool RecursiveLock::heldByThisThread() const {
  return stateOf(storage_)->owner.load(std::memory_order_relaxed) == currentThreadId();
}

uint64_t startThread(ThreadFunction fn, void* arg) {
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  if (!start) return 0;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, threadMain, start) != 0) {
    delete start;
    return 0;
  }
  static_assert(sizeof(pthread_t) <= sizeof(uint64_t));
  return static_cast<uint64_t>(thread);
}

void joinThread(uint64_t id) { pthread_join(static_cast<pthread_t>(id), nullptr); }

uint64_t currentThreadId() { return static_cast<uint64_t>(pthread_self()); }

}  // namespace kopf
