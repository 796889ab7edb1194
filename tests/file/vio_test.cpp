/*
 * Exercises the vio layer, which keeps numbered virtual handles usable while only a limited number
 * of them hold an OS handle. The tests drive handles past that limit, then check through
 * vioOsHandle and vioOpenOsHandles which one lost its OS handle, and through reads and writes that
 * the next use reopens the file with its flags and position intact. The handle table, the limit
 * and the environment switches are shared by the whole process, so the fixture closes what a test
 * opened and resets the rest. The last test meets the system's own descriptor limit, which it
 * lowers in a child process.
 */
#include "file/vio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kopf/file.h"
#include "kopf/process.h"
#include "base/envswitch.h"
#include "support/tmpdir.h"

namespace {

constexpr int kRW = kBksRead | kBksWrite;
// Sharing for read and write lets readFile open a file that a virtual handle still holds.
constexpr int kCreateShared = kRW | kBksCreate | kBksShareReadWrite;

// Every test starts and ends with no virtual handle open and the default limit.
class VioTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vioOpenOsHandles(), 0); }
  void TearDown() override {
    for (int h : handles_) vioClose(h);
    vioSetMaxOpenFiles(kVioDefaultMaxOpenFiles);
    // The reload has to follow the change to the environment, so that a switch set by one test
    // does not carry over into the next.
    unsetenv("NWCLIENTBUG");
    kocore::envSwitchesReload();
    EXPECT_EQ(vioGetName(0), nullptr) << "a handle was left open";
  }
  // Records the handle so that TearDown closes it even when an ASSERT leaves the test early; a
  // failed open is not recorded.
  int open(const std::string& name, int flags = kCreateShared) {
    int h = vioOpen(dir_.file(name).c_str(), flags);
    EXPECT_GE(h, 0) << name;
    if (h >= 0) handles_.push_back(h);
    return h;
  }
  // Numbers are reused after a close, so the closed one must leave handles_ or TearDown would
  // close it again.
  void close(int h) {
    EXPECT_EQ(vioClose(h), 0);
    std::erase(handles_, h);
  }
  // Reads through the file layer instead of vio, so a check moves no position and closes or
  // reopens no virtual handle.
  std::string readFile(const std::string& name) {
    int code = 0;
    kopf::File f(
        kopf::openFile(dir_.file(name).c_str(), {kopf::kAccessRead, kopf::FileShare::readWrite}, &code));
    std::string text(static_cast<size_t>(kopf::fileSize(f.get())), '\0');
    kopf::readAt(f.get(), 0, text.data(), text.size());
    return text;
  }

  kolutest::TempDir dir_;
  std::vector<int> handles_;
};

