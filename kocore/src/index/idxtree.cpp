// Search, insert, delete and cursor moves of one tree.
#include "index/idxtree.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "block/blkfile.h"

using namespace idx;

int IdxTree::Make(BlkFile* file, uint8_t byteOrder, const IdxTreeParams& p, std::unique_ptr<IdxTree>* out) {
  out->reset();
  if (p.segs.empty() || p.segs[0].length == 0 || p.segs[0].length > kMaxKeyWidth) return kKeyTooLong;
  if (p.valueSize == 0 || p.valueSize > kMaxValueSize) return kValueTooLong;
  bool dups = p.flags & kTreeDuplicates;
  if (dups && p.chainSize <= kPageValues + p.valueSize) return kBadMode;
  std::unique_ptr<IdxTree> tree(new IdxTree());
  tree->desc_ = std::make_unique<IdxTreeDesc>(file, byteOrder, p.cacheCapacity);
  IdxTreeDesc& d = *tree->desc_;
  d.treeId = p.treeId;
  d.nodeSize = p.nodeSize;
  d.chainSize = p.chainSize;
  d.flags = p.flags;
  d.valueSize = p.valueSize;
  d.valuesPerPage = static_cast<int16_t>(dups ? (p.chainSize - kPageValues) / p.valueSize : 0);
  uint32_t slot = p.valueSize + (dups ? 1 : 0);
  if (slot < kMinSlotSize) slot = kRaisedSlotSize;
  d.slotSize = static_cast<uint8_t>(slot);
  d.segs = p.segs;
  d.NoteKeyOrder();
  d.blockHeader = blkheadersize(file);
  d.nodeTotal = p.nodeSize + d.blockHeader;
  d.nodeBuffer = blkneeded(file, p.nodeSize) + d.keyWidth() + std::max<uint32_t>(slot, kChildSize);
  d.generation = p.generation;
  d.cache.setGeneration(p.generation);
  // Two entries of the widest kind must fit in a node, or splitting cannot make room.
  if (uint32_t(p.nodeSize) < kLeafHeader + 2 * (d.keyWidth() + std::max<uint32_t>(slot, kChildSize)))
    return kBadMode;
  if (p.root == 0) {
    IdxNodeRef leaf(&d, new IdxNode(&d, 0));
    int rc = leaf->Write();
    if (rc < 0) return rc;
    IdxNodeRef root(&d, new IdxNode(&d, 1));
    IdxNodeEntry left;
    left.child = leaf->block();
    // The first entry of an empty root always fits.
    (void)root->InsertEntry(0, left, false);
    rc = root->Write();
    if (rc < 0) {
      // Already failing: the first failure is the answer; a block that cannot be freed stays allocated.
      (void)leaf->Free();
      return rc;
    }
    d.root = root->block();
    tree->rootHold_ = std::make_unique<IdxNodeRef>(&d);
    tree->rootHold_->take(root);
  } else {
    d.root = p.root;
    tree->rootHold_ = std::make_unique<IdxNodeRef>(&d);
    int rc = tree->rootHold_->load(p.root);
    if (rc < 0) return rc;
    if ((*tree->rootHold_)->leaf()) return kBadNode;
  }
  *out = std::move(tree);
  return 0;
}

IdxTree::~IdxTree() {
  rootHold_.reset();
  if (desc_) desc_->cache.Destroy();
}

void IdxTree::SetGeneration(uint16_t g) {
  desc_->generation = g;
  ++desc_->epoch;
  desc_->cache.setGeneration(g);
}

// After a failed change the cached nodes may differ from the file: read them all again.
void IdxTree::invalidate() {
  desc_->cache.setGeneration(desc_->cache.generation() + 1);
  ++desc_->epoch;
}

int IdxTree::rebalance(IdxNodeEntry& entry, IdxChange kind) {
  int rc = IdxBalancer(desc_.get(), spill_, scratch_).rebalance(entry, kind);
  if (rc < 0) invalidate();
  return rc;
}

int IdxTree::Height() {
  IdxNodeRef root(desc_.get());
  int rc = root.load(desc_->root);
  return rc < 0 ? rc : root->level() + 1;
}

uint8_t IdxTree::slotLengthOf(const uint8_t* slot) const {
  if (!(desc_->flags & kTreeDuplicates)) return desc_->valueSize;
  return static_cast<uint8_t>(slot[0] == kSlotChained ? kChainedSlotLength : desc_->valueSize + 1u);
}

void IdxTree::Bind(IdxCursor* c, int16_t n) const {
  if (c->tree != n) {
    c->leaf = 0;
    c->state = 0;
    c->onEntry = false;
    c->index = 0;
    c->val = IdxValuePos();
    c->tree = n;
    c->node = nullptr;
  }
  // A cursor made for a tree of narrower keys gets a buffer that fits this one.
  if (c->key.size() < desc_->keyWidth()) c->key.resize(desc_->keyWidth());
}

// The held root object while it is the cached, current root; null when it must be looked up
// (a new cache generation may have left it stale).
const IdxNode* IdxTree::heldRoot() const {
  const IdxNode* root = rootHold_ ? rootHold_->get() : nullptr;
  if (!root || !rootStamped_ || rootStamp_ != desc_->cache.generation() || root->block() != desc_->root)
    return nullptr;
  assert(desc_->cache.objectOf(desc_->root) == root);
  return root;
}

