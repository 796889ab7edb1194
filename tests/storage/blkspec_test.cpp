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
#include "storage/blkshadow.h"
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
        EXPECT_EQ(c.kind, FaultKind::write) << "a failed grow or flush was answered with success";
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
    // A commit whose apply fails after its log was complete leaves that log behind.
    LoggedStore store;
    store.folder = dir.path();
    ASSERT_EQ(store.open(true), 0);
    ASSERT_EQ(store.tx->Begin(0), 1);
    ASSERT_EQ(blknew(store.file, &id, payload.data(), uint32_t(payload.size())), 0);
    kopf::FaultPlan plan;
    plan.failFlushAt = 3;  // log records, log header, then the data file
    plan.flushError = EIO;
    kopf::FaultPlan::arm(plan);
    EXPECT_EQ(store.tx->Commit(0), -308);
    kopf::FaultPlan::disarm();
    store.close();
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
  plan.failWriteAt = 5;  // log header, record, its run, complete header, then the data file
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
