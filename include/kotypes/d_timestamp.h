#pragma once
// d_Timestamp: an ODMG date and time (type code 24), a d_Date followed by a d_Time.
#include <cstdint>

#include "kotypes/d_date.h"
#include "kotypes/d_interval.h"
#include "kotypes/d_time.h"
#include "kotypes/kotypes_export.h"

class KOTYPES_API d_Timestamp {
 public:
  // Today, local 00:00 in the default zone.
  d_Timestamp() = default;
  d_Timestamp(const d_Date& date, const d_Time& time) : date_(date), time_(time) {}
  // Replaces the date part only.
  d_Timestamp& operator=(const d_Date& date);
  // The date part and the time of day (in the default zone) of a KoDateTime.
  d_Timestamp& operator=(const KoDateTime& dateTime);
  // Date and time from one reading of the clock.
  static d_Timestamp current();

  const d_Date& date() const { return date_; }
  const d_Time& time() const { return time_; }

  // Move by the interval across days; the zone stays.
  d_Timestamp& operator+=(const d_Interval& interval);
  d_Timestamp& operator-=(const d_Interval& interval);

  // The dates' order, then the times'.
  friend KOTYPES_API int operator!=(const d_Timestamp& a, const d_Timestamp& b);

 private:
  friend struct kotypes::OdmgAccess;
  d_Date date_;
  d_Time time_;
};

static_assert(sizeof(d_Timestamp) == 10);

KOTYPES_API d_Timestamp operator+(const d_Timestamp& timestamp, const d_Interval& interval);
KOTYPES_API d_Timestamp operator+(const d_Interval& interval, const d_Timestamp& timestamp);
KOTYPES_API d_Timestamp operator-(const d_Timestamp& timestamp, const d_Interval& interval);

KOTYPES_API int overlaps(const d_Timestamp& a1, const d_Timestamp& a2, const d_Timestamp& b1,
                         const d_Timestamp& b2);
// Mixed forms: timestamps against dates compare the dates alone, against times the times alone.
KOTYPES_API int overlaps(const d_Timestamp& a1, const d_Timestamp& a2, const d_Date& b1, const d_Date& b2);
KOTYPES_API int overlaps(const d_Date& a1, const d_Date& a2, const d_Timestamp& b1, const d_Timestamp& b2);
KOTYPES_API int overlaps(const d_Timestamp& a1, const d_Timestamp& a2, const d_Time& b1, const d_Time& b2);
KOTYPES_API int overlaps(const d_Time& a1, const d_Time& a2, const d_Timestamp& b1, const d_Timestamp& b2);

// The compare handler of type 24: the four date bytes as d_DateCompare, then the six time bytes.
KOTYPES_API int d_TimestampCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b,
                                   uint32_t count, int& status);
