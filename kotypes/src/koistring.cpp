/*
 * Holds text values whose order comes from a collation table instead of from their byte values.
 * KoCollatingString owns the buffer text_ and edits it through the kotypes::text helpers;
 * KoIString and KoCaseIString derive from it and differ in the table they hand to
 * kotypes::collation. A comparison operator goes through collateOrder to the class's
 * CollateCompare, which receives the texts and flags of both operands. Sort keys are written by
 * sortKeyOf, and keyLen tells how many bytes the keys of a set of values take. The editing members
 * change text_ alone and leave flags_ as they were.
 */
#include "kotypes/koistring.h"

#include <cstdio>
#include <cstdlib>

#include "byteorder.h"
#include "collation.h"
#include "textbuf.h"

namespace {

// A sign, the point, six decimals and the terminator bring that to 318 bytes, so any finite double
// fits.
constexpr int kNumberText = 352;  // "%f" of the largest double has 309 digits before the point

// In Windows-1252 most accented capitals lie 0x20 below their small letters, so 0xE9 becomes 0xC9.
// 0xF7 is the division sign and must stay out of the range, or it would turn into the
// multiplication sign 0xD7. The pairs 0x9C/0x8C and 0xFF/0x9F do not follow the distance of 0x20
// and are mapped one by one.
uint8_t upper1252(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return uint8_t(c - 0x20);
  if (c == 0x9C) return 0x8C;
  if (c == 0xFF) return 0x9F;
  return c;
}

// Mirror of upper1252: 0xD7, the multiplication sign, is left out for the same reason, and 0xDF
// lies in neither range, so both functions return it unchanged.
uint8_t lower1252(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return uint8_t(c + 0x20);
  if (c == 0x8C) return 0x9C;
  if (c == 0x9F) return 0xFF;
  return c;
}

// Sort-key bytes of count values, each with its terminator.
uint32_t keyLen(const kotypes::collation::Table& table, const void* texts, KoDataFormat format, uint32_t count) {
  using namespace kotypes;
  if (!texts) return 0;
  // In memory form texts is an array of string objects. It is stepped through with the size of
  // KoCollatingString, so the derived classes must not add data members of their own.
  if (hasMemoryBit(format)) {
    const auto* values = static_cast<const KoCollatingString*>(texts);
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const char* t = values[i].Raw();
      total += collation::sortKeyLength(table, t, text::length(t)) + 1;
    }
    return uint32_t(total);
  }
  // Disk form: flag, 16-bit length, texts; only the bytes the length covers are read.
  constexpr size_t kLargestForm = 3 + 0xFFFF;
  // The real size of the buffer is not passed in, so the limit is the most that a 16-bit length
  // can describe: 3 + 65535 = 65538 bytes.
  return collation::diskKeyLength(table, static_cast<const uint8_t*>(texts), kLargestForm, format, count);
}

// Writes the sort key of src to dst and returns the bytes written, terminator included. With n = 0
// there is no limit, and dst must have room for the key and its terminator. Otherwise at most n
// bytes are written.
short sortKeyOf(const kotypes::collation::Table& table, char* dst, const char* src, uint16_t n) {
  using namespace kotypes;
  // Zero is the answer for a null pointer; a text whose key has no bytes still gives 1, for the
  // terminator.
  if (!dst || !src) return 0;
  auto* out = reinterpret_cast<uint8_t*>(dst);
  size_t len = text::length(src);
  if (n == 0) {
    size_t written = collation::sortKey(table, out, SIZE_MAX, src, len);
    out[written] = 0;
    return short(written + 1);
  }
  size_t written = collation::sortKey(table, out, n, src, len);
  // With n = 4, a key of 3 bytes gets its terminator and returns 4, while a key of 4 bytes or more
  // fills dst without one and also returns 4. A caller that passes n must therefore not rely on a
  // terminator.
  if (written < n) out[written++] = 0;  // the whole key fitted
  return short(written);
}

}  // namespace

// ---- shared members ----

