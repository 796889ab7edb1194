// The dictionary database's lifecycle: open, create and close of the database that holds the
// descriptions, the bootstrap of the meta classes at every open, the registration of the system
// classes in a new dictionary, and the loading and binding of the stored classes.
#include <cassert>

#include "api/kobase.h"
#include "dict/koclassdict.h"
#include "dict/kodescstore.h"
#include "dict/kodictstore.h"
#include "dict/koindexdesc.h"
#include "dict/koindexmp.h"
#include "dict/komember.h"
#include "dict/kosysregister.h"
#include "kocore/koassoc.h"
#include "kocore/kobasetransaction.h"
#include "kocore/kocritsect.h"
#include "kocore/koroot.h"
#include "object/kodbmgr.h"
#include "object/objheader.h"
#include "object/komgr.h"
#include "object/koseekmode.h"
#include "tx/kotxmgr.h"

namespace {

constexpr unsigned short kCreateMode = KoOPEN_SHARED;
constexpr unsigned short kSharedAsked = 2;  // an open in mode 2 opens in mode 4
constexpr int16_t kCreate = 1;
constexpr short kDepthAll = 3;
constexpr int kNotOpen = -2008;
constexpr int kNoRoot = -2063;

// The sink of a dictionary with a database: each system class is stored with its parts and
// stays in the class table, where loading it again would put it; index objects are kept by the
// dictionary.
class StoringSink : public KoToolClassSink {
 public:
  explicit StoringSink(KoClassDict* dict) : dict_(dict) {}
  int Keep(KoMetaType* desc) override {
    if (dict_->GetKoMgr() == nullptr) dict_->AssignIds(desc);
    int rc = dict_->DescStore().Store(desc, kDepthAll);
    if (rc >= 0) rc = dict_->classes.Insert(desc, nullptr, 1, dict_->IsGeneric() != 0);
    if (rc < 0) {
      dict_->DescStore().Release(desc);
      return rc;
    }
    return 0;
  }
  void Adopt(KoObject* part) override { dict_->AdoptPart(part); }

 private:
  KoClassDict* dict_;
};

void ForgetTable(KoDescStore& store, KoMetaClasses& table) {
  KoMetaClassEntry e;
  for (long i = 0; table.GetEntry(e, i) == 0; ++i) {
    for (KoMetaType* v = e.versions; v != nullptr; v = v->nextversion) KoForgetDescription(store, v);
  }
}

}  // namespace

int KoClassDict::InStorageTransaction(int (*work)(KoClassDict&)) {
  if (txMgr_ == nullptr) return work(*this);
  int rc = txMgr_->Begin(0);
  if (rc < 0) return MapError(rc);
  rc = work(*this);
  if (rc == 0) {
    const int committed = txMgr_->Commit(0);
    if (committed < 0) rc = MapError(committed);
  } else {
    txMgr_->Abort(0);
  }
  return rc;
}

KoClassDict::KoClassDict() : ownStore_(std::make_unique<KoDictDescStore>(this)) { store_ = ownStore_.get(); }

void KoClassDict::ForgetDescriptions() {
  ForgetTable(*store_, classes);
  ForgetTable(*store_, metaclasses);
}

int KoClassDict::Unregister() {
  KoRoot* root = KOLU();
  return root != nullptr ? root->RemoveDictionary(this) : kNoRoot;
}

int KoClassDict::Open(const KoString& name, unsigned short mode, KoClassDict*, KoAssoc*) {
  KoCritSectGuard guard(koApiLock);
  KoRoot* root = KOLU();
  if (root == nullptr) return kNoRoot;
  int rc = _Open(name, mode == kSharedAsked ? kCreateMode : mode, 0, this);
  if (rc != 0) return rc;
  rc = root->AddDictionary(this);
  if (rc != 0) {
    if (rc < 0) KoBase::Close();
    return rc;
  }
  rc = OpenDescs(nullptr, 0);
  if (rc < 0) {
    Unregister();
    KoBase::Close();
  }
  return rc;
}

int KoClassDict::Create(const KoString& name, unsigned short, KoAssoc* assoc) {
  KoCritSectGuard guard(koApiLock);
  KoRoot* root = KOLU();
  if (root == nullptr) return kNoRoot;
  int rc = _Open(name, kCreateMode, kCreate, this);
  if (rc != 0) return rc;
  rc = root->AddDictionary(this);
  if (rc != 0) {
    if (rc < 0) closeOpen(0);
    return rc;
  }
  rc = OpenDescs(nullptr, kCreate);
  if (rc >= 0) {
    int error = 0;
    KoFactoryTab* table = FindAssocFactoryTab(assoc, name.StrGet(), nullptr, &error);
    rc = error != 0 ? error : OpenApplicationClasses(nullptr, table, kCreate);
  }
  // A failed create leaves the folder as it found it, so that it can be tried again.
  if (rc < 0) {
    CloseDescs();
    Unregister();
    closeOpen(0);
  } else {
    dbMgr_->EndCreate(1);
  }
  return rc;
}

int KoClassDict::Close() {
  KoCritSectGuard guard(koApiLock);
  if (state_ != kStateOpen) return kNotOpen;
  if ((openMode_ & KoOPEN_SHARED) != 0 && baseTx_ != nullptr) {
    while (baseTx_->Level() > 0) {
      const int rc = baseTx_->Abort();
      if (rc != 0) return rc;
    }
  }
  store_->CloseSets();
  CloseDescs();
  // Unregistered whatever the close answers: a registry entry must not outlive the open.
  const int unregistered = Unregister();
  const int rc = KoBase::Close();
  return rc != 0 ? rc : unregistered;
}

