// The start-up routine of kocomm: every piece of process-wide state of the library that needs
// more than constant initialisation is created here, once, when the library is loaded. The tick
// thread itself still starts with the first stream pipe, so that a server can forbid it first.
#include "pipering.h"
#include "ticker.h"

namespace {

__attribute__((constructor)) void kocommStartUp() {
  kocomm::createTickControl();
  kocomm::createServerWake();
}

}  // namespace