int IdxTree::descend(uint32_t keyLength, const uint8_t* key, IdxNodeRef& leaf, int* pos) {
  IdxNodeRef node(desc_.get());
  const IdxNode* at = heldRoot();
  int rc = 0;
  if (!at) {
    if ((rc = node.load(desc_->root)) < 0) return rc;
    at = node.get();
    if (rootHold_ && rootHold_->get() == at) {
      rootStamp_ = desc_->cache.generation();
      rootStamped_ = true;
    }
  }
  while (!at->leaf()) {
    int p = 0;
    if (at->Search(keyLength, key, &p) != 0) --p;
    if (p < 0 || p >= at->count()) return kBadNode;
    int level = at->level();
    uint32_t block = at->childAt(p);
    // Inner nodes are only read on the way down: a cached one is visited without a use (no
    // second probe to give it back). The parent's use ends first, so nothing is evicted after.
    node.reset();
    if (level > 1) {
      if (const auto* cached = static_cast<const IdxNode*>(desc_->cache.Peek(block, IdxNodeCache::kNode))) {
        if (cached->level() + 1 != level) return kBadNode;
        at = cached;
        continue;
      }
    }
    if ((rc = node.load(block)) < 0) return rc;
    if (node->level() + 1 != level) return kBadNode;
    at = node.get();
  }
  int r = at->Search(keyLength, key, pos);
  // A root that is a leaf was read without a use of its own.
  if (!node && (rc = node.load(desc_->root)) < 0) return rc;
  leaf.take(node);
  return r;
}

int IdxTree::edgeLeaf(bool last, IdxNodeRef& leaf) {
  IdxNodeRef node(desc_.get());
  int rc = node.load(desc_->root);
  if (rc < 0) return rc;
  while (!node->leaf()) {
    if (node->count() == 0) return kBadNode;
    int level = node->level();
    IdxNodeRef child(desc_.get());
    rc = child.load(node->childAt(last ? node->count() - 1 : 0));
    if (rc < 0) return rc;
    if (child->level() + 1 != level) return kBadNode;
    node.take(child);
  }
  // An empty leaf is left only where it has no sibling to merge with; step over it.
  uint64_t budget = uint64_t(desc_->file->highWater) + 1;
  while (node->count() == 0) {
    if (budget-- == 0) return kBadNode;
    uint32_t next = last ? node->prev() : node->next();
    if (!next) break;
    IdxNodeRef other(desc_.get());
    rc = other.load(next);
    if (rc < 0) return rc;
    node.take(other);
  }
  leaf.take(node);
  return 0;
}

// Whether only empty leaves lie beyond this leaf: a leaf emptied where it had no sibling to merge
// with stays in the leaf chain, and a position next to it may still be at the tree's end.
bool IdxTree::onlyEmptyBeyond(const IdxNode* leaf, bool forward) {
  uint32_t link = forward ? leaf->next() : leaf->prev();
  uint64_t budget = uint64_t(desc_->file->highWater) + 1;
  while (link) {
    if (budget-- == 0) return false;
    IdxNodeRef other(desc_.get());
    if (other.load(link) < 0 || !other->leaf() || other->count() > 0) return false;
    link = forward ? other->next() : other->prev();
  }
  return true;
}

bool IdxTree::pastLast(const IdxNode* leaf, int pos) {
  return pos >= leaf->count() && (!leaf->next() || onlyEmptyBeyond(leaf, true));
}

void IdxTree::place(IdxCursor* c, IdxNode* leaf, int pos, bool found, uint32_t keyLength,
                    const uint8_t* key) {
  c->leaf = leaf->block();
  c->index = static_cast<uint16_t>(pos);
  c->onEntry = found;
  c->epoch = desc_->epoch;
  c->node = leaf;
  c->drops = desc_->cache.drops();
  if (found) {
    std::memcpy(c->key.data(), leaf->keyAt(pos), desc_->keyWidth());
    c->keyLen = static_cast<uint8_t>(desc_->keyWidth());
    c->state = 0;
    return;
  }
  if (key != c->key.data()) {
    std::fill(c->key.begin(), c->key.end(), 0);
    std::memcpy(c->key.data(), key, std::min<size_t>(keyLength, c->key.size()));
  }
  c->keyLen = static_cast<uint8_t>(keyLength);
  if (pos == 0 && (!leaf->prev() || onlyEmptyBeyond(leaf, false)))
    c->state = kBeforeFirst;
  else if (pastLast(leaf, pos))
    c->state = kAfterLast;
  else
    c->state = 0;
  assert(cursorSound(*c));
}

// The leaf object of a cursor on a pair, when nothing changed since the position was taken and
// the cache freed no object meanwhile (so the object is alive and still the cached node), else null.
const IdxNode* IdxTree::rememberedLeaf(const IdxCursor* c) const {
  if (c->state != 0 || !c->onEntry || !c->node || c->epoch != desc_->epoch ||
      c->drops != desc_->cache.drops())
    return nullptr;
  const IdxNode* leaf = c->node;
  // A re-find may have taken the cursor to another leaf since the object was remembered.
  if (leaf->block() != c->leaf) return nullptr;
  assert(desc_->cache.objectOf(c->leaf) == leaf);
  if (!leaf->leaf() || c->index >= leaf->count()) return nullptr;
  return leaf;
}

