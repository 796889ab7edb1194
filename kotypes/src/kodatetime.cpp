// Disk form of KoDateTime, 7 bytes; the year in the byte order of the format (2 big-endian,
// else little-endian; the index-key bit 0x80 has no effect):
//
//   | offset | width | field          |
//   |--------|-------|----------------|
//   | 0      | 2     | year (signed)  |
//   | 2      | 1     | month          |
//   | 3      | 1     | day            |
//   | 4      | 1     | hour           |
//   | 5      | 1     | minutes        |
//   | 6      | 1     | seconds        |
//
// 1996-05-17 13:04:59 in format 2 is 07 CC 05 11 0D 04 3B.
#include "kotypes/kodatetime.h"

#include "byteorder.h"
#include "calendarclock.h"
#include "countedarray.h"
#include "fixedvalue.h"

namespace {

// Joins a date and a time of day into one value whose 7-byte disk form is the date's 4 bytes
// followed by the time's 3. Storing and loading are handed to KoDate and KoTime one element at a
// time, so their layouts define this one. Comparing goes from year down to seconds, through the
// parts' own operators in memory and directly on the bytes in disk form.
constexpr uint32_t kOffDate = 0, kOffTime = 4;
constexpr uint32_t kOffYear = 0, kOffMonth = 2, kOffSeconds = 6;

}  // namespace

// The explicit parts keep KoDate's default constructor from reading the clock on its own; Now then
// replaces both halves.
KoDateTime::KoDateTime() : date_(1, 1, 1), time_(0, 0, 0) { Now(); }

// A date alone is completed with the current local time, not midnight, so two values built from
// the same date at different moments can differ.
KoDateTime::KoDateTime(const KoDate& date) : date_(date), time_(0, 0, 0) {
  time_ = kotypes::calendar::timeOf(kopf::localTimeNow());
}

KoDateTime::KoDateTime(const KoTime& time) : date_(1, 1, 1), time_(time) {
  date_ = kotypes::calendar::dateOf(kopf::localTimeNow());
}

KoDateTime& KoDateTime::Now() {
  // One clock reading serves both halves. With two, a call around midnight could pair the old day
  // with 00:00:00 of the new one.
  const kopf::LocalTime now = kopf::localTimeNow();
  date_ = kotypes::calendar::dateOf(now);
  time_ = kotypes::calendar::timeOf(now);
  return *this;
}

int KoDateTime::operator!=(const KoDateTime& other) const {
  // The time counts only when the dates agree, and open date parts count as agreeing.
  int byDate = date_ != other.date_;
  return byDate != 0 ? byDate : (time_ != other.time_);
}

void* KoDateTime::Create(uint32_t n) { return kotypes::counted::create<KoDateTime>(n); }
void* KoDateTime::Delete(void* p, uint32_t n) { return kotypes::counted::destroy<KoDateTime>(p, n); }

uint32_t KoDateTime::Store(void* dst, const void* src, KoDataFormat format, uint32_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  const auto* values = static_cast<const KoDateTime*>(src);
  for (uint32_t i = 0; i < n; ++i, out += kDiskLen) {
    KoDate::Store(out + kOffDate, &values[i].date_, format, 1);
    KoTime::Store(out + kOffTime, &values[i].time_, format, 1);
  }
  return n * kDiskLen;
}

uint32_t KoDateTime::Load(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen) {
  // Checked in 64 bits, since n = 613566757 times 7 would wrap to 3. This covers the whole array,
  // which is why the results of the single loads below are not looked at.
  if (uint64_t(n) * kDiskLen > srcLen) return KoLOAD_FAILED;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* values = static_cast<KoDateTime*>(dst);
  for (uint32_t i = 0; i < n; ++i, in += kDiskLen) {
    KoDate::Load(&values[i].date_, in + kOffDate, format, 1, KoDate::kDiskLen);
    KoTime::Load(&values[i].time_, in + kOffTime, format, 1, KoTime::kDiskLen);
  }
  return n * kDiskLen;
}

uint32_t KoDateTime::SizeGet(const void*, KoDataFormat, KoDataFormat, uint32_t n) {
  return kotypes::counted::diskBytes(n, kDiskLen);
}

uint32_t KoDateTime::SizeGetFromMemFile(MemFile&, KoDataFormat, uint32_t n) {
  return kotypes::counted::diskBytes(n, kDiskLen);
}

uint32_t KoDateTime::Translate(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                               KoDataFormat srcFormat, uint32_t srcLen) {
  return kotypes::fixedvalue::translate<KoDateTime, &KoDateTime::Store, &KoDateTime::Load>(
      dst, dstFormat, dstLen, src, srcFormat, srcLen);
}

int DaTimeCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                  int& status) {
  using kotypes::fixedvalue::order;
  if (format == KoDF_MEMORY) {
    // This path inherits the matching of open date parts from KoDate::operator!=. The disk path
    // below has no pattern mode and orders -1 as a plain number.
    return kotypes::fixedvalue::compareEach(a, lenA, b, lenB, n, sizeof(KoDateTime), status,
                                            [](const uint8_t* x, const uint8_t* y) {
                                              using kotypes::fixedvalue::readValue;
                                              return readValue<KoDateTime>(x) != readValue<KoDateTime>(y);
                                            });
  }
  return kotypes::fixedvalue::compareEach(
      a, lenA, b, lenB, n, KoDateTime::kDiskLen, status, [format](const uint8_t* x, const uint8_t* y) {
        int result = order(static_cast<int16_t>(kotypes::get16(x + kOffYear, format)),
                           static_cast<int16_t>(kotypes::get16(y + kOffYear, format)));
        // The remaining fields are single signed bytes stored from most to least significant, so
        // the first difference decides: 13:04:59 sorts before 13:05:00 at the minutes, and the
        // seconds are not reached.
        for (uint32_t i = kOffMonth; result == 0 && i <= kOffSeconds; ++i)
          result = order(static_cast<int8_t>(x[i]), static_cast<int8_t>(y[i]));
        return result;
      });
}
