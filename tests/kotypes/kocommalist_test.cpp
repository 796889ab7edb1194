// Comma lists through the type manager: the texts written, and that every value reads back as
// itself (member conversion between class versions depends on it).
#include "kocommalist.h"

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

namespace {

// Type code of KoString, also needed to free the texts that the type manager returns.
constexpr KoTypeId kString = 11;

// The list of n values, freed as the caller must free it.
std::string listOf(KoTypeId code, const void* values, uint32_t n) {
  KoString* text = KoTypeMgr::ConvertToKoString(values, code, n);
  // Types without a list give null; the marker lets a failed conversion show up in the comparison.
  if (!text) return "<null>";
  std::string s = text->StrGet();
  // The returned text belongs to the caller and is released as an array of one KoString, after its
  // characters have been copied.
  KoTypeMgr::Delete(kString, text, 1);
  return s;
}

// A value array of n made by the type manager from the text; the caller deletes it with n.
template <class T>
T* fromList(KoTypeId code, const char* text, uint32_t n) {
  // T must be the C++ type that belongs to the code, because the result is cast from void* without
  // a check.
  return static_cast<T*>(KoTypeMgr::ConvertFromKoString(KoString(text), code, n));
}

TEST(CommaList, NumbersAreWrittenInTheirOwnSignedness) {
  const int16_t shorts[] = {1, -2};
  EXPECT_EQ(listOf(1, shorts, 2), "1,-2,");
  const uint16_t words[] = {65535, 0};
  EXPECT_EQ(listOf(5, words, 2), "65535,0,");
  const uint32_t dwords[] = {4294967295u};
  EXPECT_EQ(listOf(6, dwords, 1), "4294967295,");
  EXPECT_EQ(listOf(8, dwords, 1), "4294967295,");
  // A count of 0 still writes one value, the same as a count of 1.
  EXPECT_EQ(listOf(9, dwords, 0), "4294967295,");
  const int32_t longs[] = {-2147483647 - 1};
  EXPECT_EQ(listOf(2, longs, 1), "-2147483648,");
  EXPECT_EQ(listOf(7, longs, 1), "-2147483648,");
  // The byte 200 tells the two char types apart: code 0 reads it as signed, 200 - 256 = -56, and
  // code 10 as unsigned.
  const char chars[] = {'A', char(200)};
  EXPECT_EQ(listOf(0, chars, 2), "65,-56,");
  EXPECT_EQ(listOf(10, chars, 2), "65,200,");
  // Doubles are written with up to 17 significant digits and floats with up to 9, enough to read
  // back the same value. That is why 0.1 does not appear as plain "0.1".
  const double doubles[] = {0.1, -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(listOf(3, doubles, 2), "0.10000000000000001,-inf,");
  const float floats[] = {0.1f};
  EXPECT_EQ(listOf(4, floats, 1), "0.100000001,");
}

TEST(CommaList, TypesWithoutAListAnswerNull) {
  uint32_t block = 1;
  EXPECT_EQ(KoTypeMgr::ConvertToKoString(&block, 14, 1), nullptr);
  EXPECT_EQ(KoTypeMgr::ConvertFromKoString(KoString("1,"), 14, 1), nullptr);
  for (KoTypeId code : {15, 16, 17, 18}) {
    // A real value is passed, so the null answer comes from the type and not from a missing value.
    void* value = KoTypeMgr::Create(code, 1);
    EXPECT_EQ(KoTypeMgr::ConvertToKoString(value, code, 1), nullptr) << int(code);
    EXPECT_EQ(KoTypeMgr::ConvertFromKoString(KoString("1,"), code, 1), nullptr) << int(code);
    KoTypeMgr::Delete(code, value, 1);
  }
}

TEST(CommaList, ReadingCutsThroughEachCommaAndRepeatsTheRestWhenNoneIsLeft) {
  // After 1 the text is cut through its comma, leaving "-2", which has no comma to cut through.
  int16_t* shorts = fromList<int16_t>(1, "1,-2", 3);
  ASSERT_NE(shorts, nullptr);
  EXPECT_EQ(shorts[0], 1);
  EXPECT_EQ(shorts[1], -2);
  EXPECT_EQ(shorts[2], -2);  // no "," after -2: the rest is read again
  KoTypeMgr::Delete(1, shorts, 3);

  // The first item skips the blank and stops at 'a', giving 12; the empty item and "x" hold no
  // digits and give 0.
  int32_t* ints = fromList<int32_t>(7, " 12abc,,x,", 3);
  EXPECT_EQ(ints[0], 12);
  EXPECT_EQ(ints[1], 0);
  EXPECT_EQ(ints[2], 0);
  KoTypeMgr::Delete(7, ints, 3);

  // Old lists wrote words and dwords signed; they still read as the same bits.
  uint16_t* word = fromList<uint16_t>(5, "-1,", 1);
  EXPECT_EQ(*word, 65535);
  KoTypeMgr::Delete(5, word, 1);
  // As in writing, a count of 0 stands for one value, and the array is deleted with the same 0.
  uint32_t* dword = fromList<uint32_t>(6, "-1,", 0);
  EXPECT_EQ(*dword, 4294967295u);
  KoTypeMgr::Delete(6, dword, 0);
}

TEST(CommaList, TextsAreWrittenUnescaped) {
  KoString* texts = static_cast<KoString*>(KoTypeMgr::Create(kString, 2));
  texts[0] = "a";
  // The comma inside this text is written like a separator, so two texts give a list that reads as
  // three items. Such a text does not come back whole.
  texts[1] = "b,c";
  EXPECT_EQ(listOf(kString, texts, 2), "a,b,c,");
  KoTypeMgr::Delete(kString, texts, 2);

  // Only the first two items are read; "c" is left over and ignored.
  KoString* back = fromList<KoString>(kString, "a,b,c,", 2);
  EXPECT_STREQ(back[0].StrGet(), "a");
  EXPECT_STREQ(back[1].StrGet(), "b");
  KoTypeMgr::Delete(kString, back, 2);

  // Without a comma nothing is cut off, so both elements receive the whole text.
  back = fromList<KoString>(kString, "last", 2);
  EXPECT_STREQ(back[0].StrGet(), "last");
  EXPECT_STREQ(back[1].StrGet(), "last");
  KoTypeMgr::Delete(kString, back, 2);

  // An empty item gives an empty string and still uses up its comma, so the second element is "x".
  KoIString* collating = fromList<KoIString>(20, ",x,", 2);
  EXPECT_TRUE(!collating[0]);
  EXPECT_STREQ(collating[1].StrGet(), "x");
  EXPECT_EQ(collating[1].FlagsGet(), 0);
  EXPECT_EQ(listOf(20, collating, 2), ",x,");
  KoTypeMgr::Delete(20, collating, 2);
}

TEST(CommaList, CalendarValuesAreDayNumbersAndSeconds) {
  // The day number comes before the colon and the seconds since midnight after it: 1 hour is 3600.
  const KoDateTime stamp(2000, 1, 1, 1, 0, 0);
  EXPECT_EQ(listOf(19, &stamp, 1), "2451545:3600,");
  const KoDate date(2000, 1, 1);
  EXPECT_EQ(listOf(12, &date, 1), "2451545,");
  // 1 * 3600 + 2 * 60 + 3 = 3723 seconds.
  const KoTime time(1, 2, 3);
  EXPECT_EQ(listOf(13, &time, 1), "3723,");

  KoDateTime* back = fromList<KoDateTime>(19, "2451545:3600,2451546:7,", 2);
  EXPECT_TRUE(back[0] == KoDateTime(2000, 1, 1, 1, 0, 0));
  EXPECT_TRUE(back[1] == KoDateTime(2000, 1, 2, 0, 0, 7));
  KoTypeMgr::Delete(19, back, 2);

  // A leap day shows that the day number converts to the calendar and back correctly at the end of
  // February.
  const d_Date odmgDate(1996, 2, 29);
  EXPECT_EQ(listOf(22, &odmgDate, 1), "2450143,");
  d_Date* dates = fromList<d_Date>(22, "2450143,-5,", 2);
  EXPECT_EQ(dates[0].year(), 1996);
  EXPECT_EQ(dates[0].day(), 29);
  EXPECT_EQ(dates[1].year(), 0);  // a negative day number gives 1 January of year 0
  EXPECT_EQ(dates[1].month(), 1);
  KoTypeMgr::Delete(22, dates, 2);

  // One day, hour and minute and 1.5 seconds make 86400 + 3600 + 60 + 1.5 = 90061.5, one number
  // with no separate day part.
  const d_Interval interval(1, 1, 1, 1.5f);
  EXPECT_EQ(listOf(25, &interval, 1), "90061.5,");
}

TEST(CommaList, OdmgTimesAreWrittenWithoutTheirZone) {
  // The default zone is shared by all times, so it is set back to 0 at the end of the test.
  d_Time::set_default_Time_Zone(2);
  const d_Time time(10, 30, 15.0f);  // stored as hour 12 in zone 2
  // 10 * 3600 + 30 * 60 + 15 = 37815: the stored hour 12 is written less the 2 hours of its zone.
  EXPECT_EQ(listOf(23, &time, 1), "37815,");
  // The text names no zone, so reading applies the default one: hour 10 becomes 12 with zone hour
  // 2. The default must therefore still be set here.
  d_Time* back = fromList<d_Time>(23, "37815,", 1);
  EXPECT_EQ(back->hour_field(), 12);
  EXPECT_EQ(back->tz_hour(), 2);
  EXPECT_EQ((*back != time), 0);
  KoTypeMgr::Delete(23, back, 1);

  const d_Timestamp stamp(d_Date(2000, 1, 1), time);
  EXPECT_EQ(listOf(24, &stamp, 1), "2451545:37815,");
  // The time part of a timestamp follows the same rule, so this also needs the default zone of 2.
  d_Timestamp* stamps = fromList<d_Timestamp>(24, "2451545:37815,", 1);
  EXPECT_EQ((*stamps != stamp), 0);
  KoTypeMgr::Delete(24, stamps, 1);
  d_Time::set_default_Time_Zone(0);
}

// Every value of the numeric types reads back bit for bit, the extremes and random ones alike.
template <class T>
void expectRoundTrip(KoTypeId code, const std::vector<T>& values) {
  const std::string text = listOf(code, values.data(), uint32_t(values.size()));
  T* back = fromList<T>(code, text.c_str(), uint32_t(values.size()));
  ASSERT_NE(back, nullptr);
  for (size_t i = 0; i < values.size(); ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      // Text does not keep the sign and payload bits of a NaN, so only its being a NaN is checked.
      if (std::isnan(values[i])) {
        EXPECT_TRUE(std::isnan(back[i]));
        continue;
      }
    }
    // Comparing bytes instead of values tells -0.0 from 0.0, which operator== would call equal.
    EXPECT_EQ(std::memcmp(&back[i], &values[i], sizeof(T)), 0) << int(code) << " " << text;
  }
  KoTypeMgr::Delete(code, back, uint32_t(values.size()));
}

template <class T>
std::vector<T> samples(std::mt19937_64& random) {
  // For floating types min() is the smallest positive normal number, so lowest() is added below
  // for the negative end. For unsigned types T(-1) is the maximum again.
  std::vector<T> v = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0), T(1), T(-1)};
  if constexpr (std::is_floating_point_v<T>) {
    v.push_back(std::numeric_limits<T>::denorm_min());
    v.push_back(std::numeric_limits<T>::lowest());
    v.push_back(std::numeric_limits<T>::infinity());
    v.push_back(std::numeric_limits<T>::quiet_NaN());
    v.push_back(T(-0.0));
    for (int i = 0; i < 200; ++i) {
      using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
      // Random bit patterns, unlike random values, spread over all exponents and can also give
      // denormals and NaNs.
      Bits bits = Bits(random());
      T value;
      std::memcpy(&value, &bits, sizeof value);
      v.push_back(value);
    }
  } else {
    // The conversion keeps the low bits of the random number, so the whole range of T can occur,
    // negative values included.
    for (int i = 0; i < 200; ++i) v.push_back(T(random()));
  }
  return v;
}

