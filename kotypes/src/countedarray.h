#pragma once
// Create and Delete of the value classes. Create(n) for n below 2 makes one value; for n of 2
// and more one block holding a 32-bit count n and then n values, and answers the first value:
//
//   | offset | width    | content            |
//   |--------|----------|--------------------|
//   | 0      | 4        | n (host order)     |
//   | 4      | n * size | the values         |
//
// Delete(p, n) takes the same n. Blocks come from this library's heap and go back to it only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

#include "kooom.h"

namespace kotypes::counted {

constexpr uint32_t kCountLen = 4;
static_assert(alignof(std::max_align_t) >= 4);

// Allocates bytes, or reports the failure (a request beyond 2 GB counts as one) and answers null.
inline void* allocate(uint64_t bytes) {
  constexpr uint64_t kLargest = std::numeric_limits<int32_t>::max();
  void* p = bytes <= kLargest ? std::malloc(size_t(bytes)) : nullptr;
  if (!p) outOfMemory(int32_t(std::min(bytes, kLargest)));
  return p;
}

// Builds count values at first, stride bytes apart: the first by the default constructor, the
// others as copies of it, so that an array made at once holds one clock reading.
template <class T>
void constructAll(void* first, uint32_t count, uint32_t stride) {
  if (count == 0) return;
  auto* base = static_cast<unsigned char*>(first);
  const T* model = new (base) T();
  for (uint32_t i = 1; i < count; ++i) new (base + uint64_t(i) * stride) T(*model);
}

template <class T>
void destroyAll(void* first, uint32_t count, uint32_t stride) {
  auto* base = static_cast<unsigned char*>(first);
  for (uint32_t i = count; i-- > 0;) reinterpret_cast<T*>(base + uint64_t(i) * stride)->~T();
}

template <class T>
void* create(uint32_t n) {
  static_assert(alignof(T) <= kCountLen, "values behind the count must stay aligned");
  if (n < 2) {
    void* p = allocate(sizeof(T));
    return p ? new (p) T() : nullptr;
  }
  auto* block = static_cast<unsigned char*>(allocate(kCountLen + uint64_t(n) * sizeof(T)));
  if (!block) return nullptr;
  *reinterpret_cast<uint32_t*>(block) = n;
  constructAll<T>(block + kCountLen, n, sizeof(T));
  return block + kCountLen;
}

template <class T>
void* destroy(void* p, uint32_t n) {
  if (!p) return nullptr;
  if (n < 2) {
    static_cast<T*>(p)->~T();
    std::free(p);
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(p) - kCountLen;
  destroyAll<T>(p, *reinterpret_cast<const uint32_t*>(block), sizeof(T));
  std::free(block);
  return nullptr;
}

// n times a disk length, held at the top of the 32-bit range instead of wrapping, so that a
// caller sizing a buffer from it fails to allocate rather than allocating too little.
inline uint32_t diskBytes(uint32_t n, uint32_t diskLen) {
  uint64_t bytes = uint64_t(n) * diskLen;
  return bytes > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : uint32_t(bytes);
}

}  // namespace kotypes::counted
