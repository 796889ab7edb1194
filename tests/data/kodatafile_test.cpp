// The data file: its path, the header record against literal bytes, id reservation and its
// crash rule, the refusals at open, older headers under conversion, and the participant that
// keeps ids and header strings across an abort.
#include "data/kodatafile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/kobase.h"
#include "kopf/fault.h"
#include "kopf/file.h"
#include "kotypes/koloadswitch.h"
#include "data/kodbheader.h"
#include "tx/kotxmgr.h"
#include "support/tmpdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHeaderOffset = 1024;  // block id 1 of a file of 32-byte granules
// The stored block begins with a 14-byte block header, so the record's own bytes start at 1024 +
// 14 = 1038. Offsets added to this constant in the tests below count from the record's first byte.
constexpr uint32_t kPayloadOffset = kHeaderOffset + 14;
// The bound follows the record's leading four-byte version, at file offset 1042.
constexpr uint32_t kBoundOffset = kPayloadOffset + 4;

// Lets a test choose the answer of IsDictionary(), on which the data file's name and the refusal
// of dictionary files depend.
class TestBase : public KoBase {
 public:
  explicit TestBase(int dictionary = 0) : dictionary_(dictionary) {}
  int IsDictionary() override { return dictionary_; }

 private:
  int dictionary_;
};

// Reads through a stream of its own, so tests see what has reached the file and not what the open
// data file holds in memory. A file that cannot be opened gives an empty result.
Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening for both input and output keeps the rest of the file; output alone would truncate it.
// The file must exist already. Tests call this while no data file is open on the path, so the next
// Open() reads the patched bytes.
void patchFile(const std::string& path, uint32_t offset, const Bytes& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(offset);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t storedBoundLow(const std::string& path) {
  Bytes b = fileBytes(path);
  // L lies four bytes into the bound, after B, which makes the file offset 1042 + 4 = 1046. The
  // file must be at least 1050 bytes long, as nothing here checks its size; a new one has 5120.
  return blk::load32(b.data() + kBoundOffset + 4, blk::kOrderLittle);
}

class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is global and has to be in place before a database object is opened, and it is
    // deleted only after the last one is gone.
    KoBase::KOLU() = new KoRoot();
    dbPath_ = dir_.file("sales");
  }
  void TearDown() override {
    // A test that armed the plan does not disarm it, so it is done here, before the objects are
    // torn down and before the next test runs.
    kopf::FaultPlan::disarm();
    // The data file was built on a raw pointer to the base, so it goes first, then the base, then
    // the root.
    file_.reset();
    base_.reset();
    delete KoBase::KOLU();
    KoBase::KOLU() = nullptr;
  }
  void openBase(unsigned short mode = 0, int dictionary = 0, const std::string& name = "") {
    // The old data file points at the base that the next line replaces, so it is dropped first.
    // Dropping it does not write the header; a test that wants a clean close calls Close()
    // beforehand.
    file_.reset();
    base_ = std::make_unique<TestBase>(dictionary);
    ASSERT_EQ(base_->_OpenLocal(KoString((name.empty() ? dbPath_ : name).c_str()), mode), 0);
  }
  // Leaves a new data file open in file_, with 1 as the next id and as the stored bound. A test
  // that needs another path sets dbPath_ before calling this.
  void create() {
    openBase();
    file_ = std::make_unique<KoDataFile>(base_.get(), 0);
    ASSERT_EQ(file_->Create(), 0);
  }
  void reopen(unsigned short mode = 0) {
    // A file that is still held gets a clean close, which lowers the stored bound to the next id.
    // A test that imitates a crash resets file_ first and so skips this. Close() on a file that is
    // closed already returns 0, so tests may also close it themselves before reopening.
    if (file_) {
      ASSERT_EQ(file_->Close(), 0);
    }
    openBase(mode);
    file_ = std::make_unique<KoDataFile>(base_.get(), 0);
    ASSERT_EQ(file_->Open(), 0);
  }
  // Holds for an ordinary database with kind 0 and no configured path; the tests of other names
  // spell out their own.
  std::string dataPath() const { return dbPath_ + "/objects.dat"; }
  KoLocalTransactionMgr* tx() { return localTransactionMgr(*base_); }

  // Members are destroyed in reverse order, so the folder outlives the base and the data file that
  // work in it.
  kolutest::TempDir dir_;
  std::string dbPath_;
  std::unique_ptr<TestBase> base_;
  std::unique_ptr<KoDataFile> file_;
};

