#pragma once
// Members and base-class entries of class descriptions, and the member parameters (a member with
// its record position and image offset) that a prepared class keeps for every stored member,
// inherited ones first.
//
// Member link states: 0 link failed, 1 linked, 2 prepared, 3 not linked (after construction).
#include <cstdint>

#include "dict/kometatype.h"

class KoMemberStream;
class KoMemberFunctor;

// Modifier bits.
constexpr uint32_t KoMOD_TRANSIENT = 0x4;
constexpr uint32_t KoMOD_DEPENDENT = 0x8;
constexpr uint32_t KoMOD_STOP_DEPTH2 = 0x200;
constexpr uint32_t KoMOD_OTHER = 0x20;
constexpr uint32_t KoMOD_ARRAY = 0x100;
constexpr int32_t KoSTORAGE_STATIC = 2;
constexpr int32_t KoACC_EMBEDDED = 1;
constexpr int32_t KoACC_POINTER = 2;
constexpr int KoERR_MEMBER_NOT_FOUND = -2105;
constexpr KoTypeId KoTYPE_NONE = 100;

class KoPersClassMember;
class KoNonPersClassMember;
class KoClassMember;
class KoTypeMember;
class KoOnDemandMember;
class KoContainerMember;

class KoMember : public KoObject {
 public:
  KoMember() = default;
  KoMember(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_MEMBER); }

  virtual int Link(short resolve) = 0;
  virtual int Prepare();
  virtual int SameDescription(KoMember* other, uint16_t& changes);
  virtual int NeedsGeneric() { return 0; }
  virtual KoMetaType* GetLinkedType() const { return nullptr; }
  virtual KoClassMember* AsClassMember() { return nullptr; }
  virtual KoPersClassMember* AsPersClassMember() { return nullptr; }
  virtual KoNonPersClassMember* AsNonPersClassMember() { return nullptr; }
  virtual KoOnDemandMember* AsOnDemandMember() { return nullptr; }
  virtual KoTypeMember* AsTypeMember() { return nullptr; }
  virtual KoContainerMember* AsContainerMember() { return nullptr; }
  virtual void Accept(KoMemberFunctor& f);
  virtual int ReadStaticDesc(const KoStaticMember* s);
  virtual int StoreMember(void* address, KoMemberStream* stream) = 0;
  virtual int LoadMember(void* address, KoMemberStream* stream, short refresh) = 0;
  virtual int CollectRefs(KoRecStream*, KoRefList*, long) { return 0; }
  virtual int WalkMember(void* address, KoObjectWalker* walker);
  // The member's data in a body being converted (koconvert.cpp): from the old member's data,
  // both streams positioned at the member, or with initial values.
  virtual int ConvertMember(KoRecStream* oldStream, KoRecStream* newStream, KoMember* oldMember);
  virtual int InitMember(KoRecStream* newStream);
  // The member's part of a transfer (kotransfer.cpp); the store's bytes for a plain member.
  virtual int TransferMember(void* address, KoMemberStream* stream, KoTransferArgs& args);
  virtual int SetLinkedClass(KoMetaType*) { return KoERR_LINK_CLASSTYPE; }
  // The runtime index part that keys this member (koindexmp.h); null for a member that cannot
  // be keyed.
  virtual KoIndexMP* CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent, int32_t recpos);

  // The link state rule: 1 when the member counts as linked already, 0 to go on.
  int LinkStateRule(short resolve);
  bool IsStored() const { return storageclass != KoSTORAGE_STATIC && (modifier & KoMOD_TRANSIENT) == 0; }
  // Bytes between array elements in the image.
  uint32_t Stride() const { return NumArrItems != 0 ? memsize / NumArrItems : 0; }

  KoString membername;
  KoString linkname;
  int32_t accmeth = 0;
  int32_t accspec = 0;
  int32_t storageclass = 1;
  uint32_t modifier = 0;
  int32_t recordkind = KoRK_NONE;
  uint32_t NumArrItems = 1;
  uint32_t disklen = 0;
  // In-memory size of all items; 32 bits so that arrays over 64 KB keep their true size.
  uint32_t memsize = 0;
  int32_t linkstate = KoLS_RESOLVED;
  int32_t linkerror = 0;
  KoClassId ownerclass;
};

