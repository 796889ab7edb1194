// The external backup: while it runs, commits are held in memory and the files stay as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "block/blkfile.h"
#include "support/blkbytes.h"
#include "support/blkcheck.h"
#include "support/tmpdir.h"
#include "tx/kotxmgr.h"

namespace {

using namespace kolutest;

// A running backup counts as an outermost transaction, so the transactions here nest inside it: a
// commit only adds to what is held, an abort drops just its own writes, and ending the backup
// writes the held blocks to the file.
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
  // Begin answers the depth: the backup holds level 1, so this is 2, and the commit below answers
  // 1, the level still open.
  ASSERT_EQ(tx.Begin(0), 2);
  uint32_t id = 0;
  std::vector<uint8_t> payload = payloadOfBytes(100);
  ASSERT_EQ(blknew(f, &id, payload.data(), 100), 0);
  EXPECT_EQ(tx.Commit(0), 1);
  ASSERT_EQ(tx.Begin(0), 2);
  uint32_t dropped = 0;
  ASSERT_EQ(blknew(f, &dropped, payload.data(), 50), 0);
  tx.Abort(0);
  // The committed block must survive the later abort and be readable although the file does not
  // have it yet.
  EXPECT_EQ(readAll(f, id), payload);
  EXPECT_EQ(fileBytes(path), before);  // the files stay as they were while the backup runs
  EXPECT_EQ(tx.SetExternalBackup(0), 0);
  EXPECT_EQ(tx.nesting(), 0);
  EXPECT_EQ(tx.SetExternalBackup(0), kTxNoBackup);
  ASSERT_EQ(blkclose(&f), 0);
  // Opened without a manager, so the payload can only come from the file itself.
  ASSERT_EQ(blkopen(&f, path.c_str(), kWriteExclusive, 0, nullptr), 0);
  EXPECT_EQ(readAll(f, id), payload);
  // Only id is listed as live, since the aborted block must not have reached the file.
  kolutest::BlkCheckReport report = kolutest::checkBlockFile(f, {id});
  EXPECT_TRUE(report.ok) << report.problem;
  EXPECT_EQ(blkclose(&f), 0);
}

}  // namespace
