// A damaged allocation header must never make the allocator hand out granules of committed
// blocks: every byte of the header is flipped in turn, blocks of every size class are then
// allocated and written, and the bytes of every committed block must be unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "block/blkfile.h"
#include "support/blkcheck.h"
#include "support/filebytes.h"
#include "support/tmpdir.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr uint32_t kGranule = 32;
constexpr uint32_t kAllocHeaderAt = blk::kFileHeaderSize;

using kolutest::readFileBytes;
using kolutest::writeFileBytes;

uint64_t byteOffsetOf(uint32_t blockId) { return blk::kDataOffset + uint64_t(blockId - 1) * kGranule; }

// Payload sizes that take 1, 3 and 70 granules: classes 0, 2 and the last class.
const uint32_t kSizes[] = {10, 80, 70 * kGranule - 20};

struct Committed {
  uint32_t id;
  uint32_t granules;
};

class AllocDamageTest : public ::testing::Test {
 protected:
  // Four blocks of each size, the second and fourth of each deleted: every class in use has a
  // free-list page with two runs, and every free run but the last is followed by a live block.
  void SetUp() override {
    path_ = dir_.file("damage.blk");
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, path_.c_str(), kGranule, blk::kOrderLittle, 4, 1, kWriteExclusive, 0, nullptr), 0);
    std::vector<uint32_t> doomed;
    for (uint32_t size : kSizes) {
      for (int round = 0; round < 4; ++round) {
        std::vector<uint8_t> payload(size, static_cast<uint8_t>(0x40 + round));
        uint32_t id = 0;
        ASSERT_GE(blknew(f, &id, payload.data(), size), 0);
        if (round % 2) doomed.push_back(id);
        else committed_.push_back({id, blk::granulesFor(f, size, blk::kStateData)});
      }
    }
    for (uint32_t id : doomed) ASSERT_EQ(blkdelete(f, id), 0);
    std::set<uint32_t> live;
    for (const Committed& c : committed_) live.insert(c.id);
    kolutest::BlkCheckReport report = kolutest::checkBlockFile(f, live);
    ASSERT_TRUE(report.ok) << report.problem;
    ASSERT_EQ(report.freeRuns, doomed.size());
    ASSERT_EQ(blkclose(&f), 0);
    good_ = readFileBytes(path_);
  }

  // Opens the damaged image, allocates and writes blocks of every size until the allocator
  // refuses, and checks that the committed blocks' granules kept their bytes.
  void allocateAndCheck(const std::vector<uint8_t>& damaged) {
    writeFileBytes(path_, damaged);
    BlkFile* f = nullptr;
    if (blkopen(&f, path_.c_str(), kWriteExclusive, 0, nullptr) == 0) {
      for (int round = 0; round < 3; ++round) {
        for (uint32_t size : kSizes) {
          std::vector<uint8_t> payload(size, 0xEE);
          uint32_t id = 0;
          blknew(f, &id, payload.data(), size);
        }
      }
      blkclose(&f);
    }
    std::vector<uint8_t> after = readFileBytes(path_);
    for (const Committed& c : committed_) {
      uint64_t at = byteOffsetOf(c.id), length = uint64_t(c.granules) * kGranule;
      ASSERT_GE(after.size(), at + length) << "block " << c.id;
      EXPECT_EQ(std::memcmp(&after[at], &good_[at], length), 0) << "block " << c.id << " overwritten";
    }
  }

  uint32_t classPage(int cls) const {
    return blk::load32(&good_[kAllocHeaderAt + blk::kAhClassTable + 8 * cls + 4], blk::kOrderLittle);
  }

  kolutest::TempDir dir_;
  std::string path_;
  std::vector<uint8_t> good_;
  std::vector<Committed> committed_;
};

