// The runtime index keys of one object. Classes without runtime indexes keep no key image.
#include "dict/kometatype.h"

int KoMetaPersClass::MakeKeyImage(KoObjStream*, KoObjectDesc*) {
  return HasRuntimeIndexes() ? KoERR_NOT_IMPLEMENTED : 0;
}

int KoMetaPersClass::UpdateIndexKeys(KoObjStream*, KoObjectDesc*) {
  return HasRuntimeIndexes() ? KoERR_NOT_IMPLEMENTED : 0;
}

int KoMetaPersClass::RemoveIndexKeys(KoObjectDesc*) { return HasRuntimeIndexes() ? KoERR_NOT_IMPLEMENTED : 0; }
