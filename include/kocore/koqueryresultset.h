#pragma once
// KoQueryResultSet: an object set whose class id and description id are given when it is made,
// for the temporary working set of an object-set query that cannot work in the caller's result
// set directly. Everything else is KoObjectSet's.
#include "kocore/kocore_export.h"
#include "kocore/koobjectset.h"

class KOCORE_API KoQueryResultSet : public KoObjectSet {
 public:
  KoQueryResultSet(const KoClassId& classId, const KoClassId& descId, KoAccessMethod method, KoSetType type,
                   KoBase* base, int size)
      : KoObjectSet(method, type, base, size), classId_(classId), descId_(descId) {}
  KoClassId GetClassId() const override { return classId_; }
  KoClassId GetDescId() const override { return descId_; }

 private:
  KoClassId classId_;
  KoClassId descId_;
};
