/*
 * Implements a string value that owns a single heap text, with a null pointer standing for no
 * text. Constructors, assignments and edits pass the pointer to the kotypes::text helpers, which
 * do the buffer work, while this code decides who owns the text and handles a string used as its
 * own argument. Numbers are formatted into a small stack buffer and then duplicated. The
 * comparison operators share one compare routine, so they agree with one another.
 */
#include "kotypes/kostring.h"

#include <cstdio>
#include <cstdlib>

#include "textbuf.h"

namespace {

// Longest decimal text of a 64-bit double under "%lg" or of a 32-bit integer, with room.
constexpr int kNumberText = 64;

// The format must match the type of value exactly, since the argument goes through C varargs
// unchecked.
char* formatted(const char* format, auto value) {
  char buffer[kNumberText];
  int n = std::snprintf(buffer, sizeof buffer, format, value);
  if (n <= 0) return nullptr;
  // snprintf reports the length the full text would have had, so a result of 64 or more is cut to
  // the 63 characters the buffer really holds.
  return kotypes::text::duplicate(buffer, n < kNumberText ? size_t(n) : size_t(kNumberText - 1));
}

}  // namespace

KoString::~KoString() { kotypes::text::release(text_); }

KoString::KoString(const KoString& other) { kotypes::text::assign(text_, other.text_); }

// The source is left without text, so its destructor does not release the buffer that now belongs
// here.
KoString::KoString(KoString&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }

KoString::KoString(char c) {
  // A zero character gives a string without text, not a text of length one.
  if (c) text_ = kotypes::text::duplicate(&c, 1);
}

KoString::KoString(const char* s) { kotypes::text::assign(text_, s); }

KoString::KoString(const char* s, uint16_t n) { kotypes::text::assignCounted(text_, s, n); }

KoString::KoString(int value) : text_(formatted("%d", value)) {}
KoString::KoString(short value) : text_(formatted("%d", int(value))) {}
// Formatted through an unsigned long temporary, as "%lu" expects.
KoString::KoString(unsigned value) : text_(formatted("%lu", static_cast<unsigned long>(value))) {}
KoString::KoString(double value) : text_(formatted("%lg", value)) {}

// atoi must not see a null pointer, so a string without text reads as 0. Leading digits count and
// the rest is ignored: "12ab" gives 12.
KoString::operator int() const { return text_ ? std::atoi(text_) : 0; }
// The number is narrowed after parsing, so "70000" gives 4464.
KoString::operator short() const { return text_ ? static_cast<short>(std::atoi(text_)) : 0; }
KoString::operator double() const { return text_ ? std::atof(text_) : 0.0; }

KoString& KoString::operator=(const KoString& other) {
  kotypes::text::assign(text_, other.text_);
  return *this;
}

KoString& KoString::operator=(KoString&& other) noexcept {
  // Without this test a self-move would release the text and then keep the dangling pointer.
  if (this != &other) {
    kotypes::text::release(text_);
    text_ = other.text_;
    other.text_ = nullptr;
  }
  return *this;
}

KoString& KoString::operator=(const char* s) {
  kotypes::text::assign(text_, s);
  return *this;
}

KoString& KoString::operator+=(const KoString& other) {
  // Appending a string to itself would make text_ both the source and the buffer being changed, so
  // a copy supplies the source.
  if (&other == this) {
    KoString copy(other);
    kotypes::text::append(text_, copy.text_);
  } else {
    kotypes::text::append(text_, other.text_);
  }
  return *this;
}

uint32_t KoString::Length() const { return static_cast<uint32_t>(kotypes::text::length(text_)); }

void KoString::Insert(const KoString& s, uint16_t pos) {
  KoString copy(s);  // s may be this string
  kotypes::text::insert(text_, copy.text_, pos);
}
void KoString::Replace(const KoString& s, uint16_t pos) {
  KoString copy(s);
  kotypes::text::replace(text_, copy.StrGet(), pos);
}
void KoString::Fill(uint16_t n, char c) { kotypes::text::fill(text_, n, c); }
void KoString::Expand(uint16_t n, char c) { kotypes::text::expand(text_, n, c); }
void KoString::ToUpper() { kotypes::text::asciiUpper(text_); }
void KoString::ToLower() { kotypes::text::asciiLower(text_); }
void KoString::SpaceToZero() { kotypes::text::swapChars(text_, ' ', '0'); }
void KoString::ZeroToSpace() { kotypes::text::swapChars(text_, '0', ' '); }
int KoString::SubStringPos(const KoString& s) const { return kotypes::text::subStringPos(text_, s.text_); }
void KoString::Cut(uint16_t pos, uint16_t n) { kotypes::text::cut(text_, pos, n); }

KoString KoString::Copy(uint16_t pos, uint16_t n) const {
  KoString out;
  // The new string takes over the buffer from copyOut and releases it in its destructor.
  out.text_ = kotypes::text::copyOut(text_, pos, n);
  return out;
}

KoString operator+(const KoString& a, const KoString& b) {
  KoString out(a);
  out += b;
  return out;
}

uint16_t operator==(const KoString& a, const KoString& b) { return kotypes::text::compare(a.Raw(), b.Raw(), 0) == 0; }
uint16_t operator!=(const KoString& a, const KoString& b) { return kotypes::text::compare(a.Raw(), b.Raw(), 0) != 0; }
uint16_t operator<(const KoString& a, const KoString& b) { return kotypes::text::compare(a.Raw(), b.Raw(), 0) < 0; }
uint16_t operator>(const KoString& a, const KoString& b) { return kotypes::text::compare(a.Raw(), b.Raw(), 0) > 0; }
uint16_t operator<=(const KoString& a, const KoString& b) { return kotypes::text::compare(a.Raw(), b.Raw(), 0) <= 0; }
uint16_t operator>=(const KoString& a, const KoString& b) { return kotypes::text::compare(a.Raw(), b.Raw(), 0) >= 0; }
