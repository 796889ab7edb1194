// Object ids are never handed out twice after a crash: a child process reserves ids without a
// transaction, inside committed transactions and inside aborted ones, reporting every range
// once it is handed out for good, and is killed with SIGKILL at random moments. After each kill
// the parent reopens the database (replaying its redo log) and the next id must lie above
// every id the child reported. And a kill right after the header was rewritten outside a storage
// transaction leaves every granule of the file accounted for.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "api/kobase.h"
#include "kopf/clock.h"
#include "kopf/process.h"
#include "block/blkfile.h"
#include "data/kodatafile.h"
#include "tx/kotxmgr.h"
#include "support/blkcheck.h"
#include "support/crashrounds.h"
#include "support/tmpdir.h"

namespace {

struct ChildPlan {
  std::string database;
  std::string report;
  uint32_t seed;
};

// Runs until it is killed. Exit codes name the step that failed.
int reserveForever(void* arg) {
  const auto& plan = *static_cast<const ChildPlan*>(arg);
  std::FILE* report = std::fopen(plan.report.c_str(), "a");
  if (!report) return 10;
  KoBase base;
  if (base._OpenLocal(KoString(plan.database.c_str()), 0) != 0) return 11;
  KoLocalTransactionMgr* tx = localTransactionMgr(base);
  tx->SetRecoveryFile(1);
  KoDataFile file(&base, 0);
  if (file.Open() != 0) return 12;
  file.AddParticipant(nullptr);
  std::mt19937 random(plan.seed);
  for (;;) {
    auto count = static_cast<int16_t>(1 + random() % 40);
    int how = static_cast<int>(random() % 3);
    KoObjId first;
    if (how == 0) {
      if (file.ReserveIds(first, count) != 0) return 13;
    } else {
      if (tx->Begin(0) != 1) return 14;
      if (file.ReserveIds(first, count) != 0) return 15;
      if (how == 1) {
        if (tx->Commit(0) != 0) return 16;
      } else {
        tx->Abort(0);
      }
    }
    // The range is handed out for good: the bound on disk covers it.
    std::fprintf(report, "%u\n", first.L + static_cast<uint32_t>(count) - 1);
    std::fflush(report);
  }
}

uint32_t highestReported(const std::string& path) {
  std::ifstream in(path);
  uint32_t highest = 0, value = 0;
  while (in >> value) highest = std::max(highest, value);
  return highest;
}

TEST(DataFileCrash, IdsAreNeverHandedOutTwiceAfterAKill) {
  kolutest::TempDir dir;
  KoBase::KOLU() = new KoRoot();
  ChildPlan plan{dir.file("db"), dir.file("report.txt"), 0};
  {
    KoBase base;
    ASSERT_EQ(base._OpenLocal(KoString(plan.database.c_str()), 0), 0);
    KoDataFile file(&base, 0);
    ASSERT_EQ(file.Create(), 0);
    ASSERT_EQ(file.Close(), 0);
  }
  std::mt19937 random(20261227);
  uint32_t previous = 0;
  int killsWithProgress = 0;
  int killsWhileReserving = 0;
  // How long a loaded machine may take to start a child and let it hand out its first range.
  constexpr int64_t kPatientMillis = 60000;
  const int rounds = kolutest::crashRounds(40);
  for (int round = 0; round < rounds; ++round) {
    plan.seed = static_cast<uint32_t>(random());
    // Most kills fall while the child is reserving: the parent waits until it has handed out a
    // range beyond the last round's, then kills it at a random moment of the following ranges.
    // The others fall at a random moment after the start, as often inside the open or the replay.
    bool whileReserving = random() % 4 != 0;
    auto pause = static_cast<int32_t>(whileReserving ? random() % 10 : 2 + random() % 25);
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(reserveForever, &plan));
    if (whileReserving) {
      int64_t end = kopf::monotonicMillis() + kPatientMillis;
      while (highestReported(plan.report) <= previous && kopf::monotonicMillis() < end) kopf::sleepMillis(1);
      ASSERT_GT(highestReported(plan.report), previous) << "the child handed out nothing in round " << round;
      ++killsWhileReserving;
    }
    kopf::sleepMillis(pause);
    int status = child.kill();
    ASSERT_EQ(status, 128 + 9) << "the child ended on its own with " << status << " in round " << round;

    uint32_t reported = highestReported(plan.report);
    if (reported > previous) ++killsWithProgress;
    previous = reported;
    KoBase base;
    ASSERT_EQ(base._OpenLocal(KoString(plan.database.c_str()), 0), 0);
    KoDataFile file(&base, 0);
    ASSERT_EQ(file.Open(), 0) << "round " << round;
    KoObjId first;
    ASSERT_EQ(file.ReserveIds(first, 1), 0);
    ASSERT_GT(first.L, reported) << "round " << round;
    ASSERT_EQ(file.Close(), 0);
  }
  EXPECT_GE(killsWithProgress, killsWhileReserving);  // those kills fell while the child was reserving
  delete KoBase::KOLU();
  KoBase::KOLU() = nullptr;
}

