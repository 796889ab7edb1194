// Byte storages in a database folder: bytes written across cluster boundaries read back after
// the folder is closed and opened again; growth fills with zeros, shrinking deletes the clusters
// no longer needed, offsets past the 32-bit range are refused, and a cluster set that keeps
// refusing to remove its last element ends the shrink with its error.
#include "kocore/kostorage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lock/koclientsession.h"
#include "object/kodbmgrlocal.h"
#include "object/komgr.h"
#include "quickstart/quickdb.h"
#include "support/tmpdir.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) ^ (i >> 8));
  return bytes;
}

struct StorageFolder : ::testing::Test {
  void SetUp() override {
    ASSERT_GT(InitKOLU("storage", nullptr), 0);
    folder = KoString(dir.file("db").c_str());
    ASSERT_EQ(0, quickstart::CreateFolder(folder));
    ASSERT_EQ(0, db->Open(folder));
  }
  void TearDown() override {
    db.reset();
    DeinitKOLU();
  }
  void Reopen() {
    ASSERT_EQ(0, db->Close());
    db = std::make_unique<quickstart::Database>();
    ASSERT_EQ(0, db->Open(folder));
  }
  KoBase& base() { return db->Base(); }
  // The object the reference names, with a link for the caller; null when it cannot be loaded.
  KoObject* Load(KoRef ref, int* rc = nullptr) {
    KoObject* out = nullptr;
    const int answer = base().GetKoMgr()->Get(out, ref, &base(), nullptr, nullptr);
    if (rc != nullptr) *rc = answer;
    return answer == 0 ? out : nullptr;
  }
  // Flushes and lets go of the storage, opens the folder again and loads it anew; null when
  // any step fails.
  KoStorage* FlushAndReload(KoStorage* storage) {
    EXPECT_EQ(0, storage->Flush());
    const KoRef ref = storage->GetRef();
    storage->Forget();
    EXPECT_EQ(0, db->Close());
    db = std::make_unique<quickstart::Database>();
    if (db->Open(folder) != 0) return nullptr;
    return dynamic_cast<KoStorage*>(Load(ref));
  }
  // A new storage of the folder, stored empty.
  KoStorage* Make() {
    auto* storage = new KoStorage();
    EXPECT_EQ(0, storage->Assign(&base()));
    return storage;
  }

  kolutest::TempDir dir;
  KoString folder;
  std::unique_ptr<quickstart::Database> db = std::make_unique<quickstart::Database>();
};

TEST_F(StorageFolder, TenThousandBytesOverThreeClustersReadBackAfterReopening) {
  const std::vector<uint8_t> bytes = pattern(10000, 3);
  KoStorage* storage = Make();
  uint32_t done = 0;
  ASSERT_EQ(0, storage->WriteAt(0, bytes.data(), 10000, &done));
  EXPECT_EQ(10000u, done);
  EXPECT_EQ(10000u, storage->GetSize());
  EXPECT_EQ(3u, storage->cluster.Count());
  // A write straddling the first boundary.
  const std::vector<uint8_t> across = pattern(100, 9);
  ASSERT_EQ(0, storage->WriteAt(4050, across.data(), 100, &done));
  KoStorage* loaded = FlushAndReload(storage);
  ASSERT_NE(nullptr, loaded);
  EXPECT_EQ(10000u, loaded->GetSize());
  EXPECT_EQ(3u, loaded->cluster.Count());
  std::vector<uint8_t> back(10000);
  ASSERT_EQ(0, loaded->ReadAt(0, back.data(), 10000, &done));
  EXPECT_EQ(10000u, done);
  std::vector<uint8_t> expected = bytes;
  std::copy(across.begin(), across.end(), expected.begin() + 4050);
  EXPECT_EQ(expected, back);
  // Nothing changed: the flush stores nothing.
  EXPECT_EQ(0, loaded->Flush());
  loaded->Forget();
}

