// Transaction-private index changes on a real index file: what each client sees inside its
// transaction levels, what the outermost commit writes, and a model of two clients under random
// operations and levels.
#include "index/idxprivate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "index/idxformat.h"
#include "kopf/fault.h"
#include "kotypes/koobjid.h"
#include "tx/kotxmgr.h"
#include "support/bytekeys.h"
#include "support/tmpdir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kolutest::numberKey;
using kolutest::numberValue;

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr KoTxClientKey kClientA{1, 1};
constexpr KoTxClientKey kClientB{2, 1};

// The pairs a cursor walks, as (key number, value number).
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

uint32_t keyNumber(const uint8_t* k) {
  return uint32_t(k[4]) << 24 | uint32_t(k[5]) << 16 | uint32_t(k[6]) << 8 | k[7];
}
uint32_t valueNumber(const uint8_t* v) { return v[4] | uint32_t(v[5]) << 8 | uint32_t(v[6]) << 16 | uint32_t(v[7]) << 24; }

class PrivateIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { open(true); }
  void TearDown() override {
    kopf::FaultPlan::disarm();
    close();
  }
  void open(bool create) {
    tx_ = std::make_unique<KoLocalTransactionMgr>();
    tx_->SetLogPath(dir_.path().c_str());
    tx_->SetRecoveryFile(1);
    file_ = std::make_unique<KoTxIndexFile>(tx_.get());
    std::string path = dir_.file("private.idx");
    IdxKeySeg s = kolutest::byteSeg(8);
    if (create) {
      ASSERT_EQ(file_->Create(path.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, tx_.get()), 0);
      ASSERT_EQ(file_->CreateTree("unique", 498, 498, 0, 14, 1, &s, &unique_, 10), 0);
      ASSERT_EQ(file_->CreateTree("dups", 498, 498, idx::kTreeDuplicates, 14, 1, &s, &dups_, 10), 0);
    } else {
      int16_t trees = 0;
      ASSERT_EQ(file_->Open(path.c_str(), kWriteExclusive, &trees, nullptr, tx_.get()), 0);
      uint16_t n = 1;
      ASSERT_GE(file_->OpenTree(-1, "unique", &n, &s, &unique_, 10), 0);
      ASSERT_GE(file_->OpenTree(-1, "dups", &n, &s, &dups_, 10), 0);
    }
    file_->AddParticipant(nullptr);
    ASSERT_EQ(file_->NewCursor(kClientA, &a_, -1), 0);
    ASSERT_EQ(file_->NewCursor(kClientB, &b_, -1), 0);
  }
  void close() {
    if (!file_) return;
    file_->FreeCursor(&a_);
    file_->FreeCursor(&b_);
    file_->Close();
    file_.reset();
    tx_.reset();
  }
  void reopen() {
    close();
    open(false);
  }
  int insert(KoTxIndexCursor* c, int16_t tree, uint32_t k, uint32_t v) {
    Bytes key = numberKey(k), value = numberValue(v);
    return file_->Insert(tree, c, 8, key.data(), 14, value.data());
  }
  int erase(KoTxIndexCursor* c, int16_t tree, uint32_t k, uint32_t v) {
    Bytes key = numberKey(k), value = numberValue(v);
    return file_->Seek(tree, c, 8, key.data(), nullptr, value.data(), 2);
  }
  bool finds(KoTxIndexCursor* c, int16_t tree, uint32_t k) {
    Bytes key = numberKey(k), value(14);
    return file_->Seek(tree, c, 8, key.data(), nullptr, value.data(), 0) == 0;
  }
  Pairs scan(KoTxIndexCursor* c, int16_t tree, bool forward = true) {
    Pairs out;
    uint8_t kl = 8, vl = 14, key[8], value[14];
    int rc = forward ? file_->First(tree, c, &kl, key, &vl, value) : file_->Last(tree, c, &kl, key, &vl, value);
    while (rc == 0) {
      out.emplace_back(keyNumber(key), valueNumber(value));
      int16_t n = forward ? 1 : -1;
      rc = file_->Move(c, 0, &n, &kl, key, &vl, value);
    }
    EXPECT_EQ(rc, forward ? idx::kAfterLast : idx::kBeforeFirst);
    return out;
  }
  // Seeks a random key and walks back and forth by one pair, checking each step against the
  // expected view: a move that turns around must come back to the pair it left.
  void walk(KoTxIndexCursor* c, int16_t tree, const Pairs& expected, std::mt19937& random) {
    uint32_t k = random() % 64;
    Bytes key = numberKey(k);
    uint8_t kl = 8, vl = 14, kb[8], vb[14];
    int rc = file_->Seek(tree, c, 8, key.data(), &vl, vb, 0);
    // The position: the first pair of the key, or where the key would be.
    size_t at = 0;
    while (at < expected.size() && expected[at].first < k) ++at;
    bool found = at < expected.size() && expected[at].first == k;
    ASSERT_EQ(rc, found ? 0 : idx::kNotFound) << "seek " << k;
    long pos = found ? long(at) : long(at) - 1;  // off a pair, a forward step reaches at
    bool off = !found;
    for (int i = 0; i < 12; ++i) {
      int16_t n = (random() % 2) ? 1 : -1;
      long target = off ? (n > 0 ? pos + 1 : pos) : pos + n;
      rc = file_->Move(c, 0, &n, &kl, kb, &vl, vb);
      if (target < 0 || target >= long(expected.size())) {
        ASSERT_EQ(rc, target < 0 ? idx::kBeforeFirst : idx::kAfterLast) << "walk from " << k;
        return;
      }
      ASSERT_EQ(rc, 0) << "walk from " << k;
      ASSERT_EQ(std::make_pair(keyNumber(kb), valueNumber(vb)), expected[size_t(target)]) << "walk from " << k;
      pos = target;
      off = false;
    }
  }
  // Fills the file outside any transaction.
  void store(int16_t tree, const Pairs& pairs) {
    for (auto [k, v] : pairs) ASSERT_EQ(insert(b_, tree, k, v), 0);
  }

  kolutest::TempDir dir_;
  std::unique_ptr<KoLocalTransactionMgr> tx_;
  std::unique_ptr<KoTxIndexFile> file_;
  int16_t unique_ = -1, dups_ = -1;
  KoTxIndexCursor* a_ = nullptr;
  KoTxIndexCursor* b_ = nullptr;
};

