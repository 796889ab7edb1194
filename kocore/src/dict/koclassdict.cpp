/*
 * Finds class descriptions for the layers above and keeps them until the dictionary goes. A
 * typical lookup asks the stored classes first, then the meta classes and, while loading is
 * deferred, the database; Finish then prepares the result if needed. GetCD by number and GetByKind
 * leave out parts of this path. AddClass and AddMetaClass assign base and object ids before they
 * insert a description. The free functions at the end reach the dictionary through a base and
 * answer null when a lookup fails.
 */
#include "dict/koclassdict.h"

#include "dict/kodescstore.h"
#include "dict/koindexdesc.h"
#include "dict/komember.h"


KoClassDict::~KoClassDict() {
  if (GetState() == kStateOpen) Close();
  classes.Clear();
  metaclasses.Clear();
  // Adopted parts go last, because the descriptions in the two tables may point to them without
  // owning them.
  parts_.clear();
}

void KoClassDict::SetDescStore(KoDescStore* store) { store_ = store != nullptr ? store : ownStore_.get(); }

// The dictionary deletes the part later, so the same pointer must not be adopted twice.
void KoClassDict::AdoptPart(KoObject* part) {
  if (part != nullptr) parts_.emplace_back(part);
}

void KoClassDict::AssignId(KoObject* object) {
  if (object != nullptr && !object->HasObjId()) {
    // The counter is raised before use, so the first id given out holds 1. An object that already
    // has an id keeps it, which makes repeated calls harmless to identity.
    object->SetObjId(KoObjId(0, ++nextObjId_, 0));
  }
  if (object != nullptr && object->GetBase() == nullptr) {
    object->Assign(this);
  }
}

// The description must not be null, unlike the parts, for which AssignId accepts null. Index
// descriptions are numbered together with the definition they point to.
void KoClassDict::AssignIds(KoMetaType* desc) {
  AssignId(desc);
  KoMetaClass* c = desc->AsMetaClass();
  if (c == nullptr) {
    return;
  }
  for (long i = 0; i < c->inherits.GetNum(); ++i) {
    AssignId(c->inherits.At(static_cast<size_t>(i)));
  }
  for (long i = 0; i < c->member.GetNum(); ++i) {
    AssignId(c->member.At(static_cast<size_t>(i)));
  }
  if (KoMetaPersClass* p = desc->AsMetaPersClass()) {
    for (long i = 0; i < p->idxdescs.GetNum(); ++i) {
      KoIndexDesc* d = p->idxdescs.At(static_cast<size_t>(i));
      AssignId(d);
      AssignId(d->desc);
    }
  }
}

int KoClassDict::AddClass(KoMetaType* desc) {
  KoFactoryTab* fe = IsGeneric() ? nullptr : FactoryFind(factorytab, desc->descid, 0);
  desc->Assign(this);
  AssignIds(desc);
  return classes.Insert(desc, fe, 1, IsGeneric() != 0);
}

int KoClassDict::AddMetaClass(KoMetaType* desc) {
  desc->Assign(this);
  AssignIds(desc);
  // Meta classes enter without a factory and always with the generic argument set, whatever
  // IsGeneric answers for the dictionary.
  return metaclasses.Insert(desc, nullptr, 1, true);
}

// Success with nothing found gives 0 and a null out, so callers have to check the pointer as well
// as the code. A failing Prepare becomes KoERR_INCOMPLETE_DESC and the description is not handed
// out.
int KoClassDict::Finish(KoMetaType** out, KoMetaType* found, int rc) {
  *out = nullptr;
  if (rc != 0) {
    return rc;
  }
  if (found == nullptr) {
    return 0;
  }
  if (found->linkstate != KoLS_PREPARED && found->linkstate != KoLS_PLAIN &&
      (flagword & KoDICT_NO_PREPARE) == 0) {
    if (found->Prepare() != 0) {
      return KoERR_INCOMPLETE_DESC;
    }
  }
  *out = found;
  return 0;
}

int KoClassDict::Get(KoMetaType** out, const KoClassId& id) { return Get(out, static_cast<uint32_t>(id.classNumber)); }

// Searches by class number alone; the version in id plays no part. GetWithVersion is the lookup
// that respects it.
int KoClassDict::GetAndLoad(KoMetaType** out, const KoClassId& id, int* loaded) {
  if (loaded != nullptr) {
    *loaded = 0;
  }
  KoMetaType* found = nullptr;
  int rc = classes.FindCurrent(found, id.classNumber);
  if (rc != 0) {
    rc = metaclasses.FindCurrent(found, id.classNumber);
  }
  if (rc != 0 && Deferred()) {
    rc = LoadDeferredByNumber(&found, id.classNumber);
    // Set as soon as loading succeeds, so loaded can be 1 even when Finish then fails to prepare
    // the description.
    if (rc == 0 && loaded != nullptr) {
      *loaded = 1;
    }
  }
  return Finish(out, found, rc);
}

int KoClassDict::Get(KoMetaType** out, uint32_t classno) {
  return GetAndLoad(out, KoClassId(static_cast<uint16_t>(classno), 0), nullptr);
}

int KoClassDict::Get(KoMetaType** out, const KoString& name) {
  KoMetaType* found = nullptr;
  int rc = classes.FindByName(found, name);
  if (rc != 0) {
    rc = metaclasses.FindByName(found, name);
  }
  if (rc != 0 && Deferred()) {
    rc = LoadDeferredByName(&found, name);
  }
  return Finish(out, found, rc);
}

