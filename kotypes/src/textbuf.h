#pragma once
// Owned text buffers shared by the three text classes. A buffer is one malloc'd, zero-ended
// block; null is the empty text. Every operation that needs a new block allocates exactly the
// new length plus 1 and, when that fails, reports to the out-of-memory handler and leaves the
// text unchanged.
#include <cstddef>
#include <cstdint>

namespace kotypes::text {

inline size_t length(const char* p) {
  size_t n = 0;
  if (p)
    while (p[n]) ++n;
  return n;
}

// A new buffer holding the n bytes at s and a zero; null when the allocation fails.
char* duplicate(const char* s, size_t n);
// Frees the buffer and leaves the pointer null.
void release(char*& p);

// p becomes a copy of the text s (null or "" leave it null). Self-assignment is harmless.
void assign(char*& p, const char* s);
// p becomes a copy of at most n bytes of s, stopping at a zero of s; n = 0 leaves it null.
// A non-zero n always allocates, so the result may be a buffer holding an empty text.
void assignCounted(char*& p, const char* s, uint16_t n);
void append(char*& p, const char* s);
void insert(char*& p, const char* s, uint16_t pos);
void replace(char* p, const char* s, uint16_t pos);
void fill(char*& p, uint16_t n, char c);
void expand(char*& p, uint16_t n, char c);
void cut(char*& p, uint16_t pos, uint16_t n);
// A new buffer of at most n bytes from pos; null when empty.
char* copyOut(const char* p, uint16_t pos, uint16_t n);
int subStringPos(const char* p, const char* s);
void asciiUpper(char* p);
void asciiLower(char* p);
void swapChars(char* p, char from, char to);

// Unsigned byte comparison of two texts over at most k characters (0: no limit). A missing text
// sorts before a present one; two missing texts are equal.
int compare(const char* a, const char* b, size_t k);

}  // namespace kotypes::text
