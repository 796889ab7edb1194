// Nested application transactions on a local base: levels, private index changes kept, folded
// and dropped level by level, files that join late, and a failing outermost commit.
#include "kocore/kobasetransaction.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "api/kobase.h"
#include "block/blkformat.h"
#include "index/idxprivate.h"
#include "kopf/fault.h"
#include "support/bytekeys.h"
#include "support/fakebase.h"
#include "support/tmpdir.h"
#include "tx/kotxmgr.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr uint8_t kValueLength = 14;
const KoTxClientKey kLocal{};

class KoBaseTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(base_.Connect(""), 0);
    ASSERT_EQ(base_.Create(dir_.file("db").c_str(), 0, nullptr), 0);
    file_ = std::make_unique<KoTxIndexFile>(localTransactionMgr(base_));
    IdxKeySeg segment = kolutest::byteSeg(8);
    ASSERT_EQ(file_->Create(dir_.file("db/00100.idx").c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr,
                            localTransactionMgr(base_)),
              0);
    file_->AddParticipant(nullptr);  // the file hears the storage transactions' aborts
    ASSERT_EQ(file_->CreateTree("keys", 498, 498, 0, kValueLength, 1, &segment, &tree_, 10), 0);
    ASSERT_EQ(file_->NewCursor(kLocal, &cursor_, -1), 0);
  }
  void TearDown() override {
    kopf::FaultPlan::disarm();
    file_->FreeCursor(&cursor_);
    if (base_.Transaction()) base_.Transaction()->RemoveIndexFile(file_.get());
    file_->Close();
    base_.Close();
  }
  int insert(uint32_t k) {
    std::vector<uint8_t> key = kolutest::numberKey(k), value(kValueLength, 1);
    return file_->Insert(tree_, cursor_, 8, key.data(), kValueLength, value.data());
  }
  uint32_t privateKeys() { return file_->GetNumKeys(kLocal, tree_); }
  uint32_t storedKeys() { return file_->file().GetNumKeys(tree_); }
  KoBaseTransaction& tx() { return *base_.Transaction(); }

  kolutest::TempDir dir_;
  kolutest::FakeBaseRoot root_{dir_.path(), ""};
  KoBase base_;
  std::unique_ptr<KoTxIndexFile> file_;
  int16_t tree_ = -1;
  KoTxIndexCursor* cursor_ = nullptr;
};

TEST_F(KoBaseTransactionTest, LevelsGoUpAndDownByOne) {
  struct Step {
    char op;
    int answer;
  } steps[] = {{'B', 1}, {'B', 2}, {'C', 1}, {'C', 0}, {'C', 0}, {'A', -1},
               {'B', 1}, {'B', 2}, {'A', 1}, {'A', 0}, {'A', -1}};
  for (const Step& s : steps) {
    int answer = s.op == 'B' ? base_.BeginTransaction() : s.op == 'C' ? base_.CommitTransaction()
                                                                       : base_.AbortTransaction();
    EXPECT_EQ(answer, s.answer) << s.op;
    EXPECT_EQ(base_.TransactionLevel(), std::max(answer, 0));
  }
  // Every storage transaction a commit began has ended.
  EXPECT_EQ(localTransactionMgr(base_)->nesting(), 0);
}

// An abort at level 2 discards only what was done since the second Begin; the outermost commit
// writes the rest into the file.
TEST_F(KoBaseTransactionTest, EachLevelKeepsItsOwnIndexChanges) {
  ASSERT_EQ(base_.BeginTransaction(), 1);
  ASSERT_EQ(tx().AddIndexFile(file_.get()), 0);
  ASSERT_EQ(tx().AddIndexFile(file_.get()), 0);  // joins once
  ASSERT_EQ(insert(1), 0);
  ASSERT_EQ(base_.BeginTransaction(), 2);
  EXPECT_EQ(file_->LevelOf(kLocal), 2);
  ASSERT_EQ(insert(2), 0);
  EXPECT_EQ(privateKeys(), 2u);
  EXPECT_EQ(base_.AbortTransaction(), 1);
  EXPECT_EQ(privateKeys(), 1u);
  EXPECT_EQ(storedKeys(), 0u);
  EXPECT_EQ(base_.CommitTransaction(), 0);
  EXPECT_EQ(storedKeys(), 1u);
  EXPECT_EQ(root_.script.droppedAbove, (std::vector<int>{1}));
}

// A file that joins while two levels are open takes the innermost level: its change is folded
// by the inner commit and dropped by the outer abort.
TEST_F(KoBaseTransactionTest, AFileJoiningLateGetsTheOpenLevel) {
  ASSERT_EQ(base_.BeginTransaction(), 1);
  ASSERT_EQ(base_.BeginTransaction(), 2);
  ASSERT_EQ(tx().AddIndexFile(file_.get()), 0);
  EXPECT_EQ(file_->LevelOf(kLocal), 2);
  ASSERT_EQ(insert(5), 0);
  EXPECT_EQ(base_.CommitTransaction(), 1);
  EXPECT_EQ(privateKeys(), 1u);
  EXPECT_EQ(storedKeys(), 0u);
  EXPECT_EQ(base_.AbortTransaction(), 0);
  EXPECT_EQ(privateKeys(), 0u);
  EXPECT_EQ(storedKeys(), 0u);
  EXPECT_EQ(tx().RemoveIndexFile(file_.get()), 0);
  EXPECT_EQ(tx().RemoveIndexFile(file_.get()), -502);
}

// A failing outermost commit answers the error, discards the level's work and still lowers
// the level.
TEST_F(KoBaseTransactionTest, AFailedCommitStillLowersTheLevel) {
  ASSERT_EQ(base_.BeginTransaction(), 1);
  ASSERT_EQ(tx().AddIndexFile(file_.get()), 0);
  ASSERT_EQ(insert(7), 0);
  kopf::FaultPlan plan;
  plan.failWriteAt = 1;
  plan.writeError = EIO;
  plan.sticky = true;
  kopf::FaultPlan::arm(plan);
  EXPECT_LT(base_.CommitTransaction(), 0);
  kopf::FaultPlan::disarm();
  EXPECT_EQ(base_.TransactionLevel(), 0);
  EXPECT_EQ(privateKeys(), 0u);
  EXPECT_EQ(storedKeys(), 0u);
  EXPECT_EQ(root_.script.droppedAbove, (std::vector<int>{0}));
  EXPECT_EQ(localTransactionMgr(base_)->nesting(), 0);
  file_->FreeCursor(&cursor_);
  ASSERT_EQ(file_->Close(), 0);
  int16_t trees = 0;
  ASSERT_EQ(file_->Open(dir_.file("db/00100.idx").c_str(), kWriteExclusive, &trees, nullptr,
                        localTransactionMgr(base_)), 0);
  file_->AddParticipant(nullptr);
  IdxKeySeg segment = kolutest::byteSeg(8);
  uint16_t count = 1;
  ASSERT_EQ(file_->OpenTree(0, "keys", &count, &segment, &tree_, 10), 0);
  ASSERT_EQ(file_->NewCursor(kLocal, &cursor_, -1), 0);
  EXPECT_EQ(storedKeys(), 0u) << "on disk";
}

}  // namespace
