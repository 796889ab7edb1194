// The database manager's base: object ids in blocks over the data file's reservation, the
// index-file names, deferred synchronisation and the login-user query; the bucket's
// description check.
#include "object/kodbmgr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/kobase.h"
#include "data/kodatafile.h"
#include "kocore/koroot.h"
#include "kotypes/koclassid.h"
#include "support/fakebucket.h"
#include "support/tmpdir.h"

namespace {

// Drives the id, sync, naming and login logic of KoDbManager through a small concrete manager, and
// checks a bucket's description lookup. NewObjId draws on the block that FetchIds reserves, and
// Deinit hands the unused rest back to the data file. Tests about what survives a reopen use the
// fixture's base, data file and manager, built in that order and torn down in reverse. The others
// build a manager with no data file, so that fetches succeed without moving the next id.
class TestBase : public KoBase {
 public:
  explicit TestBase(int dictionary = 0) : dictionary_(dictionary) {}
  // GetIndexFileName depends on this answer: nonzero puts an underscore before the file name.
  int IsDictionary() override { return dictionary_; }

 private:
  int dictionary_;
};

// A manager whose id reservation is the data file's; every other operation answers 0.
class FileManager : public KoDbManager {
 public:
  FileManager(KoBase* base, KoDataFile* file) : KoDbManager(base, 0), file_(file) {}
  int fetches = 0;
  int syncs = 0;
  bool failFetch = false;

  // Zero remaining ids makes the next NewObjId fetch a block. Without this call the count stays at
  // kNoIdBlock and ids are simply incremented with no fetch.
  int Init() override {
    remainingIds_ = 0;
    nextId_ = KoObjId();
    return 0;
  }
  // With no data file this reports success and leaves next alone, so numbering goes on from the
  // manager's current id. The counter goes up before the failure check, so failed tries are
  // counted too.
  int FetchIds(KoObjId& next, int16_t count) override {
    ++fetches;
    if (failFetch) return -311;
    return file_ ? file_->ReserveIds(next, count) : 0;
  }
  // The data file is touched only when ids are left over; a positive count therefore requires a
  // manager that has a file.
  int Deinit(KoObjId& next, int16_t remaining) override {
    return remaining > 0 ? file_->ReturnIds(next, remaining) : 0;
  }
  // The value 7 lets the DeferSync test tell a result passed on from Sync from the plain 0 of a
  // call that did not sync.
  int Sync() override {
    ++syncs;
    return 7;
  }
  // Sets the id directly, because the SetLoginUser override below stores nothing.
  void setLogin(int16_t id) { loginId_ = id; }

  int CreateBucket(KoMetaPersClass*, int16_t) override { return 0; }
  int OpenBucket(KoMetaPersClass*) override { return 0; }
  int LinkDict() override { return 0; }
  int Open(KoClassDict*, int16_t) override { return 0; }
  int Close() override { return 0; }
  int Forget(const KoRef&) override { return 0; }
  int Lock(const KoRef&, KoLockSpec*) override { return 0; }
  int Unlock(const KoRef&, KoLockSpec*) override { return 0; }
  int Watch(const KoRef&, KoWatchSpec*) override { return 0; }
  int UnsetWatch(const KoRef&, KoWatchSpec*) override { return 0; }
  int StoreBaseDir(MemFile*, int16_t) override { return 0; }
  int LoadBaseDir(MemFile*, int16_t) override { return 0; }
  int LockBaseDir(int16_t) override { return 0; }
  int AttachDictionary(KoClassDict*&) override { return 0; }
  int DetachDictionary() override { return 0; }
  int CreateDatabase(const KoString&, const KoString&, const KoString&) override { return 0; }
  int GetHeaderStrings(KoString&, KoString&, KoDateTime&) override { return 0; }
  int SetHeaderStrings(const KoString&, const KoString&, const KoDateTime&) override { return 0; }
  int GetObjectInfoAt(KoObjStateWatchList*, int32_t, int32_t) override { return 0; }
  int GetObjectInfo(const KoRef&, KoObjStateWatchList*) override { return 0; }
  int Login(const KoString&, const KoString&) override { return 0; }
  int SetLoginUser(const KoString&, int16_t) override { return 0; }
  int GetParent(KoString&, KoDate&) override { return 0; }
  int SetParent(const KoString&, const KoDate&) override { return 0; }
  int GetCreation(KoDateTime&) override { return 0; }
  int GetVersions(int16_t&, int16_t&, int16_t&) override { return 0; }
  int SetVersions(int16_t, int16_t, int16_t) override { return 0; }

