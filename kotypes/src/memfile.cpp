/*
 * Implements a growable byte file held in one heap block, and a first-in, first-out queue on top
 * of it. Growth goes through SizeSet, which rounds the block up to whole granules and doubles the
 * granule as the file grows. Seek sets the position from which the transfers between two files
 * start on this file's side; the other reads and writes take explicit offsets. Pointers from Seek
 * and GetSegment hold only until the block is next resized. The queue appends at the end of the
 * file and takes from the front.
 */
#include "kotypes/memfile.h"

#include <cstdlib>
#include <cstring>

#include "kooom.h"
#include "memfilealloc.h"

namespace memfile {
namespace {

void* heapRealloc(void* block, size_t size) { return std::realloc(block, size); }

// Shared by all files. Blocks are released with std::free, so a replacement must return blocks
// that std::free accepts.
ReallocFunction reallocFunction = heapRealloc;

// Largest block a 32-bit size can ask for; its report to the callback is clamped to int32.
int32_t reportedSize(uint64_t bytes) { return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes); }

// Finds the largest power of two not above segmentSize: 64 and 100 both give 6, and anything below
// 2 gives 0.
uint8_t exponentBelow(int32_t segmentSize) {
  uint8_t shift = 0;
  while (segmentSize > 1 && (int64_t{1} << (shift + 1)) <= segmentSize) ++shift;
  return shift;
}

uint64_t granulesFor(int64_t bytes, uint8_t shift) {
  return (static_cast<uint64_t>(bytes) + (uint64_t{1} << shift) - 1) >> shift;
}

}  // namespace

ReallocFunction setRealloc(ReallocFunction fn) {
  ReallocFunction old = reallocFunction;
  reallocFunction = fn ? fn : heapRealloc;
  return old;
}

}  // namespace memfile

MemFile::MemFile(int32_t initialSize, int32_t segmentSize) {
  initialShift_ = memfile::exponentBelow(segmentSize);
  shift_ = initialShift_;
  if (initialSize != 0) SizeSet(initialSize);
}

MemFile::~MemFile() { std::free(buffer_); }

int MemFile::SizeSet(int32_t size, uint16_t) {
  if (size < 0) return kMemFileNoMemory;
  // Position_ stays as it is on a resize, which is why Get into another file checks it against
  // size_.
  if (size == 0) {
    std::free(buffer_);
    buffer_ = nullptr;
    shift_ = initialShift_;
    size_ = 0;
    granules_ = 0;
    return 0;
  }
  uint8_t shift = shift_;
  uint64_t granules = memfile::granulesFor(size, shift);
  // A shrunken file that fits in one enlarged granule starts again from the initial one. With
  // shifts 6 and 8, going from 200 to 50 bytes gives a 64-byte block instead of 256.
  if (size < size_ && granules <= 1 && shift > initialShift_) {
    shift = initialShift_;
    granules = memfile::granulesFor(size, shift);
  }
  // 200 bytes at shift 6 are 4 granules, then 2 at shift 7, then 1 at shift 8: a 256-byte block.
  // Several granules remain only once the shift reaches its cap.
  while (granules >= 2 && shift < kMaxGranuleShift) {
    ++shift;
    granules = (granules + 1) / 2;
  }
  const uint64_t blockSize = granules << shift;
  if (blockSize != BlockSize()) {
    // The file changes only once the new block is there: a failure leaves size, block and
    // granules as they were.
    void* block = memfile::reallocFunction(buffer_, blockSize);
    if (!block) {
      memFileOutOfMemory(memfile::reportedSize(blockSize));
      return kMemFileNoMemory;
    }
    buffer_ = static_cast<uint8_t*>(block);
    granules_ = static_cast<uint32_t>(granules);
    shift_ = shift;
  }
  // Clears the added bytes, which may hold old content when the file had shrunk within its block.
  if (size > size_) std::memset(buffer_ + size_, 0, static_cast<size_t>(size - size_));
  size_ = size;
  return 0;
}

uint8_t* MemFile::Seek(int32_t offset, uint16_t whence, uint32_t* length, uint16_t) {
  int64_t target = offset;
  if (whence == kFromCurrent) target = int64_t{position_} + offset;
  else if (whence == kFromEnd) target = int64_t{size_} - offset;
  const uint64_t wanted = length ? *length : 0;
  if (target < 0 || static_cast<uint64_t>(target) + wanted > static_cast<uint64_t>(size_)) {
    // A target inside the file shortens the length to what is left: 20 bytes wanted at 90 of 100
    // become 10. Otherwise the seek fails and the position stays.
    if (target < 0 || target >= size_) {
      if (length) *length = 0;
      return nullptr;
    }
    if (length) *length = static_cast<uint32_t>(size_ - target);
  }
  position_ = static_cast<int32_t>(target);
  return buffer_ ? buffer_ + position_ : nullptr;
}

