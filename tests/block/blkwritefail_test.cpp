// A new block or a delete whose write fails outside a transaction must not leak granules or
// list live ones: after the failure every granule is still a live block, a free-list page or a
// listed free run.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <vector>

#include "block/blkfile.h"
#include "kopf/fault.h"
#include "kotypes/memfile.h"
#include "support/blkcheck.h"
#include "support/tmpdir.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr uint32_t kGranule = 32;
constexpr uint32_t kPayload = 100;  // four granules
constexpr int64_t kWritesTried = 6;

enum class Make { fresh, fromFreeList };
enum class Form { copy, raw, memory };

int newBlockOf(BlkFile* f, Form form, uint32_t* id) {
  std::vector<uint8_t> bytes(kPayload + blk::kBlockHeaderSize, 0x5A);
  switch (form) {
    case Form::copy:
      return blknew(f, id, bytes.data(), kPayload);
    case Form::raw:
      return blknewraw(f, id, bytes.data(), static_cast<uint32_t>(bytes.size()));
    case Form::memory: {
      MemFile memory;
      if (memory.SizeSet(static_cast<int32_t>(bytes.size())) != 0) return -1;
      return blknewm(f, id, static_cast<uint32_t>(bytes.size()), memory);
    }
  }
  return -1;
}

// A file of three live blocks; fromFreeList deletes the first, so its run lies on a free list.
void makeFile(const kolutest::TempDir& dir, Make make, BlkFile** f, std::set<uint32_t>* live) {
  std::string path = dir.file("fail.blk");
  ASSERT_EQ(blkcreate(f, path.c_str(), kGranule, blk::kOrderLittle, 4, 1, kWriteExclusive, 0, nullptr), 0);
  std::vector<uint8_t> payload(kPayload, 1);
  for (int i = 0; i < 3; ++i) {
    uint32_t id = 0;
    ASSERT_GE(blknew(*f, &id, payload.data(), kPayload), 0);
    live->insert(id);
  }
  if (make == Make::fromFreeList) {
    ASSERT_EQ(blkdelete(*f, *live->begin()), 0);
    live->erase(live->begin());
  }
}

void armFailingWrite(int64_t failAt) {
  kopf::FaultPlan plan;
  plan.failWriteAt = failAt;
  plan.writeError = EIO;
  kopf::FaultPlan::arm(plan);
}

TEST(BlockWriteFailure, FailedNewBlockLeavesEveryGranuleAccountedFor) {
  struct Case {
    const char* name;
    Make make;
    Form form;
  } cases[] = {
      {"copy at the high-water mark", Make::fresh, Form::copy},
      {"copy from a free list", Make::fromFreeList, Form::copy},
      {"raw at the high-water mark", Make::fresh, Form::raw},
      {"raw from a free list", Make::fromFreeList, Form::raw},
      {"memory form from a free list", Make::fromFreeList, Form::memory},
  };
  for (const Case& c : cases) {
    for (int64_t failAt = 1; failAt <= kWritesTried; ++failAt) {
      SCOPED_TRACE(::testing::Message() << c.name << ", write " << failAt << " fails");
      kolutest::TempDir dir;
      BlkFile* f = nullptr;
      std::set<uint32_t> live;
      ASSERT_NO_FATAL_FAILURE(makeFile(dir, c.make, &f, &live));
      armFailingWrite(failAt);
      uint32_t id = 0;
      int rc = newBlockOf(f, c.form, &id);
      kopf::FaultPlan::disarm();
      if (rc >= 0) live.insert(id);
      kolutest::BlkCheckReport report = kolutest::checkBlockFile(f, live);
      EXPECT_TRUE(report.ok) << "result " << rc << ": " << report.problem;
      ASSERT_EQ(blkclose(&f), 0);
    }
  }
}

// A failed delete leaves the block live and unlisted, or deleted whole; never half of each.
TEST(BlockWriteFailure, FailedDeleteKeepsTheBlockOrFreesItWhole) {
  for (bool withFreeList : {false, true}) {
    for (int64_t failAt = 1; failAt <= kWritesTried; ++failAt) {
      SCOPED_TRACE(::testing::Message() << (withFreeList ? "page exists" : "first page") << ", write " << failAt
                                        << " fails");
      kolutest::TempDir dir;
      BlkFile* f = nullptr;
      std::set<uint32_t> live;
      ASSERT_NO_FATAL_FAILURE(makeFile(dir, withFreeList ? Make::fromFreeList : Make::fresh, &f, &live));
      uint32_t victim = *live.rbegin();
      armFailingWrite(failAt);
      int rc = blkdelete(f, victim);
      kopf::FaultPlan::disarm();
      // A failure before the runs are listed keeps the block; one after it (recording the
      // allocation header) leaves it deleted. Either way nothing is half done.
      std::set<uint32_t> without = live;
      without.erase(victim);
      kolutest::BlkCheckReport gone = kolutest::checkBlockFile(f, without);
      kolutest::BlkCheckReport kept = kolutest::checkBlockFile(f, live);
      EXPECT_TRUE(gone.ok || (rc < 0 && kept.ok)) << "result " << rc << ": " << gone.problem << " / " << kept.problem;
      ASSERT_EQ(blkclose(&f), 0);
    }
  }
}

}  // namespace
