// Block files at their edges: unreadable headers and bad modes, the older format, the once-read
// environment switches (each in a child process of its own), size classes, scans, corrupt free
// lists, shadow runs against a model, the external backup, and failing writes, grows and flushes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kopf/fault.h"
#include "kopf/process.h"
#include "kotypes/memfile.h"
#include "block/blkfile.h"
#include "tx/blkshadow.h"
#include "file/bks.h"
#include "base/envswitch.h"
#include "tx/kotxmgr.h"
#include "file/vio.h"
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

std::vector<uint8_t> payloadOfBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  return bytes;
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

// KOREADONLY: a file opened for writing is opened read only underneath; writes fail with -305,
// a dirty file is repaired in memory only, and the close leaves the file as it was.
int readOnlyChild(void* arg) {
  const std::string& path = *static_cast<std::string*>(arg);
  std::vector<uint8_t> before = fileBytes(path);
  if (before.size() < 1024 || before[512 + blk::kAhDirty] != 1) return 9;
  for (uint16_t mode : {kWriteExclusive, uint16_t(blk::kModeWrite | blk::kModeExclusiveRequest)}) {
    BlkFile* f = nullptr;
    if (blkopen(&f, path.c_str(), mode, 0, nullptr) != 0) return 10;
    if (readAll(f, 1) != std::vector<uint8_t>{9, 8, 7}) return 11;
    uint32_t id = 0;
    uint8_t byte = 1;
    if (blknew(f, &id, &byte, 1) != blk::kAccessDenied) return 12;
    if (blkput(f, 1, &byte, 1) != blk::kAccessDenied) return 13;
    if (blkclose(&f) != 0) return 14;
  }
  return fileBytes(path) == before ? 0 : 15;
}

// blkflush closes the OS handle (it reopens on use) unless KONOFLUSH is set; answers whether the
// handle stayed open, or 2 on a failure.
int flushKeepsHandleChild(void* arg) {
  const std::string& folder = *static_cast<std::string*>(arg);
  BlkFile* f = nullptr;
  if (blkcreate(&f, (folder + "/data.blk").c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr) != 0) return 2;
  uint32_t id = 0;
  uint8_t byte = 5;
  if (blknew(f, &id, &byte, 1) != 0 || blkflush(f) != 0) return 2;
  int open = vioOsHandle(f->gf.vio) != kBksNoHandle ? 1 : 0;
  if (readAll(f, id) != std::vector<uint8_t>{5} || blkclose(&f) != 0) return 2;
  return open;
}

TEST(BlockFileSwitches, OnceReadSwitchesTakeEffectInTheirProcess) {
  {
    kolutest::TempDir dir;
    std::string folder = dir.path();
    EXPECT_EQ(inChild({}, flushKeepsHandleChild, &folder), 0);
  }
  {
    kolutest::TempDir dir;
    std::string folder = dir.path();
    EXPECT_EQ(inChild({{"KONOFLUSH", "1"}}, flushKeepsHandleChild, &folder), 1);
  }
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
    // Left as a crashed writer leaves it: dirty on disk.
    gfClose(f->gf);
    delete f;
    EXPECT_EQ(inChild({{"KOREADONLY", "1"}}, readOnlyChild, &path), 0);
  }
}


class BlockFileEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(blkcreate(&f_, dir_.file("edges.blk").c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), 0);
  }
  void TearDown() override {
    if (f_) {
      EXPECT_EQ(blkclose(&f_), 0);
    }
  }
  uint32_t put(size_t size, uint8_t fill) {
    std::vector<uint8_t> data(size, fill);
    uint32_t id = 0;
    EXPECT_EQ(blknew(f_, &id, data.data(), uint32_t(size)), 0);
    return id;
  }
  // The items of a class's first free-list page.
  std::vector<uint32_t> firstPageItems(int cls) {
    std::vector<uint8_t> page(512);
    EXPECT_EQ(gfRead(f_->gf, blk::granuleOf(f_, f_->classFirstPage[cls]), f_->pageGranules, page.data()), 0);
    const uint8_t* body = page.data() + f_->blockHeaderSize;
    uint32_t count = blk::load32(body, 1);
    std::vector<uint32_t> items;
    for (uint32_t i = 0; i < count * (cls == blk::kLastClass ? 2 : 1); ++i) items.push_back(blk::load32(body + 8 + 4 * i, 1));
    return items;
  }

  kolutest::TempDir dir_;
  BlkFile* f_ = nullptr;
};

TEST_F(BlockFileEdges, FreedRunsGoToTheirSizeClass) {
  uint32_t r59 = 0, r58 = 0, r10 = 0;
  ASSERT_EQ(blkalloc(f_, 59, &r59, 1, false), 0);
  ASSERT_EQ(blkalloc(f_, 58, &r58, 1, false), 0);
  ASSERT_EQ(blkalloc(f_, 10, &r10, 1, false), 0);
  ASSERT_EQ(blkfree(f_, r59, 59, true, 0, nullptr, false), 0);
  ASSERT_EQ(blkfree(f_, r58, 58, true, 0, nullptr, false), 0);
  EXPECT_EQ(firstPageItems(58), (std::vector<uint32_t>{59, r59}));
  EXPECT_EQ(firstPageItems(57), (std::vector<uint32_t>{r58}));
  // The freed run's first granule says so: state 1, length spanning its granules.
  uint8_t granule[32];
  ASSERT_EQ(gfRead(f_->gf, blk::granuleOf(f_, r58), 1, granule), 0);
  blk::BlockHeader h = blk::decodeBlockHeader(granule, 1);
  EXPECT_EQ(h.state, blk::kStateFreed);
  EXPECT_EQ(h.length, 57u * 32 + 1);
  // More than any free run holds: from the high-water mark, the free runs stay.
  uint32_t mark = f_->highWater, big = 0;
  ASSERT_EQ(blkalloc(f_, 60, &big, 1, false), 0);
  EXPECT_EQ(big, mark + 1);
  EXPECT_EQ(firstPageItems(58), (std::vector<uint32_t>{59, r59}));
  EXPECT_EQ(firstPageItems(57), (std::vector<uint32_t>{r58}));
  // Source 2 ignores the free lists.
  uint32_t fresh = 0;
  ASSERT_EQ(blkalloc(f_, 58, &fresh, 2, false), 0);
  EXPECT_EQ(fresh, mark + 61);
  ASSERT_EQ(blkalloc(f_, 58, &fresh, 1, false), 0);
  EXPECT_EQ(fresh, r58);
  EXPECT_EQ(blkalloc(f_, 0, &fresh, 1, false), blk::kBadSize);
}

