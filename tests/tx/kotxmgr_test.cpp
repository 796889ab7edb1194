// Storage transactions: shadow runs, abort and commit of block files, nesting, and the redo log.
#include "tx/kotxmgr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "block/blkfile.h"
#include "tx/blkshadow.h"
#include "tx/kotxpart.h"
#include "support/blkbytes.h"
#include "support/blkcheck.h"
#include "support/tmpdir.h"

namespace {

using kolutest::kWriteExclusive;
using kolutest::fileBytes;
using kolutest::writeBytes;

bool exists(const std::string& path) { return std::ifstream(path).good(); }

std::vector<uint8_t> granules(uint32_t count, uint8_t fill, uint32_t g = 32) {
  return std::vector<uint8_t>(size_t(count) * g, fill);
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tx_ = std::make_unique<KoLocalTransactionMgr>();
    tx_->SetLogPath(dir_.path().c_str());
    path_ = dir_.file("data.blk");
    ASSERT_EQ(blkcreate(&file_, path_.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, tx_.get()), 0);
    blkaddtx(file_, nullptr);
  }
  void TearDown() override {
    if (file_) {
      EXPECT_EQ(blkclose(&file_), 0);
    }
    tx_.reset();
  }
  uint32_t put(const std::vector<uint8_t>& data) {
    uint32_t id = 0;
    EXPECT_GE(blknew(file_, &id, data.data(), static_cast<uint32_t>(data.size())), 0);
    return id;
  }
  std::vector<uint8_t> get(uint32_t id) {
    std::vector<uint8_t> buffer(4096);
    uint32_t size = 0;
    int rc = blkget(file_, id, 4096, buffer.data(), &size);
    buffer.resize(rc >= 0 ? size : 0);
    return buffer;
  }

  kolutest::TempDir dir_;
  std::string path_;
  std::unique_ptr<KoLocalTransactionMgr> tx_;
  BlkFile* file_ = nullptr;
};

TEST_F(TransactionTest, ShadowRunsCoalesceAndReadThroughToTheFile) {
  GranuleFile& gf = file_->gf;
  auto fileGranule = [&](uint32_t n) {
    std::vector<uint8_t> g(32);
    EXPECT_EQ(gfReadDirect(gf, n, 1, g.data()), 0);
    return g[0];
  };
  auto before9 = fileGranule(9), before15 = fileGranule(15);
  ASSERT_EQ(tx_->Begin(0), 1);
  ASSERT_EQ(gfWrite(gf, 10, 3, granules(3, 0xA1).data()), 0);
  ASSERT_EQ(gfWrite(gf, 11, 4, granules(4, 0xB2).data()), 0);
  ASSERT_EQ(txShadowOf(gf)->runs().size(), 1u);
  EXPECT_EQ(txShadowOf(gf)->runs().begin()->second.first, 10u);
  EXPECT_EQ(txShadowOf(gf)->runs().begin()->second.count, 5u);

  std::vector<uint8_t> seen(7 * 32);
  ASSERT_EQ(gfRead(gf, 9, 7, seen.data()), 0);
  EXPECT_EQ(seen[0], before9);
  EXPECT_EQ(seen[1 * 32], 0xA1);
  for (int k = 2; k <= 5; ++k) EXPECT_EQ(seen[k * 32], 0xB2) << k;
  EXPECT_EQ(seen[6 * 32], before15);
  EXPECT_EQ(fileGranule(11), 0);  // nothing reached the file
  EXPECT_EQ(gfWrite(gf, 0, 1, granules(1, 1).data()), blk::kBlockIdZero);
  tx_->Abort(0);
  EXPECT_EQ(fileGranule(11), 0);
}

