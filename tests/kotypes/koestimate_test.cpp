// Key position estimates through the type manager: shares and the bounds noted in seen.
#include "koestimate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kotypes/koidxbounds.h"
#include "kotypes/komagic.h"
#include "kotypes/kotypemgr.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The estimate helper passes this format with all its keys, so the key builders below write their
// numbers with the low byte first.
constexpr KoDataFormat kKeys = KoDF_LITTLE_KEY;

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// a is taken by value and extended, so the caller's vector stays as it is and calls can be nested.
Bytes concat(Bytes a, const Bytes& b) {
  for (uint8_t byte : b) a.push_back(byte);
  return a;
}
// The disk key of a text: 16-bit length (text and its 0), the text, the 0.
Bytes textKey(const std::string& text) {
  // The length counts the closing 0 but not its own two bytes: "ab" becomes 3, 0, 'a', 'b', 0.
  Bytes key = le16(uint16_t(text.size() + 1));
  for (char c : text) key.push_back(static_cast<uint8_t>(c));
  key.push_back(0);
  return key;
}
// A collating key in key form: flag 0xC0, 16-bit length, sort-key bytes, 0.
Bytes sortKeyForm(const Bytes& sortKey) {
  // Neither the flag nor the length field is counted in the length, so a sort key of 400 bytes has
  // length 401 and takes 404 bytes in all.
  Bytes key = {0xC0};
  key = concat(key, le16(uint16_t(sortKey.size() + 1)));
  key = concat(key, sortKey);
  key.push_back(0);
  return key;
}
Bytes plainCollating(const std::string& text) {
  // The flag 0x40 marks a collating key that still holds its text; sortKeyForm uses 0xC0 for one
  // that holds sort-key bytes. The layout after the flag is the same.
  Bytes key = {0x40};
  key = concat(key, le16(uint16_t(text.size() + 1)));
  key.insert(key.end(), text.begin(), text.end());
  key.push_back(0);
  return key;
}

// A bound that was not noted is a null pointer and becomes an empty vector, so the tests can
// compare an open side with Bytes{}.
Bytes noted(const uint8_t* key, uint32_t length) { return key ? Bytes(key, key + length) : Bytes{}; }

// A seen record that frees what the estimates noted; range records point at test-owned bytes.
struct Seen : KoIdxBounds {
  ~Seen() { ReleaseKeys(); }
  Bytes lower() const { return noted(lowerKey, lowerLength); }
  Bytes upper() const { return noted(upperKey, upperLength); }
};

struct Range : KoIdxBounds {
  // low_ and high_ receive their bytes before the body takes pointers into them. The pointers are
  // good as long as this object lives and its vectors are not resized, and they must not go to
  // ReleaseKeys, since the vectors own the memory.
  Range(Bytes low, Bytes high) : low_(std::move(low)), high_(std::move(high)) {
    lowerKey = low_.data();
    upperKey = high_.data();
    lowerLength = uint32_t(low_.size());
    upperLength = uint32_t(high_.size());
  }
  Bytes low_, high_;
};

// op is passed by reference because the estimate may add KoOP_WILDCARD to it. Tests therefore set
// op afresh before a call that follows a wildcard key.
float estimate(KoTypeId code, KoIdxBounds* range, uint8_t& op, const Bytes& key, KoIdxBounds* seen) {
  return KoTypeMgr::EvalAndBound(code, range, op, key.data(), kKeys, 1, seen);
}

struct ShareCase {
  uint8_t op;
  int32_t key;
  float share;
};

