// What durable commits cost and what the redo log refuses: flushes per small commit counted at
// the platform layer, replays that would follow a symbolic link out of the database folder, and
// the cause of a log that cannot be opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "block/blkfile.h"
#include "block/blkformat.h"
#include "kopf/file.h"
#include "tx/kotxmgr.h"
#include "tx/logsum.h"
#include "support/redolog.h"
#include "support/tmpdir.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int64_t fileFlushes() { return kopf::flushCounts().files; }

// Two block files of one folder, each with one block, logging through one manager.
struct TwoFiles {
  kolutest::TempDir dir;
  std::unique_ptr<KoLocalTransactionMgr> tx = std::make_unique<KoLocalTransactionMgr>();
  BlkFile* files[2] = {};
  uint32_t ids[2] = {};
  std::vector<uint8_t> payload = std::vector<uint8_t>(100, 0x5A);

  explicit TwoFiles(bool logged) {
    tx->SetLogPath(dir.path().c_str());
    tx->SetRecoveryFile(logged ? 1 : 0);
    for (int i = 0; i < 2; ++i) {
      std::string path = dir.file(i ? "b.blk" : "a.blk");
      EXPECT_EQ(blkcreate(&files[i], path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, tx.get()), 0);
      blkaddtx(files[i], nullptr);
      EXPECT_EQ(tx->Begin(0), 1);
      EXPECT_EQ(blknew(files[i], &ids[i], payload.data(), uint32_t(payload.size())), 0);
      EXPECT_EQ(tx->Commit(0), 0);
    }
    EXPECT_EQ(tx->settle(), 0);
  }
  ~TwoFiles() {
    for (BlkFile*& f : files) EXPECT_EQ(blkclose(&f), 0);
    tx.reset();
  }
  // One transaction rewriting the block of the first `count` files in place.
  int commit(int count) {
    if (tx->Begin(0) != 1) return -1;
    payload[0]++;
    for (int i = 0; i < count; ++i)
      if (blkput(files[i], ids[i], payload.data(), uint32_t(payload.size())) < 0) return -1;
    return tx->Commit(0);
  }
};

// Flushes are on by default. A logged commit flushes only its log (its records appended to those
// of the commits before); the files the log's commits wrote are flushed by the checkpoint (the
// settle before a write outside a transaction, or when the log has grown past its bound), once
// each however many commits wrote them, and the cleared log after them. Files no commit wrote
// are never flushed. Without the log every commit flushes the files it wrote.
TEST(DurableCommit, FlushesPerSmallCommit) {
  struct Case {
    const char* what;
    bool logged;
    int filesWritten;
    int64_t perCommit;   // inside each Commit, alone or in a row
    int64_t checkpoint;  // done by the settle after one commit or after many
  } cases[] = {
      {"logged, one of two files", true, 1, 1, 2},
      {"logged, both files", true, 2, 1, 3},
      {"no log, one of two files", false, 1, 1, 0},
      {"no log, both files", false, 2, 2, 0},
  };
  for (const Case& c : cases) {
    TwoFiles store(c.logged);
    int64_t folders = kopf::flushCounts().folders;
    int64_t before = fileFlushes();
    ASSERT_EQ(store.commit(c.filesWritten), 0) << c.what;
    EXPECT_EQ(fileFlushes() - before, c.perCommit) << c.what;
    before = fileFlushes();
    ASSERT_EQ(store.tx->settle(), 0);
    EXPECT_EQ(fileFlushes() - before, c.checkpoint) << c.what;
    before = fileFlushes();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(store.commit(c.filesWritten), 0) << c.what;
    EXPECT_EQ(fileFlushes() - before, 10 * c.perCommit) << c.what;
    before = fileFlushes();
    ASSERT_EQ(store.tx->settle(), 0);
    EXPECT_EQ(fileFlushes() - before, c.checkpoint) << c.what << ": ten commits, one checkpoint";
    EXPECT_EQ(kopf::flushCounts().folders, folders) << c.what << ": the log's folder entry is flushed once";
    // A transaction that wrote nothing flushes nothing.
    before = fileFlushes();
    ASSERT_EQ(store.commit(0), 0) << c.what;
    EXPECT_EQ(fileFlushes() - before, 0) << c.what;
  }
}

// A file written outside a transaction (or just created) is flushed before the next logged
// commit's log, since a replay of that log rewrites only the commit's own granules; once.
TEST(DurableCommit, WritesOutsideTransactionsAreFlushedBeforeTheNextLog) {
  TwoFiles store(true);
  uint32_t direct = 0;
  ASSERT_EQ(blknew(store.files[1], &direct, store.payload.data(), 20), 0);
  int64_t before = fileFlushes();
  ASSERT_EQ(store.commit(1), 0);
  EXPECT_EQ(fileFlushes() - before, 2) << "the file written outside, then the log";
  before = fileFlushes();
  ASSERT_EQ(store.commit(1), 0);
  EXPECT_EQ(fileFlushes() - before, 1);
}

