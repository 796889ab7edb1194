#pragma once
// The array convention of the class types' Create and Delete. Create(n) answers one value for n
// below 2; for n of 2 or more one block whose 32-bit count n lies directly in front of the
// first value, followed by the n values. Delete(p, n) must get the same n.
//
// Block of n >= 2 values of T:
//   | offset          | width      | content                                   |
//   | 0               | H - 4      | padding (only when alignof(T) exceeds 4)  |
//   | H - 4           | 4          | n, native order                           |
//   | H               | n*sizeof T | the values; Create answers this address   |
// with H = max(4, alignof(T)), so pointer-holding values stay aligned on this platform.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kooom.h"

namespace kotypes {

template <class T>
constexpr size_t arrayHeaderSize() {
  return alignof(T) > sizeof(uint32_t) ? alignof(T) : sizeof(uint32_t);
}

// n values of T, default-constructed; null when the size overflows or allocation fails.
template <class T>
T* createValues(uint32_t n) {
  if (n < 2) {
    void* p = std::malloc(sizeof(T));
    if (!p) {
      outOfMemory(int32_t(sizeof(T)));
      return nullptr;
    }
    return new (p) T();
  }
  constexpr size_t header = arrayHeaderSize<T>();
  if (n > (SIZE_MAX - header) / sizeof(T) || header + size_t(n) * sizeof(T) > size_t(INT32_MAX)) return nullptr;
  size_t bytes = header + size_t(n) * sizeof(T);
  auto* block = static_cast<uint8_t*>(std::malloc(bytes));
  if (!block) {
    outOfMemory(int32_t(bytes));
    return nullptr;
  }
  std::memcpy(block + header - sizeof(uint32_t), &n, sizeof n);
  T* values = reinterpret_cast<T*>(block + header);
  for (uint32_t i = 0; i < n; ++i) new (values + i) T();
  return values;
}

// Destroys and frees what createValues<T>(n) made; the values go from the last to the first.
template <class T>
void* deleteValues(void* p, uint32_t n) {
  if (!p) return nullptr;
  T* values = static_cast<T*>(p);
  if (n < 2) {
    values->~T();
    std::free(p);
    return nullptr;
  }
  constexpr size_t header = arrayHeaderSize<T>();
  uint8_t* block = static_cast<uint8_t*>(p) - header;
  uint32_t count;
  std::memcpy(&count, block + header - sizeof(uint32_t), sizeof count);
  for (uint32_t i = count; i > 0; --i) values[i - 1].~T();
  std::free(block);
  return nullptr;
}

// The count in front of an array made by createValues<T>(n) with n >= 2.
template <class T>
uint32_t arrayCount(const void* p) {
  uint32_t count;
  std::memcpy(&count, static_cast<const uint8_t*>(p) - sizeof(uint32_t), sizeof count);
  return count;
}

}  // namespace kotypes
