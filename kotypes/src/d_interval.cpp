/*
 * Holds a signed length of time as one float count of seconds, on which all the operators work.
 * The constructor folds days, hours, minutes and seconds into that count, and whole_days takes
 * days back out for date arithmetic. Above 16777216 seconds, about 194 days, a float can no longer
 * hold each whole second.
 */
#include "kotypes/d_interval.h"

#include <cmath>
#include <cstdlib>

#include "odmgtrunc.h"

namespace {
constexpr float kSecondsPerDay = 86400.0f;
}  // namespace

d_Interval::d_Interval(int day, int hour, int minute, float second) {
  // The magnitudes are added in this order, each product exact before it meets the float.
  float s = std::fabs(second);
  s = static_cast<float>(60 * std::llabs(minute)) + s;
  s = static_cast<float>(3600 * std::llabs(hour)) + s;
  // llabs makes the product 64-bit, so even the largest day count cannot overflow it.
  s = static_cast<float>(86400 * std::llabs(day)) + s;
  // One negative part makes the whole sum negative: 1 day and -2 hours give -(86400 + 7200) =
  // -93600 seconds.
  seconds_ = (day < 0 || hour < 0 || minute < 0 || second < 0) ? -s : s;
}

int32_t d_Interval::whole_days() const { return kotypes::odmg::truncToInt32(seconds_ / kSecondsPerDay); }

d_Interval d_Interval::operator-() const {
  d_Interval result;
  result.seconds_ = -seconds_;
  return result;
}

d_Interval operator+(const d_Interval& a, const d_Interval& b) {
  d_Interval result;
  result.seconds_ = a.seconds_ + b.seconds_;
  return result;
}

d_Interval operator-(const d_Interval& a, const d_Interval& b) {
  d_Interval result;
  result.seconds_ = a.seconds_ - b.seconds_;
  return result;
}

d_Interval operator*(const d_Interval& a, int factor) {
  d_Interval result;
  result.seconds_ = a.seconds_ * static_cast<float>(factor);
  return result;
}

d_Interval operator*(int factor, const d_Interval& a) { return a * factor; }

d_Interval operator/(const d_Interval& a, int divisor) {
  // A zero divisor returns the interval unchanged instead of an infinity or NaN.
  if (divisor == 0) return a;
  d_Interval result;
  result.seconds_ = a.seconds_ / static_cast<float>(divisor);
  return result;
}
