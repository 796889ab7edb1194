/*
 * Drives the file calls of file/bks.h against real files in a temporary folder and checks both
 * their answers and the error code that bkserror() keeps afterwards. One fixture clears the
 * environment switches and routes diagnostic messages into a list before a test, then restores the
 * hook and disarms injected faults after it. Tests that need a failing disk arm a fault plan just
 * before the call meant to fail, so that setup writes are not counted. The flush switch is tested
 * in child processes, because its first use fixes the answer for a whole process.
 */
#include "file/bks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kopf/diag.h"
#include "kopf/fault.h"
#include "kopf/process.h"
#include "kopf/file.h"
#include "base/envswitch.h"
#include "support/tmpdir.h"

namespace {

constexpr int kRW = kBksRead | kBksWrite;

// Kept at namespace scope because captureMessage is a free function with no fixture to write to;
// SetUp empties it, so a test sees only its own messages.
std::vector<std::string> messages;
void captureMessage(const char* caption, const char* text) {
  messages.push_back(std::string(caption) + "|" + text);
}

// Sets environment switches for one test and forgets them afterwards.
class BksTest : public ::testing::Test {
 protected:
  // The variables go before the reload, so a value inherited from the shell that runs the tests
  // cannot change a result. The hook that was installed before is kept for TearDown to put back.
  void SetUp() override {
    for (const char* name : kSwitches) unsetenv(name);
    kocore::envSwitchesReload();
    messages.clear();
    oldHook_ = kopf::setMessageHook(captureMessage);
  }
  // Runs even when an ASSERT ended the test early, so an armed plan, a set switch or the capturing
  // hook does not leak into the next test.
  void TearDown() override {
    kopf::setMessageHook(oldHook_);
    kopf::FaultPlan::disarm();
    for (const char* name : kSwitches) unsetenv(name);
    kocore::envSwitchesReload();
  }
  // The reload is what makes the new value count for switches already read; setenv alone would
  // leave the old answer in place.
  void setSwitch(const char* name, const char* value) {
    setenv(name, value, 1);
    kocore::envSwitchesReload();
  }
  // The create bit refuses a name that exists, so each call within a test needs a new name. The
  // caller owns the handle and must close it. A failed open is only an EXPECT, so the test goes on
  // with kBksNoHandle.
  BksHandle create(const std::string& name, const std::string& content = "") {
    int error = 0;
    BksHandle h = bksopen(name.c_str(), kRW | kBksCreate | kBksShareReadWrite, &error);
    EXPECT_NE(h, kBksNoHandle) << error;
    if (!content.empty()) {
      EXPECT_EQ(bkswriteat(h, 0, nullptr, content.data(), static_cast<int32_t>(content.size())),
                int32_t(content.size()));
    }
    return h;
  }

