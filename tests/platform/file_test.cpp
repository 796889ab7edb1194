/*
 * Exercises file opening, share modes, positioned and sequential transfers, and folder operations
 * against real files in temporary folders. Failures are checked by the returned storage code and
 * often also by rereading the disk, to see that a refused call changed nothing. Share modes are
 * tested between handles of one process and between processes, where children and parent signal
 * each other through marker files. A handle left open can refuse later opens, so the helpers close
 * theirs before they return and tests close a holder before they need the file again.
 */
#include "kopf/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kopf/clock.h"
#include "kopf/process.h"
#include "support/tmpdir.h"

namespace {

using kopf::FileCreate;
using kopf::FileOptions;
using kopf::FileShare;

constexpr unsigned kRW = kopf::kAccessRead | kopf::kAccessWrite;

// Failure comes back as text, for example "<open failed -305>", so a comparison in a test shows
// the code without an extra check. It shares reading and writing, which lets it read beside a
// holder whose own share mode admits a reader.
std::string readAll(const std::string& path) {
  int code = 0;
  kopf::File f(kopf::openFile(
      path.c_str(), {kopf::kAccessRead, FileShare::readWrite, FileCreate::openExisting, false}, &code));
  if (!f.isOpen()) return std::string("<open failed ").append(std::to_string(code)).append(">");
  std::string text(static_cast<size_t>(kopf::fileSize(f.get())), '\0');
  kopf::readAt(f.get(), 0, text.data(), text.size());
  return text;
}

// The handle closes on return, so a test may open the file exclusively right afterwards. A failed
// ASSERT leaves only this helper; the calling test runs on.
void writeFile(const std::string& path, const std::string& text) {
  int code = 0;
  kopf::File f(
      kopf::openFile(path.c_str(), {kRW, FileShare::none, FileCreate::createOrTruncate, false}, &code));
  ASSERT_TRUE(f.isOpen()) << code;
  ASSERT_EQ(kopf::writeAt(f.get(), 0, text.data(), text.size()), static_cast<int64_t>(text.size()));
}

TEST(FileErrors, EveryRowOfTheErrnoTable) {
  struct Row {
    int systemError;
    int code;
  } rows[] = {
      {0, 0},
      {EEXIST, -301},
      {ENOENT, -302},
      {ENAMETOOLONG, -302},
      {ELOOP, -302},
      {ENOTDIR, -303},
      {EMFILE, -304},
      {ENFILE, -304},
      {EACCES, -305},
      {EPERM, -305},
      {EISDIR, -305},
      {ETXTBSY, -305},
      {EBUSY, -305},
      {EAGAIN, -305},
      {EXDEV, -305},
      {ENOTEMPTY, -305},
      {EBADF, -306},
      {EINVAL, -307},
      {EIO, -308},
      {ENXIO, -308},
      {ENODEV, -308},
      {ENOMEDIUM, -308},
      {ESTALE, -308},
      {EREMOTEIO, -308},
      {EROFS, -309},
      {ENOSPC, -313},
      {EDQUOT, -313},
      {EFBIG, -313},
      {ENOLCK, -314},
      {EDEADLK, -314},
      // Without a row, the negated system number.
      {ENOMEM, -ENOMEM},
      {EPIPE, -EPIPE},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kopf::storageCodeOfErrno(row.systemError), row.code) << std::strerror(row.systemError);
    // setLastFileError stores the raw system number and returns its mapped code; both forms must
    // then be readable. EMFILE, for one, is kept as EMFILE and read back as -304.
    EXPECT_EQ(kopf::setLastFileError(row.systemError), row.code);
    EXPECT_EQ(kopf::lastFileError(), row.systemError);
    EXPECT_EQ(kopf::lastFileErrorCode(), row.code);
  }
}

