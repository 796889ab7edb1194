// The block layer side by side with SQLite (a rowid table) and LMDB, at one durability setting
// for all three:
//   default      no fsync anywhere: our flushes are off (KoFLUSH_BUFFER unset), SQLite runs with
//                synchronous=OFF and journal_mode=WAL, LMDB with MDB_NOSYNC;
//   --durable    every commit reaches stable storage: KoFLUSH_BUFFER=1, synchronous=FULL with
//                WAL, LMDB's default synced commits.
// Work: insert N records of 100 bytes in one transaction, read them back by block id / rowid /
// key in random order, rewrite 10% of them with 300-byte payloads in one transaction, and
// commit S small transactions (one 100-byte rewrite each) with our redo log on.
// Options: --records N (default 1000000), --small S (default 10000), --durable, --sqlite-cache-mb M
// (SQLite's page cache; default its own 2 MB, like our block layer, which caches no pages).
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "block/blkfile.h"
#include "tx/kotxmgr.h"
#include "tx/kotxpart.h"

namespace {

constexpr uint32_t kRecordSize = 100;
constexpr uint32_t kRewriteSize = 300;
constexpr uint32_t kGranule = 128;     // a 100-byte record and its 14-byte header in one granule
constexpr uint16_t kGrowth512 = 2048;  // the file grows in 1 MB steps
constexpr size_t kLmdbMapSize = size_t(4) << 30;
constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;

struct Config {
  uint32_t records = 1000000;
  uint32_t small = 10000;
  bool durable = false;
  uint32_t sqliteCacheMb = 0;  // 0: SQLite's default
};

[[noreturn]] void die(const char* what, long code) {
  std::fprintf(stderr, "bench_storage: %s failed (%ld)\n", what, code);
  std::exit(1);
}

// The payload of record i in generation gen: bytes that do not compress, known to every engine.
void payloadOf(uint32_t i, uint32_t gen, uint32_t size, uint8_t* out) {
  uint64_t x = (uint64_t(i) << 32 | gen) * 0x9E3779B97F4A7C15ull + 1;
  for (uint32_t k = 0; k < size; ++k) {
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    out[k] = static_cast<uint8_t>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
}

// One engine's four phases; every phase checks what it reads.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  virtual void insertAll(uint32_t n) = 0;
  virtual void read(uint32_t i, uint32_t gen, uint32_t size) = 0;
  virtual void rewrite(const std::vector<uint32_t>& which, uint32_t gen, uint32_t size) = 0;
  virtual void smallCommit(uint32_t i, uint32_t gen) = 0;
};

void checkBytes(const uint8_t* got, uint32_t gotSize, uint32_t i, uint32_t gen, uint32_t size) {
  uint8_t want[kRewriteSize];
  payloadOf(i, gen, size, want);
  if (gotSize != size || std::memcmp(got, want, size) != 0) die("read back", i);
}

class KoluEngine : public Engine {
 public:
  KoluEngine(const std::string& folder) {
    tx_.SetLogPath(folder.c_str());
    tx_.SetRecoveryFile(1);
    std::string path = folder + "/data.blk";
    int rc =
        blkcreate(&file_, path.c_str(), kGranule, blk::kOrderLittle, 4, kGrowth512, kWriteExclusive, 0, &tx_);
    if (rc < 0) die("blkcreate", rc);
    blkaddtx(file_, nullptr);
  }
  ~KoluEngine() override { blkclose(&file_); }
  const char* name() const override { return "kolu"; }
  void insertAll(uint32_t n) override {
    ids_.resize(n);
    uint8_t bytes[kRecordSize];
    begin();
    for (uint32_t i = 0; i < n; ++i) {
      payloadOf(i, 0, kRecordSize, bytes);
      uint32_t id = 0;
      int rc = blknew(file_, &id, bytes, kRecordSize);
      if (rc < 0) die("blknew", rc);
      ids_[i] = id;
    }
    commit();
  }
  void read(uint32_t i, uint32_t gen, uint32_t size) override {
    uint8_t bytes[kRewriteSize];
    uint32_t got = 0;
    int rc = blkget(file_, ids_[i], sizeof bytes, bytes, &got);
    if (rc < 0) die("blkget", rc);
    checkBytes(bytes, got, i, gen, size);
  }
  void rewrite(const std::vector<uint32_t>& which, uint32_t gen, uint32_t size) override {
    std::vector<uint8_t> bytes(size);
    begin();
    for (uint32_t i : which) {
      payloadOf(i, gen, size, bytes.data());
      int rc = blkput(file_, ids_[i], bytes.data(), size);
      if (rc < 0) die("blkput", rc);
    }
    commit();
  }
  void smallCommit(uint32_t i, uint32_t gen) override {
    uint8_t bytes[kRecordSize];
    payloadOf(i, gen, kRecordSize, bytes);
    begin();
    int rc = blkput(file_, ids_[i], bytes, kRecordSize);
    if (rc < 0) die("blkput", rc);
    commit();
  }

