#pragma once
// Locks and threads: a recursive critical section and a detached or joinable thread start.
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>

namespace kopf {

// An id for the calling thread, the same for every call from it and never 0.
uint64_t currentThreadId();

// A recursive mutual-exclusion lock: the thread that holds it may enter again, and must leave
// as often as it entered. Its storage is inline, so a record that begins with one can be
// handed to another library, which then enters it directly.
//
// A futex lock of three states (free, taken, taken with threads that may wait): an uncontended
// enter and leave are one atomic operation each, written out inline; a nested enter is none.
class RecursiveLock {
 public:
  RecursiveLock() = default;
  ~RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  void enter() { enterAs(currentThreadId()); }
  bool tryEnter();
  void leave() { leaveAs(currentThreadId()); }
  // enter and leave for a caller that holds the calling thread's currentThreadId() already.
  void enterAs(uint64_t self) {
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    uint32_t seen = kFree;
    if (!word_.compare_exchange_strong(seen, kTaken, std::memory_order_acquire, std::memory_order_relaxed))
      waitToEnter(seen);
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  void leaveAs(uint64_t self) {
    // A leave by a thread that does not hold the lock must not free or unnest the holder's.
    if (owner_.load(std::memory_order_relaxed) != self) return;
    assert(depth_ > 0);
    if (--depth_ != 0) return;
    owner_.store(kNoOwner, std::memory_order_relaxed);
    if (word_.exchange(kFree, std::memory_order_release) == kContended) wakeWaiter();
  }
  // Whether the calling thread is inside (for assertions).
  bool heldByThisThread() const;

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kTaken = 1;
  static constexpr uint32_t kContended = 2;
  static constexpr uint64_t kNoOwner = 0;
  static constexpr size_t kBytes = 64;

  // Sleeps until the word could be taken (seen is what the failed first try found).
  void waitToEnter(uint32_t seen);
  void wakeWaiter();

  // The lock word (a futex), the thread inside and how often it entered. Only the thread inside
  // writes owner (to itself, and back to none before the word is freed) and depth, so a thread
  // that reads its own id in owner is inside.
  alignas(16) std::atomic<uint32_t> word_{kFree};
  uint32_t depth_ = 0;
  std::atomic<uint64_t> owner_{kNoOwner};
  [[maybe_unused]] unsigned char reserved_[kBytes - sizeof(word_) - sizeof(depth_) - sizeof(owner_)] = {};
  static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);
};

// Runs fn(arg) in a new thread. Answers an id > 0, or 0 when no thread could be started.
using ThreadFunction = void (*)(void* arg);
uint64_t startThread(ThreadFunction fn, void* arg);
// Waits for a thread started by startThread to end.
void joinThread(uint64_t id);

}  // namespace kopf