class KoClassMember : public KoMember {
 public:
  using KoMember::KoMember;
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_CLASSMEMBER); }
  KoClassMember* AsClassMember() override { return this; }
  int Link(short resolve) override;
  int SameDescription(KoMember* other, uint16_t& changes) override;
  void Accept(KoMemberFunctor& f) override;
  int ReadStaticDesc(const KoStaticMember* s) override;
  int WalkMember(void* address, KoObjectWalker* walker) override;
  virtual KoMetaClass* LinkedClass() const = 0;

  KoClassId LinkOdReg;
};

class KoPersClassMember : public KoClassMember {
 public:
  using KoClassMember::KoClassMember;
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_PERSCLASSMEMBER); }
  KoPersClassMember* AsPersClassMember() override { return this; }
  KoMetaType* GetLinkedType() const override;
  KoMetaClass* LinkedClass() const override;
  int NeedsGeneric() override;
  void Accept(KoMemberFunctor& f) override;
  int StoreMember(void* address, KoMemberStream* stream) override;
  int LoadMember(void* address, KoMemberStream* stream, short refresh) override;
  int TransferMember(void* address, KoMemberStream* stream, KoTransferArgs& args) override;
  int CollectRefs(KoRecStream* stream, KoRefList* refs, long passThrough) override;
  int SetLinkedClass(KoMetaType* desc) override;
  int ConvertMember(KoRecStream* oldStream, KoRecStream* newStream, KoMember* oldMember) override;
  int InitMember(KoRecStream* newStream) override;
  KoIndexMP* CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent, int32_t recpos) override;

  KoMetaPersClass* linkedclass = nullptr;
};

class KoNonPersClassMember : public KoClassMember {
 public:
  using KoClassMember::KoClassMember;
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_NONPERSCLASSMEMBER); }
  KoNonPersClassMember* AsNonPersClassMember() override { return this; }
  KoMetaType* GetLinkedType() const override;
  KoMetaClass* LinkedClass() const override;
  void Accept(KoMemberFunctor& f) override;
  int StoreMember(void* address, KoMemberStream* stream) override;
  int LoadMember(void* address, KoMemberStream* stream, short refresh) override;
  int TransferMember(void* address, KoMemberStream* stream, KoTransferArgs& args) override;
  int SetLinkedClass(KoMetaType* desc) override;
  KoIndexMP* CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent, int32_t recpos) override;

  KoMetaNonPersClass* linkedclass = nullptr;
};

class KoTypeMember : public KoMember {
 public:
  using KoMember::KoMember;
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_TYPEMEMBER); }
  KoTypeMember* AsTypeMember() override { return this; }
  int Link(short resolve) override;
  int SameDescription(KoMember* other, uint16_t& changes) override;
  void Accept(KoMemberFunctor& f) override;
  int ReadStaticDesc(const KoStaticMember* s) override;
  int StoreMember(void* address, KoMemberStream* stream) override;
  int LoadMember(void* address, KoMemberStream* stream, short refresh) override;
  int WalkMember(void* address, KoObjectWalker* walker) override;
  int ConvertMember(KoRecStream* oldStream, KoRecStream* newStream, KoMember* oldMember) override;
  int InitMember(KoRecStream* newStream) override;
  KoIndexMP* CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent, int32_t recpos) override;

  KoTypeId typeId = KoTYPE_NONE;
};

class KoOnDemandMember : public KoMember {
 public:
  using KoMember::KoMember;
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_ONDEMANDMEMBER); }
  KoOnDemandMember* AsOnDemandMember() override { return this; }
  KoMetaType* GetLinkedType() const override { return linkeddesc; }
  int Link(short resolve) override;
  int SameDescription(KoMember* other, uint16_t& changes) override;
  void Accept(KoMemberFunctor& f) override;
  int ReadStaticDesc(const KoStaticMember* s) override;
  int StoreMember(void* address, KoMemberStream* stream) override;
  int LoadMember(void* address, KoMemberStream* stream, short refresh) override;
  int TransferMember(void* address, KoMemberStream* stream, KoTransferArgs& args) override;
  int CollectRefs(KoRecStream* stream, KoRefList* refs, long passThrough) override;
  KoIndexMP* CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent, int32_t recpos) override;

  KoMetaType* linkeddesc = nullptr;
  KoClassId LinkOdReg;
};

