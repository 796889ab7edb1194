// Index engine against SQLite (a WITHOUT ROWID table keyed by the same bytes) and LMDB, at the
// same durability: every phase that changes data runs in one transaction with its commit
// synchronised to disk (our redo log, SQLite's rollback journal with synchronous=FULL, LMDB's
// default sync). Phases: insert N random keys, look up N random present keys, scan 10% of the
// keys with a cursor, delete half. Keys: 8-byte integers (big-endian, so byte order is number
// order), 64-byte and 254-byte binary keys. Values: 14 bytes (a persistent reference).
//
// Usage: bench_index [N] [folder]    N defaults to 1000000.
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "index/idxfile.h"
#include "tx/kotxmgr.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr int kValueSize = 14;

int cmpBytes(uint8_t, uint32_t la, const void* a, uint32_t lb, const void* b, uint32_t, int& status) {
  status = 0;
  int r = std::memcmp(a, b, std::min(la, lb));
  if (r) return r;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

struct Workload {
  std::vector<std::string> keys;  // insertion order
  std::vector<size_t> lookups;    // indexes into keys
  std::string scanFrom;           // the scan starts here
  size_t scanCount = 0;
  std::vector<size_t> deletes;
};

Workload makeWorkload(size_t n, size_t width, uint32_t seed) {
  std::mt19937_64 rng(seed);
  Workload w;
  w.keys.reserve(n);
  std::vector<std::string> sorted;
  for (size_t i = 0; i < n; ++i) {
    std::string k(width, '\0');
    uint64_t x = rng();
    for (size_t b = 0; b < width; ++b) {
      if (b % 8 == 0 && b) x = rng();
      k[b] = char(x >> (56 - 8 * (b % 8)));
    }
    // Wide keys share a long prefix, as index keys of strings do.
    if (width > 8) {
      std::string prefix(width - 8, 'p');
      k = prefix + k.substr(0, 8);
    }
    w.keys.push_back(k);
  }
  std::sort(w.keys.begin(), w.keys.end());
  w.keys.erase(std::unique(w.keys.begin(), w.keys.end()), w.keys.end());
  sorted = w.keys;
  std::shuffle(w.keys.begin(), w.keys.end(), rng);
  for (size_t i = 0; i < w.keys.size(); ++i) w.lookups.push_back(rng() % w.keys.size());
  w.scanFrom = sorted[sorted.size() / 3];
  w.scanCount = sorted.size() / 10;
  for (size_t i = 0; i < w.keys.size(); i += 2) w.deletes.push_back(i);
  return w;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Rates {
  double insert = 0, lookup = 0, scan = 0, erase = 0;
};

void fail(const char* what, int rc) {
  std::fprintf(stderr, "%s failed: %d\n", what, rc);
  std::exit(1);
}

Rates runOurs(const Workload& w, size_t width, const std::string& folder, int16_t cache) {
  std::string path = folder + "/bench.idx";
  std::remove(path.c_str());
  KoLocalTransactionMgr tx;
  tx.SetLogPath(folder.c_str());
  tx.SetRecoveryFile(1);
  IdxFile file;
  int rc = file.Create(path.c_str(), 512, 10, 1000, 512, 1, kWriteExclusive, nullptr, &tx);
  if (rc < 0) fail("Create", rc);
  file.AddParticipant(nullptr);
  IdxKeySeg seg;
  seg.cmp = cmpBytes;
  seg.type = 16;
  seg.length = static_cast<uint8_t>(width);
  int16_t tree = -1;
  // A 498-byte node holds a single 254-byte entry; wide keys take the next node size.
  uint16_t nodeSize = width > 200 ? 1010 : 498;
  if ((rc = file.CreateTree("bench", nodeSize, 498, 0, kValueSize, 1, &seg, &tree, cache)) < 0)
    fail("CreateTree", rc);
  IdxCursor* c = nullptr;
  file.NewCursor(&c, tree);
  uint8_t value[kValueSize] = {1, 2, 3};
  Rates r;
  auto start = Clock::now();
  tx.Begin(0);
  for (const std::string& k : w.keys)
    if ((rc = file.Insert(tree, c, uint8_t(width), reinterpret_cast<const uint8_t*>(k.data()), kValueSize,
                          value)) < 0)
      fail("Insert", rc);
  if ((rc = tx.Commit(0)) != 0) fail("Commit", rc);
  r.insert = w.keys.size() / seconds(start);

  start = Clock::now();
  uint8_t out[kValueSize];
  for (size_t i : w.lookups)
    if ((rc = file.Seek(tree, c, uint8_t(width), reinterpret_cast<const uint8_t*>(w.keys[i].data()), nullptr,
                        out, 0)) != 0)
      fail("Seek", rc);
  r.lookup = w.lookups.size() / seconds(start);

  start = Clock::now();
  file.Seek(tree, c, uint8_t(width), reinterpret_cast<const uint8_t*>(w.scanFrom.data()), nullptr, out, 0);
  uint8_t kb[255], kl, vl;
  for (size_t i = 1; i < w.scanCount; ++i) {
    int16_t n = 1;
    kl = 255, vl = kValueSize;
    if ((rc = file.Move(c, 1, &n, &kl, kb, &vl, out)) != 0) fail("Move", rc);
  }
  r.scan = w.scanCount / seconds(start);

  start = Clock::now();
  tx.Begin(0);
  for (size_t i : w.deletes)
    if ((rc = file.Seek(tree, c, uint8_t(width), reinterpret_cast<const uint8_t*>(w.keys[i].data()), nullptr,
                        out, 2)) != 0)
      fail("Delete", rc);
  if ((rc = tx.Commit(0)) != 0) fail("Commit", rc);
  r.erase = w.deletes.size() / seconds(start);
  if (file.GetNumKeys(tree) != w.keys.size() - w.deletes.size()) fail("count", int(file.GetNumKeys(tree)));
  file.FreeCursor(&c);
  file.Close();
  std::remove(path.c_str());
  return r;
}

Rates runSqlite(const Workload& w, const std::string& folder) {
  std::string path = folder + "/bench.sqlite";
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *ins, *get, *scan, *del;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &get, nullptr);
  sqlite3_prepare_v2(db, "SELECT k, v FROM t WHERE k >= ? ORDER BY k LIMIT ?", -1, &scan, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM t WHERE k = ?", -1, &del, nullptr);
  uint8_t value[kValueSize] = {1, 2, 3};
  Rates r;
  auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const std::string& k : w.keys) {
    sqlite3_bind_blob(ins, 1, k.data(), int(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, value, kValueSize, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) fail("sqlite insert", 0);
    sqlite3_reset(ins);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  r.insert = w.keys.size() / seconds(start);
  start = Clock::now();
  for (size_t i : w.lookups) {
    sqlite3_bind_blob(get, 1, w.keys[i].data(), int(w.keys[i].size()), SQLITE_STATIC);
    if (sqlite3_step(get) != SQLITE_ROW) fail("sqlite get", 0);
    sqlite3_reset(get);
  }
  r.lookup = w.lookups.size() / seconds(start);
  start = Clock::now();
  sqlite3_bind_blob(scan, 1, w.scanFrom.data(), int(w.scanFrom.size()), SQLITE_STATIC);
  sqlite3_bind_int64(scan, 2, int64_t(w.scanCount));
  size_t rows = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) ++rows;
  sqlite3_reset(scan);
  r.scan = rows / seconds(start);
  start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (size_t i : w.deletes) {
    sqlite3_bind_blob(del, 1, w.keys[i].data(), int(w.keys[i].size()), SQLITE_STATIC);
    if (sqlite3_step(del) != SQLITE_DONE) fail("sqlite delete", 0);
    sqlite3_reset(del);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  r.erase = w.deletes.size() / seconds(start);
  for (sqlite3_stmt* s : {ins, get, scan, del}) sqlite3_finalize(s);
  sqlite3_close(db);
  std::remove(path.c_str());
  return r;
}

Rates runLmdb(const Workload& w, const std::string& folder) {
  std::string path = folder + "/bench.mdb";
  std::remove(path.c_str());
  std::remove((path + "-lock").c_str());
  MDB_env* env;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, size_t(8) << 30);
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644) != 0) fail("mdb_env_open", 0);
  MDB_txn* txn;
  MDB_dbi dbi;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  uint8_t value[kValueSize] = {1, 2, 3};
  Rates r;
  auto start = Clock::now();
  for (const std::string& k : w.keys) {
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val{kValueSize, value};
    if (mdb_put(txn, dbi, &key, &val, MDB_NOOVERWRITE) != 0) fail("mdb_put", 0);
  }
  mdb_txn_commit(txn);
  r.insert = w.keys.size() / seconds(start);
  start = Clock::now();
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  for (size_t i : w.lookups) {
    MDB_val key{w.keys[i].size(), const_cast<char*>(w.keys[i].data())}, val;
    if (mdb_get(txn, dbi, &key, &val) != 0) fail("mdb_get", 0);
  }
  r.lookup = w.lookups.size() / seconds(start);
  start = Clock::now();
  MDB_cursor* cur;
  mdb_cursor_open(txn, dbi, &cur);
  MDB_val key{w.scanFrom.size(), const_cast<char*>(w.scanFrom.data())}, val;
  size_t rows = 0;
  for (int rc = mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE); rc == 0 && rows < w.scanCount;
       rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT))
    ++rows;
  mdb_cursor_close(cur);
  r.scan = rows / seconds(start);
  mdb_txn_abort(txn);
  start = Clock::now();
  mdb_txn_begin(env, nullptr, 0, &txn);
  for (size_t i : w.deletes) {
    MDB_val k{w.keys[i].size(), const_cast<char*>(w.keys[i].data())};
    if (mdb_del(txn, dbi, &k, nullptr) != 0) fail("mdb_del", 0);
  }
  mdb_txn_commit(txn);
  r.erase = w.deletes.size() / seconds(start);
  mdb_env_close(env);
  std::remove(path.c_str());
  std::remove((path + "-lock").c_str());
  return r;
}

