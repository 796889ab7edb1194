#pragma once
// KoObjectSet: a set of persistent objects bound to a database, with a default lock and watch,
// whole-set lock and watch words that follow every element, and a read-ahead count. Class
// extents (KoAllSet) are object sets without an element store; the stored sets take their
// store and element operations from here as well.
//
// The order of the virtual operations is fixed: the stored sets, the lazy-reference sets and
// the extents override them slot by slot. A set of type 1, 2 or 3 owns a compact, large or huge
// element store (KoSet) of object pointers (KoAM_POINTER) or lazy-reference images
// (KoAM_REFERENCE); every other type has none, and the operations that need one answer -2998.
//
// Whole-set locks and watches stay on the set: every element added later receives them, every
// element removed loses them, and a whole-set call that one element refuses is rolled back on
// the elements already done, leaving the words unchanged. Whole-set Unlock passes over an
// element that answers -2045 (it was unlocked on its own).
//
// Every public operation holds koApiLock.
#include <cstdint>
#include <memory>
#include <vector>

#include "kocore/kobasehandle.h"
#include "kocore/kocallback.h"
#include "kocore/kocore_export.h"
#include "kocore/kodepthmode.h"
#include "kocore/kolockwatch.h"
#include "kocore/koset.h"
#include "kocore/kosetkinds.h"
#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"
#include "kotypes/koref.h"

class KoBase;
class KoMetaType;
class KoObject;
class KoObjectNote;
class KoOnDemand;
class KoQTree;
class KoQuery;
class KoQueryRefList;
class KoString;
class KoWorkspace;

// Answers of sets (the texts are the error table's).
constexpr int KoSET_END = -2005;          // no element at the requested place
constexpr int KoSET_FULL = -2016;         // the store refused the element
constexpr int KoSET_NO_BASE = -2012;      // the set is bound to no database
constexpr int KoSET_NULL_ELEMENT = -2023; // a null element, or a reference without object
constexpr int KoSET_NOT_FOUND = -2026;    // "key is not found"
constexpr int KoSET_WRONG_CLASS = -2037;  // the element's class is not the set's
constexpr int KoSET_NOT_LOCKED = -2045;   // unlock of what the set does not hold
constexpr int KoSET_NOT_WATCHED = -2046;  // unwatch of what the set does not hold
constexpr int KoSET_LOCKED = -2048;       // identical lock already on the set
constexpr int KoSET_WATCHED = -2049;      // identical watch already on the set
constexpr int KoSET_NO_SPEC = -2060;      // no request given and no default
constexpr int KoSET_FOREIGN = -2201;      // a foreign object in a set without a store
constexpr int KoSET_NO_STORE = -2998;     // no element store, or a change the set refuses
constexpr int KoSET_NOT_IMPLEMENTED = -2999;

class KOCORE_API KoObjectSet : public KoCallback {
 public:
  // Element size: a pointer, or a KoOnDemand image for lazy references; size is the store's
  // initial capacity (huge store: the expected count).
  KoObjectSet(KoAccessMethod method, KoSetType type, KoBase* base = nullptr, int size = 0);
  // Gives every element its whole-set requests and its link back, then frees the store.
  ~KoObjectSet() override;
  KoObjectSet(const KoObjectSet&) = delete;
  KoObjectSet& operator=(const KoObjectSet&) = delete;

 protected:
  int _Notify(KoObjectNote* note) override { return Notify(note); }

 public:
  int Notify(KoObjectNote* note) override { return KoCallback::Notify(note); }
  KoObjectSet* AsObjectSet() override { return this; }
  // The element at pos as a loaded object, locked and watched (given request, else the default);
  // the caller receives one link. *out is null on every failure.
  virtual int baseGet(KoObject** out, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch);
  // The element at pos as a lazy reference, locked and watched.
  virtual int odGet(KoOnDemand& ref, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch);
  // Positions on the element with this reference; -2026 when there is none.
  virtual int baseFind(KoRef& ref);
  virtual KoClassId GetClassId() const = 0;
  virtual KoClassId GetDescId() const = 0;
  // Binds the set to another base (null unbinds); 0.
  virtual int Assign(KoBase* base);
  virtual int Seek(int32_t pos, KoSeekMode mode);
  virtual int32_t GetNum();
  virtual int SetReadAhead(uint16_t count);
  // Unlock and unwatch (given request, else the default) and give the caller's link back: the
  // first failure, else the object's remaining link count.
  virtual int Unget(KoOnDemand& ref, KoLockSpec* lock, KoWatchSpec* watch);
  virtual int Unget(KoObject* object, KoLockSpec* lock, KoWatchSpec* watch);
  virtual int Insert(KoOnDemand& ref);
  virtual int Insert(KoObject* object, int unused);
  virtual int Append(KoOnDemand& ref);
  virtual int Append(KoObject* object, int unused);
  virtual int Put(KoOnDemand& ref);
  virtual int Put(KoObject* object, int unused);
  virtual int Delete();
  virtual int Clear();
  virtual int Lock(KoLockSpec* lock);
  virtual int Unlock(KoLockSpec* lock);
  virtual int Watch(KoWatchSpec* watch);
  virtual int UnsetWatch(KoWatchSpec* watch);
  // Filters the objects in memory: into result (null: this set in place), in this set's order
  // or in the order of the query's sort members.
  virtual int Query(KoQuery* query, KoObjectSet* result, KoLockSpec* lock, KoWatchSpec* watch);
  virtual int32_t GetCurrentPos();
  // The set description of GetClassId in the bound base's dictionary; null when none.
  virtual KoMetaType* GetMetaType();
  // A new set of pointers to objects of the class of that name in the store of the set type,
  // null when there is no such set type.
  static KoObjectSet* Make(KoBase* base, const KoString& className, KoSetType setType);
  virtual int CheckOut(KoWorkspace* workspace, KoDepthMode depth, uint16_t flags);

