// Block files at their edges: unreadable headers, the older format, the once-read environment
// switches (each in a child process of its own), and failing writes, grows and flushes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kopf/fault.h"
#include "kopf/process.h"
#include "storage/blkfile.h"
#include "storage/bks.h"
#include "storage/envswitch.h"
#include "storage/kotxmgr.h"
#include "support/blkcheck.h"
#include "support/tmpdir.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr uint16_t kReadShared = blk::kModeRead | blk::kShareReadWrite;

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readAll(BlkFile* f, uint32_t id, int* rc = nullptr) {
  std::vector<uint8_t> buffer(1 << 16);
  uint32_t size = 0;
  int r = blkget(f, id, static_cast<uint32_t>(buffer.size()), buffer.data(), &size);
  if (rc) *rc = r;
  buffer.resize(r >= 0 ? size : 0);
  return buffer;
}

// Runs fn in a child process with the given environment switches set (and read afresh there);
// answers the child's exit status.
int inChild(const std::map<std::string, std::string>& env, int (*fn)(void*), void* arg) {
  struct Call {
    const std::map<std::string, std::string>* env;
    int (*fn)(void*);
    void* arg;
  } call{&env, fn, arg};
  kopf::ChildProcess child;
  if (!child.start(
          [](void* p) {
            auto* c = static_cast<Call*>(p);
            for (const auto& [name, value] : *c->env) setenv(name.c_str(), value.c_str(), 1);
            kocore::envSwitchesReload();
            return c->fn(c->arg);
          },
          &call))
    return -1;
  return child.wait();
}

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

  // The dirty rule holds for the older format too.
  writeBytes(path, olderFormatFile(1));
  EXPECT_EQ(blkopen(&f, path.c_str(), kReadShared, 0, nullptr), blk::kDirty);
  EXPECT_EQ(f, nullptr);
}

// KONOTRANSACTIONS: Begin and Commit answer 0, Abort does nothing, and writes reach the file at once.
int noTransactionsChild(void* arg) {
  const std::string& folder = *static_cast<std::string*>(arg);
  KoLocalTransactionMgr tx;
  tx.SetLogPath(folder.c_str());
  tx.SetRecoveryFile(1);
  std::string path = folder + "/data.blk";
  BlkFile* f = nullptr;
  if (blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, &tx) != 0) return 10;
  blkaddtx(f, nullptr);
  if (tx.Begin(0) != 0 || tx.nesting() != 0) return 11;
  uint32_t id = 0;
  uint8_t payload[3] = {0x51, 0x52, 0x53};
  if (blknew(f, &id, payload, 3) != 0 || id != 1) return 12;
  std::vector<uint8_t> bytes = fileBytes(path);
  if (bytes.size() < 1024 + 17 || bytes[1024 + 14] != 0x51 || bytes[1024 + 16] != 0x53) return 13;
  tx.Abort(0);
  if (readAll(f, id) != std::vector<uint8_t>(payload, payload + 3)) return 14;
  if (tx.Commit(0) != 0) return 15;
  if (blkclose(&f) != 0) return 16;
  std::ifstream log(folder + "/recovery.log");
  return log.good() ? 17 : 0;
}

// KONODIRTYFLAG: an exclusive writer never marks the file dirty and writes its counters at once.
int noDirtyFlagChild(void* arg) {
  const std::string& folder = *static_cast<std::string*>(arg);
  std::string path = folder + "/data.blk";
  BlkFile* f = nullptr;
  if (blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr) != 0) return 10;
  uint32_t id = 0;
  std::vector<uint8_t> payload(100, 0x42);
  if (blknew(f, &id, payload.data(), 100) != 0) return 11;
  if (f->mode & blk::kModeDirtySet) return 12;
  std::vector<uint8_t> bytes = fileBytes(path);
  if (bytes[512 + blk::kAhDirty] != 0) return 13;
  if (blk::load32(&bytes[512 + blk::kAhHighWater], 1) != 4) return 14;  // (14 + 100) / 32 granules
  return blkclose(&f) == 0 ? 0 : 15;
}

// KOREADONLY: a file opened for writing is opened read only underneath; writes fail with -305.
int readOnlyChild(void* arg) {
  const std::string& path = *static_cast<std::string*>(arg);
  std::vector<uint8_t> before = fileBytes(path);
  for (uint16_t mode : {kWriteExclusive, uint16_t(blk::kModeWrite | blk::kModeExclusiveRequest)}) {
    BlkFile* f = nullptr;
    if (blkopen(&f, path.c_str(), mode, 0, nullptr) != 0) return 10;
    if (readAll(f, 1) != std::vector<uint8_t>{9, 8, 7}) return 11;
    uint32_t id = 0;
    uint8_t byte = 1;
    if (blknew(f, &id, &byte, 1) != blk::kAccessDenied) return 12;
    if (blkput(f, 1, &byte, 1) != blk::kAccessDenied) return 13;
    blkclose(&f);
  }
  return fileBytes(path) == before ? 0 : 14;
}

TEST(BlockFileSwitches, OnceReadSwitchesTakeEffectInTheirProcess) {
  {
    kolutest::TempDir dir;
    std::string folder = dir.path();
    EXPECT_EQ(inChild({{"KONOTRANSACTIONS", ""}}, noTransactionsChild, &folder), 0);
  }
  {
    kolutest::TempDir dir;
    std::string folder = dir.path();
    EXPECT_EQ(inChild({{"KONODIRTYFLAG", "1"}}, noDirtyFlagChild, &folder), 0);
  }
  {
    kolutest::TempDir dir;
    std::string path = dir.file("data.blk");
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), 0);
    uint32_t id = 0;
    uint8_t payload[3] = {9, 8, 7};
    ASSERT_EQ(blknew(f, &id, payload, 3), 0);
    ASSERT_EQ(blkclose(&f), 0);
    EXPECT_EQ(inChild({{"KOREADONLY", "1"}}, readOnlyChild, &path), 0);
  }
}

}  // namespace