TEST_F(TransactionTest, AbortLeavesTheFileByteIdenticalAndTheCountersAsAtBegin) {
  uint32_t keep = put(std::vector<uint8_t>(100, 1));
  ASSERT_EQ(blkflush(file_), 0);
  std::vector<uint8_t> before = fileBytes(path_);
  uint32_t mark = file_->highWater, data = file_->dataGranules;

  ASSERT_EQ(tx_->Begin(0), 1);
  for (int i = 0; i < 40; ++i) put(std::vector<uint8_t>(700, uint8_t(i)));  // grows the file
  ASSERT_EQ(blkdelete(file_, keep), 0);
  tx_->Abort(0);

  EXPECT_EQ(fileBytes(path_), before);
  EXPECT_EQ(file_->highWater, mark);
  EXPECT_EQ(file_->dataGranules, data);
  EXPECT_EQ(get(keep), std::vector<uint8_t>(100, 1));
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(file_, {keep});
  EXPECT_TRUE(report.ok) << report.problem;
  // The space is handed out again after the abort, not lost.
  EXPECT_EQ(put({9}), mark + 1);
}

// The allocator passes over size classes it has found empty; a class that an abort gives its
// runs back must be searched again, or the run would be lost to the file's growth.
TEST_F(TransactionTest, AnAbortGivesBackTheRunsOfClassesEmptiedInsideIt) {
  const std::vector<uint8_t> record(100, 3);
  const uint32_t freed = put(record);
  put(record);  // keeps the freed run away from the high-water mark
  ASSERT_EQ(blkdelete(file_, freed), 0);
  ASSERT_EQ(blkflush(file_), 0);

  ASSERT_EQ(tx_->Begin(0), 1);
  EXPECT_EQ(put(record), freed);
  EXPECT_GT(put(record), freed);  // the class is empty now: this one grows the file
  tx_->Abort(0);

  EXPECT_EQ(put(record), freed);
}

