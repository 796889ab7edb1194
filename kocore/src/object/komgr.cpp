#include "object/komgr.h"

#include <cassert>
#include <new>
#include <typeinfo>

#include "api/kowatchreg.h"
#include "dict/koclassdict.h"
#include "dict/komember.h"
#include "dict/kometaids.h"
#include "dict/kometatype.h"
#include "dict/kosysclasses.h"
#include "kocore/kobase.h"
#include "kocore/kobasetransaction.h"
#include "object/kobucket.h"
#include "object/kobucketlocal.h"
#include "object/kodbmgr.h"
#include "object/objstream.h"
#include "tx/kotransaction.h"

namespace {

constexpr int16_t kCheckRights = 1;        // the application's loads ask the bucket to check
constexpr long kStoreModifier = 8;         // the member store of a whole object
constexpr int kLoadMode = 3;               // record streams of loads
// The object-id index holds the id already (as the base maps it, and as the index answers).
constexpr int kAlreadyEnteredId = -2028;
constexpr int kKeyExistsId = -1502;
constexpr int kValueExistsId = -1512;
// Inheritance read from a database could loop: no real hierarchy is this deep.
constexpr int kMaxInheritDepth = 64;

int firstError(int rc, int next) { return rc < 0 ? rc : next; }

}  // namespace

KoMgr::KoMgr(KoDbManager* manager, uint16_t poolSize) : manager_(manager), poolSize_(poolSize) {
  assert(manager != nullptr);
  KoWatchRegistry::Acquire();
}

KoMgr::~KoMgr() {
  // Objects that outlive the manager must not reach it at their end.
  for (size_t i = 0; i < cache_.Count(); ++i) cache_.At(i)->object->cachedIn_ = nullptr;
  KoWatchRegistry::Release();
  CloseAll();
}

KoBase* KoMgr::base() const { return manager_->GetBase(); }

uint16_t KoMgr::currentLevel() const {
  KoBase* b = base();
  KoBaseTransaction* tx = b != nullptr ? b->Transaction() : nullptr;
  return tx != nullptr ? static_cast<uint16_t>(tx->Level()) : 0;
}

int KoMgr::CloseAll() {
  int last = 0;
  for (int32_t i = 0; i < buckets_.Count(); ++i) {
    void* pointer = nullptr;
    buckets_.GetAt(i, pointer);
    auto* bucket = static_cast<KoBucket*>(pointer);
    if (bucket == nullptr) continue;
    int rc = bucket->CloseIndex();
    if (rc != 0) last = rc;
    delete bucket;
  }
  buckets_.Clear();
  return last;
}

int KoMgr::AddBucket(uint16_t classNumber, KoBucket* bucket) {
  assert(bucket != nullptr);
  KoBucket* present = nullptr;
  if (buckets_.Find(classNumber, present) == 0) return 1;
  return buckets_.Insert(classNumber, bucket);
}

int KoMgr::EnterBucket(const KoClassId& cls, KoBucket* bucket) {
  if (bucket == nullptr) return kErrBucketNotFound;
  if (AddBucket(cls.classNumber, bucket) == 1) delete bucket;
  return 0;
}

int KoMgr::InsertIdAll(KoMetaClass* cls, KoRef& ref, int32_t flags) {
  return idAll(cls, ref, flags, IdChange::kEnter, 0);
}

int KoMgr::RemoveIdAll(KoMetaClass* cls, KoRef& ref) { return idAll(cls, ref, 0, IdChange::kRemove, 0); }

int KoMgr::RekeyIdAll(KoMetaClass* cls, KoRef& ref) { return idAll(cls, ref, 0, IdChange::kRekey, 0); }

bool KoMgr::IdAlreadyEntered(int rc) {
  return rc == kAlreadyEnteredId || rc == kKeyExistsId || rc == kValueExistsId;
}

void KoMgr::NotePlacedId(KoMetaClass* cls, const KoRef& ref) {
  auto [at, fresh] = placedIdAt_.try_emplace(placedKey(ref.objId), placedIds_.size());
  if (fresh)
    placedIds_.push_back(PlacedId{cls, ref, 0});
  else
    placedIds_[at->second] = PlacedId{cls, ref, 0};
}

