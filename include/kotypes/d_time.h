#pragma once
// d_Time: an ODMG time of day (type code 23). Six signed bytes: zone hours, zone minutes, hour,
// minute, second, hundredths. The hour field holds the local hour plus the zone hours and the
// minute field the minute plus the zone minutes; comparisons take the zone back off.
#include <cstdint>

#include "kotypes/d_interval.h"
#include "kotypes/kotypes_export.h"

class d_Timestamp;
class KoTime;
class KoDateTime;

class KOTYPES_API d_Time {
 public:
  // A whole number of hours.
  using Time_Zone = int;

  // The process-wide zone given to every time made from parts or seconds; 0 at load. Like the
  // compare mode it has no lock of its own: callers change it under the API lock.
  static void set_default_Time_Zone(Time_Zone zone);
  // The local zone's offset from UTC in hours west, when that is not 0.
  static void set_default_Time_Zone_to_local();
  static Time_Zone default_Time_Zone();

  // Local 00:00 in the default zone.
  d_Time();
  // second keeps its hundredths (truncated).
  d_Time(uint16_t hour, uint16_t minute, float second);
  // Seconds since local midnight (hours are not reduced modulo 24).
  explicit d_Time(int32_t seconds);
  d_Time(const d_Timestamp& timestamp);
  d_Time& operator=(const d_Timestamp& timestamp);
  // The hour, minute and second in the default zone; hundredths 0.
  explicit d_Time(const KoTime& time);
  explicit d_Time(const KoDateTime& dateTime);
  d_Time& operator=(const KoTime& time);
  d_Time& operator=(const KoDateTime& dateTime);
  static d_Time current();

  int8_t tz_hour() const { return zoneHours_; }
  int8_t tz_minute() const { return zoneMinutes_; }
  int8_t hour_field() const { return hour_; }      // local hour plus zone hours
  int8_t minute_field() const { return minute_; }  // minute plus zone minutes
  int8_t second() const { return second_; }
  int8_t hundredths() const { return hundredths_; }

  // Adds the interval and the hundredths to the time, wrapping at 24 hours; the zone stays.
  d_Time& operator+=(const d_Interval& interval);
  // Subtracts the interval (hundredths not counted), stopping at 00:00:00.
  d_Time& operator-=(const d_Interval& interval);

  // Order of the local times; times less than a second apart are equal.
  friend KOTYPES_API int operator!=(const d_Time& a, const d_Time& b);

 private:
  friend struct kotypes::OdmgAccess;
  friend class d_Timestamp;
  friend KOTYPES_API d_Time operator+(const d_Time& time, const d_Interval& interval);
  friend KOTYPES_API d_Time operator-(const d_Time& time, const d_Interval& interval);
  friend KOTYPES_API d_Interval operator-(const d_Time& a, const d_Time& b);
  // Sets hour, minute, second and hundredths from a float of seconds (C truncation).
  void split(float seconds, int8_t hourOffset, int8_t minuteOffset);
  // The stored fields as seconds (the zone included), hundredths not counted.
  float storedSeconds() const;

  int8_t zoneHours_;
  int8_t zoneMinutes_;
  int8_t hour_;
  int8_t minute_;
  int8_t second_;
  int8_t hundredths_;
};

static_assert(sizeof(d_Time) == 6);

// The time moved by the interval (hundredths dropped); the zone stays. No floor at 00:00.
KOTYPES_API d_Time operator+(const d_Time& time, const d_Interval& interval);
KOTYPES_API d_Time operator+(const d_Interval& interval, const d_Time& time);
KOTYPES_API d_Time operator-(const d_Time& time, const d_Interval& interval);
// The difference of the stored hour, minute and second fields (hundredths not counted).
KOTYPES_API d_Interval operator-(const d_Time& a, const d_Time& b);

KOTYPES_API int overlaps(const d_Time& a1, const d_Time& a2, const d_Time& b1, const d_Time& b2);

// The compare handler of type 23: memory form by operator!=, disk form by the six signed bytes.
KOTYPES_API int d_TimeCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b,
                              uint32_t count, int& status);
