#pragma once
// Counters of the query engine's work, so that a caller (a test, a benchmark, an operator) can
// see whether a query was answered from index keys or by loading records. They count for the
// whole process and are meant to be read as differences around one query.
#include <atomic>
#include <cstdint>

#include "kocore/kocore_export.h"

struct KOCORE_API KoQueryCounters {
  std::atomic<uint64_t> keysVisited{0};     // index entries a query or a filtered cursor read
  std::atomic<uint64_t> recordsLoaded{0};   // stored records read to match a query tree
  std::atomic<uint64_t> objectsMatched{0};  // candidates selected, on their keys or their records

  struct Snapshot {
    uint64_t keysVisited = 0;
    uint64_t recordsLoaded = 0;
    uint64_t objectsMatched = 0;
  };
  Snapshot Read() const {
    return {keysVisited.load(std::memory_order_relaxed), recordsLoaded.load(std::memory_order_relaxed),
            objectsMatched.load(std::memory_order_relaxed)};
  }
};

// The process's counters (constant-initialised; no start-up work).
KOCORE_API KoQueryCounters& KoQueryCountersGet();

inline void KoQCountKeyVisited() { KoQueryCountersGet().keysVisited.fetch_add(1, std::memory_order_relaxed); }
inline void KoQCountRecordLoaded() { KoQueryCountersGet().recordsLoaded.fetch_add(1, std::memory_order_relaxed); }
inline void KoQCountMatched() { KoQueryCountersGet().objectsMatched.fetch_add(1, std::memory_order_relaxed); }
