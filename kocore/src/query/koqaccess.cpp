// The class read check of the query path.
#include "query/koqaccess.h"

#include "api/kobase.h"
#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "lock/kodesctab.h"
#include "lock/kolocksite.h"
#include "object/kodbmgr.h"

namespace {
constexpr int kNoDictionary = -2015;
}  // namespace

int KoQueryReadCheck(KoLockSite* site, KoMetaType* classDesc, int& fullMatch) {
  // Cleared first, so that every early return, a refusal included, leaves a defined 0.
  fullMatch = 0;
  if (site == nullptr || site->AuthorizationEnabled() == 0) return 0;
  KoClientRef client = site->CurrentClient();
  const int rc = site->CheckClassRead(client, classDesc);
  if (rc < 0) return rc;
  // Asked only once the class right is granted; any nonzero answer becomes 1.
  fullMatch = site->ClassHasAttributeRights(client, classDesc) != 0 ? 1 : 0;
  return 0;
}

int KoQueryReadCheck(KoBase* base, const KoClassId& queryClass, int& fullMatch) {
  fullMatch = 0;
  KoDbManager* mgr = base != nullptr ? base->GetDbManager() : nullptr;
  KoObjectDescTable* table = mgr != nullptr ? mgr->GetObjectDescTable() : nullptr;
  // A database served elsewhere checks its rights where its objects are.
  KoLockSite* site = table != nullptr ? table->GetSite() : nullptr;
  // A null base, manager or table arrives here as a null site and gives 0. The test comes before
  // the dictionary lookup, so that without authorization an unknown class or a missing dictionary
  // is no error.
  if (site == nullptr || site->AuthorizationEnabled() == 0) return 0;
  KoClassDict* dict = mgr->GetDictionary();
  KoMetaType* desc = nullptr;
  if (dict == nullptr) return kNoDictionary;
  const int rc = dict->Get(&desc, queryClass);
  if (rc < 0) return rc;
  return KoQueryReadCheck(site, desc, fullMatch);
}
