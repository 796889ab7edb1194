#pragma once
// Reading and writing integers of a byte stream in the byte order its format byte names:
// low seven bits equal to 2 mean big-endian, every other value little-endian.
#include <cstdint>
#include <cstring>

#include "kotypes/kotypeentry.h"

namespace kotypes {

constexpr bool isBigEndian(KoDataFormat format) { return (format & 0x7F) == 2; }
// Translate and the length handlers take any format with the bit of value 8 as memory form;
// the compare handlers take exactly 8 (KoDF_MEMORY) as memory form.
constexpr bool hasMemoryBit(KoDataFormat format) { return (format & KoDF_MEMORY) != 0; }

inline uint16_t get16(const void* p, KoDataFormat format) {
  const auto* b = static_cast<const uint8_t*>(p);
  return isBigEndian(format) ? static_cast<uint16_t>(b[0] << 8 | b[1]) : static_cast<uint16_t>(b[1] << 8 | b[0]);
}
inline uint32_t get32(const void* p, KoDataFormat format) {
  const auto* b = static_cast<const uint8_t*>(p);
  if (isBigEndian(format))
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  return uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
}
inline uint64_t get64(const void* p, KoDataFormat format) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t hi = get32(isBigEndian(format) ? b : b + 4, format);
  uint64_t lo = get32(isBigEndian(format) ? b + 4 : b, format);
  return hi << 32 | lo;
}
inline void put16(void* p, uint16_t v, KoDataFormat format) {
  auto* b = static_cast<uint8_t*>(p);
  if (isBigEndian(format)) b[0] = uint8_t(v >> 8), b[1] = uint8_t(v);
  else b[0] = uint8_t(v), b[1] = uint8_t(v >> 8);
}
inline void put32(void* p, uint32_t v, KoDataFormat format) {
  auto* b = static_cast<uint8_t*>(p);
  if (isBigEndian(format)) {
    b[0] = uint8_t(v >> 24), b[1] = uint8_t(v >> 16), b[2] = uint8_t(v >> 8), b[3] = uint8_t(v);
  } else {
    b[0] = uint8_t(v), b[1] = uint8_t(v >> 8), b[2] = uint8_t(v >> 16), b[3] = uint8_t(v >> 24);
  }
}
inline void put64(void* p, uint64_t v, KoDataFormat format) {
  auto* b = static_cast<uint8_t*>(p);
  put32(isBigEndian(format) ? b : b + 4, uint32_t(v >> 32), format);
  put32(isBigEndian(format) ? b + 4 : b, uint32_t(v), format);
}

inline float getFloat(const void* p, KoDataFormat format) {
  uint32_t bits = get32(p, format);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline double getDouble(const void* p, KoDataFormat format) {
  uint64_t bits = get64(p, format);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline void putFloat(void* p, float f, KoDataFormat format) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  put32(p, bits, format);
}
inline void putDouble(void* p, double d, KoDataFormat format) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  put64(p, bits, format);
}

}  // namespace kotypes
