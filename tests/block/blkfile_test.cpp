// Block files: layout bytes, block operations, space allocation, the dirty flag, and a model
// test of random operations checked by the free-space walker.
#include "block/blkfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "support/blkbytes.h"
#include "support/blkcheck.h"
#include "support/tmpdir.h"

namespace {

using kolutest::kWriteExclusive;
using kolutest::fileBytes;

// The seed fixes the mt19937 sequence, so a failing case repeats with the same bytes on each run.
// Keeping the low eight bits of each draw gives noise that compression can't shrink, which the
// compression test relies on.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Holds one block file in a temporary directory, with helpers that open, fill and read it. A null
// file_ means nothing is open. The ASSERT macros inside create and reopen return only from the
// helper, so after a failure there the test body still goes on.
class BlockFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("test.blk"); }
  // Some tests close the file themselves and don't touch file_ afterwards, so the check relies on
  // blkclose clearing the pointer it is given.
  void TearDown() override {
    if (file_) {
      EXPECT_EQ(blkclose(&file_), 0);
    }
  }
  void create(uint32_t g = 32, uint8_t order = blk::kOrderLittle, uint32_t initial = 10, uint16_t growth = 10,
              uint8_t compression = 0, uint16_t mode = kWriteExclusive) {
    ASSERT_EQ(blkcreate(&file_, path_.c_str(), g, order, initial, growth, mode, compression, nullptr), 0);
  }
  // Closing first means that later reads work from what reached the disk and not from state in the
  // old handle. Compression defaults to 0, so a test on a compressed file has to pass it again.
  void reopen(uint16_t mode = kWriteExclusive, uint8_t compression = 0) {
    ASSERT_EQ(blkclose(&file_), 0);
    ASSERT_EQ(blkopen(&file_, path_.c_str(), mode, compression, nullptr), 0);
  }
  // Accepts a non-negative code as success. The id starts at 0, which the model test treats as no
  // block.
  uint32_t put(const std::vector<uint8_t>& data) {
    uint32_t id = 0;
    EXPECT_GE(blknew(file_, &id, data.data(), static_cast<uint32_t>(data.size())), 0);
    return id;
  }
  // Returns an empty vector on failure, with the code in rc if the caller asks for it. The
  // 70000-byte buffer exceeds the largest payload used here, 40000, so a good read normally ends
  // with kShorter; that code is non-negative, and the resize trims the buffer to the stored size.
  std::vector<uint8_t> get(uint32_t id, int* rc = nullptr) {
    std::vector<uint8_t> buffer(70000);
    uint32_t size = 0;
    int r = blkget(file_, id, static_cast<uint32_t>(buffer.size()), buffer.data(), &size);
    if (rc) *rc = r;
    buffer.resize(r >= 0 ? size : 0);
    return buffer;
  }

  kolutest::TempDir dir_;
  std::string path_;
  BlkFile* file_ = nullptr;
};

TEST_F(BlockFileTest, NewFileLayoutIsByteExact) {
  create(32, blk::kOrderLittle, 10);
  ASSERT_EQ(blkclose(&file_), 0);
  std::vector<uint8_t> bytes = fileBytes(path_);
  // Ten units of 512 bytes, headers included: 512 for the file header, 512 for the allocation
  // header, and 128 granules of 32 bytes, which is 4096.
  ASSERT_EQ(bytes.size(), 5120u);
  const std::vector<uint8_t> fileHeader = {0x09, 0x00, 0x20, 0x00, 0x00, 0x00, 0xE0, 0x01, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10), fileHeader);
  EXPECT_TRUE(std::all_of(bytes.begin() + 10, bytes.begin() + 512, [](uint8_t b) { return b == 0; }));
  // Allocation header: byte order 1, clean, growth 10, format 1/500, 128 data granules, mark 0,
  // first-granule payload 32 - 14 = 18, empty class table.
  const std::vector<uint8_t> allocHeader = {0x01, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00, 0x00,
                                            0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x12, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 512, bytes.begin() + 540), allocHeader);
  EXPECT_TRUE(std::all_of(bytes.begin() + 540, bytes.begin() + 1024, [](uint8_t b) { return b == 0; }));
}

