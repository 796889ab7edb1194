/*
 * Holds the shared query counters, initialized before any dynamic initialization.
 */
#include "kocore/koquerycounters.h"

namespace {
constinit KoQueryCounters counters;
}

KoQueryCounters& KoQueryCountersGet() { return counters; }
