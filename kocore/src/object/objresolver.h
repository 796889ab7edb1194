#pragma once
// KoObjResolver: what the record layer asks of the object manager when a record names other
// objects: store an object reached from the one being stored, fetch the object a reference
// names, release a fetched object, find one in memory. A record stream without a resolver
// writes references only and loads every reference as a null pointer.
#include "kotypes/koref.h"

class KoObject;

class KoObjResolver {
 public:
  virtual ~KoObjResolver() = default;
  virtual int Store(KoObject* object, int depth) = 0;
  // 0 and the object; -2017, -2018, -2023 or -2003 when there is none to have.
  virtual int Get(const KoRef& ref, KoObject*& out) = 0;
  virtual void Forget(KoObject* object) = 0;
  virtual KoObject* FindCached(const KoRef& ref) = 0;
};
