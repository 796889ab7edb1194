/*
 * Serves one database from local files: a data file with its header, and index files that are
 * either one for the whole database or one per class. Open runs openDataFile, Init and
 * AttachDictionary in that order, because Init reads the header and the dictionary check compares
 * against it; a failure closes everything and removes what the create made. Buckets made here are
 * entered in the object manager, and the action host carries logged stores and deletes back to
 * them at commit. Teardown closes the buckets first, then the shared index file, then the data
 * file, as each relies on the next.
 */
#include "object/kodbmgrlocal.h"

#include <algorithm>
#include <cassert>
#include <unordered_map>
#include <string>
#include <vector>

#include "api/kobase.h"
#include "base/exactcast.h"
#include "block/blkfile.h"
#include "block/blkformat.h"
#include "data/kodatafile.h"
#include "data/kodbheader.h"
#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "index/idxprivate.h"
#include "kocore/kobasetransaction.h"
#include "kocore/koroot.h"
#include "kopf/file.h"
#include "kotypes/memfile.h"
#include "lock/kodesctab.h"
#include "lock/koobjstate.h"
#include "object/kobucketlocal.h"
#include "object/kodbobjmgr.h"
#include "object/komgr.h"
#include "object/komgrtxhost.h"
#include "object/objstream.h"
#include "tx/kotxmgr.h"
#include "tx/kotxpart.h"

namespace {

constexpr char kIndexExtension[] = "idx";
constexpr char kSharedBaseName[] = "objects";
constexpr char kDictionaryBaseName[] = "_objects";
constexpr const char* kIndexPathKeySuffix = "::IndexFilePath";
constexpr int kNoRoot = -2063;
constexpr char kAsideFolder[] = "sub";  // old index files while maintenance builds new ones
constexpr int kDbMgrAsideFailed = -2031;
constexpr int kDbMgrNoDirectory = -2998;  // no memory file to carry the directory record
constexpr int kDbMgrNoMemory = -2030;
constexpr int kDbMgrPastEnd = -2005;
constexpr int kDbMgrNoAnswer = -2002;  // no answer to fill
constexpr size_t kDirectoryFirstRead = 4096;  // a larger record is read again at its size

// Parameters of a new index file: granule size, initial and growth granules, user word and
// byte order (1: little-endian).
constexpr uint32_t kIndexGranule = 512;
constexpr uint32_t kIndexInitial = 10;
constexpr uint16_t kIndexGrowth = 10;
constexpr uint16_t kIndexUserWord = 512;
constexpr uint8_t kIndexByteOrder = 1;

// Block-file modes of an index file by the database's open mode.
constexpr uint16_t kIndexExclusiveWriter = 0x0103;
constexpr uint16_t kIndexReader = 0x0101;
constexpr uint16_t kIndexSharedReader = 0x4001;
constexpr uint16_t kIndexSharedWriter = 0x4003;

// The data file's answer for an older block-file format opened read only by a conversion.
constexpr int kOldFormatReadOnly = 333;

// Bucket answers that make OpenBucket try again with creation.
constexpr int kApiCannotOpen = -2031;
constexpr int kApiNoIndex = -2020;

// The shared-writer test comes first, so the two sharing bits together win over the read-only bit.
// Without that pair a mode that lacks read-only is an exclusive writer, even with KoOPEN_SHARED
// alone, and a read-only mode is a shared reader only when the shared-write bit is set.
uint16_t indexOpenFlags(unsigned short openMode) {
  bool sharedWrite = openMode & KoOPEN_SHARED_WRITE;
  if ((openMode & KoOPEN_SHARED) && sharedWrite) return kIndexSharedWriter;
  if (!(openMode & KoOPEN_READONLY)) return kIndexExclusiveWriter;
  return sharedWrite ? kIndexSharedReader : kIndexReader;
}

// A dictionary name of ".", "./" or ".\" names the database itself.
bool namesItself(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || ((name[1] == '/' || name[1] == '\\') && name[2] == '\0'));
}

// A code not listed here comes out as kDbMgrDictNotFound, so a new cause needs its own case before
// callers can tell it apart.
int translateDictionaryError(int rc) {
  switch (rc) {
    case -2032: return kDbMgrDictNoAccess;
    case -2038: return kDbMgrDictOlder;
    case -2039: return kDbMgrDictDirty;
    case kDbMgrDictStamp: return kDbMgrDictStamp;
    default: return kDbMgrDictNotFound;
  }
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string.
// noteMissingFolders ends its walk on either of the last two.
std::string parentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Moves the store stamps of the object states with the data file's transactions: a begin opens
// a new stamp (0 is never one), an abort marks the states stored under it stale, so that their
// objects are read again.
class KoObjStateParticipant : public KoTxParticipant {
 public:
  explicit KoObjStateParticipant(KoObjectDescTable* table) : table_(table) {}
  int Begin() override {
    if (table_ && table_->NextStamp() == 0) table_->NextStamp();
    return KoTxParticipant::Begin();
  }
  int Abort() override {
    if (table_) {
      uint16_t stamp = table_->GetStamp();
      KoSharedObjectDesc* desc = nullptr;
      // GetAt answers non-zero past the last entry, which ends the walk. The whole table is
      // visited, so the cost of an abort grows with the number of descriptors, not with the stores
      // it undoes.
      for (int32_t i = 0; table_->GetAt(i, desc) == 0; ++i) desc->MarkStale(stamp);
    }
    return KoTxParticipant::Abort();
  }

 private:
  KoObjectDescTable* table_;
};

}  // namespace

