/*
 * Keeps the buffers in use in one chain per object and finds a chain through a hash table that
 * holds its first buffer. Acquire asks Find for a fitting buffer and pins it, or takes one from
 * the free list or the heap, fills in its key and inserts it; Release unpins and, at count 0,
 * erases and recycles it. Chains are sorted by owner and level with the newest of equal keys last,
 * and Scan, CommitBuffer and CommitAll all depend on that order. At a transaction's end the commit
 * methods lower levels, while DropAbove gives buffers back.
 */
#include "object/objpool.h"

#include <algorithm>
#include <cassert>
#include <new>

namespace {
// The table starts at 2^kFirstTableShift slots and doubles when it would be more than half full.
// Past 2^kKeptTableShift slots it halves again once fewer than a sixteenth are used, so that after
// a big transaction the walks of a whole commit or abort cost what the buffers in use cost.
constexpr uint8_t kFirstTableShift = 4;
constexpr uint8_t kKeptTableShift = 8;
constexpr size_t kShrinkRatio = 16;
constexpr uint64_t kIdMix = 0x9E3779B97F4A7C15ull;  // Fibonacci hashing: spreads ascending ids
constexpr unsigned kIdBits = 64;
}  // namespace

KoObjBufferPool::~KoObjBufferPool() {
  // All collects the pointers first, since walking a chain while deleting would read listNext_
  // from a freed buffer. Pins are not looked at here.
  for (KoObjBuffer* b : All()) {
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
    // The null is taken out again so that TakeFree never meets one; the buffers made so far stay
    // in the free list and go with the pool.
    if (free_.back() == nullptr) {
      free_.pop_back();
      return kMemFileNoMemory;
    }
  }
  return 0;
}

KoObjBufferPool::Key KoObjBufferPool::KeyOf(const KoObjBuffer* b) {
  // Level 0 is shared by all owners, so its key drops the owner even though the buffer still
  // stores one. Look-up keys are built the same way and must stay so, or level-0 buffers would not
  // be matched.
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
    // std::less gives a total order even for pointers into unrelated objects, which the plain <
    // operator does not promise.
    return std::less<const void*>()(a.owner, b.owner);
  }
  return a.level < b.level;
}

size_t KoObjBufferPool::HomeOf(const KoObjId& id) const {
  const uint64_t whole = (uint64_t(id.H) << 32) | id.L;
  // The product's top tableShift_ bits are the slot. With a shift of 0 this would shift by all 64
  // bits, which is undefined, so a table must exist before this is called.
  return static_cast<size_t>((whole * kIdMix) >> (kIdBits - tableShift_));
}

