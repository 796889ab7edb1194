// Shadow buffers under a block file: random granule writes and reads in nested levels against a
// plain array, runs joined while written and in the writes to the file (never over another
// writer's granules), an abort by a shared writer that leaves the file as it was at Begin, and
// block reads that the read cache could answer from outside the transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "block/blkfile.h"
#include "kotypes/memfile.h"
#include "support/blkbytes.h"
#include "support/blkcheck.h"
#include "support/tmpdir.h"
#include "tx/blkshadow.h"
#include "tx/kotxmgr.h"

namespace {

using namespace kolutest;

constexpr uint16_t kWriteShared = blk::kModeRead | blk::kModeWrite;

// A block file opened without the exclusive-owner bit, its transaction manager logging beside it.
class SharedWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    tx.SetLogPath(dir.path().c_str());
    ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteShared, 0, &tx), 0);
  }
  void TearDown() override {
    if (f) blkclose(&f);
  }
  kolutest::TempDir dir;
  KoLocalTransactionMgr tx;
  std::string path = dir.file("data.blk");
  BlkFile* f = nullptr;
};

// A writer without the exclusive-owner bit writes every allocation change to the file; an abort
// still leaves the file byte-identical, its counters as at Begin, and no page of the aborted
// transaction in its cache.
TEST_F(SharedWriter, AbortLeavesTheFileAndTheCountersAsAtBegin) {
  blkaddtx(f, nullptr);
  std::vector<uint8_t> payload = payloadOfBytes(200);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(blknew(f, &a, payload.data(), 200), 0);
  ASSERT_EQ(blknew(f, &b, payload.data(), 100), 0);
  EXPECT_EQ(blk::load32(&fileBytes(path)[512 + blk::kAhHighWater], 1), f->highWater);
  std::vector<uint8_t> before = fileBytes(path);
  uint32_t mark = f->highWater, data = f->dataGranules;

  ASSERT_EQ(tx.Begin(0), 1);
  ASSERT_EQ(blkdelete(f, a), 0);
  for (int i = 0; i < 30; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(blknew(f, &id, payload.data(), 150), 0);
  }
  tx.Abort(0);
  EXPECT_EQ(fileBytes(path), before);
  EXPECT_EQ(f->highWater, mark);
  EXPECT_EQ(f->dataGranules, data);
  EXPECT_EQ(readAll(f, a), payload);
  uint32_t next = 0;
  ASSERT_EQ(blknew(f, &next, payload.data(), 10), 0);
  EXPECT_EQ(next, mark + 1);
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(f, {a, b, next});
  EXPECT_TRUE(report.ok) << report.problem;
  EXPECT_EQ(blkclose(&f), 0);
}

// A file other processes may write: a transaction's runs never take in the granules between
// them, so a granule another writer changed meanwhile keeps that writer's bytes after the commit
// (a second handle on the file stands for the other process).
TEST_F(SharedWriter, GranulesBetweenTheRunsKeepAnotherWritersBytes) {
  const uint16_t kOthersWrite = kWriteShared | blk::kShareReadWrite;
  ASSERT_EQ(blkclose(&f), 0);
  ASSERT_EQ(blkopen(&f, path.c_str(), kOthersWrite, 0, &tx), 0);
  BlkFile* other = nullptr;
  ASSERT_EQ(blkopen(&other, path.c_str(), kOthersWrite, 0, nullptr), 0);
  const uint32_t g = 32, n = gfRealGranules(f->gf) - 4;  // well past the granules the file uses
  const std::vector<uint8_t> mine(g, 0xA1), theirs(g, 0xB2);
  ASSERT_EQ(tx.Begin(0), 1);
  ASSERT_EQ(gfWrite(f->gf, n, 1, mine.data()), 0);
  ASSERT_EQ(gfWrite(f->gf, n + 2, 1, mine.data()), 0);
  ASSERT_EQ(gfWriteDirect(other->gf, n + 1, 1, theirs.data()), 0);
  ASSERT_EQ(tx.Commit(0), 0);
  std::vector<uint8_t> bytes = fileBytes(path);
  ASSERT_GE(bytes.size(), 512 + size_t(n + 2) * g);
  for (uint32_t k : {n, n + 1, n + 2}) {
    const std::vector<uint8_t>& want = k == n + 1 ? theirs : mine;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin() + 512 + size_t(k - 1) * g)) << "granule " << k;
  }
  EXPECT_EQ(blkclose(&other), 0);
  EXPECT_EQ(blkclose(&f), 0);
}

