// Key position estimates of the value types. Keys are in disk form:
//
//   type                     bytes  scale value of a key
//   char / byte                1    the signed / unsigned byte
//   short / word               2    the 16-bit value, signed / unsigned
//   int, long                  4    the signed 32-bit value
//   unsigned, enum, dword,     4    the unsigned 32-bit value
//   block id
//   float, d_Interval          4    the float
//   double                     8    the double
//   KoDate / d_Date            4    (year + 40000) x 372 + month x 31 + day  (year 16-bit signed / unsigned)
//   KoTime                     3    3600 x hour + 60 x minutes + seconds
//   KoDateTime                 7    ((((year x 12 + month) x 31 + day) x 24 + hour) x 60 + minutes
//   d_Time                     6    3600 x hour field + 60 x minute field + second (zone, zone
//                                   minutes, hour, minute, second, hundredths)
//   d_Timestamp               10    ((date scale + hour field) x 3600 + 60 x minute field), wrapping
//                                   in 32 bits; the date's "any" parts as those of d_Date
//   KoString                 2+T    16-bit T, then the text and its 0: a prefix number, base 128
//   KoIString, KoCaseIString 3+T    flag, 16-bit T, then text or sort key and a 0: base 256 digits
//                                   of the sort key
//   KoObjId                   10    H x 65535 + L (B u32, L u32, H u16)
//   KoRef                     14    (database x 65535 + H) x 4294967295 + L, over the whole scale
//   KoClassId                  4    none: every condition keeps everything
//
// Scales are exact: values and denominators are computed in 64-bit integers or doubles, so a
// range that spans a whole 32-bit type does not wrap to a zero denominator. Only the d_Timestamp
// scale wraps by design; its differences are taken modulo 2^32.
#include "koestimate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "byteorder.h"
#include "collation.h"
#include "kooom.h"
#include "kotypes/koref.h"
#include "typerows.h"

