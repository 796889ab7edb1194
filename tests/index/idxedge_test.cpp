// Edge cases of the index engine: cursor positions and moves, value chains across pages, the
// node cache, damaged blocks, rebalancing with full siblings, and trees made inside an aborted
// transaction.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "block/blkfile.h"
#include "index/idxfile.h"
#include "index/idxkey.h"
#include "kotypes/koobjid.h"
#include "tx/kotxmgr.h"
#include "support/idxkeys.h"
#include "support/tmpdir.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;

struct Key {
  uint8_t b[4];
};
Key key(uint32_t v) { return Key{{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}}; }

struct Value {
  uint8_t b[14] = {};
};
// A reference-like value whose order is its number.
Value value(uint32_t v) {
  Value x;
  x.b[9] = uint8_t(v >> 16), x.b[8] = uint8_t(v >> 8), x.b[7] = uint8_t(v);  // byte 9 is most significant
  x.b[0] = uint8_t(v * 3);
  return x;
}
uint32_t numberOf(const uint8_t* v) { return uint32_t(v[9]) << 16 | uint32_t(v[8]) << 8 | v[7]; }

class EdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("edge.idx");
    ASSERT_EQ(file_.Create(path_.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, nullptr), 0);
  }
  void TearDown() override {
    file_.FreeCursor(&c_);
    file_.FreeCursor(&d_);
    file_.Close();
  }
  void tree(uint8_t flags, uint8_t valueSize = 14, uint8_t width = 4) {
    IdxKeySeg s = kolutest::byteSeg(width);
    ASSERT_EQ(file_.CreateTree("t", 498, 498, flags, valueSize, 1, &s, &n_, 10), 0);
    ASSERT_EQ(file_.NewCursor(&c_, n_), 0);
    ASSERT_EQ(file_.NewCursor(&d_, n_), 0);
  }
  int insert(uint32_t k, uint32_t v) {
    Key kk = key(k);
    Value vv = value(v);
    return file_.Insert(n_, c_, 4, kk.b, 14, vv.b);
  }
  int seek(IdxCursor* c, uint32_t k, int mode = 0, uint32_t v = 0) {
    Key kk = key(k);
    Value vv = value(v);
    uint8_t vl = 14;
    return file_.Seek(n_, c, 4, kk.b, &vl, vv.b, mode);
  }
  // Moves and answers the key and value reached (or the status).
  int move(int n, bool byKey, uint32_t* k = nullptr, uint32_t* v = nullptr, int16_t* done = nullptr) {
    int16_t steps = static_cast<int16_t>(n);
    uint8_t kl = 4, vl = 14, kb[4], vb[14];
    int rc = file_.Move(c_, byKey, &steps, &kl, kb, &vl, vb);
    if (done) *done = steps;
    if (rc == 0 && k) *k = uint32_t(kb[0]) << 24 | uint32_t(kb[1]) << 16 | uint32_t(kb[2]) << 8 | kb[3];
    if (rc == 0 && v) *v = numberOf(vb);
    return rc;
  }
  IdxTreeDesc& desc() { return file_.GetTree(n_, nullptr)->desc(); }
  uint32_t HeadOfSlot() {
    int status = 0;
    IdxNode* leaf = GetNode(&desc(), c_->leaf, &status);
    if (!leaf) return 0;
    uint32_t head = leaf->slotAt(c_->index)[0] == idx::kSlotChained
                        ? idxchain::HeadOf(&desc(), leaf->slotAt(c_->index))
                        : 0;
    ReleaseNode(&desc(), leaf);
    return head;
  }

  kolutest::TempDir dir_;
  std::string path_;
  IdxFile file_;
  int16_t n_ = -1;
  IdxCursor* c_ = nullptr;
  IdxCursor* d_ = nullptr;
};

