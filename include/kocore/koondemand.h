#pragma once
// KoOnDemand: a lazy reference inside an object image: the reference, the base of the object
// that holds it and the base of the referenced object (null while it is not resolved).
#include "kocore/kocore_export.h"
#include "kotypes/koref.h"

class KoBase;

class KOCORE_API KoOnDemand {
 public:
  KoOnDemand() = default;
  virtual ~KoOnDemand();
  void SetRef(const KoRef& ref) { ref_ = ref; }
  const KoRef& GetRef() const { return ref_; }
  KoRef& Ref() { return ref_; }
  // 1 when the reference names an object (object id and class number not zero).
  int IsSet() const { return (ref_.objId.L != 0 || ref_.objId.H != 0) && ref_.classId.classNumber != 0; }
  KoBase* referringBase = nullptr;
  KoBase* referencedBase = nullptr;

 private:
  KoRef ref_;
};