TEST_F(BlockFileEdges, ScansByFilterAndDirection) {
  uint32_t a = put(10, 1), b = put(100, 2), c = put(20, 3);
  ASSERT_EQ(blkdelete(f_, b), 0);  // its run goes to a free list: a page is made for it
  uint32_t page = 0;
  for (int k = 0; k < blk::kClassCount; ++k)
    if (f_->classFirstPage[k]) page = f_->classFirstPage[k];
  ASSERT_NE(page, 0u);

  // Filter 0 visits data blocks and free-list pages in file order.
  std::vector<uint8_t> buffer(512);
  uint32_t size = 0, id = 0;
  uint8_t filter = 0;
  std::vector<std::pair<uint32_t, uint8_t>> seen;
  int rc = blkgetr(f_, 512, buffer.data(), &size, &filter, &id);
  while (rc >= 0) {
    seen.emplace_back(id, filter);
    int32_t steps = 1;
    filter = 0;
    rc = blkgetx(f_, &steps, 512, buffer.data(), &size, &filter, &id, nullptr);
  }
  EXPECT_EQ(rc, blk::kBeyondFile);
  std::vector<std::pair<uint32_t, uint8_t>> expected = {{a, blk::kStateData}, {c, blk::kStateData}, {page, blk::kStatePage}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);

  // Back from c by one data block is a; two steps back from c run off the start.
  f_->currentBlock = c;
  int32_t steps = -1;
  filter = blk::kStateData;
  EXPECT_EQ(blkgetx(f_, &steps, 512, buffer.data(), &size, &filter, &id, nullptr), blk::kShorter);
  EXPECT_EQ(id, a);
  EXPECT_EQ(steps, 0);
  f_->currentBlock = c;
  steps = -2;
  filter = blk::kStateData;
  EXPECT_EQ(blkgetx(f_, &steps, 512, buffer.data(), &size, &filter, &id, nullptr), blk::kBlockIdZero);
  EXPECT_EQ(steps, -1);
  // Filter 2 finds only the page; another filter is refused.
  f_->currentBlock = 0;
  steps = 1;
  filter = blk::kStatePage;
  EXPECT_GE(blkgetx(f_, &steps, 512, buffer.data(), &size, &filter, &id, nullptr), 0);
  EXPECT_EQ(id, page);
  filter = 1;
  steps = 1;
  EXPECT_EQ(blkgetx(f_, &steps, 512, buffer.data(), &size, &filter, &id, nullptr), blk::kBadSize);
  // Going back from position 0, or forward from beyond the high-water mark.
  f_->currentBlock = 0;
  steps = -1;
  filter = blk::kStateData;
  EXPECT_EQ(blkgetx(f_, &steps, 512, buffer.data(), &size, &filter, &id, nullptr), blk::kBlockIdZero);
  f_->currentBlock = f_->highWater + 1;
  steps = 1;
  EXPECT_EQ(blkgetx(f_, &steps, 512, buffer.data(), &size, &filter, &id, nullptr), blk::kBeyondFile);
}

TEST_F(BlockFileEdges, MemoryFileFormsKeepTheHeaderSpace) {
  MemFile memory(0, 64);
  std::vector<uint8_t> payload = payloadOfBytes(300);
  ASSERT_EQ(memory.Put(payload.data(), 14, int32_t(payload.size())), int32_t(payload.size()));
  uint32_t id = 0;
  ASSERT_EQ(blknewm(f_, &id, 14 + 300, memory), 0);
  EXPECT_EQ(blk::load32(memory.Data(), 1), id);  // the header was written into the header space
  EXPECT_EQ(readAll(f_, id), payload);
  MemFile back(0, 64);
  uint32_t length = 0;
  ASSERT_EQ(blkgetm(f_, id, &length, back), 0);
  EXPECT_EQ(length, 314u);
  EXPECT_EQ(std::vector<uint8_t>(back.Data() + 14, back.Data() + 314), payload);
  std::vector<uint8_t> shorter(payload.begin(), payload.begin() + 40);
  MemFile rewrite(0, 64);
  ASSERT_EQ(rewrite.Put(shorter.data(), 14, 40), 40);
  ASSERT_EQ(blkputm(f_, id, 54, rewrite), 0);
  EXPECT_EQ(readAll(f_, id), shorter);
  EXPECT_EQ(blknewm(f_, &id, 54, rewrite), blk::kNewWithId);
  uint32_t none = 0;
  EXPECT_EQ(blknewm(f_, &none, 55, rewrite), blk::kBadSize);  // beyond the memory file
}

