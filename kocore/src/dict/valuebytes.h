#pragma once
// Values moved straight between an object image and a record body: basic values as integer or
// float bit patterns in the record's byte order, and single texts in their disk form (a 16-bit
// total of the text and its zero, the text, the zero), with the same bytes and the same bounded
// checks as the type manager.
#include <cstdint>
#include <cstring>

#include "kotypes/kostring.h"
#include "kotypes/kotypeentry.h"

namespace kovalue {

constexpr bool kHostLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
constexpr KoTypeId kText = 11;
constexpr uint32_t kTextHeader = 2;
constexpr uint32_t kTextTotalMax = 0xFFFF;

inline void Put16(uint8_t* p, uint32_t v, bool big) {
  p[big ? 1 : 0] = static_cast<uint8_t>(v);
  p[big ? 0 : 1] = static_cast<uint8_t>(v >> 8);
}

inline uint32_t StoreText(uint8_t* dst, const KoString& t, uint32_t len, bool big) {
  Put16(dst, len + 1, big);
  if (len != 0) {
    std::memcpy(dst + kTextHeader, t.Raw(), len);
  }
  dst[kTextHeader + len] = 0;
  return kTextHeader + len + 1;
}

// The bounded load of one text: the total must fit, and its only zero must be its last byte.
inline bool LoadText(KoString& t, const uint8_t* src, uint32_t avail, bool big) {
  if (avail < kTextHeader) {
    return false;
  }
  const uint32_t total = big ? (uint32_t(src[0]) << 8) | src[1] : (uint32_t(src[1]) << 8) | src[0];
  const uint8_t* text = src + kTextHeader;
  if (total == 0 || total > avail - kTextHeader || text[total - 1] != 0 ||
      std::memchr(text, 0, total - 1) != nullptr) {
    return false;
  }
  t = reinterpret_cast<const char*>(text);
  return true;
}

// Width of one basic value kept as a plain integer or float bit pattern, 0 for other types.
inline uint8_t BasicWidth(KoTypeId type) {
  switch (type) {
    case 0:
    case 10:
      return 1;
    case 1:
    case 5:
      return 2;
    case 2:
    case 4:
    case 6:
    case 7:
    case 8:
    case 9:
    case 14:
      return 4;
    case 3:
      return 8;
    default:
      return 0;
  }
}

// n values of width w from src to dst, reversed per value when the orders differ.
inline void CopyValues(uint8_t* dst, const uint8_t* src, uint32_t n, uint8_t w, bool swap) {
  if (n == 1 && !swap) {
    switch (w) {
      case 1:
        *dst = *src;
        return;
      case 2:
        std::memcpy(dst, src, 2);
        return;
      case 4:
        std::memcpy(dst, src, 4);
        return;
      default:
        std::memcpy(dst, src, 8);
        return;
    }
  }
  if (!swap || w == 1) {
    std::memcpy(dst, src, size_t(n) * w);
    return;
  }
  for (uint32_t i = 0; i < n; ++i, dst += w, src += w) {
    for (uint8_t b = 0; b < w; ++b) {
      dst[b] = src[w - 1 - b];
    }
  }
}

inline void Put32(uint8_t* p, uint32_t v, bool big) {
  if (big == kHostLittle) {
    v = __builtin_bswap32(v);
  }
  std::memcpy(p, &v, 4);
}

inline uint32_t Get32(const uint8_t* p, bool big) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return big == kHostLittle ? __builtin_bswap32(v) : v;
}


}  // namespace kovalue
