#pragma once
// Locks and threads: a recursive critical section and a detached or joinable thread start.
#include <cstdint>

namespace kopf {

// A recursive mutual-exclusion lock: the thread that holds it may enter again, and must leave
// as often as it entered. Its storage is inline, so a record that begins with one can be
// handed to another library, which then enters it directly.
class RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;
  void enter();
  bool tryEnter();
  void leave();
  // Whether the calling thread is inside (for assertions).
  bool heldByThisThread() const;

 private:
  alignas(16) unsigned char storage_[64];
};

// Runs fn(arg) in a new thread. Answers an id > 0, or 0 when no thread could be started.
using ThreadFunction = void (*)(void* arg);
uint64_t startThread(ThreadFunction fn, void* arg);
// Waits for a thread started by startThread to end.
void joinThread(uint64_t id);
// An id for the calling thread, the same for every call from it and never 0.
uint64_t currentThreadId();

}  // namespace kopf
