#pragma once
// KoClassDict: the dictionary database of a database, in memory: its own meta classes and the
// stored system and application classes in two class tables, the lookups every layer uses to
// reach a description, and the application's factory table.
#include <cstdint>
#include <memory>
#include <vector>

#include "dict/kometaclasses.h"
#include "kocore/kobase.h"

class KoAssoc;
class KoDescStore;
class KoIndexDesc;

// Bits of the dictionary's flag word.
constexpr uint16_t KoDICT_DEFERRED = 0x2000;
constexpr uint16_t KoDICT_NO_PREPARE = 0x4000;

// Where a database created for a dictionary is made: 0 in this process, otherwise where the
// dictionary's database manager works (the same process for a dictionary on local files).
using KoCreateLocation = int;
constexpr KoCreateLocation KoCL_LOCAL = 0;

// Configuration keys of the dictionary and their defaults.
constexpr const char* KoKEY_DICT_READ_AHEAD = "DictReadAhead";
constexpr short KoDICT_READ_AHEAD_DEFAULT = 20;
constexpr const char* KoKEY_DEFERRED_OPEN = "DeferredOpen";

class KoClassDict : public KoBase {
 public:
  KoClassDict();
  ~KoClassDict() override;

  // The dictionary database's lifecycle (kodictopen.cpp). Open registers the dictionary with
  // the root and builds its meta classes; Create makes a new dictionary database, registers the
  // system classes in it and binds the association's factory table; Close always unregisters
  // and answers the first failure.
  int Open(const KoString& name, unsigned short mode, KoClassDict* unused, KoAssoc* unusedAssoc) override;
  int Create(const KoString& name, unsigned short mode, KoAssoc* assoc) override;
  int Close() override;
  int IsDictionary() override { return 1; }
  // A dictionary without the application's factory table (null or the empty table) is generic.
  int IsGeneric() const { return factorytab == nullptr || factorytab->classId == nullptr; }
  // The meta classes (bootstrap) and, with create set on a dictionary that is not remote, the
  // system classes. The table is not used.
  int OpenDescs(KoFactoryTab* unused, unsigned short create) override;
  // Empties both class tables; the object manager forgets the descriptions. 0.
  virtual int CloseDescs();
  // Reads the stored descriptions (the whole class extent) unless the table holds some already,
  // then binds the factory table, links and prepares.
  int LoadApplicationClasses();
  // 0 when a description read from the extent can be entered in the table, -2025 when it or a part
  // of it is held already.
  int TakeLoaded(KoMetaType* desc);
  // Binds the application's classes (the factory table) to the dictionary's descriptions and,
  // with a base, makes that database's buckets; with create set, stores the descriptions. With
  // "DeferredOpen" set an open loads nothing: the lookups load single descriptions.
  int OpenApplicationClasses(KoBase* base, KoFactoryTab* tab, unsigned short create);
  // Opens the buckets and runtime index files of every persistent class in the base.
  int UpdateApplicationClasses(KoBase* base, KoFactoryTab* tab);

  // Adding and deleting descriptions (koadddesc.cpp).
  int AddDesc(KoMetaType* desc, unsigned short& changes, int noStore);
  // The class id for a new version of old, or for a new class when old's number is 0; -2016
  // when the number or version would reach 65535.
  int CreateNewClassId(const KoClassId& old, KoClassId& out);
  unsigned short UserClass(KoMetaType* desc);
  int DeleteDesc(const KoClassId& id);
  int CleanUpVersions();

  // Linking, database creation and conversion (kodictlink.cpp).
  int Link();
  int LinkDictionary();
  int Prepare();
  // Commits one level of the dictionary's own transaction when one is open; else 0.
  int CommitTransaction();
  int CreateDatabase(const KoString& name, KoCreateLocation where);
  int CreateDatabase(const KoString& name, const KoString& text1, const KoString& text2, KoCreateLocation where);
  // The creation where the database folder lies: the new database's buckets and index files,
  // and in its header this dictionary's creation time, the two texts and its version values.
  int baseCreateDatabase(const KoString& name, const KoString& text1, const KoString& text2);
  // The same on a connected base the caller gives, left open (and registered) on success.
  int CreateInto(KoBase& base, const KoString& name, unsigned short mode, const KoString& text1,
                 const KoString& text2);
  // -2999: the database conversion is not part of this build.
  int ConvertDatabase(const KoString& name);

  // Adds a description to the stored classes (factory entry from the application's table when
  // one matches its exact class id) or to the meta classes; the table then owns it.
  int AddClass(KoMetaType* desc);
  int AddMetaClass(KoMetaType* desc);

