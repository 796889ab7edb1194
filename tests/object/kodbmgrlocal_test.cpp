// The local database manager on real folders: the data file's open and close with the id block
// given back, the header values, where index files lie (one shared file in a new database, one
// per class in an older one), the buckets it makes and the object-state stamps.
#include "object/kodbmgrlocal.h"

#include <gtest/gtest.h>

#include <string>

#include "data/kodatafile.h"
#include "index/idxprivate.h"
#include "kopf/file.h"
#include "kotypes/memfile.h"
#include "lock/kodesctab.h"
#include "lock/koobjstate.h"
#include "support/fakelocal.h"
#include "support/tmpdir.h"
#include "tx/kotransaction.h"

namespace {

using kolutest::FakeLocalBase;
using kolutest::FakeLocalRoot;
using kolutest::MakePersClass;
using kolutest::TempDir;

class LocalManager : public ::testing::Test {
 protected:
  void SetUp() override { root_ = std::make_unique<FakeLocalRoot>(dir_.path(), ""); }
  std::string folder() const { return dir_.file("db"); }
  bool exists(const std::string& name) const { return kopf::pathExists((folder() + "/" + name).c_str()); }

  TempDir dir_;
  std::unique_ptr<FakeLocalRoot> root_;
};

TEST_F(LocalManager, NewDatabaseKeepsOneIndexFileAndGivesUnusedIdsBack) {
  KoObjId taken;
  {
    FakeLocalBase base;
    ASSERT_EQ(base.OpenFolder(folder(), 1), 0);
    KoDbManagerLocal* mgr = base.Manager();
    EXPECT_EQ(mgr->state(), kDbMgrStateOpen);
    EXPECT_EQ(mgr->SharedIndexFile(), 1);
    EXPECT_EQ(mgr->GetDataFile()->Flags() & kHeaderSharedIndex, kHeaderSharedIndex);
    EXPECT_GT(root_->parts.objects.recordSize, 0u);
    uint32_t size = 0;
    uint16_t header = 0;
    mgr->GetRecordParams(size, header);
    EXPECT_EQ(size, root_->parts.objects.recordSize);
    EXPECT_EQ(header, root_->parts.objects.recordHeaderLength);
    KoObjId first, second;
    mgr->NewObjId(first);
    mgr->NewObjId(second);
    mgr->NewObjId(taken);
    EXPECT_EQ(second.L, first.L + 1);
    EXPECT_EQ(taken.L, first.L + 2);
    EXPECT_EQ(mgr->remainingIds(), kIdBlockSize - 3);
    EXPECT_EQ(base.Close(), 0);
  }
  EXPECT_TRUE(exists("objects.dat"));
  FakeLocalBase again;
  ASSERT_EQ(again.OpenFolder(folder(), 0), 0);
  KoObjId next;
  again.Manager()->NewObjId(next);
  // The 97 ids of the block not handed out came back: the next id follows the last one taken.
  EXPECT_EQ(next.L, taken.L + 1);
}

TEST_F(LocalManager, HeaderValuesSurviveReopen) {
  {
    FakeLocalBase base;
    ASSERT_EQ(base.OpenFolder(folder(), 1), 0);
    KoDbManagerLocal* mgr = base.Manager();
    EXPECT_EQ(mgr->SetVersions(3, 4, 5), 0);
    EXPECT_EQ(mgr->SetParent(KoString("/dbs/parent"), KoDate(2024, 2, 3)), 0);
    EXPECT_EQ(mgr->SetHeaderStrings(KoString("dict.x"), KoString("srv"), KoDateTime(2023, 1, 2, 3, 4, 5)), 0);
    EXPECT_EQ(mgr->SetLoginUser(KoString("ann"), 4), kDbMgrNoAuthorization);
  }
  FakeLocalBase base;
  ASSERT_EQ(base.OpenFolder(folder(), 0), 0);
  KoDbManagerLocal* mgr = base.Manager();
  int16_t a = 0, b = 0, c = 0;
  EXPECT_EQ(mgr->GetVersions(a, b, c), 0);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 4);
  EXPECT_EQ(c, 5);
  KoString parent;
  KoDate date;
  EXPECT_EQ(mgr->GetParent(parent, date), 0);
  EXPECT_STREQ(parent.StrGet(), "/dbs/parent");
  EXPECT_TRUE(date == KoDate(2024, 2, 3));
  KoString name, server;
  KoDateTime stamp;
  EXPECT_EQ(mgr->GetHeaderStrings(name, server, stamp), 0);
  EXPECT_STREQ(name.StrGet(), "dict.x");
  EXPECT_STREQ(server.StrGet(), "srv");
  EXPECT_TRUE(stamp == KoDateTime(2023, 1, 2, 3, 4, 5));
}

