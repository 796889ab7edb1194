#pragma once
// Where a cursor move counts from. A plain int, as the dictionary's sets count positions too.
#include <cstdint>

using KoSeekMode = int;
constexpr KoSeekMode KoSM_START = 0;
constexpr KoSeekMode KoSM_CURRENT = 1;
constexpr KoSeekMode KoSM_END = 2;
