/*
 * Keeps fixed-size elements packed in a memory file under a 32-bit index, and adds two sorted
 * variants. Changes of capacity go through SizeSet on the storage, and the fields are updated only
 * after it succeeds. The sorted lists share one binary search, which gives either a match or the
 * place to insert; one compares with a plain function, the other with a member function of a
 * comparator object. Their order holds only while elements enter through InsertSorted or at
 * positions that respect it.
 */
#include "kocore/llist.h"

#include <cstring>

namespace {

// The storage takes its size as an int32_t. Element counts are widened to 64 bits before
// multiplying, so the product cannot wrap before it is compared with this limit.
constexpr uint64_t kMaxStorageBytes = INT32_MAX;

bool fitsStorage(uint64_t elements, uint16_t size) { return elements * size <= kMaxStorageBytes; }

// Call only after fitsStorage has accepted the same product, or the cast loses bits.
int32_t bytesOf(uint64_t elements, uint16_t size) { return static_cast<int32_t>(elements * size); }

}  // namespace

LList::LList(uint16_t size, uint32_t capacity) : storage_(0, 0) { Init(size, capacity); }

LList::~LList() = default;

int LList::Resize(uint32_t capacity) {
  // count_ is not looked at, so callers must not ask for less than count_ elements.
  if (!fitsStorage(capacity, size_) || storage_.SizeSet(bytesOf(capacity, size_)) != 0) return kListNoMemory;
  capacity_ = capacity;
  return 0;
}

int LList::Init(uint16_t size, uint32_t capacity) {
  // With no capacity before or after, there is no storage to change and only the fields are set.
  if (size != 0 && (capacity_ != 0 || capacity != 0)) {
    // A refused storage leaves the list as it was.
    if (!fitsStorage(capacity, size) || storage_.SizeSet(bytesOf(capacity, size)) != 0) return kListNoMemory;
  } else if (size == 0) {
    storage_.SizeSet(0);  // zero-byte elements need no storage; the capacity still counts
  }
  size_ = size;
  capacity_ = capacity;
  count_ = 0;
  return 0;
}

void LList::Clear() { Init(size_, 0); }

// Null stands for an index past the end and also for zero-byte elements. The address holds only
// until the storage is next resized.
uint8_t* LList::ElementAt(uint32_t i) { return i < count_ && size_ ? storage_.Data() + uint64_t{i} * size_ : nullptr; }

const uint8_t* LList::ElementAt(uint32_t i) const {
  return i < count_ && size_ ? storage_.Data() + uint64_t{i} * size_ : nullptr;
}

int LList::Get(uint32_t i, void* out) const {
  if (i >= count_) return kListBadIndex;
  if (size_) std::memcpy(out, ElementAt(i), size_);
  return 0;
}

int LList::Insert(uint32_t i, const void* element) {
  if (i > count_) return kListBadIndex;
  // A full list grows by exactly one element, so Reserve or AppendRun spares repeated resizes. At
  // UINT32_MAX the sum would wrap to 0, hence the test before it.
  if (count_ == capacity_ && (capacity_ == UINT32_MAX || Resize(capacity_ + 1) != 0)) return kListNoMemory;
  if (size_) {
    // The resize may have moved the storage and the tail is about to shift, so element must not
    // point into this list.
    uint8_t* at = storage_.Data() + uint64_t{i} * size_;
    std::memmove(at + size_, at, uint64_t{count_ - i} * size_);
    std::memcpy(at, element, size_);
  }
  ++count_;
  return 0;
}

int LList::AppendRun(uint32_t n, const void* elements) {
  const auto* element = static_cast<const uint8_t*>(elements);
  // Room for the whole run at once is what the appends would grow the list to; where it cannot
  // be had they grow it one by one as far as they can.
  if (n > UINT32_MAX - count_ || (count_ + n > capacity_ && Resize(count_ + n) != 0)) {
    for (uint32_t i = 0; i < n; ++i, element += size_) {
      // A failure part way keeps the elements already appended; count_ tells how many went in.
      if (int rc = Insert(count_, element); rc != 0) return rc;
    }
    return 0;
  }
  if (size_ != 0 && n != 0) std::memcpy(storage_.Data() + uint64_t{count_} * size_, element, uint64_t{n} * size_);
  count_ += n;
  return 0;
}

int LList::Reserve(uint32_t capacity) { return capacity <= capacity_ ? 0 : Resize(capacity); }

int LList::Update(uint32_t i, const void* element) {
  if (i >= count_) return kListBadIndex;
  if (size_) std::memcpy(ElementAt(i), element, size_);
  return 0;
}

int LList::Delete(uint32_t i) {
  if (i >= count_) return kListBadIndex;
  if (size_) {
    uint8_t* at = storage_.Data() + uint64_t{i} * size_;
    std::memmove(at, at + size_, uint64_t{count_ - i - 1} * size_);
  }
  --count_;
  // Gives back one kShrinkStep once that much room is spare. If the step were 8, capacity 20 would
  // drop to 12 when 12 elements remain, but stay at 20 with 13. A capacity no larger than the step
  // is released only when the list is empty.
  const uint32_t smaller = capacity_ > kShrinkStep ? capacity_ - kShrinkStep : 0;
  // A refused shrink keeps the larger storage, which still holds every element.
  if (smaller >= count_) Resize(smaller);
  return 0;
}

