/*
 * Converts values of the basic types to text and back, and enters a print and a scan handler for
 * them in the type table. A handler takes untyped memory, checks number and text formats against
 * the kind of value, and falls back to the default format of its type code when the format does
 * not fit; this keeps the C library from reading or writing an argument of the wrong type. Date
 * and time types are first turned into a KoDateTime and leave their formats to the dateformat
 * engine. The code keeps no state between calls beyond its constant tables.
 */
#include "kotextform.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kodateformat.h"
#include "kooom.h"
#include "kotypes/d_timestamp.h"
#include "kotypes/kodatetime.h"
#include "kotypes/koistring.h"
#include "kotypes/kostring.h"
#include "printformat.h"
#include "typerows.h"

namespace kotypes::textform {
namespace {

using printformat::Conversion;
using printformat::Kind;
using printformat::Length;

// Default formats of the types with a Print handler, by type code.
constexpr const char* kBuiltInFormats[kTypeRowCount] = {
    "%c",                                         // 0 char
    "%hd",                                        // 1 short
    "%ld",                                        // 2 long
    "%lf",                                        // 3 double
    "%f",                                         // 4 float
    "%hu",                                        // 5 word
    "%lu",                                        // 6 dword
    "%d",                                         // 7 int
    "%u",                                         // 8 unsigned
    "%u",                                         // 9 enum
    "%c",                                         // 10 byte
    "%s",                                         // 11 KoString
    "%a %e.%b %Y",                                // 12 KoDate
    "%I:%M:%S %p",                                // 13 KoTime
    "#%lu",                                       // 14 block id
    "(%H-%L#%B)",                                 // 15 KoObjId
    "(%Cv%V)",                                    // 16 KoClassId
    "(%D:%H-%L#%B, %C)",                          // 17 KoRef
    "[BLOB]",                                     // 18 KoBlob
    "%a %e.%b %Y %I:%M:%S %p",                    // 19 KoDateTime
    "%s",                                         // 20 KoIString
    "%s",                                         // 21 KoCaseIString
    "%a %b %e",                                   // 22 d_Date
    "%I:%M:%S %p",                                // 23 d_Time
    "%a %b %e %I:%M:%S %p",                       // 24 d_Timestamp
    "%e days, %I hours, %M minutes, %S seconds",  // 25 d_Interval
    nullptr,                                      // the null type
};

// Bytes the C library classes as printable in the C locale: letters, digits, punctuation, blank.
constexpr uint8_t kFirstPrintable = 0x20;
// Both bounds are inclusive, so the tilde at 0x7E prints as itself and 0x7F prints in hexadecimal.
constexpr uint8_t kLastPrintable = 0x7E;
constexpr const char* kUnprintableByte = "0x%02x";

// Copies the bytes out instead of dereferencing, so the number need not be aligned for T. This
// suits only types that may be copied byte by byte.
template <class T>
T valueAt(const void* values) {
  T v;
  std::memcpy(&v, values, sizeof v);
  return v;
}

// ---- numbers -------------------------------------------------------------------------------

// Prints an integer as the 32-bit platform did: a "%l" conversion takes a 32-bit long, so the
// value is widened from its 32 bits, sign-extended for d and i and zero-extended otherwise.
bool printInteger(KoString& out, const char* format, int64_t value) {
  // An unfit format is refused before anything is printed, which lets the caller retry with the
  // default format on an unchanged string.
  Conversion c = printformat::inspectPrint(format, Kind::Integer);
  if (!c.valid) return false;
  // Keeps the low 32 bits only. A value of -1 becomes 0xFFFFFFFF, which "%ld" prints as -1 and
  // "%lu" as 4294967295.
  const auto bits = static_cast<uint32_t>(value);
  const auto signedBits = static_cast<int32_t>(bits);
  switch (c.length) {
    // The argument must have exactly the width that the format names, because long may be 64 bits
    // wide here while the value has 32.
    case Length::Long:
      return c.isSigned() ? printformat::printInto(out, format, static_cast<long>(signedBits))
                          : printformat::printInto(out, format, static_cast<unsigned long>(bits));
    case Length::LongLong:
      return c.isSigned() ? printformat::printInto(out, format, static_cast<long long>(signedBits))
                          : printformat::printInto(out, format, static_cast<unsigned long long>(bits));
    default:
      // The short and char lengths also land here: varargs promote them to int, and printf narrows
      // them itself. The "c" specifier takes an int as well, although it is not a signed
      // conversion.
      return c.isSigned() || c.specifier == 'c' ? printformat::printInto(out, format, signedBits)
                                                : printformat::printInto(out, format, bits);
  }
}

bool printFloating(KoString& out, const char* format, double value) {
  Conversion c = printformat::inspectPrint(format, Kind::Floating);
  if (!c.valid) return false;
  // Only "%Lf" and its relatives need another argument type; in printf both "%f" and "%lf" take a
  // double.
  if (c.length == Length::LongDouble)
    return printformat::printInto(out, format, static_cast<long double>(value));
  return printformat::printInto(out, format, value);
}

// Scans one integer with a checked format into a temporary of the conversion's own type, so
// that the C library never writes more than the temporary holds; answers false when nothing
// was read.
template <class Signed, class Unsigned>
bool scanAs(const char* text, const char* format, bool isSigned, int64_t& value) {
  if (isSigned) {
    Signed v{};
    // sscanf answers 0 when the text does not match and EOF when it is empty, so both are caught
    // by comparing with 1. The caller's value is then left alone.
    if (std::sscanf(text, format, &v) != 1) return false;
    value = static_cast<int64_t>(v);
  } else {
    Unsigned v{};
    if (std::sscanf(text, format, &v) != 1) return false;
    value = static_cast<int64_t>(v);
  }
  return true;
}

bool scanInteger(const char* text, const char* format, int64_t& value) {
  Conversion c = printformat::inspectScan(format, Kind::Integer);
  if (!c.valid) return false;
  if (c.specifier == 'c') {
    char v = 0;
    if (std::sscanf(text, format, &v) != 1) return false;
    // Going through unsigned char keeps high bytes positive: byte 0xE9 gives 233 even where char
    // is signed.
    value = static_cast<unsigned char>(v);
    return true;
  }
  // Unlike printf, scanf writes through a pointer, so each length needs a temporary of its own
  // size. An int temporary under "%ld" would be overrun where long has 64 bits.
  switch (c.length) {
    case Length::Char:
      return scanAs<signed char, unsigned char>(text, format, c.isSigned(), value);
    case Length::Short:
      return scanAs<short, unsigned short>(text, format, c.isSigned(), value);
    case Length::Long:
      return scanAs<long, unsigned long>(text, format, c.isSigned(), value);
    case Length::LongLong:
      return scanAs<long long, unsigned long long>(text, format, c.isSigned(), value);
    default:
      return scanAs<int, unsigned>(text, format, c.isSigned(), value);
  }
}

bool scanFloating(const char* text, const char* format, double& value) {
  Conversion c = printformat::inspectScan(format, Kind::Floating);
  if (!c.valid) return false;
  // The lengths mean something different from printing: in scanf a plain "%f" writes a float and
  // only "%lf" writes a double. A double temporary under "%f" would be filled only in part.
  switch (c.length) {
    case Length::Long: {
      double v = 0;
      if (std::sscanf(text, format, &v) != 1) return false;
      value = v;
      return true;
    }
    case Length::LongDouble: {
      long double v = 0;
      if (std::sscanf(text, format, &v) != 1) return false;
      value = static_cast<double>(v);
      return true;
    }
    default: {
      float v = 0;
      if (std::sscanf(text, format, &v) != 1) return false;
      value = v;
      return true;
    }
  }
}

template <KoTypeId Code, class T>
KoString& printIntegerValue(KoString& out, const void* values, const char* format, uint32_t) {
  if (!values) return out;
  const int64_t v = valueAt<T>(values);
  // The first call changes nothing when it refuses the format, so the second prints the whole text
  // with the default of this type code. A null format has to be refused by the inspection as well
  // to end up here.
  if (!printInteger(out, format, v)) printInteger(out, kBuiltInFormats[Code], v);
  return out;
}

template <KoTypeId Code, class T>
void* scanIntegerValue(void* values, const KoString& text, const char* format, uint32_t) {
  if (!values) return nullptr;
  int64_t v = 0;
  // The format is chosen before scanning, so the default replaces only an unfit format. Text that
  // a fitting format cannot read is not tried again.
  const bool fits = printformat::inspectScan(format, Kind::Integer).valid;
  if (scanInteger(text.StrGet(), fits ? format : kBuiltInFormats[Code], v)) {
    // Reached only when a number was read; otherwise the value keeps its old contents. The cast
    // drops high bits: "300" scanned with "%d" into a uint8_t is stored as 44.
    const T stored = static_cast<T>(v);
    std::memcpy(values, &stored, sizeof stored);
  }
  return values;
}

template <KoTypeId Code, class T>
KoString& printFloatingValue(KoString& out, const void* values, const char* format, uint32_t) {
  if (!values) return out;
  const double v = valueAt<T>(values);
  // Floats are widened to double before printing, so one print routine serves both row types.
  if (!printFloating(out, format, v)) printFloating(out, kBuiltInFormats[Code], v);
  return out;
}

template <KoTypeId Code, class T>
void* scanFloatingValue(void* values, const KoString& text, const char* format, uint32_t) {
  if (!values) return nullptr;
  double v = 0;
  const bool fits = printformat::inspectScan(format, Kind::Floating).valid;
  if (scanFloating(text.StrGet(), fits ? format : kBuiltInFormats[Code], v)) {
    // The number is parsed in the precision that the format names and narrowed to T only here. As
    // with integers, text that cannot be read leaves the value unchanged.
    const T stored = static_cast<T>(v);
    std::memcpy(values, &stored, sizeof stored);
  }
  return values;
}

// char and byte print every one of their n bytes: printable ones with the format, others as
// hexadecimal.
template <KoTypeId Code>
KoString& printBytes(KoString& out, const void* values, const char* format, uint32_t n) {
  // The pieces below are appended, so out has to start empty. This also means that null values
  // clear out, whereas the other print handlers leave it as it was.
  out = static_cast<const char*>(nullptr);
  if (!values) return out;
  if (!printformat::inspectPrint(format, Kind::Integer).valid) format = kBuiltInFormats[Code];
  const auto* bytes = static_cast<const uint8_t*>(values);
  // A count of 0 is treated as 1, so at least one byte is read whenever values is not null.
  for (uint32_t i = 0; i < (n ? n : 1); ++i) {
    KoString piece;
    const uint8_t b = bytes[i];
    if (b >= kFirstPrintable && b <= kLastPrintable)
      printInteger(piece, format, b);
    else
      printformat::printInto(piece, kUnprintableByte, static_cast<unsigned>(b));
    // The format applies to each printable byte separately: the bytes 0x41 and 0x0A print under
    // "%c" as "A0x0a".
    out += piece;
  }
  return out;
}

// ---- texts ---------------------------------------------------------------------------------

template <KoTypeId Code, class T>
KoString& printText(KoString& out, const void* values, const char* format, uint32_t) {
  if (!values) return out;
  // The string is used in place, so values must point to a live object of type T, not to raw bytes
  // as with the numbers.
  const T& value = *static_cast<const T*>(values);
  // An empty string gives an empty result without using the format, so "[%s]" prints nothing at
  // all and not "[]".
  if (value.Length() == 0) {
    out = static_cast<const char*>(nullptr);
    return out;
  }
  if (!printformat::inspectPrint(format, Kind::Text).valid) format = kBuiltInFormats[Code];
  // If the formatted print fails, the bare text is used, so the value is still shown.
  if (!printformat::printInto(out, format, value.StrGet())) out = value.StrGet();
  return out;
}

// The C library reads at most the text's own length, so a buffer one longer holds any word
// or set it can store; a "%5c" gets room for its width, and its end is the zero the buffer
// starts with.
template <KoTypeId Code, class T>
void* scanText(void* values, const KoString& text, const char* format, uint32_t) {
  if (!values) return nullptr;
  Conversion c = printformat::inspectScan(format, Kind::Text);
  if (!c.valid) {
    format = kBuiltInFormats[Code];
    // The conversion is inspected again because the buffer size below depends on the width of the
    // format actually used.
    c = printformat::inspectScan(format, Kind::Text);
  }
  const size_t width = c.width > 0 ? static_cast<size_t>(c.width) : 0;
  // With "%5c" and a text of 3 characters the buffer gets 6 bytes; with a text of 10 it gets 11.
  // Taking the larger of the two covers both the width and the text.
  const size_t size = (width > text.Length() ? width : text.Length()) + 1;
  char* buffer = static_cast<char*>(std::calloc(size, 1));
  if (!buffer) {
    // On a failed allocation the string keeps its old text and values is returned as on success,
    // so the result does not tell the two apart.
    outOfMemory(static_cast<int32_t>(size));
    return values;
  }
  // The result is not tested: if nothing matches, the buffer still holds zeros and the string
  // becomes empty. This differs from the number scanners, which keep the old value.
  std::sscanf(text.StrGet(), format, buffer);
  *static_cast<T*>(values) = static_cast<const char*>(buffer);
  std::free(buffer);
  return values;
}

// ---- blobs ---------------------------------------------------------------------------------

// A blob prints as its format alone and scans as nothing: its bytes have no text form.
KoString& printBlob(KoString& out, const void* values, const char* format, uint32_t) {
  if (values) out = format ? format : kBuiltInFormats[18];
  return out;
}

void* scanBlob(void* values, const KoString&, const char*, uint32_t) { return values; }

// ---- dates and times -----------------------------------------------------------------------

const char* engineFormat(const char* format, KoTypeId code) {
  return format ? format : kBuiltInFormats[code];
}

KoString& printDate(KoString& out, const void* values, const char* format, uint32_t) {
  if (values)
    dateformat::print(out, KoDateTime(*static_cast<const KoDate*>(values)), engineFormat(format, 12));
  return out;
}

// The scanned value is stored without a test, so the old date is overwritten whatever the engine
// returns. The other date and time scanners work in the same way.
void* scanDate(void* values, const KoString& text, const char* format, uint32_t) {
  if (!values) return nullptr;
  *static_cast<KoDate*>(values) = dateformat::scan(text.StrGet(), engineFormat(format, 12)).Date();
  return values;
}

KoString& printTime(KoString& out, const void* values, const char* format, uint32_t) {
  if (values)
    dateformat::print(out, KoDateTime(*static_cast<const KoTime*>(values)), engineFormat(format, 13));
  return out;
}

void* scanTime(void* values, const KoString& text, const char* format, uint32_t) {
  if (!values) return nullptr;
  *static_cast<KoTime*>(values) = dateformat::scan(text.StrGet(), engineFormat(format, 13)).Time();
  return values;
}

KoString& printDateTime(KoString& out, const void* values, const char* format, uint32_t) {
  if (values) dateformat::print(out, *static_cast<const KoDateTime*>(values), engineFormat(format, 19));
  return out;
}

void* scanDateTime(void* values, const KoString& text, const char* format, uint32_t) {
  if (!values) return nullptr;
  *static_cast<KoDateTime*>(values) = dateformat::scan(text.StrGet(), engineFormat(format, 19));
  return values;
}

// The ODMG values print through a KoDateTime of their parts: a d_Time without its zone, a
// d_Interval as days (the day of month), hours, minutes and seconds.
constexpr double kSecondsPerDay = 86400;
// These are doubles because the interval code divides and takes remainders in floating point.
constexpr double kSecondsPerHour = 3600;
constexpr double kSecondsPerMinute = 60;
constexpr int kHundredthsPerSecond = 100;

KoDate partsOf(const d_Date& date) {
  return KoDate(static_cast<int16_t>(date.year()), static_cast<int8_t>(date.month()),
                static_cast<int8_t>(date.day()));
}

// The zone offset is taken off field by field: 14:30 with a zone of 2 hours and 0 minutes gives
// 12:30.
KoTime partsOf(const d_Time& time) {
  return KoTime(static_cast<int8_t>(time.hour_field() - time.tz_hour()),
                static_cast<int8_t>(time.minute_field() - time.tz_minute()),
                static_cast<int8_t>(time.second() + time.hundredths() / kHundredthsPerSecond));
}

// The engine takes a date together with a time, so the time is set to midnight.
KoString& printOdmgDate(KoString& out, const void* values, const char* format, uint32_t) {
  if (values)
    dateformat::print(out, KoDateTime(partsOf(*static_cast<const d_Date*>(values)), KoTime(0, 0, 0)),
                      engineFormat(format, 22));
  return out;
}

void* scanOdmgDate(void* values, const KoString& text, const char* format, uint32_t) {
  if (!values) return nullptr;
  *static_cast<d_Date*>(values) = dateformat::scan(text.StrGet(), engineFormat(format, 22)).Date();
  return values;
}

// Here the date is only a filler, year 0, month 1, day 1; a format with date fields would print
// it.
KoString& printOdmgTime(KoString& out, const void* values, const char* format, uint32_t) {
  if (values)
    dateformat::print(out, KoDateTime(KoDate(0, 1, 1), partsOf(*static_cast<const d_Time*>(values))),
                      engineFormat(format, 23));
  return out;
}

void* scanOdmgTime(void* values, const KoString& text, const char* format, uint32_t) {
  if (!values) return nullptr;
  *static_cast<d_Time*>(values) = dateformat::scan(text.StrGet(), engineFormat(format, 23)).Time();
  return values;
}

KoString& printTimestamp(KoString& out, const void* values, const char* format, uint32_t) {
  if (!values) return out;
  const auto& stamp = *static_cast<const d_Timestamp*>(values);
  dateformat::print(out, KoDateTime(partsOf(stamp.date()), partsOf(stamp.time())), engineFormat(format, 24));
  return out;
}

void* scanTimestamp(void* values, const KoString& text, const char* format, uint32_t) {
  if (!values) return nullptr;
  *static_cast<d_Timestamp*>(values) = dateformat::scan(text.StrGet(), engineFormat(format, 24));
  return values;
}

// An interval's days stand in the day of month, so only 1 to 31 whole days print; the parts are
// taken from the truncated seconds w, the fraction joining the seconds.
KoString& printInterval(KoString& out, const void* values, const char* format, uint32_t) {
  if (!values) return out;
  const double s = static_cast<const d_Interval*>(values)->total_seconds();
  const double day = std::trunc(s / kSecondsPerDay);
  // Written as a negated range so that a NaN is refused too, since comparisons with NaN are false.
  // An interval of 3600 seconds has day 0 and prints the illegal text.
  if (!(day >= 1 && day <= 31)) {
    out = dateformat::kIllegalText;
    return out;
  }
  // For s = 93784.5 the day is 1 and w is 93784. The remainder 7384 within the day gives hour 2,
  // the remainder 184 within the hour gives minute 3, and 0.5 + 4 is truncated to second 4.
  const double w = std::trunc(s);
  const double hour = std::trunc(std::fmod(w, kSecondsPerDay) / kSecondsPerHour);
  const double minute = std::trunc(std::fmod(w, kSecondsPerHour) / kSecondsPerMinute);
  const double second = std::trunc(s - w + std::fmod(w, kSecondsPerMinute));
  // Month 1 has 31 days, so every day number that passed the range test makes a real date.
  const KoDateTime parts(0, 1, static_cast<int8_t>(day), static_cast<int8_t>(hour),
                         static_cast<int8_t>(minute), static_cast<int8_t>(second));
  dateformat::print(out, parts, engineFormat(format, 25));
  return out;
}

void* scanInterval(void* values, const KoString& text, const char* format, uint32_t) {
  if (!values) return nullptr;
  // The reverse of printInterval: the day of month is read back as a number of days, while the
  // month and year are dropped.
  const KoDateTime parts = dateformat::scan(text.StrGet(), engineFormat(format, 25));
  *static_cast<d_Interval*>(values) =
      d_Interval(parts.Date().Day(), parts.Time().Hour(), parts.Time().Minutes(),
                 static_cast<float>(parts.Time().Seconds()));
  return values;
}

// Code selects the default format and T the number of bytes moved, so T must have the stored size
// of that type. A wider T would read and write past the value.
template <KoTypeId Code, class T>
void integerSlots(KoTypeEntry* rows) {
  rows[Code].printToString = &printIntegerValue<Code, T>;
  rows[Code].scanFromString = &scanIntegerValue<Code, T>;
}

template <KoTypeId Code, class T>
void floatingSlots(KoTypeEntry* rows) {
  rows[Code].printToString = &printFloatingValue<Code, T>;
  rows[Code].scanFromString = &scanFloatingValue<Code, T>;
}

}  // namespace

// Answers null for negative codes and for codes from the null row on, so a caller may pass an
// unchecked code.
const char* builtInFormat(KoTypeId code) {
  return code >= 0 && code < kNullRow ? kBuiltInFormats[code] : nullptr;
}

// Sets only the print and scan members and leaves the rest of each row alone. The array must reach
// at least to index 25.
void fillPrintScanSlots(KoTypeEntry* rows) {
  // Rows 0 and 10 are asymmetric: printing covers all n bytes, while scanning stores a single one.
  rows[0].printToString = &printBytes<0>;
  rows[0].scanFromString = &scanIntegerValue<0, int8_t>;
  integerSlots<1, int16_t>(rows);
  integerSlots<2, int32_t>(rows);
  floatingSlots<3, double>(rows);
  floatingSlots<4, float>(rows);
  integerSlots<5, uint16_t>(rows);
  integerSlots<6, uint32_t>(rows);
  integerSlots<7, int32_t>(rows);
  integerSlots<8, uint32_t>(rows);
  integerSlots<9, uint32_t>(rows);
  rows[10].printToString = &printBytes<10>;
  rows[10].scanFromString = &scanIntegerValue<10, uint8_t>;
  rows[11].printToString = &printText<11, KoString>;
  rows[11].scanFromString = &scanText<11, KoString>;
  rows[12].printToString = &printDate;
  rows[12].scanFromString = &scanDate;
  rows[13].printToString = &printTime;
  rows[13].scanFromString = &scanTime;
  integerSlots<14, uint32_t>(rows);
  // Rows 15 to 17 are passed over and keep the print and scan members they came with; this code
  // supplies only their default formats.
  rows[18].printToString = &printBlob;
  rows[18].scanFromString = &scanBlob;
  rows[19].printToString = &printDateTime;
  rows[19].scanFromString = &scanDateTime;
  // The three string types share the text templates and differ only in the class that is
  // constructed from the scanned buffer.
  rows[20].printToString = &printText<20, KoIString>;
  rows[20].scanFromString = &scanText<20, KoIString>;
  rows[21].printToString = &printText<21, KoCaseIString>;
  rows[21].scanFromString = &scanText<21, KoCaseIString>;
  rows[22].printToString = &printOdmgDate;
  rows[22].scanFromString = &scanOdmgDate;
  rows[23].printToString = &printOdmgTime;
  rows[23].scanFromString = &scanOdmgTime;
  rows[24].printToString = &printTimestamp;
  rows[24].scanFromString = &scanTimestamp;
  rows[25].printToString = &printInterval;
  rows[25].scanFromString = &scanInterval;
}

}  // namespace kotypes::textform
