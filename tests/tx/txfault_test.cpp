// Failing writes, grows and flushes under storage transactions: what a commit answers, what the
// redo log keeps, and that a reopened folder holds one whole commit or the other.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/envswitch.h"
#include "block/blkfile.h"
#include "file/bks.h"
#include "kopf/fault.h"
#include "support/blkbytes.h"
#include "support/blkcheck.h"
#include "support/tmpdir.h"
#include "tx/blkshadow.h"
#include "tx/kotxmgr.h"

namespace {

using namespace kolutest;

// Sets an environment switch for the life of the object, read afresh on both ends.
class ScopedSwitch {
 public:
  ScopedSwitch(const char* name, const char* value) : name_(name) {
    setenv(name, value, 1);
    kocore::envSwitchesReload();
  }
  ~ScopedSwitch() {
    unsetenv(name_);
    kocore::envSwitchesReload();
  }

 private:
  const char* name_;
};

std::vector<uint8_t> payloadOf(uint32_t seed, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 5));
  return bytes;
}

// A folder holding one block file under a transaction manager with the redo log on, opened the
// way a database opens it: the log replayed first.
struct LoggedStore {
  std::string folder;
  std::unique_ptr<KoLocalTransactionMgr> tx;
  BlkFile* file = nullptr;

  int open(bool create) {
    int rc = KoLocalTransactionMgr::Recover(folder.c_str());
    if (rc < 0 && rc != -1) return rc;
    tx = std::make_unique<KoLocalTransactionMgr>();
    tx->SetLogPath(folder.c_str());
    tx->SetRecoveryFile(1);
    std::string path = folder + "/data.blk";
    rc = create ? blkcreate(&file, path.c_str(), 32, 1, 4, 1, kWriteExclusive, 0, tx.get())
                : blkopen(&file, path.c_str(), kWriteExclusive, 0, tx.get());
    if (rc < 0) return rc;
    blkaddtx(file, nullptr);
    return 0;
  }
  void close() {
    if (file) blkclose(&file);
    tx.reset();
  }
};

enum class FaultKind { write, grow, flush };