class KoContainerMember : public KoMember {
 public:
  using KoMember::KoMember;
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_CONTAINERMEMBER); }
  KoContainerMember* AsContainerMember() override { return this; }
  KoMetaType* GetLinkedType() const override { return linkeddesc; }
  int Link(short resolve) override;
  int SameDescription(KoMember* other, uint16_t& changes) override;
  void Accept(KoMemberFunctor& f) override;
  int ReadStaticDesc(const KoStaticMember* s) override;
  int StoreMember(void* address, KoMemberStream* stream) override;
  int LoadMember(void* address, KoMemberStream* stream, short refresh) override;
  int TransferMember(void* address, KoMemberStream* stream, KoTransferArgs& args) override;
  int CollectRefs(KoRecStream* stream, KoRefList* refs, long passThrough) override;
  KoIndexMP* CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent, int32_t recpos) override;

  KoMetaType* linkeddesc = nullptr;
  KoClassId LinkOdReg;
};

// One direct base class of a class description.
constexpr uint32_t KoINHERIT_NOT_LAID_OUT = 0x1;

class KoInherit : public KoObject {
 public:
  KoInherit() = default;
  KoInherit(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_INHERIT); }
  virtual int Link(short resolve);
  virtual void Unlink() { baseclass = nullptr; }
  virtual int SameDescription(KoInherit* other, uint16_t& changes);
  virtual int SameInheritance(KoInherit* other);
  int ReadStaticDesc(const KoStaticInherit* s);

  uint32_t attr = 0;
  KoMetaClass* baseclass = nullptr;
  KoString classname;
  KoClassId LinkOdReg;
};

// Member parameter flags.
constexpr uint16_t KoMP_SKIP = 0x4;

class KoMemberParam : public KoObject {
 public:
  explicit KoMemberParam(KoMember* m) : member(m) {}
  int32_t GetRecordKind() const { return member != nullptr ? member->recordkind : KoRK_NO_MEMBER; }
  uint32_t GetDiskLength() const { return member != nullptr ? member->disklen : 0; }
  uint32_t GetMemSize() const { return member != nullptr ? member->memsize : 0; }
  int StoreMember(void* image, KoMemberStream* stream);
  int LoadMember(void* image, KoMemberStream* stream, short refresh);
  int TransferMember(void* image, KoMemberStream* stream, KoTransferArgs& args);
  int SetOffset(long* value) {
    offset = static_cast<int32_t>(*value);
    return 0;
  }
  KoMemberParam* Clone() const;
  KoIndexMP* CreateIndexMP(KoMetaClass* cls, KoIndexMP* parent);
  int IsFor(const KoObjId& id) const { return member != nullptr && member->GetObjId() == id; }
  int CollectRefs(KoRecStream* stream, KoRefList* refs, long passThrough);
  int WalkMember(void* image, KoObjectWalker* walker);
  bool Skipped() const { return (flags & KoMP_SKIP) != 0 || member == nullptr || !member->IsStored(); }

  KoMember* member = nullptr;
  int32_t recpos = 0;
  int32_t offset = 0;
  uint16_t flags = 0;
  // Set by the layout for value members moved straight between image and record.
  uint8_t directWidth = 0;
  bool directText = false;
};

// The link checks: each records its error only while the object's link error is still 0.
struct KoLinkChecker {
  static void Record(int32_t& linkerror, int code) {
    if (linkerror == 0) {
      linkerror = code;
    }
  }
  static void CheckDouble(KoMetaType* desc, KoMetaType* found);
  static void CheckAlreadySet(int32_t& linkerror, KoMetaType* previous, KoMetaType* found);
  static void CheckLinkName(int32_t& linkerror, KoMetaType* found, const KoString& linkname);
  static void CheckClassType(int32_t& linkerror, KoMetaType* found, uint16_t expected);
  static void CheckNewer(KoMetaType* desc, KoMetaType* found, const KoClassId& stored);
  static void CheckDeleted(KoMetaType* desc, const KoClassId& stored);
};

// Whether cls is expected or derives from it at any depth (inheritance read from a database is
// followed to a bounded depth).
bool KoDerivesFrom(const KoMetaClass* cls, const KoMetaClass* expected);

// Finds a member by name in the search class and then along its first bases, and then its
// member parameter in the parameter class (else in the search class); -2105 when none.
int FindMemberByName(KoMetaClass* paramClass, KoMetaClass* searchClass, const KoString& name, KoMember*& member,
                     KoMemberParam*& param);
