#pragma once
// The bounded walk that every array compare takes over its two buffers.
#include <cstdint>

#include "kotypes/kotypeentry.h"

namespace kotypes {

// Moves cursor on by step when a whole next value of width bytes still lies before end;
// otherwise answers 2101 and leaves the cursor, so a compare never reads a partial value.
inline int boundedAdvance(const uint8_t*& cursor, const uint8_t* end, uint32_t step, uint32_t width) {
  if (cursor + step >= end || static_cast<uint32_t>(end - (cursor + step)) < width) return KoCMP_BUFFER_END;
  cursor += step;
  return 0;
}

// The end of a buffer of len bytes at p, or of n values of width bytes when len is 0.
inline const uint8_t* walkEnd(const void* p, uint32_t len, uint32_t n, uint32_t width) {
  return static_cast<const uint8_t*>(p) + (len ? len : uint64_t(n) * width);
}

}  // namespace kotypes
