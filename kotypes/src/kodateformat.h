#pragma once
// The date and time format engine that every date and time type prints and parses with. Its
// directives are the system's own, not strftime's:
//   %a %A  weekday, three letters or whole     %b %B  month name, three letters or whole
//   %d %e  day ("05" both; %e keeps the field two wide)   %m  month
//   %H     hour 0-23     %I  hour 1-12 (0 stays 00)      %M %S  minutes, seconds
//   %p %P  am/pm, AM/PM  %y  year mod 100               %Y  four-digit year
//   %%     a percent sign; % before any other character gives that character
#include "kotypes/kodatetime.h"

class KoString;

namespace kotypes::dateformat {

// The text printed for a value that is not a valid date and time.
constexpr const char* kIllegalText = "illegal date/time format";

// Appends the value printed with the format to out; an invalid value replaces out with
// kIllegalText. A null format prints nothing.
void print(KoString& out, const KoDateTime& value, const char* format);

// The value a text gives under the format, starting from year 0, 1 January, 00:00:00; a result
// that is not a valid date and time gives that start value. A null text reads as empty.
KoDateTime scan(const char* text, const char* format);

}  // namespace kotypes::dateformat