TEST_F(EdgeTest, CursorPositionsAndMoves) {
  tree(0);
  EXPECT_EQ(file_.First(n_, c_, nullptr, nullptr, nullptr, nullptr), idx::kAfterLast);
  EXPECT_EQ(c_->state, idx::kAfterLast);
  EXPECT_EQ(file_.Last(n_, c_, nullptr, nullptr, nullptr, nullptr), idx::kBeforeFirst);
  EXPECT_EQ(c_->state, idx::kBeforeFirst);
  for (uint32_t k = 10; k <= 100; k += 10) ASSERT_EQ(insert(k, k), 0);
  uint32_t k = 0;
  // Between two keys.
  EXPECT_EQ(seek(c_, 35), idx::kNotFound);
  EXPECT_EQ(move(1, true, &k), 0);
  EXPECT_EQ(k, 40u);
  EXPECT_EQ(seek(c_, 35), idx::kNotFound);
  EXPECT_EQ(move(-1, true, &k), 0);
  EXPECT_EQ(k, 30u);
  // Past every key: state 1502, and one step back is the last key.
  EXPECT_EQ(seek(c_, 500), idx::kNotFound);
  EXPECT_EQ(c_->state, idx::kAfterLast);
  EXPECT_EQ(move(-1, true, &k), 0);
  EXPECT_EQ(k, 100u);
  // +3 from the second-to-last pair stops after the last with two steps done.
  ASSERT_EQ(seek(c_, 90), 0);
  int16_t done = 0;
  EXPECT_EQ(move(3, true, nullptr, nullptr, &done), idx::kAfterLast);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(c_->state, idx::kAfterLast);
  EXPECT_EQ(move(-11, true, nullptr, nullptr, &done), idx::kBeforeFirst);
  EXPECT_EQ(done, -11);
  // The pair under the cursor is deleted: the next move stands on the pair that followed it.
  ASSERT_EQ(seek(c_, 50), 0);
  ASSERT_EQ(file_.Delete(c_, 0), 0);
  EXPECT_EQ(move(1, true, &k), 0);
  EXPECT_EQ(k, 60u);
  EXPECT_EQ(file_.GetNumKeys(n_), 9u);
  EXPECT_EQ(file_.Delete(c_, 0), 0);
  EXPECT_EQ(seek(c_, 60), idx::kNotFound);
  EXPECT_EQ(file_.Delete(c_, 0), idx::kNotFound);
  // A short key is a prefix: it sorts before every longer key that begins with it.
  uint8_t prefix[2] = {0, 0};
  uint8_t vl = 14, vb[14];
  EXPECT_EQ(file_.Seek(n_, c_, 2, prefix, &vl, vb, 0), idx::kNotFound);
  EXPECT_EQ(move(1, true, &k), 0);
  EXPECT_EQ(k, 10u);
}

TEST_F(EdgeTest, DescendingSegmentAndCompareCursors) {
  tree(idx::kTreeDuplicates);
  for (uint32_t v = 1; v <= 3; ++v) ASSERT_EQ(insert(7, v), 0);
  ASSERT_EQ(seek(c_, 7), 0);
  ASSERT_EQ(seek(d_, 7), 0);
  uint32_t v = 0;
  EXPECT_EQ(file_.CompareCursors(c_, d_), 0);
  // c_ after the key's last value, d_ on a value of the same key.
  int16_t steps = 3;
  EXPECT_EQ(file_.Move(c_, 0, &steps, nullptr, nullptr, nullptr, nullptr), idx::kAfterLast);
  ASSERT_EQ(seek(c_, 7, 1, 3), 0);
  c_->val.index = IdxValuePos::kAfter;
  EXPECT_EQ(file_.CompareCursors(c_, d_), 1);
  EXPECT_EQ(file_.CompareCursors(d_, c_), -1);
  ASSERT_EQ(seek(c_, 7, 1, 2), 0);
  EXPECT_EQ(file_.CompareCursors(c_, d_), 1);
  EXPECT_EQ(move(-1, false, nullptr, &v), 0);
  EXPECT_EQ(v, 1u);
  IdxCursor* unbound = nullptr;
  ASSERT_EQ(file_.NewCursor(&unbound, -1), 0);
  EXPECT_EQ(file_.CompareCursors(unbound, c_), -1);
  ASSERT_EQ(file_.CopyCursor(unbound, c_), 0);
  EXPECT_EQ(file_.CompareCursors(unbound, c_), 0);
  file_.FreeCursor(&unbound);
}

// A key that ends before a segment sorts before every key it begins, whatever the direction of
// the missing segment; a descending segment turns round only differences found inside it.
TEST_F(EdgeTest, PartialKeySortsBeforeTheKeysItBeginsAlsoWhenTheMissingSegmentDescends) {
  IdxKeySeg head, first, second;
  head.type = idx::kSegCompound;
  head.length = 8;
  head.flags = 3;
  first.cmp = second.cmp = kolutest::cmpBytes;
  first.type = second.type = 16;
  first.length = second.length = 4;
  second.flags = idx::kSegDescending;
  const IdxKeySeg segs[] = {head, first, second};
  ASSERT_EQ(file_.CreateTree("c", 498, 498, 0, 14, 3, segs, &n_, 10), 0);
  ASSERT_EQ(file_.NewCursor(&c_, n_), 0);
  auto pair = [](uint32_t a, uint32_t b) {
    Key x = key(a), y = key(b);
    return std::vector<uint8_t>{x.b[0], x.b[1], x.b[2], x.b[3], y.b[0], y.b[1], y.b[2], y.b[3]};
  };
  for (uint32_t a = 4; a <= 6; ++a)
    for (uint32_t b = 0; b < 4; ++b) {
      Value v = value(a * 10 + b);
      ASSERT_EQ(file_.Insert(n_, c_, 8, pair(a, b).data(), 14, v.b), 0);
    }
  const IdxTreeDesc& d = desc();
  const Key five = key(5);
  struct Case {
    const char* name;
    std::vector<uint8_t> a, b;
    int order;
  } cases[] = {
      {"partial before a key it begins", {five.b, five.b + 4}, pair(5, 3), -1},
      {"full after its own beginning", pair(5, 0), {five.b, five.b + 4}, 1},
      {"descending inside the segment", pair(5, 1), pair(5, 2), 1},
      {"first segment decides", pair(4, 0), {five.b, five.b + 4}, -1},
      {"equal", pair(5, 2), pair(5, 2), 0},
  };
  for (const Case& t : cases)
    EXPECT_EQ(d.CompareKeys(uint32_t(t.a.size()), t.a.data(), uint32_t(t.b.size()), t.b.data()), t.order)
        << t.name;
  // Seeking the 4-byte key 5 stops just before the first pair of key 5, (5, 3) in this order.
  uint8_t vl = 14, vb[14] = {};
  EXPECT_EQ(file_.Seek(n_, c_, 4, five.b, &vl, vb, 0), idx::kNotFound);
  uint8_t kl = 8, kb[8] = {};
  int16_t one = 1;
  ASSERT_EQ(file_.Move(c_, 1, &one, &kl, kb, &vl, vb), 0);
  EXPECT_EQ(std::vector<uint8_t>(kb, kb + kl), pair(5, 3));
}

