#include "object/objpool.h"

#include <algorithm>
#include <cassert>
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
  inUse_.reserve(freeLimit);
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
  KoObjBuffer* levelZero = nullptr;
  KoObjBuffer* best = nullptr;
  auto it = std::lower_bound(inUse_.begin(), inUse_.end(), Key{key.id, nullptr, 0},
                             [](const KoObjBuffer* b, const Key& k) { return Less(KeyOf(b), k); });
  for (; it != inUse_.end() && (*it)->objId == key.id; ++it) {
    KoObjBuffer* b = *it;
    if (b->level == 0) {
      levelZero = b;  // the last one is the newest
    } else if (b->owner == key.owner && b->level < key.level && (best == nullptr || b->level >= best->level)) {
      best = b;
    }
  }
  return best != nullptr ? best : levelZero;
}

int KoObjBufferPool::Find(const Key& key, int mode, KoObjBuffer*& out) {
  out = nullptr;
  auto range = std::equal_range(inUse_.begin(), inUse_.end(), key, [](const auto& x, const auto& y) {
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Key>) {
      return Less(x, KeyOf(y));
    } else {
      return Less(KeyOf(x), y);
    }
  });
  KoObjBuffer* found = range.first != range.second ? *(range.second - 1) : nullptr;
  if (found == nullptr) {
    if (mode == KoBUF_THIS_LEVEL || key.level == 0) {
      return KoERR_NOT_IN_LIST;
    }
    found = FindLower(key);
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

void KoObjBufferPool::Insert(KoObjBuffer* buffer) {
  const Key key = KeyOf(buffer);
  auto at = std::upper_bound(inUse_.begin(), inUse_.end(), key,
                             [](const Key& k, const KoObjBuffer* b) { return Less(k, KeyOf(b)); });
  inUse_.insert(at, buffer);
  assert(std::is_sorted(inUse_.begin(), inUse_.end(),
                        [](const KoObjBuffer* a, const KoObjBuffer* b) { return Less(KeyOf(a), KeyOf(b)); }) &&
         "the in-use list stays sorted");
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
  const int rc = Find(key, mode, hit);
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
  Insert(temp);
  return temp;
}

size_t KoObjBufferPool::IndexOf(const KoObjBuffer* buffer) const {
  // The list is sorted by key: look among the buffers of the buffer's own key first.
  const Key key = KeyOf(buffer);
  auto it = std::lower_bound(inUse_.begin(), inUse_.end(), key,
                             [](const KoObjBuffer* b, const Key& k) { return Less(KeyOf(b), k); });
  for (; it != inUse_.end() && !Less(key, KeyOf(*it)); ++it) {
    if (*it == buffer) {
      return static_cast<size_t>(it - inUse_.begin());
    }
  }
  // A buffer whose key changed while listed is still found.
  for (size_t i = 0; i < inUse_.size(); ++i) {
    if (inUse_[i] == buffer) {
      return i;
    }
  }
  return inUse_.size();
}

int KoObjBufferPool::Release(KoObjBuffer* buffer) {
  const size_t at = IndexOf(buffer);
  if (at == inUse_.size()) {
    return KoERR_NOT_IN_LIST;
  }
  const uint16_t left = buffer->Unpin();
  if (left != 0) {
    return left;
  }
  inUse_.erase(inUse_.begin() + static_cast<std::ptrdiff_t>(at));
  Recycle(buffer);
  return 0;
}

KoObjectDesc* KoObjBufferPool::Lookup(const KoObjId& id, const void* owner, uint16_t level) {
  KoObjBuffer* hit = nullptr;
  return Find(Key{id, level > 0 ? owner : nullptr, level}, KoBUF_AT_OR_BELOW, hit) == 0 ? hit->objectState
                                                                                         : nullptr;
}

int KoObjBufferPool::CommitBuffer(KoObjBuffer* buffer, uint16_t level) {
  const size_t at = IndexOf(buffer);
  if (at == inUse_.size()) {
    return KoERR_NOT_IN_LIST;
  }
  inUse_.erase(inUse_.begin() + static_cast<std::ptrdiff_t>(at));
  buffer->level = level;
  Insert(buffer);
  return 0;
}

void KoObjBufferPool::CommitAll(uint16_t level) {
  for (KoObjBuffer* b : inUse_) {
    if (b->level > level) {
      b->level = level;
    }
  }
  // The committed copy lay behind the lower one it replaces; a stable sort keeps it there, so
  // it is the newest of its key.
  std::stable_sort(inUse_.begin(), inUse_.end(),
                   [](const KoObjBuffer* a, const KoObjBuffer* b) { return Less(KeyOf(a), KeyOf(b)); });
}

void KoObjBufferPool::DropAbove(uint16_t level) {
  for (size_t i = inUse_.size(); i-- > 0;) {
    KoObjBuffer* b = inUse_[i];
    if (b->level <= level) {
      continue;
    }
    if (b->Unpin() == 0) {
      inUse_.erase(inUse_.begin() + static_cast<std::ptrdiff_t>(i));
      Recycle(b);
    }
  }
}
