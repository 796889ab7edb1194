// The index engine side by side with SQLite (a WITHOUT ROWID table keyed by the same bytes) and
// LMDB, each set up as a competent user would: SQLite in WAL mode with a page cache as large as our
// node cache and memory-mapped reads, statements prepared once; LMDB with its own defaults. Every
// phase that changes data runs in one transaction committed to stable storage (our redo log with
// KoFLUSH_BUFFER, SQLite synchronous=FULL, LMDB's synced commit); reads run in batches inside one
// read transaction. Keys and values are made before the timed loops and checked after them.
// Phases: insert N keys in random order, look up N random present keys, scan all keys in order
// with a cursor, delete half. Keys: 8-byte integers (big-endian, so byte order is number order),
// 64- and 254-byte keys sharing a long prefix; values: 14 bytes. Figures are medians of
// interleaved rounds.
//
// Usage: bench_index [--keys N] [--rounds R] [--cache-mb M] [--node-size B] [--widths 8,64,254] [--folder F]
//   N defaults to 1000000 (wide keys use N/4), R to 3; M, the cache budget of our node cache and
//   of SQLite's page cache alike, to 64 MB; B, our node size, to 4082 (a 4 KB block, as SQLite's
//   page).
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/idxfile.h"
#include "lmdbpeer.h"
#include "peerrun.h"
#include "sqlitepeer.h"
#include "tx/kotxmgr.h"