// The cursor's leaf object while the tree is unchanged since the position was taken and the cache
// still holds the object it was taken on, else null: giving up the use of the leaf may have made
// the cache drop another object. The pointer is compared before it is followed: a dropped object
// may be gone.
const IdxNode* IdxTree::placedLeaf(const IdxCursor* c) const {
  if (!c->node || c->state != 0 || !c->onEntry || c->epoch != desc_->epoch ||
      desc_->cache.objectOf(c->leaf) != c->node)
    return nullptr;
  return c->node;
}

int IdxTree::VisitPlacedLeaf(const IdxCursor* c, const std::function<void(const uint8_t* key)>& visit) const {
  const IdxNode* leaf = c ? placedLeaf(c) : nullptr;
  if (!leaf || leaf->block() != c->leaf || !leaf->leaf()) return 0;
  for (int i = 0; i < leaf->count(); ++i) visit(leaf->leafEntry(i));
  return leaf->count();
}

// While the cache still holds the leaf object a move ended on, the next step may use it again.
void IdxTree::restamp(IdxCursor* c) const {
  if (c->drops == desc_->cache.drops()) return;
  if (placedLeaf(c)) c->drops = desc_->cache.drops();
}

// Re-finds the cursor's position: 0 on its key, -1501 between keys (or at an end), or an error.
int IdxTree::refind(IdxCursor* c, IdxNodeRef& leaf, int* pos) {
  assert(cursorSound(*c) && c->key.size() >= desc_->keyWidth());
  if (c->state == kBeforeFirst || c->state == kAfterLast) {
    bool last = c->state == kAfterLast;
    int rc = edgeLeaf(last, leaf);
    if (rc < 0) return rc;
    *pos = last ? leaf->count() : 0;
    c->leaf = leaf->block();
    c->index = static_cast<uint16_t>(*pos);
    return kNotFound;
  }
  // Nothing changed since the cursor was placed: its leaf and index still hold.
  if (c->state == 0 && c->onEntry && c->epoch == desc_->epoch && c->leaf && leaf.load(c->leaf) == 0 &&
      leaf->leaf() && c->index < leaf->count()) {
    *pos = c->index;
    return 0;
  }
  if (c->leaf && leaf.load(c->leaf) == 0 && leaf->leaf()) {
    int p = 0;
    int r = leaf->Search(c->keyLen, c->key.data(), &p);
    if (r == 0 || !((p == 0 && leaf->prev()) || (p == leaf->count() && leaf->next()))) {
      *pos = p;
      c->index = static_cast<uint16_t>(p);
      c->onEntry = r == 0;
      c->epoch = desc_->epoch;
      if (r != 0 && pastLast(leaf.get(), p)) c->state = kAfterLast;
      return r;
    }
  }
  leaf.reset();
  int r = descend(c->keyLen, c->key.data(), leaf, pos);
  if (r < 0 && r != kNotFound) return r;
  c->leaf = leaf->block();
  c->index = static_cast<uint16_t>(*pos);
  c->onEntry = r == 0;
  c->epoch = desc_->epoch;
  // A cursor whose key went stays between keys, also before the first one; only past the last
  // key is it at the tree's end.
  c->state = r != 0 && pastLast(leaf.get(), *pos) ? kAfterLast : 0;
  return r;
}

// Puts the value position on the first (or last) value of the entry under the cursor.
// The value of a key with one value is in its slot (after the flag byte with duplicate keys):
// false when the slot heads a chain instead.
inline bool IdxTree::slotValue(IdxCursor* c, const uint8_t* slot) const {
  const bool dups = desc_->flags & kTreeDuplicates;
  if (dups && slot[0] != kSlotInline) return false;
  c->val.index = 0;
  c->val.page = 0;
  c->val.generation = desc_->generation;
  std::memcpy(c->val.value, dups ? slot + 1 : slot, desc_->valueSize);
  return true;
}

int IdxTree::enterValue(IdxCursor* c, const IdxNode* leaf, bool last) {
  // A damaged file may link a leaf to a node of another level: the slot is found by the level.
  const uint8_t* slot = leaf->slotAt(c->index);
  if (slotValue(c, slot)) return 0;
  int n = 0;
  return idxchain::PositionValue(desc_.get(), slot, last ? 2 : 0, &n, &c->val);
}

int IdxTree::copyOut(IdxCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength, uint8_t* value) {
  uint32_t k = desc_->keyWidth();
  if (keyLength && *keyLength) {
    if (*keyLength < k) {
      *keyLength = static_cast<uint8_t>(k);
      return kBufferSmall;
    }
    std::memcpy(key, c->key.data(), k);
    *keyLength = static_cast<uint8_t>(k);
  }
  if (valueLength && *valueLength) {
    if (*valueLength < desc_->valueSize) {
      *valueLength = desc_->valueSize;
      return kBufferSmall;
    }
    std::memcpy(value, c->val.value, desc_->valueSize);
    *valueLength = desc_->valueSize;
  }
  return 0;
}

int IdxTree::placeOn(IdxCursor* c, uint32_t keyLength, const uint8_t* key, IdxNodeRef& leaf, int* pos) {
  int r = descend(keyLength, key, leaf, pos);
  if (r < 0 && r != kNotFound) return r;
  place(c, leaf.get(), *pos, r == 0, keyLength, key);
  return r == 0 ? 0 : kNotFound;
}