TEST_F(DataFileTest, PathFollowsKindAndDatabaseName) {
  struct Case {
    std::string name;
    int dictionary;
    int kind;
    std::string path;
  };
  std::string d = dir_.path();
  const Case cases[] = {
      {d + "/db/sales", 0, 0, d + "/db/sales/objects.dat"},
      {d + "/db/sales", 1, 0, d + "/db/sales/_objects.dat"},
      {d + "/db/sales", 0, 2, d + "/db/sales/objects.reo"},
      {d + "/db/sales/", 0, 0, d + "/db/sales/objects.dat"},
      {d + "/db/sales/objects", 0, 0, d + "/db/sales/objects.dat"},    // the name is the data file
      {d + "/db/sales/_objects", 1, 0, d + "/db/sales/_objects.dat"},
      {d + "/db/sales/_objects", 0, 0, d + "/db/sales/_objects.dat_"},  // a dictionary's, refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openBase(0, c.dictionary, c.name);
    // The constructor alone settles the path. Nothing is opened or created, so the folders in the
    // table need not exist.
    KoDataFile file(base_.get(), c.kind);
    EXPECT_STREQ(file.Path().StrGet(), c.path.c_str());
  }
}

// The name alone decides this refusal, since no such file was ever made. Before the open the path
// carries an extra underscore, as the last case above shows; after it, Path() gives the plain name
// of the dictionary's file.
TEST_F(DataFileTest, DictionaryDataFileOpenedAsOrdinaryDatabaseIsRefused) {
  std::string name = dir_.file("_objects");
  openBase(0, 0, name);
  KoDataFile file(base_.get(), 0);
  EXPECT_EQ(file.Open(), kDfDictionaryFile);
  EXPECT_STREQ(file.Path().StrGet(), (name + ".dat").c_str());
  EXPECT_EQ(file.File(), nullptr);
}

// Compares the file byte by byte, so a change in field order, width or byte order fails here even
// if reading and writing still agree with each other.
TEST_F(DataFileTest, CreateWritesTheHeaderAsFirstBlock) {
  dbPath_ = dir_.file("new/deeper/sales");  // missing folders are created
  create();
  EXPECT_EQ(file_->HeaderBlock(), 1u);
  uint32_t granule = 0, headerSize = 0;
  file_->GetBlockInfo(granule, headerSize);
  EXPECT_EQ(granule, 32u);
  EXPECT_EQ(headerSize, 14u);
  Bytes b = fileBytes(dataPath());
  ASSERT_EQ(b.size(), 5120u);  // initial size 10 * 512
  const Bytes blockHeader = {0x01, 0, 0, 0, 0, 0, 0, 0, 0xF2, 0x01, 0, 0, 0, 0x04};
  EXPECT_EQ(Bytes(b.begin() + kHeaderOffset, b.begin() + kPayloadOffset), blockHeader);
  const Bytes record = {
      0x09, 0, 0, 0,                          // version 9
      0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0,        // bound: B 0, L 1, H 0 (the first id)
      0x09, 0, 0, 0,                          // version again
      0x2C, 0x01, 0, 0,                       // release 300
      0xCC, 0x07, 0x06, 0x04,                 // build date 1996-06-04
      0, 0, 0, 0,                             // no directory block
      0x01, 0, 0,                             // dictionary name ""
      0x01, 0, 0,                             // dictionary server ""
      0x01, 0,                                // flags: created
      0, 0, 0, 0, 0, 0,                       // version numbers 1 to 3
      0, 0, 0, 0, 0, 0, 0,                    // creation date-time
      0, 0, 0, 0, 0, 0, 0,                    // dictionary date-time
      0, 0, 0, 0, 0, 0, 0,                    // parent date-time
      0x01, 0, 0,                             // parent name ""
  };
  // With empty strings the fields take 68 bytes. The next check wants zeros from there up to the
  // fixed record size, so nothing undefined reaches the disk.
  EXPECT_EQ(Bytes(b.begin() + kPayloadOffset, b.begin() + kPayloadOffset + record.size()), record);
  EXPECT_EQ(Bytes(b.begin() + kPayloadOffset + record.size(), b.begin() + kPayloadOffset + KoDbHeader::kSize),
            Bytes(KoDbHeader::kSize - record.size(), 0));
  uint32_t version = 0, release = 0;
  KoDate date;
  file_->GetVersionInfo(version, release, date);
  EXPECT_EQ(version, 9u);
  EXPECT_EQ(release, 300u);
  EXPECT_TRUE(date == KoDate(1996, 6, 4));
}

// A plain file stands where a parent folder would have to be made. Create() has to report that and
// leave no block file open.
TEST_F(DataFileTest, FolderThatCannotBeMadeRefusesCreate) {
  std::string blocker = dir_.file("plain");
  { std::ofstream(blocker) << "not a folder"; }
  dbPath_ = blocker + "/sales";
  openBase();
  KoDataFile file(base_.get(), 0);
  EXPECT_EQ(file.Create(), kDfFolderNotCreated);
  EXPECT_EQ(file.File(), nullptr);
}

