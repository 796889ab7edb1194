// B-tree of one tree: random inserts, deletes, seeks and cursor moves against a simple model,
// for ascending, descending and compound keys, with and without duplicate keys.
#include "index/idxtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kotypes/kotypemgr.h"
#include "block/blkfile.h"
#include "support/idxkeys.h"
#include "support/tmpdir.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;

// The same code picks the compare for the tree's segment and for the model, so both sides must
// keep using this constant. A key of this type is 10 bytes, the length ModelOrder passes.
constexpr int kObjIdCode = 15;

// A kind chooses the tree's segments in segmentsFor and the expected order in ModelOrder::keys.
// Both treat whatever they don't test for as Compound, so a new kind needs its own branch in both
// places.
enum class KeyKind { Ascending, Descending, Compound, Reference, ObjectId };

struct TreeCase {
  const char* name;
  KeyKind kind;
  uint8_t width;
  bool dups;
  int operations;
  // The ids may repeat during a run, so a small range makes refused inserts and successful deletes
  // frequent.
  int keyRange;    // distinct keys drawn from
  int valueRange;  // distinct values per key drawn from (duplicate trees)
};

// Builds the segment list that tells the tree how to compare a key of the given width. The simple
// kinds return one segment over the whole key. Compound returns a head and two parts and needs a
// width above 2, because the second part takes what the first leaves.
std::vector<IdxKeySeg> segmentsFor(KeyKind kind, uint8_t width) {
  IdxKeySeg s = kolutest::byteSeg(width);
  if (kind == KeyKind::Ascending) return {s};
  if (kind == KeyKind::Reference) {
    s.type = 17;  // KoRef, compared by the type manager
    s.cmp = KoTypeMgr::CmpFuncPtrGet(17);
    return {s};
  }
  if (kind == KeyKind::ObjectId) {
    s.type = kObjIdCode;  // searched by its identity without the type's compare
    s.cmp = KoTypeMgr::CmpFuncPtrGet(kObjIdCode);
    return {s};
  }
  if (kind == KeyKind::Descending) {
    s.flags = idx::kSegDescending;
    return {s};
  }
  IdxKeySeg head = kolutest::compoundHead(width, 3);
  IdxKeySeg first = s, second = s;
  // The key is split into 2 ascending bytes and a descending rest: width 24 gives lengths 2 and
  // 22, width 40 gives 2 and 38. ModelOrder::keys splits at the same offset, so the two must
  // change together.
  first.length = 2;
  second.length = static_cast<uint8_t>(width - 2);
  second.flags = idx::kSegDescending;
  return {head, first, second};
}

// The reference order of the model, written independently of the tree's compare.
struct ModelOrder {
  KeyKind kind;
  // Values break ties between equal keys, so the set can hold several pairs per key. It would also
  // accept two values for one key in a unique tree, which is why the tests check for the key
  // themselves before they insert into the model.
  bool operator()(const std::pair<std::string, std::string>& x,
                  const std::pair<std::string, std::string>& y) const {
    int r = keys(x.first, y.first);
    if (r) return r < 0;
    return values(x.second, y.second) < 0;
  }
  // Compares keys alone and returns a negative, zero or positive number. The tests and moveModel
  // also call it directly to find out whether two neighbouring pairs share a key.
  int keys(const std::string& a, const std::string& b) const {
    // std::string compares its characters as unsigned bytes, so 0x80 sorts after 0x7f.
    if (kind == KeyKind::Ascending) return a.compare(b);
    if (kind == KeyKind::Reference) {
      int status = 0;
      // References go through the same type compare that the tree's segment holds, so this case
      // checks the tree's structure rather than the compare. The fixed length 14 requires keys of
      // at least 14 bytes.
      return KoTypeMgr::CmpFuncPtrGet(17)(1, 14, a.data(), 14, b.data(), 1, status);
    }
    if (kind == KeyKind::ObjectId) {
      int status = 0;
      // The tree may order these keys without calling the type's compare, while the model does
      // call it, so a difference between the two shows up as a wrong position.
      return KoTypeMgr::CmpFuncPtrGet(kObjIdCode)(1, 10, a.data(), 10, b.data(), 1, status);
    }
    if (kind == KeyKind::Descending) return b.compare(a);
    // The first two bytes ascend and the rest descends, hence the swapped operands below: with
    // equal heads, a tail of 05 sorts before a tail of 03.
    int r = a.substr(0, 2).compare(b.substr(0, 2));
    if (r) return r;
    return b.substr(2).compare(a.substr(2));
  }
  // Byte 9 weighs most and byte 4 least, each taken as unsigned. The order is therefore not the
  // numeric order of the ids in valueFor: id 256 has 0 in byte 9 and sorts before id 1, which has
  // 1 there.
  static int values(const std::string& a, const std::string& b) {
    for (int i = 9; i >= 4; --i)
      if (a[i] != b[i]) return uint8_t(a[i]) < uint8_t(b[i]) ? -1 : 1;
    return 0;
  }
};

using Model = std::set<std::pair<std::string, std::string>, ModelOrder>;

