#pragma once
// Class descriptions: one object of a KoMetaType kind per class, lazy-reference type or set type
// version. Descriptions are persistent objects of the dictionary database; every layer reaches
// application objects only through their virtual operations.
//
//   KoMetaType (1)
//     KoMetaClass (8)                 members and base classes
//       KoMetaPersClass (2)           objects live in a bucket; index descriptions
//       KoMetaNonPersClass (3)        values embedded in other objects
//     KoMetaOnDemand (4)              lazy reference, named class + "OnDemand"
//     KoMetaContainer (20)
//       KoMetaSet (9)
//         KoMetaClassSet (10)
//           KoMetaPersClassSet (15)
//           KoMetaNonPersClassSet (16)
//         KoMetaTypeSet (17)
//         KoMetaOnDemandSet (18)
//         KoMetaContainerSet (19)
//
// Link states: 0 new or failed, 1 linked, 2 prepared (classes, lazy references, sets),
// 3 resolved through the dictionary, 4 prepared (plain types, containers, plain classes).
#include <cstdint>
#include <vector>

#include "dict/kodictset.h"
#include "dict/kometaids.h"
#include "kocore/koobject.h"
#include "kocore/kostaticdesc.h"
#include "kotypes/kodatetime.h"
#include "kotypes/kostring.h"

class KoRecStream;
class KoRefList;
class KoQTree;
class KoQueryOperand;
class KoObjectWalker;
class KoMetaTypeFunctor;
class KoMember;
class KoInherit;
class KoMemberParam;
class KoIndexDesc;
class KoIndexMP;
class KoClassDict;
struct KoTransferArgs;

class KoMetaClass;
class KoMetaPersClass;
class KoObjStream;
class KoObjectDesc;
class KoMetaNonPersClass;
class KoMetaOnDemand;
class KoMetaContainer;
class KoMetaSet;
class KoMetaClassSet;
class KoMetaPersClassSet;
class KoMetaNonPersClassSet;
class KoMetaOnDemandSet;
class KoMetaTypeSet;
class KoMetaContainerSet;

constexpr int KoERR_INCOMPLETE_DESC = -2001;
constexpr int KoERR_DESC_NOT_FOUND = -2003;
constexpr int KoERR_NOT_LINKED = -2006;
constexpr int KoERR_NOT_ASSIGNED = -2012;
constexpr int KoERR_OTHER_BASE = -2201;
constexpr int KoERR_NOT_IMPLEMENTED = -2999;
constexpr int KoERR_LINK_DOUBLE = -2081;
constexpr int KoERR_LINK_ALREADY_SET = -2082;
constexpr int KoERR_LINK_LINKNAME = -2083;
constexpr int KoERR_LINK_CLASSTYPE = -2084;
constexpr int KoERR_LINK_NEWER = -2085;
constexpr int KoERR_LINK_DELETED = -2086;
constexpr int KoRES_DIFFERENT = 2019;
constexpr int KoRES_CHANGED = 2020;
constexpr int KoRES_IDENTICAL = 2021;

// Change flags of a comparison.
constexpr uint16_t KoCHG_ATTRIBUTE = 0x01;
constexpr uint16_t KoCHG_LAYOUT = 0x02;
constexpr uint16_t KoCHG_INDEX = 0x04;
constexpr uint16_t KoCHG_REFNAME = 0x10;
constexpr uint16_t KoCHG_INHERIT = 0x20;

// classattr bits.
constexpr uint16_t KoCLASS_INSTANTIABLE = 0x01;
constexpr uint16_t KoCLASS_COMPILED = 0x02;
constexpr uint16_t KoCLASS_NO_EXTENT = 0x04;
constexpr uint16_t KoCLASS_MARK = 0x08;

enum KoLinkState : int32_t { KoLS_NEW = 0, KoLS_LINKED = 1, KoLS_PREPARED = 2, KoLS_RESOLVED = 3, KoLS_PLAIN = 4 };
enum KoRecordKind : int32_t { KoRK_NONE = 0, KoRK_FIXED = 1, KoRK_VARIABLE = 2, KoRK_NOT_STORED = 3, KoRK_NO_MEMBER = 4 };