TEST_F(StorageFolder, GrowthReadsZerosAndShrinkingDeletesTheClustersNoLongerNeeded) {
  KoStorage* storage = Make();
  const uint8_t one = 0xAB;
  ASSERT_EQ(0, storage->WriteAt(9000, &one, 1, nullptr));
  EXPECT_EQ(9001u, storage->GetSize());
  ASSERT_EQ(3u, storage->cluster.Count());
  // A read past the end grows the storage and answers the bytes, all zero.
  std::vector<uint8_t> back(2000, 0xFF);
  uint32_t done = 0;
  ASSERT_EQ(0, storage->ReadAt(8500, back.data(), 2000, &done));
  EXPECT_EQ(2000u, done);
  EXPECT_EQ(10500u, storage->GetSize());
  for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(i == 500 ? 0xAB : 0, back[i]) << i;
  ASSERT_EQ(0, storage->Flush());
  // After the flush the elements name stored clusters.
  std::vector<KoRef> clusters;
  for (uint32_t k = 0; k < 3; ++k) {
    void* at = nullptr;
    ASSERT_EQ(0, storage->cluster.GetAt(k, at));
    clusters.push_back(static_cast<KoOnDemand*>(at)->GetRef());
  }
  const KoRef ref = storage->GetRef();
  storage->Forget();
  Reopen();

  auto* loaded = dynamic_cast<KoStorage*>(Load(ref));
  ASSERT_NE(nullptr, loaded);
  std::vector<uint8_t> head(9000, 0xFF);
  ASSERT_EQ(0, loaded->ReadAt(0, head.data(), 9000, &done));
  EXPECT_EQ(std::vector<uint8_t>(9000, 0), head);
  // Shrinking to one cluster deletes clusters 2 and 1, whatever element the set stood on.
  ASSERT_EQ(0, loaded->SetSize(100));
  EXPECT_EQ(100u, loaded->GetSize());
  EXPECT_EQ(1u, loaded->cluster.Count());
  ASSERT_EQ(0, loaded->SetSize(0));
  EXPECT_EQ(1u, loaded->GetSize());
  ASSERT_EQ(0, loaded->Flush());
  loaded->Forget();
  Reopen();
  int rc = 0;
  EXPECT_EQ(nullptr, Load(clusters[2], &rc));
  EXPECT_EQ(-2017, rc);
  EXPECT_EQ(nullptr, Load(clusters[1], &rc));
  EXPECT_EQ(-2017, rc);
  KoObject* first = Load(clusters[0]);
  ASSERT_NE(nullptr, first);
  first->Forget();
  loaded = dynamic_cast<KoStorage*>(Load(ref));
  ASSERT_NE(nullptr, loaded);
  EXPECT_EQ(1u, loaded->GetSize());
  loaded->Forget();
}

// Clusters past the first ten are not cached: once flushed they are read back from the folder.
TEST_F(StorageFolder, ClustersBeyondTheCacheReadBackInTheSameSession) {
  const std::vector<uint8_t> bytes = pattern(15 * KoCLUSTER_BYTES + 100, 6);
  KoStorage* storage = Make();
  for (uint32_t at = 0; at < bytes.size(); at += 512) {
    const uint32_t n = std::min<uint32_t>(512, static_cast<uint32_t>(bytes.size()) - at);
    ASSERT_EQ(0, storage->WriteAt(at, bytes.data() + at, n, nullptr));
  }
  ASSERT_EQ(0, storage->Flush());
  std::vector<uint8_t> back(bytes.size());
  uint32_t done = 0;
  ASSERT_EQ(0, storage->ReadAt(0, back.data(), static_cast<uint32_t>(back.size()), &done));
  EXPECT_EQ(bytes, back);
  storage->Forget();
}

