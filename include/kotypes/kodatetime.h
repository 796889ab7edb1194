#pragma once
// KoDateTime: a KoDate followed by a KoTime; every operation works on the two parts.
// Type code 19; 8 bytes in memory, 7 on disk (see kodatetime.cpp).
#include <cstdint>

#include "kotypes/kodate.h"
#include "kotypes/kotime.h"

class KOTYPES_API KoDateTime {
 public:
  static constexpr uint32_t kDiskLen = 7;

  KoDateTime();  // today and now, from one reading of the clock
  KoDateTime(int16_t year, int8_t month, int8_t day, int8_t hour, int8_t minutes, int8_t seconds)
      : date_(year, month, day), time_(hour, minutes, seconds) {}
  KoDateTime(const KoDate& date, const KoTime& time) : date_(date), time_(time) {}
  explicit KoDateTime(const KoDate& date);  // the date with the current time
  explicit KoDateTime(const KoTime& time);  // today with the time

  KoDate& Date() { return date_; }
  KoTime& Time() { return time_; }
  const KoDate& Date() const { return date_; }
  const KoTime& Time() const { return time_; }

  KoDateTime& Now();
  uint16_t IsDaTime() const { return date_.IsDate() && time_.IsTime(); }

  KoDateTime& operator=(const KoTime& time) {
    time_ = time;
    return *this;
  }
  int operator==(const KoDateTime& other) const { return (date_ == other.date_) && (time_ == other.time_); }
  // The date part's operator!= when non-zero, else the time part's.
  int operator!=(const KoDateTime& other) const;

  // Type-table handlers of code 19.
  static void* Create(uint32_t n);
  static void* Delete(void* p, uint32_t n);
  static uint32_t Store(void* dst, const void* src, KoDataFormat format, uint32_t n);
  static uint32_t Load(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen);
  static uint32_t SizeGet(const void* data, KoDataFormat dataFormat, KoDataFormat diskFormat, uint32_t n);
  static uint32_t SizeGetFromMemFile(MemFile& file, KoDataFormat diskFormat, uint32_t n);
  static uint32_t Translate(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                            KoDataFormat srcFormat, uint32_t srcLen);

 private:
  KoDate date_;
  KoTime time_;
};

static_assert(sizeof(KoDateTime) == 8, "date-times lie 8 bytes apart in application objects");

// Compare of type 19 (KoCmpFuncPtr): memory form by operator!=, disk form by the signed year,
// then month to seconds as signed bytes.
KOTYPES_API int DaTimeCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b,
                              uint32_t n, int& status);
