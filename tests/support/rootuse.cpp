/*
 * Ties one use of the process root to an object's lifetime and passes registrations on only while
 * a root exists.
 */
#include "support/rootuse.h"

#include "kocore/koroot.h"

namespace kolutest {

RootUse::RootUse() { InitKOLU(nullptr, nullptr); }

RootUse::~RootUse() {
  if (KoBase::KOLU() != nullptr) DeinitKOLU();
}

void RootUse::Register(KoBase& base) {
  if (KoRoot* root = KoBase::KOLU()) root->AddBase(&base);
}

void RootUse::Unregister(KoBase& base) {
  if (KoRoot* root = KoBase::KOLU()) root->RemoveBase(&base);
}

}  // namespace kolutest
