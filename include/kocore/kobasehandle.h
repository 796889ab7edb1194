#pragma once
// KoBaseHandle: the reference from an object, set or description to its database. It holds the
// base registry's entry of the base, not the base, and only weakly: once the base has closed
// (its entry released) or its entry is gone with the root, every handle reads null.
#include <memory>

#include "kocore/kocore_export.h"

class KoBase;
struct KoBaseListItem;

class KOCORE_API KoBaseHandle {
 public:
  KoBaseHandle() = default;
  // Binds to the base registry's entry of the base; unbound when the base is null, not open or
  // not registered.
  KoBaseHandle& operator=(KoBase* base);

  // The entry's base; null for an unbound handle or a released entry.
  KoBase* GetBase() const;
  operator KoBase*() const { return GetBase(); }
  KoBase* operator->() const { return GetBase(); }

 private:
  std::weak_ptr<KoBaseListItem> entry_;
};