// Shadow runs against a model: random granule writes and reads in nested levels read back as a
// plain array would; runs stay sorted, disjoint and apart; a committed level lands in the file,
// an aborted one leaves no trace.
TEST(ShadowModel, RandomWritesAndReadsAgreeWithAnArray) {
  kolutest::TempDir dir;
  KoLocalTransactionMgr tx;
  std::string path = dir.file("shadow.blk");
  BlkFile* f = nullptr;
  ASSERT_EQ(blkcreate(&f, path.c_str(), 16, 1, 40, 1, kWriteExclusive, 0, &tx), 0);
  GranuleFile& gf = f->gf;
  const uint32_t g = 16, first = 40, last = gfRealGranules(gf);  // past the headers and the class table
  ASSERT_GT(last, first + 300);
  std::vector<uint8_t> model(size_t(last + 1) * g, 0);
  for (uint32_t n = 1; n <= last; ++n) ASSERT_EQ(gfReadDirect(gf, n, 1, &model[size_t(n) * g]), 0);
  std::mt19937 random(77);
  auto runsAreSound = [&] {
    const ShadowRun* previous = nullptr;
    for (const auto& [first, run] : txShadowOf(gf)->current()->runs()) {
      if (first != run.first || run.data.size() != size_t(run.count) * g || run.count == 0) return false;
      if (previous && previous->end() >= run.first) return false;  // sorted, disjoint, not touching
      previous = &run;
    }
    return true;
  };
  for (int round = 0; round < 40; ++round) {
    bool nested = round % 3 == 1;
    bool commit = round % 4 != 3;
    std::vector<uint8_t> before = model;
    ASSERT_EQ(tx.Begin(0), 1);
    if (nested) {
      ASSERT_EQ(tx.Begin(1), 2);
    }
    for (int op = 0; op < 60; ++op) {
      uint32_t a = first + random() % 300, n = 1 + random() % 12;
      if (random() % 3) {
        std::vector<uint8_t> data(size_t(n) * g);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        ASSERT_EQ(gfWrite(gf, a, n, data.data()), 0);
        std::copy(data.begin(), data.end(), model.begin() + size_t(a) * g);
        ASSERT_TRUE(runsAreSound()) << "round " << round << " op " << op;
      } else {
        std::vector<uint8_t> got(size_t(n) * g);
        ASSERT_EQ(gfRead(gf, a, n, got.data()), 0);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + size_t(a) * g)) << "round " << round << " op " << op;
      }
    }
    if (nested && round % 6 == 4) {
      tx.Abort(1);  // only the inner level goes
      model = before;
      std::vector<uint8_t> got(size_t(300) * g);
      ASSERT_EQ(gfRead(gf, first, 300, got.data()), 0);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + size_t(first) * g)) << "round " << round;
    } else if (nested) {
      ASSERT_EQ(tx.Commit(1), 1);
    }
    if (commit) {
      ASSERT_EQ(tx.Commit(0), 0);
    } else {
      tx.Abort(0);
      model = before;
    }
    std::vector<uint8_t> bytes = fileBytes(path);
    for (uint32_t n = first; n < first + 312; ++n)
      ASSERT_TRUE(std::equal(model.begin() + size_t(n) * g, model.begin() + size_t(n + 1) * g, bytes.begin() + 512 + size_t(n - 1) * g))
          << "round " << round << " granule " << n;
  }
  ASSERT_EQ(blkclose(&f), 0);
}

