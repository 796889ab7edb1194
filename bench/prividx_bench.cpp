// Private index changes against plain index inserts and SQLite, at the same durability: N random
// 8-byte keys (14-byte values) inserted in one transaction whose commit is synchronised to disk.
//   plain:   IdxFile inserts between Begin and Commit of the storage transaction (redo log on);
//   private: a client's inserts inside an application transaction, then CommitToLevel(0),
//            which writes them into the file in one storage transaction (redo log on);
//   sqlite:  a WITHOUT ROWID table keyed by the same bytes, WAL, synchronous=FULL, one
//            prepared statement, one transaction.
// The node cache and SQLite's page cache get the same budget. Rounds run the three in turn;
// the medians are printed. A second table does the same on a tree (table) that already holds
// N committed keys, so that every private insert also checks the stored pairs.
//
// Usage: bench_prividx [N] [folder] [rounds]    N defaults to 100000.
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
#include "index/idxprivate.h"
#include "tx/kotxmgr.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr uint8_t kKeySize = 8;
constexpr uint8_t kValueSize = 14;
constexpr int16_t kCacheNodes = 4000;          // nodes of 498 bytes: about 2 MB
constexpr int kSqliteCacheKib = 4000 * 498 / 1024;
constexpr KoTxClientKey kClient{1, 1};

int cmpBytes(uint8_t, uint32_t la, const void* a, uint32_t lb, const void* b, uint32_t, int& status) {
  status = 0;
  int r = std::memcmp(a, b, std::min(la, lb));
  if (r) return r;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void fail(const char* what, int rc) {
  std::fprintf(stderr, "%s failed: %d\n", what, rc);
  std::exit(1);
}

std::vector<std::string> makeKeys(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = rng();
    std::string k(kKeySize, '\0');
    for (int b = 0; b < kKeySize; ++b) k[b] = char(x >> (56 - 8 * b));
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct Timing {
  double rate = 0;            // inserts per second, commit included
  double commitShare = 0;     // part of the time spent in the commit
};

// Runs the inserts on a fresh index file; private selects the transaction-private path.
Timing runIndex(const std::vector<std::string>& keys, const std::vector<std::string>& stored,
               const std::string& folder, bool isPrivate) {
  std::string path = folder + "/bench.idx";
  std::remove(path.c_str());
  KoLocalTransactionMgr tx;
  tx.SetLogPath(folder.c_str());
  tx.SetRecoveryFile(1);
  KoTxIndexFile file(&tx);
  int rc = file.Create(path.c_str(), 512, 10, 1000, 512, 1, kWriteExclusive, nullptr, &tx);
  if (rc < 0) fail("Create", rc);
  file.AddParticipant(nullptr);
  IdxKeySeg seg;
  seg.cmp = cmpBytes;
  seg.type = 16;
  seg.length = kKeySize;
  int16_t tree = -1;
  if ((rc = file.CreateTree("bench", 498, 498, 0, kValueSize, 1, &seg, &tree, kCacheNodes)) < 0)
    fail("CreateTree", rc);
  KoTxIndexCursor* c = nullptr;
  file.NewCursor(kClient, &c, tree);
  uint8_t value[kValueSize] = {1, 2, 3};
  if (!stored.empty()) {
    tx.Begin(0);
    for (const std::string& k : stored)
      if ((rc = file.Insert(tree, c, kKeySize, bytes(k), kValueSize, value)) < 0) fail("Insert", rc);
    if ((rc = tx.Commit(0)) != 0) fail("Commit", rc);
  }
  auto start = Clock::now();
  if (isPrivate) {
    file.EnterLevel(kClient, 1);
  } else {
    tx.Begin(0);
  }
  for (const std::string& k : keys)
    if ((rc = file.Insert(tree, c, kKeySize, bytes(k), kValueSize, value)) < 0) fail("Insert", rc);
  auto commitStart = Clock::now();
  rc = isPrivate ? file.CommitToLevel(kClient, 0) : tx.Commit(0);
  if (rc != 0) fail("Commit", rc);
  double commit = seconds(commitStart);
  double s = seconds(start);
  if (file.file().GetNumKeys(tree) != keys.size() + stored.size()) fail("count", int(file.file().GetNumKeys(tree)));
  file.FreeCursor(&c);
  file.Close();
  std::remove(path.c_str());
  return Timing{keys.size() / s, commit / s};
}

double runSqlite(const std::vector<std::string>& keys, const std::vector<std::string>& stored,
                 const std::string& folder) {
  std::string path = folder + "/bench.sqlite";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("sqlite open", 0);
  std::string setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-" +
                      std::to_string(kSqliteCacheKib) + "; CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail("sqlite setup", 0);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
  uint8_t value[kValueSize] = {1, 2, 3};
  if (!stored.empty()) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const std::string& k : stored) {
      sqlite3_bind_blob(ins, 1, k.data(), int(k.size()), SQLITE_STATIC);
      sqlite3_bind_blob(ins, 2, value, kValueSize, SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) fail("sqlite insert", 0);
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const std::string& k : keys) {
    sqlite3_bind_blob(ins, 1, k.data(), int(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, value, kValueSize, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) fail("sqlite insert", 0);
    sqlite3_reset(ins);
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("sqlite commit", 0);
  double s = seconds(start);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  return keys.size() / s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compare(const char* title, const std::vector<std::string>& keys, const std::vector<std::string>& stored,
             const std::string& folder, int rounds) {
  std::vector<double> plain, priv, sq, plainCommit, privCommit;
  for (int r = 0; r < rounds; ++r) {
    Timing t = runIndex(keys, stored, folder, false);
    plain.push_back(t.rate), plainCommit.push_back(t.commitShare);
    t = runIndex(keys, stored, folder, true);
    priv.push_back(t.rate), privCommit.push_back(t.commitShare);
    sq.push_back(runSqlite(keys, stored, folder));
  }
  double p = median(plain), q = median(priv), s = median(sq);
  std::printf("%s: %zu keys, one durable transaction, medians of %d rounds (inserts per second)\n", title,
              keys.size(), rounds);
  std::printf("  plain index inserts      %12.0f   commit %2.0f%% of the time\n", p, 100 * median(plainCommit));
  std::printf("  private + CommitToLevel  %12.0f   commit %2.0f%% of the time; %.2fx of plain (target >= %.2fx)\n", q,
              100 * median(privCommit), q / p, 1 / 1.3);
  std::printf("  sqlite WAL, FULL         %12.0f   private is %.2fx of sqlite (target >= 1.0x)\n", s, q / s);
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  std::string folder = argc > 2 ? argv[2] : ".";
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<std::string> all = makeKeys(2 * n, 12345);
  std::vector<std::string> keys(all.begin(), all.begin() + std::ptrdiff_t(all.size() / 2));
  std::vector<std::string> stored(all.begin() + std::ptrdiff_t(all.size() / 2), all.end());
  compare("empty tree", keys, {}, folder, rounds);
  compare("tree holding as many keys", keys, stored, folder, rounds);
  return 0;
}
