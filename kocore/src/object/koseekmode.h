#pragma once
// Where a cursor move counts from. A plain int, the same type the dictionary's sets use for
// their positions, so that both can be seen from one source.
#include <cstdint>

using KoSeekMode = int;
constexpr KoSeekMode KoSM_START = 0;
constexpr KoSeekMode KoSM_CURRENT = 1;
constexpr KoSeekMode KoSM_END = 2;
