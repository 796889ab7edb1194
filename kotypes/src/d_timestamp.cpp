/*
 * Joins a date and a time of day and lets intervals move both together. operator+= does the work
 * for the arithmetic operators: it turns the day of the month and the time without its zone into
 * seconds, adds the interval, then gives whole days to the date and the remainder to the time.
 * Comparison looks at the date first and at the time only on equal dates. The mixed overlaps
 * reduce a timestamp to the part that the other range has.
 */
#include "kotypes/d_timestamp.h"

#include <cmath>

#include "calendarclock.h"
#include "kopf/clock.h"
#include "kotypes/kodatetime.h"
#include "odmgoverlap.h"

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr float kHundredthsPerSecond = 100.0f;

// Whole days as a day-number step, saturated where a float of seconds runs beyond them.
int64_t wholeDaysBelow(double seconds) {
  // Rounding down, not toward zero, keeps the remaining time of day from going negative: -3600
  // seconds are day -1 plus 82800 seconds.
  double days = std::floor(seconds / kSecondsPerDay);
  // The negated test also catches NaN, for which every comparison is false. Either limit pushes
  // the caller's day number out of the 32-bit range, where it is clamped.
  if (!(days > -4294967296.0)) return -4294967296LL;
  if (days > 4294967296.0) return 4294967296LL;
  return static_cast<int64_t>(days);
}

}  // namespace

d_Timestamp& d_Timestamp::operator=(const d_Date& date) {
  // The time of day is kept.
  date_ = date;
  return *this;
}

d_Timestamp& d_Timestamp::operator=(const KoDateTime& dateTime) {
  date_ = dateTime.Date();
  time_ = dateTime.Time();
  return *this;
}

d_Timestamp d_Timestamp::current() {
  // One reading, so that a timestamp taken at midnight never pairs one day's date with the
  // next day's time.
  kopf::LocalTime now = kopf::localTimeNow();
  KoTime time = kotypes::calendar::timeOf(now);
  return d_Timestamp(d_Date(kotypes::calendar::dateOf(now)),
                     d_Time(static_cast<uint16_t>(time.Hour()), static_cast<uint16_t>(time.Minutes()),
                            static_cast<float>(time.Seconds())));
}

d_Timestamp& d_Timestamp::operator+=(const d_Interval& interval) {
  // The seconds since the start of the month in local time, moved by the interval.
  const d_Time& t = time_;
  float local = static_cast<float>(t.second_) + static_cast<float>(t.hundredths_) / kHundredthsPerSecond;
  local = static_cast<float>(60 * (t.minute_ - t.zoneMinutes_)) + local;
  local = static_cast<float>(3600 * (t.hour_ - t.zoneHours_)) + local;
  // Only the day of the month goes in, because 31 days are 2678400 seconds, where a float still
  // holds each whole second. A full day number would give about 2.1e11 seconds, where neighbouring
  // floats lie 16384 apart.
  local = static_cast<float>(86400 * date_.day()) + local;
  float moved = local + interval.total_seconds();
  // Days and the time of day are split in double, where both steps are exact.
  int64_t days = wholeDaysBelow(moved);
  // The day of the month is already counted in days, so it comes off here. 31 January 23:00 plus 2
  // hours is 2768400 seconds, or 32 days and 3600 seconds: the number rises by 32 - 31 = 1, to 1
  // February, 01:00.
  int64_t dayNumber = int64_t(date_.getAbsDate()) - date_.day() + days;
  date_.setAbsDate(dayNumber < INT32_MIN ? INT32_MIN
                                         : (dayNumber > INT32_MAX ? INT32_MAX : int32_t(dayNumber)));
  // The zone was subtracted from the hour and minute above, so split has to add it again.
  time_.split(static_cast<float>(double(moved) - kSecondsPerDay * double(days)), t.zoneHours_,
              t.zoneMinutes_);
  return *this;
}

d_Timestamp& d_Timestamp::operator-=(const d_Interval& interval) { return *this += -interval; }

int operator!=(const d_Timestamp& a, const d_Timestamp& b) {
  // The int keeps the sign of the date order, which overlapsBy receives through timestampOrder.
  if (int dates = a.date_ != b.date_) return dates;
  return a.time_ != b.time_;
}

d_Timestamp operator+(const d_Timestamp& timestamp, const d_Interval& interval) {
  d_Timestamp result = timestamp;
  return result += interval;
}

d_Timestamp operator+(const d_Interval& interval, const d_Timestamp& timestamp) {
  return timestamp + interval;
}

d_Timestamp operator-(const d_Timestamp& timestamp, const d_Interval& interval) {
  d_Timestamp result = timestamp;
  return result -= interval;
}

namespace {
int dateOrder(const d_Date& x, const d_Date& y) { return x != y; }
int timeOrder(const d_Time& x, const d_Time& y) { return x != y; }
int timestampOrder(const d_Timestamp& x, const d_Timestamp& y) { return x != y; }
}  // namespace

int overlaps(const d_Timestamp& a1, const d_Timestamp& a2, const d_Timestamp& b1, const d_Timestamp& b2) {
  return kotypes::odmg::overlapsBy(a1, a2, b1, b2, timestampOrder);
}

int overlaps(const d_Timestamp& a1, const d_Timestamp& a2, const d_Date& b1, const d_Date& b2) {
  // The time of day is dropped, so a timestamp counts as its whole day.
  return kotypes::odmg::overlapsBy(a1.date(), a2.date(), b1, b2, dateOrder);
}

int overlaps(const d_Date& a1, const d_Date& a2, const d_Timestamp& b1, const d_Timestamp& b2) {
  return kotypes::odmg::overlapsBy(a1, a2, b1.date(), b2.date(), dateOrder);
}

int overlaps(const d_Timestamp& a1, const d_Timestamp& a2, const d_Time& b1, const d_Time& b2) {
  // Only the times of day are compared; the dates play no part.
  return kotypes::odmg::overlapsBy(a1.time(), a2.time(), b1, b2, timeOrder);
}

int overlaps(const d_Time& a1, const d_Time& a2, const d_Timestamp& b1, const d_Timestamp& b2) {
  return kotypes::odmg::overlapsBy(a1, a2, b1.time(), b2.time(), timeOrder);
}
