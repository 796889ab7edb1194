#pragma once
// Runtime indexes: the parts a prepared persistent class keeps for every index that applies to
// its objects (its own index descriptions and clones of its persistent bases'). Member parts read
// one member of the stored record, class parts descend into an embedded class value, compound
// parts join their components into one key. The parts describe their key to the B-tree, open or
// create its tree in the object store of the indexed class, and make, insert, update and remove
// the keys of one object from its stored record. They are never stored.
//
// Key image (held by the object's descriptor): for each runtime index of the class in order, the
// bytes that index's MakeKey wrote:
//   member part  set member: u32 element count (little-endian), then one segment per element;
//                otherwise one segment. A segment is seglen bytes: the value in index-key form
//                (format 0x81), cut or zero-filled to seglen.
//   class part   set member: u32 element count, then each element's sub-part bytes; otherwise
//                the sub-part's bytes once; nothing without a sub-part.
//   compound     its components' bytes in order.
// Each key is inserted with the object's KoRef in disk form (format 1, 14 bytes) as its value.
#include <cstdint>
#include <string>
#include <vector>

#include "dict/kometatype.h"
#include "dict/komember.h"
#include "index/idxkey.h"

class KoBucket;
class KoIdxEntry;
class KoMemberStream;
class KoIndexMPCompound;
class KoIndexMPClass;
class MemFile;

// Flags of a part; passed as the tree's flags when its tree is created.
constexpr uint8_t KoIMP_VARIABLE = 0x01;    // a key segment has a variable length
constexpr uint8_t KoIMP_DUPLICATES = 0x04;  // cleared for a unique index
constexpr uint8_t KoIMP_SET = 0x08;         // the keys come from a set member
// Member flags of a member part.
constexpr uint16_t KoIMM_SET = 0x01;     // the member is a set member
constexpr uint16_t KoIMM_ABSENT = 0x02;  // the member is absent from the records of this version
// A component's UpdateKeys found its key changed.
constexpr int KoRES_KEY_CHANGED = 12345;
constexpr int KoERR_KEY_TOO_LONG = -2062;  // "length of compound index exceeds maximum length "
constexpr int KoERR_KEY_SHORT = -2016;       // "set is full": a segment could not be made or read
constexpr int KoERR_NO_INDEX = -2020;        // "there is no index on this member"
constexpr int KoERR_INTERNAL = -2099;        // "internal error; contact technical support"
constexpr int KoRES_TREE_OPEN = 1003;        // the store has the tree open already
constexpr uint8_t KoKEY_MAX_LEN = 254;
constexpr uint8_t KoREF_DISK_LEN = 14;

class KoIndexMP : public KoObject {
 public:
  KoIndexMP(KoMetaClass* recclass, KoIndexMP* parent, int32_t recpos)
      : recclass(recclass), parent(parent), recpos(recpos) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_INDEXMP); }

  virtual KoIndexMP* Clone(KoIndexMP* newParent) const = 0;
  virtual int Prepare(KoMetaClass* cls, KoIndexMP* newParent) = 0;
  virtual void ComputeKeyLength(uint8_t length) = 0;
  virtual KoTypeId GetTypeId() const = 0;
  virtual KoMember* GetMember() const { return nullptr; }
  virtual KoString GetName() const = 0;
  // Appends the part's key-segment descriptors.
  virtual int BuildKeySegments(std::vector<IdxKeySeg>& segments) = 0;
  virtual int OpenIndex(KoBase* base);
  virtual int MakeSearchKey(int16_t wanted, uint32_t& remaining, char*& out, KoMemberStream* view,
                            MemFile* image) = 0;
  virtual int MakeKey(KoMemberStream* view, MemFile* image) = 0;
  virtual int InsertKeys(KoMemberStream* view, MemFile* image, uint8_t valueLength, const uint8_t* value,
                         int16_t component) = 0;
  virtual int UpdateKeys(KoMemberStream* view, MemFile* oldImage, MemFile* newImage, uint8_t valueLength,
                         const uint8_t* value, KoObjectDesc* desc, int16_t component) = 0;
  virtual int RemoveKeys(KoBase* base, MemFile* oldImage, uint8_t valueLength, const uint8_t* value,
                         int16_t component) = 0;
  virtual KoIndexMPCompound* AsCompound() { return nullptr; }
  virtual KoIndexMPClass* AsClassPart() { return nullptr; }

  void GetIndexName(KoString& out) const;
  // The object store of indexedclass; with open, its tree in slot is opened (or created) first
  // when the store has none there. Null when there is no store or the open failed.
  KoBucket* GetBucket(KoBase* base, int16_t open);
  uint32_t GetNumArrItems() const;
  // Whether some part above this one is a compound.
  bool InCompound() const;
  // Inserts or deletes one key in the index of this part's slot.
  int InsertOne(KoBase* base, const uint8_t* key, uint32_t length, uint8_t valueLength, const uint8_t* value);
  int DeleteOne(KoBase* base, const uint8_t* key, uint32_t length, uint8_t valueLength, const uint8_t* value);

  KoMetaClass* recclass;
  KoMetaPersClass* indexedclass = nullptr;
  KoIndexMP* parent;
  KoIdxEntry* entry = nullptr;
  int32_t recpos;
  int16_t slot = -1;
  uint8_t flags = KoIMP_DUPLICATES;
  uint8_t spare = 0;
  uint8_t seglen = 0;
  // The store's tree of this name describes its keys otherwise (OpenIndex answered -2020).
  bool treeRefused = false;

 protected:
  void CopyFields(const KoIndexMP& from);
};