namespace {

using peer::die;
using peer::Stopwatch;

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr int kValueSize = 14;
constexpr uint16_t kChainSize = 498;
constexpr size_t kReadBatch = 1000;  // reads per read transaction
constexpr size_t kLmdbMapSize = size_t(8) << 30;

int cmpBytes(uint8_t, uint32_t la, const void* a, uint32_t lb, const void* b, uint32_t, int& status) {
  status = 0;
  int r = std::memcmp(a, b, std::min(la, lb));
  if (r) return r;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

// The last 8 bytes of a key tell keys apart (wide keys share their prefix).
uint64_t tailOf(const uint8_t* key, size_t width) {
  uint64_t x;
  std::memcpy(&x, key + width - 8, 8);
  return x;
}

struct Workload {
  size_t width = 0;
  std::vector<std::string> keys;    // insertion order
  std::vector<std::string> values;  // value of keys[i]
  std::vector<size_t> lookups;      // indexes into keys
  std::vector<size_t> deletes;      // indexes into keys
  uint64_t scanSum = 0;             // sum of every key's tail, in any order
};

Workload makeWorkload(size_t n, size_t width, uint32_t seed) {
  std::mt19937_64 rng(seed);
  Workload w;
  w.width = width;
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string k(8, '\0');
    uint64_t x = rng();
    for (size_t b = 0; b < 8; ++b) k[b] = char(x >> (56 - 8 * b));
    if (width > 8) k = std::string(width - 8, 'p') + k;
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::shuffle(keys.begin(), keys.end(), rng);
  w.keys = std::move(keys);
  for (size_t i = 0; i < w.keys.size(); ++i) {
    std::string v(kValueSize, '\0');
    uint64_t x = i * 0x9E3779B97F4A7C15ull + 7;
    std::memcpy(v.data(), &x, 8);
    std::memcpy(v.data() + 8, &i, 6);
    w.values.push_back(v);
    w.scanSum += tailOf(reinterpret_cast<const uint8_t*>(w.keys[i].data()), width);
  }
  for (size_t i = 0; i < w.keys.size(); ++i) w.lookups.push_back(rng() % w.keys.size());
  for (size_t i = 0; i < w.keys.size(); i += 2) w.deletes.push_back(i);
  return w;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One engine's phases. Lookups write each value found into out (checked by the caller); the scan
// answers the number of keys seen and the sum of their tails.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void insert(const Workload& w, Stopwatch& t) = 0;
  virtual void lookup(const Workload& w, std::vector<uint8_t>& out, Stopwatch& t) = 0;
  virtual void scan(const Workload& w, size_t* rows, uint64_t* sum, Stopwatch& t) = 0;
  virtual void erase(const Workload& w, Stopwatch& t) = 0;
  virtual size_t count() = 0;
};

class Ours : public Engine {
 public:
  Ours(const std::string& folder, size_t width, uint16_t nodeSize, int16_t cache) : width_(width) {
    path_ = folder + "/bench.idx";
    tx_.SetLogPath(folder.c_str());
    tx_.SetRecoveryFile(1);
    int rc = file_.Create(path_.c_str(), 512, 10, 1000, 512, 1, kWriteExclusive, nullptr, &tx_);
    if (rc < 0) die("Create", rc);
    file_.AddParticipant(nullptr);
    IdxKeySeg seg;
    seg.cmp = cmpBytes;
    seg.type = 16;
    seg.length = static_cast<uint8_t>(width);
    if ((rc = file_.CreateTree("bench", nodeSize, kChainSize, 0, kValueSize, 1, &seg, &tree_, cache)) < 0)
      die("CreateTree", rc);
    file_.NewCursor(&c_, tree_);
  }
  ~Ours() override {
    file_.FreeCursor(&c_);
    file_.Close();
    std::remove(path_.c_str());
  }
  void insert(const Workload& w, Stopwatch& t) override {
    t.start();
    tx_.Begin(0);
    for (size_t i = 0; i < w.keys.size(); ++i) {
      int rc = file_.Insert(tree_, c_, uint8_t(width_), bytes(w.keys[i]), kValueSize, bytes(w.values[i]));
      if (rc < 0) die("Insert", rc);
    }
    if (int rc = tx_.Commit(0); rc != 0) die("Commit", rc);
    t.stop();
  }
  void lookup(const Workload& w, std::vector<uint8_t>& out, Stopwatch& t) override {
    t.start();
    uint8_t* at = out.data();
    for (size_t i : w.lookups) {
      if (int rc = file_.Seek(tree_, c_, uint8_t(width_), bytes(w.keys[i]), nullptr, at, 0); rc != 0)
        die("Seek", rc);
      at += kValueSize;
    }
    t.stop();
  }
  void scan(const Workload&, size_t* rows, uint64_t* sum, Stopwatch& t) override {
    uint8_t kb[255], vb[kValueSize], kl = 255, vl = kValueSize;
    size_t n = 0;
    uint64_t s = 0;
    t.start();
    int rc = file_.First(tree_, c_, &kl, kb, &vl, vb);
    while (rc == 0) {
      ++n;
      s += tailOf(kb, width_);
      int16_t step = 1;
      kl = 255, vl = kValueSize;
      rc = file_.Move(c_, 1, &step, &kl, kb, &vl, vb);
    }
    t.stop();
    if (rc != idx::kAfterLast) die("Move", rc);
    *rows = n, *sum = s;
  }
  void erase(const Workload& w, Stopwatch& t) override {
    uint8_t out[kValueSize];
    t.start();
    tx_.Begin(0);
    for (size_t i : w.deletes)
      if (int rc = file_.Seek(tree_, c_, uint8_t(width_), bytes(w.keys[i]), nullptr, out, 2); rc != 0)
        die("Delete", rc);
    if (int rc = tx_.Commit(0); rc != 0) die("Commit", rc);
    t.stop();
  }
  size_t count() override { return file_.GetNumKeys(tree_); }

 private:
  size_t width_;
  std::string path_;
  KoLocalTransactionMgr tx_;
  IdxFile file_;
  int16_t tree_ = -1;
  IdxCursor* c_ = nullptr;
};

class Sqlite : public Engine {
 public:
  Sqlite(const std::string& folder, uint64_t cacheBytes, int64_t mmapMb) {
    path_ = folder + "/bench.sqlite";
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) die("sqlite3_open", 0);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec(("PRAGMA cache_size=-" + std::to_string(std::max<uint64_t>(cacheBytes / 1024, 1))).c_str());
    exec(("PRAGMA mmap_size=" + std::to_string(mmapMb * 1048576)).c_str());
    exec("CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    ins_ = prepare("INSERT INTO t VALUES(?, ?)");
    get_ = prepare("SELECT v FROM t WHERE k = ?");
    scan_ = prepare("SELECT k, v FROM t ORDER BY k");
    del_ = prepare("DELETE FROM t WHERE k = ?");
    count_ = prepare("SELECT count(*) FROM t");
  }
  ~Sqlite() override {
    for (sqlite3_stmt* s : {ins_, get_, scan_, del_, count_}) sqlite3_finalize(s);
    sqlite3_close(db_);
    for (const char* tail : {"", "-wal", "-shm"}) std::remove((path_ + tail).c_str());
  }
  void insert(const Workload& w, Stopwatch& t) override {
    t.start();
    exec("BEGIN");
    for (size_t i = 0; i < w.keys.size(); ++i) {
      sqlite3_bind_blob(ins_, 1, w.keys[i].data(), int(w.keys[i].size()), SQLITE_STATIC);
      sqlite3_bind_blob(ins_, 2, w.values[i].data(), kValueSize, SQLITE_STATIC);
      step(ins_, SQLITE_DONE);
    }
    exec("COMMIT");
    t.stop();
    checkpoint();
  }
  void lookup(const Workload& w, std::vector<uint8_t>& out, Stopwatch& t) override {
    t.start();
    uint8_t* at = out.data();
    for (size_t b = 0; b < w.lookups.size(); b += kReadBatch) {
      exec("BEGIN");
      for (size_t j = b; j < std::min(w.lookups.size(), b + kReadBatch); ++j) {
        const std::string& k = w.keys[w.lookups[j]];
        sqlite3_bind_blob(get_, 1, k.data(), int(k.size()), SQLITE_STATIC);
        if (sqlite3_step(get_) != SQLITE_ROW) die("sqlite get", long(j));
        std::memcpy(at, sqlite3_column_blob(get_, 0), kValueSize);
        sqlite3_reset(get_);
        at += kValueSize;
      }
      exec("COMMIT");
    }
    t.stop();
  }
  void scan(const Workload& w, size_t* rows, uint64_t* sum, Stopwatch& t) override {
    size_t n = 0;
    uint64_t s = 0;
    uint8_t vb[kValueSize];
    t.start();
    exec("BEGIN");
    while (sqlite3_step(scan_) == SQLITE_ROW) {
      ++n;
      s += tailOf(static_cast<const uint8_t*>(sqlite3_column_blob(scan_, 0)), w.width);
      std::memcpy(vb, sqlite3_column_blob(scan_, 1), kValueSize);
    }
    sqlite3_reset(scan_);
    exec("COMMIT");
    t.stop();
    *rows = n, *sum = s;
  }
  void erase(const Workload& w, Stopwatch& t) override {
    t.start();
    exec("BEGIN");
    for (size_t i : w.deletes) {
      sqlite3_bind_blob(del_, 1, w.keys[i].data(), int(w.keys[i].size()), SQLITE_STATIC);
      step(del_, SQLITE_DONE);
      if (sqlite3_changes(db_) != 1) die("sqlite delete", long(i));
    }
    exec("COMMIT");
    t.stop();
    checkpoint();
  }
  size_t count() override {
    if (sqlite3_step(count_) != SQLITE_ROW) die("sqlite count", 0);
    size_t n = size_t(sqlite3_column_int64(count_, 0));
    sqlite3_reset(count_);
    return n;
  }

 private:
  // Outside the timed stretch: the next phase starts from a checkpointed, synced file.
  void checkpoint() {
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    peer::syncAll();
  }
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
  sqlite3_stmt *ins_ = nullptr, *get_ = nullptr, *scan_ = nullptr, *del_ = nullptr, *count_ = nullptr;
};

class Lmdb : public Engine {
 public:
  explicit Lmdb(const std::string& folder) {
    path_ = folder + "/bench.mdb";
    check(mdb_env_create(&env_), "mdb_env_create");
    check(mdb_env_set_mapsize(env_, kLmdbMapSize), "mdb_env_set_mapsize");
    check(mdb_env_open(env_, path_.c_str(), MDB_NOSUBDIR, 0644), "mdb_env_open");
    MDB_txn* txn = begin(0);
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~Lmdb() override {
    mdb_env_close(env_);
    std::remove(path_.c_str());
    std::remove((path_ + "-lock").c_str());
  }
  void insert(const Workload& w, Stopwatch& t) override {
    t.start();
    MDB_txn* txn = begin(0);
    for (size_t i = 0; i < w.keys.size(); ++i) {
      MDB_val key{w.keys[i].size(), const_cast<char*>(w.keys[i].data())};
      MDB_val val{kValueSize, const_cast<char*>(w.values[i].data())};
      check(mdb_put(txn, dbi_, &key, &val, MDB_NOOVERWRITE), "mdb_put");
    }
    check(mdb_txn_commit(txn), "mdb_txn_commit");
    t.stop();
  }
  void lookup(const Workload& w, std::vector<uint8_t>& out, Stopwatch& t) override {
    t.start();
    uint8_t* at = out.data();
    for (size_t b = 0; b < w.lookups.size(); b += kReadBatch) {
      MDB_txn* txn = begin(MDB_RDONLY);
      for (size_t j = b; j < std::min(w.lookups.size(), b + kReadBatch); ++j) {
        const std::string& k = w.keys[w.lookups[j]];
        MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
        check(mdb_get(txn, dbi_, &key, &val), "mdb_get");
        std::memcpy(at, val.mv_data, kValueSize);
        at += kValueSize;
      }
      mdb_txn_abort(txn);
    }
    t.stop();
  }
  void scan(const Workload& w, size_t* rows, uint64_t* sum, Stopwatch& t) override {
    size_t n = 0;
    uint64_t s = 0;
    uint8_t vb[kValueSize];
    t.start();
    MDB_txn* txn = begin(MDB_RDONLY);
    MDB_cursor* cur;
    check(mdb_cursor_open(txn, dbi_, &cur), "mdb_cursor_open");
    MDB_val key, val;
    for (int rc = mdb_cursor_get(cur, &key, &val, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
      ++n;
      s += tailOf(static_cast<const uint8_t*>(key.mv_data), w.width);
      std::memcpy(vb, val.mv_data, kValueSize);
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    t.stop();
    *rows = n, *sum = s;
  }
  void erase(const Workload& w, Stopwatch& t) override {
    t.start();
    MDB_txn* txn = begin(0);
    for (size_t i : w.deletes) {
      MDB_val k{w.keys[i].size(), const_cast<char*>(w.keys[i].data())};
      check(mdb_del(txn, dbi_, &k, nullptr), "mdb_del");
    }
    check(mdb_txn_commit(txn), "mdb_txn_commit");
    t.stop();
  }
  size_t count() override {
    MDB_txn* txn = begin(MDB_RDONLY);
    MDB_stat st;
    check(mdb_stat(txn, dbi_, &st), "mdb_stat");
    mdb_txn_abort(txn);
    return st.ms_entries;
  }

 private:
  static void check(int rc, const char* what) { lmdbpeer::check(rc, what); }
  MDB_txn* begin(unsigned flags) { return lmdbpeer::begin(env_, flags); }
  std::string path_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

constexpr int kPhases = 4;
const char* const kPhaseNames[kPhases] = {"insert", "lookup", "scan", "delete"};
constexpr int kEngines = 3;
const char* const kEngineNames[kEngines] = {"ours", "sqlite", "lmdb"};

// One fresh run of every phase; answers the seconds of each and checks what was read.
void runOnce(Engine& e, const Workload& w, double* seconds) {
  Stopwatch t[kPhases];
  e.insert(w, t[0]);
  peer::syncAll();
  std::vector<uint8_t> out(w.lookups.size() * kValueSize);
  e.lookup(w, out, t[1]);
  for (size_t j = 0; j < w.lookups.size(); ++j)
    if (std::memcmp(out.data() + j * kValueSize, w.values[w.lookups[j]].data(), kValueSize) != 0)
      die("lookup check", long(j));
  size_t rows = 0;
  uint64_t sum = 0;
  e.scan(w, &rows, &sum, t[2]);
  if (rows != w.keys.size() || sum != w.scanSum) die("scan check", long(rows));
  e.erase(w, t[3]);
  if (e.count() != w.keys.size() - w.deletes.size()) die("delete check", long(e.count()));
  for (int p = 0; p < kPhases; ++p) seconds[p] = t[p].seconds();
}

std::vector<size_t> parseList(const char* text) {
  std::vector<size_t> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    out.push_back(std::strtoul(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 1000000;
  int rounds = 3;
  uint32_t cacheMb = 64;
  uint16_t nodeSize = 4082;  // with its block header, a node fills 4 KB, as one of SQLite's pages
  std::vector<size_t> widths = {8, 64, 254};
  std::string base, only;  // only: run one engine (for profiles)
  int64_t sqliteMmapMb = 8192;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--keys" && i + 1 < argc)
      n = std::strtoul(argv[++i], nullptr, 10);
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--cache-mb" && i + 1 < argc)
      cacheMb = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--node-size" && i + 1 < argc)
      nodeSize = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--widths" && i + 1 < argc)
      widths = parseList(argv[++i]);
    else if (arg == "--folder" && i + 1 < argc)
      base = argv[++i];
    else if (arg == "--only" && i + 1 < argc)
      only = argv[++i];
    else if (arg == "--sqlite-mmap-mb" && i + 1 < argc)
      sqliteMmapMb = std::atoll(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: %s [--keys N] [--rounds R] [--cache-mb M] [--node-size B] [--widths 8,64,254] "
                   "[--folder F]\n"
                   "       [--sqlite-mmap-mb M] [--only ours|sqlite|lmdb]\n",
                   argv[0]);
      return 2;
    }
  }
  for (size_t width : widths)
    if (width < 8 || width > 254) die("key width 8..254", long(width));
  // Flushes are on by default; the switch is set anyway (it is read once, at the first flush) so
  // that an environment that turned them off cannot make this engine the only one not syncing.
  setenv("KoFLUSH_BUFFER", "1", 1);
  std::string folder = peer::scratchFolder(base);
  // The node cache counts nodes: as many as the budget holds (a node takes its whole block).
  uint32_t nodeBytes = (nodeSize + 14u + 511u) / 512u * 512u;
  int16_t cache = static_cast<int16_t>(std::min<uint64_t>(uint64_t(cacheMb) * 1048576 / nodeBytes, 32767));
  std::printf(
      "operations per second, median of %d interleaved rounds; cache budget %u MB (our %d nodes of %u "
      "bytes, SQLite's page cache the same bytes)\n",
      rounds, cacheMb, cache, nodeSize);
  for (size_t width : widths) {
    Workload w = makeWorkload(width == 8 ? n : n / 4, width, 42);
    uint64_t cacheBytes = uint64_t(cacheMb) * 1048576;
    std::vector<double> seconds[kEngines][kPhases];
    for (int r = 0; r < rounds; ++r)
      for (int k = 0; k < kEngines; ++k) {
        int e = (k + r) % kEngines;  // each round starts with another engine
        if (!only.empty() && only != kEngineNames[e]) continue;
        std::unique_ptr<Engine> engine;
        if (e == 0) engine = std::make_unique<Ours>(folder, width, nodeSize, cache);
        if (e == 1) engine = std::make_unique<Sqlite>(folder, cacheBytes, sqliteMmapMb);
        if (e == 2) engine = std::make_unique<Lmdb>(folder);
        double s[kPhases];
        runOnce(*engine, w, s);
        for (int p = 0; p < kPhases; ++p) seconds[e][p].push_back(s[p]);
      }
    std::printf("%zu-byte keys, %zu keys\n  %-8s %12s %12s %12s %10s %10s\n", width, w.keys.size(), "phase",
                kEngineNames[0], kEngineNames[1], kEngineNames[2], "/sqlite", "/lmdb");
    double ops[kPhases] = {double(w.keys.size()), double(w.lookups.size()), double(w.keys.size()),
                           double(w.deletes.size())};
    for (int p = 0; p < kPhases; ++p) {
      double rate[kEngines];
      for (int e = 0; e < kEngines; ++e)
        rate[e] = seconds[e][p].empty() ? 0 : ops[p] / peer::median(seconds[e][p]);
      std::printf("  %-8s %12.0f %12.0f %12.0f %9.2fx %9.2fx\n", kPhaseNames[p], rate[0], rate[1], rate[2],
                  rate[0] / rate[1], rate[0] / rate[2]);
    }
    std::fflush(stdout);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
