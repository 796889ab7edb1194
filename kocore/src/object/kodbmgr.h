#pragma once
// KoDbManager: the administration interface of one open database (every KoBase owns one). It
// hands out object ids, opens and closes the files, makes the buckets, forwards object locks and
// watches, keeps the foreign-database directory and the header values. Local files, a client's
// proxy and the server's stub implement it; the order of the virtual operations is the contract
// of all three. The base implements what is the same for all of them: id allocation, index-file
// names, deferred synchronisation and the login-user query.
#include <cstdint>

#include "cs/koservice.h"
#include "kotypes/kodate.h"
#include "kotypes/kodatetime.h"
#include "kotypes/koobjid.h"
#include "kotypes/kostring.h"

class KoClassDict;
class KoClassId;
class KoLockSpec;
class KoMetaPersClass;
class KoMgr;
class KoObjStateWatchList;
class KoObjectDescTable;
class KoRef;
class KoWatchSpec;
class MemFile;

constexpr uint16_t kDbMgrStateClosed = 0;
constexpr uint16_t kDbMgrStateOpen = 2;
constexpr int16_t kIdBlockSize = 100;    // ids reserved at a time
constexpr int16_t kNoIdBlock = -1;       // remaining ids before Init: taken by plain increment
constexpr int16_t kAnyUser = -3;         // login user id of a manager nobody logged in to
constexpr int kNotLoggedIn = -2308;

// Header flag bits.
constexpr uint16_t kHeaderSharedIndex = 0x0001;   // one index file for all classes
constexpr uint16_t kHeaderAuthorization = 0x0002; // user authorization is on

// Holders of a deferred synchronisation: a client transaction holds (1, +1), a query over a set
// (7, +3).
constexpr uint16_t kDeferTransaction = 1;
constexpr uint16_t kDeferQuery = 7;

class KoDbManager : public KoService {
 public:
  KoDbManager(KoBase* base, uint16_t bufferPoolParameter);

  void GetName(KoString& out) override { out = ""; }
  void GetKeyName(KoString& out) override { out = ""; }
  ~KoDbManager() override = default;
  // HandleRequest: the service base's.

  virtual int CreateBucket(KoMetaPersClass* description, int16_t create) = 0;
  virtual int OpenBucket(KoMetaPersClass* description) = 0;
  virtual int LinkDict() = 0;
  virtual int Init() = 0;
  virtual int Deinit(KoObjId& next, int16_t remaining) = 0;
  // Reserves count ids; on return next holds the first id of the block.
  virtual int FetchIds(KoObjId& next, int16_t count) = 0;
  virtual int Open(KoClassDict* dictionary, int16_t create) = 0;
  virtual int Close() = 0;
  // Ends the create that Open(create) began: keep 0 removes the files and folders it made
  // (after Close), keep 1 leaves them as the database's own.
  virtual void EndCreate(int keep) { (void)keep; }
  virtual int Sync() { return 0; }
  virtual int Forget(const KoRef& ref) = 0;
  virtual int Lock(const KoRef& ref, KoLockSpec* lock) = 0;
  virtual int Unlock(const KoRef& ref, KoLockSpec* lock) = 0;
  virtual int Watch(const KoRef& ref, KoWatchSpec* watch) = 0;
  virtual int UnsetWatch(const KoRef& ref, KoWatchSpec* watch) = 0;
  virtual int StoreBaseDir(MemFile* directory, int16_t lockMode) = 0;
  virtual int LoadBaseDir(MemFile* directory, int16_t lockMode) = 0;
  virtual int LockBaseDir(int16_t lockMode) = 0;
  // The bytes a record (the directory's too) reserves for the manager's header in front.
  uint16_t GetRecordHeaderLength() const { return recordHeaderLength_; }
  virtual int AttachDictionary(KoClassDict*& dictionary) = 0;
  virtual int DetachDictionary() = 0;
  virtual int CreateDatabase(const KoString& name, const KoString& second, const KoString& third) = 0;
  virtual int GetHeaderStrings(KoString& dictName, KoString& dictServer, KoDateTime& dictTime) = 0;
  virtual int SetHeaderStrings(const KoString& dictName, const KoString& dictServer, const KoDateTime& dictTime) = 0;
  virtual int GetObjectInfoAt(KoObjStateWatchList* answer, int32_t index, int32_t filter) = 0;
  virtual int GetObjectInfo(const KoRef& ref, KoObjStateWatchList* answer) = 0;
  virtual int Login(const KoString& name, const KoString& password) = 0;
  virtual int SetLoginUser(const KoString& name, int16_t id) = 0;
  // -2308 while no user is logged in: the id is 0, or still the "any user" of construction.
  virtual int GetLoginUser(KoString& name, int16_t& id);
  virtual int SetSurrogate(const KoObjId& next);
  virtual int GetParent(KoString& name, KoDate& date) = 0;
  virtual int SetParent(const KoString& name, const KoDate& date) = 0;
  virtual int GetCreation(KoDateTime& creation) = 0;
  virtual int GetVersions(int16_t& a, int16_t& b, int16_t& c) = 0;
  virtual int SetVersions(int16_t a, int16_t b, int16_t c) = 0;

  // The next object id; the zero id when a block could not be fetched.
  void NewObjId(KoObjId& out);
  void GetDBVersion(uint32_t& version1, uint32_t& version2, KoDate& date) const;
  // "%05d.idx" of the class number, "_%05d.idx" in a dictionary database.
  void GetIndexFileName(const KoClassId& cls, KoString& out);
  // A counted hold on Sync: positive deltas hold, the release that brings the count to 0 or
  // below runs Sync once.
  int DeferSync(uint16_t flags, int16_t delta);
  int IsAuthorizationEnabled() const { return (headerFlags_ & kHeaderAuthorization) ? 1 : 0; }

  // The folder of a database's index files: a last path component that is exactly "objects"
  // or "_objects" names the data file's base, not a folder, and is cut; any other component
  // that merely contains those letters stays.
  static void CutDataBaseName(KoString& folder);

  KoClassDict* GetDictionary() const { return dictionary_; }
  KoMgr* GetKoMgr() const { return objectMgr_; }
  KoObjectDescTable* GetObjectDescTable() const { return descTable_; }
  uint32_t state() const { return state_; }
  int16_t remainingIds() const { return remainingIds_; }
  int16_t deferCount() const { return deferCount_; }
  const KoObjId& nextObjId() const { return nextId_; }

 protected:
  uint32_t state_ = kDbMgrStateClosed;
  KoClassDict* dictionary_ = nullptr;
  KoMgr* objectMgr_ = nullptr;
  KoObjectDescTable* descTable_ = nullptr;
  uint32_t version1_ = 0;
  uint32_t version2_ = 0;
  KoDate versionDate_;
  KoObjId nextId_;
  int16_t remainingIds_ = kNoIdBlock;
  int16_t blockSize_ = kIdBlockSize;
  uint16_t deferFlags_ = 0;
  int16_t deferCount_ = 0;
  uint16_t recordHeaderLength_ = 0;
  uint16_t headerFlags_ = 0;
  KoString loginName_;
  int16_t loginId_ = kAnyUser;
  uint16_t bufferPoolParameter_;
};
