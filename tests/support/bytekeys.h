#pragma once
// Keys and values that carry a number, for index tests whose segments are plain bytes
// (support/idxkeys.h): ordered as unsigned bytes, a proper prefix first.
#include <cstdint>
#include <vector>

#include "support/idxkeys.h"

namespace kolutest {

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
