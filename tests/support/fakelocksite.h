#pragma once
// A database as the lock model sees it, for tests: the current client and user are set by the
// test, every delivered note and every class-lock count is recorded.
#include <cstdint>
#include <string>
#include <vector>

#include "lock/kolocksite.h"
#include "lock/koobjdesc.h"

namespace kolutest {

struct FakeLockNote {
  KoClientRef owner;
  KoRef object;
  KoRef root;
  uint16_t event;
  uint16_t watchMode;
  bool withData;
};

class FakeLockSite : public KoLockSite {
 public:
  KoClientRef CurrentClient() override { return client; }
  int16_t CurrentUser() override { return user; }
  int16_t TransactionLevel() override { return level; }
  KoObjectDesc* LookupLevel(const KoRef&, KoClientRef) override { return working; }
  int AddClassLock(const KoClassId&, KoMetaType*, const KoLockDesc& lock) override {
    if (refuseClassLock != 0) return refuseClassLock;
    ++classCounts[lock.GetMode() >> 10 & 0x3F];
    return 0;
  }
  int RemoveClassLock(const KoClassId&, KoMetaType*, const KoLockDesc& lock) override {
    --classCounts[lock.GetMode() >> 10 & 0x3F];
    return 0;
  }
  int Notify(KoClientRef owner, const KoRef& object, const KoRef& root, uint16_t event,
             const KoWatchSpec& spec, KoRecStream* data, uint16_t, uint16_t) override {
    notes.push_back({owner, object, root, event, spec.mode, data != nullptr});
    return 0;
  }
  int AuthorizationEnabled() override { return authorization; }
  int CheckClassRead(KoClientRef, KoMetaType*) override { return classReadAnswer; }
  int ClassHasAttributeRights(KoClientRef, KoMetaType*) override { return attributeRights; }

  KoClientRef client = nullptr;
  int16_t user = -3;
  int16_t level = 0;
  KoObjectDesc* working = nullptr;
  int refuseClassLock = 0;
  int authorization = 0;
  int classReadAnswer = 0;
  int attributeRights = 0;
  int classCounts[64] = {};
  std::vector<FakeLockNote> notes;
};

// A reference to object number n of class 100.
KoRef fakeLockRef(uint32_t n, uint16_t classNumber = 100);

}  // namespace kolutest
