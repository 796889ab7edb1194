#pragma once
// KoOnDemand: a persistent reference that loads its object only when asked (Get). It holds a
// KoRef and the base the object lives in, or, for a reference into a foreign database (database
// number not 0), the base the reference belongs to, from which the foreign base is opened on
// first use through that base's foreign-database directory. It follows objects that were moved
// to another database (the object manager answers -2204 with the reference rewritten), and may
// hold one link on its in-memory object (a responsible reference).
//
// Life: empty -> set (constructor, SetReference, assignment) -> resolved (the object base bound
// at the first access of a foreign reference) -> moved (after a followed move the reference names
// the new place for good). A responsible reference gives its link back when it is destroyed.
//
// Virtual operations in slot order: _Notify, the destructor, Notify, GetClassId, GetDescId,
// GetCurrentDescId, GetObjectInfo, GetMetaType, CheckOut. Every operation holds koApiLock.
#include <cstdint>

#include "kocore/kobasehandle.h"
#include "kocore/kocallback.h"
#include "kocore/kocore_export.h"
#include "kocore/kodepthmode.h"
#include "kotypes/koclassid.h"
#include "kotypes/koref.h"
#include "kotypes/kostring.h"

class KoBase;
class KoLockSpec;
class KoMetaType;
class KoMgr;
class KoObject;
class KoObjectState;
class KoWatchSpec;
class KoWorkspace;

constexpr int KoOD_NO_REFERENCE = -2023;  // "no valid reference to an object"
constexpr int KoOD_NO_BASE = -2012;       // no base bound; an object not assigned or not stored
constexpr int KoOD_NO_DEFAULT = -2060;    // no request given and no default in the base
constexpr int KoOD_UNRESOLVED = -2201;    // "reference to foreign database could not be resolved"
constexpr int KoOD_NO_DATABASE = -2031;   // "there is no database found"
constexpr int KoOD_MOVED = -2204;         // "object moved to other base"
constexpr int KoOD_NO_CHECKOUT = -2409;   // the workspace's check-out is not running

class KOCORE_API KoOnDemand : public KoCallback {
 public:
  static constexpr uint16_t kResponsible = 0x1;    // holds one link on the in-memory object
  static constexpr uint16_t kReadAheadLink = 0x2;  // a lazy-reference set holds one more link

  KoOnDemand();
  explicit KoOnDemand(KoBase* base);
  // With a non-zero database number the base is the referring base, else the object base.
  KoOnDemand(const KoRef& ref, KoBase* base);
  // A copy of a responsible reference is responsible too (it takes a link of its own).
  KoOnDemand(const KoOnDemand& other);
  // An assigned and stored object; responsible non-zero takes a link on it.
  KoOnDemand(KoObject* object, int responsible);
  KoOnDemand& operator=(const KoOnDemand& other);
  // SetReference(object, 1).
  KoOnDemand& operator=(KoObject* object);
  ~KoOnDemand() override;

 protected:
  int _Notify(KoObjectNote* note) override { return Notify(note); }

 public:
  int Notify(KoObjectNote* note) override;
  // The on-demand class's class id (a generated subclass answers its target class).
  virtual KoClassId GetClassId() const;
  virtual KoClassId GetDescId() const;
  // The class id the reference holds.
  virtual KoClassId GetCurrentDescId() const;
  virtual int GetObjectInfo(KoObjectState& state);
  virtual KoMetaType* GetMetaType();
  // A new lazy reference of the class of that name (its type className + "OnDemand"), null when
  // there is none.
  static KoOnDemand* Make(KoBase* base, const KoString& className);
  virtual int CheckOut(KoWorkspace* workspace, KoDepthMode depth, unsigned short lockMode);

  // Gives a held link back, then refers to the object (database number 0): 0; null empties;
  // an object not assigned or not stored empties and answers -2012.
  int SetReference(KoObject* object, int responsible);

  int operator==(const KoOnDemand& other) const;
  int operator!=(const KoOnDemand& other) const { return !(*this == other); }
  int operator==(KoObject* object) const;
  int operator!=(KoObject* object) const;

  const KoRef& GetRef() const { return ref_; }
  KoRef& GetRef(KoRef& out) const {
    out = ref_;
    return out;
  }
  // When the reference differs: the held link goes, then the reference is copied.
  void SetRef(const KoRef& ref);
  // The reference itself, for the record layer that completes it in place.
  KoRef& Ref() { return ref_; }
  // 1 when the reference names an object (object id and class number not zero).
  int IsSet() const { return (ref_.objId.L != 0 || ref_.objId.H != 0) && ref_.classId.classNumber != 0; }

  // Links. KOONDEMANDMODE set in the environment at start-up: none of these take or give links.
  void Remember();
  void BeResponsible();
  void Forget();
  int IsResponsible() const { return (flags & kResponsible) != 0; }
  int HasReadAheadLink() const { return (flags & kReadAheadLink) != 0; }
  void SetReadAheadLink() { flags = static_cast<uint16_t>(flags | kReadAheadLink); }
  void DropReadAheadLink();

  // Loads the object (from the cache or the database) with the lock and watch (given, else the
  // base's default; KoLM_NONE and mode 0 count as none), following moves; obj receives a link.
  int Get(KoObject*& obj, KoLockSpec* lock = nullptr, KoWatchSpec* watch = nullptr, unsigned short follow = 1);
  // Unlocks and unwatches, then gives obj's link back: the remaining link count, or the first error.
  int Unget(KoObject* obj, KoLockSpec* lock = nullptr, KoWatchSpec* watch = nullptr);
  int Delete(KoDepthMode depth);
  int Lock(KoLockSpec* lock);
  int Unlock(KoLockSpec* lock);
  int Watch(KoWatchSpec* watch);
  int UnsetWatch(KoWatchSpec* watch);
  unsigned short IsInMemory();
  KoString GetServerName();
  KoString GetDatabaseName();
  int CheckIn(KoDepthMode depth);
  int UpdateSource(KoDepthMode depth, unsigned short lockMode);
  // Opens the foreign base by names through the referring base: it becomes the object base.
  int OpenForeign(const KoString& server, const KoString& name);

  // The base whose directory gives the database number meaning; bound only for a foreign reference.
  KoBaseHandle referringBase;
  // The base the object lives in; for a foreign reference null until it is resolved.
  KoBaseHandle referencedBase;
  uint16_t flags = 0;

 private:
  // Resolves the object base of a foreign reference.
  int _GetBase();
  // The answer of a foreign open: the base found becomes the object base; status 2 is -2031,
  // status 4 empties the reference, anything else is -2201.
  int bindForeign(KoBase* found, int status);
  // The start of every access: -2023, -2012, or the resolution's failure.
  int begin();
  // After -2204: binds the base of the new place and fixes the database number.
  int FollowMove(int16_t numberBefore);
  // One object-manager call with the database number cleared, repeated after followed moves.
  template <class Call>
  int withMoves(Call call);
  // Lock or Unlock / Watch or UnsetWatch of the reference: the request given, else the default.
  int lockCall(KoLockSpec* lock, int (KoMgr::*call)(const KoRef&, KoLockSpec*));
  int watchCall(KoWatchSpec* watch, bool set);
  // The object base's object manager; null when not bound or not open.
  // Every caller holds the API lock.
  KoBase* objectBase() const { return referencedBase.GetBaseUnderLock(); }

  KoRef ref_;
};
