#include "printformat.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kooom.h"
#include "kotypes/kostring.h"

namespace kotypes::printformat {
namespace {

constexpr size_t kStackBuffer = 512;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Widths and precisions above this are refused: no text value is that long.
constexpr int kMaxField = static_cast<int>(kMaxPrinted);
constexpr int kTooLong = kMaxField + 1;

// Reads a run of digits at p; answers -1 when there is none, kTooLong for a number above
// kMaxField.
int readNumber(const char*& p) {
  if (!isDigit(*p)) return -1;
  int value = 0;
  while (isDigit(*p)) {
    if (value <= kMaxField) value = value * 10 + (*p - '0');
    ++p;
  }
  return value > kMaxField ? kTooLong : value;
}

// Reads a length modifier; answers false for modifiers no value of ours is passed as
// (j, z, t, q and the wide forms).
bool readLength(const char*& p, Length& length) {
  length = Length::None;
  switch (*p) {
    case 'h':
      ++p;
      length = Length::Short;
      if (*p == 'h') ++p, length = Length::Char;
      return true;
    case 'l':
      ++p;
      length = Length::Long;
      if (*p == 'l') ++p, length = Length::LongLong;
      return true;
    case 'L':
      ++p;
      length = Length::LongDouble;
      return true;
    case 'j':
    case 'z':
    case 't':
    case 'q':
      return false;
    default:
      return true;
  }
}

bool isIntegerSpecifier(char c) { return c && std::strchr("diouxX", c) != nullptr; }
bool isFloatingSpecifier(char c) { return c && std::strchr("aAeEfFgG", c) != nullptr; }

bool integerLength(Length length) { return length != Length::LongDouble; }
bool floatingLength(Length length) {
  return length == Length::None || length == Length::Long || length == Length::LongDouble;
}

bool servesPrint(const Conversion& c, Kind kind) {
  switch (kind) {
    case Kind::Integer:
      if (c.specifier == 'c') return c.length == Length::None;
      return isIntegerSpecifier(c.specifier) && integerLength(c.length);
    case Kind::Floating:
      return isFloatingSpecifier(c.specifier) && floatingLength(c.length);
    case Kind::Text:
      return c.specifier == 's' && c.length == Length::None;
  }
  return false;
}

bool servesScan(const Conversion& c, Kind kind) {
  switch (kind) {
    case Kind::Integer:
      // A character conversion stores width bytes: only one fits an integer's first byte, and
      // only the byte types accept it (checked by their handler through the specifier).
      if (c.specifier == 'c') return c.length == Length::None && c.width <= 1;
      return isIntegerSpecifier(c.specifier) && integerLength(c.length);
    case Kind::Floating:
      return isFloatingSpecifier(c.specifier) && floatingLength(c.length);
    case Kind::Text:
      return (c.specifier == 's' || c.specifier == 'c' || c.specifier == '[') && c.length == Length::None;
  }
  return false;
}

// Skips a scan set after its '['; answers false when it is not closed.
bool skipScanSet(const char*& p) {
  if (*p == '^') ++p;
  if (*p == ']') ++p;
  while (*p && *p != ']') ++p;
  if (!*p) return false;
  ++p;
  return true;
}

}  // namespace

Conversion inspectPrint(const char* format, Kind kind) {
  Conversion found;
  int conversions = 0;
  for (const char* p = format ? format : ""; *p;) {
    if (*p++ != '%') continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    Conversion c;
    while (*p && std::strchr("-+ #0'", *p)) ++p;
    c.width = readNumber(p);
    if (*p == '$' || *p == '*' || c.width == kTooLong) return {};  // positional or taken widths
    if (*p == '.') {
      ++p;
      if (*p == '*' || readNumber(p) == kTooLong) return {};
    }
    if (!readLength(p, c.length)) return {};
    c.specifier = *p;
    if (!c.specifier || !servesPrint(c, kind)) return {};
    ++p;
    found = c;
    ++conversions;
  }
  found.valid = conversions == 1;
  return found;
}

Conversion inspectScan(const char* format, Kind kind) {
  Conversion found;
  int assigning = 0;
  for (const char* p = format ? format : ""; *p;) {
    if (*p++ != '%') continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    bool suppressed = *p == '*';
    if (suppressed) ++p;
    Conversion c;
    c.width = readNumber(p);
    // Positional arguments, allocating conversions.
    if (*p == '$' || *p == 'm' || c.width == kTooLong) return {};
    if (!readLength(p, c.length)) return {};
    c.specifier = *p;
    if (!c.specifier || c.specifier == 'n') return {};
    ++p;
    if (c.specifier == '[' && !skipScanSet(p)) return {};
    if (suppressed) {
      // Nothing is stored, but the C library must still know the conversion.
      if (!c.specifier || !std::strchr("diouxXaAeEfFgGcsp[", c.specifier)) return {};
      continue;
    }
    if (!servesScan(c, kind)) return {};
    found = c;
    ++assigning;
  }
  found.valid = assigning == 1;
  return found;
}

bool printInto(KoString& out, const char* format, ...) {
  char local[kStackBuffer];
  va_list args;
  va_start(args, format);
  int needed = std::vsnprintf(local, sizeof local, format, args);
  va_end(args);
  if (needed < 0 || static_cast<size_t>(needed) > kMaxPrinted) return false;
  if (static_cast<size_t>(needed) < sizeof local) {
    out = local;
    return true;
  }
  size_t size = static_cast<size_t>(needed) + 1;
  char* heap = static_cast<char*>(std::malloc(size));
  if (!heap) {
    outOfMemory(static_cast<int32_t>(size));
    return false;
  }
  va_start(args, format);
  std::vsnprintf(heap, size, format, args);
  va_end(args);
  out = heap;
  std::free(heap);
  return true;
}

}  // namespace kotypes::printformat