// A size change that needs no new cluster is kept as well: the bytes past the old size would
// otherwise read as beyond the end after a reopen.
TEST_F(StorageFolder, GrowthWithinTheLastClusterKeepsTheNewSize) {
  KoStorage* storage = Make();
  const std::vector<uint8_t> bytes = pattern(20, 5);
  ASSERT_EQ(0, storage->WriteAt(0, bytes.data(), 10, nullptr));
  ASSERT_EQ(0, storage->WriteAt(10, bytes.data() + 10, 10, nullptr));
  EXPECT_EQ(20u, storage->GetSize());
  KoStorage* loaded = FlushAndReload(storage);
  ASSERT_NE(nullptr, loaded);
  EXPECT_EQ(20u, loaded->GetSize());
  std::vector<uint8_t> back(20);
  ASSERT_EQ(0, loaded->ReadAt(0, back.data(), 20, nullptr));
  EXPECT_EQ(bytes, back);
  loaded->Forget();
}

TEST_F(StorageFolder, RangesPastThe32BitLimitAndNullBuffersAreRefused) {
  KoStorage* storage = Make();
  std::vector<uint8_t> bytes(0x200);
  uint32_t done = 7;
  EXPECT_EQ(-2002, storage->WriteAt(0xFFFFFF00u, bytes.data(), 0x200, &done));
  EXPECT_EQ(0u, done);
  EXPECT_EQ(-2002, storage->ReadAt(0xFFFFFFFFu, bytes.data(), 2, &done));
  EXPECT_EQ(-2002, storage->WriteAt(0, nullptr, 10, &done));
  EXPECT_EQ(0u, storage->GetSize());
  EXPECT_EQ(0u, storage->cluster.Count());
  storage->Forget();
}

TEST_F(StorageFolder, AStorageLetGoWithoutFlushIsStoredAtItsEndAndFoundInItsExtent) {
  const std::vector<uint8_t> bytes = pattern(5000, 4);
  std::vector<KoRef> refs;
  for (int i = 0; i < 2; ++i) {
    auto* storage = new KoOLEStorage();
    ASSERT_EQ(0, storage->Assign(&base()));
    ASSERT_EQ(0, storage->WriteAt(static_cast<uint32_t>(i), bytes.data(), 5000, nullptr));
    refs.push_back(storage->GetRef());
    storage->Forget();
  }
  Reopen();
  for (const KoRef& ref : refs) {
    int rc = 0;
    KoObject* loaded = Load(ref, &rc);
    EXPECT_EQ(0, rc);
    if (loaded != nullptr) loaded->Forget();
  }
  KoOLEStorageAllSet extent(&base());
  EXPECT_EQ(2, extent.GetNum());
  for (int i = 0; i < 2; ++i) {
    KoOLEStorage* storage = nullptr;
    ASSERT_EQ(0, extent.Get(storage, i, KoSM_START));
    EXPECT_EQ(5000u + i, storage->GetSize());
    std::vector<uint8_t> back(5000);
    ASSERT_EQ(0, storage->ReadAt(static_cast<uint32_t>(i), back.data(), 5000, nullptr));
    EXPECT_EQ(bytes, back);
    extent.Unget(storage, nullptr, nullptr);
  }
}

// A cluster set whose Delete keeps failing.
class StuckStorage : public KoStorage {
 protected:
  int RemoveLastElement() override { return -2998; }
};

TEST_F(StorageFolder, AShrinkEndsWithTheErrorWhenTheSetKeepsRefusing) {
  auto* storage = new StuckStorage();
  ASSERT_EQ(0, storage->Assign(&base()));
  const std::vector<uint8_t> bytes = pattern(9000, 1);
  ASSERT_EQ(0, storage->WriteAt(0, bytes.data(), 9000, nullptr));
  EXPECT_EQ(-2998, storage->SetSize(10));
  EXPECT_EQ(9000u, storage->GetSize());
  EXPECT_EQ(3u, storage->cluster.Count());
  // Nothing was deleted under the elements that stayed.
  std::vector<uint8_t> back(9000);
  ASSERT_EQ(0, storage->ReadAt(0, back.data(), 9000, nullptr));
  EXPECT_EQ(bytes, back);
  EXPECT_EQ(0, storage->Flush());
  storage->Forget();
}

