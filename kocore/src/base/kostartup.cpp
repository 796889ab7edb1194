// The start-up of kocore: the one routine that runs when the library is loaded. It makes the
// process-wide state of the library (locks, environment switches, virtual handle table), so
// that no part of it is created by a first use racing another thread.
#include <new>

#include "base/envswitch.h"
#include "file/vio.h"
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
  kocore::envSwitchesStartUp();
  vioStartUp();
}

}  // namespace
