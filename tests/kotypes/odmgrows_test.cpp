/*
 * Checks the type-table rows for codes 22 to 25: dates, times, timestamps and intervals. The
 * fixture fills a fresh table, and sizing, storing, loading, creating, destroying and translating
 * go through the function slots of a row, while the comparison tests call the compare functions
 * directly. Bytes made by the store helper are also compared with the memory form of the same
 * values. The default time zone and the KoMagic setting live outside the fixture, so setup puts
 * the zone at 0 and teardown restores it and clears KoMagic.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kotypes/d_timestamp.h"
#include "kotypes/komagic.h"
#include "kotypes/memfile.h"
#include "typerows.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives row 4 a recognisable compare address; finding the same address in row 25 shows that the
// fill copied it.
int floatStandIn(uint8_t, uint32_t, const void*, uint32_t, const void*, uint32_t, int& status) {
  status = 0;
  return 0;
}

class OdmgRows : public ::testing::Test {
 protected:
  void SetUp() override {
    savedZone = d_Time::default_Time_Zone();
    d_Time::set_default_Time_Zone(0);
    // Must come before the fill, which takes row 25's compare from row 4; set afterwards, it would
    // not reach the interval row.
    rows[4].compare = floatStandIn;
    kotypes::fillOdmgRows(rows);
  }
  void TearDown() override {
    // The date comparison table ends on a case with magic 1, which would otherwise carry over into
    // later tests.
    SetKoMagic(0);
    d_Time::set_default_Time_Zone(savedZone);
  }

  template <class T>
  Bytes store(int code, const T& value, KoDataFormat format) {
    Bytes out(rows[code].sizeGet(&value, KoDF_MEMORY, format, 1));
    EXPECT_EQ(rows[code].store(out.data(), &value, format, 1), out.size());
    return out;
  }

  KoTypeEntry rows[kotypes::kTypeRowCount]{};
  d_Time::Time_Zone savedZone = 0;
};

TEST_F(OdmgRows, SlotsOfTheRows) {
  struct Case {
    int code;
    const char* name;
    uint16_t memLen;
    const char* format;
    KoCmpFuncPtr compare;
  };
  const Case cases[] = {
      {22, "d_Date", 4, "%a %b %e", d_DateCompare},
      {23, "d_Time", 6, "%I:%M:%S %p", d_TimeCompare},
      {24, "d_Timestamp", 10, "%a %b %e %I:%M:%S %p", d_TimestampCompare},
      {25, "d_Interval", 4, "%e days, %I hours, %M minutes, %S seconds", floatStandIn},
  };
  for (const Case& c : cases) {
    const KoTypeEntry& row = rows[c.code];
    EXPECT_STREQ(row.name, c.name);
    EXPECT_EQ(row.memLen, c.memLen);
    EXPECT_EQ(row.fixed, 1);
    EXPECT_STREQ(row.defaultFormat, c.format);
    EXPECT_EQ(row.compare, c.compare) << c.name;
    EXPECT_EQ(row.sizeGet(nullptr, KoDF_MEMORY, KoDF_LITTLE, 5), 5u * c.memLen);
    MemFile empty;
    // The file holds nothing, so the answer can only come from the count: three d_Time values give
    // 3 * 6 = 18.
    EXPECT_EQ(row.sizeGetFromMemFile(empty, KoDF_LITTLE, 3), 3u * c.memLen);
    EXPECT_EQ(row.constructor, nullptr);
    EXPECT_EQ(row.destructor, nullptr);
  }
}

TEST_F(OdmgRows, DiskFormBytes) {
  d_Date date(1996, 5, 17);
  // 1996 is 0x07CC, so little-endian order puts CC first. Month and day are one byte wide and stay
  // in place, and the key formats give the same bytes as the plain ones.
  EXPECT_EQ(store(22, date, KoDF_LITTLE), (Bytes{0xCC, 0x07, 0x05, 0x11}));
  EXPECT_EQ(store(22, date, KoDF_LITTLE_KEY), (Bytes{0xCC, 0x07, 0x05, 0x11}));
  EXPECT_EQ(store(22, date, KoDF_BIG), (Bytes{0x07, 0xCC, 0x05, 0x11}));
  EXPECT_EQ(store(22, date, KoDF_BIG_KEY), (Bytes{0x07, 0xCC, 0x05, 0x11}));

  d_Time::set_default_Time_Zone(2);
  d_Time time(10, 30, 15.25f);
  // The first byte is the zone hour, and the stored hour is the local hour plus the zone: 10 + 2 =
  // 12, or 0x0C. The fraction .25 becomes 25 hundredths, 0x19.
  EXPECT_EQ(store(23, time, KoDF_BIG), (Bytes{0x02, 0x00, 0x0C, 0x1E, 0x0F, 0x19}));
  d_Time::set_default_Time_Zone(-3);
  d_Time west(1, 0, 0);
  // The sum may leave the range of a day and is kept as a signed byte: 1 + (-3) = -2 is stored as
  // 0xFE, and the zone -3 as 0xFD.
  EXPECT_EQ(store(23, west, KoDF_LITTLE), (Bytes{0xFD, 0x00, 0xFE, 0x00, 0x00, 0x00}));

  d_Timestamp ts(date, time);
  // The date's four bytes come first, then the time's six. The time was built under zone 2 and
  // keeps it, although the default is -3 by now.
  EXPECT_EQ(store(24, ts, KoDF_BIG), (Bytes{0x07, 0xCC, 0x05, 0x11, 0x02, 0x00, 0x0C, 0x1E, 0x0F, 0x19}));

  d_Interval interval(0, 0, 0, 1.0f);
  EXPECT_EQ(store(25, interval, KoDF_BIG), (Bytes{0x3F, 0x80, 0x00, 0x00}));
  EXPECT_EQ(store(25, interval, KoDF_LITTLE), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(store(25, interval, KoDF_BIG_KEY), (Bytes{0x3F, 0x80, 0x00, 0x00}));
}

TEST_F(OdmgRows, LoadIsBoundedAndKeepsWhatTheDiskHolds) {
  // "any" parts and invalid values come back exactly as stored.
  Bytes pattern = {0xFF, 0xFF, 0xFF, 0x0F, 0xCE, 0x07, 0x02, 0x1F};
  d_Date dates[2] = {d_Date(1996, 1, 1), d_Date(1996, 1, 1)};
  EXPECT_EQ(rows[22].load(dates, pattern.data(), KoDF_LITTLE, 2, 8), 8u);
  EXPECT_EQ(dates[0].year(), 0xFFFF);
  EXPECT_EQ(dates[0].month(), 0xFF);
  EXPECT_EQ(dates[0].day(), 0x0F);
  EXPECT_EQ(dates[1].year(), 1998);
  EXPECT_EQ(dates[1].day(), 31);  // 1998-02-31 is kept
  // Two dates need 8 bytes, so a limit of 7 fails the call instead of returning the one date that
  // fits.
  EXPECT_EQ(rows[22].load(dates, pattern.data(), KoDF_LITTLE, 2, 7), KoLOAD_FAILED);

  Bytes timeBytes = {0x01, 0x00, 0x0B, 0x1E, 0x0F, 0x19, 0x07, 0xCC, 0x05, 0x11};
  d_Time time;
  EXPECT_EQ(rows[23].load(&time, timeBytes.data(), KoDF_BIG, 1, 6), 6u);
  EXPECT_EQ(time.tz_hour(), 1);
  EXPECT_EQ(time.hour_field(), 11);
  EXPECT_EQ(time.hundredths(), 25);
  EXPECT_EQ(rows[23].load(&time, timeBytes.data(), KoDF_BIG, 1, 5), KoLOAD_FAILED);

  d_Timestamp ts;
  Bytes tsBytes = {0x07, 0xCC, 0x05, 0x11, 0x00, 0x00, 0x0D, 0x04, 0x3B, 0x00};
  EXPECT_EQ(rows[24].load(&ts, tsBytes.data(), KoDF_BIG, 1, 10), 10u);
  EXPECT_EQ(ts.date().year(), 1996);
  EXPECT_EQ(ts.time().minute_field(), 4);
  EXPECT_EQ(store(24, ts, KoDF_BIG), tsBytes);
  EXPECT_EQ(rows[24].load(&ts, tsBytes.data(), KoDF_BIG, 1, 9), KoLOAD_FAILED);

  Bytes two = {0x3F, 0x80, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00};
  d_Interval intervals[2];
  EXPECT_EQ(rows[25].load(intervals, two.data(), KoDF_BIG, 2, 8), 8u);
  EXPECT_EQ(intervals[0].total_seconds(), 1.0f);
  EXPECT_EQ(intervals[1].total_seconds(), 2.0f);
  EXPECT_EQ(rows[25].load(intervals, two.data(), KoDF_BIG, 3, 8), KoLOAD_FAILED);
}

TEST_F(OdmgRows, CreateAndDelete) {
  auto* one = static_cast<d_Interval*>(rows[25].create(1));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->total_seconds(), 0.0f);
  EXPECT_EQ(rows[25].destroy(one, 1), nullptr);

  d_Time::set_default_Time_Zone(3);
  auto* times = static_cast<d_Time*>(rows[23].create(4));
  ASSERT_NE(times, nullptr);
  uint32_t count;
  // create(4) leaves the element count in the four bytes before the first element, so the array
  // pointer is not the start of the block. It has to go back through destroy with the same count.
  std::memcpy(&count, reinterpret_cast<uint8_t*>(times) - 4, 4);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(times[3].tz_hour(), 3);
  EXPECT_EQ(times[3].hour_field(), 3);  // local 00:00
  EXPECT_EQ(rows[23].destroy(times, 4), nullptr);

  auto* stamps = static_cast<d_Timestamp*>(rows[24].create(2));
  ASSERT_NE(stamps, nullptr);
  EXPECT_GE(stamps[1].date().year(), 2024);
  rows[24].destroy(stamps, 2);
  rows[22].destroy(rows[22].create(0), 0);
  EXPECT_EQ(rows[22].destroy(nullptr, 2), nullptr);
}

TEST_F(OdmgRows, Translate) {
  d_Date date(1996, 5, 17), copy(2000, 1, 1);
  // Arguments are the destination, its format and length, then the same three for the source. The
  // memory side passes length 0, since the type alone fixes its size.
  EXPECT_EQ(rows[22].translate(&copy, KoDF_MEMORY, 0, &date, KoDF_MEMORY, 0), 4u);
  EXPECT_EQ(copy != date, 0);
  uint8_t disk[4];
  EXPECT_EQ(rows[22].translate(disk, KoDF_BIG_KEY, 4, &date, KoDF_MEMORY, 0), 4u);
  EXPECT_EQ(Bytes(disk, disk + 4), (Bytes{0x07, 0xCC, 0x05, 0x11}));
  d_Date back(2000, 1, 1);
  EXPECT_EQ(rows[22].translate(&back, KoDF_MEMORY, 0, disk, KoDF_BIG, 4), 4u);
  EXPECT_EQ(back != date, 0);
  EXPECT_EQ(rows[22].translate(&back, KoDF_MEMORY, 0, disk, KoDF_BIG, 3), 0u);

  // Disk to disk copies the bytes unchanged and zero-fills a wider destination.
  uint8_t wide[8];
  std::memset(wide, 0xEE, sizeof wide);
  // Neither the type's width nor the byte order matters here: three date bytes pass through the
  // time row from big to little unswapped, and the result counts the 3 copied bytes, not the 5
  // zeros after them.
  EXPECT_EQ(rows[23].translate(wide, KoDF_LITTLE, 8, disk, KoDF_BIG, 3), 3u);
  EXPECT_EQ(Bytes(wide, wide + 8), (Bytes{0x07, 0xCC, 0x05, 0, 0, 0, 0, 0}));
  uint8_t narrow[2];
  EXPECT_EQ(rows[25].translate(narrow, KoDF_LITTLE, 2, disk, KoDF_LITTLE, 4), 2u);
  EXPECT_EQ(Bytes(narrow, narrow + 2), (Bytes{0x07, 0xCC}));
}

struct DateCase {
  const char* what;
  Bytes a, b;
  uint16_t magic;
  int sign;
};

int sign(int v) { return (v > 0) - (v < 0); }

TEST_F(OdmgRows, DateCompareDiskFormWithAnyParts) {
  const Bytes may17 = {0xCC, 0x07, 0x05, 0x11};
  // Magic 1 lets 0xFF parts of the second operand match anything; in the first operand they stay
  // plain values. With magic 0 they are ordinary numbers: year 0xFFFF is 65535 and sorts after
  // 1996, while month 0xFF reads as -1 and sorts before 5. Years are unsigned, so 0x8000 beats
  // 0x7FFF.
  const DateCase cases[] = {
      {"equal", may17, may17, 0, 0},
      {"year decides", may17, {0xCD, 0x07, 0x01, 0x01}, 0, -1},
      {"years unsigned", {0x00, 0x80, 1, 1}, {0xFF, 0x7F, 1, 1}, 0, 1},
      {"month then day", may17, {0xCC, 0x07, 0x05, 0x12}, 0, -1},
      {"any year, month 5, any day", may17, {0xFF, 0xFF, 0x05, 0xFF}, 1, 0},
      {"any year, month 6, any day", may17, {0xFF, 0xFF, 0x06, 0xFF}, 1, -1},
      {"any month compares only days", may17, {0xCC, 0x07, 0xFF, 0x11}, 1, 0},
      {"any month, later day", may17, {0xCC, 0x07, 0xFF, 0x12}, 1, -1},
      {"any month without the mode", may17, {0xCC, 0x07, 0xFF, 0x11}, 0, 1},
      {"any day compares months", may17, {0xCC, 0x07, 0x04, 0xFF}, 1, 1},
      {"all any", may17, {0xFF, 0xFF, 0xFF, 0xFF}, 1, 0},
      {"any year without the mode", may17, {0xFF, 0xFF, 0x05, 0xFF}, 0, -1},
      {"any parts only in the second operand", {0xFF, 0xFF, 0xFF, 0xFF}, may17, 1, 1},
  };
  for (const DateCase& c : cases) {
    SetKoMagic(c.magic);
    int status = -1;
    EXPECT_EQ(sign(d_DateCompare(KoDF_LITTLE, 0, c.a.data(), 0, c.b.data(), 1, status)), c.sign) << c.what;
    EXPECT_EQ(status, 0) << c.what;
    // The timestamp compare takes the same date rules, then the time bytes.
    Bytes tsA = c.a, tsB = c.b;
    tsA.insert(tsA.end(), {0, 0, 10, 0, 0, 0});
    tsB.insert(tsB.end(), {0, 0, 11, 0, 0, 0});
    // Hour 10 against hour 11 gives -1 when the dates tie; otherwise the date's sign stands.
    int expected = c.sign ? c.sign : -1;
    EXPECT_EQ(sign(d_TimestampCompare(KoDF_LITTLE, 0, tsA.data(), 0, tsB.data(), 1, status)), expected)
        << c.what;
  }
}

TEST_F(OdmgRows, CompareWalkIsBounded) {
  const Bytes three = {0xCC, 0x07, 1, 1, 0xCC, 0x07, 1, 2, 0xCC, 0x07, 1, 3};
  Bytes other = three;
  // Only the third date differs, day 3 against 4, so the result shows whether the walk got that
  // far.
  other[11] = 4;
  int status = -1;
  // A length of 0 sets no limit on that operand, so the walk covers all 12 bytes.
  EXPECT_LT(d_DateCompare(KoDF_LITTLE, 0, three.data(), 0, other.data(), 3, status), 0);
  EXPECT_EQ(status, 0);
  // Two whole values and part of a third: equal so far, and the end is reported.
  EXPECT_EQ(d_DateCompare(KoDF_LITTLE, 10, three.data(), 0, other.data(), 3, status), 0);
  EXPECT_EQ(status, KoCMP_BUFFER_END);
  EXPECT_EQ(d_DateCompare(KoDF_LITTLE, 0, three.data(), 8, other.data(), 3, status), 0);
  EXPECT_EQ(status, KoCMP_BUFFER_END);
  EXPECT_EQ(d_DateCompare(KoDF_LITTLE, 3, three.data(), 0, other.data(), 1, status), 0);
  EXPECT_EQ(status, KoCMP_BUFFER_END);
  EXPECT_EQ(d_TimeCompare(KoDF_LITTLE, 5, three.data(), 0, other.data(), 1, status), 0);
  EXPECT_EQ(status, KoCMP_BUFFER_END);
  EXPECT_EQ(d_DateCompare(KoDF_LITTLE, 0, three.data(), 0, other.data(), 0, status), 0);
  EXPECT_EQ(status, 0);
}

TEST_F(OdmgRows, TimeCompareDiskFormIsSignedBytes) {
  // 0x80 as a signed byte is -128, below hour 10; read unsigned it would be 128 and sort above it.
  const Bytes a = {0, 0, 10, 0, 0, 0}, later = {0, 0, 10, 0, 1, 0}, negative = {0, 0, 0x80, 0, 0, 0};
  int status = -1;
  EXPECT_LT(d_TimeCompare(KoDF_LITTLE, 0, a.data(), 0, later.data(), 1, status), 0);
  EXPECT_GT(d_TimeCompare(KoDF_LITTLE, 0, a.data(), 0, negative.data(), 1, status), 0);
  EXPECT_EQ(d_TimeCompare(KoDF_LITTLE, 0, a.data(), 0, a.data(), 1, status), 0);
  EXPECT_EQ(status, 0);
}

TEST_F(OdmgRows, MemoryFormAgreesWithDiskForm) {
  // A fixed seed repeats the same pairs on each run of a build. The narrow ranges below give only
  // 3 * 2 * 3 = 18 dates, so equal dates turn up often enough for the time fields to decide.
  std::mt19937 random(24);
  for (int round = 0; round < 1000; ++round) {
    d_Timestamp pair[2];
    for (d_Timestamp& ts : pair) {
      ts = d_Timestamp(
          d_Date(uint16_t(1990 + random() % 3), uint16_t(1 + random() % 2), uint16_t(1 + random() % 3)),
          d_Time(uint16_t(random() % 3), uint16_t(random() % 2), float(random() % 2)));
    }
    int status = -1;
    int memory = d_TimestampCompare(KoDF_MEMORY, 0, &pair[0], 0, &pair[1], 1, status);
    Bytes diskA = store(24, pair[0], KoDF_BIG), diskB = store(24, pair[1], KoDF_BIG);
    int disk = d_TimestampCompare(KoDF_BIG, 0, diskA.data(), 0, diskB.data(), 1, status);
    EXPECT_EQ(sign(memory), sign(disk));
    // A timestamp begins with its date in memory as on disk, so the date compare can read it
    // directly. The limit of 10 leaves room for the 4 bytes it needs.
    int dates = d_DateCompare(KoDF_MEMORY, 0, &pair[0], 10, &pair[1], 1, status);
    EXPECT_EQ(sign(dates), sign(d_DateCompare(KoDF_BIG, 0, diskA.data(), 0, diskB.data(), 1, status)));
  }
  d_Date dates[3] = {d_Date(1996, 1, 1), d_Date(1996, 1, 2), d_Date(1996, 1, 3)};
  d_Date others[3] = {d_Date(1996, 1, 1), d_Date(1996, 1, 2), d_Date(1996, 1, 2)};
  int status = -1;
  EXPECT_GT(d_DateCompare(KoDF_MEMORY, 0, dates, 0, others, 3, status), 0);
  EXPECT_EQ(status, 0);
}

}  // namespace
