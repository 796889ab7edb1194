// Rows 12, 13 and 19 of the type table: dates, times and date-times. Dates and times are also
// constructed in place (today's date, the current time) inside application objects; the text
// slots and the key estimates are filled by their own modules.
#include "kotypes/kodate.h"
#include "kotypes/kodatetime.h"
#include "kotypes/kotime.h"
#include "typerows.h"

namespace kotypes {

void fillCalendarRows(KoTypeEntry* rows) {
  fillClassRow<KoDate>(rows[12], "KoDate", "%a %e.%b %Y", &DateCompare);
  rows[12].constructor = &KoDate::Construct;
  rows[12].destructor = &KoDate::Destruct;
  fillClassRow<KoTime>(rows[13], "KoTime", "%I:%M:%S %p", &TimeCompare);
  rows[13].constructor = &KoTime::Construct;
  rows[13].destructor = &KoTime::Destruct;
  fillClassRow<KoDateTime>(rows[19], "KoDateTime", "%a %e.%b %Y %I:%M:%S %p", &DaTimeCompare);
}

}  // namespace kotypes