int KoMgr::idTreesOf(KoMetaClass* cls, int depth) {
  if (cls == nullptr || depth > kMaxInheritDepth) return 0;
  int trees = cls->AsMetaPersClass() != nullptr && (cls->classattr & KoCLASS_NO_EXTENT) == 0 ? 1 : 0;
  for (long i = 0; i < cls->GetNumInherit(); ++i) {
    KoInherit* inherit = nullptr;
    if (cls->GetInherit(inherit, i, KoSM_START) != 0 || inherit == nullptr) break;
    trees += idTreesOf(inherit->baseclass, depth + 1);
  }
  return trees;
}

int KoMgr::rekeyPlacedIds() {
  if (placedIds_.empty()) return 0;
  auto placedBlock = [this](const KoObjId& id) -> uint32_t {
    auto it = placedIdAt_.find(placedKey(id));
    if (it == placedIdAt_.end()) return 0;
    PlacedId& placed = placedIds_[it->second];
    ++placed.entries;
    return placed.ref.objId.B;
  };
  int rc = 0;
  for (int32_t i = 0; i < buckets_.Count() && rc >= 0; ++i) {
    void* pointer = nullptr;
    buckets_.GetAt(i, pointer);
    if (auto* local = dynamic_cast<KoBucketLocal*>(static_cast<KoBucket*>(pointer))) rc = local->RekeyIds(placedBlock);
  }
  // An object whose entries were not all among the transaction's own takes the one-by-one way,
  // which enters what is missing.
  std::unordered_map<KoMetaClass*, int> treesOf;
  for (PlacedId& placed : placedIds_) {
    if (rc < 0) break;
    auto [trees, fresh] = treesOf.try_emplace(placed.cls, 0);
    if (fresh) trees->second = idTreesOf(placed.cls, 0);
    if (placed.entries == trees->second) continue;
    rc = RekeyIdAll(placed.cls, placed.ref);
    if (IdAlreadyEntered(rc)) rc = 0;
  }
  placedIds_.clear();
  placedIdAt_.clear();
  return rc;
}

int KoMgr::RekeyIndexValues() {
  int rc = rekeyPlacedIds();
  if (placed_.empty() || rc < 0) {
    placed_.clear();
    return rc;
  }
  for (int32_t i = 0; i < buckets_.Count(); ++i) {
    void* pointer = nullptr;
    buckets_.GetAt(i, pointer);
    auto* local = dynamic_cast<KoBucketLocal*>(static_cast<KoBucket*>(pointer));
    if (local && rc >= 0) rc = local->RekeyValues([this](const KoObjId& id) { return PlacedBlock(id); });
  }
  placed_.clear();
  return rc;
}

void KoMgr::IndexChangesDropped() {
  for (int32_t i = 0; i < buckets_.Count(); ++i) {
    void* pointer = nullptr;
    buckets_.GetAt(i, pointer);
    if (auto* local = dynamic_cast<KoBucketLocal*>(static_cast<KoBucket*>(pointer))) local->IndexChangesDropped();
  }
}

int KoMgr::idAll(KoMetaClass* cls, KoRef& ref, int32_t flags, IdChange change, int depth) {
  if (cls == nullptr) return 0;
  if (depth > kMaxInheritDepth) return kKoMgrIncomplete;
  if (cls->AsMetaPersClass() != nullptr && (cls->classattr & KoCLASS_NO_EXTENT) == 0) {
    KoBucket* bucket = nullptr;
    int rc = GetBucket(cls->descid, bucket, 1);
    if (rc != 0 || bucket == nullptr) return rc != 0 ? rc : kErrBucketNotFound;
    // A new database makes its index file with the first object stored.
    if (bucket->HasIndex(0) == 0 && change != IdChange::kRemove) {
      rc = bucket->CreateIndex();
      if (rc < 0) return rc;
    }
    if (change == IdChange::kEnter) {
      rc = bucket->InsertId(ref, flags);
    } else if (change == IdChange::kRemove) {
      rc = bucket->RemoveId(ref);
    } else if (auto* local = dynamic_cast<KoBucketLocal*>(bucket)) {
      rc = local->RekeyId(ref);
    } else {
      rc = bucket->RemoveId(ref);
      if (rc >= 0 || rc == kBucketNoObject) rc = bucket->InsertId(ref, 0);
    }
    if (rc < 0) return rc;
  }
  for (long i = 0; i < cls->GetNumInherit(); ++i) {
    KoInherit* inherit = nullptr;
    if (cls->GetInherit(inherit, i, KoSM_START) != 0 || inherit == nullptr) break;
    int rc = idAll(inherit->baseclass, ref, flags, change, depth + 1);
    if (rc < 0) return rc;
  }
  return 0;
}

