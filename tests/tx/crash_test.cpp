// Crash safety of storage transactions with the redo log: a child process commits multi-block
// transactions and is killed at random moments, or ends itself at every write of one commit;
// after each crash the parent recovers the folder and checks that exactly the transactions the
// child could have committed are there, that every block reads back, and that every granule is
// owned exactly once. Under a power cut (the platform's undo journal drops a random choice of
// what was not flushed) the same must hold, since the order of writes and flushes is all that
// keeps a commit; with flushes off a power cut may lose commits.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/envswitch.h"
#include "block/blkfile.h"
#include "kopf/clock.h"
#include "kopf/fault.h"
#include "kopf/process.h"
#include "support/blkcheck.h"
#include "support/crashprogress.h"
#include "support/crashrounds.h"
#include "support/filebytes.h"
#include "support/redolog.h"
#include "support/tmpdir.h"
#include "tx/kotxmgr.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr uint32_t kDirectoryBlock = 1;
constexpr const char* kDataName = "data.blk";

// The state a number of transactions leaves: key -> version. Every transaction's operations
// follow from its number alone, so parent and child agree without talking.
using Model = std::map<uint32_t, uint32_t>;

struct Op {
  enum Kind { kNew, kUpdate, kDelete } kind;
  uint32_t key;
};

std::vector<Op> opsOf(uint32_t txn, const Model& model, uint32_t& nextKey) {
  std::mt19937 random(txn * 2654435761u);
  std::vector<Op> ops;
  std::set<uint32_t> touched;
  int count = 1 + random() % 6;
  for (int i = 0; i < count; ++i) {
    unsigned what = random() % 10;
    if (what < 4 || model.size() < 3) {
      ops.push_back({Op::kNew, nextKey++});
      continue;
    }
    auto it = std::next(model.begin(), random() % model.size());
    if (!touched.insert(it->first).second) continue;
    ops.push_back({what < 8 ? Op::kUpdate : Op::kDelete, it->first});
  }
  return ops;
}

struct History {
  Model model;
  uint32_t nextKey = 1;
  uint32_t txns = 0;
  void advance() {
    ++txns;
    for (const Op& op : opsOf(txns, model, nextKey)) {
      if (op.kind == Op::kDelete) model.erase(op.key);
      else model[op.key] = txns;
    }
  }
};

History historyAfter(uint32_t txns) {
  History h;
  while (h.txns < txns) h.advance();
  return h;
}

// A block's payload: its key, its version, then bytes derived from both; lengths up to a few
// thousand bytes, so blocks span many granules.
std::vector<uint8_t> payloadOf(uint32_t key, uint32_t version) {
  std::mt19937 random(key * 7919u + version);
  std::vector<uint8_t> bytes(8 + random() % 3000);
  blk::store32(bytes.data(), key, 1);
  blk::store32(bytes.data() + 4, version, 1);
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(random());
  if (version % 3 == 0)
    std::fill(bytes.begin() + 8, bytes.begin() + std::max<size_t>(8, bytes.size() / 2), 0);
  return bytes;
}

// Directory block: u32 transactions committed, u32 entries, then (key, block id) pairs.
struct Directory {
  uint32_t txns = 0;
  std::map<uint32_t, uint32_t> blocks;  // key -> block id
};

std::vector<uint8_t> encode(const Directory& d) {
  std::vector<uint8_t> bytes(8 + 8 * d.blocks.size());
  blk::store32(bytes.data(), d.txns, 1);
  blk::store32(bytes.data() + 4, static_cast<uint32_t>(d.blocks.size()), 1);
  size_t at = 8;
  for (auto [key, id] : d.blocks) {
    blk::store32(&bytes[at], key, 1);
    blk::store32(&bytes[at + 4], id, 1);
    at += 8;
  }
  return bytes;
}

int readBlock(BlkFile* f, uint32_t id, std::vector<uint8_t>& out) {
  out.resize(1 << 16);
  uint32_t size = 0;
  int rc = blkget(f, id, static_cast<uint32_t>(out.size()), out.data(), &size);
  if (rc >= 0) out.resize(size);
  return rc;
}

