// Disk form of KoTime, 3 bytes, the same in every format:
//
//   | offset | width | field           |
//   |--------|-------|-----------------|
//   | 0      | 1     | hour            |
//   | 1      | 1     | minutes         |
//   | 2      | 1     | seconds         |
#include "kotypes/kotime.h"

#include <cstring>

#include "calendarclock.h"
#include "countedarray.h"
#include "fixedvalue.h"

namespace {

constexpr int64_t kSecondsPerMinute = 60, kSecondsPerHour = 3600;
constexpr int64_t kMinutesPerHour = 60, kHoursPerDay = 24;
constexpr uint32_t kOffHour = 0, kOffMinutes = 1, kOffSeconds = 2;

// The % operator takes the sign of the dividend, so a negative remainder gets one b added: -1 with
// b = 24 gives 23. b must be positive.
int64_t floorModulo(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// One carry or borrow per part brings the seconds and minutes of a valid time back into range
// after a shift; the hours reduce modulo 24 in int, so no shift can wrap the hour byte.
KoTime normalised(int64_t hour, int64_t minutes, int64_t seconds) {
  // Seconds go first and minutes second, since each passes its carry upwards. Valid parts shifted
  // by at most 59 give seconds from -59 to 118 and, with the carry, minutes from -60 to 119, so
  // one step suffices for each.
  if (seconds >= kSecondsPerMinute) seconds -= kSecondsPerMinute, ++minutes;
  if (seconds < 0) seconds += kSecondsPerMinute, --minutes;
  if (minutes >= kMinutesPerHour) minutes -= kMinutesPerHour, ++hour;
  if (minutes < 0) minutes += kMinutesPerHour, --hour;
  return KoTime(static_cast<int8_t>(floorModulo(hour, kHoursPerDay)), static_cast<int8_t>(minutes),
                static_cast<int8_t>(seconds));
}

}  // namespace

// A default-constructed value holds the local time of that moment, not midnight.
KoTime::KoTime() { Now(); }

// Splits a count of seconds since midnight: 3661 becomes 01:01:01. Nothing is reduced modulo a day
// here, so the range that gives a valid time is 0 to 86399.
KoTime::KoTime(int32_t seconds)
    : hour_(static_cast<int8_t>(seconds / kSecondsPerHour)),
      minutes_(static_cast<int8_t>(seconds % kSecondsPerHour / kSecondsPerMinute)),
      seconds_(static_cast<int8_t>(seconds % kSecondsPerMinute)) {}

// Each part takes its share of the shift (truncating, so a negative shift borrows).
KoTime KoTime::shifted(int64_t seconds) const {
  // 23:59:30 shifted by 45 has 75 seconds, which carry through to 00:00:15. 00:00:10 shifted by
  // -20 has -10 seconds, which borrow through to 23:59:50.
  return normalised(hour_ + seconds / kSecondsPerHour,
                    minutes_ + seconds % kSecondsPerHour / kSecondsPerMinute,
                    seconds_ + seconds % kSecondsPerMinute);
}

KoTime KoTime::operator+(int32_t seconds) const { return shifted(seconds); }
// Widened before the negation, because the negative of the smallest int32_t does not fit in 32
// bits.
KoTime KoTime::operator-(int32_t seconds) const { return shifted(-int64_t(seconds)); }

// The difference is itself a time of day, modulo 24 hours: 01:00:00 minus 02:30:00 gives 22:30:00.
KoTime KoTime::operator-(const KoTime& other) const {
  return normalised(hour_ - other.hour_, minutes_ - other.minutes_, seconds_ - other.seconds_);
}

// The result is an int, not a bool: the first nonzero order of hour, minutes and seconds, the
// heaviest part first. TimeCompare passes it on as its comparison result.
int KoTime::operator!=(const KoTime& other) const {
  using kotypes::fixedvalue::order;
  if (int r = order(hour_, other.hour_)) return r;
  if (int r = order(minutes_, other.minutes_)) return r;
  return order(seconds_, other.seconds_);
}

// Load and the constructor from seconds store parts without checking them, so this is where a bad
// value shows. Disk bytes above 127 turn negative in the int8_t parts and fail the lower bounds.
int KoTime::IsTime() const {
  return hour_ >= 0 && hour_ <= 23 && minutes_ >= 0 && minutes_ <= 59 && seconds_ >= 0 && seconds_ <= 59;
}

KoTime& KoTime::Now() { return *this = kotypes::calendar::timeOf(kopf::localTimeNow()); }

void* KoTime::Create(uint32_t n) { return kotypes::counted::create<KoTime>(n); }
void* KoTime::Delete(void* p, uint32_t n) { return kotypes::counted::destroy<KoTime>(p, n); }

uint32_t KoTime::Store(void* dst, const void* src, KoDataFormat, uint32_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  const auto* values = static_cast<const KoTime*>(src);
  for (uint32_t i = 0; i < n; ++i, out += kDiskLen) {
    out[kOffHour] = static_cast<uint8_t>(values[i].hour_);
    out[kOffMinutes] = static_cast<uint8_t>(values[i].minutes_);
    out[kOffSeconds] = static_cast<uint8_t>(values[i].seconds_);
  }
  return n * kDiskLen;
}

uint32_t KoTime::Load(void* dst, const void* src, KoDataFormat, uint32_t n, uint32_t srcLen) {
  // The product is taken in 64 bits, so a huge n cannot wrap past the check. A short source is
  // refused before the first value is written: 4 values in 11 bytes fail, as they need 12.
  if (uint64_t(n) * kDiskLen > srcLen) return KoLOAD_FAILED;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* values = static_cast<KoTime*>(dst);
  for (uint32_t i = 0; i < n; ++i, in += kDiskLen) {
    values[i].hour_ = static_cast<int8_t>(in[kOffHour]);
    values[i].minutes_ = static_cast<int8_t>(in[kOffMinutes]);
    values[i].seconds_ = static_cast<int8_t>(in[kOffSeconds]);
  }
  return n * kDiskLen;
}

uint32_t KoTime::SizeGet(const void*, KoDataFormat, KoDataFormat, uint32_t n) {
  return kotypes::counted::diskBytes(n, kDiskLen);
}

// The size follows from the count alone, so the file is neither read nor moved.
uint32_t KoTime::SizeGetFromMemFile(MemFile&, KoDataFormat, uint32_t n) {
  return kotypes::counted::diskBytes(n, kDiskLen);
}

uint32_t KoTime::Translate(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                           KoDataFormat srcFormat, uint32_t srcLen) {
  return kotypes::fixedvalue::translate<KoTime, &KoTime::Store, &KoTime::Load>(dst, dstFormat, dstLen, src,
                                                                               srcFormat, srcLen);
}

void KoTime::Construct(void* p, uint32_t count, uint32_t stride) {
  kotypes::counted::constructAll<KoTime>(p, count, stride);
}

void KoTime::Destruct(void* p, uint32_t count, uint32_t stride) {
  kotypes::counted::destroyAll<KoTime>(p, count, stride);
}

int TimeCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                int& status) {
  // Values in memory are stepped through by sizeof(KoTime) and compared as objects; those in a
  // disk format are kDiskLen bytes apart and compared as raw bytes.
  if (format == KoDF_MEMORY) {
    return kotypes::fixedvalue::compareEach(a, lenA, b, lenB, n, sizeof(KoTime), status,
                                            [](const uint8_t* x, const uint8_t* y) {
                                              using kotypes::fixedvalue::readValue;
                                              return readValue<KoTime>(x) != readValue<KoTime>(y);
                                            });
  }
  return kotypes::fixedvalue::compareEach(a, lenA, b, lenB, n, KoTime::kDiskLen, status,
                                          [](const uint8_t* x, const uint8_t* y) {
                                            // Three unsigned bytes in order: a byte-wise comparison.
                                            int r = std::memcmp(x, y, KoTime::kDiskLen);
                                            // memcmp promises only the sign of its result, so it
                                            // is reduced to -1, 0 or 1.
                                            return r < 0 ? -1 : (r > 0 ? 1 : 0);
                                          });
}
