// The foreign-database directory: its stored record byte for byte, ids handed out once, moves of
// servers and bases, the lock it takes around changes, the server's arbiter, and records whose
// lengths lie (every length is checked before a byte is copied).
#include "api/kobasedir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kotypes/memfile.h"
#include "support/fakedict.h"
#include "support/fakemgr.h"
#include "support/objectbase.h"

namespace {

using kolutest::FakeMgrBase;
using kolutest::FakeMgrDbManager;

// Length of the zeroed header that the fake manager has the directory leave in front of its own
// bytes. Tests that seed a record by hand must put this many bytes first, and body() strips them
// again.
constexpr uint16_t kHeader = 4;

// A database manager that keeps the directory record and counts what is asked of it.
class DirectoryManager : public FakeMgrDbManager {
 public:
  DirectoryManager(KoBase* base, KoClassDict* dict, uint16_t pool) : FakeMgrDbManager(base, dict, pool) {
    recordHeaderLength_ = kHeader;
  }
  // Keeps the whole image, header included, and logs the mode. Store, load and lock all append to
  // the one lockModes list, so a test can read from it in which order the lock was taken and
  // released.
  int StoreBaseDir(MemFile* file, int16_t mode) override {
    ++stores;
    record.assign(file->Data(), file->Data() + file->Size());
    lockModes.push_back(static_cast<uint16_t>(mode));
    return 0;
  }
  int LoadBaseDir(MemFile* file, int16_t mode) override {
    ++loads;
    lockModes.push_back(static_cast<uint16_t>(mode));
    if (loadAnswer != 0) return loadAnswer;
    // The file gets its size before the bytes are put at offset 0. An empty record leaves a file
    // of size 0 and skips Put, since data() of an empty vector may be null.
    file->SizeSet(static_cast<int32_t>(record.size()));
    if (!record.empty()) file->Put(record.data(), 0, static_cast<int32_t>(record.size()));
    return 0;
  }
  int LockBaseDir(int16_t mode) override {
    lockModes.push_back(static_cast<uint16_t>(mode));
    return 0;
  }
  std::vector<uint8_t> record;
  std::vector<uint16_t> lockModes;
  int stores = 0;
  int loads = 0;
  int loadAnswer = 0;
};

// Handed to FakeMgrBase as a function pointer, so the base's manager is a DirectoryManager. The
// static_casts in mgr() and body() rely on that.
FakeMgrDbManager* makeDirectoryManager(KoBase* base, KoClassDict* dict, uint16_t pool) {
  return new DirectoryManager(base, dict, pool);
}

class BaseDirTest : public ::testing::Test {
 protected:
  DirectoryManager& mgr() { return *static_cast<DirectoryManager*>(base.manager); }
  // Needs a record of at least kHeader bytes, because the begin iterator is advanced without a
  // check. Call it only after a store or after seeding the record.
  std::vector<uint8_t> body() const {
    auto& m = *static_cast<DirectoryManager*>(base.manager);
    return std::vector<uint8_t>(m.record.begin() + kHeader, m.record.end());
  }

