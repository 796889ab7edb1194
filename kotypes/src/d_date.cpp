/*
 * Keeps a calendar date as year, month and day, and does its arithmetic on day numbers. getAbsDate
 * turns the three fields into a day number, the operators move that number, and setAbsDate writes
 * all three fields back, so a move across a month or year end needs no case of its own. Day
 * numbers outside the storable years become 1 January of year 0, an ordinary date from which later
 * moves simply count on.
 */
#include "kotypes/d_date.h"

#include "daynumber.h"
#include "kopf/clock.h"
#include "kotypes/d_timestamp.h"
#include "kotypes/kodatetime.h"
#include "odmgoverlap.h"

namespace calendar = kotypes::calendar;

namespace {

constexpr uint16_t kFallbackYear = 0;  // the date of invalid parts and of day numbers out of range
constexpr uint8_t kFallbackMonth = 1;
constexpr uint8_t kFallbackDay = 1;
constexpr int kDaysPerWeek = 7;

}  // namespace

// Default construction reads the clock, so the operators below copy an existing date where they
// need a result object.
d_Date::d_Date() : d_Date(current()) {}

d_Date::d_Date(uint16_t year, uint16_t dayOfYear) {
  setAbsDate(static_cast<int32_t>(calendar::dayNumberOf(year, 1, 1) + dayOfYear));
}

d_Date::d_Date(uint16_t year, uint16_t month, uint16_t day) {
  // The tests use the 16-bit arguments, before narrowing could turn a month of 257 into 1. 31
  // April fails because days_in_month gives 30.
  if (day <= 31 && month <= 12 && day <= days_in_month(year, month)) {
    year_ = year;
    month_ = static_cast<uint8_t>(month);
    day_ = static_cast<uint8_t>(day);
  } else {
    year_ = kFallbackYear;
    month_ = kFallbackMonth;
    day_ = kFallbackDay;
  }
}

d_Date::d_Date(const d_Timestamp& timestamp) : d_Date(timestamp.date()) {}

d_Date& d_Date::operator=(const d_Timestamp& timestamp) { return *this = timestamp.date(); }

d_Date::d_Date(const KoDate& date)
    : year_(static_cast<uint16_t>(date.Year())),
      month_(static_cast<uint8_t>(date.Month())),
      day_(static_cast<uint8_t>(date.Day())) {}

d_Date::d_Date(const KoDateTime& dateTime) : d_Date(dateTime.Date()) {}

d_Date& d_Date::operator=(const KoDate& date) { return *this = d_Date(date); }

d_Date& d_Date::operator=(const KoDateTime& dateTime) { return *this = d_Date(dateTime.Date()); }

d_Date d_Date::current() {
  kopf::LocalTime now = kopf::localTimeNow();
  return d_Date(static_cast<uint16_t>(now.year), static_cast<uint16_t>(now.month),
                static_cast<uint16_t>(now.day));
}

int32_t d_Date::getAbsDate() const {
  return static_cast<int32_t>(calendar::dayNumberOf(year_, month_, day_));
}

void d_Date::setAbsDate(int32_t dayNumber) {
  // Day number 2451545 sets 1 January 2000. 1721059 lies in year -1 and sets the fallback date,
  // whose own number is 1721060.
  calendar::CivilDate date = calendar::dateOfDayNumber(dayNumber);
  // Negative numbers, and those before year 0 or after year 65535, have no unsigned year.
  if (dayNumber < 0 || date.year < 0 || date.year > UINT16_MAX) {
    year_ = kFallbackYear;
    month_ = kFallbackMonth;
    day_ = kFallbackDay;
    return;
  }
  year_ = static_cast<uint16_t>(date.year);
  month_ = static_cast<uint8_t>(date.month);
  day_ = static_cast<uint8_t>(date.day);
}

uint16_t d_Date::day_of_year() const {
  // The 1 added makes 1 January day 1; 31 December 2000 gives 366.
  return static_cast<uint16_t>(getAbsDate() - calendar::dayNumberOf(year_, 1, 1) + 1);
}

