#include "index/idxchain.h"

#include <algorithm>
#include <cstring>

#include "block/blkfile.h"

using namespace idx;

namespace {

int mapBlock(int rc) {
  if (rc == blk::kBadBlock) return kBadPage;
  if (rc == blk::kDiskFull) return kDiskFull;
  if (rc == blk::kNoMemory) return kNoMemory;
  if (rc == blk::kLockViolation) return kNodeLocked;
  return rc;
}

}  // namespace

IdxChainPage::IdxChainPage(const IdxTreeDesc* desc) : desc_(desc), buffer_(desc->chainSize, 0) {}

void IdxChainPage::Clear() {
  std::fill(buffer_.begin(), buffer_.end(), 0);
  count_ = 0;
  next = prev = 0;
}

void IdxChainPage::CopyValues(const IdxChainPage& other) {
  buffer_ = other.buffer_;
  count_ = other.count_;
  next = other.next;
  prev = other.prev;
}

void IdxChainPage::TakeRange(IdxChainPage& from, int start) {
  for (int i = start; i < from.count_; ++i) InsertAt(-1, from.value(i));
  int removed = from.count_ - start;
  uint32_t v = desc_->valueSize;
  std::memset(from.buffer_.data() + kPageValues + start * v, 0, size_t(removed) * v);
  from.count_ = start;
}

int IdxChainPage::Read(uint32_t block) {
  uint32_t size = 0;
  int rc = blkget(desc_->file, block, desc_->chainSize, buffer_.data(), &size);
  if (rc < 0) return mapBlock(rc);
  if (rc == blk::kTooSmall) return kBadPage;
  if (rc == blk::kShorter) std::fill(buffer_.begin() + size, buffer_.end(), 0);
  uint8_t order = desc_->byteOrder;
  const uint8_t* d = buffer_.data();
  int count = blk::load16(d + kPageCount, order);
  if (size < kPageValues || d[kPageMarker] != kPageMarkerByte ||
      blk::load16(d + kPageTreeId, order) != desc_->treeId || count > desc_->valuesPerPage ||
      kPageValues + uint32_t(count) * desc_->valueSize > size)
    return kBadPage;
  block_ = block;
  next = blk::load32(d + kPageNext, order);
  prev = blk::load32(d + kPagePrev, order);
  count_ = count;
  return 0;
}

int IdxChainPage::Write() {
  uint8_t order = desc_->byteOrder;
  uint8_t* d = buffer_.data();
  blk::store16(d + kPageTreeId, desc_->treeId, order);
  d[kPageMarker] = kPageMarkerByte;
  blk::store32(d + kPageNext, next, order);
  blk::store32(d + kPagePrev, prev, order);
  blk::store16(d + kPageCount, static_cast<uint16_t>(count_), order);
  if (block_) return mapBlock(blkput(desc_->file, block_, d, desc_->chainSize));
  uint32_t block = 0;
  int rc = blknew(desc_->file, &block, d, desc_->chainSize);
  if (rc < 0) return mapBlock(rc);
  auto* cache = &const_cast<IdxTreeDesc*>(desc_)->cache;
  // A new block that is cached, current or held, was handed out while live: the file is damaged,
  // and the block is someone else's, so it is not given back either.
  if (cache->DropStale(block) < 0) return kBadPage;
  int added = cache->Add(block, IdxNodeCache::kPage, this);
  if (added < 0) {
    // Already failing: the first failure is the answer; a block that cannot be freed stays allocated.
    (void)blkdelete(desc_->file, block);
    return added;
  }
  block_ = block;
  return 0;
}

int IdxChainPage::Free() {
  if (!block_) return 0;
  int rc = blkdelete(desc_->file, block_);
  if (rc < 0) return mapBlock(rc);
  IdxCached* self = nullptr;
  const_cast<IdxTreeDesc*>(desc_)->cache.Remove(block_, IdxNodeCache::kPage, &self);
  block_ = 0;
  return 0;
}

int IdxChainPage::ValueAt(int index, uint8_t* out) const {
  if (index < 0 || index >= count_) return kBadPage;
  std::memcpy(out, value(index), desc_->valueSize);
  return 0;
}

int IdxChainPage::Find(const uint8_t* v, int* index) const {
  int low = 0, high = count_ - 1;
  while (low <= high) {
    int mid = (low + high) / 2;
    int r = desc_->CompareValues(value(mid), v);
    if (r == 0) {
      *index = mid;
      return 0;
    }
    if (r < 0)
      low = mid + 1;
    else
      high = mid - 1;
  }
  *index = low;
  return kNotFound;
}

