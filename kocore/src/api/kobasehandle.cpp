#include "kocore/kobasehandle.h"

#include "api/kobaselist.h"
#include "kocore/kobase.h"
#include "kocore/koroot.h"

KoBaseHandle& KoBaseHandle::operator=(KoBase* base) {
  entry_.reset();
  item_ = nullptr;
  KoRoot* root = KoBase::KOLU();
  if (!root || !base || base->GetState() != KoBase::kStateOpen) return *this;
  std::shared_ptr<KoBaseListItem> entry = root->Bases().EntryOf(base);
  entry_ = entry;
  item_ = entry.get();
  return *this;
}
