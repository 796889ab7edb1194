#pragma once
// Stand-ins for the layers a database handle opens through (KoBaseParts): a database manager that
// creates and opens the real data file of the folder (so share modes and headers are real), but
// keeps no dictionary, buckets or objects; a class binding that records what it was asked.
#include <memory>
#include <string>
#include <vector>

#include "api/kobaseparts.h"
#include "data/kodatafile.h"
#include "kocore/kobase.h"
#include "kotypes/kodatetime.h"
#include "object/kodbmgr.h"

namespace kolutest {

// What the fake parts were asked, and what they answer.
struct FakeBaseScript {
  int managerOpenResult = 0;      // a non-zero answer fails the manager's open
  int bindResult = 0;             // OpenApplicationClasses's answer
  int authorization = 0;          // the manager's IsAuthorizationEnabled
  std::string loginPassword;      // Login: 0 for this password, -2301 for any other
  std::string dictName = "mydict.x";  // written into the header of a created database
  KoDateTime dictTime{2024, 5, 6, 7, 8, 9};

  int managersMade = 0;
  int managerCloses = 0;
  int loginTries = 0;
  // What the base answered while its manager was being deleted: -1 until one was deleted.
  int stateAtManagerEnd = -1;
  bool managerSetAtEnd = false;
  std::vector<unsigned short> bindCreates;  // the create flag of each binding
  std::vector<KoFactoryTab*> bindTables;
  std::vector<int> droppedAbove;            // DropBuffersAbove levels
};

class FakeBaseDbManager : public KoDbManager {
 public:
  FakeBaseDbManager(KoBase* base, FakeBaseScript& script);
  ~FakeBaseDbManager() override;

  int Open(KoClassDict* dictionary, int16_t create) override;
  int Close() override;
  int GetHeaderStrings(KoString& dictName, KoString& dictServer, KoDateTime& dictTime) override;
  int SetHeaderStrings(const KoString& dictName, const KoString& dictServer, const KoDateTime& dictTime) override;
  int GetCreation(KoDateTime& creation) override;
  int Login(const KoString& name, const KoString& password) override;
  int SetLoginUser(const KoString& name, int16_t id) override;

  int CreateBucket(KoMetaPersClass*, int16_t) override { return 0; }
  int OpenBucket(KoMetaPersClass*) override { return 0; }
  int LinkDict() override { return 0; }
  int Init() override { return 0; }
  int Deinit(KoObjId&, int16_t) override { return 0; }
  int FetchIds(KoObjId& next, int16_t count) override;
  int Forget(const KoRef&) override { return 0; }
  int Lock(const KoRef&, KoLockSpec*) override { return 0; }
  int Unlock(const KoRef&, KoLockSpec*) override { return 0; }
  int Watch(const KoRef&, KoWatchSpec*) override { return 0; }
  int UnsetWatch(const KoRef&, KoWatchSpec*) override { return 0; }
  int StoreBaseDir(MemFile*, int16_t) override { return 0; }
  int LoadBaseDir(MemFile*, int16_t) override { return 0; }
  int LockBaseDir(int16_t) override { return 0; }
  int AttachDictionary(KoClassDict*&) override { return 0; }
  int DetachDictionary() override { return 0; }
  int CreateDatabase(const KoString&, const KoString&, const KoString&) override { return 0; }
  int GetObjectInfoAt(KoObjStateWatchList*, int32_t, int32_t) override { return -2005; }
  int GetObjectInfo(const KoRef&, KoObjStateWatchList*) override { return -2005; }
  int GetParent(KoString&, KoDate&) override { return 0; }
  int SetParent(const KoString&, const KoDate&) override { return 0; }
  int GetVersions(int16_t& a, int16_t& b, int16_t& c) override;
  int SetVersions(int16_t, int16_t, int16_t) override { return 0; }

  KoDataFile* DataFile() const { return file_.get(); }
  void SetAuthorization(int on) { headerFlags_ = on ? kHeaderAuthorization : 0; }

 private:
  FakeBaseScript& script_;
  std::unique_ptr<KoDataFile> file_;
};

// A dictionary database as the registries see it: it registers itself with the root's
// dictionary registry on open and create and leaves it on close.
class FakeBaseDictionary : public KoBase {
 public:
  ~FakeBaseDictionary() override;
  int IsDictionary() override { return 1; }
  int Open(const KoString& name, unsigned short mode, KoClassDict* dict, KoAssoc* assoc) override;
  int Create(const KoString& name, unsigned short mode, KoAssoc* assoc) override;
  int Close() override;
};

class FakeBaseParts : public KoBaseParts {
 public:
  explicit FakeBaseParts(FakeBaseScript& script) : script_(script) {}
  KoDbManager* MakeDbManager(KoBase& base, int mode, int16_t cacheCount) override;
  int OpenApplicationClasses(KoBase& base, KoFactoryTab* table, unsigned short create) override;
  KoTxActionHost* ActionHost(KoBase&) override { return nullptr; }
  void DropBuffersAbove(KoBase&, int level) override { script_.droppedAbove.push_back(level); }
  KoBase* MakeDictionary() override { return new FakeBaseDictionary(); }

 private:
  FakeBaseScript& script_;
};

// The process root for a test: made by InitKOLU with the fake parts installed and a kolu.cfg of
// the test's own lines read; ended by DeinitKOLU.
class FakeBaseRoot {
 public:
  FakeBaseRoot(const std::string& folder, const std::string& configLines);
  ~FakeBaseRoot();
  FakeBaseRoot(const FakeBaseRoot&) = delete;
  FakeBaseRoot& operator=(const FakeBaseRoot&) = delete;
  // Writes the configuration again (the next KoBase reads it).
  void configure(const std::string& lines);

  FakeBaseScript script;

 private:
  std::string configPath_;
  FakeBaseParts parts_{script};
};

}  // namespace kolutest
