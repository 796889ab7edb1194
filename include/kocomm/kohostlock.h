#pragma once
// The host's lock: kocore hands its API lock record over once at load. The record begins with
// a recursive lock of the platform layer, which the tick thread enters around every tick; the
// rest of the record is the host's own.
#include "kocomm/kocomm_export.h"

extern "C" KOCOMM_API void* SetCritSect(void* lockRecord);