namespace kotypes::estimate {
namespace {

uint32_t countOf(uint32_t n) { return n ? n : 1; }

bool hasRange(const KoIdxBounds* range, uint32_t width) {
  return range && range->lowerKey && range->upperKey && range->lowerLength >= width &&
         range->upperLength >= width;
}

float shareOf(double numerator, double denominator) { return static_cast<float>(numerator / denominator); }

// ---- numeric scales ------------------------------------------------------------------------

template <class T, uint32_t Width>
struct IntegerScale {
  static constexpr uint32_t kWidth = Width;
  static double value(const uint8_t* key, KoDataFormat format) {
    if constexpr (Width == 1)
      return static_cast<T>(key[0]);
    else if constexpr (Width == 2)
      return static_cast<T>(get16(key, format));
    else
      return static_cast<T>(get32(key, format));
  }
};

struct FloatScale {
  static constexpr uint32_t kWidth = 4;
  static double value(const uint8_t* key, KoDataFormat format) { return getFloat(key, format); }
};

struct DoubleScale {
  static constexpr uint32_t kWidth = 8;
  static double value(const uint8_t* key, KoDataFormat format) { return getDouble(key, format); }
};

// The numerator of the ODMG scales: no moving of x onto the range, a negative count is 0.
double odmgCount(uint8_t op, double x, double low, double high) {
  double count = 0;
  if (op & KoOP_LESS) count += x - low;
  if (op & KoOP_GREATER) count += high - x;
  if (op & KoOP_EQUAL) count += 1;
  return count < 0 ? 0 : count;
}

// The share of the key at x on a scale of width-byte keys: the range's keys placed by value
// (both ends 0 unless the range holds two whole keys); Odmg selects the ODMG numerator.
template <bool Odmg, class Value>
float shareOnScale(const KoIdxBounds* range, uint32_t width, uint8_t op, double x, Value value) {
  const bool ranged = hasRange(range, width);
  const double low = ranged ? value(range->lowerKey) : 0;
  const double high = ranged ? value(range->upperKey) : 0;
  const double numerator = Odmg ? odmgCount(op, x, low, high) : evalShare(op, x, low, high);
  return shareOf(numerator, high - low + 1);
}

// The numeric types give no share without a range: their scale has no natural ends.
template <class Scale>
float numericEstimate(KoIdxBounds* range, uint8_t& op, const void* key, KoDataFormat format, uint32_t n,
                      KoIdxBounds* seen) {
  noteBounds(key, Scale::kWidth * countOf(n), op, seen);
  if (!hasRange(range, Scale::kWidth)) return 0.0f;
  return shareOnScale<false>(range, Scale::kWidth, op, Scale::value(static_cast<const uint8_t*>(key), format),
                             [format](const uint8_t* k) { return Scale::value(k, format); });
}

// ---- calendar scales -----------------------------------------------------------------------

constexpr int64_t kYearOffset = 40000;
constexpr int64_t kDaysPerYearScale = 372;
constexpr int64_t kDaysPerMonthScale = 31;
constexpr int64_t kLastMonth = 12;
constexpr int64_t kLastDay = 31;

// "Any" parts of the date keys noted in seen are widened so that the search covers every value
// they match. The month and day bytes compare signed, so 127 and -128 are their ends.
constexpr uint8_t kAnyPart = 0xFF;
constexpr uint8_t kHighestPart = 0x7F;
constexpr uint8_t kLowestPart = 0x80;
constexpr uint32_t kDateBytes = 4;
constexpr uint32_t kMonthAt = 2;
constexpr uint32_t kDayAt = 3;

// KoDate years compare signed, d_Date years unsigned: each gets the ends of its own order. (The
// signed ends 0x8000..0x7FFF would be an empty range under the unsigned d_Date compare.)
struct KoDateKind {
  static constexpr uint16_t kAnyYear = 0xFFFF;
  static constexpr uint16_t kLowestYear = 0x8000;
  static constexpr uint16_t kHighestYear = 0x7FFF;
  static constexpr float kAnyYearShare = 0.0f;
  static constexpr bool kOdmgCount = false;
  static int64_t year(const uint8_t* key, KoDataFormat format) {
    return static_cast<int16_t>(get16(key, format));
  }
  static int64_t part(uint8_t byte) { return static_cast<int8_t>(byte); }
};

struct OdmgDateKind {
  static constexpr uint16_t kAnyYear = 0xFFFF;
  static constexpr uint16_t kLowestYear = 0x0000;
  static constexpr uint16_t kHighestYear = 0xFFFF;
  static constexpr float kAnyYearShare = 1.0f;
  static constexpr bool kOdmgCount = true;
  static int64_t year(const uint8_t* key, KoDataFormat format) { return get16(key, format); }
  static int64_t part(uint8_t byte) { return byte; }
};

template <class Kind>
int64_t dateScale(const uint8_t* key, KoDataFormat format, bool anyParts) {
  int64_t month = Kind::part(key[kMonthAt]);
  int64_t day = Kind::part(key[kDayAt]);
  if (anyParts && key[kMonthAt] == kAnyPart) month = kLastMonth;
  if (anyParts && key[kDayAt] == kAnyPart) day = kLastDay;
  return (Kind::year(key, format) + kYearOffset) * kDaysPerYearScale + month * kDaysPerMonthScale + day;
}

void widenAnyPart(KoIdxBounds* seen, uint32_t at) {
  if (seen->upperKey && seen->upperLength >= kDateBytes && seen->upperKey[at] == kAnyPart)
    seen->upperKey[at] = kHighestPart;
  if (seen->lowerKey && seen->lowerLength >= kDateBytes && seen->lowerKey[at] == kAnyPart)
    seen->lowerKey[at] = kLowestPart;
}

// Widens the "any" parts of the date that starts the bounds in seen, after the key was noted
// there; true when the key's year is open, so that its bounds span every year.
template <class Kind>
bool widenAnyDate(const uint8_t* key, KoDataFormat format, KoIdxBounds* seen) {
  if (seen) {
    widenAnyPart(seen, kMonthAt);
    widenAnyPart(seen, kDayAt);
  }
  if (get16(key, format) != Kind::kAnyYear) return false;
  if (seen && seen->upperKey && seen->upperLength >= kDateBytes) put16(seen->upperKey, Kind::kHighestYear, format);
  if (seen && seen->lowerKey && seen->lowerLength >= kDateBytes) put16(seen->lowerKey, Kind::kLowestYear, format);
  return true;
}

template <class Kind>
float dateEstimate(KoIdxBounds* range, uint8_t& op, const void* keyBytes, KoDataFormat format, uint32_t n,
                   KoIdxBounds* seen) {
  const auto* key = static_cast<const uint8_t*>(keyBytes);
  noteBounds(key, kDateBytes * countOf(n), op, seen);
  if (widenAnyDate<Kind>(key, format, seen)) return Kind::kAnyYearShare;
  return shareOnScale<Kind::kOdmgCount>(
      range, kDateBytes, op, double(dateScale<Kind>(key, format, true)),
      [format](const uint8_t* k) { return double(dateScale<Kind>(k, format, false)); });
}

// A scale of a fixed-width key without "any" parts; Odmg selects the ODMG numerator.
template <uint32_t Width, bool Odmg, double (*Value)(const uint8_t*, KoDataFormat)>
float scaleEstimate(KoIdxBounds* range, uint8_t& op, const void* key, KoDataFormat format, uint32_t n,
                    KoIdxBounds* seen) {
  noteBounds(key, Width * countOf(n), op, seen);
  return shareOnScale<Odmg>(range, Width, op, Value(static_cast<const uint8_t*>(key), format),
                            [format](const uint8_t* k) { return Value(k, format); });
}

constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kSecondsPerMinute = 60;

double timeScale(const uint8_t* key, KoDataFormat) {
  return double(kSecondsPerHour * int8_t(key[0]) + kSecondsPerMinute * int8_t(key[1]) + int8_t(key[2]));
}

double dateTimeScale(const uint8_t* key, KoDataFormat format) {
  const double year = static_cast<int16_t>(get16(key, format));
  return (((year * 12 + int8_t(key[2])) * 31 + int8_t(key[3])) * 24 + int8_t(key[4])) * 60 + int8_t(key[5]);
}

double odmgTimeScale(const uint8_t* key, KoDataFormat) {
  return double(kSecondsPerHour * int8_t(key[2]) + kSecondsPerMinute * int8_t(key[3]) + int8_t(key[4]));
}

// The hour joins the days and the product wraps in 32 bits, as the stored estimates always
// did. The scale is only meaningful modulo 2^32, so its differences are taken in 32-bit
// arithmetic too: a range that straddles a wrap still measures its true width.
constexpr uint32_t kTimestampBytes = 10;
constexpr uint32_t kTimeAt = 4;

uint32_t timestampScale(const uint8_t* key, KoDataFormat format, bool anyParts) {
  const auto days = uint32_t(dateScale<OdmgDateKind>(key, format, anyParts));
  const auto hour = uint32_t(int32_t(int8_t(key[kTimeAt + 2])));
  const auto minute = uint32_t(int32_t(int8_t(key[kTimeAt + 3])));
  return (days + hour) * uint32_t(kSecondsPerHour) + uint32_t(kSecondsPerMinute) * minute;
}

int32_t wrappedDifference(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

float timestampEstimate(KoIdxBounds* range, uint8_t& op, const void* keyBytes, KoDataFormat format,
                        uint32_t n, KoIdxBounds* seen) {
  const auto* key = static_cast<const uint8_t*>(keyBytes);
  noteBounds(key, kTimestampBytes * countOf(n), op, seen);
  // The date leads the key and its open parts match as a date's do: the bounds are widened
  // alike, or the range would start and end at the marks and miss every match.
  if (widenAnyDate<OdmgDateKind>(key, format, seen)) return OdmgDateKind::kAnyYearShare;
  const bool ranged = hasRange(range, kTimestampBytes);
  const uint32_t low = ranged ? timestampScale(range->lowerKey, format, false) : 0;
  const uint32_t high = ranged ? timestampScale(range->upperKey, format, false) : 0;
  const uint32_t x = timestampScale(key, format, true);
  int64_t count = 0;
  if (op & KoOP_LESS) count += wrappedDifference(x, low);
  if (op & KoOP_GREATER) count += wrappedDifference(high, x);
  if (op & KoOP_EQUAL) count += 1;
  return shareOf(double(count < 0 ? 0 : count), double(int64_t(wrappedDifference(high, low)) + 1));
}

// ---- texts ---------------------------------------------------------------------------------

constexpr uint32_t kLengthBytes = 2;
constexpr int kPrefixDigits = 4;
constexpr uint64_t kPrefixBase = 128;
constexpr uint8_t kOpenEnd = 0xFF;  // the byte after a wildcard prefix: above every text byte

// Bytes of the text before its 0, at most n.
size_t textLength(const uint8_t* text, uint32_t n) {
  size_t i = 0;
  while (i < n && text[i]) ++i;
  return i;
}

// First '*' or '?' among the text's bytes (up to its 0), or -1.
int64_t wildcardAt(const uint8_t* text, uint32_t n) {
  for (uint32_t i = 0; i < n && text[i]; ++i)
    if (text[i] == '*' || text[i] == '?') return i;
  return -1;
}

uint64_t prefixNumber(const uint8_t* text, uint32_t m) {
  const int digits = int(std::min<uint32_t>(m, kPrefixDigits));
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) v = v * kPrefixBase + text[i];
  for (int i = digits; i < kPrefixDigits; ++i) v *= kPrefixBase;
  return v;
}

// The prefix number of a range key: its text is its total length less the length bytes.
int64_t rangePrefix(const uint8_t* key, uint32_t length) {
  return length >= kLengthBytes ? int64_t(prefixNumber(key + kLengthBytes, length - kLengthBytes)) : 0;
}

// The ends of the range on a text scale, each key placed by number(key, length); both 0 unless
// the range has both keys.
void textRangeEnds(const KoIdxBounds* range, int64_t (*number)(const uint8_t*, uint32_t), int64_t& low,
                   int64_t& high) {
  const bool ranged = range && range->lowerKey && range->upperKey;
  low = ranged ? number(range->lowerKey, range->lowerLength) : 0;
  high = ranged ? number(range->upperKey, range->upperLength) : 0;
}

// A text that starts with a wildcard keeps the whole range; an equality becomes a wildcard match.
float wholeTextRange(uint8_t& op, int64_t width) {
  if (op == KoOP_EQUAL) op |= KoOP_WILDCARD;
  return shareOf(double(width), double(width));
}

// Collating strings: flag, 16-bit length, then the text or (flag 0x80) its sort key, and a 0.
constexpr uint32_t kCollatingHeader = 3;
constexpr uint32_t kCollatingFrame = kCollatingHeader + 1;  // header and the final 0
constexpr uint8_t kNotedKeyFlags = collation::kFlagSortKey | collation::kFlagPlainForm;

// A text key for seen: a header of headerLen bytes (KoString: the 16-bit length; collating
// strings: the flags of a sort key, then the length), n bytes of text or sort key, an optional
// 0xFF and the 0. total receives the key's length.
uint8_t* textBound(uint32_t headerLen, const uint8_t* bytes, size_t n, bool openEnd, KoDataFormat format,
                   uint32_t& total) {
  const size_t stored = n + (openEnd ? 1 : 0) + 1;
  total = static_cast<uint32_t>(headerLen + stored);
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(total));
  if (!copy) {
    outOfMemory(static_cast<int32_t>(total));
    return nullptr;
  }
  if (headerLen == kCollatingHeader) copy[0] = kNotedKeyFlags;
  put16(copy + headerLen - kLengthBytes, static_cast<uint16_t>(stored), format);
  if (n) std::memcpy(copy + headerLen, bytes, n);
  if (openEnd) copy[headerLen + n] = kOpenEnd;
  copy[total - 1] = 0;
  return copy;
}

// Notes a text condition in each open side of seen that it bounds, as noteBounds does whole
// keys: lowerBytes of bytes as the lower key, upperBytes of them as the upper, there followed by
// 0xFF when upperOpen (a wildcard came after them).
void noteTextBounds(KoIdxBounds* seen, uint8_t op, uint32_t headerLen, const uint8_t* bytes,
                    size_t lowerBytes, size_t upperBytes, bool upperOpen, KoDataFormat format) {
  if (seen && !seen->lowerKey && !(op & KoOP_LESS))
    seen->lowerKey = textBound(headerLen, bytes, lowerBytes, false, format, seen->lowerLength);
  if (seen && !seen->upperKey && !(op & KoOP_GREATER))
    seen->upperKey = textBound(headerLen, bytes, upperBytes, upperOpen, format, seen->upperLength);
}

float stringEstimate(KoIdxBounds* range, uint8_t& op, const void* keyBytes, KoDataFormat format, uint32_t,
                     KoIdxBounds* seen) {
  const auto* key = static_cast<const uint8_t*>(keyBytes);
  const uint32_t m = get16(key, format);
  const uint8_t* text = key + kLengthBytes;
  int64_t low, high;
  textRangeEnds(range, rangePrefix, low, high);
  const int64_t width = high - low + 1;
  const int64_t w = wildcardAt(text, m);
  if (w == 0) return wholeTextRange(op, width);
  if (w > 0 && op == KoOP_EQUAL) op |= KoOP_WILDCARD;
  const uint32_t r = std::max<uint32_t>(w > 0 ? uint32_t(w) + 1 : m, 1);
  int64_t x = int64_t(prefixNumber(text, r));
  if (x > high) x = high;
  if (x < low) x = low;
  int64_t count = 0;
  if (op & KoOP_LESS) count += x - low;
  if (op & KoOP_GREATER) count += high - x;
  if (op & KoOP_EQUAL) count += 1;
  noteTextBounds(seen, op, kLengthBytes, text, r - 1, w > 0 ? uint32_t(w) : r - 1, w > 0, format);
  return shareOf(double(count), double(width));
}

constexpr int kSortKeyDigits = 4;

// Base-256 number of the first min(c, 4) sort-key bytes, shifted up for each byte short of 4.
int64_t sortKeyNumber(const uint8_t* bytes, size_t c) {
  const int digits = int(std::min<size_t>(c, kSortKeyDigits));
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) v = v << 8 | bytes[i];
  for (int i = digits; i < kSortKeyDigits; ++i) v <<= 8;
  return v;
}

