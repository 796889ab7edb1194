// The block layer side by side with SQLite (a rowid table) and LMDB, at one durability setting
// for all three:
//   default      no fsync anywhere: our flushes are off (KoFLUSH_BUFFER=0), SQLite runs with
//                synchronous=OFF, LMDB with MDB_NOSYNC;
//   --durable    every commit reaches stable storage: KoFLUSH_BUFFER=1, SQLite synchronous=FULL,
//                LMDB's synced commits.
// Peers are set up as a competent user would: SQLite in WAL mode with memory-mapped reads and
// prepared statements, LMDB appending its ascending keys; reads run in batches inside one read
// transaction. Payloads are made before each timed stretch and checked after it.
// Work, per record count: insert N records of 100 bytes in one transaction, read them back by
// block id / rowid / key in random order, rewrite 10% of them with 300-byte payloads in one
// transaction, and commit S small transactions (one 100-byte rewrite each) with our redo log on,
// from a checkpointed, synced state. Figures are medians of interleaved rounds; after them, file
// bytes per record, our redo log's size after the bulk commit and the peak memory our bulk
// transaction added.
// Options: --records N[,N...] (default 100000,1000000; add 10000000 for the large run),
// --small S (default 10000), --rounds R (default 3), --durable, --sqlite-cache-mb M (SQLite's page
// cache; default its own 2 MB, as our block layer caches no pages), --folder F, --only ENGINE (one
// engine alone, for profiles), --writes-only (no read or rewrite phase, for profiles of the commits).
#include <lmdb.h>
#include <sqlite3.h>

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

#include "block/blkfile.h"
#include "lmdbpeer.h"
#include "peerrun.h"
#include "sqlitepeer.h"
#include "tx/kotxmgr.h"
#include "tx/kotxpart.h"

namespace {

using peer::die;
using peer::Stopwatch;

constexpr uint32_t kRecordSize = 100;
constexpr uint32_t kRewriteSize = 300;
constexpr uint32_t kGranule = 128;     // a 100-byte record and its 14-byte header in one granule
constexpr uint16_t kGrowth512 = 2048;  // the file grows in 1 MB steps
constexpr size_t kLmdbMapSize = size_t(64) << 30;
constexpr int64_t kSqliteMmap = int64_t(64) << 30;
constexpr uint32_t kChunk = 65536;  // records made per untimed stretch
constexpr uint32_t kReadBatch = 1000;
constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;

struct Config {
  std::vector<uint32_t> records = {100000, 1000000};
  uint32_t small = 10000;
  int rounds = 3;
  bool durable = false;
  uint32_t sqliteCacheMb = 0;  // 0: SQLite's default
  std::string folder;
  std::string only;         // one engine's name: run only it (for profiles)
  bool writesOnly = false;  // skip the read and rewrite phases (for profiles of the commits)
};

// The payload of record i in generation gen: bytes that do not compress, known to every engine.
void payloadOf(uint32_t i, uint32_t gen, uint32_t size, uint8_t* out) {
  uint64_t x = (uint64_t(i) << 32 | gen) * 0x9E3779B97F4A7C15ull + 1;
  for (uint32_t k = 0; k < size; ++k) {
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    out[k] = static_cast<uint8_t>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
}

void checkBytes(const uint8_t* got, uint32_t gotSize, uint32_t i, uint32_t gen, uint32_t size) {
  uint8_t want[kRewriteSize];
  payloadOf(i, gen, size, want);
  if (gotSize != size || std::memcmp(got, want, size) != 0) die("read back", i);
}

// One engine. Records are numbered 0..N-1 in insertion order; batches hold count payloads of
// size bytes back to back.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void insert(uint32_t first, uint32_t count, const uint8_t* payloads) = 0;
  virtual void put(const uint32_t* which, uint32_t count, uint32_t size, const uint8_t* payloads) = 0;
  // Reads count records into out (kRewriteSize bytes apart), their sizes into sizes.
  virtual void read(const uint32_t* which, uint32_t count, uint8_t* out, uint32_t* sizes) = 0;
  // Outside the timed stretches: everything so far checkpointed and on disk.
  virtual void settle() { peer::syncAll(); }
  // Bytes the records take on disk.
  virtual uint64_t fileBytes() = 0;
};

class Ours : public Engine {
 public:
  explicit Ours(const std::string& folder) : folder_(folder) {
    tx_.SetLogPath(folder.c_str());
    tx_.SetRecoveryFile(1);
    path_ = folder + "/data.blk";
    int rc = blkcreate(&file_, path_.c_str(), kGranule, blk::kOrderLittle, 4, kGrowth512, kWriteExclusive, 0,
                       &tx_);
    if (rc < 0) die("blkcreate", rc);
    blkaddtx(file_, nullptr);
  }
  ~Ours() override {
    blkclose(&file_);
    std::remove(path_.c_str());
    std::remove(logPath().c_str());
  }
  void begin() override {
    if (tx_.Begin(0) != 1) die("Begin", 0);
  }
  void commit() override {
    if (int rc = tx_.Commit(0); rc != 0) die("Commit", rc);
  }
  void insert(uint32_t first, uint32_t count, const uint8_t* payloads) override {
    if (ids_.size() < first + count) ids_.resize(first + count);
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t id = 0;
      if (int rc = blknew(file_, &id, payloads + size_t(k) * kRecordSize, kRecordSize); rc < 0)
        die("blknew", rc);
      ids_[first + k] = id;
    }
  }
  void put(const uint32_t* which, uint32_t count, uint32_t size, const uint8_t* payloads) override {
    for (uint32_t k = 0; k < count; ++k)
      if (int rc = blkput(file_, ids_[which[k]], payloads + size_t(k) * size, size); rc < 0)
        die("blkput", rc);
  }
  void read(const uint32_t* which, uint32_t count, uint8_t* out, uint32_t* sizes) override {
    for (uint32_t k = 0; k < count; ++k)
      if (int rc = blkget(file_, ids_[which[k]], kRewriteSize, out + size_t(k) * kRewriteSize, &sizes[k]);
          rc < 0)
        die("blkget", rc);
  }
  uint64_t fileBytes() override { return peer::fileBytes(path_); }
  std::string logPath() const { return folder_ + "/recovery.log"; }

