#pragma once
// KoObject: the part of a persistent object that class descriptions and record streams rely on:
// the database it is bound to, its object id and its class id. Class descriptions, members and
// index descriptions are persistent objects of the dictionary database in the same way.
//
// An object image starts at the object's address (GetBaseAddress): the offsets that a class's
// KoOffsets function answers count from there, this part included.
#include <cstdint>

#include "kocore/kocore_export.h"
#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"
#include "kotypes/koref.h"

class KoBase;
struct KoPtr2SurrTuple;

class KOCORE_API KoObject {
 public:
  KoObject() = default;
  // The loading constructor of every persistent class: the base and the object id it is read
  // with; the tuple is passed through to the object manager unchanged.
  KoObject(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple);
  virtual ~KoObject();
  KoObject(const KoObject&) = delete;
  KoObject& operator=(const KoObject&) = delete;

  // The null class id (0, 0) unless the class has one of its own.
  virtual KoClassId GetClassId() const;
  virtual void* GetBaseAddress() { return this; }

  // Binds the object to a base; 0.
  virtual int Assign(KoBase* base);
  KoBase* GetBase() const { return base_; }
  const KoObjId& GetObjId() const { return objId_; }
  void SetObjId(const KoObjId& id) { objId_ = id; }
  // The object's reference in its own base (database number 0).
  KoRef GetRef() const { return KoRef(objId_, 0, GetClassId()); }
  // 1 when the object has an object id (L or H not zero).
  int HasObjId() const { return objId_.L != 0 || objId_.H != 0; }

 private:
  KoBase* base_ = nullptr;
  KoObjId objId_;
};
