#pragma once
// KoObject: the base of every persistent class, the application's and the system's, and of the
// class descriptions and their parts. It gives an object its identity (KoObjId), binds it to an
// open database through a KoBaseHandle, counts the links that hold it in memory, and turns
// every persistence operation into a call on the object manager of its database.
//
// Links: 1 after construction (the creator's). The object manager and references take links
// (Remember) and give them back (Forget); the last Forget deletes the object. The cache of the
// object manager holds no link: an object leaves the cache when it is destroyed, so the cache
// never names a destroyed object. The object knows the cache that holds it, and a cache that
// goes first tells its objects, so neither side ever reaches the other after its end.
//
// An object is assigned when its handle is bound (the base is open and registered). It is
// stored when its object id has L or H non-zero.
//
// An object image starts at the object's address (GetBaseAddress): the offsets that a class's
// KoOffsets function answers count from there, this part included.
//
// Every public operation holds koApiLock.
#include <cstdint>

#include "kocore/kobasehandle.h"
#include "kocore/kocallback.h"
#include "kocore/kocore_export.h"
#include "kocore/kodepthmode.h"
#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"
#include "kotypes/koref.h"

class KoBase;
class KoLockSpec;
class KoMgr;
class KoMetaType;
class KoObjectState;
class KoString;
class KoWatchSpec;
class KoWorkspace;
struct KoPtr2SurrTuple;

constexpr int KoERR_OBJ_NOT_ASSIGNED = -2012;   // "object is not assigned"
constexpr int KoERR_OBJ_REASSIGN = -2013;       // "you can not reassign an object"
constexpr int KoERR_OBJ_NO_DEFAULT = -2060;     // "no default lock or watch has been set"
constexpr int KoERR_OBJ_NOT_BUILT = -2999;      // "not implemented"

class KOCORE_API KoObject : public KoCallback {
 public:
  // A transient object: no base, no id, one link.
  KoObject();
  // One link; bound to the base and, when that succeeds, registered with its object manager,
  // which gives the object a new id and enters it in the cache.
  explicit KoObject(KoBase* base);
  // The loading constructor of every persistent class: the base and the object id it is read
  // with; the tuple is the loader's and passes through unchanged.
  KoObject(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
  // An assigned object of an open base leaves its object manager.
  ~KoObject() override;
  KoObject(const KoObject&) = delete;

  // The generated classes answer their class id; an object without a class of its own (the
  // dictionary's transient member parameters) answers the null class id (0, 0).
  virtual KoClassId GetClassId() const { return KoClassId(); }
  // Copies nothing: identity, base and links are never copied.
  virtual KoObject& operator=(const KoObject&) { return *this; }
  virtual unsigned short Remember();
  // 0 at once for a count of 0; else one link less, and at 0 the object deletes itself.
  virtual unsigned short Forget();
  virtual int Refresh();
  virtual void Activate() {}
  // -2013 when assigned; -2012 when the base is not open or has no object manager.
  virtual int Assign(KoBase* base);
  // Leaves the object manager; the handle is unbound and the whole id becomes 0. Always 0.
  virtual int UnAssign();
  virtual int Store(KoDepthMode depth);
  // -2012 also when not stored; on success the block id becomes 0 (L and H stay).
  virtual int Delete(KoDepthMode depth);
  // A null request takes the base's default (-2060 without one); mode 0x3F7 answers 0.
  virtual int Lock(KoLockSpec* lock);
  virtual int Unlock(KoLockSpec* lock);
  // A null request takes the base's default (-2060 without one); mode 0 answers 0. A request without
  // target watches for this object: its target becomes this object's serial number and (for
  // Watch) its empty callback this object's Notify, and it is entered into (for UnsetWatch
  // removed from) the watch registry first.
  virtual int Watch(KoWatchSpec* watch);
  virtual int UnsetWatch(KoWatchSpec* watch);
  // Copies the object into another open base and makes this object the copy there, with the
  // objects its references reach as the depth mode follows them (each once); the records in the
  // old base stay. 0; 2401 when an object was not copied because the target has it; 2201 when a
  // reference that should be followed names a third base; else the first error, after which the
  // target holds nothing of it and every object is the old base's again. -2012 when this object
  // or the target is not assigned and open.
  virtual int Move(KoBase* target, KoDepthMode depth);
  // "(H/L#B)".
  virtual void GetInfo(KoString* text);
  // The lock and watch state of the stored object. -2012 when not stored.
  virtual int GetObjectInfo(KoObjectState& state);
  // The description of the object's class in its base's dictionary; null when none.
  virtual KoMetaType* GetMetaType();
  // A new object of the class of that name, null when there is no such persistent class or
  // nothing could be made.
  static KoObject* Make(KoBase* base, const KoString& name);
  virtual void* GetBaseAddress() { return this; }
  // Check-out into a workspace is not built: -2999.
  virtual int CheckOut(KoWorkspace* ws, KoDepthMode depth, unsigned short lockMode);
  int UpdateSource(KoDepthMode depth, unsigned short lockMode);
  int CheckIn(KoDepthMode depth);

  // Leaves the current object manager, binds to the new base, clears the block id and
  // registers there when that base has an object manager.
  void ReAssign(KoBase* base);
  // Sets the reference's object id and class id; returns it.
  KoRef& GetRef(KoRef& ref) const;
  // The object's reference in its own base (database number 0).
  KoRef GetRef() const { return KoRef(objId_, 0, GetClassId()); }
  // 1 when assigned and stored and the base's object-id index holds the object.
  unsigned short IsStored();

  unsigned short GetLinkCount() const { return static_cast<unsigned short>(links_ & kLinkCountMask); }
  // Keeps the visited mark.
  void SetLinkCount(unsigned short count) { setLinkCount(count); }
  // The mark that the deep operations of the object manager set against cycles.
  void SetVisited() { links_ = static_cast<uint16_t>(links_ | kVisitedBit); }
  void ClearVisited() { links_ = static_cast<uint16_t>(links_ & ~kVisitedBit); }
  int IsVisited() const { return (links_ & kVisitedBit) != 0; }

  // The handle's base; for an object that a dictionary holds, that dictionary even while it is
  // not registered as open (it owns the object, so it outlives it).
  KoBase* GetBase() const;
  int IsAssigned() const { return base_.GetBase() != nullptr; }
  const KoObjId& GetObjId() const { return objId_; }
  void SetObjId(const KoObjId& id) { objId_ = id; }
  // 1 when the object has an object id (L or H not zero).
  int HasObjId() const { return objId_.L != 0 || objId_.H != 0; }

 private:
  static constexpr uint16_t kLinkCountMask = 0x7FFF;
  static constexpr uint16_t kVisitedBit = 0x8000;

  friend class KoMgr;  // enters and clears cachedIn_

  // Binds the handle and remembers a dictionary; 1 when the handle is bound.
  int bind(KoBase* base);
  void registerWithManager();
  void leaveCache();
  void setLinkCount(unsigned count) {
    links_ = static_cast<uint16_t>((links_ & kVisitedBit) | (count & kLinkCountMask));
  }

  KoObjId objId_;
  KoBaseHandle base_;
  KoBase* dictionary_ = nullptr;  // the dictionary holding the object, when it is one
  KoMgr* cachedIn_ = nullptr;     // the object manager whose cache holds the object
  uint16_t links_ = 1;            // bits 0-14 the link count, bit 15 the visited mark
};