TEST_F(BlockFileEdges, FreeListPageIsByteExact) {
  uint32_t run = 0;
  ASSERT_EQ(blkalloc(f_, 3, &run, 1, false), 0);
  ASSERT_EQ(run, 1u);
  ASSERT_EQ(blkfree(f_, run, 3, true, 0, nullptr, false), 0);
  ASSERT_EQ(f_->classFirstPage[2], 4u);  // the page comes from the high-water mark
  ASSERT_EQ(blkclose(&f_), 0);
  std::vector<uint8_t> bytes = fileBytes(dir_.file("edges.blk"));
  const uint8_t page[] = {0x04, 0, 0, 0, 0, 0, 0, 0, 0x12, 0, 0, 0, 0x00, 0x02,  // header: 32 - 14 = 18, state 2
                          0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0};               // one item, no next: run 1
  const size_t at = 1024 + 3 * 32;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + sizeof page),
            std::vector<uint8_t>(page, page + sizeof page));
  // The freed run's first granule: id 1, length (3 - 1) * 32 + 1 = 65, state 1.
  const uint8_t freed[] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x41, 0, 0, 0, 0x00, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1024, bytes.begin() + 1024 + sizeof freed),
            std::vector<uint8_t>(freed, freed + sizeof freed));
  // Class 2 in the allocation header: flag 1, first page 4.
  const uint8_t entry[] = {0x01, 0, 0, 0, 0x04, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 512 + 28 + 16, bytes.begin() + 512 + 28 + 24),
            std::vector<uint8_t>(entry, entry + sizeof entry));
  EXPECT_EQ(blk::load32(&bytes[512 + blk::kAhHighWater], 1), 3u + 16);
}

TEST(TemporaryBlockFile, GetsAUniqueNameAndIsDeletedWhenClosed) {
  kolutest::TempDir dir;
  std::string pattern = dir.file("tmpXXXXXX");
  const uint16_t mode = kWriteExclusive | blk::kModeTemporary | blk::kModeBookkeeping;
  BlkFile* first = nullptr;
  BlkFile* second = nullptr;
  ASSERT_EQ(blkcreate(&first, pattern.c_str(), 64, 1, 4, 1, mode, 0, nullptr), 0);
  ASSERT_EQ(blkcreate(&second, pattern.c_str(), 64, 1, 4, 1, mode, 0, nullptr), 0);
  std::string a = first->gf.name, b = second->gf.name;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, a.size() - 6), dir.file("tmp"));
  EXPECT_EQ(a.find("XXXXXX"), std::string::npos);
  uint32_t id = 0;
  uint8_t byte = 3;
  ASSERT_EQ(blknew(first, &id, &byte, 1), 0);
  EXPECT_TRUE(std::ifstream(a).good());
  EXPECT_EQ(blkclose(&first), 0);
  EXPECT_EQ(blkclose(&second), 0);
  EXPECT_FALSE(std::ifstream(a).good());
  EXPECT_FALSE(std::ifstream(b).good());
}

// A free-list item outside the granules handed out is refused as a bad block, and nothing is
// written at it.
TEST_F(BlockFileEdges, CorruptFreeListItemIsABadBlock) {
  for (uint32_t cls : {2u, 58u}) {
    for (uint32_t start : {0u, 5000u}) {
      SCOPED_TRACE(testing::Message() << "class " << cls << " start " << start);
      std::string path = dir_.file("item.blk");
      std::remove(path.c_str());
      BlkFile* f = nullptr;
      ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), 0);
      uint32_t size = cls + 1 + (cls == 58 ? 10 : 0), run = 0;
      ASSERT_EQ(blkalloc(f, size, &run, 1, false), 0);
      ASSERT_EQ(blkfree(f, run, size, true, 0, nullptr, false), 0);
      uint32_t page = f->classFirstPage[cls];
      ASSERT_EQ(blkclose(&f), 0);
      std::vector<uint8_t> bytes = fileBytes(path);
      size_t item = 1024 + size_t(page - 1) * 32 + 14 + 8 + (cls == 58 ? 4 : 0);
      blk::store32(&bytes[item], start, 1);
      writeBytes(path, bytes);
      ASSERT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), 0);
      std::vector<uint8_t> payload(size * 32 - 20, 0x5A);
      uint32_t id = 0;
      EXPECT_EQ(blknew(f, &id, payload.data(), uint32_t(payload.size())), blk::kBadBlock);
      EXPECT_EQ(blkclose(&f), 0);
      std::vector<uint8_t> after = fileBytes(path);
      EXPECT_EQ(std::vector<uint8_t>(after.begin() + 512, after.begin() + 1024),
                std::vector<uint8_t>(bytes.begin() + 512, bytes.begin() + 1024));
    }
  }
}

// A class table naming a page beyond the file: the allocation answers -324, never a detail code.
TEST_F(BlockFileEdges, ClassPageBeyondTheFileIsABadBlock) {
  std::string path = dir_.file("table.blk");
  BlkFile* f = nullptr;
  ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), 0);
  ASSERT_EQ(blkclose(&f), 0);
  std::vector<uint8_t> bytes = fileBytes(path);
  blk::store32(&bytes[512 + 28 + 8 * 0], 1, 1);
  blk::store32(&bytes[512 + 28 + 8 * 0 + 4], 100000, 1);
  writeBytes(path, bytes);
  ASSERT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), 0);
  uint32_t id = 0;
  uint8_t byte = 1;
  EXPECT_EQ(blknew(f, &id, &byte, 1), blk::kBadBlock);
  EXPECT_EQ(blkclose(&f), 0);
}

// A file cut short below its high-water mark (a truncated copy) is refused at open: its counters
// claim granules the file does not hold, and writing there would hand out space that is gone.
TEST_F(BlockFileEdges, FileCutBelowItsHighWaterMarkIsRefused) {
  std::string path = dir_.file("cut.blk");
  BlkFile* f = nullptr;
  ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 1, 1, kWriteExclusive, 0, nullptr), 0);
  std::vector<uint8_t> payload = payloadOfBytes(600);
  uint32_t id = 0;
  ASSERT_EQ(blknew(f, &id, payload.data(), 600), 0);
  ASSERT_EQ(blkclose(&f), 0);
  std::vector<uint8_t> bytes = fileBytes(path);
  bytes.resize(1024 + 5 * 32);
  writeBytes(path, bytes);
  EXPECT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), blk::kBadHeader);
  EXPECT_EQ(f, nullptr);
}