bool decode(const std::vector<uint8_t>& bytes, Directory& d) {
  if (bytes.size() < 8) return false;
  d.txns = blk::load32(bytes.data(), 1);
  uint32_t n = blk::load32(bytes.data() + 4, 1);
  if (bytes.size() != 8 + 8ull * n) return false;
  for (uint32_t i = 0; i < n; ++i) d.blocks[blk::load32(&bytes[8 + 8 * i], 1)] = blk::load32(&bytes[12 + 8 * i], 1);
  return true;
}

struct Store {
  std::unique_ptr<KoLocalTransactionMgr> tx;
  BlkFile* file = nullptr;
  int open(const std::string& folder) {
    int rc = KoLocalTransactionMgr::Recover(folder.c_str());
    if (rc < 0 && rc != -1) return rc;
    tx = std::make_unique<KoLocalTransactionMgr>();
    tx->SetLogPath(folder.c_str());
    tx->SetRecoveryFile(1);
    std::string path = folder + "/" + kDataName;
    rc = blkopen(&file, path.c_str(), kWriteExclusive, 1, tx.get());
    if (rc == blk::kNotFound) {
      rc = blkcreate(&file, path.c_str(), 32, 1, 4, 2, kWriteExclusive, 1, tx.get());
      if (rc < 0) return rc;
      uint32_t id = 0;
      std::vector<uint8_t> empty = encode(Directory{});
      rc = blknew(file, &id, empty.data(), static_cast<uint32_t>(empty.size()));
      if (rc < 0 || id != kDirectoryBlock) return -1;
    }
    if (rc < 0) return rc;
    blkaddtx(file, nullptr);
    return 0;
  }
  void close() {
    if (file) blkclose(&file);
    tx.reset();
  }
  // Runs the next transaction after history on the file: 0 when committed, history advanced.
  int runNext(History& history) {
    std::vector<uint8_t> bytes;
    if (readBlock(file, kDirectoryBlock, bytes) < 0) return -1;
    Directory d;
    if (!decode(bytes, d) || d.txns != history.txns) return -1;
    uint32_t txn = history.txns + 1;
    uint32_t nextKey = history.nextKey;
    if (tx->Begin(0) != 1) return -1;
    int rc = 0;
    for (const Op& op : opsOf(txn, history.model, nextKey)) {
      std::vector<uint8_t> p = payloadOf(op.key, txn);
      if (op.kind == Op::kNew) {
        uint32_t id = 0;
        rc = blknew(file, &id, p.data(), static_cast<uint32_t>(p.size()));
        d.blocks[op.key] = id;
      } else if (op.kind == Op::kUpdate) {
        rc = blkput(file, d.blocks[op.key], p.data(), static_cast<uint32_t>(p.size()));
      } else {
        rc = blkdelete(file, d.blocks[op.key]);
        d.blocks.erase(op.key);
      }
      if (rc < 0) break;
    }
    d.txns = txn;
    std::vector<uint8_t> dir = encode(d);
    if (rc >= 0) rc = blkput(file, kDirectoryBlock, dir.data(), static_cast<uint32_t>(dir.size()));
    if (rc < 0) {
      tx->Abort(0);
      return rc;
    }
    if (tx->Commit(0) != 0) return -1;
    history.advance();
    return 0;
  }
};

struct ChildArgs {
  std::string folder;
  uint32_t txns;  // how many transactions to run before a clean end (0: until killed)
  bool flushes = true;
  // Power-cut mode: the cut comes after this write (0: none, or when the transactions are done).
  bool powerCut = false;
  int64_t cutAtWrite = 0;
  uint32_t seed = 0;
  // After its transactions the child waits to be killed instead of closing (which would
  // checkpoint the log).
  bool hold = false;
};

// The switch is read once per process and the parent may have read it already.
void setFlushes(bool on) {
  setenv("KoFLUSH_BUFFER", on ? "1" : "0", 1);
  kocore::envSwitchesReload();
}

