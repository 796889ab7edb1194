#include "dict/kodictstore.h"

#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/komember.h"
#include "dict/kometatypeallset.h"
#include "object/komgr.h"

namespace {

constexpr char kDescidIndex[] = "MetaTypeDescidIdx";
constexpr char kNameIndex[] = "MetaTypeNameIdx";
constexpr char kClassIdType = 16;
constexpr char kStringType = 11;
constexpr char kBehindEveryName[] = "\x01";  // appended: the key lies behind every equal name
constexpr int kKeyNotFound = -2026;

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

KoDictDescStore::KoDictDescStore(KoClassDict* dict) : dict_(dict) {}

KoDictDescStore::~KoDictDescStore() = default;

void KoDictDescStore::CloseSets() {
  walk_.reset();
  idset_.reset();
  nameset_.reset();
}

KoMetaTypeAllSet* KoDictDescStore::Sorted(std::unique_ptr<KoMetaTypeAllSet>& set, const char* index) {
  if (!set) {
    set = std::make_unique<KoMetaTypeAllSet>(dict_);
    KoString name(index);
    if (set->SortByIndex(name, KoSO_ASCENDING) != 0) {
      set.reset();
      return nullptr;
    }
  }
  return set.get();
}

uint16_t KoDictDescStore::HighestStoredNumber(KoClassDict* dict) {
  if (dict->GetKoMgr() == nullptr) return 0;
  KoMetaTypeAllSet* set = Sorted(idset_, kDescidIndex);
  KoMetaType* last = nullptr;
  if (set == nullptr || set->Get(last, 0, KoSM_END) != 0 || last == nullptr) return 0;
  const uint16_t number = last->descid.classNumber;
  KoMetaType* present = nullptr;
  // A description the table does not hold was loaded for this question only.
  if (dict->classes.FindExact(present, last->descid) != 0 || present != last) set->Unget(last, nullptr, nullptr);
  return number;
}

int KoDictDescStore::ReadExtent(KoClassDict* dict, int32_t pos, uint16_t readAhead, KoMetaType*& out) {
  out = nullptr;
  if (dict->GetKoMgr() == nullptr) return KoDescStore::ReadExtent(dict, pos, readAhead, out);
  if (pos == 0 || !walk_) {
    walk_ = std::make_unique<KoMetaTypeAllSet>(dict);
    walk_->SetReadAhead(readAhead);
  }
  const int rc = walk_->Get(out, pos, KoSM_START);
  if (rc != 0) {
    out = nullptr;
    walk_.reset();
  }
  return rc;
}

int32_t KoDictDescStore::ExtentCount(KoClassDict* dict) {
  if (dict->GetKoMgr() == nullptr) return 0;
  KoMetaTypeAllSet set(dict);
  return set.GetNum();
}

int KoDictDescStore::FindById(KoClassDict* dict, const KoClassId& id, int newest, KoMetaType*& out) {
  out = nullptr;
  if (dict->GetKoMgr() == nullptr) return KoDescStore::FindById(dict, id, newest, out);
  KoMetaTypeAllSet* set = Sorted(idset_, kDescidIndex);
  if (set == nullptr) return KoERR_DESC_NOT_FOUND;
  KoClassId key = id;
  int rc = set->FindKey(kClassIdType, &key, 1);
  if (rc == 0) return set->Get(out, 0, KoSM_CURRENT);
  if (rc != kKeyNotFound) return rc;
  if (!newest) return KoERR_DESC_NOT_FOUND;
  // The key lies behind every version of the number: the element before the cursor is the
  // newest version, unless it belongs to a lower number; then the one after it is tried.
  for (int32_t step : {-1, 1}) {
    KoMetaType* d = nullptr;
    if (set->Get(d, step, KoSM_CURRENT) != 0 || d == nullptr) continue;
    if (d->descid.classNumber == id.classNumber) {
      out = d;
      return 0;
    }
    const bool lower = d->descid.classNumber < id.classNumber;
    set->Unget(d, nullptr, nullptr);
    if (!lower) break;
  }
  return KoERR_DESC_NOT_FOUND;
}

int KoDictDescStore::FindByName(KoClassDict* dict, const KoString& name, KoMetaType*& out) {
  out = nullptr;
  if (dict->GetKoMgr() == nullptr) return KoDescStore::FindByName(dict, name, out);
  KoMetaTypeAllSet* set = Sorted(nameset_, kNameIndex);
  if (set == nullptr) return KoERR_DESC_NOT_FOUND;
  KoString key = name;
  key += KoString(kBehindEveryName);
  int rc = set->FindKey(kStringType, &key, 1);
  if (rc == 0) return set->Get(out, 0, KoSM_CURRENT);
  if (rc != kKeyNotFound) return rc;
  // The element before the cursor is the last description of that name, if there is one.
  for (int32_t step : {-1, 1}) {
    KoMetaType* d = nullptr;
    if (set->Get(d, step, KoSM_CURRENT) != 0 || d == nullptr) continue;
    if (d->typeName == name) {
      out = d;
      return 0;
    }
    const bool lower = d->typeName < name;
    set->Unget(d, nullptr, nullptr);
    if (!lower) break;
  }
  return KoERR_DESC_NOT_FOUND;
}