class KoIndexMPCompound : public KoIndexMP {
 public:
  KoIndexMPCompound(KoMetaClass* recclass, KoIndexMP* parent) : KoIndexMP(recclass, parent, 0) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_INDEXMPCOMPOUND); }
  KoIndexMP* Clone(KoIndexMP* newParent) const override;
  int Prepare(KoMetaClass* cls, KoIndexMP* newParent) override;
  void ComputeKeyLength(uint8_t length) override { seglen = length; }
  KoTypeId GetTypeId() const override { return KoTYPE_NONE; }
  KoString GetName() const override { return KoString(); }
  int BuildKeySegments(std::vector<IdxKeySeg>& segments) override;
  int OpenIndex(KoBase* base) override;
  int MakeSearchKey(int16_t wanted, uint32_t& remaining, char*& out, KoMemberStream* view, MemFile* image) override;
  int MakeKey(KoMemberStream* view, MemFile* image) override;
  int InsertKeys(KoMemberStream* view, MemFile* image, uint8_t valueLength, const uint8_t* value,
                 int16_t component) override;
  int UpdateKeys(KoMemberStream* view, MemFile* oldImage, MemFile* newImage, uint8_t valueLength,
                 const uint8_t* value, KoObjectDesc* desc, int16_t component) override;
  int RemoveKeys(KoBase* base, MemFile* oldImage, uint8_t valueLength, const uint8_t* value,
                 int16_t component) override;
  KoIndexMPCompound* AsCompound() override { return this; }

  long GetNumComponents() const { return components.GetNum(); }
  int GetComponent(KoIndexMP*& out, long position, KoSeekMode mode) { return components.Get(out, position, mode); }
  int AppendComponent(KoIndexMP* part) { return components.KoDictSet<KoIndexMP>::Append(part); }

  KoIndexMPCSetIndirect components;  // owned
};

class KoIndexMPMember : public KoIndexMP {
 public:
  KoIndexMPMember(KoMetaClass* recclass, KoIndexMP* parent, int32_t recpos, KoMember* member);
  KoMember* GetMember() const override { return member; }
  KoString GetName() const override;
  int Prepare(KoMetaClass* cls, KoIndexMP* newParent) override;
  bool IsSet() const { return (memberflags & KoIMM_SET) != 0; }
  bool IsAbsent() const { return (memberflags & KoIMM_ABSENT) != 0; }
  void MarkAbsent() { memberflags = static_cast<uint16_t>(memberflags | KoIMM_ABSENT); }

  KoMember* member;
  uint32_t valuelen = 0;
  uint16_t memberflags = 0;
};

