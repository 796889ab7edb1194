// Crash safety of private index changes: a child runs the transactions of two clients, each with
// nested levels (one inner level committed, one aborted), and commits them through the redo log;
// it is killed at random moments and ended at every write of one commit. After each end the
// parent reopens the folder and checks that exactly the committed transactions are in the trees.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "index/idxformat.h"
#include "index/idxprivate.h"
#include "kopf/clock.h"
#include "kopf/process.h"
#include "support/bytekeys.h"
#include "support/crashprogress.h"
#include "support/crashrounds.h"
#include "support/tmpdir.h"
#include "tx/kotxmgr.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr const char* kIndexName = "private.idx";
constexpr uint32_t kKeysPerTxn = 6;
constexpr uint32_t kLiveTxns = 20;        // a transaction deletes the keys of the one this far back
constexpr uint32_t kJunkBase = 1u << 30;  // keys of aborted levels, never committed
constexpr KoTxClientKey kClients[2] = {{1, 1}, {2, 1}};

uint32_t keyOf(uint32_t txn, uint32_t j) { return txn * kKeysPerTxn + j; }

// The data tree after the first n transactions: key -> transaction.
std::map<uint32_t, uint32_t> modelAfter(uint32_t n) {
  std::map<uint32_t, uint32_t> model;
  for (uint32_t t = n > kLiveTxns ? n - kLiveTxns + 1 : 1; t <= n; ++t)
    for (uint32_t j = 0; j < kKeysPerTxn; ++j) model[keyOf(t, j)] = t;
  return model;
}

struct Store {
  KoLocalTransactionMgr tx;
  KoTxIndexFile file{&tx};
  int16_t data = -1, meta = -1;
  KoTxIndexCursor* c[2] = {};

  int open(const std::string& folder) {
    if (KoLocalTransactionMgr::Recover(folder.c_str()) < -1) return -1;
    tx.SetLogPath(folder.c_str());
    tx.SetRecoveryFile(1);
    std::string path = folder + "/" + kIndexName;
    int16_t trees = 0;
    if (file.Open(path.c_str(), kWriteExclusive, &trees, nullptr, &tx) < 0) return -2;
    file.AddParticipant(nullptr);
    IdxKeySeg s = kolutest::byteSeg(8);
    uint16_t n = 1;
    if (file.OpenTree(-1, "data", &n, &s, &data, 10) < 0) return -3;
    if (file.OpenTree(-1, "meta", &n, &s, &meta, 10) < 0) return -4;
    for (int i = 0; i < 2; ++i)
      if (file.NewCursor(kClients[i], &c[i], -1) < 0) return -5;
    return 0;
  }
  void close() {
    for (auto& cursor : c) file.FreeCursor(&cursor);
    file.Close();
  }
  int insert(int client, int16_t tree, uint32_t k, uint32_t v) {
    Bytes key = kolutest::numberKey(k), value = kolutest::numberValue(v);
    return file.Insert(tree, c[client], 8, key.data(), 14, value.data());
  }
  int erase(int client, int16_t tree, uint32_t k, uint32_t v) {
    Bytes key = kolutest::numberKey(k), value = kolutest::numberValue(v);
    return file.Seek(tree, c[client], 8, key.data(), nullptr, value.data(), 2);
  }
  // The last transaction a client committed, from its meta key (0: none yet).
  uint32_t lastOf(int client) {
    Bytes key = kolutest::numberKey(uint32_t(client)), value(14);
    KoTxIndexCursor* cursor = c[client];
    if (file.Seek(meta, cursor, 8, key.data(), nullptr, value.data(), 0) != 0) return 0;
    return value[4] | uint32_t(value[5]) << 8 | uint32_t(value[6]) << 16 | uint32_t(value[7]) << 24;
  }
  // Transaction t of its client up to the point where only the outermost commit is left.
  int prepare(uint32_t t) {
    int client = int(t % 2 == 1 ? 0 : 1);
    KoTxClientKey who = kClients[client];
    if (file.EnterLevel(who, 1) < 0) return -1;
    for (uint32_t j = 0; j < kKeysPerTxn / 2; ++j)
      if (insert(client, data, keyOf(t, j), t) != 0) return -2;
    if (file.EnterLevel(who, 2) < 0) return -3;
    for (uint32_t j = kKeysPerTxn / 2; j < kKeysPerTxn; ++j)
      if (insert(client, data, keyOf(t, j), t) != 0) return -4;
    if (t > kLiveTxns)
      for (uint32_t j = 0; j < kKeysPerTxn; ++j)
        if (erase(client, data, keyOf(t - kLiveTxns, j), t - kLiveTxns) != 0) return -5;
    if (file.CommitToLevel(who, 1) != 0) return -6;
    if (file.EnterLevel(who, 2) < 0) return -7;
    if (insert(client, data, kJunkBase + t, t) != 0) return -8;
    if (erase(client, data, keyOf(t, 0), t) != 0) return -9;
    if (file.AbortToLevel(who, 1) != 0) return -10;
    uint32_t last = lastOf(client);
    if (last && erase(client, meta, uint32_t(client), last) != 0) return -11;
    return insert(client, meta, uint32_t(client), t) == 0 ? 0 : -12;
  }
  int commit(uint32_t t) { return file.CommitToLevel(kClients[t % 2 == 1 ? 0 : 1], 0); }
};

