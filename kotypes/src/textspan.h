#pragma once
// A text as the compares see it: at most len bytes, ending early at a zero byte, so that a key
// cut to its key length (or a disk form without its zero) is read as if a zero followed its last
// usable byte. within() and ofCString() give exact spans (no zero inside); a region of a buffer
// is a span too. A missing text (a null KoString) differs from a present empty one: it sorts
// before it.
#include <bit>
#include <cstdint>
#include <cstring>

namespace kotypes {

static_assert(std::endian::native == std::endian::little, "the first differing byte is the lowest one");

struct TextSpan {
  const uint8_t* p = nullptr;  // null: the text is missing
  uint32_t len = 0;

  bool present() const { return p != nullptr; }
  // Byte i, with 0 at and past the end, as a zero-ended text reads.
  uint8_t at(uint32_t i) const { return i < len ? p[i] : 0; }

  // The text that starts at p and ends at its zero or after limit bytes.
  static TextSpan within(const uint8_t* p, uint32_t limit) {
    if (!p) return {};
    const void* zero = std::memchr(p, 0, limit);
    return {p, zero ? uint32_t(static_cast<const uint8_t*>(zero) - p) : limit};
  }
  static TextSpan ofCString(const char* s) {
    if (!s) return {};
    return {reinterpret_cast<const uint8_t*>(s), uint32_t(std::strlen(s))};
  }
};

// Unsigned byte comparison of two texts over at most k characters (0: no limit): a missing text
// sorts before a present one and two missing texts are equal; otherwise the difference of the
// first differing pair of bytes, the end of a text counting as a zero byte. A span may hold the
// text's zero and bytes after it (a text read in place from a buffer): the text ends there.
inline int compareSpans(TextSpan a, TextSpan b, uint32_t k) {
  if (!a.present()) return b.present() ? -1 : 0;
  if (!b.present()) return 1;
  uint32_t common = a.len < b.len ? a.len : b.len;
  uint32_t limit = k ? k : UINT32_MAX;
  uint32_t span = common < limit ? common : limit;
  uint32_t i = 0;
  // Eight bytes at a time (keys of one index node share long prefixes): the first differing
  // byte decides unless a zero ends both texts before it.
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  for (; i + 8 <= span; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.p + i, 8);
    std::memcpy(&y, b.p + i, 8);
    uint64_t diff = x ^ y;
    uint64_t zeros = (x - kOnes) & ~x & kHighs;  // lowest flagged byte is x's first zero
    if (diff | zeros) {
      uint32_t d = diff ? uint32_t(std::countr_zero(diff)) / 8 : 8;
      uint32_t z = zeros ? uint32_t(std::countr_zero(zeros)) / 8 : 8;
      if (z < d) return 0;
      return int(a.p[i + d]) - int(b.p[i + d]);
    }
  }
  for (; i < span; ++i) {
    if (a.p[i] != b.p[i]) return int(a.p[i]) - int(b.p[i]);
    if (a.p[i] == 0) return 0;
  }
  if (i == limit) return 0;
  return int(a.at(i)) - int(b.at(i));
}

}  // namespace kotypes