int childMain(void* arg) {
  auto* args = static_cast<ChildArgs*>(arg);
  setFlushes(args->flushes);
  if (args->powerCut) {
    kopf::FaultPlan plan;
    plan.powerCut = true;
    plan.powerCutAtWrite = args->cutAtWrite;
    plan.powerCutSeed = args->seed;
    kopf::FaultPlan::arm(plan);
  }
  Store store;
  if (store.open(args->folder) < 0) return 3;
  std::vector<uint8_t> bytes;
  Directory d;
  if (readBlock(store.file, kDirectoryBlock, bytes) < 0 || !decode(bytes, d)) return 4;
  History history = historyAfter(d.txns);
  while (args->txns == 0 || history.txns < d.txns + args->txns) {
    if (store.runNext(history) != 0) return 5;
    kolutest::appendProgress(args->folder, history.txns);
  }
  // A cut that no write reached comes with the last commit returned, before the close.
  if (args->powerCut && args->cutAtWrite == 0) kopf::FaultPlan::powerCutNow();
  while (args->hold) kopf::sleepMillis(1000);
  store.close();
  return 0;
}

// What the next run finds in the folder: whether it opens, holds the directory of some number of
// transactions with exactly that state's blocks, and has every granule owned exactly once.
struct Finding {
  bool ok = false;
  uint32_t txns = 0;
  std::string problem;
};

Finding examine(const std::string& folder) {
  Finding found;
  Store store;
  auto fail = [&](const std::string& problem) {
    found.problem = problem;
    store.close();
    return found;
  };
  if (int rc = store.open(folder); rc != 0) return fail("open answered " + std::to_string(rc));
  std::vector<uint8_t> bytes;
  Directory d;
  if (int rc = readBlock(store.file, kDirectoryBlock, bytes); rc < 0) return fail("directory: " + std::to_string(rc));
  if (!decode(bytes, d)) return fail("directory does not decode");
  found.txns = d.txns;
  std::string after = " after " + std::to_string(d.txns) + " transactions";
  Model model = historyAfter(d.txns).model;
  if (d.blocks.size() != model.size()) return fail("block count" + after);
  std::set<uint32_t> live = {kDirectoryBlock};
  for (auto [key, id] : d.blocks) {
    auto it = model.find(key);
    if (it == model.end()) return fail("key " + std::to_string(key) + " not in the model" + after);
    std::vector<uint8_t> payload;
    if (readBlock(store.file, id, payload) < 0 || payload != payloadOf(key, it->second))
      return fail("key " + std::to_string(key) + " reads wrong" + after);
    live.insert(id);
  }
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(store.file, live);
  if (!report.ok) return fail(report.problem + after);
  found.ok = true;
  store.close();
  return found;
}

// Opens the folder as the next run would and checks it against the model; answers the number of
// transactions found.
uint32_t verify(const std::string& folder, uint32_t lowest, uint32_t highest) {
  Finding found = examine(folder);
  EXPECT_TRUE(found.ok) << found.problem;
  EXPECT_GE(found.txns, lowest);
  EXPECT_LE(found.txns, highest);
  return found.txns;
}

void copyFolder(const kolutest::TempDir& from, const kolutest::TempDir& to) {
  kolutest::copyFiles(from, to, {kDataName, kolutest::kProgressName});
}

// A folder that a child has brought to `txns` transactions, with the log gone.
void prepare(const kolutest::TempDir& base, uint32_t txns) {
  ChildArgs setup{base.path(), txns};
  kopf::ChildProcess child;
  ASSERT_TRUE(child.start(childMain, &setup));
  ASSERT_EQ(child.wait(), 0);
}