 private:
  // Not owned. It may be null as long as Deinit is not called with ids remaining.
  KoDataFile* file_;
};

class DbManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { KoBase::KOLU() = new KoRoot(); }
  // The manager holds plain pointers to the file and the base, and the file one to the base, so
  // users go before what they use. The root goes last, and the global is nulled so that no
  // dangling pointer is left for the next test.
  void TearDown() override {
    manager_.reset();
    if (file_) file_->Close();
    file_.reset();
    base_.reset();
    delete KoBase::KOLU();
    KoBase::KOLU() = nullptr;
  }
  void openFile(bool create) {
    base_ = std::make_unique<TestBase>();
    ASSERT_EQ(base_->_OpenLocal(KoString(dir_.file("db").c_str()), 0), 0);
    file_ = std::make_unique<KoDataFile>(base_.get(), 0);
    ASSERT_EQ(create ? file_->Create() : file_->Open(), 0);
    manager_ = std::make_unique<FileManager>(base_.get(), file_.get());
  }
  // Deinit is not called here: a test that wants its unused ids returned must do so first,
  // otherwise the reopen acts like an abrupt end.
  void reopen() {
    manager_.reset();
    ASSERT_EQ(file_->Close(), 0);
    file_.reset();
    base_.reset();
    openFile(false);
  }

  kolutest::TempDir dir_;
  std::unique_ptr<TestBase> base_;
  std::unique_ptr<KoDataFile> file_;
  std::unique_ptr<FileManager> manager_;
};

TEST_F(DbManagerTest, IdsComeInConsecutiveBlocksOfAHundredFromTheDataFile) {
  openFile(true);
  ASSERT_EQ(manager_->Init(), 0);
  KoObjId id, first;
  manager_->NewObjId(first);
  // Zero is what a failed fetch yields, so a real first id must differ from it.
  ASSERT_NE(first.L, 0u);
  EXPECT_EQ(manager_->fetches, 1);
  EXPECT_EQ(manager_->remainingIds(), kIdBlockSize - 1);
  for (int i = 1; i < 250; ++i) {
    manager_->NewObjId(id);
    ASSERT_EQ(id.L, first.L + uint32_t(i));
    // Integer division gives the block: i = 99 is still fetch 1, i = 100 needs fetch 2, and i =
    // 249 falls in fetch 3.
    EXPECT_EQ(manager_->fetches, 1 + i / kIdBlockSize) << "id " << i;
  }
  // The data file has handed out exactly the three blocks.
  EXPECT_EQ(file_->NextId().L, first.L + 300);
  // Giving back the unused rest of the block lets the next open start right after the last id.
  KoObjId next = manager_->nextObjId();
  // 250 of 300 reserved ids are used, so 50 go back and the file's next id drops from first + 300
  // to first + 250.
  ASSERT_EQ(manager_->Deinit(next, manager_->remainingIds()), 0);
  reopen();
  ASSERT_EQ(manager_->Init(), 0);
  manager_->NewObjId(id);
  EXPECT_EQ(id.L, first.L + 250);
}