// Carries out the stores and deletes of an application transaction on the local buckets when
// its outermost level commits, and knows which objects the log holds actions of.
class KoLocalActionHost : public KoMgrActionHost {
 public:
  using KoMgrActionHost::KoMgrActionHost;
  KoRecStream* CopyStream(KoRecStream* stream, int pendingDelete) override {
    KoRecStream* copy = KoMgrActionHost::CopyStream(stream, pendingDelete);
    // Counts one hold per copied object stream. The id is read from the copy, the same stream
    // FreeStream gets later, so both use the same key: two logged stores of one object count 2,
    // and Holds stays true until both copies are freed.
    if (auto* os = ExactOrDynamicCast<KoObjStream>(copy); os && os->Buffer()) ++held_[keyOf(os->Buffer()->objId)];
    return copy;
  }
  void FreeStream(KoRecStream* copy) override {
    // The id must be read before the base call, which frees the copy.
    if (auto* os = ExactOrDynamicCast<KoObjStream>(copy); os && os->Buffer()) {
      auto it = held_.find(keyOf(os->Buffer()->objId));
      if (it != held_.end() && --it->second == 0) held_.erase(it);
    }
    KoMgrActionHost::FreeStream(copy);
  }
  int StoreObject(KoBucket* bucket, KoRecStream* stream, KoRef& ref, KoObjectDesc* desc) override {
    auto* local = ExactOrDynamicCast<KoBucketLocal>(bucket);
    // A bucket that is not a KoBucketLocal cannot take a replayed action, so the commit gets
    // kDbMgrNotServed.
    return local ? local->StoreObject(stream, &ref, desc, kStoreReplay) : kDbMgrNotServed;
  }
  int DeleteObject(KoBucket* bucket, KoRef& ref, KoObjectDesc* desc) override {
    auto* local = ExactOrDynamicCast<KoBucketLocal>(bucket);
    return local ? local->DeleteReplayed(&ref, desc) : kDbMgrNotServed;
  }
  // The process is the database's one client: while the object manager keeps the object in
  // memory, its use of the descriptor (with the block id the commit placed) stays; forgetting
  // the object ends it.
  int Release(const KoRef& ref, KoObjectDesc* desc) override {
    KoObject* cached = nullptr;
    if (mgr().FindObject(ref.objId, cached) == 1) return 0;
    int rc = KoMgrActionHost::Release(ref, desc);
    // A use that ended already (the lock model drops an idle user with its last lock) leaves
    // nothing to give back: no fault of the commit.
    return rc == kErrNoClientEntry || rc == kErrNoObjectEntry ? 0 : rc;
  }
  // Whether the log holds an action of the object (its descriptor levels hang on the shared one).
  bool Holds(const KoObjId& id) const { return held_.count(keyOf(id)) != 0; }

 private:
  // H is widened to 64 bits before the shift, which would otherwise lose it; H 1 and L 2 give
  // 0x100000002.
  static uint64_t keyOf(const KoObjId& id) { return (uint64_t(id.H) << 32) | id.L; }
  std::unordered_map<uint64_t, int> held_;
};

// Takes ownership of the manager, once: the assert rejects null and a second call. ownedMgr_ owns
// it, objectMgr_ and objects_ are plain pointers to the same object, and the host works on it too.
// All of these must be dropped before ownedMgr_ is reset, as the destructor does.
void KoDbManagerLocal::AdoptObjectMgr(KoMgr* mgr) {
  assert(mgr && !ownedMgr_);
  ownedMgr_.reset(mgr);
  objectMgr_ = mgr;
  objects_ = mgr;
  auto host = std::make_unique<KoLocalActionHost>(*mgr);
  localHost_ = host.get();
  actionHost_ = std::move(host);
}

KoDbManagerLocal::KoDbManagerLocal(KoBase* base, uint16_t bufferPoolParameter)
    : KoDbManager(base, bufferPoolParameter) {
  // The table lives as long as this manager, across Close and a new Open, because the participant
  // given to each data file holds a plain pointer to it.
  descTable_ = new KoObjectDescTable(this);
}

KoDbManagerLocal::~KoDbManagerLocal() {
  // The buckets go first because they were built on the data file and may still use the shared
  // index file. The descriptor table goes last, after the data file whose participant points at
  // it.
  if (objects_) objects_->CloseAll();
  // The object manager's buckets are gone; it goes before the files it used.
  localHost_ = nullptr;
  actionHost_.reset();
  objectMgr_ = nullptr;
  objects_ = nullptr;
  ownedMgr_.reset();
  closeSharedIndexFile();
  delete dataFile_;
  delete descTable_;
  descTable_ = nullptr;
}