  SampleDict dict;
  // Declared after dict because it takes the address of dict.dict, and members are constructed in
  // declaration order.
  FakeMgrBase base{&dict.dict, 4, &makeDirectoryManager};
  KoBaseDirectory dir;
};

// Counter 2, two entries: (1, "S", "alpha") and (2, "", "b").
const std::vector<uint8_t> kTwoEntries = {
    0x02, 0x00, 0x02, 0x00,                                      // counter, n
    0x01, 0x00, 0x04, 0x00, 0x02, 0x00, 'S', 0x00,               // id 1, server "S"
    0x08, 0x00, 0x06, 0x00, 'a', 'l', 'p', 'h', 'a', 0x00,       // name "alpha"
    0x02, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00,                    // id 2, server ""
    0x04, 0x00, 0x02, 0x00, 'b', 0x00,                           // name "b"
};

TEST_F(BaseDirTest, StoredRecordHoldsTheHeaderThenTheEntriesByteForByte) {
  int16_t id = 0;
  ASSERT_EQ(0, dir.GetId("S", "alpha", id, &base));
  EXPECT_EQ(1, id);
  ASSERT_EQ(0, dir.GetId("", "b", id, &base));
  EXPECT_EQ(2, id);
  // That is 4 + 35 = 39 bytes. Each text is stored as a length, a text total and the text with its
  // zero: "alpha" has a total of 5 + 1 = 6 and a length of 2 + 6 = 8.
  ASSERT_EQ(kHeader + kTwoEntries.size(), mgr().record.size());
  EXPECT_EQ(std::vector<uint8_t>(kHeader, 0), std::vector<uint8_t>(mgr().record.begin(), mgr().record.begin() + kHeader));
  EXPECT_EQ(kTwoEntries, body());
  // Every change took the lock with a rereading load and released it with the store.
  EXPECT_EQ((std::vector<uint16_t>{KoBDL_TAKE, KoBDL_RELEASE, KoBDL_TAKE, KoBDL_RELEASE}), mgr().lockModes);
  EXPECT_FALSE(dir.Held());

  // A second directory knows only what the stored record holds, so the names below prove the round
  // trip and not the first directory's memory.
  KoBaseDirectory reread;
  ASSERT_EQ(0, reread.LoadFromBase(&base, KoBDL_RELEASE));
  KoString server;
  KoString name;
  ASSERT_EQ(0, reread.GetNames(1, server, name));
  EXPECT_STREQ("S", server.StrGet());
  EXPECT_STREQ("alpha", name.StrGet());
  EXPECT_EQ(KoBD_NO_ID, reread.GetNames(3, server, name));
  EXPECT_EQ(2, reread.Counter());
}

TEST_F(BaseDirTest, AKnownPairKeepsItsIdWithoutStoringAgain) {
  int16_t first = 0;
  int16_t second = 0;
  ASSERT_EQ(0, dir.GetId("", "x", first, &base));
  ASSERT_EQ(0, dir.GetId("", "x", second, &base));
  EXPECT_EQ(first, second);
  // The second call finds the pair and ends without a store, so a lookup of a known pair does not
  // rewrite the record.
  EXPECT_EQ(1, mgr().stores);
}

TEST_F(BaseDirTest, EntriesAnotherClientAddedAreSeenBeforeAnIdIsHandedOut) {
  // Another client's directory stored two entries behind this one's back.
  mgr().record.assign(kHeader, 0);
  mgr().record.insert(mgr().record.end(), kTwoEntries.begin(), kTwoEntries.end());
  int16_t id = 0;
  // dir has loaded nothing so far. Id 1 can only come from the seeded record, and the next new
  // pair gets 3 because that record's counter stands at 2.
  ASSERT_EQ(0, dir.GetId("S", "alpha", id, &base));
  EXPECT_EQ(1, id);
  ASSERT_EQ(0, dir.GetId("", "third", id, &base));
  EXPECT_EQ(3, id);
  EXPECT_EQ(3, dir.Counter());
}

TEST_F(BaseDirTest, ACounterAtItsTopRefusesANewPairAndKeepsTheRecord) {
  // Counter 0x7FFF, no entries: the next id would wrap to a negative number.
  const std::vector<uint8_t> top = {0xFF, 0x7F, 0x00, 0x00};
  mgr().record.assign(kHeader, 0);
  mgr().record.insert(mgr().record.end(), top.begin(), top.end());
  int16_t id = 0;
  // 0x7FFF is 32767, the largest int16_t. The refusal has to come before the store, and the lock
  // must still be given back although nothing was written.
  EXPECT_EQ(KoBD_FULL, dir.GetId("", "late", id, &base));
  EXPECT_EQ(0, mgr().stores);
  EXPECT_EQ(top, body());
  EXPECT_FALSE(dir.Held());
}

TEST_F(BaseDirTest, MovesRenameEntriesAndKeepTheirIds) {
  int16_t id = 0;
  ASSERT_EQ(0, dir.GetId("old", "a", id, &base));
  ASSERT_EQ(0, dir.GetId("old", "z", id, &base));
  // Both entries of "old" are renamed in one call. The ids stay as they were, so a number handed
  // out earlier still leads to the same base under its new server.
  ASSERT_EQ(0, dir.MoveServer("old", "new", &base));
  KoString server;
  KoString name;
  ASSERT_EQ(0, dir.GetNames(2, server, name));
  EXPECT_STREQ("new", server.StrGet());
  // A server no entry uses still stores and succeeds.
  const int stores = mgr().stores;
  EXPECT_EQ(0, dir.MoveServer("nobody", "else", &base));
  EXPECT_EQ(stores + 1, mgr().stores);

  ASSERT_EQ(0, dir.MoveBase("new", "z", "moved", "there", &base));
  ASSERT_EQ(0, dir.GetNames(2, server, name));
  EXPECT_STREQ("there", server.StrGet());
  EXPECT_STREQ("moved", name.StrGet());
  // The lookup goes by the new pair and finds the moved entry, so no third id is handed out.
  ASSERT_EQ(0, dir.GetId("there", "moved", id, &base));
  EXPECT_EQ(2, id);

  // Unlike a server move without a match, a base move without one is an error. It still ends with
  // the lock released.
  EXPECT_EQ(KoBD_NO_ENTRY, dir.MoveBase("new", "absent", "x", "y", &base));
  EXPECT_FALSE(dir.Held());
  EXPECT_EQ(KoBDL_RELEASE, mgr().lockModes.back());
}

TEST_F(BaseDirTest, ALockHeldByThisDirectoryRefusesAnotherChange) {
  // The lock stays held after this call returns, until UngetIdTable gives it back. Until then the
  // same directory refuses its own changes too.
  ASSERT_NE(nullptr, dir.GetIdTable(&base));
  EXPECT_TRUE(dir.Held());
  EXPECT_EQ(KoBD_LOCKED, dir.MoveServer("a", "b", &base));
  EXPECT_EQ(0, dir.UngetIdTable(KoBDA_RELOAD, &base));
  EXPECT_FALSE(dir.Held());
  EXPECT_EQ(0, dir.MoveServer("a", "b", &base));
}

TEST_F(BaseDirTest, ANameTooLongForTheWorkBufferTakesNoId) {
  std::string longName(KoBD_NAME_BUFFER, 'n');
  int16_t id = 0;
  EXPECT_EQ(KoBD_BAD_MODE, dir.GetId("", longName.c_str(), id, &base));
  EXPECT_EQ(0, dir.Count());
  EXPECT_EQ(0, dir.Counter());
  EXPECT_FALSE(dir.Held());
  // The longest name that fits is stored and read back.
  std::string fits(KoBD_NAME_BUFFER - 3, 'f');
  ASSERT_EQ(0, dir.GetId("", fits.c_str(), id, &base));
  KoBaseDirectory reread;
  ASSERT_EQ(0, reread.LoadFromBase(&base, KoBDL_RELEASE));
  EXPECT_EQ(1u, reread.Count());
}

TEST_F(BaseDirTest, EmptyOrMissingRecordIsAnEmptyDirectoryWithTheCounterKept) {
  int16_t id = 0;
  ASSERT_EQ(0, dir.GetId("", "x", id, &base));
  mgr().record.clear();
  ASSERT_EQ(0, dir.LoadFromBase(&base, KoBDL_RELEASE));
  EXPECT_EQ(0u, dir.Count());
  // The cleared record brings no counter, so the one in memory stays at 1. Starting again from 0
  // would hand out id 1 a second time.
  EXPECT_EQ(1, dir.Counter());
  KoBaseDirectory unopened;
  EXPECT_EQ(KoBD_NOT_OPEN, unopened.LoadFromBase(nullptr, KoBDL_RELEASE));
}

TEST_F(BaseDirTest, AnUnreadableRecordIsNeverOverwritten) {
  std::vector<uint8_t> junk(kHeader, 0);
  // After the header come counter 5 and a count of 9 entries, with a single byte left to hold
  // them.
  junk.insert(junk.end(), {0x05, 0x00, 0x09, 0x00, 0x01});
  mgr().record = junk;
  EXPECT_EQ(KoBD_DAMAGED, dir.LoadFromBase(&base, KoBDL_RELEASE));
  int16_t id = 0;
  // Each change reads the record first and stops at the damage, so the store that would replace
  // the bytes is never reached.
  EXPECT_EQ(KoBD_DAMAGED, dir.GetId("", "x", id, &base));
  EXPECT_EQ(KoBD_DAMAGED, dir.MoveServer("a", "b", &base));
  EXPECT_EQ(KoBD_DAMAGED, dir.MoveBase("a", "b", "c", "d", &base));
  EXPECT_EQ(0, mgr().stores);
  EXPECT_EQ(junk, mgr().record);
  // Every locking load that found the record unreadable gave the lock back.
  EXPECT_FALSE(dir.Held());
  EXPECT_EQ(KoBDL_RELEASE, mgr().lockModes.back());
}

TEST(BaseDirRecord, RecordsWhoseLengthsLieAreRefusedAndLeaveNothing) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The cases follow the layout of kTwoEntries with one thing wrong. In "server length past the
  // end" the length says 0x40 = 64 while 4 bytes remain; in "text total disagrees with the length"
  // a length of 4 calls for a total of 2, but 5 is stored.
  const Case cases[] = {
      {"header cut", {0x01, 0x00, 0x01}},
      {"more entries than bytes", {0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00,
                                   0x03, 0x00, 0x01, 0x00, 0x00}},
      {"id cut", {0x01, 0x00, 0x01, 0x00, 0x01}},
      {"server length past the end", {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x40, 0x00, 0x02, 0x00, 'S', 0x00}},
      {"name length beyond the work buffer", {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00,
                                              0x01, 0x02, 0xFF, 0x01}},
      {"zero length", {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"text total disagrees with the length", {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x04, 0x00, 0x05, 0x00, 'S',
                                                0x00, 0x03, 0x00, 0x01, 0x00, 0x00}},
      {"text without its zero", {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 'S', 0x03, 0x00,
                                 0x01, 0x00, 0x00}},
      {"duplicate id", {0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00,
                        0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x02, 0x00, 'x', 0x00}},
  };
  for (const Case& c : cases) {
    KoBaseDirectory dir;
    // A good record goes in first, so the count of 0 below shows that a failed decode also drops
    // the entries held before, not merely that it adds none.
    ASSERT_EQ(0, dir.Decode(kTwoEntries.data(), kTwoEntries.size()));
    // Each case gets a copy of exactly its bytes, so that a read past them is caught.
    std::vector<uint8_t> exact(c.bytes);
    int rc = dir.Decode(exact.data(), exact.size());
    EXPECT_EQ(KoBD_DAMAGED, rc) << c.what;
    EXPECT_EQ(0u, dir.Count()) << c.what;
  }
}

TEST_F(BaseDirTest, ACounterBelowAnIdInUseHandsOutTheNextFreeId) {
  // Counter 1, one entry: (5, "", "b").
  std::vector<uint8_t> record(kHeader, 0);
  record.insert(record.end(), {0x01, 0x00, 0x01, 0x00, 0x05, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x02,
                               0x00, 'b', 0x00});
  mgr().record = record;
  int16_t id = 0;
  ASSERT_EQ(0, dir.GetId("", "x", id, &base));
  // Counter + 1 would be 2, below the id 5 already in use. The new id is one above the highest, 5
  // + 1 = 6, and the old entry keeps its 5.
  EXPECT_EQ(6, id);
  ASSERT_EQ(0, dir.GetId("", "b", id, &base));
  EXPECT_EQ(5, id);
}

TEST(BaseDirRecord, EncodeAndDecodeAgree) {
  KoBaseDirectory dir;
  ASSERT_EQ(0, dir.Decode(kTwoEntries.data(), kTwoEntries.size()));
  std::vector<uint8_t> again;
  // Encode gives the directory's bytes alone; the manager's header is not part of them.
  ASSERT_EQ(0, dir.Encode(again));
  EXPECT_EQ(kTwoEntries, again);
}

TEST(BaseDirArbiter, OneClientHoldsTheLockAtATime) {
  // The clients are told apart by address only, so two local ints serve. All steps run on this one
  // directory and their order matters: b gets the lock at the end only because a released it just
  // before.
  KoBaseDirectory dir;
  int a = 0;
  int b = 0;
  struct Step {
    const void* client;
    uint16_t mode;
    int answer;
  };
  const Step steps[] = {
      {&a, KoBDL_RELEASE, 0},       // nobody holds it
      {&a, KoBDL_TAKE, 0},          {&a, KoBDL_TAKE, 0},  // again by the holder
      {&b, KoBDL_TAKE, KoBD_LOCKED}, {&b, KoBDL_RELEASE, KoBD_LOCKED},
      {&a, 0x0834, KoBD_BAD_MODE},  {&a, KoBDL_RELEASE, 0}, {&b, KoBDL_TAKE, 0},
  };
  for (const Step& s : steps) EXPECT_EQ(s.answer, dir.Lock(s.client, s.mode));
}

// On the real local files: the record survives a reopen, and the base reads it at its open.
TEST(BaseDirFolder, DirectoryIsReadAgainWhenTheDatabaseOpens) {
  kolutest::SampleDatabase db;
  ASSERT_EQ(0, db.Open(1));
  KoBaseDirectory* dir = db.Base().GetBaseDirectory();
  ASSERT_NE(nullptr, dir);
  int16_t id = 0;
  ASSERT_EQ(0, dir->GetId("", "/elsewhere/db", id, &db.Base()));
  EXPECT_EQ(1, id);
  // The directory pointer taken before the reopen is not used again; the names are asked of the
  // base that is open now.
  ASSERT_EQ(0, db.Reopen());
  KoString server;
  KoString name;
  ASSERT_EQ(0, db.Base().GetNames(1, server, name));
  EXPECT_STREQ("/elsewhere/db", name.StrGet());
  MemFile record;
  ASSERT_EQ(0, db.Base().GetDbManager()->LoadBaseDir(&record, static_cast<int16_t>(KoBDL_RELEASE)));
  // Asked of the real manager, since kHeader holds only for the fake one.
  const uint16_t header = db.Base().GetDbManager()->GetRecordHeaderLength();
  // Counter 1, one entry with id 1 and an empty server. "/elsewhere/db" has 13 characters, so its
  // total is 14 = 0x0E and its length 16 = 0x10.
  const std::vector<uint8_t> expected = {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00,
                                         0x10, 0x00, 0x0E, 0x00, '/', 'e', 'l', 's', 'e', 'w', 'h', 'e', 'r',
                                         'e', '/', 'd', 'b', 0x00};
  ASSERT_EQ(header + expected.size(), static_cast<size_t>(record.Size()));
  EXPECT_EQ(expected, std::vector<uint8_t>(record.Data() + header, record.Data() + record.Size()));
}

}  // namespace
