#pragma once
// A text as the compares see it: the bytes before its terminating zero, bounded by the usable
// part of the buffer it lies in, so that a key cut to its key length (or a disk form without its
// zero) is read as if a zero followed its last usable byte. A missing text (a null KoString)
// differs from a present empty one: it sorts before it.
#include <cstdint>
#include <cstring>

namespace kotypes {

struct TextSpan {
  const uint8_t* p = nullptr;  // null: the text is missing
  uint32_t len = 0;

  bool present() const { return p != nullptr; }
  // Byte i, with 0 at and past the end, as a zero-ended text reads.
  uint8_t at(uint32_t i) const { return i < len ? p[i] : 0; }

  // The text that starts at p and ends at its zero or after limit bytes.
  static TextSpan within(const uint8_t* p, uint32_t limit) {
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
// first differing pair of bytes, the end of a text counting as a zero byte.
inline int compareSpans(TextSpan a, TextSpan b, uint32_t k) {
  if (!a.present()) return b.present() ? -1 : 0;
  if (!b.present()) return 1;
  uint32_t common = a.len < b.len ? a.len : b.len;
  uint32_t limit = k ? k : UINT32_MAX;
  uint32_t i = 0;
  for (; i < common && i < limit; ++i)
    if (a.p[i] != b.p[i]) return int(a.p[i]) - int(b.p[i]);
  if (i == limit) return 0;
  return int(a.at(i)) - int(b.at(i));
}

}  // namespace kotypes
