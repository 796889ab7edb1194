/*
 * Holds one B-tree node in its disk layout and edits entries in place, shifting bytes so that they
 * stay contiguous. GetNode finds a node in the tree's cache or reads it through Load, which checks
 * the header before accepting the block. Callers search and edit the node, store it with Write and
 * give their use up with ReleaseNode. Edits touch memory alone: the count, used bytes and sibling
 * links live in members and reach the block header in Write. Block number 0 marks a node that has
 * no block yet.
 */
#include "index/idxnode.h"

#include <algorithm>
#include <cstring>

#include "block/blkfile.h"

using namespace idx;

namespace {

// Translates block-layer failures into index statuses; other codes, 0 among them, pass through
// unchanged.
int mapBlockStatus(int rc) {
  if (rc == blk::kBadBlock || rc == kOtherTree) return kBadNode;
  if (rc == blk::kLockViolation) return kNodeLocked;
  if (rc == blk::kDiskFull) return kDiskFull;
  if (rc == blk::kNoMemory) return kNoMemory;
  return rc;
}

// Binary search of positions low..high by order(i), the sign of key i against the sought one.
template <class Order>
int searchBetween(int low, int high, int* position, Order order) {
  // A match moves both bounds past mid, which ends the loop with r at 0. A miss yields the
  // insertion position: with keys 10, 20, 30 at 0 to 2, seeking 25 probes 1, then 2, and answers
  // 2; seeking 35 ends on r < 0 at 2 and answers 3. The range must not be empty, or r would stay 0
  // and read as a match.
  int mid = low, r = 0;
  while (low <= high) {
    mid = (low + high) / 2;
    r = order(mid);
    if (r <= 0) low = mid + 1;
    if (r >= 0) high = mid - 1;
  }
  *position = r < 0 ? mid + 1 : mid;
  return r == 0 ? 0 : kNotFound;
}

}  // namespace

IdxNode::IdxNode(const IdxTreeDesc* desc, uint8_t level)
    : desc_(desc), level_(level), buffer_(desc->nodeBuffer, kNodeFill), leftKey_(desc->keyWidth(), 0) {
  setWidths();
  used_ = headerSize();
}

// Must follow every change of level_, since entry addresses and sizes depend on these widths.
void IdxNode::setWidths() {
  keyWidth_ = desc_->keyWidth();
  slotWidth_ = leaf() ? desc_->slotSize : static_cast<uint16_t>(kChildSize);
}

void IdxNode::Reset(uint8_t level) {
  level_ = level;
  setWidths();
  std::fill(buffer_.begin(), buffer_.end(), kNodeFill);
  std::fill(leftKey_.begin(), leftKey_.end(), 0);
  used_ = headerSize();
  count_ = 0;
  prev_ = next_ = 0;
}

void IdxNode::CopyContents(const IdxNode& other) {
  level_ = other.level_;
  setWidths();
  buffer_ = other.buffer_;
  leftKey_ = other.leftKey_;
  used_ = other.used_;
  count_ = other.count_;
  prev_ = other.prev_;
  next_ = other.next_;
}

// With key width 10 and slot width 8, leaf entry 3 starts 54 bytes after the leaf header. Inner
// entries from 1 on are a key followed by its child. Nothing is range-checked here; InsertEntry
// relies on address(count_) being the end of the entries.
uint8_t* IdxNode::address(int i) {
  if (leaf()) return data() + kLeafHeader + i * (keyWidth_ + slotWidth_);
  if (i == 0) return data() + kNodeLeftmost;
  return data() + kInnerHeader + kChildSize + (i - 1) * (keyWidth_ + kChildSize);
}

const uint8_t* IdxNode::address(int i) const { return const_cast<IdxNode*>(this)->address(i); }

uint32_t IdxNode::childAt(int i) const {
  const uint8_t* at = i == 0 ? data() + kNodeLeftmost : address(i) + keyWidth_;
  return blk::load32(at, desc_->byteOrder);
}

// Pads a short key with zeros and cuts a long one; a null key leaves zeros. Load does not restore
// this key, because the block has no place for it.
void IdxNode::setLeftKey(const uint8_t* key, uint32_t length) {
  std::fill(leftKey_.begin(), leftKey_.end(), 0);
  if (key) std::memcpy(leftKey_.data(), key, std::min<uint32_t>(length, keyWidth_));
}