KoCollatingString::~KoCollatingString() { kotypes::text::release(text_); }

// Conversion stops at the first character that does not belong to a number, so "12abc" gives 12
// and text without a leading number gives 0.
KoCollatingString::operator int() const { return text_ ? std::atoi(text_) : 0; }
KoCollatingString::operator short() const { return text_ ? short(std::atoi(text_)) : 0; }
KoCollatingString::operator double() const { return text_ ? std::atof(text_) : 0.0; }

uint32_t KoCollatingString::Length() const { return uint32_t(kotypes::text::length(text_)); }

// The copy keeps the inserted text intact while text_ is being changed, which matters when both
// are the same buffer.
void KoCollatingString::Insert(const KoCollatingString& s, uint16_t pos) {
  char* copy = nullptr;
  kotypes::text::assign(copy, s.text_);  // s may be this value
  kotypes::text::insert(text_, copy, pos);
  kotypes::text::release(copy);
}

void KoCollatingString::Replace(const KoCollatingString& s, uint16_t pos) {
  char* copy = nullptr;
  kotypes::text::assign(copy, s.text_);
  // A copy that is still null is passed on as an empty string.
  kotypes::text::replace(text_, copy ? copy : "", pos);
  kotypes::text::release(copy);
}

void KoCollatingString::Fill(uint16_t n, char c) { kotypes::text::fill(text_, n, c); }
void KoCollatingString::Expand(uint16_t n, char c) { kotypes::text::expand(text_, n, c); }
void KoCollatingString::SpaceToZero() { kotypes::text::swapChars(text_, ' ', '0'); }
void KoCollatingString::ZeroToSpace() { kotypes::text::swapChars(text_, '0', ' '); }
int KoCollatingString::SubStringPos(const KoCollatingString& s) const {
  return kotypes::text::subStringPos(text_, s.text_);
}
void KoCollatingString::Cut(uint16_t pos, uint16_t n) { kotypes::text::cut(text_, pos, n); }

// Each byte maps to one byte, so the change is made in place and the length stays the same.
void KoCollatingString::ToUpper() {
  for (char* p = text_; p && *p; ++p) *p = char(upper1252(uint8_t(*p)));
}
void KoCollatingString::ToLower() {
  for (char* p = text_; p && *p; ++p) *p = char(lower1252(uint8_t(*p)));
}

void KoCollatingString::assignText(const char* s) { kotypes::text::assign(text_, s); }
void KoCollatingString::assignCounted(const char* s, uint16_t n) { kotypes::text::assignCounted(text_, s, n); }
void KoCollatingString::append(const char* s) {
  // Happens for a += a. Without the copy, the source would change or move while it is being
  // appended.
  if (s == text_) {
    char* copy = nullptr;
    kotypes::text::assign(copy, s);
    kotypes::text::append(text_, copy);
    kotypes::text::release(copy);
  } else {
    kotypes::text::append(text_, s);
  }
}

// snprintf returns the length the whole text needs, so a result of kNumberText or more means it
// was cut off. In that case, on an error and on empty output, the value keeps its former text.
void KoCollatingString::assignFormatted(const char* format, double value) {
  char buffer[kNumberText];
  int n = std::snprintf(buffer, sizeof buffer, format, value);
  if (n > 0 && n < kNumberText) assignText(buffer);
}
void KoCollatingString::assignFormatted(const char* format, long value) {
  char buffer[kNumberText];
  int n = std::snprintf(buffer, sizeof buffer, format, value);
  if (n > 0 && n < kNumberText) assignText(buffer);
}
void KoCollatingString::assignFormatted(const char* format, unsigned long value) {
  char buffer[kNumberText];
  int n = std::snprintf(buffer, sizeof buffer, format, value);
  if (n > 0 && n < kNumberText) assignText(buffer);
}

// out must be a different object, because its buffer is released before text_ is read. Copy meets
// this by passing a new local.
void KoCollatingString::copyInto(KoCollatingString& out, uint16_t pos, uint16_t n) const {
  kotypes::text::release(out.text_);
  out.text_ = kotypes::text::copyOut(text_, pos, n);
}

