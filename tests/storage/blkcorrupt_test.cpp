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

// A page that claims more items than it holds (a class-0 page of granule 32 holds 122) must not
// be read past its end.
TEST_F(CorruptFileTest, FreeListPageCountBeyondItsCapacityIsABadBlock) {
  for (uint32_t count : {0xFFFFFFFFu, 1000u, 123u}) {
    SCOPED_TRACE(count);
    blk::store32(&bytes_[byteOffsetOf(page_) + blk::kBlockHeaderSize + blk::kPageCount], count, blk::kOrderLittle);
    openEdited();
    uint32_t id = 0;
    uint8_t one = 1;
    EXPECT_EQ(blknew(file_, &id, &one, 1), blk::kBadBlock);
    EXPECT_EQ(id, 0u);
    blkclose(&file_);
  }
}

// A scan ends at the file's end, not at a high-water mark the header claims far beyond it.
TEST_F(CorruptFileTest, ScanEndsAtTheFileEndWhateverTheHighWaterMark) {
  blk::store32(&bytes_[kAllocHeaderAt + blk::kAhDataGranules], 0xFFFFFF00u, blk::kOrderLittle);
  blk::store32(&bytes_[kAllocHeaderAt + blk::kAhHighWater], 0xFFFFFE00u, blk::kOrderLittle);
  openEdited();
  std::vector<uint8_t> buffer(64);
  uint32_t size = 0, id = 0;
  uint8_t filter = blk::kStateData;
  ASSERT_EQ(blkgetr(file_, 64, buffer.data(), &size, &filter, &id), blk::kShorter);
  EXPECT_EQ(id, ids_[0]);
  int32_t steps = 1;
  filter = blk::kStateData;
  ASSERT_EQ(blkgetx(file_, &steps, 64, buffer.data(), &size, &filter, &id, nullptr), blk::kShorter);
  EXPECT_EQ(id, ids_[2]);
  steps = 1;
  filter = blk::kStateData;
  EXPECT_EQ(blkgetx(file_, &steps, 64, buffer.data(), &size, &filter, &id, nullptr), blk::kBeyondFile);
  EXPECT_EQ(steps, 1);
}

}  // namespace