int KoDbManagerLocal::CreateBucket(KoMetaPersClass* description, int16_t create) {
  assert(description);
  if (!dataFile_) return kDbMgrNotOpen;
  auto* bucket = new KoBucketLocal(description, GetBase(), dataFile_);
  int rc = 0;
  if (create)
    rc = bucket->CreateIndex();
  else if (GetBase()->GetOptionFlags() & KoFLAG_MAINTENANCE)
    rc = bucket->OpenIndex();
  // Until EnterBucket is called the bucket belongs to this function, so a failed index step or an
  // absent object manager deletes it here. Without create and outside maintenance no index is
  // touched at this point.
  if (rc != 0 || !objects_) {
    delete bucket;
    return rc != 0 ? rc : kDbMgrNotServed;
  }
  return objects_->EnterBucket(description->descid, bucket);
}

int KoDbManagerLocal::OpenBucket(KoMetaPersClass* description) {
  assert(description);
  assert(!GetBase()->IsDictionary());
  if (!dataFile_) return kDbMgrNotOpen;
  auto* bucket = new KoBucketLocal(description, GetBase(), dataFile_);
  int rc = 0;
  // A class without an extent needs an index file only when it has index descriptions; with
  // neither, the bucket is entered without one.
  bool indexed = !(description->classattr & KoCLASS_NO_EXTENT) || description->GetNumIdxDescs() > 0;
  if (indexed) {
    rc = bucket->OpenIndexFile(0);
    // The first try only opens. The three answers tested here lead to a second try that may create
    // the file; other errors go straight to the caller, so that they do not end in a new, empty
    // index.
    if (rc == kDbMgrIndexFileMissing || rc == kApiCannotOpen || rc == kApiNoIndex) rc = bucket->OpenIndexFile(1);
  }
  if (rc != 0 || !objects_) {
    delete bucket;
    return rc != 0 ? rc : kDbMgrNotServed;
  }
  return objects_->EnterBucket(description->descid, bucket);
}

// Finds the class from the number at the front of an index-file name: "_00042.idx" and "42.idx"
// both give class 42. A name without digits, without a dot or with nothing after the dot answers
// kDbMgrNoClass. The text after the dot is not compared.
int KoDbManagerLocal::CreateBucketByName(const KoString& storageName, KoBucket*& bucket) {
  bucket = nullptr;
  const char* text = storageName.StrGet();
  if (*text == '_') ++text;
  uint32_t number = 0;
  const char* digit = text;
  for (; *digit >= '0' && *digit <= '9'; ++digit) {
    number = number * 10 + uint32_t(*digit - '0');
    // Tested at each digit, so the number cannot overflow: before the test it is at most 65535 *
    // 10 + 9 = 655359.
    if (number > UINT16_MAX) return kDbMgrNoClass;
  }
  if (digit == text || *digit != '.' || digit[1] == '\0') return kDbMgrNoClass;
  if (!dictionary_ || !dataFile_) return kDbMgrNotOpen;
  KoMetaType* found = nullptr;
  int rc = dictionary_->Get(&found, number);
  // A type that yields no KoMetaPersClass is treated like an unknown number.
  KoMetaPersClass* description = rc == 0 && found ? found->AsMetaPersClass() : nullptr;
  if (!description) return kDbMgrNoClass;
  if (!objects_) return kDbMgrNotServed;
  auto* made = new KoBucketLocal(description, GetBase(), dataFile_);
  rc = objects_->EnterBucket(description->descid, made);
  // The caller gets the bucket only after the object manager accepted it. No index is opened here.
  if (rc == 0) bucket = made;
  return rc;
}

int KoDbManagerLocal::Init() {
  if (!dataFile_) return kDbMgrNotOpen;
  headerFlags_ = dataFile_->Flags();
  uint32_t headerLength = 0;
  dataFile_->GetBlockInfo(recordSize_, headerLength);
  localHeaderLength_ = static_cast<uint16_t>(headerLength);
  recordHeaderLength_ = localHeaderLength_;
  if (objects_) {
    int rc = objects_->InitBufferPool(recordSize_, localHeaderLength_);
    if (rc < 0) return rc;
  }
  // Replaces kNoIdBlock by an empty block, so that the first NewObjId reserves ids in the data
  // file instead of counting up on its own.
  remainingIds_ = 0;
  dataFile_->GetVersionInfo(version1_, version2_, versionDate_);
  return 0;
}

int KoDbManagerLocal::Deinit(KoObjId& next, int16_t remaining) {
  // Besides a used-up block this catches the negative kNoIdBlock, which stands for ids that were
  // not reserved. If one id of a block of 100 was used, Close passes the second id and 99.
  if (remaining <= 0 || !dataFile_) return 0;
  return dataFile_->ReturnIds(next, remaining);
}

int KoDbManagerLocal::FetchIds(KoObjId& next, int16_t count) {
  if (!dataFile_) return kDbMgrNotOpen;
  return dataFile_->ReserveIds(next, count);
}

