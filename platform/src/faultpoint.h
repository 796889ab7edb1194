#pragma once
// The file layer's side of fault injection (kopf/fault.h).
#include <atomic>
#include <cstdint>

namespace kopf::fault {

extern std::atomic<bool> armed;

// What becomes of one write: error != 0 fails it with that system error number; tornBytes >= 0
// lets that many of its leading bytes reach the file, after which the writer calls endProcess.
// A plan that ends the process before the write does so inside onWrite.
struct WriteVerdict {
  int error = 0;
  int64_t tornBytes = -1;
  bool cutAfter = false;  // the power goes right after this write (power-cut mode)
};

WriteVerdict onWriteSlow();
// flush and grow: 0 to let the operation run, or the system error number it must fail with.
int onFlushSlow();
int onGrowSlow();
[[noreturn]] void endProcess();
// Counts the flushes the system carried out (kopf::flushCounts).
void countFileFlush();
void countFolderFlush();

inline WriteVerdict onWrite() {
  return armed.load(std::memory_order_relaxed) ? onWriteSlow() : WriteVerdict{};
}
inline int onFlush() { return armed.load(std::memory_order_relaxed) ? onFlushSlow() : 0; }
inline int onGrow() { return armed.load(std::memory_order_relaxed) ? onGrowSlow() : 0; }

}  // namespace kopf::fault