TEST_F(DataFileTest, HeaderFieldsSurviveReopenAsWritten) {
  create();
  ASSERT_EQ(file_->SetHeaderStrings("dict", "srv"), 0);
  ASSERT_EQ(file_->SetBaseDirBlock(77), 0);
  // These three fields are set directly, which writes nothing; only the WriteHeader() call below
  // brings them to disk. SetHeaderStrings() and SetBaseDirBlock() above return a result of their
  // own.
  file_->creation = KoDateTime(2026, 12, 27, 15, 30, 5);
  file_->parentName = "parent";
  file_->versionNumbers[1] = 0x1234;
  // The argument is the bound to store. Passing the next id stores no ids held in reserve.
  ASSERT_EQ(file_->WriteHeader(file_->NextId()), 0);
  // Read before reopen(), whose Close() may write the header again, so these bytes come from the
  // calls above.
  Bytes b = fileBytes(dataPath());
  const Bytes tail = {
      0x4D, 0, 0, 0,                          // directory block 77
      0x05, 0, 'd', 'i', 'c', 't', 0,         // dictionary name
      0x04, 0, 's', 'r', 'v', 0,              // dictionary server
      0x01, 0,                                // flags
      0, 0, 0x34, 0x12, 0, 0,                 // version numbers
      0xEA, 0x07, 12, 27, 15, 30, 5,          // creation 2026-12-27 15:30:05
  };
  // The tail starts 26 bytes into the record, after version (4), bound (10), version copy (4),
  // release (4) and build date (4). String lengths count the terminating zero, so "dict" is stored
  // with length 5.
  EXPECT_EQ(Bytes(b.begin() + kPayloadOffset + 26, b.begin() + kPayloadOffset + 26 + tail.size()), tail);
  reopen();
  KoString name, server;
  file_->GetHeaderStrings(name, server);
  EXPECT_STREQ(name.StrGet(), "dict");
  EXPECT_STREQ(server.StrGet(), "srv");
  EXPECT_EQ(file_->GetBaseDirBlock(), 77u);
  EXPECT_TRUE(file_->creation == KoDateTime(2026, 12, 27, 15, 30, 5));
  EXPECT_STREQ(file_->parentName.StrGet(), "parent");
  EXPECT_EQ(file_->versionNumbers[1], 0x1234);
}

// The stored bound is the first id that a later open may hand out. When the reserve is too small,
// it is raised to the next id plus 100, or plus the count if that is larger. Here the first five
// ids move it from 1 to 101, leaving 95 in reserve.
TEST_F(DataFileTest, ReservationWritesABoundAheadAndThenNothingUntilItIsUsed) {
  create();
  KoObjId first;
  ASSERT_EQ(file_->ReserveIds(first, 5), 0);
  EXPECT_EQ(first.L, 1u);
  EXPECT_EQ(storedBoundLow(dataPath()), 101u);
  // Armed only to count writes: this default plan lets the calls below succeed, and the count
  // leaves out the writes made before it.
  kopf::FaultPlan::arm(kopf::FaultPlan{});
  // Nineteen more ranges of five use up ids 6 to 100 exactly. The last one starts at 1 + 5 * 19 =
  // 96, so the bound of 101 still covers it and the header is not written.
  for (uint32_t i = 1; i < 20; ++i) {
    ASSERT_EQ(file_->ReserveIds(first, 5), 0);
    EXPECT_EQ(first.L, 1 + 5 * i);
  }
  EXPECT_EQ(kopf::FaultPlan::writesSeen(), 0);
  EXPECT_EQ(file_->Reserve(), 0);
  // With the reserve at 0 the bound must rise before ids go out: 101 + 100 = 201, of which 101 to
  // 105 are handed out.
  ASSERT_EQ(file_->ReserveIds(first, 5), 0);
  EXPECT_EQ(first.L, 101u);
  EXPECT_GT(kopf::FaultPlan::writesSeen(), 0);
  EXPECT_EQ(storedBoundLow(dataPath()), 201u);
  // A reservation larger than 100 reserves exactly what it asks for.
  ASSERT_EQ(file_->ReserveIds(first, 300), 0);
  // The 95 ids left do not cover 300, so the range 106 to 405 needs a new bound of 106 + 300 =
  // 406, which leaves no reserve.
  EXPECT_EQ(first.L, 106u);
  EXPECT_EQ(storedBoundLow(dataPath()), 406u);
  // A count of zero or less is refused with an error instead of giving an empty range.
  EXPECT_EQ(file_->ReserveIds(first, 0), kDfBadCount);
  EXPECT_EQ(file_->ReserveIds(first, -3), kDfBadCount);
}

