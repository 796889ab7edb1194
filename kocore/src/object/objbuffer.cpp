/*
 * Holds one object record in memory as a fixed prefix followed by data, and reads and writes typed
 * values at a moving position. Positions and data lengths count from the end of the prefix, while
 * the image size includes it. Growing the image and raising the data length are separate steps, so
 * space can exist that ReadValue does not yet accept as data.
 */
#include "object/objbuffer.h"

#include <cstring>

namespace {
constexpr uint32_t kBlockIdLen = 4;
}

KoObjBuffer::KoObjBuffer(uint32_t bufferSize, uint16_t prefixLength, uint32_t initialDataLength)
    : image_(0, static_cast<int32_t>(bufferSize < KoBUF_MIN_SIZE ? KoBUF_MIN_SIZE : bufferSize)),
      prefixLength_(prefixLength) {
  // Only makes room: Reset then puts the data length at 0, so the initial length does not count as
  // data.
  image_.SizeSet(static_cast<int32_t>(prefixLength_ + initialDataLength));
  Reset();
}

void KoObjBuffer::Reset() {
  objId = KoObjId();
  owner = nullptr;
  objectState = nullptr;
  pin_ = 0;
  level = 0;
  dataLength_ = 0;
  position_ = 0;
  stateByte = 0;
  deleted = 0;
  // The image is never shrunk here, and old data bytes stay in it; the data length of 0 keeps
  // ReadValue away from them.
  if (image_.Size() < prefixLength_) {
    image_.SizeSet(prefixLength_);
  }
  if (prefixLength_ != 0 && image_.Data() != nullptr) {
    std::memset(image_.Data(), 0, prefixLength_);
  }
}

int KoObjBuffer::Grow(uint32_t dataLength) {
  // Added in 64 bits, as a 32-bit sum could wrap to a small size and pass the check.
  const uint64_t total = uint64_t(prefixLength_) + dataLength;
  if (total > INT32_MAX) {
    return kMemFileNoMemory;
  }
  if (static_cast<uint64_t>(image_.Size()) < total) {
    return image_.SizeSet(static_cast<int32_t>(total));
  }
  return 0;
}

int KoObjBuffer::Reserve(uint32_t length) {
  if (dataLength_ >= length) {
    return 0;
  }
  const int rc = Grow(length);
  if (rc == 0) {
    // The added bytes count as data before anything is written to them.
    dataLength_ = length;
  }
  return rc;
}

uint8_t* KoObjBuffer::Seek(uint32_t p) {
  position_ = p;
  // The limit is the image size, not the data length. With a prefix of 4 and an image of 20,
  // position 16 gives the end pointer and 17 gives null, yet the position moves in both cases.
  if (uint64_t(prefixLength_) + p > static_cast<uint64_t>(image_.Size()) || image_.Data() == nullptr) {
    return nullptr;
  }
  return image_.Data() + prefixLength_ + p;
}

void KoObjBuffer::SetTotalLength(uint32_t n) {
  // The total includes the prefix: with a prefix of 4, 20 means 16 bytes of data. This can also
  // shorten the data; if growing fails, the old length stays.
  const uint32_t data = n > prefixLength_ ? n - prefixLength_ : 0;
  if (Grow(data) == 0) {
    dataLength_ = data;
  }
}

uint32_t KoObjBuffer::ReadValue(void* destination, KoTypeId type, uint32_t n, KoDataFormat format) {
  if (position_ >= dataLength_ || image_.Data() == nullptr) {
    return 0;
  }
  const uint32_t available = dataLength_ - position_;
  uint32_t len = 0;
  if (KoTypeMgr::IsFixed(type)) {
    len = KoTypeMgr::DiskLenGet(type, nullptr, format, n, KoDF_MEMORY);
  } else {
    image_.Seek(static_cast<int32_t>(prefixLength_ + position_), MemFile::kFromStart, nullptr);
    len = KoTypeMgr::DiskLenGetFromMemFile(type, image_, format, n);
  }
  if (len == 0 || len > available) {
    return 0;
  }
  // A fixed type read in an older disk form (the type manager's load switches) is longer than
  // its current form: the loader is bounded by the record, not by the current length.
  const uint32_t bound = KoTypeMgr::IsFixed(type) ? available : len;
  const uint32_t used = KoTypeMgr::Load(type, destination, Data() + position_, format, n, bound);
  if (used == KoLOAD_FAILED || used > available) {
    return 0;
  }
  position_ += used;
  return used;
}

uint32_t KoObjBuffer::WriteValue(const void* source, KoTypeId type, uint32_t n, KoDataFormat format) {
  const uint32_t len = KoTypeMgr::DiskLenGet(type, source, format, n, KoDF_MEMORY);
  if (len == 0) {
    return 0;
  }
  const uint64_t end = uint64_t(position_) + len;
  // Growing may move the image, so Data() is asked for only afterwards.
  if (end > INT32_MAX || Grow(static_cast<uint32_t>(end)) != 0) {
    return 0;
  }
  const uint32_t written = KoTypeMgr::Store(type, Data() + position_, source, format, n);
  position_ += written;
  if (position_ > dataLength_) {
    dataLength_ = position_;
  }
  return written;
}

int KoObjBuffer::CopyImage(const KoObjBuffer& other) {
  const int32_t size = other.image_.Size();
  if (image_.SizeSet(size) != 0) {
    return kMemFileNoMemory;
  }
  if (size > 0) {
    std::memcpy(image_.Data(), other.image_.Data(), static_cast<size_t>(size));
  }
  dataLength_ = other.dataLength_;
  position_ = other.position_;
  return 0;
}

uint16_t KoObjBuffer::Unpin() {
  const bool kept = (pin_ & KoBUF_KEEP) != 0;
  uint16_t count = static_cast<uint16_t>(pin_ & KoBUF_COUNT_MASK);
  // The keep flag stands for one more user; a count that would go below 0 stays at 0.
  const uint16_t drop = kept ? 2 : 1;
  count = count > drop ? static_cast<uint16_t>(count - drop) : 0;
  // Storing the bare count also clears the keep flag, so its extra user is dropped once: a kept
  // buffer with count 3 goes to 1, then to 0.
  pin_ = count;
  return count;
}

uint32_t KoObjBuffer::PrefixBlockId() const {
  if (prefixLength_ < kBlockIdLen || image_.Data() == nullptr) {
    return 0;
  }
  const uint8_t* p = image_.Data();
  // The lowest byte comes first whatever the machine's byte order: 01 02 00 00 reads as 513.
  // SetPrefixBlockId writes the same layout.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void KoObjBuffer::SetPrefixBlockId(uint32_t block) {
  if (prefixLength_ < kBlockIdLen || image_.Data() == nullptr) {
    return;
  }
  uint8_t* p = image_.Data();
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(block >> (8 * i));
  }
}