TEST_F(EdgeTest, ValueChainsAcrossPages) {
  tree(idx::kTreeDuplicates);
  // 14-byte values, 498-byte pages: 34 values per page; the 35th opens a second page.
  for (uint32_t v = 1; v <= 34; ++v) ASSERT_EQ(insert(5, v * 10), 0);
  ASSERT_EQ(seek(c_, 5), 0);
  uint32_t head = c_->val.page;
  ASSERT_EQ(insert(5, 350), 0);
  IdxPageRef page(&desc());
  ASSERT_EQ(page.load(head), 0);
  EXPECT_EQ(page->count(), 34);
  ASSERT_NE(page->next, 0u);
  EXPECT_EQ(page->prev, page->next);  // the head's previous link names the last page
  // Ascending appends start each new page with one value: never a split in the middle.
  for (uint32_t v = 36; v <= 150; ++v) ASSERT_EQ(insert(5, v * 10), 0);
  std::vector<int> counts;
  for (uint32_t id = head; id; id = page->next) {
    ASSERT_EQ(page.load(id), 0);
    counts.push_back(page->count());
  }
  EXPECT_EQ(counts, (std::vector<int>{34, 34, 34, 34, 14}));
  page.reset();
  // Values between and beyond pages are searched without cycling, present or not.
  for (uint32_t v = 0; v <= 1510; v += 5) {
    bool present = v % 10 == 0 && v >= 10 && v <= 1500;
    EXPECT_EQ(seek(c_, 5, 1, v), present ? 0 : idx::kNotFound) << v;
  }
  // Descending inserts between existing values walk backwards and stop at the insertion point.
  for (uint32_t v = 1495; v > 10; v -= 10) ASSERT_EQ(insert(5, v), 0) << v;
  EXPECT_EQ(file_.GetNumKeys(n_), 150u + 149u);
  EXPECT_EQ(insert(5, 1495), idx::kValueExists);
  uint32_t last = 0, v = 0;
  ASSERT_EQ(file_.First(n_, c_, nullptr, nullptr, nullptr, nullptr), 0);
  int seen = 1;
  last = numberOf(c_->val.value);
  while (move(1, false, nullptr, &v) == 0) {
    EXPECT_GT(v, last);
    last = v;
    ++seen;
  }
  EXPECT_EQ(seen, 299);
  // The head page's only value goes: the head keeps its block id.
  for (uint32_t w = 10; w <= 1500; w += 10) ASSERT_EQ(seek(c_, 5, 2, w), 0) << w;
  ASSERT_EQ(seek(c_, 5), 0);
  EXPECT_EQ(HeadOfSlot(), head);
  int16_t all = 0;
  ASSERT_EQ(seek(c_, 5), 0);
  ASSERT_EQ(file_.Delete(c_, kDeleteWholeKey), 0);
  EXPECT_EQ(file_.GetNumKeys(n_), 0u);
  (void)all;
}

TEST_F(EdgeTest, SameValueStoredAgainWithFlag) {
  tree(idx::kTreeDuplicates | idx::kTreeSameValues);
  ASSERT_EQ(insert(1, 9), 0);
  ASSERT_EQ(insert(1, 9), 0);
  ASSERT_EQ(insert(1, 9), 0);
  EXPECT_EQ(file_.GetNumKeys(n_), 3u);
  ASSERT_EQ(seek(c_, 1), 0);
  int16_t n = 5;
  EXPECT_EQ(file_.Move(c_, 0, &n, nullptr, nullptr, nullptr, nullptr), idx::kAfterLast);
  EXPECT_EQ(n, 3);
}

TEST_F(EdgeTest, DeleteModeNeedsTheValue) {
  tree(idx::kTreeDuplicates);
  ASSERT_EQ(insert(1, 9), 0);
  // The key's only value is another one: nothing is deleted.
  EXPECT_EQ(seek(c_, 1, 2, 8), idx::kNotFound);
  EXPECT_EQ(file_.GetNumKeys(n_), 1u);
  EXPECT_EQ(seek(c_, 1, 2, 9), 0);
  EXPECT_EQ(file_.GetNumKeys(n_), 0u);
}