// Ids 1 to 7 go out under a stored bound of 101. Without a clean close the next open cannot know
// how many were used, so it starts at 101 and ids 8 to 100 are given up. Gaps are accepted,
// repeats are not.
TEST_F(DataFileTest, IdsComeOnlyFromAboveTheStoredBoundAfterACrash) {
  create();
  KoObjId first;
  ASSERT_EQ(file_->ReserveIds(first, 7), 0);
  file_.reset();  // as a crash: the destructor does not write the header
  reopen();
  EXPECT_EQ(file_->NextId().L, 101u);
  ASSERT_EQ(file_->ReserveIds(first, 1), 0);
  EXPECT_EQ(first.L, 101u);
  // A clean close gives the reserve back.
  ASSERT_EQ(file_->Close(), 0);
  // Handing out id 101 had raised the bound to 201. Close() writes the next id instead, so the 99
  // unused ids are not lost.
  EXPECT_EQ(storedBoundLow(dataPath()), 102u);
  reopen();
  ASSERT_EQ(file_->ReserveIds(first, 1), 0);
  EXPECT_EQ(first.L, 102u);
}

// Ids can go back only if the returned range ends right at the next id. Ranges a (1 to 5) and b (6
// to 10) leave 11 as next: a ends at 6 and is ignored, b ends at 11 and moves the next id back to
// 6. Both calls return 0, so the result does not tell whether anything changed.
TEST_F(DataFileTest, ReturnedIdsComeBackOnlyWhenTheyWereTheLastHandedOut) {
  create();
  KoObjId a, b;
  ASSERT_EQ(file_->ReserveIds(a, 5), 0);
  ASSERT_EQ(file_->ReserveIds(b, 5), 0);
  EXPECT_EQ(file_->ReturnIds(a, 5), 0);  // not the last range: nothing changes
  EXPECT_EQ(file_->NextId().L, 11u);
  EXPECT_EQ(file_->ReturnIds(b, 5), 0);
  EXPECT_EQ(file_->NextId().L, 6u);
  // Returning ids does not lower the stored bound: 101 - 6 = 95 are now in reserve.
  EXPECT_EQ(file_->Reserve(), 95);
  // Setting the next id writes it at once as the bound, without adding a reserve.
  ASSERT_EQ(file_->SetNextId(KoObjId(0, 500, 0)), 0);
  EXPECT_EQ(storedBoundLow(dataPath()), 500u);
  EXPECT_EQ(file_->Reserve(), 0);
}

// Empty strings leave a record of 68 bytes, so 470 and 6 characters need 544 and are refused,
// while 400 and 6 need 474 and fit. A refused pair must not stay in memory, because later header
// writes would try to store it again.
TEST_F(DataFileTest, HeaderStringsTooLongForTheRecordAreRefusedAndForgotten) {
  create();
  std::string longName(470, 'n');
  EXPECT_EQ(file_->SetHeaderStrings(longName.c_str(), "server"), kDbHeaderTooLong);
  KoString name, server;
  file_->GetHeaderStrings(name, server);
  EXPECT_STREQ(name.StrGet(), "");
  KoObjId first;
  EXPECT_EQ(file_->ReserveIds(first, 5), 0);  // later header writes still work
  std::string fits(400, 'f');
  EXPECT_EQ(file_->SetHeaderStrings(fits.c_str(), "server"), 0);
}

// The presence of kolu.sts in the database folder blocks the open. The refusal leaves the object
// usable: once the file is removed, the same object opens.
TEST_F(DataFileTest, StatusFileOfAnUnfinishedCopyRefusesTheOpen) {
  create();
  ASSERT_EQ(file_->Close(), 0);
  std::string status = dbPath_ + "/kolu.sts";
  { std::ofstream(status) << "copy"; }
  openBase();
  file_ = std::make_unique<KoDataFile>(base_.get(), 0);
  EXPECT_EQ(file_->Open(), kDfCopyUnfinished);
  EXPECT_EQ(file_->File(), nullptr);
  ASSERT_EQ(kopf::removeFile(status.c_str()), 0);
  EXPECT_EQ(file_->Open(), 0);
  EXPECT_NE(file_->File(), nullptr);
  EXPECT_EQ(file_->Open(), 0);  // open already
}

// Offset 14 of the record holds the second copy of the version. When it disagrees with the first,
// Open() gives the same refusal as for an older header outside a conversion.
TEST_F(DataFileTest, HeaderWhoseVersionCopyDiffersIsOlder) {
  create();
  ASSERT_EQ(file_->Close(), 0);
  file_.reset();
  patchFile(dataPath(), kPayloadOffset + 14, {0x08, 0, 0, 0});
  openBase();
  file_ = std::make_unique<KoDataFile>(base_.get(), 0);
  EXPECT_EQ(file_->Open(), kDbHeaderBad);
  EXPECT_EQ(file_->File(), nullptr);  // not left open over a header it could not read
  patchFile(dataPath(), kPayloadOffset + 14, {0x09, 0, 0, 0});
  // Restoring the copy is enough to open again with the same object, which shows that the refused
  // open did not change the file.
  EXPECT_EQ(file_->Open(), 0);
}