int64_t rangeSortKeyNumber(const uint8_t* key, uint32_t total) {
  return total > kCollatingFrame ? sortKeyNumber(key + kCollatingHeader, total - kCollatingFrame) : 0;
}

template <KoTypeId Code>
float collatingEstimate(KoIdxBounds* range, uint8_t& op, const void* keyBytes, KoDataFormat format, uint32_t,
                        KoIdxBounds* seen) {
  const auto* key = static_cast<const uint8_t*>(keyBytes);
  const uint32_t stored = get16(key + 1, format);
  const uint32_t m = stored ? stored - 1 : 0;
  const uint8_t* text = key + kCollatingHeader;
  int64_t low, high;
  textRangeEnds(range, rangeSortKeyNumber, low, high);
  const int64_t width = high - low + 1;
  const int64_t w = wildcardAt(text, m);
  if (w == 0) return wholeTextRange(op, width);
  if (m == 0) return 0.0f;

  // The sort key k of the text, or of the part before the wildcard.
  const size_t textBytes = w > 0 ? size_t(w) : textLength(text, m);
  const uint8_t* k = text;
  uint8_t* made = nullptr;
  size_t kLength = textBytes;
  if (!(key[0] & collation::kFlagSortKey)) {
    const collation::Table& table = collation::forType(Code);
    const char* chars = reinterpret_cast<const char*>(text);
    kLength = collation::sortKeyLength(table, chars, textBytes);
    made = static_cast<uint8_t*>(std::malloc(kLength ? kLength : 1));
    if (!made) {
      outOfMemory(static_cast<int32_t>(kLength));
      return 0.0f;
    }
    kLength = collation::sortKey(table, made, kLength, chars, textBytes);
    k = made;
  }
  const size_t c = std::min<size_t>(kLength, kSortKeyDigits);
  int64_t x = sortKeyNumber(k, c);
  int64_t xf = c < size_t(kSortKeyDigits) ? x | (int64_t(kOpenEnd) << (8 * (kSortKeyDigits - 1 - c))) : x;
  if (w > 0 && op == KoOP_EQUAL) op |= KoOP_WILDCARD;
  x = std::clamp(x, std::min(low - 1, high + 1), high + 1);
  xf = std::clamp(xf, std::min(low - 1, high + 1), high + 1);
  int64_t count = 0;
  if (op & KoOP_LESS) count += x - low + 1;
  if (op & KoOP_GREATER) count += high - xf;
  if (op & KoOP_EQUAL) count += xf - x + 1;
  noteTextBounds(seen, op, kCollatingHeader, k, kLength, kLength, w > 0, format);
  std::free(made);
  return shareOf(double(count), double(width));
}

