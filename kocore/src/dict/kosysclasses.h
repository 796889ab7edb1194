#pragma once
// The system classes every dictionary describes besides the application's: object footprints,
// byte storages and their clusters, users, groups and rights, persistent properties (locks,
// check-out records, deletion marks) and workspace entries, with the lazy-reference and set
// types they use. Class numbers 58 to 99, version 0.
//
// Here they are the compiled side only: the instance layout of each class (its stored members
// in declaration order), its loading constructor, factory and KoOffsets function, the static
// descriptions the registration reads, and the system factory table consulted for class numbers
// below 100. What the classes do belongs to the subsystems that use them.
#include <cstdint>
#include <deque>

#include "kocore/koobject.h"
#include "kocore/koondemand.h"
#include "kocore/koondemandlist.h"
#include "kocore/koondemandset.h"
#include "kocore/koset.h"
#include "kocore/kostorage.h"
#include "kocore/kostaticdesc.h"
#include "kotypes/kodatetime.h"
#include "kotypes/kostring.h"

// Numbers 70, 80 to 84 and 90 to 92 are not assigned; the class extents (the all-sets, 59, 61,
// 63, 65, 76 and 94) have class ids but no description.
enum KoSysNumber : uint16_t {
  KoNUM_WORKSPACE_INDIRECT_CSET = 58,
  KoNUM_WORKSPACE_ALLSET = 59,
  KoNUM_PERSISTENT_WORKSPACE = 60,
  KoNUM_DELETED_ALLSET = 61,
  KoNUM_DELETED_PROPERTY = 62,
  KoNUM_CHECKOUT_ALLSET = 63,
  KoNUM_CHECKOUT_PROPERTY = 64,
  KoNUM_PERSISTENT_LOCK_ALLSET = 65,
  KoNUM_PERSISTENT_LOCK = 66,
  KoNUM_PROPERTY_ONDEMAND_LSET = 67,
  KoNUM_PROPERTY_ONDEMAND = 68,
  KoNUM_PERSISTENT_PROPERTY = 69,
  KoNUM_GROUP_ONDEMAND_CSET = 71,
  KoNUM_GROUP_ONDEMAND = 72,
  KoNUM_GROUP = 73,
  KoNUM_INDIVIDUAL_INDIRECT_CSET = 74,
  KoNUM_INDIVIDUAL = 75,
  KoNUM_USER_ALLSET = 76,
  KoNUM_USER_ONDEMAND_CSET = 77,
  KoNUM_USER_ONDEMAND = 78,
  KoNUM_USER = 79,
  KoNUM_ATTRIBUTE_RIGHT = 85,
  KoNUM_CLASS_RIGHT = 86,
  KoNUM_RIGHT_ONDEMAND_CSET = 87,
  KoNUM_RIGHT_ONDEMAND = 88,
  KoNUM_RIGHT = 89,
  KoNUM_OLE_STORAGE = 93,
  KoNUM_OLE_STORAGE_ALLSET = 94,
  KoNUM_STORAGE = 95,
  KoNUM_CLUSTER_ONDEMAND_LSET = 96,
  KoNUM_CLUSTER_ONDEMAND = 97,
  KoNUM_CLUSTER = 98,
  KoNUM_FOOTPRINT = 99,
};
constexpr uint16_t KoNUM_FIRST_SYSTEM = KoNUM_WORKSPACE_INDIRECT_CSET;
constexpr uint16_t KoNUM_LAST_SYSTEM = KoNUM_FOOTPRINT;

// The static class id of a system class number (58 to 99), or null for any other number.
KoClassId* KoSysClassId(uint16_t number);

using KoUserOnDemandCSet = KoOnDemandList;
using KoGroupOnDemandCSet = KoOnDemandList;
using KoRightOnDemandCSet = KoOnDemandList;

class KoUser;

// Where an object that left the database now lives; written by the bucket.
class KoPersistentFootPrint : public KoObject {
 public:
  KoPersistentFootPrint() = default;
  // Runs KoObject's loading constructor and clears newRef.
  KoPersistentFootPrint(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);

  KoRef newRef;
};

class KoRight : public KoObject {
 public:
  KoRight() = default;
  KoRight(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);

  uint16_t rights = 0;
  KoClassId descId;
  KoUser* pUser = nullptr;
};

class KoClassRight : public KoRight {
 public:
  using KoRight::KoRight;
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);
};

class KoAttributeRight : public KoRight {
 public:
  using KoRight::KoRight;
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);

  KoClassId scope;
  uint16_t memberpos = 0;
  char typeId = 0;
  KoString from;
  KoString to;
};