int IdxTree::Seek(IdxCursor* c, uint32_t keyLength, const uint8_t* key, uint8_t* value, int mode,
                  int* removed) {
  if (removed) *removed = 0;
  if (keyLength > desc_->keyWidth()) return kKeyTooLong;
  IdxNodeRef leaf(desc_.get());
  int pos = 0;
  if (int r = placeOn(c, keyLength, key, leaf, &pos); r != 0) return r;
  bool dups = desc_->flags & kTreeDuplicates;
  const uint8_t* slot = leaf->slotAt(pos);
  if (mode == 0) {
    int rc = enterValue(c, leaf.get(), false);
    if (rc < 0) return rc;
    if (value) std::memcpy(value, c->val.value, desc_->valueSize);
    return 0;
  }
  if (!dups) {
    if (mode == 1) {
      if (!value || std::memcmp(slot, value, desc_->valueSize) != 0) return kNotFound;
      return enterValue(c, leaf.get(), false);
    }
    leaf.reset();
    int rc = deleteKey(c);
    if (rc < 0) return rc;
    if (removed) *removed = 1;
    --keyCount;
    ++desc_->generation, ++desc_->epoch;
    return 0;
  }
  if (!value) return kNotFound;
  if (mode == 1) return idxchain::FindValue(desc_.get(), slot, value, &c->val);
  // Delete mode: the pair must hold this value, also when it is the key's only (inline) value.
  uint8_t newSlot[kMaxValueSize + 4];
  std::memcpy(newSlot, slot, desc_->slotSize);
  uint8_t slotLen = slotLengthOf(newSlot);
  if (newSlot[0] == kSlotInline && desc_->CompareValues(newSlot + 1, value) != 0) return kNotFound;
  leaf.reset();
  int rc = idxchain::RemoveValue(desc_.get(), newSlot, &slotLen, value, &c->val);
  if (rc < 0) {
    invalidate();
    return rc;
  }
  if (rc == kSlotChanged) rc = slotLen == 0 ? deleteKey(c) : replaceSlot(c, newSlot, slotLen);
  if (rc < 0) return rc;
  if (removed) *removed = 1;
  --keyCount;
  ++desc_->generation, ++desc_->epoch;
  return 0;
}

int IdxTree::First(IdxCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength, uint8_t* value) {
  IdxNodeRef leaf(desc_.get());
  int rc = edgeLeaf(false, leaf);
  if (rc < 0) return rc;
  c->leaf = leaf->block();
  c->index = 0;
  if (leaf->count() == 0) {
    c->state = kAfterLast;
    c->keyLen = 0;
    return kAfterLast;
  }
  place(c, leaf.get(), 0, true, 0, nullptr);
  rc = enterValue(c, leaf.get(), false);
  if (rc < 0) return rc;
  return copyOut(c, keyLength, key, valueLength, value);
}

int IdxTree::Last(IdxCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength, uint8_t* value) {
  IdxNodeRef leaf(desc_.get());
  int rc = edgeLeaf(true, leaf);
  if (rc < 0) return rc;
  c->leaf = leaf->block();
  c->index = static_cast<uint16_t>(leaf->count());
  if (leaf->count() == 0) {
    c->state = kBeforeFirst;
    c->keyLen = 0;
    return kBeforeFirst;
  }
  place(c, leaf.get(), leaf->count() - 1, true, 0, nullptr);
  rc = enterValue(c, leaf.get(), true);
  if (rc < 0) return rc;
  return copyOut(c, keyLength, key, valueLength, value);
}

// Moves by n keys; *done = steps done (signed). Leaves the final leaf in `leaf` when on a pair.
int IdxTree::moveKeys(IdxCursor* c, int n, int* done, IdxNodeRef& leaf) {
  *done = 0;
  int pos = 0;
  int r = refind(c, leaf, &pos);
  if (r < 0 && r != kNotFound) return r;
  bool onEntry = r == 0;
  if (n == 0) return onEntry ? 0 : (c->state ? c->state : kNotFound);
  if ((c->state == kBeforeFirst && n < 0) || (c->state == kAfterLast && n > 0)) return c->state;
  // Between keys (or before the first), a forward step lands on the entry at the index.
  int index = (!onEntry && n > 0) ? pos - 1 : pos;
  if (c->state == kBeforeFirst) index = -1;
  index += n;
  int requested = n < 0 ? -n : n;
  while (index < 0) {
    uint32_t prev = leaf->prev();
    if (!prev) {
      int left = -index - 1;
      place(c, leaf.get(), 0, false, c->keyLen, c->key.data());
      c->state = kBeforeFirst;
      c->index = 0;
      *done = -(requested - left);
      return kBeforeFirst;
    }
    IdxNodeRef other(desc_.get());
    int rc = other.load(prev);
    if (rc < 0) return rc;
    leaf.take(other);
    index += leaf->count();
  }
  while (index >= leaf->count()) {
    uint32_t next = leaf->next();
    if (!next) {
      int left = index - leaf->count();
      c->leaf = leaf->block();
      c->index = static_cast<uint16_t>(leaf->count());
      c->state = kAfterLast;
      *done = requested - left;
      return kAfterLast;
    }
    index -= leaf->count();
    IdxNodeRef other(desc_.get());
    int rc = other.load(next);
    if (rc < 0) return rc;
    leaf.take(other);
  }
  place(c, leaf.get(), index, true, 0, nullptr);
  *done = n;
  return 0;
}