TEST_F(TransactionTest, CommitAppliesAndNestedLevelsCommitOrDiscard) {
  ASSERT_EQ(tx_->Begin(0), 1);
  uint32_t outer = put({1, 1});
  ASSERT_EQ(tx_->Begin(1), 2);
  uint32_t inner = put({2, 2});
  tx_->Abort(1);  // the inner level goes, the outer keeps its block
  ASSERT_EQ(tx_->Begin(1), 2);
  uint32_t kept = put({3, 3});
  EXPECT_EQ(tx_->Commit(1), 1);
  EXPECT_EQ(tx_->Commit(0), 0);
  EXPECT_EQ(get(outer), (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(get(kept), (std::vector<uint8_t>{3, 3}));
  (void)inner;
  EXPECT_EQ(tx_->Commit(0), kTxNone);  // no transaction
  tx_->Abort(0);                       // nothing to abort: no effect
  EXPECT_EQ(tx_->nesting(), 0);
  ASSERT_EQ(blkclose(&file_), 0);
  ASSERT_EQ(blkopen(&file_, path_.c_str(), kWriteExclusive, 0, nullptr), 0);
  EXPECT_EQ(get(kept), (std::vector<uint8_t>{3, 3}));
}

// The allocation header is written once per transaction step, yet each commit leaves on disk
// the counters and free lists the file holds in memory: after a plain commit, after nested
// steps that commit, and after frees that start free-list pages.
TEST_F(TransactionTest, EveryCommitCarriesTheExactAllocationHeader) {
  tx_->SetRecoveryFile(1);
  auto headerMatches = [&](const char* when) {
    std::vector<uint8_t> disk = fileBytes(path_);
    ASSERT_GE(disk.size(), 512u + blk::kAllocHeaderSize) << when;
    EXPECT_EQ(blk::load32(&disk[512 + blk::kAhHighWater], 1), file_->highWater) << when;
    EXPECT_EQ(blk::load32(&disk[512 + blk::kAhDataGranules], 1), file_->dataGranules) << when;
    for (int k = 0; k < blk::kClassCount; ++k) {
      EXPECT_EQ(blk::load32(&disk[512 + blk::kAhClassTable + 8 * k], 1), file_->classNonEmpty[k]) << when;
      EXPECT_EQ(blk::load32(&disk[512 + blk::kAhClassTable + 8 * k + 4], 1), file_->classFirstPage[k])
          << when;
    }
  };
  std::vector<uint32_t> ids;
  ASSERT_EQ(tx_->Begin(0), 1);
  for (int i = 0; i < 40; ++i) ids.push_back(put(std::vector<uint8_t>(20 + 37 * i, uint8_t(i))));
  ASSERT_EQ(tx_->Commit(0), 0);
  headerMatches("plain commit");

  ASSERT_EQ(tx_->Begin(0), 1);
  for (int i = 0; i < 40; i += 2) ASSERT_EQ(blkdelete(file_, ids[i]), 0);
  ASSERT_EQ(tx_->Begin(1), 2);
  for (int i = 0; i < 10; ++i) ids.push_back(put(std::vector<uint8_t>(700, uint8_t(i))));
  ASSERT_EQ(tx_->Commit(1), 1);
  ASSERT_EQ(tx_->Begin(1), 2);
  ASSERT_EQ(blkdelete(file_, ids[1]), 0);
  EXPECT_EQ(tx_->Commit(1), 1);
  ASSERT_EQ(tx_->Commit(0), 0);
  headerMatches("nested steps and frees");

  std::set<uint32_t> live;
  for (size_t i = 0; i < ids.size(); ++i)
    if (i >= 40 || (i % 2 == 1 && i != 1)) live.insert(ids[i]);
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(file_, live);
  EXPECT_TRUE(report.ok) << report.problem;
}

TEST_F(TransactionTest, RedoLogIsWrittenBeforeTheFilesAndClearedAfter) {
  tx_->SetRecoveryFile(1);
  std::string log = dir_.file("recovery.log");
  ASSERT_EQ(tx_->Begin(0), 1);
  for (int i = 0; i < 30; ++i) put(std::vector<uint8_t>(300, uint8_t(i)));
  ASSERT_EQ(tx_->Commit(0), 0);
  // The commit is held by its log until the checkpoint has flushed the files and cleared the
  // log, which a write outside a transaction, a close or a log grown past its bound brings.
  std::vector<uint8_t> big = fileBytes(log);
  ASSERT_GT(big.size(), 132u);
  EXPECT_EQ(big[4], 1) << "state: complete";
  uint32_t generation = blk::load32(&big[128], 1);
  ASSERT_EQ(tx_->settle(), 0);
  big = fileBytes(log);
  EXPECT_TRUE(std::all_of(big.begin(), big.begin() + 132, [](uint8_t b) { return b == 0; }));

  // A smaller commit writes a new generation over the start of the kept file: its one record
  // ends with the commit, and the rest of the file is left to be written over.
  ASSERT_EQ(tx_->Begin(0), 1);
  uint32_t id = put({7});
  ASSERT_EQ(tx_->Commit(0), 0);
  std::vector<uint8_t> small = fileBytes(log);
  EXPECT_EQ(small.size(), big.size());
  EXPECT_EQ(small[4], 1);
  EXPECT_EQ(blk::load32(&small[128], 1), generation + 1);
  ASSERT_EQ(small[132], 0xAA);
  ASSERT_EQ(small[133], 0xCC);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&small[132 + 12])), "data.blk");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&small[132 + 124]), 4), "kend");
  EXPECT_EQ(get(id), (std::vector<uint8_t>{7}));
}

