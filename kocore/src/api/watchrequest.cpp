/*
 * Places and withdraws watches through the object manager, working on a copy so that the caller's
 * request keeps its empty target.
 */
#include "api/watchrequest.h"

#include "kocore/kocallback.h"
#include "object/komgr.h"

int WatchForCallback(KoCallback& self, KoMgr& mgr, const KoRef& ref, const KoWatchSpec& request) {
  KoWatchSpec copy = request;
  const bool own = copy.target == 0;
  if (own) {
    copy.target = self.GetSerial();
    if (copy.callback.GetObject() == nullptr) copy.callback = KoMethodRef(&self, &KoCallback::Notify);
    int rc = mgr.RegisterWatch(copy);
    if (rc != 0) return rc;
  }
  int rc = mgr.Watch(ref, &copy);
  // Undoes only a registration made above; a request that brought its own target was not
  // registered by this call.
  if (rc < 0 && own) mgr.UnregisterWatch(copy);
  return rc;
}

int UnsetWatchForCallback(KoCallback& self, KoMgr& mgr, const KoRef& ref, const KoWatchSpec& request) {
  KoWatchSpec copy = request;
  if (copy.target == 0) {
    copy.target = self.GetSerial();
    int rc = mgr.UnregisterWatch(copy);
    if (rc != 0) return rc;
  }
  return mgr.UnsetWatch(ref, &copy);
}