// A member part whose keys are the member's own values (type and reference parts).
class KoIndexMPValue : public KoIndexMPMember {
 public:
  using KoIndexMPMember::KoIndexMPMember;
  void ComputeKeyLength(uint8_t length) override;
  int BuildKeySegments(std::vector<IdxKeySeg>& segments) override;
  int MakeSearchKey(int16_t wanted, uint32_t& remaining, char*& out, KoMemberStream* view, MemFile* image) override;
  int MakeKey(KoMemberStream* view, MemFile* image) override;
  int InsertKeys(KoMemberStream* view, MemFile* image, uint8_t valueLength, const uint8_t* value,
                 int16_t component) override;
  int UpdateKeys(KoMemberStream* view, MemFile* oldImage, MemFile* newImage, uint8_t valueLength,
                 const uint8_t* value, KoObjectDesc* desc, int16_t component) override;
  int RemoveKeys(KoBase* base, MemFile* oldImage, uint8_t valueLength, const uint8_t* value,
                 int16_t component) override;

 protected:
  // The disk length of the member's NumArrItems values of a fixed-length type, else 0.
  void InitValueLength();

 private:
  // Appends one segment per element to the image, each inserted unless insert is false.
  int Emit(KoMemberStream* view, MemFile* image, bool insert, uint8_t valueLength, const uint8_t* value);
};

class KoIndexMPType : public KoIndexMPValue {
 public:
  KoIndexMPType(KoMetaClass* recclass, KoIndexMP* parent, int32_t recpos, KoMember* member);
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_INDEXMPTYPE); }
  KoIndexMP* Clone(KoIndexMP* newParent) const override;
  KoTypeId GetTypeId() const override;
};

class KoIndexMPRef : public KoIndexMPValue {
 public:
  KoIndexMPRef(KoMetaClass* recclass, KoIndexMP* parent, int32_t recpos, KoMember* member);
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_INDEXMPREF); }
  KoIndexMP* Clone(KoIndexMP* newParent) const override;
  KoTypeId GetTypeId() const override;
};

class KoIndexMPClass : public KoIndexMPMember {
 public:
  using KoIndexMPMember::KoIndexMPMember;
  ~KoIndexMPClass() override { delete sub; }
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_INDEXMPCLASS); }
  KoIndexMP* Clone(KoIndexMP* newParent) const override;
  int Prepare(KoMetaClass* cls, KoIndexMP* newParent) override;
  void ComputeKeyLength(uint8_t length) override;
  KoTypeId GetTypeId() const override;
  KoString GetName() const override;
  int BuildKeySegments(std::vector<IdxKeySeg>& segments) override;
  int OpenIndex(KoBase* base) override;
  int MakeSearchKey(int16_t wanted, uint32_t& remaining, char*& out, KoMemberStream* view, MemFile* image) override;
  int MakeKey(KoMemberStream* view, MemFile* image) override;
  int InsertKeys(KoMemberStream* view, MemFile* image, uint8_t valueLength, const uint8_t* value,
                 int16_t component) override;
  int UpdateKeys(KoMemberStream* view, MemFile* oldImage, MemFile* newImage, uint8_t valueLength,
                 const uint8_t* value, KoObjectDesc* desc, int16_t component) override;
  int RemoveKeys(KoBase* base, MemFile* oldImage, uint8_t valueLength, const uint8_t* value,
                 int16_t component) override;
  KoIndexMPClass* AsClassPart() override { return this; }
  // Replaces the sub-part (owned).
  void SetSub(KoIndexMP* part);

  KoIndexMP* sub = nullptr;  // owned

 private:
  template <class Step>
  int EachElement(KoMemberStream* view, MemFile* image, Step step);
  int RemoveElementKeys(KoBase* base, const std::string& bytes, uint8_t valueLength, const uint8_t* value);
  int TakeElementKeys(KoBase* base, MemFile* oldImage, uint32_t count, std::vector<std::string>& out);
};

// The embedded class a class part over this member descends into: the linked class of a class
// member, or the item class of a class set whose items are embedded; null for any other member.
KoMetaClass* KoEmbeddedClassOf(KoMember* member);