// Region locks are object locks on clusters, held per client: two clients of one folder refuse
// each other's overlapping ranges and share disjoint ones, and a client that ends lets go of
// its ranges. Both before the clusters are flushed (named by id only) and after a reload.
TEST_F(StorageFolder, RegionLocksOfTwoClientsConflictOnSharedClustersOnly) {
  constexpr int kLockConflict = -2041;
  auto* alpha = new KoClientSession(501, "alpha");
  KoClientSession beta(502, "beta");
  auto as = [&](KoClientRef client) { static_cast<KoDbManagerLocal*>(base().GetDbManager())->SetCurrentClient(client); };
  const std::vector<uint8_t> bytes = pattern(3 * KoCLUSTER_BYTES, 2);
  KoStorage* storage = Make();
  ASSERT_EQ(0, storage->WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr));
  for (int flushed = 0; flushed < 2; ++flushed) {
    SCOPED_TRACE(flushed);
    as(alpha);
    // Cluster 1 only.
    ASSERT_EQ(0, storage->LockRegion(KoCLUSTER_BYTES + 10, 100, KoLM_UPDATE));
    as(&beta);
    struct Case {
      uint32_t offset, len;
      int expected;
    };
    const Case cases[] = {
        {KoCLUSTER_BYTES + 500, 10, kLockConflict},        // inside alpha's range
        {KoCLUSTER_BYTES - 1, 2, kLockConflict},           // clusters 0 and 1: 0 stays free
        {0, 100, 0},                                       // cluster 0
        {2 * KoCLUSTER_BYTES, KoCLUSTER_BYTES, 0},         // cluster 2
        {KoCLUSTER_BYTES + 4000, KoCLUSTER_BYTES, kLockConflict},  // 1 and 2, 2 already beta's
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.offset);
      EXPECT_EQ(c.expected, storage->LockRegion(c.offset, c.len, KoLM_UPDATE));
    }
    // Beta's own locks of clusters 0 and 2 stay after its refused requests; alpha is refused there.
    as(alpha);
    EXPECT_EQ(kLockConflict, storage->LockRegion(0, 1, KoLM_UPDATE));
    EXPECT_EQ(kLockConflict, storage->LockRegion(2 * KoCLUSTER_BYTES, 1, KoLM_UPDATE));
    as(&beta);
    ASSERT_EQ(0, storage->UnlockRegion(0, 100, KoLM_UPDATE));
    ASSERT_EQ(0, storage->UnlockRegion(2 * KoCLUSTER_BYTES, KoCLUSTER_BYTES, KoLM_UPDATE));
    as(alpha);
    ASSERT_EQ(0, storage->LockRegion(0, 1, KoLM_UPDATE));
    ASSERT_EQ(0, storage->UnlockRegion(0, 1, KoLM_UPDATE));
    // Unlocking frees alpha's cluster for beta.
    ASSERT_EQ(0, storage->UnlockRegion(KoCLUSTER_BYTES + 10, 100, KoLM_UPDATE));
    as(&beta);
    ASSERT_EQ(0, storage->LockRegion(KoCLUSTER_BYTES, 1, KoLM_UPDATE));
    ASSERT_EQ(0, storage->UnlockRegion(KoCLUSTER_BYTES, 1, KoLM_UPDATE));
    as(nullptr);
    if (flushed == 0) {
      storage = FlushAndReload(storage);
      ASSERT_NE(nullptr, storage);
    }
  }
  // A client that ends gives back its ranges.
  as(alpha);
  ASSERT_EQ(0, storage->LockRegion(0, 3 * KoCLUSTER_BYTES, KoLM_UPDATE));
  as(&beta);
  EXPECT_EQ(kLockConflict, storage->LockRegion(2 * KoCLUSTER_BYTES, 1, KoLM_UPDATE));
  as(nullptr);
  delete alpha;
  as(&beta);
  EXPECT_EQ(0, storage->LockRegion(0, 3 * KoCLUSTER_BYTES, KoLM_UPDATE));
  EXPECT_EQ(0, storage->UnlockRegion(0, 3 * KoCLUSTER_BYTES, KoLM_UPDATE));
  as(nullptr);
  storage->Forget();
}

