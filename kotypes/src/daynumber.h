#pragma once
// The day-number calendar of every date type: a date maps to its Julian Day Number in the
// proleptic Gregorian calendar (day 0 is 24 November -4713, 1 January 2000 is 2451545). The
// formulas use truncating division only; they are exact inverses for years -4713 to 9999.
// Month 13 of a year gives the number of January of the next year.
#include <cstdint>

namespace kotypes::calendar {

// Quotient of the magnitudes, negated when the signs differ (truncation toward zero).
constexpr int64_t divide(int64_t a, int64_t b) { return a / b; }
// Remainder of the magnitudes, negated when the signs differ.
constexpr int64_t modulo(int64_t a, int64_t b) {
  const int64_t r = (a < 0 ? -a : a) % (b < 0 ? -b : b);
  return (a < 0) != (b < 0) ? -r : r;
}

struct CivilDate {
  int32_t year;
  int32_t month;
  int32_t day;
};

// Day number of (year, month, day); parts outside their ranges count on arithmetically.
int32_t dayNumberOf(int32_t year, int32_t month, int32_t day);
// The date of a day number.
CivilDate dateOfDayNumber(int32_t dayNumber);
// Days from the date to the first of its next month; 0 or less for a day the month lacks.
int32_t daysToNextMonth(int32_t year, int32_t month, int32_t day);
// The weekday remainder: 0 Sunday through 6 Saturday; negative only before year 1.
int32_t weekdayRemainder(int32_t year, int32_t month, int32_t day);
// Weekday with Monday first (0 Monday .. 6 Sunday); a negative remainder counts a week on.
int32_t weekdayMondayFirst(int32_t year, int32_t month, int32_t day);
// "Monday" .. "Sunday" for 0 .. 6 (Monday first); null outside.
const char* weekdayName(int32_t mondayFirst);

}  // namespace kotypes::calendar