int32_t MemFile::Put(const uint8_t* source, int32_t at, int32_t n) {
  if (at < 0 || n < 0 || int64_t{at} + n > INT32_MAX) return 0;
  // A source inside this file's own block would move when the block grows.
  const uintptr_t address = reinterpret_cast<uintptr_t>(source);
  const uintptr_t block = reinterpret_cast<uintptr_t>(buffer_);
  if (buffer_ && n > 0 && address >= block && address - block < BlockSize()) {
    const uint64_t from = address - block;
    // Bytes of the block beyond size_ are not content, so they are refused as a source.
    if (from + static_cast<uint64_t>(n) > static_cast<uint64_t>(size_)) return 0;
    return Copy(at, static_cast<int32_t>(from), n);
  }
  if (at + n > size_ && SizeSet(at + n) != 0) return 0;
  if (!buffer_) return 0;
  if (n > 0) std::memcpy(buffer_ + at, source, static_cast<size_t>(n));
  return n;
}

int32_t MemFile::Get(uint8_t* destination, int32_t at, int32_t n) const {
  if (!buffer_ || at < 0 || n <= 0 || at >= size_) return 0;
  const int32_t count = n < size_ - at ? n : size_ - at;
  std::memcpy(destination, buffer_ + at, static_cast<size_t>(count));
  return count;
}

uint32_t MemFile::Get(MemFile* other, uint32_t n, uint32_t otherAt) {
  if (!other || otherAt > INT32_MAX || position_ > size_) return 0;
  const uint32_t held = static_cast<uint32_t>(size_ - position_);
  if (n > held) n = held;
  if (other == this) return static_cast<uint32_t>(Copy(static_cast<int32_t>(otherAt), position_, static_cast<int32_t>(n)));
  if (n == 0) return 0;
  return static_cast<uint32_t>(other->Put(buffer_ + position_, static_cast<int32_t>(otherAt), static_cast<int32_t>(n)));
}

uint32_t MemFile::Put(MemFile* other, uint32_t n, uint32_t otherAt) {
  if (!other || otherAt > INT32_MAX) return 0;
  const int32_t at = position_;  // before the Seek, which moves it when other is this file
  uint32_t length = n;
  const uint8_t* source = other->Seek(static_cast<int32_t>(otherAt), kFromStart, &length);
  if (static_cast<int32_t>(otherAt) > other->size_) return 0;
  // A count of 0 means everything from otherAt to the end; the check above keeps this subtraction
  // from wrapping.
  if (n == 0) length = static_cast<uint32_t>(other->size_) - otherAt;
  if (length == 0 || !source) return 0;
  if (other == this) {
    return static_cast<uint32_t>(Copy(at, static_cast<int32_t>(otherAt), static_cast<int32_t>(length)));
  }
  return static_cast<uint32_t>(Put(source, at, static_cast<int32_t>(length)));
}

int32_t MemFile::Copy(int32_t to, int32_t from, int32_t n) {
  if (to < 0 || from < 0 || n < 0 || from > size_) return 0;
  // Cut to the old size before any growth, so the zeros added by SizeSet are not copied. Working
  // with offsets keeps the source right when the block moves.
  if (n > size_ - from) n = size_ - from;
  if (int64_t{to} + n > INT32_MAX) return 0;
  if (to + n > size_ && SizeSet(to + n) != 0) return 0;
  if (n > 0) std::memmove(buffer_ + to, buffer_ + from, static_cast<size_t>(n));
  return n;
}

void MemFile::TruncateInBlock(int32_t size) {
  if (size >= 0 && size < size_) size_ = size;
}

uint8_t* MemFile::GetSegment(uint32_t k) {
  if (!buffer_ || k >= granules_) return nullptr;
  return buffer_ + (static_cast<size_t>(k) << shift_);
}

MemQueue::MemQueue(uint16_t mode) : MemFile(0, 64), mode_(mode) {}

MemQueue::~MemQueue() = default;

int MemQueue::Put(const void* source, uint32_t n) {
  const int32_t end = Size();
  if (n > static_cast<uint32_t>(INT32_MAX - end)) return kMemQueueCannotGrow;
  if (n == 0) return 0;
  // One call grows and copies, so that the source is addressed only once the block is final.
  if (MemFile::Put(static_cast<const uint8_t*>(source), end, static_cast<int32_t>(n)) == static_cast<int32_t>(n)) {
    return 0;
  }
  // A size that did not grow means the allocation failed; otherwise the copy fell short.
  return Size() < end + static_cast<int32_t>(n) ? kMemQueueCannotGrow : kMemQueuePutIncomplete;
}

int MemQueue::Get(void* destination, uint32_t n) {
  const uint32_t size = static_cast<uint32_t>(Size());
  if (readOffset_ == size) return kMemQueueEmpty;
  // A read is all or nothing: too few bytes leave the queue untouched.
  if (size - readOffset_ < n) return kMemQueueShort;
  const int32_t count = static_cast<int32_t>(n);
  if (n > 0 && MemFile::Get(static_cast<uint8_t*>(destination), static_cast<int32_t>(readOffset_), count) != count) {
    return kMemQueueGetIncomplete;
  }
  // Mode 0 keeps the bytes read and only moves the offset. Other modes shift the rest to the
  // front: taking 4 of 10 bytes moves 6 down to offset 0.
  if (mode_ == 0) {
    readOffset_ += n;
    return 0;
  }
  const int32_t remaining = static_cast<int32_t>(size - n);
  if (remaining > 0 && Copy(0, count, remaining) != remaining) return kMemQueueGetIncomplete;
  if (SizeSet(remaining) == 0) return 0;
  // The bytes are taken whatever the heap says: the old block still holds what remains.
  TruncateInBlock(remaining);
  return kMemQueueNotShrunk;
}
