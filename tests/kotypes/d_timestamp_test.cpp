/*
 * Checks d_Timestamp as a date and a time of day that must move together: an interval that passes
 * midnight has to carry into the date. The interval, order and overlap tests run once for each of
 * several default zones, set before the body builds its first value and restored afterwards.
 * Values are compared as a plain Stamp with the zone taken off, so the expected results are the
 * same in each zone.
 */
#include "kotypes/d_timestamp.h"

#include <gtest/gtest.h>

#include "kotypes/kodatetime.h"

namespace {

struct Stamp {
  int year, month, day, hour, minute, second;
};

Stamp partsOf(const d_Timestamp& ts) {
  // hour_field() includes the zone, so 23:00 in zone 2 reads 25 here before tz_hour() is
  // subtracted.
  return {ts.date().year(),         ts.date().month(),
          ts.date().day(),          ts.time().hour_field() - ts.time().tz_hour(),
          ts.time().minute_field(), ts.time().second()};
}
bool operator==(const Stamp& a, const Stamp& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}
std::ostream& operator<<(std::ostream& out, const Stamp& s) {
  return out << s.year << '-' << s.month << '-' << s.day << ' ' << s.hour << ':' << s.minute << ':'
             << s.second;
}

// The d_Time takes the default zone in force at the call, so parameterized tests may only call
// this once SetUp has run.
d_Timestamp stamp(int y, int mo, int d, int h, int mi, float s) {
  return d_Timestamp(d_Date(uint16_t(y), uint16_t(mo), uint16_t(d)), d_Time(uint16_t(h), uint16_t(mi), s));
}

class d_TimestampTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { d_Time::set_default_Time_Zone(GetParam()); }
  void TearDown() override { d_Time::set_default_Time_Zone(saved); }
  d_Time::Time_Zone saved = d_Time::default_Time_Zone();
};

TEST_P(d_TimestampTest, IntervalArithmeticCrossesDays) {
  struct Case {
    d_Timestamp from;
    float seconds;
    Stamp expected;
  };
  const Case cases[] = {
      {stamp(1996, 1, 31, 23, 0, 0), 7200, {1996, 2, 1, 1, 0, 0}},
      {stamp(1996, 3, 1, 0, 0, 0), -1, {1996, 2, 29, 23, 59, 59}},
      {stamp(1996, 1, 1, 0, 0, 0), 86400, {1996, 1, 2, 0, 0, 0}},
      {stamp(1995, 12, 31, 12, 0, 0), 86400 * 40, {1996, 2, 9, 12, 0, 0}},
      {stamp(1996, 1, 1, 0, 0, 30), -86400 * 2, {1995, 12, 30, 0, 0, 30}},
  };
  for (const Case& c : cases) {
    d_Interval moved(0, 0, 0, c.seconds);
    EXPECT_EQ(partsOf(c.from + moved), c.expected) << c.seconds;
    EXPECT_EQ(partsOf(moved + c.from), c.expected) << c.seconds;
    // Subtracting the negated interval must land on the same moment as adding it.
    EXPECT_EQ(partsOf(c.from - (-moved)), c.expected) << c.seconds;
    EXPECT_EQ((c.from + moved).time().tz_hour(), GetParam());
  }
}

TEST_P(d_TimestampTest, OrderAndOverlaps) {
  d_Timestamp a1 = stamp(1996, 1, 1, 23, 0, 0), a2 = stamp(1996, 1, 2, 1, 0, 0);
  // Lies between a1 and a2 only when date and time are taken together, since the period runs over
  // midnight.
  d_Timestamp instant = stamp(1996, 1, 2, 0, 30, 0);
  EXPECT_LT(a1 != a2, 0);
  EXPECT_GT(stamp(1996, 1, 2, 0, 0, 0) != stamp(1996, 1, 1, 23, 59, 59), 0);
  EXPECT_EQ(instant != stamp(1996, 1, 2, 0, 30, 0), 0);
  EXPECT_EQ(overlaps(a1, a2, instant, instant), 1);
  EXPECT_EQ(overlaps(a2, a1, instant, instant), 1);
  d_Timestamp later = stamp(1996, 1, 2, 2, 0, 0);
  EXPECT_EQ(overlaps(a1, a2, later, later), 0);

  // Against dates only the dates count, against times only the times of day.
  d_Date day2(1996, 1, 2);
  EXPECT_EQ(overlaps(a1, a2, day2, day2), 1);
  EXPECT_EQ(overlaps(day2, day2, a1, a1), 0);
  d_Time noon(12, 0, 0);
  EXPECT_EQ(overlaps(a1, a2, noon, noon), 1);  // as times of day 23:00 and 01:00 span 01:00..23:00
  EXPECT_EQ(overlaps(a1, a2, d_Time(23, 30, 0), d_Time(23, 30, 0)), 0);
  EXPECT_EQ(overlaps(noon, d_Time(23, 30, 0), a1, a1), 1);
}

// No offset, one ahead and one behind, so a wrong sign or a doubled zone cannot cancel out.
INSTANTIATE_TEST_SUITE_P(Zones, d_TimestampTest, ::testing::Values(0, 2, -5));

// Runs in whatever default zone the process has, which partsOf takes off again.
TEST(d_Timestamp, PartsAndDefaults) {
  d_Timestamp ts = stamp(1996, 5, 17, 13, 4, 59);
  // Assigning a date replaces only the date; the time 13:04:59 stays.
  ts = d_Date(2000, 1, 1);
  EXPECT_EQ(partsOf(ts), (Stamp{2000, 1, 1, 13, 4, 59}));
  EXPECT_EQ(partsOf(d_Timestamp(d_Date(ts), d_Time(ts))), partsOf(ts));
  ts = KoDateTime(1996, 2, 29, 22, 30, 0);
  EXPECT_EQ(partsOf(ts), (Stamp{1996, 2, 29, 22, 30, 0}));
  EXPECT_EQ(ts.time().hundredths(), 0);
  d_Timestamp now;
  // A default timestamp is today at midnight, so its hour field holds just the zone.
  EXPECT_EQ(now.time().hour_field() - now.time().tz_hour(), 0);
  EXPECT_GE(now.date().year(), 2024);
}

}  // namespace
