/*
 * Checks d_Date by copying its parts into a plain Ymd and comparing them with literal dates or
 * with the std::chrono calendar. Dates come in as year, month and day, as a day within a year, as
 * a day number, or from KoDate and KoDateTime. What is computed from them follows: weekdays, month
 * lengths, interval steps, order and overlaps. Input that makes no valid date is expected to come
 * out as one common fallback, except parts taken from a KoDate, which pass through as they are.
 */
#include "kotypes/d_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "kotypes/kodatetime.h"

namespace {

struct Ymd {
  int year, month, day;
};

Ymd partsOf(const d_Date& d) { return {d.year(), d.month(), d.day()}; }
bool operator==(const Ymd& a, const Ymd& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}
std::ostream& operator<<(std::ostream& out, const Ymd& d) {
  return out << d.year << '-' << d.month << '-' << d.day;
}

// What a refused date turns into. It is also a real date, day number 1721060, so these parts alone
// do not prove a refusal.
constexpr Ymd kFallback{0, 1, 1};

TEST(d_Date, PartsAreCheckedByTheFourYearRule) {
  struct Case {
    int year, month, day;
    Ymd expected;
  };
  // Divisibility by 4 alone decides on 29 February, so 1900 passes like 1996 and 1997 does not.
  // One part out of range replaces the whole date, not just that part.
  const Case cases[] = {
      {1996, 2, 30, kFallback}, {1996, 2, 29, {1996, 2, 29}},   {1900, 2, 29, {1900, 2, 29}},
      {1997, 2, 29, kFallback}, {1996, 4, 31, kFallback},       {1996, 13, 1, kFallback},
      {1996, 0, 1, kFallback},  {1996, 12, 31, {1996, 12, 31}}, {1996, 1, 32, kFallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(partsOf(d_Date(uint16_t(c.year), uint16_t(c.month), uint16_t(c.day))), c.expected)
        << c.year << '-' << c.month << '-' << c.day;
  }
  // The four-year rule lets 1900-02-29 in; through day numbers it is 1 March.
  d_Date leap(1900, 2, 29);
  // Adding an empty interval moves no days but sends the date through its day number and back.
  EXPECT_EQ(partsOf(leap + d_Interval()), (Ymd{1900, 3, 1}));
}

TEST(d_Date, DayOfYearAndWeekday) {
  // The two-argument form counts days from 0, while day_of_year() counts from 1: 365 gives 31
  // December 1996, whose day_of_year() is 366.
  EXPECT_EQ(partsOf(d_Date(1996, 0)), (Ymd{1996, 1, 1}));
  EXPECT_EQ(partsOf(d_Date(1996, 1)), (Ymd{1996, 1, 2}));
  EXPECT_EQ(partsOf(d_Date(1996, 365)), (Ymd{1996, 12, 31}));
  EXPECT_EQ(d_Date(1996, 12, 31).day_of_year(), 366);
  EXPECT_EQ(d_Date(1997, 3, 1).day_of_year(), 60);

  d_Date newYear(1996, 1, 1);
  EXPECT_EQ(newYear.day_of_week(), d_Date::Monday);
  // Each step works on a temporary copy, so newYear stays the starting point. A Monday asked for
  // the next Monday stays where it is; the previous Tuesday is 6 days back.
  EXPECT_EQ(partsOf(d_Date(newYear).next(d_Date::Monday)), (Ymd{1996, 1, 1}));
  EXPECT_EQ(partsOf(d_Date(newYear).next(d_Date::Sunday)), (Ymd{1996, 1, 7}));
  EXPECT_EQ(partsOf(d_Date(newYear).previous(d_Date::Sunday)), (Ymd{1995, 12, 31}));
  EXPECT_EQ(partsOf(d_Date(newYear).previous(d_Date::Tuesday)), (Ymd{1995, 12, 26}));
}

TEST(d_Date, DaysInMonth) {
  EXPECT_EQ(d_Date::days_in_month(1996, 2), 29);
  EXPECT_EQ(d_Date::days_in_month(1900, 2), 29);
  EXPECT_EQ(d_Date::days_in_month(1997, 2), 28);
  EXPECT_EQ(d_Date::days_in_month(1997, 9), 30);
  EXPECT_EQ(d_Date::days_in_month(1997, 12), 31);
  // A month outside 1 to 12 has 0 days.
  EXPECT_EQ(d_Date::days_in_month(1997, 0), 0);
  EXPECT_EQ(d_Date::days_in_month(1997, 13), 0);
  EXPECT_EQ(d_Date(1997, 4, 3).days_in_month(), 30);
}

TEST(d_Date, DayNumbersAndWeekdaysMatchTheCivilCalendar) {
  using namespace std::chrono;
  // Day number of 1970-01-01, where sys_days counts from 0; subtracting it turns a d_Date day
  // number into a chrono one.
  constexpr int32_t kUnixEpochDayNumber = 2440588;
  // The fixed seed makes every run draw the same day numbers.
  std::mt19937 random(22);
  for (int round = 0; round < 2000; ++round) {
    int32_t number = 1721060 + int32_t(random() % 3000000);  // years 0 to about 8200
    d_Date date(uint16_t{0}, uint16_t{0});
    date.setAbsDate(number);
    year_month_day civil{sys_days{days{number - kUnixEpochDayNumber}}};
    ASSERT_EQ(partsOf(date),
              (Ymd{int(civil.year()), int(unsigned(civil.month())), int(unsigned(civil.day()))}))
        << number;
    EXPECT_EQ(date.getAbsDate(), number);
    EXPECT_EQ(int(date.day_of_week()), int(weekday{sys_days{civil}}.c_encoding())) << number;
  }
  EXPECT_EQ(d_Date(2000, 1, 1).getAbsDate(), 2451545);
}

TEST(d_Date, DayNumbersOutsideTheUnsignedYearsGiveTheFallback) {
  d_Date date(1996, 5, 17);
  // The date starts out valid, so the fallback shows that a refused number replaces the old parts
  // instead of leaving them.
  date.setAbsDate(-5);
  EXPECT_EQ(partsOf(date), kFallback);
  date.setAbsDate(1721059);  // 31 December of year -1
  EXPECT_EQ(partsOf(date), kFallback);
  date.setAbsDate(1721060);
  EXPECT_EQ(partsOf(date), (Ymd{0, 1, 1}));
}

TEST(d_Date, IntervalArithmeticUsesWholeDays) {
  d_Date date(1996, 2, 28);
  EXPECT_EQ(partsOf(date + d_Interval(1, 0, 0, 0)), (Ymd{1996, 2, 29}));
  EXPECT_EQ(partsOf(d_Interval(2, 0, 0, 0) + date), (Ymd{1996, 3, 1}));
  EXPECT_EQ(partsOf(date + d_Interval(0, 23, 59, 59)), (Ymd{1996, 2, 28}));
  EXPECT_EQ(partsOf(date - d_Interval(1, 0, 0, 0)), (Ymd{1996, 2, 27}));
  EXPECT_EQ(partsOf(date + d_Interval(-1, 12, 0, 0)), (Ymd{1996, 2, 27}));  // -1.5 days truncate to -1
  EXPECT_EQ(partsOf(d_Interval(1, 0, 0, 0) - date), kFallback);

  d_Date moving = date;
  EXPECT_EQ(partsOf(moving++), (Ymd{1996, 2, 28}));
  EXPECT_EQ(partsOf(moving), (Ymd{1996, 2, 29}));
  EXPECT_EQ(partsOf(moving--), (Ymd{1996, 2, 29}));
  EXPECT_EQ(partsOf(moving), (Ymd{1996, 2, 28}));
  // These 366 days cross 29 February 1996, so they end on the same day of the next year; going
  // back 365 stops one day short of the start.
  moving += d_Interval(366, 0, 0, 0);
  EXPECT_EQ(partsOf(moving), (Ymd{1997, 2, 28}));
  moving -= d_Interval(365, 0, 0, 0);
  EXPECT_EQ(partsOf(moving), (Ymd{1996, 2, 29}));
}

TEST(d_Date, OrderAndOverlaps) {
  // This operator!= answers a signed order rather than a bool: negative, 0 for equal dates, or
  // positive.
  EXPECT_LT(d_Date(1995, 12, 31) != d_Date(1996, 1, 1), 0);
  EXPECT_GT(d_Date(1996, 2, 1) != d_Date(1996, 1, 31), 0);
  EXPECT_GT(d_Date(1996, 1, 2) != d_Date(1996, 1, 1), 0);
  EXPECT_EQ(d_Date(1996, 1, 2) != d_Date(1996, 1, 2), 0);

  d_Date d1(1996, 1, 1), d2(1996, 1, 10), inside(1996, 1, 5), before(1995, 6, 1), after(1997, 1, 1);
  struct Case {
    d_Date b1, b2;
    int expected;
  };
  // Both ends belong to a period, as d2 to after still touches it, and the ends of either period
  // may come in reverse order.
  const Case cases[] = {
      {inside, inside, 1}, {before, inside, 1}, {before, after, 1}, {after, before, 1},
      {before, before, 0}, {after, after, 0},   {d2, after, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlaps(d1, d2, c.b1, c.b2), c.expected);
    EXPECT_EQ(overlaps(d2, d1, c.b1, c.b2), c.expected);
  }
}

TEST(d_Date, FromCalendarDatesPartsAreCopiedUnchecked) {
  EXPECT_EQ(partsOf(d_Date(KoDate(1996, 5, 17))), (Ymd{1996, 5, 17}));
  EXPECT_EQ(partsOf(d_Date(KoDate(1996, 2, 30))), (Ymd{1996, 2, 30}));
  // The year is held as an unsigned 16-bit value, so -1 becomes 0xFFFF.
  EXPECT_EQ(partsOf(d_Date(KoDate(-1, 5, 17))), (Ymd{0xFFFF, 5, 17}));
  d_Date date(2000, 1, 1);
  date = KoDateTime(1999, 12, 31, 23, 0, 0);
  EXPECT_EQ(partsOf(date), (Ymd{1999, 12, 31}));
  date = KoDate(1998, 7, 4);
  EXPECT_EQ(partsOf(date), (Ymd{1998, 7, 4}));
  EXPECT_EQ(partsOf(d_Date(KoDateTime(1997, 3, 2, 1, 2, 3))), (Ymd{1997, 3, 2}));
}

TEST(d_Date, TodayIsAValidDate) {
  d_Date today;
  EXPECT_GE(today.year(), 2024);
  EXPECT_GE(today.day(), 1);
  EXPECT_LE(today.day(), today.days_in_month());
}

}  // namespace
