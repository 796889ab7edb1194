#pragma once
// Key position estimates (slot 8 of the type table): which share of an index's keys a condition
// (operator, key) keeps, and the bounds of the search it allows. Each type places keys on a
// numeric scale; the share follows from where the key lies between the index's lowest key L
// and highest key U on that scale.
#include <cstdint>

#include "kotypes/koidxbounds.h"
#include "kotypes/kotypeentry.h"

namespace kotypes::estimate {

// The count of keys of the scale that the condition op keeps, for the key at x in [L, U]:
// less x - L, less or equal x - L + 1, greater U - x, greater or equal U - x + 1, equal 1, not
// equal U - L. A key outside the range is moved onto its nearer end when the condition still
// keeps something there; otherwise the count is 0.
double evalShare(uint8_t op, double x, double low, double high);

// Puts a copy of the key's length bytes into each open side of seen that the condition bounds:
// the lower side unless op has KoOP_LESS, the upper side unless it has KoOP_GREATER. A side
// whose copy cannot be made stays open (after the out-of-memory report).
void noteBounds(const void* key, uint32_t length, uint8_t op, KoIdxBounds* seen);

// Slot 8 of the types 0-17 and 19-25 (the blob row has its own) (kotypes::fillEstimateSlots).
void fillSlots(KoTypeEntry* rows);

}  // namespace kotypes::estimate
