// Durable single-block commits: our storage transactions with the redo log against SQLite, both
// committing to stable storage at every commit, in one run.
//   kolu    redo log on, flushes on (the defaults); one block file with a 128-byte granule; each
//           commit rewrites one 100-byte block in place.
//   SQLite  journal_mode=WAL, synchronous=FULL, its default page cache (2 MB; our block layer
//           caches no pages), prepared BEGIN / UPDATE ... WHERE rowid = ? / COMMIT statements;
//           each commit rewrites one 100-byte blob in place.
// Both engines start from the same preloaded records. Every round runs the engines one after
// the other, alternating which goes first; the figures are the medians of the rounds. Payloads
// are made before the timed loop and read back after it.
// Flushes per commit: ours from the platform layer's counter; both also from strace -c -f, when
// strace is installed, as the difference between a run of N commits and a run of none.
// Options: --commits N (default 2000), --rounds R (default 7), --records K (default 10000),
// --only kolu|sqlite (one engine, for counting), --no-strace.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "block/blkfile.h"
#include "kopf/file.h"
#include "tx/kotxmgr.h"
#include "tx/kotxpart.h"

namespace {

// A name for this run's scratch files.
const std::string& runTag() {
  static const std::string tag = std::to_string(std::random_device{}());
  return tag;
}

constexpr uint32_t kRecordSize = 100;
constexpr uint32_t kGranule = 128;  // a 100-byte record and its block header in one granule
constexpr uint16_t kGrowth512 = 2048;
constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;

struct Config {
  uint32_t commits = 2000;
  uint32_t rounds = 7;
  uint32_t records = 10000;
  std::string only;  // empty: both
  bool strace = true;
};

[[noreturn]] void die(const char* what, long code) {
  std::fprintf(stderr, "bench_commit: %s failed (%ld)\n", what, code);
  std::exit(1);
}

void payloadOf(uint32_t i, uint32_t gen, uint8_t* out) {
  uint64_t x = (uint64_t(i) << 32 | gen) * 0x9E3779B97F4A7C15ull + 1;
  for (uint32_t k = 0; k < kRecordSize; ++k) {
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    out[k] = static_cast<uint8_t>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
}

// One round's work: which record each commit rewrites, and with what.
struct Work {
  std::vector<uint32_t> which;
  std::vector<uint8_t> bytes;  // commits * kRecordSize
  const uint8_t* payload(size_t k) const { return bytes.data() + k * kRecordSize; }
};

Work makeWork(uint32_t commits, uint32_t records, uint32_t round) {
  Work w;
  std::mt19937 random(round * 7919u + 1);
  w.which.resize(commits);
  w.bytes.resize(size_t(commits) * kRecordSize);
  for (uint32_t k = 0; k < commits; ++k) {
    w.which[k] = random() % records;
    payloadOf(w.which[k], round * commits + k + 1, w.bytes.data() + size_t(k) * kRecordSize);
  }
  return w;
}

class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  virtual void commitOne(uint32_t record, const uint8_t* payload) = 0;
  virtual void readBack(uint32_t record, uint8_t* out) = 0;
};

class KoluEngine : public Engine {
 public:
  KoluEngine(const std::string& folder, uint32_t records) {
    tx_.SetLogPath(folder.c_str());
    tx_.SetRecoveryFile(1);
    std::string path = folder + "/data.blk";
    int rc = blkcreate(&file_, path.c_str(), kGranule, blk::kOrderLittle, 4, kGrowth512, kWriteExclusive, 0, &tx_);
    if (rc < 0) die("blkcreate", rc);
    blkaddtx(file_, nullptr);
    ids_.resize(records);
    uint8_t bytes[kRecordSize];
    if (tx_.Begin(0) != 1) die("Begin", 0);
    for (uint32_t i = 0; i < records; ++i) {
      payloadOf(i, 0, bytes);
      if ((rc = blknew(file_, &ids_[i], bytes, kRecordSize)) < 0) die("blknew", rc);
    }
    if ((rc = tx_.Commit(0)) != 0) die("Commit", rc);
    if ((rc = tx_.settle()) != 0) die("settle", rc);
  }
  ~KoluEngine() override { blkclose(&file_); }
  const char* name() const override { return "kolu"; }
  void commitOne(uint32_t record, const uint8_t* payload) override {
    if (tx_.Begin(0) != 1) die("Begin", 0);
    int rc = blkput(file_, ids_[record], payload, kRecordSize);
    if (rc < 0) die("blkput", rc);
    if ((rc = tx_.Commit(0)) != 0) die("Commit", rc);
  }
  void readBack(uint32_t record, uint8_t* out) override {
    uint32_t got = 0;
    int rc = blkget(file_, ids_[record], kRecordSize, out, &got);
    if (rc < 0 || got != kRecordSize) die("blkget", rc);
  }

