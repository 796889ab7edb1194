// Block files at their edges: size classes, scans by filter and direction, memory-file forms,
// the byte-exact free-list page, temporary files, corrupt free lists and pages, a file cut below
// its high-water mark, and the current block of the raw operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "block/blkfile.h"
#include "kotypes/memfile.h"
#include "support/blkbytes.h"
#include "support/tmpdir.h"

namespace {

using namespace kolutest;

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
  ASSERT_EQ(blkalloc(f_, 59, &r59, blk::kAllocFreeListsFirst, false), 0);
  ASSERT_EQ(blkalloc(f_, 58, &r58, blk::kAllocFreeListsFirst, false), 0);
  ASSERT_EQ(blkalloc(f_, 10, &r10, blk::kAllocFreeListsFirst, false), 0);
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
  ASSERT_EQ(blkalloc(f_, 60, &big, blk::kAllocFreeListsFirst, false), 0);
  EXPECT_EQ(big, mark + 1);
  EXPECT_EQ(firstPageItems(58), (std::vector<uint32_t>{59, r59}));
  EXPECT_EQ(firstPageItems(57), (std::vector<uint32_t>{r58}));
  // Source 2 ignores the free lists.
  uint32_t fresh = 0;
  ASSERT_EQ(blkalloc(f_, 58, &fresh, blk::kAllocHighWaterOnly, false), 0);
  EXPECT_EQ(fresh, mark + 61);
  ASSERT_EQ(blkalloc(f_, 58, &fresh, blk::kAllocFreeListsFirst, false), 0);
  EXPECT_EQ(fresh, r58);
  EXPECT_EQ(blkalloc(f_, 0, &fresh, blk::kAllocFreeListsFirst, false), blk::kBadSize);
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

// Reads into memory files take as many granules at once as the last block was long: blocks of
// many lengths, some grown into a separate run, some deleted, the last one at the file's end,
// read in random order (so that each guess is too short, too long or right) against a model.
TEST_F(BlockFileEdges, MemoryFileReadsAgreeWithAModelWhateverTheLastBlockWas) {
  std::mt19937 rng(4711);
  std::map<uint32_t, std::vector<uint8_t>> model;
  std::vector<uint32_t> deleted;
  auto payload = [&](size_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    return bytes;
  };
  for (int i = 0; i < 120; ++i) {
    const size_t size = rng() % 4 == 0 ? 1 + rng() % 400 : 1 + rng() % 80;
    std::vector<uint8_t> bytes = payload(size);
    uint32_t id = 0;
    ASSERT_EQ(blknew(f_, &id, bytes.data(), uint32_t(size)), 0);
    model[id] = bytes;
  }
  // Longer rewrites move some tails into runs of their own; some blocks go.
  for (auto it = model.begin(); it != model.end();) {
    const uint32_t pick = rng() % 6;
    if (pick == 0) {
      std::vector<uint8_t> bytes = payload(it->second.size() + 30 + rng() % 200);
      ASSERT_EQ(blkput(f_, it->first, bytes.data(), uint32_t(bytes.size())), 0);
      it->second = bytes;
      ++it;
    } else if (pick == 1) {
      ASSERT_EQ(blkdelete(f_, it->first), 0);
      deleted.push_back(it->first);
      it = model.erase(it);
    } else {
      ++it;
    }
  }
  // One-granule blocks up to the file's last granule: a guess on the last of them reaches past
  // the file.
  uint32_t last = 0;
  for (int i = 0; i < 2000 && (last == 0 || blk::granuleOf(f_, last) < gfRealGranules(f_->gf)); ++i) {
    std::vector<uint8_t> bytes = payload(1);
    last = 0;
    ASSERT_EQ(blknew(f_, &last, bytes.data(), 1), 0);
    model[last] = bytes;
  }
  ASSERT_EQ(blk::granuleOf(f_, last), gfRealGranules(f_->gf));
  // A block of several granules, read before the last one.
  uint32_t longer = 0;
  for (const auto& [id, bytes] : model) {
    if (bytes.size() > 3 * f_->granuleSize && bytes.size() < 6 * f_->granuleSize) longer = id;
  }
  ASSERT_NE(longer, 0u);
  std::vector<uint32_t> ids;
  for (const auto& [id, bytes] : model) ids.push_back(id);
  ids.insert(ids.end(), deleted.begin(), deleted.end());
  for (int round = 0; round < 4; ++round) {
    std::shuffle(ids.begin(), ids.end(), rng);
    if (round == 3) ids.insert(ids.end(), {longer, last});
    for (uint32_t id : ids) {
      SCOPED_TRACE("block " + std::to_string(id));
      MemFile back(0, 64);
      uint32_t length = 0;
      const int rc = blkgetm(f_, id, &length, back);
      const auto found = model.find(id);
      if (found == model.end()) {
        // A gone block (its granules perhaps taken by a run since) answers as a plain read does.
        const int16_t detail = blkerror(f_);
        int plain = 0;
        readAll(f_, id, &plain);
        EXPECT_EQ(rc, blk::kBadBlock);
        EXPECT_EQ(rc, plain);
        EXPECT_EQ(detail, blkerror(f_));
        continue;
      }
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(length, f_->blockHeaderSize + found->second.size());
      EXPECT_EQ(blk::load32(back.Data(), 1), id);
      EXPECT_EQ(std::vector<uint8_t>(back.Data() + f_->blockHeaderSize, back.Data() + length), found->second);
    }
  }
}

// Memory-file reads are served from the read cache when the whole block lies in one cached page,
// and read from the file otherwise: against a model of every block's payload, under random new
// blocks, rewrites that grow and shrink them (moving their tails), deletes, writes beside them and
// reads, both answer what the file holds, with the same failures as a plain read.
TEST_F(BlockFileEdges, MemoryFileReadsFromTheCacheAnswerWhatTheFileHolds) {
  ASSERT_NE(nullptr, f_->gf.readCache);
  std::map<uint32_t, std::vector<uint8_t>> model;
  std::vector<uint32_t> deleted;
  std::mt19937 random(2812);
  const uint32_t header = blkheadersize(f_);
  auto payload = [&](size_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = uint8_t(random());
    return bytes;
  };
  auto check = [&](uint32_t id, int step) {
    for (int pass = 0; pass < 2; ++pass) {  // the first read may fill the cache, the second uses it
      MemFile back(0, uint16_t(header));
      uint32_t length = 0;
      int rc = blkgetm(f_, id, &length, back);
      auto it = model.find(id);
      if (it == model.end()) {
        std::vector<uint8_t> plain(512);
        uint32_t size = 0;
        ASSERT_LT(rc, 0) << "step " << step;
        EXPECT_EQ(rc, blkget(f_, id, uint32_t(plain.size()), plain.data(), &size)) << "step " << step;
        continue;
      }
      ASSERT_EQ(0, rc) << "step " << step;
      ASSERT_EQ(header + it->second.size(), length) << "step " << step;
      EXPECT_EQ(it->second, std::vector<uint8_t>(back.Data() + header, back.Data() + length)) << "step " << step;
      EXPECT_EQ(id, blk::load32(back.Data(), 1)) << "step " << step;
    }
  };
  for (int step = 0; step < 3000; ++step) {
    const unsigned op = random() % 8;
    if (op == 0 || model.empty()) {
      std::vector<uint8_t> bytes = payload(1 + random() % 400);
      uint32_t id = 0;
      ASSERT_EQ(0, blknew(f_, &id, bytes.data(), uint32_t(bytes.size())));
      model[id] = bytes;
      continue;
    }
    auto it = std::next(model.begin(), long(random() % model.size()));
    const uint32_t id = it->first;
    if (op == 1) {
      it->second = payload(1 + random() % 400);
      ASSERT_EQ(0, blkput(f_, id, it->second.data(), uint32_t(it->second.size())));
    } else if (op == 2 && model.size() > 4) {
      ASSERT_EQ(0, blkdelete(f_, id));
      model.erase(it);
      deleted.push_back(id);
    } else if (op == 3 && !deleted.empty()) {
      ASSERT_NO_FATAL_FAILURE(check(deleted[random() % deleted.size()], step));
    } else {
      ASSERT_NO_FATAL_FAILURE(check(id, step));
    }
  }
  for (const auto& [id, bytes] : model) ASSERT_NO_FATAL_FAILURE(check(id, -1));
  EXPECT_EQ(blk::kBadBlock, [&] {
    MemFile back(0, uint16_t(header));
    uint32_t length = 0;
    return blkgetm(f_, 0, &length, back);
  }());
}

TEST_F(BlockFileEdges, FreeListPageIsByteExact) {
  uint32_t run = 0;
  ASSERT_EQ(blkalloc(f_, 3, &run, blk::kAllocFreeListsFirst, false), 0);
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
      ASSERT_EQ(blkalloc(f, size, &run, blk::kAllocFreeListsFirst, false), 0);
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
    ASSERT_EQ(blkalloc(f, 3, &run, blk::kAllocFreeListsFirst, false), 0);
    ASSERT_EQ(blkalloc(f, 3, &other, blk::kAllocFreeListsFirst, false), 0);
    ASSERT_EQ(blkfree(f, run, 3, true, 0, nullptr, false), 0);
    uint32_t page = f->classFirstPage[2];
    ASSERT_EQ(blkclose(&f), 0);
    std::vector<uint8_t> bytes = fileBytes(path);
    blk::store32(&bytes[1024 + (page - 1) * 32 + 14], count, 1);
    writeBytes(path, bytes);
    ASSERT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), 0);
    uint32_t got = 0;
    EXPECT_EQ(blkalloc(f, 3, &got, blk::kAllocFreeListsFirst, false), blk::kBadBlock);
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

}  // namespace