int KoMgr::GetBucket(const KoClassId& cls, KoBucket*& bucket, int16_t create) {
  int rc = buckets_.Find(cls.classNumber, bucket);
  if (rc == 0 || !create) return rc;
  KoClassDict* dict = manager_->GetDictionary();
  if (dict == nullptr) return rc;
  KoMetaType* type = nullptr;
  int found = dict->Get(&type, cls);
  if (found == kKoMgrStampDiffers) return found;
  KoMetaPersClass* pers = found == 0 && type != nullptr ? type->AsMetaPersClass() : nullptr;
  if (pers != nullptr && manager_->CreateBucket(pers, 0) >= 0) rc = buckets_.Find(cls.classNumber, bucket);
  return rc;
}

int KoMgr::InitBufferPool(uint32_t recordSize, uint16_t headerLength) {
  return pool_.Init(recordSize, headerLength, KoOBJHEADER_LEN, poolSize_);
}

KoObjBuffer* KoMgr::AcquireBuffer(const KoObjId& id, int& found, uint32_t initialSize, int16_t searchMode,
                                  int16_t /*classNumber*/, int16_t level) {
  uint16_t at = level == kKoMgrCurrentLevel ? currentLevel() : static_cast<uint16_t>(level);
  return pool_.Acquire(id, owner_, at, found, initialSize, searchMode);
}

int KoMgr::ReleaseBuffer(KoObjBuffer* buffer) { return pool_.Release(buffer); }

KoObjectDesc* KoMgr::LookupBuffer(const KoObjId& id, const void* owner, int16_t level) {
  return pool_.Lookup(id, owner, static_cast<uint16_t>(level));
}

int KoMgr::CommitBuffer(KoObjBuffer* buffer, int16_t level) {
  return pool_.CommitBuffer(buffer, static_cast<uint16_t>(level));
}

void KoMgr::CommitBuffers(int16_t level) { pool_.CommitAll(static_cast<uint16_t>(level)); }
void KoMgr::DropBuffersAbove(int16_t level) { pool_.DropAbove(static_cast<uint16_t>(level)); }

int KoMgr::RegisterObject(KoObject* object, KoMgrEntry*& entry) {
  entry = nullptr;
  if (object == nullptr) return kKoMgrInvalidObject;
  if (!object->HasObjId()) {
    KoObjId id;
    manager_->NewObjId(id);
    if (id == KoObjId()) return kKoMgrInvalidObject;
    object->SetObjId(id);
  }
  if (KoMgrEntry* present = cache_.Find(object->GetObjId())) {
    if (present->object != object) return kKoMgrInvalidObject;
    entry = present;
    return 0;
  }
  entry = cache_.Insert(object->GetObjId(), object);
  if (entry == nullptr) return kKoMgrInvalidObject;
  object->cachedIn_ = this;
  return 0;
}

KoMgrEntry* KoMgr::entryOf(KoObject* object) {
  KoMgrEntry* entry = object->HasObjId() ? cache_.Find(object->GetObjId()) : nullptr;
  if (entry != nullptr && entry->object == object) return entry;
  if (object->cachedIn_ != this) return nullptr;
  // Cached here under an id it no longer carries (someone set its id): found by address.
  for (size_t i = 0; i < cache_.Count(); ++i)
    if (cache_.At(i)->object == object) return cache_.At(i);
  return nullptr;
}

