#include "kocommalist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kooom.h"
#include "kotypes/d_timestamp.h"
#include "kotypes/kodatetime.h"
#include "kotypes/koistring.h"
#include "kotypes/kostring.h"
#include "kotypes/kotypemgr.h"

namespace kotypes::commalist {
namespace {

constexpr KoTypeId kStringType = 11;
constexpr char kSeparator = ',';
constexpr char kTimeSeparator = ':';
constexpr size_t kNumberText = 48;  // the longest "%.17g" or 64-bit decimal, with room
constexpr size_t kInitialList = 64;

// The text of a list while it is written: one growing buffer, so that a long list costs a few
// allocations rather than one per element.
class ListText {
 public:
  ListText() = default;
  ListText(const ListText&) = delete;
  ListText& operator=(const ListText&) = delete;
  ~ListText() { std::free(text_); }

  void put(const char* s, size_t n) {
    if (failed_ || !reserve(n)) return;
    std::memcpy(text_ + length_, s, n);
    length_ += n;
    text_[length_] = 0;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put(char c) { put(&c, 1); }
  template <class T>
  void number(const char* format, T value) {
    char buffer[kNumberText];
    int n = std::snprintf(buffer, sizeof buffer, format, value);
    if (n > 0) put(buffer, static_cast<size_t>(n) < sizeof buffer ? size_t(n) : sizeof buffer - 1);
  }
  bool failed() const { return failed_; }
  const char* text() const { return text_ ? text_ : ""; }

 private:
  bool reserve(size_t n) {
    if (length_ + n + 1 <= capacity_) return true;
    size_t capacity = capacity_ ? capacity_ : kInitialList;
    while (capacity < length_ + n + 1) capacity *= 2;
    char* grown = static_cast<char*>(std::realloc(text_, capacity));
    if (!grown) {
      outOfMemory(static_cast<int32_t>(capacity));
      failed_ = true;
      return false;
    }
    text_ = grown;
    capacity_ = capacity;
    return true;
  }

  char* text_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

// The unread rest of a list. Numbers are read as the C conversions read them (leading blanks,
// a sign, digits; 0 when there are none), then the rest is cut through the next separator.
class Cursor {
 public:
  explicit Cursor(const char* text) : at_(text) {}
  int64_t integer() const { return std::strtoll(at_, nullptr, 10); }
  double floating() const { return std::strtod(at_, nullptr); }
  // The text before the next ",", or the whole rest when there is none.
  size_t elementLength() const {
    const char* comma = std::strchr(at_, kSeparator);
    return comma ? size_t(comma - at_) : std::strlen(at_);
  }
  const char* here() const { return at_; }
  // A missing separator cuts nothing: every further element reads the same rest.
  void cutThrough(char separator) {
    const char* p = std::strchr(at_, separator);
    if (p) at_ = p + 1;
  }

 private:
  const char* at_;
};

// Assigns the element at the cursor to a text value through a zero-ended copy.
template <class Text>
void readText(const Cursor& c, Text& value) {
  const size_t n = c.elementLength();
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (!copy) {
    outOfMemory(static_cast<int32_t>(n + 1));
    return;
  }
  std::memcpy(copy, c.here(), n);
  copy[n] = 0;
  value = static_cast<const char*>(copy);
  std::free(copy);
}

// ---- element forms, one struct per type: the value type, its writer and its reader ----------

template <class T, bool Unsigned>
struct IntegerForm {
  using Value = T;
  static void write(ListText& out, const T& v) {
    if constexpr (Unsigned)
      out.number("%llu", static_cast<unsigned long long>(v));
    else
      out.number("%lld", static_cast<long long>(v));
  }
  // Kept in the value's own width: "-1" and "4294967295" read alike into 32 bits.
  static void read(Cursor& c, T& v) { v = static_cast<T>(static_cast<uint64_t>(c.integer())); }
};

template <class T, const char* Format>
struct FloatingForm {
  using Value = T;
  static void write(ListText& out, const T& v) { out.number(Format, static_cast<double>(v)); }
  static void read(Cursor& c, T& v) { v = static_cast<T>(c.floating()); }
};
constexpr char kDoubleDigits[] = "%.17g";
constexpr char kFloatDigits[] = "%.9g";

template <class Text>
struct TextForm {
  using Value = Text;
  static void write(ListText& out, const Text& v) { out.put(v.StrGet()); }
  static void read(Cursor& c, Text& v) { readText(c, v); }
};

struct DateForm {
  using Value = KoDate;
  static void write(ListText& out, const KoDate& v) { out.number("%d", static_cast<int32_t>(v)); }
  static void read(Cursor& c, KoDate& v) { v = KoDate(static_cast<int32_t>(c.integer())); }
};

struct TimeForm {
  using Value = KoTime;
  static void write(ListText& out, const KoTime& v) { out.number("%d", static_cast<int32_t>(v)); }
  static void read(Cursor& c, KoTime& v) { v = KoTime(static_cast<int32_t>(c.integer())); }
};

struct DateTimeForm {
  using Value = KoDateTime;
  static void write(ListText& out, const KoDateTime& v) {
    out.number("%d", static_cast<int32_t>(v.Date()));
    out.put(kTimeSeparator);
    out.number("%d", static_cast<int32_t>(v.Time()));
  }
  static void read(Cursor& c, KoDateTime& v) {
    KoDate date(static_cast<int32_t>(c.integer()));
    c.cutThrough(kTimeSeparator);
    v = KoDateTime(date, KoTime(static_cast<int32_t>(c.integer())));
  }
};

// A d_Time's seconds since midnight in its own zone; it reads back in the default zone.
int32_t localSeconds(const d_Time& t) {
  return 3600 * (t.hour_field() - t.tz_hour()) + 60 * (t.minute_field() - t.tz_minute()) + t.second();
}

d_Date odmgDateOf(int64_t dayNumber) {
  d_Date date(0, 1, 1);
  date.setAbsDate(static_cast<int32_t>(dayNumber));
  return date;
}

struct OdmgDateForm {
  using Value = d_Date;
  static void write(ListText& out, const d_Date& v) { out.number("%d", v.getAbsDate()); }
  static void read(Cursor& c, d_Date& v) { v = odmgDateOf(c.integer()); }
};

struct OdmgTimeForm {
  using Value = d_Time;
  static void write(ListText& out, const d_Time& v) { out.number("%d", localSeconds(v)); }
  static void read(Cursor& c, d_Time& v) { v = d_Time(static_cast<int32_t>(c.integer())); }
};

struct TimestampForm {
  using Value = d_Timestamp;
  static void write(ListText& out, const d_Timestamp& v) {
    out.number("%d", v.date().getAbsDate());
    out.put(kTimeSeparator);
    out.number("%d", localSeconds(v.time()));
  }
  static void read(Cursor& c, d_Timestamp& v) {
    d_Date date = odmgDateOf(c.integer());
    c.cutThrough(kTimeSeparator);
    v = d_Timestamp(date, d_Time(static_cast<int32_t>(c.integer())));
  }
};

struct IntervalForm {
  using Value = d_Interval;
  static void write(ListText& out, const d_Interval& v) {
    out.number(kFloatDigits, double(v.total_seconds()));
  }
  static void read(Cursor& c, d_Interval& v) { v = d_Interval(0, 0, 0, static_cast<float>(c.floating())); }
};

// ---- the two slots -------------------------------------------------------------------------

uint32_t countOf(uint32_t n) { return n ? n : 1; }

template <class Form>
KoString* toList(const void* values, uint32_t n) {
  if (!values) return nullptr;
  const auto* v = static_cast<const typename Form::Value*>(values);
  ListText list;
  for (uint32_t i = 0; i < countOf(n); ++i) {
    Form::write(list, v[i]);
    list.put(kSeparator);
  }
  if (list.failed()) return nullptr;
  auto* text = static_cast<KoString*>(KoTypeMgr::Create(kStringType, 1));
  if (text) *text = list.text();
  return text;
}

template <KoTypeId Code, class Form>
void* fromList(const KoString& text, uint32_t n) {
  // A basic type's Create(0) holds nothing; one value is read whenever n is below 2.
  auto* v = static_cast<typename Form::Value*>(KoTypeMgr::Create(Code, countOf(n)));
  if (!v) return nullptr;
  Cursor c(text.StrGet());
  for (uint32_t i = 0; i < countOf(n); ++i) {
    Form::read(c, v[i]);
    c.cutThrough(kSeparator);
  }
  return v;
}

template <KoTypeId Code, class Form>
void slots(KoTypeEntry* rows) {
  rows[Code].convertToKoString = &toList<Form>;
  rows[Code].convertFromKoString = &fromList<Code, Form>;
}

}  // namespace

void fillCommaListSlots(KoTypeEntry* rows) {
  slots<0, IntegerForm<int8_t, false>>(rows);
  slots<1, IntegerForm<int16_t, false>>(rows);
  slots<2, IntegerForm<int32_t, false>>(rows);
  slots<3, FloatingForm<double, kDoubleDigits>>(rows);
  slots<4, FloatingForm<float, kFloatDigits>>(rows);
  slots<5, IntegerForm<uint16_t, true>>(rows);
  slots<6, IntegerForm<uint32_t, true>>(rows);
  slots<7, IntegerForm<int32_t, false>>(rows);
  slots<8, IntegerForm<uint32_t, true>>(rows);
  slots<9, IntegerForm<uint32_t, true>>(rows);
  slots<10, IntegerForm<uint8_t, true>>(rows);
  slots<11, TextForm<KoString>>(rows);
  slots<12, DateForm>(rows);
  slots<13, TimeForm>(rows);
  slots<19, DateTimeForm>(rows);
  slots<20, TextForm<KoIString>>(rows);
  slots<21, TextForm<KoCaseIString>>(rows);
  slots<22, OdmgDateForm>(rows);
  slots<23, OdmgTimeForm>(rows);
  slots<24, TimestampForm>(rows);
  slots<25, IntervalForm>(rows);
}

}  // namespace kotypes::commalist
