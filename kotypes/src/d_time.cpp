/*
 * Holds a time of day in signed 8-bit fields together with the zone it was built with. The
 * constructors add the process-wide default zone to the hour field, and operator!= takes each
 * value's own zone off again before it compares. Interval arithmetic turns the stored fields into
 * float seconds with storedSeconds and breaks the result up again with split. The default zone has
 * to be set before the times that should carry it are built.
 */
#include "kotypes/d_time.h"

#include "calendarclock.h"
#include "kopf/clock.h"
#include "kotypes/d_timestamp.h"
#include "kotypes/kodatetime.h"
#include "odmgoverlap.h"
#include "odmgtrunc.h"

using kotypes::odmg::truncToInt32;

namespace {

constexpr int32_t kSecondsPerDay = 86400;
constexpr int32_t kSecondsPerHour = 3600;
constexpr int32_t kSecondsPerMinute = 60;
constexpr float kHundredthsPerSecond = 100.0f;

// Process-wide, constant-initialised: no start-up work is needed for its initial 0.
d_Time::Time_Zone defaultZone = 0;

// Keeps the low eight bits without a range check: 128 becomes -128.
int8_t narrow(int32_t value) { return static_cast<int8_t>(value); }

}  // namespace

// Existing times keep the zone stored in them; only times built afterwards take the new one.
void d_Time::set_default_Time_Zone(Time_Zone zone) { defaultZone = zone; }

void d_Time::set_default_Time_Zone_to_local() {
  // The zone counts hours west of UTC, the platform gives seconds east.
  int32_t secondsWest = -kopf::utcOffsetSeconds(kopf::unixTimeNow());
  // The division drops part hours: 19800 seconds east of UTC gives -19800 / 3600 = -5. An offset
  // of 0 leaves the current default as it is.
  if (secondsWest != 0) defaultZone = secondsWest / kSecondsPerHour;
}

d_Time::Time_Zone d_Time::default_Time_Zone() { return defaultZone; }

d_Time::d_Time()
    : zoneHours_(narrow(defaultZone)),
      zoneMinutes_(0),
      hour_(narrow(defaultZone)),
      minute_(0),
      second_(0),
      hundredths_(0) {}

d_Time::d_Time(uint16_t hour, uint16_t minute, float second)
    : zoneHours_(narrow(defaultZone)),
      zoneMinutes_(0),
      hour_(narrow(hour + defaultZone)),
      minute_(narrow(minute)) {
  int32_t whole = truncToInt32(second);
  second_ = narrow(whole);
  // The hundredths come from what the whole seconds leave: 12.25 gives 12 and 25.
  hundredths_ = narrow(truncToInt32(kHundredthsPerSecond * (second - static_cast<float>(whole))));
}

d_Time::d_Time(int32_t seconds)
    : zoneHours_(narrow(defaultZone)),
      zoneMinutes_(0),
      hour_(narrow(defaultZone + seconds / kSecondsPerHour)),
      minute_(narrow(seconds % kSecondsPerHour / kSecondsPerMinute)),
      second_(narrow(seconds % kSecondsPerMinute)),
      hundredths_(0) {}

d_Time::d_Time(const d_Timestamp& timestamp) : d_Time(timestamp.time()) {}

d_Time& d_Time::operator=(const d_Timestamp& timestamp) { return *this = timestamp.time(); }

d_Time::d_Time(const KoTime& time)
    : zoneHours_(narrow(defaultZone)),
      zoneMinutes_(0),
      hour_(narrow(time.Hour() + defaultZone)),
      minute_(time.Minutes()),
      second_(time.Seconds()),
      hundredths_(0) {}

d_Time::d_Time(const KoDateTime& dateTime) : d_Time(dateTime.Time()) {}

// The zone goes into the hour field as in the constructors, so that a time printed without its
// zone and scanned back is the same time.
d_Time& d_Time::operator=(const KoTime& time) { return *this = d_Time(time); }

d_Time& d_Time::operator=(const KoDateTime& dateTime) { return *this = d_Time(dateTime.Time()); }