size_t KoObjBufferPool::SlotOf(const KoObjId& id) const {
  assert(!firsts_.empty());
  const size_t mask = firsts_.size() - 1;
  size_t slot = HomeOf(id);
  while (firsts_[slot] != nullptr && !(firsts_[slot]->objId == id)) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

KoObjBuffer* KoObjBufferPool::FirstOf(const KoObjId& id) const {
  return firsts_.empty() ? nullptr : firsts_[SlotOf(id)];
}

void KoObjBufferPool::Rehash(uint8_t shift) {
  std::vector<KoObjBuffer*> old;
  old.swap(firsts_);
  tableShift_ = shift;
  firsts_.assign(size_t(1) << tableShift_, nullptr);
  for (KoObjBuffer* first : old) {
    if (first != nullptr) {
      // Moving the first buffer moves the whole chain, since the others hang on its links.
      firsts_[SlotOf(first->objId)] = first;
    }
  }
}

void KoObjBufferPool::RemoveSlot(size_t slot) {
  // Linear probing without tombstones: later entries of the probe run move back into the gap
  // unless their home slot lies after it.
  const size_t mask = firsts_.size() - 1;
  size_t gap = slot;
  for (size_t j = (gap + 1) & mask; firsts_[j] != nullptr; j = (j + 1) & mask) {
    const size_t home = HomeOf(firsts_[j]->objId);
    // Both distances are taken round the table's end. With the gap at 5 and an entry at 7, home 4
    // gives 3 >= 2 and the entry moves; home 6 gives 1 >= 2 and it stays, because at 5 a search
    // starting at 6 would miss it.
    if (((j - home) & mask) >= ((j - gap) & mask)) {
      firsts_[gap] = firsts_[j];
      gap = j;
    }
  }
  firsts_[gap] = nullptr;
  --objects_;
  // A table of 512 slots halves when 31 objects are left (31 * 16 = 496), one of 256 never does.
  // Slot numbers held from before this call may be stale afterwards.
  if (tableShift_ > kKeptTableShift && objects_ * kShrinkRatio < firsts_.size()) {
    Rehash(static_cast<uint8_t>(tableShift_ - 1));
  }
}

void KoObjBufferPool::Place(KoObjBuffer* buffer) {
  // The table counts objects, not buffers, and has to be grown before SlotOf gives a slot number.
  // The ninth object takes 16 slots to 32.
  if ((objects_ + 1) * 2 > firsts_.size()) {
    Rehash(firsts_.empty() ? kFirstTableShift : static_cast<uint8_t>(tableShift_ + 1));
  }
  const size_t slot = SlotOf(buffer->objId);
  KoObjBuffer* first = firsts_[slot];
  if (first == nullptr) {
    buffer->listPrev_ = nullptr;
    buffer->listNext_ = nullptr;
    firsts_[slot] = buffer;
    ++objects_;
    return;
  }
  // An object has few buffers: the end of the key's equal range is found by walking the chain.
  const Key key = KeyOf(buffer);
  KoObjBuffer* prev = nullptr;
  KoObjBuffer* next = first;
  // Going on past equal keys puts the buffer behind them, which is what makes the last of a key
  // the newest.
  while (next != nullptr && !Less(key, KeyOf(next))) {
    prev = next;
    next = next->listNext_;
  }
  buffer->listPrev_ = prev;
  buffer->listNext_ = next;
  if (next != nullptr) next->listPrev_ = buffer;
  if (prev != nullptr) {
    prev->listNext_ = buffer;
  } else {
    firsts_[slot] = buffer;
  }
}

void KoObjBufferPool::Unlink(KoObjBuffer* buffer) {
  KoObjBuffer* prev = buffer->listPrev_;
  KoObjBuffer* next = buffer->listNext_;
  if (next != nullptr) next->listPrev_ = prev;
  if (prev != nullptr) {
    prev->listNext_ = next;
  } else {
    // Only a chain's first buffer needs the table. The look-up goes by objId, so the id must not
    // change while the buffer is in the pool.
    const size_t slot = SlotOf(buffer->objId);
    assert(firsts_[slot] == buffer && "a chain's first buffer stands in the table");
    if (next != nullptr) {
      firsts_[slot] = next;
    } else {
      RemoveSlot(slot);
    }
  }
  buffer->listPrev_ = nullptr;
  buffer->listNext_ = nullptr;
}

void KoObjBufferPool::Insert(KoObjBuffer* buffer) {
  assert(buffer->listedIn_ == nullptr && "a buffer stands once in the pool");
  Place(buffer);
  buffer->listedIn_ = this;
  ++inUse_;
}

void KoObjBufferPool::Erase(KoObjBuffer* buffer) {
  Unlink(buffer);
  buffer->listedIn_ = nullptr;
  --inUse_;
}

std::vector<KoObjBuffer*> KoObjBufferPool::All() const {
  std::vector<KoObjBuffer*> all;
  all.reserve(inUse_);
  for (KoObjBuffer* first : firsts_) {
    for (KoObjBuffer* b = first; b != nullptr; b = b->listNext_) {
      all.push_back(b);
    }
  }
  assert(all.size() == inUse_);
  return all;
}

KoObjBuffer* KoObjBufferPool::FindLower(const Key& key) {
  KoObjBuffer* exact = nullptr;
  return Scan(key, exact);
}

KoObjBuffer* KoObjBufferPool::Scan(const Key& key, KoObjBuffer*& exact) {
  // One look-up finds the object's chain, and one walk of it the exact buffer and the lower one.
  exact = nullptr;
  KoObjBuffer* levelZero = nullptr;
  KoObjBuffer* best = nullptr;
  for (KoObjBuffer* b = FirstOf(key.id); b != nullptr; b = b->listNext_) {
    const Key k = KeyOf(b);
    if (!Less(k, key) && !Less(key, k)) {
      exact = b;  // the last one is the newest
    }
    if (b->level == 0) {
      // Level-0 buffers are the fallback for every owner; a lower level of the key's own owner
      // wins over them. For an owner with levels 1 and 3 above a level 0, key level 3 gives exact
      // 3 and lower 1, key level 1 gives exact 1 and lower 0.
      levelZero = b;  // the last one is the newest
    } else if (b->owner == key.owner && b->level < key.level && (best == nullptr || b->level >= best->level)) {
      best = b;
    }
  }
  return best != nullptr ? best : levelZero;
}

int KoObjBufferPool::Find(const Key& key, int mode, KoObjBuffer*& out) {
  out = nullptr;
  KoObjBuffer* found = nullptr;
  KoObjBuffer* lower = Scan(key, found);
  if (found == nullptr) {
    // Only KoBUF_THIS_LEVEL refuses a buffer from a lower level; the other modes go on with the
    // lower one, if there is one.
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
      // Asking for this very level revives a deleted buffer, so a look-up in this mode can change
      // state, also when it comes through Holds.
      found->deleted = 0;
    } else if (mode != KoBUF_EXACT) {
      return KoERR_OBJ_DELETED;
    }
  } else if (mode == KoBUF_COPY_LOWER && found->level < key.level) {
    // The lower buffer goes out together with an error code: Acquire takes this as the order to
    // copy it, not as a hit to pin.
    out = found;
    return KoERR_SEEK_END;
  }
  out = found;
  return 0;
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
  assert(buffer->listedIn_ == nullptr && "a recycled buffer is out of the pool's chains");
  // Callers erase the buffer first, so inUse_ no longer counts it. With a limit of 4 and ten in
  // use, the first six releases delete (9 down to 4 left) and the last four fill the free list.
  // Buffers in use and free together thus stay within the limit whenever the free list is not
  // empty.
  if (inUse_ < freeLimit_) {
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
    // Null with found 0 stands for a deleted object as well as for lack of memory.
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
      // Both modes take over the lock state of the lower buffer, but only KoBUF_COPY_LOWER takes
      // its data and sets found. In KoBUF_THIS_LEVEL found stays 0, which tells the caller that
      // the record has yet to be filled.
      temp->objectState = lower->objectState;
      if (mode == KoBUF_COPY_LOWER) {
        if (temp->CopyImage(*lower) != 0) {
          // Recycle asserts a pin count of 0, and the buffer is not yet in a chain, so it is
          // unpinned here and needs no Erase.
          temp->Unpin();
          Recycle(temp);
          return nullptr;
        }
        temp->Seek(lower->Tell());
        found = 1;
      }
    }
  } else {
    // In the remaining modes nothing was found at or below the level, so the new buffer enters as
    // the shared level-0 one. The level has to be final before Insert, which sorts by it.
    temp->level = 0;
  }
  Insert(temp);
  return temp;
}

