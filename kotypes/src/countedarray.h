#pragma once
// Create and Delete of the value classes. Create(n) for n below 2 makes one value; for n of 2
// and more one block holding a 32-bit count n directly in front of the first of n values, and
// answers the first value:
//
//   | offset | width      | content                                   |
//   |--------|------------|-------------------------------------------|
//   | 0      | H - 4      | padding (only when alignof(T) exceeds 4)  |
//   | H - 4  | 4          | n (host order)                            |
//   | H      | n * size   | the values; Create answers this address   |
//
// with H = max(4, alignof(T)), so that pointer-holding values stay aligned on this platform.
// Delete(p, n) takes the same n. Blocks come from this library's heap and go back to it only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "kooom.h"

namespace kotypes::counted {

constexpr uint32_t kCountLen = 4;
static_assert(alignof(std::max_align_t) >= 4);

template <class T>
constexpr size_t headerLen() {
  return std::max<size_t>(kCountLen, alignof(T));
}

constexpr uint64_t kLargestBlock = std::numeric_limits<int32_t>::max();

// Allocates bytes, or reports the failure (a request beyond 2 GB counts as one) and answers null.
inline void* allocate(uint64_t bytes) {
  void* p = bytes <= kLargestBlock ? std::malloc(size_t(bytes)) : nullptr;
  if (!p) outOfMemory(int32_t(std::min(bytes, kLargestBlock)));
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

// Builds count values at first, stride bytes apart, each by the default constructor.
template <class T>
void constructEach(void* first, uint32_t count, uint32_t stride) {
  auto* base = static_cast<unsigned char*>(first);
  for (uint32_t i = 0; i < count; ++i) new (base + uint64_t(i) * stride) T();
}

template <class T>
void destroyAll(void* first, uint32_t count, uint32_t stride) {
  auto* base = static_cast<unsigned char*>(first);
  for (uint32_t i = count; i-- > 0;) reinterpret_cast<T*>(base + uint64_t(i) * stride)->~T();
}

// The count in front of the first value of a block of two or more.
inline uint32_t countOf(const void* first) {
  uint32_t count;
  std::memcpy(&count, static_cast<const unsigned char*>(first) - kCountLen, kCountLen);
  return count;
}

// The two kinds of array. Copies (the identity, calendar and ODMG values): one default value and
// copies of it. Each (the strings and blobs): every value default-constructed. A block beyond
// 2 GB is reported like any failed allocation either way.
enum class Build { Copies, Each };

template <class T, Build build>
void* createArray(uint32_t n) {
  if (n < 2) {
    void* p = allocate(sizeof(T));
    return p ? new (p) T() : nullptr;
  }
  constexpr size_t header = headerLen<T>();
  const uint64_t bytes = header + uint64_t(n) * sizeof(T);
  auto* block = static_cast<unsigned char*>(allocate(bytes));
  if (!block) return nullptr;
  std::memcpy(block + header - kCountLen, &n, kCountLen);
  if constexpr (build == Build::Copies)
    constructAll<T>(block + header, n, sizeof(T));
  else
    constructEach<T>(block + header, n, sizeof(T));
  return block + header;
}

// n values of T: the first default-constructed, the others copies of it.
template <class T>
void* create(uint32_t n) {
  return createArray<T, Build::Copies>(n);
}

// n values of T, each default-constructed.
template <class T>
void* createEach(uint32_t n) {
  return createArray<T, Build::Each>(n);
}

// Destroys and frees what create or createEach made; the values go from the last to the first.
template <class T>
void* destroy(void* p, uint32_t n) {
  if (!p) return nullptr;
  if (n < 2) {
    static_cast<T*>(p)->~T();
    std::free(p);
    return nullptr;
  }
  destroyAll<T>(p, countOf(p), sizeof(T));
  std::free(static_cast<unsigned char*>(p) - headerLen<T>());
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