void KoMgr::UnregisterObject(KoObject* object) {
  if (object == nullptr) return;
  // An entry of another instance with the same id is not this object's to remove, nor are
  // that instance's locks and watches this object's to give up.
  KoMgrEntry* entry = entryOf(object);
  if (entry == nullptr) return;
  const KoObjId id = entry->objId;
  // Called from the object's destructor as well: its class comes from the entry, since the
  // object can no longer answer it.
  const KoClassId cls = entry->description != nullptr ? entry->description->descid : KoClassId();
  manager_->Forget(KoRef(id, 0, cls));
  cache_.Remove(id);
  object->cachedIn_ = nullptr;
}

int KoMgr::FindObject(const KoObjId& id, KoObject*& object, KoMgrEntry** entry) {
  KoMgrEntry* found = cache_.Find(id);
  object = found != nullptr ? found->object : nullptr;
  if (entry != nullptr) *entry = found;
  return found != nullptr ? 1 : 0;
}

int KoMgr::IsCheckedOut(KoObject* object) {
  KoMgrEntry* entry = object != nullptr ? cache_.Find(object->GetObjId()) : nullptr;
  return entry != nullptr && (entry->properties & kKoPropertyCheckOut) != 0 ? 1 : 0;
}

void KoMgr::ClearDescriptions() {
  for (size_t i = 0; i < cache_.Count(); ++i) cache_.At(i)->description = nullptr;
}

int KoMgr::loadDescription(const KoClassId& cls, KoMetaPersClass*& desc) {
  desc = nullptr;
  KoClassDict* dict = manager_->GetDictionary();
  if (dict == nullptr) return kKoMgrNoDictionary;
  KoMetaType* type = nullptr;
  int rc = dict->GetNewestVersion(&type, cls.classNumber);
  if (rc < 0 || type == nullptr) return rc < 0 ? rc : kErrBucketNotFound;
  desc = type->AsMetaPersClass();
  if (desc == nullptr) return kErrBucketNotFound;
  return desc->linkstate == KoLS_PREPARED ? 0 : kKoMgrIncomplete;
}

int KoMgr::Get(KoObject*& out, KoRef& ref, KoBase* /*base*/, KoLockSpec* lock, KoWatchSpec* watch) {
  return getOne(out, ref, lock, watch, 0, nullptr, nullptr, nullptr);
}

int KoMgr::getOne(KoObject*& out, KoRef& ref, KoLockSpec* lock, KoWatchSpec* watch, int16_t aheadCount,
                  KoRef* aheadRefs, KoLockSpec* aheadLock, KoWatchSpec* aheadWatch) {
  out = nullptr;
  KoMgrEntry* entry = cache_.Find(ref.objId);
  if (entry == nullptr) {
    int rc = 0;
    // The bucket (or the record's header) corrects the reference's class; a class that does
    // not change between tries would make the retry endless.
    for (int attempt = 0; attempt < kKoMgrClassRetries; ++attempt) {
      KoClassId asked = ref.classId;
      rc = loadObject(out, entry, ref, lock, watch, 0, aheadCount, aheadRefs, aheadLock, aheadWatch);
      if (rc != kKoMgrWrongClass || ref.classId == asked) break;
    }
    // The hook of a class whose objects set themselves up once they are loaded.
    if (rc == 0 && out != nullptr) out->Activate();
    return rc == 0 ? followFootPrint(out, ref) : rc;
  }
  out = entry->object;
  if (out->GetClassId().classNumber == KoNUM_FOOTPRINT) {
    out->Remember();
    return followFootPrint(out, ref);
  }
  // The caller gets a link of its own; the cache holds none. Callers hold the API lock, so the
  // count steps here without a second turn of it.
  const unsigned links = out->GetLinkCount();
  assert(links < KoObject::kLinkCountMask && "link count overflow");
  if (links < KoObject::kLinkCountMask) out->setLinkCount(links + 1);
  int rc = 0;
  if (watch != nullptr) rc = manager_->Watch(ref, watch);
  if (lock != nullptr) rc = firstError(rc, manager_->Lock(ref, lock));
  return rc;
}

int KoMgr::followFootPrint(KoObject*& out, KoRef& ref) {
  if (out == nullptr || out->GetClassId().classNumber != KoNUM_FOOTPRINT) return 0;
  // A forwarding record of an object that moved to another database: the caller is told where.
  ref = static_cast<KoPersistentFootPrint*>(out)->newRef;
  out->Forget();
  out = nullptr;
  return kKoMgrMoved;
}

