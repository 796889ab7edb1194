#include "api/kosetquery.h"

#include <cassert>
#include <cstring>

#include "api/kowatchreg.h"
#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "kocore/koallset.h"
#include "kocore/kobase.h"
#include "kocore/kocritsect.h"
#include "kocore/koexcmgr.h"
#include "kocore/koobjectset.h"
#include "kocore/koondemand.h"
#include "kocore/koondemandset.h"
#include "kocore/koqplan.h"
#include "kocore/koqtree.h"
#include "kocore/koquery.h"
#include "kocore/koset.h"
#include "kocore/llist.h"
#include "object/kobucket.h"
#include "object/komgr.h"
#include "query/kosortrecord.h"

KoSetQueryRun::KoSetQueryRun(KoBase* base, KoObjectSet& result, KoLockSpec* lock, KoWatchSpec* watch)
    : exc_(base != nullptr ? base->GetExcMgr() : nullptr), result_(result) {
  if (lock != nullptr && lock->mode != KoLM_NONE) lock_ = lock;
  if (watch != nullptr && watch->mode != 0) {
    watch_ = result.TargetedCopy(*watch);
    hasWatch_ = true;
  }
}

KoSetQueryRun::~KoSetQueryRun() = default;

void KoSetQueryRun::DropHeldRequests() {
  uint32_t bits = 0;
  if (lock_ != nullptr && lock_->Encode(bits) >= 0 && (result_.lockWord_ & bits) != 0) lock_ = nullptr;
  bits = 0;
  if (hasWatch_ && watch_.Encode(bits) >= 0 && (result_.watchWord_ & bits) != 0) hasWatch_ = false;
}

int KoSetQueryRun::Start() { return exc_ != nullptr && exc_->ActionStarting() != 0 ? KoQSET_STOPPED : 0; }

int KoSetQueryRun::Pending(int percent) {
  if (percent == lastPercent_) return 0;
  lastPercent_ = percent;
  return exc_ != nullptr && exc_->ActionPending(percent) != 0 ? KoQSET_STOPPED : 0;
}

int KoSetQueryRun::Insert(LList& refs, KoBase* base, const std::function<int(const KoRef&)>& check) {
  assert(refs.ElementSize() == sizeof(KoRef));
  uint32_t lockBits = 0;
  uint32_t watchBits = 0;
  int rc = lock_ != nullptr ? lock_->Encode(lockBits) : 0;
  if (rc >= 0 && hasWatch_) rc = watch_.Encode(watchBits);
  if (rc < 0) return rc;
  // Objects the bucket watched for a set that does not watch them yet need the registration
  // that routes their notes to it.
  if (hasWatch_ && (result_.watchWord_ & watchBits) != watchBits) {
    if (KoWatchRegistry* registry = KoWatchRegistry::Get()) {
      rc = registry->Add(watch_);
      if (rc < 0) return rc;
    }
  }
  const uint32_t lockWord = result_.lockWord_;
  const uint32_t watchWord = result_.watchWord_;
  result_.lockWord_ &= ~lockBits;
  result_.watchWord_ &= ~watchBits;
  uint32_t count = refs.Count();
  // A lazy-reference set of the query's own base takes the references as they are, without a
  // lazy reference made and dropped for each.
  auto* own = dynamic_cast<KoOnDemandSet*>(&result_);
  if (own != nullptr && own->GetBase() != base) own = nullptr;
  // A large store makes room for all of them at once instead of growing by one per append; a
  // refusal leaves the appends to grow it (and to report a shortage).
  auto* large = own != nullptr ? dynamic_cast<KoLSet*>(own->GetStore()) : nullptr;
  if (large != nullptr && count > 0) (void)large->Reserve(large->Count() + count);
  rc = 0;
  // Without set requests to take, the checked references go into the store in batches, each in
  // one append; a batch is in before anything else may look at the set (a progress report).
  if (large != nullptr && !check && result_.lockWord_ == 0 && result_.watchWord_ == 0) {
    rc = insertBatched(refs, *own, *large);
    count = 0;
  }
  for (uint32_t i = 0; i < count && rc >= 0; ++i) {
    rc = Pending(KoQSET_HALF + static_cast<int>(uint64_t{i} * KoQSET_HALF / count));
    if (rc < 0) break;
    KoRef ref;
    refs.Get(i, &ref);
    if (check) {
      rc = check(ref);
      if (rc != 0) break;
    }
    if (own != nullptr) {
      rc = own->appendFound(ref);
    } else {
      KoOnDemand element(ref, base);
      rc = result_.Append(element);
    }
  }
  result_.lockWord_ = lockWord;
  result_.watchWord_ = watchWord;
  return rc < 0 ? rc : 0;
}