  int Get(KoMetaType** out, const KoClassId& id);
  int Get(KoMetaType** out, uint32_t classno);
  // As Get by class id; loaded tells whether the description had to be read from the database.
  int GetAndLoad(KoMetaType** out, const KoClassId& id, int* loaded);
  int Get(KoMetaType** out, const KoString& name);
  int GetWithVersion(KoMetaType** out, const KoClassId& id);
  int GetNewestVersion(KoMetaType** out, uint32_t classno);
  int GetCD(KoMetaType** out, KoClassId& id, const KoString& name, unsigned short exact);
  int GetByKind(KoMetaType** out, const KoClassId& kind, KoSeekMode mode, short n);
  template <class K>
  int Get(K** out, KoSeekMode mode, short n, uint16_t kindNumber) {
    KoMetaType* d = nullptr;
    const int rc = GetByKind(&d, KoMetaId(kindNumber), mode, n);
    *out = rc == 0 ? static_cast<K*>(d) : nullptr;
    return rc;
  }

  // What the dictionary's database does with descriptions; a test may put its own in place
  // (not owned; null restores the dictionary's own).
  KoDescStore& DescStore() { return *store_; }
  void SetDescStore(KoDescStore* store);
  // Keeps an object that descriptions point to without owning it (index descriptions and their
  // parts) until the descriptions are gone.
  void AdoptPart(KoObject* part);

  uint16_t flagword = 0;
  KoFactoryTab* factorytab = nullptr;
  KoMetaClasses metaclasses;
  KoMetaClasses classes;
  int32_t extentcount = 0;  // stored descriptions when the first single one was loaded
  int32_t loadedcount = 0;  // descriptions loaded on demand

  // Gives the description and its parts object ids of this dictionary where they have none, so
  // that members are told apart by id as in a stored dictionary.
  void AssignIds(KoMetaType* desc);
  void AssignId(KoObject* object);

  uint32_t nextObjId_ = 0;

 protected:
  int RegisterToolClasses();

 private:
  // Step 3 of every lookup: prepare what was found unless it is prepared or the dictionary is
  // in its no-prepare phase.
  int Finish(KoMetaType** out, KoMetaType* found, int rc);
  // Loading on demand while application classes are deferred.
  int LoadDeferred(KoMetaType** out, const KoClassId& id, int newest);
  int LoadDeferredByNumber(KoMetaType** out, uint32_t classno);
  int LoadDeferredByName(KoMetaType** out, const KoString& name);
  int EnterLoaded(KoMetaType* desc, int newest, KoMetaType** out);
  bool Deferred() const { return (flagword & KoDICT_DEFERRED) != 0; }
  // The object manager forgets every description and part before the tables delete them.
  void ForgetDescriptions();
  // Removes the dictionary from the root's registries; the first failure.
  int Unregister();
  // Runs work in a storage transaction of the dictionary (directly where it has none): committed
  // when work answers 0, else aborted.
  int InStorageTransaction(int (*work)(KoClassDict&));

  std::unique_ptr<KoDescStore> ownStore_;
  KoDescStore* store_ = nullptr;
  std::vector<std::unique_ptr<KoObject>> parts_;
};

// The no-prepare flag held for the length of a lookup, restored unless it was set before.
class KoNoPrepareScope {
 public:
  explicit KoNoPrepareScope(KoClassDict* dict) : dict_(dict) {
    if (dict_ != nullptr) {
      wasSet_ = (dict_->flagword & KoDICT_NO_PREPARE) != 0;
      dict_->flagword = static_cast<uint16_t>(dict_->flagword | KoDICT_NO_PREPARE);
    }
  }
  ~KoNoPrepareScope() {
    if (dict_ != nullptr && !wasSet_) {
      dict_->flagword = static_cast<uint16_t>(dict_->flagword & ~KoDICT_NO_PREPARE);
    }
  }
  KoNoPrepareScope(const KoNoPrepareScope&) = delete;
  KoNoPrepareScope& operator=(const KoNoPrepareScope&) = delete;

 private:
  KoClassDict* dict_;
  bool wasSet_ = false;
};

// Lookups of the services other layers call, by the base's dictionary. A base that is not
// itself a dictionary has none here yet (the database handle's dictionary link is made when a
// database opens its dictionary): they answer null for it.
KoMetaType* GetMetaType(KoBase* base, const KoClassId& id);
KoMetaType* GetMetaType(KoBase* base, const KoString& name);
// The dictionary that describes a base's classes: the base itself when it is one, else the
// dictionary the open database uses (null without one).
KoBase* KoDictionaryOf(KoBase* base);
// The name ending of a set type: "CSet", "LSet", "HSet" for 1, 2, 3; null for any other.
const char* KoSetSuffix(int setType);
// The lazy-reference description of a class: the name + "OnDemand".
KoMetaOnDemand* GetMetaOnDemand(KoBase* base, const KoString& className);
// Set types 1, 2, 3: "CSet", "LSet", "HSet" after name + "OnDemand" or name + "Indirect".
KoMetaOnDemandSet* GetMetaOnDemandSet(KoBase* base, const KoString& className, int setType);
KoMetaPersClassSet* GetMetaPersClassSet(KoBase* base, const KoString& className, int setType);
