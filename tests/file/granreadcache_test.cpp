#include "file/granreadcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "file/granfile.h"
#include "file/granformat.h"
#include "file/vio.h"
#include "kopf/file.h"
#include "support/tmpdir.h"

namespace {

constexpr uint32_t kPage = GranReadCache::kPageBytes;

// The cache against a model of what each cached page holds, under random fills, finds and drops
// with a budget smaller than the pages asked for, so that eviction runs all the time; page numbers
// dense, and far apart (runs of slots whose pages share a home, and removals inside them); budgets
// whose table grows several times, and clears that shrink it in between.
struct ModelCase {
  size_t pages;    // budget
  uint64_t range;  // distinct pages asked for
  uint64_t stride; // between page numbers
};

class GranReadCacheModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(GranReadCacheModel, AnswersOnlyWhatWasFilledAndNotDroppedSince) {
  const ModelCase& c = GetParam();
  GranReadCache cache(c.pages * kPage);
  std::map<uint64_t, std::pair<uint32_t, uint8_t>> model;  // page: valid bytes, fill byte
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    uint64_t page = (random() % c.range) * c.stride;
    // Now and then everything goes, as at a reopen: the table starts small again and regrows.
    if (random() % 2000 == 0) {
      cache.Clear();
      model.clear();
      continue;
    }
    switch (random() % 4) {
      case 0: {
        uint32_t valid = uint32_t(random() % (kPage + 1));
        auto fill = uint8_t(random());
        std::memset(cache.Prepare(page), fill, kPage);
        cache.Filled(page, valid);
        model[page] = {valid, fill};
        break;
      }
      case 1: {
        uint64_t offset = page * kPage + random() % kPage;
        uint64_t length = random() % 8 == 0 ? random() % (c.range * c.stride * kPage) : random() % (3 * kPage);
        cache.Drop(offset, length);
        for (auto it = model.begin(); it != model.end();)
          it = length > 0 && it->first >= offset / kPage && it->first <= (offset + length - 1) / kPage ? model.erase(it)
                                                                                                   : std::next(it);
        break;
      }
      default: {
        uint32_t needed = uint32_t(random() % (kPage + 1));
        const uint8_t* bytes = cache.Find(page, needed);
        auto it = model.find(page);
        // Evicted pages may be absent; a page that is answered holds what was filled.
        if (bytes != nullptr) {
          ASSERT_NE(it, model.end()) << "step " << step;
          ASSERT_GE(it->second.first, needed);
          if (needed > 0) {
            ASSERT_EQ(bytes[needed - 1], it->second.second);
          }
        }
        break;
      }
    }
    ASSERT_LE(cache.PageCount(), c.pages);
  }
  // Every page still held is answered: eviction and removals left no page unreachable.
  size_t answered = 0;
  for (const auto& [page, held] : model)
    if (const uint8_t* bytes = cache.Find(page, held.first); bytes != nullptr) {
      ++answered;
      if (held.first > 0) {
        EXPECT_EQ(held.second, bytes[held.first - 1]);
      }
    }
  EXPECT_EQ(answered, cache.PageCount());
  cache.Clear();
  EXPECT_EQ(0u, cache.PageCount());
  EXPECT_EQ(nullptr, cache.Find(0, 0));
  std::memset(cache.Prepare(c.stride), 1, kPage);
  cache.Filled(c.stride, kPage);
  EXPECT_NE(nullptr, cache.Find(c.stride, kPage));
}

INSTANTIATE_TEST_SUITE_P(Budgets, GranReadCacheModel,
                         ::testing::Values(ModelCase{1, 3, 1}, ModelCase{5, 12, 1}, ModelCase{5, 12, (uint64_t(1) << 33) + 7},
                                           ModelCase{64, 200, 1}, ModelCase{64, 200, 4096},
                                           ModelCase{700, 2000, 1}, ModelCase{700, 2000, 4099}));

// A granule file read through its cache always answers what the file holds.
class GranuleFileCache : public ::testing::Test {
 protected:
  static constexpr uint32_t kGranule = 64;
  static constexpr uint32_t kCount = 200;  // granules: several pages