// Commits share one log until its checkpoint: each appends its records (the last of a commit
// tagged "kend", the others "kext"), each record's checksum chained on from the one before and
// from the header's. After the checkpoint the next commit starts a new generation at the log's
// start, and what is left of the old one behind it does not chain on.
TEST(DurableCommit, CommitsShareOneLogUntilItsCheckpoint) {
  TwoFiles store(true);
  std::string path = store.dir.file("recovery.log");
  for (int files : {1, 1, 1, 2}) ASSERT_EQ(store.commit(files), 0);
  std::vector<uint8_t> log = fileBytes(path);
  ASSERT_GE(log.size(), 132u);
  const uint8_t head[] = {0x01, 0x01, 0xAC, 0xAC, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), log.begin()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&log[12])), "recovery.log");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&log[124]), 4), "kchn");
  uint32_t generation = blk::load32(&log[128], 1);
  size_t end = 0;
  std::vector<kolutest::LoggedRecord> records = kolutest::chainedRecords(log, end);
  std::vector<std::string> seen;
  for (const kolutest::LoggedRecord& r : records) seen.push_back(r.name + " " + r.tag);
  EXPECT_EQ(seen, (std::vector<std::string>{"a.blk kend", "a.blk kend", "a.blk kend", "a.blk kext", "b.blk kend"}));
  size_t fourCommits = end;

  // A bigger generation first, so that the next one leaves old records behind it.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(store.commit(2), 0);
  const std::vector<uint8_t> older = fileBytes(path);
  size_t olderEnd = 0;
  EXPECT_EQ(kolutest::chainedRecords(older, olderEnd).size(), 5u + 12u);
  ASSERT_EQ(store.tx->settle(), 0);
  log = fileBytes(path);
  EXPECT_TRUE(std::all_of(log.begin(), log.begin() + 132, [](uint8_t b) { return b == 0; })) << "cleared";
  ASSERT_EQ(store.commit(1), 0);
  log = fileBytes(path);
  EXPECT_GT(log.size(), fourCommits);
  EXPECT_EQ(blk::load32(&log[128], 1), generation + 1);
  records = kolutest::chainedRecords(log, end);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].tag, "kend");
  ASSERT_LT(end, olderEnd);
  EXPECT_TRUE(std::equal(log.begin() + end, log.begin() + olderEnd, older.begin() + end))
      << "a commit writes its own records only: the older generation's stay behind them, and do not chain on";
  EXPECT_EQ(log.size(), older.size());
}

// A complete log of one record that puts 0x77 into granule `granule` of `name`.
std::vector<uint8_t> logFor(const std::string& name, uint32_t granule, std::vector<uint8_t> image) {
  std::vector<uint8_t> bytes(132, 0);
  bytes[0] = 1, bytes[1] = 1, bytes[2] = 0xAC, bytes[3] = 0xAC, bytes[4] = 1, bytes[8] = 1;
  std::vector<uint8_t> record(132, 0);
  record[0] = 0xAA, record[1] = 0xCC, record[4] = 32, record[8] = 1;
  std::copy(name.begin(), name.end(), record.begin() + 12);
  bytes.insert(bytes.end(), record.begin(), record.end());
  for (uint32_t v : {granule, 1u}) {
    uint8_t le[4];
    blk::store32(le, v, 1);
    bytes.insert(bytes.end(), le, le + 4);
  }
  image[14] = 0x77;
  bytes.insert(bytes.end(), image.begin(), image.end());
  return bytes;
}

// The log's checksum is the common CRC-32: its check value, the empty input, and a sum
// continued over pieces equals the sum of the whole.
TEST(DurableCommit, LogChecksumIsCrc32) {
  const char* check = "123456789";
  EXPECT_EQ(logSum(0, check, 9), 0xCBF43926u);
  EXPECT_EQ(logSum(0, check, 0), 0u);
  EXPECT_EQ(logSum(logSum(0, check, 4), check + 4, 5), 0xCBF43926u);
  const uint8_t zeros[32] = {};
  EXPECT_EQ(logSum(0, zeros, 32), 0x190A55ADu);
  // Every length and start against the sum taken a bit at a time.
  auto bitwise = [](const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
  };
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
  for (size_t start = 0; start < 9; ++start)
    for (size_t n = 0; start + n <= data.size(); n += 7)
      ASSERT_EQ(logSum(0, data.data() + start, n), bitwise(data.data() + start, n)) << start << " " << n;
}