int KoSetQueryRun::insertBatched(LList& refs, KoOnDemandSet& own, KoLSet& store) {
  assert(koApiLock.HeldByThisThread());
  const uint32_t count = refs.Count();
  KoOnDemandImage batch[kInsertBatch];
  uint32_t held = 0;
  auto flush = [&] {
    const int appended = held == 0 ? 0 : store.AppendImagesHeld(batch, held);
    held = 0;
    return appended;
  };
  int rc = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const int percent = KoQSET_HALF + static_cast<int>(uint64_t{i} * KoQSET_HALF / count);
    if (percent != lastPercent_ || held == kInsertBatch) {
      if ((rc = flush()) != 0) return rc;
      if ((rc = Pending(percent)) < 0) return rc;
    }
    KoOnDemandImage& image = batch[held];
    image = KoOnDemandImage();
    std::memcpy(&image.ref, refs.ElementAt(i), sizeof image.ref);
    // A refused reference ends the insertion, as its append would.
    if ((rc = own.checkFound(image.ref)) < 0) break;
    if (rc == 0) ++held;
  }
  const int appended = flush();
  return rc < 0 ? rc : appended;
}

int KoSetQueryRun::Terminate(int rc) {
  const int stop = exc_ != nullptr && exc_->ActionTerminated() != 0 ? KoQSET_STOPPED : 0;
  return rc < 0 ? rc : stop != 0 ? stop : rc;
}

int KoSetQueryRun::Finish(int rc) {
  int stop = Pending(KoQSET_DONE);
  if (exc_ != nullptr && exc_->ActionTerminated() != 0) stop = KoQSET_STOPPED;
  return rc < 0 ? rc : stop != 0 ? stop : rc;
}

int KoAllSet::Query(KoQuery* query, KoObjectSet* result, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  if (query == nullptr) return KoERR_Q_SYNTAX;
  if (result == nullptr) return KoSET_NULL_ELEMENT;
  int rc = OpenExtent();
  if (rc != 0) return rc;
  KoBase* base = GetBase();
  if (result->GetBase() == nullptr) result->Assign(base);
  KoSetQueryRun run(base, *result, lock, watch);
  rc = run.Start();
  if (rc != 0) return rc;
  LList refs(sizeof(KoRef), KoQSET_RESULT_GROWTH);
  KoClassId extentClass = GetDescId();
  KoClassId queryClass = query->GetClassId();
  const int found = bucket_->Query(cursor_, &extentClass, query, &queryClass, run.Lock(), run.Watch(), &refs);
  // An error of the bucket appends nothing.
  if (found < 0) return run.Finish(found);
  rc = run.Insert(refs, base, nullptr);
  return run.Finish(rc < 0 ? rc : found);
}

namespace {

// The class a lazy-reference set's elements name: its description id names the lazy-reference
// type (or the class itself).
KoMetaClass* ElementClassOf(KoClassDict* dict, const KoClassId& descId, const KoClassId& setId) {
  KoMetaType* type = nullptr;
  if (dict->Get(&type, descId) != 0 || type == nullptr) {
    if (dict->Get(&type, setId) != 0 || type == nullptr) return nullptr;
  }
  if (KoMetaOnDemandSet* set = type->AsMetaOnDemandSet()) type = set->itemdesc;
  if (type != nullptr && type->AsMetaOnDemand() != nullptr) type = type->GetLinkedType();
  return type != nullptr ? type->AsMetaClass() : nullptr;
}

}  // namespace

