// Crash safety of moves between databases: a child loads rings of C and D objects (each object
// pointing to the next, the last back to the first) from a source database and moves them one by
// one, whole, into a destination database with the redo log on. It is killed with SIGKILL at
// random moments, and ended at every write of a move (the destination's first, and a later one).
// After each end the parent reopens the destination and checks that it holds exactly the rings
// whose moves were committed, each whole, each object once, its pointers naming the copies, and
// that the blocks of its data file account for every granule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "block/blkfile.h"
#include "block/blkformat.h"
#include "kopf/process.h"
#include "quickstart/quickdb.h"
#include "support/blkcheck.h"
#include "support/crashprogress.h"
#include "support/crashrounds.h"
#include "support/folderroot.h"
#include "support/tmpdir.h"
#include "support/transfergraph.h"

namespace {

using kolutest::HeldGraph;
using quickstart::C;

constexpr int32_t kPerRing = 100;  // object j of ring t has the count t * 100 + j
constexpr int kChildDone = 0;
constexpr int kChildKilled = 128 + 9;
constexpr int64_t kMaxWrites = 10000;  // a move of a few objects makes far fewer
constexpr const char* kReadyName = "ready";  // the child has loaded the source

int ringSize(uint32_t t) { return 1 + int(t % 4); }

HeldGraph modelAfter(uint32_t n) {
  HeldGraph model;
  for (uint32_t t = 1; t <= n; ++t) {
    HeldGraph ring = kolutest::RingModel(int32_t(t) * kPerRing, ringSize(t), true);
    model.insert(ring.begin(), ring.end());
  }
  return model;
}

struct Library : kolutest::FolderRoot {
  explicit Library(const std::string& folder) : FolderRoot("transfercrash", folder) {}
};

struct ChildArgs {
  std::string folder;
  uint32_t stopAfter;  // the child ends after moving this ring
};

KoString dbPath(const std::string& folder, const char* name) { return KoString((folder + "/" + name).c_str()); }

// Moves the rings after the last one the destination holds, until stopAfter.
int childMain(void* arg) {
  const auto& args = *static_cast<const ChildArgs*>(arg);
  Library library(args.folder);
  if (!library.ok) return 10;
  quickstart::Database src, dst;
  if (src.Open(dbPath(args.folder, "src")) != 0 || dst.Open(dbPath(args.folder, "dst")) != 0) return 11;
  uint32_t last = 0;
  for (const auto& [count, held] : kolutest::ReadHeld(dst.Base())) last = std::max(last, uint32_t(count / kPerRing));
  if (last > kolutest::lastProgress(args.folder)) kolutest::appendProgress(args.folder, last);
  // The ring heads of the source, each with its ring loaded through the pointers.
  std::map<uint32_t, C*> heads;
  std::vector<C*> loaded;
  quickstart::CAllSet extent(&src.Base());
  C* c = nullptr;
  for (int rc = extent.Get(c, 0, KoSM_START); rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) {
    loaded.push_back(c);
    if (c->count % kPerRing == 0) heads[uint32_t(c->count / kPerRing)] = c;
  }
  // The parent kills at random moments of the moves, not of the start-up.
  if (std::FILE* ready = std::fopen((args.folder + "/" + kReadyName).c_str(), "w")) std::fclose(ready);
  int status = kChildDone;
  for (uint32_t t = last + 1; t <= args.stopAfter; ++t) {
    auto it = heads.find(t);
    if (it == heads.end()) {
      status = 12;
      break;
    }
    if (int rc = it->second->Move(&dst.Base(), KoDM_ALL); rc != 0) {
      std::fprintf(stderr, "the move of ring %u answered %d\n", t, rc);
      status = 13;
      break;
    }
    kolutest::appendProgress(args.folder, t);
  }
  // The rings hold themselves through their pointers: those let go first.
  for (C* o : loaded) o->SetNext(nullptr);
  for (C* o : loaded) o->Forget();
  return status == kChildDone && (src.Close() != 0 || dst.Close() != 0) ? 14 : status;
}

// Reopens the destination and checks that it holds exactly the first n rings, n being committed
// or committed + 1 (a commit that was durable before the child could report it). Answers n.
uint32_t verify(const std::string& folder, uint32_t committed) {
  Library library(folder);
  EXPECT_TRUE(library.ok);
  uint32_t n = 0;
  {
    quickstart::Database dst;
    EXPECT_EQ(dst.Open(dbPath(folder, "dst")), 0);
    HeldGraph held = kolutest::ReadHeld(dst.Base());
    for (const auto& [count, o] : held) n = std::max(n, uint32_t(count / kPerRing));
    EXPECT_TRUE(n == committed || n == committed + 1) << "the destination holds ring " << n << ", the child reported "
                                                      << committed;
    EXPECT_EQ(held, modelAfter(n));
    EXPECT_EQ(dst.Close(), 0);
  }
  BlkFile* f = nullptr;
  const std::string data = folder + "/dst/objects.dat";
  EXPECT_GE(blkopen(&f, data.c_str(), blk::kModeRead, 0, nullptr), 0);
  if (f != nullptr) {
    kolutest::BlkCheckReport report = kolutest::checkBlockFile(f, kolutest::dataBlockIds(f));
    EXPECT_TRUE(report.ok) << report.problem;
    blkclose(&f);
  }
  return n;
}

// The folder's configuration (redo log on), an empty destination and a source holding rings
// 1 .. rings, stored in one transaction.
void createFolder(const std::string& folder, uint32_t rings) {
  ASSERT_TRUE(kolutest::WriteRecoveryConfig(folder));
  Library library(folder);
  ASSERT_TRUE(library.ok);
  for (const char* name : {"src", "dst"}) ASSERT_EQ(quickstart::CreateFolder(dbPath(folder, name)), 0);
  quickstart::Database src;
  ASSERT_EQ(src.Open(dbPath(folder, "src")), 0);
  ASSERT_EQ(src.Base().BeginTransaction(), 1);
  for (uint32_t t = 1; t <= rings; ++t) {
    std::vector<C*> ring = kolutest::MakeRing(&src.Base(), int32_t(t) * kPerRing, ringSize(t), true);
    ASSERT_EQ(ring.front()->Store(KoDM_ALL), 0);
    kolutest::BreakRing(ring);
  }
  ASSERT_EQ(src.Base().CommitTransaction(), 0);
  ASSERT_EQ(src.Close(), 0);
}

TEST(TransferCrashTest, KilledAtRandomMomentsTheDestinationHoldsWholeRingsOnly) {
  constexpr uint32_t kRings = 150;
  kolutest::TempDir dir;
  createFolder(dir.path(), kRings);
  ASSERT_FALSE(HasFailure());
  ChildArgs args{dir.path(), kRings};
  const int rounds = kolutest::crashRounds(60);
  // The child is killed at random moments of its moves, not of its start-up.
  auto ready = [&] {
    const bool is = std::filesystem::exists(dir.file(kReadyName));
    if (is) std::filesystem::remove(dir.file(kReadyName));
    return is;
  };
  const kolutest::KillReport report = kolutest::killAtRandomMoments(
      dir.path(), rounds, 20, 20261228, childMain, &args, ready, [&](int status, uint32_t reported) -> int64_t {
        EXPECT_TRUE(status == kChildKilled || status == kChildDone) << "the child ended with " << status;
        const uint32_t held = verify(dir.path(), reported);
        return ::testing::Test::HasFailure() ? -1 : int64_t(held);
      }, kRings);
  ASSERT_FALSE(HasFailure()) << "round " << report.rounds;
  EXPECT_GT(report.withProgress, report.rounds / 4);
  RecordProperty("rings", int(report.held));
}

// The destination's first move, which makes its index file's trees, and a later one.
TEST(TransferCrashTest, EndingAtEveryWriteOfAMoveKeepsTheRingWholeOrAbsent) {
  for (uint32_t before : {0u, 2u}) {
    SCOPED_TRACE("after " + std::to_string(before) + " moves");
    kolutest::TempDir dir;
    createFolder(dir.path(), before + 1);
    ASSERT_FALSE(HasFailure());
    kolutest::appendProgress(dir.path(), 0);
    if (before > 0) {
      ChildArgs setup{dir.path(), before};
      kopf::ChildProcess child;
      ASSERT_TRUE(child.start(childMain, &setup));
      ASSERT_EQ(child.wait(), kChildDone);
    }
    ChildArgs args{dir.path(), before + 1};
    const int64_t n = kolutest::endAtEveryWrite(
        dir, "dst", childMain, &args,
        kolutest::checkEachEndedWrite([&] { verify(dir.path(), before); }),
        kMaxWrites);
    ASSERT_FALSE(HasFailure());
    EXPECT_LT(n, kMaxWrites) << "the run never got through";
    EXPECT_GT(n, 4);
    RecordProperty("crash_points_after_" + std::to_string(before), int(n));
  }
}

}  // namespace
