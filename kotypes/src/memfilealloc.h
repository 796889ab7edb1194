#pragma once
// The allocator behind the memory file's block. Production code never changes it; tests swap in
// a failing one to reach the out-of-memory paths, which no real size of a 32-bit file can.
#include <cstddef>

namespace memfile {
using ReallocFunction = void* (*)(void* block, size_t size);
// Installs fn (null restores the C heap's realloc) and answers the previous one.
ReallocFunction setRealloc(ReallocFunction fn);
}  // namespace memfile