TEST(CrashTest, KilledAtRandomMomentsLosesNothingCommitted) {
  kolutest::TempDir dir;
  // The file and its directory block are made outside a transaction, which a kill may leave
  // half done: the kills start on a folder that holds its first commit.
  prepare(dir, 1);
  std::mt19937 random(12345);
  uint32_t committed = 1;
  kolutest::KillWindow window(12);
  const int kills = kolutest::crashRounds(200);
  // On a loaded machine the children may commit too little within the usual count of kills for
  // the check at the end to mean anything: more kills follow then, up to four times as many.
  for (int kill = 0; kill < kills || (committed <= 50 && kill < 4 * kills); ++kill) {
    // A killed process leaves the page cache to the system: flushes add nothing here.
    ChildArgs args{dir.path(), 0};
    args.flushes = false;
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(childMain, &args));
    kopf::sleepMillis(int32_t(window.millis(random)));
    int status = child.kill();
    ASSERT_TRUE(status == 128 + 9 || status == 0) << "child ended with " << status;
    // Nothing found before may be lost, and the child may have committed one more transaction
    // than it managed to report.
    uint32_t reported = std::max(kolutest::lastProgress(dir.path()), committed);
    uint32_t before = committed;
    committed = verify(dir.path(), reported, reported + 1);
    window.after(committed != before);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(committed, 50u);
}

// A child commits one transaction after another, all held by one log (it stays far below the
// size that brings a checkpoint), and is killed between commits once the parent has seen the
// chosen one reported. Every reported commit survives, also when none of the data file's writes
// since the checkpoint reached the disk: in every other round the parent puts the file back as
// it was before the child began, so that the replay of the log's commits, in order, must bring
// back every one of them.
TEST(CrashTest, KilledBetweenCommitsThatShareOneLogLosesNoneOfThem) {
  kolutest::TempDir base;
  prepare(base, 12);
  constexpr uint32_t kCommits = 30;
  std::mt19937 random(2718);
  int meaningful = 0;
  for (int round = 0; round < 24; ++round) {
    const bool dropFileWrites = round % 2 == 1;
    kolutest::TempDir dir;
    copyFolder(base, dir);
    const std::vector<uint8_t> checkpointed = kolutest::readFileBytes(dir.file(kDataName));
    const uint32_t chosen = 12 + 1 + random() % kCommits;
    ChildArgs args{dir.path(), kCommits};
    args.hold = true;
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(childMain, &args));
    // Bounded, so that a child that failed cannot hang the test.
    for (int wait = 0; wait < 60000 && kolutest::lastProgress(dir.path()) < chosen; ++wait) kopf::sleepMillis(1);
    int status = child.kill();
    ASSERT_EQ(status, 128 + 9) << "round " << round;
    uint32_t reported = kolutest::lastProgress(dir.path());
    ASSERT_GE(reported, chosen) << "round " << round;
    std::vector<uint8_t> log = kolutest::readFileBytes(dir.file("recovery.log"));
    const int commits = kolutest::chainedCommits(log);
    EXPECT_GE(commits, int(reported - 12)) << "round " << round << ": every commit is in the one log";
    meaningful += commits > 1;
    if (dropFileWrites) kolutest::writeFileBytes(dir.file(kDataName), checkpointed);
    verify(dir.path(), reported, reported + 1);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "round " << round << (dropFileWrites ? ", file writes dropped" : "");
      break;
    }
  }
  EXPECT_GT(meaningful, 12);
}

TEST(CrashTest, EndingAtEveryWriteOfACommitKeepsItAllOrNothing) {
  kolutest::TempDir base;
  prepare(base, 12);
  int64_t n = 1;
  for (;; ++n) {
    kolutest::TempDir dir;
    copyFolder(base, dir);
    ChildArgs args{dir.path(), 1};
    int status = kolutest::runEndingAtWrite(childMain, &args, n);
    ASSERT_TRUE(status == 0 || status == 86) << "write " << n << ": child ended with " << status;
    verify(dir.path(), 12, 13);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "crash at write " << n;
      break;
    }
    if (status == 0) break;  // the commit got through every write: all crash points are covered
    ASSERT_LT(n, 10000);
  }
  // Log records, log header, each file's runs and the log's clearing are separate writes.
  EXPECT_GT(n, 4);
  RecordProperty("crash_points", static_cast<int>(n));
}

