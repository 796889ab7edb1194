#include "kocore/kobasehandle.h"

#include "api/kobaselist.h"
#include "kocore/kobase.h"
#include "kocore/koroot.h"

KoBaseHandle& KoBaseHandle::operator=(KoBase* base) {
  entry_.reset();
  KoRoot* root = KoBase::KOLU();
  if (!root || !base || base->GetState() != KoBase::kStateOpen) return *this;
  entry_ = root->Bases().EntryOf(base);
  return *this;
}

KoBase* KoBaseHandle::GetBase() const {
  std::shared_ptr<KoBaseListItem> entry = entry_.lock();
  return entry ? entry->base : nullptr;
}