int KoOnDemandSet::Query(KoQuery* query, KoObjectSet* result, KoLockSpec* lock, KoWatchSpec* watch) {
  KoCritSectGuard guard(koApiLock);
  KoBase* base = GetBase();
  if (base == nullptr) return KoSET_NO_BASE;
  if (query == nullptr) return KoERR_Q_SYNTAX;
  KoSet* store = GetStore();
  if (store == nullptr) return KoSET_NO_STORE;
  const uint32_t before = store->GetNum();
  if (before == 0) return 0;
  const bool inPlace = result == nullptr || result == this;
  KoObjectSet& target = inPlace ? *this : *result;
  if (target.GetBase() == nullptr) target.Assign(base);
  KoSetQueryRun run(base, target, lock, watch);
  if (inPlace) run.DropHeldRequests();
  int rc = run.Start();
  if (rc != 0) return rc;

  KoClassDict* dict = base->GetDictionary();
  KoMetaClass* queried = dict != nullptr ? ElementClassOf(dict, GetDescId(), GetClassId()) : nullptr;
  if (queried == nullptr) return run.Finish(KoQSET_NO_CLASS);
  KoClassList classes;
  rc = classes.AddWithDerived(queried);
  KoClassId queryClass = query->GetClassId();
  // A query for a derived class narrows the candidates to it and its own derived classes.
  if (rc == 0 && queryClass.classNumber != queried->descid.classNumber && classes.Contains(queryClass) != 0) {
    KoMetaType* type = nullptr;
    if (dict->Get(&type, queryClass) == 0 && type != nullptr && type->AsMetaClass() != nullptr) {
      queried = type->AsMetaClass();
      classes.Clear();
      rc = classes.AddWithDerived(queried);
    }
  }
  if (rc < 0) return run.Finish(rc);

  LList candidates(sizeof(KoRef), before);
  for (uint32_t i = 0; i < before && rc == 0; ++i) {
    KoOnDemandImage image;
    rc = store->Seek(static_cast<int32_t>(i), KoSM_START);
    if (rc == 0) rc = store->baseGet(&image);
    if (rc == 0 && classes.Contains(image.ref.classId) != 0) rc = candidates.Insert(candidates.Count(), &image.ref);
  }
  if (rc != 0) return run.Finish(rc < 0 ? rc : KoSET_FULL);

  KoBucket* bucket = nullptr;
  KoClassId elementClass = queried->descid;
  rc = base->GetKoMgr() != nullptr ? base->GetKoMgr()->GetBucket(elementClass, bucket, 1) : KoSET_NO_BASE;
  if (rc == 0 && bucket == nullptr) rc = KoQSET_NO_CLASS;
  if (rc < 0) return run.Finish(rc);
  LList refs(sizeof(KoRef), KoQSET_RESULT_GROWTH);
  int found = bucket->SubQuery(&candidates, &elementClass, query, &queryClass, run.Lock(), run.Watch(), &refs);
  if (found == KoSET_END) found = 0;
  if (found < 0) return run.Finish(found);

  KoMetaClass* cached = nullptr;
  KoClassId cachedId;
  rc = run.Insert(refs, base, [&](const KoRef& ref) {
    KoClassId id = ref.classId;
    return GetCachedMetaClass(base, id, cached, &cachedId);
  });
  // The old elements stand ahead of the appended results: they go from the first position.
  if (inPlace) {
    for (uint32_t i = 0; i < before; ++i) {
      const int dropped = store->Seek(0, KoSM_START);
      const int deleted = dropped == 0 ? Delete() : dropped;
      if (deleted != 0) {
        if (rc >= 0) rc = deleted;
        break;
      }
    }
  }
  return run.Finish(rc < 0 ? rc : found);
}
