#pragma once
// KoDate: a calendar date of year (16-bit), month and day (signed bytes). Constructors do not
// validate; IsDate tells validity. A part of -1 means "any" to operator!= and, in pattern mode,
// to DateCompare. Arithmetic goes through day numbers (Julian Day Numbers of the proleptic
// Gregorian calendar). Type code 12; 4 bytes in memory and on disk (see kodate.cpp).
#include <cstdint>

#include "kotypes/kotypeentry.h"

class KoString;

enum class KoDaysOfTheWeek : int8_t { Monday, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday };

class KOTYPES_API KoDate {
 public:
  static constexpr uint32_t kDiskLen = 4;

  KoDate();  // today's local date
  explicit KoDate(int32_t dayNumber);
  KoDate(int16_t year, int8_t month, int8_t day) : year_(year), month_(month), day_(day) {}

  int16_t& Year() { return year_; }
  int8_t& Month() { return month_; }
  int8_t& Day() { return day_; }
  int16_t Year() const { return year_; }
  int8_t Month() const { return month_; }
  int8_t Day() const { return day_; }

  explicit operator int32_t() const { return dayabs(); }  // the day number

  KoDate operator+(int32_t days) const;
  KoDate operator-(int32_t days) const;
  int32_t operator-(const KoDate& other) const;  // this day number minus the other's
  KoDate& operator++();
  KoDate& operator--();
  KoDate& operator+=(int32_t days);
  KoDate& operator-=(int32_t days);

  // 1 when all three parts are equal; "any" parts are not honoured here.
  int operator==(const KoDate& other) const {
    return year_ == other.year_ && month_ == other.month_ && day_ == other.day_;
  }
  // Three-way difference by year, month, day, skipping every part that is -1 in either date.
  int operator!=(const KoDate& other) const;
  int operator<(const KoDate& other) const { return (*this != other) < 0; }
  int operator>(const KoDate& other) const { return (*this != other) > 0; }

  int IsDate() const;
  int IsLastDayOfTheMonth() const { return daynxtmonth() == 1; }
  KoDaysOfTheWeek DayOfTheDate() const;
  // "Monday" ... "Sunday", the name of DayOfTheDate().
  KoString PrintDayOfTheDate() const;
  KoDate& Today();

  // Type-table handlers of code 12.
  static void* Create(uint32_t n);
  static void* Delete(void* p, uint32_t n);
  static uint32_t Store(void* dst, const void* src, KoDataFormat format, uint32_t n);
  static uint32_t Load(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen);
  static uint32_t SizeGet(const void* data, KoDataFormat dataFormat, KoDataFormat diskFormat, uint32_t n);
  static uint32_t SizeGetFromMemFile(MemFile& file, KoDataFormat diskFormat, uint32_t n);
  static uint32_t Translate(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                            KoDataFormat srcFormat, uint32_t srcLen);
  static void Construct(void* p, uint32_t count, uint32_t stride);  // today's date, count times
  static void Destruct(void* p, uint32_t count, uint32_t stride);

 protected:
  int32_t dayabs() const;
  void dateabs(int32_t dayNumber);
  int32_t daynxtmonth() const;
  // The integer steps of the calendar: quotient and remainder of the magnitudes, negated when
  // the signs differ.
  static int32_t divide(int32_t a, int32_t b);
  static int32_t modulo(int32_t a, int32_t b);

 private:
  int16_t year_;
  int8_t month_;
  int8_t day_;
};

static_assert(sizeof(KoDate) == 4, "dates lie 4 bytes apart in application objects");

// Compare of type 12 (KoCmpFuncPtr). Memory form by operator!=; disk form by year, month and
// day, where -1 parts of b mean "any" while the compare mode (GetKoMagic) is non-zero.
KOTYPES_API int DateCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b,
                            uint32_t n, int& status);