// Takes over the buffer without copying and leaves other with null, so the text has a single
// owner. Moving a value onto itself must return early, or its text would be released. The flags
// are left to the caller.
void KoCollatingString::moveFrom(KoCollatingString& other) noexcept {
  if (this == &other) return;
  kotypes::text::release(text_);
  text_ = other.text_;
  other.text_ = nullptr;
}

// ---- the two classes ----
// Identical apart from their table; written out twice to keep each class a plain type.

KoIString::KoIString(const KoIString& other) { assignText(other.text_); }
KoIString::KoIString(KoIString&& other) noexcept { moveFrom(other), flags_ = other.flags_; }
// A zero character is passed with a count of 0, so it does not become part of the text.
KoIString::KoIString(char c) { assignCounted(&c, c ? 1 : 0); }
KoIString::KoIString(const char* s) { assignText(s); }
KoIString::KoIString(const char* s, uint16_t n) { assignCounted(s, n); }
// int and short are widened to long to share one overload and its format.
KoIString::KoIString(int value) { assignFormatted("%ld", long(value)); }
KoIString::KoIString(short value) { assignFormatted("%ld", long(value)); }
KoIString::KoIString(unsigned value) { assignFormatted("%lu", static_cast<unsigned long>(value)); }
// "%f" always writes six decimals: 1.5 becomes "1.500000".
KoIString::KoIString(double value) { assignFormatted("%f", value); }

KoIString& KoIString::operator=(const KoIString& other) {
  assignText(other.text_);
  flags_ = other.flags_;
  return *this;
}
KoIString& KoIString::operator=(KoIString&& other) noexcept {
  moveFrom(other);
  flags_ = other.flags_;
  return *this;
}
// A plain C string brings no flags, so the old ones are cleared; otherwise they would still be
// passed to later comparisons.
KoIString& KoIString::operator=(const char* s) {
  assignText(s);
  flags_ = 0;
  return *this;
}
// The flags of the left operand stay; those of other are not taken over.
KoIString& KoIString::operator+=(const KoIString& other) {
  append(other.text_);
  return *this;
}
KoIString KoIString::Copy(uint16_t pos, uint16_t n) const {
  KoIString out;
  copyInto(out, pos, n);
  return out;
}

uint8_t KoIString::CollateWeight(uint8_t byte, uint8_t& second) {
  return kotypes::collation::weight(kotypes::collation::iString(), byte, second);
}
int KoIString::CollateCompare(const char* a, const char* b, uint16_t count, uint8_t flagsA, uint8_t flagsB) {
  return kotypes::collation::compare(kotypes::collation::iString(), a, b, count, flagsA, flagsB);
}
short KoIString::CollateSortKey(char* dst, const char* src, uint16_t n) {
  return sortKeyOf(kotypes::collation::iString(), dst, src, n);
}
// format decides how texts is read: as an array of string objects or as bytes in disk form.
uint32_t KoIString::CollateKeyLen(const void* texts, KoDataFormat format, uint32_t count) {
  return keyLen(kotypes::collation::iString(), texts, format, count);
}

// From here to CollateKeyLen the members match those of KoIString, with caseIString() as the
// table. A change to one class has to be made in the other too.
KoCaseIString::KoCaseIString(const KoCaseIString& other) { assignText(other.text_); }
KoCaseIString::KoCaseIString(KoCaseIString&& other) noexcept { moveFrom(other), flags_ = other.flags_; }
KoCaseIString::KoCaseIString(char c) { assignCounted(&c, c ? 1 : 0); }
KoCaseIString::KoCaseIString(const char* s) { assignText(s); }
KoCaseIString::KoCaseIString(const char* s, uint16_t n) { assignCounted(s, n); }
KoCaseIString::KoCaseIString(int value) { assignFormatted("%ld", long(value)); }
KoCaseIString::KoCaseIString(short value) { assignFormatted("%ld", long(value)); }
KoCaseIString::KoCaseIString(unsigned value) { assignFormatted("%lu", static_cast<unsigned long>(value)); }
KoCaseIString::KoCaseIString(double value) { assignFormatted("%f", value); }

