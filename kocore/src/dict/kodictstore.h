#pragma once
// KoDictDescStore: the descriptions of a dictionary database, written and deleted through the
// dictionary's object manager and read back through the extent of the class descriptions. A
// dictionary that is not open (held in memory only) writes and reads nothing.
#include <memory>

#include "dict/kodescstore.h"

class KoMetaType;
class KoMetaTypeAllSet;

class KoDictDescStore : public KoDescStore {
 public:
  explicit KoDictDescStore(KoClassDict* dict);
  ~KoDictDescStore() override;
  int Store(KoObject* object, short depth) override;
  int Delete(KoObject* object, short depth) override;
  void Release(KoObject* object) override;
  void Forget(KoObject* object) override;
  int LoadByName(KoClassDict* dict, const KoString& name) override;
  uint16_t HighestStoredNumber(KoClassDict* dict) override;
  int ReadExtent(KoClassDict* dict, int32_t pos, uint16_t readAhead, KoMetaType*& out) override;
  int32_t ExtentCount(KoClassDict* dict) override;
  int FindById(KoClassDict* dict, const KoClassId& id, int newest, KoMetaType*& out) override;
  int FindByName(KoClassDict* dict, const KoString& name, KoMetaType*& out) override;

  void CloseSets() override;

 private:
  // The extent sorted by one of KoMetaType's indexes, made on first use.
  KoMetaTypeAllSet* Sorted(std::unique_ptr<KoMetaTypeAllSet>& set, const char* index);

  KoClassDict* dict_;
  std::unique_ptr<KoMetaTypeAllSet> walk_;    // the extent in id order while it is read
  std::unique_ptr<KoMetaTypeAllSet> idset_;   // sorted by "MetaTypeDescidIdx"
  std::unique_ptr<KoMetaTypeAllSet> nameset_; // sorted by "MetaTypeNameIdx"
  bool indexesOpen_ = false;
};

// Forgets a description with its members, base entries and index descriptions.
void KoForgetDescription(KoDescStore& store, KoMetaType* desc);
