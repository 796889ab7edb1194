#pragma once
// The eight lock modes by index, and the mode tests that the per-object lock state and the
// class locks apply. Mode values and their bit layout: kocore/kolockwatch.h.
//
// Index: 0 NODELETE, 1 SHARED, 2 UPDATE, 3 DELETE, 4 EXCLUSIVE, 5 SOLE, 6 TXUPDATE, 7 TXDELETE.
// The per-class object-lock counters are kept by this index.
#include <cstdint>

#include "kocore/kolockwatch.h"

constexpr int kLockModeCount = 8;
constexpr int kLockIndexNone = -1;

// The index of a mode; kLockIndexNone for KoLM_NONE and for every value that is no lock mode
// (such values come from requests, so they are answered, not asserted).
int lockModeToIndex(KoLockMode mode);
// The high 16 bits of word with the mode of index in the low 16; KoLM_NONE for an index
// outside 0-7.
uint32_t lockIndexToMode(uint32_t word, int index);

// Access bits of a request and of the low bits of a mode.
constexpr uint16_t kAccessDelete = 1;
constexpr uint16_t kAccessUpdate = 2;
constexpr uint16_t kAccessRead = 4;
constexpr uint16_t kAccessMask = 7;

constexpr uint16_t kLockImplicitBit = 0x0008;
constexpr uint16_t kLockCompatibleMask = 0x03F0;
constexpr int kLockCompatibleShift = 4;
constexpr int kLockOwnShift = 10;

// Whether a held mode lets a requested mode be granted (compatibility of the bit layout).
inline int lockModesCompatible(KoLockMode held, KoLockMode requested) {
  return (((held & kLockCompatibleMask) >> kLockCompatibleShift) & (requested >> kLockOwnShift)) != 0;
}

// The access the holder of a mode needs (4 read, 2 update, 1 delete); 0 for KoLM_NONE.
uint16_t lockModeNeededAccess(KoLockMode mode);
