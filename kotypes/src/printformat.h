#pragma once
// The checks that let a caller's printf or scanf format reach the C library safely. A format
// given to Print or Scan (or installed by ExchangeFormat) names one conversion for one value;
// the C library trusts it to match the argument, so a "%s" aimed at a number, a "%n", a "*"
// width or a second conversion would read or write memory the value does not own. Such formats
// are refused and the type's default format is used instead.
#include <cstddef>
#include <cstdint>

class KoString;

namespace kotypes::printformat {

// The length modifier of a conversion.
enum class Length : uint8_t { None, Char, Short, Long, LongLong, LongDouble };

// The kinds of value a conversion can serve.
enum class Kind : uint8_t {
  Integer,   // d i o u x X (and c when printing)
  Floating,  // a A e E f F g G
  Text,      // s (and c, [set] when scanning)
};

struct Conversion {
  bool valid = false;  // exactly one conversion of the asked kind, nothing the C library misreads
  char specifier = 0;  // the conversion letter ('[' for a scan set)
  Length length = Length::None;
  int width = -1;  // the field width, -1 when none is given
  bool isSigned() const { return specifier == 'd' || specifier == 'i'; }
};

// The one conversion of a printf format, when it serves the kind; otherwise valid is false.
Conversion inspectPrint(const char* format, Kind kind);
// The one assigning conversion of a scanf format (suppressed ones may come along), when it
// serves the kind.
Conversion inspectScan(const char* format, Kind kind);

// Texts longer than this are not made by Print: a text value holds at most 65535 bytes.
constexpr size_t kMaxPrinted = 65535;

// out = the text snprintf makes of the arguments, measured first so that no buffer is overrun.
// Answers false (out unchanged) when the C library fails, the text would be longer than
// kMaxPrinted or memory is short.
bool printInto(KoString& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kotypes::printformat
