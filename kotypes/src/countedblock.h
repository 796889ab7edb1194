#pragma once
// Arrays of class values made by a row's Create and freed by its Delete. One value (n < 2) is a
// block of its own; n >= 2 values lie in one block with the 32-bit count n in the four bytes
// just before the first value:
//
//   | padding to the value's alignment | count n (u32) | value 0 | value 1 | ... |
//                                                     ^ pointer handed out
//
// The padding keeps values that hold pointers aligned; only the count before the first value
// is part of the convention.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kooom.h"

namespace kotypes::countedblock {

constexpr size_t kCountBytes = sizeof(uint32_t);

template <class T>
constexpr size_t headerBytes() {
  return alignof(T) > kCountBytes ? alignof(T) : kCountBytes;
}

// n default-constructed values, or null (after the out-of-memory report) when memory is short.
template <class T>
T* create(uint32_t n) {
  if (n < 2) {
    void* one = std::malloc(sizeof(T));
    if (!one) {
      outOfMemory(static_cast<int32_t>(sizeof(T)));
      return nullptr;
    }
    return new (one) T();
  }
  constexpr size_t header = headerBytes<T>();
  if (n > (SIZE_MAX - header) / sizeof(T)) {
    outOfMemory(-1);
    return nullptr;
  }
  size_t bytes = header + size_t(n) * sizeof(T);
  auto* block = static_cast<uint8_t*>(std::malloc(bytes));
  if (!block) {
    outOfMemory(bytes > INT32_MAX ? -1 : static_cast<int32_t>(bytes));
    return nullptr;
  }
  std::memcpy(block + header - kCountBytes, &n, kCountBytes);
  T* first = reinterpret_cast<T*>(block + header);
  for (uint32_t i = 0; i < n; ++i) new (first + i) T();
  return first;
}

// Frees what create(n) made; n must be the n given to create. Always answers null.
template <class T>
void* destroy(void* p, uint32_t n) {
  if (!p) return nullptr;
  T* first = static_cast<T*>(p);
  if (n < 2) {
    first->~T();
    std::free(p);
    return nullptr;
  }
  auto* bytes = static_cast<uint8_t*>(p);
  uint32_t count;
  std::memcpy(&count, bytes - kCountBytes, kCountBytes);
  for (uint32_t i = count; i > 0; --i) first[i - 1].~T();
  std::free(bytes - headerBytes<T>());
  return nullptr;
}

}  // namespace kotypes::countedblock
