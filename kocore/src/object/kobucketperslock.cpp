// Persistent locks brought back when an object is loaded. A persistent lock outlives the
// session that took it: it is kept as a KoPersistentLock record of the object's database, and
// the object's record header carries the property bit that says such a record exists. The
// first load that makes the object's descriptor finds the record by the object it belongs to
// ("obj") and places the stored lock on the descriptor again, for the user it belongs to.
//
// A header bit without a record is stale (the record was deleted after the bit was written):
// it is cleared in the descriptor and in the record image in the stream, never in the file.
#include <memory>
#include <vector>

#include "api/kobase.h"
#include "dict/kosysclasses.h"
#include "dict/kosysquery.h"
#include "kocore/koallset.h"
#include "kocore/koexcmgr.h"
#include "kocore/koproperties.h"
#include "lock/kodesctab.h"
#include "lock/kolockentry.h"
#include "lock/kolocksite.h"
#include "object/kobucketlocal.h"
#include "object/objcache.h"
#include "object/objheader.h"
#include "object/objstream.h"

namespace {

constexpr int kLocksInconsistent = -2055;  // "persistent lock could not be restored"
constexpr int kBadParameter = -2002;
constexpr uint16_t kPropertyBits = KoPROP_PERSISTENT_LOCK | KoPROP_CHECK_OUT;


// The base's progress reporting is quiet while the lock records are looked up: the application
// asked for an object, not for a query.
class QuietProgress {
 public:
  explicit QuietProgress(KoExcMgr* mgr) : mgr_(mgr) {
    if (mgr_ == nullptr) return;
    KoMethodRef none;
    callback_ = mgr_->ChangeActionCallback(nullptr);
    starting_ = mgr_->ChangeActionStarting(none);
    pending_ = mgr_->ChangeActionPending(none);
    terminated_ = mgr_->ChangeActionTerminated(none);
  }
  ~QuietProgress() {
    if (mgr_ == nullptr) return;
    mgr_->ChangeActionCallback(callback_);
    mgr_->ChangeActionStarting(starting_);
    mgr_->ChangeActionPending(pending_);
    mgr_->ChangeActionTerminated(terminated_);
  }
  QuietProgress(const QuietProgress&) = delete;
  QuietProgress& operator=(const QuietProgress&) = delete;

 private:
  KoExcMgr* mgr_;
  KoActionCallback* callback_ = nullptr;
  KoMethodRef starting_;
  KoMethodRef pending_;
  KoMethodRef terminated_;
};

// The records of the persistent properties never carry persistent locks themselves: their own
// loads never look for lock records (which would load the records being looked for).
bool isPropertyRecord(uint16_t classNumber) {
  return classNumber >= KoNUM_PERSISTENT_WORKSPACE && classNumber <= KoNUM_PERSISTENT_PROPERTY;
}

}  // namespace

int KoBucketLocal::findPersistentLocks(const KoRef& ref, std::vector<KoLockDesc>& found) {
  found.clear();
  KoBase* base = GetBase();
  std::unique_ptr<KoAllSet> extent(KoAllSet::Make(base, KoString("KoPersistentLock")));
  if (!extent) return kLocksInconsistent;
  KoRef key = ref;
  key.database = 0;
  KoPersistentLockQuery query;
  int rc = query.Setobj(key);
  if (rc < 0) return rc;
  KoPersistentPropertyOnDemandLSet records(base);
  {
    QuietProgress quiet(base->GetExcMgr());
    rc = extent->Query(&query, &records, nullptr, nullptr);
  }
  if (rc < 0) return rc;
  for (int32_t i = 0; i < records.GetNum(); ++i) {
    KoObject* object = nullptr;
    rc = records.baseGet(&object, i, KoSM_START, nullptr, nullptr);
    if (rc < 0) return rc;
    auto* stored = dynamic_cast<KoPersistentLock*>(object);
    if (stored == nullptr) {
      if (object != nullptr) object->Forget();
      return kLocksInconsistent;
    }
    // A persistent lock belongs to its user, not to a connection.
    KoLockDesc lock(static_cast<KoLockMode>(stored->mode), static_cast<KoDepthMode>(stored->depth), nullptr,
                    stored->userId);
    lock.SetPersistent(1);
    found.push_back(lock);
    object->Forget();
  }
  return 0;
}

