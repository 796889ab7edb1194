#include "object/objpool.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <new>

KoObjBufferPool::~KoObjBufferPool() {
  for (KoObjBuffer* b : inUse_) {
    delete b;
  }
  for (KoObjBuffer* b : free_) {
    delete b;
  }
}

int KoObjBufferPool::Init(uint32_t recordSize, uint16_t prefixLength, uint32_t initialDataLength,
                          uint16_t freeLimit) {
  bufferSize_ = recordSize < KoBUF_MIN_SIZE ? KoBUF_MIN_SIZE : recordSize;
  prefixLength_ = prefixLength;
  freeLimit_ = freeLimit;
  free_.reserve(freeLimit);
  for (uint16_t i = 0; i < freeLimit; ++i) {
    free_.push_back(new (std::nothrow) KoObjBuffer(bufferSize_, prefixLength_, initialDataLength));
    if (free_.back() == nullptr) {
      free_.pop_back();
      return kMemFileNoMemory;
    }
  }
  return 0;
}

KoObjBufferPool::Key KoObjBufferPool::KeyOf(const KoObjBuffer* b) {
  return Key{b->objId, b->level > 0 ? b->owner : nullptr, b->level};
}

bool KoObjBufferPool::Less(const Key& a, const Key& b) {
  if (a.id.H != b.id.H) {
    return a.id.H < b.id.H;
  }
  if (a.id.L != b.id.L) {
    return a.id.L < b.id.L;
  }
  if (a.owner != b.owner) {
    return std::less<const void*>()(a.owner, b.owner);
  }
  return a.level < b.level;
}

KoObjBuffer* KoObjBufferPool::FindLower(const Key& key) {
  KoObjBuffer* exact = nullptr;
  return Scan(key, exact);
}

KoObjBuffer* KoObjBufferPool::Scan(const Key& key, KoObjBuffer*& exact, InUseSet::iterator* after) {
  // Every buffer of the object follows its first one, and an object has few: one descent finds
  // the exact buffer and the lower one together.
  exact = nullptr;
  KoObjBuffer* levelZero = nullptr;
  KoObjBuffer* best = nullptr;
  // An object is often looked up and then taken: the second scan starts where the first did
  // while the list is unchanged.
  if (!scanned_ || !(scannedId_ == key.id)) {
    scannedFrom_ = inUse_.lower_bound(Key{key.id, nullptr, 0});
    scannedId_ = key.id;
    scanned_ = true;
  }
  auto it = scannedFrom_;
  for (; it != inUse_.end() && (*it)->objId == key.id; ++it) {
    KoObjBuffer* b = *it;
    const Key k = KeyOf(b);
    if (!Less(k, key) && !Less(key, k)) {
      exact = b;  // the last one is the newest
    }
    if (b->level == 0) {
      levelZero = b;  // the last one is the newest
    } else if (b->owner == key.owner && b->level < key.level && (best == nullptr || b->level >= best->level)) {
      best = b;
    }
  }
  if (after) *after = it;
  return best != nullptr ? best : levelZero;
}

int KoObjBufferPool::Find(const Key& key, int mode, KoObjBuffer*& out, InUseSet::iterator* after) {
  out = nullptr;
  KoObjBuffer* found = nullptr;
  KoObjBuffer* lower = Scan(key, found, after);
  if (found == nullptr) {
    if (mode == KoBUF_THIS_LEVEL || key.level == 0) {
      return KoERR_NOT_IN_LIST;
    }
    found = lower;
    if (found == nullptr) {
      return KoERR_NOT_IN_LIST;
    }
  }
  if (found->deleted != 0) {
    if (mode == KoBUF_THIS_LEVEL && found->level == key.level) {
      found->deleted = 0;
    } else if (mode != KoBUF_EXACT) {
      return KoERR_OBJ_DELETED;
    }
  } else if (mode == KoBUF_COPY_LOWER && found->level < key.level) {
    out = found;
    return KoERR_SEEK_END;
  }
  out = found;
  return 0;
}