int KoObjBufferPool::Release(KoObjBuffer* buffer) {
  if (buffer->listedIn_ != this) {
    return KoERR_NOT_IN_LIST;
  }
  const uint16_t left = buffer->Unpin();
  // A count above 0 leaves the buffer in the pool. After a result of 0 the pointer is dead to the
  // caller, as the buffer may be deleted or handed out again.
  if (left != 0) {
    return left;
  }
  Erase(buffer);
  Recycle(buffer);
  return 0;
}

bool KoObjBufferPool::Holds(const KoObjId& id, const void* owner, uint16_t level, int mode) {
  KoObjBuffer* hit = nullptr;
  // Deleted buffers and those Find offers for copying count as held, since only KoERR_NOT_IN_LIST
  // means no.
  return Find(Key{id, level > 0 ? owner : nullptr, level}, mode, hit) != KoERR_NOT_IN_LIST;
}

KoObjectDesc* KoObjBufferPool::Lookup(const KoObjId& id, const void* owner, uint16_t level) {
  KoObjBuffer* hit = nullptr;
  return Find(Key{id, level > 0 ? owner : nullptr, level}, KoBUF_AT_OR_BELOW, hit) == 0 ? hit->objectState
                                                                                         : nullptr;
}

int KoObjBufferPool::CommitBuffer(KoObjBuffer* buffer, uint16_t level) {
  if (buffer->listedIn_ != this) {
    return KoERR_NOT_IN_LIST;
  }
  // A committed buffer usually keeps its place among its neighbours: then only its key changes
  // (the chain orders by what the buffer holds), else it moves where Place puts it.
  const Key key{buffer->objId, level > 0 ? buffer->owner : nullptr, level};
  const KoObjBuffer* next = buffer->listNext_;
  const KoObjBuffer* prev = buffer->listPrev_;
  // An equal key in front is fine, one behind is not, as the committed buffer must be the newest
  // of its key. In a chain of levels 0, 1, 2 of one owner, 2 committed to 1 stays put; with
  // another owner's level 1 between 0 and this buffer, a commit to 0 has to move it.
  if ((next == nullptr || Less(key, KeyOf(next))) && (prev == nullptr || !Less(key, KeyOf(prev)))) {
    buffer->level = level;
    return 0;
  }
  Unlink(buffer);
  buffer->level = level;
  Place(buffer);
  return 0;
}

