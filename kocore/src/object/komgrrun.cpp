// The object manager's load of a run of references (an extent's read-ahead window). Each object
// is loaded as Get loads it; what a run shares is looked up once: the class's bucket and newest
// description, and a record buffer of the manager's own for the objects whose record the pool
// does not hold (no pool buffer taken and given back per object). An object the cache holds, one
// the pool holds a buffer of, one of a bucket that is not the local kind, the first one when a
// lock is asked and a record of another class all take Get's own way.
#include <cassert>
#include <new>
#include <typeinfo>

#include "dict/kometatype.h"
#include "kocore/koobject.h"
#include "object/kobucket.h"
#include "object/kobucketlocal.h"
#include "object/komgr.h"
#include "object/objstream.h"

namespace {

constexpr int16_t kCheckRights = 1;  // the application's loads ask the bucket to check
constexpr int kLoadMode = 3;         // record streams of loads

}  // namespace

// The class a run loaded its last object of, with what its loads need.
struct KoMgr::RunClass {
  uint16_t classNumber = 0;
  KoBucketLocal* bucket = nullptr;
  KoMetaPersClass* desc = nullptr;
};

int KoMgr::GetRun(KoRef* refs, int16_t count, KoObject** out, KoLockSpec* lock) {
  if (count < 0 || (count > 0 && (refs == nullptr || out == nullptr))) return kKoMgrInvalidObject;
  for (int16_t k = 0; k < count; ++k) out[k] = nullptr;
  RunClass run;
  int first = 0;
  for (int16_t k = 0; k < count; ++k) {
    KoLockSpec* asked = k == 0 ? lock : nullptr;
    int rc = 0;
    if (asked != nullptr || cache_.Find(refs[k].objId) != nullptr || !runClassOf(refs[k], run)) {
      rc = getOne(out[k], refs[k], asked, nullptr, 0, nullptr, nullptr, nullptr);
    } else {
      rc = loadFromRun(out[k], refs[k], run);
      // The record names another class (the reference now carries it): Get's retries load it.
      if (rc == kKoMgrWrongClass)
        rc = getOne(out[k], refs[k], nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    }
    if (rc < 0) return rc;
    if (k == 0) first = rc;
  }
  return first;
}

bool KoMgr::runClassOf(const KoRef& ref, RunClass& run) {
  // Outside stores the pool holds no buffer at all: no search then.
  if (runBufferBusy_ ||
      (pool_.InUse() != 0 && pool_.Holds(ref.objId, owner_, currentLevel(), KoBUF_AT_OR_BELOW)))
    return false;
  if (run.desc != nullptr && run.classNumber == ref.classId.classNumber) return true;
  run = RunClass();
  KoBucket* bucket = nullptr;
  if (GetBucket(ref.classId, bucket, 1) != 0 || bucket == nullptr) return false;
  // Buckets are local but for a few stand-ins: the exact type is told apart at less cost than a
  // cast through the hierarchy.
  if (typeid(*bucket) != typeid(KoBucketLocal)) return false;
  KoMetaPersClass* desc = nullptr;
  if (loadDescription(ref.classId, desc) != 0) return false;
  run.classNumber = ref.classId.classNumber;
  run.bucket = static_cast<KoBucketLocal*>(bucket);
  run.desc = desc;
  if (!runBuffer_)
    runBuffer_.reset(new (std::nothrow)
                         KoObjBuffer(pool_.BufferSize(), pool_.PrefixLength(), KoOBJHEADER_LEN));
  if (!runBuffer_) run = RunClass();
  return run.desc != nullptr;
}

int KoMgr::loadFromRun(KoObject*& out, KoRef& ref, const RunClass& run) {
  assert(!runBufferBusy_ && runBuffer_ && run.desc != nullptr);
  ref.classId = run.desc->descid;
  KoObjStream stream(base(), kLoadMode);
  stream.SetResolver(&resolver_);
  // The pool holds no buffer of the object: an empty one of its own reads the record as the
  // pool's fresh buffer would.
  runBuffer_->Reset();
  runBuffer_->objId = ref.objId;
  runBuffer_->owner = owner_;
  stream.Attach(runBuffer_.get());
  runBufferBusy_ = true;
  int rc = run.bucket->LoadObject(&stream, &ref, nullptr, nullptr, kCheckRights, 0, nullptr, nullptr, 0);
  KoMgrEntry* entry = nullptr;
  bool created = false;
  const size_t mark = created_.size();
  ++loadDepth_;
  if (rc >= 0) rc = loadInto(stream, out, entry, run.desc, ref, 0, created);
  --loadDepth_;
  stream.Release();
  runBufferBusy_ = false;
  if (rc < 0) {
    dropCreatedSince(mark);
    if (created) out = nullptr;
    return rc;
  }
  if (loadDepth_ == 0) created_.clear();
  if (out != nullptr) out->Activate();
  return followFootPrint(out, ref);
}