class KoMetaType : public KoObject {
 public:
  KoMetaType();
  KoMetaType(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
  ~KoMetaType() override;
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METATYPE); }

  virtual void SetLinkName(const KoString&) {}
  virtual int Link(short resolve);
  virtual int Prepare();
  virtual int SameDescription(KoMetaType* other, uint16_t& changes);
  virtual int NeedsGeneric() { return 0; }
  virtual const char* GetLinkName() const { return nullptr; }
  virtual KoMetaType* GetLinkedType() const { return nullptr; }
  virtual KoMetaClass* AsMetaClass() { return nullptr; }
  virtual KoMetaPersClass* AsMetaPersClass() { return nullptr; }
  virtual KoMetaNonPersClass* AsMetaNonPersClass() { return nullptr; }
  virtual KoMetaOnDemand* AsMetaOnDemand() { return nullptr; }
  virtual KoMetaContainer* AsMetaContainer() { return nullptr; }
  virtual KoMetaSet* AsMetaSet() { return nullptr; }
  virtual KoMetaClassSet* AsMetaClassSet() { return nullptr; }
  virtual KoMetaPersClassSet* AsMetaPersClassSet() { return nullptr; }
  virtual KoMetaNonPersClassSet* AsMetaNonPersClassSet() { return nullptr; }
  virtual KoMetaOnDemandSet* AsMetaOnDemandSet() { return nullptr; }
  virtual KoMetaTypeSet* AsMetaTypeSet() { return nullptr; }
  virtual KoMetaContainerSet* AsMetaContainerSet() { return nullptr; }
  virtual void Accept(KoMetaTypeFunctor& f);
  virtual void* CreateInstance(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
  virtual int ReadStaticDesc(const KoStaticSystemClass* s);
  virtual void SetMark() {}
  virtual void ClearMark() {}
  virtual int HasBucket() { return 0; }
  virtual int StoreMembers(void* image, KoRecStream* stream, long modifier);
  virtual int LoadMembers(void* image, KoRecStream* stream, short refresh);
  virtual int CollectRefs(KoRecStream* stream, KoRefList* refs, long flags, long passThrough);
  // Evaluates a query tree on an object or value of this description (query/koqrefmatch.cpp):
  // 1 when it matches. Descriptions the query leaves do not reach through here answer -2999.
  virtual short MatchQuery(KoQTree* tree, KoQueryOperand& operand, int& status);
  virtual int WalkMembers(void* image, KoObjectWalker* walker);
  // Writes this description's body into the new stream from a body written under the old
  // description (another version of the same class, type or set); see koconvert.cpp.
  virtual int ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType* oldDesc);
  // Writes this description's body with initial values.
  virtual int InitMembers(KoRecStream* newStream);
  // Writes the image into the record of its copy in the stream's database, transferring the
  // objects its references reach as the depth mode asks (kotransfer.cpp).
  virtual int TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args);

  // The dictionary this description belongs to, null when its base is no dictionary. This and
  // GetNewestInDict are how descriptions and their parts reach the dictionary; the dictionary
  // defines them (koclassdict.cpp).
  KoClassDict* GetDict() const;
  // The newest version of class classno in that dictionary, as the dictionary's GetNewestVersion
  // finds it; KoERR_DESC_NOT_FOUND without a dictionary.
  int GetNewestInDict(KoMetaType*& out, uint32_t classno) const;
  // The common first step of every Link: 1 when the description is already linked (the kind's
  // own part is then skipped), 0 when the kind's part must run, negative on failure.
  int LinkCommon(short resolve, KoMetaType*& found);
  // The common first step of Prepare for plain kinds: linked -> 4.
  int PreparePlain();

  KoOffsetsFn offsets = nullptr;
  KoFactoryFn factory = nullptr;
  // The compiled description of the class the factory entry makes, when the entry names one.
  const KoStaticSystemClass* statics = nullptr;
  KoString typeName;
  KoClassId descid;
  uint16_t attr = 0;
  KoDateTime ctime;
  int32_t linkstate = KoLS_NEW;
  int32_t linkerror = 0;
  uint32_t instsize = 0;
  int32_t disklen = 0;
  int32_t recordkind = KoRK_NONE;
  KoMetaType* nextversion = nullptr;
};

using KoMemberCSetIndirect = KoDictSet<KoMember>;
using KoInheritCSetIndirect = KoDictSet<KoInherit>;
using KoMemberParamCSetIndirect = KoDictSet<KoMemberParam>;
using KoMetaClassCSetIndirect = KoDictSet<KoMetaClass>;
using KoIndexDescCSetIndirect = KoDictSet<KoIndexDesc>;