void KoObjBufferPool::CommitAll(uint16_t level) {
  // The committed copy lay behind the lower one it replaces; a stable sort of each chain keeps it
  // there, and relinking in that order keeps it the newest of its key.
  std::vector<KoObjBuffer*> chain;
  for (KoObjBuffer*& first : firsts_) {
    if (first == nullptr) continue;
    chain.clear();
    for (KoObjBuffer* b = first; b != nullptr; b = b->listNext_) {
      // No buffer leaves its chain here, so slots and counts hold while the loop runs. Levels 0,
      // 1, 2 committed to 1 become 0, 1, 1, and Scan then picks the last.
      if (b->level > level) {
        b->level = level;
      }
      chain.push_back(b);
    }
    std::stable_sort(chain.begin(), chain.end(),
                     [](const KoObjBuffer* a, const KoObjBuffer* b) { return Less(KeyOf(a), KeyOf(b)); });
    first = chain.front();
    for (size_t i = 0; i < chain.size(); ++i) {
      chain[i]->listPrev_ = i == 0 ? nullptr : chain[i - 1];
      chain[i]->listNext_ = i + 1 == chain.size() ? nullptr : chain[i + 1];
    }
  }
}

void KoObjBufferPool::DropAbove(uint16_t level) {
  // Erase relinks chains and may rehash the table, so the walk uses a copy of the list. Going
  // backwards takes each chain from its end, the newest of equal keys first.
  const std::vector<KoObjBuffer*> all = All();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    KoObjBuffer* b = *it;
    if (b->level <= level) {
      continue;
    }
    // One pin is given up, two when the keep flag was set; a buffer with pins left stays in the
    // pool at its level.
    if (b->Unpin() == 0) {
      Erase(b);
      Recycle(b);
    }
  }
}
