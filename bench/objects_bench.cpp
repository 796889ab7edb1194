// The object-database workload side by side with SQLite and LMDB at one durability setting:
//   default      no fsync anywhere: our flushes are off (KoFLUSH_BUFFER=0), SQLite synchronous=OFF,
//                LMDB MDB_NOSYNC;
//   --durable    every commit reaches stable storage: KoFLUSH_BUFFER=1, SQLite synchronous=FULL
//                (WAL), LMDB's synced commits.
// Objects of one class: two ints, a 20-character text and one reference to an earlier object.
// Phases, per object count N: store N objects (commit batches of --batch, default all in one
// transaction); close; load every object by reference in random order in a new process (cold:
// nothing cached by the engine); reopen and load them all again twice, timing the second pass
// (warm); walk the class extent in id order once per read-ahead asked (ours with that read-ahead;
// SQLite: its table scan, LMDB: its cursor, both deserialising every record); delete every object in one transaction; then S single-object
// transactions, each storing one new object (our redo log on). Payloads are made before each
// timed stretch and checked after it; figures are medians of interleaved rounds, each round
// starting with another engine. After them: bytes on disk per object after the store. SQLite's page
// cache is as large as what our engine may cache.
// Options: --objects N[,N...] (default 100000), --batch B, --small S (default 2000), --rounds R
// (default 3), --read-ahead A[,A...] (default 0), --repeat K (warm loads and walks per round, the
// last timed: for profiling), --durable, --writes-only (store, delete and single commits: the read
// phases report 0), --folder F, --only ENGINE.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "objects_ours.h"
#include "objects_peers.h"
#include "peerrun.h"

namespace {

using objbench::Engine;
using objbench::Plain;
using peer::die;
using peer::Stopwatch;

struct Config {
  std::vector<uint32_t> objects = {100000};
  uint32_t batch = 0;  // 0: all in one transaction
  uint32_t small = 2000;
  int rounds = 3;
  int repeat = 1;  // warm loads and walks per round, the last one timed (for profiling)
  std::vector<uint32_t> readAheads = {0};
  bool durable = false;
  bool writesOnly = false;  // store, delete and single commits only (the read phases report 0)
  std::string folder;
  std::string only;
};

constexpr uint32_t kChunk = 65536;  // objects made per untimed stretch
constexpr uint32_t kLoadBatch = 1000;
// SQLite's page cache gets what our engine may cache of the data and index file (16 MB each).
constexpr uint32_t kCacheMb = 32;

// Object i: fields every engine knows; its reference names an earlier object (itself for 0).
Plain plainOf(uint32_t i) {
  Plain p;
  uint64_t x = (uint64_t(i) + 1) * 0x9E3779B97F4A7C15ull;
  p.a = int32_t(i);
  p.b = int32_t(x >> 33);
  for (uint32_t k = 0; k < objbench::kTextLength; ++k) p.text[k] = char('a' + (x >> (k % 16 * 4)) % 26);
  p.text[objbench::kTextLength] = 0;
  return p;
}
uint32_t refOf(uint32_t i) { return i == 0 ? 0 : uint32_t((uint64_t(i) * 2654435761u) % i); }

void check(const Engine& e, uint32_t i, const Plain& got) {
  Plain want = plainOf(i);
  if (got.a != want.a || got.b != want.b || std::strcmp(got.text, want.text) != 0 || got.ref != e.id(refOf(i)))
    die("object read back", i);
}

enum Phase { kStore, kCold, kWarm, kDelete, kSmall, kPhases };
const char* const kPhaseNames[kPhases] = {"store", "load by reference, cold", "load by reference, warm", "delete",
                                          "single-object commits"};

struct Work {
  uint32_t objects = 0;
  uint32_t batch = 0;
  uint32_t small = 0;
  int repeat = 1;
  bool writesOnly = false;
  std::vector<uint32_t> readAheads;  // one extent walk each
  std::vector<uint32_t> order;  // every object once, random order
};

void storeAll(Engine& e, const Work& w, Stopwatch& t) {
  std::vector<Plain> plain;
  std::vector<uint32_t> refs;
  uint32_t inBatch = 0;
  t.start();
  e.begin();
  t.stop();
  for (uint32_t first = 0; first < w.objects; first += kChunk) {
    uint32_t count = std::min(kChunk, w.objects - first);
    plain.resize(count), refs.resize(count);
    for (uint32_t k = 0; k < count; ++k) plain[k] = plainOf(first + k), refs[k] = refOf(first + k);
    for (uint32_t k = 0; k < count;) {
      uint32_t n = w.batch ? std::min(count - k, w.batch - inBatch) : count - k;
      t.start();
      e.store(first + k, n, plain.data() + k, refs.data() + k);
      inBatch += n;
      if (w.batch && inBatch == w.batch && first + k + n < w.objects) {
        e.commit();
        e.begin();
        inBatch = 0;
      }
      t.stop();
      k += n;
    }
  }
  t.start();
  e.commit();
  t.stop();
}

void loadAll(Engine& e, const Work& w, Stopwatch& t) {
  std::vector<Plain> out(kLoadBatch);
  for (uint32_t first = 0; first < w.objects; first += kLoadBatch) {
    uint32_t count = std::min(kLoadBatch, w.objects - first);
    t.start();
    e.load(w.order.data() + first, count, out.data());
    t.stop();
    for (uint32_t k = 0; k < count; ++k) check(e, w.order[first + k], out[k]);
  }
}

// The cold load runs in a child process that opens the database afresh; it answers its seconds.
double coldLoad(Engine& e, const Work& w) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe", 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) die("fork", 0);
  if (pid == 0) {
    ::close(fds[0]);
    Stopwatch t;
    e.open();
    loadAll(e, w, t);
    e.close();
    double s = t.seconds();
    _exit(write(fds[1], &s, sizeof s) == sizeof s ? 0 : 1);
  }
  ::close(fds[1]);
  double s = 0;
  bool got = read(fds[0], &s, sizeof s) == sizeof s;
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("cold load child", status);
  return s;
}