 private:
  std::string folder_, path_;
  KoLocalTransactionMgr tx_;
  BlkFile* file_ = nullptr;
  std::vector<uint32_t> ids_;
};

class Sqlite : public Engine {
 public:
  Sqlite(const std::string& folder, bool durable, uint32_t cacheMb) {
    path_ = folder + "/peer.sqlite";
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) die("sqlite3_open", 0);
    exec("PRAGMA journal_mode=WAL");
    exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    exec(("PRAGMA mmap_size=" + std::to_string(kSqliteMmap)).c_str());
    if (cacheMb) exec(("PRAGMA cache_size=-" + std::to_string(cacheMb * 1024)).c_str());
    exec("CREATE TABLE records(id INTEGER PRIMARY KEY, v BLOB NOT NULL)");
    insert_ = prepare("INSERT INTO records(id, v) VALUES(?, ?)");
    select_ = prepare("SELECT v FROM records WHERE id = ?");
    update_ = prepare("UPDATE records SET v = ? WHERE id = ?");
  }
  ~Sqlite() override {
    for (sqlite3_stmt* s : {insert_, select_, update_}) sqlite3_finalize(s);
    sqlite3_close(db_);
    for (const char* tail : {"", "-wal", "-shm"}) std::remove((path_ + tail).c_str());
  }
  void begin() override { exec("BEGIN"); }
  void commit() override { exec("COMMIT"); }
  void insert(uint32_t first, uint32_t count, const uint8_t* payloads) override {
    for (uint32_t k = 0; k < count; ++k) {
      sqlite3_bind_int64(insert_, 1, int64_t(first) + k + 1);
      sqlite3_bind_blob(insert_, 2, payloads + size_t(k) * kRecordSize, kRecordSize, SQLITE_STATIC);
      step(insert_, SQLITE_DONE);
    }
  }
  void put(const uint32_t* which, uint32_t count, uint32_t size, const uint8_t* payloads) override {
    for (uint32_t k = 0; k < count; ++k) {
      sqlite3_bind_blob(update_, 1, payloads + size_t(k) * size, int(size), SQLITE_STATIC);
      sqlite3_bind_int64(update_, 2, int64_t(which[k]) + 1);
      step(update_, SQLITE_DONE);
    }
  }
  void read(const uint32_t* which, uint32_t count, uint8_t* out, uint32_t* sizes) override {
    exec("BEGIN");
    for (uint32_t k = 0; k < count; ++k) {
      sqlite3_bind_int64(select_, 1, int64_t(which[k]) + 1);
      if (sqlite3_step(select_) != SQLITE_ROW) die("sqlite select", which[k]);
      sizes[k] = uint32_t(sqlite3_column_bytes(select_, 0));
      std::memcpy(out + size_t(k) * kRewriteSize, sqlite3_column_blob(select_, 0),
                  std::min(sizes[k], kRewriteSize));
      sqlite3_reset(select_);
    }
    exec("COMMIT");
  }
  void settle() override {
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    peer::syncAll();
  }
  uint64_t fileBytes() override { return peer::fileBytes(path_); }

 private:
  void exec(const char* sql) { sqlitepeer::exec(db_, sql); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) die("sqlite3_prepare_v2", 0);
    return s;
  }
  void step(sqlite3_stmt* s, int want) {
    if (int rc = sqlite3_step(s); rc != want) die("sqlite3_step", rc);
    sqlite3_reset(s);
  }
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *select_ = nullptr, *update_ = nullptr;
};