class TreeFixture : public ::testing::Test {
 protected:
  // Creates the block file, then the tree on it, then binds the cursor, since each step needs the
  // one before. The ASSERT macros return from the enclosing function, so this has to stay a void
  // function.
  void open(uint8_t flags, std::vector<IdxKeySeg> segs, uint8_t valueSize = 14, int16_t cache = 10,
            uint16_t nodeSize = 498) {
    std::string path = dir_.file("tree.blk");
    ASSERT_EQ(blkcreate(&file_, path.c_str(), 512, 1, 10, 10, kWriteExclusive, 0, nullptr), 0);
    IdxTreeParams p;
    p.treeId = 7;
    p.nodeSize = nodeSize;
    p.flags = flags;
    p.valueSize = valueSize;
    p.segs = std::move(segs);
    p.cacheCapacity = cache;
    ASSERT_EQ(IdxTree::Make(file_, 1, p, &tree_), 0);
    // A cursor is bound to the tree before its first use; tests that need a second cursor bind
    // that one themselves.
    tree_->Bind(&cursor_, 0);
  }
  // The tree is released before the file it was made on is closed. The file pointer is tested
  // because open can fail before a file exists.
  void TearDown() override {
    tree_.reset();
    if (file_) blkclose(&file_);
  }
  kolutest::TempDir dir_;
  BlkFile* file_ = nullptr;
  std::unique_ptr<IdxTree> tree_;
  IdxCursor cursor_;
};

// Spreads one id over a 14-byte value. Id 1 puts 00 00 00 01 in bytes 6..9, which gives 5a 5a 5a
// 5b in bytes 0..3 and 01 01 01 02 in bytes 10..13. A value that comes back with misplaced or
// damaged bytes then fails the full comparison even where the order ignores those bytes.
std::string valueFor(uint32_t id) {
  // Bytes 4..9 carry the order; the rest follow from them, so equal order means equal bytes.
  std::string v(14, '\0');
  for (int i = 0; i < 6; ++i) v[4 + i] = char((id >> (8 * (5 - i) % 32)) & 0xff);
  v[9] = char(id & 0xff), v[8] = char((id >> 8) & 0xff), v[7] = char((id >> 16) & 0xff),
  v[6] = char(id >> 24);
  v[4] = v[5] = 0;
  for (int i = 0; i < 4; ++i) v[i] = char(v[6 + i] ^ 0x5a);
  for (int i = 10; i < 14; ++i) v[i] = char(v[i - 4] + 1);
  return v;
}

// Makes a repeatable key from an id. Bytes 0..3 are those of the product, lowest first, and each
// later group of four repeats them with its group number added. Id 1 at width 8 gives b1 79 37 9e
// b2 7a 38 9f.
std::string keyFor(int id, uint8_t width, std::mt19937& rng) {
  (void)rng;
  std::string k(width, '\0');
  // Multiplying by an odd number modulo 2^32 maps different ids to different products, so two ids
  // cannot share a key as long as the width is at least 4. It also scatters neighbouring ids over
  // the key space.
  uint32_t x = uint32_t(id) * 2654435761u;
  for (int i = 0; i < width; ++i) k[i] = char((x >> ((i % 4) * 8)) + i / 4);
  return k;
}

// Where the model cursor stands.
struct ModelPos {
  // On means that `it` is the current pair. Between means a gap, with `it` on the first pair after
  // it, possibly end(). Before and End don't use `it` for the next step. Under Unknown the
  // iterator may be invalid, so the position must be set again before it is used.
  enum State { On, Between, Before, End, Unknown } state = Unknown;
  Model::iterator it;
};

// Moves the model cursor as the tree moves its own: by keys (landing on a key's first value) or
// by pairs; stepping onto an end counts as a step.
int moveModel(Model& m, ModelPos& pos, bool byKey, int n, int* done) {
  *done = 0;
  int dir = n > 0 ? 1 : -1;
  // A cursor already standing past an end takes no further step that way, so `done` stays 0. Only
  // the step that first reaches the end is counted.
  if (pos.state == ModelPos::Before && dir < 0) return idx::kBeforeFirst;
  if (pos.state == ModelPos::End && dir > 0) return idx::kAfterLast;
  // The set iterates over pairs, so reaching a key's first value means walking back while the key
  // stays the same.
  auto firstOfKey = [&](Model::iterator it) {
    while (it != m.begin()) {
      auto p = std::prev(it);
      if (m.key_comp().keys(p->first, it->first) != 0) break;
      it = p;
    }
    return it;
  };
  for (int step = 0; step < (n < 0 ? -n : n); ++step) {
    if (dir > 0) {
      Model::iterator next;
      if (pos.state == ModelPos::On) {
        next = std::next(pos.it);
        // Other values of the current key are skipped only when standing on a pair. From a gap,
        // `it` already names the pair to land on.
        if (byKey)
          while (next != m.end() && m.key_comp().keys(next->first, pos.it->first) == 0) ++next;
      } else {
        next = pos.state == ModelPos::Before ? m.begin() : pos.it;
      }
      ++*done;
      if (next == m.end()) {
        pos.state = ModelPos::End;
        return idx::kAfterLast;
      }
      pos.it = next;
      pos.state = ModelPos::On;
    } else {
      Model::iterator from = pos.state == ModelPos::End ? m.end() : pos.it;
      // Without going to the start of the current key first, a backward step by key would land on
      // the same key again. With pairs A1 A2 B1 B2 and the cursor on B2, this gives B1, the
      // previous pair is A2, and the step ends on A1. By pairs it ends on B1.
      if (pos.state == ModelPos::On && byKey) from = firstOfKey(from);
      --*done;
      if (from == m.begin()) {
        pos.state = ModelPos::Before;
        return idx::kBeforeFirst;
      }
      auto prev = std::prev(from);
      pos.it = byKey ? firstOfKey(prev) : prev;
      pos.state = ModelPos::On;
    }
  }
  return 0;
}