// ---- identities ----------------------------------------------------------------------------

// Disk forms: object id B (u32), L (u32), H (u16); a reference adds database and class number.
constexpr uint32_t kObjIdBytes = 10;
constexpr uint32_t kRefBytes = 14;
constexpr uint32_t kLowAt = 4;
constexpr uint32_t kHighAt = 8;
constexpr uint32_t kDatabaseAt = 10;
// The weights of the identity scales, as the stored estimates always used them (one less than
// the powers of two).
constexpr double kHighWeight = 65535;
constexpr long double kRefLowWeight = 4294967295.0L;
constexpr long double kRefGreaterBase = 18446744065119617024.0L;  // 2^64 - 2^33
constexpr long double kTwoToThe64 = 18446744073709551616.0L;

double objIdScale(const uint8_t* key, KoDataFormat format) {
  return get16(key + kHighAt, format) * kHighWeight + get32(key + kLowAt, format);
}

float objIdEstimate(KoIdxBounds* range, uint8_t& op, const void* key, KoDataFormat format, uint32_t n,
                    KoIdxBounds* seen) {
  return scaleEstimate<kObjIdBytes, false, objIdScale>(range, op, key, format, n, seen);
}

float classIdEstimate(KoIdxBounds*, uint8_t&, const void*, KoDataFormat, uint32_t, KoIdxBounds*) {
  return 1.0f;
}

