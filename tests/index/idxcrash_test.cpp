// Crash safety of index files: a child process commits index transactions through the redo log
// and is killed at random moments; after each crash the parent recovers the folder and checks
// that the trees hold exactly what some prefix of the committed transactions left.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "base/envswitch.h"
#include "index/idxfile.h"
#include "kopf/clock.h"
#include "kopf/process.h"
#include "support/crashprogress.h"
#include "support/crashrounds.h"
#include "support/idxkeys.h"
#include "support/tmpdir.h"
#include "tx/kotxmgr.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr const char* kIndexName = "crash.idx";
constexpr uint32_t kKeysPerTxn = 6;
constexpr uint32_t kLiveTxns = 40;  // a transaction deletes the keys of the one this far back

void keyOf(uint32_t k, uint8_t* out) {
  uint32_t mixed = k * 2654435761u;
  for (int i = 0; i < 4; ++i)
    out[i] = uint8_t(mixed >> (24 - 8 * i)), out[4 + i] = uint8_t(k >> (24 - 8 * i));
}

// What txn n stores: its own keys, minus those of the transaction kLiveTxns before it.
std::map<std::string, uint32_t> modelAfter(uint32_t txns) {
  std::map<std::string, uint32_t> model;
  uint32_t first = txns > kLiveTxns ? txns - kLiveTxns + 1 : 1;
  for (uint32_t t = first; t <= txns; ++t)
    for (uint32_t j = 0; j < kKeysPerTxn; ++j) {
      uint8_t key[8];
      keyOf(t * kKeysPerTxn + j, key);
      model[std::string(reinterpret_cast<char*>(key), 8)] = t;
    }
  return model;
}

struct Store {
  KoLocalTransactionMgr tx;
  IdxFile file;
  int16_t data = -1, meta = -1;
  IdxCursor* c = nullptr;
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
    return file.NewCursor(&c, -1);
  }
  uint32_t txns() {
    uint8_t key[8] = {}, value[14] = {};
    if (file.Seek(meta, c, 8, key, nullptr, value, 0) != 0) return 0;
    uint32_t n;
    std::memcpy(&n, value, 4);
    return n;
  }
  int run(uint32_t t) {
    if (tx.Begin(0) < 0) return -1;
    uint8_t key[8], value[14] = {};
    std::memcpy(value, &t, 4);
    for (uint32_t j = 0; j < kKeysPerTxn; ++j) {
      keyOf(t * kKeysPerTxn + j, key);
      if (file.Insert(data, c, 8, key, 14, value) != 0) return -2;
      if (t > kLiveTxns) {
        keyOf((t - kLiveTxns) * kKeysPerTxn + j, key);
        if (file.Seek(data, c, 8, key, nullptr, value, 2) != 0) return -3;
      }
    }
    uint8_t zero[8] = {};
    if (t > 1 && file.Seek(meta, c, 8, zero, nullptr, value, 2) != 0) return -4;
    std::memcpy(value, &t, 4);
    if (file.Insert(meta, c, 8, zero, 14, value) != 0) return -5;
    return tx.Commit(0) == 0 ? 0 : -6;
  }
  void close() {
    file.FreeCursor(&c);
    file.Close();
  }
};

int childMain(void* arg) {
  const std::string& folder = *static_cast<std::string*>(arg);
  // A killed process leaves the page cache to the system: flushes add nothing but time here.
  setenv("KoFLUSH_BUFFER", "0", 1);
  kocore::envSwitchesReload();
  Store store;
  if (store.open(folder) < 0) return 3;
  for (uint32_t t = store.txns() + 1;; ++t) {
    if (store.run(t) != 0) return 5;
    kolutest::appendProgress(folder, t);
  }
}

uint32_t verify(const std::string& folder, uint32_t lowest, uint32_t highest) {
  Store store;
  EXPECT_EQ(store.open(folder), 0);
  uint32_t found = store.txns();
  EXPECT_GE(found, lowest);
  EXPECT_LE(found, highest);
  auto model = modelAfter(found);
  EXPECT_EQ(store.file.GetNumKeys(store.data), model.size());
  uint8_t kl = 8, vl = 14, key[8], value[14];
  int rc = store.file.First(store.data, store.c, &kl, key, &vl, value);
  for (auto& [k, t] : model) {
    EXPECT_EQ(rc, 0);
    if (rc != 0) break;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 8), k);
    uint32_t stored;
    std::memcpy(&stored, value, 4);
    EXPECT_EQ(stored, t);
    int16_t n = 1;
    rc = store.file.Move(store.c, 1, &n, &kl, key, &vl, value);
  }
  EXPECT_EQ(rc, idx::kAfterLast);
  store.close();
  return found;
}

TEST(IdxCrashTest, KilledDuringCommitsLeavesLastCommittedTrees) {
  kolutest::TempDir dir;
  std::string folder = dir.path();
  {
    IdxFile file;
    std::string path = dir.file(kIndexName);
    ASSERT_EQ(file.Create(path.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, nullptr), 0);
    IdxKeySeg s = kolutest::byteSeg(8);
    int16_t n = -1;
    ASSERT_EQ(file.CreateTree("data", 498, 498, 0, 14, 1, &s, &n, 10), 0);
    ASSERT_EQ(file.CreateTree("meta", 498, 498, 0, 14, 1, &s, &n, 10), 0);
    ASSERT_EQ(file.Close(), 0);
  }
  std::mt19937 random(4321);
  uint32_t committed = 0;
  const int kills = kolutest::crashRounds(40);
  constexpr uint32_t kWantedCommits = 40;
  // A loaded machine starts children slowly: the window widens, and the kills go on (up to ten
  // times the count) until the children have committed enough for the test to mean something.
  kolutest::KillWindow window(16);
  for (int kill = 0; kill < kills || (committed <= kWantedCommits && kill < 10 * kills); ++kill) {
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(childMain, &folder));
    kopf::sleepMillis(int32_t(1 + window.millis(random)));
    int status = child.kill();
    ASSERT_TRUE(status == 128 + 9) << "child ended with " << status;
    uint32_t reported = std::max(kolutest::lastProgress(folder), committed);
    const uint32_t before = committed;
    committed = verify(folder, reported, reported + 1);
    window.after(committed != before);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(committed, kWantedCommits);
}

}  // namespace
