#pragma once
// The local clock as the calendar values see it: one reading gives both the date and the time,
// so that a date-time never pairs one day's date with another day's time.
#include "kopf/clock.h"
#include "kotypes/kodate.h"
#include "kotypes/kotime.h"

namespace kotypes::calendar {

inline KoDate dateOf(const kopf::LocalTime& now) {
  return KoDate(static_cast<int16_t>(now.year), static_cast<int8_t>(now.month), static_cast<int8_t>(now.day));
}

// A leap second reads as second 59, so the time stays valid.
inline KoTime timeOf(const kopf::LocalTime& now) {
  return KoTime(static_cast<int8_t>(now.hour), static_cast<int8_t>(now.minute),
                static_cast<int8_t>(now.second > 59 ? 59 : now.second));
}

}  // namespace kotypes::calendar