TEST_F(BlockFileTest, FirstBlockLiesAtOffset1024WithItsHeader) {
  create(32);
  uint32_t id = put({0xAB});
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(blkclose(&file_), 0);
  std::vector<uint8_t> bytes = fileBytes(path_);
  // The header takes 14 bytes and the payload byte 0xAB follows directly. The third four-byte word
  // is the payload length, 1 here.
  const std::vector<uint8_t> header = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x04, 0xAB};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1024, bytes.begin() + 1039), header);
  ASSERT_EQ(blkopen(&file_, path_.c_str(), kWriteExclusive, 0, nullptr), 0);
}

TEST_F(BlockFileTest, BigEndianFileWritesItsHeadersBigEndian) {
  create(64, blk::kOrderBig, 10, 3);
  put({1, 2, 3});
  ASSERT_EQ(blkclose(&file_), 0);
  std::vector<uint8_t> bytes = fileBytes(path_);
  // The file header is always little-endian; the allocation header follows byte 0.
  EXPECT_EQ(bytes[2], 0x40);
  // Same fields as in the little-endian layout with the multi-byte values turned round: growth 3
  // is 00 03 and 500 is 00 00 01 F4, where the little-endian file has F4 01 00 00.
  const std::vector<uint8_t> start = {0x02, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0xF4};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 512, bytes.begin() + 524), start);
  // The length 3 is now 0, 0, 0, 3. The last two header bytes, 0 and 4, stand in the same order as
  // in the little-endian file, so they are not swapped as one number.
  const std::vector<uint8_t> block = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 4, 1, 2, 3};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1024, bytes.begin() + 1041), block);
  ASSERT_EQ(blkopen(&file_, path_.c_str(), kWriteExclusive, 0, nullptr), 0);
  EXPECT_EQ(get(1), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(BlockFileTest, CreationRefusesBadArguments) {
  struct Case {
    uint32_t granule;
    uint16_t mode;
    int expected;
  } cases[] = {
      {48, kWriteExclusive, blk::kBadGranule},    // not a power of two
      {8, kWriteExclusive, blk::kBadGranule},     // below the block-header size
      {1024, kWriteExclusive, blk::kBadGranule},  // beyond the format
      {32, blk::kShareExclusive, blk::kBadMode},  // neither read nor write
      {32, kWriteExclusive | blk::kModeToEnd, blk::kBadMode},
      {32, kWriteExclusive | blk::kModeReserved, blk::kBadSize},
  };
  // These attempts use the same path as the create below, so they must come first: once the file
  // exists, a create can fail with kExists. They also must not leave a file behind, or that later
  // create would fail.
  for (const Case& c : cases) {
    BlkFile* f = nullptr;
    EXPECT_EQ(blkcreate(&f, path_.c_str(), c.granule, 1, 10, 10, c.mode, 0, nullptr), c.expected) << c.granule;
    EXPECT_EQ(f, nullptr);
  }
  create();
  BlkFile* second = nullptr;
  EXPECT_EQ(blkcreate(&second, path_.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), blk::kExists);
}

// A 32-byte granule has room for 18 payload bytes after the 14-byte header. The 19-byte block
// therefore takes granules 2 and 3, and the next id is 4. An id is the number of the block's first
// granule, so ids skip where a block is longer than one.
TEST_F(BlockFileTest, GranuleCountsOfSmallBlocks) {
  create(32);
  uint32_t one = put({7});
  uint32_t two = put(std::vector<uint8_t>(19, 7));  // 14 + 19 > 32
  uint32_t three = put({8});
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(two, 2u);
  EXPECT_EQ(three, 4u);
  EXPECT_EQ(file_->highWater, 4u);
}

TEST_F(BlockFileTest, RewritesKeepTheBlockIdAndReportBufferSizes) {
  create(32);
  uint32_t id = put(pattern(10, 1));
  put(pattern(5, 2));  // a neighbour, so the tail must move
  std::vector<uint8_t> big = pattern(200, 3);
  ASSERT_EQ(blkput(file_, id, big.data(), 200), 0);
  std::vector<uint8_t> small(100), large(300);
  uint32_t size = 0;
  // The size is reported even when the buffer is too small, so a caller can allocate 200 bytes and
  // try again.
  EXPECT_EQ(blkget(file_, id, 100, small.data(), &size), blk::kTooSmall);
  EXPECT_EQ(size, 200u);
  EXPECT_EQ(blkget(file_, id, 300, large.data(), &size), blk::kShorter);
  EXPECT_EQ(size, 200u);
  EXPECT_EQ(std::vector<uint8_t>(large.begin(), large.begin() + 200), big);
  std::vector<uint8_t> back = pattern(3, 4);
  // Shrinking from 200 bytes to 3 takes the block back to a single granule under the same id; the
  // read after reopen shows that the change is on disk too.
  ASSERT_EQ(blkput(file_, id, back.data(), 3), 0);
  EXPECT_EQ(get(id), back);
  reopen();
  EXPECT_EQ(get(id), back);
}

TEST_F(BlockFileTest, LastBlockGrowsInPlace) {
  create(32);
  // 40 + 14 = 54 bytes, so two granules of 32. No block follows, which leaves the space behind it
  // free for growth.
  uint32_t id = put(pattern(40, 1));  // two granules: 1 and 2
  std::vector<uint8_t> grown = pattern(300, 2);
  ASSERT_EQ(blkput(file_, id, grown.data(), 300), 0);
  // Exactly one granule, so the array size must match the 32 passed to create.
  uint8_t first[32];
  ASSERT_EQ(gfRead(file_->gf, blk::granuleOf(file_, id), 1, first), 0);
  blk::BlockHeader h = blk::decodeBlockHeader(first, file_->byteOrder);
  EXPECT_EQ(h.continuation, 0u);  // the tail stayed right behind the first granule
  // The block starts at granule 1 and is alone in the file, so the high-water mark equals its
  // granule count: 300 + 14 = 314 bytes, ten granules. A tail moved elsewhere would push the mark
  // further.
  EXPECT_EQ(file_->highWater, blk::granulesFor(file_, 300, 0));
  EXPECT_EQ(get(id), grown);
}

TEST_F(BlockFileTest, CompressionStoresSmallerAndReadsBackIdentical) {
  create(32, blk::kOrderLittle, 10, 10, 1);
  std::vector<uint8_t> zeros(400, 0);
  uint32_t id = put(zeros);
  // Stored plainly, 400 + 14 bytes would need 13 granules, so a mark of at most 2 shows that the
  // zeros were packed.
  EXPECT_LE(file_->highWater, 2u);
  EXPECT_EQ(get(id), zeros);
  std::vector<uint8_t> small(100);
  uint32_t size = 0;
  // The buffer is measured against the unpacked length: the stored form would fit in 100 bytes,
  // yet the call asks for 400.
  EXPECT_EQ(blkget(file_, id, 100, small.data(), &size), blk::kTooSmall);
  EXPECT_EQ(size, 400u);
  // Incompressible bytes are stored as they are.
  std::vector<uint8_t> noise = pattern(400, 9);
  uint32_t other = put(noise);
  EXPECT_EQ(get(other), noise);
  reopen(kWriteExclusive, 1);
  EXPECT_EQ(get(id), zeros);
  EXPECT_EQ(get(other), noise);
}

TEST_F(BlockFileTest, DeletedBlockReadsAsBadWithFreedDetail) {
  create(32);
  uint32_t id = put(pattern(50, 1));
  ASSERT_EQ(blkdelete(file_, id), 0);
  int rc = 0;
  get(id, &rc);
  EXPECT_EQ(rc, blk::kBadBlock);
  // The return code only says that the block is bad; the reason is kept in the file handle and
  // fetched separately. The two reads after this use ids outside the file: 0, as ids start at 1,
  // and 5000, as the file has only 128 granules.
  EXPECT_EQ(blkerror(file_), blk::kIsFreed);
  get(0, &rc);
  EXPECT_EQ(rc, blk::kBadBlock);
  get(5000, &rc);
  EXPECT_EQ(rc, blk::kBadBlock);
}

// A run of three is freed and then asked for two: the front two granules are handed out and the
// leftover one is filed under class 0. The next request for one granule gets that leftover, at
// three + 2. For these short runs the class number is the length minus one.
TEST_F(BlockFileTest, FreedRunsAreReusedBySizeClass) {
  create(32);
  uint32_t three = 0, two = 0;
  ASSERT_GE(blkalloc(file_, 3, &three, blk::kAllocFreeListsFirst, false), 0);
  uint32_t mark = file_->highWater;
  ASSERT_GE(blkfree(file_, three, 3, true, 0, nullptr, false), 0);
  ASSERT_GE(blkalloc(file_, 2, &two, blk::kAllocFreeListsFirst, false), 0);
  EXPECT_EQ(two, three);
  EXPECT_EQ(file_->classNonEmpty[0], 1u);  // the third granule went to class 0
  uint32_t single = 0;
  ASSERT_GE(blkalloc(file_, 1, &single, blk::kAllocFreeListsFirst, false), 0);
  EXPECT_EQ(single, three + 2);
  // Freeing does not lower the mark. It may rise, because the pages of the free lists occupy data
  // granules themselves.
  EXPECT_GE(file_->highWater, mark);
}

// Traces one run of 100 granules: 30 are cut from its front, leaving 70 that start at run + 30;
// then 60 are cut from those, leaving 10 for class 9.
TEST_F(BlockFileTest, LargeRunsSplitByBestFit) {
  create(32, blk::kOrderLittle, 10, 10);
  uint32_t run = 0, got = 0;
  ASSERT_GE(blkalloc(file_, 100, &run, blk::kAllocFreeListsFirst, false), 0);
  ASSERT_GE(blkfree(file_, run, 100, true, 0, nullptr, false), 0);
  ASSERT_GE(blkalloc(file_, 30, &got, blk::kAllocFreeListsFirst, false), 0);
  EXPECT_EQ(got, run);
  uint8_t* page = nullptr;
  std::vector<uint8_t> image(512);
  // Reads the class 58 list page straight from the file. The 512-byte image has to hold
  // pageGranules granules of 32 bytes. Items on this page carry their own length next to their
  // position, since the class number alone does not give it.
  ASSERT_EQ(gfRead(file_->gf, blk::granuleOf(file_, file_->classFirstPage[58]), file_->pageGranules, image.data()), 0);
  page = image.data() + file_->blockHeaderSize;
  EXPECT_EQ(blk::load32(page, 1), 1u);                 // one item
  EXPECT_EQ(blk::load32(page + 8, 1), 70u);            // of 70 granules
  EXPECT_EQ(blk::load32(page + 12, 1), run + 30);      // 30 granules on
  uint32_t rest = 0;
  ASSERT_GE(blkalloc(file_, 60, &rest, blk::kAllocFreeListsFirst, false), 0);  // 70 - 60 leaves 10: into class 9
  EXPECT_EQ(rest, run + 30);
  EXPECT_EQ(file_->classNonEmpty[9], 1u);
}

TEST_F(BlockFileTest, FileGrowsInMultiplesOfTheGrowthStep) {
  create(32, blk::kOrderLittle, 1, 10);  // the minimum size: headers plus one page
  uint32_t initial = file_->dataGranules;
  uint32_t id = 0;
  // Asks for one granule more than the file has, from the high-water mark only, so the file must
  // grow. One step is 10 units of 512 bytes, 5120 in total, or 160 granules of 32; the file gains
  // the whole step and not just the missing granule.
  ASSERT_GE(blkalloc(file_, initial + 1, &id, blk::kAllocHighWaterOnly, false), 0);
  EXPECT_EQ(file_->dataGranules, initial + 160);
}

TEST_F(BlockFileTest, DirtyFileIsRefusedSharedAndRepairedExclusive) {
  create(32);
  put(pattern(100, 1));
  ASSERT_TRUE(file_->mode & blk::kModeDirtySet);
  // Leave the file as a crashed writer would: dirty on disk, counters never saved.
  std::string name = file_->gf.name;
  // Closes only the underlying file and frees the handle, skipping blkclose, which would save the
  // counters and clear the dirty flag. gfClose needs file_->gf, so it comes before the delete, and
  // file_ is set to null so that TearDown doesn't touch freed memory.
  gfClose(file_->gf);
  delete file_;
  file_ = nullptr;
  std::vector<uint8_t> bytes = fileBytes(path_);
  ASSERT_EQ(bytes[512 + blk::kAhDirty], 1);

  BlkFile* shared = nullptr;
  EXPECT_EQ(blkopen(&shared, path_.c_str(), blk::kModeRead | blk::kShareReadWrite, 0, nullptr), blk::kDirty);
  ASSERT_EQ(blkopen(&file_, path_.c_str(), kWriteExclusive, 0, nullptr), 0);
  EXPECT_EQ(file_->highWater, file_->dataGranules);  // everything counts as handed out
  // Read while the file is still open: the repair clears the flag on disk during blkopen, not at
  // the next close.
  EXPECT_EQ(fileBytes(path_)[512 + blk::kAhDirty], 0);
  uint32_t id = put({1});
  // The old block covers 100 + 14 bytes, granules 1 to 4. With the counters lost its extent can't
  // be trusted to them, so the new block must land beyond it.
  EXPECT_GT(id, 5u);
}

TEST_F(BlockFileTest, ScansVisitDataBlocksInOrderSkippingFreedRuns) {
  create(32);
  uint32_t a = put(pattern(10, 1));
  uint32_t b = put(pattern(100, 2));
  uint32_t c = put(pattern(20, 3));
  uint32_t d = put(pattern(5, 4));
  ASSERT_EQ(blkdelete(file_, b), 0);
  std::vector<uint32_t> seen;
  std::vector<uint8_t> buffer(256);
  uint32_t size = 0, id = 0;
  uint8_t filter = blk::kStateData;
  int rc = blkgetr(file_, 256, buffer.data(), &size, &filter, &id);
  while (rc >= 0) {
    seen.push_back(id);
    // Steps and filter are passed by pointer and may be changed by the call, so both are set again
    // before each one.
    int32_t steps = 1;
    filter = blk::kStateData;
    rc = blkgetx(file_, &steps, 256, buffer.data(), &size, &filter, &id, nullptr);
  }
  // The loop runs on non-negative codes, which include kShorter for these small blocks in a
  // 256-byte buffer. Checking the final code tells a normal end of file from a scan that broke off
  // with another error.
  EXPECT_EQ(rc, blk::kBeyondFile);
  EXPECT_EQ(seen, (std::vector<uint32_t>{a, c, d}));
}

TEST_F(BlockFileTest, RawBlocksKeepTheCallersHeaderSpace) {
  create(64);
  // The 128 bytes include the 14 that the block header needs, so the payload is 114 and the whole
  // buffer fills exactly two granules of 64.
  std::vector<uint8_t> node(128, 0x50);
  uint32_t id = 0;
  ASSERT_EQ(blknewraw(file_, &id, node.data(), 128), 0);
  std::vector<uint8_t> back(128);
  uint32_t payload = 0;
  EXPECT_EQ(blkgetraw(file_, id, 128, back.data(), &payload), 0);
  EXPECT_EQ(payload, 128u - 14);
  EXPECT_EQ(back, node);
  EXPECT_EQ(blkgetraw(file_, id, 64, back.data(), &payload), blk::kTooSmall);
  ASSERT_EQ(blkdeleteraw(file_, id, 128, node.data()), 0);
  EXPECT_EQ(blkgetraw(file_, id, 128, back.data(), &payload), blk::kBadBlock);
}

TEST_F(BlockFileTest, ReadOnlyFileRefusesWrites) {
  create();
  uint32_t id = put({1, 2});
  reopen(blk::kModeRead);
  uint32_t fresh = 0;
  uint8_t byte = 1;
  EXPECT_EQ(blknew(file_, &fresh, &byte, 1), blk::kAccessDenied);
  EXPECT_EQ(blkput(file_, id, &byte, 1), blk::kAccessDenied);
  EXPECT_EQ(blkdelete(file_, id), blk::kAccessDenied);
  // The refused put carried different data, so reading 1, 2 again shows that the block was left
  // unchanged.
  EXPECT_EQ(get(id), (std::vector<uint8_t>{1, 2}));
}

// Random news, rewrites and deletes of every size class against a map, reopening now and then;
// after each round every block reads back and the walker finds every granule owned exactly once.
TEST_F(BlockFileTest, RandomOperationsAgreeWithAModel) {
  for (uint8_t compression : {0, 1}) {
    // 16 is the smallest power of two above the 14-byte header and leaves two payload bytes in the
    // first granule; 512 is the largest size tried, as 1024 is refused.
    for (uint32_t g : {16u, 64u, 512u}) {
      if (file_) {
        ASSERT_EQ(blkclose(&file_), 0);
      }
      // The path is reused for each combination and blkcreate refuses an existing file, so the old
      // one is closed and removed first.
      std::remove(path_.c_str());
      // A small start and a growth step of 2 make the file extend often during the run.
      create(g, blk::kOrderLittle, 4, 2, compression);
      std::map<uint32_t, std::vector<uint8_t>> model;
      std::mt19937 random(g * 7 + compression);
      // Picks one of four ranges with equal chance, so small blocks stay as common as long ones.
      // The result is at least 1, and its maximum of 40000 fits the buffer in get.
      auto sizeOf = [&] {
        switch (random() % 4) {
          case 0: return 1 + random() % 16;
          case 1: return 1 + random() % 300;
          case 2: return 1 + random() % 4000;
          default: return 1 + random() % 40000;
        }
      };
      auto payload = [&](size_t n) {
        std::vector<uint8_t> bytes = pattern(n, random());
        if (random() % 2) std::fill(bytes.begin(), bytes.begin() + n / 2, 0);  // compressible
        return bytes;
      };
      for (int round = 0; round < 6; ++round) {
        for (int op = 0; op < 150; ++op) {
          unsigned what = random() % 10;
          // Four in ten operations add, four rewrite and two delete, so the model tends to grow.
          // An empty model forces an add, which also keeps the modulo by model.size() below from
          // dividing by zero.
          if (what < 4 || model.empty()) {
            auto data = payload(sizeOf());
            uint32_t id = put(data);
            ASSERT_NE(id, 0u);
            // An id already in the model would mean that granules still in use were handed out
            // again.
            ASSERT_EQ(model.count(id), 0u);
            model[id] = data;
          } else {
            auto it = std::next(model.begin(), random() % model.size());
            if (what < 8) {
              auto data = payload(sizeOf());
              ASSERT_EQ(blkput(file_, it->first, data.data(), static_cast<uint32_t>(data.size())), 0);
              it->second = data;
            } else {
              ASSERT_EQ(blkdelete(file_, it->first), 0);
              model.erase(it);
            }
          }
        }
        // Reopens after odd rounds only, so the checks below see both a handle with its working
        // state and one freshly loaded from disk.
        if (round % 2) reopen(kWriteExclusive, compression);
        std::set<uint32_t> live;
        for (auto& [id, data] : model) {
          // A failed get returns an empty vector, which can't match because stored payloads have
          // at least one byte.
          ASSERT_EQ(get(id), data) << "block " << id;
          live.insert(id);
        }
        // The walker needs the live ids to tell which blocks should own granules; a deleted block
        // whose space was not given back would show up here, although the reads above would miss
        // it.
        kolutest::BlkCheckReport report = kolutest::checkBlockFile(file_, live);
        ASSERT_TRUE(report.ok) << report.problem << " (granule " << g << ", round " << round << ")";
      }
    }
  }
}

}  // namespace