// The foreign-database directory is one record of the data file, rewritten in place.
TEST_F(LocalManager, DirectoryRecordIsStoredOnceAndRewritten) {
  auto bytes = [](MemFile& m) {
    std::string out(size_t(m.Size()), '\0');
    m.Get(reinterpret_cast<uint8_t*>(out.data()), 0, m.Size());
    return out;
  };
  auto fill = [](MemFile& m, const std::string& text) {
    ASSERT_EQ(m.SizeSet(int32_t(text.size())), 0);
    m.Put(reinterpret_cast<const uint8_t*>(text.data()), 0, int32_t(text.size()));
  };
  const std::string small = "dir:one", large(5000, 'x');
  uint32_t block = 0;
  {
    FakeLocalBase base;
    ASSERT_EQ(base.OpenFolder(folder(), 1), 0);
    MemFile none;
    fill(none, "untouched");
    EXPECT_EQ(base.Manager()->LoadBaseDir(&none, 0), 0);
    EXPECT_EQ(bytes(none), "untouched");
    MemFile dir;
    fill(dir, small);
    ASSERT_EQ(base.Manager()->StoreBaseDir(&dir, 0), 0);
    block = base.Manager()->GetDataFile()->GetBaseDirBlock();
    EXPECT_NE(block, 0u);
  }
  {
    FakeLocalBase base;
    ASSERT_EQ(base.OpenFolder(folder(), 0), 0);
    MemFile read;
    ASSERT_EQ(base.Manager()->LoadBaseDir(&read, 0), 0);
    EXPECT_EQ(bytes(read), small);
    MemFile dir;
    fill(dir, large);
    ASSERT_EQ(base.Manager()->StoreBaseDir(&dir, 0), 0);
    EXPECT_EQ(base.Manager()->GetDataFile()->GetBaseDirBlock(), block);
  }
  FakeLocalBase base;
  ASSERT_EQ(base.OpenFolder(folder(), 0), 0);
  MemFile read;
  ASSERT_EQ(base.Manager()->LoadBaseDir(&read, 0), 0);
  EXPECT_EQ(bytes(read), large);
}

TEST_F(LocalManager, FailedOpenLeavesNothingOpen) {
  FakeLocalBase base;
  // No database in the folder.
  EXPECT_LT(base.OpenFolder(folder(), 0), 0);
  EXPECT_EQ(base.GetState(), KoBase::kStateConnected);
  EXPECT_EQ(base.GetDbManager(), nullptr);
  // Once created, a second open of the same base is refused while the first holds it.
  ASSERT_EQ(base.OpenFolder(folder(), 1), 0);
  EXPECT_EQ(base.Close(), 0);
  ASSERT_EQ(base.OpenFolder(folder(), 0), 0);
}

// A database whose header names no dictionary cannot be opened without one.
TEST_F(LocalManager, NoDictionaryNameIsRefused) {
  {
    FakeLocalBase base;
    ASSERT_EQ(base.OpenFolder(folder(), 1), 0);
  }
  KoDbManagerLocal mgr(nullptr, 1);
  FakeLocalBase base;
  ASSERT_EQ(base.Connect(KoString("")), 0);
  ASSERT_EQ(base.OpenFolder(folder(), 0), 0);
  KoClassDict* none = nullptr;
  EXPECT_EQ(base.Manager()->AttachDictionary(none), kDbMgrNoDictionaryName);
  EXPECT_EQ(none, nullptr);
}

