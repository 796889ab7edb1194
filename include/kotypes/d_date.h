#pragma once
// d_Date: an ODMG calendar date (type code 22): year, month and day. Day numbers are the
// Julian Day Numbers of the proleptic Gregorian calendar.
#include <cstdint>

#include "kotypes/d_interval.h"
#include "kotypes/kotypes_export.h"

class d_Timestamp;
class KoDate;
class KoDateTime;

class KOTYPES_API d_Date {
 public:
  enum Weekday { Sunday = 0, Monday = 1, Tuesday = 2, Wednesday = 3, Thursday = 4, Friday = 5, Saturday = 6 };

  // Today's local date.
  d_Date();
  // 1 January of year plus dayOfYear days (0 is 1 January).
  d_Date(uint16_t year, uint16_t dayOfYear);
  // The parts when they name a day of the month (February 29 in every fourth year);
  // otherwise year 0, month 1, day 1.
  d_Date(uint16_t year, uint16_t month, uint16_t day);
  d_Date(const d_Timestamp& timestamp);
  d_Date& operator=(const d_Timestamp& timestamp);
  // Copies of the parts as they are (the year taken as its 16 bits), unchecked.
  explicit d_Date(const KoDate& date);
  explicit d_Date(const KoDateTime& dateTime);
  d_Date& operator=(const KoDate& date);
  d_Date& operator=(const KoDateTime& dateTime);

  uint16_t year() const { return year_; }
  uint8_t month() const { return month_; }
  uint8_t day() const { return day_; }

  uint16_t day_of_year() const;
  Weekday day_of_week() const;
  int days_in_month() const;
  // 0 for a month outside 1-12; February has 29 days whenever year mod 4 is 0.
  static int days_in_month(uint16_t year, uint16_t month);
  static d_Date current();

  // Forward to the next w, or back to the previous w; a date already on w stays.
  d_Date& next(Weekday w);
  d_Date& previous(Weekday w);

  // Move by the interval's whole days.
  d_Date& operator+=(const d_Interval& interval);
  d_Date& operator-=(const d_Interval& interval);
  d_Date operator++(int);
  d_Date operator--(int);

  // The day number and the date of a day number (a negative number gives 0-01-01).
  int32_t getAbsDate() const;
  void setAbsDate(int32_t dayNumber);

  // Three-way order: year, month, day differences.
  friend KOTYPES_API int operator!=(const d_Date& a, const d_Date& b);

 private:
  friend struct kotypes::OdmgAccess;

  uint16_t year_;
  uint8_t month_;
  uint8_t day_;
};

static_assert(sizeof(d_Date) == 4);

KOTYPES_API d_Date operator+(const d_Date& date, const d_Interval& interval);
KOTYPES_API d_Date operator+(const d_Interval& interval, const d_Date& date);
KOTYPES_API d_Date operator-(const d_Date& date, const d_Interval& interval);
// The date of (the interval's whole days minus the date's day number).
KOTYPES_API d_Date operator-(const d_Interval& interval, const d_Date& date);

// 1 when the range [b1, b2] (either order) meets the range [a1, a2] (either order).
KOTYPES_API int overlaps(const d_Date& a1, const d_Date& a2, const d_Date& b1, const d_Date& b2);

// The compare handler of type 22 (signature of KoCmpFuncPtr). While the compare mode is set, a
// year 0xFFFF, month 0xFF or day 0xFF of the disk-form second operand matches anything.
KOTYPES_API int d_DateCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b,
                              uint32_t count, int& status);
