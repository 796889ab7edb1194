// KoBase's reach beyond its own database: references into foreign databases, opened on demand,
// kept as child bases and numbered in the base's foreign-database directory; and bringing a
// reference up to date.
#include <cassert>

#include "api/kobase.h"
#include "api/kobasedir.h"
#include "api/kobaselist.h"
#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "kocore/kocritsect.h"
#include "kocore/kolockwatch.h"
#include "kocore/koondemand.h"
#include "kotypes/koref.h"
#include "lock/kodesctab.h"
#include "lock/koobjdesc.h"
#include "object/kobucket.h"
#include "object/komgr.h"

namespace {

constexpr unsigned short kNoForeignOpen = 0xFFFF;
constexpr int kRepairRetry = 1;            // the repair-link callback corrected the names
constexpr int kStatusOpening = 1;          // the status while an open is tried
constexpr int kRepairRounds = 64;          // a callback that keeps asking for retries ends here
constexpr uint16_t kSystemClassLimit = 100;  // class numbers below are the system's
constexpr uint16_t KoFLAG_NO_DESCRIPTORS = 0x0004;  // option bit: the descriptor table is not asked
constexpr int kResolveNotStored = 2090;    // the object is deleted or was never stored
constexpr int kResolveNotPersistent = -2001;
constexpr int kNotStored = -2017;
constexpr int kNotOpen = -2008;
constexpr int16_t kCreateBucket = 1;

bool sameText(const KoString& a, const KoString& b) { return std::string_view(a.StrGet()) == b.StrGet(); }

}  // namespace

int KoBase::GetNames(short id, KoString& server, KoString& name) {
  KoCritSectGuard guard(koApiLock);
  return directory_->GetNames(id, server, name);
}

int KoBase::AdoptChild(KoBase* child) {
  KoCritSectGuard guard(koApiLock);
  if (child == nullptr) return kBaseListAbsent;
  child->SetDefaultLock(GetDefaultLock());
  child->SetDefaultWatch(defaultWatch_.get());
  return children_->Add(child);
}

int KoBase::CloseAllChildren() {
  KoCritSectGuard guard(koApiLock);
  KoRoot* root = KOLU();
  while (!children_->Entries().empty()) {
    KoBase* child = children_->Entries().front()->base;
    // Children are only ever removed, never released in place.
    assert(child != nullptr);
    children_->Remove(child);
    int left = 0;
    if (root != nullptr) {
      left = root->UngetBase(child);
    } else if ((left = child->DropUse()) <= 0) {
      // The root ended first: the use this base held was the child's last one all the same.
      if (child->GetState() == kStateOpen) child->Close();
      delete child;
      left = 0;
    }
    if (left != 0) return left;
  }
  return 0;
}

KoBase* KoBase::GetForeignBase(const KoString& server, const KoString& name, int* status) {
  KoCritSectGuard guard(koApiLock);
  int local = 0;
  int& answer = status != nullptr ? *status : local;
  answer = 0;
  KoRoot* root = KOLU();
  if (root == nullptr) return nullptr;
  KoBase* found = nullptr;
  if (children_->FindBase(server, name, &found) == 0 && found != nullptr) return found;

  KoString tryServer = server;
  KoString tryName = name;
  KoBase* base = nullptr;
  int count = 0;
  for (int round = 0;; ++round) {
    answer = kStatusOpening;
    base = nullptr;
    root->SetForeignOpenMode(openMode_);
    count = root->GetBase(tryServer, tryName, base);
    root->SetForeignOpenMode(kNoForeignOpen);
    if (count > 0) {
      answer = 0;
      break;
    }
    // A failed open may leave its new base behind; it goes before the names are repaired.
    if (base != nullptr) root->UngetBase(base);
    base = nullptr;
    KoRepairLinkFunction repair = root->GetRepairLink();
    int error = count;
    for (;;) {
      KoString oldServer = tryServer;
      KoString oldName = tryName;
      answer = repair != nullptr ? repair(tryServer, tryName, error) : 0;
      if (answer != kRepairRetry || round >= kRepairRounds) break;
      int moved = directory_->MoveBase(oldServer, oldName, tryName, tryServer, this);
      if (moved == 0 || moved == KoBD_NO_ENTRY) break;
      error = moved;
      tryServer = oldServer;
      tryName = oldName;
    }
    if (answer != kRepairRetry) return nullptr;
    if (round >= kRepairRounds) return nullptr;
  }
  assert(base != nullptr);
  if (count > 1) {
    // Opened elsewhere already: this base does not hold it.
    root->UngetBase(base);
    return base;
  }
  if (AdoptChild(base) != 0) {
    root->UngetBase(base);
    return nullptr;
  }
  return base;
}

KoBase* KoBase::GetForeignBase(short id, int* error) {
  KoCritSectGuard guard(koApiLock);
  KoString server;
  KoString name;
  int rc = directory_->GetNames(id, server, name);
  if (error != nullptr) *error = rc;
  if (rc != 0) return nullptr;
  return GetForeignBase(server, name, error);
}

int KoForeignBaseNumber(KoBase* in, KoBase* other, uint16_t& id) {
  KoCritSectGuard guard(koApiLock);
  id = 0;
  if (other == nullptr || other == in) return 0;
  if (in == nullptr) return KoOD_UNRESOLVED;
  const bool same =
      sameText(other->GetServerName(), in->GetServerName()) && sameText(other->GetNameAsOpened(), in->GetNameAsOpened());
  id = static_cast<uint16_t>(in->GetForeignBaseId(other));
  return id != 0 || same ? 0 : KoOD_UNRESOLVED;
}

short KoBase::GetForeignBaseId(KoBase* other) {
  KoCritSectGuard guard(koApiLock);
  if (other == nullptr || other == this) return 0;
  if (sameText(other->GetServerName(), serverName_) && sameText(other->GetNameAsOpened(), nameAsOpened_)) return 0;
  int16_t id = 0;
  if (directory_->GetId(other->GetServerName(), other->GetNameAsOpened(), id, this) != 0) return 0;
  return id;
}

int KoBase::ResolveRef(KoRef& ref) {
  KoCritSectGuard guard(koApiLock);
  if ((ref.objId.L == 0 && ref.objId.H == 0) || ref.classId.classNumber == 0) return 0;
  KoSharedObjectDesc* desc = nullptr;
  KoObjectDescTable* table = GetObjectDescTable();
  if ((GetOptionFlags() & KoFLAG_NO_DESCRIPTORS) == 0 && table != nullptr && table->Find(&ref, desc) == 0 &&
      desc != nullptr) {
    ref = *desc->GetRef();
    if (ref.objId.B != 0) return 0;
  } else {
    desc = nullptr;
  }
  KoClassDict* dict = GetDictionary();
  KoMgr* mgr = GetKoMgr();
  if (dict == nullptr || mgr == nullptr) return kNotOpen;
  KoMetaType* type = nullptr;
  int rc = ref.classId.classNumber < kSystemClassLimit ? dict->Get(&type, KoString("KoObject"))
                                                       : dict->Get(&type, ref.classId);
  if (rc < 0) return rc;
  if (type == nullptr || type->AsMetaPersClass() == nullptr) return kResolveNotPersistent;
  KoBucket* bucket = nullptr;
  rc = mgr->GetBucket(ref.classId, bucket, kCreateBucket);
  if (rc == 0 && bucket != nullptr) rc = bucket->RefreshRef(ref);
  else if (rc == 0) rc = kNotStored;
  if (rc == 0 && desc != nullptr) *desc->GetRef() = ref;
  return rc == kNotStored ? kResolveNotStored : rc;
}