TEST(Estimate, IntegerSharesFollowTheKeysPlaceInTheRange) {
  // The range 1 to 100 has a width of 100. For key 51, LESS gives (51 - 1) / 100 = 0.5, LESS_EQUAL
  // 0.51 and EQUAL 1 / 100. A key outside moves to the nearer end for the ordering operators:
  // GREATER 0 counts from 1 and gives 99 / 100, LESS 200 counts from 100 and gives 99 / 100. EQUAL
  // outside the range gives 0.
  const ShareCase cases[] = {
      {KoOP_LESS, 51, 0.5f},       {KoOP_EQUAL, 51, 0.01f},
      {KoOP_GREATER, 0, 0.99f},    {KoOP_GREATER_EQUAL, 0, 1},
      {KoOP_LESS, 0, 0},           {KoOP_LESS_EQUAL, 51, 0.51f},
      {KoOP_NOT_EQUAL, 51, 0.99f}, {KoOP_GREATER_EQUAL, 100, 0.01f},
      {KoOP_GREATER, 200, 0},      {KoOP_LESS, 200, 0.99f},
      {KoOP_EQUAL, 200, 0},        {KoOP_EQUAL, -5, 0},
  };
  for (KoTypeId code : {2, 7}) {
    Range range(le32(1), le32(100));
    for (const ShareCase& c : cases) {
      // A copy is handed over, because op is a reference parameter; the check further down shows
      // that number keys leave it unchanged.
      uint8_t op = c.op;
      EXPECT_FLOAT_EQ(estimate(code, &range, op, le32(uint32_t(c.key)), nullptr), c.share)
          << int(code) << " op " << int(c.op) << " key " << c.key;
      EXPECT_EQ(op, c.op);
    }
  }
}

TEST(Estimate, EachNumericScaleReadsItsOwnDiskForm) {
  // All the ranges here are laid out so that LESS gives one half. For bytes that is 100 / 200; for
  // chars 0xB0 is -80 and 0x4F is 79, so key 0 gives 80 / 160. Reading a type with the wrong sign
  // or size would miss the half.
  uint8_t op = KoOP_LESS;
  Range bytes({0}, {199});
  EXPECT_FLOAT_EQ(estimate(10, &bytes, op, {100}, nullptr), 0.5f);  // unsigned byte
  Range chars({0xB0}, {0x4F});                                      // -80 .. 79
  EXPECT_FLOAT_EQ(estimate(0, &chars, op, {0}, nullptr), 0.5f);
  Range words(le16(0), le16(0xFFFF));
  EXPECT_FLOAT_EQ(estimate(5, &words, op, le16(0x8000), nullptr), 0.5f);
  Range shorts(le16(0x8000), le16(0x7FFF));
  EXPECT_FLOAT_EQ(estimate(1, &shorts, op, le16(0), nullptr), 0.5f);
  // The whole unsigned 32-bit range: exact, no wrap of the width to zero.
  Range unsigneds(le32(0), le32(0xFFFFFFFF));
  for (KoTypeId code : {6, 8, 9, 14})
    EXPECT_FLOAT_EQ(estimate(code, &unsigneds, op, le32(0x80000000), nullptr), 0.5f);
  Range ints(le32(0x80000000), le32(0x7FFFFFFF));
  EXPECT_FLOAT_EQ(estimate(7, &ints, op, le32(0), nullptr), 0.5f);

  // Floating-point ranges also add one to their width: 5 / (9 - 0 + 1) = 0.5.
  float lowF = 0, highF = 9, keyF = 5;
  Bytes fl(4), fh(4), fk(4);
  // memcpy lays the values out in machine order, which agrees with the little-endian key format
  // where the machine is little-endian.
  std::memcpy(fl.data(), &lowF, 4), std::memcpy(fh.data(), &highF, 4), std::memcpy(fk.data(), &keyF, 4);
  Range floats(fl, fh);
  for (KoTypeId code : {4, 25}) EXPECT_FLOAT_EQ(estimate(code, &floats, op, fk, nullptr), 0.5f);
  double lowD = 0, highD = 9, keyD = 5;
  Bytes dl(8), dh(8), dk(8);
  std::memcpy(dl.data(), &lowD, 8), std::memcpy(dh.data(), &highD, 8), std::memcpy(dk.data(), &keyD, 8);
  Range doubles(dl, dh);
  EXPECT_FLOAT_EQ(estimate(3, &doubles, op, dk, nullptr), 0.5f);
  // Big-endian keys read as such.
  Range big({0, 0, 0, 1}, {0, 0, 0, 100});
  const uint8_t key[] = {0, 0, 0, 51};
  op = KoOP_LESS;
  // Called directly, because the helper fixes the little-endian format. Key 51 in 1 to 100 gives
  // 50 / 100 if the bytes are read high byte first.
  EXPECT_FLOAT_EQ(KoTypeMgr::EvalAndBound(7, &big, op, key, KoDF_BIG_KEY, 1, nullptr), 0.5f);
}