KoCaseIString& KoCaseIString::operator=(const KoCaseIString& other) {
  assignText(other.text_);
  flags_ = other.flags_;
  return *this;
}
KoCaseIString& KoCaseIString::operator=(KoCaseIString&& other) noexcept {
  moveFrom(other);
  flags_ = other.flags_;
  return *this;
}
KoCaseIString& KoCaseIString::operator=(const char* s) {
  assignText(s);
  flags_ = 0;
  return *this;
}
KoCaseIString& KoCaseIString::operator+=(const KoCaseIString& other) {
  append(other.text_);
  return *this;
}
KoCaseIString KoCaseIString::Copy(uint16_t pos, uint16_t n) const {
  KoCaseIString out;
  copyInto(out, pos, n);
  return out;
}

uint8_t KoCaseIString::CollateWeight(uint8_t byte, uint8_t& second) {
  return kotypes::collation::weight(kotypes::collation::caseIString(), byte, second);
}
int KoCaseIString::CollateCompare(const char* a, const char* b, uint16_t count, uint8_t flagsA, uint8_t flagsB) {
  return kotypes::collation::compare(kotypes::collation::caseIString(), a, b, count, flagsA, flagsB);
}
short KoCaseIString::CollateSortKey(char* dst, const char* src, uint16_t n) {
  return sortKeyOf(kotypes::collation::caseIString(), dst, src, n);
}
uint32_t KoCaseIString::CollateKeyLen(const void* texts, KoDataFormat format, uint32_t count) {
  return keyLen(kotypes::collation::caseIString(), texts, format, count);
}

namespace {

// Calls the static CollateCompare of S, so each class is compared with its own table. The sign of
// the result gives the order, and zero means equal under that table, which need not mean equal
// bytes.
template <class S>
int collateOrder(const S& a, const S& b) {
  return S::CollateCompare(a.Raw(), b.Raw(), 0, a.FlagsGet(), b.FlagsGet());
}

}  // namespace

// out has its own copy of a, so neither operand changes, even for a + a.
KoIString operator+(const KoIString& a, const KoIString& b) {
  KoIString out(a);
  out += b;
  return out;
}
uint16_t operator==(const KoIString& a, const KoIString& b) { return collateOrder(a, b) == 0; }
uint16_t operator!=(const KoIString& a, const KoIString& b) { return collateOrder(a, b) != 0; }
uint16_t operator<(const KoIString& a, const KoIString& b) { return collateOrder(a, b) < 0; }
uint16_t operator>(const KoIString& a, const KoIString& b) { return collateOrder(a, b) > 0; }
uint16_t operator<=(const KoIString& a, const KoIString& b) { return collateOrder(a, b) <= 0; }
uint16_t operator>=(const KoIString& a, const KoIString& b) { return collateOrder(a, b) >= 0; }

KoCaseIString operator+(const KoCaseIString& a, const KoCaseIString& b) {
  KoCaseIString out(a);
  out += b;
  return out;
}
uint16_t operator==(const KoCaseIString& a, const KoCaseIString& b) { return collateOrder(a, b) == 0; }
uint16_t operator!=(const KoCaseIString& a, const KoCaseIString& b) { return collateOrder(a, b) != 0; }
uint16_t operator<(const KoCaseIString& a, const KoCaseIString& b) { return collateOrder(a, b) < 0; }
uint16_t operator>(const KoCaseIString& a, const KoCaseIString& b) { return collateOrder(a, b) > 0; }
uint16_t operator<=(const KoCaseIString& a, const KoCaseIString& b) { return collateOrder(a, b) <= 0; }
uint16_t operator>=(const KoCaseIString& a, const KoCaseIString& b) { return collateOrder(a, b) >= 0; }
