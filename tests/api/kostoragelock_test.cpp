// Region locks of a byte storage lock whole clusters, through each cluster's reference: a range
// over two clusters whose second another client holds fails and leaves the first unlocked.
#include <gtest/gtest.h>

#include "kocore/kostorage.h"
#include "support/fakedict.h"
#include "support/fakelocktable.h"

namespace {

constexpr uint32_t kFirstCluster = 500;  // object ids of the three clusters: 500, 501, 502

struct StorageLocks : ::testing::Test {
  StorageLocks() : base(&dict.dict, 4, kolutest::makeLockTable) {
    EXPECT_EQ(0, storage->Assign(&base));
    // Three cluster references; the bytes are never read here.
    for (uint32_t k = 0; k < 3; ++k) {
      auto* ref = static_cast<KoOnDemand*>(storage->cluster.AppendNew());
      ref->SetRef(KoRef(KoObjId(2, kFirstCluster + k, 0), 0, KoClassId(98, 0)));
    }
    storage->size = 3 * KoCLUSTER_BYTES;
    storage->flags = 0;
  }
  ~StorageLocks() override { storage->Forget(); }
  kolutest::LockTableManager& table() { return *static_cast<kolutest::LockTableManager*>(base.manager); }
  bool locked(uint32_t k) const {
    auto& t = *static_cast<kolutest::LockTableManager*>(base.manager);
    return t.locked.count(std::make_pair(kFirstCluster + k, KoLM_UPDATE)) != 0;
  }

  SampleDict dict;
  kolutest::FakeMgrBase base;
  KoStorage* storage = new KoStorage();
};

TEST_F(StorageLocks, ARangeWhoseSecondClusterAnotherClientHoldsLeavesTheFirstUnlocked) {
  table().otherClient.insert(kFirstCluster + 1);
  EXPECT_EQ(kolutest::kLockRefused, storage->LockRegion(4000, 200, KoLM_UPDATE));
  EXPECT_TRUE(table().locked.empty());
  table().otherClient.clear();
  ASSERT_EQ(0, storage->LockRegion(4000, 200, KoLM_UPDATE));
  EXPECT_TRUE(locked(0));
  EXPECT_TRUE(locked(1));
  EXPECT_FALSE(locked(2));
  ASSERT_EQ(0, storage->UnlockRegion(4000, 200, KoLM_UPDATE));
  EXPECT_TRUE(table().locked.empty());
}

TEST_F(StorageLocks, RangesLockTheClustersTheyTouch) {
  struct Case {
    uint32_t offset;
    uint32_t len;
    bool c0, c1, c2;
  };
  const Case cases[] = {
      {0, 1, true, false, false},
      {4095, 2, true, true, false},
      {4096, 4096, false, true, false},
      {100, 3 * KoCLUSTER_BYTES, true, true, true},
      {3 * KoCLUSTER_BYTES, 10, false, false, false},  // beyond the size: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_EQ(0, storage->LockRegion(c.offset, c.len, KoLM_UPDATE));
    EXPECT_EQ(c.c0, locked(0));
    EXPECT_EQ(c.c1, locked(1));
    EXPECT_EQ(c.c2, locked(2));
    ASSERT_EQ(0, storage->UnlockRegion(c.offset, c.len, KoLM_UPDATE));
    EXPECT_TRUE(table().locked.empty());
  }
}

}  // namespace
