#pragma once
#include "kopf/sync.h"

namespace kocomm {
// The lock given through SetCritSect, or null while none was given.
kopf::RecursiveLock* hostLock();
}  // namespace kocomm