int KoDbManagerLocal::openDataFile(int16_t& create) {
  KoBase* base = GetBase();
  int rc = 0;
  if (base->GetOptionFlags() & KoFLAG_CONVERT) {
    KoDataFile probe(base, 0);
    rc = probe.Open();
    // An older block format opens read only: the conversion writes a new file beside it.
    if (rc == kOldFormatReadOnly) {
      base->SetOptionFlags(static_cast<uint16_t>(base->GetOptionFlags() | KoFLAG_OLD_BLOCK_FORMAT));
      // The change reaches the local create in Open, but creating_ was set from the caller's value
      // before. When the caller asked only to open, the file made by a conversion is therefore not
      // on the list that EndCreate removes.
      create = 1;
      rc = 0;
    }
    probe.Close();
  }
  if (rc < 0) return rc;
  int kind = (base->GetOptionFlags() & KoFLAG_OLD_BLOCK_FORMAT) ? kDataFileReorganised : 0;
  // Assigned before it is opened: when Open or Create fails, Close finds the object here and
  // deletes it.
  dataFile_ = new KoDataFile(base, kind);
  if (!create) return dataFile_->Open();
  if (creating_) {
    noteMissingFolders(base->GetDatabasePath().StrGet());
    // The data file may lie outside the database path, so its own folder is noted too. A file
    // directly under the root has no folder to note.
    std::string path = dataFile_->Path().StrGet();
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash != 0) noteMissingFolders(path.substr(0, slash));
  }
  rc = dataFile_->Create();
  if (rc >= 0 && creating_) createdFiles_.push_back(dataFile_->Path().StrGet());
  return rc;
}

// Notes the folder and every missing folder above it, the outermost first, before a create
// makes them.
void KoDbManagerLocal::noteMissingFolders(const std::string& folder) {
  std::vector<std::string> missing;
  for (std::string at = folder; !at.empty() && at != "/" && !kopf::isFolder(at.c_str()); at = parentFolder(at)) {
    // A folder already listed has its missing parents listed as well, so the walk can stop. With
    // only "/a" present, "/a/b/c" adds "/a/b" and then "/a/b/c".
    if (std::find(createdFolders_.begin(), createdFolders_.end(), at) != createdFolders_.end()) break;
    missing.push_back(at);
  }
  createdFolders_.insert(createdFolders_.end(), missing.rbegin(), missing.rend());
}

void KoDbManagerLocal::EndCreate(int keep) {
  assert(keep || !dataFile_);
  if (!keep) {
    // Files go before folders, and the folders are taken from the innermost outward, because a
    // folder has to be empty when its turn comes: "/a/b/c" before "/a/b".
    for (const std::string& path : createdFiles_) kopf::removeFile(path.c_str());
    // Only what the create made, and only while empty.
    for (auto it = createdFolders_.rbegin(); it != createdFolders_.rend(); ++it) kopf::removeFolder(it->c_str());
  }
  // Open calls this itself after a failure; with the lists emptied, a later call finds nothing to
  // remove.
  creating_ = false;
  createdFiles_.clear();
  createdFolders_.clear();
}

int KoDbManagerLocal::Open(KoClassDict* dictionary, int16_t create) {
  creating_ = create != 0;
  int rc = openDataFile(create);
  // A positive answer from opening counts as success and is replaced by the result of Init.
  if (rc >= 0) {
    dataFile_->AddParticipant(new KoObjStateParticipant(descTable_));
    rc = Init();
  }
  if (rc == 0) {
    rc = AttachDictionary(dictionary);
    if (rc == 0) {
      state_ = kDbMgrStateOpen;
      return 0;
    }
  }
  state_ = kDbMgrStateClosed;
  // Close must come before EndCreate, which asserts that the data file is gone before it removes
  // files. The caller gets the error that stopped the open, not the result of the cleanup.
  Close();
  EndCreate(0);
  return rc;
}

// While this holds, OpenIndexFile moves an existing index file aside and settleAside later drops
// or restores it. Both must ask the same question, or an old copy would stay behind.
bool KoDbManagerLocal::maintaining() const {
  return (GetBase()->GetOptionFlags() & (KoFLAG_MAINTENANCE | KoFLAG_CONVERT)) != 0;
}

void KoDbManagerLocal::closeSharedIndexFile() {
  if (!sharedIndex_) return;
  // The running transaction must let go of the file before it is deleted, or it would keep a
  // dangling pointer.
  if (KoBaseTransaction* tx = GetBase()->Transaction()) tx->RemoveIndexFile(sharedIndex_);
  sharedIndex_->Close();
  delete sharedIndex_;
  sharedIndex_ = nullptr;
  // Comes last, because the old copy may have to be renamed over the file just closed. The name
  // passed does not matter: GetIndexFilePath puts the shared file's name in its place.
  settleAside(KoString());
}

int KoDbManagerLocal::Close() {
  // The unused ids go back first, while the data file is still open. Setting kNoIdBlock afterwards
  // keeps a second Close from returning them again. The later steps run whatever fails, and the
  // first error is the one returned.
  int rc = Deinit(nextId_, remainingIds_);
  remainingIds_ = kNoIdBlock;
  int detached = DetachDictionary();
  if (rc == 0) rc = detached;
  // The buckets must be closed before the files they read and write.
  if (objects_) objects_->CloseAll();
  closeSharedIndexFile();
  if (dataFile_) {
    int closed = dataFile_->Close();
    delete dataFile_;
    dataFile_ = nullptr;
    if (rc == 0) rc = closed;
  }
  state_ = kDbMgrStateClosed;
  return rc;
}

