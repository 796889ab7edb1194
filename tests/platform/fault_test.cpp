/*
 * Checks that armed fault plans make file operations fail, end the process or cut the power at a
 * chosen point. Fixture tests arm a plan in the test process and read the results of writes,
 * flushes and growth directly. Crash and power-cut tests arm theirs in a child process, since the
 * plan ends it; the parent waits for the exit status and then judges the files left on disk. The
 * plan is shared static state, so the order of arming, working and disarming decides which calls
 * it touches.
 */
#include "kopf/fault.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "kopf/file.h"
#include "kopf/process.h"
#include "support/tmpdir.h"

namespace {

constexpr unsigned kRW = kopf::kAccessRead | kopf::kAccessWrite;

// The plan is set through static functions and would carry over into the next test, so TearDown
// disarms it even when an assertion ended the test early. Members are destroyed in reverse order,
// so file_ goes before the folder that holds it.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int code = 0;
    file_ = kopf::File(kopf::openFile(
        dir_.file("f").c_str(), {kRW, kopf::FileShare::none, kopf::FileCreate::createNew, false}, &code));
    ASSERT_TRUE(file_.isOpen()) << code;
  }
  void TearDown() override { kopf::FaultPlan::disarm(); }

  kolutest::TempDir dir_;
  kopf::File file_;
};

TEST_F(FaultTest, TheNthOperationFailsWithItsMappedCode) {
  struct Case {
    const char* name;
    kopf::FaultPlan plan;
    int expectedCode;
  };
  kopf::FaultPlan writeEio;
  writeEio.failWriteAt = 2, writeEio.writeError = EIO;
  kopf::FaultPlan flushEio;
  flushEio.failFlushAt = 2, flushEio.flushError = EIO;
  kopf::FaultPlan growNoSpace;
  growNoSpace.failGrowAt = 2, growNoSpace.growError = ENOSPC;
  kopf::FaultPlan writeNoSpace;
  writeNoSpace.failWriteAt = 2, writeNoSpace.writeError = ENOSPC;
  const Case cases[] = {
      {"write EIO", writeEio, -308},
      {"flush EIO", flushEio, -308},
      {"grow ENOSPC", growNoSpace, -313},
      {"write ENOSPC", writeNoSpace, -313},
  };
  for (const Case& c : cases) {
    kopf::FaultPlan::arm(c.plan);
    // Each round does one of every kind; only round 2 meets the fault.
    for (int round = 1; round <= 3; ++round) {
      int64_t written = kopf::writeAt(file_.get(), 0, "abcd", 4);
      int flushed = kopf::flushFile(file_.get());
      // The target follows the current size, so the call asks for real growth in each round and
      // case: from 4 bytes to 516, then to 1028. A fixed size would stop growing the file after
      // the first round.
      int grown = kopf::growFile(file_.get(), kopf::fileSize(file_.get()) + 512);
      int failures = (written != 4) + (flushed != 0) + (grown != 0);
      EXPECT_EQ(failures, round == 2 ? 1 : 0) << c.name << " round " << round;
      if (round == 2) {
        EXPECT_TRUE(written == 4 || written == -1) << written;
        // writeAt reports failure as -1 and leaves the code in lastFileErrorCode, while flushFile
        // and growFile return the code themselves.
        int code = written != 4 ? kopf::lastFileErrorCode() : flushed != 0 ? flushed : grown;
        EXPECT_EQ(code, c.expectedCode) << c.name;
        // In the write cases a flush and a growth have succeeded since the fault, so success must
        // not clear the last error.
        EXPECT_EQ(kopf::lastFileErrorCode(), c.expectedCode) << c.name;
      }
    }
    // The failed call counts too, and arm starts the counters afresh; otherwise the second case
    // would read 6.
    EXPECT_EQ(kopf::FaultPlan::writesSeen(), 3);
    EXPECT_EQ(kopf::FaultPlan::flushesSeen(), 3);
    EXPECT_EQ(kopf::FaultPlan::growsSeen(), 3);
  }
}

TEST_F(FaultTest, AFailedWriteLeavesTheFileUntouched) {
  ASSERT_EQ(kopf::writeAt(file_.get(), 0, "old!", 4), 4);
  kopf::FaultPlan plan;
  plan.failWriteAt = 1, plan.writeError = EIO;
  kopf::FaultPlan::arm(plan);
  EXPECT_EQ(kopf::writeAt(file_.get(), 0, "new!", 4), -1);
  EXPECT_EQ(kopf::writeHere(file_.get(), "tail", 4), 4);
  kopf::FaultPlan::disarm();
  char buffer[8] = {};
  // Positioned writes did not move the position, so "tail" replaced "old!" and the 8-byte read
  // stops at the 4 bytes there are.
  EXPECT_EQ(kopf::readAt(file_.get(), 0, buffer, 8), 4);
  EXPECT_EQ(std::string(buffer, 4), "tail") << "writeHere starts at position 0";
}

