// Rows 15, 16 and 17 of the type table: object ids, class ids and references. They have no
// text conversion slots and need no construction in place; the print and scan slots and the
// key estimates are filled by their own modules.
#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"
#include "kotypes/koref.h"
#include "typerows.h"

namespace kotypes {

void fillIdentityRows(KoTypeEntry* rows) {
  fillClassRow<KoObjId>(rows[15], "KoObjId", KoObjId::kTextFormat, &KoObjId::Compare);
  fillClassRow<KoClassId>(rows[16], "KoClassId", KoClassId::kTextFormat, &KoClassId::Compare);
  fillClassRow<KoRef>(rows[17], "KoRef", KoRef::kTextFormat, &KoRef::Compare);
}

}  // namespace kotypes
