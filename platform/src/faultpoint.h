#pragma once
// The file layer's side of fault injection (kopf/fault.h).
#include <atomic>

namespace kopf::fault {

extern std::atomic<bool> armed;

// Each answers 0 to let the operation run, or the system error number it must fail with.
// onWrite ends the process instead when the plan says so.
int onWriteSlow();
int onFlushSlow();
int onGrowSlow();

inline int onWrite() { return armed.load(std::memory_order_relaxed) ? onWriteSlow() : 0; }
inline int onFlush() { return armed.load(std::memory_order_relaxed) ? onFlushSlow() : 0; }
inline int onGrow() { return armed.load(std::memory_order_relaxed) ? onGrowSlow() : 0; }

}  // namespace kopf::fault