TEST_F(PrivateIndexTest, PrivateInsertsAndDeletesAreSeenByTheirClientOnly) {
  store(unique_, {{10, 1}, {20, 2}, {30, 3}});
  ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
  ASSERT_EQ(insert(a_, unique_, 15, 9), 0);
  ASSERT_EQ(erase(a_, unique_, 20, 2), 0);
  EXPECT_EQ(scan(a_, unique_), (Pairs{{10, 1}, {15, 9}, {30, 3}}));
  EXPECT_EQ(scan(a_, unique_, false), (Pairs{{30, 3}, {15, 9}, {10, 1}}));
  EXPECT_TRUE(finds(a_, unique_, 15));
  EXPECT_FALSE(finds(a_, unique_, 20));
  EXPECT_EQ(file_->GetNumKeys(kClientA, unique_), 3u);
  EXPECT_EQ(scan(b_, unique_), (Pairs{{10, 1}, {20, 2}, {30, 3}}));
  EXPECT_FALSE(finds(b_, unique_, 15));
  EXPECT_EQ(file_->GetNumKeys(kClientB, unique_), 3u);
  // A stored key is refused inside the transaction as outside; a deleted one may come back.
  EXPECT_EQ(insert(a_, unique_, 10, 4), idx::kKeyExists);
  ASSERT_EQ(insert(a_, unique_, 20, 5), 0);
  EXPECT_EQ(scan(a_, unique_), (Pairs{{10, 1}, {15, 9}, {20, 5}, {30, 3}}));
  EXPECT_EQ(file_->GetNumKeys(kClientA, unique_), 4u);
  // Aborting the level brings the stored view back.
  ASSERT_EQ(file_->AbortToLevel(kClientA, 0), 0);
  EXPECT_EQ(scan(a_, unique_), (Pairs{{10, 1}, {20, 2}, {30, 3}}));
}

// A refused insert probes the file through the cursor's own stored cursor: the merged place
// must not follow it there.
TEST_F(PrivateIndexTest, ARefusedInsertLeavesTheCursorWhereItWas) {
  for (int16_t tree : {unique_, dups_}) {
    SCOPED_TRACE(tree == unique_ ? "unique keys" : "duplicate keys");
    int refused = tree == unique_ ? idx::kKeyExists : idx::kValueExists;
    store(tree, {{10, 1}, {20, 2}, {30, 3}, {40, 4}, {50, 5}});
    ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
    ASSERT_EQ(insert(a_, tree, 90, 9), 0);
    uint8_t kl = 8, vl = 14, kb[8], vb[14];
    for (int16_t dir : {1, -1}) {
      Bytes k20 = numberKey(20), k40 = numberKey(40);
      ASSERT_EQ(file_->Seek(tree, a_, 8, (dir > 0 ? k20 : k40).data(), &vl, vb, 0), 0);
      int16_t n = dir;
      ASSERT_EQ(file_->Move(a_, 0, &n, &kl, kb, &vl, vb), 0);
      ASSERT_EQ(keyNumber(kb), 30u);
      // Stored pairs the client never touched, on either side of the cursor.
      ASSERT_EQ(insert(a_, tree, 50, 5), refused);
      ASSERT_EQ(insert(a_, tree, 10, 1), refused);
      n = dir;
      ASSERT_EQ(file_->Move(a_, 0, &n, &kl, kb, &vl, vb), 0);
      EXPECT_EQ(keyNumber(kb), dir > 0 ? 40u : 20u);
    }
    ASSERT_EQ(file_->AbortToLevel(kClientA, 0), 0);
  }
}

// After the transaction, a cursor still on a pair its client wrote deletes that pair, not the one
// its stored side was left on.
TEST_F(PrivateIndexTest, ACursorOnAWrittenPairDeletesItAfterTheCommit) {
  for (int16_t tree : {unique_, dups_}) {
    SCOPED_TRACE(tree == unique_ ? "unique keys" : "duplicate keys");
    store(tree, {{10, 1}, {20, 2}, {30, 3}});
    ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
    KoTxIndexCursor* other = nullptr;
    ASSERT_EQ(file_->NewCursor(kClientA, &other, -1), 0);
    ASSERT_EQ(insert(other, tree, 25, 7), 0);
    file_->FreeCursor(&other);
    ASSERT_TRUE(finds(a_, tree, 20));
    uint8_t kl = 8, vl = 14, kb[8], vb[14];
    int16_t n = 1;
    ASSERT_EQ(file_->Move(a_, 0, &n, &kl, kb, &vl, vb), 0);
    ASSERT_EQ(keyNumber(kb), 25u);
    ASSERT_EQ(file_->CommitToLevel(kClientA, 0), 0);
    EXPECT_EQ(file_->Delete(a_, 0), 0);
    EXPECT_EQ(scan(b_, tree), (Pairs{{10, 1}, {20, 2}, {30, 3}}));
    // A cursor on no pair deletes nothing.
    EXPECT_NE(file_->Delete(a_, 0), 0);
    EXPECT_EQ(scan(b_, tree), (Pairs{{10, 1}, {20, 2}, {30, 3}}));
  }
}

// A cursor left on a pair its transaction inserted steps on from that pair once the outermost
// commit has written it, forward and back, also from a copy and with a new transaction open.
TEST_F(PrivateIndexTest, ACursorOnAWrittenPairStepsPastItAfterTheCommit) {
  struct Case {
    int16_t step;
    bool copy;
    bool nextTransaction;
    uint32_t expected;
  };
  const Case cases[] = {{1, false, false, 30}, {-1, false, false, 20}, {1, true, false, 30},
                        {1, false, true, 30},  {-1, true, true, 20}};
  for (int16_t tree : {unique_, dups_}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (tree == unique_ ? "unique keys" : "duplicate keys") << " step "
                                      << c.step << " copy " << c.copy << " next " << c.nextTransaction);
      store(tree, {{10, 1}, {20, 2}, {30, 3}});
      ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
      ASSERT_EQ(file_->EnterLevel(kClientA, 2), 0);
      ASSERT_EQ(insert(a_, tree, 25, 7), 0);
      ASSERT_EQ(file_->CommitToLevel(kClientA, 1), 0);
      ASSERT_EQ(file_->CommitToLevel(kClientA, 0), 0);
      KoTxIndexCursor* held = a_;
      KoTxIndexCursor* copy = nullptr;
      if (c.copy) {
        ASSERT_EQ(file_->NewCursor(kClientA, &copy, tree), 0);
        ASSERT_EQ(file_->CopyCursor(copy, a_), 0);
        held = copy;
      }
      if (c.nextTransaction) {
        ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
        ASSERT_EQ(insert(b_, tree, 5, 9), 0);
      }
      uint8_t kl = 8, vl = 14, kb[8], vb[14];
      int16_t n = c.step;
      ASSERT_EQ(file_->Move(held, 0, &n, &kl, kb, &vl, vb), 0);
      EXPECT_EQ(keyNumber(kb), c.expected);
      n = int16_t(-c.step);
      ASSERT_EQ(file_->Move(held, 0, &n, &kl, kb, &vl, vb), 0);
      EXPECT_EQ(keyNumber(kb), 25u);
      if (c.nextTransaction) {
        ASSERT_EQ(file_->CommitToLevel(kClientA, 0), 0);
      }
      if (copy != nullptr) file_->FreeCursor(&copy);
      for (auto [k, v] : scan(b_, tree)) {
        ASSERT_EQ(erase(b_, tree, k, v), 0);
      }
    }
  }
}