int IdxChainPage::InsertAt(int index, const uint8_t* v) {
  if (full()) return kOverflow;
  if (index < 0 || index > count_) index = count_;
  uint32_t size = desc_->valueSize;
  uint8_t* at = buffer_.data() + kPageValues + index * size;
  std::memmove(at + size, at, size_t(count_ - index) * size);
  std::memcpy(at, v, size);
  ++count_;
  return 0;
}

int IdxChainPage::RemoveAt(int index) {
  if (index < 0 || index >= count_) return kBadPage;
  uint32_t size = desc_->valueSize;
  uint8_t* at = buffer_.data() + kPageValues + index * size;
  std::memmove(at, at + size, size_t(count_ - index - 1) * size);
  --count_;
  std::memset(buffer_.data() + kPageValues + count_ * size, 0, size);
  return 0;
}

int IdxPageRef::load(uint32_t block) {
  reset();
  IdxCached* object = nullptr;
  int rc = desc_->cache.Use(block, IdxNodeCache::kPage, &object);
  if (rc == 0) {
    page_ = static_cast<IdxChainPage*>(object);
    return 0;
  }
  if (rc == kCacheStale) {
    auto* page = static_cast<IdxChainPage*>(object);
    int loaded = page->Read(block);
    if (loaded < 0) {
      // The element was just used, so it is there: giving the use back cannot fail.
      (void)desc_->cache.Unuse(block, IdxNodeCache::kPage);
      return loaded;
    }
    (void)desc_->cache.Restamp(block, IdxNodeCache::kPage, page);
    page_ = page;
    return 0;
  }
  // A block cached as a node is a chain pointer into a node: damage, and the node may be held.
  if (rc == kCacheType && desc_->cache.DropStale(block) < 0) return kBadPage;
  if (block == 0) return kBadPage;
  auto* page = new IdxChainPage(desc_);
  int loaded = page->Read(block);
  if (loaded >= 0) loaded = desc_->cache.Add(block, IdxNodeCache::kPage, page);
  if (loaded < 0) {
    delete page;
    return loaded;
  }
  page_ = page;
  return 0;
}

void IdxPageRef::fresh() {
  reset();
  page_ = new IdxChainPage(desc_);
}

void IdxPageRef::reset() {
  if (!page_) return;
  if (page_->block() && desc_->cache.objectOf(page_->block()) == page_)
    // The cache holds this page under its block: giving the use back cannot fail.
    (void)desc_->cache.Unuse(page_->block(), IdxNodeCache::kPage);
  else
    delete page_;
  page_ = nullptr;
}

