/*
 * Keeps stored records in a map shared by the buckets of one database manager and runs a real
 * object manager on top of them. Store and Delete work on the map at once, or, inside an open
 * level of a logging bucket, go to the transaction's action log. The log comes back through the
 * host that FakeMgrParts supplies, which calls Write and Erase. FakeMgrBase ties the pieces
 * together, and its construction and teardown orders matter.
 */
#include "support/fakemgr.h"

#include <cstring>

#include "dict/kometatype.h"
#include "kocore/kobasetransaction.h"
#include "object/komgr.h"
#include "object/komgrtxhost.h"
#include "tx/actionlog.h"
#include "object/objbuffer.h"
#include "object/objstream.h"

namespace kolutest {

namespace {

constexpr int kNoRecord = -2017;
constexpr int kOtherClass = -2027;
constexpr int kNoStream = -2025;

// The block number is left out, so a reference with a zero or outdated block still finds its
// record.
std::pair<uint16_t, uint32_t> keyOf(const KoObjId& id) { return {id.H, id.L}; }

}  // namespace

// Without a base or transaction the level is 0, so a test for level() > 0 also guards the later
// use of GetBase()->Transaction().
int FakeRecordBucket::level() const {
  KoBaseTransaction* tx = GetBase() != nullptr ? GetBase()->Transaction() : nullptr;
  return tx != nullptr ? tx->Level() : 0;
}

int FakeRecordBucket::Store(KoRecStream* stream, KoRef& ref) {
  // Logged before a scripted answer is taken, so failing calls show up too, with the reference as
  // it came in.
  log_.push_back({"store", ref, 0, 0, level()});
  if (!storeAnswers.empty()) {
    int answer = storeAnswers.front();
    storeAnswers.pop_front();
    return answer;
  }
  if (logged && level() > 0) {
    // The block is drawn now so the caller's reference is complete before the commit; Write keeps
    // a block that is not 0. A new bucket hands out 1, then 2.
    if (ref.objId.B == 0) ref.objId.B = nextBlock_++;
    return GetBase()->Transaction()->ActionLog()->RecordStore(level(), this, stream, ref, nullptr);
  }
  return Write(stream, ref);
}

int FakeRecordBucket::Write(KoRecStream* stream, KoRef& ref) {
  // Fails before a block is drawn or a record is touched.
  if (writeAnswer < 0) return writeAnswer;
  auto* os = dynamic_cast<KoObjStream*>(stream);
  if (os == nullptr || os->Buffer() == nullptr) return kNoStream;
  const KoObjBuffer* buffer = os->Buffer();
  if (ref.objId.B == 0) ref.objId.B = nextBlock_++;
  // The explicit length keeps zero bytes inside the data; a record with the same key is replaced.
  records_[keyOf(ref.objId)] = {ref.classId, ref.objId.B, std::string(reinterpret_cast<const char*>(buffer->Data()),
                                                          buffer->DataLength())};
  return 0;
}

int FakeRecordBucket::Get(KoRecStream* stream, KoRef* ref, KoLockSpec*, KoWatchSpec*, int16_t, int16_t inPool,
                          KoObjBufferQueue*, int16_t readAheadCount, KoRef*, KoLockSpec*, KoWatchSpec*) {
  log_.push_back({"get", *ref, inPool, readAheadCount, level()});
  if (!getAnswers.empty()) {
    int answer = getAnswers.front();
    getAnswers.pop_front();
    return answer;
  }
  // A pooled object is answered with 0 without looking for its record or touching the stream.
  if (inPool) return 0;
  auto found = records_.find(keyOf(ref->objId));
  if (found == records_.end()) return kNoRecord;
  // Only class numbers are compared. A reference of class 5 to a record of class 7 comes back as
  // class 7 with -2027 and nothing loaded, so a repeated call passes this check.
  if (checkClass && found->second.cls.classNumber != ref->classId.classNumber) {
    ref->classId = found->second.cls;
    return kOtherClass;
  }
  auto* os = dynamic_cast<KoObjStream*>(stream);
  if (os == nullptr || os->Buffer() == nullptr) return kNoStream;
  const std::string& bytes = found->second.bytes;
  KoObjBuffer* buffer = os->Buffer();
  // The length covers prefix and data: 20 stored bytes behind a prefix of 4 give 24. It is set
  // before Data() is asked for and filled.
  os->SetLength(static_cast<uint32_t>(buffer->PrefixLength() + bytes.size()));
  if (!bytes.empty()) std::memcpy(buffer->Data(), bytes.data(), bytes.size());
  buffer->SetPrefixBlockId(found->second.block);
  return 0;
}

int FakeRecordBucket::Delete(KoRef& ref, KoDepthMode) {
  log_.push_back({"delete", ref, 0, 0, level()});
  if (logged && level() > 0) {
    // A missing record is answered at the call instead of being left to the commit.
    if (records_.count(keyOf(ref.objId)) == 0) return kNoRecord;
    return GetBase()->Transaction()->ActionLog()->RecordDelete(level(), this, nullptr, ref, nullptr);
  }
  return Erase(ref);
}

int FakeRecordBucket::RefreshRef(KoRef& ref) {
  auto found = records_.find(keyOf(ref.objId));
  if (found == records_.end()) return kNoRecord;
  ref.objId.B = found->second.block;
  return 0;
}

int FakeRecordBucket::Erase(const KoRef& ref) { return records_.erase(keyOf(ref.objId)) == 1 ? 0 : kNoRecord; }

namespace {

// Calls Write and Erase, not Store and Delete, so that carrying out logged work neither logs it
// again nor adds to the call list. The casts require each bucket passed in to be a
// FakeRecordBucket.
class FakeMgrHost : public KoMgrActionHost {
 public:
  using KoMgrActionHost::KoMgrActionHost;
  int StoreObject(KoBucket* bucket, KoRecStream* stream, KoRef& ref, KoObjectDesc*) override {
    return static_cast<FakeRecordBucket*>(bucket)->Write(stream, ref);
  }
  int DeleteObject(KoBucket* bucket, KoRef& ref, KoObjectDesc*) override {
    return static_cast<FakeRecordBucket*>(bucket)->Erase(ref);
  }
};

}  // namespace

KoTxActionHost* FakeMgrParts::ActionHost(KoBase& base) {
  KoMgr* mgr = base.GetKoMgr();
  if (mgr == nullptr) return nullptr;
  // The first request for a base creates an empty slot, filled below; later ones get the same
  // host, which the map owns.
  std::unique_ptr<KoTxActionHost>& host = hosts_[&base];
  if (!host) host = std::make_unique<FakeMgrHost>(*mgr);
  return host.get();
}

void FakeMgrParts::DropBuffersAbove(KoBase& base, int level) {
  if (KoMgr* mgr = base.GetKoMgr()) mgr->DropBuffersAbove(static_cast<int16_t>(level));
}

FakeMgrDbManager::FakeMgrDbManager(KoBase* base, KoClassDict* dictionary, uint16_t poolSize)
    : KoDbManager(base, poolSize) {
  dictionary_ = dictionary;
  objectMgr_ = new KoMgr(this, poolSize);
  objectMgr_->InitBufferPool(KoBUF_MIN_SIZE, kFakeMgrPrefix);
}

FakeMgrDbManager::~FakeMgrDbManager() { delete objectMgr_; }

int FakeMgrDbManager::CreateBucket(KoMetaPersClass* description, int16_t) {
  ++bucketsMade;
  if (createAnswer < 0) return createAnswer;
  uint16_t number = description->descid.classNumber;
  auto* bucket = new FakeRecordBucket(GetBase(), description, static_cast<int16_t>(number), records, log);
  // Copied once: changing the manager's flag later leaves existing buckets as they are.
  bucket->logged = logged;
  // A refused bucket still belongs to this method and is deleted; made_ lists only accepted ones.
  if (objectMgr_->AddBucket(number, bucket) != 0) {
    delete bucket;
    return -1;
  }
  made_[number] = bucket;
  return 0;
}

FakeRecordBucket* FakeMgrDbManager::BucketOf(uint16_t classNumber) const {
  auto found = made_.find(classNumber);
  return found != made_.end() ? found->second : nullptr;
}

FakeMgrBase::FakeMgrBase(KoClassDict* dictionary, uint16_t poolSize, ManagerMaker make) {
  mode_ = kModeLocal;
  state_ = kStateOpen;
  txMgr_ = storage = new FakeMgrTxMgr();
  // The manager first: the transaction asks the root's parts for the object manager's share.
  dbMgr_ = manager = make != nullptr ? make(this, dictionary, poolSize) : new FakeMgrDbManager(this, dictionary, poolSize);
  baseTx_ = new KoBaseTransaction(this, 10);
  // Registered last, when the managers and the transaction are in place.
  Register(*this);
}

FakeMgrBase::~FakeMgrBase() {
  // Leaves the root first, then aborts open levels while the object manager still exists, since an
  // abort may drop its buffers.
  Unregister(*this);
  while (baseTx_->Level() > 0) baseTx_->Abort();
  delete baseTx_;
  baseTx_ = nullptr;
  delete dbMgr_;
  dbMgr_ = nullptr;
  state_ = kStateNotConnected;
}

KoMgr& FakeMgrBase::Mgr() const { return *manager->GetKoMgr(); }

}  // namespace kolutest
