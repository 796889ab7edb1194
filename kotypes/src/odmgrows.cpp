// Rows 22-25 of the type table: the ODMG date and time values, and their compare handlers.
//
// Disk forms (one value; an array is n of them back to back, bit 0x80 of the format ignored):
//
//   d_Date (4)        | 0: year, 16-bit in the format's byte order | 2: month | 3: day |
//   d_Time (6)        | 0: zone hours | 1: zone minutes | 2: hour | 3: minute | 4: second |
//                     | 5: hundredths |  (signed bytes, no byte order)
//   d_Timestamp (10)  | 0: the 4 bytes of its d_Date | 4: the 6 bytes of its d_Time |
//   d_Interval (4)    | 0: IEEE 754 single of seconds, in the format's byte order |
//
// While the compare mode is set, a disk-form second operand of d_Date may hold "any" parts:
// year 0xFFFF, month 0xFF, day 0xFF.
#include <algorithm>
#include <cstring>

#include "byteorder.h"
#include "cmpwalk.h"
#include "countedarray.h"
#include "fixedvalue.h"
#include "kotypes/d_timestamp.h"
#include "kotypes/komagic.h"
#include "typerows.h"

namespace kotypes {

// Field access for the storage handlers, which copy what a disk form holds (invalid values
// and "any" parts included) without the constructors' checks.
struct OdmgAccess {
  static void storeDate(uint8_t* out, const d_Date& date, KoDataFormat format) {
    put16(out, date.year_, format);
    out[2] = date.month_;
    out[3] = date.day_;
  }
  static void loadDate(d_Date& date, const uint8_t* in, KoDataFormat format) {
    date.year_ = get16(in, format);
    date.month_ = in[2];
    date.day_ = in[3];
  }
  static void storeTime(uint8_t* out, const d_Time& time) {
    const int8_t fields[] = {time.zoneHours_, time.zoneMinutes_, time.hour_,
                             time.minute_,    time.second_,      time.hundredths_};
    std::memcpy(out, fields, sizeof fields);
  }
  static void loadTime(d_Time& time, const uint8_t* in) {
    int8_t fields[6];
    std::memcpy(fields, in, sizeof fields);
    time.zoneHours_ = fields[0];
    time.zoneMinutes_ = fields[1];
    time.hour_ = fields[2];
    time.minute_ = fields[3];
    time.second_ = fields[4];
    time.hundredths_ = fields[5];
  }
  static d_Date& dateOf(d_Timestamp& timestamp) { return timestamp.date_; }
  static d_Time& timeOf(d_Timestamp& timestamp) { return timestamp.time_; }
  static void setSeconds(d_Interval& interval, float seconds) { interval.seconds_ = seconds; }
};

}  // namespace kotypes

