#pragma once
// KoDbManagerLocal: the database manager of a database on its own files. It owns the data file,
// the index file shared by all classes (when the header's flag bit 0 says the database keeps
// one; an older database keeps one "%05d.idx" file per class) and the table of in-memory object
// states, whose store stamps it moves with the data file's transactions. It makes the buckets of
// the classes and says where their index files lie.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lock/kolocksite.h"
#include "object/kodbmgr.h"
#include "object/koidxfilehost.h"

class KoBucket;
class KoDataFile;
class KoDbObjectMgr;
class KoLocalActionHost;
class KoMgr;
class KoTxActionHost;
class KoTxIndexFile;

// Answers of the manager.
constexpr int kDbMgrNoDictionaryName = -2075;
constexpr int kDbMgrDictNotFound = -2071;
constexpr int kDbMgrDictNoAccess = -2072;
constexpr int kDbMgrDictStamp = -2073;
constexpr int kDbMgrDictNotCreator = -2077;
constexpr int kDbMgrDictOlder = -2078;
constexpr int kDbMgrDictDirty = -2079;
constexpr int kDbMgrOlderObjects = -2068;
constexpr int kDbMgrIndexesChanged = -2069;
constexpr int kDbMgrIndexFileMissing = -2039;
constexpr int kDbMgrNoAuthorization = -2304;
constexpr int kDbMgrNotOpen = -2008;
constexpr int kDbMgrNoClass = -2003;
// Operations served by the layers built on this one (object locks with depth, the foreign-
// database directory, object-state answers, login): the service's "not served" answer.
constexpr int kDbMgrNotServed = kKoServiceNoHandler;

class KoDbManagerLocal : public KoDbManager, public KoLockSite, public KoIndexFileHost {
 public:
  KoDbManagerLocal(KoBase* base, uint16_t bufferPoolParameter);
  ~KoDbManagerLocal() override;

  // The object manager's side; the manager works without one (no buckets are then kept).
  void SetObjectMgr(KoDbObjectMgr* objects) { objects_ = objects; }
  // Takes the database's object manager: it keeps the buckets, and the manager owns it from
  // then on with the action host through which nested transactions reach the buckets.
  void AdoptObjectMgr(KoMgr* mgr);
  // The host of the base's action log: null without an adopted object manager.
  KoTxActionHost* ActionHost() const { return actionHost_.get(); }

  int CreateBucket(KoMetaPersClass* description, int16_t create) override;
  int OpenBucket(KoMetaPersClass* description) override;
  int LinkDict() override { return 0; }
  int Init() override;
  int Deinit(KoObjId& next, int16_t remaining) override;
  int FetchIds(KoObjId& next, int16_t count) override;
  int Open(KoClassDict* dictionary, int16_t create) override;
  int Close() override;
  int Forget(const KoRef& ref) override;
  int Lock(const KoRef& ref, KoLockSpec* lock) override;
  int Unlock(const KoRef& ref, KoLockSpec* lock) override;
  int Watch(const KoRef& ref, KoWatchSpec* watch) override;
  int UnsetWatch(const KoRef& ref, KoWatchSpec* watch) override;
  int StoreBaseDir(MemFile* directory, int16_t lockMode) override;
  int LoadBaseDir(MemFile* directory, int16_t lockMode) override;
  int LockBaseDir(int16_t) override { return 0; }
  int AttachDictionary(KoClassDict*& dictionary) override;
  int DetachDictionary() override;
  int CreateDatabase(const KoString& name, const KoString& second, const KoString& third) override;
  int GetHeaderStrings(KoString& dictName, KoString& dictServer, KoDateTime& dictTime) override;
  int SetHeaderStrings(const KoString& dictName, const KoString& dictServer, const KoDateTime& dictTime) override;
  int GetObjectInfoAt(KoObjStateWatchList* answer, int32_t index, int32_t filter) override;
  int GetObjectInfo(const KoRef& ref, KoObjStateWatchList* answer) override;
  int Login(const KoString& name, const KoString& password) override;
  int SetLoginUser(const KoString& name, int16_t id) override;
  int SetSurrogate(const KoObjId& next) override;
  int GetParent(KoString& name, KoDate& date) override;
  int SetParent(const KoString& name, const KoDate& date) override;
  int GetCreation(KoDateTime& creation) override;
  int GetVersions(int16_t& a, int16_t& b, int16_t& c) override;
  int SetVersions(int16_t a, int16_t b, int16_t c) override;

