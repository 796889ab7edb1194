/*
 * Checks the time-of-day value: arithmetic in seconds that wraps at midnight, the split of a
 * second count into its parts, ordering, the three-byte disk form and the comparison function for
 * both forms. The arithmetic is tried first on chosen edge cases and then on random shifts against
 * a plain integer model. Times are built from ints with hms, and sameTime shows both values when
 * they differ.
 */
#include "kotypes/kotime.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// Nothing is range-checked, so hms can also build invalid times such as 24:00:00 or an hour of -1.
KoTime hms(int h, int m, int s) { return KoTime(int8_t(h), int8_t(m), int8_t(s)); }

::testing::AssertionResult sameTime(const KoTime& got, const KoTime& want) {
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << int(got.Hour()) << ":" << int(got.Minutes()) << ":" << int(got.Seconds()) << " instead of "
         << int(want.Hour()) << ":" << int(want.Minutes()) << ":" << int(want.Seconds());
}

TEST(KoTimeArithmetic, AddingAndSubtractingStaysWithinTheDay) {
  struct Case {
    KoTime start;
    int32_t seconds;  // added when positive or zero, else its magnitude subtracted
    KoTime want;
  };
  // 36000 + 2147483647 does not fit in 32 bits, so the shift has to be reduced first: it leaves
  // 11647 seconds beyond whole days, and 36000 + 11647 = 47647 is 13:14:07.
  const Case cases[] = {
      {hms(23, 59, 30), 45, hms(0, 0, 15)},
      {hms(10, 0, 0), 100000, hms(13, 46, 40)},
      {hms(0, 0, 10), -20, hms(23, 59, 50)},
      // 200 hours and more: the hour byte would wrap past 127 in signed-byte arithmetic.
      {hms(10, 0, 0), 200 * 3600, hms(18, 0, 0)},
      {hms(10, 0, 0), 2147483647, hms(13, 14, 7)},
      {hms(10, 0, 0), -200 * 3600, hms(2, 0, 0)},
      {hms(0, 0, 0), -2147483647, hms(20, 45, 53)},
  };
  for (const Case& c : cases) {
    const KoTime got = c.seconds >= 0 ? c.start + c.seconds : c.start - -c.seconds;
    EXPECT_TRUE(sameTime(got, c.want)) << c.seconds;
  }
}

// Against the model: a valid time plus s is (seconds since midnight + s) modulo one day,
// and adding a negative s is subtracting its magnitude.
TEST(KoTimeArithmetic, RandomShiftsAgreeWithSecondsModuloOneDay) {
  std::mt19937 random(20261227);
  std::uniform_int_distribution<int32_t> secondOfDay(0, 86399);
  // The smallest int32_t is left out because its magnitude does not fit in the type.
  std::uniform_int_distribution<int32_t> shift(-2147483647, 2147483647);
  for (int i = 0; i < 20000; ++i) {
    const int32_t t = secondOfDay(random);
    // Odd rounds use the whole range, even ones stay below 200000 seconds either way, a little
    // over two days.
    const int32_t s = i % 2 ? shift(random) : shift(random) % 200000;
    const KoTime start(t);
    // The remainder of a negative number is negative in C++, hence the second step: 10 - 20 gives
    // -10, then 86390, which is 23:59:50.
    const int64_t sum = ((int64_t(t) + s) % 86400 + 86400) % 86400;
    const int64_t difference = ((int64_t(t) - s) % 86400 + 86400) % 86400;
    ASSERT_TRUE(sameTime(start + s, KoTime(int32_t(sum)))) << t << " + " << s;
    ASSERT_TRUE(sameTime(start - s, KoTime(int32_t(difference)))) << t << " - " << s;
    ASSERT_EQ((start + s).IsTime(), 1);
  }
}

TEST(KoTimeArithmetic, StepsAndDifferences) {
  KoTime t = hms(23, 59, 59);
  EXPECT_TRUE(sameTime(++t, hms(0, 0, 0)));
  EXPECT_TRUE(sameTime(--t, hms(23, 59, 59)));
  t += 61;
  EXPECT_TRUE(sameTime(t, hms(0, 1, 0)));
  t -= 3601;
  EXPECT_TRUE(sameTime(t, hms(23, 0, 59)));
  // The difference added to the subtrahend gives the minuend, modulo one day.
  EXPECT_TRUE(sameTime(hms(1, 0, 5) - hms(23, 30, 10), hms(1, 29, 55)));
  // The difference is itself a time and is turned into seconds by the cast: 5395. Then 84610 +
  // 5395 = 90005, less one day is 3605, or 01:00:05.
  EXPECT_TRUE(sameTime(hms(23, 30, 10) + int32_t(hms(1, 0, 5) - hms(23, 30, 10)), hms(1, 0, 5)));
  EXPECT_TRUE(sameTime(hms(12, 0, 0) - hms(12, 0, 0), hms(0, 0, 0)));
}

