#include "kopf/sync.h"

#include <pthread.h>

#include <new>

namespace kopf {
namespace {

static_assert(sizeof(pthread_mutex_t) <= 64, "RecursiveLock storage too small");

pthread_mutex_t* mutexOf(unsigned char* storage) { return reinterpret_cast<pthread_mutex_t*>(storage); }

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

RecursiveLock::RecursiveLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (storage_) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
}

RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(mutexOf(storage_)); }
void RecursiveLock::enter() { pthread_mutex_lock(mutexOf(storage_)); }
bool RecursiveLock::tryEnter() { return pthread_mutex_trylock(mutexOf(storage_)) == 0; }
void RecursiveLock::leave() { pthread_mutex_unlock(mutexOf(storage_)); }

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
