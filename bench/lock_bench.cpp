// The lock model's hot paths: a shared lock and its unlock on each of 10^5 distinct objects
// (target: 2 million pairs per second on one core), and the release of a client that holds
// 10^4 locks (target: under 2 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "lock/kodesctab.h"
#include "support/fakelocksite.h"

namespace {

constexpr uint32_t kObjects = 100000;
constexpr uint32_t kHeld = 10000;

std::vector<KoRef> objectRefs(uint32_t count, bool shuffled) {
  std::vector<KoRef> refs;
  refs.reserve(count);
  for (uint32_t i = 1; i <= count; ++i) refs.push_back(kolutest::fakeLockRef(i));
  if (shuffled) std::shuffle(refs.begin(), refs.end(), std::mt19937(7));
  return refs;
}

int lockShared(KoObjectDescTable& table, KoClientRef client, const KoRef& ref) {
  KoLockDesc lock(KoLM_SHARED, KoDM_OBJECT, client);
  KoAcquireRequest request;
  request.ref = &ref;
  request.client = client;
  request.lock = &lock;
  return table.Acquire(request);
}

// Every object locked, then every object unlocked; one pair per object.
void BM_LockUnlockShared(benchmark::State& state) {
  kolutest::FakeLockSite site;
  KoClientSession client(1, "bench");
  site.client = &client;
  KoObjectDescTable table(&site);
  std::vector<KoRef> refs = objectRefs(kObjects, state.range(0) != 0);
  KoLockSpec spec(KoLM_SHARED, KoDM_OBJECT);
  for (auto _ : state) {
    for (const KoRef& ref : refs) benchmark::DoNotOptimize(lockShared(table, &client, ref));
    for (const KoRef& ref : refs) benchmark::DoNotOptimize(table.Unlock(&ref, &spec, nullptr));
  }
  if (table.Count() != 0) state.SkipWithError("descriptors left behind");
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_LockUnlockShared)->Arg(0)->Arg(1)->ArgName("shuffled")->Unit(benchmark::kMillisecond);

// One object locked and unlocked at a time, so the table stays small.
void BM_LockUnlockSharedOneByOne(benchmark::State& state) {
  kolutest::FakeLockSite site;
  KoClientSession client(1, "bench");
  site.client = &client;
  KoObjectDescTable table(&site);
  std::vector<KoRef> refs = objectRefs(kObjects, true);
  KoLockSpec spec(KoLM_SHARED, KoDM_OBJECT);
  for (auto _ : state) {
    for (const KoRef& ref : refs) {
      benchmark::DoNotOptimize(lockShared(table, &client, ref));
      benchmark::DoNotOptimize(table.Unlock(&ref, &spec, nullptr));
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_LockUnlockSharedOneByOne)->Unit(benchmark::kMillisecond);

// A client holding 10^4 locks leaves, alone or beside another client's 10^4 locks on other
// objects.
void BM_ReleaseClient(benchmark::State& state) {
  kolutest::FakeLockSite site;
  KoClientSession leaving(1, "leaving");
  KoClientSession staying(2, "staying");
  KoObjectDescTable table(&site);
  uint32_t others = static_cast<uint32_t>(state.range(0));
  std::vector<KoRef> refs = objectRefs(kHeld + others, true);
  for (uint32_t i = kHeld; i < kHeld + others; ++i) lockShared(table, &staying, refs[i]);
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t i = 0; i < kHeld; ++i) lockShared(table, &leaving, refs[i]);
    state.ResumeTiming();
    benchmark::DoNotOptimize(table.ReleaseClient(&leaving));
  }
  if (table.Count() != static_cast<int>(others)) state.SkipWithError("wrong descriptors left");
}
BENCHMARK(BM_ReleaseClient)->Arg(0)->Arg(kHeld)->ArgName("others")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