// Offset 30 holds the length of the dictionary name. The first patch sets it to 0x01F0 = 496, and
// with the text starting at offset 32 the name would end at 528, past the record. The second sets
// length 1, where the one counted byte must be the terminator but is 'x'.
TEST_F(DataFileTest, MalformedHeaderRecordsAreRefused) {
  create();
  ASSERT_EQ(file_->Close(), 0);
  file_.reset();
  // The dictionary name claims more bytes than the record holds.
  patchFile(dataPath(), kPayloadOffset + 30, {0xF0, 0x01});
  openBase();
  file_ = std::make_unique<KoDataFile>(base_.get(), 0);
  EXPECT_EQ(file_->Open(), kDbHeaderBad);
  // A dictionary name without its terminating zero inside its length.
  patchFile(dataPath(), kPayloadOffset + 30, {0x01, 0x00, 'x'});
  EXPECT_EQ(file_->Open(), kDbHeaderBad);
}

// A version 8 record keeps its creation date-time after the flags and has no dictionary or
// parent fields; it is read as current and written back in its own layout.
TEST_F(DataFileTest, VersionEightHeaderIsReadAndWrittenInItsLayout) {
  // A current file is made first so that the rest of the block file is in order; only the header
  // record is then replaced.
  create();
  ASSERT_EQ(file_->Close(), 0);
  file_.reset();
  const Bytes eight = {
      0x08, 0, 0, 0,                          // version 8
      0, 0, 0, 0, 0x2A, 0, 0, 0, 0, 0,        // bound: L 42
      0x08, 0, 0, 0,                          // version again
      0x2C, 0x01, 0, 0,                       // release 300
      0xCC, 0x07, 0x06, 0x04,                 // build date 1996-06-04
      0x05, 0, 0, 0,                          // directory block 5
      0x02, 0, 'd', 0,                        // dictionary name "d"
      0x01, 0, 0,                             // dictionary server ""
      0x01, 0,                                // flags
      0xCB, 0x07, 3, 9, 10, 11, 12,           // creation 1995-03-09 10:11:12
      0x01, 0, 0x02, 0, 0x03, 0,              // version numbers 1 to 3
  };
  Bytes record(eight);
  // Padding to the full size makes the write below cover the whole version 9 record, so none of
  // its bytes remain behind the shorter fields.
  record.resize(KoDbHeader::kSize, 0);
  BlkFile* raw = nullptr;
  ASSERT_EQ(blkopen(&raw, dataPath().c_str(), blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest, 0,
                    nullptr),
            0);
  // Block 1 is the header block. It is written through the block layer while no data file is open,
  // so the block's own header is kept up as well.
  ASSERT_EQ(blkput(raw, 1, record.data(), static_cast<uint32_t>(record.size())), 0);
  ASSERT_EQ(blkclose(&raw), 0);

  openBase();
  file_ = std::make_unique<KoDataFile>(base_.get(), 0);
  ASSERT_EQ(file_->Open(), 0);
  uint32_t version = 0, release = 0;
  KoDate date;
  file_->GetVersionInfo(version, release, date);
  EXPECT_EQ(version, 8u);
  EXPECT_EQ(file_->NextId().L, 42u);
  EXPECT_EQ(file_->GetBaseDirBlock(), 5u);
  KoString name, server;
  file_->GetHeaderStrings(name, server);
  EXPECT_STREQ(name.StrGet(), "d");
  EXPECT_TRUE(file_->creation == KoDateTime(1995, 3, 9, 10, 11, 12));
  EXPECT_EQ(file_->versionNumbers[2], 3);

  KoObjId first;
  ASSERT_EQ(file_->ReserveIds(first, 1), 0);
  Bytes expected(eight);
  // Byte 8 is the low byte of L, after version (4) and B (4): 42 + 100 = 142 = 0x8E. All other
  // bytes must stay the same, so both version copies still say 8 and nothing is moved to the newer
  // layout.
  expected[8] = 0x8E;  // the bound raised by 100
  expected.resize(KoDbHeader::kSize, 0);
  Bytes b = fileBytes(dataPath());
  EXPECT_EQ(Bytes(b.begin() + kPayloadOffset, b.begin() + kPayloadOffset + KoDbHeader::kSize), expected);
}