TEST_F(FaultTest, StickyFaultsKeepFailingAndDisarmEndsThem) {
  kopf::FaultPlan plan;
  plan.failGrowAt = 2, plan.growError = ENOSPC, plan.sticky = true;
  kopf::FaultPlan::arm(plan);
  EXPECT_EQ(kopf::growFile(file_.get(), 512), 0);
  EXPECT_EQ(kopf::growFile(file_.get(), 1024), -313);
  // Truncating falls under the growth fault as well; here it would have lengthened the file from
  // 512 to 2048 bytes.
  EXPECT_EQ(kopf::truncateFile(file_.get(), 2048), -313);
  EXPECT_EQ(kopf::growFile(file_.get(), 4096), -313);
  EXPECT_EQ(kopf::fileSize(file_.get()), 512);
  kopf::FaultPlan::disarm();
  EXPECT_EQ(kopf::growFile(file_.get(), 4096), 0);
}

// A child writes numbered 8-byte records and is told to die at its fifth write, possibly after
// part of it.
struct CrashArgs {
  std::string path;
  int64_t tornBytes;
};

// Runs in the child. Status 1 means the open failed, 2 a write that came back short, and 0 that
// all ten records were written without the plan stepping in; the parent accepts none of them.
int writeRecordsUntilKilled(void* p) {
  auto* args = static_cast<CrashArgs*>(p);
  kopf::FileHandle f = kopf::openFile(
      args->path.c_str(), {kRW, kopf::FileShare::none, kopf::FileCreate::createNew, false}, nullptr);
  if (f == kopf::kNoFile) return 1;
  kopf::FaultPlan plan;
  plan.exitAtWrite = 5;
  plan.exitStatus = 42;
  plan.tornBytes = args->tornBytes;
  kopf::FaultPlan::arm(plan);
  for (int64_t i = 0; i < 10; ++i) {
    char record[8];
    for (int b = 0; b < 8; ++b) record[b] = static_cast<char>('0' + i);
    if (kopf::writeAt(f, i * 8, record, 8) != 8) return 2;
  }
  return 0;
}

TEST_F(FaultTest, TheProcessEndsAtTheNthWriteWholeOrTorn) {
  // Four whole records give 32 bytes. A tear at 3 leaves 35, and a tear at 100 is more than the
  // record has, so the fifth is written whole and the file has 40.
  struct Case {
    int64_t tornBytes;
    std::string expected;
  } cases[] = {
      {0, "00000000111111112222222233333333"},
      {3, "00000000111111112222222233333333444"},
      {100, "0000000011111111222222223333333344444444"},
  };
  for (const Case& c : cases) {
    // Each case gets its own name, such as crash3, because the child insists on creating the file.
    CrashArgs args{dir_.file("crash").append(std::to_string(c.tornBytes)), c.tornBytes};
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(writeRecordsUntilKilled, &args));
    EXPECT_EQ(child.wait(), 42);
    int code = 0;
    kopf::File f(kopf::openFile(
        args.path.c_str(), {kopf::kAccessRead, kopf::FileShare::none, kopf::FileCreate::openExisting, false},
        &code));
    ASSERT_TRUE(f.isOpen()) << "the child's handle still holds the file: " << code;
    std::string data(static_cast<size_t>(kopf::fileSize(f.get())), '\0');
    ASSERT_EQ(kopf::readAt(f.get(), 0, data.data(), data.size()), static_cast<int64_t>(data.size()));
    EXPECT_EQ(data, c.expected) << "torn after " << c.tornBytes;
  }
}

// The power-cut journal. A child makes a folder's worth of changes, some flushed and some not,
// then cuts the power: the parent finds every flushed change, and each unflushed one either
// whole, lost, or (for a write of several sectors) lost in some of its 512-byte sectors; a file
// whose folder was not flushed since its creation may be gone, and one removed may be back.
// Over many cuts each of those fates turns up.
struct CutArgs {
  std::string folder;
  uint32_t seed;
};

constexpr size_t kSector = 512;
const std::string kFlushed(3 * kSector, 'F');  // sectors 0-2, flushed
const std::string kLater(2 * kSector, 'L');    // over sectors 1-2 afterwards, not flushed