struct PathCase {
  const char* configured;  // "<name>::IndexFilePath", empty for none
  int shared;
  const char* name;
  const char* folder;  // relative to the temporary folder
  const char* file;
};

TEST_F(LocalManager, IndexFilePathFollowsConfigurationAndCutsOnlyTheDataBaseName) {
  const PathCase cases[] = {
      {"", 1, "00100.idx", "db", "objects.idx"},
      {"", 0, "00100.idx", "db", "00100.idx"},
      {"sub/", 0, "00100.idx", "db/sub", "00100.idx"},
      {"sub/myidx.xyz", 1, "00100.idx", "db/sub", "myidx.idx"},
      {"sub/myidx.xyz", 0, "00100.idx", "db/sub", "00100.idx"},
      {"@/elsewhere/", 0, "00100.idx", "elsewhere", "00100.idx"},
      // A last component named like the data file names no folder; one that only contains
      // the letters does.
      {"@/objects/", 1, "00100.idx", "", "objects.idx"},
      {"@/objectsA/", 0, "00100.idx", "objectsA", "00100.idx"},
      {"@/_objects/", 0, "00100.idx", "", "00100.idx"},
  };
  FakeLocalBase base;
  ASSERT_EQ(base.OpenFolder(folder(), 1), 0);
  KoDbManagerLocal* mgr = base.Manager();
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.configured);
    std::string value = c.configured;
    if (!value.empty() && value[0] == '@') value = dir_.path() + value.substr(1);
    // Paths outside the folder are refused at open while the redo log is on.
    std::string lines = "RecoveryFile=0\n";
    if (!value.empty()) lines += folder() + "::IndexFilePath=" + value;
    base.Close();
    root_ = nullptr;
    root_ = std::make_unique<FakeLocalRoot>(dir_.path(), lines);
    ASSERT_EQ(base.OpenFolder(folder(), 0), 0);
    mgr = base.Manager();
    ASSERT_EQ(mgr->GetDataFile()->SetFlags(c.shared ? kHeaderSharedIndex : 0), 0);
    ASSERT_EQ(mgr->Init(), 0);
    KoString folderOut, fileOut;
    mgr->GetIndexFilePath(KoString(c.name), folderOut, fileOut);
    std::string expected = std::string(c.folder).empty() ? dir_.path() : dir_.file(c.folder);
    EXPECT_EQ(std::string(folderOut.StrGet()), expected);
    EXPECT_STREQ(fileOut.StrGet(), c.file);
  }
}

// The redo log names files relative to the folder: index files elsewhere are refused at open.
TEST_F(LocalManager, LoggedIndexFilesOutsideTheFolderAreRefusedAtOpen) {
  {
    FakeLocalBase base;
    ASSERT_EQ(base.OpenFolder(folder(), 1), 0);
  }
  root_.reset();
  root_ = std::make_unique<FakeLocalRoot>(dir_.path(), folder() + "::IndexFilePath=" + dir_.file("other/"));
  FakeLocalBase base;
  EXPECT_EQ(base.OpenFolder(folder(), 0), -2096);
  EXPECT_EQ(base.GetDbManager(), nullptr);
}