TEST_F(PrivateIndexTest, ACursorOnAKeyDeletesWithoutASearchOfItsOwn) {
  store(unique_, {{10, 1}, {20, 2}, {30, 3}});
  Bytes k20 = numberKey(20), k30 = numberKey(30);
  // Outside a transaction the cursor is the file's: no shortcut.
  ASSERT_TRUE(finds(a_, unique_, 20));
  EXPECT_FALSE(file_->OnKey(a_, unique_, 8, k20.data()));
  ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
  ASSERT_TRUE(finds(a_, unique_, 20));
  EXPECT_TRUE(file_->OnKey(a_, unique_, 8, k20.data()));
  EXPECT_FALSE(file_->OnKey(a_, unique_, 8, k30.data()));
  EXPECT_FALSE(file_->OnKey(a_, dups_, 8, k20.data()));
  ASSERT_EQ(file_->Delete(a_, 0), 0);
  EXPECT_FALSE(file_->OnKey(a_, unique_, 8, k20.data()));
  // A private pair as well; and a pair another cursor of the client deleted meanwhile is gone.
  ASSERT_EQ(insert(a_, unique_, 25, 7), 0);
  Bytes k25 = numberKey(25);
  EXPECT_TRUE(file_->OnKey(a_, unique_, 8, k25.data()));
  KoTxIndexCursor* other = nullptr;
  ASSERT_EQ(file_->NewCursor(kClientA, &other, -1), 0);
  ASSERT_TRUE(finds(other, unique_, 30));
  ASSERT_TRUE(finds(a_, unique_, 30));
  ASSERT_EQ(file_->Delete(other, 0), 0);
  EXPECT_TRUE(file_->OnKey(a_, unique_, 8, k30.data()));
  EXPECT_EQ(file_->Delete(a_, 0), kTxIdxAlreadyDeleted);
  file_->FreeCursor(&other);
  EXPECT_EQ(scan(a_, unique_), (Pairs{{10, 1}, {25, 7}}));
  ASSERT_EQ(file_->CommitToLevel(kClientA, 0), 0);
  EXPECT_EQ(scan(b_, unique_), (Pairs{{10, 1}, {25, 7}}));
}

// Keys of real object ids: the lists order them by identity (high part above low part, block
// bytes ignored) as the stored tree does, though the keys' bytes sort otherwise. A model of the
// merged view checks seeks, deletes under the sought cursor, inserts and scans of a random mix,
// before and after the commit.
TEST_F(PrivateIndexTest, ObjectIdKeysKeepTheStoredOrderInTheLists) {
  IdxKeySeg seg;
  seg.cmp = KoObjId::Compare;
  seg.length = KoObjId::kDiskLen;
  seg.type = 15;
  int16_t tree = -1;
  ASSERT_EQ(file_->CreateTree("objids", 498, 498, 0, 4, 1, &seg, &tree, 10), 0);
  auto key = [](uint64_t identity, uint32_t block) {
    Bytes k(KoObjId::kDiskLen);
    for (int i = 0; i < 4; ++i) k[i] = uint8_t(block >> (8 * i)), k[4 + i] = uint8_t(identity >> (8 * i));
    k[8] = uint8_t(identity >> 32), k[9] = uint8_t(identity >> 40);
    return k;
  };
  auto identityOf = [](const uint8_t* k) {
    uint64_t low = k[4] | uint32_t(k[5]) << 8 | uint32_t(k[6]) << 16 | uint32_t(k[7]) << 24;
    return uint64_t(k[8] | k[9] << 8) << 32 | low;
  };
  std::mt19937 random(4242);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(uint64_t(random() % 3) << 32 | uint32_t(random()));
  std::map<uint64_t, uint32_t> model;  // identity -> value
  auto insertId = [&](KoTxIndexCursor* c, uint64_t id, uint32_t v) {
    Bytes k = key(id, uint32_t(random())), value = {uint8_t(v), uint8_t(v >> 8), 0, 0};
    return file_->Insert(tree, c, uint8_t(k.size()), k.data(), 4, value.data());
  };
  auto seekId = [&](KoTxIndexCursor* c, uint64_t id, uint32_t* v) {
    Bytes k = key(id, uint32_t(random())), value(4);
    uint8_t vl = 4;
    int rc = file_->Seek(tree, c, uint8_t(k.size()), k.data(), &vl, value.data(), 0);
    *v = value[0] | uint32_t(value[1]) << 8;
    return rc;
  };
  auto scanMatches = [&](KoTxIndexCursor* c) {
    std::vector<std::pair<uint64_t, uint32_t>> seen;
    uint8_t kl = KoObjId::kDiskLen, vl = 4, k[KoObjId::kDiskLen], v[4];
    int rc = file_->First(tree, c, &kl, k, &vl, v);
    // Bounded: a view out of order may lead a walk round in circles.
    for (int16_t n = 1; rc == 0 && seen.size() <= model.size(); n = 1, rc = file_->Move(c, 0, &n, &kl, k, &vl, v))
      seen.emplace_back(identityOf(k), v[0] | uint32_t(v[1]) << 8);
    return rc == idx::kAfterLast && seen == std::vector<std::pair<uint64_t, uint32_t>>(model.begin(), model.end());
  };
  for (size_t i = 0; i < ids.size() / 2; ++i) {
    if (model.count(ids[i])) continue;
    ASSERT_EQ(insertId(b_, ids[i], uint32_t(i)), 0);
    model[ids[i]] = uint32_t(i);
  }
  ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
  for (int step = 0; step < 600; ++step) {
    uint64_t id = ids[random() % ids.size()];
    auto it = model.find(id);
    uint32_t v = 0;
    int rc = seekId(a_, id, &v);
    ASSERT_EQ(rc, it != model.end() ? 0 : idx::kNotFound) << "step " << step;
    if (it != model.end()) {
      ASSERT_EQ(v, it->second) << "step " << step;
      if (random() % 2) {
        ASSERT_EQ(file_->Delete(a_, 0), 0) << "step " << step;
        model.erase(it);
      }
    } else if (random() % 2) {
      ASSERT_EQ(insertId(a_, id, uint32_t(1000 + step)), 0) << "step " << step;
      model[id] = uint32_t(1000 + step);
    }
    if (step % 100 == 99) {
      ASSERT_TRUE(scanMatches(a_)) << "step " << step;
    }
  }
  ASSERT_EQ(file_->CommitToLevel(kClientA, 0), 0);
  EXPECT_TRUE(scanMatches(b_));
  reopen();
  uint16_t n = 1;
  ASSERT_GE(file_->OpenTree(-1, "objids", &n, &seg, &tree, 10), 0);
  EXPECT_TRUE(scanMatches(b_));
}

// Identity in the ordered bytes, block in the ignored ones.
Bytes idKey(uint32_t identity, uint32_t block) {
  Bytes k(8, 0);
  for (int i = 0; i < 4; ++i) k[i] = uint8_t(identity >> (24 - 8 * i)), k[4 + i] = uint8_t(block >> (8 * i));
  return k;
}