TEST_F(EdgeTest, DamagedChainPageAndForeignNode) {
  tree(idx::kTreeDuplicates);
  ASSERT_EQ(insert(1, 1), 0);
  ASSERT_EQ(insert(1, 2), 0);
  ASSERT_EQ(seek(c_, 1), 0);
  uint32_t pageId = c_->val.page;
  BlkFile* f = file_.blockFile();
  std::vector<uint8_t> page(498);
  uint32_t size = 0;
  ASSERT_GE(blkget(f, pageId, 498, page.data(), &size), 0);
  page[2] = 0xFE;
  ASSERT_GE(blkput(f, pageId, page.data(), 498), 0);
  desc().cache.setGeneration(desc().cache.generation() + 1);
  EXPECT_EQ(seek(c_, 1, 1, 2), idx::kBadPage);
  // A node block read as a node of another tree.
  IdxNode node(&desc(), 0);
  IdxTreeDesc other(f, 1, 0);
  other.treeId = 99;
  other.nodeSize = 498;
  other.segs = desc().segs;
  other.slotSize = desc().slotSize;
  other.nodeTotal = desc().nodeTotal;
  other.nodeBuffer = desc().nodeBuffer;
  int status = 0;
  EXPECT_EQ(GetNode(&other, desc().root, &status), nullptr);
  EXPECT_EQ(status, idx::kBadNode);
}

// A block cached as one kind and reached as the other is damage: the load answers the damage
// status, and the object its holder has stays alive (ASan reports a use after free otherwise).
TEST_F(EdgeTest, BlockCachedAsTheOtherKindIsDamageAndStaysWithItsHolder) {
  tree(idx::kTreeDuplicates);
  for (uint32_t v = 1; v <= 3; ++v) ASSERT_EQ(insert(1, v), 0);
  ASSERT_EQ(seek(c_, 1), 0);
  uint32_t pageId = c_->val.page;
  IdxTreeDesc& d = desc();
  int status = 0;
  IdxNode* root = GetNode(&d, d.root, &status);
  ASSERT_NE(root, nullptr);
  int rootCount = root->count();
  int rootUses = d.cache.usesOf(d.root);
  {
    IdxPageRef chain(&d);
    EXPECT_EQ(chain.load(d.root), idx::kBadPage);
    EXPECT_EQ(chain.get(), nullptr);
  }
  EXPECT_EQ(root->count(), rootCount);
  EXPECT_EQ(d.cache.usesOf(d.root), rootUses);
  ReleaseNode(&d, root);
  {
    IdxPageRef held(&d);
    ASSERT_EQ(held.load(pageId), 0);
    EXPECT_EQ(GetNode(&d, pageId, &status), nullptr);
    EXPECT_EQ(status, idx::kBadNode);
    EXPECT_EQ(held->count(), 3);
  }
  // The same through the file: the chain head of key 1 is made to name the root node.
  IdxNode* leaf = GetNode(&d, c_->leaf, &status);
  ASSERT_NE(leaf, nullptr);
  IdxNodeEntry entry;
  ASSERT_EQ(leaf->ReadEntry(c_->index, &entry), 0);
  ASSERT_EQ(entry.slot[0], idx::kSlotChained);
  blk::store32(entry.slot + 1, d.root, d.byteOrder);
  ASSERT_EQ(leaf->ReplaceEntry(c_->index, entry), 0);
  ASSERT_EQ(leaf->Write(), 0);
  ReleaseNode(&d, leaf);
  EXPECT_EQ(seek(c_, 1, 1, 2), idx::kBadPage);
  EXPECT_EQ(insert(1, 9), idx::kBadPage);
  EXPECT_EQ(seek(c_, 1), idx::kBadPage);
}

// A parent that names one leaf as two neighbours is damage: the rebalance after deletes answers
// the damage status instead of moving entries within the one leaf for ever.
TEST_F(EdgeTest, ParentNamingOneChildTwiceIsDamageNotAHang) {
  tree(0);
  for (uint32_t k = 0; k < 60; ++k) ASSERT_EQ(insert(k, k), 0);
  IdxTreeDesc& d = desc();
  int status = 0;
  IdxNode* root = GetNode(&d, d.root, &status);
  ASSERT_NE(root, nullptr);
  ASSERT_GE(root->count(), 2);
  IdxNodeEntry second;
  ASSERT_EQ(root->ReadEntry(1, &second), 0);
  second.child = root->childAt(0);
  ASSERT_EQ(root->ReplaceEntry(1, second), 0);
  ASSERT_EQ(root->Write(), 0);
  ReleaseNode(&d, root);
  int rc = 0;
  for (uint32_t k = 0; k < 60 && rc >= 0; ++k) rc = seek(c_, k, 2);
  EXPECT_EQ(rc, idx::kBadNode);
}

