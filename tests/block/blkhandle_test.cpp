// The block-file handle: its refusals on an open or closed handle, what it keeps of the create,
// and the file information it reports.
#include "block/blkhandle.h"

#include <gtest/gtest.h>

#include <string>

#include "support/tmpdir.h"

namespace {

constexpr uint16_t kMode = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;

TEST(BlkHandle, RefusesWhatItsStateForbidsAndReportsTheFile) {
  kolutest::TempDir dir;
  std::string path = dir.file("data.blk");
  BlkHandle handle;
  // Nothing has been opened yet, so this covers the never-opened handle; the second -302 below
  // covers one that was opened and closed.
  EXPECT_EQ(handle.Close(), -302);
  ASSERT_EQ(handle.Create(path.c_str(), 32, blk::kOrderLittle, 10, 10, 512, kMode, 0, nullptr), 0);
  EXPECT_EQ(handle.Mode(), kMode);
  EXPECT_EQ(handle.UserWord(), 512);
  // The user word is 7 here instead of 512, so the later UserWord check shows that the refused
  // calls left the handle's state alone.
  EXPECT_EQ(handle.Create(path.c_str(), 32, blk::kOrderLittle, 10, 10, 7, kMode, 0, nullptr), -301);
  uint8_t order = 0;
  EXPECT_EQ(handle.Open(path.c_str(), kMode, 0, &order, nullptr), -301);
  EXPECT_EQ(handle.UserWord(), 512);

  BlkInfo info;
  handle.GetInfo(info);
  EXPECT_EQ(info.byteOrder, blk::kOrderLittle);
  EXPECT_EQ(info.granuleSize, 32u);
  EXPECT_EQ(info.fileSize, 5120u);  // 512 + (512 / 32 + 128 data granules) * 32
  // No block has been allocated, so the mark is 0 although the file already has 128 data granules.
  EXPECT_EQ(info.highWater, 0u);
  EXPECT_EQ(info.growthStep, 10);
  EXPECT_EQ(info.blockHeaderSize, 14);
  ASSERT_EQ(handle.Close(), 0);
  EXPECT_FALSE(handle.IsOpen());
  EXPECT_EQ(handle.Close(), -302);

  // Open takes no byte order as input; it reports the one given at creation through the out
  // parameter.
  ASSERT_EQ(handle.Open(path.c_str(), blk::kModeRead, 0, &order, nullptr), 0);
  EXPECT_EQ(order, blk::kOrderLittle);
  EXPECT_EQ(handle.Mode(), blk::kModeRead);
}

}  // namespace