void runOnce(Engine& e, const Work& w, double* seconds, double* walkSeconds, uint64_t* bytes) {
  Stopwatch t[kPhases];
  e.open();
  storeAll(e, w, t[kStore]);
  e.settle();
  *bytes = e.fileBytes();
  e.close();

  if (!w.writesOnly) seconds[kCold] = coldLoad(e, w);

  e.open();
  Stopwatch untimed;
  for (int r = 0; r < w.repeat && !w.writesOnly; ++r) {
    if (r == 0) loadAll(e, w, untimed);
    t[kWarm] = Stopwatch();
    loadAll(e, w, t[kWarm]);
  }

  Plain last;
  for (size_t a = 0; a < w.readAheads.size() && !w.writesOnly; ++a)
    for (int r = 0; r < w.repeat; ++r) {
      Stopwatch walk;
      walk.start();
      uint32_t walked = e.walk(&last, uint16_t(w.readAheads[a]));
      walk.stop();
      if (walked != w.objects) die("walk count", walked);
      check(e, w.objects - 1, last);
      walkSeconds[a] = walk.seconds();
    }

  t[kDelete].start();
  e.begin();
  for (uint32_t first = 0; first < w.objects; first += kLoadBatch)
    e.remove(w.order.data() + first, std::min(kLoadBatch, w.objects - first));
  e.commit();
  t[kDelete].stop();
  if (e.walk(&last, 0) != 0) die("objects left after the delete", 0);

  e.settle();
  std::vector<Plain> plain(w.small);
  std::vector<uint32_t> refs(w.small);
  for (uint32_t k = 0; k < w.small; ++k) plain[k] = plainOf(w.objects + k), refs[k] = w.objects + k;
  // Each new object refers to itself: the objects it could name are gone.
  e.ids.resize(w.objects + w.small);
  t[kSmall].start();
  for (uint32_t k = 0; k < w.small; ++k) {
    e.begin();
    e.store(w.objects + k, 1, &plain[k], &refs[k]);
    e.commit();
  }
  t[kSmall].stop();
  e.close();
  for (int p = 0; p < kPhases; ++p)
    if (p != kCold) seconds[p] = t[p].seconds();
}

constexpr int kEngines = 3;
const char* const kEngineNames[kEngines] = {"ours", "sqlite", "lmdb"};

std::unique_ptr<Engine> makeEngine(int e, const Config& config, const std::string& folder) {
  if (e == 0) return objbench::makeOurs(folder);
  if (e == 1) return std::make_unique<objbench::Sqlite>(folder, config.durable, kCacheMb);
  return std::make_unique<objbench::Lmdb>(folder, config.durable);
}