TEST_F(EdgeTest, RootKeepsItsBlockAsTheTreeGrowsAndShrinks) {
  tree(0, 14, 40);
  uint32_t root = desc().root;
  std::vector<uint8_t> k(40, 0);
  Value v = value(1);
  auto put = [&](uint32_t i) {
    k[0] = uint8_t(i >> 8), k[1] = uint8_t(i);
    return file_.Insert(n_, c_, 40, k.data(), 14, v.b);
  };
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(put(i), 0);
  IdxTree* t = file_.GetTree(n_, nullptr);
  EXPECT_GE(t->Height(), 4);
  EXPECT_EQ(desc().root, root);
  // Inserting into the middle of full leaves: both siblings are full, so a split must follow.
  for (uint32_t i = 0; i < 2000; i += 50) {
    k[0] = uint8_t(i >> 8), k[1] = uint8_t(i), k[2] = 1;
    ASSERT_EQ(file_.Insert(n_, c_, 40, k.data(), 14, v.b), 0);
    k[2] = 0;
  }
  int64_t counted = 0;
  ASSERT_EQ(t->CountPairs(&counted), 0);
  EXPECT_EQ(counted, 2040);
  ASSERT_EQ(file_.First(n_, c_, nullptr, nullptr, nullptr, nullptr), 0);
  for (int i = 0; i < 2040; ++i) {
    ASSERT_EQ(file_.Delete(c_, 0), 0) << i;
    int16_t n = 1;
    int rc = file_.Move(c_, 1, &n, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(rc, i == 2039 ? idx::kAfterLast : 0) << i;
  }
  EXPECT_EQ(t->Height(), 2);
  EXPECT_EQ(desc().root, root);
  EXPECT_EQ(file_.GetNumKeys(n_), 0u);
  EXPECT_EQ(file_.First(n_, c_, nullptr, nullptr, nullptr, nullptr), idx::kAfterLast);
}

TEST_F(EdgeTest, TreeCreatedInsideAbortedTransactionComesBackEmpty) {
  file_.Close();
  KoLocalTransactionMgr tx;
  std::string p = dir_.file("tx.idx");
  ASSERT_EQ(file_.Create(p.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, &tx), 0);
  file_.AddParticipant(nullptr);
  tree(0);
  ASSERT_EQ(insert(1, 1), 0);
  ASSERT_GE(tx.Begin(0), 0);
  IdxKeySeg s = kolutest::byteSeg(4);
  int16_t inner = -1;
  ASSERT_EQ(file_.CreateTree("inner", 498, 498, 0, 14, 1, &s, &inner, 10), 0);
  IdxCursor* c = nullptr;
  ASSERT_EQ(file_.NewCursor(&c, inner), 0);
  Key kk = key(3);
  Value vv = value(3);
  ASSERT_EQ(file_.Insert(inner, c, 4, kk.b, 14, vv.b), 0);
  ASSERT_EQ(insert(2, 2), 0);
  uint16_t generation = desc().generation;
  tx.Abort(0);
  EXPECT_EQ(file_.GetNumKeys(n_), 1u);
  EXPECT_GT(desc().generation, generation);
  EXPECT_EQ(file_.GetNumKeys(inner), 0u);
  EXPECT_EQ(file_.First(inner, c, nullptr, nullptr, nullptr, nullptr), idx::kAfterLast);
  EXPECT_EQ(seek(c_, 2), idx::kNotFound);
  EXPECT_EQ(seek(c_, 1), 0);
  file_.FreeCursor(&c);
  file_.FreeCursor(&c_);
  file_.FreeCursor(&d_);
  ASSERT_EQ(file_.Close(), 0);
  int16_t trees = 0;
  ASSERT_EQ(file_.Open(p.c_str(), kWriteExclusive, &trees, nullptr, nullptr), 0);
  EXPECT_EQ(trees, 2);
}

// --- node cache ---------------------------------------------------------------------------------

class Probe : public IdxCached {
 public:
  explicit Probe(int* deaths) : deaths_(deaths) {}
  ~Probe() override { ++*deaths_; }

 private:
  int* deaths_;
};

TEST(IdxNodeCacheTest, UsesLruAndGenerations) {
  int deaths = 0;
  {
    IdxNodeCache none(0);
    ASSERT_EQ(none.Add(5, IdxNodeCache::kNode, new Probe(&deaths)), 0);
    EXPECT_EQ(none.Unuse(5, IdxNodeCache::kNode), 0);
    EXPECT_EQ(deaths, 1);  // capacity 0: gone with its last use
  }
  IdxNodeCache cache(2);
  Probe* first = new Probe(&deaths);
  ASSERT_EQ(cache.Add(30, IdxNodeCache::kNode, first), 0);
  for (uint32_t b : {10u, 20u}) ASSERT_EQ(cache.Add(b, IdxNodeCache::kNode, new Probe(&deaths)), 0);
  Probe refused(&deaths);
  EXPECT_EQ(cache.Add(10, IdxNodeCache::kNode, &refused), idx::kCacheExists);
  IdxCached* o = nullptr;
  EXPECT_EQ(cache.Use(10, IdxNodeCache::kPage, &o), idx::kCacheType);
  deaths = 0;
  for (uint32_t b : {30u, 10u, 20u}) cache.Unuse(b, IdxNodeCache::kNode);
  // A (30) went first: its object is kept for reuse, once; the next eviction frees an untaken one.
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(cache.TakeSpareNode(), first);
  EXPECT_EQ(cache.TakeSpareNode(), nullptr);
  delete first;
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(cache.Use(30, IdxNodeCache::kNode, &o), idx::kCacheAbsent);
  // Used again while on the list: it leaves the list and is not evicted while in use.
  ASSERT_EQ(cache.Use(10, IdxNodeCache::kNode, &o), 0);
  ASSERT_EQ(cache.Add(40, IdxNodeCache::kNode, new Probe(&deaths)), 0);
  cache.Unuse(40, IdxNodeCache::kNode);
  ASSERT_EQ(cache.Add(50, IdxNodeCache::kNode, new Probe(&deaths)), 0);
  cache.Unuse(50, IdxNodeCache::kNode);
  EXPECT_EQ(cache.usesOf(10), 1);
  EXPECT_EQ(cache.usesOf(20), -1);
  EXPECT_EQ(deaths, 1);  // 20's object waits as the spare ...
  ASSERT_EQ(cache.Add(60, IdxNodeCache::kNode, new Probe(&deaths)), 0);
  cache.Unuse(60, IdxNodeCache::kNode);
  EXPECT_EQ(deaths, 2);  // ... until 40 is evicted in its turn
  EXPECT_EQ(cache.usesOf(40), -1);
  cache.setGeneration(7);
  EXPECT_EQ(cache.Use(10, IdxNodeCache::kNode, &o), idx::kCacheStale);
  EXPECT_EQ(cache.Restamp(10, IdxNodeCache::kNode, o), 0);
  EXPECT_EQ(cache.Use(10, IdxNodeCache::kNode, &o), 0);
}

TEST_F(EdgeTest, StaleNodesAreReadAgain) {
  tree(0);
  ASSERT_EQ(insert(1, 1), 0);
  IdxTreeDesc& d = desc();
  int status = 0;
  IdxNode* root = GetNode(&d, d.root, &status);
  ASSERT_NE(root, nullptr);
  uint32_t leafId = root->childAt(0);
  ReleaseNode(&d, root);
  // Change the leaf on disk behind the cache's back, then raise the generation.
  std::vector<uint8_t> raw(512);
  uint32_t payload = 0;
  ASSERT_GE(blkgetraw(file_.blockFile(), leafId, 512, raw.data(), &payload), 0);
  raw[14 + 15 + 3] = 9;  // last byte of the key
  ASSERT_GE(blkputraw(file_.blockFile(), leafId, raw.data(), 512), 0);
  EXPECT_EQ(seek(c_, 1), 0);
  file_.GetTree(n_, nullptr)->SetGeneration(static_cast<uint16_t>(d.generation + 1));
  EXPECT_EQ(seek(c_, 1), idx::kNotFound);
  EXPECT_EQ(seek(c_, 9), 0);
}

}  // namespace

