#pragma once
// Comma lists (slots 9 and 10 of the type table): n values of one type as one text, each value
// followed by ",". They carry member values from one class version to the next, so every value
// reads back as itself: unsigned types are written unsigned and floating values with the digits
// that round-trip ("%.17g" for double, "%.9g" for float and d_Interval). Texts are written
// without escaping, so a "," inside a text splits it when it is read.
//
//   type                      element text
//   char / byte               the 8-bit value, signed / unsigned
//   short, long, int          signed decimal
//   word, dword, unsigned,    unsigned decimal
//   enum
//   double / float            "%.17g" / "%.9g"
//   KoString, collating       the text itself (empty for the empty value)
//   KoDate / d_Date           the day number
//   KoTime                    seconds since midnight
//   KoDateTime / d_Timestamp  day number ":" seconds since midnight (d_Time without its zone)
//   d_Time                    seconds since midnight without the zone
//   d_Interval                "%.9g" of the seconds
//
// Block ids, blobs, identities and the null type have no comma list.
#include "kotypes/kotypeentry.h"

namespace kotypes::commalist {

void fillCommaListSlots(KoTypeEntry* rows);

}  // namespace kotypes::commalist