d_Date::Weekday d_Date::day_of_week() const {
  // The cast relies on Weekday counting from Sunday as 0 to Saturday as 6, the order of the
  // remainder.
  int32_t r = calendar::weekdayRemainder(year_, month_, day_);
  // The remainder falls below 0 from about year 4600 on; adding a week gives the weekday.
  return static_cast<Weekday>(r < 0 ? r + kDaysPerWeek : r);
}

int d_Date::days_in_month() const { return days_in_month(year_, month_); }

int d_Date::days_in_month(uint16_t year, uint16_t month) {
  switch (month) {
    case 2:
      return year % 4 ? 28 : 29;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
      return 31;
    default:
      return 0;
  }
}

d_Date& d_Date::next(Weekday w) {
  // The second remainder keeps the step within 0 to 6: Saturday to Sunday is 0 - 6 = -6, then 1. A
  // date already on the wanted weekday stays where it is.
  int ahead = ((w - day_of_week()) % kDaysPerWeek + kDaysPerWeek) % kDaysPerWeek;
  setAbsDate(getAbsDate() + ahead);
  return *this;
}

d_Date& d_Date::previous(Weekday w) {
  int back = ((day_of_week() - w) % kDaysPerWeek + kDaysPerWeek) % kDaysPerWeek;
  setAbsDate(getAbsDate() - back);
  return *this;
}

namespace {

// A day number moved by whole days, kept in the 32-bit range that setAbsDate takes.
int32_t movedDayNumber(int64_t dayNumber, int64_t days) {
  int64_t moved = dayNumber + days;
  // Both limits lie far outside the years a date can store, so a clamped move ends at the fallback
  // date instead of wrapping round to a plausible one.
  return moved < INT32_MIN ? INT32_MIN : (moved > INT32_MAX ? INT32_MAX : static_cast<int32_t>(moved));
}

}  // namespace

d_Date& d_Date::operator+=(const d_Interval& interval) {
  setAbsDate(movedDayNumber(getAbsDate(), interval.whole_days()));
  return *this;
}

d_Date& d_Date::operator-=(const d_Interval& interval) {
  // Widening comes before the negation because INT32_MIN has no positive 32-bit counterpart.
  setAbsDate(movedDayNumber(getAbsDate(), -int64_t(interval.whole_days())));
  return *this;
}

d_Date d_Date::operator++(int) {
  d_Date old = *this;
  setAbsDate(movedDayNumber(getAbsDate(), 1));
  return old;
}

d_Date d_Date::operator--(int) {
  d_Date old = *this;
  // 1 January of year 0 stays put: the day before it has a negative year, and setAbsDate falls
  // back to the same date.
  setAbsDate(movedDayNumber(getAbsDate(), -1));
  return old;
}

// Returns an order, not just a truth value: negative when a is earlier, 0 when equal, positive
// when later. The size is that of the first differing field, not a count of days.
int operator!=(const d_Date& a, const d_Date& b) {
  if (a.year_ != b.year_) return int(a.year_) - int(b.year_);
  if (a.month_ != b.month_) return int(a.month_) - int(b.month_);
  return int(a.day_) - int(b.day_);
}

d_Date operator+(const d_Date& date, const d_Interval& interval) {
  d_Date result = date;
  return result += interval;
}

d_Date operator+(const d_Interval& interval, const d_Date& date) { return date + interval; }

d_Date operator-(const d_Date& date, const d_Interval& interval) {
  d_Date result = date;
  return result -= interval;
}

d_Date operator-(const d_Interval& interval, const d_Date& date) {
  // The copy only supplies an object; setAbsDate replaces all its fields.
  d_Date result = date;
  result.setAbsDate(movedDayNumber(interval.whole_days(), -int64_t(date.getAbsDate())));
  return result;
}

int overlaps(const d_Date& a1, const d_Date& a2, const d_Date& b1, const d_Date& b2) {
  // overlapsBy receives the signed result, so operator!= must go on returning int rather than
  // bool.
  return kotypes::odmg::overlapsBy(a1, a2, b1, b2, [](const d_Date& x, const d_Date& y) { return x != y; });
}
