#pragma once
// Day numbers of the ODMG dates: the Julian Day Number of the proleptic Gregorian calendar,
// by the integer formulas with truncating division (never floor division). Computed in 64
// bits so that any 32-bit day number converts without overflow.
#include <cstdint>

namespace kotypes::odmg {

// Quotient and remainder of the magnitudes, negated when the signs differ (the divisors here
// are all positive, so C++ division and remainder are exactly that).
constexpr int64_t divide(int64_t a, int64_t b) { return a / b; }
constexpr int64_t modulo(int64_t a, int64_t b) { return a % b; }

constexpr int64_t dayNumber(int64_t year, int64_t month, int64_t day) {
  int64_t c = divide(month - 14, 12);
  return day + divide(1461 * (year + 4800 + c), 4) + divide(367 * month - 4404 * c - 734, 12) -
         divide(3 * divide(year + 4900 + c, 100), 4) - 32075;
}

struct CivilDate {
  int64_t year;
  int64_t month;
  int64_t day;
};

constexpr CivilDate civilDate(int64_t number) {
  int64_t l = number + 68569;
  int64_t n = divide(4 * l, 146097);
  l = l - divide(146097 * n + 3, 4);
  int64_t i = divide(4000 * (l + 1), 1461001);
  l = l - divide(1461 * i, 4) + 31;
  int64_t j = divide(80 * l, 2447);
  int64_t day = l - divide(2447 * j, 80);
  int64_t k = divide(j, 11);
  return {100 * (n - 49) + i + k, j + 2 - 12 * k, day};
}

static_assert(dayNumber(2000, 1, 1) == 2451545);
static_assert(dayNumber(1, 1, 1) == 1721426);

}  // namespace kotypes::odmg
