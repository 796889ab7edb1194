// The start-up of kocore: the one routine that runs when the library is loaded.
#include <new>

#include "kocore/kocritsect.h"
#include "kocore/komemory.h"

namespace {

// A failed operator new cannot be answered with a status: it ends the process like every other
// allocation failure of kocore.
void newFailed() { memPanic(0); }

__attribute__((constructor)) void kocoreStartUp() {
  std::set_new_handler(newFailed);
  memSetPanicHandler(memPanic);
  InitCritSects();
}

}  // namespace
