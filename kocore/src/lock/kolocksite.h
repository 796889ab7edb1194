#pragma once
// KoLockSite: what the lock model asks of the database it works for. The descriptor table and
// its descriptors reach the database handle, the object manager, the buckets, the event service
// and the rights evaluation only through this interface; the local database manager implements
// it, tests use a fake.
#include <cstdint>

#include "kocore/kolockwatch.h"
#include "kotypes/koref.h"
#include "lock/koclientsession.h"

class KoMetaType;
class KoRecStream;
class KoObjectDesc;
class KoSharedObjectDesc;
class KoLockDesc;
class KoObjectUser;

class KoLockSite {
 public:
  virtual ~KoLockSite() = default;

  // The client being served (null on a local database).
  virtual KoClientRef CurrentClient() = 0;
  // The logged-in user's id; -3 when none.
  virtual int16_t CurrentUser() = 0;
  // The nesting level of the current client's application transaction (0 outside one).
  virtual int16_t TransactionLevel() { return 0; }
  // The descriptor the object manager holds for the client at the current level; null: use the
  // shared one.
  virtual KoObjectDesc* LookupLevel(const KoRef&, KoClientRef) { return nullptr; }

  // Counting of object locks per class (the class's bucket); an error refuses the lock.
  virtual int AddClassLock(const KoClassId&, KoMetaType*, const KoLockDesc&) { return 0; }
  virtual int RemoveClassLock(const KoClassId&, KoMetaType*, const KoLockDesc&) { return 0; }
  // After an unlock: the class's bucket notifies the object's watchers and its class watchers.
  virtual int NotifyUnlocked(KoSharedObjectDesc& desc);

  // The event service: delivers one watch note to the entry's owner.
  virtual int Notify(KoClientRef owner, const KoRef& object, const KoRef& root, uint16_t event,
                     const KoWatchSpec& spec, KoRecStream* data, uint16_t value1, uint16_t value2) = 0;

  // Rights: whether the database enforces them, the check of a client's user record, and the
  // access a lock mode needs. Without authorisation every check passes.
  virtual int AuthorizationEnabled() { return 0; }
  virtual int CheckUserRights(KoObjectUser&, uint16_t) { return 0; }
  // Whether the client may read objects of the class; asked before an object-state answer shows
  // users, references, locks or watches. Switched on with authorisation.
  virtual int CheckClassRead(KoClientRef, KoMetaType*) { return 0; }
  // Whether the client's user holds rights on the class that depend on member values: then no
  // object of the class is selected without its record being loaded and checked.
  virtual int ClassHasAttributeRights(KoClientRef, KoMetaType*) { return 0; }
};
