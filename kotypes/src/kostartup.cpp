// The start-up routine of kotypes: every piece of process-wide state of the library is created
// here, once, when the library is loaded, and in this order.
#include "typetable.h"

namespace {

__attribute__((constructor)) void kotypesStartUp() { kotypes::buildTypeTable(); }

}  // namespace
