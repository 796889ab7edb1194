/*
 * Wraps the manager's constructor in a plain function that can be passed along.
 */
#include "support/fakelocktable.h"

namespace kolutest {

FakeMgrDbManager* makeLockTable(KoBase* base, KoClassDict* dictionary, uint16_t poolSize) {
  return new LockTableManager(base, dictionary, poolSize);
}

}  // namespace kolutest
