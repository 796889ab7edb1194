/*
 * Edits zero-ended heap texts through a reference to the caller's pointer. Operations that change
 * the size measure the old text, build the complete result in a new block, and only then free the
 * old one and store the new pointer. Overwriting and case changes work in place, since the length
 * stays the same.
 */
#include "textbuf.h"

#include <cstdlib>
#include <cstring>

#include "kooom.h"

namespace kotypes::text {

namespace {

char* allocate(size_t bytes) {
  auto* p = static_cast<char*>(std::malloc(bytes));
  if (!p) outOfMemory(static_cast<int32_t>(bytes));
  return p;
}

// Replaces the buffer of p by next (which may be null: the empty text).
void adopt(char*& p, char* next) {
  std::free(p);
  p = next;
}

}  // namespace

char* duplicate(const char* s, size_t n) {
  char* p = allocate(n + 1);
  if (!p) return nullptr;
  // The guard lets a null s come with n = 0, which gives a buffer holding only the zero.
  if (n) std::memcpy(p, s, n);
  p[n] = 0;
  return p;
}

void release(char*& p) {
  std::free(p);
  p = nullptr;
}

void assign(char*& p, const char* s) {
  if (s == p) return;
  size_t n = length(s);
  if (n == 0) return release(p);
  if (char* next = duplicate(s, n)) adopt(p, next);
}

void assignCounted(char*& p, const char* s, uint16_t n) {
  if (n == 0) return release(p);
  size_t len = 0;
  // The scan stops at n, so s needs no zero within its first n bytes.
  if (s)
    while (len < n && s[len]) ++len;
  if (char* next = duplicate(s, len)) adopt(p, next);
}

void append(char*& p, const char* s) {
  size_t add = length(s);
  if (add == 0) return;
  size_t old = length(p);
  char* next = allocate(old + add + 1);
  if (!next) return;
  if (old) std::memcpy(next, p, old);
  std::memcpy(next + old, s, add);
  next[old + add] = 0;
  // The old block is freed only after both copies, so s may point into p itself.
  adopt(p, next);
}

void insert(char*& p, const char* s, uint16_t pos) {
  size_t add = length(s);
  if (add == 0) return;
  size_t old = length(p);
  // A position past the end is clamped, so the insert becomes an append: pos 9 in "abcd" gives at
  // = 4.
  size_t at = pos < old ? pos : old;
  char* next = allocate(old + add + 1);
  if (!next) return;
  if (at) std::memcpy(next, p, at);
  std::memcpy(next + at, s, add);
  if (old > at) std::memcpy(next + at + add, p + at, old - at);
  next[old + add] = 0;
  adopt(p, next);
}

void replace(char* p, const char* s, uint16_t pos) {
  size_t len = length(p);
  if (pos >= len) return;
  // Never lengthens the text: "XYZ" at 4 in "abcdef" gives "abcdXY".
  for (size_t i = pos; i < len && *s; ++i) p[i] = *s++;
}

void fill(char*& p, uint16_t n, char c) {
  if (n == 0) return;
  size_t len = length(p);
  // A text that is long enough keeps its tail: 3 of 'x' over "abcde" gives "xxxde", while 4 over
  // "ab" gives "xxxx".
  if (len >= n) {
    std::memset(p, c, n);
    return;
  }
  char* next = allocate(size_t(n) + 1);
  if (!next) return;
  std::memset(next, c, n);
  next[n] = 0;
  adopt(p, next);
}

void expand(char*& p, uint16_t n, char c) {
  size_t len = length(p);
  if (len >= n) return;
  char* next = allocate(size_t(n) + 1);
  if (!next) return;
  if (len) std::memcpy(next, p, len);
  std::memset(next + len, c, n - len);
  next[n] = 0;
  adopt(p, next);
}

void cut(char*& p, uint16_t pos, uint16_t n) {
  size_t len = length(p);
  if (pos >= len || n == 0) return;
  // Limits the cut to what follows pos. For "abcdef", pos 2 and n 3, removed is 3 and "ab" and "f"
  // are joined.
  size_t removed = n < len - pos ? n : len - pos;
  size_t rest = len - removed;
  if (rest == 0) return release(p);
  char* next = allocate(rest + 1);
  if (!next) return;
  std::memcpy(next, p, pos);
  std::memcpy(next + pos, p + pos + removed, len - pos - removed);
  next[rest] = 0;
  adopt(p, next);
}

char* copyOut(const char* p, uint16_t pos, uint16_t n) {
  size_t len = length(p);
  if (pos >= len || n == 0) return nullptr;
  size_t take = n < len - pos ? n : len - pos;
  return duplicate(p + pos, take);
}

int subStringPos(const char* p, const char* s) {
  size_t len = length(p), slen = length(s);
  // Without this test the unsigned len - slen below would wrap around.
  if (slen > len) return -1;
  for (size_t at = 0; at <= len - slen; ++at)
    if (compare(len ? p + at : nullptr, s, slen) == 0) return static_cast<int>(at);
  return -1;
}

void asciiUpper(char* p) {
  for (; p && *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = char(*p - 0x20);
}

void asciiLower(char* p) {
  for (; p && *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = char(*p + 0x20);
}

void swapChars(char* p, char from, char to) {
  for (; p && *p; ++p)
    if (*p == from) *p = to;
}

int compare(const char* a, const char* b, size_t k) {
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  int diff = 0;
  for (size_t i = 0; k == 0 || i < k; ++i) {
    diff = int(x[i]) - int(y[i]);
    // Equal bytes that are both zero end the two texts together; stopping here keeps the loop
    // inside both buffers, above all when k is 0.
    if (diff != 0 || x[i] == 0) break;
  }
  return diff;
}

}  // namespace kotypes::text