// A commit that leaves a long log clears and cuts it itself: the next small commit would
// otherwise pay for releasing all of it. What the big commit wrote stays in the file.
TEST_F(TransactionTest, ABigCommitLeavesOnlyTheClearedLogHeaderBehind) {
  constexpr int kBlocks = 5000;  // about 5 MB of log
  tx_->SetRecoveryFile(1);
  std::string log = dir_.file("recovery.log");
  ASSERT_EQ(tx_->Begin(0), 1);
  std::vector<uint32_t> ids;
  for (int i = 0; i < kBlocks; ++i) ids.push_back(put(std::vector<uint8_t>(1000, uint8_t(i))));
  ASSERT_EQ(tx_->Commit(0), 0);
  std::vector<uint8_t> left = fileBytes(log);
  EXPECT_EQ(left.size(), 132u);
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](uint8_t b) { return b == 0; }));
  for (int i : {0, kBlocks / 2, kBlocks - 1}) EXPECT_EQ(get(ids[i]), std::vector<uint8_t>(1000, uint8_t(i)));

  // The next commit writes its log from the start and is held by it as usual.
  ASSERT_EQ(tx_->Begin(0), 1);
  uint32_t id = put({9});
  ASSERT_EQ(tx_->Commit(0), 0);
  std::vector<uint8_t> small = fileBytes(log);
  ASSERT_GT(small.size(), 132u);
  EXPECT_LT(small.size(), size_t(64) << 10);
  EXPECT_EQ(small[4], 1) << "state: complete";
  EXPECT_EQ(get(id), (std::vector<uint8_t>{9}));
}

TEST(Recover, CompleteLogIsReplayedAndDeleted) {
  kolutest::TempDir dir;
  std::string path = dir.file("data.blk"), log = dir.file("recovery.log");
  BlkFile* f = nullptr;
  ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), 0);
  uint32_t id = 0;
  uint8_t one = 1;
  ASSERT_EQ(blknew(f, &id, &one, 1), 0);
  ASSERT_EQ(blkclose(&f), 0);
  std::vector<uint8_t> before = fileBytes(path);

  // A complete log that puts 0x77 into the block's granule.
  std::vector<uint8_t> bytes(132, 0);
  bytes[0] = 1, bytes[1] = 1, bytes[2] = 0xAC, bytes[3] = 0xAC, bytes[4] = 1, bytes[8] = 1;
  std::vector<uint8_t> record(132, 0);
  record[0] = 0xAA, record[1] = 0xCC, record[4] = 32, record[8] = 1;
  std::memcpy(&record[12], "data.blk", 8);
  bytes.insert(bytes.end(), record.begin(), record.end());
  uint32_t granule = blk::kAllocHeaderSize / 32 + id;
  for (uint32_t v : {granule, 1u}) {
    uint8_t le[4];
    blk::store32(le, v, 1);
    bytes.insert(bytes.end(), le, le + 4);
  }
  std::vector<uint8_t> image(before.begin() + 1024, before.begin() + 1056);
  image[14] = 0x77;
  bytes.insert(bytes.end(), image.begin(), image.end());
  writeBytes(log, bytes);

  EXPECT_EQ(KoLocalTransactionMgr::Recover(dir.path().c_str()), 0);
  EXPECT_FALSE(exists(log));
  ASSERT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), 0);
  uint8_t back = 0;
  uint32_t size = 0;
  EXPECT_EQ(blkget(f, id, 1, &back, &size), 0);
  EXPECT_EQ(back, 0x77);
  ASSERT_EQ(blkclose(&f), 0);

  // A record naming a file outside the folder is refused and the log kept.
  std::memcpy(&bytes[132 + 12], "../x.blk", 8);
  writeBytes(log, bytes);
  EXPECT_LT(KoLocalTransactionMgr::Recover(dir.path().c_str()), 0);
  EXPECT_TRUE(exists(log));
}