  // The bucket of a storage name ("[_]digits.ext", the class number in the digits) without
  // its index file opened, entered in the object manager's table; -2003 when the name or its
  // class number names no persistent class.
  int CreateBucketByName(const KoString& storageName, KoBucket*& bucket);
  // The link of the attached dictionary where its files lie (a client's Link reaching the server).
  int LinkDictionary();
  // The record size and record header length read at Init.
  void GetRecordParams(uint32_t& recordSize, uint16_t& recordHeaderLength) const;
  // KoIndexFileHost, for storage names "%05d.idx" ("_%05d.idx" in a dictionary database).
  int OpenIndexFile(const KoString& name, int16_t& create, KoTxIndexFile*& file) override;
  int CloseIndexFile(const KoString& name, KoTxIndexFile*& file) override;
  void GetIndexFilePath(const KoString& name, KoString& folder, KoString& file) override;
  int SharedIndexFile() const override { return (headerFlags_ & kHeaderSharedIndex) ? 1 : 0; }
  int FlushFiles();
  void EndCreate(int keep) override;

  KoDataFile* GetDataFile() const { return dataFile_; }

  // KoLockSite. The client being served: null for this process itself; whoever serves other
  // connections on this manager (a server's request loop) names the one it serves.
  KoClientRef CurrentClient() override { return servedClient_; }
  void SetCurrentClient(KoClientRef client) { servedClient_ = client; }
  int16_t CurrentUser() override { return loginId_; }
  // The base's application transaction: its level, and the descriptor the object manager's
  // record pool holds for an object at the level above it or the nearest one below (a level
  // counts down before its actions end; deep unlocks walk the references stored there, as deep
  // locks do).
  int16_t TransactionLevel() override;
  KoObjectDesc* LookupLevel(const KoRef& ref, KoClientRef client) override;
  // Object locks counted by the class's bucket, so that class locks and object locks refuse
  // each other.
  int AddClassLock(const KoClassId& cls, KoMetaType* desc, const KoLockDesc& lock) override;
  int RemoveClassLock(const KoClassId& cls, KoMetaType* desc, const KoLockDesc& lock) override;
  // After an unlock the object's watchers and its class's watchers hear of it.
  int NotifyUnlocked(KoSharedObjectDesc& desc) override;
  // Every watcher of a local database is in this process: the note goes to the object
  // manager's delivery.
  int Notify(KoClientRef owner, const KoRef& object, const KoRef& root, uint16_t event, const KoWatchSpec& spec,
             KoRecStream* data, uint16_t value1, uint16_t value2) override;

 private:
  int openDataFile(int16_t& create);
  void noteMissingFolders(const std::string& folder);
  void closeSharedIndexFile();
  // Reorganising or converting: index files are built anew beside the old ones.
  bool maintaining() const;
  // Ends the stay of an old index file in "sub": dropped, or put back after a failed run.
  void settleAside(const KoString& name);

  KoDataFile* dataFile_ = nullptr;  // owned; null while closed
  // While a create runs: the files and folders it made, deepest folder last.
  bool creating_ = false;
  std::vector<std::string> createdFiles_;
  std::vector<std::string> createdFolders_;
  uint32_t recordSize_ = 0;
  KoTxIndexFile* sharedIndex_ = nullptr;  // owned; null unless open and shared
  uint16_t localHeaderLength_ = 0;
  KoDbObjectMgr* objects_ = nullptr;
  std::unique_ptr<KoMgr> ownedMgr_;
  std::unique_ptr<KoTxActionHost> actionHost_;
  KoLocalActionHost* localHost_ = nullptr;  // the same host
  KoClientRef servedClient_ = nullptr;
};