class Lmdb : public Engine {
 public:
  Lmdb(const std::string& folder, bool durable) {
    path_ = folder + "/peer.lmdb";
    check(mdb_env_create(&env_), "mdb_env_create");
    check(mdb_env_set_mapsize(env_, kLmdbMapSize), "mdb_env_set_mapsize");
    check(mdb_env_open(env_, path_.c_str(), MDB_NOSUBDIR | (durable ? 0 : MDB_NOSYNC), 0644), "mdb_env_open");
    MDB_txn* txn = start(0);
    check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi_), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~Lmdb() override {
    mdb_env_close(env_);
    std::remove(path_.c_str());
    std::remove((path_ + "-lock").c_str());
  }
  void begin() override { txn_ = start(0); }
  void commit() override {
    check(mdb_txn_commit(txn_), "mdb_txn_commit");
    txn_ = nullptr;
  }
  void insert(uint32_t first, uint32_t count, const uint8_t* payloads) override {
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t i = first + k;
      MDB_val key{sizeof i, &i}, value{kRecordSize, const_cast<uint8_t*>(payloads + size_t(k) * kRecordSize)};
      check(mdb_put(txn_, dbi_, &key, &value, MDB_APPEND), "mdb_put");
    }
  }
  void put(const uint32_t* which, uint32_t count, uint32_t size, const uint8_t* payloads) override {
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t i = which[k];
      MDB_val key{sizeof i, &i}, value{size, const_cast<uint8_t*>(payloads + size_t(k) * size)};
      check(mdb_put(txn_, dbi_, &key, &value, 0), "mdb_put");
    }
  }
  void read(const uint32_t* which, uint32_t count, uint8_t* out, uint32_t* sizes) override {
    MDB_txn* txn = start(MDB_RDONLY);
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t i = which[k];
      MDB_val key{sizeof i, &i}, value;
      check(mdb_get(txn, dbi_, &key, &value), "mdb_get");
      sizes[k] = uint32_t(value.mv_size);
      std::memcpy(out + size_t(k) * kRewriteSize, value.mv_data, std::min(sizes[k], kRewriteSize));
    }
    mdb_txn_abort(txn);
  }
  void settle() override {
    check(mdb_env_sync(env_, 1), "mdb_env_sync");
    peer::syncAll();
  }
  uint64_t fileBytes() override { return lmdbpeer::usedBytes(env_); }

 private:
  static void check(int rc, const char* what) { lmdbpeer::check(rc, what); }
  MDB_txn* start(unsigned flags) { return lmdbpeer::begin(env_, flags); }
  std::string path_;
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
};

constexpr int kPhases = 4;
const char* const kPhaseNames[kPhases] = {"insert 100 B, one transaction", "random read by id",
                                          "rewrite 10% to 300 B, one transaction",
                                          "small transactions (redo log on)"};
constexpr int kEngines = 3;
const char* const kEngineNames[kEngines] = {"ours", "sqlite", "lmdb"};

struct Work {
  uint32_t records = 0;
  std::vector<uint32_t> order;      // every record once, random order
  std::vector<uint32_t> rewritten;  // the first tenth of order
  std::vector<uint32_t> small;      // records of the small transactions (outside rewritten)
};

struct Extras {
  uint64_t fileBytes = 0, logBytes = 0, logAfterSmall = 0, peakBytes = 0;
};

// Writes count records' payloads (ids taken from which, or first.. when which is null).
void makePayloads(const uint32_t* which, uint32_t first, uint32_t count, uint32_t gen, uint32_t size,
                  std::vector<uint8_t>& out) {
  out.resize(size_t(count) * size);
  for (uint32_t k = 0; k < count; ++k)
    payloadOf(which ? which[k] : first + k, gen, size, out.data() + size_t(k) * size);
}

