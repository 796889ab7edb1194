// Slots 9, 10, 15 and 16 of the type table: the comma lists and the formatted text forms.
#include "kocommalist.h"
#include "kotextform.h"
#include "typerows.h"

namespace kotypes {

void fillTextFormSlots(KoTypeEntry* rows) {
  commalist::fillCommaListSlots(rows);
  textform::fillPrintScanSlots(rows);
  textform::fillIdentityTextSlots(rows);
}

}  // namespace kotypes