// An older header (version 4: ids in the older form, references without a database number)
// opens only while converting, and only for reading: closing leaves it as it is.
TEST_F(DataFileTest, OlderHeaderIsReadOnlyWhileConverting) {
  create();
  ASSERT_EQ(file_->Close(), 0);
  file_.reset();
  BlkFile* raw = nullptr;
  ASSERT_EQ(blkopen(&raw, dataPath().c_str(), blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest, 0,
                    nullptr),
            0);
  const Bytes old = {
      0x2A, 0, 0, 0,    // L 42
      0, 0, 0, 0,       // H
      0, 0, 0, 0,       // B
      0x04, 0, 0, 0,    // version 4
      0xC8, 0, 0, 0,    // release 200
      0xCB, 0x07, 1, 2  // 1995-01-02
  };
  ASSERT_EQ(blkput(raw, 1, old.data(), static_cast<uint32_t>(old.size())), 0);
  ASSERT_EQ(blkclose(&raw), 0);

  openBase();
  file_ = std::make_unique<KoDataFile>(base_.get(), 0);
  // Outside a conversion an older header is refused like a damaged one.
  EXPECT_EQ(file_->Open(), kDbHeaderBad);

  // The counter is shared beyond this object, so it is compared with its value at the start.
  // Open() raises it by one for an older header and Close() has to take that back, or files opened
  // later would be affected.
  int32_t shortRefs = Getkov21refs();
  base_->SetOptionFlags(KoFLAG_CONVERT | KoFLAG_MAINTENANCE);
  ASSERT_EQ(file_->Open(), 0);
  EXPECT_EQ(file_->NextId().L, 42u);
  // Open() also marks the base, so the older header can be recognised from its option flags.
  EXPECT_TRUE(base_->GetOptionFlags() & KoFLAG_OLD_HEADER);
  EXPECT_EQ(Getkov21refs(), shortRefs + 1);
  uint32_t version = 0, release = 0;
  KoDate date;
  file_->GetVersionInfo(version, release, date);
  EXPECT_EQ(version, 4u);
  EXPECT_EQ(release, 200u);
  ASSERT_EQ(file_->Close(), 0);
  EXPECT_EQ(Getkov21refs(), shortRefs);

  base_->SetOptionFlags(0);
  // Had Close() written the header in the current layout, this open would succeed; the refusal
  // shows that the record is still the old one.
  EXPECT_EQ(file_->Open(), kDbHeaderBad);
}

// Open() acts on the conversion flags, hence the close and second open after setting them. A
// current header clears the convert and maintenance flags and leaves the unrelated reindex flag
// alone.
TEST_F(DataFileTest, CurrentHeaderEndsAConversion) {
  create();
  base_->SetOptionFlags(KoFLAG_CONVERT | KoFLAG_MAINTENANCE | KoFLAG_REINDEX);
  ASSERT_EQ(file_->Close(), 0);
  ASSERT_EQ(file_->Open(), 0);
  EXPECT_EQ(base_->GetOptionFlags(), KoFLAG_REINDEX);
  EXPECT_TRUE(file_->Flags() & 1);
}

// Ids given out inside a transaction count as used even if it aborts, since their holder may live
// on. The storage rollback drops the raised bound, so the participant has to put it back.
TEST_F(DataFileTest, AbortKeepsHandedOutIdsAndHeaderStrings) {
  create();
  file_->AddParticipant(nullptr);
  KoObjId first;
  ASSERT_EQ(file_->ReserveIds(first, 5), 0);
  ASSERT_EQ(file_->SetHeaderStrings("before", "s"), 0);
  ASSERT_EQ(tx()->Begin(0), 1);
  // Only 95 ids are in reserve, so the range 6 to 205 raises the bound to 206, but only within the
  // transaction.
  ASSERT_EQ(file_->ReserveIds(first, 200), 0);  // raises the bound inside the transaction
  EXPECT_EQ(first.L, 6u);
  ASSERT_EQ(file_->SetHeaderStrings("inside", "t"), 0);
  EXPECT_EQ(storedBoundLow(dataPath()), 101u);  // held in the shadow until the commit
  tx()->Abort(0);
  // By the time Abort() returns, the header has been written again with the bound of 206 and the
  // strings set inside the transaction.
  EXPECT_EQ(storedBoundLow(dataPath()), 206u);
  EXPECT_EQ(file_->NextId().L, 206u);
  KoString name, server;
  file_->GetHeaderStrings(name, server);
  EXPECT_STREQ(name.StrGet(), "inside");
  ASSERT_EQ(file_->ReserveIds(first, 1), 0);
  EXPECT_EQ(first.L, 206u);
  // Dropped without Close(), so what the reopened file shows was on disk already. Id 206 was
  // handed out, so the next one must be at least 207.
  file_.reset();
  reopen();
  file_->GetHeaderStrings(name, server);
  EXPECT_STREQ(name.StrGet(), "inside");
  EXPECT_STREQ(server.StrGet(), "t");
  EXPECT_GE(file_->NextId().L, 207u);
}