class TreeModel : public TreeFixture, public ::testing::WithParamInterface<TreeCase> {};

// Each round draws one operation, applies it to tree and model, and compares return code, position
// and pair count. The weights are 40 inserts, 25 deletes by seek, 10 seeks, 15 deletes at the
// cursor followed by a move, 5 moves and 5 jumps to an end. The seed is fixed, so the operation
// number in a failure message can be reproduced.
TEST_P(TreeModel, AgreesWithModelAtEveryStep) {
  const TreeCase& tc = GetParam();
  uint8_t flags = tc.dups ? idx::kTreeDuplicates : 0;
  open(flags, segmentsFor(tc.kind, tc.width));
  ASSERT_NE(tree_->desc().segs.back().cmp, nullptr);
  std::mt19937 rng(1234);
  ModelOrder order{tc.kind};
  Model model(order);
  ModelPos pos;
  // The root's number is kept so that the end of the test can show that growing and emptying the
  // tree did not move it.
  uint32_t root = tree_->desc().root;
  auto randomKey = [&] { return keyFor(int(rng() % tc.keyRange), tc.width, rng); };
  // Ids start at 1, which keeps each value above the all-zero value used as a lower bound.
  // valueRange is a divisor only for duplicate trees, so the cases without duplicates can leave it
  // 0.
  auto randomValue = [&] { return valueFor(tc.dups ? 1 + rng() % tc.valueRange : 1 + rng() % 1000000); };
  // Compares what the cursor itself remembers, not the caller's buffers. A failed ASSERT leaves
  // only this lambda.
  auto expectOn = [&](const char* what) {
    ASSERT_EQ(pos.state, ModelPos::On) << what;
    ASSERT_EQ(std::string(reinterpret_cast<char*>(cursor_.key.data()), tc.width), pos.it->first) << what;
    ASSERT_EQ(std::string(reinterpret_cast<char*>(cursor_.val.value), 14), pos.it->second) << what;
  };
  for (int op = 0; op < tc.operations; ++op) {
    int choice = int(rng() % 100);
    if (choice < 40) {
      std::string k = randomKey(), v = randomValue();
      // The zero value makes lower_bound stop at the first pair whose key is not below k. That may
      // be a larger key, so the keys still have to be compared.
      bool keyPresent = model.lower_bound({k, std::string(14, '\0')}) != model.end() &&
                        order.keys(model.lower_bound({k, std::string(14, '\0')})->first, k) == 0;
      bool pairPresent = model.count({k, v}) > 0;
      int rc = tree_->Insert(&cursor_, tc.width, reinterpret_cast<const uint8_t*>(k.data()), 14,
                             reinterpret_cast<const uint8_t*>(v.data()));
      // A unique tree refuses a key it already holds whatever the value, while a duplicate tree
      // refuses only an identical pair.
      if (!tc.dups && keyPresent) {
        ASSERT_EQ(rc, idx::kKeyExists) << op;
      } else if (tc.dups && pairPresent) {
        ASSERT_EQ(rc, idx::kValueExists) << op;
      } else {
        ASSERT_EQ(rc, 0) << op;
        pos.it = model.insert({k, v}).first;
        pos.state = ModelPos::On;
        expectOn("insert");
      }
      // The model makes no claim about where a refused insert leaves the cursor, so operations
      // that need a position are skipped until another one sets it.
      if (rc != 0) pos.state = ModelPos::Unknown;
    } else if (choice < 65) {
      std::string k, v;
      // Three times out of four the pair is taken from the model so that the delete hits. The
      // remaining draws are random and often miss.
      if (!model.empty() && rng() % 4) {
        auto it = model.begin();
        // Advancing a set iterator is linear, so the walk is limited to the first 64 pairs. The
        // next line reaches the rest of the tree half of the time.
        std::advance(it, rng() % std::min<size_t>(model.size(), 64));
        if (rng() % 2) it = model.lower_bound({randomKey(), std::string(14, '\0')});
        if (it == model.end()) it = model.begin();
        k = it->first, v = it->second;
      } else {
        k = randomKey(), v = randomValue();
      }
      // Seek takes a writable value buffer, so it gets a copy and v stays usable for the lookup in
      // the model.
      std::string buffer = v;
      int removed = 0;
      int rc = tree_->Seek(&cursor_, tc.width, reinterpret_cast<const uint8_t*>(k.data()),
                           reinterpret_cast<uint8_t*>(buffer.data()), 2, &removed);
      auto it = model.find({k, v});
      auto lower = model.lower_bound({k, std::string(14, '\0')});
      bool keyPresent = lower != model.end() && order.keys(lower->first, k) == 0;
      // In a duplicate tree the delete needs the exact pair. In a unique tree the key is enough,
      // so it succeeds even if the value passed in differs from the stored one.
      if (tc.dups ? it != model.end() : keyPresent) {
        ASSERT_EQ(rc, 0) << op;
        if (tc.dups)
          model.erase(it);
        else
          model.erase(model.lower_bound({k, std::string(14, '\0')}));
      } else {
        ASSERT_EQ(rc, idx::kNotFound) << op;
      }
      // The erased pair may be the one pos.it names, and erasing it invalidates that iterator.
      pos.state = ModelPos::Unknown;
    } else if (choice < 75) {
      std::string k = randomKey();
      uint8_t value[14];
      int rc = tree_->Seek(&cursor_, tc.width, reinterpret_cast<const uint8_t*>(k.data()), value, 0, nullptr);
      auto it = model.lower_bound({k, std::string(14, '\0')});
      if (it != model.end() && order.keys(it->first, k) == 0) {
        ASSERT_EQ(rc, 0) << op;
        pos.state = ModelPos::On;
        pos.it = it;
        expectOn("seek");
        ASSERT_EQ(std::string(reinterpret_cast<char*>(value), 14), it->second);
      } else {
        ASSERT_EQ(rc, idx::kNotFound) << op;
        pos.it = it;
        // The test for begin() comes first because begin() equals end() in an empty model, and a
        // missed seek in an empty tree is expected to report kBeforeFirst.
        pos.state =
            it == model.begin() ? ModelPos::Before : (it == model.end() ? ModelPos::End : ModelPos::Between);
        ASSERT_EQ(cursor_.state, pos.state == ModelPos::End      ? idx::kAfterLast
                                 : pos.state == ModelPos::Before ? idx::kBeforeFirst
                                                                 : 0)
            << op;
      }
    } else if (choice < 90) {
      // Delete the pair under the cursor, then step by values from the gap it leaves.
      if (pos.state != ModelPos::On) continue;
      int removed = 0;
      ASSERT_EQ(tree_->Delete(&cursor_, 0, &removed), 0) << op;
      ASSERT_EQ(removed, 1) << op;
      // The key is copied because the erase below destroys the pair that holds it.
      std::string k = pos.it->first;
      auto next = model.erase(pos.it);
      // Pairs with the same key are adjacent, so looking at the two neighbours of the gap shows
      // whether the key still has values.
      bool keyLeft = tc.dups && ((next != model.end() && order.keys(next->first, k) == 0) ||
                                 (next != model.begin() && order.keys(std::prev(next)->first, k) == 0));
      pos.it = next;
      // The two states differ in the step count at the end of the tree. If the key is gone, the
      // cursor is already past the end and a forward move counts 0 steps. If earlier values of the
      // key remain, it stands in a gap after them, and the forward move counts 1 step before it
      // returns kAfterLast.
      pos.state = !keyLeft && next == model.end() ? ModelPos::End : ModelPos::Between;
      int n = int(rng() % 4) + 1;
      if (rng() % 2) n = -n;
      int16_t moved = static_cast<int16_t>(n);
      uint8_t keyLen = tc.width, valueLen = 14;
      uint8_t key[255], value[20];
      int rc = tree_->Move(&cursor_, false, &moved, &keyLen, key, &valueLen, value);
      int done = 0;
      int expected = moveModel(model, pos, false, n, &done);
      ASSERT_EQ(rc, expected) << op << " n=" << n;
      ASSERT_EQ(moved, done) << op << " n=" << n;
      if (rc == 0) expectOn("move after delete");
    } else if (choice < 95) {
      if (pos.state == ModelPos::Unknown) continue;
      int n = int(rng() % 4) + 1;
      if (rng() % 2) n = -n;
      bool byKey = rng() % 2;
      int16_t moved = static_cast<int16_t>(n);
      uint8_t keyLen = tc.width, valueLen = 14;
      uint8_t key[255], value[20];
      int rc = tree_->Move(&cursor_, byKey, &moved, &keyLen, key, &valueLen, value);
      int done = 0;
      int expected = moveModel(model, pos, byKey, n, &done);
      ASSERT_EQ(rc, expected) << op << " n=" << n << " byKey=" << byKey;
      ASSERT_EQ(moved, done) << op << " n=" << n << " byKey=" << byKey;
      if (rc == 0) {
        expectOn("move");
        ASSERT_EQ(std::string(reinterpret_cast<char*>(key), tc.width), pos.it->first);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(value), 14), pos.it->second);
      }
    } else {
      bool last = rng() % 2;
      uint8_t keyLen = tc.width, valueLen = 14;
      uint8_t key[255], value[20];
      int rc = last ? tree_->Last(&cursor_, &keyLen, key, &valueLen, value)
                    : tree_->First(&cursor_, &keyLen, key, &valueLen, value);
      if (model.empty()) {
        // On an empty tree each call runs off the far side in its own direction: Last ends before
        // the first pair and First ends after the last.
        ASSERT_EQ(rc, last ? idx::kBeforeFirst : idx::kAfterLast);
        pos.state = last ? ModelPos::Before : ModelPos::End;
      } else {
        ASSERT_EQ(rc, 0);
        pos.state = ModelPos::On;
        pos.it = last ? std::prev(model.end()) : model.begin();
        expectOn(last ? "last" : "first");
      }
    }
    // keyCount is compared with the number of pairs, so in a duplicate tree each value of a key
    // counts.
    ASSERT_EQ(tree_->keyCount, int32_t(model.size())) << op;
    // The full count is compared only now and then: 6000 operations allow it at most 7 times, at
    // 0, 997 and so on up to 5982.
    if (op % 997 == 0) {
      int64_t counted = 0;
      ASSERT_EQ(tree_->CountPairs(&counted), 0);
      ASSERT_EQ(counted, int64_t(model.size()));
    }
  }
  // Drain: every pair comes back in order, then everything goes and the root stays put.
  uint8_t keyLen = tc.width, valueLen = 14;
  uint8_t key[255], value[20];
  int rc = tree_->First(&cursor_, &keyLen, key, &valueLen, value);
  // rc always belongs to the pair fetched before the comparison. After the last pair, or with an
  // empty model, it holds kAfterLast, which is checked below the loop.
  for (auto& pr : model) {
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(key), tc.width), pr.first);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(value), 14), pr.second);
    // Move writes the number of steps taken back into n, so it is set again for each call.
    int16_t n = 1;
    rc = tree_->Move(&cursor_, false, &n, &keyLen, key, &valueLen, value);
  }
  ASSERT_EQ(rc, idx::kAfterLast);
  for (auto& pr : model) {
    std::string v = pr.second;
    ASSERT_EQ(tree_->Seek(&cursor_, tc.width, reinterpret_cast<const uint8_t*>(pr.first.data()),
                          reinterpret_cast<uint8_t*>(v.data()), 2, nullptr),
              0);
  }
  EXPECT_EQ(tree_->keyCount, 0);
  EXPECT_EQ(tree_->desc().root, root);
  // Even when empty, the tree keeps two levels under the same root.
  EXPECT_EQ(tree_->Height(), 2);
  EXPECT_EQ(tree_->First(&cursor_, nullptr, nullptr, nullptr, nullptr), idx::kAfterLast);
}