TEST_F(PrivateIndexTest, RekeyInsideATransactionRewritesTheClientsOwnPairsOnly) {
  IdxKeySeg seg = kolutest::byteSeg(8);
  seg.cmp = kolutest::cmpLeadingBytes<4>;  // the block bytes do not count
  int16_t ids = -1;
  ASSERT_EQ(file_->CreateTree("ids", 498, 498, 0, 14, 1, &seg, &ids, 10), 0);
  Bytes value = numberValue(1);
  Bytes stored = idKey(1, 0);
  ASSERT_EQ(file_->Insert(ids, a_, 8, stored.data(), 14, value.data()), 0);
  ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
  constexpr uint32_t kNew = 300;  // several leaves once written
  for (uint32_t i = 2; i < kNew; ++i) {
    Bytes key = idKey(i, 0);
    ASSERT_EQ(file_->Insert(ids, a_, 8, key.data(), 14, value.data()), 0);
  }
  Bytes gone = idKey(kNew, 0);
  ASSERT_EQ(file_->Insert(ids, a_, 8, gone.data(), 14, value.data()), 0);
  ASSERT_EQ(file_->Seek(ids, a_, 8, gone.data(), nullptr, value.data(), 2), 0);
  // Mostly ascending, as a commit places them, with some out of order.
  std::vector<uint32_t> order;
  for (uint32_t i = 2; i < kNew; ++i) order.push_back(i);
  std::shuffle(order.begin() + 100, order.begin() + 150, std::mt19937(3));
  for (uint32_t i : order) {
    Bytes key = idKey(i, 1000 + i);
    ASSERT_EQ(file_->Rekey(ids, a_, 8, key.data()), 0) << i;
    uint8_t kl = 8, at[8];
    ASSERT_EQ(file_->GetCursorKey(a_, &kl, at), 0);
    EXPECT_EQ(Bytes(at, at + 8), key);
  }
  // A stored pair, a deleted private one and an absent key go out and in through the lists.
  Bytes rekeyed = idKey(1, 77), deleted = idKey(kNew, 5), absent = idKey(kNew + 1, 5);
  EXPECT_EQ(file_->Rekey(ids, a_, 8, rekeyed.data()), kTxIdxNoClient);
  EXPECT_EQ(file_->Rekey(ids, a_, 8, deleted.data()), kTxIdxNoClient);
  EXPECT_EQ(file_->Rekey(ids, a_, 8, absent.data()), kTxIdxNoClient);
  // The client's merged view and then the file hold the new bytes; the other client sees none.
  auto keys = [&](KoTxIndexCursor* c) {
    std::vector<Bytes> out;
    uint8_t kl = 8, vl = 14, key[8], v[14];
    for (int rc = file_->First(ids, c, &kl, key, &vl, v); rc == 0;) {
      out.emplace_back(key, key + 8);
      int16_t n = 1;
      rc = file_->Move(c, 0, &n, &kl, key, &vl, v);
    }
    return out;
  };
  std::vector<Bytes> want = {stored};
  for (uint32_t i = 2; i < kNew; ++i) want.push_back(idKey(i, 1000 + i));
  EXPECT_EQ(keys(a_), want);
  EXPECT_EQ(keys(b_), std::vector<Bytes>{stored});
  ASSERT_EQ(file_->CommitToLevel(kClientA, 0), 0);
  EXPECT_EQ(keys(b_), want);
}

TEST_F(PrivateIndexTest, CommitDeletesRunsOfNeighboursAndScatteredPairs) {
  // Several leaves of stored pairs in both trees; the transaction deletes runs of neighbours,
  // single pairs with stored pairs between them, and puts some deleted keys back with new values.
  constexpr uint32_t kStored = 400;
  Pairs stored;
  for (uint32_t k = 0; k < kStored; ++k) stored.push_back({k * 2, k});
  store(unique_, stored);
  store(dups_, stored);
  std::mt19937 random(11);
  ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
  std::map<uint32_t, uint32_t> unique, dups;
  for (auto [k, v] : stored) unique[k] = v, dups[k] = v;
  for (uint32_t k = 0; k < kStored * 2; k += 2) {
    bool run = (k / 40) % 2 == 0;  // every other stretch of 20 pairs goes whole
    if (!run && random() % 3) continue;
    for (auto* m : {&unique, &dups}) {
      int16_t tree = m == &unique ? unique_ : dups_;
      ASSERT_EQ(erase(a_, tree, k, (*m)[k]), 0) << k;
      m->erase(k);
      if (random() % 5 == 0) {
        ASSERT_EQ(insert(a_, tree, k, k + 1000), 0) << k;
        (*m)[k] = k + 1000;
      }
    }
  }
  ASSERT_EQ(file_->CommitToLevel(kClientA, 0), 0);
  for (auto* m : {&unique, &dups}) {
    Pairs want(m->begin(), m->end());
    EXPECT_EQ(scan(b_, m == &unique ? unique_ : dups_), want);
  }
  reopen();
  EXPECT_EQ(scan(b_, unique_), Pairs(unique.begin(), unique.end()));
  EXPECT_EQ(file_->GetNumKeys(kClientB, unique_), unique.size());
}