// An inner level's abort puts the bound back into the outer level, whose commit writes it.
TEST_F(DataFileTest, InnerAbortKeepsTheBoundForTheOuterCommit) {
  create();
  file_->AddParticipant(nullptr);
  KoObjId first;
  ASSERT_EQ(tx()->Begin(0), 1);
  ASSERT_EQ(file_->ReserveIds(first, 5), 0);   // bound 101 at the outer level
  ASSERT_EQ(tx()->Begin(0), 2);
  ASSERT_EQ(file_->ReserveIds(first, 300), 0);  // 6 to 305, bound 306 at the inner level
  // Abort() ends only the inner level. Nothing has been committed yet, so the file still holds the
  // bound of 1 from its creation, and 306 reaches it with the outer commit.
  tx()->Abort(0);
  EXPECT_EQ(storedBoundLow(dataPath()), 1u);
  ASSERT_EQ(tx()->Commit(0), 0);
  EXPECT_EQ(storedBoundLow(dataPath()), 306u);
  ASSERT_EQ(file_->ReserveIds(first, 1), 0);
  EXPECT_EQ(first.L, 306u);
}

TEST_F(DataFileTest, CommitWritesTheRaisedBound) {
  create();
  file_->AddParticipant(nullptr);
  KoObjId first;
  ASSERT_EQ(tx()->Begin(0), 1);
  ASSERT_EQ(file_->ReserveIds(first, 5), 0);
  // Inside the transaction the raised bound is not yet in the file; the commit must bring it there
  // together with the transaction's other changes.
  EXPECT_EQ(storedBoundLow(dataPath()), 1u);
  ASSERT_EQ(tx()->Commit(0), 0);
  EXPECT_EQ(storedBoundLow(dataPath()), 101u);
}

// Close() must take the participant out of the running transaction, because Abort() would
// otherwise call into a deleted object. The base stays alive here, since the transaction manager
// belongs to it.
TEST_F(DataFileTest, ClosingInsideATransactionLeavesNoParticipantBehind) {
  create();
  file_->AddParticipant(nullptr);
  ASSERT_EQ(tx()->Begin(0), 1);
  KoObjId first;
  ASSERT_EQ(file_->ReserveIds(first, 5), 0);
  ASSERT_EQ(file_->Close(), 0);
  file_.reset();
  tx()->Abort(0);  // must not reach the data file that is gone
  reopen();
  // The bound of 101 was part of the aborted transaction and no participant was left to restore
  // it, so the file still has 1.
  EXPECT_EQ(file_->NextId().L, 1u);
}

// Reserving ids and setting strings succeed on a read-only database but change only memory.
TEST_F(DataFileTest, ReadOnlyDatabaseWritesNoHeader) {
  create();
  ASSERT_EQ(file_->Close(), 0);
  // Taken after Close(), because a clean close writes the header itself and would spoil the
  // comparison.
  Bytes before = fileBytes(dataPath());
  reopen(KoOPEN_READONLY);
  KoObjId first;
  ASSERT_EQ(file_->ReserveIds(first, 5), 0);
  ASSERT_EQ(file_->SetHeaderStrings("x", "y"), 0);
  ASSERT_EQ(file_->Close(), 0);
  EXPECT_EQ(fileBytes(dataPath()), before);
}

// Configured paths, block sizes and compression. The database is opened as "sales", a name
// that the configuration maps to its folder.
class DataFileConfigTest : public DataFileTest {
 protected:
  // Uses dbPath_ as it is now, so a test that changes it must do so first. Each call replaces the
  // whole configuration file. The stream is a temporary, so the text is written out and closed
  // before the root is pointed at the file.
  void configure(const std::string& lines) {
    std::string path = dir_.file("kolu.cfg");
    std::ofstream(path) << "sales = " << dbPath_ << "\n" << lines << "\n";
    KoBase::KOLU()->SetConfigFile(KoString(path.c_str()));
  }
  std::string pathFor(const std::string& lines) {
    configure(lines);
    openBase(0, 0, "sales");
    // Returning std::string copies the path before the temporary data file is destroyed.
    return KoDataFile(base_.get(), 0).Path().StrGet();
  }
};