TEST(Estimate, WithoutARangeNumbersGiveNothingButStillNoteTheKey) {
  const Bytes key = le32(42);
  struct NoteCase {
    uint8_t op;
    bool lower, upper;
  };
  // EQUAL bounds both sides, LESS the upper one and GREATER the lower one, while NOT_EQUAL bounds
  // neither. The share is 0 throughout, as numbers need a range to be measured against.
  for (NoteCase c : {NoteCase{KoOP_EQUAL, true, true}, NoteCase{KoOP_LESS, false, true},
                     NoteCase{KoOP_GREATER, true, false}, NoteCase{KoOP_NOT_EQUAL, false, false}}) {
    Seen seen;
    uint8_t op = c.op;
    EXPECT_EQ(estimate(7, nullptr, op, key, &seen), 0.0f);
    EXPECT_EQ(seen.lower(), c.lower ? key : Bytes{}) << int(c.op);
    EXPECT_EQ(seen.upper(), c.upper ? key : Bytes{}) << int(c.op);
  }
  // A bound already there stays.
  Seen seen;
  uint8_t op = KoOP_GREATER;
  estimate(7, nullptr, op, le32(5), &seen);
  op = KoOP_EQUAL;
  // EQUAL would note 9 on both sides, but the lower side already holds 5 from the call before, so
  // only the upper one takes the 9.
  estimate(7, nullptr, op, le32(9), &seen);
  EXPECT_EQ(seen.lower(), le32(5));
  EXPECT_EQ(seen.upper(), le32(9));
  // Arrays note all their values.
  Seen arrays;
  const Bytes two = concat(le32(1), le32(2));
  op = KoOP_EQUAL;
  // The count 2 makes the noted key 8 bytes long, both integers together.
  KoTypeMgr::EvalAndBound(7, nullptr, op, two.data(), kKeys, 2, &arrays);
  EXPECT_EQ(arrays.lower(), two);
}

TEST(Estimate, TextKeysWithAWildcardBoundTheirPrefix) {
  Seen seen;
  uint8_t op = KoOP_EQUAL;
  // The text before the wildcard becomes the lower bound. The same text with 0xFF appended becomes
  // the upper one, so keys that begin with "ab" fall between them. The length fields are 3 and 4
  // since they include the closing 0.
  estimate(11, nullptr, op, textKey("ab*"), &seen);
  EXPECT_EQ(op, KoOP_EQUAL | KoOP_WILDCARD);
  EXPECT_EQ(seen.lower(), (Bytes{3, 0, 'a', 'b', 0}));
  EXPECT_EQ(seen.upper(), (Bytes{4, 0, 'a', 'b', 0xFF, 0}));

  Seen untouched;
  op = KoOP_EQUAL;
  // A leading wildcard leaves no prefix to bound: the share is 1 and neither side is noted, though
  // op still gets the wildcard flag.
  EXPECT_FLOAT_EQ(estimate(11, nullptr, op, textKey("*b"), &untouched), 1.0f);
  EXPECT_EQ(op, KoOP_EQUAL | KoOP_WILDCARD);
  EXPECT_EQ(untouched.lowerKey, nullptr);
  EXPECT_EQ(untouched.upperKey, nullptr);

  Seen plain;
  // Without a wildcard, text behaves like a number: the key itself is noted, on the one side the
  // operator bounds, and op stays as it was.
  op = KoOP_GREATER_EQUAL;
  estimate(11, nullptr, op, textKey("abc"), &plain);
  EXPECT_EQ(op, KoOP_GREATER_EQUAL);
  EXPECT_EQ(plain.lower(), textKey("abc"));
  EXPECT_EQ(plain.upperKey, nullptr);
}