namespace {

// Damaged files: random bytes of a closed index file are overwritten; opening it and walking,
// seeking and inserting must answer statuses, never crash or hang.
TEST(IdxDamagedFileTest, RandomDamageGivesStatusesOnly) {
  kolutest::TempDir dir;
  std::string path = dir.file("good.idx");
  IdxKeySeg s = kolutest::byteSeg(4);
  {
    IdxFile file;
    ASSERT_EQ(file.Create(path.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, nullptr), 0);
    int16_t unique = -1, dups = -1;
    ASSERT_EQ(file.CreateTree("u", 498, 498, 0, 14, 1, &s, &unique, 10), 0);
    ASSERT_EQ(file.CreateTree("d", 498, 498, idx::kTreeDuplicates, 14, 1, &s, &dups, 10), 0);
    IdxCursor* c = nullptr;
    ASSERT_EQ(file.NewCursor(&c, -1), 0);
    for (uint32_t i = 0; i < 600; ++i) {
      Key k = key(i * 7919);
      Value v = value(i);
      ASSERT_EQ(file.Insert(unique, c, 4, k.b, 14, v.b), 0);
      Key d = key(i % 5);
      ASSERT_EQ(file.Insert(dups, c, 4, d.b, 14, v.b), 0);
    }
    file.FreeCursor(&c);
    ASSERT_EQ(file.Close(), 0);
  }
  std::vector<char> good;
  {
    std::ifstream in(path, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::mt19937 rng(77);
  std::string damaged = dir.file("bad.idx");
  for (int round = 0; round < 150; ++round) {
    std::vector<char> bytes = good;
    int flips = 1 + int(rng() % 12);
    for (int i = 0; i < flips; ++i) bytes[1024 + rng() % (bytes.size() - 1024)] = char(rng());
    {
      std::ofstream out(damaged, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    IdxFile file;
    int16_t trees = 0;
    if (file.Open(damaged.c_str(), kWriteExclusive, &trees, nullptr, nullptr) < 0) continue;
    for (const char* name : {"u", "d"}) {
      IdxKeySeg seg = s;
      uint16_t count = 1;
      int16_t n = -1;
      if (file.OpenTree(-1, name, &count, &seg, &n, 10) < 0) continue;
      IdxCursor* c = nullptr;
      ASSERT_EQ(file.NewCursor(&c, n), 0);
      int rc = file.First(n, c, nullptr, nullptr, nullptr, nullptr);
      for (int step = 0; step < 1500 && rc == 0; ++step) {
        int16_t one = 1;
        rc = file.Move(c, 0, &one, nullptr, nullptr, nullptr, nullptr);
      }
      for (uint32_t i = 0; i < 40; ++i) {
        Key k = key(i * 7919);
        Value v = value(1000 + i);
        uint8_t vl = 14;
        file.Seek(n, c, 4, k.b, &vl, v.b, 0);
        file.Insert(n, c, 4, k.b, 14, v.b);
        file.Seek(n, c, 4, k.b, &vl, v.b, 2);
      }
      file.FreeCursor(&c);
    }
    file.Close();
  }
}

}  // namespace

// Deleting the value under a cursor and then moving by values lands on the neighbour of the
// deleted value, whether the chain keeps several pages, shrinks or goes back inline.
TEST_F(EdgeTest, MoveByValueAfterDeletingTheValueUnderTheCursor) {
  struct Case {
    uint32_t values;  // the key holds 10, 20, ... values * 10
    uint32_t victim;
    int step;
    uint32_t key, value;  // where the move lands
  };
  const Case cases[] = {
      {3, 20, 1, 5, 30},    {3, 20, -1, 5, 10}, {2, 10, 1, 5, 20},    {2, 20, -1, 5, 10},
      {2, 10, -1, 4, 1},    {2, 20, 1, 6, 99},  {40, 340, 1, 5, 350}, {40, 350, -1, 5, 340},
      {40, 350, 1, 5, 360}, {36, 10, 1, 5, 20}, {3, 30, 1, 6, 99},    {3, 10, -1, 4, 1},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << t.values << " values, delete " << t.victim << ", step " << t.step);
    tree(idx::kTreeDuplicates);
    ASSERT_EQ(insert(4, 1), 0);
    ASSERT_EQ(insert(6, 99), 0);
    for (uint32_t v = 1; v <= t.values; ++v) ASSERT_EQ(insert(5, v * 10), 0);
    ASSERT_EQ(seek(c_, 5, 1, t.victim), 0);
    ASSERT_EQ(file_.Delete(c_, 0), 0);
    EXPECT_EQ(file_.Delete(c_, 0), idx::kNotFound);  // the cursor no longer stands on a value
    uint32_t k = 0, v = 0;
    EXPECT_EQ(move(t.step, false, &k, &v), 0);
    EXPECT_EQ(k, t.key);
    EXPECT_EQ(v, t.value);
    file_.FreeCursor(&c_);
    file_.FreeCursor(&d_);
    ASSERT_EQ(file_.Close(), 0);
    std::string fresh = dir_.file("case" + std::to_string(&t - cases) + ".idx");
    ASSERT_EQ(file_.Create(fresh.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, nullptr), 0);
  }
}

// Seek modes in a tree without duplicate keys: mode 1 needs the stored value, mode 2 deletes the
// key whatever its value, also when the caller gives none.
TEST_F(EdgeTest, SeekModesWithoutDuplicateKeys) {
  enum Given { kNone, kStored, kOther };
  struct Case {
    int mode;
    Given given;
    int status;
    uint32_t keysLeft;
  };
  const Case cases[] = {
      {0, kNone, 0, 2}, {1, kStored, 0, 2}, {1, kOther, idx::kNotFound, 2},
      {2, kNone, 0, 1}, {2, kOther, 0, 1},  {2, kStored, 0, 1},
  };
  tree(0);
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << t.mode << ", given " << t.given);
    while (file_.First(n_, c_, nullptr, nullptr, nullptr, nullptr) == 0) ASSERT_EQ(file_.Delete(c_, 0), 0);
    ASSERT_EQ(insert(1, 7), 0);
    ASSERT_EQ(insert(2, 8), 0);
    Key k = key(1);
    Value v = value(t.given == kStored ? 7 : 9);
    uint8_t vl = 14;
    EXPECT_EQ(file_.Seek(n_, c_, 4, k.b, &vl, t.given == kNone ? nullptr : v.b, t.mode), t.status);
    EXPECT_EQ(file_.GetNumKeys(n_), t.keysLeft);
  }
}

// A move by zero steps leaves the cursor where it stands, on its value within the key too.
TEST_F(EdgeTest, MoveByZeroKeepsTheValue) {
  tree(idx::kTreeDuplicates);
  for (uint32_t v = 10; v <= 50; v += 10) ASSERT_EQ(insert(5, v), 0);
  for (bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "by key" : "by value");
    ASSERT_EQ(seek(c_, 5, 1, 30), 0);
    uint32_t k = 0, v = 0;
    int16_t done = -1;
    EXPECT_EQ(move(0, byKey, &k, &v, &done), 0);
    EXPECT_EQ(v, 30u);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(move(1, false, &k, &v), 0);
    EXPECT_EQ(v, 40u);
  }
}