int IdxTree::Move(IdxCursor* c, bool byKey, int16_t* n, uint8_t* keyLength, uint8_t* key,
                  uint8_t* valueLength, uint8_t* value) {
  int requested = *n;
  bool dups = desc_->flags & kTreeDuplicates;
  const IdxNode* at = requested != 0 ? rememberedLeaf(c) : nullptr;
  if (at) {
    // A step that stays within the remembered leaf: no cache lookup, no re-find. By values, a
    // step moves within the key's chain of values, or from its last (first) value to the
    // neighbouring key's first (last) one.
    const uint32_t width = desc_->keyWidth();
    int index = -1;
    bool lastValue = false;
    if (byKey || !dups) {
      index = c->index + requested;
    } else if ((requested == 1 || requested == -1) && c->val.index >= 0) {
      const uint8_t* slot = at->leafEntry(c->index) + width;
      if (slot[0] != kSlotInline) {
        int left = requested;
        int pr = idxchain::PositionValue(desc_.get(), slot, 1, &left, &c->val);
        if (pr < 0) return pr;
        // Reading chain pages may have made the cache drop objects, the leaf among them.
        restamp(c);
        if (pr == 0) return copyOut(c, keyLength, key, valueLength, value);
        at = rememberedLeaf(c);
      }
      // Past the key's values: on to the neighbouring key's first (or last) value.
      index = at ? c->index + requested : -1;
      lastValue = requested < 0;
    }
    if (index >= 0 && index < at->count()) {
      const uint8_t* entry = at->leafEntry(index);
      c->index = static_cast<uint16_t>(index);
      c->keyLen = static_cast<uint8_t>(width);
      std::memcpy(c->key.data(), entry, width);
      if (!slotValue(c, entry + width))
        if (int rc = enterValue(c, at, lastValue); rc < 0) return rc;
      if (!keyLength && !valueLength) return 0;
      return copyOut(c, keyLength, key, valueLength, value);
    }
  }
  IdxNodeRef leaf(desc_.get());
  if (byKey || !dups) {
    int done = 0;
    int r = moveKeys(c, requested, &done, leaf);
    *n = static_cast<int16_t>(done);
    if (r != 0) return r;
    // No step: the cursor keeps its value within the key.
    if (requested == 0) return copyOut(c, keyLength, key, valueLength, value);
    int rc = enterValue(c, leaf.get(), false);
    if (rc < 0) return rc;
    leaf.reset();
    restamp(c);
    return copyOut(c, keyLength, key, valueLength, value);
  }
  int steps = requested, done = 0;
  int pos = 0;
  int r = refind(c, leaf, &pos);
  if (r < 0 && r != kNotFound) return r;
  if (steps == 0) {
    *n = 0;
    if (r != 0) return c->state ? c->state : kNotFound;
    return copyOut(c, keyLength, key, valueLength, value);
  }
  int dir = steps > 0 ? 1 : -1;
  if (r != 0) {
    // Off a pair: the first step reaches the nearest value in the direction of the move.
    leaf.reset();
    int keyDone = 0;
    int kr = moveKeys(c, dir, &keyDone, leaf);
    if (kr != 0) {
      *n = static_cast<int16_t>(keyDone);
      return kr;
    }
    int rc = enterValue(c, leaf.get(), dir < 0);
    if (rc < 0) return rc;
    steps -= dir;
    done += dir;
  }
  while (steps != 0) {
    int left = steps;
    int pr = idxchain::PositionValue(desc_.get(), leaf->slotAt(c->index), 1, &left, &c->val);
    if (pr < 0) return pr;
    done += steps - left;
    steps = left;
    if (pr == 0) break;
    leaf.reset();
    int keyDone = 0;
    int kr = moveKeys(c, dir, &keyDone, leaf);
    if (kr != 0) {
      *n = static_cast<int16_t>(done + keyDone);
      return kr;
    }
    int rc = enterValue(c, leaf.get(), dir < 0);
    if (rc < 0) return rc;
    steps -= dir;
    done += dir;
  }
  *n = static_cast<int16_t>(done);
  leaf.reset();
  restamp(c);
  return copyOut(c, keyLength, key, valueLength, value);
}

bool IdxTree::chainRun(IdxCursor* c, int max, const IdxRunSink& sink, int* taken) {
  const IdxNode* at = rememberedLeaf(c);
  if (!at || !(desc_->flags & kTreeDuplicates) || c->val.index < 0 || c->val.page == 0 ||
      c->val.generation != desc_->generation)
    return true;
  const uint32_t width = desc_->keyWidth();
  const uint8_t* slot = at->leafEntry(c->index) + width;
  if (slot[0] == kSlotInline) return true;
  IdxPageRef page(desc_.get());
  // The cursor's value must still be where it was found; else the general step finds it.
  if (page.load(c->val.page) != 0 || c->val.index >= page->count() ||
      desc_->CompareValues(page->value(c->val.index), c->val.value) != 0)
    return true;
  const uint8_t size = desc_->valueSize;
  bool more = true;
  while (more && *taken < max) {
    int index = c->val.index + 1;
    if (index >= page->count()) {
      // A page that cannot be read, or an empty one, is left to the general step to report.
      const uint32_t next = page->next;
      if (next == 0 || page.load(next) != 0 || page->count() == 0) break;
      index = 0;
    }
    c->val.page = page->block();
    c->val.index = static_cast<int16_t>(index);
    std::memcpy(c->val.value, page->value(index), size);
    ++*taken;
    more = sink(c->key.data(), static_cast<uint8_t>(width), c->val.value, size);
  }
  page.reset();
  // Reading chain pages may have made the cache drop objects, the leaf among them.
  restamp(c);
  return more && *taken < max;
}