  // The scan of an object-set query over this set: removes the objects the tree does not match,
  // deciding deferred sub-queries by batches (batchSlots deferred lists), and orders the rest by
  // the sortCount sort members. The first negative status, else the last warning.
  int QueryScan(KoQTree* tree, uint16_t batchSlots, int16_t sortCount);

  int Get(KoObject*& out, int32_t pos, KoSeekMode mode, KoLockSpec* lock = nullptr, KoWatchSpec* watch = nullptr);
  int Get(KoOnDemand& ref, int32_t pos, KoSeekMode mode, KoLockSpec* lock = nullptr, KoWatchSpec* watch = nullptr);
  int Find(KoObject* object);
  int Find(KoOnDemand& ref);
  int Find(const KoObjId& id);

  // Owned copies; null removes.
  void SetDefaultLock(KoLockSpec* lock);
  // The set's default, else the base's, else null.
  KoLockSpec* GetDefaultLock();
  void SetDefaultWatch(KoWatchSpec* watch);
  // The set's default (its target 0), else the base's, else null.
  KoWatchSpec* GetDefaultWatch();
  KoAccessMethod GetAccMethod() const { return accessMethod_; }
  KoSetType GetSetType() const { return setType_; }
  KoBase* GetBase() const { return base_; }

 protected:
  // The set queries clear and restore the whole-set words around their insertions.
  friend class KoSetQueryRun;
  // A set whose elements are images of elemSize bytes (a lazy-reference set's own image).
  KoObjectSet(KoAccessMethod method, KoSetType type, KoBase* base, int size, uint16_t elemSize);
  // The element store; null for a set without one.
  KoSet* GetStore() const { return store_.get(); }
  // The whole-set locks and watches on one element, each decoded request in turn; the first
  // failure is returned (requests already taken stay). The pointer form goes through the
  // object's own Lock and Watch, the reference form through the base's object manager.
  int TakeSetRequests(KoObject* object);
  int TakeSetRequests(const KoRef& ref);
  // Takes them off again (unlock per lock bit, unset watch per watch byte); first failure.
  int DropSetRequests(KoObject* object);
  int DropSetRequests(const KoRef& ref);
  // 0, or -2037 when "BeTypeSafe" is on and the class number is not the set's class or one
  // derived from it (the list is built at the first check).
  int CheckClass(uint16_t classNumber);
  // The lock to apply: the one given, else the default; null when none or KoLM_NONE.
  KoLockSpec* EffectiveLock(KoLockSpec* given);
  // The watch to apply: the one given, else the default; null when none or mode 0.
  KoWatchSpec* EffectiveWatch(KoWatchSpec* given);
  // A copy of the watch request targeted at this set's serial number; without a callback object
  // of its own it calls the set's Notify.
  KoWatchSpec TargetedCopy(const KoWatchSpec& watch);

  uint32_t lockWord_ = 0;   // OR of the encoded locks on the whole set
  uint32_t watchWord_ = 0;  // OR of the encoded watches on the whole set
  uint16_t readAhead_ = 0;  // 0: no read-ahead

 private:
  // The element at the current position as an object pointer: 0, -2005 or -2998.
  int currentObject(KoObject*& object);
  // Moves (unless pos 0 from the current element), reads the element and applies the lock and
  // watch (given, else the default) through the object, or through `as` set to it; a failed
  // watch gives the lock back. The object is set whenever the element was read.
  int fetch(KoObject*& object, int32_t pos, KoSeekMode mode, KoLockSpec* lock, KoWatchSpec* watch, KoOnDemand* as);
  // The whole-set words on one element, through the object (when given) or the reference.
  int setRequests(KoObject* object, const KoRef* ref, bool take);
  int addObject(KoObject* object, bool insert);
  int addReference(KoOnDemand& ref, bool insert);
  // Runs one whole-set lock or unlock over the elements with rollback (see the header comment).
  int walkLock(KoLockSpec& spec, bool lock);
  int walkWatch(KoWatchSpec& spec, bool watch);
  // Matches the deferred entries of one batch slot by the bucket of its sub-query's class and
  // leaves the marks in the list. progressDone/progressTotal: entries done before, of all slots.
  int queryBatch(KoQueryRefList& list, uint32_t& progressDone, uint32_t progressTotal);

  KoBase* base_ = nullptr;
  KoAccessMethod accessMethod_;
  KoSetType setType_;
  std::unique_ptr<KoSet> store_;
  std::unique_ptr<KoLockSpec> defaultLock_;
  std::unique_ptr<KoWatchSpec> defaultWatch_;
  bool classListBuilt_ = false;
  std::vector<uint16_t> classList_;  // the set's class and every class derived from it
};
