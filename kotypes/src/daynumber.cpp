/*
 * Converts between civil dates and day numbers and finds weekdays with integer arithmetic alone,
 * keeping no state. The intermediate values are 64-bit, so the products cannot overflow for 32-bit
 * input.
 */
#include "daynumber.h"

namespace kotypes::calendar {

int32_t dayNumberOf(int32_t year, int32_t month, int32_t day) {
  const int64_t y = year, m = month, d = day;
  const int64_t c = divide(m - 14, 12);  // -1 for January and February, 0 otherwise
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year. 1 January 2000 gives 1 + 2483334 + 336 - 51 - 32075 = 2451545.
  const int64_t n = d + divide(1461 * (y + 4800 + c), 4) + divide(367 * m - 4404 * c - 734, 12) -
                    divide(3 * divide(y + 4900 + c, 100), 4) - 32075;
  return static_cast<int32_t>(n);
}

CivilDate dateOfDayNumber(int32_t dayNumber) {
  int64_t l = int64_t(dayNumber) + 68569;
  const int64_t n = divide(4 * l, 146097);
  l = l - divide(146097 * n + 3, 4);
  const int64_t i = divide(4000 * (l + 1), 1461001);
  l = l - divide(1461 * i, 4) + 31;
  const int64_t j = divide(80 * l, 2447);
  const int64_t day = l - divide(2447 * j, 80);
  // j runs from 1 for March to 12 for February, so k is 1 for January and February and carries
  // them into the next year.
  const int64_t k = divide(j, 11);
  const int64_t month = j + 2 - 12 * k;
  const int64_t year = 100 * (n - 49) + i + k;
  return CivilDate{static_cast<int32_t>(year), static_cast<int32_t>(month), static_cast<int32_t>(day)};
}

int32_t daysToNextMonth(int32_t year, int32_t month, int32_t day) {
  // December needs no case of its own, as month 13 is the next January: 30 December gives 2.
  return static_cast<int32_t>(int64_t(dayNumberOf(year, month + 1, 1)) - dayNumberOf(year, month, day));
}

int32_t weekdayRemainder(int32_t year, int32_t month, int32_t day) {
  const int64_t m = month;
  const int64_t y = int64_t(year) + divide(m - 14, 12);
  // 77 is a multiple of 7 and leaves the weekday unchanged. 1 January 2000 gives 1 + 123 + 28 + 4
  // - 38 + 77 = 195, remainder 6, a Saturday.
  return static_cast<int32_t>(modulo(day + divide(5 * (y - 100 * divide(y, 100)), 4) +
                                         divide(13 * m - 156 * divide(m + 10, 13) + 129, 5) + divide(y, 400) -
                                         2 * divide(y, 100) + 77,
                                     7));
}

int32_t weekdayMondayFirst(int32_t year, int32_t month, int32_t day) {
  int32_t r = weekdayRemainder(year, month, day);
  // The sum turns negative from year 4600 on (its -2 x century term outgrows the rest); its
  // truncated remainder then lies a week below the weekday's.
  if (r < 0) r += 7;
  return r == 0 ? 6 : r - 1;
}

const char* weekdayName(int32_t mondayFirst) {
  static constexpr const char* kNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                           "Friday", "Saturday", "Sunday"};
  return mondayFirst >= 0 && mondayFirst < 7 ? kNames[mondayFirst] : nullptr;
}

}  // namespace kotypes::calendar
