/*
 * Resizes and frees heap blocks through memRealloc and passes its failures to a replaceable
 * handler. If that handler returns, the caller gets -1 and still owns its old block.
 */
#include "kocore/komemory.h"

#include <atomic>
#include <cstdlib>

#include "kopf/diag.h"
#include "oomreport.h"

namespace {

constexpr const char* kPanicCaption = "KOLU";
constexpr const char* kPanicText = "PANIC:out of memory";

void* heapRealloc(void* block, size_t size) { return std::realloc(block, size); }

// Until start-up installs memPanic, a failure is shown and the operation fails.
constinit std::atomic<KoMemPanicHandler> panicHandler{memPanicMessage};
constinit std::atomic<kocore::ReallocFunction> reallocFunction{heapRealloc};

}  // namespace

namespace kocore {

void reportOutOfMemory(int32_t size) { panicHandler.load(std::memory_order_acquire)(size); }

// Replaces the resizing alone: memRealloc still releases blocks with std::free, so fn must return
// blocks that free accepts.
ReallocFunction setMemRealloc(ReallocFunction fn) { return reallocFunction.exchange(fn ? fn : heapRealloc); }

}  // namespace kocore

void memPanicMessage(int) { kopf::showMessage(kPanicCaption, kPanicText); }

void memPanic(int) { kopf::fatal(kPanicCaption, kPanicText); }

KoMemPanicHandler memSetPanicHandler(KoMemPanicHandler handler) {
  // Null installs memPanic, not the message handler that is in force at first.
  return panicHandler.exchange(handler ? handler : memPanic, std::memory_order_acq_rel);
}

int memRealloc(void** block, int32_t size) {
  if (size == 0) {
    std::free(*block);
    *block = nullptr;
    return 0;
  }
  // A negative size fails without reaching the allocator, since the cast would turn it into a huge
  // request.
  void* resized = size < 0 ? nullptr : reallocFunction.load(std::memory_order_relaxed)(*block, static_cast<size_t>(size));
  if (!resized) {
    kocore::reportOutOfMemory(size);
    return -1;
  }
  *block = resized;
  return 0;
}