  // Environment names are case-sensitive, so the two spellings of the flush switch are separate
  // variables and both must be cleared.
  static constexpr const char* kSwitches[] = {"KODEBUG", "KOFILEFLAGS", "KoFLUSH_BUFFER", "KOFLUSH_BUFFER"};
  kolutest::TempDir dir_;
  kopf::MessageHook oldHook_ = nullptr;
};

TEST_F(BksTest, OpenWithoutAccessIsRefusedAndTouchesNothing) {
  // Starts at 1 so that the -310 below can only have come from the call.
  int error = 1;
  EXPECT_EQ(bksopen(dir_.file("f").c_str(), 0x70 | kBksCreate, &error), kBksNoHandle);
  EXPECT_EQ(error, -310);
  EXPECT_FALSE(kopf::pathExists(dir_.file("f").c_str()));
  EXPECT_EQ(bksopen(nullptr, 0x70, &error), kBksNoHandle) << "the name is not even looked at";
  EXPECT_EQ(error, -310);
}

TEST_F(BksTest, OpenFailuresGiveTheirCodesAndBkserror) {
  // Made and closed first, so that the second case below fails because the name exists and not
  // because of a share conflict.
  BksHandle h = create(dir_.file("exists"));
  bksclose(h);
  struct Case {
    std::string name;
    int flags;
    int code;
  } cases[] = {
      {dir_.file("missing"), kRW, -302},
      {dir_.file("exists"), kRW | kBksCreate, -301},
      {dir_.file("nofolder/x"), kRW | kBksCreate, -303},
  };
  for (const Case& c : cases) {
    int error = 0;
    EXPECT_EQ(bksopen(c.name.c_str(), c.flags, &error), kBksNoHandle) << c.name;
    EXPECT_EQ(error, c.code) << c.name;
    EXPECT_EQ(bkserror(), c.code) << c.name;
  }
  EXPECT_TRUE(messages.empty()) << "without KODEBUG a failure shows nothing";
}

// The rule holds between handles of one process too. An exclusive holder refuses even a reader
// that shares everything; a holder that shares reading admits a second reader but refuses a
// writer, whatever the newcomer offers to share.
TEST_F(BksTest, ShareFieldOfTheFirstOpenRefusesTheSecond) {
  BksHandle h = create(dir_.file("f"));
  bksclose(h);
  int error = 0;
  BksHandle exclusive = bksopen(dir_.file("f").c_str(), kRW | kBksShareExclusive, &error);
  ASSERT_NE(exclusive, kBksNoHandle);
  EXPECT_EQ(bksopen(dir_.file("f").c_str(), kBksRead | kBksShareReadWrite, &error), kBksNoHandle);
  EXPECT_EQ(error, -305);
  bksclose(exclusive);
  BksHandle reader = bksopen(dir_.file("f").c_str(), kBksRead | kBksShareRead, &error);
  ASSERT_NE(reader, kBksNoHandle);
  BksHandle second = bksopen(dir_.file("f").c_str(), kBksRead | kBksShareRead, &error);
  EXPECT_NE(second, kBksNoHandle) << error;
  EXPECT_EQ(bksopen(dir_.file("f").c_str(), kRW | kBksShareReadWrite, &error), kBksNoHandle);
  EXPECT_EQ(error, -305);
  bksclose(second);
  bksclose(reader);
}

TEST_F(BksTest, DebugMessagesAreShownBoundedUnderTheirCaption) {
  setSwitch("KODEBUG", "");
  int error = 0;
  std::string missing = dir_.file("missing");
  EXPECT_EQ(bksopen(missing.c_str(), kRW | kBksShareExclusive, &error), kBksNoHandle);
  EXPECT_EQ(bksaccess(missing.c_str(), 4), -1);
  ASSERT_EQ(messages.size(), 2u);
  // Mode 3 is the read and write bits together with the exclusive share value, which adds no
  // further bit; the number in parentheses is the system's errno.
  EXPECT_EQ(messages[0], "KOLU RunTime Debugging|bksopen '" + missing + "' with mode 3 failed (" +
                             std::to_string(ENOENT) + ")");
  EXPECT_EQ(messages[1], "KOLU RunTime Debugging|bksaccess '" + missing + "' with mode 4 failed (" +
                             std::to_string(ENOENT) + ")");

  messages.clear();
  // A name of 1000 characters is longer than Linux file systems allow for one component, so the
  // open fails whatever the folder holds, and the message text overflows its buffer.
  std::string longName = dir_.file(std::string(1000, 'n'));
  EXPECT_EQ(bksopen(longName.c_str(), kRW, &error), kBksNoHandle);
  EXPECT_EQ(error, -302);
  ASSERT_EQ(messages.size(), 1u);
  // Caption without its terminator, one for the '|' that captureMessage adds, then a text cut to
  // fill the buffer with its last byte left for the terminator.
  EXPECT_EQ(messages[0].size(), sizeof kBksMessageCaption - 1 + 1 + kBksMessageSize - 1);
  EXPECT_EQ(messages[0].rfind("KOLU RunTime Debugging|bksopen '", 0), 0u);
}

// Flushes are on unless KoFLUSH_BUFFER holds the number 0. The switch is read once per process,
// so every case runs in a child of its own: exit 1 when its first flush reached the disk, 0 when
// not, and 2 when a change of the environment after that first use was seen.
TEST_F(BksTest, FlushSwitchIsOnUnlessZeroAndReadOnce) {
  struct Case {
    const char* name;   // the variable set, or null for none
    const char* value;
    int flushed;
  } cases[] = {
      {nullptr, nullptr, 1},           {"KoFLUSH_BUFFER", "1", 1}, {"KoFLUSH_BUFFER", "0", 0},
      {"KOFLUSH_BUFFER", "0", 0},      {"KOFLUSH_BUFFER", "7", 1}, {"KoFLUSH_BUFFER", "", 1},
      {"KoFLUSH_BUFFER", " 0 ", 0},    {"KoFLUSH_BUFFER", "0x", 1}, {"KoFLUSH_BUFFER", "00", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own file, f1, f2 and so on, because the child opens with the create bit
    // and files of earlier children remain in the folder.
    struct Args {
      const Case* c;
      std::string path;
    } args{&c, dir_.file(std::string(1, 'f').append(std::to_string(++n)))};
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(
        [](void* p) {
          auto* a = static_cast<Args*>(p);
          for (const char* name : kSwitches) unsetenv(name);
          // Must come before the first bksflush, which fixes the switch for the rest of this
          // process.
          if (a->c->name) setenv(a->c->name, a->c->value, 1);
          int error = 0;
          BksHandle h = bksopen(a->path.c_str(), kRW | kBksCreate | kBksShareReadWrite, &error);
          if (h == kBksNoHandle) return 3;
          // An empty plan makes nothing fail; it is armed for its count of flushes.
          kopf::FaultPlan::arm({});
          if (bksflush(h) != 0) return 4;
          int first = int(kopf::FaultPlan::flushesSeen());
          // A later change is not seen: the answer stays that of the first use.
          if (first) setenv("KoFLUSH_BUFFER", "0", 1);
          else unsetenv("KoFLUSH_BUFFER"), unsetenv("KOFLUSH_BUFFER");
          if (bksflush(h) != 0) return 4;
          bksclose(h);
          // Two flushes with an unchanged answer count 2 when on and 0 when off. Had the later
          // change been seen, either start would count 1, which matches neither, and the child
          // would exit with 2.
          return kopf::FaultPlan::flushesSeen() == 2 * first ? first : 2;
        },
        &args));
    EXPECT_EQ(child.wait(), c.flushed) << (c.name ? c.name : "unset") << "=" << (c.value ? c.value : "");
  }
}

TEST_F(BksTest, FlushFailureIsReportedNotSwallowed) {
  setSwitch("KoFLUSH_BUFFER", "1");
  BksHandle h = create(dir_.file("f"), "x");
  // Armed after create, so the first flush counted is the one below.
  kopf::FaultPlan plan;
  plan.failFlushAt = 1, plan.flushError = EIO;
  kopf::FaultPlan::arm(plan);
  EXPECT_EQ(bksflush(h), -308);
  EXPECT_EQ(bkserror(), -308);
  bksclose(h);
}

// The number follows C's base prefixes and stops at the first character that does not fit: "010"
// is octal 8, "09" stops at the 9 and gives 0, "1x10" gives 1. "-1" wraps to all bits set, and
// 2147483648 must survive although it exceeds a signed 32-bit value.
TEST_F(BksTest, FileFlagsTextIsParsedByItsPrefix) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"80", 80},
      {"010", 8},
      {"0x80000000", 0x80000000u},
      {"0x10", 16},
      {"1x10", 1},
      {"junk", 0},
      {"0", 0},
      {"09", 0},
      {"-1", 0xFFFFFFFFu},
      {"2147483648", 0x80000000u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kocore::bksParseFileFlags(c.text), c.value) << (c.text ? c.text : "null");
}