struct ChildArgs {
  std::string folder;
  uint32_t stopAfter;  // 0: run until killed
};

int childMain(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  Store store;
  if (store.open(a->folder) < 0) return 3;
  uint32_t done = std::max(store.lastOf(0), store.lastOf(1));
  // The two clients' transactions overlap: both are prepared before either commits.
  for (uint32_t t = done + 1; a->stopAfter == 0 || t <= a->stopAfter; t += 2) {
    bool pair = a->stopAfter == 0 || t + 1 <= a->stopAfter;
    if (store.prepare(t) != 0) return 4;
    if (pair && store.prepare(t + 1) != 0) return 5;
    if (store.commit(t) != 0) return 6;
    kolutest::appendProgress(a->folder, t);
    if (!pair) break;
    if (store.commit(t + 1) != 0) return 7;
    kolutest::appendProgress(a->folder, t + 1);
  }
  store.close();
  return 0;
}

void createFolder(const kolutest::TempDir& dir) {
  KoTxIndexFile file;
  std::string path = dir.file(kIndexName);
  ASSERT_EQ(file.Create(path.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, nullptr), 0);
  IdxKeySeg s = kolutest::byteSeg(8);
  int16_t n = -1;
  ASSERT_EQ(file.CreateTree("data", 498, 498, 0, 14, 1, &s, &n, 10), 0);
  ASSERT_EQ(file.CreateTree("meta", 498, 498, 0, 14, 1, &s, &n, 10), 0);
  ASSERT_EQ(file.Close(), 0);
}

// Reopens the folder and checks it holds exactly the first n transactions for an n in the
// range; answers n.
uint32_t verify(const std::string& folder, uint32_t lowest, uint32_t highest) {
  Store store;
  EXPECT_EQ(store.open(folder), 0);
  uint32_t a = store.lastOf(0), b = store.lastOf(1);
  uint32_t found = std::max(a, b);
  EXPECT_TRUE(found == 0 || (a > b ? a - b : b - a) == 1) << "clients' last commits " << a << " and " << b;
  EXPECT_GE(found, lowest);
  EXPECT_LE(found, highest);
  auto model = modelAfter(found);
  EXPECT_EQ(store.file.GetNumKeys(kClients[0], store.data), model.size());
  uint8_t kl = 8, vl = 14, key[8], value[14];
  int rc = store.file.First(store.data, store.c[0], &kl, key, &vl, value);
  for (auto& [k, t] : model) {
    EXPECT_EQ(rc, 0) << "key " << k << " missing after " << found;
    if (rc != 0) break;
    EXPECT_EQ(Bytes(key, key + 8), kolutest::numberKey(k));
    EXPECT_EQ(Bytes(value, value + 14), kolutest::numberValue(t));
    int16_t n = 1;
    rc = store.file.Move(store.c[0], 1, &n, &kl, key, &vl, value);
  }
  EXPECT_EQ(rc, idx::kAfterLast) << "pairs beyond the committed ones after " << found;
  store.close();
  return found;
}

TEST(PrivateIndexCrashTest, KilledAtRandomMomentsKeepsExactlyTheCommittedLevels) {
  kolutest::TempDir dir;
  createFolder(dir);
  std::mt19937 random(2468);
  uint32_t committed = 0;
  kolutest::KillWindow window(8);
  constexpr int kKills = 200;
  for (int kill = 0; kill < kKills; ++kill) {
    ChildArgs args{dir.path(), 0};
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(childMain, &args));
    kopf::sleepMillis(int32_t(window.millis(random)));
    int status = child.kill();
    ASSERT_TRUE(status == 128 + 9) << "child ended with " << status;
    // The child may have committed one transaction more than it managed to report.
    uint32_t reported = std::max(kolutest::lastProgress(dir.path()), committed);
    uint32_t before = committed;
    committed = verify(dir.path(), reported, reported + 1);
    window.after(committed != before);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(committed, kLiveTxns);
}

TEST(PrivateIndexCrashTest, EndingAtEveryWriteOfACommitKeepsItAllOrNothing) {
  constexpr uint32_t kBefore = 2 * kLiveTxns + 2;
  kolutest::TempDir base;
  createFolder(base);
  {
    ChildArgs setup{base.path(), kBefore};
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(childMain, &setup));
    ASSERT_EQ(child.wait(), 0);
  }
  int64_t n = 1;
  for (;; ++n) {
    kolutest::TempDir dir;
    kolutest::copyFiles(base, dir, {kIndexName, kolutest::kProgressName});
    ChildArgs args{dir.path(), kBefore + 1};
    int status = kolutest::runEndingAtWrite(childMain, &args, n);
    ASSERT_TRUE(status == 0 || status == 86) << "write " << n << ": child ended with " << status;
    verify(dir.path(), kBefore, kBefore + 1);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "crash at write " << n;
      break;
    }
    if (status == 0) break;  // the commit got through every write: all crash points are covered
    ASSERT_LT(n, 10000);
  }
  EXPECT_GT(n, 4);
  RecordProperty("crash_points", static_cast<int>(n));
}

}  // namespace
