// The object manager's entry of query matching: a stored object is read from its record (never
// made an object in memory) and the tree evaluated on the record's members; an object in memory
// is evaluated where it lies.
//
// A matching stored object is locked and watched after the match, through the database manager
// (with the depths the specs give), so an object that fails the query never receives them and
// nothing has to be undone; under the API lock nobody can change the record in between.
#include <cassert>
#include <new>
#include <typeinfo>

#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "dict/kosysclasses.h"
#include "kocore/kobase.h"
#include "kocore/kolockwatch.h"
#include "kocore/koqtree.h"
#include "kocore/koquerycounters.h"
#include "lock/kodesctab.h"
#include "lock/kolocksite.h"
#include "object/kobucket.h"
#include "object/kobucketlocal.h"
#include "object/kodbmgr.h"
#include "object/komgr.h"
#include "object/objstream.h"

namespace {

constexpr int kLoadMode = 3;             // record streams of loads
constexpr int kNoClass = -2003;          // the record's class version has no description
constexpr int kNoRight = -2310;
constexpr int kForeignRef = -2201;
constexpr int kAccessDenied = -2040;
constexpr int kLockConflict = -2041;
constexpr int kWarnLocked = 2041;

bool isNull(const KoRef& ref) { return (ref.objId.L == 0 && ref.objId.H == 0) || ref.classId.classNumber == 0; }

// A failure to read or lock a candidate is a warning: the object does not match, the query goes
// on. A moved object and a record of another class keep their codes.
int warningFor(int rc) {
  switch (rc) {
    case kNoRight:
    case kForeignRef:
      return -rc;
    case kAccessDenied:
    case kLockConflict:
      return kWarnLocked;
    case kKoMgrMoved:
    case kKoMgrWrongClass:
      return rc;
    default:
      return KoWARN_Q_NOT_STORED;
  }
}

// The uses the current client holds on the object's descriptor (0 without one): a read for
// matching gives back exactly the use it added, and a checked read its pin too. described tells
// whether the object has a descriptor at all.
const KoObjectUser* userOf(KoObjectDescTable* table, const KoRef& ref, bool* described = nullptr) {
  KoSharedObjectDesc* desc = nullptr;
  if (described != nullptr) *described = false;
  if (table == nullptr || table->Find(&ref, desc) != 0 || desc == nullptr) return nullptr;
  if (described != nullptr) *described = true;
  return desc->FindUser(table->GetSite()->CurrentClient());
}
uint32_t usesOf(KoObjectDescTable* table, const KoRef& ref, bool* described = nullptr) {
  const KoObjectUser* user = userOf(table, ref, described);
  return user != nullptr ? user->useCount : 0;
}
uint32_t pinsOf(KoObjectDescTable* table, const KoRef& ref) {
  const KoObjectUser* user = userOf(table, ref);
  return user != nullptr ? user->pinCount : 0;
}

// Whether evaluating the tree may read other objects: a sub-query follows references, the other
// nodes read the record or the key alone. A node of any other type counts as reading.
bool readsOtherObjects(const KoQTree* node) {
  if (node == nullptr) return false;
  const uint32_t type = node->GetQTreeType();
  switch (type) {
    case KoQN_AND:
    case KoQN_OR:
    case KoQN_XOR:
    case KoQN_EQUIV: {
      const auto* b = static_cast<const KoQTreeBool*>(node);
      return readsOtherObjects(b->First()) || readsOtherObjects(b->Second());
    }
    case KoQN_GROUP:
      for (const auto& child : static_cast<const KoQTreeGroup*>(node)->Children()) {
        if (readsOtherObjects(child.get())) return true;
      }
      return false;
    case KoQN_COND:
    case KoQN_SORT:
    case KoQN_KEY:
    case KoQN_TRUE:
    case KoQN_FALSE:
      return false;
    default:
      return true;
  }
}

}  // namespace

KoMgr::MatchScan::MatchScan() = default;

KoMgr::MatchScan::~MatchScan() {
  if (!stream) return;
  stream->Release();
  holder->matchBufferBusy_ = false;
}