namespace idxchain {

uint32_t HeadOf(const IdxTreeDesc* desc, const uint8_t* slot) {
  return blk::load32(slot + 1, desc->byteOrder);
}

namespace {

void setInline(IdxTreeDesc* desc, uint8_t* slot, uint8_t* slotLen, const uint8_t* value, IdxValuePos* pos) {
  slot[0] = kSlotInline;
  std::memcpy(slot + 1, value, desc->valueSize);
  *slotLen = static_cast<uint8_t>(desc->valueSize + 1);
  if (pos) {
    pos->index = 0;
    pos->page = 0;
    std::memcpy(pos->value, value, desc->valueSize);
  }
}

// The key's last value goes back inline after `removed` left the chain. A cursor that stood on the
// removed value stays between values, so that its next move reaches the removed value's neighbour.
void inlineAfterRemoval(IdxTreeDesc* desc, uint8_t* slot, uint8_t* slotLen, const uint8_t* last,
                        const uint8_t* removed, IdxValuePos* pos) {
  setInline(desc, slot, slotLen, last, pos);
  if (pos)
    pos->index = desc->CompareValues(removed, last) <= 0 ? IdxValuePos::kBefore : IdxValuePos::kAfter;
}

void setPos(IdxValuePos* pos, const IdxTreeDesc* desc, uint32_t page, int index, const uint8_t* value) {
  if (!pos) return;
  pos->page = page;
  pos->index = static_cast<int16_t>(index);
  pos->generation = desc->generation;
  if (value) std::memcpy(pos->value, value, desc->valueSize);
}

// Finds a value in the chain from its head. A search never revisits a page, and once it has
// moved backwards it stops at the insertion point, so a damaged or odd chain cannot make it cycle.
int findInChain(uint32_t head, const uint8_t* value, IdxPageRef& ref, int* index) {
  std::vector<uint32_t> visited;
  uint32_t current = head;
  bool movedBack = false;
  for (;;) {
    int rc = ref.load(current);
    if (rc < 0) return rc;
    visited.push_back(current);
    int at = 0;
    int found = ref->Find(value, &at);
    *index = at;
    if (found == 0) return 0;
    uint32_t target = 0;
    if (at == ref->count() && ref->next != 0 && !movedBack) {
      target = (current == head && ref->prev) ? ref->prev : ref->next;
    } else if (at == 0 && current != head && ref->prev != 0) {
      target = ref->prev;
      movedBack = true;
    }
    if (!target || std::find(visited.begin(), visited.end(), target) != visited.end()) return kNotFound;
    current = target;
  }
}

}  // namespace

int AddValue(IdxTreeDesc* desc, uint8_t* slot, uint8_t* slotLen, const uint8_t* value, IdxValuePos* pos) {
  bool sameValues = desc->flags & kTreeSameValues;
  if (*slotLen == 0) {
    setInline(desc, slot, slotLen, value, pos);
    return kSlotChanged;
  }
  if (slot[0] == kSlotInline) {
    int r = desc->CompareValues(slot + 1, value);
    if (r == 0 && !sameValues) return kValueExists;
    IdxPageRef page(desc);
    page.fresh();
    const uint8_t* low = r <= 0 ? slot + 1 : value;
    const uint8_t* high = r <= 0 ? value : slot + 1;
    // A fresh page has room for two values.
    (void)page->InsertAt(-1, low);
    (void)page->InsertAt(-1, high);
    int rc = page->Write();
    if (rc < 0) return rc;
    // The cursor stands on the value just inserted, as every insert leaves it.
    int at = r <= 0 ? 1 : 0;
    setPos(pos, desc, page->block(), at, page->value(at));
    slot[0] = kSlotChained;
    blk::store32(slot + 1, page->block(), desc->byteOrder);
    *slotLen = static_cast<uint8_t>(kChainedSlotLength);
    return kSlotChanged;
  }
  uint32_t head = HeadOf(desc, slot);
  IdxPageRef page(desc);
  int index = 0;
  int found = findInChain(head, value, page, &index);
  if (found == 0 && !sameValues) return kValueExists;
  if (found < 0 && found != kNotFound) return found;
  if (!page->full()) {
    // The page is not full and index lies inside it.
    (void)page->InsertAt(index, value);
    int rc = page->Write();
    if (rc < 0) {
      // Undoing the insert just made.
      (void)page->RemoveAt(index);
      return rc;
    }
    setPos(pos, desc, page->block(), index, value);
    return 0;
  }
  // Split the full page: the upper part (or, at the end, only the new value) opens a new page.
  IdxChainPage* p = page.get();
  IdxPageRef right(desc);
  right.fresh();
  right->prev = p->block();
  right->next = p->next;
  int n = p->count();
  bool atEnd = index >= n;
  int newIndex = 0;
  bool newInRight = atEnd;
  if (atEnd) {
    // A fresh page, and a page that gave half its values away, have room for one more.
    (void)right->InsertAt(-1, value);
  } else {
    // The values from max(i, n / 2) on move right; the new value then goes into P at i.
    right->TakeRange(*p, std::max(index, n / 2));
    (void)p->InsertAt(index, value);
    newIndex = index;
  }
  int rc = right->Write();
  if (rc < 0) return rc;
  uint32_t oldNext = p->next;
  p->next = right->block();
  if (oldNext) {
    IdxPageRef following(desc);
    rc = following.load(oldNext);
    if (rc < 0) return rc;
    following->prev = right->block();
    rc = following->Write();
    if (rc < 0) return rc;
  } else if (p->block() == head) {
    p->prev = right->block();
  } else {
    IdxPageRef headPage(desc);
    rc = headPage.load(head);
    if (rc < 0) return rc;
    headPage->prev = right->block();
    rc = headPage->Write();
    if (rc < 0) return rc;
  }
  rc = p->Write();
  if (rc < 0) return rc;
  if (newInRight)
    setPos(pos, desc, right->block(), 0, value);
  else
    setPos(pos, desc, p->block(), newIndex, value);
  return 0;
}

namespace {

// Finds the page and index the position stands on, searching again after any change of the tree.
int locate(IdxTreeDesc* desc, uint32_t head, IdxValuePos* pos, IdxPageRef& ref, int* index) {
  if (pos->generation == desc->generation && pos->page && pos->index >= 0) {
    int rc = ref.load(pos->page);
    if (rc == 0 && pos->index < ref->count() && desc->CompareValues(ref->value(pos->index), pos->value) == 0) {
      *index = pos->index;
      return 0;
    }
  }
  int rc = findInChain(head, pos->value, ref, index);
  if (rc == 0) setPos(pos, desc, ref->block(), *index, nullptr);
  return rc;
}

}  // namespace

int RemoveValue(IdxTreeDesc* desc, uint8_t* slot, uint8_t* slotLen, const uint8_t* value, IdxValuePos* pos) {
  if (*slotLen == 0) return kNotFound;
  // A cursor left between values by an earlier removal no longer stands on a value.
  if (!value && (!pos || pos->index < 0)) return kNotFound;
  if (slot[0] == kSlotInline) {
    *slotLen = 0;
    if (pos) pos->page = 0, pos->index = 0;
    return kSlotChanged;
  }
  uint32_t head = HeadOf(desc, slot);
  IdxPageRef page(desc);
  int index = 0;
  int rc;
  if (value) {
    rc = findInChain(head, value, page, &index);
  } else {
    rc = locate(desc, head, pos, page, &index);
  }
  if (rc < 0) return rc;
  uint8_t removed[kMaxValueSize];
  std::memcpy(removed, page->value(index), desc->valueSize);
  IdxChainPage* p = page.get();
  if (p->count() > 1) {
    rc = p->RemoveAt(index);
    if (rc < 0) return rc;
    if (p->block() == head && p->next == 0 && p->count() == 1) {
      uint8_t last[kMaxValueSize];
      // The page keeps one value.
      (void)p->ValueAt(0, last);
      rc = p->Free();
      if (rc < 0) return rc;
      inlineAfterRemoval(desc, slot, slotLen, last, removed, pos);
      return kSlotChanged;
    }
    return p->Write();
  }
  // The page's only value: the page leaves the chain.
  if (p->block() == head) {
    IdxPageRef following(desc);
    rc = following.load(p->next);
    if (rc < 0) return rc;
    uint32_t last = p->prev == following->block() ? 0 : p->prev;
    p->CopyValues(*following.get());
    p->prev = last;
    if (p->next) {
      IdxPageRef after(desc);
      rc = after.load(p->next);
      if (rc < 0) return rc;
      after->prev = head;
      rc = after->Write();
      if (rc < 0) return rc;
    }
    rc = following->Free();
    if (rc < 0) return rc;
  } else {
    uint32_t before = p->prev, after = p->next;
    IdxPageRef prevPage(desc);
    rc = prevPage.load(before);
    if (rc < 0) return rc;
    prevPage->next = after;
    if (after) {
      IdxPageRef nextPage(desc);
      rc = nextPage.load(after);
      if (rc < 0) return rc;
      nextPage->prev = before;
      rc = nextPage->Write();
      if (rc < 0) return rc;
    } else if (before == head) {
      prevPage->prev = 0;
    } else {
      IdxPageRef headPage(desc);
      rc = headPage.load(head);
      if (rc < 0) return rc;
      headPage->prev = before;
      rc = headPage->Write();
      if (rc < 0) return rc;
    }
    rc = p->Free();
    if (rc < 0) return rc;
    rc = prevPage->Write();
    if (rc < 0) return rc;
  }
  IdxPageRef headPage(desc);
  rc = headPage.load(head);
  if (rc < 0) return rc;
  if (headPage->next == 0 && headPage->count() == 1) {
    uint8_t last[kMaxValueSize];
    // The head page holds the key's last value.
    (void)headPage->ValueAt(0, last);
    rc = headPage->Free();
    if (rc < 0) return rc;
    inlineAfterRemoval(desc, slot, slotLen, last, removed, pos);
    return kSlotChanged;
  }
  return headPage->Write();
}

// A value the key does not hold leaves the cursor between the values around it: it then stands
// on no value, and a move reaches the neighbour in its direction.
int FindValue(IdxTreeDesc* desc, const uint8_t* slot, const uint8_t* value, IdxValuePos* pos) {
  if (slot[0] == kSlotInline) {
    int r = desc->CompareValues(value, slot + 1);
    setPos(pos, desc, 0, 0, slot + 1);
    if (r == 0) return 0;
    pos->index = r < 0 ? IdxValuePos::kBefore : IdxValuePos::kAfter;
    return kNotFound;
  }
  IdxPageRef page(desc);
  int index = 0;
  int rc = findInChain(HeadOf(desc, slot), value, page, &index);
  if (rc == kNotFound) setPos(pos, desc, page->block(), index, value);
  if (rc < 0) return rc;
  setPos(pos, desc, page->block(), index, page->value(index));
  return 0;
}

int PositionValue(IdxTreeDesc* desc, const uint8_t* slot, int how, int* n, IdxValuePos* pos) {
  bool chained = slot[0] == kSlotChained;
  uint32_t head = chained ? HeadOf(desc, slot) : 0;
  IdxPageRef page(desc);
  int rc;
  if (how == 0 || how == 2) {
    if (!chained) {
      setPos(pos, desc, 0, 0, slot + 1);
      return 0;
    }
    rc = page.load(head);
    if (rc < 0) return rc;
    if (how == 2 && page->prev) {
      rc = page.load(page->prev);
      if (rc < 0) return rc;
    }
    int index = how == 0 ? 0 : page->count() - 1;
    if (index < 0) return kBadPage;
    setPos(pos, desc, page->block(), index, page->value(index));
    return 0;
  }
  int steps = *n;
  if (!chained) {
    while (steps != 0) {
      if (steps > 0) {
        if (pos->index == IdxValuePos::kBefore) {
          setPos(pos, desc, 0, 0, slot + 1);
          --steps;
        } else {
          pos->index = IdxValuePos::kAfter;
          *n = steps;
          return kAfterValues;
        }
      } else {
        if (pos->index == IdxValuePos::kAfter) {
          setPos(pos, desc, 0, 0, slot + 1);
          ++steps;
        } else {
          pos->index = IdxValuePos::kBefore;
          *n = steps;
          return kBeforeValues;
        }
      }
    }
    *n = 0;
    return 0;
  }
  int index = 0;
  if (pos->index == IdxValuePos::kBefore || pos->index == IdxValuePos::kAfter) {
    bool before = pos->index == IdxValuePos::kBefore;
    if ((before && steps < 0) || (!before && steps > 0)) {
      *n = steps;
      return before ? kBeforeValues : kAfterValues;
    }
    if (steps == 0) {
      *n = 0;
      return 0;
    }
    rc = page.load(head);
    if (rc < 0) return rc;
    if (!before && page->prev) {
      rc = page.load(page->prev);
      if (rc < 0) return rc;
    }
    index = before ? 0 : page->count() - 1;
    steps += before ? -1 : 1;
  } else {
    rc = locate(desc, head, pos, page, &index);
    // The value was removed: the cursor stands at its insertion point, so the first step reaches
    // the removed value's neighbour in the direction of the move.
    if (rc == kNotFound) {
      if (steps > 0) --index;
    } else if (rc < 0) {
      return rc;
    }
  }
  while (steps != 0) {
    if (steps > 0) {
      if (index + 1 < page->count()) {
        ++index;
      } else if (page->next) {
        rc = page.load(page->next);
        if (rc < 0) return rc;
        index = 0;
      } else {
        pos->index = IdxValuePos::kAfter;
        pos->page = page->block();
        *n = steps;
        return kAfterValues;
      }
      --steps;
    } else {
      if (index > 0) {
        --index;
      } else if (page->block() != head && page->prev) {
        rc = page.load(page->prev);
        if (rc < 0) return rc;
        index = page->count() - 1;
      } else {
        pos->index = IdxValuePos::kBefore;
        pos->page = page->block();
        *n = steps;
        return kBeforeValues;
      }
      ++steps;
    }
  }
  if (index < 0 || index >= page->count()) return kBadPage;
  setPos(pos, desc, page->block(), index, page->value(index));
  *n = 0;
  return 0;
}

int64_t CountValues(IdxTreeDesc* desc, const uint8_t* slot, bool freePages, int* status) {
  *status = 0;
  if (slot[0] == kSlotInline) return 1;
  int64_t total = 0;
  uint32_t current = HeadOf(desc, slot);
  std::vector<uint32_t> visited;
  IdxPageRef page(desc);
  while (current) {
    if (std::find(visited.begin(), visited.end(), current) != visited.end()) {
      *status = kBadPage;
      return total;
    }
    visited.push_back(current);
    int rc = page.load(current);
    if (rc < 0) {
      *status = rc;
      return total;
    }
    total += page->count();
    current = page->next;
    if (freePages) {
      rc = page->Free();
      if (rc < 0) {
        *status = rc;
        return total;
      }
    }
  }
  return total;
}

}  // namespace idxchain