int IdxTree::MoveRun(IdxCursor* c, int max, const IdxRunSink& sink, int* taken) {
  *taken = 0;
  const uint8_t width = static_cast<uint8_t>(desc_->keyWidth());
  while (*taken < max) {
    if (!chainRun(c, max, sink, taken)) return 0;
    const bool onPair = c->state == 0 && c->onEntry;
    int16_t one = 1;
    int rc = Move(c, false, &one, nullptr, nullptr, nullptr, nullptr);
    if (rc == kAfterLast) {
      // Back onto the pair the failed step left.
      if (onPair) {
        int16_t back = -1;
        int br = Move(c, false, &back, nullptr, nullptr, nullptr, nullptr);
        if (br != 0) return br < 0 ? br : kBadNode;
      }
      return kAfterLast;
    }
    if (rc != 0) return rc;
    ++*taken;
    if (!sink(c->key.data(), width, c->val.value, desc_->valueSize)) return 0;
  }
  return 0;
}

int IdxTree::insertPair(IdxNodeEntry& entry, IdxCursor* c) {
  IdxNodeRef leaf(desc_.get());
  int pos = 0;
  int r = kBadNode;
  // Pairs often go in in ascending order through one cursor (a commit writing its pairs): the
  // leaf the cursor was left on takes a key that falls between two of its keys, or past the end
  // of the last leaf, without a descent.
  if (const IdxNode* at = rememberedLeaf(c)) {
    int p = 0;
    int found = at->Search(entry.keyLen, entry.key, &p);
    bool inside = found == 0 || (p > 0 && p < at->count()) || (p == at->count() && !at->next());
    if (inside && leaf.load(c->leaf) == 0 && leaf.get() == at) {
      r = found;
      pos = p;
    } else {
      leaf.reset();
    }
  }
  if (r == kBadNode) r = descend(entry.keyLen, entry.key, leaf, &pos);
  if (r == 0) return kKeyExists;
  if (r != kNotFound) return r;
  int rc = leaf->InsertEntry(pos, entry, false);
  if (rc == 0) {
    rc = leaf->Write();
    if (rc < 0) {
      // Undoing the insert just made at pos.
      (void)leaf->RemoveEntry(pos);
      return rc;
    }
    place(c, leaf.get(), pos, true, 0, nullptr);
    return 0;
  }
  if (rc != kOverflow) return rc;
  leaf.reset();
  uint8_t key[kUnboundKeyBuffer];
  uint8_t keyLen = entry.keyLen;
  std::memcpy(key, entry.key, keyLen);
  rc = rebalance(entry, IdxChange::insert);
  if (rc < 0) return rc;
  r = descend(keyLen, key, leaf, &pos);
  if (r < 0) return r == kNotFound ? kBadNode : r;
  place(c, leaf.get(), pos, true, 0, nullptr);
  return 0;
}

void IdxTree::makeEntry(IdxNodeEntry& e, uint32_t keyLength, const uint8_t* key, uint32_t valueLength,
                        const uint8_t* value) const {
  assert(keyLength <= desc_->keyWidth() && valueLength <= desc_->valueSize);
  e = IdxNodeEntry();
  e.keyLen = static_cast<uint8_t>(keyLength);
  std::memcpy(e.key, key, keyLength);
  e.slotLen = desc_->slotSize;
  if (valueLength) std::memcpy(e.slot, value, valueLength);
}

int IdxTree::Insert(IdxCursor* c, uint32_t keyLength, const uint8_t* key, uint32_t valueLength,
                    const uint8_t* value) {
  if (valueLength > desc_->valueSize) return kValueTooLong;
  if (keyLength > desc_->keyWidth()) return kKeyTooLong;
  uint8_t v[kMaxValueSize] = {};
  std::memcpy(v, value, valueLength);
  IdxNodeEntry& e = entry_;
  if (!(desc_->flags & kTreeDuplicates)) {
    makeEntry(e, keyLength, key, valueLength, value);
    int rc = insertPair(e, c);
    if (rc < 0) return rc;
    c->val = IdxValuePos();
    std::memcpy(c->val.value, v, desc_->valueSize);
    ++keyCount;
    ++desc_->generation, ++desc_->epoch;
    // The cursor was placed after the change: its position holds in the new epoch.
    c->epoch = desc_->epoch;
    return 0;
  }
  makeEntry(e, keyLength, key, 0, nullptr);
  IdxNodeRef leaf(desc_.get());
  int pos = 0;
  int r = descend(keyLength, key, leaf, &pos);
  if (r < 0 && r != kNotFound) return r;
  if (r == kNotFound) {
    uint8_t len = 0;
    // An empty slot takes its first value inline: always 1403, slot changed.
    (void)idxchain::AddValue(desc_.get(), e.slot, &len, v, &c->val);
    leaf.reset();
    int rc = insertPair(e, c);
    if (rc < 0) return rc;
    c->val.generation = static_cast<uint16_t>(desc_->generation + 1);
  } else {
    place(c, leaf.get(), pos, true, 0, nullptr);
    uint8_t slot[kMaxValueSize + 4];
    std::memcpy(slot, leaf->slotAt(pos), desc_->slotSize);
    uint8_t slotLen = slotLengthOf(slot);
    leaf.reset();
    int rc = idxchain::AddValue(desc_.get(), slot, &slotLen, v, &c->val);
    if (rc < 0) {
      if (rc != kValueExists) invalidate();
      return rc;
    }
    if (rc == kSlotChanged) {
      rc = replaceSlot(c, slot, slotLen);
      if (rc < 0) {
        // Already failing: the first failure is the answer; the tree is marked for a reload.
        (void)idxchain::RemoveValue(desc_.get(), slot, &slotLen, v, nullptr);
        invalidate();
        return rc;
      }
    }
    c->val.generation = static_cast<uint16_t>(desc_->generation + 1);
  }
  ++keyCount;
  ++desc_->generation, ++desc_->epoch;
  return 0;
}

