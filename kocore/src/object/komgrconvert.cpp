// The conversion of a whole class: every object the class's object-id index lists (its own and
// those of its derived classes) that is not of the newest description of its class is loaded,
// which converts it, and stored again under that description. The application hears the
// decision first, then the progress before each object, and an information message for each
// object that could not be converted.
#include "api/kobase.h"
#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "kocore/kocallback.h"
#include "kocore/koexcmgr.h"
#include "kocore/konote.h"
#include "kocore/koobject.h"
#include "object/kobucket.h"
#include "object/kocru.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"

namespace {

constexpr int kUserBreak = -2000;
constexpr int kNoPermission = -2310;
constexpr int kSeekEnd = -2005;
constexpr int16_t kObjectIdIndex = -2;
constexpr int kPercentDone = 100;
constexpr const char* kConversionFailed = "could not convert object : ";

bool hasExtent(const KoMetaPersClass* desc) { return (desc->classattr & KoCLASS_NO_EXTENT) == 0; }

// The object needs converting: its class has a description of its exact version and a newer
// newest one (for the converted class itself: the new description).
bool needsConversion(KoClassDict* dict, const KoRef& ref, const KoMetaPersClass* newDesc) {
  KoMetaType* exact = nullptr;
  if (dict->GetWithVersion(&exact, ref.classId) != 0 || exact == nullptr) return false;
  if (ref.classId.classNumber == newDesc->descid.classNumber) return ref.classId.version != newDesc->descid.version;
  KoMetaType* newest = nullptr;
  if (dict->Get(&newest, static_cast<uint32_t>(ref.classId.classNumber)) != 0 || newest == nullptr) return false;
  return ref.classId.version != newest->descid.version;
}

}  // namespace

int KoMgr::VersAll(KoMetaPersClass* oldDesc, KoMetaPersClass* newDesc) {
  if (oldDesc == nullptr || newDesc == nullptr) return kKoMgrNoBucketDesc;
  if (oldDesc->descid.classNumber != newDesc->descid.classNumber) return kKoMgrConversionFailed;
  KoBucket* bucket = nullptr;
  if (GetBucket(newDesc->descid, bucket, 1) < 0 || bucket == nullptr) return kErrBucketNotFound;
  if (!hasExtent(oldDesc) || !hasExtent(newDesc)) return 0;
  KoClassDict* dict = manager_->GetDictionary();
  if (dict == nullptr) return kKoMgrNoDictionary;
  KoBase* db = base();
  KoExcMgr* exc = db != nullptr ? db->GetExcMgr() : nullptr;

  KoVersionInfo info;
  info.storedDesc = oldDesc;
  info.compiledDesc = newDesc;
  info.storedClass = oldDesc->descid;
  info.compiledClass = newDesc->descid;
  if (exc != nullptr) exc->DetermineObjectConversion(info);

  if (bucket->HasIndex(0) == 0) return 0;  // no object was ever stored
  int32_t count = bucket->GetNum(kObjectIdIndex);
  if (count <= 0) return 0;
  KoCru* cursor = bucket->CruCreate(kObjectIdIndex);
  if (cursor == nullptr) return kKoMgrNotCreated;
  int rc = 0;
  int32_t done = 0;
  for (;; ++done) {
    KoRef ref;
    int step = bucket->SeekRd(cursor, done == 0 ? 0 : 1, done == 0 ? KoSM_START : KoSM_CURRENT, &ref, nullptr, nullptr, 0);
    if (step == kSeekEnd) break;
    if (step < 0) {
      rc = step;
      break;
    }
    if (exc != nullptr && exc->ActionPending(static_cast<int>(static_cast<int64_t>(kPercentDone) * done / count)) != 0) {
      rc = kUserBreak;
      break;
    }
    if (!needsConversion(dict, ref, newDesc)) continue;
    KoObject* object = nullptr;
    int result = Get(object, ref, db, nullptr, nullptr);
    if (result >= 0 && object != nullptr) result = Store(object, KoDM_OBJECT);
    if (object != nullptr) object->Forget();
    if (result < 0) {
      KoString printed;
      ref.PrintToKoString(printed);
      KoString text(kConversionFailed);
      text += printed;
      KoInformation report(text, KoString(""), result);
      if (exc != nullptr) exc->Information(report);
      if (result != kNoPermission) {
        rc = result;
        break;
      }
    }
  }
  bucket->CruDelete(cursor);
  if (rc == 0 && exc != nullptr) exc->ActionPending(kPercentDone);
  return rc;
}