// While the action log holds a store or delete of the object, its descriptor stays: the log
// releases it when the transaction ends.
int KoDbManagerLocal::Forget(const KoRef& ref) {
  if (localHost_ && localHost_->Holds(ref.objId)) return 0;
  return descTable_->Release(&ref, 0);
}

int KoDbManagerLocal::StoreBaseDir(MemFile* directory, int16_t lockMode) {
  if (!dataFile_ || !dataFile_->File()) return kDbMgrNotOpen;
  if (!directory) return kDbMgrNoDirectory;
  KoBase* base = GetBase();
  KoTransactionMgr* tx = base->GetTransactionMgr();
  int begun = tx ? tx->Begin(0) : 0;
  if (begun < 0) return base->MapError(begun);
  BlkFile* file = dataFile_->File();
  uint32_t block = dataFile_->GetBaseDirBlock();
  const uint8_t* data = directory->Data();
  uint32_t size = static_cast<uint32_t>(directory->Size());
  int rc;
  // Block 0 means that no directory was stored yet: the first store allocates a block and records
  // its number in the header. Both happen in one transaction, so the header does not name a block
  // whose allocation was undone. Later stores reuse the number and leave the header alone.
  if (block != 0) {
    rc = blkput(file, block, data, size);
  } else {
    rc = blknew(file, &block, data, size);
    if (rc >= 0) rc = dataFile_->SetBaseDirBlock(block);
  }
  rc = rc < 0 ? base->MapError(rc) : 0;
  // The transaction ends whatever happened: a failed step was not applied to the files.
  if (tx) {
    if (rc < 0) {
      tx->Abort(0);
    } else if (int committed = tx->Commit(0); committed < 0) {
      rc = base->MapError(committed);
    }
  }
  // The lock mode is changed only after a successful store; the answer is then that of
  // LockBaseDir.
  return rc != 0 ? rc : LockBaseDir(lockMode);
}

int KoDbManagerLocal::LoadBaseDir(MemFile* directory, int16_t lockMode) {
  if (!dataFile_ || !dataFile_->File()) return kDbMgrNotOpen;
  uint32_t block = dataFile_->GetBaseDirBlock();
  // A database without a stored directory is no error: the answer is 0, with the caller's memory
  // file untouched and no lock requested.
  if (block == 0) return 0;
  if (!directory) return kDbMgrNoDirectory;
  // Locked before the read, so that the bytes read are those the lock covers.
  int rc = LockBaseDir(lockMode);
  if (rc != 0) return rc;
  BlkFile* file = dataFile_->File();
  std::vector<uint8_t> bytes(kDirectoryFirstRead);
  uint32_t size = 0;
  rc = blkget(file, block, static_cast<uint32_t>(bytes.size()), bytes.data(), &size);
  // The failed read has left the record's real size in size. A record of 10000 bytes is read a
  // second time with a buffer of 10000; one of up to 4096 bytes needs a single read.
  if (rc == blk::kTooSmall) {
    bytes.resize(size);
    rc = blkget(file, block, size, bytes.data(), &size);
  }
  if (rc < 0) return GetBase()->MapError(rc);
  if (directory->SizeSet(static_cast<int32_t>(size)) != 0) return kDbMgrNoMemory;
  directory->Put(bytes.data(), 0, static_cast<int32_t>(size));
  return 0;
}