TEST(KoTimeParts, SecondsSplitWithoutReducingHours) {
  // Unlike the arithmetic, building from seconds does not wrap at a day: 90000 gives hour 25,
  // which IsTime then rejects.
  const KoTime t(90000);
  EXPECT_EQ(t.Hour(), 25);
  EXPECT_EQ(t.Minutes(), 0);
  EXPECT_EQ(t.Seconds(), 0);
  EXPECT_EQ(t.IsTime(), 0);
  EXPECT_TRUE(sameTime(KoTime(45296), hms(12, 34, 56)));
  EXPECT_EQ(int32_t(hms(12, 34, 56)), 45296);
  struct Case {
    KoTime t;
    int valid;
  };
  for (const Case& c : {Case{hms(0, 0, 0), 1}, Case{hms(23, 59, 59), 1}, Case{hms(24, 0, 0), 0},
                        Case{hms(0, 60, 0), 0}, Case{hms(0, 0, 60), 0}, Case{hms(-1, 0, 0), 0}})
    EXPECT_EQ(c.t.IsTime(), c.valid) << int(c.t.Hour()) << ":" << int(c.t.Minutes()) << ":"
                                     << int(c.t.Seconds());
}

// Operator != answers an order, -1, 0 or 1, and not a bool. It is still nonzero exactly when the
// times differ.
TEST(KoTimeOrder, HourThenMinutesThenSeconds) {
  EXPECT_EQ(hms(1, 2, 3) != hms(1, 2, 4), -1);
  EXPECT_EQ(hms(2, 0, 0) != hms(1, 59, 59), 1);
  EXPECT_EQ(hms(1, 2, 3) != hms(1, 2, 3), 0);
  EXPECT_TRUE(hms(1, 2, 3) < hms(1, 3, 0));
  EXPECT_TRUE(hms(13, 0, 0) > hms(12, 59, 59));
  EXPECT_FALSE(hms(1, 2, 3) == hms(1, 2, 4));
}

TEST(KoTimeDiskForm, ThreeBytesInEveryFormat) {
  const KoTime times[2] = {hms(13, 4, 59), hms(0, 5, 9)};
  for (KoDataFormat format : {KoDF_LITTLE, KoDF_BIG, KoDF_BIG_KEY}) {
    Bytes out(6);
    EXPECT_EQ(KoTime::Store(out.data(), times, format, 2), 6u);
    EXPECT_EQ(out, (Bytes{13, 4, 59, 0, 5, 9}));
    KoTime back[2] = {hms(1, 1, 1), hms(1, 1, 1)};
    // Two times need six bytes. With a bound of five the load fails as a whole.
    EXPECT_EQ(KoTime::Load(back, out.data(), format, 2, 5), KoLOAD_FAILED);
    EXPECT_EQ(KoTime::Load(back, out.data(), format, 2, 6), 6u);
    EXPECT_TRUE(back[0] == times[0] && back[1] == times[1]);
  }
}

TEST(TimeCompareFn, MemorySignedDiskUnsignedAndBounded) {
  const KoTime a[2] = {hms(1, 2, 3), hms(-1, 0, 0)};
  const KoTime b[2] = {hms(1, 2, 3), hms(5, 0, 0)};
  int status = 1;
  EXPECT_LT(TimeCompare(KoDF_MEMORY, 0, a, 0, b, 2, status), 0);
  EXPECT_EQ(status, 0);
  Bytes da(6), db(6);
  KoTime::Store(da.data(), a, KoDF_LITTLE, 2);
  KoTime::Store(db.data(), b, KoDF_LITTLE, 2);
  // Byte 0xFF is the largest hour on disk.
  EXPECT_GT(TimeCompare(KoDF_LITTLE, 0, da.data(), 0, db.data(), 2, status), 0);
  // Only two of the three bytes of b's second time lie within the bound, so that time is not
  // compared, although its hour already differs. The equal first times give 0.
  EXPECT_EQ(TimeCompare(KoDF_LITTLE, 6, da.data(), 5, db.data(), 2, status), 0);
  EXPECT_EQ(status, KoCMP_BUFFER_END);
}

TEST(KoTimeClock, DefaultIsAValidCurrentTime) {
  const KoTime now;
  EXPECT_EQ(now.IsTime(), 1);
}

}  // namespace
