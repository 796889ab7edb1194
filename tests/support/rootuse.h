#pragma once
// A use of the process root for as long as its holder lives, so that a fake database handle can
// be registered as open and object handles bind to it. A base class listed before KoBase makes
// the root exist before the handle is constructed and end after it.
#include "kocore/kobase.h"

namespace kolutest {

class RootUse {
 public:
  RootUse();
  ~RootUse();
  RootUse(const RootUse&) = delete;
  RootUse& operator=(const RootUse&) = delete;

  // Enters an open handle in the root's base registry / takes it out again (nothing without a
  // root, which a test's own root teardown may have ended first).
  static void Register(KoBase& base);
  static void Unregister(KoBase& base);
};

}  // namespace kolutest