d_Time d_Time::current() {
  KoTime now = kotypes::calendar::timeOf(kopf::localTimeNow());
  return d_Time(static_cast<uint16_t>(now.Hour()), static_cast<uint16_t>(now.Minutes()),
                static_cast<float>(now.Seconds()));
}

float d_Time::storedSeconds() const {
  // The hour still contains the zone. Hundredths are left out, and a caller that wants them adds
  // them, as operator+= does.
  return static_cast<float>(kSecondsPerHour * hour_ + kSecondsPerMinute * minute_ + second_);
}

// Rebuilds the time fields but leaves the zone fields alone. The offsets are for callers that
// removed the zone from the seconds first, as d_Timestamp does; the operators here pass 0 because
// storedSeconds still includes it.
void d_Time::split(float seconds, int8_t hourOffset, int8_t minuteOffset) {
  int32_t whole = truncToInt32(seconds);
  // The remainder drops whole days: 90000 seconds leave 3600, which is hour 1.
  hour_ = narrow(whole % kSecondsPerDay / kSecondsPerHour + hourOffset);
  minute_ = narrow(whole % kSecondsPerHour / kSecondsPerMinute + minuteOffset);
  // The fraction is joined to the seconds of the minute: 3661.25 gives 0.25 + 1 = 1.25, hence
  // second 1 and 25 hundredths.
  float rest = seconds - static_cast<float>(whole) + static_cast<float>(whole % kSecondsPerMinute);
  int32_t second = truncToInt32(rest);
  second_ = narrow(second);
  hundredths_ = narrow(truncToInt32((rest - static_cast<float>(second)) * kHundredthsPerSecond));
}

d_Time& d_Time::operator+=(const d_Interval& interval) {
  split(interval.total_seconds() + storedSeconds() + static_cast<float>(hundredths_) / kHundredthsPerSecond,
        0, 0);
  return *this;
}

d_Time& d_Time::operator-=(const d_Interval& interval) {
  float stored = storedSeconds();
  // Subtraction stops at zero instead of going back past it: 3600 stored seconds less 7200 set
  // every time field to 0.
  split(interval.total_seconds() >= stored ? 0.0f : stored - interval.total_seconds(), 0, 0);
  return *this;
}

d_Time operator+(const d_Time& time, const d_Interval& interval) {
  d_Time result = time;
  result.split(interval.total_seconds() + time.storedSeconds(), 0, 0);
  return result;
}

d_Time operator+(const d_Interval& interval, const d_Time& time) { return time + interval; }

d_Time operator-(const d_Time& time, const d_Interval& interval) {
  d_Time result = time;
  result.split(time.storedSeconds() - interval.total_seconds(), 0, 0);
  return result;
}

d_Interval operator-(const d_Time& a, const d_Time& b) {
  // The zone hours cancel when both times carry the same zone. 10:00 less 12:00 gives -7200
  // seconds.
  return d_Interval(0, 0, 0, a.storedSeconds()) - d_Interval(0, 0, 0, b.storedSeconds());
}

int operator!=(const d_Time& a, const d_Time& b) {
  // Taking off each value's own zone lets times built under different default zones compare by the
  // hour they were given.
  int hourA = static_cast<uint16_t>(a.hour_ - a.zoneHours_);
  int hourB = static_cast<uint16_t>(b.hour_ - b.zoneHours_);
  if (hourA != hourB) return hourA - hourB;
  int minuteA = static_cast<uint16_t>(a.minute_ - a.zoneMinutes_);
  int minuteB = static_cast<uint16_t>(b.minute_ - b.zoneMinutes_);
  if (minuteA != minuteB) return minuteA - minuteB;
  float secondsA = static_cast<float>(a.second_) + static_cast<float>(a.hundredths_) / kHundredthsPerSecond;
  float secondsB = static_cast<float>(b.second_) + static_cast<float>(b.hundredths_) / kHundredthsPerSecond;
  // The result is a number of whole seconds, with the sign giving the order.
  return truncToInt32(secondsA - secondsB);
}

int overlaps(const d_Time& a1, const d_Time& a2, const d_Time& b1, const d_Time& b2) {
  return kotypes::odmg::overlapsBy(a1, a2, b1, b2, [](const d_Time& x, const d_Time& y) { return x != y; });
}