// With the nth write, grow or flush failing, a transaction that grows one block, adds one and
// deletes one answers the mapped code of the failure (a write may also fail harmlessly once the
// files hold the commit, while the log is cleared); after reopening, the folder holds either the
// earlier commit or the new one, whole, and every granule is owned exactly once.
TEST(BlockFileFaults, FailingWritesGrowsAndFlushesLoseNothingCommitted) {
  ScopedSwitch flushing("KoFLUSH_BUFFER", "1");
  struct Case {
    FaultKind kind;
    int error;
    int expected;
  } cases[] = {
      {FaultKind::write, EIO, -308},  {FaultKind::write, ENOSPC, -313}, {FaultKind::grow, ENOSPC, -313},
      {FaultKind::grow, EIO, -308},   {FaultKind::flush, EIO, -308},    {FaultKind::flush, ENOSPC, -313},
  };
  const std::vector<uint8_t> a1 = payloadOf(1, 100), b1 = payloadOf(2, 2000);
  const std::vector<uint8_t> a2 = payloadOf(3, 3000), c2 = payloadOf(4, 1500);
  for (const Case& c : cases) {
    int failures = 0;
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " error " << c.error << " at " << n);
      kolutest::TempDir dir;
      LoggedStore store;
      store.folder = dir.path();
      ASSERT_EQ(store.open(true), 0);
      uint32_t a = 0, b = 0, cid = 0;
      ASSERT_EQ(store.tx->Begin(0), 1);
      ASSERT_EQ(blknew(store.file, &a, a1.data(), uint32_t(a1.size())), 0);
      ASSERT_EQ(blknew(store.file, &b, b1.data(), uint32_t(b1.size())), 0);
      ASSERT_EQ(store.tx->Commit(0), 0);

      kopf::FaultPlan plan;
      if (c.kind == FaultKind::write) plan.failWriteAt = n, plan.writeError = c.error;
      if (c.kind == FaultKind::grow) plan.failGrowAt = n, plan.growError = c.error;
      if (c.kind == FaultKind::flush) plan.failFlushAt = n, plan.flushError = c.error;
      kopf::FaultPlan::arm(plan);
      int rc = store.tx->Begin(0) == 1 ? 0 : -1;
      if (rc >= 0) rc = blkput(store.file, a, a2.data(), uint32_t(a2.size()));
      if (rc >= 0) rc = blknew(store.file, &cid, c2.data(), uint32_t(c2.size()));
      if (rc >= 0) rc = blkdelete(store.file, b);
      if (rc >= 0) {
        rc = store.tx->Commit(0);
      } else {
        store.tx->Abort(0);
      }
      int64_t seen = c.kind == FaultKind::write  ? kopf::FaultPlan::writesSeen()
                     : c.kind == FaultKind::grow ? kopf::FaultPlan::growsSeen()
                                                 : kopf::FaultPlan::flushesSeen();
      kopf::FaultPlan::disarm();
      bool fired = seen >= n;
      if (rc < 0) {
        EXPECT_EQ(rc, c.expected);
        ++failures;
      } else if (fired) {
        // Only the log's clearing may fail once the files hold the commit; after a failed flush
        // of it, commits wait for the next open.
        EXPECT_NE(c.kind, FaultKind::grow) << "a failed grow was answered with success";
        if (c.kind == FaultKind::flush) {
          ASSERT_EQ(store.tx->Begin(0), 1);
          EXPECT_EQ(store.tx->Commit(0), -1);
        }
      }
      store.close();

      ASSERT_EQ(store.open(false), 0);
      std::set<uint32_t> live;
      int got = 0;
      std::vector<uint8_t> now = readAll(store.file, a, &got);
      if (now == a1) {
        EXPECT_LT(rc, 0) << "a commit answered with success is missing";
        EXPECT_EQ(readAll(store.file, b), b1);
        live = {a, b};
      } else {
        EXPECT_EQ(now, a2);
        EXPECT_EQ(readAll(store.file, cid), c2);
        live = {a, cid};
      }
      kolutest::BlkCheckReport report = kolutest::checkBlockFile(store.file, live);
      EXPECT_TRUE(report.ok) << report.problem;
      // The folder is usable again.
      ASSERT_EQ(store.tx->Begin(0), 1);
      uint32_t d = 0;
      EXPECT_EQ(blknew(store.file, &d, a1.data(), uint32_t(a1.size())), 0);
      EXPECT_EQ(store.tx->Commit(0), 0);
      store.close();
      if (::testing::Test::HasFailure() || !fired) break;
      ASSERT_LT(n, 1000);
    }
    EXPECT_GT(failures, 0) << "kind " << int(c.kind) << " error " << c.error;
  }
}