int KoMgr::loadObject(KoObject*& object, KoMgrEntry*& entry, KoRef& ref, KoLockSpec* lock, KoWatchSpec* watch,
                      int16_t refresh, int16_t aheadCount, KoRef* aheadRefs, KoLockSpec* aheadLock,
                      KoWatchSpec* aheadWatch) {
  KoBucket* bucket = nullptr;
  if (GetBucket(ref.classId, bucket, 1) != 0 || bucket == nullptr) return kErrBucketNotFound;
  // Buckets are local but for a few stand-ins: the exact type is told apart at less cost than a
  // cast through the hierarchy.
  if (typeid(*bucket) == typeid(KoBucketLocal)) static_cast<KoBucketLocal*>(bucket)->PrefetchLoad(ref);
  KoMetaPersClass* desc = nullptr;
  int rc = loadDescription(ref.classId, desc);
  if (rc != 0) return rc;
  ref.classId = desc->descid;

  KoObjStream stream(base(), kLoadMode);
  stream.SetResolver(&resolver_);
  int found = 0;
  int inPool = 0;
  // Neither this level nor a lower one has a buffer of the object: the record is read as stored,
  // into the manager's own buffer, as a fresh pool buffer would hold it, instead of a pool buffer
  // registered and taken out again for every load. Nested loads (and a failed allocation) take
  // the pool's.
  const bool own = !loadBufferBusy_ &&
                   (pool_.InUse() == 0 || !pool_.Holds(ref.objId, owner_, currentLevel(), KoBUF_AT_OR_BELOW));
  if (own && !loadBuffer_)
    loadBuffer_.reset(new (std::nothrow) KoObjBuffer(pool_.BufferSize(), pool_.PrefixLength(), KoOBJHEADER_LEN));
  const bool ownHeld = own && loadBuffer_ != nullptr;
  if (ownHeld) {
    loadBuffer_->Reset();
    loadBuffer_->objId = ref.objId;
    loadBuffer_->owner = owner_;
    stream.Attach(loadBuffer_.get());
    loadBufferBusy_ = true;
  } else {
    rc = stream.Load(&pool_, found, ref.objId, inPool, currentLevel(), KoBUF_AT_OR_BELOW, owner_);
    if (rc != 0) return rc;
  }
  rc = bucket->Get(&stream, &ref, lock, watch, kCheckRights, static_cast<int16_t>(inPool), nullptr, aheadCount,
                   aheadRefs, aheadLock, aheadWatch);
  bool created = false;
  const size_t mark = created_.size();
  ++loadDepth_;
  if (rc >= 0) rc = loadInto(stream, object, entry, desc, ref, refresh, created);
  --loadDepth_;
  stream.Release();
  if (ownHeld) loadBufferBusy_ = false;
  if (rc < 0) {
    dropCreatedSince(mark);
    if (created) {
      object = nullptr;
      entry = nullptr;
    }
    return rc;
  }
  if (loadDepth_ == 0) created_.clear();
  return 0;
}

int KoMgr::loadInto(KoObjStream& stream, KoObject*& object, KoMgrEntry*& entry, KoMetaPersClass* desc, KoRef& ref,
                    int16_t refresh, bool& created) {
  KoObjHeader header;
  int rc = stream.ReadHeader(header);
  if (rc != 0) return rc;
  if (header.L != ref.objId.L || header.H != ref.objId.H) return KoERR_BUFFER_CORRUPT;
  ref.objId = KoObjId(header.B, header.L, header.H);
  ref.classId = KoClassId(header.classNumber, header.classVersion);
  // A record of another class (a derived one, say) must not be read with this layout; the
  // caller loads again with the class the record names.
  if (header.classNumber != desc->descid.classNumber) return kKoMgrWrongClass;
  // A record of another class version is converted into this version's layout as it loads.
  const bool otherVersion = header.classVersion != desc->descid.version;

  if (object == nullptr) {
    KoObjId id = ref.objId;
    KoPtr2SurrTuple* tuple = nullptr;
    void* instance = desc->CreateInstance(base(), &id, tuple);
    if (instance == nullptr) return kKoMgrNotCreated;
    object = desc->BaseToObject(instance);
    object->SetObjId(ref.objId);
    created = true;
    created_.push_back(object);
    entry = cache_.Find(ref.objId);
    if (entry == nullptr && (entry = cache_.Insert(ref.objId, object)) != nullptr) object->cachedIn_ = this;
    if (entry == nullptr || entry->object != object) {
      entry = nullptr;
      return kKoMgrNotCreated;
    }
  } else if (entry == nullptr) {
    entry = cache_.Find(ref.objId);
    if (entry == nullptr) return kKoMgrNotCreated;
  }
  entry->description = desc;
  entry->classVersion = static_cast<int16_t>(desc->descid.version);
  entry->properties = header.properties;
  entry->busy = 1;
  rc = otherVersion ? desc->LoadConverted(desc->ObjectToBase(object), &stream, header.classVersion, refresh)
                    : desc->LoadMembers(desc->ObjectToBase(object), &stream, refresh);
  entry->busy = 0;
  return rc;
}