TEST(Estimate, TextSharesUseFourCharacterPrefixes) {
  // Prefix numbers in base 128: "a\0" is ('a' x 128 + 0) x 128 x 128.
  Range range(textKey("a"), textKey("c"));
  // One-letter texts have 0 for their other three digits. Between "a" and "c" lie 2 * 128^3 =
  // 4194304 steps, so "b" gives 2097152 / 4194305, just under one half.
  const double low = 'a' * 128.0 * 128 * 128, high = 'c' * 128.0 * 128 * 128;
  const double b = 'b' * 128.0 * 128 * 128;
  uint8_t op = KoOP_LESS;
  EXPECT_FLOAT_EQ(estimate(11, &range, op, textKey("b"), nullptr), float((b - low) / (high - low + 1)));
  op = KoOP_GREATER_EQUAL;
  EXPECT_FLOAT_EQ(estimate(11, &range, op, textKey("b"), nullptr), float((high - b + 1) / (high - low + 1)));
  op = KoOP_LESS;  // beyond the range the key is taken at its end
  EXPECT_FLOAT_EQ(estimate(11, &range, op, textKey("zz"), nullptr), float((high - low) / (high - low + 1)));
}

TEST(Estimate, LongKeysAreNotedWhole) {
  const std::string text(300, 'k');
  Seen seen;
  uint8_t op = KoOP_EQUAL;
  estimate(11, nullptr, op, textKey(text), &seen);
  // 300 characters, the closing 0 and the two length bytes make 303. The estimate uses a
  // four-character prefix, but the noted bound must keep the whole key.
  EXPECT_EQ(seen.lowerLength, 303u);
  EXPECT_EQ(seen.lower(), textKey(text));
  const Bytes sortKey(400, 0x41);
  Seen sorted;
  op = KoOP_EQUAL;
  estimate(20, nullptr, op, sortKeyForm(sortKey), &sorted);
  EXPECT_EQ(sorted.lowerLength, 404u);
  EXPECT_EQ(sorted.upper(), sortKeyForm(sortKey));
}

TEST(Estimate, CollatingKeysAreBoundedBySortKeys) {
  Seen seen;
  uint8_t op = KoOP_GREATER_EQUAL;
  estimate(21, nullptr, op, plainCollating("Ab"), &seen);
  // The text key was turned into its sort key before it was noted: flag 0xC0 and the bytes 0x54,
  // 0x5B stand where 0x40 and "Ab" stood.
  EXPECT_EQ(seen.lower(), (Bytes{0xC0, 3, 0, 0x54, 0x5B, 0}));
  EXPECT_EQ(seen.upperKey, nullptr);

  // Over the whole sort-key scale L = 0 and U = 0xFFFFFFFF; 'Ab' lies at x = 0x545B0000 and
  // its open end at xf = 0x545BFF00.
  Range all(sortKeyForm({0, 0, 0, 0}), sortKeyForm({0xFF, 0xFF, 0xFF, 0xFF}));
  // The first four sort-key bytes are read as one number, high byte first. The open end puts 0xFF
  // after the two bytes of "Ab", just as a wildcard's upper bound does.
  const double width = 4294967296.0, x = 0x545B0000, xf = 0x545BFF00;
  op = KoOP_GREATER_EQUAL;
  EXPECT_FLOAT_EQ(estimate(21, &all, op, plainCollating("Ab"), nullptr),
                  float((width - 1 - xf + xf - x + 1) / width));
  op = KoOP_EQUAL;
  // A collating key matches a stretch of the scale and not one point: 0xFF00 + 1 = 65281 places
  // out of 2^32.
  EXPECT_FLOAT_EQ(estimate(21, &all, op, plainCollating("Ab"), nullptr), float((xf - x + 1) / width));
  op = KoOP_LESS;
  EXPECT_FLOAT_EQ(estimate(21, &all, op, plainCollating("Ab"), nullptr), float((x + 1) / width));

  Seen wild;
  op = KoOP_EQUAL;
  estimate(21, &all, op, plainCollating("ab*"), &wild);
  EXPECT_EQ(op, KoOP_EQUAL | KoOP_WILDCARD);
  // "ab*" gives the same bytes 0x54, 0x5B as "Ab" above, so for code 21 the bounds do not depend
  // on the case of the letters.
  EXPECT_EQ(wild.lower(), (Bytes{0xC0, 3, 0, 0x54, 0x5B, 0}));
  EXPECT_EQ(wild.upper(), (Bytes{0xC0, 4, 0, 0x54, 0x5B, 0xFF, 0}));

  Seen none;
  op = KoOP_EQUAL;
  EXPECT_FLOAT_EQ(estimate(20, &all, op, plainCollating("?x"), &none), 1.0f);
  EXPECT_EQ(none.lowerKey, nullptr);
  op = KoOP_EQUAL;
  EXPECT_EQ(estimate(20, &all, op, plainCollating(""), &none), 0.0f);
  EXPECT_EQ(none.lowerKey, nullptr);

  // A key already in key form is its own sort key.
  Seen keyed;
  op = KoOP_LESS_EQUAL;
  estimate(20, nullptr, op, sortKeyForm({0x10, 0x20}), &keyed);
  EXPECT_EQ(keyed.upper(), sortKeyForm({0x10, 0x20}));
}

