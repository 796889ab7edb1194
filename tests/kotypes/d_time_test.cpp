/*
 * Checks d_Interval and d_Time through their stored fields, where the hour field already includes
 * the zone offset. A time takes up the process-wide default zone when it is built, so the d_Time
 * tests set that zone before they construct one, and their fixture puts the old zone back.
 * Construction and conversion from KoTime or KoDateTime are expected to add the offset, arithmetic
 * to keep it without adding it again, and comparison to take it off.
 */
#include "kotypes/d_time.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kotypes/kodatetime.h"

namespace {

struct Fields {
  int zone, hour, minute, second, hundredths;
};

Fields fieldsOf(const d_Time& t) {
  return {t.tz_hour(), t.hour_field(), t.minute_field(), t.second(), t.hundredths()};
}
bool operator==(const Fields& a, const Fields& b) {
  return a.zone == b.zone && a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
         a.hundredths == b.hundredths;
}
std::ostream& operator<<(std::ostream& out, const Fields& f) {
  return out << "zone " << f.zone << ' ' << f.hour << ':' << f.minute << ':' << f.second << '.'
             << f.hundredths;
}

// Every test leaves the process-wide zone as it found it.
class d_TimeTest : public ::testing::Test {
 protected:
  void TearDown() override { d_Time::set_default_Time_Zone(saved); }
  // Read while the fixture object is built, before the test body can change the zone; GoogleTest
  // builds a new object for each test.
  d_Time::Time_Zone saved = d_Time::default_Time_Zone();
};

TEST(d_Interval, PartsAddTheirMagnitudes) {
  // One negative part makes the whole interval negative, and the other parts add to its size
  // instead of offsetting it: 1 day, -2 hours and 30 seconds give -93630, not 79230.
  EXPECT_EQ(d_Interval(1, -2, 0, 30).total_seconds(), -(86400.0f + 7200.0f + 30.0f));
  EXPECT_EQ(d_Interval(0, 0, 0, -5.5f).total_seconds(), -5.5f);
  EXPECT_EQ(d_Interval(-1, 2, 3, 4).total_seconds(), -(86400.0f + 7200.0f + 180.0f + 4.0f));
  d_Interval zero(0, 0, 0, -0.0f);
  EXPECT_EQ(zero.total_seconds(), 0.0f);
  // -0.0f compares equal to 0.0f, so only the sign bit shows that the negative zero became a plain
  // one.
  EXPECT_FALSE(std::signbit(zero.total_seconds()));
  EXPECT_EQ(d_Interval().total_seconds(), 0.0f);
}

TEST(d_Interval, Arithmetic) {
  d_Interval hour(0, 1, 0, 0), minute(0, 0, 1, 0);
  EXPECT_EQ((hour + minute).total_seconds(), 3660.0f);
  EXPECT_EQ((minute - hour).total_seconds(), -3540.0f);
  EXPECT_EQ((-hour).total_seconds(), -3600.0f);
  EXPECT_EQ((hour * 3).total_seconds(), 10800.0f);
  EXPECT_EQ((2 * minute).total_seconds(), 120.0f);
  EXPECT_EQ((hour / 4).total_seconds(), 900.0f);
  // Dividing by 0 leaves the interval as it was.
  EXPECT_EQ((hour / 0).total_seconds(), 3600.0f);
  // Whole days truncate towards zero: 47 hours give 1 and -47 hours give -1.
  EXPECT_EQ(d_Interval(1, 23, 0, 0).whole_days(), 1);
  EXPECT_EQ(d_Interval(-1, 23, 0, 0).whole_days(), -1);
  EXPECT_EQ((d_Interval(0, 0, 0, 3e38f) * 10).whole_days(), INT32_MAX);  // infinity saturates
}

TEST_F(d_TimeTest, ConstructionInTheDefaultZone) {
  d_Time::set_default_Time_Zone(0);
  EXPECT_EQ(fieldsOf(d_Time(10, 30, 15.25f)), (Fields{0, 10, 30, 15, 25}));
  EXPECT_EQ(fieldsOf(d_Time(3661)), (Fields{0, 1, 1, 1, 0}));
  // Seconds are not folded into one day: 90000 is 25 hours and stays hour 25.
  EXPECT_EQ(fieldsOf(d_Time(90000)), (Fields{0, 25, 0, 0, 0}));
  d_Time::set_default_Time_Zone(2);
  EXPECT_EQ(fieldsOf(d_Time()), (Fields{2, 2, 0, 0, 0}));
  EXPECT_EQ(fieldsOf(d_Time(10, 0, 0)), (Fields{2, 12, 0, 0, 0}));
  EXPECT_EQ(fieldsOf(d_Time(3600)), (Fields{2, 3, 0, 0, 0}));
  EXPECT_EQ(d_Time(10, 0, 0).tz_minute(), 0);
}

TEST_F(d_TimeTest, FromCalendarTimesTheZoneGoesIntoTheHour) {
  d_Time::set_default_Time_Zone(2);
  KoTime koTime(10, 30, 15);
  EXPECT_EQ(fieldsOf(d_Time(koTime)), (Fields{2, 12, 30, 15, 0}));
  // Starts with half a second, so the 0 hundredths expected below show that assignment replaces
  // the fraction too.
  d_Time assigned(1, 2, 3.5f);
  assigned = koTime;
  EXPECT_EQ(fieldsOf(assigned), (Fields{2, 12, 30, 15, 0}));
  EXPECT_EQ(assigned != d_Time(10, 30, 15), 0);  // the same local time as from its parts
  KoDateTime stamp(1996, 5, 17, 23, 59, 58);
  // 23 plus zone 2 is stored as 25; the conversion does not wrap the hour at midnight.
  EXPECT_EQ(fieldsOf(d_Time(stamp)), (Fields{2, 25, 59, 58, 0}));
  assigned = stamp;
  EXPECT_EQ(fieldsOf(assigned), (Fields{2, 25, 59, 58, 0}));
}

TEST_F(d_TimeTest, IntervalArithmetic) {
  d_Time::set_default_Time_Zone(0);
  d_Time t(10, 30, 15.25f);
  d_Interval hour(0, 1, 0, 0);
  d_Time added = t;
  // += keeps the 25 hundredths, while the binary + and - below answer whole seconds.
  added += hour;
  EXPECT_EQ(fieldsOf(added), (Fields{0, 11, 30, 15, 25}));
  EXPECT_EQ(fieldsOf(t + hour), (Fields{0, 11, 30, 15, 0}));
  EXPECT_EQ(fieldsOf(hour + t), (Fields{0, 11, 30, 15, 0}));
  EXPECT_EQ(fieldsOf(t - hour), (Fields{0, 9, 30, 15, 0}));

  d_Time early(0, 0, 10);
  // Going below midnight stops at 0:00:00: 10 seconds less 20 does not become 23:59:50.
  early -= d_Interval(0, 0, 0, 20);
  EXPECT_EQ(fieldsOf(early), (Fields{0, 0, 0, 0, 0}));

  d_Time late(23, 30, 0);
  late += hour;
  EXPECT_EQ(fieldsOf(late), (Fields{0, 0, 30, 0, 0}));  // wraps at 24 hours

  EXPECT_EQ((d_Time(10, 30, 0) - d_Time(10, 0, 0)).total_seconds(), 1800.0f);
  EXPECT_EQ((d_Time(10, 0, 0) - d_Time(10, 30, 0)).total_seconds(), -1800.0f);
}

TEST_F(d_TimeTest, ArithmeticKeepsTheZoneOnce) {
  d_Time::set_default_Time_Zone(2);
  d_Time t(10, 0, 0);  // hour field 12
  d_Interval hour(0, 1, 0, 0);
  d_Time added = t;
  added += hour;
  // If the result took on the zone a second time, the hour field would be 15 instead of 13.
  EXPECT_EQ(fieldsOf(added), (Fields{2, 13, 0, 0, 0}));
  EXPECT_EQ(fieldsOf(t + hour), (Fields{2, 13, 0, 0, 0}));
  EXPECT_EQ(fieldsOf(t - hour), (Fields{2, 11, 0, 0, 0}));
}

TEST_F(d_TimeTest, OrderTakesTheZoneOffAndIgnoresFractions) {
  d_Time::set_default_Time_Zone(0);
  d_Time utc(10, 0, 0);
  d_Time::set_default_Time_Zone(2);
  d_Time zoned(10, 0, 0);
  // The stored hours are 12 and 10, but 12 less zone 2 is the same time as 10 in zone 0.
  EXPECT_EQ(zoned != utc, 0);
  EXPECT_EQ(d_Time(10, 0, 5.5f) != d_Time(10, 0, 5.2f), 0);
  EXPECT_GT(d_Time(10, 0, 6.5f) != d_Time(10, 0, 5.2f), 0);
  EXPECT_LT(d_Time(9, 59, 59) != d_Time(10, 0, 0), 0);
  EXPECT_GT(d_Time(10, 1, 0) != d_Time(10, 0, 59), 0);

  d_Time a(10, 0, 0), b(12, 0, 0), inside(11, 0, 0), outside(13, 0, 0);
  EXPECT_EQ(overlaps(a, b, inside, inside), 1);
  EXPECT_EQ(overlaps(b, a, outside, outside), 0);
  // The period from 13:00 to 9:00 is given backwards and still covers 10:00 to 12:00.
  EXPECT_EQ(overlaps(a, b, outside, d_Time(9, 0, 0)), 1);
}

}  // namespace
