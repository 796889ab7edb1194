#pragma once
// Byte-order copies between memory and a file image. The format byte names the image's byte
// order: its low seven bits equal to 2 mean big-endian, every other value little-endian (this
// machine's order, a plain copy). The storage engine passes 1 or 4 for its own structures and
// a file's byte-order byte for that file's data. Source and destination may be the same array.
#include <cstdint>

#include "kocore/kocore_export.h"

inline constexpr uint8_t kFormatOrderMask = 0x7f;
inline constexpr uint8_t kFormatBigEndian = 2;

inline bool formatIsBigEndian(uint8_t format) { return (format & kFormatOrderMask) == kFormatBigEndian; }

// n 16-bit values; big-endian: each value's high byte first. Answers 2n.
KOCORE_API int CopyShorts(void* destination, const void* source, uint8_t format, int n);
// n 32-bit values; big-endian: the four bytes of each value reversed. Answers 4n.
KOCORE_API int CopyLongs(void* destination, const void* source, uint8_t format, int n);
// The copy used where a payload is not transformed. Answers length.
KOCORE_API int CopyBytes(void* destination, const void* source, int length);
