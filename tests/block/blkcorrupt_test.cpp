// Block files and redo logs corrupted on disk: every operation answers a code and stays inside
// its buffers and the file, and a log cannot make a replay reserve space without bound (faults
// the fuzz targets found).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "block/blkfile.h"
#include "tx/kotxmgr.h"
#include "support/blkbytes.h"
#include "support/tmpdir.h"

namespace {

using kolutest::kWriteExclusive;
using kolutest::fileBytes;
using kolutest::writeBytes;
constexpr uint32_t kGranule = 32;
constexpr uint32_t kAllocHeaderAt = 512;

uint32_t byteOffsetOf(uint32_t blockId) { return blk::kDataOffset + (blockId - 1) * kGranule; }

class CorruptFileTest : public ::testing::Test {
 protected:
  // A file of three 10-byte blocks of which the middle one was deleted: its run of one granule
  // is listed on a free-list page of class 0.
  void SetUp() override {
    path_ = dir_.file("corrupt.blk");
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, path_.c_str(), kGranule, blk::kOrderLittle, 4, 1, kWriteExclusive, 0, nullptr),
              0);
    std::vector<uint8_t> ten(10, 7);
    for (uint32_t& id : ids_) ASSERT_GE(blknew(f, &id, ten.data(), 10), 0);
    ASSERT_EQ(blkdelete(f, ids_[1]), 0);
    ASSERT_EQ(blkclose(&f), 0);
    bytes_ = fileBytes(path_);
    page_ = blk::load32(&bytes_[kAllocHeaderAt + blk::kAhClassTable + 4], blk::kOrderLittle);
    ASSERT_NE(page_, 0u);
  }
  void TearDown() override {
    if (file_) blkclose(&file_);
  }
  void openEdited() {
    writeBytes(path_, bytes_);
    ASSERT_EQ(blkopen(&file_, path_.c_str(), kWriteExclusive, 0, nullptr), 0);
  }
  kolutest::TempDir dir_;
  std::string path_;
  std::vector<uint8_t> bytes_;
  uint32_t ids_[3] = {};
  uint32_t page_ = 0;
  BlkFile* file_ = nullptr;
};