// Only 30 ids of the block are used, but the file's counter already stands past the whole block.
// The rest is lost, which leaves a gap but no duplicate; hence the test asks for a greater id, not
// the following one.
TEST_F(DbManagerTest, IdsAreNotHandedOutTwiceAfterAnEndWithoutGivingBack) {
  openFile(true);
  ASSERT_EQ(manager_->Init(), 0);
  KoObjId id;
  for (int i = 0; i < 30; ++i) manager_->NewObjId(id);
  reopen();  // no Deinit: as after a crash
  ASSERT_EQ(manager_->Init(), 0);
  KoObjId after;
  manager_->NewObjId(after);
  EXPECT_GT(after.L, id.L);
}

TEST_F(DbManagerTest, BeforeInitIdsAreTakenByIncrementStartingAtOne) {
  FileManager manager(nullptr, nullptr);
  KoObjId id;
  manager.NewObjId(id);
  EXPECT_EQ(id.L, 1u);
  manager.NewObjId(id);
  EXPECT_EQ(id.L, 2u);
  EXPECT_EQ(manager.fetches, 0);
  EXPECT_EQ(manager.remainingIds(), kNoIdBlock);
}

TEST_F(DbManagerTest, FailedFetchGivesTheZeroIdAndIsTriedAgain) {
  FileManager manager(nullptr, nullptr);
  ASSERT_EQ(manager.Init(), 0);
  manager.failFetch = true;
  // Starts nonzero so that the comparison below proves the failed call overwrote it.
  KoObjId id(5, 5, 5);
  manager.NewObjId(id);
  EXPECT_TRUE(id == KoObjId());
  EXPECT_EQ(manager.remainingIds(), 0);
  manager.failFetch = false;
  manager.NewObjId(id);
  // The failure left the remaining count at 0, so this call fetches again; one id of the new block
  // is used at once, leaving 99.
  EXPECT_EQ(manager.fetches, 2);
  EXPECT_EQ(manager.remainingIds(), kIdBlockSize - 1);
}

TEST_F(DbManagerTest, SetSurrogateMovesTheNextIdAndFetchesAFreshBlock) {
  FileManager manager(nullptr, nullptr);
  ASSERT_EQ(manager.Init(), 0);
  KoObjId id;
  manager.NewObjId(id);
  // The rest of the current block is dropped, since its ids belong to the old position. The fetch
  // here leaves next alone, so the id set is itself the first one handed out.
  ASSERT_EQ(manager.SetSurrogate(KoObjId(0, 0xFFFFFFFFu, 2)), 0);
  EXPECT_EQ(manager.remainingIds(), 0);
  manager.NewObjId(id);
  EXPECT_EQ(manager.fetches, 2);
  EXPECT_EQ(id.L, 0xFFFFFFFFu);
  manager.NewObjId(id);
  EXPECT_EQ(id.L, 0u);  // the low part carries into the high part
  EXPECT_EQ(id.H, 3u);
}

// Each step gives the flags and delta passed, the result expected, and the running total of Sync
// calls so far. In "transaction and query" the deltas 1 + 3 - 1 leave 3, so nothing runs; the
// following -3 ends the last hold and returns Sync's 7. A further release finds no hold and
// answers 0.
TEST_F(DbManagerTest, DeferSyncRunsSyncOnceWhenTheLastHoldEnds) {
  struct Step {
    uint16_t flags;
    int16_t delta;
    int result;
    int syncs;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"release without hold", {{1, -1, 0, 0}}},
      {"one transaction", {{1, 1, 0, 0}, {1, -1, 7, 1}, {1, -1, 0, 1}}},
      {"transaction and query",
       {{1, 1, 0, 0}, {7, 3, 0, 0}, {1, -1, 0, 0}, {7, -3, 7, 1}, {7, -3, 0, 1}}},
      {"release below zero", {{7, 3, 0, 0}, {7, -5, 7, 1}}},
      {"foreign flags do not release", {{1, 1, 0, 0}, {6, -1, 0, 0}, {1, -1, 7, 1}}},
  };
  for (const Case& c : cases) {
    FileManager manager(nullptr, nullptr);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(manager.DeferSync(s.flags, s.delta), s.result) << c.name << " step " << i;
      EXPECT_EQ(manager.syncs, s.syncs) << c.name << " step " << i;
    }
  }
}