// The pair under the cursor is deleted at either end of the tree: the cursor stays between
// keys, so a step back from where the first pair was goes past it (one step done), and a step
// forward from where the last pair was finds the tree's end at once.
TEST_F(EdgeTest, MovesAfterDeletingAnEndPair) {
  struct Case {
    uint32_t victim;
    int step;
    int status;
    int16_t done;
  };
  const Case cases[] = {
      {10, -1, idx::kBeforeFirst, -1}, {10, 1, 0, 1}, {30, 1, idx::kAfterLast, 0}, {30, -1, 0, -1}};
  tree(0);
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << "delete " << t.victim << ", step " << t.step);
    for (uint32_t k = 10; k <= 30; k += 10) insert(k, k);
    ASSERT_EQ(seek(c_, t.victim), 0);
    ASSERT_EQ(file_.Delete(c_, 0), 0);
    int16_t done = 0;
    EXPECT_EQ(move(t.step, true, nullptr, nullptr, &done), t.status);
    EXPECT_EQ(done, t.done);
  }
}

// After a seek for a value the key does not hold, the cursor stands between values: a delete
// under it removes nothing, and moves reach the values around the sought one.
TEST_F(EdgeTest, SeekOfAMissingValueLeavesTheCursorBetweenValues) {
  struct Case {
    uint32_t values;  // the key holds 10, 20, ... values * 10
    uint32_t sought;
    int step;
    uint32_t landed;
  };
  const Case cases[] = {{1, 5, 1, 10}, {1, 15, -1, 10}, {3, 25, 1, 30}, {3, 25, -1, 20}, {40, 345, 1, 350},
                        {40, 345, -1, 340}};
  int i = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(testing::Message() << t.values << " values, seek " << t.sought << ", step " << t.step);
    if (i++) {
      file_.FreeCursor(&c_);
      file_.FreeCursor(&d_);
      ASSERT_EQ(file_.Close(), 0);
      std::string fresh = dir_.file("between" + std::to_string(i) + ".idx");
      ASSERT_EQ(file_.Create(fresh.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, nullptr), 0);
    }
    tree(idx::kTreeDuplicates);
    for (uint32_t v = 1; v <= t.values; ++v) ASSERT_EQ(insert(5, v * 10), 0);
    ASSERT_EQ(seek(c_, 5), 0);  // first stand on the key's first value
    ASSERT_EQ(seek(c_, 5, 1, t.sought), idx::kNotFound);
    EXPECT_EQ(file_.Delete(c_, 0), idx::kNotFound);
    EXPECT_EQ(file_.GetNumKeys(n_), t.values);
    uint32_t k = 0, v = 0;
    EXPECT_EQ(move(t.step, false, &k, &v), 0);
    EXPECT_EQ(v, t.landed);
  }
}

