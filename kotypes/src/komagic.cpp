/*
 * Keeps the process-wide compare mode; StringCompare honours wildcard patterns while it is
 * nonzero.
 */
#include "kotypes/komagic.h"

namespace {
uint16_t compareMode = 0;
}  // namespace

uint16_t GetKoMagic() { return compareMode; }
void SetKoMagic(uint16_t mode) { compareMode = mode; }
