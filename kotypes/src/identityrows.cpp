// Rows 15, 16 and 17 of the type table: object ids, class ids and references. They have no
// text conversion slots and need no construction in place; the print and scan slots and the
// key estimates are filled by their own modules.
#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"
#include "kotypes/koref.h"
#include "typerows.h"

namespace kotypes {
namespace {

template <class T>
void fillIdentityRow(KoTypeEntry& row, const char* name, const char* defaultFormat) {
  row.name = name;
  row.create = &T::Create;
  row.destroy = &T::Delete;
  row.store = &T::Store;
  row.load = &T::Load;
  row.sizeGet = &T::SizeGet;
  row.sizeGetFromMemFile = &T::SizeGetFromMemFile;
  row.compare = &T::Compare;
  row.translate = &T::Translate;
  row.defaultFormat = defaultFormat;
  row.memLen = sizeof(T);
  row.fixed = 1;
}

}  // namespace

void fillIdentityRows(KoTypeEntry* rows) {
  fillIdentityRow<KoObjId>(rows[15], "KoObjId", KoObjId::kTextFormat);
  fillIdentityRow<KoClassId>(rows[16], "KoClassId", KoClassId::kTextFormat);
  fillIdentityRow<KoRef>(rows[17], "KoRef", KoRef::kTextFormat);
}

}  // namespace kotypes
