#pragma once
// Clocks and time: local broken-down time, the local zone's offset from UTC, a monotonic
// clock for time-outs, and sleeping.
#include <cstdint>

namespace kopf {

struct LocalTime {
  int year;         // e.g. 2026
  int month;        // 1..12
  int day;          // 1..31
  int hour;         // 0..23
  int minute;       // 0..59
  int second;       // 0..60
  int milliseconds; // 0..999
  int weekday;      // 0 = Sunday .. 6
};

LocalTime localTimeNow();
// Local time of a given UTC time in seconds since 1970.
LocalTime localTimeOf(int64_t unixSeconds);
// Seconds east of UTC of the local time zone at the given UTC instant (e.g. +3600 for CET).
int32_t utcOffsetSeconds(int64_t unixSeconds);
int64_t unixTimeNow();
// Milliseconds of a clock that never goes back; only differences mean anything.
int64_t monotonicMillis();
int64_t monotonicMicros();
void sleepMillis(int32_t milliseconds);

}  // namespace kopf