int KoBucketLocal::RestorePersistentLock(KoRef* ref, KoObjStream* stream, KoObjectDesc* top, KoLockDesc* lock,
                                         int16_t* kept) {
  if (kept != nullptr) *kept = 1;
  if (ref == nullptr || top == nullptr) return kBadParameter;
  std::vector<KoLockDesc> found;
  int rc = findPersistentLocks(*ref, found);
  if (rc < 0) return rc;
  if (found.empty()) {
    // The bits were stale: the record image says so no longer either.
    top->properties = static_cast<uint16_t>(top->properties & ~kPropertyBits);
    if (stream != nullptr) {
      KoObjHeader header;
      rc = stream->ReadHeader(header);
      if (rc < 0) return rc;
      // Only the current header form is rewritten in place; an old form keeps its bits.
      if (stream->Position() == KoOBJHEADER_LEN) {
        header.properties = static_cast<uint16_t>(header.properties & ~kPropertyBits);
        rc = stream->WriteHeader(header);
      }
    }
    return rc;
  }
  if (found.size() > 1) return kLocksInconsistent;
  KoLockDesc& stored = found.front();
  const bool asked = lock != nullptr && lock->GetMode() != KoLM_NONE;
  if (asked && (lock->IsPersistent() != 0 || stored.TestCompatible(*lock) < 0)) {
    // The stored lock stands; the lock this load asked for is given back.
    // An entry this load placed is held once: the plain unlock only lowers a raised count.
    if (top->Unlock(lock, nullptr, 0) == kLockReferrerOnly) top->Unlock(lock, nullptr, 1);
    if (kept != nullptr) *kept = 0;
  }
  if (stored.depth == KoDM_OBJECT) {
    KoLockDesc* place = &stored;
    return top->AddLockWatch(&place, nullptr, nullptr);
  }
  // The deep lock takes uses of the object for the client being served; this load holds its
  // own already, so the client is left with as many as before.
  KoClientRef client = descTable()->GetSite()->CurrentClient();
  KoSharedObjectDesc* shared = top->GetShared();
  auto usesOf = [&]() -> uint32_t {
    const KoObjectUser* user = shared != nullptr ? shared->FindUser(client) : nullptr;
    return user != nullptr ? user->useCount : 0;
  };
  const uint32_t before = usesOf();
  KoDeepLockRequest request;
  request.ref = ref;
  request.lock = &stored;
  request.stream = stream;
  request.inPool = 1;
  rc = LockDeep(request);
  for (uint32_t now = usesOf(); now > before && now > 1; now = usesOf()) {
    if (top->Unuse(client, 0) < 0) break;
  }
  return rc;
}

int KoBucketLocal::restoreOnLoad(KoRef* ref, KoObjStream* stream, KoObjectDesc* desc, KoLockDesc* lock) {
  if ((desc->properties & KoPROP_PERSISTENT_LOCK) == 0) return 0;
  if ((GetBase()->GetOptionFlags() & KoFLAG_MAINTENANCE) != 0 || isPropertyRecord(ref->classId.classNumber)) return 0;
  int16_t kept = 1;
  KoObjectDesc* top = desc;
  while (top->GetParent() != nullptr) top = top->GetParent();
  int rc = RestorePersistentLock(ref, stream, top, lock, &kept);
  if (top != desc) desc->properties = static_cast<uint16_t>(desc->properties & (top->properties | ~kPropertyBits));
  if (rc >= 0 && kept == 0) return kErrLockConflict;
  return rc < 0 ? rc : 0;
}