short KoMgr::MatchObject(KoQTree* tree, KoQueryOperand& operand, KoLockSpec* lock, KoWatchSpec* watch, int& status) {
  assert(tree != nullptr);
  switch (operand.GetKind()) {
    case KoQK_REF:
      return matchStored(tree, static_cast<KoQueryOperandRef&>(operand), lock, watch, status);
    case KoQK_OBJ:
    case KoQK_RECHECK:
      return matchInMemory(tree, static_cast<KoQueryOperandObj&>(operand), status);
    default:
      status = KoERR_Q_UNSUPPORTED;
      return 0;
  }
}

short KoMgr::matchInMemory(KoQTree* tree, KoQueryOperandObj& operand, int& status) {
  if (operand.baseAddress == nullptr) {
    status = KoWARN_Q_NOT_STORED;
    return 0;
  }
  // An object's image starts at the object itself.
  auto* object = static_cast<KoObject*>(static_cast<void*>(operand.baseAddress));
  const KoClassId cls = object->GetClassId();
  if (operand.classDesc == nullptr || operand.classDesc->descid.classNumber != cls.classNumber) {
    KoClassDict* dict = manager_->GetDictionary();
    KoMetaType* type = nullptr;
    if (dict == nullptr || dict->Get(&type, cls) != 0 || type == nullptr || type->AsMetaClass() == nullptr) {
      status = kNoClass;
      return 0;
    }
    operand.classDesc = type->AsMetaClass();
  }
  int local = 0;
  const short matched = KoQMatchInMemory(tree, operand, local);
  if (local != 0) status = local;
  return matched;
}

int KoMgr::readForMatch(KoQueryOperandRef& operand, KoObjStream& stream, bool described, bool& ownBuffer) {
  KoRef& ref = operand.ref;
  KoBucket* bucket = nullptr;
  if (GetBucket(ref.classId, bucket, 1) != 0 || bucket == nullptr) return kKoMgrNotStored;
  int found = 0;
  int inPool = 0;
  // Buckets are local but for a few stand-ins: the exact type is told apart at less cost than a
  // cast through the hierarchy.
  // A checked read is the load's own (access check and pin included), never this shortcut.
  KoBucketLocal* local = nullptr;
  if (!operand.checkAccess)
    local = typeid(*bucket) == typeid(KoBucketLocal) ? static_cast<KoBucketLocal*>(bucket)
                                                     : dynamic_cast<KoBucketLocal*>(bucket);
  int rc = 0;
  const bool own = local != nullptr && !described && !matchBufferBusy_ &&
                   !pool_.Holds(ref.objId, owner_, currentLevel(), KoBUF_AT_OR_BELOW);
  // Neither the pool nor a descriptor knows the object: the record is read as stored, into the
  // match's own buffer, instead of a pool buffer taken and given back for every candidate. Without
  // memory for that buffer the pool serves the read.
  if (own && !matchBuffer_)
    matchBuffer_.reset(new (std::nothrow) KoObjBuffer(pool_.BufferSize(), pool_.PrefixLength(), KoOBJHEADER_LEN));
  if (own && matchBuffer_) {
    matchBuffer_->Reset();
    matchBuffer_->objId = ref.objId;
    matchBuffer_->owner = owner_;
    stream.Attach(matchBuffer_.get());
    matchBufferBusy_ = true;
    ownBuffer = true;
  } else {
    rc = stream.Load(&pool_, found, ref.objId, inPool, currentLevel(), KoBUF_AT_OR_BELOW, owner_);
    if (rc != 0) return rc;
  }
  // A plain read: no lock, no watch, no pin; the descriptor use it adds is given back by the caller.
  // A checked one is the load's read, access check and pin included.
  // The read hands back the header it checked; a read through a load leaves it to be read here.
  KoObjHeader header;
  bool headerRead = false;
  if (local != nullptr)
    rc = local->ReadForMatch(&stream, &ref, static_cast<int16_t>(inPool), !described, &header, &headerRead);
  else
    rc = bucket->Get(&stream, &ref, nullptr, nullptr, operand.checkAccess ? 1 : 0, static_cast<int16_t>(inPool),
                     nullptr, 0, nullptr, nullptr, nullptr);
  if (rc < 0) return rc;
  if (!headerRead) rc = stream.ReadHeader(header);
  if (rc != 0) return rc;
  if (header.L != ref.objId.L || header.H != ref.objId.H || header.classNumber != ref.classId.classNumber)
    return kKoMgrNotStored;
  ref.classId.version = header.classVersion;
  if (operand.classDesc != nullptr && operand.classDesc->descid.classNumber == ref.classId.classNumber &&
      operand.classDesc->descid.version == ref.classId.version)
    return 0;
  KoMetaPersClass* pers = nullptr;
  if (bucket->GetDescription(static_cast<int16_t>(ref.classId.classNumber), pers) == 0 && pers != nullptr &&
      pers->descid.version == ref.classId.version) {
    operand.classDesc = pers;
    return 0;
  }
  KoClassDict* dict = manager_->GetDictionary();
  KoMetaType* type = nullptr;
  if (dict == nullptr || dict->GetWithVersion(&type, ref.classId) != 0 || type == nullptr ||
      type->AsMetaClass() == nullptr)
    return kNoClass;
  operand.classDesc = type->AsMetaClass();
  return 0;
}