TEST(FileErrors, LastErrorSurvivesLaterErrnoChanges) {
  kolutest::TempDir dir;
  int code = 0;
  EXPECT_EQ(kopf::openFile(dir.file("missing").c_str(), {kopf::kAccessRead}, &code), kopf::kNoFile);
  EXPECT_EQ(code, -302);
  // The last error is kept apart from errno; were it derived from errno on reading, this line
  // would turn -302 into -308.
  errno = EIO;
  EXPECT_EQ(kopf::lastFileErrorCode(), -302);
}

// The system reports ENOENT both for a missing file and for a missing folder on the way, yet
// openFile has to answer -302 for one and -303 for the other.
TEST(FileOpen, FailuresGiveTheirCodes) {
  kolutest::TempDir dir;
  writeFile(dir.file("exists"), "x");
  struct Case {
    const char* name;
    std::string path;
    FileOptions options;
    int code;
  } cases[] = {
      {"no access asked", dir.file("new"), {0, FileShare::none, FileCreate::createNew, false}, -310},
      {"create an existing file",
       dir.file("exists"),
       {kRW, FileShare::none, FileCreate::createNew, false},
       -301},
      {"open a missing file",
       dir.file("missing"),
       {kRW, FileShare::none, FileCreate::openExisting, false},
       -302},
      {"missing folder", dir.file("nofolder/x"), {kRW, FileShare::none, FileCreate::createNew, false}, -303},
      {"a folder",
       dir.path(),
       {kopf::kAccessRead, FileShare::readWrite, FileCreate::openExisting, false},
       -305},
  };
  for (const Case& c : cases) {
    int code = 0;
    EXPECT_EQ(kopf::openFile(c.path.c_str(), c.options, &code), kopf::kNoFile) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
  EXPECT_FALSE(kopf::pathExists(dir.file("new").c_str())) << "an open without access touched the disk";
  EXPECT_EQ(readAll(dir.file("exists")), "x");
}

TEST(FileOpen, CreateOrTruncateEmptiesOnlyAfterTheShareCheck) {
  kolutest::TempDir dir;
  writeFile(dir.file("f"), "keep me");
  int code = 0;
  kopf::File holder(kopf::openFile(
      dir.file("f").c_str(), {kopf::kAccessRead, FileShare::read, FileCreate::openExisting, false}, &code));
  ASSERT_TRUE(holder.isOpen());
  // This open wants to write and shares nothing, so the reader blocks it. If the file were emptied
  // as part of the open, before the share check, the reader would lose its data to a call that
  // fails.
  EXPECT_EQ(kopf::openFile(dir.file("f").c_str(), {kRW, FileShare::none, FileCreate::createOrTruncate, false},
                           &code),
            kopf::kNoFile);
  EXPECT_EQ(code, -305);
  holder.close();
  EXPECT_EQ(readAll(dir.file("f")), "keep me");
}

// The system's rules: a second open succeeds only when its access is allowed by the first one's
// share mode and the first one's access is allowed by the second one's share mode.
struct ShareCase {
  unsigned firstAccess;
  FileShare firstShare;
  unsigned secondAccess;
  FileShare secondShare;
  bool allowed;
};

constexpr unsigned R = kopf::kAccessRead;
constexpr unsigned W = kopf::kAccessWrite;

// Both directions have to hold. In the third row the first handle shares reading only, so a second
// one that also writes is refused. In the fourth the second handle only reads, but it shares
// nothing and so refuses the first reader. The last row, too, fails on the second's share mode
// alone.
const ShareCase kShareCases[] = {
    {R, FileShare::none, R, FileShare::readWrite, false},
    {R, FileShare::read, R, FileShare::read, true},
    {R, FileShare::read, R | W, FileShare::readWrite, false},
    {R, FileShare::read, R, FileShare::none, false},
    {R, FileShare::readWrite, R | W, FileShare::readWrite, true},
    {R | W, FileShare::readWrite, R, FileShare::read, false},  // the second refuses the writer
    {R | W, FileShare::read, R, FileShare::readWrite, true},
    {R | W, FileShare::read, R, FileShare::read, false},
    {R | W, FileShare::none, R, FileShare::readWrite, false},
    {W, FileShare::readWrite, W, FileShare::readWrite, true},
    {W, FileShare::readWrite, R, FileShare::none, false},
};

// POSIX record locks belong to the process and never conflict inside it, so handles of one process
// need a test of their own besides the one with a child.
TEST(FileShareModes, SecondOpenInTheSameProcessFollowsTheRules) {
  kolutest::TempDir dir;
  std::string path = dir.file("shared");
  writeFile(path, "data");
  for (const ShareCase& c : kShareCases) {
    int code = 0;
    kopf::File first(
        kopf::openFile(path.c_str(), {c.firstAccess, c.firstShare, FileCreate::openExisting, false}, &code));
    ASSERT_TRUE(first.isOpen()) << code;
    kopf::File second(kopf::openFile(
        path.c_str(), {c.secondAccess, c.secondShare, FileCreate::openExisting, false}, &code));
    EXPECT_EQ(second.isOpen(), c.allowed) << c.firstAccess << "/" << int(c.firstShare) << " then "
                                          << c.secondAccess << "/" << int(c.secondShare);
    if (!c.allowed) {
      EXPECT_EQ(code, -305);
    }
  }
  EXPECT_EQ(readAll(path), "data") << "the share markers changed the file";
}

TEST(FileShareModes, ClosingTheHolderLetsTheNextOpenIn) {
  kolutest::TempDir dir;
  std::string path = dir.file("db");
  int code = 0;
  kopf::File first(kopf::openFile(path.c_str(), {kRW, FileShare::none, FileCreate::createNew, false}, &code));
  ASSERT_TRUE(first.isOpen());
  EXPECT_EQ(kopf::openFile(path.c_str(), {kRW, FileShare::none, FileCreate::openExisting, false}, &code),
            kopf::kNoFile);
  EXPECT_EQ(code, -305);
  EXPECT_EQ(first.close(), 0);
  kopf::File again(
      kopf::openFile(path.c_str(), {kRW, FileShare::none, FileCreate::openExisting, false}, &code));
  EXPECT_TRUE(again.isOpen()) << code;
  EXPECT_EQ(kopf::fileSize(again.get()), 0);
}

// Two processes: the child holds the file exclusively until the parent has been refused.
struct HolderArgs {
  std::string path;
  // ready is created by the child once it holds path, done by the parent once it has been refused;
  // each side waits for the other's file, so the order does not hang on timing.
  std::string ready;
  std::string done;
};

// Gives up after 10000 tries with a millisecond's sleep between them, roughly ten seconds, so a
// partner that died makes the test fail instead of hang.
bool waitForPath(const std::string& path) {
  for (int i = 0; i < 10000; ++i) {
    if (kopf::pathExists(path.c_str())) return true;
    kopf::sleepMillis(1);
  }
  return false;
}

// Creating only if absent makes this an atomic claim: of several callers just one succeeds. The
// handle closes on return, which leaves the marker free to be removed.
bool touch(const std::string& path) {
  kopf::File f(kopf::openFile(path.c_str(), {kRW, FileShare::none, FileCreate::createNew, false}, nullptr));
  return f.isOpen();
}

// The file is opened before ready appears, so a parent that sees ready knows the share is held.
// Statuses 1 to 3 tell apart a failed open, a failed signal and a parent that did not answer in
// time.
int holdExclusively(void* p) {
  auto* args = static_cast<HolderArgs*>(p);
  kopf::FileHandle f =
      kopf::openFile(args->path.c_str(), {kRW, FileShare::none, FileCreate::openExisting, false}, nullptr);
  if (f == kopf::kNoFile) return 1;
  if (!touch(args->ready)) return 2;
  return waitForPath(args->done) ? 0 : 3;  // the handle goes with the process
}

TEST(FileShareModes, AnotherProcessHoldingTheFileRefusesTheOpen) {
  kolutest::TempDir dir;
  HolderArgs args{dir.file("db"), dir.file("ready"), dir.file("done")};
  writeFile(args.path, "x");
  kopf::ChildProcess child;
  ASSERT_TRUE(child.start(holdExclusively, &args));
  ASSERT_TRUE(waitForPath(args.ready));
  int code = 0;
  // A reader that shares everything is as tolerant as a reader can be, so the refusal can only
  // stem from the child's share mode.
  EXPECT_EQ(
      kopf::openFile(args.path.c_str(), {R, FileShare::readWrite, FileCreate::openExisting, false}, &code),
      kopf::kNoFile);
  EXPECT_EQ(code, -305);
  ASSERT_TRUE(touch(args.done));
  // Waiting comes before the next open because the child keeps its handle until it exits.
  EXPECT_EQ(child.wait(), 0);
  kopf::File after(
      kopf::openFile(args.path.c_str(), {kRW, FileShare::none, FileCreate::openExisting, false}, &code));
  EXPECT_TRUE(after.isOpen()) << "the child's end did not release its share: " << code;
}

// Several processes race for an exclusive open; whoever holds it creates a marker file that
// must not exist yet, so two holders at once would show as a failed create.
struct RaceArgs {
  std::string path;
  std::string marker;
};

constexpr int kRaceRounds = 150;

// Returns 0 only if this child held the file at least once and never met a second holder; a child
// that never got in has proved nothing. Being refused is the normal outcome of a lost race and
// uses up a round.
int raceForTheFile(void* p) {
  auto* args = static_cast<RaceArgs*>(p);
  int held = 0;
  for (int round = 0; round < kRaceRounds; ++round) {
    kopf::FileHandle f =
        kopf::openFile(args->path.c_str(), {kRW, FileShare::none, FileCreate::openExisting, false}, nullptr);
    if (f == kopf::kNoFile) continue;
    if (!touch(args->marker)) return 100;  // someone else holds the file too
    ++held;
    // The marker must go before the file is closed. In the other order the next holder could find
    // it still there and report a clash that never was.
    if (kopf::removeFile(args->marker.c_str()) != 0) return 101;
    kopf::closeFile(f);
  }
  return held > 0 ? 0 : 102;
}

TEST(FileShareModes, RacingProcessesNeverHoldAFileExclusivelyTogether) {
  kolutest::TempDir dir;
  RaceArgs args{dir.file("db"), dir.file("holder")};
  writeFile(args.path, "x");
  kopf::ChildProcess children[4];
  // All four start before the first wait, so their 600 attempts in total can overlap.
  for (kopf::ChildProcess& child : children) ASSERT_TRUE(child.start(raceForTheFile, &args));
  for (kopf::ChildProcess& child : children) EXPECT_EQ(child.wait(), 0);
}

TEST(FileIo, PositionedTransfersAt64BitOffsetsAndShortReadAtTheEnd) {
  kolutest::TempDir dir;
  int code = 0;
  kopf::File f(
      kopf::openFile(dir.file("big").c_str(), {kRW, FileShare::none, FileCreate::createNew, false}, &code));
  ASSERT_TRUE(f.isOpen());
  const int64_t far = (int64_t{1} << 32) + 7;  // past what a 32-bit offset reaches
  // far is 4294967303; writing three bytes there makes the size 4294967306 and leaves everything
  // before them as a gap that reads as zeros.
  ASSERT_EQ(kopf::writeAt(f.get(), far, "abc", 3), 3);
  EXPECT_EQ(kopf::fileSize(f.get()), far + 3);
  EXPECT_EQ(kopf::seekFile(f.get(), 0, kopf::SeekFrom::current), 0) << "positioned writes moved the position";
  char buffer[8] = {};
  EXPECT_EQ(kopf::readAt(f.get(), far + 1, buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "bc");
  EXPECT_EQ(kopf::readAt(f.get(), 0, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));

  EXPECT_EQ(kopf::seekFile(f.get(), far, kopf::SeekFrom::start), far);
  EXPECT_EQ(kopf::readHere(f.get(), buffer, 3), 3);
  EXPECT_EQ(kopf::seekFile(f.get(), 0, kopf::SeekFrom::current), far + 3);
  // One byte back from the end at far + 3 is far + 2, where the c stands; the next write turns it
  // into Z.
  EXPECT_EQ(kopf::seekFile(f.get(), -1, kopf::SeekFrom::end), far + 2);
  EXPECT_EQ(kopf::writeHere(f.get(), "Z", 1), 1);
  EXPECT_EQ(kopf::readAt(f.get(), far, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "abZ");
}

TEST(FileIo, GrowNeverShrinksTruncateDoes) {
  kolutest::TempDir dir;
  int code = 0;
  kopf::File f(
      kopf::openFile(dir.file("g").c_str(), {kRW, FileShare::none, FileCreate::createNew, false}, &code));
  ASSERT_TRUE(f.isOpen());
  EXPECT_EQ(kopf::growFile(f.get(), 4096), 0);
  EXPECT_EQ(kopf::fileSize(f.get()), 4096);
  EXPECT_EQ(kopf::growFile(f.get(), 4096), 0);
  EXPECT_EQ(kopf::growFile(f.get(), 100), kopf::kErrWouldShrink);
  EXPECT_EQ(kopf::fileSize(f.get()), 4096);
  char tail[16];
  EXPECT_EQ(kopf::readAt(f.get(), 4080, tail, sizeof tail), 16);
  EXPECT_EQ(std::string(tail, 16), std::string(16, '\0'));
  EXPECT_EQ(kopf::truncateFile(f.get(), 100), 0);
  EXPECT_EQ(kopf::fileSize(f.get()), 100);
  EXPECT_EQ(kopf::flushFile(f.get()), 0);
  // release hands over the handle, so that the result of closing can be checked here and the File
  // does not close it again.
  EXPECT_EQ(kopf::closeFile(f.release()), 0);
  EXPECT_EQ(kopf::closeFile(kopf::kNoFile), -306);
}

TEST(FileIo, WriteThroughOpenWritesAndReadsBack) {
  kolutest::TempDir dir;
  int code = 0;
  kopf::File f(
      kopf::openFile(dir.file("wt").c_str(), {kRW, FileShare::none, FileCreate::createNew, true}, &code));
  ASSERT_TRUE(f.isOpen()) << code;
  EXPECT_EQ(kopf::writeAt(f.get(), 0, "durable", 7), 7);
  f.close();
  EXPECT_EQ(readAll(dir.file("wt")), "durable");
}

TEST(FileSystem, RenameWithAndWithoutReplace) {
  kolutest::TempDir dir;
  writeFile(dir.file("a"), "A");
  writeFile(dir.file("b"), "B");
  EXPECT_EQ(kopf::renameFile(dir.file("a").c_str(), dir.file("b").c_str(), false), -301);
  EXPECT_EQ(readAll(dir.file("a")), "A");
  EXPECT_EQ(readAll(dir.file("b")), "B");
  EXPECT_EQ(kopf::renameFile(dir.file("a").c_str(), dir.file("c").c_str(), false), 0);
  EXPECT_FALSE(kopf::pathExists(dir.file("a").c_str()));
  EXPECT_EQ(readAll(dir.file("c")), "A");
  EXPECT_EQ(kopf::renameFile(dir.file("c").c_str(), dir.file("b").c_str(), true), 0);
  EXPECT_EQ(readAll(dir.file("b")), "A");
  EXPECT_EQ(kopf::renameFile(dir.file("gone").c_str(), dir.file("x").c_str(), false), -302);
}

// As for an open, a missing folder on the way is told from a missing file.
TEST(FileSystem, RemoveAndRenameTellAMissingFolderFromAMissingFile) {
  kolutest::TempDir dir;
  writeFile(dir.file("a"), "A");
  struct Case {
    const char* name;
    // A plain function pointer cannot carry captures, so the folder is passed in. Each case fails
    // and must leave a in place, which lets them share one folder.
    int (*change)(const kolutest::TempDir& dir);
    int code;
  };
  const Case cases[] = {
      {"remove a missing file",
       [](const kolutest::TempDir& d) { return kopf::removeFile(d.file("gone").c_str()); }, -302},
      {"remove in a missing folder",
       [](const kolutest::TempDir& d) { return kopf::removeFile(d.file("nofolder/x").c_str()); }, -303},
      {"rename from a missing folder",
       [](const kolutest::TempDir& d) {
         return kopf::renameFile(d.file("nofolder/x").c_str(), d.file("y").c_str(), false);
       },
       -303},
      {"rename into a missing folder",
       [](const kolutest::TempDir& d) {
         return kopf::renameFile(d.file("a").c_str(), d.file("nofolder/y").c_str(), false);
       },
       -303},
      {"replace into a missing folder",
       [](const kolutest::TempDir& d) {
         return kopf::renameFile(d.file("a").c_str(), d.file("nofolder/y").c_str(), true);
       },
       -303},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.change(dir), c.code) << c.name;
    EXPECT_EQ(kopf::lastFileErrorCode(), c.code) << c.name;
  }
  EXPECT_EQ(readAll(dir.file("a")), "A");
}

TEST(FileSystem, AHeldFileCannotBeRemovedOrRenamed) {
  kolutest::TempDir dir;
  writeFile(dir.file("held"), "H");
  writeFile(dir.file("other"), "O");
  int code = 0;
  kopf::File holder(kopf::openFile(dir.file("held").c_str(), {R, FileShare::readWrite, FileCreate::openExisting, false}, &code));
  ASSERT_TRUE(holder.isOpen());
  // The holder shares reading and writing, yet an open handle alone is enough to block removal and
  // renaming.
  EXPECT_EQ(kopf::removeFile(dir.file("held").c_str()), -305);
  EXPECT_EQ(kopf::renameFile(dir.file("held").c_str(), dir.file("moved").c_str(), false), -305);
  EXPECT_EQ(kopf::renameFile(dir.file("other").c_str(), dir.file("held").c_str(), true), -305) << "replacing a held target";
  EXPECT_EQ(readAll(dir.file("held")), "H");
  EXPECT_EQ(readAll(dir.file("other")), "O");
  holder.close();
  EXPECT_EQ(kopf::renameFile(dir.file("other").c_str(), dir.file("held").c_str(), true), 0);
  EXPECT_EQ(kopf::removeFile(dir.file("held").c_str()), 0);
}

TEST(FileSystem, CopyOverwritesAndHonoursShareModes) {
  kolutest::TempDir dir;
  std::string big(200 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  writeFile(dir.file("src"), big);
  // The old target is 100 KiB longer than the source, so a copy that did not shorten it would
  // leave x bytes at the end.
  writeFile(dir.file("dst"), std::string(300 * 1024, 'x'));
  EXPECT_EQ(kopf::copyFile(dir.file("src").c_str(), dir.file("dst").c_str()), 0);
  EXPECT_EQ(readAll(dir.file("dst")), big);
  EXPECT_EQ(kopf::copyFile(dir.file("none").c_str(), dir.file("dst").c_str()), -302);

  int code = 0;
  kopf::File writer(kopf::openFile(dir.file("src").c_str(),
                                   {kRW, FileShare::none, FileCreate::openExisting, false}, &code));
  ASSERT_TRUE(writer.isOpen());
  // The source is refused while a writer holds it, and no empty target may be left behind.
  EXPECT_EQ(kopf::copyFile(dir.file("src").c_str(), dir.file("dst2").c_str()), -305);
  EXPECT_FALSE(kopf::pathExists(dir.file("dst2").c_str()));
}

TEST(FileSystem, FoldersExistenceAndAccess) {
  kolutest::TempDir dir;
  std::string sub = dir.file("sub");
  EXPECT_EQ(kopf::makeFolder(sub.c_str()), 0);
  EXPECT_EQ(kopf::makeFolder(sub.c_str()), -301);
  EXPECT_TRUE(kopf::isFolder(sub.c_str()));
  EXPECT_TRUE(kopf::pathExists(sub.c_str()));
  writeFile(sub + "/f", "1");
  EXPECT_FALSE(kopf::isFolder((sub + "/f").c_str()));
  EXPECT_EQ(kopf::checkAccess((sub + "/f").c_str(), 6), 0);
  EXPECT_EQ(kopf::checkAccess((sub + "/g").c_str(), 0), -1);
  EXPECT_EQ(kopf::lastFileErrorCode(), -302);
  EXPECT_EQ(kopf::flushFolder(sub.c_str()), 0);
  EXPECT_EQ(kopf::flushFolder((sub + "/none").c_str()), -302);
  EXPECT_EQ(kopf::flushFolder((sub + "/f").c_str()), -303) << "a file is not a folder";
  // A folder that still holds f cannot be removed; the system's ENOTEMPTY maps to -305. The file
  // has to go first.
  EXPECT_EQ(kopf::removeFolder(sub.c_str()), -305);
  EXPECT_EQ(kopf::removeFile((sub + "/f").c_str()), 0);
  EXPECT_EQ(kopf::removeFile((sub + "/f").c_str()), -302);
  EXPECT_EQ(kopf::removeFolder(sub.c_str()), 0);
  EXPECT_FALSE(kopf::pathExists(sub.c_str()));
}

// Nothing on disk is consulted, so paths that do not exist resolve as well. Going up from the root
// stays at the root, and the relative case allows for a current folder of "/", where plain joining
// would give "//y/z".
TEST(FileSystem, AbsolutePathsResolveByTextAlone) {
  std::string cwd = kopf::currentFolder();
  ASSERT_FALSE(cwd.empty());
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/./b//c/", "/a/b/c"},
      {"/../..", "/"},
      {"/", "/"},
      {"/not/there/yet.dat", "/not/there/yet.dat"},
      {"x/../y/z", cwd == "/" ? "/y/z" : cwd + "/y/z"},
      {".", cwd},
  };
  for (const Case& c : cases) EXPECT_EQ(kopf::absolutePath(c.path), c.expected) << c.path;
  EXPECT_EQ(kopf::absolutePath(nullptr), "");
}

TEST(FileSystem, CurrentFolderCanBeChangedAndRestored) {
  kolutest::TempDir dir;
  std::string before = kopf::currentFolder();
  // The current folder belongs to the whole process, so it is put back before the test ends; other
  // tests would otherwise run inside a temporary folder.
  ASSERT_EQ(kopf::setCurrentFolder(dir.path().c_str()), 0);
  writeFile("here", "h");
  EXPECT_EQ(kopf::absolutePath("here"), kopf::absolutePath(dir.file("here").c_str()));
  ASSERT_EQ(kopf::setCurrentFolder(before.c_str()), 0);
  EXPECT_EQ(readAll(dir.file("here")), "h");
  EXPECT_EQ(kopf::setCurrentFolder(dir.file("none").c_str()), -302);
}

TEST(FileSystem, UniqueNamesAreReservedExclusively) {
  kolutest::TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    std::string name = dir.file(i % 2 ? "BFXXXXXX" : "HLXXXXXX");
    // name goes in as a template and comes out as the reserved name. The XXXXXX is replaced in
    // place, so the length stays, and the file is created at once, which keeps a later call from
    // getting the same name.
    ASSERT_EQ(kopf::reserveUniqueName(name), 0);
    EXPECT_EQ(name.size(), dir.file("BFXXXXXX").size());
    EXPECT_EQ(name.find("XXXXXX"), std::string::npos);
    EXPECT_TRUE(kopf::pathExists(name.c_str()));
    for (const std::string& earlier : names) EXPECT_NE(name, earlier);
    names.push_back(name);
  }
  int code = 0;
  std::string name = dir.file("BF");
  // Without the run of X to fill in, the call fails and leaves the string as it was.
  EXPECT_EQ(kopf::createUniqueFile(name, {kRW}, &code), kopf::kNoFile);
  EXPECT_EQ(code, -307);
  EXPECT_EQ(name, dir.file("BF"));
  name = dir.file("nofolder/BFXXXXXX");
  EXPECT_EQ(kopf::reserveUniqueName(name), -303);
}

}  // namespace
