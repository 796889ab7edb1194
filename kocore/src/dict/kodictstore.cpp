#include "dict/kodictstore.h"

#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/komember.h"
#include "object/komgr.h"

namespace {

// The extent of the class descriptions is not part of this build yet: what a stored dictionary
// would read through it answers "not yet implemented" rather than an empty dictionary.
int NoExtent(KoMetaType*& out) {
  out = nullptr;
  return KoERR_NOT_IMPLEMENTED;
}

}  // namespace

void KoForgetDescription(KoDescStore& store, KoMetaType* desc) {
  store.Forget(desc);
  KoMetaClass* c = desc->AsMetaClass();
  if (c == nullptr) return;
  for (long i = 0; i < c->inherits.GetNum(); ++i) store.Forget(c->inherits.At(static_cast<size_t>(i)));
  for (long i = 0; i < c->member.GetNum(); ++i) store.Forget(c->member.At(static_cast<size_t>(i)));
  KoMetaPersClass* p = desc->AsMetaPersClass();
  for (long i = 0; p != nullptr && i < p->idxdescs.GetNum(); ++i) {
    KoIndexDesc* d = p->idxdescs.At(static_cast<size_t>(i));
    store.Forget(d);
    if (d->desc == nullptr) continue;
    store.Forget(d->desc);
    for (long j = 0; j < d->desc->entries.GetNum(); ++j) store.Forget(d->desc->entries.At(static_cast<size_t>(j)));
  }
}

int KoDictDescStore::Store(KoObject* object, short depth) {
  KoMgr* mgr = dict_->GetKoMgr();
  return mgr != nullptr ? mgr->Store(object, static_cast<KoDepthMode>(depth)) : 0;
}

int KoDictDescStore::Delete(KoObject* object, short depth) {
  KoMgr* mgr = dict_->GetKoMgr();
  return mgr != nullptr ? mgr->DeleteObject(object, static_cast<KoDepthMode>(depth)) : 0;
}

void KoDictDescStore::Release(KoObject* object) {
  if (object == nullptr) return;
  if (auto* desc = dynamic_cast<KoMetaType*>(object)) {
    KoForgetDescription(*this, desc);
  } else {
    Forget(object);
  }
  delete object;
}

void KoDictDescStore::Forget(KoObject* object) {
  if (KoMgr* mgr = dict_->GetKoMgr()) mgr->UnregisterObject(object);
}

int KoDictDescStore::LoadByName(KoClassDict* dict, const KoString& name) {
  KoMetaType* found = nullptr;
  const int rc = dict->Get(&found, name);
  return rc == KoERR_DESC_NOT_FOUND ? 0 : rc;
}

uint16_t KoDictDescStore::HighestStoredNumber(KoClassDict*) { return 0; }

int KoDictDescStore::ReadExtent(KoClassDict* dict, int32_t pos, uint16_t readAhead, KoMetaType*& out) {
  if (dict->GetKoMgr() == nullptr) return KoDescStore::ReadExtent(dict, pos, readAhead, out);
  return NoExtent(out);
}

int32_t KoDictDescStore::ExtentCount(KoClassDict*) { return 0; }

int KoDictDescStore::FindById(KoClassDict* dict, const KoClassId& id, int newest, KoMetaType*& out) {
  if (dict->GetKoMgr() == nullptr) return KoDescStore::FindById(dict, id, newest, out);
  return NoExtent(out);
}

int KoDictDescStore::FindByName(KoClassDict* dict, const KoString& name, KoMetaType*& out) {
  if (dict->GetKoMgr() == nullptr) return KoDescStore::FindByName(dict, name, out);
  return NoExtent(out);
}