TEST_F(AllocDamageTest, EveryFlippedHeaderByteLeavesCommittedBlocksAlone) {
  // The lowest and highest bit of each byte, and the whole byte.
  const uint8_t masks[] = {0x01, 0x80, 0xFF};
  for (uint32_t offset = 0; offset < blk::kAllocHeaderUsed; ++offset) {
    for (uint8_t mask : masks) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset << " mask " << int(mask));
      std::vector<uint8_t> damaged = good_;
      damaged[kAllocHeaderAt + offset] ^= mask;
      allocateAndCheck(damaged);
      if (HasFailure()) return;
    }
  }
}

// The fault as met: a class's first-page pointer names another class's page (each a valid
// free-list page). The allocation answers -324 and hands nothing out.
TEST_F(AllocDamageTest, ClassPointingAtAnotherClassPageIsABadBlock) {
  const int classes[] = {0, 2, blk::kLastClass};
  for (int cls : classes) ASSERT_NE(classPage(cls), 0u) << cls;
  for (int to : classes) {
    for (int from : classes) {
      if (from == to) continue;
      SCOPED_TRACE(::testing::Message() << "class " << from << " names the page of class " << to);
      std::vector<uint8_t> damaged = good_;
      blk::store32(&damaged[kAllocHeaderAt + blk::kAhClassTable + 8 * from + 4], classPage(to), blk::kOrderLittle);
      allocateAndCheck(damaged);
      writeFileBytes(path_, damaged);
      BlkFile* f = nullptr;
      ASSERT_EQ(blkopen(&f, path_.c_str(), kWriteExclusive, 0, nullptr), 0);
      uint32_t before = f->highWater;
      uint32_t id = 0;
      uint32_t granules = from == blk::kLastClass ? 70 : static_cast<uint32_t>(from) + 1;
      EXPECT_EQ(blkalloc(f, granules, &id, 1, false), blk::kBadBlock);
      EXPECT_EQ(f->highWater, before);
      blkclose(&f);
    }
  }
}

// Files written before split remainders were marked keep the rest of a long run without a header
// of its own. Such a run is handed out as its list gives it; a run whose first granule heads a
// live block of that id is refused all the same.
TEST(AllocRemainderTest, AnUnmarkedRestOfALongRunIsTakenButNeverALiveBlock) {
  struct Case {
    const char* what;
    bool liveHeader;
    int expected;
  };
  const Case cases[] = {
      {"the rest's first granule as an older engine left it", false, 0},
      {"the rest's first granule heads a live block", true, blk::kBadBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kolutest::TempDir dir;
    std::string path = dir.file("rest.blk");
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, path.c_str(), kGranule, blk::kOrderLittle, 4, 1, kWriteExclusive, 0, nullptr), 0);
    uint32_t run = 0, first = 0;
    ASSERT_GE(blkalloc(f, 100, &run, blk::kAllocHighWaterOnly, false), 0);
    ASSERT_GE(blkfree(f, run, 100, true, 0, nullptr, false), 0);
    ASSERT_GE(blkalloc(f, 30, &first, blk::kAllocFreeListsFirst, false), 0);
    ASSERT_EQ(first, run);  // the long run's item now keeps its last 70 granules
    ASSERT_EQ(blkclose(&f), 0);

    std::vector<uint8_t> image = readFileBytes(path);
    const uint32_t rest = run + 30;
    uint8_t* granule = &image[byteOffsetOf(rest)];
    std::memset(granule, 0, kGranule);
    if (c.liveHeader) {
      blk::BlockHeader h;
      h.id = rest;
      h.length = 10;
      h.state = blk::kStateData;
      blk::encodeBlockHeader(granule, h, blk::kOrderLittle);
    }
    writeFileBytes(path, image);

    ASSERT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), 0);
    uint32_t taken = 0;
    EXPECT_EQ(blkalloc(f, 70, &taken, blk::kAllocFreeListsFirst, false), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(taken, rest);
    }
    blkclose(&f);
  }
}

}  // namespace