KoObjBufferPool::InUseSet::iterator KoObjBufferPool::Place(KoObjBuffer* buffer, InUseSet::iterator hint) {
  // The buffer goes at the end of its equal range, keeping the newest of a key last. A hint
  // standing there (before a greater buffer, after none greater) places it without a search.
  const Key key = KeyOf(buffer);
  const bool fits = (hint == inUse_.end() || Less(key, KeyOf(*hint))) &&
                    (hint == inUse_.begin() || !Less(key, KeyOf(*std::prev(hint))));
  scanned_ = false;
  if (spareEntries_.empty()) return fits ? inUse_.insert(hint, buffer) : inUse_.insert(buffer);
  InUseSet::node_type node = std::move(spareEntries_.back());
  spareEntries_.pop_back();
  node.value() = buffer;
  return fits ? inUse_.insert(hint, std::move(node)) : inUse_.insert(std::move(node));
}

void KoObjBufferPool::Insert(KoObjBuffer* buffer, InUseSet::iterator hint) {
  const InUseSet::iterator at = Place(buffer, hint);
  if (sparePositions_.empty()) {
    positions_[buffer] = at;
  } else {
    Positions::node_type node = std::move(sparePositions_.back());
    sparePositions_.pop_back();
    node.key() = buffer;
    node.mapped() = at;
    const bool placed = positions_.insert(std::move(node)).inserted;
    assert(placed && "a buffer stands once in the list");
    (void)placed;
  }
  assert(positions_.size() == inUse_.size());
}

void KoObjBufferPool::Erase(InUseSet::iterator at) {
  Positions::node_type position = positions_.extract(*at);
  scanned_ = false;
  InUseSet::node_type entry = inUse_.extract(at);
  // Kept up to the free-buffer limit: what stays in use at once is seldom more.
  if (spareEntries_.size() < std::max<size_t>(freeLimit_, 1)) {
    spareEntries_.push_back(std::move(entry));
    if (!position.empty()) sparePositions_.push_back(std::move(position));
  }
  assert(positions_.size() == inUse_.size());
}

KoObjBuffer* KoObjBufferPool::TakeFree(uint32_t initialDataLength) {
  if (!free_.empty()) {
    KoObjBuffer* b = free_.back();
    free_.pop_back();
    if (initialDataLength != 0 && b->Reserve(initialDataLength) != 0) {
      Recycle(b);
      return nullptr;
    }
    return b;
  }
  return new (std::nothrow) KoObjBuffer(bufferSize_, prefixLength_, initialDataLength);
}

void KoObjBufferPool::Recycle(KoObjBuffer* buffer) {
  assert(buffer->PinCount() == 0 && "only unpinned buffers are recycled");
  if (inUse_.size() < freeLimit_) {
    buffer->Reset();
    free_.push_back(buffer);
  } else {
    delete buffer;
  }
}

KoObjBuffer* KoObjBufferPool::Acquire(const KoObjId& id, const void* owner, uint16_t level, int& found,
                                      uint32_t initialDataLength, int mode) {
  found = 0;
  const Key key{id, level > 0 ? owner : nullptr, level};
  KoObjBuffer* hit = nullptr;
  // Past the object's buffers: where a new one usually goes (nothing below changes the list).
  InUseSet::iterator after = inUse_.end();
  const int rc = Find(key, mode, hit, &after);
  if (rc == 0) {
    hit->Pin();
    found = 1;
    return hit;
  }
  if (rc == KoERR_OBJ_DELETED) {
    return nullptr;
  }
  KoObjBuffer* temp = TakeFree(initialDataLength);
  if (temp == nullptr) {
    return nullptr;
  }
  temp->objId = id;
  temp->owner = owner;
  temp->level = level;
  temp->Pin();
  if (mode == KoBUF_COPY_LOWER || mode == KoBUF_THIS_LEVEL) {
    KoObjBuffer* lower = rc == KoERR_SEEK_END ? hit : FindLower(key);
    if (lower != nullptr) {
      temp->objectState = lower->objectState;
      if (mode == KoBUF_COPY_LOWER) {
        if (temp->CopyImage(*lower) != 0) {
          temp->Unpin();
          Recycle(temp);
          return nullptr;
        }
        temp->Seek(lower->Tell());
        found = 1;
      }
    }
  } else {
    temp->level = 0;
  }
  Insert(temp, after);
  return temp;
}