// A year of 0xFFFF, or a month or day of 0xFF, is -1 and means "any".
Bytes dateKey(uint16_t year, uint8_t month, uint8_t day) { return concat(le16(year), {month, day}); }

TEST(Estimate, AnyYearDatesSpanEveryYearOfTheirOwnOrder) {
  Seen koDate;
  uint8_t op = KoOP_EQUAL;
  EXPECT_EQ(estimate(12, nullptr, op, dateKey(0xFFFF, 5, 0xFF), &koDate), 0.0f);
  // KoDate compares years as signed 16-bit values, and 0x8000 to 0x7FFF is that whole span. The
  // open day likewise becomes 0x80 to 0x7F, while the given month 5 stays on both sides.
  EXPECT_EQ(koDate.lower(), dateKey(0x8000, 5, 0x80));
  EXPECT_EQ(koDate.upper(), dateKey(0x7FFF, 5, 0x7F));

  // d_Date years compare unsigned: the bounds are 0 and 0xFFFF, not the inverted 0x8000..0x7FFF.
  Seen odmg;
  op = KoOP_EQUAL;
  EXPECT_EQ(estimate(22, nullptr, op, dateKey(0xFFFF, 0xFF, 3), &odmg), 1.0f);
  EXPECT_EQ(odmg.lower(), dateKey(0x0000, 0x80, 3));
  EXPECT_EQ(odmg.upper(), dateKey(0xFFFF, 0x7F, 3));
  int status = 0;
  const Bytes inside = dateKey(1996, 5, 17);
  // Checks the bounds with the compare that will use them: 17 May 1996 must lie strictly between
  // the two noted keys.
  EXPECT_LT(KoTypeMgr::Cmp(22, 4, odmg.lowerKey, 4, inside.data(), 1, kKeys, status), 0);
  EXPECT_GT(KoTypeMgr::Cmp(22, 4, odmg.upperKey, 4, inside.data(), 1, kKeys, status), 0);
}

// Months count 31 days and years 12 * 31 = 372, so later dates get larger numbers, with gaps after
// short months. The 40000 keeps the sum positive even for year -32768.
int64_t dateScale(int year, int month, int day) { return (year + 40000) * 372LL + month * 31 + day; }