// The runtime-index set owns its parts.
class KoIndexMPCSetIndirect : public KoDictSet<KoIndexMP> {
 public:
  KoIndexMPCSetIndirect();
  ~KoIndexMPCSetIndirect() override;
  void DeleteAll();
  // From the last element backward, the first part whose member has this object id.
  int Find(KoIndexMP*& out, const KoObjId& memberId);
};

// One member of a plain body (see plainbody.h).
struct KoPlainStep {
  int32_t offset;
  int32_t recpos;
  uint32_t n;
  KoTypeId type;
  uint8_t width;  // bytes of one basic value, 0 for a value the type manager moves
  bool fixed;
  // At the first of consecutive basic values that lie back to back both in the image and in
  // the record: the steps and bytes of that run, copied at once when no byte swap is needed.
  uint16_t runSteps;
  uint32_t runBytes;
};

class KoMetaClass : public KoMetaType {
 public:
  KoMetaClass();
  KoMetaClass(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
  ~KoMetaClass() override;
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METACLASS); }
  KoMetaClass* AsMetaClass() override { return this; }
  int Assign(KoBase* base) override;
  int Link(short resolve) override;
  int Prepare() override;
  int SameDescription(KoMetaType* other, uint16_t& changes) override;
  int NeedsGeneric() override;
  void Accept(KoMetaTypeFunctor& f) override;
  int ReadStaticDesc(const KoStaticSystemClass* s) override;
  void SetMark() override { markflags = static_cast<uint16_t>(markflags | KoCLASS_MARK); }
  void ClearMark() override { markflags = static_cast<uint16_t>(markflags & ~KoCLASS_MARK); }
  int StoreMembers(void* image, KoRecStream* stream, long modifier) override;
  int LoadMembers(void* image, KoRecStream* stream, short refresh) override;
  int CollectRefs(KoRecStream* stream, KoRefList* refs, long flags, long passThrough) override;
  int WalkMembers(void* image, KoObjectWalker* walker) override;
  int ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType* oldDesc) override;
  int InitMembers(KoRecStream* newStream) override;
  int TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args) override;
  virtual int SameInheritance(KoMetaClass* other);

  long GetNumInherit() const { return inherits.GetNum(); }
  int GetInherit(KoInherit*& out, long pos, KoSeekMode mode);
  int AppendInherit(KoInherit* inherit);
  long GetNumMember() const { return member.GetNum(); }
  int GetMember(KoMember*& out, long pos, KoSeekMode mode);
  int AppendMember(KoMember* m);
  long GetNumDerived() const { return derived.GetNum(); }
  int GetDerived(KoMetaClass*& out, long pos, KoSeekMode mode);
  // Registers a derived class once: a class linked again is not added a second time.
  int AppendDerived(KoMetaClass* d);
  long GetNumMemberParam() const { return memberparams.GetNum(); }
  int GetMemberParam(KoMemberParam*& out, long pos, KoSeekMode mode);
  int FindMemberParam(KoMemberParam*& out, const KoObjId& memberId);
  const KoObjId& GetMemberId(unsigned short position);
  unsigned short MetaClassDesc() const { return descid.classNumber <= KoNUM_LAST_META; }
  unsigned short UserClassDesc() const { return descid.classNumber >= KoNUM_FIRST_USER; }
  unsigned short InternalClassDesc() const {
    return descid.classNumber >= KoNUM_FIRST_INTERNAL && descid.classNumber <= KoNUM_LAST_INTERNAL;
  }
  unsigned short ToolClassDesc() const { return !MetaClassDesc() && !UserClassDesc() && !InternalClassDesc(); }
  void ResetLinkState();
  // Forgets the derived classes and the linked bases (the table is about to delete them all).
  void DetachFromTree();
  // A load that failed deletes every object it made, the parts of this description among them:
  // the description lets go of its parts first, so that its destructor deletes none of them.
  virtual void DropLoadedParts();
  // The same failed load deletes the objects an instance's pointers lead to: the instance's
  // pointer members are cleared first, so that its destructor gives back no link.
  // Members of embedded classes and sets of persistent objects are cleared the same way; a
  // link the load took on an object that was in memory before is given back.
  void ClearPointers(void* image);
  // The member layout (member parameters, positions, image offsets); see komemberio.cpp.
  int Layout();

  int32_t classtype = 1;
  uint16_t classattr = 0;
  KoMemberCSetIndirect member{KoNUM_MEMBERCSET, KoNUM_MEMBER};
  KoInheritCSetIndirect inherits{KoNUM_INHERITCSET, KoNUM_INHERIT};
  KoMemberParamCSetIndirect memberparams{KoNUM_MEMBERPARAMCSET, 0, true};
  KoMetaClassCSetIndirect derived{KoNUM_METACLASSCSET, KoNUM_METACLASS, true};
  int32_t fixedlen = 0;
  uint16_t varcount = 0;
  uint16_t inheritedcount = 0;
  uint16_t markflags = 0;
  // The plan of a body made of value members only, moved in one piece; empty otherwise.
  std::vector<KoPlainStep> plainplan;
  std::vector<uint16_t> plainvars;  // the variable steps of the plan, sized before writing
  bool plain = false;
  bool useplain = true;   // tests and benchmarks compare the ways
  bool usedirect = true;  // value members moved straight inside member-by-member bodies

 protected:
  int PrepareClassSteps();
  void ClearMemberParams();
};