namespace {

using kotypes::OdmgAccess;

constexpr uint32_t kDateDiskBytes = 4;
constexpr uint32_t kTimeDiskBytes = 6;
constexpr uint32_t kTimestampDiskBytes = kDateDiskBytes + kTimeDiskBytes;
constexpr uint32_t kIntervalDiskBytes = 4;
constexpr uint16_t kAnyYear = 0xFFFF;
constexpr uint8_t kAnyPart = 0xFF;

// Storage of one value of each type.
struct DateForm {
  using Value = d_Date;
  static constexpr uint32_t kDiskBytes = kDateDiskBytes;
  static void store(uint8_t* out, const d_Date& v, KoDataFormat f) { OdmgAccess::storeDate(out, v, f); }
  static void load(d_Date& v, const uint8_t* in, KoDataFormat f) { OdmgAccess::loadDate(v, in, f); }
};

struct TimeForm {
  using Value = d_Time;
  static constexpr uint32_t kDiskBytes = kTimeDiskBytes;
  static void store(uint8_t* out, const d_Time& v, KoDataFormat) { OdmgAccess::storeTime(out, v); }
  static void load(d_Time& v, const uint8_t* in, KoDataFormat) { OdmgAccess::loadTime(v, in); }
};

struct TimestampForm {
  using Value = d_Timestamp;
  static constexpr uint32_t kDiskBytes = kTimestampDiskBytes;
  static void store(uint8_t* out, const d_Timestamp& v, KoDataFormat f) {
    OdmgAccess::storeDate(out, v.date(), f);
    OdmgAccess::storeTime(out + kDateDiskBytes, v.time());
  }
  static void load(d_Timestamp& v, const uint8_t* in, KoDataFormat f) {
    OdmgAccess::loadDate(OdmgAccess::dateOf(v), in, f);
    OdmgAccess::loadTime(OdmgAccess::timeOf(v), in + kDateDiskBytes);
  }
};

struct IntervalForm {
  using Value = d_Interval;
  static constexpr uint32_t kDiskBytes = kIntervalDiskBytes;
  static void store(uint8_t* out, const d_Interval& v, KoDataFormat f) {
    kotypes::putFloat(out, v.total_seconds(), f);
  }
  static void load(d_Interval& v, const uint8_t* in, KoDataFormat f) {
    OdmgAccess::setSeconds(v, kotypes::getFloat(in, f));
  }
};

static_assert(sizeof(d_Date) == kDateDiskBytes && sizeof(d_Time) == kTimeDiskBytes &&
              sizeof(d_Timestamp) == kTimestampDiskBytes && sizeof(d_Interval) == kIntervalDiskBytes);

// The row handlers of one fixed-size type, from its storage form.
template <class Form>
struct FixedRow {
  using Value = typename Form::Value;

  static void* create(uint32_t n) { return kotypes::counted::create<Value>(n); }
  static void* destroy(void* p, uint32_t n) { return kotypes::counted::destroy<Value>(p, n); }

  static uint32_t store(void* dst, const void* src, KoDataFormat format, uint32_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    const auto* values = static_cast<const Value*>(src);
    for (uint32_t i = 0; i < n; ++i) Form::store(out + size_t(i) * Form::kDiskBytes, values[i], format);
    return n * Form::kDiskBytes;
  }

  static uint32_t load(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen) {
    if (uint64_t(n) * Form::kDiskBytes > srcLen) return KoLOAD_FAILED;
    const auto* in = static_cast<const uint8_t*>(src);
    auto* values = static_cast<Value*>(dst);
    for (uint32_t i = 0; i < n; ++i) Form::load(values[i], in + size_t(i) * Form::kDiskBytes, format);
    return n * Form::kDiskBytes;
  }

  static uint32_t size(const void*, KoDataFormat, KoDataFormat, uint32_t n) {
    return kotypes::counted::diskBytes(n, Form::kDiskBytes);
  }
  static uint32_t sizeFromMemFile(MemFile&, KoDataFormat, uint32_t n) {
    return kotypes::counted::diskBytes(n, Form::kDiskBytes);
  }
};

using kotypes::fixedvalue::order;

// One disk-form d_Date pair; b may hold "any" parts while the compare mode is set.
int compareDiskDates(const uint8_t* a, const uint8_t* b, KoDataFormat format, bool patterns) {
  uint16_t yearB = kotypes::get16(b, format);
  int years = order(kotypes::get16(a, format), yearB);
  if (years != 0 && (!patterns || yearB != kAnyYear)) return years;
  int8_t monthA = static_cast<int8_t>(a[2]), dayA = static_cast<int8_t>(a[3]);
  int8_t monthB = static_cast<int8_t>(b[2]), dayB = static_cast<int8_t>(b[3]);
  if (patterns && b[2] == kAnyPart) return b[3] == kAnyPart ? 0 : order(dayA, dayB);
  if (patterns && b[3] == kAnyPart) return order(monthA, monthB);
  if (int months = order(monthA, monthB)) return months;
  return order(dayA, dayB);
}

int compareDiskTimes(const uint8_t* a, const uint8_t* b) {
  for (uint32_t i = 0; i < kTimeDiskBytes; ++i) {
    if (int bytes = order(static_cast<int8_t>(a[i]), static_cast<int8_t>(b[i]))) return bytes;
  }
  return 0;
}

// The walk of the three compares: memory form by the class order, disk form by diskOrder.
template <class Value, class DiskOrder>
int compareValues(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t count,
                  int& status, DiskOrder diskOrder) {
  using kotypes::fixedvalue::readValue;
  if (format == KoDF_MEMORY) {
    return kotypes::fixedvalue::compareEach(
        a, lenA, b, lenB, count, sizeof(Value), status,
        [](const uint8_t* x, const uint8_t* y) { return readValue<Value>(x) != readValue<Value>(y); });
  }
  return kotypes::fixedvalue::compareEach(
      a, lenA, b, lenB, count, sizeof(Value), status,
      [format, diskOrder](const uint8_t* x, const uint8_t* y) { return diskOrder(x, y, format); });
}

}  // namespace