// A free-list page whose item count cannot be right is refused as a bad block, for taking
// runs and for putting them.
TEST_F(BlockFileEdges, CorruptFreeListPageCountIsABadBlock) {
  for (uint32_t count : {0xFFFFFFFFu, 200u}) {
    SCOPED_TRACE(count);
    std::string path = dir_.file("corrupt.blk");
    std::remove(path.c_str());
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), 0);
    uint32_t run = 0, other = 0;
    ASSERT_EQ(blkalloc(f, 3, &run, 1, false), 0);
    ASSERT_EQ(blkalloc(f, 3, &other, 1, false), 0);
    ASSERT_EQ(blkfree(f, run, 3, true, 0, nullptr, false), 0);
    uint32_t page = f->classFirstPage[2];
    ASSERT_EQ(blkclose(&f), 0);
    std::vector<uint8_t> bytes = fileBytes(path);
    blk::store32(&bytes[1024 + (page - 1) * 32 + 14], count, 1);
    writeBytes(path, bytes);
    ASSERT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), 0);
    uint32_t got = 0;
    EXPECT_EQ(blkalloc(f, 3, &got, 1, false), blk::kBadBlock);
    EXPECT_EQ(blkfree(f, other, 3, true, 0, nullptr, false), blk::kBadBlock);
    EXPECT_EQ(blkclose(&f), 0);
  }
}

// Every successful read, write or delete, raw ones included, moves the current block id.
TEST_F(BlockFileEdges, RawOperationsSetTheCurrentBlock) {
  std::vector<uint8_t> node(64, 0x33), back(64);
  uint32_t a = 0, b = 0, payload = 0;
  ASSERT_EQ(blknewraw(f_, &a, node.data(), 64), 0);
  ASSERT_EQ(blknewraw(f_, &b, node.data(), 64), 0);
  EXPECT_EQ(f_->currentBlock, b);
  ASSERT_EQ(blkgetraw(f_, a, 64, back.data(), &payload), 0);
  EXPECT_EQ(f_->currentBlock, a);
  ASSERT_EQ(blkputraw(f_, b, node.data(), 64), 0);
  EXPECT_EQ(f_->currentBlock, b);
  ASSERT_EQ(blkdeleteraw(f_, a, 64, node.data()), 0);
  EXPECT_EQ(f_->currentBlock, a);
  // The raw read of a deleted block: its freed header.
  EXPECT_EQ(blkgetraw(f_, a, 64, back.data(), &payload), blk::kBadBlock);
  EXPECT_EQ(blkerror(f_), blk::kIsFreed);
}

// A writer without the exclusive-owner bit writes every allocation change to the file; an abort
// still leaves the file byte-identical, its counters as at Begin, and no page of the aborted
// transaction in its cache.
TEST(SharedWriter, AbortLeavesTheFileAndTheCountersAsAtBegin) {
  kolutest::TempDir dir;
  KoLocalTransactionMgr tx;
  tx.SetLogPath(dir.path().c_str());
  std::string path = dir.file("data.blk");
  const uint16_t kWriteShared = blk::kModeRead | blk::kModeWrite;
  BlkFile* f = nullptr;
  ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteShared, 0, &tx), 0);
  blkaddtx(f, nullptr);
  std::vector<uint8_t> payload = payloadOfBytes(200);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(blknew(f, &a, payload.data(), 200), 0);
  ASSERT_EQ(blknew(f, &b, payload.data(), 100), 0);
  EXPECT_EQ(blk::load32(&fileBytes(path)[512 + blk::kAhHighWater], 1), f->highWater);
  std::vector<uint8_t> before = fileBytes(path);
  uint32_t mark = f->highWater, data = f->dataGranules;

  ASSERT_EQ(tx.Begin(0), 1);
  ASSERT_EQ(blkdelete(f, a), 0);
  for (int i = 0; i < 30; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(blknew(f, &id, payload.data(), 150), 0);
  }
  tx.Abort(0);
  EXPECT_EQ(fileBytes(path), before);
  EXPECT_EQ(f->highWater, mark);
  EXPECT_EQ(f->dataGranules, data);
  EXPECT_EQ(readAll(f, a), payload);
  uint32_t next = 0;
  ASSERT_EQ(blknew(f, &next, payload.data(), 10), 0);
  EXPECT_EQ(next, mark + 1);
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(f, {a, b, next});
  EXPECT_TRUE(report.ok) << report.problem;
  EXPECT_EQ(blkclose(&f), 0);
}

