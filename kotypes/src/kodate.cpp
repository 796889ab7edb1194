// Disk form of KoDate, 4 bytes; the year in the byte order of the format (2 big-endian, else
// little-endian; the index-key bit 0x80 has no effect):
//
//   | offset | width | field                   |
//   |--------|-------|-------------------------|
//   | 0      | 2     | year (signed)           |
//   | 2      | 1     | month (signed)          |
//   | 3      | 1     | day (signed)            |
//
// 1996-05-17 in format 1 is CC 07 05 11, in format 2 07 CC 05 11.
#include "kotypes/kodate.h"

#include "byteorder.h"
#include "calendarclock.h"
#include "countedarray.h"
#include "daynumber.h"
#include "fixedvalue.h"
#include "kotypes/komagic.h"
#include "kotypes/kostring.h"

namespace {

// Turns calendar dates between year, month and day parts, a 32-bit day number and a 4-byte disk
// form, and compares them in either form. Arithmetic goes through the day number: dayabs folds the
// parts into it, the sum is taken there, and dateabs splits the result back. Store and Load move
// single parts instead, so a part of -1, which stands for "any", survives the trip to disk.
// DateCompare picks its rule by format: operator!= for memory values, diskDateOrder for disk
// bytes.
constexpr uint32_t kOffYear = 0, kOffMonth = 2, kOffDay = 3;
constexpr int kAnyPart = -1;

// One part of operator!=: the difference, or 0 when the parts agree or either is "any".
int partDifference(int mine, int theirs) {
  // Year, month and day all arrive widened to int, so even -32768 - 32767 = -65535 cannot
  // overflow.
  return mine == kAnyPart || theirs == kAnyPart ? 0 : mine - theirs;
}

// The disk-form order of DateCompare; with pattern mode on, -1 parts of b match anything.
int diskDateOrder(const uint8_t* a, const uint8_t* b, KoDataFormat format, bool patternMode) {
  using kotypes::fixedvalue::order;
  // The cast to a signed type makes the stored bytes FF FF read as -1; left as 65535, an open year
  // would never equal kAnyPart.
  const auto yearA = static_cast<int16_t>(kotypes::get16(a + kOffYear, format));
  const auto yearB = static_cast<int16_t>(kotypes::get16(b + kOffYear, format));
  const auto monthA = static_cast<int8_t>(a[kOffMonth]), monthB = static_cast<int8_t>(b[kOffMonth]);
  const auto dayA = static_cast<int8_t>(a[kOffDay]), dayB = static_cast<int8_t>(b[kOffDay]);
  const int byYear = order(yearA, yearB);
  // Only b acts as the pattern: an open year in b lets the walk go on to month and day although
  // the years differ, while -1 in a is ordered as a plain number.
  if (byYear != 0 && !(patternMode && yearB == kAnyPart)) return byYear;
  // An open month drops out and leaves the day to decide. With b = (-1, 5, -1) and a = 1996-05-17,
  // the year difference is passed over, this line does not apply, and the next one compares 5 with
  // 5 and gives a match.
  if (patternMode && monthB == kAnyPart) return dayB == kAnyPart ? 0 : order(dayA, dayB);
  if (patternMode && dayB == kAnyPart) return order(monthA, monthB);
  const int byMonth = order(monthA, monthB);
  return byMonth != 0 ? byMonth : order(dayA, dayB);
}

}  // namespace

// A default-constructed date is the current local date, not an empty value, so code that needs a
// fixed start must pass parts or a day number.
KoDate::KoDate() { Today(); }

KoDate::KoDate(int32_t dayNumber) { dateabs(dayNumber); }

int32_t KoDate::dayabs() const { return kotypes::calendar::dayNumberOf(year_, month_, day_); }

// The parts are narrowed to their field widths, so a day number comes back from dayabs only if its
// year fits in -32768..32767.
void KoDate::dateabs(int32_t dayNumber) {
  const kotypes::calendar::CivilDate civil = kotypes::calendar::dateOfDayNumber(dayNumber);
  year_ = static_cast<int16_t>(civil.year);
  month_ = static_cast<int8_t>(civil.month);
  day_ = static_cast<int8_t>(civil.day);
}

int32_t KoDate::daynxtmonth() const { return kotypes::calendar::daysToNextMonth(year_, month_, day_); }

// Day-number sums wrap in 32 bits like the numbers themselves, never overflowing.
KoDate KoDate::operator+(int32_t days) const {
  // Widening one operand makes the addition 64-bit, and the cast then keeps the low 32 bits:
  // 2147483647 + 1 becomes -2147483648.
  return KoDate(static_cast<int32_t>(int64_t(dayabs()) + days));
}
KoDate KoDate::operator-(int32_t days) const {
  return KoDate(static_cast<int32_t>(int64_t(dayabs()) - days));
}
int32_t KoDate::operator-(const KoDate& other) const {
  return static_cast<int32_t>(int64_t(dayabs()) - other.dayabs());
}
KoDate& KoDate::operator++() { return *this += 1; }
KoDate& KoDate::operator--() { return *this -= 1; }
// The sum builds a new date from a day number, so the parts are carried over month and year ends:
// 31 January += 1 gives 1 February.
KoDate& KoDate::operator+=(int32_t days) { return *this = *this + days; }
KoDate& KoDate::operator-=(int32_t days) { return *this = *this - days; }