// References lie on the scale of all (database, high, low) triples; the range is not consulted.
float refEstimate(KoIdxBounds*, uint8_t& op, const void* keyBytes, KoDataFormat format, uint32_t n,
                  KoIdxBounds* seen) {
  const auto* key = static_cast<const uint8_t*>(keyBytes);
  noteBounds(key, kRefBytes * countOf(n), op, seen);
  const long double x =
      (get16(key + kDatabaseAt, format) * kHighWeight + get16(key + kHighAt, format)) * kRefLowWeight +
      get32(key + kLowAt, format);
  long double sum = 0;
  if (op & KoOP_LESS) sum = x;
  if (op & KoOP_GREATER) sum += kRefGreaterBase - (x + 1);
  if (op & KoOP_EQUAL) sum += 1;
  return static_cast<float>(sum / kTwoToThe64);
}

template <KoTypeId Code, class Scale>
void numericSlot(KoTypeEntry* rows) {
  rows[Code].evalAndBound = &numericEstimate<Scale>;
}

}  // namespace

double evalShare(uint8_t op, double x, double low, double high) {
  double e = 0;
  if (low > x) {
    if (op & KoOP_GREATER)
      x = low;
    else
      e = -1;
  }
  if (!(high >= x)) {
    if (op & KoOP_LESS)
      x = high;
    else
      e = -1;
  }
  if (e >= 0) {
    const double f = x - low + 1;
    if (op & KoOP_LESS) e += f - 1;
    if (op & KoOP_GREATER) e = (high - low + 1) - f + e;
    if (op & KoOP_EQUAL) e += 1;
  }
  return e < 0 ? 0 : e;
}