// Uses the dictionary the caller passes, or finds the one named in the header and checks that it
// belongs to this database. Init must have run, since the check reads version1_. On success
// dictionary_ is set and a use is held until DetachDictionary, except when the database is its own
// dictionary.
int KoDbManagerLocal::AttachDictionary(KoClassDict*& dictionary) {
  KoBase* base = GetBase();
  KoRoot* root = KoBase::KOLU();
  int rc = 0;
  if (dictionary) {
    // A dictionary database can be its own dictionary and takes no use on itself; DetachDictionary
    // makes the same test, so the two stay in balance.
    if (static_cast<KoBase*>(dictionary) != base) dictionary->AddUse();
  } else {
    KoString name;
    KoString server;
    KoDateTime stamp{0, 0, 0, 0, 0, 0};
    GetHeaderStrings(name, server, stamp);
    if (server.Length() == 0) server = base->GetServerName();
    if (namesItself(name.StrGet())) name = base->GetNameAsOpened();
    if (name.Length() == 0) return kDbMgrNoDictionaryName;
    if (!root) return kNoRoot;
    // A relative dictionary name is taken from the folder that holds the database's folder.
    std::string here = kopf::currentFolder();
    // For a database at "/data/shop" the name "dict" is looked up as "/data/dict".
    std::string parent = parentFolder(base->GetDatabasePath().StrGet());
    if (!parent.empty()) kopf::setCurrentFolder(parent.c_str());
    KoBase* found = nullptr;
    rc = root->GetDictionary(server, name, found);
    // The current folder belongs to the whole process, so it is put back before the result is
    // looked at and before any return.
    if (!here.empty()) kopf::setCurrentFolder(here.c_str());
    rc = rc >= 0 ? 0 : translateDictionaryError(rc);
    dictionary = dynamic_cast<KoClassDict*>(found);
    // What was opened is not a class dictionary. It has to be given back here through found,
    // because the release at the end works through dictionary, which is null.
    if (rc == 0 && !dictionary) {
      root->UngetDictionary(found);
      return kDbMgrDictNotFound;
    }
    int kept = 0;
    KoDbManager* dictMgr = dictionary ? dictionary->GetDbManager() : nullptr;
    if (rc == 0 && dictMgr) {
      KoDateTime created{0, 0, 0, 0, 0, 0};
      dictMgr->GetCreation(created);
      // The creation time recorded in this database's header must equal the dictionary's own; one
      // with the right name but created at another time is refused.
      if (!(created == stamp)) rc = kDbMgrDictNotCreator;
    }
    if (rc == 0 && dictMgr) {
      int16_t a = 0, b = 0, c = 0, da = 0, db = 0, dc = 0;
      GetVersions(a, b, c);
      dictMgr->GetVersions(da, db, dc);
      // Only the first two version numbers are compared. When both differ, rc reports the changed
      // indexes.
      if (b != db) rc = kDbMgrIndexesChanged;
      if (a != da) (rc == 0 ? rc : kept) = kDbMgrOlderObjects;
    }
    uint16_t flags = base->GetOptionFlags();
    bool relaxable = rc == kDbMgrDictNotCreator || rc == kDbMgrIndexesChanged || rc == kDbMgrOlderObjects;
    // A mismatch is forgiven only to certain runs. Converting a database whose version is below
    // KoDbHeader::kVersion waives any of the three. Changed indexes pass under maintenance or
    // reindexing, and older objects under those two or KoFLAG_CONVERT_ALL.
    if (relaxable) {
      if ((flags & KoFLAG_CONVERT) && version1_ < KoDbHeader::kVersion) rc = 0;
      if (rc == kDbMgrIndexesChanged && (flags & (KoFLAG_MAINTENANCE | KoFLAG_REINDEX))) rc = kept = 0;
      if (rc == kDbMgrOlderObjects && (flags & (KoFLAG_MAINTENANCE | KoFLAG_REINDEX | KoFLAG_CONVERT_ALL))) rc = 0;
    }
  }
  if (rc == 0) {
    dictionary_ = dictionary;
  } else if (dictionary && root && root->UngetDictionary(dictionary) == 0) {
    dictionary = nullptr;
  }
  return rc;
}

// Gives back the use AttachDictionary took, through the root when there is one and directly
// otherwise. dictionary_ is cleared even when that fails, so a second call does nothing.
int KoDbManagerLocal::DetachDictionary() {
  int rc = 0;
  if (dictionary_ && static_cast<KoBase*>(dictionary_) != GetBase()) {
    KoRoot* root = KoBase::KOLU();
    if (root) {
      rc = root->UngetDictionary(dictionary_);
      if (rc > 0) rc = 0;
    } else {
      dictionary_->DropUse();
    }
  }
  dictionary_ = nullptr;
  return rc;
}

int KoDbManagerLocal::CreateDatabase(const KoString& name, const KoString& second, const KoString& third) {
  // Must be called on a dictionary database only, as the unchecked cast to KoClassDict depends on
  // it.
  assert(GetBase()->IsDictionary());
  return static_cast<KoClassDict*>(GetBase())->baseCreateDatabase(name, second, third);
}

int KoDbManagerLocal::LinkDictionary() { return dictionary_ ? dictionary_->LinkDictionary() : kDbMgrNotOpen; }

int KoDbManagerLocal::GetHeaderStrings(KoString& dictName, KoString& dictServer, KoDateTime& dictTime) {
  if (!dataFile_) return kDbMgrNotOpen;
  dataFile_->GetHeaderStrings(dictName, dictServer);
  dictTime = dataFile_->dictTime;
  return 0;
}

int KoDbManagerLocal::SetHeaderStrings(const KoString& dictName, const KoString& dictServer,
                                       const KoDateTime& dictTime) {
  if (!dataFile_) return kDbMgrNotOpen;
  KoDateTime old = dataFile_->dictTime;
  // The time is set first because the data file's SetHeaderStrings gets only the two names. When
  // that call fails the old time comes back, so that memory does not show a stamp that was
  // refused.
  dataFile_->dictTime = dictTime;
  int rc = dataFile_->SetHeaderStrings(dictName, dictServer);
  if (rc < 0) dataFile_->dictTime = old;
  return rc;
}

// A database on local files has one client, the process: every descriptor is its own, so a
// client filter selects them all.
int KoDbManagerLocal::GetObjectInfoAt(KoObjStateWatchList* answer, int32_t index, int32_t) {
  if (!answer) return kDbMgrNoAnswer;
  KoSharedObjectDesc* desc = nullptr;
  // Index and table end give the same answer, so a caller can count up from 0 until it sees
  // kDbMgrPastEnd.
  if (index < 0 || descTable_->GetAt(index, desc) != 0 || !desc) return kDbMgrPastEnd;
  return descTable_->FillObjectState(desc->GetRef(), answer, CurrentClient());
}

int KoDbManagerLocal::GetObjectInfo(const KoRef& ref, KoObjStateWatchList* answer) {
  if (!answer) return kDbMgrNoAnswer;
  return descTable_->FillObjectState(&ref, answer, CurrentClient());
}