// Members change only after the checks pass, but the read goes straight into buffer_. After a
// failure the bytes may no longer match count_ and used_, so the node needs a successful load
// before use.
int IdxNode::Load(uint32_t block) {
  uint32_t payload = 0;
  int rc = blkgetraw(desc_->file, block, desc_->nodeTotal, buffer_.data(), &payload);
  if (rc < 0) return mapBlockStatus(rc);
  if (rc == blk::kTooSmall) return kBadNode;
  const uint8_t* d = data();
  uint8_t order = desc_->byteOrder;
  uint8_t level = d[kNodeLevel];
  uint16_t used = blk::load16(d + kNodeUsed, order);
  int16_t count = static_cast<int16_t>(blk::load16(d + kNodeCount, order));
  if (blk::load16(d + kNodeTreeId, order) != desc_->treeId) return kBadNode;
  // A damaged or foreign block (a chain page has 0xFF where the level is) must never be walked.
  uint32_t k = desc_->keyWidth();
  // The used size must follow exactly from the count: a leaf with 3 entries of 10 + 8 bytes must
  // use its header plus 54. The sum is kept in 32 bits so that a huge count cannot wrap round to
  // match the 16-bit field.
  uint32_t expected;
  if (level == 0)
    expected = kLeafHeader + uint32_t(std::max<int>(count, 0)) * (k + desc_->slotSize);
  else
    expected = kInnerHeader + (count > 0 ? kChildSize + uint32_t(count - 1) * (k + kChildSize) : 0);
  if (level > 32 || count < 0 || used != expected || used > desc_->nodeSize) return kBadNode;
  level_ = level;
  setWidths();
  used_ = used;
  count_ = count;
  block_ = block;
  if (leaf()) {
    prev_ = blk::load32(d + kNodePrev, order);
    next_ = blk::load32(d + kNodeNext, order);
  } else {
    prev_ = next_ = 0;
  }
  // Bytes beyond the node are not part of it: the spare entry room is scratch.
  std::fill(buffer_.begin() + desc_->blockHeader + used_, buffer_.end(), kNodeFill);
  return 0;
}

int IdxNode::Write() {
  // A forced insert may leave the node too large; it has to shrink before it can be stored.
  if (used_ > desc_->nodeSize) return kOverflow;
  uint8_t* d = data();
  uint8_t order = desc_->byteOrder;
  blk::store16(d + kNodeTreeId, desc_->treeId, order);
  d[kNodeLevel] = level_;
  blk::store16(d + kNodeUsed, used_, order);
  blk::store16(d + kNodeCount, static_cast<uint16_t>(count_), order);
  if (leaf()) {
    blk::store32(d + kNodePrev, prev_, order);
    blk::store32(d + kNodeNext, next_, order);
  }
  if (block_) return mapBlockStatus(blkputraw(desc_->file, block_, buffer_.data(), desc_->nodeTotal));
  uint32_t block = 0;
  int rc = blknewraw(desc_->file, &block, buffer_.data(), desc_->nodeTotal);
  if (rc < 0) return mapBlockStatus(rc);
  auto* cache = &const_cast<IdxTreeDesc*>(desc_)->cache;
  // As for chain pages: a new block cached current or held was live, so it is not ours to free.
  if (cache->DropStale(block) < 0) return kBadNode;
  int added = cache->Add(block, IdxNodeCache::kNode, this);
  if (added < 0) {
    // Already failing: the first failure is the answer; a block that cannot be freed stays allocated.
    (void)blkdeleteraw(desc_->file, block, desc_->nodeTotal, buffer_.data());
    return added;
  }
  // Set only once the cache has accepted the node, so after a failed Write it still counts as
  // having no block.
  block_ = block;
  return rc == blk::kFullButDone ? kDiskNearlyFull : 0;
}

int IdxNode::Free() {
  if (!block_) return 0;
  // The delete call gets a copy, which keeps the node's own contents intact.
  std::vector<uint8_t> scratch(buffer_);
  int rc = blkdeleteraw(desc_->file, block_, desc_->nodeTotal, scratch.data());
  if (rc < 0) return mapBlockStatus(rc);
  IdxCached* self = nullptr;
  const_cast<IdxTreeDesc*>(desc_)->cache.Remove(block_, IdxNodeCache::kNode, &self);
  // With no block number, a later ReleaseNode deletes the object instead of asking the cache.
  block_ = 0;
  return 0;
}