void KoMgr::dropCreatedSince(size_t mark) {
  // Descriptions delete their parts and instances give back the links their pointers hold, on
  // objects this load made too and deletes itself: both let go first.
  for (size_t i = mark; i < created_.size(); ++i) {
    KoObject* object = created_[i];
    if (auto* cls = dynamic_cast<KoMetaClass*>(object)) {
      cls->DropLoadedParts();
      continue;
    }
    KoMgrEntry* entry = cache_.Find(object->GetObjId());
    KoMetaClass* cls = entry != nullptr && entry->object == object && entry->description != nullptr
                           ? entry->description->AsMetaClass()
                           : nullptr;
    if (cls != nullptr) cls->ClearPointers(object->GetBaseAddress());
  }
  while (created_.size() > mark) {
    KoObject* object = created_.back();
    created_.pop_back();
    KoMgrEntry* entry = cache_.Find(object->GetObjId());
    if (entry != nullptr && entry->object == object) {
      manager_->Forget(object->GetRef());
      cache_.Remove(object->GetObjId());
      object->cachedIn_ = nullptr;
    }
    delete object;
  }
}

int KoMgr::GetArray(KoBase* /*base*/, int32_t count, KoRef* refs, KoObject** out, KoLockSpec* lock,
                    KoWatchSpec* watch, KoWatchSpec* eachWatch) {
  if (count < 0 || (count > 0 && (refs == nullptr || out == nullptr))) return kKoMgrInvalidObject;
  // The references after the first one loaded from the bucket are read ahead with it, once: read
  // ahead again with every later load, each record would be read once for every earlier one.
  int32_t readAheadFrom = 0;
  for (int32_t i = 0; i < count; ++i) {
    int16_t ahead = 0;
    if (i >= readAheadFrom && cache_.Find(refs[i].objId) == nullptr) {
      const int32_t after = count - i - 1;
      ahead = static_cast<int16_t>(after > INT16_MAX ? INT16_MAX : after);
      readAheadFrom = i + 1 + ahead;
    }
    int rc = getOne(out[i], refs[i], i == 0 ? lock : nullptr, i == 0 ? watch : eachWatch, ahead,
                    ahead > 0 ? refs + i + 1 : nullptr, nullptr, eachWatch);
    if (rc < 0) return rc;
  }
  return 0;
}

int KoMgr::Refresh(KoRef& ref) {
  KoMgrEntry* entry = cache_.Find(ref.objId);
  if (entry == nullptr) return 0;
  KoObject* object = entry->object;
  return loadObject(object, entry, ref, nullptr, nullptr, 1, 0, nullptr, nullptr, nullptr);
}

KoMgr::CallTransaction::CallTransaction(KoBase* base, bool nestApplication)
    : base_(base), nestApplication_(nestApplication) {}

int KoMgr::CallTransaction::Begin() {
  if (base_ == nullptr) return 0;
  KoBaseTransaction* app = base_->Transaction();
  int level = app != nullptr ? app->Level() : 0;
  KoTransactionMgr* storage = base_->GetTransactionMgr();
  // One storage transaction holds a whole graph: the objects a store reaches run inside the
  // one their first object began.
  bool open = storage != nullptr && storage->nesting() > 0;
  if (storage != nullptr && ((level == 0 && !open) || base_->GetMode() == KoBase::kModeRemote)) {
    int rc = storage->Begin(0);
    if (rc < 0) return base_->MapError(rc);
    storage_ = true;
  }
  if (level > 0 && nestApplication_) {
    int rc = app->Begin();
    if (rc < 0) return End(rc);
    application_ = true;
  }
  return 0;
}