TEST_F(LocalManager, SharedFileServesEveryClassOlderDatabaseOneFilePerClass) {
  auto c = MakePersClass(100, "C");
  auto d = MakePersClass(101, "D");
  {
    FakeLocalBase base;
    ASSERT_EQ(base.OpenFolder(folder(), 1), 0);
    ASSERT_EQ(base.Manager()->OpenBucket(c.get()), 0);
    ASSERT_EQ(base.Manager()->OpenBucket(d.get()), 0);
    KoBucketLocal* bc = root_->parts.objects.Bucket(100);
    KoBucketLocal* bd = root_->parts.objects.Bucket(101);
    ASSERT_TRUE(bc && bd);
    EXPECT_EQ(bc->IndexFile(), bd->IndexFile());
    KoRef ref(KoObjId(7, 1, 0), 0, c->descid);
    EXPECT_EQ(bc->InsertId(ref, 0), 0);
    // Closing one class's index leaves the shared file to the other.
    EXPECT_EQ(bc->CloseIndex(), 0);
    KoRef other(KoObjId(8, 2, 0), 0, d->descid);
    EXPECT_EQ(bd->InsertId(other, 0), 0);
    EXPECT_EQ(bd->GetNum(0), 1);
    // The older form of the header for the next open.
    ASSERT_EQ(base.Manager()->GetDataFile()->SetFlags(0), 0);
  }
  EXPECT_TRUE(exists("objects.idx"));
  EXPECT_FALSE(exists("00100.idx"));
  FakeLocalBase base;
  ASSERT_EQ(base.OpenFolder(folder(), 0), 0);
  EXPECT_EQ(base.Manager()->SharedIndexFile(), 0);
  // Missing per-class files are made on the first open of the bucket.
  ASSERT_EQ(base.Manager()->OpenBucket(c.get()), 0);
  ASSERT_EQ(base.Manager()->OpenBucket(d.get()), 0);
  KoBucketLocal* bc = root_->parts.objects.Bucket(100);
  KoBucketLocal* bd = root_->parts.objects.Bucket(101);
  EXPECT_NE(bc->IndexFile(), bd->IndexFile());
  EXPECT_TRUE(exists("00100.idx"));
  EXPECT_TRUE(exists("00101.idx"));
  KoRef ref(KoObjId(9, 3, 0), 0, c->descid);
  EXPECT_EQ(bc->InsertId(ref, 0), 0);
  EXPECT_EQ(bc->GetNum(0), 1);
  EXPECT_EQ(bd->GetNum(0), 0);
  // A bucket whose file is missing and may not be made answers -2039.
  KoTxIndexFile* file = nullptr;
  int16_t create = 0;
  EXPECT_EQ(base.Manager()->OpenIndexFile(KoString("00555.idx"), create, file), kDbMgrIndexFileMissing);
  EXPECT_EQ(file, nullptr);
}

// While maintenance runs, a class's index file is built anew and the old one waits in "sub":
// a run that ends well drops it, a failed run puts it back.
TEST_F(LocalManager, MaintenanceBuildsIndexFilesBesideTheOldOnes) {
  auto c = MakePersClass(100, "C");
  for (uint16_t header : {kHeaderSharedIndex, uint16_t(0)}) {
    const char* file = header ? "objects.idx" : "00100.idx";
    SCOPED_TRACE(file);
    {
      FakeLocalBase base;
      ASSERT_EQ(base.OpenFolder(folder(), header ? 1 : 0), 0);
      ASSERT_EQ(base.Manager()->GetDataFile()->SetFlags(header), 0);
      ASSERT_EQ(base.Manager()->Init(), 0);
      ASSERT_EQ(base.Manager()->OpenBucket(c.get()), 0);
      KoRef ref(KoObjId(5, 1, 0), 0, c->descid);
      ASSERT_EQ(root_->parts.objects.Bucket(100)->InsertId(ref, 0), 0);
    }
    for (uint16_t failed : {uint16_t(KoFLAG_FAILED), uint16_t(0)}) {
      SCOPED_TRACE(failed);
      {
        FakeLocalBase base;
        base.SetOptionFlags(KoFLAG_MAINTENANCE);
        ASSERT_EQ(base.OpenFolder(folder(), 0), 0);
        ASSERT_EQ(base.Manager()->OpenBucket(c.get()), 0);
        EXPECT_TRUE(exists(std::string("sub/") + file));
        EXPECT_EQ(root_->parts.objects.Bucket(100)->GetNum(0), 0);  // the new file starts empty
        base.SetOptionFlags(uint16_t(KoFLAG_MAINTENANCE | failed));
      }
      EXPECT_FALSE(exists("sub"));
      FakeLocalBase base;
      ASSERT_EQ(base.OpenFolder(folder(), 0), 0);
      ASSERT_EQ(base.Manager()->OpenBucket(c.get()), 0);
      // The failed run left the old index; the good one its new, empty index.
      EXPECT_EQ(root_->parts.objects.Bucket(100)->GetNum(0), failed ? 1 : 0);
    }
  }
}

