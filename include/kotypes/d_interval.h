#pragma once
// d_Interval: an ODMG duration (type code 25), one float of seconds, negative for a negative
// interval. Stored, measured, translated and compared as a float.
#include <cstdint>

#include "kotypes/kotypes_export.h"

namespace kotypes {
struct OdmgAccess;
}

class KOTYPES_API d_Interval {
 public:
  // The magnitudes of the parts add up (float arithmetic, seconds first); the interval is
  // negative when any part is negative (a negative zero second does not count).
  d_Interval(int day, int hour, int minute, float second);
  d_Interval() : seconds_(0.0f) {}

  float total_seconds() const { return seconds_; }
  // The seconds divided by 86400, truncated toward zero.
  int32_t whole_days() const;

  d_Interval operator-() const;
  friend KOTYPES_API d_Interval operator+(const d_Interval& a, const d_Interval& b);
  friend KOTYPES_API d_Interval operator-(const d_Interval& a, const d_Interval& b);
  friend KOTYPES_API d_Interval operator*(const d_Interval& a, int factor);
  friend KOTYPES_API d_Interval operator*(int factor, const d_Interval& a);
  // A divisor of 0 leaves the value as it is.
  friend KOTYPES_API d_Interval operator/(const d_Interval& a, int divisor);

 private:
  friend struct kotypes::OdmgAccess;
  float seconds_;
};

static_assert(sizeof(d_Interval) == 4);