// Shadow runs against a model: random granule writes and reads in nested levels read back as a
// plain array would; runs stay sorted, disjoint and apart; a committed level lands in the file,
// an aborted one leaves no trace.
TEST(ShadowModel, RandomWritesAndReadsAgreeWithAnArray) {
  kolutest::TempDir dir;
  KoLocalTransactionMgr tx;
  std::string path = dir.file("shadow.blk");
  BlkFile* f = nullptr;
  ASSERT_EQ(blkcreate(&f, path.c_str(), 16, 1, 40, 1, kWriteExclusive, 0, &tx), 0);
  GranuleFile& gf = f->gf;
  const uint32_t g = 16, first = 40, last = gfRealGranules(gf);  // past the headers and the class table
  ASSERT_GT(last, first + 300);
  std::vector<uint8_t> model(size_t(last + 1) * g, 0);
  for (uint32_t n = 1; n <= last; ++n) ASSERT_EQ(gfReadDirect(gf, n, 1, &model[size_t(n) * g]), 0);
  std::mt19937 random(77);
  auto runsAreSound = [&] {
    const ShadowRun* previous = nullptr;
    for (const auto& [first, run] : gf.shadow->current()->runs()) {
      if (first != run.first || run.data.size() != size_t(run.count) * g || run.count == 0) return false;
      if (previous && previous->end() >= run.first) return false;  // sorted, disjoint, not touching
      previous = &run;
    }
    return true;
  };
  for (int round = 0; round < 40; ++round) {
    bool nested = round % 3 == 1;
    bool commit = round % 4 != 3;
    std::vector<uint8_t> before = model;
    ASSERT_EQ(tx.Begin(0), 1);
    if (nested) {
      ASSERT_EQ(tx.Begin(1), 2);
    }
    for (int op = 0; op < 60; ++op) {
      uint32_t a = first + random() % 300, n = 1 + random() % 12;
      if (random() % 3) {
        std::vector<uint8_t> data(size_t(n) * g);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        ASSERT_EQ(gfWrite(gf, a, n, data.data()), 0);
        std::copy(data.begin(), data.end(), model.begin() + size_t(a) * g);
        ASSERT_TRUE(runsAreSound()) << "round " << round << " op " << op;
      } else {
        std::vector<uint8_t> got(size_t(n) * g);
        ASSERT_EQ(gfRead(gf, a, n, got.data()), 0);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + size_t(a) * g)) << "round " << round << " op " << op;
      }
    }
    if (nested && round % 6 == 4) {
      tx.Abort(1);  // only the inner level goes
      model = before;
      std::vector<uint8_t> got(size_t(300) * g);
      ASSERT_EQ(gfRead(gf, first, 300, got.data()), 0);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + size_t(first) * g)) << "round " << round;
    } else if (nested) {
      ASSERT_EQ(tx.Commit(1), 1);
    }
    if (commit) {
      ASSERT_EQ(tx.Commit(0), 0);
    } else {
      tx.Abort(0);
      model = before;
    }
    std::vector<uint8_t> bytes = fileBytes(path);
    for (uint32_t n = first; n < first + 312; ++n)
      ASSERT_TRUE(std::equal(model.begin() + size_t(n) * g, model.begin() + size_t(n + 1) * g, bytes.begin() + 512 + size_t(n - 1) * g))
          << "round " << round << " granule " << n;
  }
  ASSERT_EQ(blkclose(&f), 0);
}

TEST(ExternalBackup, HoldsEveryWriteUntilItEnds) {
  kolutest::TempDir dir;
  KoLocalTransactionMgr tx;
  tx.SetLogPath(dir.path().c_str());
  tx.SetRecoveryFile(1);
  std::string path = dir.file("data.blk");
  BlkFile* f = nullptr;
  ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, &tx), 0);
  blkaddtx(f, nullptr);
  EXPECT_EQ(tx.SetExternalBackup(0), kTxNoBackup);
  std::vector<uint8_t> before = fileBytes(path);
  ASSERT_EQ(tx.SetExternalBackup(1), 0);
  EXPECT_EQ(tx.SetExternalBackup(1), kTxBackupRunning);
  ASSERT_EQ(tx.Begin(0), 2);
  uint32_t id = 0;
  std::vector<uint8_t> payload = payloadOfBytes(100);
  ASSERT_EQ(blknew(f, &id, payload.data(), 100), 0);
  EXPECT_EQ(tx.Commit(0), 1);
  ASSERT_EQ(tx.Begin(0), 2);
  uint32_t dropped = 0;
  ASSERT_EQ(blknew(f, &dropped, payload.data(), 50), 0);
  tx.Abort(0);
  EXPECT_EQ(readAll(f, id), payload);
  EXPECT_EQ(fileBytes(path), before);  // the files stay as they were while the backup runs
  EXPECT_EQ(tx.SetExternalBackup(0), 0);
  EXPECT_EQ(tx.nesting(), 0);
  EXPECT_EQ(tx.SetExternalBackup(0), kTxNoBackup);
  ASSERT_EQ(blkclose(&f), 0);
  ASSERT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), 0);
  EXPECT_EQ(readAll(f, id), payload);
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(f, {id});
  EXPECT_TRUE(report.ok) << report.problem;
  EXPECT_EQ(blkclose(&f), 0);
}

// Sets an environment switch for the life of the object, read afresh on both ends.
class ScopedSwitch {
 public:
  ScopedSwitch(const char* name, const char* value) : name_(name) {
    setenv(name, value, 1);
    kocore::envSwitchesReload();
  }
  ~ScopedSwitch() {
    unsetenv(name_);
    kocore::envSwitchesReload();
  }

 private:
  const char* name_;
};

std::vector<uint8_t> payloadOf(uint32_t seed, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 5));
  return bytes;
}

// A folder holding one block file under a transaction manager with the redo log on, opened the
// way a database opens it: the log replayed first.
struct LoggedStore {
  std::string folder;
  std::unique_ptr<KoLocalTransactionMgr> tx;
  BlkFile* file = nullptr;

  int open(bool create) {
    int rc = KoLocalTransactionMgr::Recover(folder.c_str());
    if (rc < 0 && rc != -1) return rc;
    tx = std::make_unique<KoLocalTransactionMgr>();
    tx->SetLogPath(folder.c_str());
    tx->SetRecoveryFile(1);
    std::string path = folder + "/data.blk";
    rc = create ? blkcreate(&file, path.c_str(), 32, 1, 4, 1, kWriteExclusive, 0, tx.get())
                : blkopen(&file, path.c_str(), kWriteExclusive, 0, tx.get());
    if (rc < 0) return rc;
    blkaddtx(file, nullptr);
    return 0;
  }
  void close() {
    if (file) blkclose(&file);
    tx.reset();
  }
};

enum class FaultKind { write, grow, flush };

