#pragma once
// B-tree nodes (layout in idxformat.h): fixed-width entries, so that a position's address is
// computed, never scanned. Position 0 of an inner node is its leftmost child, which has no key
// in the block; the node keeps in memory the key it gets when it moves to position 1.
#include <cstdint>
#include <vector>

#include "index/idxcache.h"
#include "index/idxformat.h"
#include "index/idxkey.h"

// Holder of one entry: a child id (inner nodes) or an entry slot (leaves) with its key.
struct IdxNodeEntry {
  uint32_t child = 0;
  uint8_t keyLen = 0;
  uint8_t slotLen = 0;
  uint8_t key[idx::kUnboundKeyBuffer] = {};
  uint8_t slot[idx::kMaxValueSize + 4] = {};
};

class IdxNode : public IdxCached {
 public:
  IdxNode(const IdxTreeDesc* desc, uint8_t level);

  int Load(uint32_t block);
  int Write();
  int Free();
  int Search(uint32_t keyLength, const uint8_t* key, int* position) const;
  int InsertEntry(int position, const IdxNodeEntry& entry, bool force);
  int ReplaceEntry(int position, const IdxNodeEntry& entry);
  int RemoveEntry(int position);
  int ReadEntry(int position, IdxNodeEntry* entry) const;
  // Makes this node a copy of another of the same tree (block id excepted).
  void CopyContents(const IdxNode& other);
  // Resets to an empty node of the level (block id kept).
  void Reset(uint8_t level);

  bool leaf() const { return level_ == 0; }
  uint8_t level() const { return level_; }
  uint32_t block() const { return block_; }
  void setBlock(uint32_t b) { block_ = b; }
  int count() const { return count_; }
  uint16_t used() const { return used_; }
  uint16_t headerSize() const { return leaf() ? idx::kLeafHeader : idx::kInnerHeader; }
  uint16_t entrySize() const { return static_cast<uint16_t>(keyWidth_ + slotWidth_); }
  uint32_t prev() const { return prev_; }
  uint32_t next() const { return next_; }
  void setPrev(uint32_t b) { prev_ = b; }
  void setNext(uint32_t b) { next_ = b; }
  // Position i's key field (leaves, and inner positions from 1).
  const uint8_t* keyAt(int i) const { return address(i); }
  const uint8_t* slotAt(int i) const { return address(i) + keyWidth_; }
  // A leaf's entry i (key field, then slot), without the dispatch on the node's level.
  const uint8_t* leafEntry(int i) const {
    return buffer_.data() + desc_->blockHeader + idx::kLeafHeader + i * (keyWidth_ + slotWidth_);
  }
  uint32_t childAt(int i) const;
  const uint8_t* leftKey() const { return leftKey_.data(); }
  void setLeftKey(const uint8_t* key, uint32_t length);
  const uint8_t* bytes() const { return buffer_.data() + desc_->blockHeader; }

 private:
  uint8_t* data() { return buffer_.data() + desc_->blockHeader; }
  const uint8_t* data() const { return buffer_.data() + desc_->blockHeader; }
  uint8_t* address(int i);
  const uint8_t* address(int i) const;
  void encodeEntry(uint8_t* at, const IdxNodeEntry& entry);
  void setWidths();

  const IdxTreeDesc* desc_;
  uint32_t block_ = 0;
  uint32_t prev_ = 0;
  uint32_t next_ = 0;
  uint16_t used_ = 0;
  uint16_t keyWidth_ = 0;
  uint16_t slotWidth_ = 0;
  int16_t count_ = 0;
  uint8_t level_ = 0;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> leftKey_;
};

// Node access through the tree's cache. GetNode answers the node with one more use (read from
// disk when absent or stale); ReleaseNode gives the use up, deleting a node the cache does not hold.
IdxNode* GetNode(IdxTreeDesc* desc, uint32_t block, int* status);
void ReleaseNode(IdxTreeDesc* desc, IdxNode*& node);

// One use of a node, given up when it goes out of scope.
class IdxNodeRef {
 public:
  explicit IdxNodeRef(IdxTreeDesc* desc, IdxNode* node = nullptr) : desc_(desc), node_(node) {}
  ~IdxNodeRef() { reset(); }
  IdxNodeRef(const IdxNodeRef&) = delete;
  IdxNodeRef& operator=(const IdxNodeRef&) = delete;
  IdxNodeRef(IdxNodeRef&& o) noexcept : desc_(o.desc_), node_(o.node_) { o.node_ = nullptr; }
  int load(uint32_t block) {
    reset();
    int status = 0;
    node_ = GetNode(desc_, block, &status);
    return status;
  }
  void reset(IdxNode* node = nullptr) {
    if (node_) ReleaseNode(desc_, node_);
    node_ = node;
  }
  // Takes over the other reference's use.
  void take(IdxNodeRef& other) {
    reset(other.node_);
    other.node_ = nullptr;
  }
  IdxNode* get() const { return node_; }
  IdxNode* operator->() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  IdxTreeDesc* desc_;
  IdxNode* node_;
};
