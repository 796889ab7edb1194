/*
 * Copies runs of 2-byte or 4-byte values, or plain bytes, and returns the number of bytes written.
 * Big-endian formats get each value's bytes reversed; a count of zero or less copies nothing.
 */
#include "kocore/bytecopy.h"

#include <cstring>

namespace {

// Reverses each width-byte value; reads a value whole before writing it, so that an in-place
// copy is safe.
void copyReversed(uint8_t* out, const uint8_t* in, int n, int width) {
  // Holds the widest value, so width must not exceed 4.
  uint8_t value[4];
  for (int k = 0; k < n; ++k, in += width, out += width) {
    std::memcpy(value, in, width);
    for (int b = 0; b < width; ++b) out[b] = value[width - 1 - b];
  }
}

int copyValues(void* destination, const void* source, uint8_t format, int n, int width) {
  if (n <= 0) return 0;
  if (formatIsBigEndian(format)) {
    copyReversed(static_cast<uint8_t*>(destination), static_cast<const uint8_t*>(source), n, width);
  } else {
    // memmove lets the ranges overlap at any offset; the reversed path runs forward, so an
    // overlapping destination must start no later than the source.
    std::memmove(destination, source, static_cast<size_t>(n) * width);
  }
  return n * width;
}

}  // namespace

int CopyShorts(void* destination, const void* source, uint8_t format, int n) {
  return copyValues(destination, source, format, n, 2);
}

int CopyLongs(void* destination, const void* source, uint8_t format, int n) {
  return copyValues(destination, source, format, n, 4);
}

int CopyBytes(void* destination, const void* source, int length) {
  if (length <= 0) return 0;
  std::memmove(destination, source, static_cast<size_t>(length));
  return length;
}
