#pragma once
// The checksum of the redo log's records: CRC-32 with the IEEE polynomial (reflected, initial
// and final value all ones), the common form, so that a log can be checked by other tools.
#include <cstddef>
#include <cstdint>

// Continues sum (0 for nothing yet) over size more bytes.
uint32_t logSum(uint32_t sum, const void* data, size_t size);