// Runs joined over gaps at every level against a model: the outer level writes sparse granules
// (joined over the gaps), inner levels write into those gaps and beside them and commit or abort,
// the outer level writes again after them, and the file grows inside the transaction with runs
// past its old end. Reads agree with the model at each step; the commit leaves the model in the
// file, and the commit's log, replayed over a copy of the file as it was before the commit,
// gives the same file.
TEST(ShadowModel, JoinedRunsAcrossLevelsAgreeWithAnArrayAndReplayToTheSameFile) {
  kolutest::TempDir dir, replayDir;
  KoLocalTransactionMgr tx;
  tx.SetLogPath(dir.path().c_str());
  tx.SetRecoveryFile(1);
  std::string path = dir.file("joined.blk");
  BlkFile* f = nullptr;
  const uint32_t g = 16, first = 40, span = 400, growth = 40;
  ASSERT_EQ(blkcreate(&f, path.c_str(), g, 1, 40, 1, kWriteExclusive, 0, &tx), 0);
  GranuleFile& gf = f->gf;
  ASSERT_GT(gfRealGranules(gf), first + span);
  std::mt19937 random(5);
  std::vector<uint8_t> model(size_t(gfRealGranules(gf) + 1) * g, 0);
  for (uint32_t n = 1; n <= gfRealGranules(gf); ++n) ASSERT_EQ(gfReadDirect(gf, n, 1, &model[size_t(n) * g]), 0);
  auto writeSome = [&](uint32_t from, uint32_t to, int writes, uint32_t stride) {
    for (int w = 0; w < writes; ++w) {
      uint32_t a = from + (random() % ((to - from) / stride)) * stride, n = 1 + random() % 2;
      if (a + n > to) n = to - a;
      std::vector<uint8_t> data(size_t(n) * g);
      for (auto& b : data) b = uint8_t(random());
      ASSERT_EQ(gfWrite(gf, a, n, data.data()), 0);
      std::copy(data.begin(), data.end(), model.begin() + size_t(a) * g);
    }
  };
  auto readsAgree = [&](uint32_t from, uint32_t to) {
    std::vector<uint8_t> got(size_t(to - from) * g);
    return gfRead(gf, from, to - from, got.data()) == 0 &&
           std::equal(got.begin(), got.end(), model.begin() + size_t(from) * g);
  };
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t oldLast = gfRealGranules(gf);
    ASSERT_EQ(tx.Begin(0), 1);
    writeSome(first, first + span, 20, 3 + round % 4);
    ASSERT_TRUE(readsAgree(first, first + span));
    for (int inner = 0; inner < 3; ++inner) {
      const std::vector<uint8_t> before = model;
      ASSERT_EQ(tx.Begin(1), 2);
      writeSome(first, first + span, 15, 1 + (round + inner) % 3);
      ASSERT_TRUE(readsAgree(first, first + span));
      if (random() % 2) {
        tx.Abort(1);
        model = before;
      } else {
        ASSERT_EQ(tx.Commit(1), 1);
      }
      ASSERT_TRUE(readsAgree(first, first + span));
      writeSome(first, first + span, 5, 2);
    }
    if (round % 3 == 2) {
      // Runs past the old end, two granules apart: the one between is never read from the file.
      uint32_t next = oldLast + 1;
      ASSERT_EQ(gfExtend(gf, next, growth), 0);
      model.resize(size_t(oldLast + growth + 1) * g, 0);
      writeSome(oldLast - 4, oldLast + growth, 8, 2);
      // The last granule grown is written, as the block layer writes up to its high-water mark.
      std::vector<uint8_t> end(g, uint8_t(round));
      ASSERT_EQ(gfWrite(gf, oldLast + growth, 1, end.data()), 0);
      std::copy(end.begin(), end.end(), model.begin() + size_t(oldLast + growth) * g);
      ASSERT_TRUE(readsAgree(oldLast - 4, oldLast + 1));
    }
    const std::vector<uint8_t> beforeCommit = fileBytes(path);
    ASSERT_EQ(tx.Commit(0), 0);
    const std::vector<uint8_t> after = fileBytes(path);
    ASSERT_EQ(after.size(), 512 + size_t(gfRealGranules(gf)) * g);
    for (uint32_t n = first; n <= gfRealGranules(gf); ++n)
      ASSERT_TRUE(std::equal(model.begin() + size_t(n) * g, model.begin() + size_t(n + 1) * g,
                             after.begin() + 512 + size_t(n - 1) * g))
          << "granule " << n;
    // The log holds every commit since its last checkpoint: replayed over the file as it was
    // before this one, it gives the file as the commit left it.
    writeBytes(replayDir.file("joined.blk"), beforeCommit);
    writeBytes(replayDir.file(kRedoLogName), fileBytes(dir.file(kRedoLogName)));
    ASSERT_EQ(KoLocalTransactionMgr::Recover(replayDir.path().c_str()), 0);
    const std::vector<uint8_t> replayed = fileBytes(replayDir.file("joined.blk"));
    ASSERT_EQ(replayed.size(), after.size());
    ASSERT_TRUE(replayed == after) << "first difference at byte "
                                   << std::mismatch(replayed.begin(), replayed.end(), after.begin()).first - replayed.begin();
  }
  ASSERT_EQ(blkclose(&f), 0);
}