void noteBounds(const void* key, uint32_t length, uint8_t op, KoIdxBounds* seen) {
  if (!seen) return;
  if (!seen->lowerKey && !(op & KoOP_LESS)) {
    seen->lowerKey = KoIdxBounds::CopyKey(key, length);
    seen->lowerLength = seen->lowerKey ? length : 0;
  }
  if (!seen->upperKey && !(op & KoOP_GREATER)) {
    seen->upperKey = KoIdxBounds::CopyKey(key, length);
    seen->upperLength = seen->upperKey ? length : 0;
  }
}

void fillSlots(KoTypeEntry* rows) {
  numericSlot<0, IntegerScale<int8_t, 1>>(rows);
  numericSlot<1, IntegerScale<int16_t, 2>>(rows);
  numericSlot<2, IntegerScale<int32_t, 4>>(rows);
  numericSlot<3, DoubleScale>(rows);
  numericSlot<4, FloatScale>(rows);
  numericSlot<5, IntegerScale<uint16_t, 2>>(rows);
  numericSlot<6, IntegerScale<uint32_t, 4>>(rows);
  numericSlot<7, IntegerScale<int32_t, 4>>(rows);
  numericSlot<8, IntegerScale<uint32_t, 4>>(rows);
  numericSlot<9, IntegerScale<uint32_t, 4>>(rows);
  numericSlot<10, IntegerScale<uint8_t, 1>>(rows);
  rows[11].evalAndBound = &stringEstimate;
  rows[12].evalAndBound = &dateEstimate<KoDateKind>;
  rows[13].evalAndBound = &scaleEstimate<3, false, timeScale>;
  numericSlot<14, IntegerScale<uint32_t, 4>>(rows);
  rows[15].evalAndBound = &KoObjId::EvalAndBound;
  rows[16].evalAndBound = &KoClassId::EvalAndBound;
  rows[17].evalAndBound = &KoRef::EvalAndBound;
  rows[19].evalAndBound = &scaleEstimate<7, false, dateTimeScale>;
  rows[20].evalAndBound = &collatingEstimate<20>;
  rows[21].evalAndBound = &collatingEstimate<21>;
  rows[22].evalAndBound = &dateEstimate<OdmgDateKind>;
  rows[23].evalAndBound = &scaleEstimate<6, true, odmgTimeScale>;
  rows[24].evalAndBound = &timestampEstimate;
  numericSlot<25, FloatScale>(rows);
}

}  // namespace kotypes::estimate

