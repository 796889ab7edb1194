// Block files whose counters or free-list pages were corrupted on disk: every operation answers
// a code and stays inside its buffers and the file (faults the fuzz targets found).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "storage/blkfile.h"
#include "support/tmpdir.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr uint32_t kGranule = 32;
constexpr uint32_t kAllocHeaderAt = 512;

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint32_t byteOffsetOf(uint32_t blockId) { return blk::kDataOffset + (blockId - 1) * kGranule; }

class CorruptFileTest : public ::testing::Test {
 protected:
  // A file of three 10-byte blocks of which the middle one was deleted: its run of one granule
  // is listed on a free-list page of class 0.
  void SetUp() override {
    path_ = dir_.file("corrupt.blk");
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, path_.c_str(), kGranule, blk::kOrderLittle, 4, 1, kWriteExclusive, 0, nullptr), 0);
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

// A clean header whose counters reach beyond the file is refused by every opener (a writer
// would grow the file to the claimed mark); a dirty one is repaired from the file's size.
TEST_F(CorruptFileTest, CountersBeyondTheFileAreRefusedUnlessRepaired) {
  const std::vector<uint8_t> good = bytes_;
  const uint32_t dataGranules = blk::load32(&good[kAllocHeaderAt + blk::kAhDataGranules], blk::kOrderLittle);
  struct Case {
    const char* name;
    uint32_t dataGranules, highWater;
  } cases[] = {
      {"high-water mark beyond the data granules", dataGranules, dataGranules + 1},
      {"high-water mark near the end of the range", dataGranules, 0xFFFFFFF0u},
      {"data granules beyond the file", dataGranules + 1, 3},
      {"both far beyond the file", 0xFFFFFF00u, 0xFFFFFE00u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes_ = good;
    blk::store32(&bytes_[kAllocHeaderAt + blk::kAhDataGranules], c.dataGranules, blk::kOrderLittle);
    blk::store32(&bytes_[kAllocHeaderAt + blk::kAhHighWater], c.highWater, blk::kOrderLittle);
    writeBytes(path_, bytes_);
    for (uint16_t mode : {kWriteExclusive, blk::kModeRead}) {
      EXPECT_EQ(blkopen(&file_, path_.c_str(), mode, 0, nullptr), blk::kBadHeader);
      EXPECT_EQ(file_, nullptr);
    }
    EXPECT_EQ(fileBytes(path_), bytes_);
    bytes_[kAllocHeaderAt + blk::kAhDirty] = 1;
    openEdited();
    EXPECT_EQ(file_->dataGranules, dataGranules);
    EXPECT_EQ(file_->highWater, dataGranules);
    blkclose(&file_);
  }
}

// A scan ends at the file's end, not at a high-water mark that an older-format header (read
// only, taken as it stands) claims far beyond it.
TEST(CorruptOlderFormatTest, ScanEndsAtTheFileEndWhateverTheHighWaterMark) {
  kolutest::TempDir dir;
  std::vector<uint8_t> bytes(blk::kDataOffset + 4 * kGranule, 0);
  blk::store16(&bytes[0], blk::kFileFlagWritten | blk::kFileFlagAllocHeader, blk::kOrderLittle);
  blk::store32(&bytes[2], kGranule, blk::kOrderLittle);
  blk::store32(&bytes[6], blk::kFileHeaderSize - kGranule, blk::kOrderLittle);
  uint8_t* header = &bytes[kAllocHeaderAt];
  header[0] = blk::kOrderLittle;
  blk::store32(header + blk::kOldAhFirstPayload, kGranule - blk::kBlockHeaderSize, blk::kOrderLittle);
  blk::store32(header + blk::kOldAhDataGranules, 0xFFFFFF00u, blk::kOrderLittle);
  blk::store32(header + blk::kOldAhHighWater, 0xFFFFFE00u, blk::kOrderLittle);
  for (uint32_t id : {1u, 3u}) {
    blk::BlockHeader h;
    h.id = id;
    h.length = 5;
    h.state = blk::kStateData;
    blk::encodeBlockHeader(&bytes[byteOffsetOf(id)], h, blk::kOrderLittle);
  }
  const std::string path = dir.file("old.blk");
  writeBytes(path, bytes);
  BlkFile* file = nullptr;
  ASSERT_EQ(blkopen(&file, path.c_str(), blk::kModeRead, 0, nullptr), blk::kOldFormatRead);
  std::vector<uint8_t> buffer(64);
  uint32_t size = 0, id = 0;
  uint8_t filter = blk::kStateData;
  EXPECT_EQ(blkgetr(file, 64, buffer.data(), &size, &filter, &id), blk::kShorter);
  EXPECT_EQ(id, 1u);
  int32_t steps = 1;
  filter = blk::kStateData;
  EXPECT_EQ(blkgetx(file, &steps, 64, buffer.data(), &size, &filter, &id, nullptr), blk::kShorter);
  EXPECT_EQ(id, 3u);
  steps = 1;
  filter = blk::kStateData;
  EXPECT_EQ(blkgetx(file, &steps, 64, buffer.data(), &size, &filter, &id, nullptr), blk::kBeyondFile);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(id, 4u);  // the end of the written data: the first all-zero header passed
  blkclose(&file);
}

}  // namespace