TEST(Estimate, DatesAreSharesOfTheirDayScale) {
  Range range(dateKey(1996, 1, 1), dateKey(1996, 12, 31));
  const double low = double(dateScale(1996, 1, 1)), high = double(dateScale(1996, 12, 31));
  // Without the year's share, 1 July is 7 * 31 + 1 = 218, 1 January 32 and 31 December 403. LESS
  // thus gives (218 - 32) / (371 + 1) = 0.5.
  const double x = double(dateScale(1996, 7, 1));
  uint8_t op = KoOP_LESS;
  EXPECT_FLOAT_EQ(estimate(12, &range, op, dateKey(1996, 7, 1), nullptr),
                  float((x - low) / (high - low + 1)));
  EXPECT_FLOAT_EQ(estimate(22, &range, op, dateKey(1996, 7, 1), nullptr),
                  float((x - low) / (high - low + 1)));
  // A month of "any" counts as December on the scale.
  const double december = double(dateScale(1996, 12, 1));
  EXPECT_FLOAT_EQ(estimate(12, &range, op, dateKey(1996, 0xFF, 1), nullptr),
                  float((december - low) / (high - low + 1)));
  // Beyond the range: KoDate moves the key onto the range's end, d_Date counts on.
  const double later = double(dateScale(1997, 7, 1));
  EXPECT_FLOAT_EQ(estimate(12, &range, op, dateKey(1997, 7, 1), nullptr),
                  float((high - low) / (high - low + 1)));
  EXPECT_FLOAT_EQ(estimate(22, &range, op, dateKey(1997, 7, 1), nullptr),
                  float((later - low) / (high - low + 1)));
  op = KoOP_GREATER;
  EXPECT_EQ(estimate(22, &range, op, dateKey(1997, 7, 1), nullptr), 0.0f);
}

TEST(Estimate, TimesAndDateTimesUseTheirScales) {
  Range times({0, 0, 0}, {23, 59, 59});
  uint8_t op = KoOP_LESS;
  // Times are counted in seconds, 0 to 86399, so the width is 86400 and noon lies at 43200.
  EXPECT_FLOAT_EQ(estimate(13, &times, op, {12, 0, 0}, nullptr), float(43200.0 / 86400.0));

  const Bytes from = concat(le16(2000), {1, 1, 0, 0, 0}), to = concat(le16(2000), {1, 1, 10, 0, 0});
  Range dateTimes(from, to);
  op = KoOP_GREATER_EQUAL;
  // This scale counts minutes: the range is 600 of them, the key lies at 300, and its 59 seconds
  // make no difference. GREATER_EQUAL gives 301 / 601.
  EXPECT_FLOAT_EQ(estimate(19, &dateTimes, op, concat(le16(2000), {1, 1, 5, 0, 59}), nullptr),
                  float((600.0 - 300 + 1) / 601));

  // d_Time: zone, zone minutes, hour field, minute field, second, hundredths.
  Range odmgTimes({0, 0, 0, 0, 0, 0}, {0, 0, 23, 59, 59, 0});
  op = KoOP_LESS;
  // The zone hour of 2 and the 99 hundredths leave the result at exactly 43200 / 86400, so neither
  // enters the scale.
  EXPECT_FLOAT_EQ(estimate(23, &odmgTimes, op, {2, 0, 12, 0, 0, 99}, nullptr), float(43200.0 / 86400.0));
}

TEST(Estimate, TimestampHoursWeighAsMuchAsDays) {
  // Day d at 01:00 and day d + 1 at 00:00 lie at the same place of the scale.
  const Bytes oneAm = concat(dateKey(1996, 1, 1), {0, 0, 1, 0, 0, 0});
  const Bytes nextMidnight = concat(dateKey(1996, 1, 2), {0, 0, 0, 0, 0, 0});
  Range range(oneAm, oneAm);
  uint8_t op = KoOP_EQUAL;
  EXPECT_FLOAT_EQ(estimate(24, &range, op, nextMidnight, nullptr), 1.0f);
  op = KoOP_LESS;
  EXPECT_FLOAT_EQ(estimate(24, &range, op, nextMidnight, nullptr), 0.0f);
  // The 32-bit scale passes from 2^31 - 1 to -2^31 between 3 and 4 November of the year 88; a
  // range across it still measures its width.
  const Bytes before = concat(dateKey(88, 11, 3), {0, 0, 0, 0, 0, 0});
  const Bytes after = concat(dateKey(88, 11, 5), {0, 0, 0, 0, 0, 0});
  const Bytes middle = concat(dateKey(88, 11, 4), {0, 0, 0, 0, 0, 0});
  // Two days make 7200 steps and a width of 7201, with the middle day at 3600. LESS and
  // GREATER_EQUAL share out the width without overlap: 3600 + 3601 = 7201.
  Range across(before, after);
  op = KoOP_LESS;
  EXPECT_FLOAT_EQ(estimate(24, &across, op, middle, nullptr), float(3600.0 / 7201.0));
  op = KoOP_GREATER_EQUAL;
  EXPECT_FLOAT_EQ(estimate(24, &across, op, middle, nullptr), float(3601.0 / 7201.0));
  Seen seen;
  op = KoOP_GREATER;
  // What is noted is the key's own bytes. The scale, on which this key equals the range's 01:00,
  // has no influence on it.
  estimate(24, &range, op, nextMidnight, &seen);
  EXPECT_EQ(seen.lower(), nextMidnight);
  EXPECT_EQ(seen.upperKey, nullptr);
}