// A trailing slash makes the value a folder and keeps the name objects; without one the last part
// becomes the file's base name, so "sub/" gives sub/objects.dat and "sub" gives sub.dat. The
// database's own folder is the exception: it means the default path even without a slash.
TEST_F(DataFileConfigTest, DataFilePathNamesFolderOrBaseNameOrBoth) {
  std::string d = dir_.path();
  struct Case {
    std::string value;
    std::string path;
  };
  const Case cases[] = {
      {d + "/data/", d + "/data/objects.dat"},           // a folder, with its trailing '/'
      {"sub/", dbPath_ + "/sub/objects.dat"},             // relative to the database's folder
      {"sub", dbPath_ + "/sub.dat"},                      // a base name only
      {d + "/x/mine.txt", d + "/x/mine.dat"},             // the value's extension is ignored
      {d + "/y/objects", d + "/y/objects.dat"},           // a folder ending in the base name
      {dbPath_, dbPath_ + "/objects.dat"},                // the default itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(pathFor("sales::DataFilePath = " + c.value), c.path);
  }
  // A setting prefixed with another database's name does not apply to this one.
  EXPECT_EQ(pathFor("other::DataFilePath = " + d + "/data/"), dbPath_ + "/objects.dat");
}

TEST_F(DataFileConfigTest, CreateMakesTheConfiguredFolder) {
  configure("sales::DataFilePath = " + dir_.path() + "/elsewhere/deep/");
  openBase(0, 0, "sales");
  file_ = std::make_unique<KoDataFile>(base_.get(), 0);
  ASSERT_EQ(file_->Create(), 0);
  EXPECT_TRUE(kopf::pathExists((dir_.path() + "/elsewhere/deep/objects.dat").c_str()));
  // The database's own folder has to be made too, although the data file lies elsewhere.
  EXPECT_TRUE(kopf::isFolder(dbPath_.c_str()));
}

// Configured sizes are limited to the range 32 to 512: 16 and -4 become 32, 1024 becomes 512.
TEST_F(DataFileConfigTest, DataBlockSizeIsKeptWithinTheFormat) {
  struct Case {
    short configured;
    uint32_t granule;
  };
  for (const Case& c : {Case{16, 32}, Case{32, 32}, Case{128, 128}, Case{512, 512}, Case{1024, 512}, Case{-4, 32}}) {
    SCOPED_TRACE(c.configured);
    // Each size gets a folder of its own, so Create() starts without a data file from the previous
    // case.
    kolutest::TempDir db;
    dbPath_ = db.file("sales");
    configure("DataBlockSize = " + std::to_string(c.configured));
    openBase(0, 0, "sales");
    file_ = std::make_unique<KoDataFile>(base_.get(), 0);
    ASSERT_EQ(file_->Create(), 0);
    uint32_t granule = 0, headerSize = 0;
    file_->GetBlockInfo(granule, headerSize);
    EXPECT_EQ(granule, c.granule);
    ASSERT_EQ(file_->Close(), 0);
    // Reopening shows that the header is also found with granules other than 32. No id was handed
    // out before the close, so the first is 1.
    ASSERT_EQ(file_->Open(), 0);
    KoObjId first;
    EXPECT_EQ(file_->ReserveIds(first, 1), 0);
    EXPECT_EQ(first.L, 1u);
    // The data file must be gone before this case's folder is removed at the end of the loop body.
    file_.reset();
  }
}

TEST_F(DataFileConfigTest, CompressedHeaderReadsBack) {
  configure("DataCompression = 1");
  openBase(0, 0, "sales");
  file_ = std::make_unique<KoDataFile>(base_.get(), 0);
  ASSERT_EQ(file_->Create(), 0);
  EXPECT_EQ(file_->File()->compression, 1);
  ASSERT_EQ(file_->SetHeaderStrings("dictionary", "server"), 0);
  KoObjId first;
  ASSERT_EQ(file_->ReserveIds(first, 3), 0);
  ASSERT_EQ(file_->Close(), 0);
  Bytes b = fileBytes(dbPath_ + "/objects.dat");
  // Byte 12 of the block header is 0 in the uncompressed file checked in the creation test and 1
  // here.
  EXPECT_EQ(b[kHeaderOffset + 12], 1);  // the header block is stored compressed
  ASSERT_EQ(file_->Open(), 0);
  KoString name, server;
  file_->GetHeaderStrings(name, server);
  EXPECT_STREQ(name.StrGet(), "dictionary");
  // Ids 1 to 3 were handed out, and the clean close stored 4 in place of the higher bound.
  EXPECT_EQ(file_->NextId().L, 4u);
}

// The day may be padded with a second space, as the compiler's __DATE__ does. A two-digit year
// such as 96 is taken as 1996, and an unknown month name gives month 0 instead of an error.
TEST(BuildDate, ParsesTheEngineDateText) {
  struct Case {
    const char* text;
    KoDate date;
  };
  const Case cases[] = {
      {"Jun  4 1996", KoDate(1996, 6, 4)},
      {"Dec 31 2026", KoDate(2026, 12, 31)},
      {"Jan 1 96", KoDate(1996, 1, 1)},
      {"Foo 3 2000", KoDate(2000, 0, 3)},
  };
  for (const Case& c : cases) EXPECT_TRUE(parseBuildDate(c.text) == c.date) << c.text;
}

}  // namespace