TEST(Recover, LogsThatNeverBecameCompleteAreDeletedAndAnswerMinusOne) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int result;  // -1: an abandoned commit, told apart from a replay or an empty log
  } cases[] = {
      {"zero header", std::vector<uint8_t>(132, 0), 0},
      {"empty file", {}, -1},
      {"short header", std::vector<uint8_t>(20, 1), -1},
      {"state 0", [] {
         std::vector<uint8_t> b(132, 0);
         b[0] = 1, b[1] = 1, b[2] = 0xAC, b[3] = 0xAC;
         return b;
       }(), -1},
      {"other magic", [] {
         std::vector<uint8_t> b(132, 0);
         b[0] = 1, b[1] = 1, b[2] = 0xAC, b[3] = 0xAB, b[4] = 1;
         return b;
       }(), -1},
  };
  for (const Case& c : cases) {
    kolutest::TempDir dir;
    std::string log = dir.file("recovery.log");
    writeBytes(log, c.bytes);
    EXPECT_EQ(KoLocalTransactionMgr::Recover(dir.path().c_str()), c.result) << c.what;
    EXPECT_FALSE(exists(log)) << c.what;
  }
  kolutest::TempDir empty;
  EXPECT_EQ(KoLocalTransactionMgr::Recover(empty.path().c_str()), -1);
}

}  // namespace

namespace {

// Counts the aborts it hears.
class CountingParticipant : public KoTxParticipant {
 public:
  explicit CountingParticipant(int* aborts) : aborts_(aborts) {}
  int Abort() override {
    ++*aborts_;
    return KoTxParticipant::Abort();
  }

 private:
  int* aborts_;
};

TEST_F(TransactionTest, InnerAbortTellsEveryParticipantAndKeepsTheOuterBlocks) {
  int aborts = 0;
  blkaddtx(file_, new CountingParticipant(&aborts));
  ASSERT_EQ(tx_->Begin(0), 1);
  uint32_t outer = put(std::vector<uint8_t>(200, 1));
  ASSERT_EQ(tx_->Begin(0), 2);
  put(std::vector<uint8_t>(300, 2));
  tx_->Abort(0);
  EXPECT_EQ(aborts, 1);  // the inner abort reached the chain behind the block file's own
  uint32_t after = put(std::vector<uint8_t>(50, 3));
  EXPECT_NE(after, outer);
  ASSERT_EQ(tx_->Commit(0), 0);
  EXPECT_EQ(get(outer), std::vector<uint8_t>(200, 1));
  EXPECT_EQ(get(after), std::vector<uint8_t>(50, 3));
  // The inner level's granules stay handed out (space, never a block, is what an inner abort
  // can lose): no granule may belong to two owners.
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(file_, {outer, after});
  if (!report.ok) {
    EXPECT_NE(report.problem.find("belongs to nothing"), std::string::npos) << report.problem;
  }
}

}  // namespace

namespace {

// A file created while nested storage transactions are open gets a level for each of them: an
// abort of the inner one drops only what was written in it, and the outer commit keeps the rest.
TEST_F(TransactionTest, FileOpenedInsideNestedTransactionsGetsEveryOpenLevel) {
  ASSERT_EQ(tx_->Begin(0), 1);
  ASSERT_EQ(tx_->Begin(1), 2);
  BlkFile* late = nullptr;
  std::string latePath = dir_.file("late.blk");
  ASSERT_EQ(blkcreate(&late, latePath.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, tx_.get()), 0);
  blkaddtx(late, nullptr);
  ASSERT_EQ(tx_->Begin(1), 3);
  uint32_t innermost = 0, middle = 0;
  const uint8_t a[2] = {7, 7}, b[2] = {8, 8};
  ASSERT_GE(blknew(late, &innermost, a, 2), 0);
  tx_->Abort(1);
  ASSERT_GE(blknew(late, &middle, b, 2), 0);
  EXPECT_EQ(tx_->Commit(1), 1);
  EXPECT_EQ(tx_->Commit(0), 0);
  ASSERT_EQ(blkclose(&late), 0);
  ASSERT_EQ(blkopen(&late, latePath.c_str(), kWriteExclusive, 0, nullptr), 0);
  uint8_t buffer[8] = {};
  uint32_t size = 0;
  ASSERT_GE(blkget(late, middle, sizeof buffer, buffer, &size), 0);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(buffer[0], 8);
  if (innermost != middle) {
    EXPECT_LT(blkget(late, innermost, sizeof buffer, buffer, &size), 0);
  }
  ASSERT_EQ(blkclose(&late), 0);
}

}  // namespace