TEST(Estimate, TimestampsWidenTheOpenPartsOfTheirDate) {
  const Bytes time = {0, 0, 10, 0, 0, 0};
  struct BoundCase {
    uint8_t op;
    Bytes date, lower, upper;  // lower or upper empty: that side stays open
  };
  // An open year becomes 0 to 0xFFFF, as these years compare unsigned, and an open month or day
  // 0x80 to 0x7F; given parts stay. LESS and GREATER_EQUAL widen the one side they note. In the
  // LESS row the year looks unchanged, because 0xFFFF is both "any" and the highest year.
  const BoundCase cases[] = {
      {KoOP_EQUAL, dateKey(0xFFFF, 3, 0xFF), dateKey(0, 3, 0x80), dateKey(0xFFFF, 3, 0x7F)},
      {KoOP_EQUAL, dateKey(2020, 0xFF, 0xFF), dateKey(2020, 0x80, 0x80), dateKey(2020, 0x7F, 0x7F)},
      {KoOP_EQUAL, dateKey(2020, 0xFF, 10), dateKey(2020, 0x80, 10), dateKey(2020, 0x7F, 10)},
      {KoOP_EQUAL, dateKey(2020, 6, 10), dateKey(2020, 6, 10), dateKey(2020, 6, 10)},
      {KoOP_LESS, dateKey(0xFFFF, 6, 10), {}, dateKey(0xFFFF, 6, 10)},
      {KoOP_GREATER_EQUAL, dateKey(0xFFFF, 6, 0xFF), dateKey(0, 6, 0x80), {}},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.date[2]) << "-" << int(c.date[3]) << " op " << int(c.op));
    Seen seen;
    uint8_t op = c.op;
    estimate(24, nullptr, op, concat(c.date, time), &seen);
    // The time is carried into the bounds as given; widening touches the date alone. An empty
    // expected date means that the side is open, so no time is appended.
    EXPECT_EQ(seen.lower(), c.lower.empty() ? Bytes{} : concat(c.lower, time));
    EXPECT_EQ(seen.upper(), c.upper.empty() ? Bytes{} : concat(c.upper, time));
  }
  // On a range of a year: an open year keeps all of it, an open month counts as December.
  Range year(concat(dateKey(2020, 1, 1), time), concat(dateKey(2020, 12, 31), time));
  uint8_t op = KoOP_EQUAL;
  // The range covers 2020 alone, but an open year does not restrict it, so the share is the full
  // 1.
  EXPECT_EQ(estimate(24, &year, op, concat(dateKey(0xFFFF, 3, 0xFF), time), nullptr), 1.0f);
  op = KoOP_LESS;
  EXPECT_FLOAT_EQ(estimate(24, &year, op, concat(dateKey(2020, 0xFF, 1), time), nullptr),
                  estimate(24, &year, op, concat(dateKey(2020, 12, 1), time), nullptr));
}

