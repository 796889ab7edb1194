#pragma once
// Double dispatch over class descriptions, members and index entries (functors whose default
// handlers forward to the handler of the base kind), and KoObjectWalker, which visits every
// member of an object image in the description's member order, descending into embedded
// objects, objects reached by pointer, lazy references and sets. An object reached twice (a
// cycle of pointers or references) is visited once per walk.
#include <cstdint>
#include <unordered_set>

#include "kocore/kocore_export.h"
#include "kotypes/kotypeentry.h"

class KoTypeMgr;
class KoObject;
class KoObjResolver;
class KoSet;
class KoObjectSet;
class KoOnDemandSet;
class KoOnDemand;
class KoMetaType;
class KoMetaClass;
class KoMetaPersClass;
class KoMetaNonPersClass;
class KoMetaOnDemand;
class KoMetaContainer;
class KoMetaSet;
class KoMetaClassSet;
class KoMetaPersClassSet;
class KoMetaNonPersClassSet;
class KoMetaTypeSet;
class KoMetaOnDemandSet;
class KoMetaContainerSet;
class KoMember;
class KoClassMember;
class KoPersClassMember;
class KoNonPersClassMember;
class KoOnDemandMember;
class KoTypeMember;
class KoContainerMember;
class KoIdxEntry;
class KoIdxMemberEntry;
class KoIdxClassEntry;
class KoIdxCompoundEntry;

class KOCORE_API KoMetaTypeFunctor {
 public:
  virtual ~KoMetaTypeFunctor();
  virtual void operator()(KoMetaType* d);
  virtual void HandleKoMetaType(KoMetaType*) {}
  virtual void HandleKoMetaClass(KoMetaClass* d);
  virtual void HandleKoMetaPersClass(KoMetaPersClass* d);
  virtual void HandleKoMetaNonPersClass(KoMetaNonPersClass* d);
  virtual void HandleKoMetaOnDemand(KoMetaOnDemand* d);
  virtual void HandleKoMetaContainer(KoMetaContainer* d);
  virtual void HandleKoMetaSet(KoMetaSet* d);
  virtual void HandleKoMetaClassSet(KoMetaClassSet* d);
  virtual void HandleKoMetaPersClassSet(KoMetaPersClassSet* d);
  virtual void HandleKoMetaNonPersClassSet(KoMetaNonPersClassSet* d);
  virtual void HandleKoMetaTypeSet(KoMetaTypeSet* d);
  virtual void HandleKoMetaOnDemandSet(KoMetaOnDemandSet* d);
  virtual void HandleKoMetaContainerSet(KoMetaContainerSet* d);
};

class KOCORE_API KoMemberFunctor {
 public:
  virtual ~KoMemberFunctor();
  virtual void operator()(KoMember* m);
  virtual void HandleKoMember(KoMember*) {}
  virtual void HandleKoClassMember(KoClassMember* m);
  virtual void HandleKoPersClassMember(KoPersClassMember* m);
  virtual void HandleKoNonPersClassMember(KoNonPersClassMember* m);
  virtual void HandleKoOnDemandMember(KoOnDemandMember* m);
  virtual void HandleKoTypeMember(KoTypeMember* m);
  virtual void HandleKoContainerMember(KoContainerMember* m);
};

class KOCORE_API KoIdxEntryFunctor {
 public:
  virtual ~KoIdxEntryFunctor();
  virtual void operator()(KoIdxEntry* e);
  virtual void HandleKoIdxEntry(KoIdxEntry*) {}
  virtual void HandleKoIdxMemberEntry(KoIdxMemberEntry* e);
  virtual void HandleKoIdxClassEntry(KoIdxClassEntry* e);
  virtual void HandleKoIdxCompoundEntry(KoIdxCompoundEntry* e);
};

class KOCORE_API KoObjectWalker {
 public:
  explicit KoObjectWalker(KoTypeMgr* typeMgr) : typemgr(typeMgr) {}
  virtual ~KoObjectWalker();
  virtual void SetRange(unsigned short firstPos, unsigned short lastPos) {
    first = firstPos;
    last = lastPos;
  }
  virtual int operator()(KoMetaClass* cls, KoObject* object);
  virtual int operator()(KoMetaClass* cls, void* image);
  virtual int HandleMember(void* address, KoMember* member);
  virtual int HandleArrayElement(void* address, KoMember* member, unsigned long index);
  virtual int HandleBaseType(void*, KoTypeId, unsigned long) { return 0; }
  virtual int HandleKoObjectPtr(KoObject** pointer, KoMetaPersClass* cls);
  virtual int HandleEmbeddedObject(void* address, KoMetaClass* cls);
  virtual int HandleOnDemand(KoOnDemand* ref, KoMetaOnDemand* desc);
  virtual int HandleTypeSet(KoSet* set, KoMetaTypeSet* desc);
  virtual int HandleNonPersClassSet(KoSet* set, KoMetaNonPersClassSet* desc);
  virtual int HandlePersClassSet(KoSet* set, KoMetaPersClassSet* desc);
  virtual int HandleOnDemandSet(KoSet* set, KoMetaOnDemandSet* desc);
  // Object sets kept as members: each element is read through the set without lock or watch and
  // given back; a pointer set hands its objects to HandleKoObjectPtr, a lazy-reference set its
  // references to HandleOnDemand.
  virtual int HandlePersClassSet(KoObjectSet* set, KoMetaPersClassSet* desc);
  virtual int HandleOnDemandSet(KoOnDemandSet* set, KoMetaOnDemandSet* desc);

  KoTypeMgr* typemgr;
  // Loads the objects that lazy references name; without one they are not followed.
  KoObjResolver* resolver = nullptr;
  unsigned short first = 0;
  unsigned short last = 0xFFFF;

 protected:
  // Whether the object was already visited in this walk (and marks it visited).
  bool Visited(const void* object);

 private:
  std::unordered_set<const void*> visited_;
  int depth_ = 0;
};
