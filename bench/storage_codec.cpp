// Throughput of the run-length codec on block-sized payloads, and of appending to a MemFile.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kocore/rle.h"
#include "kotypes/memfile.h"

namespace {

// A record-like payload: runs of zero padding between short stretches of varied bytes.
std::vector<uint8_t> recordPayload(size_t size) {
  // The seed is fixed, so every run measures the same bytes, and a smaller payload is the
  // beginning of a larger one.
  std::mt19937 random(1);
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) {
    // Each round adds 0 to 23 zeros and then 0 to 15 random bytes, so zeros make up more than half
    // of the payload.
    bytes.insert(bytes.end(), random() % 24, 0);
    for (uint32_t k = random() % 16; k > 0; --k) bytes.push_back(static_cast<uint8_t>(random()));
  }
  // The last round can overshoot by up to 37 bytes, which are cut off here.
  bytes.resize(size);
  return bytes;
}

void BM_RleCompress(benchmark::State& state) {
  const auto payload = recordPayload(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(payload.size());
  for (auto _ : state) {
    // Set afresh for each pass, because the call takes the room in out through this pointer and
    // writes the packed length back to it.
    uint32_t capacity = static_cast<uint32_t>(out.size());
    benchmark::DoNotOptimize(rleCompress(payload.data(), static_cast<uint32_t>(payload.size()), out.data(), &capacity));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RleCompress)->Arg(512)->Arg(4096)->Arg(32768);

void BM_RleExpand(benchmark::State& state) {
  const auto payload = recordPayload(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> packed(payload.size());
  uint32_t packedLength = static_cast<uint32_t>(packed.size());
  // Packed once, outside the timed loop. packedLength goes in as the room available and comes out
  // as the length that rleExpand is given.
  if (rleCompress(payload.data(), static_cast<uint32_t>(payload.size()), packed.data(), &packedLength) != 0) {
    state.SkipWithError("payload does not compress");
    return;
  }
  std::vector<uint8_t> out(payload.size());
  for (auto _ : state) {
    uint32_t capacity = static_cast<uint32_t>(out.size());
    benchmark::DoNotOptimize(rleExpand(packed.data(), packedLength, out.data(), &capacity));
  }
  // Counts expanded bytes, not packed ones, so the rate compares directly with BM_RleCompress.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RleExpand)->Arg(512)->Arg(4096)->Arg(32768);

// Appends 64-byte chunks until the file holds range(0) bytes.
void BM_MemFileAppend(benchmark::State& state) {
  const std::vector<uint8_t> chunk(64, 0x5a);
  const int32_t total = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    MemFile file;
    // A new MemFile for each pass keeps its growth from empty in the measurement: 64 Put calls for
    // 4096 bytes, 16384 for 1 MB.
    for (int32_t at = 0; at < total; at += 64) file.Put(chunk.data(), at, 64);
    benchmark::DoNotOptimize(file.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}
BENCHMARK(BM_MemFileAppend)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