// A replay whose granules cannot be flushed keeps the log for the next open.
TEST(BlockFileFaults, RecoverKeepsTheLogWhenTheReplayCannotBeFlushed) {
  ScopedSwitch flushing("KoFLUSH_BUFFER", "1");
  kolutest::TempDir dir;
  std::string log = dir.file("recovery.log");
  const std::vector<uint8_t> payload = payloadOf(7, 500);
  uint32_t id = 0;
  {
    // A commit whose data file cannot be flushed after its log was complete leaves that log
    // behind; the flush comes with the close.
    LoggedStore store;
    store.folder = dir.path();
    ASSERT_EQ(store.open(true), 0);
    ASSERT_EQ(store.tx->Begin(0), 1);
    ASSERT_EQ(blknew(store.file, &id, payload.data(), uint32_t(payload.size())), 0);
    kopf::FaultPlan plan;
    plan.failFlushAt = 3;  // the new data file before the first log, the log, then the data file
    plan.flushError = EIO;
    kopf::FaultPlan::arm(plan);
    EXPECT_EQ(store.tx->Commit(0), 0);
    store.close();
    EXPECT_EQ(kopf::FaultPlan::flushesSeen(), 3);
    kopf::FaultPlan::disarm();
  }
  ASSERT_TRUE(std::ifstream(log).good());
  kopf::FaultPlan plan;
  plan.failFlushAt = 1;
  plan.flushError = EIO;
  kopf::FaultPlan::arm(plan);
  EXPECT_EQ(KoLocalTransactionMgr::Recover(dir.path().c_str()), -308);
  kopf::FaultPlan::disarm();
  EXPECT_TRUE(std::ifstream(log).good());
  EXPECT_EQ(KoLocalTransactionMgr::Recover(dir.path().c_str()), 0);
  EXPECT_FALSE(std::ifstream(log).good());
  BlkFile* f = nullptr;
  ASSERT_EQ(blkopen(&f, dir.file("data.blk").c_str(), kWriteExclusive, 0, nullptr), 0);
  EXPECT_EQ(readAll(f, id), payload);
  EXPECT_EQ(blkclose(&f), 0);
}

// A commit whose log cannot be flushed answers the failure, and a process killed right after it
// leaves nothing of that commit to replay, while the commit before it stays whole.
TEST(BlockFileFaults, ACommitWhoseLogFlushFailedIsNeverReplayed) {
  ScopedSwitch flushing("KoFLUSH_BUFFER", "1");
  kolutest::TempDir dir, killed;
  const std::vector<uint8_t> first = payloadOf(10, 200), second = payloadOf(11, 300);
  LoggedStore store;
  store.folder = dir.path();
  ASSERT_EQ(store.open(true), 0);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(store.tx->Begin(0), 1);
  ASSERT_EQ(blknew(store.file, &a, first.data(), uint32_t(first.size())), 0);
  ASSERT_EQ(store.tx->Commit(0), 0);
  ASSERT_EQ(store.tx->Begin(0), 1);
  ASSERT_EQ(blknew(store.file, &b, second.data(), uint32_t(second.size())), 0);
  kopf::FaultPlan plan;
  plan.failFlushAt = 1;  // the second commit's log
  plan.flushError = EIO;
  kopf::FaultPlan::arm(plan);
  EXPECT_LT(store.tx->Commit(0), 0);
  kopf::FaultPlan::disarm();
  // What a kill now leaves: the files as they are, the log as it is.
  for (const char* name : {"data.blk", "recovery.log"}) {
    std::ifstream in(dir.file(name), std::ios::binary);
    if (!in.good()) continue;
    std::ofstream out(killed.file(name), std::ios::binary);
    out << in.rdbuf();
  }
  store.close();

  ASSERT_GE(KoLocalTransactionMgr::Recover(killed.path().c_str()), -1);
  BlkFile* f = nullptr;
  ASSERT_EQ(blkopen(&f, killed.file("data.blk").c_str(), kWriteExclusive, 0, nullptr), 0);
  EXPECT_EQ(readAll(f, a), first);
  int rc = 0;
  EXPECT_NE(readAll(f, b, &rc), second) << "the failed commit was replayed";
  EXPECT_EQ(rc, blk::kBadBlock);
  EXPECT_EQ(blkclose(&f), 0);
}