int IdxTree::InsertNeighbours(IdxCursor* c, IdxPairFeed& feed, int* added) {
  *added = 0;
  if (desc_->flags & kTreeDuplicates) return 0;
  // Only a cursor an insert just left on its pair, in a leaf unchanged since, is taken on.
  const IdxNode* at = rememberedLeaf(c);
  if (!at) return 0;
  IdxNodeRef leaf(desc_.get());
  if (leaf.load(c->leaf) != 0 || leaf.get() != at) return 0;
  IdxNodeEntry& e = entry_;
  e.child = 0;
  e.slotLen = desc_->slotSize;
  const uint32_t width = desc_->keyWidth();
  int pos = c->index, gone = 0;
  uint8_t keyLength = 0, valueLength = 0;
  const uint8_t *key = nullptr, *value = nullptr;
  while (feed.Peek(&keyLength, &key, &valueLength, &value)) {
    // A pair the general insert refuses is left to it, to answer the error.
    if (keyLength > width || valueLength > desc_->valueSize) break;
    int p = leaf->count();
    // An ascending run mostly goes past the leaf's last key: one comparison instead of a search.
    bool pastEnd = p > 0 && desc_->CompareKeys(width, leaf->keyAt(p - 1), keyLength, key) < 0;
    if (!pastEnd && leaf->Search(keyLength, key, &p) == 0) break;
    // Where the insert's own shortcut would take the leaf without a descent.
    bool inside = (p > 0 && p < leaf->count()) || (p == leaf->count() && !leaf->next());
    if (!inside) break;
    // The entry's bytes past the key's length are not written; the slot is the value zero-padded.
    e.keyLen = keyLength;
    std::memcpy(e.key, key, keyLength);
    std::memset(e.slot, 0, desc_->slotSize);
    std::memcpy(e.slot, value, valueLength);
    if (leaf->InsertEntry(p, e, false) != 0) break;
    feed.Take();
    pos = p;
    ++gone;
  }
  if (gone == 0) return 0;
  int rc = leaf->Write();
  if (rc < 0) {
    invalidate();
    return rc;
  }
  keyCount += gone;
  desc_->generation = static_cast<uint16_t>(desc_->generation + gone);
  desc_->epoch += static_cast<uint64_t>(gone);
  place(c, leaf.get(), pos, true, 0, nullptr);
  c->val = IdxValuePos();
  std::memcpy(c->val.value, e.slot, desc_->valueSize);
  *added = gone;
  return 0;
}

int IdxTree::Rekey(IdxCursor* c, uint32_t keyLength, const uint8_t* key) {
  if (keyLength != desc_->keyWidth()) return kKeyTooLong;
  IdxNodeRef leaf(desc_.get());
  int pos = 0;
  if (int r = placeOn(c, keyLength, key, leaf, &pos); r != 0) return r;
  IdxNodeEntry& e = scratch_;
  // The key was found: pos lies inside the leaf.
  (void)leaf->ReadEntry(pos, &e);
  std::memcpy(e.key, key, keyLength);
  (void)leaf->ReplaceEntry(pos, e);
  int rc = leaf->Write();
  if (rc < 0) {
    invalidate();
    return rc;
  }
  std::memcpy(c->key.data(), key, keyLength);
  ++desc_->generation, ++desc_->epoch;
  return 0;
}

int IdxTree::replaceSlot(IdxCursor* c, const uint8_t* slot, uint8_t slotLen) {
  IdxNodeRef leaf(desc_.get());
  int pos = 0;
  int r = refind(c, leaf, &pos);
  if (r != 0) return r < 0 && r != kNotFound ? r : kNotFound;
  IdxNodeEntry& e = scratch_;
  // refind answered 0: pos lies inside the leaf.
  (void)leaf->ReadEntry(pos, &e);
  std::memset(e.slot, 0, sizeof e.slot);
  std::memcpy(e.slot, slot, slotLen);
  (void)leaf->ReplaceEntry(pos, e);
  int rc = leaf->Write();
  if (rc < 0) invalidate();
  return rc;
}

