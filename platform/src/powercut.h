#pragma once
// The file layer's side of the power-cut mode (kopf/fault.h): the undo journal of changes that
// have not reached the disk yet. Every hook costs one predictable branch while no power-cut plan
// is armed.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kopf::powercut {

extern std::atomic<bool> journaling;

// Before the change: the journal keeps what it replaces. offset -1 means the handle's position.
void beforeWriteSlow(int file, int64_t offset, size_t count);
void beforeResizeSlow(int file, int64_t size);
// After a successful fdatasync of file / fsync of folder: what they covered is durable.
void flushedSlow(int file);
void folderFlushedSlow(const char* path);
// existedBefore: whether path named a file before the open that answered file.
void openedSlow(const char* path, int file, bool existedBefore);
void beforeRemoveSlow(const char* path);
bool pathExistsSlow(const char* path);
// Undoes a random choice of the journal and ends the process.
[[noreturn]] void cut();

inline bool on() { return journaling.load(std::memory_order_relaxed); }
inline void beforeWrite(int file, int64_t offset, size_t count) {
  if (on()) beforeWriteSlow(file, offset, count);
}
inline void beforeResize(int file, int64_t size) {
  if (on()) beforeResizeSlow(file, size);
}
inline void flushed(int file) {
  if (on()) flushedSlow(file);
}
inline void folderFlushed(const char* path) {
  if (on()) folderFlushedSlow(path);
}

// Arming and disarming, from the fault plan.
void start(uint32_t seed, int exitStatus);
void stop();

}  // namespace kopf::powercut
