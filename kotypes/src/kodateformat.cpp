#include "kodateformat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daynumber.h"
#include "kooom.h"
#include "kotypes/kostring.h"

namespace kotypes::dateformat {
namespace {

// Month names as the system writes them: the first two lack their final y.
constexpr const char* kMonthNames[12] = {"Januar", "Februar", "March",     "April",   "May",      "June",
                                         "July",   "August",  "September", "October", "November", "December"};
constexpr int kAbbreviation = 3;

// Printing: the widest directive text ("Wednesday", "September", "-32768") is under five
// characters per format character, so a buffer of that size never overflows.
constexpr size_t kOutputPerFormatChar = 5;

// Number formats of the engine: printing pads by precision, parsing reads by width.
constexpr const char* kPrintTwoDigits = "%02.2d";
constexpr const char* kPrintDay = "%2.2d";
constexpr const char* kPrintYear = "%04.4d";
constexpr const char* kScanTwoDigits = "%02d";
constexpr const char* kScanDay = "%2d";
constexpr const char* kScanYear = "%04d";
constexpr int kTwoDigitYearBase = 1900;

constexpr int kNoonHour = 12;

class Writer {
 public:
  explicit Writer(char* buffer) : at_(buffer) {}
  void put(char c) { *at_++ = c; }
  void put(const char* s, size_t n) {
    std::memcpy(at_, s, n);
    at_ += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void number(const char* format, int value) { at_ += std::sprintf(at_, format, value); }
  void end() { *at_ = 0; }

 private:
  char* at_;
};

void directive(Writer& w, char d, const KoDateTime& v) {
  const KoDate& date = v.Date();
  const KoTime& time = v.Time();
  const int hour = time.Hour();
  switch (d) {
    case 'a':
    case 'A': {
      const char* name = calendar::weekdayName(static_cast<int32_t>(date.DayOfTheDate()));
      if (d == 'a')
        w.put(name, kAbbreviation);
      else
        w.put(name);
      break;
    }
    case 'b':
    case 'B': {
      const char* name = kMonthNames[date.Month() - 1];
      if (d == 'b')
        w.put(name, kAbbreviation);
      else
        w.put(name);
      break;
    }
    case 'd':
      w.number(kPrintTwoDigits, date.Day());
      break;
    case 'e':
      w.number(kPrintDay, date.Day());
      break;
    case 'H':
      w.number(kPrintTwoDigits, hour);
      break;
    case 'I':
      w.number(kPrintTwoDigits, hour > kNoonHour ? hour - kNoonHour : hour);
      break;
    case 'm':
      w.number(kPrintTwoDigits, date.Month());
      break;
    case 'M':
      w.number(kPrintTwoDigits, time.Minutes());
      break;
    case 'p':
      w.put(hour >= kNoonHour ? "pm" : "am");
      break;
    case 'P':
      w.put(hour >= kNoonHour ? "PM" : "AM");
      break;
    case 'S':
      w.number(kPrintTwoDigits, time.Seconds());
      break;
    case 'y':
      w.number(kPrintTwoDigits, date.Year() % 100);
      break;
    case 'Y':
      w.number(kPrintYear, date.Year());
      break;
    default:
      w.put(d);
      break;  // "%%" and unknown directives give the character itself
  }
}

// The scan's input: a position that never passes the end of the text.
class Reader {
 public:
  explicit Reader(const char* text) : text_(text ? text : ""), end_(std::strlen(text_)) {}
  const char* here() const { return text_ + at_; }
  void skip(size_t n) { at_ = at_ + n < end_ ? at_ + n : end_; }
  // Reads a number at the position (leading white space skipped); the part keeps its value
  // when none is there. The position moves by width whatever was read.
  void number(const char* format, int& part, size_t width) {
    int value;
    if (std::sscanf(here(), format, &value) == 1) part = value;
    skip(width);
  }
  // Finds the first name whose first three letters stand at the position and moves over the
  // letters that agree with it; answers its index, or -1 when no name matches.
  int name(const char* const* names, int count) {
    for (int i = 0; i < count; ++i) {
      if (std::strncmp(names[i], here(), kAbbreviation) != 0) continue;
      const char* n = names[i];
      while (*n && at_ < end_ && *n == text_[at_]) ++n, ++at_;
      return i;
    }
    return -1;
  }

 private:
  const char* text_;
  size_t end_;
  size_t at_ = 0;
};

struct Parts {
  int year = 0, month = 1, day = 1, hour = 0, minutes = 0, seconds = 0;
};

void scanDirective(Reader& r, char d, Parts& parts) {
  static const char* const weekdays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                         "Friday", "Saturday", "Sunday"};
  switch (d) {
    case 'a':
    case 'A':
      r.name(weekdays, 7);
      break;
    case 'b':
    case 'B': {
      int month = r.name(kMonthNames, 12);
      if (month >= 0) parts.month = month + 1;
      break;
    }
    case 'H':
    case 'I':
      r.number(kScanTwoDigits, parts.hour, 2);
      break;
    case 'M':
      r.number(kScanTwoDigits, parts.minutes, 2);
      break;
    case 'S':
      r.number(kScanTwoDigits, parts.seconds, 2);
      break;
    case 'd':
      r.number(kScanTwoDigits, parts.day, 2);
      break;
    case 'e':
      r.number(kScanDay, parts.day, 2);
      break;
    case 'm':
      r.number(kScanTwoDigits, parts.month, 2);
      break;
    case 'Y':
      r.number(kScanYear, parts.year, 4);
      break;
    case 'y': {
      int year = -1;
      bool read = std::sscanf(r.here(), kScanTwoDigits, &year) == 1;
      if (read) parts.year = year + kTwoDigitYearBase;
      r.skip(2);
      break;
    }
    // The marker must be the whole rest of the text, written exactly so.
    case 'P':
    case 'p':
      if (std::strcmp(r.here(), d == 'P' ? "PM" : "pm") == 0) parts.hour += kNoonHour;
      r.skip(2);
      break;
    default:
      r.skip(1);
      break;
  }
}

}  // namespace

void print(KoString& out, const KoDateTime& value, const char* format) {
  if (!value.IsDaTime()) {
    out = kIllegalText;
    return;
  }
  if (!format || !*format) return;
  const size_t size = std::strlen(format) * kOutputPerFormatChar + 1;
  char* buffer = static_cast<char*>(std::malloc(size));
  if (!buffer) {
    outOfMemory(static_cast<int32_t>(size));
    return;
  }
  Writer w(buffer);
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      w.put(*p);
      continue;
    }
    if (!*++p) break;  // a lone '%' ends the format
    directive(w, *p, value);
  }
  w.end();
  out += KoString(buffer);
  std::free(buffer);
}

KoDateTime scan(const char* text, const char* format) {
  Parts parts;
  Reader r(text);
  for (const char* p = format ? format : ""; *p; ++p) {
    if (*p != '%') {
      r.skip(1);
      continue;
    }
    if (!*++p) break;
    scanDirective(r, *p, parts);
  }
  KoDateTime result(static_cast<int16_t>(parts.year), static_cast<int8_t>(parts.month),
                    static_cast<int8_t>(parts.day), static_cast<int8_t>(parts.hour),
                    static_cast<int8_t>(parts.minutes), static_cast<int8_t>(parts.seconds));
  if (!result.IsDaTime()) return KoDateTime(0, 1, 1, 0, 0, 0);
  return result;
}

}  // namespace kotypes::dateformat