// Empties a set of persistent objects that a failed load filled: the set's links on objects the
// load made are dropped with them, those on objects that were in memory before are given back.
void KoReleaseLoadedSet(KoSet& set);

class KoMetaPersClass : public KoMetaClass {
 public:
  KoMetaPersClass();
  KoMetaPersClass(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
  ~KoMetaPersClass() override;
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METAPERSCLASS); }
  KoMetaPersClass* AsMetaPersClass() override { return this; }
  int Prepare() override;
  int SameDescription(KoMetaType* other, uint16_t& changes) override;
  void Accept(KoMetaTypeFunctor& f) override;
  void* CreateInstance(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) override;
  int HasBucket() override { return 1; }
  void* ObjectToBase(KoObject* object) { return object != nullptr ? object->GetBaseAddress() : nullptr; }
  KoObject* BaseToObject(void* base) { return static_cast<KoObject*>(base); }

  long GetNumIdxDescs() const { return idxdescs.GetNum(); }
  int GetIdxDesc(KoIndexDesc*& out, long pos, KoSeekMode mode);
  int AppendIdxDesc(KoIndexDesc* d);
  int DeleteIdxDesc() { return idxdescs.Delete(); }
  long GetNumIndexMP() const { return indexes.GetNum(); }
  int GetIndexMP(KoIndexMP*& out, long pos, KoSeekMode mode);
  int FindIndexMP(KoIndexMP*& out, const KoObjId& memberId) { return indexes.Find(out, memberId); }
  int AppendIndexMP(KoIndexMP* p);

  // The keys of every runtime index of the class for one object, made from its stored record
  // (positioned anywhere; the header is skipped) and kept in the object's key image, so that a
  // store replaces exactly the keys that changed and a delete removes those inserted.
  int HasRuntimeIndexes() const { return indexes.GetNum() > 0 ? 1 : 0; }
  int MakeKeyImage(KoObjStream* record, KoObjectDesc* desc);
  int UpdateIndexKeys(KoObjStream* record, KoObjectDesc* desc);
  // Opens (or creates) the tree of every runtime index in its bucket of the database; the first
  // error is answered, the rest are still opened.
  int OpenIndexes(KoBase* base);
  // The database whose buckets hold the keys: base, or else the one whose lock model holds the
  // descriptor.
  int RemoveIndexKeys(KoObjectDesc* desc, KoBase* base = nullptr);
  // The search key of the index in slot, from the record (first) or the descriptor's key image,
  // written to out; remaining gives the room and receives the bytes written.
  int MakeSearchKey(int16_t slot, uint32_t& remaining, char*& out, KoObjStream* record, KoObjectDesc* desc);

  // Loads a record written under another version of this class into an image of this version:
  // its body (the record stands behind the header) is converted into a record of this version
  // first. -2021 when the dictionary holds no description of that version.
  int LoadConverted(void* image, KoObjStream* record, uint16_t version, short refresh);

  void DropLoadedParts() override;
  KoIndexDescCSetIndirect idxdescs{KoNUM_INDEXDESCCSET, KoNUM_INDEXDESC};
  KoIndexMPCSetIndirect indexes;
};

