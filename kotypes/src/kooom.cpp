/*
 * Routes both out-of-memory entry points to one fixed message that omits the size.
 */
#include "kooom.h"

#include "kopf/diag.h"

namespace kotypes {

void outOfMemory(int32_t) { kopf::showMessage("KOLU", "PANIC:out of memory"); }

}  // namespace kotypes

void memFileOutOfMemory(int32_t size) { kotypes::outOfMemory(size); }
