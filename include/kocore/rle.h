#pragma once
// The run-length codec of block payloads.
//
// Compressed form: a sequence of units, read from the start.
//   | unit    | bytes                         | meaning                  |
//   |---------|-------------------------------|--------------------------|
//   | run     | count c (1..255), byte v      | c copies of v            |
//   | literal | 0, count n (1..255), n bytes  | the n bytes as they are  |
// Runs of three or more equal bytes become run units; shorter repetitions stay inside
// literals; an input ending in a stretch of equal bytes ends with a run unit (of 1 or 2).
#include <cstdint>

#include "kocore/kocore_export.h"

// Compresses length bytes of source into destination. *capacity: in, the destination's size;
// out, the compressed length. 0, or -1 when the compressed form is not strictly shorter than
// the capacity (the block layer passes the source length: a payload that does not shrink is
// stored as it is). The destination is never written past the capacity.
KOCORE_API int rleCompress(const uint8_t* source, uint32_t length, uint8_t* destination, uint32_t* capacity);

// Expands length compressed bytes into destination. *capacity: in, the destination's size; out,
// the bytes written. 0, or 2 when a unit does not fit into the destination, a unit is cut off
// by the end of the input, or a non-empty input wrote nothing. Output that becomes exactly
// full ends the walk with 0 even when units remain. Never reads past the input.
KOCORE_API int rleExpand(const uint8_t* compressed, uint32_t length, uint8_t* destination, uint32_t* capacity);

// The bytes that the complete units of the compressed form expand to (what rleExpand writes
// into a large enough destination); -1 when that exceeds the int range.
KOCORE_API int rleExpandedSize(const uint8_t* compressed, uint32_t length);