// With the nth write, grow or flush failing, a transaction that grows one block, adds one and
// deletes one answers the mapped code of the failure (a write may also fail harmlessly once the
// files hold the commit, while the log is cleared); after reopening, the folder holds either the
// earlier commit or the new one, whole, and every granule is owned exactly once.
TEST(BlockFileFaults, FailingWritesGrowsAndFlushesLoseNothingCommitted) {
  ScopedSwitch flushing("KoFLUSH_BUFFER", "1");
  struct Case {
    FaultKind kind;
    int error;
    int expected;
  } cases[] = {
      {FaultKind::write, EIO, -308},  {FaultKind::write, ENOSPC, -313}, {FaultKind::grow, ENOSPC, -313},
      {FaultKind::grow, EIO, -308},   {FaultKind::flush, EIO, -308},    {FaultKind::flush, ENOSPC, -313},
  };
  const std::vector<uint8_t> a1 = payloadOf(1, 100), b1 = payloadOf(2, 2000);
  const std::vector<uint8_t> a2 = payloadOf(3, 3000), c2 = payloadOf(4, 1500);
  for (const Case& c : cases) {
    int failures = 0;
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " error " << c.error << " at " << n);
      kolutest::TempDir dir;
      LoggedStore store;
      store.folder = dir.path();
      ASSERT_EQ(store.open(true), 0);
      uint32_t a = 0, b = 0, cid = 0;
      ASSERT_EQ(store.tx->Begin(0), 1);
      ASSERT_EQ(blknew(store.file, &a, a1.data(), uint32_t(a1.size())), 0);
      ASSERT_EQ(blknew(store.file, &b, b1.data(), uint32_t(b1.size())), 0);
      ASSERT_EQ(store.tx->Commit(0), 0);

      kopf::FaultPlan plan;
      if (c.kind == FaultKind::write) plan.failWriteAt = n, plan.writeError = c.error;
      if (c.kind == FaultKind::grow) plan.failGrowAt = n, plan.growError = c.error;
      if (c.kind == FaultKind::flush) plan.failFlushAt = n, plan.flushError = c.error;
      kopf::FaultPlan::arm(plan);
      int rc = store.tx->Begin(0) == 1 ? 0 : -1;
      if (rc >= 0) rc = blkput(store.file, a, a2.data(), uint32_t(a2.size()));
      if (rc >= 0) rc = blknew(store.file, &cid, c2.data(), uint32_t(c2.size()));
      if (rc >= 0) rc = blkdelete(store.file, b);
      if (rc >= 0) {
        rc = store.tx->Commit(0);
      } else {
        store.tx->Abort(0);
      }
      int64_t seen = c.kind == FaultKind::write  ? kopf::FaultPlan::writesSeen()
                     : c.kind == FaultKind::grow ? kopf::FaultPlan::growsSeen()
                                                 : kopf::FaultPlan::flushesSeen();
      kopf::FaultPlan::disarm();
      bool fired = seen >= n;
      if (rc < 0) {
        EXPECT_EQ(rc, c.expected);
        ++failures;
      } else if (fired) {
        // Only the log's clearing may fail once the files hold the commit; after a failed flush
        // of it, commits wait for the next open.
        EXPECT_NE(c.kind, FaultKind::grow) << "a failed grow was answered with success";
        if (c.kind == FaultKind::flush) {
          ASSERT_EQ(store.tx->Begin(0), 1);
          EXPECT_EQ(store.tx->Commit(0), -1);
        }
      }
      store.close();

      ASSERT_EQ(store.open(false), 0);
      std::set<uint32_t> live;
      int got = 0;
      std::vector<uint8_t> now = readAll(store.file, a, &got);
      if (now == a1) {
        EXPECT_LT(rc, 0) << "a commit answered with success is missing";
        EXPECT_EQ(readAll(store.file, b), b1);
        live = {a, b};
      } else {
        EXPECT_EQ(now, a2);
        EXPECT_EQ(readAll(store.file, cid), c2);
        live = {a, cid};
      }
      kolutest::BlkCheckReport report = kolutest::checkBlockFile(store.file, live);
      EXPECT_TRUE(report.ok) << report.problem;
      // The folder is usable again.
      ASSERT_EQ(store.tx->Begin(0), 1);
      uint32_t d = 0;
      EXPECT_EQ(blknew(store.file, &d, a1.data(), uint32_t(a1.size())), 0);
      EXPECT_EQ(store.tx->Commit(0), 0);
      store.close();
      if (::testing::Test::HasFailure() || !fired) break;
      ASSERT_LT(n, 1000);
    }
    EXPECT_GT(failures, 0) << "kind " << int(c.kind) << " error " << c.error;
  }
}

// A replay whose granules cannot be flushed keeps the log for the next open.
TEST(BlockFileFaults, RecoverKeepsTheLogWhenTheReplayCannotBeFlushed) {
  ScopedSwitch flushing("KoFLUSH_BUFFER", "1");
  kolutest::TempDir dir;
  std::string log = dir.file("recovery.log");
  const std::vector<uint8_t> payload = payloadOf(7, 500);
  uint32_t id = 0;
  {
    // A commit whose data file cannot be flushed after its log was complete leaves that log
    // behind; the flush comes with the close.
    LoggedStore store;
    store.folder = dir.path();
    ASSERT_EQ(store.open(true), 0);
    ASSERT_EQ(store.tx->Begin(0), 1);
    ASSERT_EQ(blknew(store.file, &id, payload.data(), uint32_t(payload.size())), 0);
    kopf::FaultPlan plan;
    plan.failFlushAt = 2;  // the log, then the data file
    plan.flushError = EIO;
    kopf::FaultPlan::arm(plan);
    EXPECT_EQ(store.tx->Commit(0), 0);
    store.close();
    EXPECT_EQ(kopf::FaultPlan::flushesSeen(), 2);
    kopf::FaultPlan::disarm();
  }
  ASSERT_TRUE(std::ifstream(log).good());
  kopf::FaultPlan plan;
  plan.failFlushAt = 1;
  plan.flushError = EIO;
  kopf::FaultPlan::arm(plan);
  EXPECT_EQ(KoLocalTransactionMgr::Recover(dir.path().c_str()), -308);
  kopf::FaultPlan::disarm();
  EXPECT_TRUE(std::ifstream(log).good());
  EXPECT_EQ(KoLocalTransactionMgr::Recover(dir.path().c_str()), 0);
  EXPECT_FALSE(std::ifstream(log).good());
  BlkFile* f = nullptr;
  ASSERT_EQ(blkopen(&f, dir.file("data.blk").c_str(), kWriteExclusive, 0, nullptr), 0);
  EXPECT_EQ(readAll(f, id), payload);
  EXPECT_EQ(blkclose(&f), 0);
}