// A read past the cached clusters loads the cluster with the following ones in one array load
// and keeps them linked until the read moves past them; read-ahead 0 loads one at a time, and a
// shrink lets go of the window's clusters before deleting them.
TEST_F(StorageFolder, ReadsBeyondTheCacheLoadTheFollowingClustersAsOneWindow) {
  constexpr uint32_t kClusters = 30;
  const std::vector<uint8_t> bytes = pattern(kClusters * KoCLUSTER_BYTES, 8);
  KoStorage* storage = Make();
  ASSERT_EQ(0, storage->WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr));
  struct Case {
    uint16_t readAhead;
    uint32_t first, last;  // clusters in memory after a one-byte read of cluster 12
  };
  const Case cases[] = {{10, 12, 22}, {0, 12, 12}, {3, 12, 15}, {40, 12, kClusters - 1}};
  const uint16_t saved = KoStorage::ReadAhead();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readAhead);
    KoStorage::ReadAhead() = c.readAhead;
    storage = FlushAndReload(storage);
    ASSERT_NE(nullptr, storage);
    std::vector<KoObjId> ids;
    for (uint32_t k = 0; k < kClusters; ++k) {
      void* at = nullptr;
      ASSERT_EQ(0, storage->cluster.GetAt(k, at));
      ids.push_back(static_cast<KoOnDemand*>(at)->GetRef().objId);
    }
    auto inMemory = [&](uint32_t k) {
      KoObject* found = nullptr;
      return base().GetKoMgr()->FindObject(ids[k], found) == 1;
    };
    uint8_t one = 0;
    ASSERT_EQ(0, storage->ReadAt(12 * KoCLUSTER_BYTES + 7, &one, 1, nullptr));
    EXPECT_EQ(bytes[12 * KoCLUSTER_BYTES + 7], one);
    for (uint32_t k = 10; k < kClusters; ++k) EXPECT_EQ(k >= c.first && k <= c.last, inMemory(k)) << k;
    // A read inside the window loads nothing; one past it moves the window.
    ASSERT_EQ(0, storage->ReadAt(c.last * KoCLUSTER_BYTES, &one, 1, nullptr));
    EXPECT_TRUE(inMemory(c.first));
    if (c.last + 1 < kClusters) {
      ASSERT_EQ(0, storage->ReadAt((c.last + 1) * KoCLUSTER_BYTES, &one, 1, nullptr));
      EXPECT_FALSE(inMemory(c.first));
      EXPECT_TRUE(inMemory(c.last + 1));
    }
    // The whole storage reads back across windows.
    std::vector<uint8_t> back(bytes.size());
    ASSERT_EQ(0, storage->ReadAt(0, back.data(), static_cast<uint32_t>(back.size()), nullptr));
    EXPECT_EQ(bytes, back);
  }
  KoStorage::ReadAhead() = saved;
  // Shrinking below a window that holds clusters deletes them all the same.
  ASSERT_EQ(0, storage->SetSize(11 * KoCLUSTER_BYTES));
  ASSERT_EQ(0, storage->WriteAt(static_cast<uint32_t>(bytes.size()) - 1, &bytes.back(), 1, nullptr));
  std::vector<uint8_t> back(bytes.size());
  ASSERT_EQ(0, storage->ReadAt(0, back.data(), static_cast<uint32_t>(back.size()), nullptr));
  for (size_t i = 11 * KoCLUSTER_BYTES; i + 1 < back.size(); ++i) ASSERT_EQ(0, back[i]) << i;
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 11 * KoCLUSTER_BYTES, bytes.begin()));
  storage = FlushAndReload(storage);
  ASSERT_NE(nullptr, storage);
  std::vector<uint8_t> again(bytes.size());
  ASSERT_EQ(0, storage->ReadAt(0, again.data(), static_cast<uint32_t>(again.size()), nullptr));
  EXPECT_EQ(back, again);
  storage->Forget();
}

}  // namespace
