/*
 * Holds KoDate against a calendar model written separately here, first for the conversion between
 * dates and day numbers, then for what builds on it: weekdays, validity and arithmetic. A part of
 * -1 means "any"; the three-way order, which is operator != returning an int, skips such parts,
 * while operator == takes them literally. The later tests cover the four-byte disk form and
 * DateCompare, whose treatment of "any" parts on disk depends on the mode set by SetKoMagic. That
 * mode outlasts a call, so the fixture resets it after its tests.
 */
#include "kotypes/kodate.h"

#include <gtest/gtest.h>

#include <vector>

#include "daynumber.h"
#include "kopf/clock.h"
#include "kotypes/komagic.h"
#include "kotypes/kostring.h"

using Bytes = std::vector<uint8_t>;

namespace {

// An independent model of the proleptic Gregorian calendar: days since 1970-01-01 by the
// era-based method, shifted to Julian Day Numbers (1970-01-01 is day 2440588).
int64_t modelDayNumber(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  // Division truncates toward 0, so negative years are lowered by 399 first to get the floor:
  // -4713 gives -5112 / 400 = -12, which leaves yoe = 87 and not a negative year.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Months become 0 for March to 11 for February, and (153 * month + 2) / 5 gives the days before
  // them: 0 for March, 306 for January, 337 for February.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2000-01-01, era is 4, yoe 399, doy 306 and doe 146037. That makes 584388 + 146037 - 719468
  // + 2440588 = 2451545, the value also used as a fixed point below.
  return era * 146097 + doe - 719468 + 2440588;
}
bool modelLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int modelDaysInMonth(int y, int m) {
  // The month has to be 1 to 12, since it indexes the table directly.
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && modelLeap(y) ? 29 : days[m - 1];
}

TEST(KoDateCalendar, EveryDateOf1600To2400RoundTripsThroughItsDayNumber) {
  // The model supplies just the starting number; from there the count rises by one per valid day.
  // This also proves that day numbers have no gaps or repeats at month and year ends.
  int64_t expected = modelDayNumber(1600, 1, 1);
  for (int y = 1600; y <= 2400; ++y) {
    for (int m = 1; m <= 12; ++m) {
      for (int d = 1; d <= 31; ++d) {
        const KoDate date{int16_t(y), int8_t(m), int8_t(d)};
        const bool valid = d <= modelDaysInMonth(y, m);
        ASSERT_EQ(date.IsDate(), valid ? 1 : 0) << y << "-" << m << "-" << d;
        // Days such as 31 April are tested for validity but must not advance expected, or all
        // later dates would be off by one.
        if (!valid) continue;
        const int32_t n = int32_t(date);
        ASSERT_EQ(n, expected) << y << "-" << m << "-" << d;
        ASSERT_TRUE(KoDate(n) == date) << y << "-" << m << "-" << d;
        // Monday first: a day number modulo 7 is 0 on Mondays.
        ASSERT_EQ(int(date.DayOfTheDate()), n % 7) << y << "-" << m << "-" << d;
        ASSERT_EQ(date.IsLastDayOfTheMonth(), d == modelDaysInMonth(y, m) ? 1 : 0);
        ++expected;
      }
    }
  }
}

TEST(KoDateCalendar, FixedPointsOfTheDayNumbers) {
  EXPECT_EQ(int32_t(KoDate(2000, 1, 1)), 2451545);
  EXPECT_EQ(int32_t(KoDate(1, 1, 1)), 1721426);
  EXPECT_EQ(int32_t(KoDate(-4713, 11, 24)), 0);
  EXPECT_TRUE(KoDate(2451545) == KoDate(2000, 1, 1));
  EXPECT_TRUE(KoDate(0) == KoDate(-4713, 11, 24));
  // Month 13 is January of the next year.
  EXPECT_EQ(int32_t(KoDate(1995, 13, 1)), int32_t(KoDate(1996, 1, 1)));
  // Here the round trip starts from the number instead of the date; the last number is 31 December
  // 9999.
  for (int32_t n : {0, 1, 1721426, 2451545, 5373484}) EXPECT_EQ(int32_t(KoDate(n)), n) << n;
}

TEST(KoDateValidity, PartsAndLeapYears) {
  struct Case {
    int16_t y;
    int8_t m, d;
    int valid;
  };
  // 1900 is divisible by 100 but not by 400 and so has no 29 February, while 2000 has one. A month
  // of -1, which means "any" in comparisons, does not make a valid date.
  const Case cases[] = {{2000, 2, 29, 1}, {1900, 2, 29, 0},  {1996, 2, 29, 1}, {1996, 4, 31, 0},
                        {1996, 4, 30, 1}, {1996, 0, 1, 0},   {1996, 13, 1, 0}, {1996, 1, 0, 0},
                        {1996, 1, 32, 0}, {1996, -1, 15, 0}, {1996, 12, 31, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(KoDate(c.y, c.m, c.d).IsDate(), c.valid) << c.y << "-" << int(c.m) << "-" << int(c.d);
  EXPECT_EQ(KoDate(1995, 12, 31).IsLastDayOfTheMonth(), 1);
  EXPECT_EQ(KoDate(1996, 2, 28).IsLastDayOfTheMonth(), 0);
  EXPECT_EQ(KoDate(1996, 1, 1).DayOfTheDate(), KoDaysOfTheWeek::Monday);
  EXPECT_EQ(KoDate(2000, 1, 1).DayOfTheDate(), KoDaysOfTheWeek::Saturday);
  EXPECT_EQ(KoDate(1996, 5, 19).DayOfTheDate(), KoDaysOfTheWeek::Sunday);
}

TEST(KoDateValidity, PrintDayOfTheDateNamesEveryWeekday) {
  // 1 to 7 January 1996 run from Monday to Sunday.
  const char* const names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (int8_t day = 1; day <= 7; ++day)
    EXPECT_STREQ(KoDate(1996, 1, day).PrintDayOfTheDate().StrGet(), names[day - 1]) << int(day);
}

TEST(KoDateCalendar, WeekdaysHoldUpToYear9999) {
  // From year 4600 on the weekday sum falls below 0 and its truncated remainder is negative; it
  // still names the weekday, a week further on. 1 March 4600 is a Saturday.
  EXPECT_EQ(KoDate(4600, 3, 1).DayOfTheDate(), KoDaysOfTheWeek::Saturday);
  EXPECT_STREQ(KoDate(9999, 12, 31).PrintDayOfTheDate().StrGet(), "Friday");
  // A day number modulo 7 is 0 on Mondays; every eleventh day of years 1 to 9999.
  for (int32_t n = int32_t(KoDate(1, 1, 1)); n <= int32_t(KoDate(9999, 12, 31)); n += 11) {
    const KoDate date(n);
    ASSERT_EQ(int(date.DayOfTheDate()), n % 7)
        << date.Year() << "-" << int(date.Month()) << "-" << int(date.Day());
  }
}

// The calendar steps are protected members; a derived class reaches them.
struct CalendarSteps : KoDate {
  using KoDate::divide;
  using KoDate::modulo;
};

TEST(KoDateCalendar, DivideAndModuloWorkOnMagnitudes) {
  struct Case {
    int32_t a, b, quotient, remainder;
  };
  // Signs that differ negate both; equal signs give positive results (-7 mod -2 is 1, not -1).
  const Case cases[] = {{7, 2, 3, 1}, {-7, 2, -3, -1}, {7, -2, -3, -1}, {-7, -2, 3, 1}, {0, 5, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(CalendarSteps::divide(c.a, c.b), c.quotient) << c.a << "/" << c.b;
    EXPECT_EQ(CalendarSteps::modulo(c.a, c.b), c.remainder) << c.a << "%" << c.b;
  }
}

TEST(KoDateArithmetic, MovesThroughDayNumbers) {
  EXPECT_EQ(KoDate(1996, 3, 1) - KoDate(1996, 2, 1), 29);
  EXPECT_EQ(KoDate(1900, 3, 1) - KoDate(1900, 2, 1), 28);
  EXPECT_TRUE(KoDate(1999, 12, 31) + 1 == KoDate(2000, 1, 1));
  EXPECT_TRUE(KoDate(2000, 3, 1) - 1 == KoDate(2000, 2, 29));
  KoDate d(1996, 2, 28);
  EXPECT_TRUE(++d == KoDate(1996, 2, 29));
  EXPECT_TRUE(++d == KoDate(1996, 3, 1));
  EXPECT_TRUE(--d == KoDate(1996, 2, 29));
  // d is 29 February 1996 here: one day leads to 1 March 1996 and 365 more to 1 March 1997. The
  // 1461 days taken off next are four years with one leap day.
  d += 366;
  EXPECT_TRUE(d == KoDate(1997, 3, 1));
  d -= 365 * 4 + 1;
  EXPECT_TRUE(d == KoDate(1993, 3, 1));
  // 30 February counts on into March.
  EXPECT_TRUE(KoDate(1996, 2, 30) + 0 == KoDate(1996, 3, 1));
}

TEST(KoDateOrder, AnyPartsAreSkippedByTheThreeWayOrder) {
  // The month is skipped because one side has -1, and the rest is equal, so the order gives 0. The
  // next line shows that 0 does not imply ==.
  EXPECT_EQ(KoDate(1995, -1, 15) != KoDate(1995, 7, 15), 0);
  EXPECT_EQ(KoDate(1995, -1, 15) == KoDate(1995, 7, 15), 0);
  EXPECT_EQ(KoDate(-1, 7, 15) != KoDate(1995, 7, 15), 0);
  EXPECT_LT(KoDate(-1, 7, 14) != KoDate(1995, 7, 15), 0);
  EXPECT_GT(KoDate(1996, 1, 1) != KoDate(1995, 12, 31), 0);
  EXPECT_TRUE(KoDate(1995, 12, 31) < KoDate(1996, 1, 1));
  // After the equal years both other parts are skipped, so neither date comes first. A date with
  // "any" parts can tie with many different dates.
  EXPECT_FALSE(KoDate(1995, -1, -1) < KoDate(1995, 3, 3));
  EXPECT_FALSE(KoDate(1995, -1, -1) > KoDate(1995, 3, 3));
}

TEST(KoDateDiskForm, YearInTheFormatsOrderThenMonthAndDay) {
  const KoDate dates[2] = {KoDate(1996, 5, 17), KoDate(-2, -1, 31)};
  Bytes little(8), big(8);
  EXPECT_EQ(KoDate::Store(little.data(), dates, KoDF_LITTLE, 2), 8u);
  EXPECT_EQ(KoDate::Store(big.data(), dates, KoDF_BIG, 2), 8u);
  // 1996 is 0x07CC and -2 is 0xFFFE; the year's two bytes are all that differs between the orders.
  // The "any" month is stored as 0xFF.
  EXPECT_EQ(little, (Bytes{0xCC, 0x07, 0x05, 0x11, 0xFE, 0xFF, 0xFF, 0x1F}));
  EXPECT_EQ(big, (Bytes{0x07, 0xCC, 0x05, 0x11, 0xFF, 0xFE, 0xFF, 0x1F}));
  KoDate back[2] = {KoDate(1, 1, 1), KoDate(1, 1, 1)};
  // Two dates need 8 bytes. With 7 the load fails as a whole: even the first date, which would
  // fit, keeps its old value.
  EXPECT_EQ(KoDate::Load(back, big.data(), KoDF_BIG_KEY, 2, 7), KoLOAD_FAILED);
  EXPECT_TRUE(back[0] == KoDate(1, 1, 1));
  EXPECT_EQ(KoDate::Load(back, big.data(), KoDF_BIG_KEY, 2, 8), 8u);
  EXPECT_TRUE(back[0] == dates[0] && back[1] == dates[1]);
}

class DateCompareTest : public ::testing::Test {
 protected:
  // Without this, a test that ends in pattern mode would change disk compares in tests run after
  // it.
  void TearDown() override { SetKoMagic(0); }
  static Bytes disk(const KoDate& d) {
    Bytes out(4);
    KoDate::Store(out.data(), &d, KoDF_LITTLE, 1);
    return out;
  }
  static int diskCompare(const KoDate& a, const KoDate& b) {
    int status = 9;
    const Bytes x = disk(a), y = disk(b);
    int r = DateCompare(KoDF_LITTLE, 0, x.data(), 0, y.data(), 1, status);
    EXPECT_EQ(status, 0);
    // Reduces the result to -1, 0 or 1, so the expected values do not depend on the size
    // DateCompare returns.
    return (r > 0) - (r < 0);
  }
};

TEST_F(DateCompareTest, DiskFormMatchesAnyPartsOnlyInPatternMode) {
  const KoDate date(1996, 5, 17);
  struct Case {
    KoDate pattern;
    int plain, pattern_mode;
  };
  // In plain mode -1 is an ordinary small value, so 1996 against an "any" year gives 1. In pattern
  // mode that year is skipped and the next parts decide: {-1, 6, -1} gives -1 because month 5 is
  // below 6, and {-1, 5, -1} gives 0.
  const Case cases[] = {
      {KoDate(-1, 5, -1), 1, 0},     {KoDate(-1, 6, -1), 1, -1},    {KoDate(1996, -1, 17), 1, 0},
      {KoDate(1996, -1, 18), 1, -1}, {KoDate(1996, 5, -1), 1, 0},   {KoDate(1996, 4, -1), 1, 1},
      {KoDate(-1, -1, -1), 1, 0},    {KoDate(1997, 5, -1), -1, -1}, {KoDate(1996, 5, 17), 0, 0},
  };
  for (const Case& c : cases) {
    SetKoMagic(0);
    EXPECT_EQ(diskCompare(date, c.pattern), c.plain)
        << int(c.pattern.Year()) << "/" << int(c.pattern.Month());
    SetKoMagic(1);
    EXPECT_EQ(diskCompare(date, c.pattern), c.pattern_mode)
        << int(c.pattern.Year()) << "/" << int(c.pattern.Month());
  }
  // Years compare signed, months and days as signed bytes.
  SetKoMagic(0);
  EXPECT_EQ(diskCompare(KoDate(-5, 1, 1), KoDate(5, 1, 1)), -1);
  EXPECT_EQ(diskCompare(KoDate(5, 1, 1), KoDate(5, 1, 31)), -1);
}

TEST_F(DateCompareTest, MemoryFormUsesTheClassOrderAndWalksArrays) {
  // The first two pairs tie, the second because the memory form skips the "any" month without
  // pattern mode being switched on here. So 2000 against 1999 decides, and a bound of 8 bytes, two
  // dates, hides it.
  const KoDate a[3] = {KoDate(1996, 5, 17), KoDate(1996, -1, 1), KoDate(2000, 1, 1)};
  const KoDate b[3] = {KoDate(1996, 5, 17), KoDate(1996, 7, 1), KoDate(1999, 1, 1)};
  int status = 0;
  EXPECT_GT(DateCompare(KoDF_MEMORY, 0, a, 0, b, 3, status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(DateCompare(KoDF_MEMORY, 8, a, 12, b, 3, status), 0);
  EXPECT_EQ(status, KoCMP_BUFFER_END);
}

TEST(KoDateClock, DefaultIsTodaysLocalDate) {
  // The clock is read on both sides of the constructor, so the test also holds when midnight falls
  // between the calls.
  const kopf::LocalTime before = kopf::localTimeNow();
  const KoDate today;
  const kopf::LocalTime after = kopf::localTimeNow();
  const KoDate first(int16_t(before.year), int8_t(before.month), int8_t(before.day));
  const KoDate second(int16_t(after.year), int8_t(after.month), int8_t(after.day));
  EXPECT_TRUE(today == first || today == second);
  EXPECT_EQ(today.IsDate(), 1);
}

}  // namespace
