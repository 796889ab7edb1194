/*
 * Builds object references in which different n give different object ids.
 */
#include "support/fakelocksite.h"

namespace kolutest {

KoRef fakeLockRef(uint32_t n, uint16_t classNumber) {
  return KoRef(KoObjId(n, n, 0), 0, KoClassId(classNumber, 1));
}

}  // namespace kolutest