void runOnce(Engine& e, const Work& w, bool writesOnly, Ours* ours, double* seconds, Extras* extras) {
  Stopwatch t[kPhases];
  std::vector<uint8_t> payloads;
  uint64_t before = 0;
  if (ours) {
    before = peer::residentMemory();
    peer::resetPeakMemory();
  }
  e.begin();
  for (uint32_t first = 0; first < w.records; first += kChunk) {
    uint32_t count = std::min(kChunk, w.records - first);
    makePayloads(nullptr, first, count, 0, kRecordSize, payloads);
    t[0].start();
    e.insert(first, count, payloads.data());
    t[0].stop();
  }
  t[0].start();
  e.commit();
  t[0].stop();
  if (ours) {
    uint64_t peak = peer::peakMemory();
    extras->peakBytes = peak > before ? peak - before : 0;
    extras->logBytes = peer::fileBytes(ours->logPath());
  }
  e.settle();
  extras->fileBytes = e.fileBytes();

  std::vector<uint8_t> out(size_t(kReadBatch) * kRewriteSize);
  std::vector<uint32_t> sizes(kReadBatch);
  for (uint32_t first = 0; first < (writesOnly ? 0 : w.records); first += kReadBatch) {
    uint32_t count = std::min(kReadBatch, w.records - first);
    t[1].start();
    e.read(w.order.data() + first, count, out.data(), sizes.data());
    t[1].stop();
    for (uint32_t k = 0; k < count; ++k)
      checkBytes(out.data() + size_t(k) * kRewriteSize, sizes[k], w.order[first + k], 0, kRecordSize);
  }

  e.begin();
  for (uint32_t first = 0; first < (writesOnly ? 0 : w.rewritten.size()); first += kChunk) {
    uint32_t count = std::min<uint32_t>(kChunk, uint32_t(w.rewritten.size()) - first);
    makePayloads(w.rewritten.data() + first, 0, count, 1, kRewriteSize, payloads);
    t[2].start();
    e.put(w.rewritten.data() + first, count, kRewriteSize, payloads.data());
    t[2].stop();
  }
  t[2].start();
  e.commit();
  t[2].stop();

  // Small commits from a checkpointed, synced state; record k gets generation 2 + k.
  e.settle();
  payloads.resize(size_t(w.small.size()) * kRecordSize);
  for (size_t k = 0; k < w.small.size(); ++k)
    payloadOf(w.small[k], uint32_t(2 + k), kRecordSize, payloads.data() + k * kRecordSize);
  t[3].start();
  for (size_t k = 0; k < w.small.size(); ++k) {
    e.begin();
    e.put(&w.small[k], 1, kRecordSize, payloads.data() + k * kRecordSize);
    e.commit();
  }
  t[3].stop();
  if (ours) extras->logAfterSmall = peer::fileBytes(ours->logPath());

  // The rewritten records read back with their new payloads, the small commits' records with
  // their last.
  for (size_t first = 0; first < (writesOnly ? 0 : std::min<size_t>(w.rewritten.size(), 10 * kReadBatch));
       first += kReadBatch) {
    uint32_t count = uint32_t(std::min<size_t>(kReadBatch, w.rewritten.size() - first));
    e.read(w.rewritten.data() + first, count, out.data(), sizes.data());
    for (uint32_t k = 0; k < count; ++k)
      checkBytes(out.data() + size_t(k) * kRewriteSize, sizes[k], w.rewritten[first + k], 1, kRewriteSize);
  }
  std::vector<uint32_t> lastGen(w.records, 0);
  for (size_t k = 0; k < w.small.size(); ++k) lastGen[w.small[k]] = uint32_t(2 + k);
  for (size_t k = 0; k < w.small.size(); ++k) {
    e.read(&w.small[k], 1, out.data(), sizes.data());
    checkBytes(out.data(), sizes[0], w.small[k], lastGen[w.small[k]], kRecordSize);
  }
  for (int p = 0; p < kPhases; ++p) seconds[p] = t[p].seconds();
}

