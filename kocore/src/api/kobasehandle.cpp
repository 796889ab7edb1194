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
