#pragma once
// KoBaseHandle: the reference from an object, set or description to its database. It holds the
// base registry's entry of the base, not the base, and only weakly: once the base has closed
// (its entry released) or its entry is gone with the root, every handle reads null.
#include <atomic>
#include <cstdint>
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
  // A copy shares the entry and so its kept answer; a handle moved from is unbound and keeps none.
  KoBaseHandle(const KoBaseHandle&) = default;
  KoBaseHandle& operator=(const KoBaseHandle&) = default;
  KoBaseHandle(KoBaseHandle&& other) noexcept
      : entry_(std::move(other.entry_)), kept_(other.kept_), keptAt_(other.keptAt_) {
    other.keptAt_ = kNothingKept;
  }
  KoBaseHandle& operator=(KoBaseHandle&& other) noexcept {
    entry_ = std::move(other.entry_);
    kept_ = other.kept_;
    keptAt_ = other.keptAt_;
    if (&other != this) other.keptAt_ = kNothingKept;
    return *this;
  }
  // Binds to the base registry's entry of the base; unbound when the base is null, not open or
  // not registered.
  KoBaseHandle& operator=(KoBase* base);

  // The entry's base; null for an unbound handle or a released entry. The entry is pinned while
  // it is read, so a registry change on another thread cannot free it under the reader.
  KoBase* GetBase() const {
    const std::shared_ptr<KoBaseListItem> entry = entry_.lock();
    return entry ? entry->base : nullptr;
  }
  // GetBase's answer, for a caller that holds the API lock. The answer of the last such read is
  // kept until a base registry next lets go of an entry (every registry change that can make a
  // handle read otherwise runs under that lock), so a repeated read neither pins the entry nor
  // touches its shared counts.
  KoBase* GetBaseUnderLock() const {
    return keptAt_ == generation_.load(std::memory_order_relaxed) ? kept_ : readAndKeep();
  }
  // Called by the base registries, under the API lock, whenever an entry is released or leaves
  // a registry: every kept answer is read afresh.
  static void EntriesChanged();

  operator KoBase*() const { return GetBase(); }
  KoBase* operator->() const { return GetBase(); }

 private:
  // No kept answer (the registries' generation starts above it).
  static constexpr uint64_t kNothingKept = 0;

  KoBase* readAndKeep() const;

  // Stepped by every registry change a handle could read (under the API lock, but for the
  // registries' own end); read under the API lock.
  static std::atomic<uint64_t> generation_;

  std::weak_ptr<KoBaseListItem> entry_;
  mutable KoBase* kept_ = nullptr;
  mutable uint64_t keptAt_ = kNothingKept;  // the registries' generation kept_ was read in
};
