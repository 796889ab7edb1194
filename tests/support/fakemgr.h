#pragma once
// Stand-ins for what an object manager runs on: a storage transaction manager that counts, a
// database manager that makes record-keeping buckets over one shared record store, and an open
// database handle that owns them. The buckets keep each stored record's bytes by object id and
// hand them back on a load, as a local bucket would, correcting the class of a reference that
// names a record of another class (-2027).
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/kobaseparts.h"
#include "kocore/kobase.h"
#include "object/kodbmgr.h"
#include "support/fakebucket.h"
#include "support/rootuse.h"
#include "tx/actionlog.h"
#include "tx/kotransaction.h"

class KoMgr;

namespace kolutest {

constexpr uint16_t kFakeMgrPrefix = 4;  // record prefix: the block id

class FakeMgrTxMgr : public KoTransactionMgr {
 public:
  int Begin(int) override {
    ++nesting_;
    ++begins;
    return beginAnswer;
  }
  int Commit(int) override {
    --nesting_;
    ++commits;
    return commitAnswer;
  }
  void Abort(int) override {
    --nesting_;
    ++aborts;
  }
  int begins = 0;
  int commits = 0;
  int aborts = 0;
  int beginAnswer = 0;
  int commitAnswer = 0;
};

struct FakeRecord {
  KoClassId cls;
  uint32_t block = 0;
  std::string bytes;  // the record data, header first
};

// Records by (H, L).
using FakeRecordStore = std::map<std::pair<uint16_t, uint32_t>, FakeRecord>;

struct FakeMgrCall {
  std::string what;  // "store", "get", "delete"
  KoRef ref;
  int16_t inPool = 0;
  int16_t ahead = 0;   // references still to come of an array load
  int level = 0;       // the application level the call was made at
};

class FakeRecordBucket : public FakeBucket {
 public:
  FakeRecordBucket(KoBase* base, KoMetaPersClass* description, int16_t classNumber, FakeRecordStore& records,
                   std::vector<FakeMgrCall>& log)
      : FakeBucket(base, description, classNumber), records_(records), log_(log) {}
  // Inside an application transaction of a logging manager the store is recorded in the base's
  // action log (the record gets its block now) and written when the outermost level commits.
  int Store(KoRecStream* stream, KoRef& ref) override;
  int Get(KoRecStream* stream, KoRef* ref, KoLockSpec* lock, KoWatchSpec* watch, int16_t check, int16_t inPool,
          KoObjBufferQueue* records, int16_t readAheadCount, KoRef* readAheadRefs, KoLockSpec* readAheadLock,
          KoWatchSpec* readAheadWatch) override;
  int Delete(KoRef& ref, KoDepthMode depth) override;
  // The object-id index: the record's block id, -2017 without a record.
  int RefreshRef(KoRef& ref) override;
  int CloseIndex() override {
    ++closes;
    return closeAnswer;
  }

  // Answered, one per call, before anything else is done; empty: the normal work.
  std::deque<int> storeAnswers;
  std::deque<int> getAnswers;
  bool checkClass = true;  // a record of another class answers -2027 with the class corrected
  int closes = 0;
  int closeAnswer = 0;
  bool logged = false;  // record stores and deletes of open levels in the action log
  int writeAnswer = 0;  // a negative answer fails every Write and writes nothing

  // What the outermost commit carries out.
  int Write(KoRecStream* stream, KoRef& ref);
  int Erase(const KoRef& ref);

 private:
  int level() const;
  FakeRecordStore& records_;
  std::vector<FakeMgrCall>& log_;
  uint32_t nextBlock_ = 1;
};

class FakeMgrDbManager : public KoDbManager {
 public:
  FakeMgrDbManager(KoBase* base, KoClassDict* dictionary, uint16_t poolSize);
  ~FakeMgrDbManager() override;

