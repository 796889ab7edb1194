// Print and Scan of the type table's rows: numbers and texts through checked C formats, dates
// and times through the format engine.
#include "kotextform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "kotypes/d_timestamp.h"
#include "kotypes/kodatetime.h"
#include "kotypes/koistring.h"
#include "kotypes/kostring.h"
#include "kotypes/kotypemgr.h"
#include "typerows.h"

namespace {

// Gives each test its own row table, filled through fillTextFormSlots, so that the tests can call
// a row's print and scan slots directly and see what the slot does without KoTypeMgr in between.
// Rows are indexed by type code.
class TextForm : public ::testing::Test {
 protected:
  TextForm() { kotypes::fillTextFormSlots(rows); }

  // A null format is swapped for the row's built-in one before the call. The slot starts from an
  // empty text, so its output is the whole answer even for the date rows, which append.
  std::string print(KoTypeId code, const void* value, const char* format, uint32_t n = 1) {
    KoString out;
    rows[code].printToString(out, value, format ? format : kotypes::textform::builtInFormat(code), n);
    return out.StrGet();
  }
  // The start value is handed in so that a test can tell a value the scan wrote from one it left
  // alone. The slot must answer the address it was given.
  template <class T>
  T scan(KoTypeId code, T start, const char* text, const char* format) {
    T value = start;
    void* answer = rows[code].scanFromString(&value, KoString(text),
                                             format ? format : kotypes::textform::builtInFormat(code), 1);
    EXPECT_EQ(answer, &value);
    return value;
  }