int KoMgr::CallTransaction::End(int rc) {
  if (application_) {
    application_ = false;
    KoBaseTransaction* app = base_->Transaction();
    if (rc < 0)
      app->Abort();
    else
      rc = firstError(app->Commit(), rc);
  }
  if (storage_) {
    storage_ = false;
    KoTransactionMgr* storage = base_->GetTransactionMgr();
    if (rc < 0) {
      storage->Abort(0);
    } else {
      int committed = storage->Commit(0);
      if (committed < 0) rc = base_->MapError(committed);
    }
  }
  return rc;
}

int KoMgr::Store(KoObject* object, KoDepthMode depth) {
  if (object == nullptr) return kKoMgrInvalidObject;
  KoClassDict* dict = manager_->GetDictionary();
  if (dict == nullptr) return kKoMgrNoDictionary;
  // A loose object becomes this database's; one of another database is not cached here.
  if (!object->IsAssigned())
    object->Assign(base());
  else if (object->GetBase() != base())
    return kKoMgrInvalidObject;
  KoMgrEntry* entry = nullptr;
  int rc = RegisterObject(object, entry);
  if (rc != 0) return rc;
  const KoObjId id = object->GetObjId();
  if (isPending(pending_, id)) return 0;  // an enclosing call of this graph stores it
  return storeRegistered(object, entry, depth);
}

int KoMgr::storeRegistered(KoObject* object, KoMgrEntry* entry, KoDepthMode depth, KoTransferArgs* transfer) {
  KoClassDict* dict = manager_->GetDictionary();
  const KoObjId id = object->GetObjId();
  bool outermost = pending_.empty();
  pending_.insert({id.H, id.L});
  KoMetaType* type = nullptr;
  int rc = dict->Get(&type, object->GetClassId());
  if (rc == 0 && type == nullptr) rc = kKoMgrIncomplete;
  if (rc == 0) {
    entry->description = type;
    if (type->linkstate != KoLS_PREPARED) rc = kKoMgrIncomplete;
  }
  if (rc == 0) {
    entry->busy = 1;
    rc = storeObject(object, *entry, depth, transfer);
    // A member's store may have dropped the object from the cache; only a cached entry is
    // touched.
    if (KoMgrEntry* again = cache_.Find(id)) again->busy = 0;
  }
  if (outermost) pending_.clear();
  return rc;
}

int KoMgr::storeObject(KoObject* object, KoMgrEntry& entry, KoDepthMode depth, KoTransferArgs* transfer) {
  const KoClassId cls = object->GetClassId();
  KoBucket* bucket = nullptr;
  if (GetBucket(cls, bucket, 1) != 0 || bucket == nullptr) return kErrBucketNotFound;
  KoMetaPersClass* desc = nullptr;
  if (bucket->GetDescription(cls.classNumber, desc) != 0 || desc == nullptr) return kKoMgrNoBucketDesc;

  // Only the outermost object of a graph gets a nested level: the members it reaches store
  // inside that one.
  CallTransaction tx(base(), pending_.size() == 1);
  int rc = tx.Begin();
  if (rc < 0) return rc;
  // The record buffer belongs to the level the store is made in, so that an abort of that
  // level drops it with the rest.
  KoObjStream stream(base(), depth);
  stream.SetResolver(&resolver_);
  KoRef ref(object->GetObjId(), 0, desc->descid);
  int found = 0;
  rc = stream.OpenNew(&pool_, ref, desc->varcount, static_cast<uint32_t>(desc->fixedlen), found, owner_,
                      currentLevel());
  if (rc == 0) rc = stream.WriteHeader(KoObjHeader(ref, entry.properties));
  int walked = 0;  // a transfer's positive result
  if (rc == 0 && transfer != nullptr) {
    rc = desc->TransferTo(desc->ObjectToBase(object), &stream, kStoreModifier, *transfer);
    if (rc > 0) walked = rc, rc = 0;
  } else if (rc == 0) {
    rc = desc->StoreMembers(desc->ObjectToBase(object), &stream, kStoreModifier);
  }
  // A record of another version than the one the object came from would need the member
  // conversion, which this manager does not have.
  if (rc == 0 && entry.classVersion != kKoUnknownVersion && entry.classVersion != int16_t(desc->descid.version))
    rc = kKoMgrConversionFailed;
  if (rc == 0) {
    rc = bucket->Store(&stream, ref);
    // The bucket found no descriptor for an object that already has a block: it wrote nothing.
    if (rc == kKoMgrDescriptorNew) rc = kKoMgrNotStored;
  }
  if (rc >= 0) {
    rc = 0;
    if (object->GetObjId().B == 0) object->SetObjId(ref.objId);
    entry.objId.B = object->GetObjId().B;
    entry.classVersion = static_cast<int16_t>(desc->descid.version);
  }
  stream.Release();
  rc = tx.End(rc);
  return rc < 0 ? rc : walked;
}