// After an apply failed behind a complete log, commits are refused until the log is replayed,
// and a refused commit leaves nothing of itself behind.
TEST(BlockFileFaults, CommitsRefusedAfterAFailedApplyLeaveNoTrace) {
  kolutest::TempDir dir;
  const std::vector<uint8_t> first = payloadOf(8, 200), second = payloadOf(9, 300);
  LoggedStore store;
  store.folder = dir.path();
  ASSERT_EQ(store.open(true), 0);
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t a = 0;
  ASSERT_EQ(blknew(store.file, &a, first.data(), uint32_t(first.size())), 0);
  kopf::FaultPlan plan;
  plan.failWriteAt = 2;  // the log (complete header and records gathered in one write), the data file
  plan.writeError = EIO;
  kopf::FaultPlan::arm(plan);
  EXPECT_EQ(store.tx->Commit(0), -308);
  kopf::FaultPlan::disarm();

  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t b = 0;
  ASSERT_EQ(blknew(store.file, &b, second.data(), uint32_t(second.size())), 0);
  EXPECT_EQ(store.tx->Commit(0), -1);
  EXPECT_TRUE(txShadowOf(store.file->gf)->runs().empty()) << "the refused commit's granules are still held";
  ASSERT_EQ(store.tx->Begin(0), 1);
  int rc = 0;
  EXPECT_NE(readAll(store.file, b, &rc), second);
  EXPECT_EQ(rc, blk::kBadBlock);
  store.tx->Abort(0);
  store.close();

  ASSERT_EQ(store.open(false), 0);
  EXPECT_EQ(readAll(store.file, a), first);
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(store.file, {a});
  EXPECT_TRUE(report.ok) << report.problem;
  store.close();
}

// The redo log a commit leaves when its apply fails: header and record byte for byte.
TEST(BlockFileFaults, CompleteLogLeftByAFailedApplyIsByteExact) {
  kolutest::TempDir dir;
  LoggedStore store;
  store.folder = dir.path();
  ASSERT_EQ(store.open(true), 0);
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t id = 0;
  uint8_t payload[2] = {0x61, 0x62};
  ASSERT_EQ(blknew(store.file, &id, payload, 2), 0);
  kopf::FaultPlan plan;
  plan.failWriteAt = 2;  // the log (complete header and records gathered in one write), the data file
  plan.writeError = EIO;
  kopf::FaultPlan::arm(plan);
  EXPECT_EQ(store.tx->Commit(0), -308);
  kopf::FaultPlan::disarm();
  store.close();

  std::vector<uint8_t> log = fileBytes(dir.file("recovery.log"));
  // One run: the allocation header (granule-file numbers 1 to 16) and block 1 (number 17).
  ASSERT_EQ(log.size(), 132u + 132 + 8 + 17 * 32);
  std::vector<uint8_t> header(132, 0);
  const uint8_t head[] = {0x01, 0x01, 0xAC, 0xAC, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  std::memcpy(header.data(), head, sizeof head);
  std::memcpy(header.data() + 12, "recovery.log", 12);
  // The name field's last 8 bytes: "kchn" (records checked by a chain of checksums), then the
  // log's first generation.
  std::memcpy(header.data() + 124, "kchn", 4);
  header[128] = 1;
  EXPECT_EQ(std::vector<uint8_t>(log.begin(), log.begin() + 132), header);
  std::vector<uint8_t> record(140, 0);
  const uint8_t rec[] = {0xAA, 0xCC, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  std::memcpy(record.data(), rec, sizeof rec);
  std::memcpy(record.data() + 12, "data.blk", 8);
  // The commit's only record ends it ("kend"); its checksum is the CRC-32 continued from the
  // header's over the record's first 128 bytes, its arrays and its granules (computed here bit
  // by bit).
  std::memcpy(record.data() + 124, "kend", 4);
  record[132] = 1;   // first granule 1
  record[136] = 17;  // 17 granules
  auto crcFrom = [](uint32_t sum, const uint8_t* p, size_t n) {
    uint32_t crc = ~sum;
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
  };
  uint32_t sum = crcFrom(crcFrom(crcFrom(0, header.data(), 132), record.data(), 128), record.data() + 132, 8);
  blk::store32(record.data() + 128, crcFrom(sum, log.data() + 272, log.size() - 272), 1);
  EXPECT_EQ(std::vector<uint8_t>(log.begin() + 132, log.begin() + 272), record);
  // Block 1's granule at the end of the run: id 1, contiguous, 2 bytes, plain, data.
  const uint8_t block[] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x00, 0x04, 0x61, 0x62};
  EXPECT_EQ(std::vector<uint8_t>(log.begin() + 272 + 16 * 32, log.begin() + 272 + 16 * 32 + 16),
            std::vector<uint8_t>(block, block + sizeof block));
  // The logged allocation header is clean and counts the block.
  EXPECT_EQ(log[272 + 1], 0);
  EXPECT_EQ(blk::load32(&log[272 + 16], 1), 1u);
}

// A full disk while growing, when the file already holds the granules (another writer grew
// it): the allocation stands and the warning 313 comes back with the block id.
TEST(BlockFileFaults, FullDiskWithTheGranulesThereAfterAllIsAWarning) {
  kolutest::TempDir dir;
  std::string path = dir.file("data.blk");
  BlkFile* f = nullptr;
  ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 4, 1, kWriteExclusive, 0, nullptr), 0);
  ASSERT_EQ(f->dataGranules, 32u);
  {
    std::ofstream grow(path, std::ios::binary | std::ios::app);
    std::vector<char> zeros(64 * 32, 0);
    grow.write(zeros.data(), std::streamsize(zeros.size()));
  }
  kopf::FaultPlan plan;
  plan.failGrowAt = 1;
  plan.growError = ENOSPC;
  plan.sticky = true;
  kopf::FaultPlan::arm(plan);
  std::vector<uint8_t> payload = payloadOfBytes(1500);
  uint32_t id = 0;
  EXPECT_EQ(blknew(f, &id, payload.data(), uint32_t(payload.size())), blk::kFullButDone);
  EXPECT_GE(kopf::FaultPlan::growsSeen(), 1);
  kopf::FaultPlan::disarm();
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(f->dataGranules, 96u);
  EXPECT_EQ(readAll(f, id), payload);
  ASSERT_EQ(blkclose(&f), 0);
  ASSERT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), 0);
  EXPECT_EQ(readAll(f, id), payload);
  EXPECT_EQ(blkclose(&f), 0);
}