// The class number is padded to five digits, enough for the largest 16-bit value, 65535. The
// second part of the class id, 3 here, does not show in the name.
TEST_F(DbManagerTest, IndexFileNamesFollowClassNumberAndDictionary) {
  struct Case {
    uint16_t number;
    int dictionary;
    const char* name;
  } cases[] = {{100, 0, "00100.idx"}, {7, 1, "_00007.idx"}, {65535, 0, "65535.idx"}};
  for (const Case& c : cases) {
    TestBase base(c.dictionary);
    FileManager manager(&base, nullptr);
    KoString name;
    manager.GetIndexFileName(KoClassId(c.number, 3), name);
    EXPECT_STREQ(name.StrGet(), c.name);
  }
}

// A trailing slash does not hide the last component, and a leading underscore still counts as the
// data file's name. "/objects" shrinks to the root rather than to nothing, while a bare "objects"
// has no parent to cut back to and stays.
TEST_F(DbManagerTest, OnlyALastComponentNamedAfterTheDataFileIsCut) {
  struct Case {
    const char* folder;
    const char* cut;
  } cases[] = {
      {"/dbs/objects", "/dbs"},          {"/dbs/_objects", "/dbs"},     {"/dbs/objects/", "/dbs"},
      {"/dbs/objectsA", "/dbs/objectsA"}, {"/dbs/myobjects", "/dbs/myobjects"},
      {"/objects/sales", "/objects/sales"}, {"/objects", "/"},         {"objects", "objects"},
      {"C:\\db\\objects", "C:\\db"},
  };
  for (const Case& c : cases) {
    KoString folder(c.folder);
    KoDbManager::CutDataBaseName(folder);
    EXPECT_STREQ(folder.StrGet(), c.cut) << c.folder;
  }
}

TEST_F(DbManagerTest, LoginUserIsMissingForIdZeroAndForAnyUser) {
  struct Case {
    int16_t id;
    int result;
  } cases[] = {{kAnyUser, kNotLoggedIn}, {0, kNotLoggedIn}, {5, 0}, {-1, 0}};
  for (const Case& c : cases) {
    FileManager manager(nullptr, nullptr);
    manager.setLogin(c.id);
    KoString name;
    // Neither case uses 99, so the check below shows that the id is written even when the answer
    // is kNotLoggedIn.
    int16_t id = 99;
    EXPECT_EQ(manager.GetLoginUser(name, id), c.result) << c.id;
    EXPECT_EQ(id, c.id);
  }
}

TEST_F(DbManagerTest, BucketAnswersItsDescriptionOnlyForItsOwnClass) {
  // Any distinct non-null address will do, as only the pointer's identity is compared.
  auto* description = reinterpret_cast<KoMetaPersClass*>(&manager_);  // never dereferenced
  kolutest::FakeBucket bucket(nullptr, description, 120);
  KoMetaPersClass* out = nullptr;
  EXPECT_EQ(bucket.GetDescription(121, out), kKoBucketWrongClass);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(bucket.GetDescription(120, out), 0);
  EXPECT_EQ(out, description);
  // A bucket made without a description answers the wrong-class code even for its own class
  // number.
  kolutest::FakeBucket empty(nullptr, 120);
  EXPECT_EQ(empty.GetDescription(120, out), kKoBucketWrongClass);
  EXPECT_EQ(bucket.IsBusy(), 0);
  bucket.SetBusy();
  EXPECT_EQ(bucket.IsBusy(), 1);
  bucket.ClearBusy();
  EXPECT_EQ(bucket.IsBusy(), 0);
}

}  // namespace
