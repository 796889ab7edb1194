#pragma once
// The Print and Scan handlers of the type table (slots 15 and 16): one value printed with a
// printf-like format, or parsed with a scanf-like one. Numbers and texts go through the C
// library once their format has been checked (printformat.h); dates and times go through the
// date and time engine (kodateformat.h). Comma lists are kocommalist.h.
#include <cstdint>

#include "kotypes/kotypeentry.h"

namespace kotypes::textform {

// The built-in default format of a type: what a refused format is replaced by. ExchangeFormat
// changes the table's default, never these.
const char* builtInFormat(KoTypeId code);

// Slots 15 and 16 of the types 0-14 and 18-25.
void fillPrintScanSlots(KoTypeEntry* rows);
// Slots 15 and 16 of the identities (15-17), whose formats name their fields (identitytext.cpp).
void fillIdentityTextSlots(KoTypeEntry* rows);

}  // namespace kotypes::textform
