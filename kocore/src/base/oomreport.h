#pragma once
// Internal to kocore: where its allocation failures are reported, and the allocator behind
// memRealloc, which tests swap for a failing one.
#include <cstddef>
#include <cstdint>

namespace kocore {

// Calls the out-of-memory callback installed with memSetPanicHandler.
void reportOutOfMemory(int32_t size);

using ReallocFunction = void* (*)(void* block, size_t size);
// Installs fn (null restores the C heap's realloc) and answers the previous one.
ReallocFunction setMemRealloc(ReallocFunction fn);

}  // namespace kocore