void kotypes::fillEstimateSlots(KoTypeEntry* rows) { estimate::fillSlots(rows); }

float KoObjId::EvalAndBound(KoIdxBounds* range, uint8_t& op, const void* key, KoDataFormat format, uint32_t n,
                            KoIdxBounds* seen) {
  return kotypes::estimate::objIdEstimate(range, op, key, format, n, seen);
}

float KoClassId::EvalAndBound(KoIdxBounds* range, uint8_t& op, const void* key, KoDataFormat format,
                              uint32_t n, KoIdxBounds* seen) {
  return kotypes::estimate::classIdEstimate(range, op, key, format, n, seen);
}

float KoRef::EvalAndBound(KoIdxBounds* range, uint8_t& op, const void* key, KoDataFormat format, uint32_t n,
                          KoIdxBounds* seen) {
  return kotypes::estimate::refEstimate(range, op, key, format, n, seen);
}

uint8_t* KoIdxBounds::CopyKey(const void* key, uint32_t n) {
  auto* copy = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!copy) {
    kotypes::outOfMemory(static_cast<int32_t>(n));
    return nullptr;
  }
  if (n) std::memcpy(copy, key, n);
  return copy;
}

void KoIdxBounds::FreeKey(uint8_t* key) { std::free(key); }

void KoIdxBounds::ReleaseKeys() {
  FreeKey(lowerKey);
  FreeKey(upperKey);
  lowerKey = upperKey = nullptr;
  lowerLength = upperLength = 0;
}
