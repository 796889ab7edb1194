/*
 * Builds the local database manager together with its object manager, then reaches both through
 * the base: nested transactions get their action host from the first and have record buffers
 * dropped by the second.
 */
#include "object/kolocalparts.h"

#include <new>

#include "dict/koclassdict.h"
#include "kocore/kobase.h"
#include "object/kodbmgrlocal.h"
#include "object/komgr.h"

namespace {

constexpr int kNoDictionary = -2015;

}  // namespace

KoDbManager* KoLocalParts::MakeDbManager(KoBase& base, int mode, int16_t cacheCount) {
  if (mode != KoBase::kModeLocal && mode != KoBase::kModeServer) return nullptr;
  // A negative count becomes 0, since -1 cast straight to uint16_t would ask for 65535 buffers.
  uint16_t buffers = static_cast<uint16_t>(cacheCount < 0 ? 0 : cacheCount);
  auto* manager = new (std::nothrow) KoDbManagerLocal(&base, buffers);
  if (!manager) return nullptr;
  auto* objects = new (std::nothrow) KoMgr(manager, buffers);
  if (!objects) {
    delete manager;
    return nullptr;
  }
  // From here the manager owns the object manager; until this call a failure has only the manager
  // to delete.
  manager->AdoptObjectMgr(objects);
  return manager;
}

int KoLocalParts::OpenApplicationClasses(KoBase& base, KoFactoryTab* table, unsigned short create) {
  KoClassDict* dict = base.GetDictionary();
  if (!dict) return kNoDictionary;
  return dict->OpenApplicationClasses(&base, table, create);
}

// Null when the base has no manager, one of another kind, or one that adopted no object manager.
KoTxActionHost* KoLocalParts::ActionHost(KoBase& base) {
  auto* manager = dynamic_cast<KoDbManagerLocal*>(base.GetDbManager());
  return manager ? manager->ActionHost() : nullptr;
}

void KoLocalParts::DropBuffersAbove(KoBase& base, int level) {
  KoMgr* mgr = base.GetKoMgr();
  if (!mgr) return;
  mgr->DropBuffersAbove(static_cast<int16_t>(level));
  // The abort dropped the levels' index changes before their buffers.
  mgr->IndexChangesDropped();
}

KoBase* KoLocalParts::MakeDictionary() { return new (std::nothrow) KoClassDict(); }
