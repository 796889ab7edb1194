#pragma once
// A watch request a callback object (an object, a lazy reference) places on a stored object for
// itself: a request without a target is aimed at the callback object (and, without a method of
// its own, calls its Notify), and it enters the watch registry before the database is asked, so
// that a note arriving at once finds it; a refused request leaves the registry again.
#include "kocore/kolockwatch.h"
#include "kotypes/koref.h"

class KoCallback;
class KoMgr;

int WatchForCallback(KoCallback& self, KoMgr& mgr, const KoRef& ref, const KoWatchSpec& request);
// The reverse: the registry entry first, then the database's watch.
int UnsetWatchForCallback(KoCallback& self, KoMgr& mgr, const KoRef& ref, const KoWatchSpec& request);
