#include "kotypes/koloadswitch.h"

#include <atomic>
#include <cstring>

#include "oldforms.h"

namespace {

// Constant-initialised process-wide words; relaxed order is enough because the callers
// serialise every change against the loads under their own lock.
std::atomic<int32_t> loadV2ObjIds{0};
std::atomic<int32_t> loadV2ClassIds{0};
std::atomic<int32_t> loadV2Refs{0};
std::atomic<int32_t> loadV21Refs{0};
std::atomic<const void*> remapTable{nullptr};
std::atomic<int32_t> remapPairs{0};

// One pair of the remap table as the caller lays it out in memory.
struct RemapPair {
  KoClassId oldId;
  KoClassId newId;
};
static_assert(sizeof(RemapPair) == 8, "remap pairs are 8 bytes");

}  // namespace

void Setkoloadv2objids(int32_t on) { loadV2ObjIds.store(on, std::memory_order_relaxed); }
int32_t Getkoloadv2objids() { return loadV2ObjIds.load(std::memory_order_relaxed); }
void Setkoloadv2odregs(int32_t on) { loadV2ClassIds.store(on, std::memory_order_relaxed); }
int32_t Getkoloadv2odregs() { return loadV2ClassIds.load(std::memory_order_relaxed); }
void Setkoloadv2refs(int32_t on) { loadV2Refs.store(on, std::memory_order_relaxed); }
int32_t Getkoloadv2refs() { return loadV2Refs.load(std::memory_order_relaxed); }
void Setkov21refs(int32_t on) { loadV21Refs.store(on, std::memory_order_relaxed); }
int32_t Getkov21refs() { return loadV21Refs.load(std::memory_order_relaxed); }

void Setkoloadv2odregtab(const void* table, int32_t n) {
  remapTable.store(table, std::memory_order_relaxed);
  remapPairs.store(table ? n : 0, std::memory_order_relaxed);
}

namespace kotypes::oldforms {

Forms current() {
  const bool refs = Getkoloadv2refs() != 0;
  return Forms{Getkoloadv2objids() != 0, Getkoloadv2odregs() != 0, refs, refs && Getkov21refs() != 0};
}

KoClassId remap(const KoClassId& loaded) {
  const auto* table = static_cast<const unsigned char*>(remapTable.load(std::memory_order_relaxed));
  const int32_t pairs = remapPairs.load(std::memory_order_relaxed);
  for (int32_t i = 0; table && i < pairs; ++i) {
    RemapPair pair;
    // The caller's table need not be aligned for KoClassId.
    std::memcpy(&pair, table + size_t(i) * sizeof pair, sizeof pair);
    if (pair.oldId.classNumber == loaded.classNumber) return pair.newId;
  }
  return loaded;
}

}  // namespace kotypes::oldforms