// Refused whatever the arguments; on local files the user is set with SetLoginUser.
int KoDbManagerLocal::Login(const KoString&, const KoString&) { return kDbMgrNotServed; }

int KoDbManagerLocal::SetLoginUser(const KoString& name, int16_t id) {
  // The flag comes from the header through Init; before that headerFlags_ is 0 and every user is
  // refused.
  if (!(headerFlags_ & kHeaderAuthorization)) return kDbMgrNoAuthorization;
  loginName_ = name;
  loginId_ = id;
  return 0;
}

int KoDbManagerLocal::SetSurrogate(const KoObjId& next) {
  // The base drops the rest of the reserved block, so that no id of the old sequence is handed out
  // after the data file's counter has moved. This happens even when no data file is open and the
  // answer is kDbMgrNotOpen.
  KoDbManager::SetSurrogate(next);
  return dataFile_ ? dataFile_->SetNextId(next) : kDbMgrNotOpen;
}

int KoDbManagerLocal::GetParent(KoString& name, KoDate& date) {
  if (!dataFile_) return kDbMgrNotOpen;
  name = dataFile_->parentName;
  date = dataFile_->parentTime.Date();
  return 0;
}

int KoDbManagerLocal::SetParent(const KoString& name, const KoDate& date) {
  if (!dataFile_) return kDbMgrNotOpen;
  // The old values are kept so that a failed header write can be undone in memory. The date is
  // stored with the time 0:00:00, and GetParent gives back only the date.
  KoString oldName = dataFile_->parentName;
  KoDateTime oldTime = dataFile_->parentTime;
  dataFile_->parentName = name;
  dataFile_->parentTime = KoDateTime(date, KoTime(0, 0, 0));
  int rc = dataFile_->RewriteHeader();
  if (rc < 0) {
    dataFile_->parentName = oldName;
    dataFile_->parentTime = oldTime;
  }
  return rc;
}

int KoDbManagerLocal::GetCreation(KoDateTime& creation) {
  if (!dataFile_) return kDbMgrNotOpen;
  creation = dataFile_->creation;
  return 0;
}

int KoDbManagerLocal::GetVersions(int16_t& a, int16_t& b, int16_t& c) {
  if (!dataFile_) return kDbMgrNotOpen;
  // The header holds the numbers unsigned: a stored 65535 reads as -1 here, and SetVersions turns
  // -1 back into 65535.
  a = static_cast<int16_t>(dataFile_->versionNumbers[0]);
  b = static_cast<int16_t>(dataFile_->versionNumbers[1]);
  c = static_cast<int16_t>(dataFile_->versionNumbers[2]);
  return 0;
}

int KoDbManagerLocal::SetVersions(int16_t a, int16_t b, int16_t c) {
  if (!dataFile_) return kDbMgrNotOpen;
  // The three numbers change together: if the header cannot be written, all of them return to
  // their old values.
  uint16_t old[3] = {dataFile_->versionNumbers[0], dataFile_->versionNumbers[1], dataFile_->versionNumbers[2]};
  dataFile_->versionNumbers[0] = static_cast<uint16_t>(a);
  dataFile_->versionNumbers[1] = static_cast<uint16_t>(b);
  dataFile_->versionNumbers[2] = static_cast<uint16_t>(c);
  int rc = dataFile_->RewriteHeader();
  if (rc < 0)
    for (int i = 0; i < 3; ++i) dataFile_->versionNumbers[i] = old[i];
  return rc;
}

void KoDbManagerLocal::GetRecordParams(uint32_t& recordSize, uint16_t& recordHeaderLength) const {
  recordSize = recordSize_;
  recordHeaderLength = localHeaderLength_;
}

// Gives the folder and file name of an index file. The default is the database path with the given
// name, or with the shared file's name when one file serves all classes. A configuration value
// under the database's name as opened can move the folder and, for a shared file only, rename the
// file.
void KoDbManagerLocal::GetIndexFilePath(const KoString& name, KoString& folder, KoString& file) {
  KoBase* base = GetBase();
  const char* baseName = base->IsDictionary() ? kDictionaryBaseName : kSharedBaseName;
  bool shared = SharedIndexFile();
  std::string fileName = name.StrGet();
  if (shared) fileName = std::string(baseName) + "." + kIndexExtension;
  std::string dir = base->GetDatabasePath().StrGet();
  KoString key = base->GetNameAsOpened() + KoString(kIndexPathKeySuffix);
  std::string value = configString(key, base->GetDatabasePath()).StrGet();
  // The database path is also the default of the lookup, so an equal value means that nothing was
  // configured. With the path "/data/shop", "/idx/main.dat" gives the folder "/idx" and the shared
  // file "main.idx"; "fast/" gives "/data/shop/fast" and keeps the file name.
  if (value != dir) {
    size_t slash = value.rfind('/');
    std::string valueDir = slash == std::string::npos ? "" : value.substr(0, slash + 1);
    std::string valueName = slash == std::string::npos ? value : value.substr(slash + 1);
    size_t dot = valueName.rfind('.');
    if (dot != std::string::npos) valueName.resize(dot);
    if (shared && !valueName.empty()) fileName = valueName + "." + kIndexExtension;
    // The closing slash is dropped, except when the folder is the root itself. A folder that does
    // not start with a slash is taken below the database path.
    if (valueDir.size() > 1 && valueDir.back() == '/') valueDir.pop_back();
    if (!valueDir.empty()) dir = valueDir[0] == '/' ? valueDir : dir + "/" + valueDir;
  }
  folder = dir.c_str();
  CutDataBaseName(folder);
  file = fileName.c_str();
}