short KoMgr::matchStored(KoQTree* tree, KoQueryOperandRef& operand, KoLockSpec* lock, KoWatchSpec* watch,
                         int& status) {
  operand.base = base();
  KoRef& ref = operand.ref;
  if (isNull(ref)) {
    status = KoWARN_Q_NOT_STORED;
    return 0;
  }
  KoObjectDescTable* table = manager_->GetObjectDescTable();
  bool described = false;
  const uint32_t usesBefore = usesOf(table, ref, &described);
  const uint32_t pinsBefore = operand.checkAccess ? pinsOf(table, ref) : 0;
  KoObjStream stream(base(), kLoadMode);
  stream.SetResolver(&resolver_);
  bool ownBuffer = false;
  auto release = [&]() {
    stream.Release();
    if (ownBuffer) matchBufferBusy_ = false;
    ownBuffer = false;
  };
  int rc = 0;
  // The bucket (or the record's header) corrects the reference's class: a derived object named
  // by its base class is read again as what it is.
  for (int attempt = 0; attempt < kKoMgrClassRetries; ++attempt) {
    const KoClassId asked = ref.classId;
    rc = readForMatch(operand, stream, described, ownBuffer);
    if (rc != kKoMgrWrongClass || ref.classId == asked) break;
    release();
  }
  short matched = 0;
  int local = 0;
  if (rc == 0 && ref.classId.classNumber == KoNUM_FOOTPRINT) {
    // A forwarding record: the object now lives elsewhere, and the caller learns where.
    release();
    KoObject* moved = nullptr;
    KoRef target = ref;
    rc = Get(moved, target, base(), nullptr, nullptr);
    if (moved != nullptr) moved->Forget();
    if (rc == kKoMgrMoved) ref = target;
    else if (rc >= 0) rc = kKoMgrNotStored;
  } else if (rc == 0) {
    KoQCountRecordLoaded();
    matched = KoQMatchRecord(tree, operand, &stream, local);
  }
  release();
  if (table != nullptr && usesOf(table, ref) > usesBefore) {
    const bool pinned = operand.checkAccess && pinsOf(table, ref) > pinsBefore;
    table->Release(&ref, pinned ? KoObjectUser::kDropUseAndPin : 0);
  }
  if (rc == 0 && matched != 0) {
    rc = LockSelected(ref, lock, watch);
    if (rc < 0) matched = 0;
  }
  if (rc < 0) {
    status = warningFor(rc);
    return 0;
  }
  if (local != 0) status = local;
  return matched;
}