// A cursor placed before its client's transaction began deletes through the transaction too:
// an abort brings the pairs back, a commit removes them.
TEST_F(PrivateIndexTest, ACursorPlacedOutsideATransactionDeletesInsideIt) {
  struct Case {
    bool dups;
    int mode;
    Pairs afterCommit;
  };
  const Case cases[] = {
      {false, 0, {{10, 1}, {30, 3}}},
      {true, 0, {{10, 1}, {20, 5}, {30, 3}}},
      {true, kDeleteWholeKey, {{10, 1}, {30, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dups " << c.dups << " mode " << c.mode);
    int16_t tree = c.dups ? dups_ : unique_;
    Pairs stored = c.dups ? Pairs{{10, 1}, {20, 2}, {20, 5}, {30, 3}} : Pairs{{10, 1}, {20, 2}, {30, 3}};
    store(tree, stored);
    for (bool commit : {false, true}) {
      Bytes key = numberKey(20), value = numberValue(2);
      ASSERT_EQ(file_->Seek(tree, a_, 8, key.data(), nullptr, value.data(), 1), 0);
      ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
      ASSERT_EQ(file_->Delete(a_, c.mode), 0);
      EXPECT_EQ(scan(b_, tree), stored) << "another client sees the file as it was";
      if (commit) {
        ASSERT_EQ(file_->CommitToLevel(kClientA, 0), 0);
        EXPECT_EQ(scan(b_, tree), c.afterCommit);
      } else {
        ASSERT_EQ(file_->AbortToLevel(kClientA, 0), 0);
        EXPECT_EQ(scan(a_, tree), stored);
      }
    }
    for (auto [k, v] : c.afterCommit) ASSERT_EQ(erase(b_, tree, k, v), 0);
  }
}

TEST_F(PrivateIndexTest, DuplicateKeysMergePrivateValuesBeforeStoredOnes) {
  store(dups_, {{5, 1}, {5, 3}, {7, 2}});
  ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
  ASSERT_EQ(insert(a_, dups_, 5, 2), 0);
  ASSERT_EQ(insert(a_, dups_, 5, 9), 0);
  EXPECT_EQ(insert(a_, dups_, 5, 3), idx::kValueExists);
  EXPECT_EQ(insert(a_, dups_, 5, 9), idx::kValueExists);
  ASSERT_EQ(erase(a_, dups_, 5, 1), 0);
  EXPECT_EQ(erase(a_, dups_, 5, 1), kTxIdxValueNotFound);
  EXPECT_EQ(erase(a_, dups_, 6, 1), idx::kNotFound);
  Pairs merged{{5, 2}, {5, 9}, {5, 3}, {7, 2}};
  EXPECT_EQ(scan(a_, dups_), merged);
  EXPECT_EQ(scan(a_, dups_, false), Pairs(merged.rbegin(), merged.rend()));
  EXPECT_EQ(file_->GetNumKeys(kClientA, dups_), 4u);
  // Moves by key land on the first pair of each key.
  uint8_t kl = 8, vl = 14, key[8], value[14];
  ASSERT_EQ(file_->First(dups_, a_, &kl, key, &vl, value), 0);
  int16_t n = 1;
  ASSERT_EQ(file_->Move(a_, 1, &n, &kl, key, &vl, value), 0);
  EXPECT_EQ(keyNumber(key), 7u);
  n = -1;
  ASSERT_EQ(file_->Move(a_, 1, &n, &kl, key, &vl, value), 0);
  EXPECT_EQ(std::make_pair(keyNumber(key), valueNumber(value)), std::make_pair(5u, 2u));
  n = -1;
  EXPECT_EQ(file_->Move(a_, 1, &n, &kl, key, &vl, value), idx::kBeforeFirst);
  EXPECT_EQ(n, 0);
  // Deleting the key with all its values hides the private and the stored ones.
  ASSERT_EQ(file_->Seek(dups_, a_, 8, numberKey(5).data(), nullptr, value, 0), 0);
  ASSERT_EQ(file_->Delete(a_, 3), 0);
  EXPECT_EQ(scan(a_, dups_), (Pairs{{7, 2}}));
  ASSERT_EQ(file_->CommitToLevel(kClientA, 0), 0);
  EXPECT_EQ(scan(b_, dups_), (Pairs{{7, 2}}));
  EXPECT_EQ(file_->file().GetNumKeys(dups_), 1u);
}

TEST_F(PrivateIndexTest, NestedLevelsCommitIntoEachOtherAndAbortsDropTheDeeperOnes) {
  store(unique_, {{1, 1}});
  ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
  ASSERT_EQ(insert(a_, unique_, 2, 2), 0);
  ASSERT_EQ(file_->EnterLevel(kClientA, 2), 0);
  ASSERT_EQ(erase(a_, unique_, 2, 2), 0);  // a delete at a deeper level ...
  ASSERT_EQ(insert(a_, unique_, 3, 3), 0);
  EXPECT_EQ(scan(a_, unique_), (Pairs{{1, 1}, {3, 3}}));
  ASSERT_EQ(file_->AbortToLevel(kClientA, 1), 0);  // ... is undone with its level
  EXPECT_EQ(scan(a_, unique_), (Pairs{{1, 1}, {2, 2}}));
  ASSERT_EQ(file_->EnterLevel(kClientA, 2), 0);
  ASSERT_EQ(insert(a_, unique_, 4, 4), 0);
  ASSERT_EQ(erase(a_, unique_, 1, 1), 0);
  ASSERT_EQ(file_->EnterLevel(kClientA, 3), 0);
  ASSERT_EQ(insert(a_, unique_, 1, 7), 0);  // the stored key again, with another value
  ASSERT_EQ(file_->CommitToLevel(kClientA, 2), 0);
  ASSERT_EQ(file_->CommitToLevel(kClientA, 1), 0);
  EXPECT_EQ(file_->LevelOf(kClientA), 1);
  EXPECT_EQ(scan(a_, unique_), (Pairs{{1, 7}, {2, 2}, {4, 4}}));
  EXPECT_EQ(scan(b_, unique_), (Pairs{{1, 1}}));
  ASSERT_EQ(file_->CommitToLevel(kClientA, 0), 0);
  EXPECT_EQ(file_->LevelOf(kClientA), 0);
  reopen();
  EXPECT_EQ(scan(b_, unique_), (Pairs{{1, 7}, {2, 2}, {4, 4}}));
  EXPECT_EQ(file_->file().GetNumKeys(unique_), 3u);
}

TEST_F(PrivateIndexTest, InsertThenDeleteAtOneLevelLeavesTheViewAsItWas) {
  store(unique_, {{1, 1}});
  ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
  ASSERT_EQ(insert(a_, unique_, 2, 2), 0);
  ASSERT_EQ(erase(a_, unique_, 2, 2), 0);
  EXPECT_EQ(erase(a_, unique_, 2, 2), idx::kNotFound);
  EXPECT_EQ(scan(a_, unique_), (Pairs{{1, 1}}));
  EXPECT_EQ(file_->GetNumKeys(kClientA, unique_), 1u);
  // A delete under a cursor whose pair is already gone is refused.
  ASSERT_EQ(file_->Seek(unique_, a_, 8, numberKey(1).data(), nullptr, nullptr, 0), 0);
  ASSERT_EQ(file_->Delete(a_, 0), 0);
  EXPECT_EQ(file_->Delete(a_, 0), kTxIdxNoClient);
}

TEST_F(PrivateIndexTest, OutermostCommitWritesEverythingInOneStorageTransaction) {
  store(unique_, {{1, 1}, {2, 2}});
  ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
  for (uint32_t k = 10; k < 400; ++k) ASSERT_EQ(insert(a_, unique_, k, k), 0);
  ASSERT_EQ(erase(a_, unique_, 1, 1), 0);
  // The commit's writes fail: nothing of it may reach the file, and the changes are kept.
  kopf::FaultPlan plan;
  plan.failWriteAt = 1;
  plan.writeError = 5;
  plan.sticky = true;
  kopf::FaultPlan::arm(plan);
  EXPECT_LT(file_->CommitToLevel(kClientA, 0), 0);
  kopf::FaultPlan::disarm();
  EXPECT_EQ(scan(b_, unique_), (Pairs{{1, 1}, {2, 2}}));
  EXPECT_EQ(file_->GetNumKeys(kClientA, unique_), 391u);
  ASSERT_EQ(file_->AbortToLevel(kClientA, 0), 0);
  reopen();
  EXPECT_EQ(scan(b_, unique_), (Pairs{{1, 1}, {2, 2}}));
  // Done again without faults, the commit writes it all.
  ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
  for (uint32_t k = 10; k < 400; ++k) ASSERT_EQ(insert(a_, unique_, k, k), 0);
  ASSERT_EQ(erase(a_, unique_, 1, 1), 0);
  kopf::FaultPlan::arm(kopf::FaultPlan{});
  ASSERT_EQ(file_->CommitToLevel(kClientA, 0), 0);
  EXPECT_EQ(tx_->nesting(), 0);
  EXPECT_EQ(file_->GetNumKeys(kClientA, unique_), 391u);
  EXPECT_EQ(file_->GetNumKeys(kClientB, unique_), 391u);
  reopen();
  Pairs after = scan(b_, unique_);
  ASSERT_EQ(after.size(), 391u);
  EXPECT_EQ(after.front(), std::make_pair(2u, 2u));
}

TEST_F(PrivateIndexTest, ANewSessionOfAClientStartsWithoutTheOldChanges) {
  ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
  ASSERT_EQ(insert(a_, unique_, 5, 5), 0);
  KoTxClientKey next{kClientA.client, kClientA.session + 1};
  KoTxIndexCursor* c = nullptr;
  ASSERT_EQ(file_->NewCursor(next, &c, -1), 0);
  ASSERT_EQ(file_->EnterLevel(next, 1), 0);
  EXPECT_FALSE(finds(c, unique_, 5));
  EXPECT_EQ(file_->GetNumKeys(next, unique_), 0u);
  // The old session's end drops what it left.
  EXPECT_EQ(file_->DropClient(kClientA), 0);
  EXPECT_EQ(file_->DropClient(kClientA), kTxIdxNoClient);
  EXPECT_FALSE(finds(a_, unique_, 5));
  file_->FreeCursor(&c);
}

TEST_F(PrivateIndexTest, FileListCommitsItsFilesTogether) {
  KoTxIndexFileList list(tx_.get());
  ASSERT_EQ(list.Add(file_.get()), 0);
  ASSERT_EQ(list.Add(file_.get()), 0);
  EXPECT_EQ(list.size(), 1u);
  ASSERT_EQ(list.EnterLevelAll(kClientA, 1), 0);
  ASSERT_EQ(insert(a_, unique_, 3, 3), 0);
  ASSERT_EQ(insert(a_, dups_, 3, 4), 0);
  ASSERT_EQ(list.EnterLevelAll(kClientA, 2), 0);
  ASSERT_EQ(insert(a_, dups_, 3, 5), 0);
  ASSERT_EQ(list.AbortAll(kClientA, 1), 0);
  ASSERT_EQ(list.CommitAll(kClientA, 0), 0);
  EXPECT_EQ(scan(b_, unique_), (Pairs{{3, 3}}));
  EXPECT_EQ(scan(b_, dups_), (Pairs{{3, 4}}));
  EXPECT_EQ(list.Remove(file_.get()), 0);
  EXPECT_EQ(list.Remove(file_.get()), -502);
}

// Two index files of one database whose private changes commit together.
struct TwoFiles {
  kolutest::TempDir dir;
  std::unique_ptr<KoLocalTransactionMgr> tx;
  std::unique_ptr<KoTxIndexFile> files[2];
  int16_t trees[2] = {-1, -1};
  KoTxIndexCursor* cursors[2] = {};

  void open(bool create) {
    if (!create) {
      ASSERT_GE(KoLocalTransactionMgr::Recover(dir.path().c_str()), -1);
    }
    tx = std::make_unique<KoLocalTransactionMgr>();
    tx->SetLogPath(dir.path().c_str());
    tx->SetRecoveryFile(1);
    IdxKeySeg s = kolutest::byteSeg(8);
    for (int i = 0; i < 2; ++i) {
      files[i] = std::make_unique<KoTxIndexFile>(tx.get());
      std::string path = dir.file(i ? "b.idx" : "a.idx");
      if (create) {
        ASSERT_EQ(files[i]->Create(path.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, tx.get()), 0);
        ASSERT_EQ(files[i]->CreateTree("t", 498, 498, 0, 14, 1, &s, &trees[i], 10), 0);
      } else {
        int16_t n = 0;
        uint16_t count = 1;
        ASSERT_EQ(files[i]->Open(path.c_str(), kWriteExclusive, &n, nullptr, tx.get()), 0);
        ASSERT_GE(files[i]->OpenTree(-1, "t", &count, &s, &trees[i], 10), 0);
      }
      files[i]->AddParticipant(nullptr);
      ASSERT_EQ(files[i]->NewCursor(kClientA, &cursors[i], -1), 0);
    }
  }
  void close() {
    for (int i = 0; i < 2; ++i) {
      if (!files[i]) continue;
      files[i]->FreeCursor(&cursors[i]);
      files[i]->Close();
      files[i].reset();
    }
    tx.reset();
  }
  ~TwoFiles() { close(); }
  int insert(int i, uint32_t k) {
    Bytes key = numberKey(k), value = numberValue(k);
    return files[i]->Insert(trees[i], cursors[i], 8, key.data(), 14, value.data());
  }
  bool has(int i, uint32_t k) {
    Bytes key = numberKey(k), value(14);
    return files[i]->Seek(trees[i], cursors[i], 8, key.data(), nullptr, value.data(), 0) == 0;
  }
  // Changes both files privately and commits them through the list; answers the commit's status.
  int change(int64_t failWriteAt, int64_t* writes) {
    KoTxIndexFileList list(tx.get());
    list.Add(files[0].get());
    list.Add(files[1].get());
    if (list.EnterLevelAll(kClientA, 1) != 0) return -9999;
    Bytes key = numberKey(5), value = numberValue(5);
    if (files[0]->Seek(trees[0], cursors[0], 8, key.data(), nullptr, value.data(), 2) != 0) return -9998;
    for (uint32_t k = 1000; k < 1300; ++k)
      if (insert(0, k) != 0 || insert(1, k) != 0) return -9997;
    kopf::FaultPlan plan;
    plan.failWriteAt = failWriteAt;
    plan.writeError = 5;
    plan.sticky = true;
    kopf::FaultPlan::arm(plan);
    int rc = list.CommitAll(kClientA, 0);
    if (writes) *writes = kopf::FaultPlan::writesSeen();
    kopf::FaultPlan::disarm();
    list.AbortAll(kClientA, 0);
    return rc;
  }
};

TEST(PrivateIndexFileListTest, FailedCommitOfSeveralFilesLeavesAllOrNoneAfterReopen) {
  int64_t writes = 0;
  {
    TwoFiles f;
    f.open(true);
    for (uint32_t k = 0; k < 10; ++k) ASSERT_EQ(f.insert(0, k), 0);
    ASSERT_EQ(f.change(0, &writes), 0);
    ASSERT_GT(writes, 2);
  }
  for (int64_t failAt = 1; failAt <= writes; ++failAt) {
    TwoFiles f;
    f.open(true);
    for (uint32_t k = 0; k < 10; ++k) ASSERT_EQ(f.insert(0, k), 0);
    int rc = f.change(failAt, nullptr);
    f.close();
    f.open(false);
    // Whatever the commit answered, the folder holds both files' changes or neither.
    bool committed = f.has(0, 1000);
    EXPECT_EQ(f.has(1, 1000), committed) << "write " << failAt;
    EXPECT_EQ(f.has(1, 1299), committed) << "write " << failAt;
    EXPECT_EQ(f.has(0, 5), !committed) << "write " << failAt;
    if (rc == 0) {
      EXPECT_TRUE(committed) << "write " << failAt;
    }
  }
}

// The model: the stored pairs, and per client one change map per open level (pair -> visible).
// A pair is identified by its key, and in the tree with duplicate keys by its value too.
struct Model {
  using Id = std::pair<uint32_t, uint32_t>;  // (key, value); value 0 in the unique tree's ids
  bool dups;
  std::map<Id, uint32_t> stored;  // id -> value
  struct Change {
    bool visible;
    uint32_t value;
  };
  std::vector<std::map<Id, Change>> levels[2];

  Id id(uint32_t k, uint32_t v) const { return {k, dups ? v : 0}; }
  const Change* change(int client, const Id& i) const {
    for (auto l = levels[client].rbegin(); l != levels[client].rend(); ++l) {
      auto it = l->find(i);
      if (it != l->end()) return &it->second;
    }
    return nullptr;
  }
  // The merged view in merged order: key, private before stored, value.
  using Place = std::tuple<uint32_t, int, uint32_t>;  // (key, side: 0 private, 1 stored, value)
  Pairs view(int client) const {
    Pairs out;
    for (auto& [k, side, v] : ordered(client)) out.emplace_back(k, v);
    return out;
  }
  std::set<Place> ordered(int client) const {
    std::set<Place> order;
    std::set<Id> seen;
    for (auto& l : levels[client])
      for (auto& [i, c] : l) seen.insert(i);
    for (const Id& i : seen) {
      const Change* c = change(client, i);
      if (c->visible) order.insert({i.first, 0, c->value});
    }
    for (auto& [i, v] : stored)
      if (!seen.count(i)) order.insert({i.first, 1, v});
    return order;
  }
  bool visible(int client, const Id& i) const {
    const Change* c = change(client, i);
    return c ? c->visible : stored.count(i) != 0;
  }
  bool keyVisible(int client, uint32_t k) const {
    for (auto& [kk, v] : view(client))
      if (kk == k) return true;
    return false;
  }
  void set(int client, const Id& i, bool visible, uint32_t value) { levels[client].back()[i] = {visible, value}; }
  void commit(int client) {
    auto top = std::move(levels[client].back());
    levels[client].pop_back();
    if (!levels[client].empty()) {
      for (auto& [i, c] : top) levels[client].back()[i] = c;
      return;
    }
    for (auto& [i, c] : top) {
      if (c.visible)
        stored[i] = c.value;
      else
        stored.erase(i);
    }
  }
};

TEST_F(PrivateIndexTest, TwoClientsAtRandomLevelsAgreeWithTheModel) {
  for (int16_t tree : {unique_, dups_}) {
    SCOPED_TRACE(tree == unique_ ? "unique keys" : "duplicate keys");
    Model model;
    model.dups = tree == dups_;
    std::mt19937 random(777 + tree);
    KoTxIndexCursor* cursor[2] = {a_, b_};
    KoTxClientKey key[2] = {kClientA, kClientB};
    // Stored pairs to begin with; each client later changes only keys of its own parity, as
    // object locks would keep two clients off the same objects.
    for (uint32_t k = 0; k < 40; k += 2) {
      ASSERT_EQ(insert(b_, tree, k, k + 100), 0);
      model.stored[model.id(k, k + 100)] = k + 100;
    }
    for (int step = 0; step < 3000; ++step) {
      int c = random() % 2;
      int16_t level = int16_t(model.levels[c].size());
      int op = random() % 12;
      uint32_t k = (random() % 30) * 2 + uint32_t(c);
      uint32_t v = random() % 4 + 100 + (model.dups ? 0 : random() % 50);
      if (op == 0 && level < 4) {
        ASSERT_EQ(file_->EnterLevel(key[c], int16_t(level + 1)), 0);
        model.levels[c].emplace_back();
      } else if (op == 1 && level > 0) {
        ASSERT_EQ(file_->CommitToLevel(key[c], int16_t(level - 1)), 0) << "step " << step;
        model.commit(c);
      } else if (op == 2 && level > 0) {
        ASSERT_EQ(file_->AbortToLevel(key[c], int16_t(level - 1)), 0);
        model.levels[c].pop_back();
      } else if (level > 0 && op < 8) {
        Model::Id i = model.id(k, v);
        int expected = 0;
        if (model.dups ? model.visible(c, i) : model.keyVisible(c, k))
          expected = model.dups ? idx::kValueExists : idx::kKeyExists;
        ASSERT_EQ(insert(cursor[c], tree, k, v), expected) << "step " << step;
        if (expected == 0) model.set(c, i, true, v);
      } else if (level > 0) {
        // Delete a pair of the view (or try one that is not there).
        Pairs view = model.view(c);
        Pairs own;
        for (auto& p : view)
          if (p.first % 2 == uint32_t(c)) own.push_back(p);
        if (own.empty() || op == 11) {
          bool pairHit = false, keyHit = false;
          for (auto& p : view) {
            keyHit |= p.first == k;
            pairHit |= p.first == k && p.second == v;
          }
          int expected = pairHit ? 0 : (keyHit ? kTxIdxValueNotFound : idx::kNotFound);
          ASSERT_EQ(erase(cursor[c], tree, k, v), expected) << "step " << step;
          if (expected == 0) model.set(c, model.id(k, v), false, v);
        } else {
          auto [dk, dv] = own[random() % own.size()];
          if (!model.dups && random() % 2) {
            // Found by its key, then deleted under the cursor without a search of its own.
            Bytes kb = numberKey(dk);
            uint8_t vl = 14, vb[14];
            ASSERT_EQ(file_->Seek(tree, cursor[c], 8, kb.data(), &vl, vb, 0), 0) << "step " << step;
            ASSERT_EQ(valueNumber(vb), dv) << "step " << step;
            ASSERT_EQ(file_->Delete(cursor[c], 0), 0) << "step " << step;
          } else {
            ASSERT_EQ(erase(cursor[c], tree, dk, dv), 0) << "step " << step;
          }
          model.set(c, model.id(dk, dv), false, dv);
        }
      } else {
        continue;
      }
      for (int x = 0; x < 2; ++x) {
        Pairs expected = model.view(x);
        uint32_t probe = random() % 64;
        bool held = std::any_of(expected.begin(), expected.end(), [&](auto& p) { return p.first == probe; });
        ASSERT_EQ(finds(cursor[x], tree, probe), held) << "client " << x << " step " << step << " key " << probe;
        ASSERT_EQ(scan(cursor[x], tree), expected) << "client " << x << " step " << step;
        if (step % 16 == 0) {
          ASSERT_EQ(scan(cursor[x], tree, false), Pairs(expected.rbegin(), expected.rend()));
          walk(cursor[x], tree, expected, random);
        }
        ASSERT_EQ(file_->GetNumKeys(key[x], tree), expected.size()) << "client " << x << " step " << step;
      }
    }
    for (int c = 0; c < 2; ++c) {
      while (!model.levels[c].empty()) {
        ASSERT_EQ(file_->CommitToLevel(key[c], int16_t(model.levels[c].size() - 1)), 0);
        model.commit(c);
      }
    }
    reopen();
    Pairs stored;
    for (auto& [i, v] : model.stored) stored.emplace_back(i.first, v);
    EXPECT_EQ(scan(b_, tree), stored);
  }
}

// A cursor held across changes of either side (its client's inserts, deletes, commits and
// aborts, another client's writes to the file, copies of it) continues from its position in
// merged order as the view is now: the pair after it, or before it, never a stale one.
TEST_F(PrivateIndexTest, AHeldCursorStepsFromItsPlaceThroughChangesOfEitherSide) {
  for (int16_t tree : {unique_, dups_}) {
    SCOPED_TRACE(tree == unique_ ? "unique keys" : "duplicate keys");
    Model model;
    model.dups = tree == dups_;
    std::mt19937 random(4242 + tree);
    KoTxIndexCursor* held = nullptr;
    KoTxIndexCursor* copy = nullptr;
    ASSERT_EQ(file_->NewCursor(kClientA, &held, tree), 0);
    ASSERT_EQ(file_->NewCursor(kClientA, &copy, tree), 0);
    for (uint32_t k = 0; k < 60; ++k) {
      ASSERT_EQ(insert(b_, tree, k, k % 3 + 100), 0);
      model.stored[model.id(k, k % 3 + 100)] = k % 3 + 100;
    }
    // The held cursor's place: a pair of the view, or an end (edge -1 or 1); a key sought and
    // not found stands before every pair of that key (side -1).
    Model::Place at{0, -1, 0};
    int edge = -1;
    uint8_t kl = 8, vl = 14, kb[8], vb[14];
    auto expectAt = [&](int rc, const Model::Place* place, int step) {
      if (!place) {
        ASSERT_TRUE(rc == idx::kAfterLast || rc == idx::kBeforeFirst) << "step " << step << " rc " << rc;
        edge = rc == idx::kAfterLast ? 1 : -1;
        return;
      }
      ASSERT_EQ(rc, 0) << "step " << step;
      ASSERT_EQ(std::make_pair(keyNumber(kb), valueNumber(vb)),
                std::make_pair(std::get<0>(*place), std::get<2>(*place)))
          << "step " << step;
      at = *place;
      edge = 0;
    };
    ASSERT_EQ(file_->EnterLevel(kClientA, 1), 0);
    model.levels[0].emplace_back();
    for (int step = 0; step < 4000; ++step) {
      int op = random() % 20;
      int16_t level = int16_t(model.levels[0].size());
      uint32_t k = random() % 70;
      uint32_t v = random() % 3 + 100;
      if (op < 9) {
        // A step of the held cursor, checked against the view as it is now.
        std::set<Model::Place> view = model.ordered(0);
        bool forward = random() % 3 != 0;
        const Model::Place* expected = nullptr;
        if (forward && edge < 0 && !view.empty()) expected = &*view.begin();
        if (!forward && edge > 0 && !view.empty()) expected = &*view.rbegin();
        if (edge == 0 && forward) {
          auto it = view.upper_bound(at);
          if (it != view.end()) expected = &*it;
        }
        if (edge == 0 && !forward) {
          auto it = view.lower_bound(at);
          if (it != view.begin()) expected = &*std::prev(it);
        }
        int16_t n = forward ? 1 : -1;
        if (edge != 0 && (edge > 0) == forward) {
          ASSERT_EQ(file_->Move(held, 0, &n, &kl, kb, &vl, vb), forward ? idx::kAfterLast : idx::kBeforeFirst);
          continue;
        }
        ASSERT_NO_FATAL_FAILURE(expectAt(file_->Move(held, 0, &n, &kl, kb, &vl, vb), expected, step));
      } else if (op == 9) {
        // Continue from a copy: it keeps the place and how the place was reached.
        ASSERT_EQ(file_->CopyCursor(copy, held), 0);
        std::swap(held, copy);
      } else if (op == 10) {
        Bytes key = numberKey(k);
        int rc = file_->Seek(tree, held, 8, key.data(), &vl, vb, 0);
        std::set<Model::Place> view = model.ordered(0);
        auto it = view.lower_bound({k, -1, 0});
        if (it != view.end() && std::get<0>(*it) == k) {
          ASSERT_EQ(rc, 0) << "step " << step;
          ASSERT_EQ(valueNumber(vb), std::get<2>(*it)) << "step " << step;
          at = *it;
        } else {
          ASSERT_EQ(rc, idx::kNotFound) << "step " << step;
          at = {k, -1, 0};
        }
        edge = 0;
      } else if (op == 11 && level < 3) {
        ASSERT_EQ(file_->EnterLevel(kClientA, int16_t(level + 1)), 0);
        model.levels[0].emplace_back();
      } else if (op == 12 && level > 0) {
        ASSERT_EQ(file_->CommitToLevel(kClientA, int16_t(level - 1)), 0) << "step " << step;
        model.commit(0);
        // A place on a private pair that the outermost commit wrote is that stored pair now.
        auto [pk, side, pv] = at;
        auto written = model.stored.find(model.id(pk, pv));
        if (model.levels[0].empty() && edge == 0 && side == 0 && written != model.stored.end() &&
            written->second == pv)
          at = {pk, 1, pv};
      } else if (op == 13 && level > 0) {
        ASSERT_EQ(file_->AbortToLevel(kClientA, int16_t(level - 1)), 0);
        model.levels[0].pop_back();
      } else if (op < 17 && level > 0 && k % 2 == 0) {
        // Client A changes even keys privately; B writes odd ones into the file.
        Model::Id i = model.id(k, v);
        bool taken = model.dups ? model.visible(0, i) : model.keyVisible(0, k);
        if (!taken) {
          ASSERT_EQ(insert(a_, tree, k, v), 0) << "step " << step;
          model.set(0, i, true, v);
        } else {
          for (auto& [pk, pv] : model.view(0)) {
            if (pk != k) continue;
            ASSERT_EQ(erase(a_, tree, pk, pv), 0) << "step " << step;
            model.set(0, model.id(pk, pv), false, pv);
            break;
          }
        }
      } else if (op >= 17 && k % 2 == 1) {
        Model::Id i = model.id(k, v);
        auto found = model.stored.find(model.dups ? i : model.id(k, 0));
        if (found == model.stored.end()) {
          ASSERT_EQ(insert(b_, tree, k, v), 0) << "step " << step;
          model.stored[i] = v;
        } else {
          ASSERT_EQ(erase(b_, tree, k, found->second), 0) << "step " << step;
          model.stored.erase(found);
        }
      }
    }
    while (!model.levels[0].empty()) {
      ASSERT_EQ(file_->CommitToLevel(kClientA, int16_t(model.levels[0].size() - 1)), 0);
      model.commit(0);
    }
    Pairs stored;
    for (auto& [i, v] : model.stored) stored.emplace_back(i.first, v);
    EXPECT_EQ(scan(held, tree), stored);
    file_->FreeCursor(&held);
    file_->FreeCursor(&copy);
  }
}

}  // namespace
