#include "typetable.h"

namespace kotypes {

namespace {

KoTypeEntry rows[kTypeRowCount];

bool hasRow(KoTypeId code) { return (code >= 0 && code <= kLastTypeCode) || code == kNullType; }

}  // namespace

void buildTypeTable() {
  // The fillers in the order of typerows.h; a later one may complete rows an earlier one began.
  fillBasicRows(rows);
  fillStringRows(rows);
  fillCalendarRows(rows);
  fillIdentityRows(rows);
  fillCompareSlots(rows);
  fillBlobRow(rows);
  fillOdmgRows(rows);
  fillTextFormSlots(rows);
  fillEstimateSlots(rows);
}

const KoTypeEntry& typeRow(KoTypeId code) { return rows[hasRow(code) ? rowIndexOf(code) : kNullRow]; }

KoTypeEntry& typeRowForUpdate(KoTypeId code) { return rows[hasRow(code) ? rowIndexOf(code) : kNullRow]; }

}  // namespace kotypes
