/*
 * Keeps fixed-size elements packed in one heap block under a 16-bit index. Insert enlarges the
 * block when it is full and Delete trims spare room, both through memRealloc, so an address inside
 * the block may not survive either call. The other methods rely on count_ staying within
 * capacity_.
 */
#include "kocore/clist.h"

#include <cstring>

#include "kocore/komemory.h"

namespace {
int32_t bytesOf(int32_t elements, uint16_t size) { return elements * size; }
}  // namespace

CList::CList(uint16_t size, int capacity) { Init(size, capacity); }

CList::~CList() { memRealloc(&storage_, 0); }

int CList::Init(uint16_t size, int capacity) {
  count_ = 0;
  size_ = size;
  if (size == 0) {
    memRealloc(&storage_, 0);
    limit_ = 0;
    capacity_ = 0;
    return kListNoElementSize;
  }
  limit_ = kLimit;
  int16_t wanted = static_cast<int16_t>(capacity);
  if (wanted < 0) wanted = 0;
  if (memRealloc(&storage_, bytesOf(wanted, size)) != 0) {
    // The failed call left the old block in place; it is released so that a capacity of 0 goes
    // with no storage.
    memRealloc(&storage_, 0);
    capacity_ = 0;
    return kListNoMemory;
  }
  capacity_ = wanted;
  return 0;
}

int CList::Get(int16_t i, void* out) const {
  if (i < 0 || i >= count_) return kListBadIndex;
  std::memcpy(out, storage_ + int32_t{i} * size_, size_);
  return 0;
}

int CList::Insert(int16_t i, const void* element) {
  if (i < 0 || i > count_ || i >= limit_) return kListBadIndex;
  if (capacity_ <= count_) {
    if (count_ == limit_) return kListNoMemory;
    // Doubles the capacity, halving the step until the sum fits limit_: at capacity 64 with a
    // limit of 100, 64 is too much and 32 gives 96. capacity_ is below limit_ here, so a step of 1
    // fits at worst.
    int32_t step = capacity_ ? capacity_ : 1;
    while (capacity_ + step > limit_) step /= 2;
    const int32_t grown = capacity_ + step;
    if (memRealloc(&storage_, bytesOf(grown, size_)) != 0) return kListNoMemory;
    capacity_ = static_cast<int16_t>(grown);
  }
  uint8_t* at = storage_ + int32_t{i} * size_;
  std::memmove(at + size_, at, static_cast<size_t>(count_ - i) * size_);
  std::memcpy(at, element, size_);
  ++count_;
  return 0;
}

int CList::Update(int16_t i, const void* element) {
  if (i < 0 || i >= count_) return kListBadIndex;
  std::memcpy(storage_ + int32_t{i} * size_, element, size_);
  return 0;
}

int CList::Delete(int16_t i) {
  if (i < 0 || i >= count_) return kListBadIndex;
  uint8_t* at = storage_ + int32_t{i} * size_;
  std::memmove(at, at + size_, static_cast<size_t>(count_ - i - 1) * size_);
  --count_;
  // Spare room of at least count_ elements is cut by count_: at capacity 8, going from 5 elements
  // to 4 leaves room for 4, never less than count_. An emptied list keeps its block.
  if (count_ > 0 && capacity_ >= 2 * count_) {
    const int32_t smaller = capacity_ - count_;
    // A refused shrink keeps the larger block, which still holds every element.
    if (memRealloc(&storage_, bytesOf(smaller, size_)) == 0) capacity_ = static_cast<int16_t>(smaller);
  }
  return 0;
}

int CList::Copy(const CList* other) {
  if (!other || other == this) return 0;
  // Resized before any field changes, so a failure leaves this list as it was.
  if (memRealloc(&storage_, bytesOf(other->capacity_, other->size_)) != 0) return kListNoMemory;
  limit_ = other->limit_;
  size_ = other->size_;
  capacity_ = other->capacity_;
  count_ = other->count_;
  if (storage_ && other->storage_) std::memcpy(storage_, other->storage_, static_cast<size_t>(count_) * size_);
  return 0;
}

void CList::Clear() {
  memRealloc(&storage_, 0);
  capacity_ = 0;
  Init(size_, 0);
}
