#pragma once
// Requests that lock and watch nothing: the walks over object-set members read and give back
// elements with them, so that a walk neither takes what its caller did not ask for nor gives back
// what its caller holds, whatever the set's or the base's defaults are.
#include "kocore/kolockwatch.h"

struct KoNoRequests {
  KoLockSpec lock{KoLM_NONE, KoDM_OBJECT};
  KoWatchSpec watch{0, KoDM_OBJECT};
};
