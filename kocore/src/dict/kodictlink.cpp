// Linking a dictionary after descriptions were added, and the creation of an application
// database that belongs to the dictionary.
//
// The three version values of a dictionary's header (a, b, c) count changes of its classes:
// a rises when an inheritance changed (0x20), b when index definitions changed (0x04), c at
// any change. A database created for the dictionary copies them with the dictionary's
// creation time; opening it compares them with the dictionary's.
#include <memory>

#include "api/kobase.h"
#include "dict/koclassdict.h"
#include "dict/kodescstore.h"
#include "kocore/koassoc.h"
#include "kocore/kobasetransaction.h"
#include "kocore/kocritsect.h"
#include "kocore/koroot.h"
#include "object/kodbmgr.h"
#include "tx/kotxmgr.h"

namespace {

constexpr short kDepthAll = 3;
constexpr unsigned short kCreateMode = KoOPEN_SHARED;
constexpr int16_t kCreate = 1;
constexpr int kNotOpen = -2008;

int StoreApplicationClasses(KoClassDict& dict) { return dict.classes.StoreAll(dict.DescStore(), kDepthAll, 0); }

// Raises the header's version values by the table's accumulated change flags. The flags are
// counted once: a later link without new changes leaves the values as they are.
int RaiseVersions(KoDbManager* manager, KoMetaClasses& classes) {
  int16_t a = 0;
  int16_t b = 0;
  int16_t c = 0;
  int rc = manager->GetVersions(a, b, c);
  if (rc < 0) return rc;
  if (classes.changes != 0) {
    ++c;
    if ((classes.changes & KoCHG_INDEX) != 0) ++b;
    if ((classes.changes & KoCHG_INHERIT) != 0) ++a;
  }
  rc = manager->SetVersions(a, b, c);
  if (rc == 0) classes.changes = 0;
  return rc;
}

// Links every class, then prepares them; preparing on demand is held off until all are linked.
int LinkAndPrepare(KoClassDict& dict) {
  KoNoPrepareScope linking(&dict);
  int rc = dict.classes.LinkAll();
  if (rc == 0) rc = dict.classes.PrepareAll();
  return rc;
}

}  // namespace

int KoClassDict::Prepare() { return classes.PrepareAll(); }

int KoClassDict::CommitTransaction() {
  return baseTx_ != nullptr && baseTx_->Level() > 0 ? baseTx_->Commit() : 0;
}

int KoClassDict::Link() {
  KoCritSectGuard guard(koApiLock);
  if (state_ != kStateOpen || dbMgr_ == nullptr) return kNotOpen;
  int rc = dbMgr_->LinkDict();
  if (rc != 0) return rc;
  rc = LinkAndPrepare(*this);
  if (rc != 0) return rc;
  if (mode_ != kModeRemote) rc = InStorageTransaction(StoreApplicationClasses);
  return rc < 0 ? rc : RaiseVersions(dbMgr_, classes);
}

int KoClassDict::LinkDictionary() {
  KoCritSectGuard guard(koApiLock);
  if (state_ != kStateOpen || dbMgr_ == nullptr) return kNotOpen;
  // Descriptions met again are left where they are by the table; loading from the first one
  // puts every stored description in the table once, whatever versions are in memory.
  for (int32_t pos = 0;; ++pos) {
    KoMetaType* desc = nullptr;
    int rc = store_->ReadExtent(this, pos, KoDICT_READ_AHEAD_DEFAULT, desc);
    if (rc == KoERR_EXTENT_END) break;
    if (rc != 0) return rc;
    KoMetaType* present = nullptr;
    if (classes.FindExact(present, desc->descid) == 0) {
      store_->Release(desc);
      continue;
    }
    desc->Assign(this);
    rc = classes.Insert(desc, nullptr, 1, IsGeneric() != 0);
    if (rc != 0) {
      store_->Release(desc);
      return rc;
    }
  }
  const int rc = LinkAndPrepare(*this);
  if (rc != 0) return rc;
  return InStorageTransaction([](KoClassDict& dict) {
    const int stored = StoreApplicationClasses(dict);
    return stored < 0 ? stored : RaiseVersions(dict.GetDbManager(), dict.classes);
  });
}

int KoClassDict::CreateDatabase(const KoString& name, KoCreateLocation where) {
  return CreateDatabase(name, GetDatabasePath(), KoString(), where);
}

int KoClassDict::CreateDatabase(const KoString& name, const KoString& text1, const KoString& text2,
                                KoCreateLocation where) {
  KoCritSectGuard guard(koApiLock);
  if (state_ != kStateOpen || dbMgr_ == nullptr) return kNotOpen;
  if (where == KoCL_LOCAL) return baseCreateDatabase(name, text1, text2);
  const KoString mapped = configString(name, name);
  return dbMgr_->CreateDatabase(mapped, text1, text2);
}

int KoClassDict::CreateInto(KoBase& base, const KoString& name, unsigned short mode, const KoString& text1,
                            const KoString& text2) {
  KoCritSectGuard guard(koApiLock);
  if (state_ != kStateOpen || dbMgr_ == nullptr) return kNotOpen;
  KoRoot* root = KOLU();
  int rc = base._Open(name, mode, kCreate, this);
  if (rc != 0) return rc;
  if (root != nullptr) rc = root->AddBase(&base);
  KoFactoryTab* table = factorytab;
  if (rc == 0 && table == nullptr && root != nullptr) {
    KoDateTime created{0, 0, 0, 0, 0, 0};
    GetCreationTime(created);
    int error = 0;
    table = FindAssocFactoryTab(root->GetAssocChain(), GetNameAsOpened().StrGet(), &created, &error);
    if (error != 0) rc = error;
  }
  if (rc == 0) rc = base.OpenDescs(table, kCreate);
  if (rc >= 0) {
    KoDbManager* made = base.GetDbManager();
    KoDateTime created{0, 0, 0, 0, 0, 0};
    int step = dbMgr_->GetCreation(created);
    if (step >= 0) step = made->SetHeaderStrings(text1, text2, created);
    int16_t a = 0;
    int16_t b = 0;
    int16_t c = 0;
    if (step >= 0) step = dbMgr_->GetVersions(a, b, c);
    if (step >= 0) step = made->SetVersions(a, b, c);
    if (step < 0) rc = step;
  }
  // A failed create is not left open, and leaves the folder as it found it.
  if (rc < 0)
    base.closeOpen(0);
  else
    base.dbMgr_->EndCreate(1);
  return rc;
}

int KoClassDict::baseCreateDatabase(const KoString& name, const KoString& text1, const KoString& text2) {
  KoCritSectGuard guard(koApiLock);
  if (state_ != kStateOpen || dbMgr_ == nullptr) return kNotOpen;
  auto base = std::make_unique<KoBase>();
  int rc = base->Connect(KoString());
  if (rc == 0) rc = CreateInto(*base, name, kCreateMode, text1, text2);
  if (base->GetState() == kStateOpen) {
    const int closed = base->Close();
    if (rc >= 0 && closed != 0) rc = closed;
  }
  const int disconnected = base->GetState() != kStateNotConnected ? base->DisConnect() : 0;
  if (rc >= 0 && disconnected != 0) rc = disconnected;
  return rc;
}

int KoClassDict::ConvertDatabase(const KoString&) { return KoERR_NOT_IMPLEMENTED; }
