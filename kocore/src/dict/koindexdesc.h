#pragma once
// Index descriptions: an index definition (KoIdxDesc) with its key entries, attached to every
// persistent class that carries the index through a KoIndexDesc. Preparing a persistent class
// prepares its index descriptions: the declaring class is found, each entry's key length
// (significance, plus null_len for variable types) is completed, and a runtime index part is
// made for the class (koindexmp.h).
#include <cstdint>

#include "dict/koindexmp.h"
#include "dict/kometatype.h"

class KoIdxEntryFunctor;
class KoIdxMemberEntry;
class KoIdxClassEntry;
class KoIdxCompoundEntry;
class KoIdxEntry;

constexpr int KoERR_STORE_NOTHING = -2040;
constexpr uint32_t KoMAX_KEY_LEN = 254;
constexpr int16_t KoDEFAULT_SIGNIFICANCE = 10;
constexpr uint16_t KoSIG_UNIQUE = 0x8000;
constexpr uint16_t KoSIG_MASK = 0x7FFF;
using KoIdxEntryCSetIndirect = KoDictSet<KoIdxEntry>;

class KoIdxEntry : public KoObject {
 public:
  KoIdxEntry() = default;
  KoIdxEntry(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_IDXENTRY); }
  virtual int CreateIndexMP(KoMetaPersClass* indexed, KoMetaClass* cls, KoIndexMP* parent) = 0;
  // Adds the entry's key length to sum; 0 or -2062.
  virtual int ComputeSignificance(uint32_t& sum) = 0;
  virtual int SameDescription(KoIdxEntry* other);
  virtual KoIdxMemberEntry* AsIdxMemberEntry() { return nullptr; }
  virtual KoIdxClassEntry* AsIdxClassEntry() { return nullptr; }
  virtual KoIdxCompoundEntry* AsIdxCompoundEntry() { return nullptr; }
  virtual void Accept(KoIdxEntryFunctor& f);
  // Whether the entry (or a component) is built on a member of this name.
  virtual bool Names(const KoString& member) const = 0;

  uint16_t GetSignificance() const { return static_cast<uint16_t>(significance & KoSIG_MASK); }
  void SetSignificance(int16_t s) { significance = static_cast<int16_t>(significance | (s & KoSIG_MASK)); }
  int IsUnique() const { return (static_cast<uint16_t>(significance) & KoSIG_UNIQUE) != 0; }
  void SetUnique() { significance = static_cast<int16_t>(static_cast<uint16_t>(significance) | KoSIG_UNIQUE); }

  int16_t significance = 0;
  KoString indexname;

 protected:
  // Slot, unique flag and attachment shared by the entry kinds.
  int Attach(KoIndexMP* part, KoMetaPersClass* indexed, KoIndexMP* parent);
};

class KoIdxMemberEntry : public KoIdxEntry {
 public:
  using KoIdxEntry::KoIdxEntry;
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_IDXMEMBERENTRY); }
  int CreateIndexMP(KoMetaPersClass* indexed, KoMetaClass* cls, KoIndexMP* parent) override;
  int ComputeSignificance(uint32_t& sum) override;
  int SameDescription(KoIdxEntry* other) override;
  KoIdxMemberEntry* AsIdxMemberEntry() override { return this; }
  void Accept(KoIdxEntryFunctor& f) override;
  bool Names(const KoString& member) const override { return membername == member; }

  KoString membername;
  int16_t null_len = 0;
};

class KoIdxClassEntry : public KoIdxEntry {
 public:
  using KoIdxEntry::KoIdxEntry;
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_IDXCLASSENTRY); }
  int CreateIndexMP(KoMetaPersClass* indexed, KoMetaClass* cls, KoIndexMP* parent) override;
  int ComputeSignificance(uint32_t& sum) override;
  int SameDescription(KoIdxEntry* other) override;
  KoIdxClassEntry* AsIdxClassEntry() override { return this; }
  void Accept(KoIdxEntryFunctor& f) override;
  bool Names(const KoString& member) const override { return membername == member; }

  KoString membername;
  KoIdxEntry* pSubEntry = nullptr;  // not owned: entries belong to the dictionary
};

class KoIdxCompoundEntry : public KoIdxEntry {
 public:
  using KoIdxEntry::KoIdxEntry;
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_IDXCOMPOUNDENTRY); }
  int CreateIndexMP(KoMetaPersClass* indexed, KoMetaClass* cls, KoIndexMP* parent) override;
  int ComputeSignificance(uint32_t& sum) override;
  int SameDescription(KoIdxEntry* other) override;
  KoIdxCompoundEntry* AsIdxCompoundEntry() override { return this; }
  void Accept(KoIdxEntryFunctor& f) override;
  bool Names(const KoString& member) const override;
  int Get(KoIdxEntry*& out, long pos, KoSeekMode mode) { return components.Get(out, pos, mode); }
  long GetNumEntry() const { return components.GetNum(); }
  int Append(KoIdxEntry* e) { return components.Append(e); }

  KoIdxEntryCSetIndirect components{KoNUM_IDXENTRYCSET, KoNUM_IDXENTRY};
};

class KoIdxDesc : public KoObject {
 public:
  KoIdxDesc() = default;
  KoIdxDesc(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_IDXDESC); }
  virtual int Prepare(KoMetaPersClass* indexed);
  virtual int SameDescription(KoIdxDesc* other);
  int AppendIdxEntry(KoIdxEntry* e) { return entries.Append(e); }
  int GetIdxEntry(KoIdxEntry*& out) { return entries.Get(out, 0, 0); }

  KoString linkname;
  KoClassId LinkOdReg;
  KoString indexname;
  KoIdxEntryCSetIndirect entries{KoNUM_IDXENTRYCSET, KoNUM_IDXENTRY};
};

class KoIndexDesc : public KoObject {
 public:
  KoIndexDesc() = default;
  KoIndexDesc(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_INDEXDESC); }
  int Prepare(KoMetaPersClass* indexed);
  int SameDescription(KoIndexDesc* other);

  int32_t state = 0;
  KoIdxDesc* desc = nullptr;  // not owned
  KoString indexname;
};