 private:
  void begin() {
    if (tx_.Begin(0) != 1) die("Begin", 0);
  }
  void commit() {
    int rc = tx_.Commit(0);
    if (rc != 0) die("Commit", rc);
  }
  KoLocalTransactionMgr tx_;
  BlkFile* file_ = nullptr;
  std::vector<uint32_t> ids_;
};

class SqliteEngine : public Engine {
 public:
  SqliteEngine(const std::string& folder, bool durable, uint32_t cacheMb) {
    std::string path = folder + "/peer.sqlite";
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("sqlite3_open", 0);
    exec("PRAGMA journal_mode=WAL");
    exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    if (cacheMb) exec(("PRAGMA cache_size=-" + std::to_string(cacheMb * 1024)).c_str());
    exec("CREATE TABLE records(id INTEGER PRIMARY KEY, v BLOB NOT NULL)");
    insert_ = prepare("INSERT INTO records(id, v) VALUES(?, ?)");
    select_ = prepare("SELECT v FROM records WHERE id = ?");
    update_ = prepare("UPDATE records SET v = ? WHERE id = ?");
  }
  ~SqliteEngine() override {
    for (sqlite3_stmt* s : {insert_, select_, update_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  const char* name() const override { return "sqlite"; }
  void insertAll(uint32_t n) override {
    uint8_t bytes[kRecordSize];
    exec("BEGIN");
    for (uint32_t i = 0; i < n; ++i) {
      payloadOf(i, 0, kRecordSize, bytes);
      sqlite3_bind_int64(insert_, 1, i + 1);
      sqlite3_bind_blob(insert_, 2, bytes, kRecordSize, SQLITE_STATIC);
      step(insert_, SQLITE_DONE);
    }
    exec("COMMIT");
  }
  void read(uint32_t i, uint32_t gen, uint32_t size) override {
    sqlite3_bind_int64(select_, 1, i + 1);
    if (sqlite3_step(select_) != SQLITE_ROW) die("sqlite select", i);
    const void* blob = sqlite3_column_blob(select_, 0);
    checkBytes(static_cast<const uint8_t*>(blob), static_cast<uint32_t>(sqlite3_column_bytes(select_, 0)), i,
               gen, size);
    sqlite3_reset(select_);
  }
  void rewrite(const std::vector<uint32_t>& which, uint32_t gen, uint32_t size) override {
    std::vector<uint8_t> bytes(size);
    exec("BEGIN");
    for (uint32_t i : which) update(i, gen, bytes.data(), size);
    exec("COMMIT");
  }
  void smallCommit(uint32_t i, uint32_t gen) override {
    uint8_t bytes[kRecordSize];
    exec("BEGIN");
    update(i, gen, bytes, kRecordSize);
    exec("COMMIT");
  }

 private:
  void update(uint32_t i, uint32_t gen, uint8_t* bytes, uint32_t size) {
    payloadOf(i, gen, size, bytes);
    sqlite3_bind_blob(update_, 1, bytes, static_cast<int>(size), SQLITE_STATIC);
    sqlite3_bind_int64(update_, 2, i + 1);
    step(update_, SQLITE_DONE);
  }
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
      std::exit(1);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die("sqlite3_prepare_v2", 0);
    return s;
  }
  void step(sqlite3_stmt* s, int want) {
    int rc = sqlite3_step(s);
    if (rc != want) die("sqlite3_step", rc);
    sqlite3_reset(s);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
};

class LmdbEngine : public Engine {
 public:
  LmdbEngine(const std::string& folder, bool durable) {
    std::string path = folder + "/peer.lmdb";
    std::filesystem::create_directory(path);
    check(mdb_env_create(&env_), "mdb_env_create");
    check(mdb_env_set_mapsize(env_, kLmdbMapSize), "mdb_env_set_mapsize");
    check(mdb_env_open(env_, path.c_str(), durable ? 0 : MDB_NOSYNC, 0644), "mdb_env_open");
    MDB_txn* txn = begin(0);
    check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi_), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &reader_), "mdb_txn_begin");
    mdb_txn_reset(reader_);
  }
  ~LmdbEngine() override {
    mdb_txn_abort(reader_);
    mdb_env_close(env_);
  }
  const char* name() const override { return "lmdb"; }
  void insertAll(uint32_t n) override {
    uint8_t bytes[kRecordSize];
    MDB_txn* txn = begin(0);
    for (uint32_t i = 0; i < n; ++i) {
      payloadOf(i, 0, kRecordSize, bytes);
      put(txn, i, bytes, kRecordSize);
    }
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  void read(uint32_t i, uint32_t gen, uint32_t size) override {
    // One read transaction per phase would favour LMDB; a renewed reader per lookup is what a
    // caller without its own transaction gets.
    check(mdb_txn_renew(reader_), "mdb_txn_renew");
    MDB_val key{sizeof i, &i}, value;
    check(mdb_get(reader_, dbi_, &key, &value), "mdb_get");
    checkBytes(static_cast<const uint8_t*>(value.mv_data), static_cast<uint32_t>(value.mv_size), i, gen,
               size);
    mdb_txn_reset(reader_);
  }
  void rewrite(const std::vector<uint32_t>& which, uint32_t gen, uint32_t size) override {
    std::vector<uint8_t> bytes(size);
    MDB_txn* txn = begin(0);
    for (uint32_t i : which) {
      payloadOf(i, gen, size, bytes.data());
      put(txn, i, bytes.data(), size);
    }
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  void smallCommit(uint32_t i, uint32_t gen) override {
    uint8_t bytes[kRecordSize];
    payloadOf(i, gen, kRecordSize, bytes);
    MDB_txn* txn = begin(0);
    put(txn, i, bytes, kRecordSize);
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }

 private:
  static void check(int rc, const char* what) {
    if (rc != 0) {
      std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
      std::exit(1);
    }
  }
  MDB_txn* begin(unsigned flags) {
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env_, nullptr, flags, &txn), "mdb_txn_begin");
    return txn;
  }
  void put(MDB_txn* txn, uint32_t i, uint8_t* bytes, uint32_t size) {
    MDB_val key{sizeof i, &i}, value{size, bytes};
    check(mdb_put(txn, dbi_, &key, &value, 0), "mdb_put");
  }
  MDB_env* env_ = nullptr;
  MDB_txn* reader_ = nullptr;
  MDB_dbi dbi_ = 0;
};

double secondsOf(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Phase {
  const char* name;
  double ops;
  std::vector<double> seconds;  // per engine
};

void run(const Config& config, const std::string& folder) {
  std::mt19937 random(42);
  std::vector<uint32_t> order(config.records);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<uint32_t> rewritten(order.begin(), order.begin() + config.records / 10);
  std::vector<uint32_t> small(config.small);
  for (uint32_t& i : small)
    i = order[config.records / 10 + random() % (config.records - config.records / 10)];

  std::vector<std::unique_ptr<Engine>> engines;
  engines.push_back(std::make_unique<KoluEngine>(folder));
  engines.push_back(std::make_unique<SqliteEngine>(folder, config.durable, config.sqliteCacheMb));
  engines.push_back(std::make_unique<LmdbEngine>(folder, config.durable));

  std::vector<Phase> phases = {{"insert 100 B, one transaction", double(config.records), {}},
                               {"random read by id", double(config.records), {}},
                               {"rewrite 10% to 300 B, one transaction", double(rewritten.size()), {}},
                               {"small transactions (redo log on)", double(config.small), {}}};
  for (auto& engine : engines) {
    std::fprintf(stderr, "running %s...\n", engine->name());
    phases[0].seconds.push_back(secondsOf([&] { engine->insertAll(config.records); }));
    phases[1].seconds.push_back(secondsOf([&] {
      for (uint32_t i : order) engine->read(i, 0, kRecordSize);
    }));
    phases[2].seconds.push_back(secondsOf([&] { engine->rewrite(rewritten, 1, kRewriteSize); }));
    phases[3].seconds.push_back(secondsOf([&] {
      for (uint32_t k = 0; k < config.small; ++k) engine->smallCommit(small[k], 2 + k);
    }));
    // The rewritten records read back with their new payloads, and the last small commits too.
    for (size_t k = 0; k < std::min<size_t>(rewritten.size(), 1000); ++k)
      engine->read(rewritten[k], 1, kRewriteSize);
    std::vector<uint32_t> lastGen(config.records, 0);
    for (uint32_t k = 0; k < config.small; ++k) lastGen[small[k]] = 2 + k;
    for (uint32_t k = 0; k < config.small; ++k) engine->read(small[k], lastGen[small[k]], kRecordSize);
  }

  std::printf(
      "records %u x %u B, %u small transactions, SQLite cache %s, durability: %s\n", config.records,
      kRecordSize, config.small,
      config.sqliteCacheMb ? (std::to_string(config.sqliteCacheMb) + " MB").c_str() : "default (2 MB)",
      config.durable ? "fsync at every commit (KoFLUSH_BUFFER=1, synchronous=FULL + WAL, LMDB synced)"
                     : "no fsync (flushes off, synchronous=OFF + WAL, MDB_NOSYNC)");
  std::printf("%-40s %14s %14s %14s %10s %10s\n", "operation (ops/s)", "kolu", "sqlite", "lmdb", "vs sqlite",
              "vs lmdb");
  for (const Phase& p : phases) {
    double ours = p.ops / p.seconds[0], sqlite = p.ops / p.seconds[1], lmdb = p.ops / p.seconds[2];
    std::printf("%-40s %14.0f %14.0f %14.0f %9.2fx %9.2fx\n", p.name, ours, sqlite, lmdb, ours / sqlite,
                ours / lmdb);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--records" && i + 1 < argc)
      config.records = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--small" && i + 1 < argc)
      config.small = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--durable")
      config.durable = true;
    else if (arg == "--sqlite-cache-mb" && i + 1 < argc)
      config.sqliteCacheMb = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else {
      std::fprintf(stderr, "usage: %s [--records N] [--small S] [--durable] [--sqlite-cache-mb M]\n",
                   argv[0]);
      return 2;
    }
  }
  if (config.records < 10 || config.small > config.records) {
    std::fprintf(stderr,
                 "bench_storage: need at least 10 records and no more small transactions than records\n");
    return 2;
  }
  // The switch is read once, at the first flush.
  if (config.durable) setenv("KoFLUSH_BUFFER", "1", 1);
  std::string base = std::filesystem::temp_directory_path().string() + "/kolu-bench-XXXXXX";
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) die("mkdtemp", 0);
  std::string folder = name.data();
  run(config, folder);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
