/*
 * Checks the text KoError builds for a code, alone or behind a caller's prefix, and where that
 * text ends up. A table drives the exact wording, and code 0 has a test of its own. The next tests
 * follow the result into the caller's buffer, where it is cut to the given size, or into one
 * shared buffer when the pointer is null. The last test holds koApiLock while a second thread
 * calls KoError, to show that the call waits for the lock.
 */
#include "kocore/koerror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kocore/kocritsect.h"

namespace {

struct CodeCase {
  int code;
  // The bare text, without prefix or number. The rows 1, 5 and 999 expect "count", while 1000
  // already expects "unknown error", so the two rows pin the boundary between them.
  const char* text;
};

// Texts are compared byte for byte: trailing blanks and misspellings are part of them.
const CodeCase kTexts[] = {
    {2017, "the queried set contains unstored or deleted objects"},
    {2034, "disk is nearly full"},
    {2045, "the elements of query result are not locked"},
    {2201, "found objects with references to foreign databases which could not be resolved"},
    {2308, "login required"},
    {2401, "object or subobject was not copied, because it already exists at destination"},
    {-2000, "function is terminated by a user break"},
    {-2002, "a parameter has an illegal value"},
    {-2004, "database name does not match KoAssoc"},
    {-2005, "seek at beginning or end of set"},
    {-2008, "database is not opened"},
    {-2013, "you can not reassign an object"},
    {-2017, "object already deleted or not stored"},
    {-2018, "found unexpected ObjectId, will try again"},
    {-2025, "the internal KOLU buffer for an object is corrupted"},
    {-2030, "out of memory"},
    {-2033, "there is no access to database (run share.exe)"},
    {-2037, "the class of the object isn't derived from the class of the formal parameter"},
    {-2043, "a cycle was detected, unable to lock/watch deep"},
    {-2096, "with the recovery file on, the files of a database must lie inside its folder"},
    {-2048, "set is already locked for this client with identical mode and depth"},
    {-2060, "no default lock or watch has been set"},
    {-2062, "length of compound index exceeds maximum length "},
    {-2063, "InitKOLU() was not called"},
    {-2064, "a fault occured during backup"},
    {-2068, "database contains objects of older versions with significant changes and must be updated"},
    {-2071, "dictionary not found "},
    {-2072,
     "there is no (read) access to the dictionary another client has opened the dictionary exclusively"},
    {-2073, "the dictionary timestamp does not match the application timestamp."},
    {-2074,
     "the dictionary of the database to be opened has evolved. Some of the indexes does notexist (can't be "
     "opened). Update the database to the newest version of its dictionary"},
    {-2076, "the dictionary name and the server of the dictionary cannot be longer than 468 characters"},
    {-2077,
     "the dictionary timestamp does not match the database timestamp. The used dictionary has not created "
     "the database."},
    {-2081, "ERR_KO_LINK_DESC_DOUBLE"},
    {-2086, "ERR_KO_LINK_DESC_ALREADY_DELETED"},
    {-2090, "ERR_KO_BUCKET_NOT_FOUND"},
    {-2092, "ERR_KO_BUCKET_NO_CLASSDESC"},
    {-2093, "The pointer of the internal txn manager of KoBase is not set. Cause is unknown."},
    {-2099, "internal error; contact technical support"},
    {-2104, "query syntax-error"},
    {-2107, "the type of the queried member does not match with the type (other version)"},
    {-2202, "KoBase directory is locked by another user"},
    {-2211, "Destination database is opened by an application"},
    {-2216,
     "The database contains an existing status file. A previous KoBase::Copy() was not finished sucessfully. "
     "See kolu.sts for details."},
    {-2304, "KOLU User Authorization not enabled"},
    {-2310, "no permission"},
    {-2402, "Workspace has no parent pase"},
    {-2403, "Workspace and parent base don't match"},
    {-2415, "the object is not an object of a user defined class"},
    {-2501, "no active communication link"},
    {-2512, "failed to lookup host in hosts file"},
    {-2514, "could not create socket"},
    {-2601, "this communication service is not available"},
    {-2998, "internal error (illegal function call)"},
    {-2999, "not yet implemented"},
    // Codes without a text of their own.
    {1, "count"},
    {5, "count"},
    {999, "count"},
    {1000, "unknown error"},
    {-1, "unknown error"},
    {-2024, "unknown error"},
    {-2044, "unknown error"},
    {-3001, "unknown error"},
};

TEST(KoError, EveryCodeReadsItsTextExactly) {
  for (const CodeCase& c : kTexts) {
    // The three-argument call passes no size, so the buffer has the full kKoErrorTextSize. Both
    // calls below write into it, which is why each result is compared before the next call.
    char buffer[kKoErrorTextSize];
    EXPECT_STREQ(KoError(buffer, nullptr, c.code), c.text) << "code " << c.code;
    // With a prefix the number comes before the text, minus sign included: -2030 gives "Op : -2030
    // -> out of memory".
    std::string prefixed = "Op : " + std::to_string(c.code) + " -> " + c.text;
    EXPECT_EQ(KoError(buffer, "Op", c.code), prefixed) << "code " << c.code;
  }
}

TEST(KoError, CodeZeroIsOkOrTheDigit) {
  char buffer[kKoErrorTextSize];
  // Without a prefix, code 0 reads as its digit. With one, the number and the arrow are left out
  // and "ok" stands in their place.
  EXPECT_STREQ(KoError(buffer, nullptr, 0), "0");
  EXPECT_STREQ(KoError(buffer, "X", 0), "X : ok");
}

TEST(KoError, NullBufferUsesTheSharedResultUntilTheNextCall) {
  const char* first = KoError(nullptr, "Open", -2008);
  EXPECT_STREQ(first, "Open : -2008 -> database is not opened");
  const char* second = KoError(nullptr, nullptr, -2030);
  // Compares the pointers, not the texts: both calls answer the same storage, so first now reads
  // the second message. A caller that needs a text longer must copy it before the next call.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "out of memory");
}

TEST(KoError, ResultIsCutToTheBufferAndAlwaysTerminated) {
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(KoError(buffer, 10, "Open", -2008), buffer);
  // Size 10 leaves room for nine characters and the terminator: "Open : -2008 -> ..." stops after
  // "Open : -2", with the zero at index 9.
  EXPECT_STREQ(buffer, "Open : -2");
  // Index 10 is the first byte past the given size. It must keep its fill although the array
  // itself goes on to 16.
  EXPECT_EQ(buffer[10], 'x');

  std::memset(buffer, 'x', sizeof buffer);
  KoError(buffer, 3, "X", 0);
  EXPECT_STREQ(buffer, "X ");

  // Size 0 has no room even for a terminator, so nothing may be written.
  buffer[0] = 'x';
  KoError(buffer, 0, "X", 0);
  EXPECT_EQ(buffer[0], 'x');
}

TEST(KoError, LongPrefixIntoTheSharedBufferStaysInsideIt) {
  // The prefix must fill the shared buffer alone. The last check holds only while kKoErrorTextSize
  // - 1 is at most 1000; a larger buffer needs a longer prefix here.
  std::string prefix(1000, 'p');
  const char* text = KoError(nullptr, prefix.c_str(), -2074);
  EXPECT_EQ(std::strlen(text), kKoErrorTextSize - 1);
  EXPECT_EQ(std::string(text), prefix.substr(0, kKoErrorTextSize - 1));
}

}  // namespace

namespace {

// The shared result buffer is written under koApiLock: a call waits while another thread
// holds the lock. (A slow start of the caller can only make this pass late, never fail.)
TEST(KoError, WaitsForTheApiLock) {
  // Atomic because this thread reads it while the caller may be writing it.
  std::atomic<bool> done{false};
  // Taken before the thread starts, otherwise the call could finish before there is anything to
  // wait for.
  KoCritSect::Enter(&koApiLock);
  std::thread caller([&] {
    KoError(nullptr, nullptr, -2008);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // EXPECT rather than ASSERT: an early return here would leave the lock held and destroy a
  // joinable thread, which ends the process.
  EXPECT_FALSE(done.load());
  // Must come before the join. The caller is waiting for this lock, so joining first would hang
  // both threads.
  KoCritSect::Leave(&koApiLock);
  caller.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
