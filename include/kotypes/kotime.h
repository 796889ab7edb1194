#pragma once
// KoTime: a time of day of hour, minutes and seconds (signed bytes; valid 0-23, 0-59, 0-59).
// Constructors do not validate; IsTime tells validity. Arithmetic runs in int and keeps a
// valid time valid, reducing modulo 24 hours. Type code 13; 3 bytes in memory and on disk.
#include <cstdint>

#include "kotypes/kotypeentry.h"

class KOTYPES_API KoTime {
 public:
  static constexpr uint32_t kDiskLen = 3;

  KoTime();  // the current local time
  // seconds / 3600 hours, the rest split into minutes and seconds; hours are not reduced.
  explicit KoTime(int32_t seconds);
  KoTime(int8_t hour, int8_t minutes, int8_t seconds) : hour_(hour), minutes_(minutes), seconds_(seconds) {}

  int8_t& Hour() { return hour_; }
  int8_t& Minutes() { return minutes_; }
  int8_t& Seconds() { return seconds_; }
  int8_t Hour() const { return hour_; }
  int8_t Minutes() const { return minutes_; }
  int8_t Seconds() const { return seconds_; }

  // Seconds since midnight: 3600 x hour + 60 x minutes + seconds.
  explicit operator int32_t() const { return 3600 * hour_ + 60 * minutes_ + seconds_; }

  KoTime operator+(int32_t seconds) const;
  KoTime operator-(int32_t seconds) const;
  // The time of day that, added to other, gives this time (modulo 24 hours).
  KoTime operator-(const KoTime& other) const;
  KoTime& operator++() { return *this += 1; }
  KoTime& operator--() { return *this -= 1; }
  KoTime& operator+=(int32_t seconds) { return *this = *this + seconds; }
  KoTime& operator-=(int32_t seconds) { return *this = *this - seconds; }

  int operator==(const KoTime& other) const {
    return hour_ == other.hour_ && minutes_ == other.minutes_ && seconds_ == other.seconds_;
  }
  // 1 when this time is later, -1 when earlier, 0 when equal.
  int operator!=(const KoTime& other) const;
  int operator<(const KoTime& other) const { return (*this != other) < 0; }
  int operator>(const KoTime& other) const { return (*this != other) > 0; }

  int IsTime() const;
  KoTime& Now();

  // Type-table handlers of code 13.
  static void* Create(uint32_t n);
  static void* Delete(void* p, uint32_t n);
  static uint32_t Store(void* dst, const void* src, KoDataFormat format, uint32_t n);
  static uint32_t Load(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen);
  static uint32_t SizeGet(const void* data, KoDataFormat dataFormat, KoDataFormat diskFormat, uint32_t n);
  static uint32_t SizeGetFromMemFile(MemFile& file, KoDataFormat diskFormat, uint32_t n);
  static uint32_t Translate(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                            KoDataFormat srcFormat, uint32_t srcLen);
  static void Construct(void* p, uint32_t count, uint32_t stride);  // the current time, count times
  static void Destruct(void* p, uint32_t count, uint32_t stride);

 private:
  // Adds a signed number of seconds, carrying and borrowing once per part, hours modulo 24.
  KoTime shifted(int64_t seconds) const;

  int8_t hour_;
  int8_t minutes_;
  int8_t seconds_;
};

static_assert(sizeof(KoTime) == 3, "times lie 3 bytes apart in application objects");

// Compare of type 13 (KoCmpFuncPtr): hour, minutes, seconds; the memory form by the class's
// order, the disk form as unsigned bytes.
KOTYPES_API int TimeCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b,
                            uint32_t n, int& status);