class KoMetaNonPersClass : public KoMetaClass {
 public:
  KoMetaNonPersClass();
  KoMetaNonPersClass(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METANONPERSCLASS); }
  KoMetaNonPersClass* AsMetaNonPersClass() override { return this; }
  int Prepare() override;
  void Accept(KoMetaTypeFunctor& f) override;
};

class KoMetaOnDemand : public KoMetaType {
 public:
  KoMetaOnDemand() = default;
  KoMetaOnDemand(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoMetaType(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METAONDEMAND); }
  KoMetaOnDemand* AsMetaOnDemand() override { return this; }
  void SetLinkName(const KoString& name) override { linkname = name; }
  const char* GetLinkName() const override { return linkname.StrGet(); }
  KoMetaType* GetLinkedType() const override { return linkedclass; }
  int Link(short resolve) override;
  int Prepare() override;
  int SameDescription(KoMetaType* other, uint16_t& changes) override;
  void Accept(KoMetaTypeFunctor& f) override;
  void* CreateInstance(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) override;
  // A stored reference (a record operand whose reference is the one read): the referenced
  // object is read and matched by the object manager. Objects in memory are not matched here.
  short MatchQuery(KoQTree* tree, KoQueryOperand& operand, int& status) override;
  int StoreMembers(void* image, KoRecStream* stream, long modifier) override;
  int LoadMembers(void* image, KoRecStream* stream, short refresh) override;
  int CollectRefs(KoRecStream* stream, KoRefList* refs, long flags, long passThrough) override;
  int WalkMembers(void* image, KoObjectWalker* walker) override;
  int ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType* oldDesc) override;
  int InitMembers(KoRecStream* newStream) override;
  int TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args) override;

  KoMetaType* linkedclass = nullptr;
  KoString linkname;
  KoClassId LinkOdReg;
};

class KoMetaContainer : public KoMetaType {
 public:
  KoMetaContainer() = default;
  KoMetaContainer(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoMetaType(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METACONTAINER); }
  KoMetaContainer* AsMetaContainer() override { return this; }
  void SetLinkName(const KoString& name) override { linkname = name; }
  const char* GetLinkName() const override { return linkname.StrGet(); }
  int SameDescription(KoMetaType* other, uint16_t& changes) override;
  void Accept(KoMetaTypeFunctor& f) override;

  KoString linkname;
  int32_t itemaccmeth = 1;
};

class KoMetaSet : public KoMetaContainer {
 public:
  KoMetaSet() = default;
  KoMetaSet(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoMetaContainer(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METASET); }
  KoMetaSet* AsMetaSet() override { return this; }
  int Prepare() override;
  int SameDescription(KoMetaType* other, uint16_t& changes) override;
  void Accept(KoMetaTypeFunctor& f) override;
  // The in-memory size of one set object; the compiled side gives it through the factory
  // table or static description, 0 when nothing is known.
  virtual uint32_t GetInstanceSize() { return 0; }

  int32_t settype = 1;
};

class KoMetaClassSet : public KoMetaSet {
 public:
  KoMetaClassSet() = default;
  KoMetaClassSet(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoMetaSet(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METACLASSSET); }
  KoMetaClassSet* AsMetaClassSet() override { return this; }
  KoMetaType* GetLinkedType() const override { return itemdesc; }
  int Link(short resolve) override;
  int SameDescription(KoMetaType* other, uint16_t& changes) override;
  void Accept(KoMetaTypeFunctor& f) override;
  virtual int LinkItemType(KoMetaType*) { return KoERR_LINK_CLASSTYPE; }

  KoClassId LinkOdReg;
  KoMetaClass* itemdesc = nullptr;
};

class KoMetaPersClassSet : public KoMetaClassSet {
 public:
  KoMetaPersClassSet() = default;
  KoMetaPersClassSet(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoMetaClassSet(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METAPERSCLASSSET); }
  KoMetaPersClassSet* AsMetaPersClassSet() override { return this; }
  void Accept(KoMetaTypeFunctor& f) override;
  int LinkItemType(KoMetaType* item) override;
  int StoreMembers(void* image, KoRecStream* stream, long modifier) override;
  int LoadMembers(void* image, KoRecStream* stream, short refresh) override;
  int CollectRefs(KoRecStream* stream, KoRefList* refs, long flags, long passThrough) override;
  int WalkMembers(void* image, KoObjectWalker* walker) override;
  int ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType* oldDesc) override;
  int InitMembers(KoRecStream* newStream) override;
  int TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args) override;
  // Known only for the generic sets of a generic dictionary (kogenericset.cpp).
  uint32_t GetInstanceSize() override;
};