// The widths of the reference and object id cases must stay 14 and 10, the lengths ModelOrder
// passes to the type's compare. The first duplicate case has 40 keys with up to 200 values each,
// which makes long chains; the compound one has many keys with short chains.
INSTANTIATE_TEST_SUITE_P(
    IdxKeys, TreeModel,
    ::testing::Values(TreeCase{"ascending", KeyKind::Ascending, 4, false, 6000, 3000, 0},
                      TreeCase{"descendingWide", KeyKind::Descending, 40, false, 6000, 1500, 0},
                      TreeCase{"compound", KeyKind::Compound, 24, false, 5000, 1200, 0},
                      TreeCase{"duplicates", KeyKind::Ascending, 8, true, 8000, 40, 200},
                      TreeCase{"references", KeyKind::Reference, 14, false, 5000, 2000, 0},
                      TreeCase{"objectIds", KeyKind::ObjectId, 10, false, 6000, 3000, 0},
                      TreeCase{"duplicatesCompound", KeyKind::Compound, 40, true, 5000, 300, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// The object-id order taken without the type's compare must be the type's order, in either byte
// order: random keys from a few byte values (ties, sign bits, block numbers that differ alone).
TEST(IdxKeyOrder, ObjectIdKeysCompareAsTheirType) {
  const uint8_t bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xff};
  KoCmpFuncPtr general = KoTypeMgr::CmpFuncPtrGet(kObjIdCode);
  for (uint8_t order : {uint8_t(KoDF_LITTLE_KEY), uint8_t(KoDF_BIG_KEY), uint8_t(1)}) {
    IdxTreeDesc d(nullptr, order, 0);
    d.segs = segmentsFor(KeyKind::ObjectId, 10);
    // This has to follow the assignment of the segments, since the flag tested next depends on
    // them.
    d.NoteKeyOrder();
    ASSERT_TRUE(d.objIdKeys) << int(order);
    std::mt19937 rng(order);
    for (int i = 0; i < 20000; ++i) {
      uint8_t a[10], b[10];
      for (int j = 0; j < 10; ++j) a[j] = bytes[rng() % 5];
      // A byte of b equals that of a with probability 2/3 + 1/15 = 11/15. Long common prefixes are
      // therefore frequent, and about 4 to 5 percent of the key pairs are equal throughout.
      for (int j = 0; j < 10; ++j) b[j] = rng() % 3 ? a[j] : bytes[rng() % 5];
      int status = 0;
      int expected = general(order, 10, a, 10, b, 1, status);
      // Only the sign of the type's compare matters, while CompareKeys is held to exactly -1, 0 or
      // 1.
      expected = expected < 0 ? -1 : (expected > 0 ? 1 : 0);
      ASSERT_EQ(d.CompareKeys(10, a, 10, b), expected) << int(order) << " at " << i;
    }
  }
  // A segment the identity order does not describe keeps the general compare.
  IdxTreeDesc descending(nullptr, 1, 0);
  descending.segs = segmentsFor(KeyKind::ObjectId, 10);
  descending.segs[0].flags = idx::kSegDescending;
  descending.NoteKeyOrder();
  EXPECT_FALSE(descending.objIdKeys);
}

}  // namespace

// Runs of cursor steps on one cursor while a second one changes the tree and reads through a
// small or large node cache: the steps agree with the model whether a step within a leaf reuses
// the remembered leaf or the cache dropped it meanwhile.
struct StepCase {
  const char* name;
  uint8_t width;
  int16_t cache;
};

class TreeSteps : public TreeFixture, public ::testing::WithParamInterface<StepCase> {};

// After the initial First, cursor_ is only ever stepped, and inserts, deletes and seeks go through
// `other`. The model position stays valid because std::set keeps its iterators through inserts and
// through erasing other elements.
TEST_P(TreeSteps, RunsOfStepsAgreeWithModelWhileAnotherCursorWorks) {
  const StepCase& sc = GetParam();
  open(0, segmentsFor(KeyKind::Ascending, sc.width), 14, sc.cache);
  std::mt19937 rng(99);
  Model model(ModelOrder{KeyKind::Ascending});
  ModelPos pos;
  const std::string low(14, '\0');  // sorts before every value
  IdxCursor other;
  tree_->Bind(&other, 0);
  auto key = [&](int id) { return keyFor(id, sc.width, rng); };
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  // Only even ids from 0 to 1198 are loaded, while later draws range over 0 to 1599. Of those 1600
  // ids 1000 are absent at first, so inserts and missed seeks both occur.
  for (int i = 0; i < 600; ++i) {
    std::string k = key(i * 2), v = valueFor(uint32_t(i + 1));
    ASSERT_EQ(tree_->Insert(&other, sc.width, bytes(k), 14, bytes(v)), 0);
    model.insert({k, v});
  }
  uint8_t kl = sc.width, vl = 14, kb[255], vb[20];
  ASSERT_EQ(tree_->First(&cursor_, &kl, kb, &vl, vb), 0);
  pos.state = ModelPos::On;
  pos.it = model.begin();
  for (int op = 0; op < 4000; ++op) {
    int choice = int(rng() % 100);
    std::string k = key(int(rng() % 1600));
    if (choice < 20) {
      std::string v = valueFor(uint32_t(op + 1000));
      bool present = model.lower_bound({k, low}) != model.end() && model.lower_bound({k, low})->first == k;
      int rc = tree_->Insert(&other, sc.width, bytes(k), 14, bytes(v));
      ASSERT_EQ(rc, present ? idx::kKeyExists : 0) << op;
      if (!present) model.insert({k, v});
    } else if (choice < 30) {
      // Taking the next key at or above the drawn one lets the delete hit even when the drawn key
      // is absent.
      auto it = model.lower_bound({k, low});
      // The stepping cursor's own key stays, so its position stays defined.
      if (it == model.end() || (pos.state == ModelPos::On && it == pos.it)) continue;
      std::string v = it->second;
      ASSERT_EQ(
          tree_->Seek(&other, sc.width, bytes(it->first), reinterpret_cast<uint8_t*>(v.data()), 2, nullptr),
          0)
          << op;
      // The pair is erased last because the call above still reads the key through the iterator.
      model.erase(it);
    } else if (choice < 45) {
      uint8_t value[14];
      auto it = model.lower_bound({k, low});
      int rc = tree_->Seek(&other, sc.width, bytes(k), value, 0, nullptr);
      bool present = it != model.end() && it->first == k;
      ASSERT_EQ(rc, present ? 0 : idx::kNotFound) << op;
      if (present) {
        ASSERT_EQ(std::string(reinterpret_cast<char*>(value), 14), it->second) << op;
      }
    } else {
      // Many moves in a row without a change in between give the cursor the chance to reuse its
      // leaf. Two moves in three go forward, so the runs drift through the tree.
      int run = 1 + int(rng() % 20);
      for (int s = 0; s < run; ++s) {
        int n = 1 + int(rng() % 3);
        if (rng() % 3 == 0) n = -n;
        bool byKey = rng() % 2;
        int16_t moved = static_cast<int16_t>(n);
        kl = sc.width, vl = 14;
        int rc = tree_->Move(&cursor_, byKey, &moved, &kl, kb, &vl, vb);
        int done = 0;
        int expected = moveModel(model, pos, byKey, n, &done);
        ASSERT_EQ(rc, expected) << op << " n=" << n;
        ASSERT_EQ(moved, done) << op << " n=" << n;
        // The position stays past the end that was reached, and a later run leaves it again with a
        // move in the other direction.
        if (rc != 0) break;
        ASSERT_EQ(std::string(reinterpret_cast<char*>(kb), sc.width), pos.it->first) << op;
        ASSERT_EQ(std::string(reinterpret_cast<char*>(vb), 14), pos.it->second) << op;
        ASSERT_EQ(std::string(reinterpret_cast<char*>(cursor_.key.data()), sc.width), pos.it->first) << op;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(IdxCursorSteps, TreeSteps,
                         ::testing::Values(StepCase{"narrowNoCache", 8, 0},
                                           StepCase{"narrowSmallCache", 8, 2},
                                           StepCase{"narrowLargeCache", 8, 1000},
                                           StepCase{"wideSmallCache", 40, 3},
                                           StepCase{"wideLargeCache", 40, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// Runs of ascending inserts through one cursor, as a commit writes its pairs, between changes
// made through another cursor: the leaf the cursor was left on takes the next key only where
// the key belongs, whatever the cache dropped meanwhile.
class TreeAppend : public TreeFixture, public ::testing::WithParamInterface<int16_t> {};

TEST_P(TreeAppend, AscendingRunsThroughOneCursorAgreeWithModel) {
  open(0, segmentsFor(KeyKind::Ascending, 4), 14, GetParam());
  std::mt19937 rng(7);
  // Keys and values both follow from the number, so a set of numbers is enough to describe the
  // tree.
  std::set<uint32_t> model;
  IdxCursor other;
  tree_->Bind(&other, 0);
  constexpr uint32_t kRange = 20000;
  // Writes the number with its highest byte first, so that byte order equals numeric order: 258
  // becomes 00 00 01 02. The runs ascend in the tree only because of this.
  auto key = [](uint32_t n) {
    std::string k(4, '\0');
    for (int i = 0; i < 4; ++i) k[i] = char(n >> (24 - 8 * i));
    return k;
  };
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  for (int round = 0; round < 300; ++round) {
    // Runs inside the tree, and runs past its last key.
    uint32_t n = (rng() % 4 == 0 && !model.empty()) ? *model.rbegin() + 1 : rng() % kRange;
    // Steps of 1 to 3 leave gaps for later inserts to fill. A run may also meet keys that are
    // already there, and the cursor must then report them and still place the next key correctly.
    for (int i = 0, run = 1 + int(rng() % 40); i < run; ++i, n += 1 + rng() % 3) {
      std::string k = key(n), v = valueFor(n + 1);
      ASSERT_EQ(tree_->Insert(&cursor_, 4, bytes(k), 14, bytes(v)), model.count(n) ? idx::kKeyExists : 0) << n;
      // This may run unconditionally because inserting a number that is present changes nothing.
      // It must follow the count above, which needs the state before the insert.
      model.insert(n);
      // About one insert in eight is followed by a change through the other cursor, which can
      // alter the leaf in the middle of a run.
      if (rng() % 8) continue;
      uint32_t m = rng() % kRange;
      std::string mk = key(m), mv = valueFor(m + 1);
      if (rng() % 2) {
        ASSERT_EQ(tree_->Insert(&other, 4, bytes(mk), 14, bytes(mv)), model.count(m) ? idx::kKeyExists : 0);
        model.insert(m);
      } else {
        ASSERT_EQ(tree_->Seek(&other, 4, bytes(mk), reinterpret_cast<uint8_t*>(mv.data()), 2, nullptr),
                  model.count(m) ? 0 : idx::kNotFound);
        model.erase(m);
      }
    }
  }
  // The final scan compares the whole tree with the model, so a key placed in the wrong leaf shows
  // up as a missing or misordered pair.
  uint8_t kl = 4, vl = 14, kb[4], vb[14];
  int rc = tree_->First(&other, &kl, kb, &vl, vb);
  for (uint32_t n : model) {
    ASSERT_EQ(rc, 0) << n;
    ASSERT_EQ(std::string(reinterpret_cast<char*>(kb), 4), key(n));
    ASSERT_EQ(std::string(reinterpret_cast<char*>(vb), 14), valueFor(n + 1));
    int16_t one = 1;
    kl = 4, vl = 14;
    rc = tree_->Move(&other, true, &one, &kl, kb, &vl, vb);
  }
  EXPECT_EQ(rc, idx::kAfterLast);
}

INSTANTIATE_TEST_SUITE_P(IdxAppend, TreeAppend, ::testing::Values(int16_t(0), int16_t(3), int16_t(1000)));

}  // namespace

namespace {

// Runs of forward steps in one call, between changes another cursor makes and repositioning
// seeks: a run hands exactly the pairs single steps reach, stops where its sink or its length
// says, and leaves the cursor on the last pair handed (back on the last pair when the tree
// ended), so that the next step continues from there. Long chains of duplicate values span
// several pages; a small cache drops pages and leaves between runs.
struct RunCase {
  const char* name;
  bool dups;
  int16_t cache;
  int keyRange;
  int valueRange;
};

class TreeRuns : public TreeFixture, public ::testing::WithParamInterface<RunCase> {};

// cursor_ is positioned by seeks and then run forward, while `other` makes the changes. The
// expected pairs are read from the model, and a single step after each run checks that the cursor
// can go on from where it stopped.
TEST_P(TreeRuns, ARunHandsThePairsSingleStepsReach) {
  const RunCase& rc0 = GetParam();
  constexpr uint8_t kWidth = 8;
  open(rc0.dups ? idx::kTreeDuplicates : 0, segmentsFor(KeyKind::Ascending, kWidth), 14, rc0.cache);
  std::mt19937 rng(4321);
  Model model(ModelOrder{KeyKind::Ascending});
  ModelPos pos;
  const std::string low(14, '\0');
  IdxCursor other;
  tree_->Bind(&other, 0);
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  auto randomKey = [&] { return keyFor(int(rng() % rc0.keyRange), kWidth, rng); };
  auto randomValue = [&] { return valueFor(1 + rng() % rc0.valueRange); };
  // Whether the insert should succeed is decided from the model before it changes. A refusal is
  // only required to be nonzero.
  auto insert = [&](const std::string& k, const std::string& v) {
    const bool keyPresent = model.lower_bound({k, low}) != model.end() && model.lower_bound({k, low})->first == k;
    const int rc = tree_->Insert(&other, kWidth, bytes(k), 14, bytes(v));
    if (rc0.dups ? model.count({k, v}) == 0 : !keyPresent) {
      ASSERT_EQ(rc, 0);
      model.insert({k, v});
    } else {
      ASSERT_NE(rc, 0);
    }
  };
  for (int i = 0; i < 3000; ++i) insert(randomKey(), randomValue());
  for (int op = 0; op < 1500; ++op) {
    const int choice = int(rng() % 100);
    if (choice < 25) {
      insert(randomKey(), randomValue());
    } else if (choice < 35) {
      auto it = model.lower_bound({randomKey(), low});
      // The running cursor's own pair stays, so its position stays defined.
      if (it == model.end() || (pos.state == ModelPos::On && it == pos.it)) continue;
      std::string v = it->second;
      ASSERT_EQ(tree_->Seek(&other, kWidth, bytes(it->first), reinterpret_cast<uint8_t*>(v.data()), 2, nullptr), 0)
          << op;
      model.erase(it);
    } else if (choice < 55) {
      auto it = model.lower_bound({randomKey(), low});
      if (it == model.end()) continue;
      uint8_t value[14];
      // Seeking by key lands on the key's first value, which is the pair `it` already names.
      ASSERT_EQ(tree_->Seek(&cursor_, kWidth, bytes(it->first), value, 0, nullptr), 0) << op;
      pos.state = ModelPos::On;
      pos.it = it;
    } else {
      if (pos.state != ModelPos::On) continue;
      const int max = 1 + int(rng() % 150);
      // Half of the time the sink stops the run at or before max. Otherwise the limit is max + 1,
      // which the sink cannot reach, so max or the end of the tree decides.
      const int stopAfter = rng() % 2 ? 1 + int(rng() % max) : max + 1;
      std::vector<std::pair<std::string, std::string>> handed;
      // Returning false ends the run, but the pair just handed over still counts: with stopAfter 3
      // the third call stores its pair, returns false, and three pairs are taken.
      const IdxRunSink sink = [&](const uint8_t* key, uint8_t keyLength, const uint8_t* value, uint8_t valueLength) {
        handed.emplace_back(std::string(reinterpret_cast<const char*>(key), keyLength),
                            std::string(reinterpret_cast<const char*>(value), valueLength));
        return int(handed.size()) < stopAfter;
      };
      // Starting at -1 exposes a call that leaves the count unset, even where 0 is expected.
      int taken = -1;
      const int rc = tree_->MoveRun(&cursor_, max, sink, &taken);
      std::vector<std::pair<std::string, std::string>> expected;
      auto it = std::next(pos.it);
      for (; it != model.end() && int(expected.size()) < std::min(max, stopAfter); ++it) expected.push_back(*it);
      // Running out of pairs is reported only if the run still wanted more. With 5 pairs left, a
      // limit of 5 returns 0, while a limit of 6 returns kAfterLast with 5 taken.
      const bool ended = it == model.end() && int(expected.size()) < std::min(max, stopAfter);
      ASSERT_EQ(rc, ended ? idx::kAfterLast : 0) << op;
      ASSERT_EQ(taken, int(expected.size())) << op;
      ASSERT_EQ(handed, expected) << op;
      // A run that hands over nothing leaves the cursor, and so the model position, where it was.
      if (!expected.empty()) pos.it = model.find(expected.back());
      // Unlike a single step, a run that meets the end does not leave the cursor past it, so its
      // state must be 0 in both cases.
      ASSERT_EQ(cursor_.state, 0) << op;
      ASSERT_EQ(std::string(reinterpret_cast<char*>(cursor_.key.data()), kWidth), pos.it->first) << op;
      ASSERT_EQ(std::string(reinterpret_cast<char*>(cursor_.val.value), 14), pos.it->second) << op;
      // The next single step continues from the pair the run ended on.
      int16_t one = 1;
      uint8_t kl = kWidth, vl = 14, kb[255], vb[20];
      const int step = tree_->Move(&cursor_, false, &one, &kl, kb, &vl, vb);
      int done = 0;
      ASSERT_EQ(step, moveModel(model, pos, false, 1, &done)) << op;
      // The single step, unlike the run, has now left the last pair. The position is dropped, and
      // no further run starts until a seek sets it again.
      if (step != 0) {
        pos.state = ModelPos::Unknown;
        continue;
      }
      ASSERT_EQ(std::string(reinterpret_cast<char*>(kb), kWidth), pos.it->first) << op;
      ASSERT_EQ(std::string(reinterpret_cast<char*>(vb), 14), pos.it->second) << op;
    }
  }
}

// With 12 keys and 3000 initial inserts a key gets about 250 values. At 14 bytes each that is some
// 3500 bytes, far more than one 498-byte node holds. The other two cases cover short chains and
// unique keys.
INSTANTIATE_TEST_SUITE_P(IdxRuns, TreeRuns,
                         ::testing::Values(RunCase{"longChainsNoCache", true, 0, 12, 100000},
                                           RunCase{"longChainsSmallCache", true, 2, 12, 100000},
                                           RunCase{"longChainsLargeCache", true, 1000, 12, 100000},
                                           RunCase{"shortChains", true, 3, 600, 5},
                                           RunCase{"uniqueKeys", false, 3, 100000, 1000000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
