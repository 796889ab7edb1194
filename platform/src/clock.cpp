/*
 * Reads the wall clock and the monotonic clock, and sleeps. Calendar values and the UTC offset
 * come from localtime_r, so they follow the process's local time zone.
 */
#include "kopf/clock.h"

#include <ctime>
#include <time.h>

namespace kopf {
namespace {

// A tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes year 2024,
// month 1.
LocalTime fromTm(const std::tm& tm, int millis) {
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     millis,     tm.tm_wday};
}

}  // namespace

LocalTime localTimeOf(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fromTm(tm, 0);
}

LocalTime localTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  return fromTm(tm, static_cast<int>(ts.tv_nsec / 1000000));
}

int32_t utcOffsetSeconds(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

int64_t unixTimeNow() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonicMillis() { return monotonicMicros() / 1000; }

void sleepMillis(int32_t milliseconds) {
  // nanosleep refuses a negative time with EINVAL, and the loop below would then never end.
  if (milliseconds < 0) milliseconds = 0;
  timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted sleep writes the time still left into ts, so the retry sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace kopf
