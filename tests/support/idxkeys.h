#pragma once
// Key segments for the index tests and fuzz targets: fixed-width keys whose bytes compare as
// unsigned strings (the tree itself flips descending segments), and the compound header that
// groups segments. Header-only, so that the fuzz targets share it without the test library.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "index/idxformat.h"
#include "index/idxkey.h"

namespace kolutest {

// The type code the segments carry: a fixed-width identity type, compared here by its bytes.
inline constexpr uint8_t kByteKeyType = 16;

inline int cmpBytes(uint8_t, uint32_t la, const void* a, uint32_t lb, const void* b, uint32_t, int& status) {
  status = 0;
  int r = std::memcmp(a, b, std::min(la, lb));
  if (r) return r < 0 ? -1 : 1;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

// The order of a key whose first kOrdered bytes count and the rest are ignored, as an object
// id's order ignores its block number.
template <uint32_t kOrdered>
int cmpLeadingBytes(uint8_t, uint32_t la, const void* a, uint32_t lb, const void* b, uint32_t, int& status) {
  status = 0;
  int r = std::memcmp(a, b, std::min({la, lb, kOrdered}));
  if (r) return r < 0 ? -1 : 1;
  uint32_t ca = std::min(la, kOrdered), cb = std::min(lb, kOrdered);
  return ca < cb ? -1 : (ca > cb ? 1 : 0);
}

// A segment of length bytes ordered by cmpBytes; flags as idxformat.h (kSegDescending...).
inline IdxKeySeg byteSeg(uint8_t length, uint8_t flags = 0) {
  IdxKeySeg s;
  s.cmp = cmpBytes;
  s.type = kByteKeyType;
  s.length = length;
  s.flags = flags;
  return s;
}

// The header of a compound key of length bytes that spans descriptors (itself included).
inline IdxKeySeg compoundHead(uint8_t length, uint8_t descriptors) {
  IdxKeySeg head;
  head.type = idx::kSegCompound;
  head.length = length;
  head.flags = descriptors;
  return head;
}

}  // namespace kolutest
