#pragma once
// KoBaseHandle: the reference from an object, set or description to its database. It holds the
// base registry's entry of the base, not the base, and only weakly: once the base has closed
// (its entry released) or its entry is gone with the root, every handle reads null.
#include <memory>

#include "kocore/kocore_export.h"

class KoBase;

// One entry of the base registry, shared with the handles bound to it.
struct KoBaseListItem {
  KoBase* base = nullptr;
  int state = 3;  // kBaseEntryReleased until the registry enters a base
};

class KOCORE_API KoBaseHandle {
 public:
  KoBaseHandle() = default;
  // Binds to the base registry's entry of the base; unbound when the base is null, not open or
  // not registered.
  KoBaseHandle& operator=(KoBase* base);

  // The entry's base; null for an unbound handle or a released entry. The entry is pinned while
  // it is read, so a registry change on another thread cannot free it under the reader.
  KoBase* GetBase() const {
    const std::shared_ptr<KoBaseListItem> entry = entry_.lock();
    return entry ? entry->base : nullptr;
  }
  operator KoBase*() const { return GetBase(); }
  KoBase* operator->() const { return GetBase(); }

 private:
  std::weak_ptr<KoBaseListItem> entry_;
};