int KoClassDict::OpenDescs(KoFactoryTab*, unsigned short create) {
  int rc = 0;
  {
    KoNoPrepareScope bootstrap(this);
    rc = metaclasses.Bootstrap(this, create);
  }
  if (rc == 0 && create != 0 && mode_ != kModeRemote) rc = RegisterToolClasses();
  if (rc != 0) CloseDescs();
  return rc;
}

int KoClassDict::CloseDescs() {
  ForgetDescriptions();
  classes.Clear();
  metaclasses.Clear();
  if (KoMgr* mgr = GetKoMgr()) mgr->ClearDescriptions();
  parts_.clear();
  extentcount = 0;
  loadedcount = 0;
  return 0;
}

int KoClassDict::RegisterToolClasses() {
  StoringSink sink(this);
  return KoRegisterToolClasses(this, sink);
}

int KoClassDict::TakeLoaded(KoMetaType* desc) {
  // A damaged index can lead the extent to an object a table holds already, a description or
  // one of its parts: with two owners it would be deleted twice. Such a description is refused;
  // the parts it shares are taken out of it before it is given back, and one held whole is not
  // given back at all.
  if (metaclasses.Holds(desc) || classes.Holds(desc)) return KoERR_BUFFER_CORRUPT;
  KoMetaClass* c = desc->AsMetaClass();
  if (c == nullptr) return 0;
  auto shared = [&](auto& set, long i) {
    KoObject* part = set.At(static_cast<size_t>(i));
    if (part == desc || metaclasses.Holds(part) || classes.Holds(part)) return true;
    for (long j = 0; j < i; ++j) {
      if (set.At(static_cast<size_t>(j)) == part) return true;
    }
    return false;
  };
  bool refused = false;
  // Every place of a shared part goes; the walk starts again over what is left.
  auto dropShared = [&](auto& set) {
    for (long i = static_cast<long>(set.GetNum()) - 1; i >= 0; --i) {
      if (!shared(set, i)) continue;
      auto* part = set.At(static_cast<size_t>(i));
      while (set.Remove(part) == 0) {
      }
      refused = true;
      i = set.GetNum();
    }
  };
  dropShared(c->member);
  dropShared(c->inherits);
  if (!refused) return 0;
  store_->Release(desc);
  return KoERR_BUFFER_CORRUPT;
}

int KoClassDict::LoadApplicationClasses() {
  if (classes.Count() > 0) return classes.AttachFactories(factorytab);
  const short ahead = configShort(KoString(KoKEY_DICT_READ_AHEAD), KoDICT_READ_AHEAD_DEFAULT);
  for (int32_t pos = 0;; ++pos) {
    KoMetaType* desc = nullptr;
    int rc = store_->ReadExtent(this, pos, static_cast<uint16_t>(ahead), desc);
    if (rc == KoERR_EXTENT_END) break;
    if (rc != 0) return rc;
    assert(desc != nullptr);
    rc = TakeLoaded(desc);
    if (rc != 0) return rc;
    desc->Assign(this);
    rc = classes.Insert(desc, nullptr, 1, IsGeneric() != 0);
    if (rc != 0) {
      store_->Release(desc);
      return rc;
    }
  }
  KoNoPrepareScope linking(this);
  int rc = classes.AttachFactories(factorytab);
  if (rc == 0) rc = classes.LinkAll();
  if (rc == 0) rc = classes.PrepareAll();
  return rc;
}

int KoClassDict::OpenApplicationClasses(KoBase* base, KoFactoryTab* tab, unsigned short create) {
  if (tab != nullptr && tab != factorytab) factorytab = tab;
  if (create == 0 && configShort(KoString(KoKEY_DEFERRED_OPEN), 0) != 0) {
    flagword = static_cast<uint16_t>(flagword | KoDICT_DEFERRED);
    return 0;
  }
  int rc = LoadApplicationClasses();
  if (rc != 0) return rc;
  if (base != nullptr) {
    rc = classes.RegisterBuckets(base, create);
    if (rc != 0) return rc;
  }
  if (create != 0 && mode_ != kModeRemote && (openMode_ & KoOPEN_SHARED) != 0) {
    rc = InStorageTransaction([](KoClassDict& d) { return d.classes.StoreAll(d.DescStore(), kDepthAll, 1); });
  }
  return rc;
}

int KoClassDict::UpdateApplicationClasses(KoBase* base, KoFactoryTab* tab) {
  if (tab != nullptr && tab != factorytab) factorytab = tab;
  int rc = LoadApplicationClasses();
  if (rc != 0) return rc;
  KoDbManager* manager = base != nullptr ? base->GetDbManager() : nullptr;
  if (manager == nullptr) return kNotOpen;
  for (short n = 0;; ++n) {
    KoMetaPersClass* pers = nullptr;
    rc = Get(&pers, KoSM_START, n, KoNUM_METAPERSCLASS);
    if (rc == KoERR_EXTENT_END) break;
    if (rc != 0) return rc;
    if ((pers->classattr & KoCLASS_NO_EXTENT) == 0 || pers->GetNumIdxDescs() > 0) {
      rc = manager->OpenBucket(pers);
      if (rc != 0) return rc;
    }
  }
  // Then the trees of every runtime index, each opened (or made) unless its store holds it.
  for (short n = 0;; ++n) {
    KoMetaPersClass* pers = nullptr;
    rc = Get(&pers, KoSM_START, n, KoNUM_METAPERSCLASS);
    if (rc == KoERR_EXTENT_END) return 0;
    if (rc != 0) return rc;
    KoIndexMP* part = nullptr;
    for (long i = 0; pers->GetIndexMP(part, i, KoSM_START) == 0 && part != nullptr; ++i) {
      if (part->GetBucket(base, 1) == nullptr) return KoERR_DICT_EVOLVED;
    }
  }
}