void runRecords(const Config& config, uint32_t records, const std::string& folder) {
  Work w;
  w.records = records;
  std::mt19937 random(42);
  w.order.resize(records);
  std::iota(w.order.begin(), w.order.end(), 0u);
  std::shuffle(w.order.begin(), w.order.end(), random);
  w.rewritten.assign(w.order.begin(), w.order.begin() + records / 10);
  uint32_t small = std::min(config.small, records - records / 10);
  for (uint32_t k = 0; k < small; ++k)
    w.small.push_back(w.order[records / 10 + random() % (records - records / 10)]);

  std::vector<double> seconds[kEngines][kPhases];
  Extras extras[kEngines];
  for (int r = 0; r < config.rounds; ++r)
    for (int k = 0; k < kEngines; ++k) {
      int e = (k + r) % kEngines;  // each round starts with another engine
      if (!config.only.empty() && config.only != kEngineNames[e]) continue;
      std::unique_ptr<Engine> engine;
      Ours* ours = nullptr;
      if (e == 0) engine.reset(ours = new Ours(folder));
      if (e == 1) engine = std::make_unique<Sqlite>(folder, config.durable, config.sqliteCacheMb);
      if (e == 2) engine = std::make_unique<Lmdb>(folder, config.durable);
      double s[kPhases];
      Extras x;
      runOnce(*engine, w, config.writesOnly, ours, s, &x);
      for (int p = 0; p < kPhases; ++p) seconds[e][p].push_back(s[p]);
      extras[e].fileBytes = x.fileBytes;
      extras[e].logBytes = std::max(extras[e].logBytes, x.logBytes);
      extras[e].logAfterSmall = x.logAfterSmall;
      extras[e].peakBytes = std::max(extras[e].peakBytes, x.peakBytes);
    }

  std::printf("records %u x %u B, %zu small transactions, median of %d rounds\n", records, kRecordSize,
              w.small.size(), config.rounds);
  std::printf("  %-40s %12s %12s %12s %9s %9s %10s\n", "operation (ops/s)", "ours", "sqlite", "lmdb",
              "/sqlite", "/lmdb", "ours us/op");
  double ops[kPhases] = {double(records), double(records), double(w.rewritten.size()),
                         double(w.small.size())};
  for (int p = 0; p < kPhases; ++p) {
    double rate[kEngines];
    for (int e = 0; e < kEngines; ++e)
      rate[e] = seconds[e][p].empty() ? 0 : ops[p] / peer::median(seconds[e][p]);
    std::printf("  %-40s %12.0f %12.0f %12.0f %8.2fx %8.2fx %10.2f\n", kPhaseNames[p], rate[0], rate[1],
                rate[2], rate[0] / rate[1], rate[0] / rate[2], 1e6 / rate[0]);
  }
  std::printf("  file bytes per record after the bulk insert: ours %.1f, sqlite %.1f, lmdb %.1f\n",
              double(extras[0].fileBytes) / records, double(extras[1].fileBytes) / records,
              double(extras[2].fileBytes) / records);
  std::printf(
      "  our redo log after the bulk commit: %llu bytes (after the small commits: %llu); peak memory the "
      "bulk "
      "transaction added: %.1f MB\n",
      static_cast<unsigned long long>(extras[0].logBytes),
      static_cast<unsigned long long>(extras[0].logAfterSmall), double(extras[0].peakBytes) / 1e6);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--records" && i + 1 < argc)
      config.records = peer::parseList(argv[++i]);
    else if (arg == "--small" && i + 1 < argc)
      config.small = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--rounds" && i + 1 < argc)
      config.rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--durable")
      config.durable = true;
    else if (arg == "--sqlite-cache-mb" && i + 1 < argc)
      config.sqliteCacheMb = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--folder" && i + 1 < argc)
      config.folder = argv[++i];
    else if (arg == "--only" && i + 1 < argc)
      config.only = argv[++i];
    else if (arg == "--writes-only")
      config.writesOnly = true;
    else {
      std::fprintf(
          stderr,
          "usage: %s [--records N[,N...]] [--small S] [--rounds R] [--durable] [--sqlite-cache-mb M] "
          "[--folder F] [--only ours|sqlite|lmdb] [--writes-only]\n",
          argv[0]);
      return 2;
    }
  }
  for (uint32_t n : config.records)
    if (n < 10) die("at least 10 records", n);
  // The switch is read once, at the first flush.
  setenv("KoFLUSH_BUFFER", config.durable ? "1" : "0", 1);
  std::string folder = peer::scratchFolder(config.folder);
  std::printf(
      "durability: %s; SQLite cache %s\n",
      config.durable ? "fsync at every commit (KoFLUSH_BUFFER=1, synchronous=FULL + WAL, LMDB synced)"
                     : "no fsync (flushes off, synchronous=OFF + WAL, MDB_NOSYNC)",
      config.sqliteCacheMb ? (std::to_string(config.sqliteCacheMb) + " MB").c_str() : "default (2 MB)");
  for (uint32_t n : config.records) runRecords(config, n, folder);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