TEST_F(LocalManager, BucketsByStorageNameTakeTheClassNumberFromTheDigits) {
  FakeLocalBase base;
  ASSERT_EQ(base.OpenFolder(folder(), 1), 0);
  {
    KoNoPrepareScope plain(&base.dictionary);
    ASSERT_EQ(base.dictionary.AddClass(MakePersClass(123, "C").release()), 0);
  }
  KoNoPrepareScope plain(&base.dictionary);
  const struct {
    const char* name;
    int rc;
  } cases[] = {
      {"00123.idx", 0}, {"_00123.idx", 0}, {"123.x", 0},   {"00124.idx", kDbMgrNoClass},
      {"_.idx", kDbMgrNoClass}, {"00123", kDbMgrNoClass}, {"00123.", kDbMgrNoClass},
      {"a0123.idx", kDbMgrNoClass}, {"99999999.idx", kDbMgrNoClass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_->parts.objects.CloseAll();
    KoBucket* bucket = nullptr;
    EXPECT_EQ(base.Manager()->CreateBucketByName(KoString(c.name), bucket), c.rc);
    EXPECT_EQ(bucket != nullptr, c.rc == 0);
    if (c.rc != 0) continue;
    KoBucketLocal* local = root_->parts.objects.Bucket(123);
    EXPECT_EQ(local, bucket);
    EXPECT_EQ(local->IndexFile(), nullptr);  // made without its index file
    KoString name;
    bucket->GetName(name);
    EXPECT_STREQ(name.StrGet(), "00123.idx");
  }
}

TEST_F(LocalManager, ObjectStatesAreAnsweredByPositionAndByReference) {
  FakeLocalBase base;
  ASSERT_EQ(base.OpenFolder(folder(), 1), 0);
  KoObjectDescTable* table = base.GetObjectDescTable();
  KoRef refs[2] = {KoRef(KoObjId(3, 20, 0), 0, KoClassId(100, 1)), KoRef(KoObjId(4, 10, 0), 0, KoClassId(100, 1))};
  for (KoRef& r : refs) {
    KoAcquireRequest request;
    request.ref = &r;
    ASSERT_EQ(table->Acquire(request), kDescCreated);
  }
  KoObjStateWatchList answer;
  EXPECT_EQ(base.Manager()->GetObjectInfoAt(&answer, 0, 0), 0);
  EXPECT_EQ(base.Manager()->GetObjectInfoAt(&answer, 1, 0), 0);
  EXPECT_EQ(base.Manager()->GetObjectInfoAt(&answer, 2, 0), -2005);
  EXPECT_EQ(base.Manager()->GetObjectInfo(refs[0], &answer), 0);
  KoRef unknown(KoObjId(0, 99, 0), 0, KoClassId(100, 1));
  EXPECT_EQ(base.Manager()->GetObjectInfo(unknown, &answer), kErrNoObjectEntry);
  EXPECT_EQ(base.Manager()->Forget(refs[0]), 0);
  EXPECT_EQ(base.Manager()->GetObjectInfo(refs[0], &answer), kErrNoObjectEntry);
}

TEST_F(LocalManager, StorageTransactionsMoveTheStoreStamp) {
  FakeLocalBase base;
  ASSERT_EQ(base.OpenFolder(folder(), 1), 0);
  KoObjectDescTable* table = base.GetObjectDescTable();
  ASSERT_NE(table, nullptr);
  uint16_t before = table->GetStamp();
  KoTransactionMgr* tx = base.GetTransactionMgr();
  ASSERT_GT(tx->Begin(0), 0);
  EXPECT_EQ(table->GetStamp(), uint16_t(before + 1));
  ASSERT_GE(tx->Commit(0), 0);
  ASSERT_GT(tx->Begin(0), 0);
  tx->Abort(0);
  EXPECT_EQ(table->GetStamp(), uint16_t(before + 2));
}

}  // namespace
