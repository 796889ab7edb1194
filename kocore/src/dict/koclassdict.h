#pragma once
// KoClassDict: the dictionary database of a database, in memory: its own meta classes and the
// stored system and application classes in two class tables, the lookups every layer uses to
// reach a description, and the application's factory table.
#include <cstdint>

#include "dict/kometaclasses.h"
#include "kocore/kobase.h"

// Bits of the dictionary's flag word.
constexpr uint16_t KoDICT_DEFERRED = 0x2000;
constexpr uint16_t KoDICT_NO_PREPARE = 0x4000;

class KoClassDict : public KoBase {
 public:
  KoClassDict() = default;
  ~KoClassDict() override;
  int IsDictionary() override { return 1; }
  // A dictionary without the application's factory table (null or the empty table) is generic.
  int IsGeneric() const { return factorytab == nullptr || factorytab->classId == nullptr; }

  // Adds a description to the stored classes (factory entry from the application's table when
  // one matches its exact class id) or to the meta classes; the table then owns it.
  int AddClass(KoMetaType* desc);
  int AddMetaClass(KoMetaType* desc);

  int Get(KoMetaType** out, const KoClassId& id);
  int Get(KoMetaType** out, uint32_t classno);
  // As Get by class id; loaded tells whether the description had to be read from the
  // database, which a dictionary held in memory never does.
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

  // Binds the application's classes (the factory table) to the dictionary's descriptions and,
  // with a base, makes that database's buckets; with create set, stores new descriptions.
  int OpenApplicationClasses(KoBase* base, KoFactoryTab* tab, unsigned short create);

  uint16_t flagword = 0;
  KoFactoryTab* factorytab = nullptr;
  KoMetaClasses metaclasses;
  KoMetaClasses classes;

  // Gives the description and its parts object ids of this dictionary where they have none, so
  // that members are told apart by id as in a stored dictionary.
  void AssignIds(KoMetaType* desc);
  void AssignId(KoObject* object);

  uint32_t nextObjId_ = 0;

 private:
  // Step 3 of every lookup: prepare what was found unless it is prepared or the dictionary is
  // in its no-prepare phase.
  int Finish(KoMetaType** out, KoMetaType* found, int rc);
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
// The lazy-reference description of a class: the name + "OnDemand".
KoMetaOnDemand* GetMetaOnDemand(KoBase* base, const KoString& className);
// Set types 1, 2, 3: "CSet", "LSet", "HSet" after name + "OnDemand" or name + "Indirect".
KoMetaOnDemandSet* GetMetaOnDemandSet(KoBase* base, const KoString& className, int setType);
KoMetaPersClassSet* GetMetaPersClassSet(KoBase* base, const KoString& className, int setType);
