/*
 * Binds a handle to the root's registry entry for an open base and remembers the base read from it
 * together with a generation number.
 */
#include "kocore/kobasehandle.h"

#include <atomic>
#include <cassert>

#include "api/kobaselist.h"
#include "kocore/kobase.h"
#include "kocore/kocritsect.h"
#include "kocore/koroot.h"

constinit std::atomic<uint64_t> KoBaseHandle::generation_{1};

KoBaseHandle& KoBaseHandle::operator=(KoBase* base) {
  entry_.reset();
  keptAt_ = kNothingKept;
  KoRoot* root = KoBase::KOLU();
  if (!root || !base || base->GetState() != KoBase::kStateOpen) return *this;
  entry_ = root->Bases().EntryOf(base);
  return *this;
}

KoBase* KoBaseHandle::readAndKeep() const {
  assert(koApiLock.HeldByThisThread());
  // EntriesChanged moves the counter on, so a number kept here no longer matches afterwards.
  keptAt_ = generation_.load(std::memory_order_relaxed);
  kept_ = GetBase();
  return kept_;
}

void KoBaseHandle::EntriesChanged() { generation_.fetch_add(1, std::memory_order_relaxed); }