  void TearDown() override {
    if (gf_.vio >= 0) {
      EXPECT_EQ(0, gfClose(gf_));
    }
  }
  void make(int share) {
    ASSERT_EQ(0, gfCreate(gf_, dir_.file("g").c_str(), blk::kModeRead | blk::kModeWrite | share, kGranule, 0,
                          nullptr));
    uint32_t next = 1;
    ASSERT_EQ(0, gfExtendDirect(gf_, next, kCount));
    ASSERT_EQ(0, gfWriteDirect(gf_, 1, kCount, granules(kCount, 'a').data()));
  }
  static std::vector<uint8_t> granules(uint32_t count, char fill) {
    return std::vector<uint8_t>(size_t(count) * kGranule, uint8_t(fill));
  }
  std::vector<uint8_t> read(uint32_t first, uint32_t count) {
    std::vector<uint8_t> out(size_t(count) * kGranule);
    EXPECT_EQ(0, gfReadDirect(gf_, first, count, out.data()));
    return out;
  }
  // Writes beside the granule file, as another process would.
  void patchOutside(uint32_t granule, char fill) {
    int code = 0;
    kopf::File f(kopf::openFile(dir_.file("g").c_str(), {kopf::kAccessRead | kopf::kAccessWrite,
                                                          kopf::FileShare::readWrite}, &code));
    ASSERT_TRUE(f.isOpen()) << code;
    std::vector<uint8_t> bytes = granules(1, fill);
    uint64_t offset = blk::kFileHeaderSize + uint64_t(granule - 1) * kGranule;
    ASSERT_EQ(int64_t(bytes.size()), kopf::writeAt(f.get(), offset, bytes.data(), bytes.size()));
  }

  kolutest::TempDir dir_;
  GranuleFile gf_;
};

TEST_F(GranuleFileCache, WritesOfTheFileReplaceWhatWasReadAcrossPages) {
  ASSERT_NO_FATAL_FAILURE(make(blk::kShareRead));
  ASSERT_NE(nullptr, gf_.readCache);
  EXPECT_EQ(granules(kCount, 'a'), read(1, kCount));
  EXPECT_GT(gf_.readCache->PageCount(), 2u);
  // A write straddling a page boundary, then reads inside, across and around it.
  ASSERT_EQ(0, gfWriteDirect(gf_, 60, 10, granules(10, 'b').data()));
  std::vector<uint8_t> want = granules(kCount, 'a');
  std::memset(want.data() + 59 * kGranule, 'b', 10 * kGranule);
  EXPECT_EQ(want, read(1, kCount));
  EXPECT_EQ(granules(1, 'b'), read(64, 1));
  // Granules added at the end read back as written, not as the short page read before.
  uint32_t next = kCount + 1;
  ASSERT_EQ(0, gfExtendDirect(gf_, next, 3));
  ASSERT_EQ(0, gfWriteDirect(gf_, kCount + 1, 3, granules(3, 'c').data()));
  EXPECT_EQ(granules(3, 'c'), read(kCount + 1, 3));
  // Reads past the end still fail as without a cache.
  std::vector<uint8_t> beyond(kGranule);
  EXPECT_EQ(blk::kBeyondFile, gfReadDirect(gf_, kCount + 4, 1, beyond.data()));
}

TEST_F(GranuleFileCache, AReopenedHandleForgetsWhatWasReadBefore) {
  ASSERT_NO_FATAL_FAILURE(make(blk::kShareRead));
  EXPECT_EQ(granules(1, 'a'), read(5, 1));
  // While the OS handle is closed nothing stops another process writing the file.
  ASSERT_EQ(0, vioSuspend(gf_.vio));
  ASSERT_NO_FATAL_FAILURE(patchOutside(5, 'x'));
  EXPECT_EQ(granules(1, 'x'), read(5, 1));
}

TEST_F(GranuleFileCache, AFileOthersMayWriteIsReadFromTheFileEveryTime) {
  ASSERT_NO_FATAL_FAILURE(make(blk::kShareReadWrite));
  EXPECT_EQ(nullptr, gf_.readCache);
  EXPECT_EQ(granules(1, 'a'), read(5, 1));
  ASSERT_NO_FATAL_FAILURE(patchOutside(5, 'y'));
  EXPECT_EQ(granules(1, 'y'), read(5, 1));
}

}  // namespace
