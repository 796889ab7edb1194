#pragma once
// The process-wide lock records of kocore.
//
// A record begins with the platform's recursive lock, so that a record handed to another
// library (kocomm's tick thread receives koApiLock) can be entered there directly; the enable
// bit and nesting count behind it are kocore's alone. A record's lock is really entered only
// when its enable bit is in koLockMask: koApiLock (bit 1) serialises every public operation of
// kocore; koSpareLock (2) and koSendLock (4) only count, and never block.
//
// The records are initialised once per process by kocore's start-up (InitCritSects) and never
// destroyed, so they stay usable while other libraries' threads wind down at exit.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kocore/kocore_export.h"

namespace kopf {
class RecursiveLock;
}

inline constexpr uint32_t koLockMask = 1;

class KOCORE_API KoCritSect {
 public:
  // Bytes and alignment of the platform's recursive lock at the start of the record.
  static constexpr size_t kLockBytes = 64;
  static constexpr size_t kLockAlign = 16;

  // Nesting count 0, the next enable bit (1, 2, 4, ... in the order of the calls), the lock
  // made ready. Answers 0.
  static int Init(KoCritSect* record);
  // Count up and, when enabled, enter; a thread that holds the lock may enter again.
  static void Enter(KoCritSect* record);
  // Count down and, when enabled, leave; as often as entered.
  static void Leave(KoCritSect* record);

  uint32_t EnableBit() const { return enableBit_; }
  int32_t NestingCount() const { return nesting_.load(std::memory_order_relaxed); }
  // Whether the calling thread is inside the record's lock (for assertions).
  bool HeldByThisThread() const;

 private:
  friend class KoApiLockScope;  // kocore's inline turn of koApiLock
  __attribute__((visibility("hidden"))) kopf::RecursiveLock* Lock();

  alignas(kLockAlign) unsigned char lock_[kLockBytes] = {};
  uint32_t enableBit_ = 0;
  std::atomic<int32_t> nesting_{0};
};

extern KOCORE_API KoCritSect koApiLock;
extern KOCORE_API KoCritSect koSpareLock;
extern KOCORE_API KoCritSect koSendLock;

// Once per process: Init of koApiLock, koSpareLock and koSendLock in this order, then
// koApiLock is handed to kocomm. Later calls do nothing.
KOCORE_API void InitCritSects();

// Holds a lock record for a scope.
class KoCritSectGuard {
 public:
  explicit KoCritSectGuard(KoCritSect& record) : record_(record) { KoCritSect::Enter(&record_); }
  ~KoCritSectGuard() { KoCritSect::Leave(&record_); }
  KoCritSectGuard(const KoCritSectGuard&) = delete;
  KoCritSectGuard& operator=(const KoCritSectGuard&) = delete;

 private:
  KoCritSect& record_;
};