// A complete log whose records do not match its checksum was torn before its flush ended: it
// is deleted without touching any file, like a log that never became complete (-1). A log
// without the checksum mark is replayed on its state alone.
TEST(DurableCommit, TornLogFailsItsChecksumAndIsNotReplayed) {
  struct Case {
    const char* what;
    bool marked;
    bool torn;
    int result;
  } cases[] = {
      {"marked, whole", true, false, 0},
      {"marked, one granule torn", true, true, -1},
      {"unmarked (older writer)", false, false, 0},
  };
  for (const Case& c : cases) {
    kolutest::TempDir dir;
    std::string path = dir.file("data.blk");
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, path.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), 0);
    uint32_t id = 0;
    uint8_t one = 1;
    ASSERT_EQ(blknew(f, &id, &one, 1), 0);
    ASSERT_EQ(blkclose(&f), 0);
    std::vector<uint8_t> before = fileBytes(path);
    std::vector<uint8_t> image(before.begin() + 1024, before.begin() + 1056);
    std::vector<uint8_t> log = logFor("data.blk", blk::kAllocHeaderSize / 32 + id, image);
    if (c.marked) {
      std::copy_n("ksum", 4, log.begin() + 124);
      blk::store32(&log[128], logSum(0, log.data() + 132, log.size() - 132), 1);
    }
    if (c.torn) log[log.size() - 5] ^= 0x40;
    writeBytes(dir.file("recovery.log"), log);
    EXPECT_EQ(KoLocalTransactionMgr::Recover(dir.path().c_str()), c.result) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.file("recovery.log"))) << c.what;
    std::vector<uint8_t> after = fileBytes(path);
    EXPECT_EQ(after[1024 + 14], c.result == 0 ? 0x77 : before[1024 + 14]) << c.what;
  }
}

// A replay reaches only files that really lie in the database folder: a symbolic link to a
// folder or a file elsewhere is refused like a name outside the folder, and the log is kept.
TEST(DurableCommit, ReplayDoesNotFollowLinksOutOfTheFolder) {
  struct Case {
    const char* what;
    const char* linkName;  // the link made in the database folder
    bool toFolder;         // to the outside folder, else to the outside file
    const char* logged;    // the name the log's record gives
    int result;
  } cases[] = {
      {"linked folder", "sub", true, "sub/data.blk", blk::kBadHeader},
      {"linked file", "data.blk", false, "data.blk", blk::kBadHeader},
      {"link to a missing file", "gone.blk", false, "gone.blk", blk::kNotFound},
  };
  for (const Case& c : cases) {
    kolutest::TempDir outside, db;
    std::string target = outside.file("data.blk");
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, target.c_str(), 32, 1, 10, 10, kWriteExclusive, 0, nullptr), 0);
    uint32_t id = 0;
    uint8_t one = 1;
    ASSERT_EQ(blknew(f, &id, &one, 1), 0);
    ASSERT_EQ(blkclose(&f), 0);
    std::vector<uint8_t> before = fileBytes(target);
    std::string linkTarget = c.toFolder ? outside.path() : std::string(c.result == blk::kNotFound ? outside.file("none") : target);
    std::filesystem::create_symlink(linkTarget, db.file(c.linkName));
    uint32_t granule = blk::kAllocHeaderSize / 32 + id;
    std::vector<uint8_t> image(before.begin() + 1024, before.begin() + 1056);
    std::string log = db.file("recovery.log");
    writeBytes(log, logFor(c.logged, granule, image));
    std::vector<uint8_t> logBefore = fileBytes(log);
    EXPECT_EQ(KoLocalTransactionMgr::Recover(db.path().c_str()), c.result) << c.what;
    EXPECT_EQ(fileBytes(log), logBefore) << c.what << ": the log is kept";
    EXPECT_EQ(fileBytes(target), before) << c.what << ": the file outside is untouched";
  }
}

// A log that cannot be opened fails the commit with the cause's storage code (not a bare -1),
// and the commit's granules are dropped.
TEST(DurableCommit, LogOpenFailureAnswersItsCause) {
  struct Case {
    const char* what;
    bool folder;  // the log's name is taken by a folder, else by a link into a missing folder
    int expected;
  } cases[] = {
      // The log is made with create-new, so that no link is followed to make it.
      {"log name taken by a folder", true, blk::kExists},
      {"log name a link into a missing folder", false, blk::kExists},
  };
  for (const Case& c : cases) {
    kolutest::TempDir dir;
    if (c.folder) std::filesystem::create_directory(dir.file("recovery.log"));
    else std::filesystem::create_symlink(dir.file("missing/recovery.log"), dir.file("recovery.log"));
    KoLocalTransactionMgr tx;
    tx.SetLogPath(dir.path().c_str());
    tx.SetRecoveryFile(1);
    BlkFile* f = nullptr;
    ASSERT_EQ(blkcreate(&f, dir.file("data.blk").c_str(), 32, 1, 10, 10, kWriteExclusive, 0, &tx), 0);
    blkaddtx(f, nullptr);
    std::vector<uint8_t> before = fileBytes(dir.file("data.blk"));
    ASSERT_EQ(tx.Begin(0), 1);
    uint32_t id = 0;
    uint8_t one = 1;
    ASSERT_EQ(blknew(f, &id, &one, 1), 0);
    EXPECT_EQ(tx.Commit(0), c.expected) << c.what;
    EXPECT_EQ(fileBytes(dir.file("data.blk")), before) << c.what << ": nothing was applied";
    EXPECT_EQ(blkclose(&f), 0);
  }
}

}  // namespace
