#pragma once
// Requests that lock and watch nothing: the walks, stores and scans over object-set elements read
// and give back elements with them, so that they neither take what their caller did not ask for
// nor give back what their caller holds, whatever the set's or the base's defaults are.
#include "kocore/kolockwatch.h"

struct KoNoRequests {
  KoLockSpec lock{KoLM_NONE, KoDM_OBJECT};
  KoWatchSpec watch{0, KoDM_OBJECT};
};
