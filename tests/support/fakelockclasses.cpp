/*
 * Holds the class tree as a map from class to base and gives each class its own lock state,
 * replaced if the class is added again.
 */
#include "support/fakelockclasses.h"

namespace kolutest {

void FakeLockClasses::AddClass(uint16_t number, uint16_t base) {
  baseOf_[number] = base;
  states_[number] = std::make_unique<KoClassLockState>(this, number);
}

int FakeLockClasses::ClassWithDerived(uint16_t classNumber, std::vector<uint16_t>& classes) {
  classes = {classNumber};
  // Breadth first: every class whose base is already in the list.
  for (size_t i = 0; i < classes.size(); ++i) {
    // The list grows while it is walked: with 101 derived from 100 and 102 from 101, {100} becomes
    // {100, 101}, then {100, 101, 102}.
    for (auto& [number, base] : baseOf_) {
      if (base == classes[i]) classes.push_back(number);
    }
  }
  return 0;
}

int FakeLockClasses::StateOf(uint16_t classNumber, KoClassLockState*& state) {
  auto it = states_.find(classNumber);
  state = it != states_.end() ? it->second.get() : nullptr;
  return state != nullptr ? 0 : -2090;
}

}  // namespace kolutest
