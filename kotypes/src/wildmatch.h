#pragma once
// Wildcard matching of a text against a pattern: '*' matches any run of characters (none
// included), '?' exactly one, every other pattern character one text character that it equals.
// A mismatch after a '*' retries the rest of the pattern one text position further on, so only
// the last open '*' is ever revisited: time is at most text length times pattern length, never
// exponential, and nothing is allocated. Byte patterns without '?' find their literal runs with
// a linear substring search instead.
#include <cstdint>
#include <cstring>

#include "textspan.h"

namespace kotypes {

constexpr uint8_t kWildStar = '*';
constexpr uint8_t kWildOne = '?';

// The position of the first '*' or '?' of the pattern, or -1.
inline int32_t firstWildcard(TextSpan pattern) {
  for (uint32_t i = 0; i < pattern.len; ++i)
    if (pattern.p[i] == kWildStar || pattern.p[i] == kWildOne) return int32_t(i);
  return -1;
}

inline bool endsWithStar(TextSpan pattern) { return pattern.len && pattern.p[pattern.len - 1] == kWildStar; }

// consume(text, at, patternByte) answers how many text bytes from position at the pattern
// character matches (0: it does not); the collating matchers let one pattern character stand for
// a character of another weight class or for the two key bytes of an expansion. With
// kOneBytePerChar every character takes one text byte, so the part after the last '*' can only
// match the text's last bytes: it is checked there once, and the rest matched before it.
template <bool kOneBytePerChar, class Consume>
bool wildcardMatchWith(TextSpan text, TextSpan pattern, Consume consume) {
  if constexpr (kOneBytePerChar) {
    uint32_t afterLastStar = pattern.len;
    while (afterLastStar > 0 && pattern.p[afterLastStar - 1] != kWildStar) --afterLastStar;
    if (afterLastStar > 0 && afterLastStar < pattern.len) {
      uint32_t tailLen = pattern.len - afterLastStar;
      if (text.len < tailLen) return false;
      uint32_t at = text.len - tailLen;
      for (uint32_t i = 0; i < tailLen; ++i) {
        uint8_t c = pattern.p[afterLastStar + i];
        if (c != kWildOne && !consume(text, at + i, c)) return false;
      }
      text.len = at;
      pattern.len = afterLastStar;  // ends in '*': some start of the text must match the rest
    }
  }
  constexpr uint32_t kNoStar = UINT32_MAX;
  uint32_t t = 0, p = 0;
  uint32_t afterStar = kNoStar, starText = 0;
  while (t < text.len) {
    if (p < pattern.len) {
      uint8_t c = pattern.p[p];
      if (c == kWildStar) {
        afterStar = ++p;
        starText = t;
        if (p == pattern.len) return true;  // a final '*' takes the rest of the text
        continue;
      }
      if (c == kWildOne) {
        ++p, ++t;
        continue;
      }
      if (uint32_t used = consume(text, t, c)) {
        ++p, t += used;
        continue;
      }
    }
    if (afterStar == kNoStar) return false;
    // Let the open star swallow one more text byte and match the rest again from there.
    p = afterStar;
    t = ++starText;
  }
  while (p < pattern.len && pattern.p[p] == kWildStar) ++p;
  return p == pattern.len;
}

// A pattern of literal runs between stars, without '?': the first run must start the text, the
// last end it (unless the pattern ends in '*'), and each run between takes its leftmost place
// after the one before; memmem finds it in linear time.
inline bool starsAndRunsMatch(TextSpan text, TextSpan pattern) {
  const uint8_t* t = text.p;
  const uint8_t* tEnd = text.p + text.len;
  const uint8_t* p = pattern.p;
  const uint8_t* pEnd = pattern.p + pattern.len;
  const uint8_t* firstStar = static_cast<const uint8_t*>(std::memchr(p, kWildStar, pattern.len));
  if (!firstStar) return text.len == pattern.len && std::memcmp(t, p, text.len) == 0;
  uint32_t head = uint32_t(firstStar - p);
  const uint8_t* lastStar = pEnd - 1;
  while (*lastStar != kWildStar) --lastStar;
  uint32_t tail = uint32_t(pEnd - lastStar - 1);
  if (text.len < head + tail || std::memcmp(t, p, head) != 0 || std::memcmp(tEnd - tail, lastStar + 1, tail) != 0)
    return false;
  t += head;
  tEnd -= tail;
  for (p = firstStar; p < lastStar;) {
    while (p < lastStar && *p == kWildStar) ++p;
    const uint8_t* runEnd = p;
    while (*runEnd != kWildStar) ++runEnd;
    size_t run = size_t(runEnd - p);
    if (run == 0) break;
    const void* at = memmem(t, size_t(tEnd - t), p, run);
    if (!at) return false;
    t = static_cast<const uint8_t*>(at) + run;
    p = runEnd;
  }
  return true;
}

// The byte-exact matcher of KoString (case-sensitive).
inline bool wildcardMatch(TextSpan text, TextSpan pattern) {
  if (pattern.len == 0) return text.len == 0;
  if (!text.present()) text = {reinterpret_cast<const uint8_t*>(""), 0};
  if (!std::memchr(pattern.p, kWildOne, pattern.len)) return starsAndRunsMatch(text, pattern);
  return wildcardMatchWith<true>(text, pattern,
                                 [](TextSpan s, uint32_t at, uint8_t c) -> uint32_t { return s.p[at] == c; });
}

}  // namespace kotypes
