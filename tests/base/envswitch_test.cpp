// The storage engine's environment switches, each read once in a child process of its own:
// KONOFLUSH, KONOTRANSACTIONS, KONODIRTYFLAG and KOREADONLY change what block files do.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/envswitch.h"
#include "block/blkfile.h"
#include "file/bks.h"
#include "file/vio.h"
#include "kopf/process.h"
#include "support/blkbytes.h"
#include "support/tmpdir.h"
#include "tx/kotxmgr.h"

namespace {

using namespace kolutest;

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

}  // namespace