int KoClassDict::GetWithVersion(KoMetaType** out, const KoClassId& id) {
  KoMetaType* found = nullptr;
  int rc = classes.FindExact(found, id);
  if (rc != 0) {
    rc = metaclasses.FindExact(found, id);
  }
  if (rc != 0 && Deferred()) {
    rc = LoadDeferred(&found, id, 0);
  }
  return Finish(out, found, rc);
}

int KoClassDict::GetNewestVersion(KoMetaType** out, uint32_t classno) {
  KoMetaType* found = nullptr;
  int rc = classes.FindNewest(found, classno, Deferred() ? 1 : 0);
  if (rc != 0) {
    rc = metaclasses.FindNewest(found, classno, 0);
  }
  if (rc != 0 && Deferred()) {
    rc = LoadDeferred(&found, KoClassId(static_cast<uint16_t>(classno), 0), 1);
  }
  return Finish(out, found, rc);
}

int KoClassDict::GetCD(KoMetaType** out, KoClassId& id, const KoString& name, unsigned short exact) {
  *out = nullptr;
  // A given id takes precedence and name is then ignored. Only a lookup by name, with id (0, 0),
  // writes the found id back.
  if (!(id == KoClassId())) {
    if (exact) {
      return GetWithVersion(out, id);
    }
    // This path does not go through Finish, so the description may come back unprepared. With
    // exact set, GetWithVersion above prepares it.
    KoMetaType* found = nullptr;
    int rc = classes.FindCurrent(found, id.classNumber);
    if (rc != 0) {
      rc = metaclasses.FindCurrent(found, id.classNumber);
    }
    if (rc != 0 && Deferred()) {
      rc = LoadDeferredByNumber(&found, id.classNumber);
    }
    *out = rc == 0 ? found : nullptr;
    return rc;
  }
  const int rc = Get(out, name);
  if (rc == 0 && *out != nullptr) {
    id = (*out)->descid;
  }
  return rc;
}

int KoClassDict::GetByKind(KoMetaType** out, const KoClassId& kind, KoSeekMode mode, short n) {
  *out = nullptr;
  // While loading is deferred the table holds only part of the stored classes, so a seek by kind
  // and position could miss some or count wrongly.
  if (Deferred()) {
    return KoERR_ILLEGAL_CALL;
  }
  KoMetaType* found = nullptr;
  const int rc = classes.SeekKind(found, kind, mode, n);
  return Finish(out, found, rc);
}

namespace {

KoClassDict* DictOf(KoBase* base) {
  // The downcast rests on IsDictionary: a base class that answers it with non-zero has to be a
  // KoClassDict.
  return base != nullptr && base->IsDictionary() ? static_cast<KoClassDict*>(base) : nullptr;
}

}  // namespace

KoBase* KoDictionaryOf(KoBase* base) {
  if (base == nullptr || base->IsDictionary()) return base;
  return base->GetDictionary();
}

const char* KoSetSuffix(int setType) {
  switch (setType) {
    case 1:
      return "CSet";
    case 2:
      return "LSet";
    case 3:
      return "HSet";
    default:
      return nullptr;
  }
}

namespace {

KoMetaType* ByName(KoBase* base, const KoString& name) {
  KoClassDict* dict = DictOf(base);
  KoMetaType* out = nullptr;
  return dict != nullptr && dict->Get(&out, name) == 0 ? out : nullptr;
}

}  // namespace

KoClassDict* KoMetaType::GetDict() const { return DictOf(GetBase()); }

int KoMetaType::GetNewestInDict(KoMetaType*& out, uint32_t classno) const {
  out = nullptr;
  KoClassDict* dict = GetDict();
  return dict != nullptr ? dict->GetNewestVersion(&out, classno) : KoERR_DESC_NOT_FOUND;
}

// The base is not translated here: an ordinary database gives null. Callers holding one go through
// KoDictionaryOf first, as the lookups by name in kobyname.cpp do.
KoMetaType* GetMetaType(KoBase* base, const KoClassId& id) {
  KoClassDict* dict = DictOf(base);
  KoMetaType* out = nullptr;
  return dict != nullptr && dict->GetWithVersion(&out, id) == 0 ? out : nullptr;
}

KoMetaType* GetMetaType(KoBase* base, const KoString& name) { return ByName(base, name); }

KoMetaOnDemand* GetMetaOnDemand(KoBase* base, const KoString& className) {
  KoString name = className;
  name += KoString("OnDemand");
  KoMetaType* t = ByName(base, name);
  return t != nullptr ? t->AsMetaOnDemand() : nullptr;
}

// For class Person and set type 2 the name looked up is PersonOnDemandLSet. A set type other than
// 1 to 3 gives null without a lookup.
KoMetaOnDemandSet* GetMetaOnDemandSet(KoBase* base, const KoString& className, int setType) {
  const char* suffix = KoSetSuffix(setType);
  if (suffix == nullptr) {
    return nullptr;
  }
  KoString name = className;
  name += KoString("OnDemand");
  name += KoString(suffix);
  KoMetaType* t = ByName(base, name);
  return t != nullptr ? t->AsMetaOnDemandSet() : nullptr;
}

// Works like GetMetaOnDemandSet with the other middle part: Person and set type 3 lead to
// PersonIndirectHSet.
KoMetaPersClassSet* GetMetaPersClassSet(KoBase* base, const KoString& className, int setType) {
  const char* suffix = KoSetSuffix(setType);
  if (suffix == nullptr) {
    return nullptr;
  }
  KoString name = className;
  name += KoString("Indirect");
  name += KoString(suffix);
  KoMetaType* t = ByName(base, name);
  return t != nullptr ? t->AsMetaPersClassSet() : nullptr;
}
