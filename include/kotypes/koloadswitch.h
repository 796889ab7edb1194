#pragma once
// Switches that make the loaders of object ids, class ids and references read the forms of
// older databases, and the table that remaps old class ids while they do. Process-wide and
// unlocked: the storage engine sets them under its API lock before the loads that need them.
// Each switch is 0 (current forms) when the library is loaded; Store always writes current forms.
#include <cstdint>

#include "kotypes/kotypes_export.h"

// KoObjId in 12 bytes: L, H (32-bit, its low 16 bits kept), B.
KOTYPES_API void Setkoloadv2objids(int32_t on);
KOTYPES_API int32_t Getkoloadv2objids();
// KoClassId in 8 bytes: version, class number (32-bit each), then remapped.
KOTYPES_API void Setkoloadv2odregs(int32_t on);
KOTYPES_API int32_t Getkoloadv2odregs();
// KoRef in 22 bytes: L, H, B, version, class number (32-bit each), database (16-bit).
KOTYPES_API void Setkoloadv2refs(int32_t on);
KOTYPES_API int32_t Getkoloadv2refs();
// Together with the previous switch: the old reference has no database number (20 bytes) and
// loads with database 0.
KOTYPES_API void Setkov21refs(int32_t on);
KOTYPES_API int32_t Getkov21refs();

// Registers n pairs (old KoClassId, new KoClassId), 8 bytes a pair in memory form. The table
// stays in the caller's memory and is read at every old-form load: the first pair whose old
// class number equals the loaded one gives the new class id. n <= 0 or a null table: no remap.
KOTYPES_API void Setkoloadv2odregtab(const void* table, int32_t n);
