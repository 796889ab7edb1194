#pragma once
// Keys of plain bytes for index tests: ordered as unsigned bytes, a proper prefix first.
#include <cstdint>
#include <cstring>
#include <vector>

#include "index/idxkey.h"

namespace kolutest {

inline int compareBytes(uint8_t, uint32_t la, const void* a, uint32_t lb, const void* b, uint32_t, int& status) {
  status = 0;
  int r = std::memcmp(a, b, la < lb ? la : lb);
  if (r) return r < 0 ? -1 : 1;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

inline IdxKeySeg byteKeySegment(uint8_t length) {
  IdxKeySeg s;
  s.cmp = compareBytes;
  s.type = 16;
  s.length = length;
  return s;
}

// An 8-byte key that sorts as the number does.
inline std::vector<uint8_t> numberKey(uint32_t n) {
  std::vector<uint8_t> k(8, 0);
  for (int i = 0; i < 4; ++i) k[4 + i] = uint8_t(n >> (24 - 8 * i));
  return k;
}

// A 14-byte value whose identity bytes (4 to 9, as the index orders values) hold n.
inline std::vector<uint8_t> numberValue(uint32_t n, uint8_t extra = 0) {
  std::vector<uint8_t> v(14, 0);
  for (int i = 0; i < 4; ++i) v[4 + i] = uint8_t(n >> (8 * i));
  v[0] = extra;
  return v;
}

}  // namespace kolutest