// The object-id order without the type's compare is taken only for one ascending identity
// segment of the identity compare in disk form; any other segment keeps the general path, and a
// descending one still turns the identity order round.
TEST(ObjIdKeyOrder, IsTakenOnlyForOneAscendingIdentitySegment) {
  IdxKeySeg seg;
  seg.cmp = KoObjId::Compare;
  seg.length = KoObjId::kDiskLen;
  seg.type = 15;
  auto describe = [](IdxTreeDesc& d, const IdxKeySeg& s) {
    d.segs = {s};
    d.NoteKeyOrder();
    return d.objIdKeys;
  };
  IdxTreeDesc little(nullptr, KoDF_LITTLE, 2);
  describe(little, seg);
  IdxKeySeg descending = seg, two = seg, bytes = seg;
  descending.flags = idx::kSegDescending;
  two.count = 2;
  bytes.cmp = kolutest::cmpBytes;
  struct Case {
    const char* name;
    IdxKeySeg seg;
    uint8_t order;
    bool taken;
  } cases[] = {
      {"little", seg, KoDF_LITTLE, true},
      {"little key form", seg, KoDF_LITTLE_KEY, true},
      {"big", seg, KoDF_BIG, true},
      {"big key form", seg, KoDF_BIG_KEY, true},
      {"descending", descending, KoDF_LITTLE, false},
      {"memory", seg, KoDF_MEMORY, false},
      {"two identities", two, KoDF_LITTLE, false},
      {"other compare", bytes, KoDF_LITTLE, false},
  };
  for (const Case& t : cases) {
    IdxTreeDesc d(nullptr, t.order, 2);
    EXPECT_EQ(describe(d, t.seg), t.taken) << t.name;
  }
  IdxTreeDesc down(nullptr, KoDF_LITTLE, 2);
  describe(down, descending);
  const uint8_t lo[KoObjId::kDiskLen] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  const uint8_t hi[KoObjId::kDiskLen] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(little.CompareKeys(KoObjId::kDiskLen, lo, KoObjId::kDiskLen, hi), -1);
  EXPECT_EQ(down.CompareKeys(KoObjId::kDiskLen, lo, KoObjId::kDiskLen, hi), 1);
}
