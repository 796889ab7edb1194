#pragma once
// The compare-mode word. While it is non-zero, '*' and '?' in the second operand of a text
// compare are wildcards and date parts of -1 in the second operand match anything. One unlocked
// process-wide word: a caller that sets it holds the API lock and restores the old value.
#include <cstdint>

#include "kotypes/kotypes_export.h"

KOTYPES_API uint16_t GetKoMagic();
KOTYPES_API void SetKoMagic(uint16_t mode);