void row(const char* name, const Rates& r, const Rates& ours) {
  std::printf("  %-22s %12.0f %12.0f %12.0f %12.0f", name, r.insert, r.lookup, r.scan, r.erase);
  if (&r != &ours)
    std::printf("   ours/peer %.2f %.2f %.2f %.2f", ours.insert / r.insert, ours.lookup / r.lookup,
                ours.scan / r.scan, ours.erase / r.erase);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Our flushes reach the disk only with this switch, read once at the first flush: set it
  // before anything is opened, so every peer commits to stable storage.
  setenv("KoFLUSH_BUFFER", "1", 1);
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  std::string folder = argc > 2 ? argv[2] : ".";
  for (size_t width : {size_t(8), size_t(64), size_t(254)}) {
    size_t count = width == 8 ? n : n / 4;  // wide keys: fewer, so a run stays short
    Workload w = makeWorkload(count, width, 42);
    std::printf("%zu-byte keys, %zu keys (operations per second: insert, lookup, scan, delete)\n", width,
                w.keys.size());
    Rates ours = runOurs(w, width, folder, 10);
    Rates big = runOurs(w, width, folder, 32000);
    Rates sq = runSqlite(w, folder);
    Rates lm = runLmdb(w, folder);
    row("index, cache 10", ours, ours);
    row("index, cache 32000", big, big);
    row("sqlite (vs cache 10)", sq, ours);
    row("sqlite (vs cache 32000)", sq, big);
    row("lmdb (vs cache 32000)", lm, big);
    std::fflush(stdout);
  }
  return 0;
}
