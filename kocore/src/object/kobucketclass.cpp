// Class-wide locks and watches of a local bucket: the bucket keeps its class's lock state and
// is the site through which that state reaches the dictionary (the derived classes), the other
// classes' buckets, the object descriptors (who uses an object of the class) and the delivery of
// watch notes.
#include <algorithm>
#include <vector>

#include "api/kobase.h"
#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "lock/kodesctab.h"
#include "lock/kolocksite.h"
#include "lock/koobjdesc.h"
#include "object/kobucketlocal.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"

namespace {

constexpr int kNoDictionary = -2015;

}  // namespace

KoClientRef KoBucketLocal::CurrentClient() {
  KoObjectDescTable* table = descTable();
  return table != nullptr ? table->GetSite()->CurrentClient() : nullptr;
}

int16_t KoBucketLocal::CurrentUser() {
  KoObjectDescTable* table = descTable();
  return table != nullptr ? table->GetSite()->CurrentUser() : kUserAny;
}

int KoBucketLocal::ClassWithDerived(uint16_t number, std::vector<uint16_t>& classes) {
  classes.clear();
  KoDbManager* mgr = GetBase() ? GetBase()->GetDbManager() : nullptr;
  KoClassDict* dict = mgr ? mgr->GetDictionary() : nullptr;
  if (dict == nullptr) return kNoDictionary;
  KoMetaType* type = nullptr;
  int rc = dict->Get(&type, static_cast<uint32_t>(number));
  if (rc < 0) return rc;
  KoMetaClass* root = type != nullptr ? type->AsMetaClass() : nullptr;
  if (root == nullptr) return kErrBucketNotFound;
  // Breadth first over the derived classes; a class reached twice (a derived class with two
  // bases in the hierarchy) is taken once, so a damaged dictionary cannot loop.
  std::vector<KoMetaClass*> work{root};
  for (size_t next = 0; next < work.size(); ++next) {
    KoMetaClass* cls = work[next];
    uint16_t own = static_cast<uint16_t>(cls->descid.classNumber);
    if (std::find(classes.begin(), classes.end(), own) != classes.end()) continue;
    classes.push_back(own);
    KoMetaClass* derived = nullptr;
    for (long i = 0; cls->GetDerived(derived, i, KoSM_START) == 0; ++i) {
      if (derived != nullptr) work.push_back(derived);
    }
  }
  return 0;
}

int KoBucketLocal::StateOf(uint16_t number, KoClassLockState*& state) {
  state = nullptr;
  KoMgr* mgr = objectMgr();
  if (mgr == nullptr) return kErrBucketNotFound;
  KoBucket* bucket = nullptr;
  int rc = mgr->GetBucket(KoClassId(number, 0), bucket, 1);
  if (rc < 0) return rc;
  auto* local = dynamic_cast<KoBucketLocal*>(bucket);
  if (local == nullptr) return kErrBucketNotFound;
  state = &local->classLocks_;
  return 0;
}

int KoBucketLocal::OtherClientUses(const std::vector<uint16_t>& classes, KoClientRef client) {
  KoObjectDescTable* table = descTable();
  return table != nullptr && table->OtherClientUsesClass(classes, client);
}

int KoBucketLocal::Notify(KoClientRef owner, const KoRef& object, uint16_t event, const KoWatchSpec& spec,
                          KoRecStream* data, uint16_t value1, uint16_t value2) {
  KoObjectDescTable* table = descTable();
  if (table == nullptr) return 0;
  // A class watch has no root of its own: the note names the object as both.
  return table->GetSite()->Notify(owner, object, object, event, spec, data, value1, value2);
}

int KoBucketLocal::LockWatchClass(KoLockSpec* lock, KoWatchSpec* watch) {
  if (descTable() == nullptr) return kBucketNotServed;
  return classLocks_.LockWatchClass(lock, watch);
}

int KoBucketLocal::UnlockWatchClass(KoLockSpec* lock, KoWatchSpec* watch) {
  if (descTable() == nullptr) return kBucketNotServed;
  return classLocks_.UnlockWatchClass(lock, watch);
}

int KoBucketLocal::NotifyClassWatchers(const KoRef& ref, uint16_t event, KoRecStream* data, KoClientRef onlyClient,
                                       KoObjectDesc* desc, KoClientRef exceptClient, int newObject) {
  if (classLocks_.ClassWatchCount() == 0 && (desc == nullptr || !desc->IsWatched())) return 0;
  return classLocks_.NotifyClassWatchers(ref, event, data, onlyClient, desc, exceptClient, newObject, 0, 0);
}