// After an apply failed behind a complete log, commits are refused until the log is replayed,
// and a refused commit leaves nothing of itself behind.
TEST(BlockFileFaults, CommitsRefusedAfterAFailedApplyLeaveNoTrace) {
  kolutest::TempDir dir;
  const std::vector<uint8_t> first = payloadOf(8, 200), second = payloadOf(9, 300);
  LoggedStore store;
  store.folder = dir.path();
  ASSERT_EQ(store.open(true), 0);
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t a = 0;
  ASSERT_EQ(blknew(store.file, &a, first.data(), uint32_t(first.size())), 0);
  kopf::FaultPlan plan;
  plan.failWriteAt = 2;  // the log (complete header and records gathered in one write), the data file
  plan.writeError = EIO;
  kopf::FaultPlan::arm(plan);
  EXPECT_EQ(store.tx->Commit(0), -308);
  kopf::FaultPlan::disarm();

  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t b = 0;
  ASSERT_EQ(blknew(store.file, &b, second.data(), uint32_t(second.size())), 0);
  EXPECT_EQ(store.tx->Commit(0), -1);
  EXPECT_TRUE(store.file->gf.shadow->runs().empty()) << "the refused commit's granules are still held";
  ASSERT_EQ(store.tx->Begin(0), 1);
  int rc = 0;
  EXPECT_NE(readAll(store.file, b, &rc), second);
  EXPECT_EQ(rc, blk::kBadBlock);
  store.tx->Abort(0);
  store.close();

  ASSERT_EQ(store.open(false), 0);
  EXPECT_EQ(readAll(store.file, a), first);
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(store.file, {a});
  EXPECT_TRUE(report.ok) << report.problem;
  store.close();
}

// The redo log a commit leaves when its apply fails: header and record byte for byte.
TEST(BlockFileFaults, CompleteLogLeftByAFailedApplyIsByteExact) {
  kolutest::TempDir dir;
  LoggedStore store;
  store.folder = dir.path();
  ASSERT_EQ(store.open(true), 0);
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t id = 0;
  uint8_t payload[2] = {0x61, 0x62};
  ASSERT_EQ(blknew(store.file, &id, payload, 2), 0);
  kopf::FaultPlan plan;
  plan.failWriteAt = 2;  // the log (complete header and records gathered in one write), the data file
  plan.writeError = EIO;
  kopf::FaultPlan::arm(plan);
  EXPECT_EQ(store.tx->Commit(0), -308);
  kopf::FaultPlan::disarm();
  store.close();

  std::vector<uint8_t> log = fileBytes(dir.file("recovery.log"));
  // One run: the allocation header (granule-file numbers 1 to 16) and block 1 (number 17).
  ASSERT_EQ(log.size(), 132u + 132 + 8 + 17 * 32);
  std::vector<uint8_t> header(132, 0);
  const uint8_t head[] = {0x01, 0x01, 0xAC, 0xAC, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  std::memcpy(header.data(), head, sizeof head);
  std::memcpy(header.data() + 12, "recovery.log", 12);
  // The name field's last 8 bytes: "ksum", then the CRC-32 of everything after the header
  // (computed here bit by bit).
  std::memcpy(header.data() + 124, "ksum", 4);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 132; i < log.size(); ++i) {
    crc ^= log[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  blk::store32(header.data() + 128, ~crc, 1);
  EXPECT_EQ(std::vector<uint8_t>(log.begin(), log.begin() + 132), header);
  std::vector<uint8_t> record(140, 0);
  const uint8_t rec[] = {0xAA, 0xCC, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  std::memcpy(record.data(), rec, sizeof rec);
  std::memcpy(record.data() + 12, "data.blk", 8);
  record[132] = 1;   // first granule 1
  record[136] = 17;  // 17 granules
  EXPECT_EQ(std::vector<uint8_t>(log.begin() + 132, log.begin() + 272), record);
  // Block 1's granule at the end of the run: id 1, contiguous, 2 bytes, plain, data.
  const uint8_t block[] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x00, 0x04, 0x61, 0x62};
  EXPECT_EQ(std::vector<uint8_t>(log.begin() + 272 + 16 * 32, log.begin() + 272 + 16 * 32 + 16),
            std::vector<uint8_t>(block, block + sizeof block));
  // The logged allocation header is clean and counts the block.
  EXPECT_EQ(log[272 + 1], 0);
  EXPECT_EQ(blk::load32(&log[272 + 16], 1), 1u);
}

// A full disk while growing, when the file already holds the granules (another writer grew
// it): the allocation stands and the warning 313 comes back with the block id.
TEST(BlockFileFaults, FullDiskWithTheGranulesThereAfterAllIsAWarning) {
  kolutest::TempDir dir;
  std::string path = dir.file("data.blk");
  BlkFile* f = nullptr;
  ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 4, 1, kWriteExclusive, 0, nullptr), 0);
  ASSERT_EQ(f->dataGranules, 32u);
  {
    std::ofstream grow(path, std::ios::binary | std::ios::app);
    std::vector<char> zeros(64 * 32, 0);
    grow.write(zeros.data(), std::streamsize(zeros.size()));
  }
  kopf::FaultPlan plan;
  plan.failGrowAt = 1;
  plan.growError = ENOSPC;
  plan.sticky = true;
  kopf::FaultPlan::arm(plan);
  std::vector<uint8_t> payload = payloadOfBytes(1500);
  uint32_t id = 0;
  EXPECT_EQ(blknew(f, &id, payload.data(), uint32_t(payload.size())), blk::kFullButDone);
  EXPECT_GE(kopf::FaultPlan::growsSeen(), 1);
  kopf::FaultPlan::disarm();
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(f->dataGranules, 96u);
  EXPECT_EQ(readAll(f, id), payload);
  ASSERT_EQ(blkclose(&f), 0);
  ASSERT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), 0);
  EXPECT_EQ(readAll(f, id), payload);
  EXPECT_EQ(blkclose(&f), 0);
}