int IdxNode::Search(uint32_t keyLength, const uint8_t* key, int* position) const {
  // Position 0 of an inner node has no key to compare. With keys 20 and 40 at positions 1 and 2,
  // seeking 30 answers position 2, so the child covering 30 is the one before it. Among equal
  // keys, whichever is probed first is answered.
  int low = leaf() ? 0 : 1;
  int high = count_ - 1;
  // Catches an empty leaf and an inner node with just its leftmost child, where searchBetween
  // would report a false match.
  if (high < low) {
    *position = count_;
    return kNotFound;
  }
  // The object-id index compares one number per key, without a compare call per probe.
  if (desc_->objIdKeys && keyLength >= IdxTreeDesc::kObjIdWidth) {
    // Computed once for the whole search. It reads up to byte 9 of the key, hence the length test;
    // shorter keys take the general compare.
    uint64_t sought = desc_->ObjIdIdentity(key);
    return searchBetween(low, high, position, [&](int i) {
      uint64_t at = desc_->ObjIdIdentity(keyAt(i));
      return at < sought ? -1 : (at > sought ? 1 : 0);
    });
  }
  return searchBetween(low, high, position,
                       [&](int i) { return desc_->CompareKeys(keyWidth_, keyAt(i), keyLength, key); });
}

// Zeroes the unused tail of the key and slot, since the bytes shifted away leave old data behind.
// The caller makes the room first.
void IdxNode::encodeEntry(uint8_t* at, const IdxNodeEntry& entry) {
  uint32_t keyLen = std::min<uint32_t>(entry.keyLen, keyWidth_);
  std::memcpy(at, entry.key, keyLen);
  std::memset(at + keyLen, 0, keyWidth_ - keyLen);
  if (leaf()) {
    uint32_t slotLen = std::min<uint32_t>(entry.slotLen, slotWidth_);
    std::memcpy(at + keyWidth_, entry.slot, slotLen);
    std::memset(at + keyWidth_ + slotLen, 0, slotWidth_ - slotLen);
  } else {
    blk::store32(at + keyWidth_, entry.child, desc_->byteOrder);
  }
}

// With force the node may outgrow nodeSize by one entry, which is the spare room the buffer has.
int IdxNode::InsertEntry(int position, const IdxNodeEntry& entry, bool force) {
  if (position < 0 || position > count_) return kBadIndex;
  uint16_t size = entrySize();
  uint8_t* end = data() + used_;
  if (!leaf() && position == 0) {
    if (count_ == 0) {
      blk::store32(data() + kNodeLeftmost, entry.child, desc_->byteOrder);
      // The first child brings no key into the block, so the node grows by the child id alone.
      used_ = static_cast<uint16_t>(used_ + kChildSize);
      count_ = 1;
      setLeftKey(entry.key, entry.keyLen);
      return 0;
    }
    if (!force && used_ + size > desc_->nodeSize) return kOverflow;
    uint8_t* first = address(1);
    std::memmove(first + size, first, static_cast<size_t>(end - first));
    // The old leftmost child moves to position 1 and needs a key there, taken from leftKey_. With
    // left key 5, child A and entry 20:B, inserting child C with key 2 gives C, 5:A, 20:B and left
    // key 2. The old child and key must be read before they are overwritten.
    IdxNodeEntry moved;
    moved.child = childAt(0);
    moved.keyLen = static_cast<uint8_t>(keyWidth_);
    std::memcpy(moved.key, leftKey_.data(), keyWidth_);
    encodeEntry(first, moved);
    blk::store32(data() + kNodeLeftmost, entry.child, desc_->byteOrder);
    setLeftKey(entry.key, entry.keyLen);
  } else {
    if (!force && used_ + size > desc_->nodeSize) return kOverflow;
    uint8_t* at = address(position);
    std::memmove(at + size, at, static_cast<size_t>(end - at));
    encodeEntry(at, entry);
  }
  used_ = static_cast<uint16_t>(used_ + size);
  ++count_;
  return 0;
}

int IdxNode::ReplaceEntry(int position, const IdxNodeEntry& entry) {
  if (position < 0 || position >= count_) return kBadIndex;
  if (!leaf() && position == 0) {
    blk::store32(data() + kNodeLeftmost, entry.child, desc_->byteOrder);
    setLeftKey(entry.key, entry.keyLen);
    return 0;
  }
  encodeEntry(address(position), entry);
  return 0;
}

