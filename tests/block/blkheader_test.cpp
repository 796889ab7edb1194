// Block file headers: short or unreadable file headers, bad open modes and granules, and the
// older allocation header format, which opens for reading only.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "block/blkfile.h"
#include "file/bks.h"
#include "support/blkbytes.h"
#include "support/tmpdir.h"

namespace {

using namespace kolutest;

TEST(BlockFileHeaders, ShortOrUnreadableHeadersAreRefusedWith321) {
  kolutest::TempDir dir;
  struct Case {
    const char* what;
    size_t size;
  } cases[] = {
      {"empty file", 0},
      {"part of the file header", 100},
      {"file header and part of the allocation header", 700},
  };
  std::vector<uint8_t> whole;
  {
    BlkFile* f = nullptr;
    std::string path = dir.file("whole.blk");
    ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), 0);
    ASSERT_EQ(blkclose(&f), 0);
    whole = fileBytes(path);
  }
  for (const Case& c : cases) {
    std::string path = dir.file("short.blk");
    writeBytes(path, std::vector<uint8_t>(whole.begin(), whole.begin() + c.size));
    // An earlier failure of the file layer (a missing file) must not be taken for this one.
    ASSERT_NE(bksaccess(dir.file("missing").c_str(), 0), 0);
    BlkFile* f = nullptr;
    EXPECT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), blk::kBadHeader) << c.what;
    EXPECT_EQ(f, nullptr);
  }
  // A file header without the allocation-header flag.
  std::vector<uint8_t> headerless = whole;
  headerless[0] = 0x01;
  writeBytes(dir.file("headerless.blk"), headerless);
  BlkFile* f = nullptr;
  EXPECT_EQ(blkopen(&f, dir.file("headerless.blk").c_str(), kWriteExclusive, 0, nullptr), blk::kBadHeader);
}

TEST(BlockFileHeaders, OpenRefusesBadModes) {
  kolutest::TempDir dir;
  std::string path = dir.file("modes.blk");
  BlkFile* f = nullptr;
  ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), 0);
  ASSERT_EQ(blkclose(&f), 0);
  for (uint16_t mode : {uint16_t(blk::kShareExclusive), uint16_t(kWriteExclusive | blk::kModeToEnd),
                        uint16_t(kWriteExclusive | blk::kModeCreate), uint16_t(kWriteExclusive | blk::kModeTemporary),
                        uint16_t(kWriteExclusive | blk::kModeReserved)}) {
    EXPECT_EQ(blkopen(&f, path.c_str(), mode, 0, nullptr), blk::kBadMode) << mode;
    EXPECT_EQ(f, nullptr);
  }
  EXPECT_EQ(blkopen(&f, dir.file("missing.blk").c_str(), kWriteExclusive, 0, nullptr), blk::kNotFound);
  // A granule the format cannot hold.
  std::vector<uint8_t> bytes = fileBytes(path);
  bytes[2] = 0x30;
  writeBytes(path, bytes);
  EXPECT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), blk::kBadGranule);
}

// A file of the older format: g = 32, byte order 1, 48 data granules of which 2 handed out,
// holding one data block "hello" at block id 1.
std::vector<uint8_t> olderFormatFile(uint8_t dirty) {
  std::vector<uint8_t> bytes(1024 + 48 * 32, 0);
  const uint8_t fileHeader[] = {0x09, 0x00, 0x20, 0x00, 0x00, 0x00, 0xE0, 0x01, 0x00, 0x00};
  std::memcpy(bytes.data(), fileHeader, sizeof fileHeader);
  uint8_t* ah = bytes.data() + 512;
  ah[0] = 1;                          // byte order
  ah[4] = 7;                          // not the current format's 1 and 500
  ah[56] = 18;                        // first-granule payload
  ah[68] = 48;                        // data granules
  ah[72] = 2;                         // high-water mark
  ah[92] = 4;                         // growth step
  ah[94] = dirty;
  const uint8_t block[] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0x00, 0x04, 'h', 'e', 'l', 'l', 'o'};
  std::memcpy(bytes.data() + 1024, block, sizeof block);
  return bytes;
}

TEST(BlockFileHeaders, OlderFormatOpensReadOnlyOnly) {
  kolutest::TempDir dir;
  std::string path = dir.file("old.blk");
  writeBytes(path, olderFormatFile(0));
  std::vector<uint8_t> before = fileBytes(path);

  BlkFile* f = nullptr;
  EXPECT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), blk::kOldFormatWrite);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(blkopen(&f, path.c_str(), blk::kModeRead | blk::kModeWrite, 0, nullptr), blk::kOldFormatWrite);

  ASSERT_EQ(blkopen(&f, path.c_str(), kReadShared, 0, nullptr), blk::kOldFormatRead);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->mode & blk::kModeOldFormat);
  EXPECT_EQ(f->dataGranules, 48u);
  EXPECT_EQ(f->highWater, 2u);
  EXPECT_EQ(f->growthStep, 4u);
  EXPECT_EQ(f->firstPayload, 18u);
  std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(readAll(f, 1), hello);
  uint32_t id = 0;
  EXPECT_EQ(blknew(f, &id, hello.data(), 5), blk::kAccessDenied);
  EXPECT_EQ(blkclose(&f), 0);
  EXPECT_EQ(fileBytes(path), before);

  // A first-granule payload that does not fit the granule is refused, not trusted.
  std::vector<uint8_t> bad = olderFormatFile(0);
  bad[512 + 56] = 200;
  writeBytes(path, bad);
  EXPECT_EQ(blkopen(&f, path.c_str(), kReadShared, 0, nullptr), blk::kBadHeader);
  EXPECT_EQ(f, nullptr);

  // The dirty rule holds for the older format too: a shared opener is refused, an exclusive one
  // counts every granule of the file as handed out (a block above the saved mark reads), and
  // the file stays as it was.
  std::vector<uint8_t> dirty = olderFormatFile(1);
  const uint8_t beyond[] = {0x05, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x00, 0x04, 'o', 'k'};
  std::memcpy(dirty.data() + 1024 + 4 * 32, beyond, sizeof beyond);
  writeBytes(path, dirty);
  EXPECT_EQ(blkopen(&f, path.c_str(), kReadShared, 0, nullptr), blk::kDirty);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(blkopen(&f, path.c_str(), blk::kModeRead | blk::kModeExclusiveRequest, 0, nullptr), blk::kOldFormatRead);
  EXPECT_EQ(f->highWater, 48u);
  EXPECT_EQ(readAll(f, 5), (std::vector<uint8_t>{'o', 'k'}));
  EXPECT_EQ(readAll(f, 1), hello);
  EXPECT_EQ(blkclose(&f), 0);
  EXPECT_EQ(fileBytes(path), dirty);
}

}  // namespace