TEST_F(VioTest, LimitClosesTheOldestAndReopensAtTheOldPosition) {
  // The call answers the previous limit, here still the default.
  EXPECT_EQ(vioSetMaxOpenFiles(2), kVioDefaultMaxOpenFiles);
  int a = open("a");
  ASSERT_EQ(vioWrite(a, "0123456789", 10), 10);
  ASSERT_EQ(vioSeek(a, 4, nullptr, 0), 4u);
  int b = open("b");
  EXPECT_NE(vioOsHandle(a), kBksNoHandle);
  int c = open("c");
  EXPECT_EQ(vioOsHandle(a), kBksNoHandle) << "the third open keeps the first one's OS handle";
  EXPECT_NE(vioOsHandle(b), kBksNoHandle);
  EXPECT_NE(vioOsHandle(c), kBksNoHandle);
  EXPECT_EQ(vioOpenOsHandles(), 2);

  char buffer[3] = {};
  // Reading a reopens it at position 4. The limit is 2 and b was opened before c, so b gives way;
  // the order is now c, a.
  ASSERT_EQ(vioRead(a, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "456");
  EXPECT_NE(vioOsHandle(a), kBksNoHandle);
  EXPECT_EQ(vioOsHandle(b), kBksNoHandle) << "the oldest-opened OS handle goes, not the least used";
  EXPECT_NE(vioOsHandle(c), kBksNoHandle);
  EXPECT_EQ(vioOpenOsHandles(), 2);

  // Using an open handle does not move it in the order: c is now the oldest.
  ASSERT_EQ(vioWrite(c, "c", 1), 1);
  ASSERT_EQ(vioWrite(b, "b", 1), 1);
  EXPECT_EQ(vioOsHandle(c), kBksNoHandle);
  EXPECT_NE(vioOsHandle(a), kBksNoHandle);
}

TEST_F(VioTest, APositionOfZeroSurvivesAReopenOfAnAppendingHandle) {
  int h = open("f");
  ASSERT_EQ(vioWrite(h, "abcdef", 6), 6);
  // The file must already hold its six bytes, because the second open passes no kBksCreate and has
  // to start at the end.
  close(h);
  h = open("f", kRW | kBksAppend | kBksShareReadWrite);
  EXPECT_EQ(vioSeek(h, 0, nullptr, 1), 6u);
  // The saved position 0 must count as a real position: a reopen that took it for "none" would
  // stay at the appending handle's start, 6, and the read would find nothing.
  ASSERT_EQ(vioSeek(h, 0, nullptr, 0), 0u);
  EXPECT_EQ(vioSuspend(h), 0);
  EXPECT_EQ(vioSuspend(h), 0) << "suspending twice";
  char buffer[2];
  ASSERT_EQ(vioRead(h, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
}

TEST_F(VioTest, PositionsPast4GBSurviveAReopen) {
  int h = open("big");
  int32_t high = 1;
  // The high half 1 and low half 3 make position 4294967299. X moves it on by one, and Y, written
  // after the reopen, by another, so the low half ends at 5 with the high half still 1.
  ASSERT_EQ(vioSeek(h, 3, &high, 0), 3u);
  ASSERT_EQ(vioWrite(h, "X", 1), 1);
  EXPECT_EQ(vioRelease(1), 0);
  EXPECT_EQ(vioOsHandle(h), kBksNoHandle);
  ASSERT_EQ(vioWrite(h, "Y", 1), 1);
  // high is input as well as output: a 1 left in it would move the position by another 4 GB.
  high = 0;
  EXPECT_EQ(vioSeek(h, 0, &high, 1), 5u);
  EXPECT_EQ(high, 1);
}

TEST_F(VioTest, LoweringTheLimitClosesNothingUntilTheNextOpen) {
  int a = open("a");
  int b = open("b");
  int c = open("c");
  EXPECT_EQ(vioSetMaxOpenFiles(1), kVioDefaultMaxOpenFiles);
  EXPECT_EQ(vioOpenOsHandles(), 3);
  // Opening d closes a alone, which leaves b, c and d open although the limit is 1.
  int d = open("d");
  EXPECT_EQ(vioOpenOsHandles(), 3) << "one open closes one handle";
  EXPECT_EQ(vioOsHandle(a), kBksNoHandle);
  ASSERT_EQ(vioWrite(a, "a", 1), 1);
  // A reopen at the limit closes oldest handles until it is below it.
  EXPECT_EQ(vioOpenOsHandles(), 1);
  EXPECT_NE(vioOsHandle(a), kBksNoHandle);
  for (int h : {b, c, d}) EXPECT_EQ(vioOsHandle(h), kBksNoHandle);
  // Answers the previous limit, 1. The write to b then has to close a before it can reopen b.
  EXPECT_EQ(vioSetMaxOpenFiles(0), 1);
  ASSERT_EQ(vioWrite(b, "b", 1), 1) << "a limit below 1 still lets one file be open";
}

TEST_F(VioTest, ReleaseAnswersAsSpecified) {
  EXPECT_EQ(vioRelease(3), 0) << "nothing open";
  int a = open("a");
  int b = open("b");
  int c = open("c");
  EXPECT_EQ(vioRelease(0), 0);
  EXPECT_EQ(vioOpenOsHandles(), 3);
  EXPECT_EQ(vioRelease(2), 0);
  EXPECT_EQ(vioOsHandle(a), kBksNoHandle);
  EXPECT_EQ(vioOsHandle(b), kBksNoHandle);
  EXPECT_NE(vioOsHandle(c), kBksNoHandle);
  // Reopens a behind c, so two OS handles are open when five are asked for; both are closed and
  // the answer is -1.
  ASSERT_EQ(vioWrite(a, "a", 1), 1);
  EXPECT_EQ(vioRelease(5), -1) << "ran out before 5";
  EXPECT_EQ(vioOpenOsHandles(), 0);
  EXPECT_EQ(vioRelease(5), 0) << "nothing open at the call";
  EXPECT_EQ(readFile("a"), "a");
}

TEST_F(VioTest, GranulesAndSizes) {
  int h = open("g");
  // 48 is 3 * 16, and the granule becomes 16, the largest power of two that divides it. Its shift
  // is 4, which is what size 0 answers without changing the granule.
  EXPECT_EQ(vioSetGranule(h, 48), 16);
  EXPECT_EQ(vioSetGranule(h, 0), 4) << "size 0 answers the shift";
  EXPECT_EQ(vioSetGranule(-1, 512), 0);
  EXPECT_EQ(vioGetSize(h), 0u);
  std::string thousand(1000, 'q');
  ASSERT_EQ(vioWrite(h, thousand.data(), 1000), 1000);
  EXPECT_EQ(vioSetGranule(h, 32), 32);
  // Sizes count whole granules: 1000 / 32 is 31.25, so 31.
  EXPECT_EQ(vioGetSize(h), 31u);
  EXPECT_EQ(vioSeek(h, 0, nullptr, 1), 1000u) << "vioGetSize leaves the position at the end";

  EXPECT_EQ(vioSetGranule(h, 512), 512);
  std::string two(1024, '\0');
  for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<char>(i);
  // Granule 3 starts at byte 1536, past the 1000 bytes written so far; two granules end at byte
  // 2560, which makes the size 5.
  EXPECT_EQ(vioWriteAt(h, 3, two.data(), 2), 2);
  EXPECT_EQ(vioGetSize(h), 5u);
  std::string back(1024, '\0');
  EXPECT_EQ(vioReadAt(h, 3, back.data(), 2), 2);
  EXPECT_EQ(back, two);
  EXPECT_EQ(vioReadAt(h, 4, back.data(), 3), 1) << "only one whole granule lies there";
  // Granule 2 of 512 bytes is byte 1024, as the plain seek below confirms.
  EXPECT_EQ(vioSeekGranule(h, 2), 2u);
  EXPECT_EQ(vioSeek(h, 0, nullptr, 1), 1024u);

  EXPECT_EQ(vioSetSize(h, 8), 0);
  EXPECT_EQ(vioGetSize(h), 8u);
  EXPECT_EQ(vioSetSize(h, 4), -1) << "never shrinks";
  EXPECT_EQ(vioGetSize(h), 8u);
  EXPECT_EQ(vioFlush(h), 0);
}

TEST_F(VioTest, AFailedGranuleTransferAnswersAllBitsShifted) {
  int h = open("g");
  ASSERT_EQ(vioWrite(h, "abcd", 4), 4);
  // Read-only flags make the coming write fail; mode 0 further down brings back the flags of the
  // open.
  EXPECT_EQ(vioSetMode(h, 1, kBksRead | kBksShareReadWrite), 0);
  EXPECT_EQ(vioSetGranule(h, 512), 512);
  // The failure value is 0xFFFFFFFF >> 9 = 8388607, a positive number, so a caller must compare
  // the answer with the granule count and not look for a negative one.
  EXPECT_EQ(vioWriteAt(h, 0, "x", 1), static_cast<int32_t>(0xFFFFFFFFu >> 9));
  EXPECT_EQ(bkserror(), -305);
  EXPECT_EQ(vioSetMode(h, 0, 0), 0);
  EXPECT_EQ(vioWriteAt(h, 1, std::string(512, 'y').data(), 1), 1);
}

TEST_F(VioTest, SetModeReopensWithTheNewFlagsAndRestoresTheOld) {
  int h = open("f");
  ASSERT_EQ(vioWrite(h, "abc", 3), 3);
  EXPECT_EQ(vioSetMode(h, 1, kRW | kBksShareExclusive), 0);
  EXPECT_EQ(vioOsHandle(h), kBksNoHandle);
  char c;
  // The read is what reopens the file, since vioSetMode only closed the OS handle. Without it
  // nothing would hold the file exclusively and the bksopen below would succeed.
  ASSERT_EQ(vioRead(h, &c, 1), 0) << "at the end, where it was";
  int error = 0;
  EXPECT_EQ(bksopen(dir_.file("f").c_str(), kBksRead | kBksShareReadWrite, &error), kBksNoHandle);
  EXPECT_EQ(error, -305) << "the reopen did not use the exclusive flags";
  // With mode 0 the flags argument has no effect: kBksRead is passed, yet the write below
  // succeeds.
  EXPECT_EQ(vioSetMode(h, 0, kBksRead), 0);
  ASSERT_EQ(vioSeek(h, 0, nullptr, 0), 0u);
  BksHandle other = bksopen(dir_.file("f").c_str(), kBksRead | kBksShareReadWrite, &error);
  EXPECT_NE(other, kBksNoHandle) << "the shared flags came back: " << error;
  bksclose(other);
  EXPECT_EQ(vioWrite(h, "Z", 1), 1) << "the restored flags write";
  EXPECT_EQ(readFile("f"), "Zbc");
}

TEST_F(VioTest, ClosingEveryHandleReleasesTheTableAndNumbersAreReused) {
  int a = open("a");
  int b = open("b");
  int c = open("c");
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, 2);
  EXPECT_STREQ(vioGetName(b), dir_.file("b").c_str());
  close(b);
  close(a);
  EXPECT_EQ(vioGetName(b), nullptr);
  // b (1) was freed before a (0), so d gets 1 and e gets 0.
  EXPECT_EQ(open("d"), 1) << "the oldest freed entry first";
  EXPECT_EQ(open("e"), 0);
  // Loops over a copy because close() erases from handles_.
  for (int h : std::vector<int>(handles_)) close(h);
  EXPECT_EQ(vioGetName(0), nullptr);
  // The loop freed 2, 1 and 0 in that order, so reuse of the oldest freed entry would give 2; 0
  // shows that the table started afresh.
  EXPECT_EQ(open("f"), 0);
  EXPECT_EQ(vioClose(-1), -1);
  EXPECT_EQ(vioClose(99), -1);
}

TEST_F(VioTest, BadHandlesAndFailedOpens) {
  char buffer[4];
  EXPECT_EQ(vioRead(-1, buffer, 4), -1);
  EXPECT_EQ(vioWrite(7, buffer, 4), -1);
  // Each call has its own failure value; the 0 of vioGetSize is also the size of an empty file.
  EXPECT_EQ(vioSeek(-1, 0, nullptr, 0), kBksSeekFailed);
  EXPECT_EQ(vioGetSize(3), 0u);
  EXPECT_EQ(vioSetMode(3, 1, kRW), -1);
  EXPECT_EQ(vioSuspend(3), -1);
  EXPECT_EQ(vioOpen(dir_.file("missing").c_str(), kRW), -302);
  // The refused open carries kBksCreate, so the next line checks that no file was made before the
  // refusal.
  EXPECT_EQ(vioOpen(dir_.file("x").c_str(), 0x70 | kBksCreate), -310);
  EXPECT_FALSE(kopf::pathExists(dir_.file("x").c_str()));
}

TEST_F(VioTest, AReopenThatFailsLeavesTheHandleUsableLater) {
  int h = open("f");
  ASSERT_EQ(vioWrite(h, "abc", 3), 3);
  // Gives up the OS handle first, because the file layer refuses to move a held file.
  EXPECT_EQ(vioSuspend(h), 0);
  ASSERT_EQ(kopf::renameFile(dir_.file("f").c_str(), dir_.file("g").c_str(), false), 0);
  char buffer[3];
  EXPECT_EQ(vioRead(h, buffer, 3), -302);
  EXPECT_EQ(vioOsHandle(h), kBksNoHandle);
  ASSERT_EQ(kopf::renameFile(dir_.file("g").c_str(), dir_.file("f").c_str(), false), 0);
  // The position is still 3, the end of the file, so the read needs the seek to find its three
  // bytes.
  ASSERT_EQ(vioSeek(h, 0, nullptr, 0), 0u);
  EXPECT_EQ(vioRead(h, buffer, 3), 3);
}

TEST_F(VioTest, ClientBugSwitchReopensBeforeEveryRead) {
  int h = open("f");
  ASSERT_EQ(vioWrite(h, "abc", 3), 3);
  ASSERT_EQ(vioSeek(h, 1, nullptr, 0), 1u);
  // The file goes from under the open handle (behind the file layer, which would refuse to
  // move a held file): a read that reopens now fails.
  std::filesystem::rename(dir_.file("f"), dir_.file("g"));
  char buffer[1];
  EXPECT_EQ(vioRead(h, buffer, 1), 1) << "without the switch the open handle serves the read";
  setenv("NWCLIENTBUG", "", 1);
  kocore::envSwitchesReload();
  EXPECT_EQ(vioRead(h, buffer, 1), -302);
  // The file layer can move the file this time, as the failed reopen left no OS handle on it.
  ASSERT_EQ(kopf::renameFile(dir_.file("g").c_str(), dir_.file("f").c_str(), false), 0);
  // The first read moved the position from 1 to 2 and the failed one left it there, so this one
  // gets 'c'.
  EXPECT_EQ(vioRead(h, buffer, 1), 1);
  EXPECT_EQ(buffer[0], 'c') << "the reopen restored the position";
}

// Random operations against a model of each file's bytes and position, with a small limit, so
// that handles are closed and reopened all the time.
TEST_F(VioTest, RandomOperationsAgreeWithAModel) {
  struct ModelFile {
    std::string name;
    std::string bytes;
    size_t position = 0;
  };
  // The fixed seed lets a failing step recur when the same build runs again.
  std::mt19937 random(1234);
  std::map<int, ModelFile> model;
  int created = 0;
  vioSetMaxOpenFiles(3);
  for (int step = 0; step < 3000; ++step) {
    int op = static_cast<int>(random() % 10);
    // Keeps at least two files open and at most eight, more than the limit ever allows OS handles,
    // so reopens stay frequent.
    if (model.size() < 2 || (op == 0 && model.size() < 8)) {
      ModelFile f;
      f.name = std::string("f").append(std::to_string(created++));
      int h = open(f.name);
      // A new handle must not carry the number of one that is still open.
      ASSERT_EQ(model.count(h), 0u);
      model[h] = f;
      continue;
    }
    auto it = model.begin();
    std::advance(it, random() % model.size());
    int h = it->first;
    ModelFile& f = it->second;
    switch (op) {
      case 1: {
        close(h);
        model.erase(it);
        break;
      }
      case 2:
      case 3: {
        std::string text(1 + random() % 40, static_cast<char>('a' + random() % 26));
        ASSERT_EQ(vioWrite(h, text.data(), static_cast<int32_t>(text.size())),
                  static_cast<int32_t>(text.size()));
        // The position never passes the end of the file, so growing only makes room for the text
        // that replaces it.
        if (f.bytes.size() < f.position + text.size()) f.bytes.resize(f.position + text.size(), '\0');
        f.bytes.replace(f.position, text.size(), text);
        f.position += text.size();
        break;
      }
      case 4:
      case 5: {
        char buffer[64];
        // Lengths run from 0 to 63, so empty reads and reads past the end both occur.
        int32_t want = static_cast<int32_t>(random() % sizeof buffer);
        int32_t got = vioRead(h, buffer, want);
        size_t expected =
            f.position >= f.bytes.size() ? 0 : std::min<size_t>(want, f.bytes.size() - f.position);
        ASSERT_EQ(got, static_cast<int32_t>(expected)) << "step " << step;
        ASSERT_EQ(std::string(buffer, expected), f.bytes.substr(f.position, expected)) << "step " << step;
        f.position += expected;
        break;
      }
      case 6: {
        // The + 1 lets the position land exactly at the end, where a read gives 0 bytes.
        size_t to = random() % (f.bytes.size() + 1);
        ASSERT_EQ(vioSeek(h, static_cast<int32_t>(to), nullptr, 0), to);
        f.position = to;
        break;
      }
      case 7:
        vioSuspend(h);
        break;
      case 8:
        vioRelease(static_cast<int>(random() % 3));
        break;
      case 9:
        vioSetMaxOpenFiles(1 + static_cast<int>(random() % 4));
        break;
      default:
        break;
    }
    // A lowered limit closes nothing at once, so only the highest limit bounds the count.
    ASSERT_LE(vioOpenOsHandles(), 4) << "step " << step;
  }
  // Compares the files while their handles are still open, so writes must be visible outside vio
  // without a close.
  for (auto& [h, f] : model) EXPECT_EQ(readFile(f.name), f.bytes) << f.name;
}

}  // namespace

namespace {

// In a child whose descriptor limit leaves room for two more files, a third and fourth open
// succeed by closing the oldest OS handles, and every file stays usable.
struct TightArgs {
  std::string folder;
};

// Each return value names the step that failed, with the file's index in the last digit for 20, 30
// and 50; the parent sees it as the child's exit status.
int openPastTheSystemLimit(void* p) {
  auto* args = static_cast<TightArgs*>(p);
  // vioSetMaxOpenFiles is not called here, so the third open has to meet the system's refusal. The
  // descriptor limit belongs to the process, which is why this runs in a child.
  int limit = kopf::descriptorLimitLeaving(2);
  if (limit < 0 || !kopf::setOpenFileLimit(limit)) return 10;
  int handles[4];
  for (int i = 0; i < 4; ++i) {
    handles[i] = vioOpen((args->folder + "/t" + std::to_string(i)).c_str(), kCreateShared);
    if (handles[i] < 0) return 20 + i;
    if (vioWrite(handles[i], "0123", i + 1) != i + 1) return 30 + i;
  }
  // Files 2 and 3 hold the two OS handles now; the loop below makes 0 and 1 reopen in their turn.
  if (vioOpenOsHandles() != 2) return 40;
  for (int i = 0; i < 4; ++i) {
    char c = 0;
    if (vioSeek(handles[i], 0, nullptr, 0) != 0 || vioRead(handles[i], &c, 1) != 1 || c != '0') return 50 + i;
  }
  return 0;
}

TEST(VioSystemLimit, TooManyOpenFilesIsMetByClosingTheOldest) {
  kolutest::TempDir dir;
  // args lives in the parent's frame and must last until wait() returns.
  TightArgs args{dir.path()};
  kopf::ChildProcess child;
  ASSERT_TRUE(child.start(openPastTheSystemLimit, &args));
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
