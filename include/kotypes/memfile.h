#pragma once
// MemFile: a growable byte area held in one contiguous heap block, so that record images,
// message bodies and list storage can be handed out as plain pointers. MemQueue: a first-in
// first-out byte queue on top of it.
//
// Block rule: the block is the smallest power of two that holds the size, but at least one
// initial granule (2^initial shift), while that is at most 32768 bytes; larger sizes take whole
// 32768-byte granules. Size 0 frees the block. Bytes between the old and a grown size read as
// zero, so nothing of the heap ever leaks into a record image.
//
// Both kotypes and kocore carry and export this class; each copy reports a failed allocation to
// its own library's out-of-memory callback. Not thread-safe: callers serialise.
#include <cstdint>

#include "kotypes/kotypes_export.h"

// Status codes of the memory file and the queue.
enum : int {
  kMemFileNoMemory = -10001,     // the block cannot be allocated
  kMemQueueEmpty = -12001,       // Get on an empty queue
  kMemQueueCannotGrow = -12002,  // Put could not grow the queue
  kMemQueueShort = -12003,       // fewer bytes queued than asked for
  kMemQueueGetIncomplete = -12004,
  kMemQueuePutIncomplete = -12005,
  kMemQueueNotShrunk = 12006,    // warning: the bytes were taken, the block kept its size
};

class KOTYPES_API MemFile {
 public:
  // Seek origins.
  enum : uint16_t { kFromStart = 0, kFromCurrent = 1, kFromEnd = 2 };
  // Granule size above which the block grows in whole granules.
  static constexpr uint8_t kMaxGranuleShift = 15;

  MemFile() : MemFile(0, 64) {}
  // initialSize != 0 sizes the file at once; segmentSize sets the smallest block (rounded down
  // to a power of two).
  MemFile(int32_t initialSize, int32_t segmentSize);
  virtual ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Sets the logical size, resizing the block by the rule above: 0 or kMemFileNoMemory. After a
  // failure the file is exactly as before (size, block and contents).
  int SizeSet(int32_t size, uint16_t ignored = 0);

  // Moves the position to offset (from start, current position or back from the end) and
  // answers the address of that byte. *length (null = 0) holds the bytes wanted and receives
  // the bytes available there; an offset at or beyond the size that cannot supply them answers
  // null with *length 0 and the position unchanged.
  uint8_t* Seek(int32_t offset, uint16_t whence, uint32_t* length, uint16_t ignored = 0);

  // The byte-pointer overloads take uint8_t*, so that they never compete with the MemFile*
  // overloads below.
  // Copies n bytes to offset at, growing the size to at + n when needed. Answers n, or 0 when
  // the file cannot grow or has no block. The position does not move.
  int32_t Put(const uint8_t* source, int32_t at, int32_t n);
  // Copies up to n bytes from offset at; answers the bytes copied (0 beyond the size).
  int32_t Get(uint8_t* destination, int32_t at, int32_t n) const;

  // Copies n bytes from this file's position into other at otherAt; n is clipped to the bytes
  // between the position and the size. Answers what other's Put answers.
  uint32_t Get(MemFile* other, uint32_t n, uint32_t otherAt);
  // Writes n bytes of other, from otherAt (n = 0: all of them), at this file's position; n is
  // clipped to what other holds. Seeks other to otherAt. Answers the bytes written, 0 when
  // otherAt lies beyond other's size.
  uint32_t Put(MemFile* other, uint32_t n, uint32_t otherAt);

  // Moves n bytes from offset from to offset to (ranges may overlap), growing the size to
  // to + n when needed; n is clipped to the bytes the file holds from offset from. Answers the
  // bytes moved, 0 when the growth fails.
  int32_t Copy(int32_t to, int32_t from, int32_t n);

  // Address of granule k, or null past the block.
  uint8_t* GetSegment(uint32_t k);

  int32_t Size() const { return size_; }
  int32_t Position() const { return position_; }
  uint8_t* Data() { return buffer_; }
  const uint8_t* Data() const { return buffer_; }
  // Bytes in the block (granule count x granule size); 0 while there is none.
  uint64_t BlockSize() const { return static_cast<uint64_t>(granules_) << shift_; }
  uint32_t GranuleCount() const { return granules_; }
  uint8_t GranuleShift() const { return shift_; }

 protected:
  // Lowers the logical size and keeps the block, for a shrink the heap refused.
  void TruncateInBlock(int32_t size);

 private:
  int32_t size_ = 0;
  int32_t position_ = 0;
  uint32_t granules_ = 0;  // 32 bits here: 2 GB in 32 KB granules does not fit 16
  uint8_t shift_ = 0;
  uint8_t initialShift_ = 0;
  uint8_t* buffer_ = nullptr;
};

class KOTYPES_API MemQueue : public MemFile {
 public:
  // Mode 0: Get advances a read offset (taken bytes stay in the block). Any other mode: Get
  // moves the remaining bytes to the start and shrinks the file.
  explicit MemQueue(uint16_t mode = 0);
  ~MemQueue() override;

  // Appends n bytes: 0, kMemQueueCannotGrow or kMemQueuePutIncomplete.
  int Put(const void* source, uint32_t n);
  // Takes the next n bytes: 0, kMemQueueEmpty, kMemQueueShort, kMemQueueGetIncomplete, or the
  // warning kMemQueueNotShrunk.
  int Get(void* destination, uint32_t n);

  uint32_t ReadOffset() const { return readOffset_; }
  // Mode 0 only: reading starts again at the first byte.
  void RestartReading() { readOffset_ = 0; }
  uint16_t Mode() const { return mode_; }
  // Bytes queued and not yet taken.
  uint32_t Queued() const {
    const uint32_t size = static_cast<uint32_t>(Size());
    return size > readOffset_ ? size - readOffset_ : 0;
  }

 private:
  uint32_t readOffset_ = 0;
  uint16_t mode_;
};