// Runs in the child; statuses 1 to 6 tell which step failed. The order fixes what may be lost:
// whatever follows the flush of kept and its folder is open to the cut, apart from the bytes of
// fresh, which get their own flush.
int changeAndCut(void* arg) {
  auto* a = static_cast<CutArgs*>(arg);
  kopf::FaultPlan plan;
  plan.powerCut = true;
  plan.powerCutSeed = a->seed;
  kopf::FaultPlan::arm(plan);
  const kopf::FileOptions create{kRW, kopf::FileShare::none, kopf::FileCreate::createNew, false};
  kopf::File kept(kopf::openFile((a->folder + "/kept").c_str(), create, nullptr));
  if (kopf::writeAt(kept.get(), 0, kFlushed.data(), kFlushed.size()) != 3 * int64_t(kSector)) return 1;
  if (kopf::flushFile(kept.get()) != 0 || kopf::flushFolder(a->folder.c_str()) != 0) return 2;
  if (kopf::writeAt(kept.get(), kSector, kLater.data(), kLater.size()) != 2 * int64_t(kSector)) return 3;
  if (kopf::growFile(kept.get(), 8 * kSector) != 0) return 4;
  kopf::File fresh(kopf::openFile((a->folder + "/fresh").c_str(), create, nullptr));
  if (kopf::writeAt(fresh.get(), 0, "new", 3) != 3 || kopf::flushFile(fresh.get()) != 0) return 5;
  if (kopf::removeFile((a->folder + "/old").c_str()) != 0) return 6;
  kopf::FaultPlan::powerCutNow();
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PowerCut, KeepsWhatWasFlushedAndDropsAnyChoiceOfTheRest) {
  bool seen[8] = {};  // sector 1 old/new, torn write, size old/new, fresh gone/there, old back
  for (uint32_t seed = 0; seed < 64; ++seed) {
    kolutest::TempDir dir;
    std::ofstream(dir.file("old")) << "old bytes";
    CutArgs args{dir.path(), seed};
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(changeAndCut, &args));
    // 86 comes from the power cut; the child's own statuses stop at 6.
    ASSERT_EQ(child.wait(), 86) << seed;
    std::string kept = contentOf(dir.file("kept"));
    // 1536 bytes if the growth was lost, 4096 if it lasted. A shorter file must stop the test
    // here, before the indexing below.
    ASSERT_TRUE(kept.size() == 3 * kSector || kept.size() == 8 * kSector) << seed << ": size " << kept.size();
    EXPECT_EQ(kept.substr(0, kSector), std::string(kSector, 'F')) << seed;
    char s1 = kept[kSector], s2 = kept[2 * kSector];
    for (size_t i = kSector; i < 3 * kSector; ++i)
      ASSERT_EQ(kept[i], i < 2 * kSector ? s1 : s2) << seed << ": sector torn inside at " << i;
    ASSERT_TRUE((s1 == 'F' || s1 == 'L') && (s2 == 'F' || s2 == 'L')) << seed;
    // At 1536 bytes the search starts at the end and finds nothing, so one check serves both
    // sizes.
    EXPECT_EQ(kept.find_first_not_of('\0', 3 * kSector), std::string::npos) << seed << ": grown bytes";
    seen[0] |= s1 == 'F', seen[1] |= s1 == 'L', seen[2] |= s1 != s2;
    seen[3] |= kept.size() == 3 * kSector, seen[4] |= kept.size() == 8 * kSector;
    bool fresh = kopf::pathExists(dir.file("fresh").c_str());
    if (fresh) {
      EXPECT_EQ(contentOf(dir.file("fresh")), "new") << seed << ": flushed, if its name stayed";
    }
    seen[5] |= !fresh, seen[6] |= fresh;
    bool old = kopf::pathExists(dir.file("old").c_str());
    if (old) {
      EXPECT_EQ(contentOf(dir.file("old")), "old bytes") << seed;
    }
    seen[7] |= old;
  }
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(seen[i]) << "fate " << i << " never turned up";
}

// Every flush the system carries out is counted.
TEST(PowerCut, FlushesAreCounted) {
  kolutest::TempDir dir;
  kopf::File f(kopf::openFile(dir.file("f").c_str(), {kRW, kopf::FileShare::none, kopf::FileCreate::createNew, false},
                              nullptr));
  kopf::FlushCounts before = kopf::flushCounts();
  ASSERT_EQ(kopf::flushFile(f.get()), 0);
  ASSERT_EQ(kopf::flushFile(f.get()), 0);
  ASSERT_EQ(kopf::flushFolder(dir.path().c_str()), 0);
  // Compared with a snapshot because earlier tests may have flushed already. The second flush
  // counts though nothing was written in between.
  EXPECT_EQ(kopf::flushCounts().files - before.files, 2);
  EXPECT_EQ(kopf::flushCounts().folders - before.folders, 1);
}

}  // namespace