// The header rewrites that happen outside a storage transaction with the redo log on: an id
// reservation made without a transaction (as an object's constructor makes it inside an
// application transaction) and the header written again after an outermost abort.
enum class HeaderRewrite { kReserveOutside, kAfterAbort };

struct RewritePlan {
  std::string database;
  std::string report;
  HeaderRewrite how;
};

// Rewrites the header once, reports it, and waits to be killed.
int rewriteThenWait(void* arg) {
  const auto& plan = *static_cast<const RewritePlan*>(arg);
  KoBase base;
  if (base._OpenLocal(KoString(plan.database.c_str()), 0) != 0) return 11;
  KoLocalTransactionMgr* tx = localTransactionMgr(base);
  tx->SetRecoveryFile(1);
  KoDataFile file(&base, 0);
  if (file.Open() != 0) return 12;
  file.AddParticipant(nullptr);
  KoObjId first;
  if (plan.how == HeaderRewrite::kReserveOutside) {
    if (file.ReserveIds(first, 5) != 0) return 13;
  } else {
    if (tx->Begin(0) != 1) return 14;
    if (file.ReserveIds(first, 5) != 0) return 15;
    tx->Abort(0);
  }
  std::FILE* report = std::fopen(plan.report.c_str(), "w");
  if (!report) return 16;
  std::fprintf(report, "%u\n", first.L);
  std::fclose(report);
  for (;;) kopf::sleepMillis(1000);
}

TEST(DataFileCrash, AKillAfterAHeaderRewriteOutsideATransactionLeavesEveryGranuleAccounted) {
  for (HeaderRewrite how : {HeaderRewrite::kReserveOutside, HeaderRewrite::kAfterAbort}) {
    SCOPED_TRACE(how == HeaderRewrite::kReserveOutside ? "reserved outside a transaction" : "after an abort");
    kolutest::TempDir dir;
    KoBase::KOLU() = new KoRoot();
    RewritePlan plan{dir.file("db"), dir.file("report.txt"), how};
    {
      KoBase base;
      ASSERT_EQ(base._OpenLocal(KoString(plan.database.c_str()), 0), 0);
      KoDataFile file(&base, 0);
      ASSERT_EQ(file.Create(), 0);
      ASSERT_EQ(file.Close(), 0);
    }
    {
      kopf::ChildProcess child;
      ASSERT_TRUE(child.start(rewriteThenWait, &plan));
      for (int waited = 0; highestReported(plan.report) == 0 && waited < 60000; waited += 5) kopf::sleepMillis(5);
      ASSERT_NE(highestReported(plan.report), 0u);
      ASSERT_EQ(child.kill(), 128 + 9);
    }
    std::string path;
    {
      KoBase base;
      ASSERT_EQ(base._OpenLocal(KoString(plan.database.c_str()), 0), 0);
      KoDataFile file(&base, 0);
      ASSERT_EQ(file.Open(), 0);
      path = file.Path().StrGet();
      ASSERT_EQ(file.Close(), 0);
    }
    BlkFile* f = nullptr;
    ASSERT_GE(blkopen(&f, path.c_str(), blk::kModeRead, 0, nullptr), 0);
    kolutest::BlkCheckReport report = kolutest::checkBlockFile(f, kolutest::dataBlockIds(f));
    EXPECT_TRUE(report.ok) << report.problem;
    EXPECT_EQ(report.liveBlocks, 1u);  // the header
    blkclose(&f);
    delete KoBase::KOLU();
    KoBase::KOLU() = nullptr;
  }
}

}  // namespace
