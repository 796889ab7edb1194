/*
 * Defaults for a store that holds no descriptions: reads null the result and return an end or
 * not-found code, ending extent loops at position 0.
 */
#include "dict/kodescstore.h"

#include "dict/kometatype.h"
#include "kocore/koobject.h"

void KoDescStore::Release(KoObject* object) {
  // Null, as a failed read leaves it, is accepted and ignored.
  if (object != nullptr) object->Forget();
}

int KoDescStore::ReadExtent(KoClassDict*, int32_t, uint16_t, KoMetaType*& out) {
  out = nullptr;
  return KoERR_EXTENT_END;
}

int KoDescStore::FindById(KoClassDict*, const KoClassId&, int, KoMetaType*& out) {
  out = nullptr;
  return KoERR_DESC_NOT_FOUND;
}

int KoDescStore::FindByName(KoClassDict*, const KoString&, KoMetaType*& out) {
  out = nullptr;
  return KoERR_DESC_NOT_FOUND;
}