short KoMgr::MatchScanned(KoQTree* tree, KoQueryOperandRef& operand, KoLockSpec* lock, KoWatchSpec* watch,
                          int& status, MatchScan& scan) {
  KoRef& ref = operand.ref;
  if (operand.checkAccess || isNull(ref) || ref.database != 0)
    return matchStored(tree, operand, lock, watch, status);
  if (scan.bucket == nullptr || scan.bucketClass != ref.classId.classNumber) {
    KoBucket* bucket = nullptr;
    if (GetBucket(ref.classId, bucket, 1) != 0 || bucket == nullptr)
      return matchStored(tree, operand, lock, watch, status);
    scan.bucket = bucket;
    scan.bucketClass = ref.classId.classNumber;
    scan.local = typeid(*bucket) == typeid(KoBucketLocal) ? static_cast<KoBucketLocal*>(bucket) : nullptr;
  }
  if (scan.readsOthers < 0) scan.readsOthers = readsOtherObjects(tree) ? 1 : 0;
  KoObjectDescTable* table = manager_->GetObjectDescTable();
  KoSharedObjectDesc* known = nullptr;
  // The scan holds the match buffer from its first plain read to its end (a match inside the
  // evaluation reads through the pool, as it would while one record is matched).
  const bool held = scan.stream != nullptr;
  // An empty table or pool holds nothing for the object: its look-up is skipped, not its answer.
  const bool plain = scan.local != nullptr && table != nullptr &&
                     !(table->Count() != 0 && table->Find(&ref, known) == 0 && known) &&
                     (held || !matchBufferBusy_) &&
                     !(pool_.InUse() != 0 && pool_.Holds(ref.objId, owner_, currentLevel(), KoBUF_AT_OR_BELOW));
  if (plain && !matchBuffer_)
    matchBuffer_.reset(new (std::nothrow) KoObjBuffer(pool_.BufferSize(), pool_.PrefixLength(), KoOBJHEADER_LEN));
  if (plain && matchBuffer_ && !held) {
    scan.stream.reset(new (std::nothrow) KoObjStream(base(), kLoadMode));
    if (scan.stream) {
      scan.holder = this;
      matchBuffer_->Reset();
      scan.stream->Attach(matchBuffer_.get());
      scan.stream->SetResolver(&resolver_);
      matchBufferBusy_ = true;
    }
  }
  KoObjHeader header;
  int rc = 1;
  if (plain && scan.stream) {
    // Made empty for the record, and pinned again as the stream holds it.
    matchBuffer_->Reset();
    matchBuffer_->Pin();
    matchBuffer_->objId = ref.objId;
    matchBuffer_->owner = owner_;
    rc = scan.local->ReadPlainForMatch(*scan.stream, ref, header);
    if (rc == 0 && (scan.desc == nullptr || scan.described.classNumber != header.classNumber ||
                    scan.described.version != header.classVersion))
      rc = 1;
  }
  if (rc != 0) {
    // The general read decides; the description it finds serves the scan's next records of the
    // same class version.
    operand.classDesc = nullptr;
    const short matched = matchStored(tree, operand, lock, watch, status);
    KoMetaClass* found = operand.classDesc;
    if (found != nullptr && found->descid == ref.classId) {
      scan.described = ref.classId;
      scan.desc = found;
    }
    return matched;
  }
  operand.base = base();
  ref.classId.version = header.classVersion;
  operand.classDesc = scan.desc;
  KoQCountRecordLoaded();
  int local = 0;
  short matched = KoQMatchRecord(tree, operand, scan.stream.get(), local);
  // A sub-query that led back to the object may have made it a descriptor: its use goes back
  // as after any read for matching.
  if (scan.readsOthers != 0 && usesOf(table, ref) > 0) table->Release(&ref, 0);
  if (matched != 0) {
    rc = LockSelected(ref, lock, watch);
    if (rc < 0) {
      status = warningFor(rc);
      return 0;
    }
  }
  if (local != 0) status = local;
  return matched;
}

int KoMgr::LockSelected(const KoRef& ref, KoLockSpec* lock, KoWatchSpec* watch) {
  const bool locking = lock != nullptr && lock->mode != KoLM_NONE;
  const bool watching = watch != nullptr && watch->mode != 0;
  int rc = locking ? manager_->Lock(ref, lock) : 0;
  if (rc >= 0 && watching) {
    rc = manager_->Watch(ref, watch);
    if (rc < 0 && locking) manager_->Unlock(ref, lock);
  }
  return rc < 0 ? rc : 0;
}
