#pragma once
// The compiled facts about a class that an application (or the engine itself) hands to the
// dictionary: how to make an instance, where each stored member lies in it and how large it is
// (the factory table), and for the engine's own classes the complete static description.
#include <cstddef>
#include <cstdint>

#include "kocore/kocore_export.h"
#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"

class KoBase;
class KoObject;
struct KoPtr2SurrTuple {
  void* loader = nullptr;  // the loader's record of the object being read, passed through
};

// Makes a new instance; for a persistent class the object, made with its loading constructor.
using KoFactoryFn = void* (*)(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
// The byte offset in the instance of the i-th own stored member of the class `cls` (counted
// from 0 in declaration order); a class answers for its bases by asking theirs, 0 for unknown.
using KoOffsetsFn = int (*)(KoClassId& cls, int i);

struct KoStaticSystemClass;

// One entry of an application's table of compiled classes; the table ends with an entry whose
// class id is null. The link words chain the tables of several associations (see FactoryNext).
// statics, when given, is the class's compiled description: a stored description bound to the
// entry must then give each compiled member the same kind, type and element count.
struct KoFactoryTab {
  KoClassId* classId;
  KoFactoryFn factory;
  KoOffsetsFn offsets;
  uint32_t size;
  KoFactoryTab* link;
  const KoStaticSystemClass* statics = nullptr;
};

// The entry after e in the chain, filling e's link from the array order when it is still null.
// A terminating entry follows its link to the next table, or ends the walk (null).
KOCORE_API KoFactoryTab* FactoryNext(KoFactoryTab* e);
// The first entry of the chain starting at table with exactly this class id (number and
// version), or null; with numberOnly, the first of that class number.
KOCORE_API KoFactoryTab* FactoryFind(KoFactoryTab* table, const KoClassId& id, int numberOnly);

// A member record of a compiled description.
struct KoStaticMember {
  void* (*memberFactory)(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
  const char* name;
  int32_t accmeth;
  int32_t accspec;
  int32_t storageclass;
  uint32_t modifier;
  const char* linkname;
  int32_t typeId;  // only the low byte is used; 100 for a class, lazy-reference or set member
  uint32_t numArrItems;
};

struct KoStaticInherit {
  uint32_t attr;
  const char* baseName;  // null: no base
};

// A compiled description of one class.
struct KoStaticSystemClass {
  void* (*descFactory)(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
  KoFactoryFn instanceFactory;
  KoOffsetsFn offsets;
  uint32_t instanceSize;
  KoClassId* classId;
  const char* name;
  int32_t classType;
  uint32_t classAttr;
  uint32_t memberCount;
  const KoStaticMember* const* members;
  KoStaticInherit inherit;
};

// The factories a compiled description names: the description of a persistent, non-persistent
// or lazy-reference class, of a set class, and of a member by its kind (a value or container,
// a pointer to a persistent or to a non-persistent class, a lazy reference).
KOCORE_API void* KoMetaPersClassFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
KOCORE_API void* KoMetaNonPersClassFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
KOCORE_API void* KoMetaOnDemandFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
KOCORE_API void* KoMetaPersClassSetFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
KOCORE_API void* KoMetaNonPersClassSetFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
KOCORE_API void* KoMetaOnDemandSetFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
KOCORE_API void* KoTypeMemberFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
KOCORE_API void* KoContainerMemberFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
KOCORE_API void* KoPersClassMemberFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
KOCORE_API void* KoNonPersClassMemberFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
KOCORE_API void* KoOnDemandMemberFactory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);

// Offsets of members in classes with virtual functions: offsetof is well defined there for the
// single-inheritance classes the descriptions describe, so the warning is silenced in one place.
// Use it in a statement of its own: a pragma inside another macro's arguments is not applied.
#define KO_MEMBER_OFFSET(Class, member)                                              \
  ([]() {                                                                            \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") \
    return static_cast<int>(offsetof(Class, member));                                \
    _Pragma("GCC diagnostic pop")                                                    \
  }())