TEST(CommaList, EveryNumberReadsBackAsItself) {
  // The fixed seed gives the same samples in each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  // Each template type must have the size and signedness of its code, because the arrays pass
  // through void*.
  expectRoundTrip<int8_t>(0, samples<int8_t>(random));
  expectRoundTrip<int16_t>(1, samples<int16_t>(random));
  expectRoundTrip<int32_t>(2, samples<int32_t>(random));
  expectRoundTrip<double>(3, samples<double>(random));
  expectRoundTrip<float>(4, samples<float>(random));
  expectRoundTrip<uint16_t>(5, samples<uint16_t>(random));
  expectRoundTrip<uint32_t>(6, samples<uint32_t>(random));
  expectRoundTrip<int32_t>(7, samples<int32_t>(random));
  expectRoundTrip<uint32_t>(8, samples<uint32_t>(random));
  expectRoundTrip<uint32_t>(9, samples<uint32_t>(random));
  expectRoundTrip<uint8_t>(10, samples<uint8_t>(random));
}

TEST(CommaList, IntervalsKeepTheirFractions) {
  // Fractions, negative values and a number far beyond any calendar range must all survive the
  // text.
  std::vector<float> seconds = {0.25f, -3600.5f, 90061.0f, 1e30f, -0.001f};
  d_Interval* values = static_cast<d_Interval*>(KoTypeMgr::Create(25, uint32_t(seconds.size())));
  // Everything goes in as seconds, so days, hours and minutes add no rounding of their own.
  for (size_t i = 0; i < seconds.size(); ++i) values[i] = d_Interval(0, 0, 0, seconds[i]);
  const std::string text = listOf(25, values, uint32_t(seconds.size()));
  d_Interval* back = fromList<d_Interval>(25, text.c_str(), uint32_t(seconds.size()));
  // The comparison is exact, without a tolerance, so the list must carry enough digits to restore
  // the float.
  for (size_t i = 0; i < seconds.size(); ++i) EXPECT_EQ(back[i].total_seconds(), seconds[i]) << text;
  KoTypeMgr::Delete(25, values, uint32_t(seconds.size()));
  KoTypeMgr::Delete(25, back, uint32_t(seconds.size()));
}

}  // namespace