int LList::Import(uint32_t n, MemFile* source) {
  if (!source) return kListNoMemory;
  const uint64_t bytes = uint64_t{n} * size_;
  const int64_t from = source->Position();
  // The source must hold all n elements from its current position on; this is checked before the
  // list changes.
  if (from < 0 || from + bytes > static_cast<uint64_t>(source->Size())) return kListNoMemory;
  const uint64_t needed = uint64_t{count_} + n;
  if (needed > capacity_) {
    // Grows past the need to leave room for later imports: capacity 10 with 8 elements and 5 more
    // needs 13 and becomes 23.
    const uint64_t grown = uint64_t{capacity_} + needed;
    if (grown > UINT32_MAX || Resize(static_cast<uint32_t>(grown)) != 0) return kListNoMemory;
  }
  if (bytes > 0) {
    // Addressed only now: when the source is this list's own storage, the resize moved it.
    const int32_t to = bytesOf(count_, size_);
    // count_ rises only after a complete write, so a short one adds no elements, though the larger
    // capacity stays.
    if (storage_.Put(source->Data() + from, to, static_cast<int32_t>(bytes)) != static_cast<int32_t>(bytes)) {
      return kListNoMemory;
    }
  }
  count_ = static_cast<uint32_t>(needed);
  return 0;
}

int LList::Copy(const LList* other) {
  if (!other || other == this) return 0;
  const uint16_t size = other->size_;
  const uint32_t capacity = other->capacity_;
  // The capacity is copied along with the elements, and a refusal here leaves this list unchanged.
  if (!fitsStorage(capacity, size) || storage_.SizeSet(bytesOf(capacity, size)) != 0) return kListNoMemory;
  size_ = size;
  capacity_ = capacity;
  count_ = other->count_;
  if (count_ && size_) std::memcpy(storage_.Data(), other->storage_.Data(), uint64_t{count_} * size_);
  return 0;
}

// Binary search that reports a position even on a miss: the last probe, or one past it when the
// key is greater. In 10, 20, 30 the key 25 probes 20, then 30, and gives index 2; 35 gives 3.
// Among equal elements it stops at whichever it probes first, not necessarily the first in the
// list. The 64-bit bounds let hi fall to -1.
template <class Compare>
int LList::Search(const void* key, int32_t* outIndex, void* outElement, Compare compare) const {
  if (outIndex) *outIndex = 0;
  if (count_ == 0) return kListBadIndex;
  int64_t lo = 0;
  int64_t hi = int64_t{count_} - 1;
  int64_t mid = 0;
  int r = 0;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    r = compare(key, ElementAt(static_cast<uint32_t>(mid)));
    if (r == 0) break;
    if (r < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  const int64_t index = r > 0 ? mid + 1 : mid;
  if (outIndex) *outIndex = static_cast<int32_t>(index);
  if (r != 0) return kListBadIndex;
  if (outElement) Get(static_cast<uint32_t>(mid), outElement);
  return 0;
}

SortedLList::SortedLList(uint16_t size, CompareFunction compare, uint32_t capacity)
    : LList(size, capacity), compare_(compare) {}

int SortedLList::Find(const void* key, int32_t* outIndex, void* outElement) const {
  return Search(key, outIndex, outElement, compare_);
}

int SortedLList::InsertSorted(const void* element, int32_t* outIndex) {
  int32_t index = 0;
  // The status is ignored because hit and miss both give a usable index. A duplicate goes in
  // before the equal element found: 20 into 10, 20, 30 lands at index 1. The element serves as the
  // key, so the comparison must accept one there.
  Find(element, &index, nullptr);
  if (outIndex) *outIndex = index;
  return Insert(static_cast<uint32_t>(index), element);
}

int SortedLList::MatchAt(uint32_t i, const void* key, void* outElement) const {
  if (i >= Count()) return kListBadIndex;
  const int r = compare_(key, ElementAt(i));
  if (r == 0 && outElement) Get(i, outElement);
  return r;
}

// These defaults call every pair equal, so a search using one ends at its first probe, the middle
// element.
int KeyComparator::Compare(const void*, const void*) { return 0; }
int KeyComparator::CompareSecondary(const void*, const void*) { return 0; }
int KeyComparator::CompareTertiary(const void*, const void*) { return 0; }
KeyComparator::~KeyComparator() = default;

KeyedLList::KeyedLList(uint16_t size, KeyComparator* comparator, CompareMember compare, uint32_t capacity)
    : LList(size, capacity), comparator_(comparator), compare_(compare) {}

int KeyedLList::Init(uint16_t size, KeyComparator* comparator, CompareMember compare, uint32_t capacity) {
  comparator_ = comparator;
  compare_ = compare;
  return LList::Init(size, capacity);
}

int KeyedLList::Find(const void* key, int32_t* outIndex, void* outElement) const {
  if (!comparator_ || !compare_) {
    if (outIndex) *outIndex = 0;
    return kListBadIndex;
  }
  // The key is passed first and the element second, through whichever comparison compare_ selects.
  // The comparator is held by pointer and must still exist at each search.
  return Search(key, outIndex, outElement,
                [this](const void* k, const void* e) { return (comparator_->*compare_)(k, e); });
}

int KeyedLList::InsertSorted(const void* element, int32_t* outIndex) {
  // Without a comparison Find would give index 0 for everything, so the insertion is refused and
  // outIndex is left untouched.
  if (!comparator_ || !compare_) return kListBadIndex;
  int32_t index = 0;
  Find(element, &index, nullptr);
  if (outIndex) *outIndex = index;
  return Insert(static_cast<uint32_t>(index), element);
}
