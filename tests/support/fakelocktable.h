#pragma once
// A database manager with a lock and watch table, for suites that need another client: it
// refuses to lock the objects it is told another client holds, answers -2045 (-2046) to
// unlocking (unwatching) what it does not hold, and can be told to refuse unlocks and watches.
#include <cstdint>
#include <set>
#include <utility>

#include "kocore/koobject.h"
#include "kocore/koobjectset.h"
#include "support/fakemgr.h"

namespace kolutest {

inline constexpr int kLockRefused = -2041;  // "could not lock object"
inline constexpr int kWatchRefused = -2061;

class LockTableManager : public FakeMgrDbManager {
 public:
  using FakeMgrDbManager::FakeMgrDbManager;
  int Lock(const KoRef& ref, KoLockSpec* spec) override {
    if (otherClient.count(ref.objId.L) != 0) return kLockRefused;
    auto key = std::make_pair(ref.objId.L, spec->mode);
    if (locked.count(key) != 0) return 0;
    locked.insert(key);
    return 0;
  }
  int Unlock(const KoRef& ref, KoLockSpec* spec) override {
    if (refuseUnlock.count(ref.objId.L) != 0) return kLockRefused;
    return locked.erase(std::make_pair(ref.objId.L, spec->mode)) != 0 ? 0 : KoSET_NOT_LOCKED;
  }
  int Watch(const KoRef& ref, KoWatchSpec*) override {
    if (refuseWatch.count(ref.objId.L) != 0) return kWatchRefused;
    watched.insert(ref.objId.L);
    return 0;
  }
  int UnsetWatch(const KoRef& ref, KoWatchSpec*) override {
    return watched.erase(ref.objId.L) != 0 ? 0 : KoSET_NOT_WATCHED;
  }
  bool Locked(const KoObject* object, KoLockMode mode) const {
    return locked.count(std::make_pair(object->GetObjId().L, mode)) != 0;
  }

  std::set<std::pair<uint32_t, KoLockMode>> locked;
  std::set<uint32_t> otherClient;  // objects another client holds locked
  std::set<uint32_t> refuseUnlock;
  std::set<uint32_t> refuseWatch;
  std::set<uint32_t> watched;
};


// The manager maker of FakeMgrBase for this manager.
FakeMgrDbManager* makeLockTable(KoBase* base, KoClassDict* dictionary, uint16_t poolSize);

}  // namespace kolutest