int IdxTree::deleteKey(IdxCursor* c) {
  IdxNodeRef leaf(desc_.get());
  int pos = 0;
  int r = refind(c, leaf, &pos);
  if (r != 0) return r < 0 && r != kNotFound ? r : kNotFound;
  int size = leaf->entrySize();
  if (desc_->nodeSize / 4 < leaf->used() - size) {
    // refind answered 0: pos lies inside the leaf.
    (void)leaf->RemoveEntry(pos);
    int rc = leaf->Write();
    if (rc < 0) invalidate();
    return rc;
  }
  IdxNodeEntry& e = entry_;
  e = IdxNodeEntry();
  (void)leaf->ReadEntry(pos, &e);
  leaf.reset();
  return rebalance(e, IdxChange::remove);
}

int IdxTree::Delete(IdxCursor* c, int mode, int* removed) {
  if (removed) *removed = 0;
  if (c->state == kBeforeFirst || c->state == kAfterLast) return kNotFound;
  IdxNodeRef leaf(desc_.get());
  int pos = 0;
  int r = refind(c, leaf, &pos);
  if (r != 0) return r < 0 && r != kNotFound ? r : kNotFound;
  int gone = 1;
  if (desc_->flags & kTreeDuplicates) {
    uint8_t slot[kMaxValueSize + 4];
    std::memcpy(slot, leaf->slotAt(pos), desc_->slotSize);
    uint8_t slotLen = slotLengthOf(slot);
    leaf.reset();
    int rc;
    if (mode == kDeleteWholeKey) {
      int status = 0;
      gone = static_cast<int>(idxchain::CountValues(desc_.get(), slot, true, &status));
      if (status < 0) {
        invalidate();
        return status;
      }
      rc = deleteKey(c);
    } else {
      rc = idxchain::RemoveValue(desc_.get(), slot, &slotLen, nullptr, &c->val);
      if (rc == kSlotChanged) rc = slotLen == 0 ? deleteKey(c) : replaceSlot(c, slot, slotLen);
    }
    if (rc < 0) {
      invalidate();
      return rc;
    }
  } else {
    leaf.reset();
    int rc = deleteKey(c);
    if (rc < 0) return rc;
  }
  keyCount -= gone;
  ++desc_->generation, ++desc_->epoch;
  if (removed) *removed = gone;
  return 0;
}

int IdxTree::DeleteNeighbours(IdxCursor* c, const std::function<bool(const uint8_t* key)>& wanted, int* removed) {
  *removed = 0;
  if ((desc_->flags & kTreeDuplicates) || c->state != 0) return 0;
  IdxNodeRef leaf(desc_.get());
  int pos = 0;
  int r = refind(c, leaf, &pos);
  // A cursor still on a pair was not left by a delete.
  if (r != kNotFound) return r < 0 ? r : 0;
  const uint32_t width = desc_->keyWidth();
  const int size = leaf->entrySize();
  int gone = 0;
  while (pos < leaf->count() && desc_->nodeSize / 4 < leaf->used() - size && wanted(leaf->keyAt(pos))) {
    std::memcpy(c->key.data(), leaf->keyAt(pos), width);
    (void)leaf->RemoveEntry(pos);
    ++gone;
  }
  if (gone == 0) return 0;
  c->keyLen = static_cast<uint8_t>(width);
  c->leaf = leaf->block();
  c->index = static_cast<uint16_t>(pos);
  int rc = leaf->Write();
  if (rc < 0) {
    invalidate();
    return rc;
  }
  keyCount -= gone;
  desc_->generation = static_cast<uint16_t>(desc_->generation + gone);
  desc_->epoch += static_cast<uint64_t>(gone);
  *removed = gone;
  return 0;
}

int IdxTree::CountPairs(int64_t* count) {
  *count = 0;
  IdxNodeRef leaf(desc_.get());
  int rc = edgeLeaf(false, leaf);
  if (rc < 0) return rc;
  bool dups = desc_->flags & kTreeDuplicates;
  int64_t total = 0;
  // A damaged leaf chain must not make the walk endless: it cannot visit more leaves than
  // the file has granules.
  uint64_t budget = uint64_t(desc_->file->highWater) + 1;
  for (;;) {
    if (budget-- == 0) return kBadNode;
    if (dups) {
      for (int i = 0; i < leaf->count(); ++i) {
        int status = 0;
        total += idxchain::CountValues(desc_.get(), leaf->slotAt(i), false, &status);
        if (status < 0) return status;
      }
    } else {
      total += leaf->count();
    }
    uint32_t next = leaf->next();
    if (!next) break;
    IdxNodeRef other(desc_.get());
    rc = other.load(next);
    if (rc < 0) return rc;
    leaf.take(other);
  }
  *count = total;
  keyCount = static_cast<int32_t>(total);
  return 0;
}

int IdxTree::CompareCursors(const IdxCursor& a, const IdxCursor& b) const {
  auto rank = [](const IdxCursor& c) {
    return c.state == kBeforeFirst ? -1 : (c.state == kAfterLast ? 1 : 0);
  };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  if (rank(a) != 0) return 0;
  int r = desc_->CompareKeys(a.keyLen, a.key.data(), b.keyLen, b.key.data());
  if (r) return r < 0 ? -1 : 1;
  auto valueRank = [](const IdxValuePos& v) {
    return v.index == IdxValuePos::kBefore ? 0 : (v.index == IdxValuePos::kAfter ? 2 : 1);
  };
  int ra = valueRank(a.val), rb = valueRank(b.val);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra != 1) return 0;
  r = desc_->CompareValues(a.val.value, b.val.value);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