TEST(Estimate, ShareArithmetic) {
  using kotypes::estimate::evalShare;
  // evalShare returns places on the scale, not yet divided by the width. With 1 to 100, key 51 has
  // 51 places up to and including it, 49 above it and 50 from it on. Keys beyond an end count from
  // that end, so 500 with LESS_EQUAL gives all 100.
  EXPECT_EQ(evalShare(KoOP_LESS_EQUAL, 51, 1, 100), 51);
  EXPECT_EQ(evalShare(KoOP_GREATER, 51, 1, 100), 49);
  EXPECT_EQ(evalShare(KoOP_GREATER_EQUAL, 51, 1, 100), 50);
  EXPECT_EQ(evalShare(KoOP_NOT_EQUAL, 51, 1, 100), 99);
  EXPECT_EQ(evalShare(KoOP_LESS_EQUAL, 500, 1, 100), 100);
  EXPECT_EQ(evalShare(KoOP_GREATER_EQUAL, -500, 1, 100), 100);
  EXPECT_EQ(evalShare(KoOP_NOT_EQUAL, 500, 1, 100), 99);  // as the formula gives
}

}  // namespace

namespace {

// The key takes 10 bytes: block and low with four each, then high with two.
Bytes objIdKey(uint32_t block, uint32_t low, uint16_t high) {
  return concat(concat(le32(block), le32(low)), le16(high));
}

TEST(IdentityEstimate, ObjectIdsLieOnTheirSurrogateScale) {
  Range range(objIdKey(0, 1, 0), objIdKey(0, 100, 0));
  uint8_t op = KoOP_LESS;
  // The range has block 0 and the key block 7, yet the share is (51 - 1) / 100: the block does not
  // enter the scale.
  EXPECT_FLOAT_EQ(estimate(15, &range, op, objIdKey(7, 51, 0), nullptr), 0.5f);
  // The high part weighs 65535.
  Range wide(objIdKey(0, 0, 0), objIdKey(0, 0, 2));
  // The scale runs from 0 to 2 * 65535 = 131070, a width of 131071, and a high part of 1 lies at
  // 65535.
  EXPECT_FLOAT_EQ(estimate(15, &wide, op, objIdKey(0, 0, 1), nullptr), float(65535.0 / 131071.0));
  Seen seen;
  op = KoOP_EQUAL;
  estimate(15, nullptr, op, objIdKey(7, 51, 3), &seen);
  // The noted bounds hold all ten bytes, including the block that the scale leaves out.
  EXPECT_EQ(seen.lower(), objIdKey(7, 51, 3));
  EXPECT_EQ(seen.upper(), objIdKey(7, 51, 3));
}

TEST(IdentityEstimate, ClassIdsKeepEverythingAndReferencesUseTheWholeScale) {
  Seen seen;
  uint8_t op = KoOP_EQUAL;
  // Class ids give a share of 1 even for EQUAL and note nothing, so seen is still empty for the
  // references below.
  EXPECT_EQ(estimate(16, nullptr, op, concat(le16(5), le16(1)), &seen), 1.0f);
  EXPECT_EQ(seen.lowerKey, nullptr);

  const Bytes ref = concat(objIdKey(1, 0, 0), concat(le16(1), le16(40)));  // database 1
  // The place of a reference in database 1 is 65535 * (2^32 - 1). No range is passed: unlike
  // numbers, references are measured against a fixed width of 2^64, so LESS gives about 0.000015.
  const long double x = 65535.0L * 4294967295.0L;
  op = KoOP_LESS;
  EXPECT_FLOAT_EQ(estimate(17, nullptr, op, ref, &seen), float(x / 18446744073709551616.0L));
  EXPECT_EQ(seen.upper(), ref);
  EXPECT_EQ(seen.lowerKey, nullptr);
  op = KoOP_GREATER_EQUAL;
  EXPECT_FLOAT_EQ(estimate(17, nullptr, op, ref, nullptr),
                  float((18446744065119617024.0L - x) / 18446744073709551616.0L));
  op = KoOP_EQUAL;
  // A single reference is one place in 2^64, which a float can still hold as a value other than 0.
  EXPECT_FLOAT_EQ(estimate(17, nullptr, op, ref, nullptr), float(1 / 18446744073709551616.0L));
}

}  // namespace