class KoUser : public KoObject {
 public:
  KoUser() = default;
  KoUser(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);

  int16_t userId = 0;
  KoString loginName;
  KoString realName;
  KoGroupOnDemandCSet memberOf;
  KoRightOnDemandCSet rights;
};

class KoIndividual : public KoUser {
 public:
  using KoUser::KoUser;
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);

  KoString password;
};

class KoGroup : public KoUser {
 public:
  using KoUser::KoUser;
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);

  KoUserOnDemandCSet members;
};

// Abstract: its factory answers null.
class KoPersistentProperty : public KoObject {
 public:
  KoPersistentProperty() = default;
  KoPersistentProperty(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  // The record of the object obj.
  explicit KoPersistentProperty(const KoRef& object) : obj(object) {}
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);

  // A lazy reference to the object the record belongs to, bound to the record's database.
  KoOnDemand Obj() const;
  KoRef GetObjRef() const { return obj; }

  KoRef obj;
};

class KoPersistentLock : public KoPersistentProperty {
 public:
  using KoPersistentProperty::KoPersistentProperty;
  // A lock on obj itself: the origin is obj, the depth 0.
  KoPersistentLock(const KoRef& object, uint16_t lockMode, const KoString& user, int16_t userNumber,
                   const KoString& client);
  // A lock taken as part of a deep lock from the root object origin.
  KoPersistentLock(const KoRef& object, uint16_t lockMode, KoDepthMode lockDepth, const KoRef& root,
                   const KoString& user, int16_t userNumber, const KoString& client);
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);

  uint16_t mode = 0;
  int16_t userId = 0;
  KoString userName;
  KoString clientName;
  KoRef origin;
  uint16_t depth = 0;
};

class KoCheckOutProperty : public KoPersistentProperty {
 public:
  using KoPersistentProperty::KoPersistentProperty;
  // Takes a link on the lock record, which the destructor gives back.
  KoCheckOutProperty(const KoRef& object, const KoDateTime& workspace, const KoString& user, KoPersistentLock* lock);
  ~KoCheckOutProperty() override;
  KoCheckOutProperty(const KoCheckOutProperty&) = delete;
  KoCheckOutProperty& operator=(const KoCheckOutProperty&) = delete;
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);

  // The lock record with one more link on it (null when there is none); 0.
  int GetPersLock(KoPersistentLock*& out);
  // Gives back one link taken by GetPersLock; 0.
  int UngetPersLock();

  KoDateTime workspaceId{0, 0, 0, 0, 0, 0};  // a workspace is named by its creation time
  KoString userName;
  KoPersistentLock* pPersLock = nullptr;
};

class KoDeletedProperty : public KoPersistentProperty {
 public:
  using KoPersistentProperty::KoPersistentProperty;
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);
};

// The lazy references to property records that a query of their extent hands back.
class KoPersistentPropertyOnDemandLSet : public KoOnDemandSet {
 public:
  explicit KoPersistentPropertyOnDemandLSet(KoBase* base, int size = 0) : KoOnDemandSet(KoST_LSET, base, size) {}
  KoClassId GetClassId() const override { return *KoSysClassId(KoNUM_PROPERTY_ONDEMAND_LSET); }
  KoClassId GetDescId() const override { return *KoSysClassId(KoNUM_PROPERTY_ONDEMAND_LSET); }
};

class KoPersistentWorkspace : public KoObject {
 public:
  KoPersistentWorkspace() = default;
  KoPersistentWorkspace(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoPersistentWorkspace(const KoDateTime& id, const KoString& name, const KoString& server, const KoString& creator)
      : workspaceId(id), workspaceName(name), workspaceServer(server), creatorName(creator) {}
  KoClassId GetClassId() const override;
  static int KoOffsets(KoClassId& cls, int i);

  KoDateTime workspaceId{0, 0, 0, 0, 0, 0};
  KoString workspaceName;
  KoString workspaceServer;
  KoString creatorName;
};

// The compiled descriptions of the fifteen system classes, by class number; null for a number
// that has none (the lazy-reference and set types are described by hand).
const KoStaticSystemClass* KoSysStaticDesc(uint16_t number);

// The system factory table, in its fixed order, ended by a terminating entry.
KoFactoryTab* KoSystemFactoryTab();
// The entry of the system factory table for a class number, or null (numbers 100 and above
// are never looked up there).
const KoFactoryTab* KoSystemFactory(uint16_t number);