class KoMetaNonPersClassSet : public KoMetaClassSet {
 public:
  KoMetaNonPersClassSet() = default;
  KoMetaNonPersClassSet(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoMetaClassSet(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METANONPERSCLASSSET); }
  KoMetaNonPersClassSet* AsMetaNonPersClassSet() override { return this; }
  void Accept(KoMetaTypeFunctor& f) override;
  int LinkItemType(KoMetaType* item) override;
  int StoreMembers(void* image, KoRecStream* stream, long modifier) override;
  int LoadMembers(void* image, KoRecStream* stream, short refresh) override;
  int WalkMembers(void* image, KoObjectWalker* walker) override;
  int ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType* oldDesc) override;
  int InitMembers(KoRecStream* newStream) override;
  int TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args) override;
  uint32_t GetInstanceSize() override;
};

class KoMetaTypeSet : public KoMetaSet {
 public:
  KoMetaTypeSet() = default;
  KoMetaTypeSet(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoMetaSet(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METATYPESET); }
  KoMetaTypeSet* AsMetaTypeSet() override { return this; }
  int SameDescription(KoMetaType* other, uint16_t& changes) override;
  void Accept(KoMetaTypeFunctor& f) override;
  int StoreMembers(void* image, KoRecStream* stream, long modifier) override;
  int LoadMembers(void* image, KoRecStream* stream, short refresh) override;
  int WalkMembers(void* image, KoObjectWalker* walker) override;
  int ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType* oldDesc) override;
  int InitMembers(KoRecStream* newStream) override;

  uint32_t GetInstanceSize() override;
  int TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args) override;

  KoTypeId typeId = 100;
};

class KoMetaOnDemandSet : public KoMetaSet {
 public:
  KoMetaOnDemandSet() = default;
  KoMetaOnDemandSet(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoMetaSet(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METAONDEMANDSET); }
  KoMetaOnDemandSet* AsMetaOnDemandSet() override { return this; }
  KoMetaType* GetLinkedType() const override { return itemdesc; }
  int Link(short resolve) override;
  int SameDescription(KoMetaType* other, uint16_t& changes) override;
  void Accept(KoMetaTypeFunctor& f) override;
  int StoreMembers(void* image, KoRecStream* stream, long modifier) override;
  int LoadMembers(void* image, KoRecStream* stream, short refresh) override;
  int CollectRefs(KoRecStream* stream, KoRefList* refs, long flags, long passThrough) override;
  int WalkMembers(void* image, KoObjectWalker* walker) override;
  int ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType* oldDesc) override;
  int InitMembers(KoRecStream* newStream) override;
  int TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args) override;
  uint32_t GetInstanceSize() override;

  KoClassId LinkOdReg;
  KoMetaOnDemand* itemdesc = nullptr;
};

class KoMetaContainerSet : public KoMetaSet {
 public:
  KoMetaContainerSet() = default;
  KoMetaContainerSet(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoMetaSet(base, id, tuple) {}
  KoClassId GetClassId() const override { return KoMetaId(KoNUM_METACONTAINERSET); }
  KoMetaContainerSet* AsMetaContainerSet() override { return this; }
  KoMetaType* GetLinkedType() const override { return itemdesc; }
  int Link(short resolve) override;
  int SameDescription(KoMetaType* other, uint16_t& changes) override;
  void Accept(KoMetaTypeFunctor& f) override;
  int StoreMembers(void*, KoRecStream*, long) override { return -1; }
  int LoadMembers(void*, KoRecStream*, short) override { return 0; }
  int ConvertFrom(KoRecStream* oldStream, KoRecStream* newStream, KoMetaType* oldDesc) override;
  int InitMembers(KoRecStream* newStream) override;
  int TransferTo(void* image, KoRecStream* stream, long modifier, KoTransferArgs& args) override;

  KoClassId LinkOdReg;
  KoMetaType* itemdesc = nullptr;
};
