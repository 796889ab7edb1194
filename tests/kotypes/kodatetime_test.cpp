/*
 * Tests KoDateTime as a KoDate joined to a KoTime: its seven-byte disk form, validity and order,
 * the filling in of a missing part from the clock, and its compare and translate functions. Store
 * and Load carry whole arrays between memory and disk form, and the compare tests use Store to
 * prepare their disk input. A value takes 8 bytes in memory but 7 on disk, so the lengths passed
 * to the functions depend on the format.
 */
#include "kotypes/kodatetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "kopf/clock.h"

using Bytes = std::vector<uint8_t>;

namespace {

TEST(KoDateTimeDiskForm, SevenBytesYearInTheFormatsOrder) {
  const KoDateTime values[2] = {KoDateTime(1996, 5, 17, 13, 4, 59), KoDateTime(2000, 1, 1, 0, 0, 0)};
  Bytes big(14), little(14), key(14);
  EXPECT_EQ(KoDateTime::Store(big.data(), values, KoDF_BIG, 2), 14u);
  EXPECT_EQ(KoDateTime::Store(little.data(), values, KoDF_LITTLE, 2), 14u);
  EXPECT_EQ(KoDateTime::Store(key.data(), values, KoDF_LITTLE_KEY, 2), 14u);
  // 1996 is 0x07CC and 2000 is 0x07D0. The five single bytes after the year, here month 5, day 17,
  // 13:04:59, are the same in both orders.
  EXPECT_EQ(big, (Bytes{0x07, 0xCC, 0x05, 0x11, 0x0D, 0x04, 0x3B, 0x07, 0xD0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(little, (Bytes{0xCC, 0x07, 0x05, 0x11, 0x0D, 0x04, 0x3B, 0xD0, 0x07, 1, 1, 0, 0, 0}));
  EXPECT_EQ(key, little);

  KoDateTime back[2] = {KoDateTime(1, 1, 1, 1, 1, 1), KoDateTime(1, 1, 1, 1, 1, 1)};
  // 13 bytes are one short of two values. The load fails before it stores anything, so back[0]
  // keeps its old value.
  EXPECT_EQ(KoDateTime::Load(back, big.data(), KoDF_BIG, 2, 13), KoLOAD_FAILED);
  EXPECT_TRUE(back[0] == KoDateTime(1, 1, 1, 1, 1, 1));
  EXPECT_EQ(KoDateTime::Load(back, big.data(), KoDF_BIG, 2, 14), 14u);
  EXPECT_TRUE(back[0] == values[0] && back[1] == values[1]);
}

TEST(KoDateTimeValue, PartsValidityAndOrder) {
  EXPECT_EQ(KoDateTime(1996, 2, 29, 23, 59, 59).IsDaTime(), 1);
  EXPECT_EQ(KoDateTime(1996, 2, 30, 0, 0, 0).IsDaTime(), 0);
  // Hours end at 23, so 24:00:00 does not count as a valid way to write midnight.
  EXPECT_EQ(KoDateTime(1996, 2, 28, 24, 0, 0).IsDaTime(), 0);
  EXPECT_LT(KoDateTime(1996, 2, 28, 23, 0, 0) != KoDateTime(1996, 2, 29, 0, 0, 0), 0);
  EXPECT_GT(KoDateTime(1996, 2, 28, 23, 0, 1) != KoDateTime(1996, 2, 28, 23, 0, 0), 0);
  // The date part honours "any" parts; the time part decides then.
  EXPECT_LT(KoDateTime(1996, -1, 28, 1, 0, 0) != KoDateTime(1996, 7, 28, 2, 0, 0), 0);

  KoDateTime dt(1996, 5, 17, 13, 4, 59);
  // Assigning a KoTime replaces the time part and leaves the date as it was.
  dt = KoTime(1, 2, 3);
  EXPECT_TRUE(dt == KoDateTime(1996, 5, 17, 1, 2, 3));
}

// Seconds between two times of day, ignoring the wrap at midnight.
int secondsApart(const KoTime& a, const kopf::LocalTime& b) {
  return std::abs(int32_t(a) - (b.hour * 3600 + b.minute * 60 + b.second));
}

TEST(KoDateTimeClock, APartGivenAloneJoinsTheCurrentOther) {
  const kopf::LocalTime now = kopf::localTimeNow();
  const KoDateTime fromDate{KoDate(1996, 5, 17)};
  EXPECT_TRUE(fromDate.Date() == KoDate(1996, 5, 17));
  // The clock was read just before the value was built, so two seconds are allowed for the time
  // between.
  EXPECT_LE(secondsApart(fromDate.Time(), now), 2) << "the current time, not midnight";

  const KoDateTime fromTime{KoTime(1, 2, 3)};
  EXPECT_TRUE(fromTime.Time() == KoTime(1, 2, 3));
  EXPECT_EQ(fromTime.Date().IsDate(), 1);
  // The two dates come from separate clock reads; a difference of one day covers a midnight
  // between them.
  EXPECT_LE(std::abs(int32_t(fromTime.Date()) - int32_t(KoDate())), 1);

  KoDateTime dt(1, 1, 1, 0, 0, 0);
  dt.Now();
  EXPECT_EQ(dt.IsDaTime(), 1);
  EXPECT_LE(secondsApart(KoDateTime().Time(), kopf::localTimeNow()), 2);
}

TEST(DaTimeCompareFn, StopsAtTheFirstDifferenceOrABufferEnd) {
  // The second pair makes a the greater (13:05:00 against 13:04:00) and the third would make it
  // the smaller (1990 against 2000). A positive result therefore proves that the walk stops at the
  // first difference.
  const KoDateTime a[3] = {KoDateTime(1996, 5, 17, 13, 4, 59), KoDateTime(1996, 5, 17, 13, 5, 0),
                           KoDateTime(1990, 1, 1, 0, 0, 0)};
  const KoDateTime b[3] = {KoDateTime(1996, 5, 17, 13, 4, 59), KoDateTime(1996, 5, 17, 13, 4, 0),
                           KoDateTime(2000, 1, 1, 0, 0, 0)};
  int status = 3;
  EXPECT_GT(DaTimeCompare(KoDF_MEMORY, 0, a, 0, b, 3, status), 0);
  EXPECT_EQ(status, 0);
  for (KoDataFormat format : {KoDF_LITTLE, KoDF_BIG}) {
    Bytes da(21), db(21);
    KoDateTime::Store(da.data(), a, format, 3);
    KoDateTime::Store(db.data(), b, format, 3);
    EXPECT_GT(DaTimeCompare(format, 0, da.data(), 0, db.data(), 3, status), 0);
    EXPECT_EQ(status, 0);
    // 7 bytes hold just the first, equal value, so the deciding second pair is out of reach.
    EXPECT_EQ(DaTimeCompare(format, 7, da.data(), 21, db.data(), 3, status), 0);
    EXPECT_EQ(status, KoCMP_BUFFER_END);
    // 13 bytes on the right hold one whole value and six bytes of the next, which is not compared
    // in part.
    EXPECT_EQ(DaTimeCompare(format, 21, da.data(), 13, db.data(), 3, status), 0);
    EXPECT_EQ(status, KoCMP_BUFFER_END);
  }
  // Years compare signed on disk.
  const KoDateTime early(-1, 1, 1, 0, 0, 0), late(1, 1, 1, 0, 0, 0);
  Bytes x(7), y(7);
  KoDateTime::Store(x.data(), &early, KoDF_LITTLE, 1);
  KoDateTime::Store(y.data(), &late, KoDF_LITTLE, 1);
  EXPECT_LT(DaTimeCompare(KoDF_LITTLE, 0, x.data(), 0, y.data(), 1, status), 0);
}

TEST(KoDateTimeTranslate, EveryDirectionOfTheFixedSizeTranslation) {
  const KoDateTime value(1996, 5, 17, 13, 4, 59);
  Bytes disk(7, 0xEE);
  // The arguments are target, its format and length, then source, its format and length. The
  // return value counts the bytes written: 7 toward disk, and 8 below where both sides are in
  // memory form.
  EXPECT_EQ(KoDateTime::Translate(disk.data(), KoDF_BIG_KEY, 7, &value, KoDF_MEMORY, 8), 7u);
  EXPECT_EQ(disk, (Bytes{0x07, 0xCC, 0x05, 0x11, 0x0D, 0x04, 0x3B}));

  KoDateTime back(1, 1, 1, 0, 0, 0);
  // From disk to memory the result is 7, the bytes taken from the disk side, although the target
  // has room for 8.
  EXPECT_EQ(KoDateTime::Translate(&back, KoDF_MEMORY, 8, disk.data(), KoDF_BIG, 7), 7u);
  EXPECT_TRUE(back == value);
  KoDateTime copy(1, 1, 1, 0, 0, 0);
  EXPECT_EQ(KoDateTime::Translate(&copy, KoDF_MEMORY, 8, &value, KoDF_MEMORY, 8), 8u);
  EXPECT_TRUE(copy == value);
  // A source too short for one value translates nothing.
  EXPECT_EQ(KoDateTime::Translate(&back, KoDF_MEMORY, 8, disk.data(), KoDF_BIG, 6), 0u);

  Bytes wide(10, 0xEE);
  EXPECT_EQ(KoDateTime::Translate(wide.data(), KoDF_LITTLE, 10, disk.data(), KoDF_BIG, 7), 7u);
  // Between two disk forms the bytes go over unchanged: the year stays 0x07, 0xCC even though the
  // formats name different orders. The rest of a longer target is filled with zeros.
  EXPECT_EQ(wide, (Bytes{0x07, 0xCC, 0x05, 0x11, 0x0D, 0x04, 0x3B, 0, 0, 0}));
  Bytes narrow(4, 0xEE);
  // The target length limits the copy, so 2 of the 7 bytes arrive and the 0xEE bytes behind them
  // are left alone.
  EXPECT_EQ(KoDateTime::Translate(narrow.data(), KoDF_LITTLE, 2, disk.data(), KoDF_BIG, 7), 2u);
  EXPECT_EQ(narrow, (Bytes{0x07, 0xCC, 0xEE, 0xEE}));
}

}  // namespace
