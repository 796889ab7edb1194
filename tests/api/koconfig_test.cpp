/*
 * Writes small configuration files into temporary folders and checks what KoConfig reads from
 * them, where it looks for them and what it answers when reading fails. The table tests go from
 * bytes to status to lookups, and the search tests put a different value in each place so that the
 * value found names the place. Environment variables and the current folder are process-wide
 * state, so scoped objects change and restore them. Settings that are read once per process are
 * tested in child processes, which must set their variables before the first KoConfig is built.
 */
#include "kocore/koconfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/koconfigsearch.h"
#include "kocore/kocritsect.h"
#include "kopf/file.h"
#include "support/tmpdir.h"

namespace {

// Binary mode keeps CR LF and a missing last newline just as the table gives them. The stream
// closes on return, so a reader started afterwards sees the whole file.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied because setenv and unsetenv may invalidate the pointer that getenv
  // returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old, hadOld_ = true;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // hadOld_ keeps a variable that was unset apart from one that was empty; the old string is empty
  // in both cases. Nested objects for one name restore correctly because they are destroyed in
  // reverse order.
  ~ScopedEnv() {
    if (hadOld_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly after someone else had set it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must live as long as the object; a string literal does.
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

// Changes the current folder for the life of the object. A test's local object is destroyed before
// the fixture's dir_, so the process has left the temporary folder by the time that goes away.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// Each test reads a file of its own, found by its absolute name, with the search variables
// cleared so that the developer's environment does not steer it.
class KoConfigFile : public ::testing::Test {
 protected:
  KoConfigFile() : iniFile_("KOINIFILE", nullptr), path_("KOPATH", nullptr) {}
  // Writing the same name again replaces the earlier file, which the table test relies on when it
  // reuses one name for each case.
  std::string put(const std::string& name, const std::string& bytes) {
    std::string path = dir_.file(name);
    writeFile(path, bytes);
    return path;
  }
  kolutest::TempDir dir_;
  ScopedEnv iniFile_;
  ScopedEnv path_;
};

struct Pair {
  const char* key;
  const char* value;  // null: no entry matches
};

// Status 3 marks a missing, empty or misplaced token: reading stops there, but entries before it
// stay usable. Status 4 marks a key that is not a valid pattern: it is still stored and reading
// goes on.
struct ReadCase {
  const char* name;
  std::string bytes;
  int status;
  std::vector<Pair> lookups;
};

// A closing quote ends its token without a separator, so in "Q"= "x"y = 3 the y already starts the
// next key. An opening quote in mid-token merely continues it: ab"c d" becomes abc d.
TEST_F(KoConfigFile, ReadsEntriesAsTheTokenRulesSay) {
  const ReadCase cases[] = {
      {"first wins", "A = 1\nA = 2\n", 0, {{"A", "1"}}},
      {"comment after value", "Key=Value#note\n", 0, {{"Key", "Value"}, {"note", nullptr}}},
      {"comment line", "# Key = Value\nB = 2\n", 0, {{"Key", nullptr}, {"B", "2"}}},
      {"quoted value", "Path = \"C:\\My Dir#1\"\n", 0, {{"Path", "C:\\My Dir#1"}}},
      {"quoted with separators", "K = \"a;b = c\"\n", 0, {{"K", "a;b = c"}}},
      {"text before the quote stays", "K = ab\"c d\"\n", 0, {{"K", "abc d"}}},
      {"quote ends the token at once", "\"Q\"= \"x\"y = 3\n", 0, {{"Q", "x"}, {"y", "3"}}},
      {"unclosed quote ends at the line end", "K = \"a b\nL = 2\n", 0, {{"K", "a b"}, {"L", "2"}}},
      {"semicolons and tabs separate", "A=1;B\t=\t2;;C = 3", 0, {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"CR LF lines", "A = 1\r\nB = \"x y\r\nC = 3\r\n", 0, {{"A", "1"}, {"B", "x y"}, {"C", "3"}}},
      {"last value without newline", "A = 1\nB = last", 0, {{"A", "1"}, {"B", "last"}}},
      {"last quoted value at end of file", "A = \"open", 0, {{"A", "open"}}},
      {"keys are case-sensitive", "Max = 1\n", 0, {{"max", nullptr}, {"Max", "1"}}},
      {"empty file", "", 0, {{"A", nullptr}}},
      {"no equals sign stops", "X = 1\nA B\nY = 2\n", 3, {{"X", "1"}, {"Y", nullptr}, {"A", nullptr}}},
      {"key is '='", "X = 1\n= = 1\n", 3, {{"X", "1"}}},
      {"value is '='", "A = =\n", 3, {{"A", nullptr}}},
      {"value missing at end", "X = 1\nA =", 3, {{"X", "1"}, {"A", nullptr}}},
      {"key alone at end", "X = 1\nA", 3, {{"X", "1"}}},
      {"empty quoted key", "\"\" = 1\nB = 2\n", 3, {{"B", nullptr}}},
      {"empty quoted value", "A = \"\"\nB = 2\n", 3, {{"A", nullptr}, {"B", nullptr}}},
      {"key that is no pattern", "(a = 1\nB = 2\n", 4, {{"(a", "1"}, {"B", "2"}}},
  };
  for (const ReadCase& c : cases) {
    std::string path = put("case.cfg", c.bytes);
    KoConfig config(path.c_str(), "");
    EXPECT_EQ(config.GetStatus(), c.status) << c.name;
    for (const Pair& lookup : c.lookups) {
      KoString value = config.GetString(lookup.key, "<none>");
      EXPECT_STREQ(value.StrGet(), lookup.value != nullptr ? lookup.value : "<none>")
          << c.name << ": " << lookup.key;
    }
  }
}

// 511 characters are accepted and 512 are not. B's value is one character too long, so reading
// stops there: A keeps its value, B is not stored and C is never reached.
TEST_F(KoConfigFile, TokensUpToTheBufferSizeAreReadLongerOnesStopReading) {
  std::string longest(511, 'v');
  std::string path = put("long.cfg", "A = " + longest + "\nB = " + longest + "w\nC = 3\n");
  KoConfig config(path.c_str(), "");
  EXPECT_EQ(config.GetStatus(), kConfigSyntaxError);
  EXPECT_EQ(std::string(config.GetString("A").StrGet()), longest);
  EXPECT_STREQ(config.GetString("B").StrGet(), "");
  EXPECT_STREQ(config.GetString("C").StrGet(), "");

  // The same limit holds inside quotes and for keys.
  path = put("quoted.cfg", "A = \"" + longest + "x\"\n");
  EXPECT_EQ(KoConfig(path.c_str(), "").GetStatus(), kConfigSyntaxError);
  path = put("key.cfg", std::string(600, 'k') + " = 1\n");
  EXPECT_EQ(KoConfig(path.c_str(), "").GetStatus(), kConfigSyntaxError);
}

// A default answers only for a missing key. An entry that exists but holds no number, such as
// Word, gives 0 and not the default 1, while 7abc gives its leading number 7.
TEST_F(KoConfigFile, TypedLookupsAndDefaults) {
  std::string path = put("typed.cfg",
                         "S = 12\nBig = 70000\nL = -123456789\nHuge = 99999999999\nD = 2.5e3\nT = 7abc\n"
                         "Word = abc\n");
  KoConfig config(path.c_str(), "");
  ASSERT_EQ(config.GetStatus(), kConfigComplete);
  EXPECT_EQ(config.GetEntryCount(), 7);

  EXPECT_EQ(config.GetShort("S", 1), 12);
  // 70000 does not fit in 16 bits and wraps to 70000 - 65536 = 4464.
  EXPECT_EQ(config.GetShort("Big", 1), static_cast<int16_t>(70000));  // kept in 16 bits
  EXPECT_EQ(config.GetShort("T", 1), 7);
  EXPECT_EQ(config.GetShort("Word", 1), 0);
  EXPECT_EQ(config.GetShort("Missing", 255), 255);

  EXPECT_EQ(config.GetLong("L", 0), -123456789);
  // Unlike GetShort, which wraps, GetLong stops at the limit: 99999999999 becomes 2147483647.
  EXPECT_EQ(config.GetLong("Huge", 0), INT32_MAX);
  EXPECT_EQ(config.GetLong("Missing", -7), -7);

  EXPECT_DOUBLE_EQ(config.GetDouble("D", 0), 2500.0);
  EXPECT_DOUBLE_EQ(config.GetDouble("Missing", 1.5), 1.5);

  EXPECT_STREQ(config.GetString("Word", "x").StrGet(), "abc");
  EXPECT_STREQ(config.GetString("Missing", "kolu").StrGet(), "kolu");
  EXPECT_STREQ(config.GetString("Missing").StrGet(), "");
}

TEST_F(KoConfigFile, MissingOrUnreadableFileGivesStatusTwoAndDefaults) {
  KoConfig missing(dir_.file("absent.cfg").c_str(), dir_.path().c_str());
  EXPECT_EQ(missing.GetStatus(), kConfigNotFound);
  EXPECT_EQ(missing.GetEntryCount(), 0);
  EXPECT_EQ(missing.GetShort("MaxOpenFiles", 255), 255);
  // After a failed search the object still reports the name it was asked for.
  EXPECT_STREQ(missing.GetFileName().StrGet(), dir_.file("absent.cfg").c_str());

  // A folder of that name is found but cannot be read.
  std::filesystem::create_directory(dir_.file("folder.cfg"));
  KoConfig folder(dir_.file("folder.cfg").c_str(), "");
  EXPECT_EQ(folder.GetStatus(), kConfigNotFound);
  EXPECT_EQ(folder.GetEntryCount(), 0);
}

// A file that is not a regular file is no configuration: a FIFO without a writer would block
// the reader for ever, a device reads as anything. Both give "not found" at once.
TEST_F(KoConfigFile, FifoOrDeviceIsNotFoundWithoutBlocking) {
  const std::string fifo = dir_.file("fifo.cfg");
  ASSERT_EQ(kopf::makeFifo(fifo.c_str()), 0);
  for (const std::string& name : {fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(name);
    // The open is tried on a second thread because a blocked open could not be timed out on this
    // one. The future carries the status back and makes the ten-second wait possible.
    std::promise<int> status;
    std::future<int> done = status.get_future();
    std::thread reader([&] {
      KoConfig config(name.c_str(), "");
      status.set_value(config.GetStatus());
    });
    bool blocked = done.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    // A blocked reader is let go by a writer that opens and closes the FIFO.
    if (blocked) std::ofstream{fifo};
    // The thread uses name and status by reference, so it must be joined before they go out of
    // scope.
    reader.join();
    EXPECT_FALSE(blocked);
    EXPECT_EQ(done.get(), kConfigNotFound);
  }
}

// Without arguments the name and folder are relative, so the test has to move into the folder that
// holds the file.
TEST_F(KoConfigFile, DefaultsAreKoluCfgInTheCurrentFolder) {
  put("kolu.cfg", "A = here\n");
  ScopedCwd cwd(dir_.path());
  KoConfig config;
  EXPECT_EQ(config.GetStatus(), kConfigComplete);
  EXPECT_STREQ(config.GetFileName().StrGet(), "kolu.cfg");
  EXPECT_STREQ(config.GetFolder().StrGet(), ".");
  EXPECT_STREQ(config.GetString("A").StrGet(), "here");
}

// A slow start of the reader can only make this pass late, never fail.
TEST_F(KoConfigFile, LookupsWaitForTheApiLock) {
  // The file is read before the lock is taken, so only the lookup is put to the test.
  KoConfig config(put("lock.cfg", "A = 1\n").c_str(), "");
  std::atomic<int> value{0};
  KoCritSect::Enter(&koApiLock);
  std::thread reader([&] { value = config.GetShort("A", 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Both the start value and the default are 0, while the file holds 1. A lookup that ignored the
  // lock would most likely have stored 1 within the 50 ms.
  EXPECT_EQ(value.load(), 0);
  // The lock has to be released before the join; otherwise the reader would wait for the lock and
  // this thread for the reader.
  KoCritSect::Leave(&koApiLock);
  reader.join();
  EXPECT_EQ(value.load(), 1);
}

TEST(KoConfigSearch, CandidatesFromPlaces) {
  kolutest::TempDir dir;
  writeFile(dir.file("plain"), "");
  struct Case {
    std::string place;
    std::string candidate;
  };
  // An existing folder gets the name after exactly one slash. Any other place is cut at its last
  // separator, so absent/x gives absent/kolu.cfg. "C" has no separator and "\cfg" nothing before
  // it, so both leave an empty folder and give /kolu.cfg. An empty place gives the bare name.
  const Case cases[] = {
      {"", "kolu.cfg"},
      {dir.path(), dir.path() + "/kolu.cfg"},
      {dir.path() + "/", dir.path() + "/kolu.cfg"},
      {dir.path() + "\\", dir.path() + "/kolu.cfg"},  // no folder of that name: cut at the '\'
      {dir.file("plain"), dir.path() + "/kolu.cfg"},  // a file: the folder it lies in
      {dir.file("absent/x"), dir.path() + "/absent/kolu.cfg"},
      {"C", "/kolu.cfg"},
      {"\\cfg", "/kolu.cfg"},
  };
  for (const Case& c : cases) EXPECT_EQ(koConfigCandidate(c.place, "kolu.cfg"), c.candidate) << c.place;

  using List = std::vector<std::string>;
  // A colon separates even after a drive letter, which is how the places "C" and "\cfg" in the
  // table above come about.
  EXPECT_EQ(koConfigSplitList("C:\\cfg"), (List{"C", "\\cfg"}));
  // Empty pieces are kept, also the one after a trailing colon, whereas a null list has no places
  // at all.
  EXPECT_EQ(koConfigSplitList("a::b:"), (List{"a", "", "b", ""}));
  EXPECT_EQ(koConfigSplitList(nullptr), List{});
}

// Each copy of my.cfg names its own place in Where, so the value read shows which one won.
TEST_F(KoConfigFile, SearchOrderIsBareNameThenKopathThenFolder) {
  std::string inPath = dir_.file("inpath");
  std::string inFolder = dir_.file("infolder");
  std::string cwdDir = dir_.file("cwd");
  for (const std::string& d : {inPath, inFolder, cwdDir}) std::filesystem::create_directory(d);
  writeFile(inPath + "/my.cfg", "Where = kopath\n");
  writeFile(inFolder + "/my.cfg", "Where = folder\n");
  // This folder is still empty, so the bare name finds nothing until a file is written here
  // further down.
  ScopedCwd cwd(cwdDir);

  {
    KoConfig config("my.cfg", inFolder.c_str());
    EXPECT_STREQ(config.GetString("Where").StrGet(), "folder");
    EXPECT_EQ(std::string(config.GetFileName().StrGet()), inFolder + "/my.cfg");
  }
  {
    // The first place does not exist and is passed over. The slash at the end of the second is not
    // doubled in the file name reported below.
    ScopedEnv kopath("KOPATH", (dir_.file("none") + ":" + inPath + "/").c_str());
    KoConfig config("my.cfg", inFolder.c_str());
    EXPECT_STREQ(config.GetString("Where").StrGet(), "kopath");
    EXPECT_EQ(std::string(config.GetFileName().StrGet()), inPath + "/my.cfg");

    // KOPATH is still set, so this new file shows that the bare name is tried before it.
    writeFile(cwdDir + "/my.cfg", "Where = cwd\n");
    KoConfig bare("my.cfg", inFolder.c_str());
    EXPECT_STREQ(bare.GetString("Where").StrGet(), "cwd");
    EXPECT_STREQ(bare.GetFileName().StrGet(), "my.cfg");
  }
}

// Each block's variable ends with the block and returns to the unset state the fixture made, so
// the cases do not affect each other.
TEST_F(KoConfigFile, KoinifileReplacesTheFileName) {
  put("kolu.cfg", "Which = default\n");
  put("other.cfg", "Which = other\n");
  ScopedCwd cwd(dir_.path());
  {
    ScopedEnv ini("KOINIFILE", "other.cfg");
    EXPECT_STREQ(KoConfig().GetString("Which").StrGet(), "other");
  }
  {
    // Without KOCONFIG_21 a missing KOINIFILE file is not replaced by kolu.cfg.
    ScopedEnv ini("KOINIFILE", "missing.cfg");
    KoConfig config;
    EXPECT_EQ(config.GetStatus(), kConfigNotFound);
    EXPECT_STREQ(config.GetString("Which").StrGet(), "");
  }
  {
    ScopedEnv ini("KOINIFILE", "");  // empty counts as unset
    EXPECT_STREQ(KoConfig().GetString("Which").StrGet(), "default");
  }
}

// KOCONFIG_21 and KOWILDCARDS are read once per process, so each case runs in a fresh child
// process (the threadsafe death-test style re-executes the test binary). The child exits 0
// when every check held and prints the first one that did not.
#define CHILD_CHECK(condition)                                \
  do {                                                        \
    if (!(condition)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #condition); \
      childExit(1);                                           \
    }                                                         \
  } while (0)

// A child runs the test again from its start up to its own EXPECT_EXIT, so it has its own
// temporary folder and files. Variables it sets do not reach the parent.
class KoConfigProcess : public KoConfigFile {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // The child ends without unwinding, so it removes its own folder first.
  [[noreturn]] void childExit(int code) {
    // The overloads taking an error code do not throw, so a failed cleanup cannot change the exit
    // code that the parent checks. The child leaves the folder before removing it.
    std::error_code ignored;
    std::filesystem::current_path("/", ignored);
    std::filesystem::remove_all(dir_.path(), ignored);
    std::_Exit(code);
  }
};

// KOCONFIG_21 has two effects: a missing KOINIFILE file falls back to kolu.cfg, and PATH is
// searched last. The second child uses the same file and PATH without the variable, so only the
// switch explains the different result.
TEST_F(KoConfigProcess, Config21RetriesTheConfiguredNameAndSearchesPath) {
  put("kolu.cfg", "Which = default\n");
  std::string pathDir = dir_.file("bin");
  std::filesystem::create_directory(pathDir);
  writeFile(pathDir + "/only.cfg", "Which = path\n");
  EXPECT_EXIT(
      {
        setenv("KOCONFIG_21", "1", 1);
        setenv("KOINIFILE", "missing.cfg", 1);
        setenv("PATH", ("/nonexistent:" + pathDir).c_str(), 1);
        std::filesystem::current_path(dir_.path());
        KoConfig retried;
        CHILD_CHECK(retried.GetStatus() == kConfigComplete);
        CHILD_CHECK(std::string(retried.GetString("Which").StrGet()) == "default");
        unsetenv("KOINIFILE");
        KoConfig viaPath("only.cfg", "");
        CHILD_CHECK(std::string(viaPath.GetString("Which").StrGet()) == "path");
        CHILD_CHECK(std::string(viaPath.GetFileName().StrGet()) == pathDir + "/only.cfg");
        childExit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // Without it, PATH is not searched.
  EXPECT_EXIT(
      {
        unsetenv("KOCONFIG_21");
        setenv("PATH", pathDir.c_str(), 1);
        std::filesystem::current_path(dir_.path());
        CHILD_CHECK(KoConfig("only.cfg", "").GetStatus() == kConfigNotFound);
        childExit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// With KOWILDCARDS a stored key is a pattern searched for within the asked key. MaxFiles fits both
// ^Max and Files$ and gives 3, because ^Max stands earlier in the file; AllFiles fits only Files$
// and gives 5.
TEST_F(KoConfigProcess, WildcardKeysAreSearchedInTheAskedKey) {
  std::string path =
      put("wild.cfg", "^Open = 1\nOpen = 2\n^Max = 3\n(bad = 4\nFiles$ = 5\n(Client|Server)Name = 6\n");
  EXPECT_EXIT(
      {
        setenv("KOWILDCARDS", "1", 1);
        KoConfig config(path.c_str(), "");
        CHILD_CHECK(config.GetStatus() == kConfigBadKey);
        // ^Open does not match, Open does: the first match in file order decides.
        CHILD_CHECK(config.GetShort("MaxOpenFiles", 0) == 2);
        CHILD_CHECK(config.GetShort("OpenMax", 0) == 1);
        CHILD_CHECK(config.GetShort("MaxFiles", 0) == 3);
        CHILD_CHECK(config.GetShort("AllFiles", 0) == 5);
        CHILD_CHECK(config.GetShort("ServerName", 0) == 6);
        // A key that did not compile never matches, not even itself.
        CHILD_CHECK(config.GetShort("(bad", 0) == 0);
        // Read once per process: clearing the variable changes nothing.
        unsetenv("KOWILDCARDS");
        CHILD_CHECK(KoConfig(path.c_str(), "").GetShort("MaxOpenFiles", 0) == 2);
        childExit(0);
      },
      ::testing::ExitedWithCode(0), "");

  // Without the variable, keys are compared as plain text: MaxOpenFiles has no entry and gives the
  // default 0, and "(bad" finds its 4 although it is no valid pattern. Setting the variable after
  // the first read comes too late.
  EXPECT_EXIT(
      {
        unsetenv("KOWILDCARDS");
        KoConfig config(path.c_str(), "");
        CHILD_CHECK(config.GetShort("MaxOpenFiles", 0) == 0);
        CHILD_CHECK(config.GetShort("Open", 0) == 2);
        CHILD_CHECK(config.GetShort("(bad", 0) == 4);
        setenv("KOWILDCARDS", "1", 1);
        CHILD_CHECK(KoConfig(path.c_str(), "").GetShort("MaxOpenFiles", 0) == 0);
        childExit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
