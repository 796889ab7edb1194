// Nanoseconds per compare on the index's hot path: disk-form keys of the common types, taken once
// through a compare function pointer as the B-tree does, and wildcard matching on patterns that
// make a naive backtracking matcher exponential.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kotypes/kocompare.h"
#include "kotypes/koistring.h"
#include "kotypes/komagic.h"
#include "kotypes/koref.h"
#include "kotypes/kostring.h"

namespace {

constexpr size_t kKeys = 1024;  // a node's worth of keys and then some, cycled through

// Disk form of one KoString: 16-bit total, the text, its zero.
std::vector<uint8_t> stringDisk(const std::string& text, uint8_t flagByte = 0, bool withFlag = false) {
  size_t header = withFlag ? 3 : 2;
  std::vector<uint8_t> out(header + text.size() + 1, 0);
  if (withFlag) out[0] = flagByte;
  uint16_t total = uint16_t(text.size() + 1);
  out[header - 2] = uint8_t(total);
  out[header - 1] = uint8_t(total >> 8);
  std::memcpy(out.data() + header, text.data(), text.size());
  return out;
}

// Keys sharing a long prefix, as the keys of one B-tree node do.
std::vector<std::string> similarTexts() {
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (size_t i = 0; i < kKeys; ++i) {
    std::string t = "Customer/Hamburg/";
    for (int k = 0; k < 8; ++k) t += char('a' + rng() % 26);
    texts.push_back(t);
  }
  return texts;
}

// Runs fn over pairs of the given disk keys, one compare per iteration.
void runPairs(benchmark::State& state, KoCmpFuncPtr fn, uint8_t format, const std::vector<std::vector<uint8_t>>& keys,
              uint32_t n = 1) {
  KoCmpFuncPtr compare = fn;
  benchmark::DoNotOptimize(compare);
  size_t i = 0;
  for (auto _ : state) {
    int status;
    const auto& a = keys[i % kKeys];
    const auto& b = keys[(i * 7 + 3) % kKeys];
    benchmark::DoNotOptimize(compare(format, uint32_t(a.size()), a.data(), uint32_t(b.size()), b.data(), n, status));
    ++i;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_LongDisk(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> keys;
  for (size_t i = 0; i < kKeys; ++i) {
    uint32_t v = rng();
    keys.push_back({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  runPairs(state, LongCompare, KoDF_LITTLE_KEY, keys);
}
BENCHMARK(BM_LongDisk);

void BM_LongDiskBigEndian(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> keys;
  for (size_t i = 0; i < kKeys; ++i) {
    uint32_t v = rng();
    keys.push_back({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  }
  runPairs(state, LongCompare, KoDF_BIG_KEY, keys);
}
BENCHMARK(BM_LongDiskBigEndian);

void BM_StringDisk(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> keys;
  for (const std::string& t : similarTexts()) keys.push_back(stringDisk(t));
  runPairs(state, StringCompare, KoDF_LITTLE_KEY, keys);
}
BENCHMARK(BM_StringDisk);

void BM_StringMemory(benchmark::State& state) {
  std::vector<KoString> values;
  for (const std::string& t : similarTexts()) values.emplace_back(t.c_str());
  KoCmpFuncPtr compare = StringCompare;
  benchmark::DoNotOptimize(compare);
  size_t i = 0;
  for (auto _ : state) {
    int status;
    benchmark::DoNotOptimize(compare(KoDF_MEMORY, 0, &values[i % kKeys], 0, &values[(i * 7 + 3) % kKeys], 1, status));
    ++i;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_StringMemory);

// KoIString index keys: flag 0xC0, 16-bit length, the sort key and its zero; compared byte-wise.
void BM_KoIStringSortKeyDisk(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> keys;
  for (const std::string& t : similarTexts()) {
    char key[128];
    short len = KoIString::CollateSortKey(key, t.c_str(), 0);
    keys.push_back(stringDisk(std::string(key, size_t(len - 1)), 0xC0, true));
  }
  runPairs(state, KoIStringCompare, KoDF_LITTLE_KEY, keys);
}
BENCHMARK(BM_KoIStringSortKeyDisk);

// The same texts in plain disk form, compared by collation.
void BM_KoIStringPlainDisk(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> keys;
  for (const std::string& t : similarTexts()) keys.push_back(stringDisk(t, 0x40, true));
  runPairs(state, KoIStringCompare, KoDF_LITTLE, keys);
}
BENCHMARK(BM_KoIStringPlainDisk);

void BM_KoRefDisk(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<std::vector<uint8_t>> keys;
  for (size_t i = 0; i < kKeys; ++i) {
    // Disk form B, L, H, database, class; low parts differ, the database rarely.
    std::vector<uint8_t> ref(KoRef::kDiskLen);
    uint32_t l = rng() % 100000;
    std::memcpy(&ref[4], &l, 4);
    ref[10] = uint8_t(rng() % 2);
    keys.push_back(ref);
  }
  runPairs(state, KoRef::Compare, KoDF_LITTLE_KEY, keys);
}
BENCHMARK(BM_KoRefDisk);

// Pattern mode, one text against one pattern; the argument is the text length.
void runPattern(benchmark::State& state, const std::string& text, const char* pattern) {
  KoString a(text.c_str());
  KoString b(pattern);
  uint16_t saved = GetKoMagic();
  SetKoMagic(1);
  KoCmpFuncPtr compare = StringCompare;
  benchmark::DoNotOptimize(compare);
  for (auto _ : state) {
    int status;
    benchmark::DoNotOptimize(compare(KoDF_MEMORY, 0, &a, 0, &b, 1, status));
  }
  SetKoMagic(saved);
  state.SetComplexityN(int64_t(text.size()));
}

void BM_WildcardStarsAgainstRun(benchmark::State& state) {
  runPattern(state, std::string(size_t(state.range(0)), 'a'), "*a*a*a*a*b");
}
BENCHMARK(BM_WildcardStarsAgainstRun)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();

void BM_WildcardSuffixAgainstRun(benchmark::State& state) {
  runPattern(state, std::string(size_t(state.range(0)), 'a') + "b", "*aaaaaaab");
}
BENCHMARK(BM_WildcardSuffixAgainstRun)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();

// A literal run between stars against a text that almost holds it everywhere: the matcher's
// worst case, text length times run length.
void BM_WildcardInnerRunAgainstRun(benchmark::State& state) {
  runPattern(state, std::string(size_t(state.range(0)), 'a'), "*aaaaaaab*");
}
BENCHMARK(BM_WildcardInnerRunAgainstRun)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();

void BM_WildcardStarsAgainstRunEndingInB(benchmark::State& state) {
  runPattern(state, std::string(size_t(state.range(0)), 'a') + "b", "*a*a*a*a*b");
}
BENCHMARK(BM_WildcardStarsAgainstRunEndingInB)->Arg(100)->Arg(1000)->Arg(10000)->Complexity();

void BM_WildcardTypical(benchmark::State& state) { runPattern(state, "Customer/Hamburg/Mueller", "Cust*/H?mb*/M*r"); }
BENCHMARK(BM_WildcardTypical);

}  // namespace

BENCHMARK_MAIN();
