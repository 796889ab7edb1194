#pragma once
// Where a cursor move counts from.
#include <cstdint>

enum KoSeekMode : int32_t {
  KoSM_START = 0,
  KoSM_CURRENT = 1,
  KoSM_END = 2,
};