void runObjects(const Config& config, uint32_t objects, const std::string& folder) {
  Work w;
  w.objects = objects;
  w.batch = config.batch;
  w.small = config.small;
  w.repeat = config.repeat;
  w.readAheads = config.readAheads;
  w.writesOnly = config.writesOnly;
  std::mt19937 random(42);
  w.order.resize(objects);
  std::iota(w.order.begin(), w.order.end(), 0u);
  std::shuffle(w.order.begin(), w.order.end(), random);

  std::vector<double> seconds[kEngines][kPhases];
  std::vector<std::vector<double>> walks[kEngines];
  for (auto& engine : walks) engine.resize(w.readAheads.size());
  uint64_t bytes[kEngines] = {};
  for (int r = 0; r < config.rounds; ++r)
    for (int k = 0; k < kEngines; ++k) {
      int e = (k + r) % kEngines;
      if (!config.only.empty() && config.only != kEngineNames[e]) continue;
      std::string engineFolder = folder + "/" + kEngineNames[e] + std::to_string(r);
      std::filesystem::create_directory(engineFolder);
      std::unique_ptr<Engine> engine = makeEngine(e, config, engineFolder);
      double s[kPhases] = {};
      std::vector<double> walk(w.readAheads.size());
      runOnce(*engine, w, s, walk.data(), &bytes[e]);
      for (int p = 0; p < kPhases; ++p) seconds[e][p].push_back(s[p]);
      for (size_t a = 0; a < walk.size(); ++a) walks[e][a].push_back(walk[a]);
      engine.reset();
      std::error_code ignored;
      std::filesystem::remove_all(engineFolder, ignored);
    }

  std::printf("objects %u (2 ints, %u-character text, 1 reference), batch %s, %u single-object commits, "
              "median of %d rounds\n",
              objects, objbench::kTextLength, w.batch ? std::to_string(w.batch).c_str() : "all", w.small,
              config.rounds);
  std::printf("  %-28s %12s %12s %12s %9s %9s %10s\n", "operation (objects/s)", "ours", "sqlite", "lmdb",
              "/sqlite", "/lmdb", "ours us/op");
  auto row = [&](const char* name, const std::vector<double>* const perEngine[kEngines], double count) {
    double rate[kEngines];
    for (int e = 0; e < kEngines; ++e) {
      double m = peer::median(*perEngine[e]);
      rate[e] = m > 0 ? count / m : 0;
    }
    std::printf("  %-28s %12.0f %12.0f %12.0f %8.2fx %8.2fx %10.2f\n", name, rate[0], rate[1], rate[2],
                rate[1] > 0 ? rate[0] / rate[1] : 0, rate[2] > 0 ? rate[0] / rate[2] : 0,
                rate[0] > 0 ? 1e6 / rate[0] : 0);
  };
  auto phase = [&](int p) {
    const std::vector<double>* perEngine[kEngines] = {&seconds[0][p], &seconds[1][p], &seconds[2][p]};
    row(kPhaseNames[p], perEngine, p == kSmall ? double(w.small) : double(objects));
  };
  phase(kStore);
  phase(kCold);
  phase(kWarm);
  for (size_t a = 0; a < w.readAheads.size(); ++a) {
    const std::vector<double>* perEngine[kEngines] = {&walks[0][a], &walks[1][a], &walks[2][a]};
    std::string name = "walk the extent, ahead " + std::to_string(w.readAheads[a]);
    row(name.c_str(), perEngine, double(objects));
  }
  phase(kDelete);
  phase(kSmall);
  std::printf("  bytes on disk per object after the store: ours %.1f, sqlite %.1f, lmdb %.1f\n",
              double(bytes[0]) / objects, double(bytes[1]) / objects, double(bytes[2]) / objects);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--objects" && i + 1 < argc)
      config.objects = peer::parseList(argv[++i]);
    else if (arg == "--batch" && i + 1 < argc)
      config.batch = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--small" && i + 1 < argc)
      config.small = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--rounds" && i + 1 < argc)
      config.rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--read-ahead" && i + 1 < argc)
      config.readAheads = peer::parseList(argv[++i]);
    else if (arg == "--repeat" && i + 1 < argc)
      config.repeat = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--durable")
      config.durable = true;
    else if (arg == "--writes-only")
      config.writesOnly = true;
    else if (arg == "--folder" && i + 1 < argc)
      config.folder = argv[++i];
    else if (arg == "--only" && i + 1 < argc)
      config.only = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [--objects N[,N...]] [--batch B] [--small S] [--rounds R] [--read-ahead A[,A...]] "
                   "[--repeat K] [--durable] [--writes-only] [--folder F] [--only ours|sqlite|lmdb]\n",
                   argv[0]);
      return 2;
    }
  }
  for (uint32_t n : config.objects)
    if (n < 10) die("at least 10 objects", n);
  // The switch is read once, at the first flush.
  setenv("KoFLUSH_BUFFER", config.durable ? "1" : "0", 1);
  std::string folder = peer::scratchFolder(config.folder);
  std::printf("durability: %s\n", config.durable
                                      ? "fsync at every commit (KoFLUSH_BUFFER=1, synchronous=FULL + WAL, LMDB synced)"
                                      : "no fsync (flushes off, synchronous=OFF + WAL, MDB_NOSYNC)");
  if (objbench::startOurs(folder) != 0) die("library start", 0);
  for (uint32_t n : config.objects) runObjects(config, n, folder);
  objbench::stopOurs();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