  KoTypeEntry rows[kotypes::kTypeRowCount]{};
};

struct NumberCase {
  KoTypeId code;
  // 64 bits hold both the negative cases and 4294967295, which is too large for a signed 32-bit
  // value.
  int64_t value;
  const char* format;  // null: the default
  const char* expected;
};

// Code 14 shows which default a refused format falls back to: its own, with the leading '#', so 9
// with "%lu%s" gives "#9" and not "9".
TEST_F(TextForm, IntegersPrintWithTheirDefaultOrACheckedFormat) {
  const NumberCase cases[] = {
      {1, -5, nullptr, "-5"},
      {5, 65535, nullptr, "65535"},
      {2, -7, nullptr, "-7"},
      {2, -1, "%lu", "4294967295"},  // a 32-bit long seen unsigned, as the platform did
      {6, 4294967295, nullptr, "4294967295"},
      {6, 4294967295, "%ld", "-1"},
      {7, 42, "[%5d]", "[   42]"},
      {8, 4294967295, nullptr, "4294967295"},
      {9, 3, "%x", "3"},
      {14, 77, nullptr, "#77"},
      {7, 42, "%lld", "42"},
      // Formats that do not fit one integer fall back to the default.
      {7, 42, "%s", "42"},
      {7, 42, "%d %d", "42"},
      {7, 42, "%n", "42"},
      {7, 42, "%*d", "42"},
      {7, 42, "%1$d", "42"},
      {7, 42, "%f", "42"},
      {7, 42, "no conversion", "42"},
      {7, 42, "%", "42"},
      {7, 42, "%zd", "42"},
      {14, 9, "%lu%s", "#9"},
  };
  for (const NumberCase& c : cases) {
    // Little-endian: the value's low bytes come first, whatever its width.
    uint64_t storage = uint64_t(c.value);
    // The slot reads only as many bytes as its type has. For -5 the storage is 0xFFFFFFFFFFFFFFFB,
    // and a two-byte row sees FB FF, which is -5 again.
    EXPECT_EQ(print(c.code, &storage, c.format), c.expected)
        << int(c.code) << " " << (c.format ? c.format : "default");
  }
}

TEST_F(TextForm, WideFieldsAreMeasuredNotCutOrOverrun) {
  int32_t v = 7;
  // 1999 blanks and the digit make 2000 characters. The last one being '7' shows that the end of
  // the field was kept.
  std::string text = print(7, &v, "%2000d");
  ASSERT_EQ(text.size(), 2000u);
  EXPECT_EQ(text.back(), '7');
  // Beyond what a text value holds the default format is used.
  EXPECT_EQ(print(7, &v, "%70000d"), "7");
}

// 1.5 and 0.25 are exact in binary, so the expected digits hold no rounding. "%Lg" takes a long
// double in C, so the double has to be widened before it is passed on.
TEST_F(TextForm, FloatingValuesPrintAsGlibcDoes) {
  double d = 1.5;
  float f = 0.25f;
  EXPECT_EQ(print(3, &d, nullptr), "1.500000");
  EXPECT_EQ(print(4, &f, nullptr), "0.250000");
  EXPECT_EQ(print(3, &d, "%e"), "1.500000e+00");
  EXPECT_EQ(print(3, &d, "%Lg"), "1.5");
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(print(3, &inf, nullptr), "inf");
  double minusInf = -inf;
  EXPECT_EQ(print(3, &minusInf, "%g"), "-inf");
  double big = 1e300;
  EXPECT_EQ(print(3, &big, nullptr).size(), 308u);  // 301 digits, the point and six decimals
  EXPECT_EQ(print(3, &d, "%d"), "1.500000");
  EXPECT_EQ(print(4, &f, "%s"), "0.250000");
}

TEST_F(TextForm, CharsPrintEveryByteAndUnprintableOnesInHex) {
  // char(200) is negative where char is signed. The expected "0xc8" needs it taken as an unsigned
  // byte, since a sign-extended value would print more digits.
  const char bytes[] = {'A', 7, char(200)};
  EXPECT_EQ(print(0, bytes, "%c", 3), "A0x070xc8");
  EXPECT_EQ(print(10, bytes, "%c", 1), "A");
  // The format is applied to each printable byte by itself. An unprintable one is replaced
  // together with the text around its conversion, so 7 gives "0x07" and not "<0x07>".
  EXPECT_EQ(print(0, bytes, "<%c>", 2), "<A>0x07");
  EXPECT_EQ(print(10, bytes, "%d", 1), "65");
  EXPECT_EQ(print(0, bytes, "%s", 1), "A");
}

TEST_F(TextForm, NumbersScanThroughATemporaryOfTheirConversion) {
  // A "%ld" stores a 64-bit long here: the slot of a 32-bit long must not take it directly.
  struct Guarded {
    // The guard lies right behind the value, where the upper half of a 64-bit store would land.
    int32_t value;
    int32_t guard;
  };
  // The pattern differs from what either overrun would leave: the upper half of a 64-bit -12345 is
  // 0xFFFFFFFF, and that of 4294967295 is 0.
  Guarded g{0, 0x5A5A5A5A};
  rows[2].scanFromString(&g.value, KoString("-12345"), "%ld", 1);
  EXPECT_EQ(g.value, -12345);
  EXPECT_EQ(g.guard, 0x5A5A5A5A);
  rows[6].scanFromString(&g.value, KoString("4294967295"), "%lu", 1);
  EXPECT_EQ(uint32_t(g.value), 4294967295u);
  EXPECT_EQ(g.guard, 0x5A5A5A5A);

  int16_t s = scan<int16_t>(1, 0, "-300", nullptr);
  EXPECT_EQ(s, -300);
  EXPECT_EQ(scan<uint32_t>(14, 0, "#123", nullptr), 123u);
  EXPECT_EQ(scan<uint32_t>(14, 0, "#123", "#%lu %s"), 123u);  // refused: the default reads it
  EXPECT_EQ(scan<int32_t>(7, 5, "abc", nullptr), 5);          // nothing read keeps the value
  EXPECT_EQ(scan<int32_t>(7, 0, "x=17", "x=%*s"), 0);         // no assigning conversion
  EXPECT_EQ(scan<int8_t>(0, 0, "Q", nullptr), 'Q');
  EXPECT_EQ(scan<uint8_t>(10, 0, "200", "%hhu"), 200);
  EXPECT_EQ(scan<int8_t>(0, 'z', "QRS", "%3c"), 'Q');  // three bytes do not fit: default "%c"
  EXPECT_EQ(scan<double>(3, 0, "2.5e3", nullptr), 2500.0);
  EXPECT_EQ(scan<double>(3, 0, "2.5", "%f"), 2.5);  // a float temporary, then widened
  EXPECT_EQ(scan<float>(4, 0, "0.125", "%lf"), 0.125f);
  // A "%d" would stop at the point and give 0. The answer 0.5 shows that the float default read
  // the text instead.
  EXPECT_EQ(scan<float>(4, 0, "0.5", "%d"), 0.5f);
  // A null target is answered with null, and nothing is stored.
  EXPECT_EQ(rows[7].scanFromString(nullptr, KoString("1"), "%d", 1), nullptr);
}

TEST_F(TextForm, TextsPrintAndScanWithinTheirBuffers) {
  KoString hello("hello world");
  EXPECT_EQ(print(11, &hello, nullptr), "hello world");
  // "hello world" has 11 characters, so the left-aligned field of 13 adds two blanks before the
  // bracket.
  EXPECT_EQ(print(11, &hello, "[%-13s]"), "[hello world  ]");
  EXPECT_EQ(print(11, &hello, "%.5s"), "hello");
  EXPECT_EQ(print(11, &hello, "%d"), "hello world");
  EXPECT_EQ(print(11, &hello, "%s%s"), "hello world");
  KoString empty;
  // An empty text prints as nothing at all: the letters around the conversion are dropped too, so
  // the answer is "" and not "xy".
  EXPECT_EQ(print(11, &empty, "x%sy"), "");

  KoString value("old");
  rows[11].scanFromString(&value, KoString("hello world"), "%s", 1);
  EXPECT_STREQ(value.StrGet(), "hello");
  rows[11].scanFromString(&value, KoString("ab,cd"), "%[^,]", 1);
  EXPECT_STREQ(value.StrGet(), "ab");
  // Only three of the nine characters are there, and they are taken. In C "%9c" writes no closing
  // zero, so the end of the text has to come from the slot.
  rows[11].scanFromString(&value, KoString("abc"), "%9c", 1);
  EXPECT_STREQ(value.StrGet(), "abc");
  rows[11].scanFromString(&value, KoString("abc def"), "%s %s", 1);  // refused: "%s"
  EXPECT_STREQ(value.StrGet(), "abc");
  // Here texts differ from numbers: a scan that reads nothing clears the old "abc", while a number
  // keeps its former value.
  rows[11].scanFromString(&value, KoString(""), "%s", 1);
  EXPECT_TRUE(!value);
}

// The date rows add to what the text already holds, so a caller who wants only the date must pass
// an empty text. The other rows overwrite it.
TEST_F(TextForm, PrintReplacesTheTextExceptTheDateEngineWhichAppends) {
  KoString out("x");
  int32_t v = 3;
  rows[7].printToString(out, &v, "%d", 1);
  EXPECT_STREQ(out.StrGet(), "3");
  out = "x";
  KoDate date(1996, 5, 17);
  rows[12].printToString(out, &date, "%a %e.%b %Y", 1);
  EXPECT_STREQ(out.StrGet(), "xFri 17.May 1996");
}

// The blob row copies its format out as plain text and does not interpret it. "%s%n" comes back
// unchanged, where a C print call would look for arguments that are not there.
TEST_F(TextForm, BlobsPrintTheirFormatAndScanNothing) {
  char blob[8] = {};
  EXPECT_EQ(print(18, blob, nullptr), "[BLOB]");
  EXPECT_EQ(print(18, blob, "%s%n"), "%s%n");
  EXPECT_EQ(rows[18].scanFromString(blob, KoString("x"), "%s", 1), blob);
}

struct DatePrintCase {
  KoDateTime value;
  const char* format;
  const char* expected;
};

// The directives differ from C's strftime in several places. "%e" pads with a zero, "%p" is lower
// case and "%P" upper case, and "%I" only takes 12 off the hours above 12, so midnight is "00" and
// 13:30 gives "01". An unknown directive yields its letter, a lone '%' at the end yields nothing,
// and an invalid date or time replaces the whole output.
TEST_F(TextForm, DateTimeEnginePrintsTheSystemsDirectives) {
  const DatePrintCase cases[] = {
      {{1996, 5, 17, 0, 0, 0}, "%a %e.%b %Y", "Fri 17.May 1996"},
      {{1996, 1, 5, 0, 0, 0}, "%A %B %d", "Friday Januar 05"},
      {{1996, 2, 5, 0, 0, 0}, "%B %e", "Februar 05"},
      {{2000, 1, 1, 0, 5, 9}, "%I:%M:%S %p", "00:05:09 am"},
      {{2000, 1, 1, 12, 0, 0}, "%I:%M:%S %p", "12:00:00 pm"},
      {{2000, 1, 1, 13, 30, 0}, "%H %I %P", "13 01 PM"},
      {{2005, 12, 31, 23, 59, 58}, "%y-%m-%d %%", "05-12-31 %"},
      {{45, 3, 1, 0, 0, 0}, "%Y", "0045"},
      {{2000, 1, 1, 0, 0, 0}, "%q", "q"},
      {{2000, 1, 1, 0, 0, 0}, "ab%", "ab"},
      {{1996, 2, 30, 0, 0, 0}, "%Y", "illegal date/time format"},
      {{1996, 2, 29, 24, 0, 0}, "%Y", "illegal date/time format"},
  };
  for (const DatePrintCase& c : cases) EXPECT_EQ(print(19, &c.value, c.format), c.expected) << c.format;
  // "Wednesday" and "September" have nine letters each, so 200 + 9 + 9 = 218 characters must come
  // out uncut.
  KoDateTime wednesday(2026, 9, 30, 0, 0, 0);
  EXPECT_EQ(print(19, &wednesday, std::string(200, 'x').append("%A%B").c_str()).size(), 218u);
}

TEST_F(TextForm, DatesAndTimesPrintThroughADateTime) {
  KoDate date(1996, 5, 17);
  EXPECT_EQ(print(12, &date, nullptr), "Fri 17.May 1996");
  KoTime time(22, 30, 0);
  EXPECT_EQ(print(13, &time, nullptr), "10:30:00 pm");
  KoDateTime both(1996, 5, 17, 9, 4, 59);
  EXPECT_EQ(print(19, &both, nullptr), "Fri 17.May 1996 09:04:59 am");
  KoDate invalid(1996, 4, 31);
  EXPECT_EQ(print(12, &invalid, nullptr), "illegal date/time format");
}

TEST_F(TextForm, DateTimeScanFollowsTheFormatPositionByPosition) {
  KoDate d = scan<KoDate>(12, KoDate(1, 1, 1), "Fri 17.May 1996", "%a %e.%b %Y");
  EXPECT_TRUE(d == KoDate(1996, 5, 17));
  // "pm" adds twelve hours to the hour that was read: 10 becomes 22.
  KoTime t = scan<KoTime>(13, KoTime(1, 1, 1), "10:30:00 pm", "%I:%M:%S %p");
  EXPECT_TRUE(t == KoTime(22, 30, 0));
  // Upper-case "PM" does not match "%p", so nothing is added and the hour stays 10.
  t = scan<KoTime>(13, KoTime(1, 1, 1), "10:30:00 PM", "%I:%M:%S %p");  // the directive is exact
  EXPECT_TRUE(t == KoTime(10, 30, 0));
  t = scan<KoTime>(13, KoTime(1, 1, 1), "12:00:00 pm", "%I:%M:%S %p");  // hour 24: reset
  EXPECT_TRUE(t == KoTime(0, 0, 0));
  KoDateTime dt = scan<KoDateTime>(19, KoDateTime(), "Friday Januar 05 1996", "%A %B %d %Y");
  EXPECT_TRUE(dt == KoDateTime(1996, 1, 5, 0, 0, 0));
  dt = scan<KoDateTime>(19, KoDateTime(), "96/12/31 23:59", "%y/%m/%d %H:%M");
  EXPECT_TRUE(dt == KoDateTime(1996, 12, 31, 23, 59, 0));
  // 1900 is divisible by 100 but not by 400, so it has no February 29. The whole value is reset,
  // not just the day.
  dt = scan<KoDateTime>(19, KoDateTime(), "Feb 29 1900", "%b %d %Y");  // not a day: reset
  EXPECT_TRUE(dt == KoDateTime(0, 1, 1, 0, 0, 0));
  // The month is read, and the fields for which no text is left come out as day 1 and year 0.
  dt = scan<KoDateTime>(19, KoDateTime(), "Mar", "%b %d %Y");  // past the end reads as the end
  EXPECT_TRUE(dt == KoDateTime(0, 3, 1, 0, 0, 0));
  dt = scan<KoDateTime>(19, KoDateTime(), "", "%Y%%%q");
  EXPECT_TRUE(dt == KoDateTime(0, 1, 1, 0, 0, 0));
}

TEST_F(TextForm, CollatingStringsPrintAndScanAsTextsWithFlagsCleared) {
  // The literal is split because a hex escape takes every hex digit that follows, and the 'e'
  // would become part of \xDF.
  KoCaseIString value(
      "Stra\xDF"
      "e");
  value.FlagsSet(0x80);
  EXPECT_EQ(print(21, &value, "<%s>"),
            "<Stra\xDF"
            "e>");
  // The slot itself gets the null format here, which scan() would have replaced. It still reads
  // one word and stops at the blank.
  rows[21].scanFromString(&value, KoString("one two"), nullptr, 1);
  EXPECT_STREQ(value.StrGet(), "one");
  EXPECT_EQ(value.FlagsGet(), 0);
  KoIString empty;
  EXPECT_EQ(print(20, &empty, nullptr), "");
}

struct IntervalCase {
  float seconds;
  const char* expected;
};

// An interval is printed as a date-time whose day of the month is the number of days. 90061 =
// 86400 + 3600 + 60 + 1 gives one of each unit, while intervals under a day, negative, huge or NaN
// ones have no valid day and give the error text. Fractions of a second are dropped.
TEST_F(TextForm, OdmgValuesPrintThroughTheEngine) {
  const IntervalCase intervals[] = {
      {90061.0f, "01 days, 01 hours, 01 minutes, 01 seconds"},
      {86400.0f, "01 days, 00 hours, 00 minutes, 00 seconds"},
      {3600.0f, "illegal date/time format"},  // day 0 is no day of a month
      {-90061.0f, "illegal date/time format"},
      {1e30f, "illegal date/time format"},
      {std::numeric_limits<float>::quiet_NaN(), "illegal date/time format"},
      {2.0f * 86400 + 59.75f, "02 days, 00 hours, 00 minutes, 59 seconds"},
  };
  for (const IntervalCase& c : intervals) {
    d_Interval interval(0, 0, 0, c.seconds);
    EXPECT_EQ(print(25, &interval, nullptr), c.expected) << c.seconds;
  }
  d_Date date(1996, 5, 17);
  EXPECT_EQ(print(22, &date, nullptr), "Fri May 17");
  // The default zone is shared by all d_Time values, so it must be set back to 0 at the end. The
  // checks in between are EXPECTs, which do not leave the test early.
  d_Time::set_default_Time_Zone(2);
  d_Time time(22, 30, 5.75f);
  EXPECT_EQ(print(23, &time, nullptr), "10:30:05 pm");
  d_Timestamp stamp(date, time);
  EXPECT_EQ(print(24, &stamp, nullptr), "Fri May 17 10:30:05 pm");
  d_Time::set_default_Time_Zone(0);
}

TEST_F(TextForm, OdmgValuesScanBackFromTheirPrintedText) {
  d_Interval interval =
      scan<d_Interval>(25, d_Interval(), "01 days, 01 hours, 01 minutes, 01 seconds", nullptr);
  EXPECT_EQ(interval.total_seconds(), 90061.0f);
  // The default format of this row prints no year, so reading a full date needs a format of its
  // own.
  d_Date date = scan<d_Date>(22, d_Date(2000, 1, 1), "17.05.1996", "%d.%m.%Y");
  EXPECT_EQ(date.year(), 1996);
  EXPECT_EQ(date.month(), 5);
  EXPECT_EQ(date.day(), 17);
  d_Time::set_default_Time_Zone(2);
  d_Time time = scan<d_Time>(23, d_Time(), "10:30:05 pm", nullptr);
  // The hour field holds the hour plus the zone, 22 + 2 = 24, so it can exceed 23.
  EXPECT_EQ(time.hour_field(), 24);  // 22 o'clock in zone 2
  EXPECT_EQ(time.tz_hour(), 2);
  EXPECT_EQ(time.second(), 5);
  d_Timestamp stamp = scan<d_Timestamp>(24, d_Timestamp(), "1996-05-17 22:30", "%Y-%m-%d %H:%M");
  EXPECT_EQ(stamp.date().day(), 17);
  EXPECT_EQ(stamp.time().hour_field(), 24);
  d_Time::set_default_Time_Zone(0);
}

TEST(TextFormThroughTheTable, RefusedDefaultsAndCallersFormatsFallBackToTheBuiltInOne) {
  uint32_t block = 9;
  KoString out;
  // The default format is shared by every user of the table. The former one is kept here and put
  // back further down.
  const char* original = KoTypeMgr::ExchangeFormat(14, "<%lu>");
  EXPECT_STREQ(KoTypeMgr::PrintToKoString(14, out, &block, nullptr, 1).StrGet(), "<9>");
  uint32_t scanned = 0;
  KoTypeMgr::ScanFromKoString(14, &scanned, KoString("<12>"), nullptr, 1);
  EXPECT_EQ(scanned, 12u);
  // A format that cannot be used is still stored, and the call answers the one it replaces. It is
  // refused only on use, and then the built-in "#%lu" applies, not the earlier "<%lu>".
  EXPECT_STREQ(KoTypeMgr::ExchangeFormat(14, "%s%s%n"), "<%lu>");
  EXPECT_STREQ(KoTypeMgr::PrintToKoString(14, out, &block, nullptr, 1).StrGet(), "#9");
  KoTypeMgr::ScanFromKoString(14, &scanned, KoString("#13"), nullptr, 1);
  EXPECT_EQ(scanned, 13u);
  KoTypeMgr::ExchangeFormat(14, original);
  int32_t value = -4;
  EXPECT_STREQ(KoTypeMgr::PrintToKoString(2, out, &value, "%s", 1).StrGet(), "-4");
  KoDate date(1996, 5, 17);
  // The text is cleared first because the date row appends.
  out = "";
  EXPECT_STREQ(KoTypeMgr::PrintToKoString(12, out, &date, nullptr, 1).StrGet(), "Fri 17.May 1996");
}

// Every valid date-time printed with the default format scans back as itself, except at
// 12 o'clock, whose "12 pm" adds twelve hours (the reset value then).
TEST_F(TextForm, DefaultDateTimeTextsScanBackAsTheSameValue) {
  std::mt19937 random(11);
  for (int i = 0; i < 2000; ++i) {
    const KoDate date(int32_t(random() % 3652059 + 1721060));  // years 0 to 9999
    const KoDateTime value(date, KoTime(int8_t(random() % 24), int8_t(random() % 60), int8_t(random() % 60)));
    ASSERT_TRUE(value.IsDaTime());
    const std::string text = print(19, &value, nullptr);
    const KoDateTime back = scan<KoDateTime>(19, KoDateTime(), text.c_str(), nullptr);
    // Only hour 12 fails to come back. Hour 0 prints as "00 am" and 13 as "01 pm", which scan as 0
    // and 1 + 12, but 12 pm scans as 24, and the reset takes the date with it.
    if (value.Time().Hour() == 12) EXPECT_TRUE(back == KoDateTime(0, 1, 1, 0, 0, 0)) << text;
    else EXPECT_TRUE(back == value) << text;
  }
}

}  // namespace
