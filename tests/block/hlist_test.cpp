// The disk-paged list: page geometry, splits and merges at their boundaries, refusals, and a
// model test of random operations against a vector, with fixed and variable elements.
#include "block/hlist.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "kopf/fault.h"
#include "kopf/file.h"
#include "support/tmpdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Temporary lists are created in the current folder: every test runs inside a fresh one.
class HListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kopf::currentFolder();
    ASSERT_EQ(kopf::setCurrentFolder(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    kopf::FaultPlan::disarm();
    kopf::setCurrentFolder(saved_.c_str());
  }
  static Bytes element(uint16_t size, uint32_t tag) {
    Bytes bytes(size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(tag * 131 + i * 7 + (tag >> 8));
    return bytes;
  }
  static Bytes read(HList& list, uint32_t x, uint16_t elementSize, int* rc = nullptr) {
    Bytes out(elementSize + 8u, 0xEE);
    int r = list.Get(x, out.data());
    if (rc) *rc = r;
    uint16_t length = list.GetElemSize(x);
    out.resize(r >= 0 ? length : 0);
    return out;
  }
  // The block of a page, read straight from the temporary file.
  static int pageBlock(HList& list, uint32_t id, Bytes* payload = nullptr) {
    Bytes buffer(4096);
    uint32_t size = 0;
    int rc = blkget(list.PageStore()->handle.File(), id, static_cast<uint32_t>(buffer.size()), buffer.data(), &size);
    if (payload && rc >= 0) payload->assign(buffer.begin(), buffer.begin() + size);
    return rc == blk::kShorter ? 0 : rc;
  }

  kolutest::TempDir dir_;
  std::string saved_;
};

TEST_F(HListTest, GeometryFollowsElementSizeAndExpectedCount) {
  struct Case {
    uint16_t elementSize;
    int32_t expected;
    int fixed;
    uint32_t granule;
    uint16_t perPage;
  };
  const Case cases[] = {
      {8, 0, 1, 128, 13},          // 10 * 8 + 10 = 90 bytes: a 128-byte block, (128 - 20) / 8
      {8, 0, 0, 128, 10},          // variable: 10 bytes each, 110 + 14 fits 128
      {44, 0, 1, 512, 11},         // (512 - 20) / 44
      {8, 6400, 1, 512, 61},       // 100 * 8 + 10 wants 1024: capped at 512, (512 - 20) / 8
      {8, 1000000, 1, 512, 61},    // 15625 wanted elements: the payload does not fit 16 bits
      {1000, 0, 1, 512, 1},        // longer than a page: one element per page
      {65535, 100000000, 0, 512, 1},
      {8, -5, 1, 128, 13},         // a negative expectation counts as none
      {0, 0, 1, 32, 12},           // empty elements: a page is limited by the block it wants
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.elementSize << " " << c.expected << " " << c.fixed);
    int error = -1;
    HList list(c.elementSize, c.expected, c.fixed, &error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(list.GranuleSize(), c.granule);
    EXPECT_EQ(list.ElementsPerPage(), c.perPage);
    EXPECT_EQ(list.PageStore()->pageSize, c.granule - 14);
  }
}

TEST_F(HListTest, TemporaryFileFollowsTemplateAndGoesWithTheList) {
  std::string name;
  {
    int error = -1;
    HList list(8, 0, 1, &error);
    ASSERT_EQ(error, 0);
    name = list.FileName();
    // Never in the current folder: in the temporary folder, named after the template.
    const std::string base = name.substr(name.rfind('/') + 1);
    EXPECT_NE(std::string::npos, name.rfind('/'));
    EXPECT_EQ(base.size(), 8u);
    EXPECT_EQ(base.substr(0, 2), "HL");
    EXPECT_TRUE(kopf::pathExists(name.c_str()));
  }
  EXPECT_FALSE(kopf::pathExists(name.c_str()));
}

TEST_F(HListTest, AppendingPastAPageMovesOnlyTheLastElement) {
  int error = -1;
  HList list(8, 0, 1, &error);
  ASSERT_EQ(error, 0);
  for (uint32_t i = 0; i < 13; ++i) ASSERT_EQ(list.Append(element(8, i).data(), 0), 0);
  EXPECT_EQ(list.FirstPage(), 0u);  // still one page in memory, no block written
  EXPECT_EQ(list.PageStore()->handle.File()->highWater, 0u);
  ASSERT_EQ(list.Append(element(8, 13).data(), 0), 0);
  ASSERT_NE(list.FirstPage(), 0u);
  ASSERT_NE(list.LastPage(), 0u);
  Bytes first;
  ASSERT_EQ(pageBlock(list, list.FirstPage(), &first), 0);
  EXPECT_EQ(blk::load16(first.data(), blk::kOrderLittle), 13);
  EXPECT_EQ(list.CachedPage().id, list.LastPage());
  EXPECT_EQ(list.CachedPage().count, 1);
  for (uint32_t i = 0; i < 14; ++i) EXPECT_EQ(read(list, i, 8), element(8, i)) << i;
}

TEST_F(HListTest, InsertingAtTheFrontOfAFullPageMovesHalf) {
  int error = -1;
  HList list(8, 0, 1, &error);
  ASSERT_EQ(error, 0);
  for (uint32_t i = 1; i <= 13; ++i) ASSERT_EQ(list.Append(element(8, i).data(), 0), 0);
  ASSERT_EQ(list.Insert(0, element(8, 0).data(), 0), 0);
  EXPECT_EQ(list.CachedPage().id, list.FirstPage());
  EXPECT_EQ(list.CachedPage().count, 7);
  Bytes second;
  ASSERT_EQ(pageBlock(list, list.LastPage(), &second), 0);
  ASSERT_EQ(second.size(), 10u + 7 * 8);
  EXPECT_EQ(blk::load16(second.data(), blk::kOrderLittle), 7);
  EXPECT_EQ(blk::load32(second.data() + 2, blk::kOrderLittle), list.FirstPage());  // previous
  EXPECT_EQ(blk::load32(second.data() + 6, blk::kOrderLittle), 0u);                // next
  EXPECT_EQ(Bytes(second.begin() + 10, second.begin() + 18), element(8, 7));
  for (uint32_t i = 0; i < 14; ++i) EXPECT_EQ(read(list, i, 8), element(8, i)) << i;
}

TEST_F(HListTest, PagesThatFitTogetherMergeAndTheFirstBlockGoes) {
  int error = -1;
  HList list(8, 0, 1, &error);
  ASSERT_EQ(error, 0);
  for (uint32_t i = 0; i < 14; ++i) ASSERT_EQ(list.Append(element(8, i).data(), 0), 0);
  uint32_t firstBlock = list.FirstPage();
  uint32_t secondBlock = list.LastPage();
  ASSERT_EQ(list.Delete(0), 0);
  EXPECT_EQ(list.Count(), 13u);
  EXPECT_EQ(list.FirstPage(), secondBlock);
  EXPECT_EQ(list.CachedPage().id, secondBlock);
  EXPECT_EQ(list.CachedPage().count, 13);
  EXPECT_EQ(list.CachedPage().previous, 0u);
  EXPECT_EQ(pageBlock(list, firstBlock), blk::kBadBlock);
  for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(read(list, i, 8), element(8, i + 1)) << i;
}

// 44-byte elements fill eleven to a 512-byte page; the twelfth, which triggers the split, must
// still fit the cached page's buffer wherever it lands.
TEST_F(HListTest, ElementThatTriggersASplitFitsTheCachedPage) {
  for (uint32_t position : {0u, 5u, 11u}) {
    int error = -1;
    HList list(44, 0, 1, &error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(list.ElementsPerPage(), 11);
    std::vector<Bytes> model;
    for (uint32_t i = 0; i < 11; ++i) {
      model.push_back(element(44, i));
      ASSERT_EQ(list.Append(model.back().data(), 0), 0);
    }
    model.insert(model.begin() + position, element(44, 99));
    ASSERT_EQ(list.Insert(position, element(44, 99).data(), 44), 0);
    for (uint32_t i = 0; i < model.size(); ++i) EXPECT_EQ(read(list, i, 44), model[i]) << position << " " << i;
  }
}

TEST_F(HListTest, RefusalsLeaveTheListUnchanged) {
  int error = -1;
  HList fixed(8, 0, 1, &error);
  ASSERT_EQ(error, 0);
  HList variable(8, 0, 0, &error);
  ASSERT_EQ(error, 0);
  Bytes nine(9, 1), out(16);
  EXPECT_EQ(fixed.Get(0, out.data()), kHlOutOfRange);  // x = T
  EXPECT_EQ(fixed.Insert(1, nine.data(), 0), kHlOutOfRange);
  EXPECT_EQ(fixed.Delete(0), kHlOutOfRange);
  EXPECT_EQ(fixed.Put(0, nine.data(), 0), kHlOutOfRange);
  EXPECT_EQ(variable.Append(nine.data(), 9), kHlTooLong);
  EXPECT_EQ(variable.Append(nine.data(), -1), kHlTooLong);
  EXPECT_EQ(variable.Count(), 0u);
  ASSERT_EQ(variable.Append(nine.data(), 3), 0);
  EXPECT_EQ(variable.Put(0, nine.data(), 9), kHlTooLong);
  EXPECT_EQ(variable.GetElemSize(0), 3);
  EXPECT_EQ(variable.Get(1, out.data()), kHlOutOfRange);
  // A fixed element given shorter is padded with zeros, never read past its length.
  ASSERT_EQ(fixed.Append(nine.data(), 2), 0);
  EXPECT_EQ(read(fixed, 0, 8), Bytes({1, 1, 0, 0, 0, 0, 0, 0}));
}

TEST_F(HListTest, ListWhoseConstructionFailedIsClosed) {
  kopf::FaultPlan plan;
  plan.failWriteAt = 1;
  plan.writeError = ENOSPC;
  plan.sticky = true;
  kopf::FaultPlan::arm(plan);
  int error = 0;
  HList list(8, 0, 1, &error);
  kopf::FaultPlan::disarm();
  EXPECT_LT(error, 0);
  EXPECT_FALSE(list.IsOpen());
  Bytes data(8), out(8);
  EXPECT_EQ(list.Append(data.data(), 0), kHlNotOpen);
  EXPECT_EQ(list.Insert(0, data.data(), 0), kHlNotOpen);
  EXPECT_EQ(list.Put(0, data.data(), 0), kHlNotOpen);
  EXPECT_EQ(list.Get(0, out.data()), kHlNotOpen);
  EXPECT_EQ(list.Delete(0), kHlNotOpen);
  EXPECT_EQ(list.GetElemSize(0), 0);
  list.Clear();
  EXPECT_TRUE(kopf::FaultPlan::writesSeen() >= 1);
}

// A write that fails in the middle of a split or a merge leaves the list as it was before the
// operation (an insert that reports an error did not happen), and the list stays usable.
TEST_F(HListTest, FailedWritesLeaveTheListAsBefore) {
  int error = -1;
  HList list(8, 0, 1, &error);
  ASSERT_EQ(error, 0);
  std::vector<Bytes> model;
  std::mt19937 random(7);
  uint32_t tag = 0;
  int failures = 0;
  for (int step = 0; step < 600; ++step) {
    kopf::FaultPlan plan;
    plan.failWriteAt = 1 + random() % 4;
    plan.writeError = EIO;
    kopf::FaultPlan::arm(plan);
    if (model.size() < 20 || random() % 3 != 0) {
      Bytes e = element(8, ++tag);
      auto x = static_cast<uint32_t>(random() % (model.size() + 1));
      int rc = list.Insert(x, e.data(), 0);
      if (rc >= 0) model.insert(model.begin() + x, e);
      else ++failures;
    } else {
      auto x = static_cast<uint32_t>(random() % model.size());
      int rc = list.Delete(x);
      if (rc >= 0) model.erase(model.begin() + x);
      else ++failures;
    }
    kopf::FaultPlan::disarm();
    ASSERT_EQ(list.Count(), model.size()) << step;
  }
  EXPECT_GT(failures, 0);
  for (uint32_t x = 0; x < model.size(); ++x) ASSERT_EQ(read(list, x, 8), model[x]) << x;
  for (uint32_t x = static_cast<uint32_t>(model.size()); x-- > 0;) ASSERT_EQ(read(list, x, 8), model[x]) << x;
}

// Random inserts, deletes, updates and gets against a vector; elements are tagged so that a
// misplaced one shows. Small pages make splits, merges and walks in both directions frequent.
struct ModelCase {
  uint16_t elementSize;
  int fixed;
  int32_t expected;
  uint32_t seed;
  int steps;
};

class HListModelTest : public HListTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(HListModelTest, AgreesWithVector) {
  const ModelCase& c = GetParam();
  int error = -1;
  HList list(c.elementSize, c.expected, c.fixed, &error);
  ASSERT_EQ(error, 0);
  std::mt19937 random(c.seed);
  std::vector<Bytes> model;
  uint32_t tag = 0;
  auto makeElement = [&]() {
    // Length 0 stands for the element size, so variable elements are 1 byte or longer.
    uint16_t length = c.fixed ? c.elementSize : static_cast<uint16_t>(1 + random() % c.elementSize);
    return element(length, ++tag);
  };
  auto anyIndex = [&](size_t bound) { return static_cast<uint32_t>(random() % bound); };
  static const uint8_t kNothing = 0;
  auto bytesOf = [](const Bytes& e) { return e.empty() ? &kNothing : e.data(); };
  for (int step = 0; step < c.steps; ++step) {
    int op = static_cast<int>(random() % 100);
    // Phases of growth and shrinkage so that the list both fills many pages and empties them.
    bool growing = (step / 1500) % 2 == 0;
    if (model.empty() || op < (growing ? 45 : 25)) {
      Bytes e = makeElement();
      uint32_t x = random() % 3 == 0 ? static_cast<uint32_t>(model.size()) : anyIndex(model.size() + 1);
      ASSERT_EQ(list.Insert(x, bytesOf(e), static_cast<int>(e.size())), 0) << "step " << step;
      model.insert(model.begin() + x, e);
    } else if (op < 65) {
      uint32_t x = anyIndex(model.size());
      ASSERT_EQ(list.Delete(x), 0) << "step " << step;
      model.erase(model.begin() + x);
    } else if (op < 80) {
      uint32_t x = anyIndex(model.size());
      Bytes e = makeElement();
      ASSERT_EQ(list.Put(x, bytesOf(e), static_cast<int>(e.size())), 0) << "step " << step;
      model[x] = e;
    } else {
      uint32_t x = anyIndex(model.size());
      int rc = 0;
      ASSERT_EQ(read(list, x, c.elementSize, &rc), model[x]) << "step " << step << " index " << x;
      ASSERT_EQ(rc, 0);
    }
    ASSERT_EQ(list.Count(), model.size());
  }
  for (uint32_t x = 0; x < model.size(); ++x) ASSERT_EQ(read(list, x, c.elementSize), model[x]) << x;
  for (uint32_t x = static_cast<uint32_t>(model.size()); x-- > 0;) ASSERT_EQ(read(list, x, c.elementSize), model[x]);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  Bytes out(c.elementSize + 1u);
  EXPECT_EQ(list.Get(0, out.data()), kHlOutOfRange);
}

INSTANTIATE_TEST_SUITE_P(Elements, HListModelTest,
                         ::testing::Values(ModelCase{8, 1, 0, 1, 6000}, ModelCase{44, 1, 0, 2, 6000},
                                           ModelCase{12, 0, 0, 3, 6000}, ModelCase{300, 0, 0, 4, 3000},
                                           ModelCase{3, 1, 100000, 5, 6000}, ModelCase{700, 1, 0, 6, 2000},
                                           ModelCase{0, 1, 0, 7, 3000}));

}  // namespace
