#include "dict/kodictstore.h"

#include "dict/koclassdict.h"
#include "dict/koindexdesc.h"
#include "dict/koindexmp.h"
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
constexpr int kSearchNotServed = -2998;  // the bucket serves no key search: the sorted extent is walked

// Walks the sorted extent from its start: each element is offered to take (which answers 1 to
// keep it as the result, 0 to go on, -1 to stop); the elements not kept are given back.
template <class Take>
int WalkSorted(KoMetaTypeAllSet* set, KoMetaType*& out, Take take) {
  out = nullptr;
  for (int32_t pos = 0;; ++pos) {
    KoMetaType* d = nullptr;
    const int rc = set->Get(d, pos, KoSM_START);
    if (rc == KoERR_EXTENT_END) break;
    if (rc != 0) {
      if (out != nullptr) set->Unget(out, nullptr, nullptr);
      out = nullptr;
      return rc;
    }
    const int verdict = take(d);
    if (verdict > 0) {
      if (out != nullptr) set->Unget(out, nullptr, nullptr);
      out = d;
      continue;
    }
    set->Unget(d, nullptr, nullptr);
    if (verdict < 0) break;
  }
  return out != nullptr ? 0 : KoERR_DESC_NOT_FOUND;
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

// The dictionary's link is given back: a loaded description that a set still holds (an
// extent's read-ahead window) stays until that holder lets it go.
void KoDictDescStore::Release(KoObject* object) {
  if (object != nullptr) object->Forget();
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
  indexesOpen_ = false;
  walk_.reset();
  idset_.reset();
  nameset_.reset();
}

KoMetaTypeAllSet* KoDictDescStore::Sorted(std::unique_ptr<KoMetaTypeAllSet>& set, const char* index) {
  if (!set) {
    // The trees of KoMetaType's indexes are opened (once per open) before an extent looks for
    // them by name.
    if (!indexesOpen_) {
      KoMetaType* metaType = nullptr;
      KoMetaPersClass* pers = nullptr;
      if (dict_->GetWithVersion(&metaType, KoMetaId(KoNUM_METATYPE)) != 0 || metaType == nullptr ||
          (pers = metaType->AsMetaPersClass()) == nullptr) {
        return nullptr;
      }
      // Each tree is opened only when its store does not hold it open already (a store that
      // stored descriptions since the open has it).
      KoIndexMP* part = nullptr;
      for (long i = 0; pers->GetIndexMP(part, i, KoSM_START) == 0 && part != nullptr; ++i) {
        if (part->GetBucket(dict_, 1) == nullptr) return nullptr;
      }
      indexesOpen_ = true;
    }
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
  // The object-id indexes do not list the objects of meta classes: the descriptions are walked
  // through the description-id index, which lists each once, the versions of a class together.
  if (pos == 0 || !walk_) {
    walk_.reset();
    if (Sorted(walk_, kDescidIndex) == nullptr) return KoERR_DESC_NOT_FOUND;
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
  std::unique_ptr<KoMetaTypeAllSet> set;
  return Sorted(set, kDescidIndex) != nullptr ? set->GetNum() : 0;
}

int KoDictDescStore::FindById(KoClassDict* dict, const KoClassId& id, int newest, KoMetaType*& out) {
  out = nullptr;
  if (dict->GetKoMgr() == nullptr) return KoDescStore::FindById(dict, id, newest, out);
  KoMetaTypeAllSet* set = Sorted(idset_, kDescidIndex);
  if (set == nullptr) return KoERR_DESC_NOT_FOUND;
  KoClassId key = id;
  int rc = set->FindKey(kClassIdType, &key, 1);
  if (rc == kSearchNotServed) {
    return WalkSorted(set, out, [&](KoMetaType* d) {
      if (d->descid.classNumber > id.classNumber) return -1;
      if (d->descid.classNumber < id.classNumber) return 0;
      if (newest) return 1;
      return d->descid.version == id.version ? 1 : 0;
    });
  }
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
  if (rc == kSearchNotServed) {
    // The last description of the name in the index's order is the one taken.
    return WalkSorted(set, out, [&](KoMetaType* d) {
      if (d->typeName == name) return 1;
      return name < d->typeName ? -1 : 0;
    });
  }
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