// The open flags of a descriptor, as the kernel reports them (octal in /proc).
int descriptorFlags(BksHandle h) {
  // Works because a handle is the descriptor number itself.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(h));
  std::string line;
  while (std::getline(info, line))
    if (line.rfind("flags:", 0) == 0) return static_cast<int>(std::stol(line.substr(6), nullptr, 8));
  return -1;
}

TEST_F(BksTest, WriteThroughFlagOpensForSynchronousData) {
  constexpr int kLinuxDataSync = 010000;  // O_DSYNC
  BksHandle plain = create(dir_.file("plain"));
  EXPECT_EQ(descriptorFlags(plain) & kLinuxDataSync, 0);
  bksclose(plain);
  // Set only after the plain file was checked; the flags take effect at an open.
  setSwitch("KOFILEFLAGS", "0x80000000");
  BksHandle through = create(dir_.file("through"), "abc");
  EXPECT_EQ(descriptorFlags(through) & kLinuxDataSync, kLinuxDataSync);
  bksclose(through);
}

TEST_F(BksTest, SeekAndTransfersReachPast4GB) {
  BksHandle h = create(dir_.file("big"));
  int32_t high = 1;
  // High 1 and low 5 mean offset 4294967296 + 5. The high part is both input and output, hence its
  // reset to 0 before the next relative seek.
  EXPECT_EQ(bksseek(h, 5, &high, 0), 5u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(bkswrite(h, "hi", 2), 2);
  high = 0;
  EXPECT_EQ(bksseek(h, 0, &high, 1), 7u);
  EXPECT_EQ(high, 1);
  // The end is at 4 GB + 7, so one back gives low part 6; with a null high part the upper half is
  // not returned.
  EXPECT_EQ(bksseek(h, -1, nullptr, 2), 6u) << "a null high part makes the distance a signed 32-bit value";
  int32_t one = 1;
  char buffer[4] = {};
  // Four bytes are asked for at 4 GB + 5 but only two exist, so a short count is the answer, not
  // an error.
  EXPECT_EQ(bksreadat(h, 5, &one, buffer, 4), 2);
  EXPECT_EQ(std::string(buffer, 2), "hi");
  // Unlike in bksseek, a null high part here leaves the offset unsigned: this is byte 4294967295,
  // not -1.
  EXPECT_EQ(bkswriteat(h, 0xFFFFFFFFu, nullptr, "z", 1), 1);
  EXPECT_EQ(bksreadat(h, 0xFFFFFFFFu, nullptr, buffer, 1), 1);
  EXPECT_EQ(buffer[0], 'z');
  EXPECT_EQ(bksseek(h, 0, nullptr, 1), 6u) << "positioned transfers moved the position";
  EXPECT_EQ(bksseek(h, -100, nullptr, 0), kBksSeekFailed);
  EXPECT_EQ(bkserror(), -307);
  bksclose(h);
}

TEST_F(BksTest, AppendBitStartsAtTheEnd) {
  bksclose(create(dir_.file("f"), "12345"));
  int error = 0;
  BksHandle h = bksopen(dir_.file("f").c_str(), kRW | kBksAppend, &error);
  ASSERT_NE(h, kBksNoHandle);
  EXPECT_EQ(bksseek(h, 0, nullptr, 1), 5u);
  bksclose(h);
}

TEST_F(BksTest, SetSizeGrowsNeverShrinks) {
  BksHandle h = create(dir_.file("f"), std::string(1000, 'a'));
  EXPECT_EQ(bkssetsize(h, 1000, nullptr), 0);
  // A smaller size is refused with -1 and leaves the file alone, while the equal size above
  // succeeds.
  EXPECT_EQ(bkssetsize(h, 999, nullptr), -1);
  EXPECT_EQ(kopf::fileSize(h), 1000);
  EXPECT_EQ(bkssetsize(h, 4096, nullptr), 0);
  EXPECT_EQ(kopf::fileSize(h), 4096);
  EXPECT_EQ(bksseek(h, 0, nullptr, 1), 4096u) << "the position follows the new end";
  // A request past 4 GB is not mistaken for a small one: it reaches the (failing) growth.
  kopf::FaultPlan plan;
  plan.failGrowAt = 1, plan.growError = ENOSPC;
  kopf::FaultPlan::arm(plan);
  int32_t high = 1;
  // The request is exactly 4 GB, with low part 0. Comparing low parts alone would see 0 below 4096
  // and answer -1; -313 proves that growth was tried.
  EXPECT_EQ(bkssetsize(h, 0, &high), -313);
  EXPECT_EQ(kopf::fileSize(h), 4096);
  kopf::FaultPlan::disarm();
  // A file past 4 GB (sparse) refuses a size whose low part alone is larger.
  EXPECT_EQ(bkswriteat(h, 16, &high, "e", 1), 1);
  // The byte at 4 GB + 16 made the size 4 GB + 17, whose low part is 17. Against that alone 4096
  // would look like growth, so the refusal shows that both halves are compared.
  EXPECT_EQ(bkssetsize(h, 4096, nullptr), -1);
  EXPECT_EQ(kopf::fileSize(h), (int64_t{1} << 32) + 17);
  bksclose(h);
}

TEST_F(BksTest, InjectedWriteFaultsComeBackAsStorageCodes) {
  BksHandle h = create(dir_.file("f"));
  struct Case {
    int error;
    int code;
  } cases[] = {{EIO, -308}, {ENOSPC, -313}};
  for (const Case& c : cases) {
    kopf::FaultPlan plan;
    // Only the first write after arming fails, so the bkswrite below succeeds and shows that the
    // handle stays usable after a failure.
    plan.failWriteAt = 1, plan.writeError = c.error;
    kopf::FaultPlan::arm(plan);
    EXPECT_EQ(bkswriteat(h, 0, nullptr, "x", 1), -1);
    EXPECT_EQ(bkserror(), c.code);
    EXPECT_EQ(bkswrite(h, "y", 1), 1);
  }
  bksclose(h);
}

// Every change through a handle opened for reading only is refused as the system refused it
// (access denied), never reported as a bad handle or parameter; the file stays as it was.
TEST_F(BksTest, ChangesThroughAReadOnlyHandleAreAccessDenied) {
  bksclose(create(dir_.file("f"), "abc"));
  struct Case {
    const char* name;
    int (*change)(BksHandle h);
    // The two write calls answer -1 and leave the code to bkserror(), while the two size calls
    // return the code itself.
    int result;  // its answer; then bkserror() gives -305
  };
  const Case cases[] = {
      {"bkswriteat", [](BksHandle h) { return int{bkswriteat(h, 0, nullptr, "x", 1)}; }, -1},
      {"bkswrite", [](BksHandle h) { return int{bkswrite(h, "x", 1)}; }, -1},
      {"bkssetsize", [](BksHandle h) { return bkssetsize(h, 4096, nullptr); }, -305},
      {"truncateFile", [](BksHandle h) { return kopf::truncateFile(h, 1); }, -305},
  };
  for (const Case& c : cases) {
    // Each case opens a fresh read-only handle, so no case depends on the one before.
    int error = 0;
    BksHandle h = bksopen(dir_.file("f").c_str(), kBksRead | kBksShareReadWrite, &error);
    ASSERT_NE(h, kBksNoHandle);
    EXPECT_EQ(c.change(h), c.result) << c.name;
    EXPECT_EQ(bkserror(), -305) << c.name;
    EXPECT_EQ(kopf::fileSize(h), 3) << c.name;
    bksclose(h);
  }
}

TEST_F(BksTest, DeleteCopyAccessAndFullPath) {
  bksclose(create(dir_.file("a"), "content"));
  EXPECT_EQ(bkscopy(dir_.file("a").c_str(), dir_.file("b").c_str()), 0);
  EXPECT_EQ(bksaccess(dir_.file("b").c_str(), 6), 0);
  EXPECT_EQ(bksdelete(dir_.file("a").c_str()), 0);
  // bksdelete and bkscopy return the code directly, while bksaccess answers only 0 or -1.
  EXPECT_EQ(bksdelete(dir_.file("a").c_str()), -302);
  EXPECT_EQ(bkserror(), -302);
  EXPECT_EQ(bksaccess(dir_.file("a").c_str(), 0), -1);
  EXPECT_EQ(bkscopy(dir_.file("a").c_str(), dir_.file("c").c_str()), -302);

  char buffer[16];
  EXPECT_EQ(bksfullpath(nullptr, buffer, sizeof buffer), nullptr);
  EXPECT_STREQ(bksfullpath("/x/./y/../z", buffer, sizeof buffer), "/x/z");
  // The path has 18 characters and needs 19 bytes with its terminator, more than the 16 available;
  // the answer is null rather than a cut path.
  EXPECT_EQ(bksfullpath("/0123456789/abcdef", buffer, sizeof buffer), nullptr) << "the buffer is too small";
  EXPECT_EQ(bksisnt(), 1);
}

}  // namespace