// The result is a signed difference rather than a flag, taken from the first part that differs,
// and DateCompare uses it as an order. An open part on either side is skipped: 1996-05-17 against
// (1996, -1, 20) gives 17 - 20 = -3. Such matches are not transitive, since 1995 and 1996 both
// match an open year.
int KoDate::operator!=(const KoDate& other) const {
  if (int d = partDifference(year_, other.year_)) return d;
  if (int d = partDifference(month_, other.month_)) return d;
  return partDifference(day_, other.day_);
}

int KoDate::IsDate() const {
  // The range tests come first so that daynxtmonth is asked only about months 1 to 12 and days 1
  // to 31. Open parts fail them, so a pattern is not a date here.
  return day_ >= 1 && day_ <= 31 && month_ >= 1 && month_ <= 12 && daynxtmonth() > 0;
}

KoDaysOfTheWeek KoDate::DayOfTheDate() const {
  return static_cast<KoDaysOfTheWeek>(kotypes::calendar::weekdayMondayFirst(year_, month_, day_));
}

KoString KoDate::PrintDayOfTheDate() const {
  // The enum value goes back to a plain number as the index of the name, so the numbering of
  // KoDaysOfTheWeek has to agree with weekdayName.
  return KoString(kotypes::calendar::weekdayName(static_cast<int32_t>(DayOfTheDate())));
}

int32_t KoDate::divide(int32_t a, int32_t b) { return static_cast<int32_t>(kotypes::calendar::divide(a, b)); }

int32_t KoDate::modulo(int32_t a, int32_t b) { return static_cast<int32_t>(kotypes::calendar::modulo(a, b)); }

// The default constructor runs this, so dateOf must not default-construct a KoDate, or the two
// would call each other without end.
KoDate& KoDate::Today() { return *this = kotypes::calendar::dateOf(kopf::localTimeNow()); }

void* KoDate::Create(uint32_t n) { return kotypes::counted::create<KoDate>(n); }
void* KoDate::Delete(void* p, uint32_t n) { return kotypes::counted::destroy<KoDate>(p, n); }

// The caller provides n * 4 writable bytes; no length is checked here. Only the year depends on
// the format, as month and day are single bytes.
uint32_t KoDate::Store(void* dst, const void* src, KoDataFormat format, uint32_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  const auto* values = static_cast<const KoDate*>(src);
  for (uint32_t i = 0; i < n; ++i, out += kDiskLen) {
    kotypes::put16(out + kOffYear, static_cast<uint16_t>(values[i].year_), format);
    out[kOffMonth] = static_cast<uint8_t>(values[i].month_);
    out[kOffDay] = static_cast<uint8_t>(values[i].day_);
  }
  return n * kDiskLen;
}

uint32_t KoDate::Load(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen) {
  // The product is taken in 64 bits: n = 1073741825 would wrap to 4 bytes in 32 bits and pass with
  // a 4-byte source. Failure leaves dst untouched.
  if (uint64_t(n) * kDiskLen > srcLen) return KoLOAD_FAILED;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* values = static_cast<KoDate*>(dst);
  for (uint32_t i = 0; i < n; ++i, in += kDiskLen) {
    // Parts are taken as stored, without a validity test, so open or impossible dates load too and
    // IsDate has to tell them apart.
    values[i].year_ = static_cast<int16_t>(kotypes::get16(in + kOffYear, format));
    values[i].month_ = static_cast<int8_t>(in[kOffMonth]);
    values[i].day_ = static_cast<int8_t>(in[kOffDay]);
  }
  return n * kDiskLen;
}

uint32_t KoDate::SizeGet(const void*, KoDataFormat, KoDataFormat, uint32_t n) {
  return kotypes::counted::diskBytes(n, kDiskLen);
}

uint32_t KoDate::SizeGetFromMemFile(MemFile&, KoDataFormat, uint32_t n) {
  return kotypes::counted::diskBytes(n, kDiskLen);
}

uint32_t KoDate::Translate(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                           KoDataFormat srcFormat, uint32_t srcLen) {
  return kotypes::fixedvalue::translate<KoDate, &KoDate::Store, &KoDate::Load>(dst, dstFormat, dstLen, src,
                                                                               srcFormat, srcLen);
}

void KoDate::Construct(void* p, uint32_t count, uint32_t stride) {
  kotypes::counted::constructAll<KoDate>(p, count, stride);
}

void KoDate::Destruct(void* p, uint32_t count, uint32_t stride) {
  kotypes::counted::destroyAll<KoDate>(p, count, stride);
}

int DateCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                int& status) {
  if (format == KoDF_MEMORY) {
    // Memory values follow operator!=, so -1 on either side matches whatever the pattern mode is.
    return kotypes::fixedvalue::compareEach(a, lenA, b, lenB, n, sizeof(KoDate), status,
                                            [](const uint8_t* x, const uint8_t* y) {
                                              using kotypes::fixedvalue::readValue;
                                              return readValue<KoDate>(x) != readValue<KoDate>(y);
                                            });
  }
  // The mode is read once, before the walk, so all n pairs are compared under the same rule.
  const bool patternMode = GetKoMagic() != 0;
  return kotypes::fixedvalue::compareEach(a, lenA, b, lenB, n, KoDate::kDiskLen, status,
                                          [format, patternMode](const uint8_t* x, const uint8_t* y) {
                                            return diskDateOrder(x, y, format, patternMode);
                                          });
}