// A transaction that frees many blocks holds and logs little more than the granules it changed,
// whatever the blocks' size: the granules between freed blocks are taken into the runs only when
// they are few.
TEST(ShadowModel, FreeingManyBlocksHoldsLittleMoreThanTheGranulesItChanged) {
  struct Case {
    uint32_t size;           // payload bytes of each block
    uint32_t joinedRunsMax;  // small blocks lie close enough to join
  };
  const Case cases[] = {{40, 8}, {100, 8}, {500, 0}, {1000, 0}, {1900, 0}};
  // Each freed block changes its first granule; the allocation header and the free lists add
  // a few kilobytes whatever the count.
  constexpr uint32_t kBlocks = 600, g = 32, kHeldPerBlockMax = 4 * g, kHeaderBytes = 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE("payload " + std::to_string(c.size));
    kolutest::TempDir dir;
    KoLocalTransactionMgr tx;
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, dir.file("free.blk").c_str(), g, 1, 10, 10, kWriteExclusive, 0, &tx), 0);
    std::vector<uint8_t> payload(c.size, 7);
    std::vector<uint32_t> ids(kBlocks);
    for (auto& id : ids) ASSERT_EQ(blknew(f, &id, payload.data(), c.size), 0);
    ASSERT_EQ(tx.Begin(0), 1);
    for (uint32_t id : ids) ASSERT_EQ(blkdelete(f, id), 0);
    size_t held = 0;
    for (const auto& [first, run] : txShadowOf(f->gf)->runs()) held += run.data.size();
    const size_t runs = txShadowOf(f->gf)->runs().size();
    EXPECT_LE(held, size_t(kBlocks) * kHeldPerBlockMax + kHeaderBytes) << runs << " runs";
    if (c.joinedRunsMax) {
      EXPECT_LE(runs, c.joinedRunsMax);
    }
    ASSERT_EQ(tx.Commit(0), 0);
    for (uint32_t id : ids) {
      uint32_t size = 0;
      uint8_t byte = 0;
      EXPECT_LT(blkget(f, id, 1, &byte, &size), 0);
    }
    ASSERT_EQ(blkclose(&f), 0);
  }
}

