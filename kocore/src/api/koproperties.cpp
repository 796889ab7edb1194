// What a property flag word does with the records it stands for: the check-out record of an
// object (and the persistent lock record it points to) is found by the object it belongs to
// and deleted.
#include "kocore/koproperties.h"

#include <memory>

#include "dict/kosysclasses.h"
#include "dict/kosysquery.h"
#include "kocore/koallset.h"
#include "kocore/kocritsect.h"
#include "kocore/koondemand.h"
#include "kotypes/kostring.h"

namespace {

constexpr int kNothingToDelete = 2703;
constexpr int kPropertyNotDeleted = -2054;  // "persistent property could not be deleted in db"
constexpr int kNoReference = -2023;
constexpr int kNoBase = -2012;
constexpr int kNoExtent = -2003;
// The check-out record and what it depends on (its persistent lock record).
constexpr KoDepthMode kRecordDepth = KoDM_ALL;


}  // namespace

int KoProperties::DeleteCheckOutProperty(KoOnDemand* obj) {
  if ((flags_ & (KoPROP_PERSISTENT_LOCK | KoPROP_CHECK_OUT)) == 0) return kNothingToDelete;
  KoCritSectGuard guard(koApiLock);
  if (obj == nullptr || obj->IsSet() == 0) return kNoReference;
  // The records lie in the object's own database, where it is known with database number 0.
  KoBase* base = obj->referencedBase.GetBase();
  if (base == nullptr) return kNoBase;
  std::unique_ptr<KoAllSet> extent(KoAllSet::Make(base, KoString("KoCheckOutProperty")));
  if (!extent) return kNoExtent;
  KoRef ref = obj->GetRef();
  ref.database = 0;
  KoCheckOutPropertyQuery query;
  int rc = query.Setobj(ref);
  if (rc < 0) return rc;
  KoPersistentPropertyOnDemandLSet found(base);
  rc = extent->Query(&query, &found, nullptr, nullptr);
  if (rc < 0) return rc;
  if (found.GetNum() != 1) return kPropertyNotDeleted;
  KoOnDemand record(base);
  rc = found.odGet(record, 0, KoSM_START, nullptr, nullptr);
  if (rc < 0) return rc;
  rc = record.Delete(kRecordDepth);
  if (rc < 0) return rc;
  UnsetPersistentLock();
  UnsetCheckOutProperty();
  return rc;
}

int KoProperties::DeleteCheckOutPropertyIfSet(KoOnDemand* obj) {
  return GetCheckOutProperty() != 0 ? DeleteCheckOutProperty(obj) : 0;
}
