#include "lock/kolocksite.h"

#include "lock/koobjdesc.h"

// Without buckets the object's own watchers are all there is to tell.
int KoLockSite::NotifyUnlocked(KoSharedObjectDesc& desc) {
  return desc.NotifyWatchers(KoWM_UNLOCK, nullptr, nullptr, nullptr, 0, 0);
}
