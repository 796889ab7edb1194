/*
 * Measures what file access costs through the virtual handles and through the platform layer:
 * opening a shared file, writing 512-byte granules both ways, and reading while few files may be
 * open. Each benchmark works in its own temporary folder and prepares its files before the timed
 * loop.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kopf/file.h"
#include "file/vio.h"
#include "support/tmpdir.h"

namespace {

constexpr int kRW = kBksRead | kBksWrite;
constexpr int kGranule = 512;

// Open and close with the share check against a second holder of the file.
void BM_SharedOpenClose(benchmark::State& state) {
  kolutest::TempDir dir;
  std::string name = dir.file("f");
  int error = 0;
  // Stays open for the whole loop, so each timed open meets another holder. Both sides ask for
  // read-write sharing, which lets them coexist.
  BksHandle holder = bksopen(name.c_str(), kRW | kBksCreate | kBksShareReadWrite, &error);
  for (auto _ : state) {
    BksHandle h = bksopen(name.c_str(), kBksRead | kBksShareReadWrite, &error);
    benchmark::DoNotOptimize(h);
    bksclose(h);
  }
  bksclose(holder);
}
BENCHMARK(BM_SharedOpenClose);

// Granule writes through an open virtual handle next to the same pwrite through the platform.
void BM_GranuleWrite(benchmark::State& state) {
  kolutest::TempDir dir;
  int h = vioOpen(dir.file("g").c_str(), kRW | kBksCreate | kBksShareExclusive);
  vioSetGranule(h, kGranule);
  std::vector<char> page(kGranule, 'p');
  uint32_t granule = 0;
  // The index wraps at 1024, so the file stays within 512 KB however many iterations run. The
  // position is a granule number here, while BM_PlatformWrite passes bytes: granule 3 is offset
  // 1536 there.
  for (auto _ : state) benchmark::DoNotOptimize(vioWriteAt(h, granule++ % 1024, page.data(), 1));
  state.SetBytesProcessed(state.iterations() * kGranule);
  vioClose(h);
}
BENCHMARK(BM_GranuleWrite);

void BM_PlatformWrite(benchmark::State& state) {
  kolutest::TempDir dir;
  int code = 0;
  // Declared after dir, so it is destroyed, and the file closed, before the folder object goes.
  kopf::File f(kopf::openFile(
      dir.file("p").c_str(),
      {kopf::kAccessRead | kopf::kAccessWrite, kopf::FileShare::none, kopf::FileCreate::createNew, false},
      &code));
  std::vector<char> page(kGranule, 'p');
  int64_t granule = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(kopf::writeAt(f.get(), (granule++ % 1024) * kGranule, page.data(), kGranule));
  state.SetBytesProcessed(state.iterations() * kGranule);
}
BENCHMARK(BM_PlatformWrite);

// Eight files in turn under a limit of two: every read reopens a file and closes another.
void BM_ReopenChurn(benchmark::State& state) {
  kolutest::TempDir dir;
  // The earlier limit is kept and put back at the end, so that later benchmarks do not run under a
  // limit of two.
  int previous = vioSetMaxOpenFiles(2);
  std::vector<int> handles;
  for (int i = 0; i < 8; ++i) {
    std::string name = dir.file("c");
    name += std::to_string(i);
    int h = vioOpen(name.c_str(), kRW | kBksCreate | kBksShareExclusive);
    vioSetGranule(h, kGranule);
    std::vector<char> page(kGranule, 'c');
    // One granule in each file gives the timed reads something to find.
    vioWriteAt(h, 0, page.data(), 1);
    handles.push_back(h);
  }
  std::vector<char> page(kGranule);
  size_t next = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(vioReadAt(handles[next++ % handles.size()], 0, page.data(), 1));
  for (int h : handles) vioClose(h);
  vioSetMaxOpenFiles(previous);
}
BENCHMARK(BM_ReopenChurn);

}  // namespace

BENCHMARK_MAIN();
