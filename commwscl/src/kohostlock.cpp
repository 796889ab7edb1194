/*
 * Keeps the host's lock pointer, published with release and read with acquire; the lock is neither
 * taken nor freed here.
 */
#include "kocomm/kohostlock.h"

#include "kohostlock.h"

#include <atomic>

namespace kocomm {
namespace {
std::atomic<kopf::RecursiveLock*> host{nullptr};
}  // namespace

kopf::RecursiveLock* hostLock() { return host.load(std::memory_order_acquire); }
}  // namespace kocomm

void* SetCritSect(void* lockRecord) {
  kocomm::host.store(static_cast<kopf::RecursiveLock*>(lockRecord), std::memory_order_release);
  return lockRecord;
}
