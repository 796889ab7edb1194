#pragma once
// KoObjBuffer: one record image in memory, for one object, owner (client) and transaction
// level; KoObjBufferPool hands them out and recycles them.
//
// Image layout: `prefix length` bytes of record prefix (its first u32, little-endian, is the
// record's block id), then `data length` bytes of record data. Positions are relative to the
// end of the prefix.
#include <cstdint>

#include "kotypes/kotypeentry.h"
#include "kotypes/kotypemgr.h"
#include "kotypes/koobjid.h"
#include "kotypes/memfile.h"

class KoObjectDesc;  // attached by the lock model

constexpr uint16_t KoBUF_KEEP = 0x8000;
constexpr uint16_t KoBUF_COUNT_MASK = 0x7FFF;
constexpr uint32_t KoBUF_MIN_SIZE = 512;

class KoObjBuffer {
 public:
  KoObjBuffer(uint32_t bufferSize, uint16_t prefixLength, uint32_t initialDataLength);
  KoObjBuffer(const KoObjBuffer&) = delete;
  KoObjBuffer& operator=(const KoObjBuffer&) = delete;

  void Reset();
  // Grows the data to at least length bytes (a record only grows); 0 or kMemFileNoMemory.
  int Reserve(uint32_t length);
  uint32_t Tell() const { return position_; }
  // Positions at data position p (no bound: callers check against the data length); the byte
  // address there, null past the image.
  uint8_t* Seek(uint32_t p);
  void SetTotalLength(uint32_t n);
  // One value (count n) at the position in the given byte order: the bytes read, 0 when the
  // value does not lie wholly inside the data (the position then does not move).
  uint32_t ReadValue(void* destination, KoTypeId type, uint32_t n, KoDataFormat format);
  // Writes at the position, growing the data; the bytes written (0 when it cannot grow).
  uint32_t WriteValue(const void* source, KoTypeId type, uint32_t n, KoDataFormat format);

  // Copies another buffer's image, data length and position.
  int CopyImage(const KoObjBuffer& other);

  void PinKeep() { pin_ = static_cast<uint16_t>((((pin_ & KoBUF_COUNT_MASK) + 1) & KoBUF_COUNT_MASK) | KoBUF_KEEP); }
  void Pin() { pin_ = static_cast<uint16_t>((pin_ & KoBUF_KEEP) | (((pin_ & KoBUF_COUNT_MASK) + 1) & KoBUF_COUNT_MASK)); }
  // Clears the keep flag and lowers the count by one, by one more when the flag was set, never
  // below 0; the new count.
  uint16_t Unpin();
  uint16_t PinCount() const { return static_cast<uint16_t>(pin_ & KoBUF_COUNT_MASK); }
  bool Kept() const { return (pin_ & KoBUF_KEEP) != 0; }

  uint8_t* Data() { return image_.Data() + prefixLength_; }
  const uint8_t* Data() const { return image_.Data() + prefixLength_; }
  uint8_t* Prefix() { return image_.Data(); }
  // The whole image (prefix, then data), as the block file reads and writes records.
  MemFile& Image() { return image_; }
  uint32_t DataLength() const { return dataLength_; }
  uint16_t PrefixLength() const { return prefixLength_; }
  // The block id kept in the prefix (0 without a prefix).
  uint32_t PrefixBlockId() const;
  void SetPrefixBlockId(uint32_t block);

  KoObjId objId;
  const void* owner = nullptr;
  KoObjectDesc* objectState = nullptr;
  uint16_t level = 0;
  uint8_t stateByte = 0;
  uint8_t deleted = 0;

 private:
  friend class KoObjBufferPool;
  int Grow(uint32_t dataLength);

  // The pool's links, kept in the buffer so that taking and giving back a buffer allocates
  // nothing beyond the buffer: the neighbours among the object's in-use buffers (in the pool's
  // key order), and the pool that holds the buffer in use (null while it does not).
  KoObjBuffer* listNext_ = nullptr;
  KoObjBuffer* listPrev_ = nullptr;
  const void* listedIn_ = nullptr;

  MemFile image_;
  uint32_t dataLength_ = 0;
  uint32_t position_ = 0;
  uint16_t pin_ = 0;
  uint16_t prefixLength_ = 0;
};