int KoMgr::Delete(KoRef& ref, KoDepthMode depth, KoBase* /*base*/) {
  KoBucket* bucket = nullptr;
  if (GetBucket(ref.classId, bucket, 1) != 0 || bucket == nullptr) return kErrBucketNotFound;
  KoMetaPersClass* desc = nullptr;
  if (bucket->GetDescription(ref.classId.classNumber, desc) != 0 || desc == nullptr) return kKoMgrNoBucketDesc;
  if (desc->linkstate != KoLS_PREPARED) return kKoMgrIncomplete;
  CallTransaction tx(base(), true);
  int rc = tx.Begin();
  if (rc < 0) return rc;
  rc = tx.End(bucket->Delete(ref, depth));
  if (rc < 0) return rc;
  // The cached object keeps its identity but no longer has a record.
  if (KoMgrEntry* entry = cache_.Find(ref.objId)) {
    entry->objId.B = 0;
    if (entry->object != nullptr) {
      KoObjId id = entry->object->GetObjId();
      id.B = 0;
      entry->object->SetObjId(id);
    }
  }
  return 0;
}

int KoMgr::DeleteObject(KoObject* object, KoDepthMode depth) {
  if (object == nullptr) return kKoMgrInvalidObject;
  KoRef ref = object->GetRef();
  return Delete(ref, depth, object->GetBase());
}

int KoMgr::RegisterWatch(const KoWatchSpec& watch) {
  KoWatchRegistry* registry = KoWatchRegistry::Get();
  return registry != nullptr ? registry->Add(watch) : kKoMgrNoWatchRegistry;
}

int KoMgr::UnregisterWatch(const KoWatchSpec& watch) {
  KoWatchRegistry* registry = KoWatchRegistry::Get();
  return registry != nullptr ? registry->Remove(watch) : kKoMgrNoWatchRegistry;
}

int KoMgr::Lock(const KoRef& ref, KoLockSpec* lock) { return manager_->Lock(ref, lock); }
int KoMgr::Unlock(const KoRef& ref, KoLockSpec* lock) { return manager_->Unlock(ref, lock); }
int KoMgr::Watch(const KoRef& ref, KoWatchSpec* watch) { return manager_->Watch(ref, watch); }
int KoMgr::UnsetWatch(const KoRef& ref, KoWatchSpec* watch) { return manager_->UnsetWatch(ref, watch); }

int KoMgr::ObjectResolver::Store(KoObject* object, int depth) {
  return mgr_.Store(object, static_cast<KoDepthMode>(depth));
}

int KoMgr::ObjectResolver::Get(const KoRef& ref, KoObject*& out) {
  KoRef asked = ref;
  return mgr_.Get(out, asked, mgr_.base(), nullptr, nullptr);
}

void KoMgr::ObjectResolver::Forget(KoObject* object) {
  if (object != nullptr) object->Forget();
}

KoObject* KoMgr::ObjectResolver::FindCached(const KoRef& ref) {
  KoObject* object = nullptr;
  mgr_.FindObject(ref.objId, object);
  return object;
}
