#pragma once
// Out-of-memory handling of kotypes: every failed allocation reports its size here. The handler
// shows "PANIC:out of memory" and returns, so the allocating operation answers its failure.
#include <cstdint>

namespace kotypes {
void outOfMemory(int32_t size);
}  // namespace kotypes

// The memory file is compiled into kotypes and into kocore; each copy reports through this
// function, which each library defines to reach its own out-of-memory handler.
void memFileOutOfMemory(int32_t size);
