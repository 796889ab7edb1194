/*
 * Converts lock modes to and from their index and gives the access bit that a mode's holder needs.
 * All of it is stateless: one table, ordered by index, serves both directions, and the validity
 * test reuses the same search.
 */
#include "lock/kolockmode.h"

namespace {

constexpr KoLockMode kModeByIndex[kLockModeCount] = {KoLM_NODELETE, KoLM_SHARED,    KoLM_UPDATE,
                                                     KoLM_DELETE,   KoLM_EXCLUSIVE, KoLM_SOLE,
                                                     KoLM_TXUPDATE, KoLM_TXDELETE};
constexpr uint32_t kHighHalf = 0xFFFF0000u;

}  // namespace

int lockModeToIndex(KoLockMode mode) {
  for (int i = 0; i < kLockModeCount; ++i) {
    if (kModeByIndex[i] == mode) return i;
  }
  return kLockIndexNone;
}

uint32_t lockIndexToMode(uint32_t word, int index) {
  KoLockMode mode = (index >= 0 && index < kLockModeCount) ? kModeByIndex[index] : KoLM_NONE;
  return (word & kHighHalf) | mode;
}

uint16_t lockModeNeededAccess(KoLockMode mode) {
  switch (mode) {
    case KoLM_NODELETE:
    case KoLM_SHARED:
      return kAccessRead;
    case KoLM_UPDATE:
    case KoLM_TXUPDATE:
      return kAccessUpdate;
    case KoLM_DELETE:
    case KoLM_TXDELETE:
    case KoLM_EXCLUSIVE:
    case KoLM_SOLE:
      return kAccessDelete;
    default:
      return 0;
  }
}

// KoLM_NONE passes although it has no index, so callers that need a real lock test for it
// separately.
int KoIsLockMode(KoLockMode mode) { return mode == KoLM_NONE || lockModeToIndex(mode) != kLockIndexNone; }