  int CreateBucket(KoMetaPersClass* description, int16_t create) override;
  int OpenBucket(KoMetaPersClass*) override { return 0; }
  int LinkDict() override { return 0; }
  int Init() override { return 0; }
  int Deinit(KoObjId&, int16_t) override { return 0; }
  int FetchIds(KoObjId&, int16_t) override { return -1; }
  int Open(KoClassDict*, int16_t) override { return 0; }
  int Close() override { return 0; }
  int Forget(const KoRef&) override {
    ++forgets;
    return 0;
  }
  int Lock(const KoRef&, KoLockSpec*) override {
    ++locks;
    return lockAnswer;
  }
  int Unlock(const KoRef&, KoLockSpec*) override { return 0; }
  int Watch(const KoRef&, KoWatchSpec*) override {
    ++watches;
    return 0;
  }
  int UnsetWatch(const KoRef&, KoWatchSpec*) override { return 0; }
  int StoreBaseDir(MemFile*, int16_t) override { return 0; }
  int LoadBaseDir(MemFile*, int16_t) override { return 0; }
  int LockBaseDir(int16_t) override { return 0; }
  int AttachDictionary(KoClassDict*&) override { return 0; }
  int DetachDictionary() override { return 0; }
  int CreateDatabase(const KoString&, const KoString&, const KoString&) override { return 0; }
  int GetHeaderStrings(KoString&, KoString&, KoDateTime&) override { return 0; }
  int SetHeaderStrings(const KoString&, const KoString&, const KoDateTime&) override { return 0; }
  int GetObjectInfoAt(KoObjStateWatchList*, int32_t, int32_t) override { return -2005; }
  int GetObjectInfo(const KoRef&, KoObjStateWatchList*) override { return -2005; }
  int Login(const KoString&, const KoString&) override { return 0; }
  int SetLoginUser(const KoString&, int16_t) override { return 0; }
  int GetParent(KoString&, KoDate&) override { return 0; }
  int SetParent(const KoString&, const KoDate&) override { return 0; }
  int GetCreation(KoDateTime&) override { return 0; }
  int GetVersions(int16_t&, int16_t&, int16_t&) override { return 0; }
  int SetVersions(int16_t, int16_t, int16_t) override { return 0; }

  // The bucket made for the class, null when none was.
  FakeRecordBucket* BucketOf(uint16_t classNumber) const;
  void SetDictionary(KoClassDict* dictionary) { dictionary_ = dictionary; }

  FakeRecordStore records;
  std::vector<FakeMgrCall> log;
  int bucketsMade = 0;
  int createAnswer = 0;  // a negative answer makes no bucket
  bool logged = false;   // buckets made from now on log the work of open levels
  int forgets = 0;
  int locks = 0;
  int lockAnswer = 0;
  int watches = 0;

 private:
  std::map<uint16_t, FakeRecordBucket*> made_;  // the object manager owns them
};

// The object manager's share of the nested transactions of FakeMgrBase handles: logged stores
// and deletes are carried out on their fake buckets; aborted levels drop their record buffers.
// Installed on the root before the handles are made.
class FakeMgrParts : public KoBaseParts {
 public:
  KoDbManager* MakeDbManager(KoBase&, int, int16_t) override { return nullptr; }
  int OpenApplicationClasses(KoBase&, KoFactoryTab*, unsigned short) override { return 0; }
  KoTxActionHost* ActionHost(KoBase& base) override;
  void DropBuffersAbove(KoBase& base, int level) override;
  KoBase* MakeDictionary() override { return nullptr; }

 private:
  std::map<KoBase*, std::unique_ptr<KoTxActionHost>> hosts_;
};

// An open local database handle over the fakes, with its nested application transaction,
// registered with the root so that objects bind to it.
class FakeMgrBase : private RootUse, public KoBase {
 public:
  // Makes the database manager of the handle; null: a FakeMgrDbManager.
  using ManagerMaker = FakeMgrDbManager* (*)(KoBase* base, KoClassDict* dictionary, uint16_t poolSize);
  explicit FakeMgrBase(KoClassDict* dictionary, uint16_t poolSize = 4, ManagerMaker make = nullptr);
  ~FakeMgrBase() override;

  KoMgr& Mgr() const;
  FakeMgrTxMgr* storage;
  FakeMgrDbManager* manager;
};

}  // namespace kolutest