// A creation that cannot grow or write its headers answers the mapped code and leaves no file.
TEST(BlockFileFaults, FailedCreationLeavesNoFile) {
  struct Case {
    FaultKind kind;
    int64_t at;
    int error;
    int expected;
  } cases[] = {
      {FaultKind::grow, 1, ENOSPC, -313},
      {FaultKind::write, 1, EIO, -308},  // the file header
      {FaultKind::write, 2, ENOSPC, -313},  // the allocation header
  };
  for (const Case& c : cases) {
    kolutest::TempDir dir;
    std::string path = dir.file("new.blk");
    kopf::FaultPlan plan;
    if (c.kind == FaultKind::write) plan.failWriteAt = c.at, plan.writeError = c.error;
    if (c.kind == FaultKind::grow) plan.failGrowAt = c.at, plan.growError = c.error;
    kopf::FaultPlan::arm(plan);
    BlkFile* f = nullptr;
    EXPECT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), c.expected) << c.at;
    kopf::FaultPlan::disarm();
    EXPECT_EQ(f, nullptr);
    EXPECT_FALSE(std::ifstream(path).good()) << c.at;
  }
}

// Before a write outside a transaction (or a close) the last commit's file is flushed and then
// the log's clear: a complete log replayed over later writes would undo them. When that flush
// fails, the commit stands (its files are on the disk) but later commits are refused until the
// next open has replayed the log.
TEST(BlockFileFaults, ClearingTheLogIsFlushedBeforeWritesOutsideTransactions) {
  kolutest::TempDir dir;
  LoggedStore store;
  store.folder = dir.path();
  ASSERT_EQ(store.open(true), 0);
  const std::vector<uint8_t> payload = payloadOfBytes(100);
  kopf::FaultPlan plan;
  plan.failFlushAt = 3;  // the log, the data file, then the cleared header
  plan.flushError = EIO;
  kopf::FaultPlan::arm(plan);
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t a = 0;
  ASSERT_EQ(blknew(store.file, &a, payload.data(), 100), 0);
  EXPECT_EQ(store.tx->Commit(0), 0);
  EXPECT_EQ(kopf::FaultPlan::flushesSeen(), 1);
  uint32_t direct = 0;
  EXPECT_EQ(blknew(store.file, &direct, payload.data(), 50), -308) << "a write outside a transaction";
  EXPECT_EQ(kopf::FaultPlan::flushesSeen(), 3);
  kopf::FaultPlan::disarm();
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t b = 0;
  ASSERT_EQ(blknew(store.file, &b, payload.data(), 50), 0);
  EXPECT_EQ(store.tx->Commit(0), -1);
  store.close();
  ASSERT_EQ(store.open(false), 0);
  EXPECT_EQ(readAll(store.file, a), payload);
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(store.file, {a});
  EXPECT_TRUE(report.ok) << report.problem;
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t c = 0;
  ASSERT_EQ(blknew(store.file, &c, payload.data(), 50), 0);
  EXPECT_EQ(store.tx->Commit(0), 0);
  store.close();
}

// Outside a transaction the block operations answer the mapped code themselves.
TEST(BlockFileFaults, DirectOperationsAnswerTheMappedCode) {
  struct Case {
    FaultKind kind;
    int error;
    int expected;
  } cases[] = {
      {FaultKind::write, EIO, -308},
      {FaultKind::write, ENOSPC, -313},
      {FaultKind::grow, ENOSPC, -313},
      {FaultKind::grow, EIO, -308},
  };
  const std::vector<uint8_t> kept = payloadOf(5, 300), big = payloadOf(6, 4000);
  for (const Case& c : cases) {
    kolutest::TempDir dir;
    std::string path = dir.file("data.blk");
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 4, 1, kWriteExclusive, 0, nullptr), 0);
    uint32_t id = 0;
    ASSERT_EQ(blknew(f, &id, kept.data(), uint32_t(kept.size())), 0);
    kopf::FaultPlan plan;
    plan.sticky = true;
    if (c.kind == FaultKind::write) plan.failWriteAt = 1, plan.writeError = c.error;
    if (c.kind == FaultKind::grow) plan.failGrowAt = 1, plan.growError = c.error;
    kopf::FaultPlan::arm(plan);
    uint32_t fresh = 0;
    EXPECT_EQ(blknew(f, &fresh, big.data(), uint32_t(big.size())), c.expected) << int(c.kind) << " " << c.error;
    EXPECT_EQ(blkerror(f), c.expected);
    kopf::FaultPlan::disarm();
    EXPECT_EQ(readAll(f, id), kept);
    blkclose(&f);
    ASSERT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), 0);
    EXPECT_EQ(readAll(f, id), kept);
    ASSERT_EQ(blkclose(&f), 0);
  }
}

}  // namespace

namespace {

// Without a log a half-written apply cannot be repaired: later commits must not build on it.
TEST(BlockFileFaults, WithoutTheLogAFailedApplyStopsLaterCommits) {
  kolutest::TempDir dir;
  LoggedStore store;
  store.folder = dir.path();
  ASSERT_EQ(store.open(true), 0);
  store.tx->SetRecoveryFile(0);
  const std::vector<uint8_t> first = payloadOf(3, 400);
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t a = 0;
  ASSERT_EQ(blknew(store.file, &a, first.data(), uint32_t(first.size())), 0);
  kopf::FaultPlan plan;
  plan.failWriteAt = 1;  // the first run written into the data file
  plan.writeError = EIO;
  kopf::FaultPlan::arm(plan);
  EXPECT_EQ(store.tx->Commit(0), -308);
  kopf::FaultPlan::disarm();
  ASSERT_EQ(store.tx->Begin(0), 1);
  uint32_t b = 0;
  ASSERT_EQ(blknew(store.file, &b, first.data(), uint32_t(first.size())), 0);
  EXPECT_EQ(store.tx->Commit(0), -1);
  store.close();
}

}  // namespace
