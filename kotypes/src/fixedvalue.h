#pragma once
// What the value types share beyond Create and Delete: the one-value translation between memory
// and disk forms (the fixed-width classes, strings and blobs alike), and the walk of the
// fixed-width compares over two bounded buffers.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "byteorder.h"
#include "cmpwalk.h"
#include "kotypes/kotypeentry.h"

namespace kotypes::fixedvalue {

// Translate between two disk forms: min(dstLen, srcLen) bytes unchanged, zero-filling dst first
// when it is the longer.
inline uint32_t copyDiskForm(void* dst, uint32_t dstLen, const void* src, uint32_t srcLen) {
  if (dstLen > srcLen) std::memset(dst, 0, dstLen);
  uint32_t copied = std::min(dstLen, srcLen);
  if (copied) std::memmove(dst, src, copied);
  return copied;
}

// Translate of one value of a type T whose handlers are store and load. A memory
// destination gets a copy or one loaded value (0 when the source is too short to hold one); a
// disk destination from memory gets one stored value in its byte order (the whole value, which
// dst must hold); disk to disk copies min(dstLen, srcLen) bytes unchanged, zero-filling dst
// first when it is the longer.
template <class T, KoStoreFn store, KoLoadFn load>
uint32_t translate(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                   KoDataFormat srcFormat, uint32_t srcLen) {
  const bool srcInMemory = hasMemoryBit(srcFormat);
  if (hasMemoryBit(dstFormat)) {
    if (srcInMemory) {
      *static_cast<T*>(dst) = *static_cast<const T*>(src);
      return sizeof(T);
    }
    uint32_t used = load(dst, src, srcFormat, 1, srcLen);
    return used == KoLOAD_FAILED ? 0 : used;
  }
  if (srcInMemory) return store(dst, src, KoDataFormat(dstFormat & 0x7F), 1);
  return copyDiskForm(dst, dstLen, src, srcLen);
}

// The walk of a fixed-width compare: pairs of values width bytes apart, compared by pairOrder
// until one differs or n pairs are done. A buffer that ends before the next whole value stops the
// walk with status 2101 (before the first value too: nothing is read past a given length).
template <class PairOrder>
int compareEach(const void* a, uint32_t lenA, const void* b, uint32_t lenB, uint32_t n, uint32_t width,
                int& status, PairOrder pairOrder) {
  status = 0;
  if (n == 0) return 0;
  const auto* cursorA = static_cast<const uint8_t*>(a);
  const auto* cursorB = static_cast<const uint8_t*>(b);
  const uint8_t* endA = walkEnd(a, lenA, n, width);
  const uint8_t* endB = walkEnd(b, lenB, n, width);
  if (uint64_t(endA - cursorA) < width || uint64_t(endB - cursorB) < width) {
    status = KoCMP_BUFFER_END;
    return 0;
  }
  int result = 0;
  for (uint32_t done = 1;; ++done) {
    result = pairOrder(cursorA, cursorB);
    if (result != 0 || done == n) break;
    status = boundedAdvance(cursorA, endA, width, width);
    if (status == 0) status = boundedAdvance(cursorB, endB, width, width);
    if (status != 0) break;
  }
  return result;
}

// A memory-form value read from a compare buffer, which need not be aligned for T. No
// constructor runs (those of the calendar values would read the clock).
template <class T>
T readValue(const uint8_t* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  struct Bytes {
    unsigned char b[sizeof(T)];
  } bytes;
  std::memcpy(bytes.b, p, sizeof(T));
  return std::bit_cast<T>(bytes);
}

// -1, 0 or 1 as x is less than, equal to or greater than y.
template <class V>
constexpr int order(V x, V y) {
  return x < y ? -1 : (y < x ? 1 : 0);
}

}  // namespace kotypes::fixedvalue