int d_DateCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t count,
                  int& status) {
  bool patterns = GetKoMagic() != 0;
  return compareValues<d_Date>(format, lenA, a, lenB, b, count, status,
                               [patterns](const uint8_t* x, const uint8_t* y, KoDataFormat f) {
                                 return compareDiskDates(x, y, f, patterns);
                               });
}

int d_TimeCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t count,
                  int& status) {
  return compareValues<d_Time>(
      format, lenA, a, lenB, b, count, status,
      [](const uint8_t* x, const uint8_t* y, KoDataFormat) { return compareDiskTimes(x, y); });
}

int d_TimestampCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b,
                       uint32_t count, int& status) {
  bool patterns = GetKoMagic() != 0;
  return compareValues<d_Timestamp>(format, lenA, a, lenB, b, count, status,
                                    [patterns](const uint8_t* x, const uint8_t* y, KoDataFormat f) {
                                      if (int dates = compareDiskDates(x, y, f, patterns)) return dates;
                                      return compareDiskTimes(x + kDateDiskBytes, y + kDateDiskBytes);
                                    });
}

namespace {

const char kDateName[] = "d_Date";
const char kTimeName[] = "d_Time";
const char kTimestampName[] = "d_Timestamp";
const char kIntervalName[] = "d_Interval";
const char kDateFormat[] = "%a %b %e";
const char kTimeFormat[] = "%I:%M:%S %p";
const char kTimestampFormat[] = "%a %b %e %I:%M:%S %p";
const char kIntervalFormat[] = "%e days, %I hours, %M minutes, %S seconds";

template <class Form>
void fillFixedRow(KoTypeEntry& row, const char* name, const char* format) {
  using Row = FixedRow<Form>;
  row.name = name;
  row.create = Row::create;
  row.destroy = Row::destroy;
  row.store = Row::store;
  row.load = Row::load;
  row.sizeGet = Row::size;
  row.sizeGetFromMemFile = Row::sizeFromMemFile;
  row.translate = kotypes::fixedvalue::translate<typename Form::Value, Row::store, Row::load>;
  row.defaultFormat = format;
  row.memLen = sizeof(typename Form::Value);
  row.fixed = 1;
}

}  // namespace

namespace kotypes {

void fillOdmgRows(KoTypeEntry* rows) {
  fillFixedRow<DateForm>(rows[22], kDateName, kDateFormat);
  rows[22].compare = d_DateCompare;
  fillFixedRow<TimeForm>(rows[23], kTimeName, kTimeFormat);
  rows[23].compare = d_TimeCompare;
  fillFixedRow<TimestampForm>(rows[24], kTimestampName, kTimestampFormat);
  rows[24].compare = d_TimestampCompare;
  fillFixedRow<IntervalForm>(rows[25], kIntervalName, kIntervalFormat);
  // Intervals compare as floats: the float row's compare is filled before this one runs.
  rows[25].compare = rows[4].compare;
}

}  // namespace kotypes