int KoDbManagerLocal::OpenIndexFile(const KoString& name, int16_t& create, KoTxIndexFile*& file) {
  file = nullptr;
  bool shared = SharedIndexFile();
  // The shared file is opened once and every later caller gets the same pointer. CloseIndexFile
  // knows it by that pointer and leaves it open.
  if (shared && sharedIndex_) {
    file = sharedIndex_;
    return 0;
  }
  KoBase* base = GetBase();
  uint16_t flags = indexOpenFlags(base->GetOpenMode());
  KoString folder;
  KoString fileName;
  GetIndexFilePath(name, folder, fileName);
  std::string path = std::string(folder.StrGet()) + "/" + fileName.StrGet();
  int rc = 0;
  if (maintaining() && kopf::pathExists(path.c_str())) {
    // The old index stays aside until the run ends: CloseIndexFile drops it, or puts it back
    // when the run failed.
    std::string aside = std::string(folder.StrGet()) + "/" + kAsideFolder;
    if (!kopf::isFolder(aside.c_str()) && kopf::makeFolder(aside.c_str()) != 0) return kDbMgrAsideFailed;
    if (kopf::renameFile(path.c_str(), (aside + "/" + fileName.StrGet()).c_str(), true) != 0)
      return kDbMgrAsideFailed;
  }
  // Tested after the move, so a file just put aside counts as missing. Maintenance then forces a
  // create, which the caller sees through the reference. A conversion relies on the caller's
  // create and otherwise answers kDbMgrIndexFileMissing, which OpenBucket meets with a second,
  // creating try.
  bool existed = kopf::pathExists(path.c_str());
  if (!existed) {
    if (base->GetOptionFlags() & KoFLAG_MAINTENANCE)
      create = 1;
    else if (!create)
      return kDbMgrIndexFileMissing;
  }
  auto* opened = new KoTxIndexFile(base->GetTransactionMgr());
  KoLocalTransactionMgr* txMgr = localTransactionMgr(*base);
  if (create) {
    rc = opened->Create(path.c_str(), kIndexGranule, kIndexInitial, kIndexGrowth, kIndexUserWord, kIndexByteOrder,
                        flags, &base->GetTypeMgr(), txMgr);
  } else {
    int16_t trees = 0;
    rc = opened->Open(path.c_str(), flags, &trees, &base->GetTypeMgr(), txMgr);
  }
  if (rc >= 0) opened->AddParticipant(nullptr);
  if (rc < 0) {
    delete opened;
    return base->MapFileError(rc);
  }
  // A file that was there beforehand is not listed, so EndCreate cannot remove an index this
  // create did not make.
  if (create && !existed && creating_) createdFiles_.push_back(path);
  file = opened;
  // Remembered only after a successful open, so a failed one is tried afresh by the next caller.
  if (shared) sharedIndex_ = opened;
  return base->MapFileError(rc);
}

// Ends the set-aside of one index file, which must be closed by now. After a failed run the old
// copy is moved back over the new file; otherwise the copy is deleted. Outside maintenance and
// conversion nothing happens.
void KoDbManagerLocal::settleAside(const KoString& name) {
  if (!maintaining()) return;
  KoString folder;
  KoString fileName;
  GetIndexFilePath(name, folder, fileName);
  std::string aside = std::string(folder.StrGet()) + "/" + kAsideFolder;
  if (!kopf::isFolder(aside.c_str())) return;
  std::string copy = aside + "/" + fileName.StrGet();
  if (GetBase()->GetOptionFlags() & KoFLAG_FAILED)
    kopf::renameFile(copy.c_str(), (std::string(folder.StrGet()) + "/" + fileName.StrGet()).c_str(), true);
  else if (kopf::pathExists(copy.c_str()))
    kopf::removeFile(copy.c_str());
  // Succeeds only when the folder is empty: with one file per class it stays until the last copy
  // is settled.
  kopf::removeFolder(aside.c_str());
}

int KoDbManagerLocal::CloseIndexFile(const KoString& name, KoTxIndexFile*& file) {
  // A pointer to the shared file is only cleared, because other buckets may still use that file; a
  // class's own file is closed and deleted here.
  if (file && file != sharedIndex_) {
    file->Close();
    delete file;
  }
  file = nullptr;
  // An open file cannot be replaced: the shared file's old copy is settled by Close, once the
  // shared file is closed.
  if (!SharedIndexFile()) settleAside(name);
  return 0;
}

// Flushes the files this manager holds itself; an index file of a single class is held by the
// caller of OpenIndexFile. The index file is flushed even when the data file failed, and the first
// error is returned.
int KoDbManagerLocal::FlushFiles() {
  int rc = 0;
  if (dataFile_) rc = dataFile_->Flush();
  if (sharedIndex_) {
    int flushed = sharedIndex_->Flush();
    if (rc == 0) rc = flushed;
  }
  return rc;
}