// A creation that cannot grow or write its headers answers the mapped code and leaves no file.
TEST(BlockFileFaults, FailedCreationLeavesNoFile) {
  struct Case {
    FaultKind kind;
    int64_t at;
    int error;
    int expected;
  } cases[] = {
      {FaultKind::grow, 1, ENOSPC, -313},
      {FaultKind::write, 1, EIO, -308},  // the file header
      {FaultKind::write, 2, ENOSPC, -313},  // the allocation header
  };
  for (const Case& c : cases) {
    kolutest::TempDir dir;
    std::string path = dir.file("new.blk");
    kopf::FaultPlan plan;
    if (c.kind == FaultKind::write) plan.failWriteAt = c.at, plan.writeError = c.error;
    if (c.kind == FaultKind::grow) plan.failGrowAt = c.at, plan.growError = c.error;
    kopf::FaultPlan::arm(plan);
    BlkFile* f = nullptr;
    EXPECT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), c.expected) << c.at;
    kopf::FaultPlan::disarm();
    EXPECT_EQ(f, nullptr);
    EXPECT_FALSE(std::ifstream(path).good()) << c.at;
  }
}

// Before a write outside a transaction (or a close) the last commit's file is flushed and then
// the log's clear: a complete log replayed over later writes would undo them. When that flush
// fails, the commit stands (its files are on the disk) but later commits are refused until the
// next open has replayed the log.
TEST(BlockFileFaults, ClearingTheLogIsFlushedBeforeWritesOutsideTransactions) {
  kolutest::TempDir dir;
  LoggedStore store;
  store.folder = dir.path();
  ASSERT_EQ(store.open(true), 0);
  const std::vector<uint8_t> payload = payloadOfBytes(100);
  kopf::FaultPlan plan;
  plan.failFlushAt = 4;  // the new data file, the log, the data file, then the cleared header
  plan.flushError = EIO;
  kopf::FaultPlan::arm(plan);
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t a = 0;
  ASSERT_EQ(blknew(store.file, &a, payload.data(), 100), 0);
  EXPECT_EQ(store.tx->Commit(0), 0);
  EXPECT_EQ(kopf::FaultPlan::flushesSeen(), 2);
  uint32_t direct = 0;
  EXPECT_EQ(blknew(store.file, &direct, payload.data(), 50), -308) << "a write outside a transaction";
  EXPECT_EQ(kopf::FaultPlan::flushesSeen(), 4);
  kopf::FaultPlan::disarm();
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t b = 0;
  ASSERT_EQ(blknew(store.file, &b, payload.data(), 50), 0);
  EXPECT_EQ(store.tx->Commit(0), -1);
  store.close();
  ASSERT_EQ(store.open(false), 0);
  EXPECT_EQ(readAll(store.file, a), payload);
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(store.file, {a});
  EXPECT_TRUE(report.ok) << report.problem;
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t c = 0;
  ASSERT_EQ(blknew(store.file, &c, payload.data(), 50), 0);
  EXPECT_EQ(store.tx->Commit(0), 0);
  store.close();
}