// The power goes at every write of one commit and of the close after it (several cuts each):
// the folder then holds the earlier commit or the new one whole, and the new one whenever
// Commit had returned.
TEST(PowerCutTest, AtEveryWriteOfACommitItIsAllOrNothing) {
  kolutest::TempDir base;
  prepare(base, 12);
  constexpr uint32_t kSeedsPerWrite = 6;
  int cuts = 0;
  int64_t n = 1;
  for (bool done = false; !done; ++n) {
    for (uint32_t seed = 0; seed < kSeedsPerWrite; ++seed) {
      kolutest::TempDir dir;
      copyFolder(base, dir);
      ChildArgs args{dir.path(), 1};
      args.powerCut = true;
      args.cutAtWrite = n;
      args.seed = uint32_t(n) * 7919u + seed;
      kopf::ChildProcess child;
      ASSERT_TRUE(child.start(childMain, &args));
      int status = child.wait();
      ASSERT_TRUE(status == 0 || status == 86) << "write " << n << ": child ended with " << status;
      if (status == 0) {
        done = true;  // the commit and the close got through every write
        break;
      }
      ++cuts;
      uint32_t reported = std::max(kolutest::lastProgress(dir.path()), 12u);
      verify(dir.path(), reported, std::min(reported + 1, 13u));
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "power cut at write " << n << " seed " << args.seed;
        return;
      }
    }
    ASSERT_LT(n, 10000);
  }
  EXPECT_GT(n, 4);
  RecordProperty("power_cuts", cuts);
}

// The power goes at a random write while a child commits one transaction after another, on one
// folder that lives through every cut: nothing whose flushes completed is lost.
TEST(PowerCutTest, AtRandomWritesNothingFlushedIsLost) {
  kolutest::TempDir dir;
  // The file and its directory block are made outside a transaction, which a cut may leave half
  // done: the cuts start on a folder that holds its first commit.
  prepare(dir, 1);
  std::mt19937 random(4242);
  uint32_t committed = 1;
  constexpr int kCuts = 160;
  for (int cut = 0; cut < kCuts; ++cut) {
    ChildArgs args{dir.path(), 0};
    args.powerCut = true;
    args.cutAtWrite = 1 + random() % 120;
    args.seed = random();
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(childMain, &args));
    int status = child.wait();
    ASSERT_EQ(status, 86) << "cut " << cut;
    uint32_t reported = std::max(kolutest::lastProgress(dir.path()), committed);
    committed = verify(dir.path(), reported, reported + 1);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "cut " << cut << " at write " << args.cutAtWrite << " seed " << args.seed;
      return;
    }
  }
  EXPECT_GT(committed, 100u);
}

// With KoFLUSH_BUFFER=0 nothing orders the writes on the disk: after a power cut, commits that
// had returned may be gone, and the folder may not open or may hold damaged blocks (what the
// README says is at stake). A cut never finds a commit that was not made.
TEST(PowerCutTest, WithFlushesOffCommitsMayBeLost) {
  kolutest::TempDir base;
  prepare(base, 12);
  int lost = 0, damaged = 0;
  constexpr uint32_t kCuts = 40;
  for (uint32_t seed = 0; seed < kCuts; ++seed) {
    kolutest::TempDir dir;
    copyFolder(base, dir);
    ChildArgs args{dir.path(), 5};
    args.flushes = false;
    args.powerCut = true;
    args.seed = seed;
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(childMain, &args));
    ASSERT_EQ(child.wait(), 86);
    ASSERT_EQ(kolutest::lastProgress(dir.path()), 17u);
    Finding found = examine(dir.path());
    if (!found.ok) {
      ++damaged;
      continue;
    }
    EXPECT_LE(found.txns, 17u);
    EXPECT_GE(found.txns, 12u);
    lost += found.txns < 17;
  }
  EXPECT_GT(lost, 0) << "no cut lost a returned commit";
  RecordProperty("lost", lost);
  RecordProperty("damaged", damaged);
}

}  // namespace