// The base level's runs go out in joined writes: the granules between runs keep the bytes the
// file held (some of them in the read cache, some not), a joined write never holds more than its
// cap, runs less close stay apart, and runs past the old end land after the growth.
TEST(ShadowWriteOut, GranulesBetweenJoinedRunsKeepWhatTheFileHeld) {
  struct Case {
    const char* name;
    uint32_t stride, length;  // a run of length granules every stride granules
    bool past;                // the runs go on past the file's old end
  };
  const Case cases[] = {
      {"a granule in two", 2, 1, false},
      {"a granule in five", 5, 1, false},
      {"gaps a granule short of a page", 64, 1, false},
      {"gaps of a page", 65, 1, false},
      {"long runs a granule apart, past a write's cap", 301, 300, false},
      {"runs past the old end", 3, 2, true},
  };
  const uint32_t g = 32, first = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kolutest::TempDir dir;
    KoLocalTransactionMgr tx;
    std::string path = dir.file("writeout.blk");
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, path.c_str(), g, 1, 10, 10, kWriteExclusive, 0, &tx), 0);
    GranuleFile& gf = f->gf;
    uint32_t end = gfRealGranules(gf) + 1;
    ASSERT_EQ(gfExtendDirect(gf, end, 16000), 0);
    const uint32_t last = gfRealGranules(gf), grown = c.past ? 500 : 0;
    ASSERT_GT(last, first + 15000);
    std::mt19937 random(c.stride);
    std::vector<uint8_t> model(size_t(last + grown + 1) * g, 0);
    for (size_t i = size_t(first) * g; i < size_t(last + 1) * g; ++i) model[i] = uint8_t(random());
    ASSERT_EQ(gfWriteDirect(gf, first, last - first + 1, &model[size_t(first) * g]), 0);
    // Every other page of the first part in the read cache.
    std::vector<uint8_t> scratch(2048);
    for (uint32_t n = first; n + 64 < first + 4000; n += 128) ASSERT_EQ(gfReadDirect(gf, n, 64, scratch.data()), 0);

    ASSERT_EQ(tx.Begin(0), 1);
    if (grown) {
      uint32_t next = last + 1;
      ASSERT_EQ(gfExtend(gf, next, grown), 0);
    }
    std::vector<uint8_t> run(size_t(c.length) * g);
    for (uint32_t n = first + 1; n + c.length <= last + grown; n += c.stride) {
      for (auto& b : run) b = uint8_t(random());
      ASSERT_EQ(gfWrite(gf, n, c.length, run.data()), 0);
      std::copy(run.begin(), run.end(), model.begin() + size_t(n) * g);
    }
    ASSERT_EQ(tx.Commit(0), 0);
    std::vector<uint8_t> bytes = fileBytes(path);
    ASSERT_GE(bytes.size(), 512 + size_t(last + grown) * g);
    for (uint32_t n = first; n <= last + grown; ++n)
      ASSERT_TRUE(std::equal(model.begin() + size_t(n) * g, model.begin() + size_t(n + 1) * g,
                             bytes.begin() + 512 + size_t(n - 1) * g))
          << "granule " << n;
    ASSERT_EQ(blkclose(&f), 0);
  }
}

// A block the read cache holds whole is read inside a transaction as the transaction left it,
// rewritten or deleted; afterwards as the commit or the abort left it.
TEST(ShadowedBlockRead, MemoryFileReadsSeeTheTransactionsVersionOfACachedBlock) {
  struct Case {
    const char* name;
    bool remove;
    bool commit;
  };
  for (const Case& c : {Case{"rewrite, abort", false, false}, Case{"rewrite, commit", false, true},
                        Case{"delete, abort", true, false}, Case{"delete, commit", true, true}}) {
    SCOPED_TRACE(c.name);
    kolutest::TempDir dir;
    KoLocalTransactionMgr tx;
    tx.SetLogPath(dir.path().c_str());
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, dir.file("cached.blk").c_str(), 32, 1, 10, 10, kWriteExclusive, 0, &tx), 0);
    ASSERT_NE(nullptr, f->gf.readCache);
    blkaddtx(f, nullptr);
    const uint32_t header = blkheadersize(f);
    const std::vector<uint8_t> before(100, 0x11), during(60, 0x22);
    uint32_t id = 0;
    ASSERT_EQ(blknew(f, &id, before.data(), uint32_t(before.size())), 0);
    // Each state is read twice: the first read may fill the cache, the second may be served by it.
    auto expect = [&](const std::vector<uint8_t>* payload, const char* when) {
      for (int pass = 0; pass < 2; ++pass) {
        MemFile back(0, uint16_t(header));
        uint32_t length = 0;
        int rc = blkgetm(f, id, &length, back);
        if (!payload) {
          EXPECT_EQ(blk::kBadBlock, rc) << when;
          continue;
        }
        ASSERT_EQ(0, rc) << when;
        EXPECT_EQ(*payload, std::vector<uint8_t>(back.Data() + header, back.Data() + length)) << when;
      }
    };
    ASSERT_NO_FATAL_FAILURE(expect(&before, "before"));
    ASSERT_EQ(tx.Begin(0), 1);
    if (c.remove) {
      ASSERT_EQ(blkdelete(f, id), 0);
    } else {
      ASSERT_EQ(blkput(f, id, during.data(), uint32_t(during.size())), 0);
    }
    ASSERT_NO_FATAL_FAILURE(expect(c.remove ? nullptr : &during, "inside"));
    if (c.commit) {
      ASSERT_EQ(tx.Commit(0), 0);
    } else {
      tx.Abort(0);
    }
    ASSERT_NO_FATAL_FAILURE(expect(!c.commit ? &before : c.remove ? nullptr : &during, "after"));
    EXPECT_EQ(blkclose(&f), 0);
  }
}

}  // namespace
