/*
 * Puts threads to sleep and wakes them for RecursiveLock through Linux futex calls, and starts and
 * joins pthreads. A thread that already owns the lock only raises depth_; others compete for
 * word_. Thread ids are pthread_t values widened to 64 bits, serving both ownership checks and
 * joins.
 */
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

static_assert(sizeof(RecursiveLock) == 64 && alignof(RecursiveLock) == 16, "the record's inline storage");

// Returns at once if the word no longer holds expected, and can wake spuriously, so the caller
// must recheck the word.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

struct ThreadStart {
  ThreadFunction fn;
  void* arg;
};

void* threadMain(void* p) {
  // Copied and freed before fn runs, so the record does not leak if fn ends the thread itself.
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.fn(start.arg);
  return nullptr;
}

}  // namespace

void RecursiveLock::waitToEnter(uint32_t seen) {
  // Mark the word contended before sleeping, so that the leaving thread wakes a sleeper.
  if (seen != kContended) seen = word_.exchange(kContended, std::memory_order_acquire);
  // The exchange that finds kFree takes the lock yet leaves kContended, since others may still
  // sleep; at worst this costs a needless wake.
  while (seen != kFree) {
    futexWait(word_, kContended);
    seen = word_.exchange(kContended, std::memory_order_acquire);
  }
}

void RecursiveLock::wakeWaiter() { futexWakeOne(word_); }

bool RecursiveLock::tryEnter() {
  const uint64_t self = currentThreadId();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return true;
  }
  uint32_t seen = kFree;
  if (!word_.compare_exchange_strong(seen, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
    return false;
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

bool RecursiveLock::heldByThisThread() const { return owner_.load(std::memory_order_relaxed) == currentThreadId(); }

uint64_t startThread(ThreadFunction fn, void* arg) {
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  if (!start) return 0;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, threadMain, start) != 0) {
    // No thread took over the record, so it is freed here.
    delete start;
    return 0;
  }
  static_assert(sizeof(pthread_t) <= sizeof(uint64_t));
  return static_cast<uint64_t>(thread);
}

// Join each id at most once; pthreads leaves a second join undefined.
void joinThread(uint64_t id) { pthread_join(static_cast<pthread_t>(id), nullptr); }

uint64_t currentThreadId() { return static_cast<uint64_t>(pthread_self()); }

}  // namespace kopf