// Outside a transaction the block operations answer the mapped code themselves.
TEST(BlockFileFaults, DirectOperationsAnswerTheMappedCode) {
  struct Case {
    FaultKind kind;
    int error;
    int expected;
  } cases[] = {
      {FaultKind::write, EIO, -308},
      {FaultKind::write, ENOSPC, -313},
      {FaultKind::grow, ENOSPC, -313},
      {FaultKind::grow, EIO, -308},
  };
  const std::vector<uint8_t> kept = payloadOf(5, 300), big = payloadOf(6, 4000);
  for (const Case& c : cases) {
    kolutest::TempDir dir;
    std::string path = dir.file("data.blk");
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 4, 1, kWriteExclusive, 0, nullptr), 0);
    uint32_t id = 0;
    ASSERT_EQ(blknew(f, &id, kept.data(), uint32_t(kept.size())), 0);
    kopf::FaultPlan plan;
    plan.sticky = true;
    if (c.kind == FaultKind::write) plan.failWriteAt = 1, plan.writeError = c.error;
    if (c.kind == FaultKind::grow) plan.failGrowAt = 1, plan.growError = c.error;
    kopf::FaultPlan::arm(plan);
    uint32_t fresh = 0;
    EXPECT_EQ(blknew(f, &fresh, big.data(), uint32_t(big.size())), c.expected) << int(c.kind) << " " << c.error;
    EXPECT_EQ(blkerror(f), c.expected);
    kopf::FaultPlan::disarm();
    EXPECT_EQ(readAll(f, id), kept);
    blkclose(&f);
    ASSERT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), 0);
    EXPECT_EQ(readAll(f, id), kept);
    ASSERT_EQ(blkclose(&f), 0);
  }
}

// Without a log a half-written apply cannot be repaired: later commits must not build on it.
TEST(BlockFileFaults, WithoutTheLogAFailedApplyStopsLaterCommits) {
  kolutest::TempDir dir;
  LoggedStore store;
  store.folder = dir.path();
  ASSERT_EQ(store.open(true), 0);
  store.tx->SetRecoveryFile(0);
  const std::vector<uint8_t> first = payloadOf(3, 400);
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t a = 0;
  ASSERT_EQ(blknew(store.file, &a, first.data(), uint32_t(first.size())), 0);
  kopf::FaultPlan plan;
  plan.failWriteAt = 1;  // the first run written into the data file
  plan.writeError = EIO;
  kopf::FaultPlan::arm(plan);
  EXPECT_EQ(store.tx->Commit(0), -308);
  kopf::FaultPlan::disarm();
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t b = 0;
  ASSERT_EQ(blknew(store.file, &b, first.data(), uint32_t(first.size())), 0);
  EXPECT_EQ(store.tx->Commit(0), -1);
  store.close();
}

}  // namespace
