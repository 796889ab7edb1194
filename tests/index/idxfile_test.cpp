// Index files: header, directory, node and chain-page bytes; tree creation, opening and names;
// key counts and generations across reopen, commit and abort, against a model.
#include "index/idxfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "block/blkfile.h"
#include "tx/kotxmgr.h"
#include "support/idxkeys.h"
#include "support/tmpdir.h"

namespace {

// The mode for a private file. Such a file rewrites its header at the first change only, whereas a
// file opened for sharing rewrites it with each change.
constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;

using kolutest::byteSeg;

// A tree name: the letter, then the number.
std::string treeName(char letter, int number) {
  std::string name(1, letter);
  name.append(std::to_string(number));
  return name;
}

// Reads a block through the block layer and cuts the buffer to the size it reports, so comparing
// the result with an expected vector also checks the stored length. It serves for the header, the
// directory and chain pages.
std::vector<uint8_t> readBlock(BlkFile* f, uint32_t id) {
  std::vector<uint8_t> buffer(8192);
  uint32_t size = 0;
  int rc = blkget(f, id, static_cast<uint32_t>(buffer.size()), buffer.data(), &size);
  EXPECT_GE(rc, 0);
  buffer.resize(size);
  return buffer;
}

// Reads the raw 512-byte block and drops the 14-byte block header, which leaves the 498 bytes of a
// node. Unused entry room is included, so a test can also check the filler bytes.
std::vector<uint8_t> readNode(BlkFile* f, uint32_t id) {
  std::vector<uint8_t> buffer(512);
  uint32_t payload = 0;
  EXPECT_GE(blkgetraw(f, id, 512, buffer.data(), &payload), 0);
  return std::vector<uint8_t>(buffer.begin() + 14, buffer.end());
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// Takes the first vector by value and returns it, so calls can be nested to build an expected
// image piece by piece.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives each test its own directory and one index file in it. Members are destroyed in reverse
// order, so file_ goes before dir_ and the index object is gone before the directory object's
// destructor runs.
class IdxFileTest : public ::testing::Test {
 protected:
  // Leaves the path in path_ so that a test can close and reopen the file. A failed ASSERT here
  // returns from this helper only; the calling test goes on.
  void create(KoLocalTransactionMgr* tx = nullptr) {
    path_ = dir_.file("test.idx");
    ASSERT_EQ(file_.Create(path_.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, tx), 0);
  }
  // Returns the number of the new tree, or -1 if CreateTree left it unset. It uses EXPECT because
  // ASSERT needs a function that returns void.
  int16_t makeTree(const char* name, uint8_t flags, std::vector<IdxKeySeg> segs, uint8_t valueSize = 14) {
    int16_t n = -1;
    EXPECT_EQ(file_.CreateTree(name, 498, 498, flags, valueSize, static_cast<uint16_t>(segs.size()),
                               segs.data(), &n, 10),
              0);
    return n;
  }
  kolutest::TempDir dir_;
  std::string path_;
  IdxFile file_;
};

TEST_F(IdxFileTest, NewFileHeaderAndDirectoryBytes) {
  create();
  BlkFile* f = file_.blockFile();
  // The header has 12 fixed bytes and then 9 bytes per tree. The initial 498 bytes therefore hold
  // 54 trees: 12 + 54 * 9 = 498.
  std::vector<uint8_t> header(498, 0);
  header[0] = 2;  // the directory is the second block
  header[4] = 4;  // 4 bytes
  EXPECT_EQ(file_.headerBlock(), 1u);
  EXPECT_EQ(readBlock(f, 1), header);
  // An empty directory is two 16-bit numbers: 0 slots in use, and 1 as the id the next tree will
  // get.
  EXPECT_EQ(readBlock(f, 2), bytes({0, 0, 1, 0}));
  ASSERT_EQ(file_.Close(), 0);
  int16_t trees = -1;
  // Open reports how many trees the directory holds, without opening them; a tree needs its own
  // OpenTree call.
  ASSERT_EQ(file_.Open(path_.c_str(), kWriteExclusive, &trees, nullptr, nullptr), 0);
  EXPECT_EQ(trees, 0);
  ASSERT_EQ(file_.Close(), 0);
  // Opened for reading only, the file closes without writing its header.
  ASSERT_EQ(file_.Open(path_.c_str(), blk::kModeRead, &trees, nullptr, nullptr), 0);
  EXPECT_EQ(file_.Close(), 0);
}

TEST_F(IdxFileTest, TreeSlotNodesAndChainPageBytes) {
  create();
  IdxKeySeg s = byteSeg(8, 0);
  s.count = 1;
  int16_t n = makeTree("alpha", idx::kTreeDuplicates, {s});
  ASSERT_EQ(n, 0);
  BlkFile* f = file_.blockFile();
  // Leaf first (block 3), then the root above it (block 4).
  std::vector<uint8_t> slot = bytes({54, 0, 1, 0, 0xF2, 1, 0xF2, 1, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0});
  // The name field is 30 bytes wide and padded with zeros, so a short name leaves a tail that must
  // be zero too.
  std::vector<uint8_t> name(30, 0);
  std::memcpy(name.data(), "alpha", 5);
  // The slot is 18 bytes of numbers, 30 of name, the flags byte, the value size and 4 bytes per
  // key segment. With one segment that is 18 + 30 + 2 + 4 = 54, the length in the slot's first two
  // bytes. The 0xF2, 1 pairs are 498, for node and chain page size, and the 4 after the segment
  // count is the root block.
  slot = cat(cat(slot, name), bytes({0x04, 14, 16, 8, 0, 1}));
  // One slot is now in use and the next id has moved on to 2.
  EXPECT_EQ(readBlock(f, 2), cat(bytes({1, 0, 2, 0}), slot));
  std::vector<uint8_t> leaf =
      cat(bytes({1, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), std::vector<uint8_t>(483, 0x50));
  // An inner node has an 11-byte head: level 1, 11 bytes used, a count of 1 and the leftmost
  // child, block 3. The count is of children, so it is 1 although there is no separator key yet.
  // Leaves have a 15-byte head with level 0 and the links to their left and right neighbours.
  std::vector<uint8_t> root = cat(bytes({1, 0, 1, 11, 0, 1, 0, 3, 0, 0, 0}), std::vector<uint8_t>(487, 0x50));
  EXPECT_EQ(readNode(f, 3), leaf);
  EXPECT_EQ(readNode(f, 4), root);
  std::vector<uint8_t> header = readBlock(f, 1);
  // The directory is at block 2 and has grown to 58 bytes, 4 + 54. The 1 at offset 10 is the
  // number of trees. The tree's 9-byte entry starts at offset 12: its id, then a 32-bit key count
  // at +2 and the count-unreliable flag at +8.
  EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + 21),
            bytes({2, 0, 0, 0, 58, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));

  // One key with two values: the values go to a chain page and the slot names it.
  IdxCursor* c = nullptr;
  ASSERT_EQ(file_.NewCursor(&c, n), 0);
  uint8_t key[8] = {'k', 'e', 'y', 0, 0, 0, 0, 1};
  uint8_t v1[14] = {}, v2[14] = {};
  // Byte 13 lies outside the bytes that order values, so 0xAA checks that it is stored unchanged
  // without affecting the position.
  v1[4] = 1, v1[13] = 0xAA;
  v2[9] = 1;  // byte 9 is the most significant byte of the value order
  // The larger value goes in first, so the sorted page checked below can't come from insertion
  // order alone.
  ASSERT_EQ(file_.Insert(n, c, 8, key, 14, v2), 0);
  // In a tree with duplicates an entry is the key, a marker byte and room for one value. Marker 0
  // means the value itself follows. The used size is 15 + 8 + 1 + 14 = 38.
  std::vector<uint8_t> inlineLeaf = cat(bytes({1, 0, 0, 38, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                                        cat(std::vector<uint8_t>(key, key + 8), bytes({0})));
  inlineLeaf = cat(cat(inlineLeaf, std::vector<uint8_t>(v2, v2 + 14)), std::vector<uint8_t>(498 - 38, 0x50));
  EXPECT_EQ(readNode(f, 3), inlineLeaf);
  ASSERT_EQ(file_.Insert(n, c, 8, key, 14, v1), 0);
  // A chain page starts with a 13-byte head: 0xFF where a node has its level, two empty links and
  // the number of values, here 2. The values follow in value order, v1 before v2.
  std::vector<uint8_t> page = bytes({1, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0});
  page = cat(cat(page, std::vector<uint8_t>(v1, v1 + 14)), std::vector<uint8_t>(v2, v2 + 14));
  // The unused end of a chain page is zero, unlike a node's free room, which is 0x50.
  page.resize(498, 0);
  EXPECT_EQ(readBlock(f, 5), page);
  // Marker 1 means a 32-bit block number follows, here page 5. The other 10 bytes of the value
  // room are zero, so the entry keeps its length and the leaf still has 38 bytes used.
  std::vector<uint8_t> chainedLeaf = cat(bytes({1, 0, 0, 38, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                                         cat(std::vector<uint8_t>(key, key + 8), bytes({1, 5, 0, 0, 0})));
  chainedLeaf = cat(cat(chainedLeaf, std::vector<uint8_t>(10, 0)), std::vector<uint8_t>(498 - 38, 0x50));
  EXPECT_EQ(readNode(f, 3), chainedLeaf);
  // The count is of key and value pairs, so one key with two values counts as 2.
  EXPECT_EQ(file_.GetNumKeys(n), 2u);
  // Deleting one of the two values brings the other back inline and frees the page.
  uint8_t vl = 14;
  // Seek in mode 2 removes the pair it finds, so no Delete call follows. The value passed in picks
  // which of the key's values goes.
  ASSERT_EQ(file_.Seek(n, c, 8, key, &vl, v2, 2), 0);
  std::vector<uint8_t> back = cat(bytes({1, 0, 0, 38, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                                  cat(std::vector<uint8_t>(key, key + 8), bytes({0})));
  back = cat(cat(back, std::vector<uint8_t>(v1, v1 + 14)), std::vector<uint8_t>(498 - 38, 0x50));
  EXPECT_EQ(readNode(f, 3), back);
  file_.FreeCursor(&c);
  // FreeCursor takes the address of the pointer and clears it, so a freed cursor can't be used
  // again through c.
  EXPECT_EQ(c, nullptr);
}

// A file created in byte order 2 stores every integer of its header, directory, nodes and chain
// pages most significant byte first.
TEST_F(IdxFileTest, BigEndianFileBytes) {
  // This test calls Create itself because create() fixes the byte order argument to 1.
  path_ = dir_.file("big.idx");
  ASSERT_EQ(file_.Create(path_.c_str(), 512, 10, 10, 512, 2, kWriteExclusive, nullptr, nullptr), 0);
  int16_t n = makeTree("be", idx::kTreeDuplicates, {byteSeg(4)});
  BlkFile* f = file_.blockFile();
  // The same fields as in byte order 1 with each integer turned round: 54 is 0, 54 and 498 is 1,
  // 0xF2. Single bytes and the name don't change.
  std::vector<uint8_t> slot = bytes({0, 54, 0, 1, 1, 0xF2, 1, 0xF2, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0});
  std::vector<uint8_t> name(30, 0);
  std::memcpy(name.data(), "be", 2);
  slot = cat(cat(slot, name), bytes({0x04, 14, 16, 4, 0, 1}));
  EXPECT_EQ(readBlock(f, 2), cat(bytes({0, 1, 0, 2}), slot));
  std::vector<uint8_t> root = readNode(f, 4);
  // The level byte sits between two 16-bit numbers, so a swap over the wrong width would show
  // here: level 1, then 0, 11 for the used bytes and 0, 0, 0, 3 for the child.
  EXPECT_EQ(std::vector<uint8_t>(root.begin(), root.begin() + 11), bytes({0, 1, 1, 0, 11, 0, 1, 0, 0, 0, 3}));
  IdxCursor* c = nullptr;
  ASSERT_EQ(file_.NewCursor(&c, n), 0);
  uint8_t key[4] = {9, 9, 9, 9}, v1[14] = {}, v2[14] = {};
  v1[9] = 1, v2[9] = 2;
  ASSERT_EQ(file_.Insert(n, c, 4, key, 14, v1), 0);
  ASSERT_EQ(file_.Insert(n, c, 4, key, 14, v2), 0);
  std::vector<uint8_t> leaf = readNode(f, 3);
  // The used size is 15 + 4 + 1 + 14 = 34. After the head come the key, marker 1 and the chain
  // page's block number, 5.
  EXPECT_EQ(std::vector<uint8_t>(leaf.begin(), leaf.begin() + 24),
            bytes({0, 1, 0, 0, 34, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 1, 0, 0, 0, 5}));
  std::vector<uint8_t> page = readBlock(f, 5);
  EXPECT_EQ(std::vector<uint8_t>(page.begin(), page.begin() + 13),
            bytes({0, 1, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  // A private file writes its header at the first change only: count 1, count-unreliable set.
  std::vector<uint8_t> header = readBlock(f, 1);
  // Two pairs are in the tree, but the stored count is 1 because the second insert did not write
  // the header again. The last byte, 1, marks that count as unreliable.
  EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + 21),
            bytes({0, 0, 0, 2, 0, 58, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 1}));
  file_.FreeCursor(&c);
}

// A full leaf splits off its last entry into a new right leaf linked behind it; the root gets
// the new leaf's separator; freed entry room is 0x50 again.
TEST_F(IdxFileTest, SplitLeavesAndRootBytes) {
  create();
  // Without the duplicates flag an entry has no marker byte: 8 bytes of key and 4 of value make
  // 12.
  int16_t n = makeTree("split", 0, {byteSeg(8)}, 4);
  BlkFile* f = file_.blockFile();
  IdxCursor* c = nullptr;
  ASSERT_EQ(file_.NewCursor(&c, n), 0);
  // 12-byte entries: 40 fill a 498-byte leaf (15 + 480 bytes), the 41st splits it.
  auto keyOf = [](int i) { return bytes({0, 0, 0, 0, 0, 0, 0, i}); };
  // Keys go in ascending, so each lands at the end of the rightmost leaf. That is why the left
  // leaf stays full with 40 entries when the 41st comes.
  for (int i = 1; i <= 41; ++i) {
    std::vector<uint8_t> k = keyOf(i), v = bytes({i, 0, 0, 0x80});
    ASSERT_EQ(file_.Insert(n, c, 8, k.data(), 4, v.data()), 0);
  }
  // 0xEF, 1 is 495 bytes used, 15 + 40 * 12, which leaves 3 filler bytes. The right link now names
  // the new leaf, block 5.
  std::vector<uint8_t> left = bytes({1, 0, 0, 0xEF, 1, 40, 0, 0, 0, 0, 0, 5, 0, 0, 0});
  for (int i = 1; i <= 40; ++i) left = cat(cat(left, keyOf(i)), bytes({i, 0, 0, 0x80}));
  left = cat(left, std::vector<uint8_t>(3, 0x50));
  // The new leaf holds one entry, 15 + 12 = 27 bytes, and its left link points back to block 3.
  std::vector<uint8_t> right = bytes({1, 0, 0, 27, 0, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0});
  right = cat(cat(right, keyOf(41)), bytes({41, 0, 0, 0x80}));
  right = cat(right, std::vector<uint8_t>(498 - 27, 0x50));
  // The root has two children: block 3 in the head, and block 5 behind its separator, key 41. The
  // used size grows by 8 + 4, from 11 to 23.
  std::vector<uint8_t> root = bytes({1, 0, 1, 23, 0, 2, 0, 3, 0, 0, 0});
  root = cat(cat(root, keyOf(41)), bytes({5, 0, 0, 0}));
  root = cat(root, std::vector<uint8_t>(498 - 23, 0x50));
  EXPECT_EQ(readNode(f, 3), left);
  EXPECT_EQ(readNode(f, 5), right);
  EXPECT_EQ(readNode(f, 4), root);
  file_.FreeCursor(&c);
}

TEST_F(IdxFileTest, NamesIdsAndTreeInfo) {
  create();
  // The name field holds 29 characters and a terminating zero, so this 40-character name is cut.
  std::string longName(40, 'n');
  int16_t a = makeTree(longName.c_str(), 0, {byteSeg(4)});
  int16_t dup = -1;
  IdxKeySeg s = byteSeg(4);
  // This name differs from the first only after character 29, beyond what is stored. It must
  // therefore count as the same name, and the refused call must leave dup alone.
  std::string sameStart = longName.substr(0, 29) + "different";
  EXPECT_EQ(file_.CreateTree(sameStart.c_str(), 498, 498, 0, 4, 1, &s, &dup, 10), idx::kNameExists);
  EXPECT_EQ(dup, -1);
  int16_t b = makeTree("second", 0, {byteSeg(4)});
  EXPECT_NE(a, b);

  char name[64] = {};
  // Goes in as the buffer size and comes back as the length of the stored name, without the
  // terminating zero.
  int nameLen = 30;
  IdxTreeInfo info;
  ASSERT_EQ(file_.GetTreeInfo(a, &nameLen, name, &info, nullptr, nullptr, -1), 0);
  EXPECT_EQ(nameLen, 29);
  EXPECT_EQ(std::string(name), longName.substr(0, 29));
  EXPECT_EQ(info.treeId, 1);
  EXPECT_EQ(info.nodeSize, 498);
  IdxKeySeg segs[4];
  // Room for 0 segments is too little, so the call fails but reports the number needed, 1. The
  // caller can then try again with enough room.
  uint16_t count = 0;
  EXPECT_EQ(file_.GetTreeInfo(b, nullptr, nullptr, &info, &count, segs, 1), idx::kCountTooSmall);
  EXPECT_EQ(count, 1);
  count = 4;
  EXPECT_EQ(file_.GetTreeInfo(b, nullptr, nullptr, &info, &count, segs, 1), 0);
  EXPECT_EQ(info.treeId, 2);
  // The last argument chooses a directory slot when it isn't negative. Slot 1 gave the second tree
  // above; slot 7 does not exist, and the call fails although b itself is open.
  EXPECT_EQ(file_.GetTreeInfo(b, nullptr, nullptr, &info, &count, segs, 7), idx::kNoTree);

  ASSERT_EQ(file_.Close(), 0);
  int16_t trees = 0;
  ASSERT_EQ(file_.Open(path_.c_str(), kWriteExclusive, &trees, nullptr, nullptr), 0);
  EXPECT_EQ(trees, 2);
  int16_t n = -1;
  count = 4;
  // The caller describes the key segments again when it opens a tree, so the entry filled by
  // GetTreeInfo is replaced first.
  segs[0] = byteSeg(4);
  // With -1 as the slot the tree is looked up by name. The full 40-character name finds the cut
  // one.
  ASSERT_EQ(file_.OpenTree(-1, longName.c_str(), &count, segs, &n, 10), 0);
  int16_t again = -1;
  // Opening a tree twice gives no second number: the status says it is open and the existing
  // number is returned.
  EXPECT_EQ(file_.OpenTree(-1, longName.c_str(), &count, segs, &again, 10), idx::kAlreadyOpen);
  EXPECT_EQ(again, n);
  EXPECT_EQ(file_.OpenTree(-1, "missing", &count, segs, &again, 10), idx::kNoTree);
  EXPECT_EQ(file_.OpenTree(5, nullptr, &count, segs, &again, 10), idx::kNoTree);
  // A new tree takes the next id; ids in use are skipped, never reused.
  int16_t c = makeTree("third", 0, {byteSeg(4)});
  ASSERT_EQ(file_.GetTreeInfo(c, nullptr, nullptr, &info, nullptr, nullptr, -1), 0);
  EXPECT_EQ(info.treeId, 3);
}

// Node and chain page sizes are rounded up so that with the 14-byte block header they fill
// whole 512-byte granules.
TEST_F(IdxFileTest, TreeSizesFillWholeGranules) {
  create();
  struct Case {
    uint16_t asked, stored;
  };
  // The stored size is a multiple of 512 less 14. 498 + 14 is exactly 512 and stays; 499 + 14 =
  // 513 needs two granules, so 1024 - 14 = 1010; 1011 + 14 = 1025 needs three, so 1522.
  const Case cases[] = {{100, 498}, {498, 498}, {499, 1010}, {1010, 1010}, {1011, 1522}};
  int i = 0;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.asked);
    IdxKeySeg s = byteSeg(4);
    int16_t n = -1;
    // The counter gives each tree its own name, as a repeated one would be refused with
    // kNameExists.
    ASSERT_EQ(file_.CreateTree(treeName('s', i++).c_str(), t.asked, t.asked, idx::kTreeDuplicates,
                               14, 1, &s, &n, 10),
              0);
    IdxTreeInfo info;
    ASSERT_EQ(file_.GetTreeInfo(n, nullptr, nullptr, &info, nullptr, nullptr, -1), 0);
    EXPECT_EQ(info.nodeSize, t.stored);
    EXPECT_EQ(info.chainSize, t.stored);
  }
}

TEST_F(IdxFileTest, HeaderGrowsPast54Trees) {
  create();
  // The 55th tree is the first that does not fit the initial header: 12 + 9 * 55 = 507 bytes, more
  // than 498.
  for (int i = 0; i < 55; ++i) makeTree(treeName('t', i).c_str(), 0, {byteSeg(4)}, 4);
  EXPECT_EQ(readBlock(file_.blockFile(), 1).size(), 12u + 9u * 55u);
  ASSERT_EQ(file_.Close(), 0);
  int16_t trees = 0;
  ASSERT_EQ(file_.Open(path_.c_str(), kWriteExclusive, &trees, nullptr, nullptr), 0);
  EXPECT_EQ(trees, 55);
  IdxKeySeg s = byteSeg(4);
  uint16_t count = 1;
  int16_t n = -1;
  // Slots count from 0, so 54 is the last of the 55 trees and the one whose entry lies in the
  // grown part of the header.
  EXPECT_EQ(file_.OpenTree(54, nullptr, &count, &s, &n, 10), 0);
}

TEST_F(IdxFileTest, DirectoryFullIsRefused) {
  create();
  makeTree("only", 0, {byteSeg(4)});
  // A directory that claims 65535 slots: the next tree must not wrap the count.
  std::vector<uint8_t> dir = readBlock(file_.blockFile(), file_.directoryBlock());
  // The slot count is the directory's first 16-bit number. The block is written past IdxFile, so
  // the refusal below also shows that CreateTree reads the directory afresh.
  dir[0] = 0xFF, dir[1] = 0xFF;
  ASSERT_GE(blkput(file_.blockFile(), file_.directoryBlock(), dir.data(), static_cast<uint32_t>(dir.size())),
            0);
  IdxKeySeg s = byteSeg(4);
  int16_t n = -1;
  EXPECT_EQ(file_.CreateTree("more", 498, 498, 0, 4, 1, &s, &n, 10), idx::kDirectoryFull);
  // A directory whose size would pass 65535 bytes with one more slot.
  uint16_t segs = (65494 - 50) / 4;
  // One slot with 16361 segments: 50 + 4 * 16361 = 65494 bytes, and 65498 with the directory's
  // 4-byte head. A further slot with one segment needs 54 bytes, which gives 65552 and no longer
  // fits in 16 bits.
  std::vector<uint8_t> big = bytes({1, 0, 2, 0});
  big.resize(4 + 50 + 4 * segs, 0);
  // The slot's length, 65494 or 0xFFD6, low byte first as the file was created in byte order 1.
  big[4] = uint8_t((50 + 4 * segs) & 0xFF), big[5] = uint8_t((50 + 4 * segs) >> 8);
  // Fills in the tree id, 1, and the segment count at offset 8 of the slot, so the slot agrees
  // with its own length.
  big[6] = 1, big[12] = uint8_t(segs & 0xFF), big[13] = uint8_t(segs >> 8);
  ASSERT_GE(blkput(file_.blockFile(), file_.directoryBlock(), big.data(), static_cast<uint32_t>(big.size())),
            0);
  EXPECT_EQ(file_.CreateTree("more", 498, 498, 0, 4, 1, &s, &n, 10), idx::kDirectoryFull);
}

TEST_F(IdxFileTest, StatusesOfBadArguments) {
  IdxFile closed;
  int status = 0;
  EXPECT_EQ(closed.GetTree(0, &status), nullptr);
  EXPECT_EQ(status, idx::kNotOpen);
  EXPECT_EQ(closed.GetNumKeys(0), 0u);
  // Closing a file that was never opened is not an error.
  EXPECT_EQ(closed.Close(), 0);
  create();
  // Create on an object that already has a file open is refused with the same status as using a
  // closed one. A second object gets as far as the path and finds the file there.
  EXPECT_EQ(file_.Create(path_.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, nullptr),
            idx::kNotOpen);
  IdxFile other;
  EXPECT_EQ(other.Create(path_.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, nullptr),
            idx::kFileExists);
  EXPECT_EQ(other.Open(dir_.file("none.idx").c_str(), kWriteExclusive, nullptr, nullptr, nullptr),
            idx::kFileNotFound);
  int16_t n = makeTree("t", 0, {byteSeg(4)}, 4);
  IdxCursor* c = nullptr;
  ASSERT_EQ(file_.NewCursor(&c, n), 0);
  uint8_t key[8] = {1, 2, 3, 4, 5}, value[8] = {};
  EXPECT_EQ(file_.Insert(n, c, 5, key, 4, value), idx::kKeyTooLong);
  EXPECT_EQ(file_.Insert(n, c, 4, key, 5, value), idx::kValueTooLong);
  EXPECT_EQ(file_.Insert(7, c, 4, key, 4, value), idx::kNoTree);
  ASSERT_EQ(file_.Insert(n, c, 4, key, 4, value), 0);
  // A tree without duplicates refuses a key it holds, even with the same value, and the count
  // stays at 1.
  EXPECT_EQ(file_.Insert(n, c, 4, key, 4, value), idx::kKeyExists);
  EXPECT_EQ(file_.GetNumKeys(n), 1u);
  // The length goes in as the buffer size, 2, and comes back as the size needed, 4, along with the
  // error.
  uint8_t small = 2, out[8];
  EXPECT_EQ(file_.First(n, c, &small, out, nullptr, nullptr), idx::kBufferSmall);
  EXPECT_EQ(small, 4);
  // With the high bit set the number names no tree, so the count is 0 rather than the 1 that tree
  // n holds.
  EXPECT_EQ(file_.GetNumKeys(n | 0x8000), 0u);
  file_.FreeCursor(&c);
}

// A directory block that can no longer be read: the block layer's code is translated.
TEST_F(IdxFileTest, UnreadableDirectoryGivesIndexStatuses) {
  create();
  int16_t n = makeTree("t", 0, {byteSeg(4)}, 4);
  // Only the directory block goes; the file and tree n stay open. The calls below therefore fail
  // at reading the directory and not because of their arguments.
  ASSERT_GE(blkdelete(file_.blockFile(), file_.directoryBlock()), 0);
  IdxKeySeg s = byteSeg(4);
  int16_t number = -1;
  uint16_t count = 1;
  IdxTreeInfo info;
  EXPECT_EQ(file_.CreateTree("u", 498, 498, 0, 4, 1, &s, &number, 10), idx::kBadMode);
  EXPECT_EQ(file_.OpenTree(-1, "t", &count, &s, &number, 10), idx::kBadMode);
  EXPECT_EQ(file_.GetTreeInfo(n, nullptr, nullptr, &info, &count, &s, 0), idx::kNoTree);
}

// Every operation of a closed file answers -1707.
TEST_F(IdxFileTest, ClosedFileRefusesCursors) {
  IdxFile closed;
  // A pointer that is not null and must not be followed. It is there to show that NewCursor clears
  // the caller's pointer even when it fails.
  IdxCursor* c = reinterpret_cast<IdxCursor*>(1);
  EXPECT_EQ(closed.NewCursor(&c, -1), idx::kNotOpen);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(closed.NewCursor(&c, 0), idx::kNotOpen);
}

// A cursor made for a narrow tree is used on a tree with longer keys.
TEST_F(IdxFileTest, CursorMovedToWiderTree) {
  create();
  int16_t narrow = makeTree("narrow", 0, {byteSeg(4)}, 4);
  int16_t wide = makeTree("wide", 0, {byteSeg(40)}, 4);
  // The cursor starts with a 4-byte tree and must then hold a 40-byte key, so its room for keys
  // has to follow the tree it is used on.
  IdxCursor* c = nullptr;
  ASSERT_EQ(file_.NewCursor(&c, narrow), 0);
  std::vector<uint8_t> key(40);
  for (int i = 0; i < 40; ++i) key[i] = uint8_t(100 + i);
  uint8_t value[4] = {1, 2, 3, 4};
  ASSERT_EQ(file_.Insert(wide, c, 40, key.data(), 4, value), 0);
  // The length goes in as 0 and still comes back as 40, so it is not taken as the buffer size
  // here. 255 bytes is enough for the longest key a one-byte length can state.
  uint8_t out[255] = {}, len = 0;
  ASSERT_EQ(file_.GetCursorKey(c, &len, out), 0);
  EXPECT_EQ(len, 40);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 40), key);
  uint8_t valueOut[4];
  ASSERT_EQ(file_.Seek(wide, c, 40, key.data(), nullptr, valueOut, 0), 0);
  EXPECT_EQ(std::memcmp(valueOut, value, 4), 0);
  file_.FreeCursor(&c);
}

// A 10-byte key whose order looks at its first 6 bytes only, as an object id's ignores its block.
constexpr auto cmpIdentity = kolutest::cmpLeadingBytes<6>;

// The identity is stored high byte first in bytes 2 to 5, so byte order is numeric order. The
// block goes low byte first in bytes 6 to 9, which cmpIdentity ignores. identityKey(1, 7) is 0 0 0
// 0 0 1 7 0 0 0.
std::vector<uint8_t> identityKey(uint32_t identity, uint32_t block) {
  std::vector<uint8_t> k(10, 0);
  for (int i = 0; i < 4; ++i) k[2 + i] = uint8_t(identity >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) k[6 + i] = uint8_t(block >> (8 * i));
  return k;
}

// Rekey finds the pair whose key compares equal and replaces the stored key bytes, leaving the
// value and the position as they are. This works only because the changed bytes take no part in
// the order.
TEST_F(IdxFileTest, RekeyRewritesTheBytesTheOrderIgnoresInPlace) {
  create();
  IdxKeySeg seg = byteSeg(10);
  seg.cmp = cmpIdentity;
  int16_t n = makeTree("ids", 0, {seg}, 6);
  IdxCursor* c = nullptr;
  ASSERT_EQ(file_.NewCursor(&c, n), 0);
  constexpr uint32_t kKeys = 400;  // several leaves
  for (uint32_t i = 0; i < kKeys; ++i) {
    // Identities are even numbers, so an odd one is sure to be absent further down.
    std::vector<uint8_t> key = identityKey(i * 2, 0), value = {uint8_t(i), 0, 0, 0, 0, 1};
    ASSERT_EQ(file_.Insert(n, c, 10, key.data(), 6, value.data()), 0);
  }
  std::vector<uint32_t> order(kKeys);
  for (uint32_t i = 0; i < kKeys; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  for (uint32_t i : order) {
    std::vector<uint8_t> key = identityKey(i * 2, 1000 + i);
    ASSERT_EQ(file_.Rekey(n, c, 10, key.data()), 0) << i;
    uint8_t kl = 10, at[10];
    // The cursor's own copy of the key must also have the new bytes, not those it had before the
    // call.
    ASSERT_EQ(file_.GetCursorKey(c, &kl, at), 0);
    EXPECT_EQ(std::vector<uint8_t>(at, at + 10), key);
  }
  // No pair of an equal key, or a key shorter than the tree's: nothing is written or entered.
  std::vector<uint8_t> absent = identityKey(1, 7);
  EXPECT_EQ(file_.Rekey(n, c, 10, absent.data()), idx::kNotFound);
  // kKeyTooLong is also the answer to a key shorter than the tree's: Rekey wants the full 10
  // bytes, even though the order looks at 6.
  EXPECT_EQ(file_.Rekey(n, c, 6, absent.data()), idx::kKeyTooLong);
  file_.FreeCursor(&c);
  ASSERT_EQ(file_.Close(), 0);

  int16_t trees = 0;
  ASSERT_EQ(file_.Open(path_.c_str(), kWriteExclusive, &trees, nullptr, nullptr), 0);
  uint16_t count = 1;
  int16_t opened = -1;
  ASSERT_GE(file_.OpenTree(-1, "ids", &count, &seg, &opened, 10), 0);
  EXPECT_EQ(file_.GetNumKeys(opened), kKeys);
  ASSERT_EQ(file_.NewCursor(&c, opened), 0);
  uint8_t kl = 10, vl = 6, key[10], value[6];
  uint32_t seen = 0;
  // The walk after reopening checks both halves: keys carry the new block numbers, and values
  // still belong to the identities they were inserted with.
  for (int rc = file_.First(opened, c, &kl, key, &vl, value); rc == 0; ++seen) {
    EXPECT_EQ(std::vector<uint8_t>(key, key + 10), identityKey(seen * 2, 1000 + seen));
    EXPECT_EQ(value[0], uint8_t(seen));
    // Move takes the step by pointer, so it is set again for each call.
    int16_t step = 1;
    rc = file_.Move(c, 0, &step, &kl, key, &vl, value);
  }
  EXPECT_EQ(seen, kKeys);
  file_.FreeCursor(&c);
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deleting the following pairs of a leaf together leaves the file byte for byte as deleting
// them one at a time through the cursor does, whatever pairs go: runs longer than a leaf can
// give up before it rebalances, scattered pairs, every pair, pairs the leaf does not hold next.
TEST(IdxNeighbourDeleteTest, LeavesTheFileAsDeletesOneByOne) {
  struct Case {
    const char* name;
    bool identity;   // keys compared on their leading bytes only, as object ids
    int keep;        // out of 8: stretches of 40 pairs (or single pairs) that stay
    bool scattered;  // single pairs chosen at random instead of stretches
  };
  // The block part follows from the identity, so the bytes the object id order ignores still
  // differ from key to key.
  auto keyOf = [](uint32_t k) { return identityKey(k, k + 7); };
  const Case cases[] = {
      {"every pair", false, 0, false},
      {"every pair, object ids", true, 0, false},
      {"stretches", false, 4, false},
      {"stretches, object ids", true, 4, false},
      {"scattered", false, 4, true},
      {"mostly kept", true, 7, true},
  };
  constexpr uint32_t kKeys = 900;  // a few dozen leaves
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kolutest::TempDir dir;
    IdxKeySeg seg = byteSeg(10);
    if (c.identity) seg.cmp = cmpIdentity;
    std::mt19937 random(23);
    std::vector<uint32_t> inserted(kKeys);
    for (uint32_t i = 0; i < kKeys; ++i) inserted[i] = i * 3;
    std::shuffle(inserted.begin(), inserted.end(), random);
    std::vector<uint32_t> gone;
    for (uint32_t i = 0; i < kKeys; ++i) {
      // With keep 4, of each 320 keys the first 160 stay and the next 160 go. In the scattered
      // cases each key is drawn alone: keep 7 removes about one in eight.
      bool goes = c.scattered ? int(random() % 8) >= c.keep : int((i / 40) % 8) >= c.keep;
      if (goes) gone.push_back(i * 3);
    }
    std::set<uint32_t> model(inserted.begin(), inserted.end());
    for (uint32_t k : gone) model.erase(k);

    std::string paths[2] = {dir.file("together.idx"), dir.file("apart.idx")};
    for (int way = 0; way < 2; ++way) {
      IdxFile file;
      ASSERT_EQ(file.Create(paths[way].c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, nullptr), 0);
      int16_t n = -1;
      ASSERT_EQ(file.CreateTree("t", 498, 498, 0, 6, 1, &seg, &n, 10), 0);
      IdxCursor* cur = nullptr;
      ASSERT_EQ(file.NewCursor(&cur, n), 0);
      for (uint32_t k : inserted) {
        std::vector<uint8_t> key = keyOf(k), value = {uint8_t(k), uint8_t(k >> 8), 0, 0, 0, 1};
        ASSERT_EQ(file.Insert(n, cur, 10, key.data(), 6, value.data()), 0);
      }
      size_t at = 0;
      uint32_t together = 0;
      while (at < gone.size()) {
        std::vector<uint8_t> key = keyOf(gone[at]);
        // The first pair of a run goes through Seek and Delete both ways. It also puts the cursor
        // in the leaf from which DeleteNeighbours continues.
        ASSERT_EQ(file.Seek(n, cur, 10, key.data(), nullptr, nullptr, 0), 0) << gone[at];
        ASSERT_EQ(file.Delete(cur, 0), 0) << gone[at];
        ++at;
        if (way == 1) continue;
        // Asked about the pair that follows in the leaf. Answering true also moves on to the next
        // key to delete, so a pair accepted here must really be removed; the check of removed
        // against at - before holds the two together. It compares all 10 bytes, whatever order the
        // tree uses.
        auto wanted = [&](const uint8_t* leafKey) {
          if (at == gone.size() || std::memcmp(keyOf(gone[at]).data(), leafKey, 10) != 0) return false;
          ++at;
          return true;
        };
        int removed = 0;
        size_t before = at;
        ASSERT_EQ(file.DeleteNeighbours(cur, wanted, &removed), 0);
        EXPECT_EQ(size_t(removed), at - before);
        together += uint32_t(removed);
      }
      // Scattered keys seldom lie next to each other, so only the other cases demand that more
      // than half go in groups. Without this check a DeleteNeighbours that removed nothing would
      // pass.
      if (way == 0 && !c.scattered) {
        EXPECT_GT(together, gone.size() / 2) << "runs go together";
      }
      EXPECT_EQ(file.GetNumKeys(n), model.size());
      uint8_t kl = 10, vl = 6, key[10], value[6];
      std::vector<uint32_t> seen;
      for (int rc = file.First(n, cur, &kl, key, &vl, value); rc == 0;) {
        // Puts the identity together again from bytes 2 to 5, high byte first, as identityKey
        // stored it.
        seen.push_back(uint32_t(key[2]) << 24 | uint32_t(key[3]) << 16 | uint32_t(key[4]) << 8 | key[5]);
        int16_t step = 1;
        rc = file.Move(cur, 0, &step, &kl, key, &vl, value);
      }
      EXPECT_EQ(seen, std::vector<uint32_t>(model.begin(), model.end()));
      file.FreeCursor(&cur);
      // Closing comes before the comparison, so both files have their final header on disk.
      ASSERT_EQ(file.Close(), 0);
    }
    // A plain truth check, so a difference prints the message and not the contents of two files.
    EXPECT_TRUE(fileBytes(paths[0]) == fileBytes(paths[1])) << "the same file bytes";
  }
}

// Pairs shown one after another from sorted lists of keys and their values; the lists' position
// moves on Take.
class ListFeed final : public IdxPairFeed {
 public:
  ListFeed(const std::vector<std::vector<uint8_t>>& keys, size_t& at, const std::vector<std::vector<uint8_t>>& values)
      : keys_(keys), at_(at), values_(values) {}
  // Shows the next pair without using it up: until Take is called, the same pair is shown again.
  // The pointers lead into the lists, nothing is copied. False means the lists are at their end.
  bool Peek(uint8_t* keyLength, const uint8_t** key, uint8_t* valueLength, const uint8_t** value) override {
    if (at_ == keys_.size()) return false;
    *keyLength = uint8_t(keys_[at_].size()), *key = keys_[at_].data();
    *valueLength = uint8_t(values_[at_].size()), *value = values_[at_].data();
    return true;
  }
  void Take() override { ++at_; }

 private:
  const std::vector<std::vector<uint8_t>>& keys_;
  size_t& at_;
  const std::vector<std::vector<uint8_t>>& values_;
};

// Inserting the following pairs of a sorted run into the cursor's leaf together leaves the file
// byte for byte as inserting them one at a time through the cursor does: appends past the last
// key (leaves filled and split at the right edge), runs into a filled tree that cross leaf
// bounds, keys between the tree's keys, a key already held (the general insert refuses it), values
// shorter than the tree's among whole ones (padded with zeros, never with an earlier value's
// bytes), a shared file (its header rewritten each change).
TEST(IdxNeighbourInsertTest, LeavesTheFileAsInsertsOneByOne) {
  struct Case {
    const char* name;
    bool identity;    // keys compared on their leading bytes only, as object ids
    uint32_t before;  // keys 0, 4, 8... in the tree first (in random order)
    uint32_t offset;  // new keys are before * 4 + offset + 4i, or between the old ones when 1..3
    bool held;        // one of the new keys is already in the tree
    uint8_t valueLength = 6;  // of every other new value (the tree's are 6)
    bool shared = false;      // the file opened for sharing, its header written with each change
  };
  auto keyOf = [](uint32_t k) { return identityKey(k, k + 7); };
  const Case cases[] = {
      {"appends to an empty tree", false, 0, 0, false},
      {"appends, object ids", true, 0, 0, false},
      {"appends after old keys", true, 300, 0, false},
      {"between old keys", false, 600, 2, false},
      {"between old keys, object ids", true, 600, 1, false},
      {"a key already held", false, 600, 3, true},
      {"shorter values between old keys", false, 600, 2, false, 3},
      {"appends, shorter values", true, 0, 0, false, 1},
      {"between old keys, shared file", true, 600, 1, false, 6, true},
      {"appends, shared file", false, 300, 0, false, 6, true},
  };
  constexpr uint32_t kNew = 900;  // a few dozen leaves
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kolutest::TempDir dir;
    IdxKeySeg seg = byteSeg(10);
    if (c.identity) seg.cmp = cmpIdentity;
    std::mt19937 random(29);
    std::vector<uint32_t> old(c.before);
    for (uint32_t i = 0; i < c.before; ++i) old[i] = i * 4;
    std::shuffle(old.begin(), old.end(), random);
    std::vector<uint32_t> fresh;
    for (uint32_t i = 0; i < kNew; ++i) {
      // With offset 0 the new keys start after the last old one: 300 old keys end at 1196 and the
      // new ones begin at 1200. With offset 2 and 600 old keys, 2, 6, 10... fall between 0, 4,
      // 8..., and those beyond 2396 are appended.
      uint32_t k = c.offset == 0 ? c.before * 4 + i * 4 : i * 4 + c.offset;
      // Some keys left out, so that runs have gaps.
      if (random() % 5 != 0) fresh.push_back(k);
    }
    // Taking the offset from a middle key gives the old key just below it, for example 1803 - 3 =
    // 1800. It is put directly before that key, so the list stays sorted.
    if (c.held) fresh.insert(fresh.begin() + fresh.size() / 2, fresh[fresh.size() / 2] - c.offset);
    std::vector<std::vector<uint8_t>> freshKeys;
    for (uint32_t k : fresh) freshKeys.push_back(keyOf(k));
    std::set<uint32_t> model(old.begin(), old.end());
    // A set ignores the key that is already held, so its size is the pair count to expect with or
    // without a refusal.
    model.insert(fresh.begin(), fresh.end());
    const std::vector<uint8_t> value = {1, 2, 3, 4, 5, 6};
    // Values as given and as the tree holds them (zero-padded), by key.
    std::vector<std::vector<uint8_t>> freshValues;
    std::map<uint32_t, std::vector<uint8_t>> held;
    for (uint32_t k : old) held[k] = value;
    for (size_t i = 0; i < fresh.size(); ++i) {
      // Full and short values alternate, so a short one follows a whole one. Bytes left over from
      // the earlier value would then show up in its padding.
      std::vector<uint8_t> v(value.begin(), value.begin() + (i % 2 ? value.size() : c.valueLength));
      v[0] = uint8_t(fresh[i]);
      freshValues.push_back(v);
      v.resize(value.size());
      // Does not replace an entry that is there: a refused insert must leave the old value of the
      // held key in place.
      held.try_emplace(fresh[i], v);
    }
    const uint16_t mode = c.shared ? uint16_t(blk::kModeRead | blk::kModeWrite | blk::kShareReadWrite) : kWriteExclusive;

    std::string paths[2] = {dir.file("together.idx"), dir.file("apart.idx")};
    for (int way = 0; way < 2; ++way) {
      IdxFile file;
      ASSERT_EQ(file.Create(paths[way].c_str(), 512, 10, 10, 512, 1, mode, nullptr, nullptr), 0);
      ASSERT_EQ(file.shared(), c.shared);
      int16_t n = -1;
      ASSERT_EQ(file.CreateTree("t", 498, 498, 0, 6, 1, &seg, &n, 10), 0);
      IdxCursor* cur = nullptr;
      ASSERT_EQ(file.NewCursor(&cur, n), 0);
      for (uint32_t k : old) {
        std::vector<uint8_t> key = keyOf(k);
        ASSERT_EQ(file.Insert(n, cur, 10, key.data(), 6, value.data()), 0);
      }
      size_t at = 0;
      uint32_t together = 0, refused = 0;
      while (at < freshKeys.size()) {
        int rc = file.Insert(n, cur, 10, freshKeys[at].data(), uint8_t(freshValues[at].size()),
                             freshValues[at].data());
        // Moves on before the status is looked at, so a refused key is also passed over and the
        // loop ends.
        ++at;
        if (rc == idx::kKeyExists) {
          ++refused;
          continue;
        }
        ASSERT_EQ(rc, 0) << fresh[at - 1];
        if (way == 1) continue;
        // The feed shares at with this loop. What InsertNeighbours does not take stays next in the
        // list and comes through the general Insert on the following turn.
        ListFeed feed(freshKeys, at, freshValues);
        int added = 0;
        size_t before = at;
        ASSERT_EQ(file.InsertNeighbours(cur, feed, &added), 0);
        EXPECT_EQ(size_t(added), at - before);
        together += uint32_t(added);
        // The cursor stands on the last pair it inserted.
        uint8_t kl = 10, key[10];
        ASSERT_EQ(file.GetCursorKey(cur, &kl, key), 0);
        EXPECT_EQ(std::vector<uint8_t>(key, key + 10), freshKeys[at - 1]);
      }
      // The grouped way must refuse the held key once as well, so InsertNeighbours may not take it
      // from the feed as if it had been inserted.
      EXPECT_EQ(refused, c.held ? 1u : 0u);
      if (way == 0) {
        EXPECT_GT(together, fresh.size() / 2) << "runs go together";
      }
      EXPECT_EQ(file.GetNumKeys(n), model.size());
      uint8_t kl = 10, vl = 6, key[10], got[6];
      std::vector<uint32_t> seen;
      for (int rc = file.First(n, cur, &kl, key, &vl, got); rc == 0;) {
        seen.push_back(uint32_t(key[2]) << 24 | uint32_t(key[3]) << 16 | uint32_t(key[4]) << 8 | key[5]);
        // A key that was never expected gets an empty vector from the map, which differs from the
        // six bytes read and fails here too.
        EXPECT_EQ(std::vector<uint8_t>(got, got + 6), held[seen.back()]);
        int16_t step = 1;
        rc = file.Move(cur, 0, &step, &kl, key, &vl, got);
      }
      EXPECT_EQ(seen, std::vector<uint32_t>(model.begin(), model.end()));
      file.FreeCursor(&cur);
      ASSERT_EQ(file.Close(), 0);
    }
    EXPECT_TRUE(fileBytes(paths[0]) == fileBytes(paths[1])) << "the same file bytes";
  }
}

TEST_F(IdxFileTest, UnclosedPrivateFileIsRecountedOnOpen) {
  create();
  int16_t n = makeTree("t", 0, {byteSeg(4)}, 4);
  IdxCursor* c = nullptr;
  ASSERT_EQ(file_.NewCursor(&c, n), 0);
  for (uint32_t i = 0; i < 300; ++i) {
    // The number goes in high byte first, so 300 keys use both leading bytes: 299 is 1, 43.
    uint8_t key[4] = {uint8_t(i >> 8), uint8_t(i), 0, 0}, value[4] = {};
    ASSERT_EQ(file_.Insert(n, c, 4, key, 4, value), 0);
  }
  file_.FreeCursor(&c);
  // Flush brings the pages to disk but does not settle the count as Close does.
  ASSERT_EQ(file_.Flush(), 0);
  // A copy of the file as a process that ended without Close leaves it: the flag is set.
  std::string copy = dir_.file("copy.idx");
  {
    std::ifstream in(path_, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  IdxFile reopened;
  int16_t trees = 0;
  ASSERT_EQ(reopened.Open(copy.c_str(), kWriteExclusive, &trees, nullptr, nullptr), 0);
  std::vector<uint8_t> header = readBlock(reopened.blockFile(), reopened.headerBlock());
  // Opening alone leaves the flag set. The count of 300 asserted below comes once the tree has
  // been opened.
  EXPECT_EQ(header[12 + 8], 1);
  IdxKeySeg s = byteSeg(4);
  uint16_t count = 1;
  int16_t m = -1;
  ASSERT_EQ(reopened.OpenTree(0, nullptr, &count, &s, &m, 10), 0);
  EXPECT_EQ(reopened.GetNumKeys(m), 300u);
  ASSERT_EQ(reopened.Close(), 0);
  ASSERT_EQ(file_.Close(), 0);
  IdxFile closedOnce;
  // The counterpart: after a proper Close the flag is 0 and the stored count, at +2 in the tree's
  // entry, is exact.
  ASSERT_EQ(closedOnce.Open(path_.c_str(), kWriteExclusive, &trees, nullptr, nullptr), 0);
  header = readBlock(closedOnce.blockFile(), closedOnce.headerBlock());
  EXPECT_EQ(header[12 + 8], 0);
  EXPECT_EQ(blk::load32(header.data() + 12 + 2, 1), 300u);
}

// --- model across reopen, commit and abort ------------------------------------------------------

struct PairOrder {
  bool descendingTail;
  bool operator()(const std::pair<std::string, std::string>& x,
                  const std::pair<std::string, std::string>& y) const {
    int r = keys(x.first, y.first);
    if (r) return r < 0;
    for (int i = 9; i >= 4; --i)
      if (x.second[i] != y.second[i]) return uint8_t(x.second[i]) < uint8_t(y.second[i]);
    return false;
  }
  // In the compound tree the first 4 bytes ascend and the other 8 descend, which swapping the
  // operands achieves. std::string compares characters as unsigned bytes, so values above 127 need
  // no care here.
  int keys(const std::string& a, const std::string& b) const {
    if (!descendingTail) return a.compare(b);
    int r = a.substr(0, 4).compare(b.substr(0, 4));
    return r ? r : b.substr(4).compare(a.substr(4));
  }
};
using PairModel = std::set<std::pair<std::string, std::string>, PairOrder>;

// keys and values limit how many different ids are drawn. Few keys with many values make long
// chains; values is read only for trees with duplicates. number is set again after each reopening.
struct TreeUnderTest {
  const char* name;
  uint8_t flags;
  std::vector<IdxKeySeg> segs;
  uint8_t width;
  int keys;
  int values;
  int16_t number = -1;
};

// Applies random operations to the file and to a set per tree, comparing each status. The copy in
// committed holds the state an abort must bring back; counts are checked after each round and full
// contents at intervals. tx is declared before file, so it outlives it.
void runFileModel(const std::string& path, int rounds, int opsPerRound, uint32_t seed) {
  KoLocalTransactionMgr tx;
  IdxFile file;
  ASSERT_EQ(file.Create(path.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, &tx), 0);
  file.AddParticipant(nullptr);
  IdxKeySeg head = kolutest::compoundHead(12, 3);
  std::vector<TreeUnderTest> trees = {
      {"unique", 0, {byteSeg(8)}, 8, 4000, 1},
      {"dups", idx::kTreeDuplicates, {head, byteSeg(4), byteSeg(8, idx::kSegDescending)}, 12, 60, 150},
  };
  std::vector<PairModel> model, committed;
  for (auto& t : trees) {
    ASSERT_EQ(
        file.CreateTree(t.name, 498, 498, t.flags, 14, uint16_t(t.segs.size()), t.segs.data(), &t.number, 10),
        0);
    model.emplace_back(PairOrder{t.segs.size() > 1});
  }
  committed = model;
  std::mt19937 rng(seed);
  // Distinct ids give distinct keys: the odd multiplier loses nothing modulo 2^32, and the low
  // byte overwritten in k[0] appears again in k[4]. Id 1 with width 8 gives 01 CA EB 85 77 CA EB
  // 85.
  auto keyOf = [&](const TreeUnderTest& t, int id) {
    std::string k(t.width, '\0');
    uint32_t x = uint32_t(id) * 2246822519u;
    for (int i = 0; i < t.width; ++i) k[i] = char(x >> ((i % 4) * 8));
    k[0] = char(id % 7);
    return k;
  };
  // The id goes into bytes 9 down to 6 with its low byte in byte 9, the one compared first. Id 256
  // therefore sorts before id 1. Bytes 0 and 13 take no part in the order but must come back
  // unchanged.
  auto valueOf = [&](uint32_t id) {
    std::string v(14, '\0');
    for (int i = 0; i < 4; ++i) v[9 - i] = char(id >> (8 * i));
    v[0] = char(id * 31), v[13] = char(id * 7);
    return v;
  };
  IdxCursor* c = nullptr;
  // -1 makes a cursor for no tree in particular; the operations below use it on both trees in
  // turn.
  ASSERT_EQ(file.NewCursor(&c, -1), 0);
  auto verify = [&](bool full) {
    for (size_t t = 0; t < trees.size(); ++t) {
      ASSERT_EQ(file.GetNumKeys(trees[t].number), model[t].size()) << trees[t].name;
      if (!full) continue;
      uint8_t kl = 255, vl = 20, key[255], value[20];
      int rc = file.First(trees[t].number, c, &kl, key, &vl, value);
      for (auto& pr : model[t]) {
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(key), trees[t].width), pr.first);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(value), 14), pr.second);
        int16_t n = 1;
        // The calls write the lengths back, so the buffer sizes are set again before the next one.
        kl = 255, vl = 20;
        rc = file.Move(c, 0, &n, &kl, key, &vl, value);
      }
      // For an empty model the loop does not run, so First itself must answer kAfterLast on an
      // empty tree.
      ASSERT_EQ(rc, idx::kAfterLast);
    }
  };
  for (int round = 0; round < rounds; ++round) {
    bool inTx = rng() % 4 != 0;
    if (inTx) {
      ASSERT_GE(tx.Begin(0), 0);
    }
    for (int op = 0; op < opsPerRound; ++op) {
      size_t t = rng() % trees.size();
      const TreeUnderTest& tt = trees[t];
      std::string k = keyOf(tt, int(rng() % tt.keys));
      std::string v = valueOf(tt.flags ? 1 + rng() % tt.values : rng());
      PairModel& m = model[t];
      // A value of zeros sorts lowest, so this finds the first pair whose key is not below k.
      // Whether that key equals k then tells if the key is there.
      auto lower = m.lower_bound({k, std::string(14, '\0')});
      bool keyThere = lower != m.end() && m.key_comp().keys(lower->first, k) == 0;
      if (rng() % 3) {
        int rc = file.Insert(tt.number, c, tt.width, reinterpret_cast<const uint8_t*>(k.data()), 14,
                             reinterpret_cast<const uint8_t*>(v.data()));
        // With duplicates only the same key and value clash; without them the key alone does,
        // whatever the value.
        bool present = tt.flags ? m.count({k, v}) > 0 : keyThere;
        ASSERT_EQ(rc, present ? (tt.flags ? idx::kValueExists : idx::kKeyExists) : 0);
        if (!present) m.insert({k, v});
      } else {
        // A random pair is rarely in the tree, so half the time an existing value is chosen to
        // make the deletion succeed.
        if (keyThere && rng() % 2) v = lower->second;
        uint8_t vl = 14;
        int mode = tt.flags ? 2 : (rng() % 2 ? 2 : 0);
        int rc = file.Seek(tt.number, c, tt.width, reinterpret_cast<const uint8_t*>(k.data()), &vl,
                           reinterpret_cast<uint8_t*>(v.data()), mode);
        if (tt.flags) {
          auto it = m.find({k, v});
          ASSERT_EQ(rc, it != m.end() ? 0 : idx::kNotFound);
          if (it != m.end()) m.erase(it);
        } else if (keyThere) {
          ASSERT_EQ(rc, 0);
          // Mode 0 only looked; deleting under the cursor removes the pair now.
          if (mode == 0) {
            ASSERT_EQ(file.Delete(c, 0), 0);
          }
          // In mode 2 Seek has already removed the pair, in mode 0 Delete has, so the model drops
          // it in either case.
          m.erase(lower);
        } else {
          ASSERT_EQ(rc, idx::kNotFound);
        }
      }
    }
    if (inTx) {
      if (rng() % 3 == 0) {
        uint16_t before = file.GetTree(trees[0].number, nullptr)->desc().generation;
        tx.Abort(0);
        model = committed;
        // An abort takes the pairs back but must move the generation forward, not restore an
        // earlier one.
        ASSERT_GT(file.GetTree(trees[0].number, nullptr)->desc().generation, before);
      } else {
        ASSERT_EQ(tx.Commit(0), 0);
        committed = model;
      }
    } else {
      // Outside a transaction changes stand at once, so a later abort must not go back behind
      // them.
      committed = model;
    }
    verify(round % 5 == 0);
    if (round % 7 == 6) {
      // The file is closed between transactions, and the cursor is given up first because it
      // belongs to this opening.
      file.FreeCursor(&c);
      ASSERT_EQ(file.Close(), 0);
      int16_t count = 0;
      ASSERT_EQ(file.Open(path.c_str(), kWriteExclusive, &count, nullptr, &tx), 0);
      file.AddParticipant(nullptr);
      ASSERT_EQ(count, 2);
      for (auto& t : trees) {
        // OpenTree gets a copy of the segments through a writable pointer, so the description in
        // trees stays as it was for the next reopening.
        std::vector<IdxKeySeg> segs = t.segs;
        uint16_t n = uint16_t(segs.size());
        ASSERT_EQ(file.OpenTree(-1, t.name, &n, segs.data(), &t.number, 10), 0);
      }
      ASSERT_EQ(file.NewCursor(&c, -1), 0);
      verify(true);
    }
  }
  verify(true);
  file.FreeCursor(&c);
  ASSERT_EQ(file.Close(), 0);
}

TEST_F(IdxFileTest, ModelAcrossReopenCommitAndAbort) { runFileModel(dir_.file("model.idx"), 40, 250, 99); }

// The long run: about 10^5 operations.
TEST_F(IdxFileTest, LargeModelRun) { runFileModel(dir_.file("large.idx"), 120, 800, 7); }

}  // namespace

namespace {

// Two openers of a shared file: each one's header write keeps the counts the other wrote.
TEST(IdxSharedFileTest, HeaderWriteKeepsOtherOpenersCounts) {
  kolutest::TempDir dir;
  std::string path = dir.file("shared.idx");
  constexpr uint16_t kShared = blk::kModeRead | blk::kModeWrite | blk::kShareReadWrite;
  // Two objects on one path stand in for two openers; each has its own tree numbers and its own
  // cursor.
  IdxFile a, b;
  ASSERT_EQ(a.Create(path.c_str(), 512, 10, 10, 512, 1, kShared, nullptr, nullptr), 0);
  ASSERT_TRUE(a.shared());
  IdxKeySeg s = byteSeg(4);
  int16_t a1 = -1, a2 = -1;
  ASSERT_EQ(a.CreateTree("one", 498, 498, 0, 4, 1, &s, &a1, 10), 0);
  ASSERT_EQ(a.CreateTree("two", 498, 498, 0, 4, 1, &s, &a2, 10), 0);
  int16_t trees = 0;
  ASSERT_EQ(b.Open(path.c_str(), kShared, &trees, nullptr, nullptr), 0);
  ASSERT_EQ(trees, 2);
  int16_t b2 = -1;
  uint16_t count = 1;
  ASSERT_EQ(b.OpenTree(-1, "two", &count, &s, &b2, 10), 0);
  IdxCursor* ca = nullptr;
  IdxCursor* cb = nullptr;
  ASSERT_EQ(a.NewCursor(&ca, a1), 0);
  ASSERT_EQ(b.NewCursor(&cb, b2), 0);
  uint8_t value[4] = {};
  // While b inserts these five pairs, a has the file open and last knew tree "two" as empty.
  for (uint8_t i = 0; i < 5; ++i) {
    uint8_t key[4] = {0, 0, 0, i};
    ASSERT_EQ(b.Insert(b2, cb, 4, key, 4, value), 0);
  }
  uint8_t key[4] = {9, 9, 9, 9};
  // This insert into the other tree makes a write the header, including the entry of tree "two".
  // If a wrote its own old count there, b's 5 would become 0.
  ASSERT_EQ(a.Insert(a1, ca, 4, key, 4, value), 0);
  std::vector<uint8_t> header = readBlock(a.blockFile(), a.headerBlock());
  ASSERT_EQ(blk::load16(header.data() + 10, 1), 2);
  EXPECT_EQ(blk::load32(header.data() + 12 + 2, 1), 1u);
  // The second tree's entry begins 9 bytes after the first, and its count is again at +2.
  EXPECT_EQ(blk::load32(header.data() + 12 + 9 + 2, 1), 5u);
  // a must report the pairs b added, although it inserted none into this tree itself.
  EXPECT_EQ(a.GetNumKeys(a2), 5u);
  EXPECT_EQ(b.GetNumKeys(b2), 5u);
  a.FreeCursor(&ca);
  b.FreeCursor(&cb);
  EXPECT_EQ(b.Close(), 0);
  EXPECT_EQ(a.Close(), 0);
}

}  // namespace