 private:
  KoLocalTransactionMgr tx_;
  BlkFile* file_ = nullptr;
  std::vector<uint32_t> ids_;
};

class SqliteEngine : public Engine {
 public:
  SqliteEngine(const std::string& folder, uint32_t records) {
    std::string path = folder + "/bench.sqlite";
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("sqlite3_open", 0);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE r(id INTEGER PRIMARY KEY, v BLOB)");
    sqlite3_stmt* insert = prepare("INSERT INTO r(id, v) VALUES(?, ?)");
    exec("BEGIN");
    uint8_t bytes[kRecordSize];
    for (uint32_t i = 0; i < records; ++i) {
      payloadOf(i, 0, bytes);
      sqlite3_bind_int64(insert, 1, i + 1);
      sqlite3_bind_blob(insert, 2, bytes, kRecordSize, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) die("insert", i);
      sqlite3_reset(insert);
    }
    exec("COMMIT");
    sqlite3_finalize(insert);
    begin_ = prepare("BEGIN");
    update_ = prepare("UPDATE r SET v = ? WHERE id = ?");
    commit_ = prepare("COMMIT");
    select_ = prepare("SELECT v FROM r WHERE id = ?");
  }
  ~SqliteEngine() override {
    for (sqlite3_stmt* s : {begin_, update_, commit_, select_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  const char* name() const override { return "SQLite"; }
  void commitOne(uint32_t record, const uint8_t* payload) override {
    step(begin_);
    sqlite3_bind_blob(update_, 1, payload, kRecordSize, SQLITE_STATIC);
    sqlite3_bind_int64(update_, 2, record + 1);
    step(update_);
    step(commit_);
  }
  void readBack(uint32_t record, uint8_t* out) override {
    sqlite3_bind_int64(select_, 1, record + 1);
    if (sqlite3_step(select_) != SQLITE_ROW || sqlite3_column_bytes(select_, 0) != int(kRecordSize))
      die("select", record);
    std::memcpy(out, sqlite3_column_blob(select_, 0), kRecordSize);
    sqlite3_reset(select_);
  }

 private:
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, error ? error : "");
      die("sqlite3_exec", 0);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die("prepare", 0);
    return s;
  }
  void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) die("step", sqlite3_errcode(db_));
    sqlite3_reset(s);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

// Commits per second over one round's work; the last payload of every record is read back.
double timeRound(Engine& engine, const Work& work) {
  auto start = std::chrono::steady_clock::now();
  for (size_t k = 0; k < work.which.size(); ++k) engine.commitOne(work.which[k], work.payload(k));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<int64_t> last(*std::max_element(work.which.begin(), work.which.end()) + 1, -1);
  for (size_t k = 0; k < work.which.size(); ++k) last[work.which[k]] = int64_t(k);
  uint8_t got[kRecordSize];
  for (size_t r = 0; r < last.size(); ++r) {
    if (last[r] < 0) continue;
    engine.readBack(uint32_t(r), got);
    if (std::memcmp(got, work.payload(size_t(last[r])), kRecordSize) != 0) die("read back", long(r));
  }
  return seconds > 0 ? double(work.which.size()) / seconds : 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// fsync and fdatasync calls of a run of this program for one engine, counted by strace; -1 when
// strace cannot be run.
long syncCalls(const char* self, const char* engine, uint32_t commits, uint32_t records) {
  std::string out = (std::filesystem::temp_directory_path() / ("bench_commit_strace_" + runTag())).string();
  std::ostringstream command;
  command << "strace -f -c -e trace=fsync,fdatasync -o " << out << " " << self << " --only " << engine
          << " --commits " << commits << " --rounds 1 --records " << records << " --no-strace > /dev/null 2>&1";
  if (std::system(command.str().c_str()) != 0) return -1;
  std::ifstream in(out);
  std::string line;
  long calls = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (w.size() >= 5 && (w.back() == "fsync" || w.back() == "fdatasync")) calls += std::atol(w[3].c_str());
  }
  std::filesystem::remove(out);
  return calls;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) die("missing option value", i);
      return argv[++i];
    };
    if (arg == "--commits") config.commits = uint32_t(std::atol(next()));
    else if (arg == "--rounds") config.rounds = uint32_t(std::atol(next()));
    else if (arg == "--records") config.records = uint32_t(std::atol(next()));
    else if (arg == "--only") config.only = next();
    else if (arg == "--no-strace") config.strace = false;
    else die(("unknown option " + arg).c_str(), i);
  }
  if (config.records == 0 || config.rounds == 0) die("options", 0);
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("kolu_commit_bench_" + runTag());
  std::filesystem::create_directories(root / "kolu");
  std::filesystem::create_directories(root / "sqlite");
  std::vector<std::unique_ptr<Engine>> engines;
  if (config.only.empty() || config.only == "kolu")
    engines.push_back(std::make_unique<KoluEngine>((root / "kolu").string(), config.records));
  if (config.only.empty() || config.only == "sqlite")
    engines.push_back(std::make_unique<SqliteEngine>((root / "sqlite").string(), config.records));

  std::vector<std::vector<double>> rates(engines.size());
  int64_t koluFlushes = 0, koluFolderFlushes = 0;
  for (uint32_t round = 0; round < config.rounds && config.commits > 0; ++round) {
    Work work = makeWork(config.commits, config.records, round);
    for (size_t n = 0; n < engines.size(); ++n) {
      size_t e = (n + round) % engines.size();  // alternate which engine goes first
      kopf::FlushCounts before = kopf::flushCounts();
      rates[e].push_back(timeRound(*engines[e], work));
      if (std::strcmp(engines[e]->name(), "kolu") == 0) {
        koluFlushes += kopf::flushCounts().files - before.files;
        koluFolderFlushes += kopf::flushCounts().folders - before.folders;
      }
    }
  }
  std::printf("durable single-block commits, %u per round, %u rounds, %u records; commits per second (median)\n",
              config.commits, config.rounds, config.records);
  for (size_t e = 0; e < engines.size(); ++e) {
    auto [lo, hi] = std::minmax_element(rates[e].begin(), rates[e].end());
    std::printf("  %-7s %10.0f   (rounds %.0f .. %.0f)\n", engines[e]->name(), median(rates[e]),
                rates[e].empty() ? 0 : *lo, rates[e].empty() ? 0 : *hi);
  }
  if (engines.size() == 2 && median(rates[1]) > 0)
    std::printf("  kolu / SQLite: %.2fx\n", median(rates[0]) / median(rates[1]));
  double commitsRun = double(config.commits) * config.rounds;
  if (!engines.empty() && std::strcmp(engines[0]->name(), "kolu") == 0 && commitsRun > 0)
    std::printf("kolu flushes per commit (platform counter): %.2f fdatasync, %.3f folder fsync\n",
                double(koluFlushes) / commitsRun, double(koluFolderFlushes) / commitsRun);
  engines.clear();
  std::filesystem::remove_all(root);

  if (config.strace && config.only.empty()) {
    const uint32_t n = std::min<uint32_t>(config.commits, 1000);
    for (const char* engine : {"kolu", "sqlite"}) {
      long with = syncCalls(argv[0], engine, n, config.records);
      long without = syncCalls(argv[0], engine, 0, config.records);
      if (with < 0 || without < 0) {
        std::printf("%s: strace not available, no system-call count\n", engine);
        continue;
      }
      std::printf("%s flushes per commit (strace, fsync + fdatasync over %u commits): %.2f\n", engine, n,
                  double(with - without) / n);
    }
  }
  return 0;
}