// A free-list page is trusted only within its bounds: a count beyond its capacity (a class-0
// page of granule 32 holds 122 items) would read past the page, a listed block id 0 or one
// above the high-water mark would hand out the allocation header or space nobody owns.
TEST_F(CorruptFileTest, FreeListPageBeyondItsBoundsIsABadBlock) {
  const std::vector<uint8_t> good = bytes_;
  const uint32_t highWater = blk::load32(&good[kAllocHeaderAt + blk::kAhHighWater], blk::kOrderLittle);
  const uint32_t countAt = byteOffsetOf(page_) + blk::kBlockHeaderSize + blk::kPageCount;
  const uint32_t itemAt = byteOffsetOf(page_) + blk::kBlockHeaderSize + blk::kPageItems;
  struct Case {
    const char* name;
    uint32_t at, value;
  } cases[] = {
      {"count of all ones", countAt, 0xFFFFFFFFu},
      {"count one past the capacity", countAt, 123},
      {"listed block id 0", itemAt, 0},
      {"listed block id above the high-water mark", itemAt, highWater + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes_ = good;
    blk::store32(&bytes_[c.at], c.value, blk::kOrderLittle);
    openEdited();
    uint32_t id = 0;
    uint8_t one = 1;
    EXPECT_EQ(blknew(file_, &id, &one, 1), blk::kBadBlock);
    EXPECT_EQ(id, 0u);
    blkclose(&file_);
    // Nothing was written where the listed id pointed (the close rewrites the allocation header
    // alone, with its dirty flag clear again).
    std::vector<uint8_t> after = fileBytes(path_);
    after[kAllocHeaderAt + blk::kAhDirty] = 0;
    EXPECT_EQ(after, bytes_);
  }
}

// A shared writer that has not yet seen another writer's higher mark rereads the counters
// before it takes the other's freed run as a bad block.
TEST_F(CorruptFileTest, SharedWriterRereadsTheMarkBeforeRefusingAListedRun) {
  constexpr uint16_t kShared = blk::kModeRead | blk::kModeWrite | blk::kModeSharedUse | blk::kShareReadWrite;
  BlkFile* other = nullptr;
  ASSERT_EQ(blkopen(&file_, path_.c_str(), kShared, 0, nullptr), 0);
  ASSERT_EQ(blkopen(&other, path_.c_str(), kShared, 0, nullptr), 0);
  // The other writer takes all the free space of class 0, then frees a run above the first one's mark.
  std::vector<uint8_t> ten(10, 3);
  uint32_t reused = 0, fresh = 0;
  ASSERT_GE(blknew(other, &reused, ten.data(), 10), 0);
  ASSERT_GE(blknew(other, &fresh, ten.data(), 10), 0);
  ASSERT_GT(fresh, file_->highWater);
  ASSERT_EQ(blkdelete(other, fresh), 0);
  uint32_t id = 0;
  EXPECT_GE(blknew(file_, &id, ten.data(), 10), 0);
  EXPECT_EQ(id, fresh);
  blkclose(&other);
}

// A compressed block whose stored payload is empty reads as an empty block.
TEST_F(CorruptFileTest, EmptyCompressedPayloadReadsAsEmpty) {
  bytes_[byteOffsetOf(ids_[0]) + blk::kBhCompressed] = 1;
  blk::store32(&bytes_[byteOffsetOf(ids_[0]) + blk::kBhLength], 0, blk::kOrderLittle);
  openEdited();
  uint8_t buffer[16];
  uint32_t size = 99;
  EXPECT_EQ(blkget(file_, ids_[0], sizeof buffer, buffer, &size), blk::kShorter);
  EXPECT_EQ(size, 0u);
}

// A clean header whose high-water mark lies beyond the file is refused by every opener (a
// writer would grow the file to the claimed mark); data granules beyond the file (growth lost
// with a power failure) are cut to the file's size; a dirty header is repaired from that size.
TEST_F(CorruptFileTest, CountersBeyondTheFileAreRefusedOrCut) {
  const std::vector<uint8_t> good = bytes_;
  const uint32_t dataGranules = blk::load32(&good[kAllocHeaderAt + blk::kAhDataGranules], blk::kOrderLittle);
  const uint32_t highWater = blk::load32(&good[kAllocHeaderAt + blk::kAhHighWater], blk::kOrderLittle);
  struct Case {
    const char* name;
    uint32_t dataGranules, highWater;
    bool opens;
  } cases[] = {
      {"high-water mark beyond the data granules", dataGranules - 1, dataGranules, false},
      {"high-water mark beyond the file", dataGranules + 1, dataGranules + 1, false},
      {"high-water mark near the end of the range", 0xFFFFFFF0u, 0xFFFFFFF0u, false},
      {"data granules beyond the file", dataGranules + 1, highWater, true},
      {"data granules far beyond the file", 0xFFFFFF00u, highWater, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes_ = good;
    blk::store32(&bytes_[kAllocHeaderAt + blk::kAhDataGranules], c.dataGranules, blk::kOrderLittle);
    blk::store32(&bytes_[kAllocHeaderAt + blk::kAhHighWater], c.highWater, blk::kOrderLittle);
    writeBytes(path_, bytes_);
    for (uint16_t mode : {kWriteExclusive, blk::kModeRead}) {
      EXPECT_EQ(blkopen(&file_, path_.c_str(), mode, 0, nullptr), c.opens ? 0 : blk::kBadHeader);
      if (file_) {
        EXPECT_EQ(file_->dataGranules, dataGranules);
        EXPECT_EQ(file_->highWater, highWater);
        blkclose(&file_);
      }
      writeBytes(path_, bytes_);
    }
    bytes_[kAllocHeaderAt + blk::kAhDirty] = 1;
    openEdited();
    EXPECT_EQ(file_->dataGranules, dataGranules);
    EXPECT_EQ(file_->highWater, dataGranules);
    blkclose(&file_);
  }
}

// A complete redo log may grow a file only by the granules it carries (plus one growth step),
// and is checked whole before anything is applied: a run far beyond the file's end, or any
// corrupt record, is refused before the replay reserves space or writes a granule.
TEST(CorruptLogTest, ARefusedLogChangesNoFile) {
  constexpr uint32_t kLogHeader = 132, kNameField = 120;
  constexpr uint32_t kSlack = 65535 * 512 / kGranule;  // one growth step of the largest size
  kolutest::TempDir dir;
  const std::string data = dir.file("data.blk");
  BlkFile* f = nullptr;
  ASSERT_EQ(blkcreate(&f, data.c_str(), kGranule, blk::kOrderLittle, 4, 1, kWriteExclusive, 0, nullptr), 0);
  ASSERT_EQ(blkclose(&f), 0);
  const std::vector<uint8_t> original = fileBytes(data);
  const uint32_t fileGranules = static_cast<uint32_t>((original.size() - blk::kFileHeaderSize) / kGranule);
  auto logWithRunAt = [&](uint32_t first) {
    std::vector<uint8_t> log(kLogHeader + kLogHeader + 8 + kGranule, 0);
    const uint8_t head[] = {1, 1, 0xAC, 0xAC, 1, 0, 0, 0, 1, 0, 0, 0};
    std::copy(std::begin(head), std::end(head), log.begin());
    std::memcpy(&log[12], "recovery.log", 12);
    uint8_t* record = &log[kLogHeader];
    blk::store16(record, 0xCCAA, blk::kOrderLittle);
    blk::store32(record + 4, kGranule, blk::kOrderLittle);
    blk::store32(record + 8, 1, blk::kOrderLittle);
    std::memcpy(record + 12, "data.blk", 8);
    blk::store32(record + 12 + kNameField, first, blk::kOrderLittle);
    blk::store32(record + 16 + kNameField, 1, blk::kOrderLittle);
    std::fill(log.end() - kGranule, log.end(), 0x5A);
    return log;
  };
  struct Case {
    const char* name;
    uint32_t first;
    int result;
  } cases[] = {
      {"right after the end", fileGranules + 1, 0},
      {"one granule past the slack", fileGranules + 1 + 1 + kSlack, blk::kBadHeader},
      {"near the end of the range", 0xFFFFFF00u, blk::kBadHeader},
      // A valid record followed by a corrupt one: the log is checked whole before the first
      // record is applied, so the file stays as it was.
      {"followed by a corrupt record", fileGranules + 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(data, original);
    std::vector<uint8_t> log = logWithRunAt(c.first);
    int result = c.result;
    if (result == -1) {
      std::vector<uint8_t> second = logWithRunAt(c.first);
      second[kLogHeader] = 0;  // the record's magic
      log.insert(log.end(), second.begin() + kLogHeader, second.end());
      result = blk::kBadHeader;
    }
    writeBytes(dir.file("recovery.log"), log);
    EXPECT_EQ(KoLocalTransactionMgr::Recover(dir.path().c_str()), result);
    std::vector<uint8_t> after = fileBytes(data);
    if (result == 0) {
      ASSERT_EQ(after.size(), original.size() + kGranule);
      EXPECT_EQ(std::vector<uint8_t>(after.end() - kGranule, after.end()),
                std::vector<uint8_t>(kGranule, 0x5A));
      EXPECT_FALSE(std::ifstream(dir.file("recovery.log")).good());
    } else {
      EXPECT_EQ(after, original);
      EXPECT_EQ(fileBytes(dir.file("recovery.log")), log);
    }
  }
}

// An older-format file (read only, its header taken as it stands) with blocks 1 and 3 in its
// four data granules.
std::vector<uint8_t> olderFormatFile(uint32_t firstPayload, uint32_t dataGranules, uint32_t highWater) {
  std::vector<uint8_t> bytes(blk::kDataOffset + 4 * kGranule, 0);
  blk::store16(&bytes[0], blk::kFileFlagWritten | blk::kFileFlagAllocHeader, blk::kOrderLittle);
  blk::store32(&bytes[2], kGranule, blk::kOrderLittle);
  blk::store32(&bytes[6], blk::kFileHeaderSize - kGranule, blk::kOrderLittle);
  uint8_t* header = &bytes[kAllocHeaderAt];
  header[0] = blk::kOrderLittle;
  blk::store32(header + blk::kOldAhFirstPayload, firstPayload, blk::kOrderLittle);
  blk::store32(header + blk::kOldAhDataGranules, dataGranules, blk::kOrderLittle);
  blk::store32(header + blk::kOldAhHighWater, highWater, blk::kOrderLittle);
  for (uint32_t id : {1u, 3u}) {
    blk::BlockHeader h;
    h.id = id;
    h.length = 5;
    h.state = blk::kStateData;
    blk::encodeBlockHeader(&bytes[byteOffsetOf(id)], h, blk::kOrderLittle);
  }
  return bytes;
}

// The older header is checked as the current one: reads copy the first-granule payload out of
// one granule, and the high-water mark must lie in the file (a block's span could otherwise
// carry a scan far past the file's end, one granule at a time on the way back).
TEST(CorruptOlderFormatTest, HeaderBeyondItsGranuleOrFileIsRefused) {
  constexpr uint32_t kPayload = kGranule - blk::kBlockHeaderSize;
  struct Case {
    const char* name;
    uint32_t firstPayload, dataGranules, highWater;
    int result;
  } cases[] = {
      {"as written", kPayload, 4, 3, blk::kOldFormatRead},
      {"first-granule payload beyond the granule", kPayload + 1, 4, 3, blk::kBadHeader},
      {"high-water mark beyond the file", kPayload, 5, 5, blk::kBadHeader},
      {"both counters far beyond the file", kPayload, 0xFFFFFF00u, 0xFFFFFE00u, blk::kBadHeader},
      {"data granules beyond the file", kPayload, 0xFFFFFF00u, 3, blk::kOldFormatRead},
  };
  kolutest::TempDir dir;
  const std::string path = dir.file("old.blk");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(path, olderFormatFile(c.firstPayload, c.dataGranules, c.highWater));
    BlkFile* file = nullptr;
    ASSERT_EQ(blkopen(&file, path.c_str(), blk::kModeRead, 0, nullptr), c.result);
    if (!file) continue;
    EXPECT_EQ(file->dataGranules, 4u);
    std::vector<uint8_t> buffer(64);
    uint32_t size = 0, id = 0;
    uint8_t filter = blk::kStateData;
    EXPECT_EQ(blkgetr(file, 64, buffer.data(), &size, &filter, &id), blk::kShorter);
    EXPECT_EQ(id, 1u);
    int32_t steps = 1;
    filter = blk::kStateData;
    EXPECT_EQ(blkgetx(file, &steps, 64, buffer.data(), &size, &filter, &id, nullptr), blk::kShorter);
    EXPECT_EQ(id, 3u);
    blkclose(&file);
  }
}

}  // namespace
