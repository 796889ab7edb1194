#pragma once
// The type table: one row per type code, built once by kotypes' start-up routine and read-only
// afterwards except for the default-format slot.
#include "typerows.h"

namespace kotypes {

// Runs every row filler in its order; called once, from the start-up routine.
void buildTypeTable();

// The row of a code; codes without a row get the empty row of type 100, whose slots are null.
const KoTypeEntry& typeRow(KoTypeId code);
// The same row, writable: only ExchangeFormat changes a built table.
KoTypeEntry& typeRowForUpdate(KoTypeId code);

}  // namespace kotypes