KoObjBufferPool::InUseSet::iterator KoObjBufferPool::Locate(const KoObjBuffer* buffer) {
  auto at = positions_.find(buffer);
  return at == positions_.end() ? inUse_.end() : at->second;
}

int KoObjBufferPool::Release(KoObjBuffer* buffer) {
  const auto at = Locate(buffer);
  if (at == inUse_.end()) {
    return KoERR_NOT_IN_LIST;
  }
  const uint16_t left = buffer->Unpin();
  if (left != 0) {
    return left;
  }
  Erase(at);
  Recycle(buffer);
  return 0;
}

bool KoObjBufferPool::Holds(const KoObjId& id, const void* owner, uint16_t level, int mode) {
  KoObjBuffer* hit = nullptr;
  return Find(Key{id, level > 0 ? owner : nullptr, level}, mode, hit) != KoERR_NOT_IN_LIST;
}

KoObjectDesc* KoObjBufferPool::Lookup(const KoObjId& id, const void* owner, uint16_t level) {
  KoObjBuffer* hit = nullptr;
  return Find(Key{id, level > 0 ? owner : nullptr, level}, KoBUF_AT_OR_BELOW, hit) == 0 ? hit->objectState
                                                                                         : nullptr;
}

int KoObjBufferPool::CommitBuffer(KoObjBuffer* buffer, uint16_t level) {
  const auto position = positions_.find(buffer);
  if (position == positions_.end()) {
    return KoERR_NOT_IN_LIST;
  }
  // A committed buffer usually keeps its place among its neighbours: then only its key changes
  // (the list orders by what the buffer holds), else it moves where Place puts it.
  scanned_ = false;
  const auto at = position->second;
  const Key key{buffer->objId, level > 0 ? buffer->owner : nullptr, level};
  const auto next = std::next(at);
  if ((next == inUse_.end() || Less(key, KeyOf(*next))) &&
      (at == inUse_.begin() || !Less(key, KeyOf(*std::prev(at))))) {
    buffer->level = level;
    return 0;
  }
  inUse_.erase(at);
  buffer->level = level;
  position->second = Place(buffer, next);
  assert(positions_.size() == inUse_.size());
  return 0;
}

void KoObjBufferPool::CommitAll(uint16_t level) {
  std::vector<KoObjBuffer*> all(inUse_.begin(), inUse_.end());
  scanned_ = false;
  inUse_.clear();
  for (KoObjBuffer* b : all) {
    if (b->level > level) {
      b->level = level;
    }
  }
  // The committed copy lay behind the lower one it replaces; a stable sort keeps it there, and
  // inserting in that order keeps it the newest of its key.
  std::stable_sort(all.begin(), all.end(), ByKey());
  for (KoObjBuffer* b : all) {
    positions_[b] = inUse_.insert(inUse_.end(), b);
  }
}

void KoObjBufferPool::DropAbove(uint16_t level) {
  for (auto it = inUse_.end(); it != inUse_.begin();) {
    --it;
    KoObjBuffer* b = *it;
    if (b->level <= level) {
      continue;
    }
    if (b->Unpin() == 0) {
      positions_.erase(b);
      scanned_ = false;
      it = inUse_.erase(it);
      Recycle(b);
    }
  }
}