int IdxNode::RemoveEntry(int position) {
  if (position < 0 || position >= count_) return kBadIndex;
  if (!leaf() && position == 0) {
    if (count_ == 1) {
      std::memset(data() + kNodeLeftmost, kNodeFill, kChildSize);
      used_ = static_cast<uint16_t>(used_ - kChildSize);
      count_ = 0;
      setLeftKey(nullptr, 0);
      return 0;
    }
    // Promotes entry 1 to leftmost and keeps its key in memory, then removes that entry below. C,
    // 5:A, 20:B becomes A, 20:B with left key 5. Both reads must come before the shift.
    blk::store32(data() + kNodeLeftmost, childAt(1), desc_->byteOrder);
    setLeftKey(keyAt(1), keyWidth_);
    position = 1;
  }
  uint16_t size = entrySize();
  uint8_t* at = address(position);
  uint8_t* end = data() + used_;
  std::memmove(at, at + size, static_cast<size_t>(end - at - size));
  std::memset(end - size, kNodeFill, size);
  used_ = static_cast<uint16_t>(used_ - size);
  --count_;
  return 0;
}

// Copies the entry out, so it outlives later edits of the node. An inner entry leaves the holder's
// slot bytes as they were and sets slotLen to 0.
int IdxNode::ReadEntry(int position, IdxNodeEntry* entry) const {
  if (position < 0 || position >= count_) return kBadIndex;
  entry->keyLen = static_cast<uint8_t>(keyWidth_);
  if (!leaf() && position == 0) {
    entry->child = childAt(0);
    std::memcpy(entry->key, leftKey_.data(), keyWidth_);
    entry->slotLen = 0;
    return 0;
  }
  const uint8_t* at = address(position);
  std::memcpy(entry->key, at, keyWidth_);
  if (leaf()) {
    entry->child = 0;
    entry->slotLen = static_cast<uint8_t>(slotWidth_);
    std::memcpy(entry->slot, at + keyWidth_, slotWidth_);
  } else {
    entry->child = childAt(position);
    entry->slotLen = 0;
  }
  return 0;
}

IdxNode* GetNode(IdxTreeDesc* desc, uint32_t block, int* status) {
  IdxCached* object = nullptr;
  int rc = desc->cache.Use(block, IdxNodeCache::kNode, &object);
  if (rc == 0) {
    *status = 0;
    return static_cast<IdxNode*>(object);
  }
  // Reloads into the same object, so pointers other users hold stay valid but see the new
  // contents.
  if (rc == kCacheStale) {
    auto* node = static_cast<IdxNode*>(object);
    int loaded = node->Load(block);
    if (loaded < 0) {
      // The element was just used, so it is there: giving the use back or restamping cannot fail.
      (void)desc->cache.Unuse(block, IdxNodeCache::kNode);
      *status = loaded;
      return nullptr;
    }
    (void)desc->cache.Restamp(block, IdxNodeCache::kNode, node);
    *status = 0;
    return node;
  }
  if (rc == kCacheType) {
    // A stale chain page nobody holds may have become a node; a current or held one means a
    // child pointer leads into a value chain: damage.
    if (desc->cache.DropStale(block) < 0) {
      *status = kBadNode;
      return nullptr;
    }
  } else if (rc != kCacheAbsent) {
    *status = rc;
    return nullptr;
  }
  if (block == 0) {
    *status = kBadNode;
    return nullptr;
  }
  // A reused node still carries its former left key, which Load would not clear; Reset does.
  auto* node = static_cast<IdxNode*>(desc->cache.TakeSpareNode());
  if (node)
    node->Reset(0);
  else
    node = new IdxNode(desc, 0);
  int loaded = node->Load(block);
  if (loaded >= 0) loaded = desc->cache.Add(block, IdxNodeCache::kNode, node);
  if (loaded < 0) {
    // The node is not in the cache on this path, so it is deleted here.
    delete node;
    *status = loaded;
    return nullptr;
  }
  *status = 0;
  return node;
}

// Clears the caller's pointer, so releasing twice through the same variable does nothing.
void ReleaseNode(IdxTreeDesc* desc, IdxNode*& node) {
  if (!node) return;
  if (!node->block() || !desc->cache.UnuseHeld(node->block(), node)) {
    delete node;
    desc->cache.noteDrop();
  }
  node = nullptr;
}
