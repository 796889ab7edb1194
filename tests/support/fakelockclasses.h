#pragma once
// A class hierarchy with one class lock state per class, for tests of class locks: the current
// client and user are set by the test, uses of objects are answered by a real descriptor table,
// and every class watch note is recorded.
#include <map>
#include <memory>
#include <vector>

#include "lock/koclasslock.h"
#include "lock/kodesctab.h"

namespace kolutest {

struct FakeClassNote {
  KoClientRef owner;
  uint16_t event;
  bool withData;
};

class FakeLockClasses : public KoClassLockSite {
 public:
  explicit FakeLockClasses(KoObjectDescTable* table) : table_(table) {}
  // A class and the class it derives from (0: none).
  void AddClass(uint16_t number, uint16_t base);
  KoClassLockState& State(uint16_t number) { return *states_.at(number); }

  KoClientRef CurrentClient() override { return client; }
  int16_t CurrentUser() override { return user; }
  int ClassWithDerived(uint16_t classNumber, std::vector<uint16_t>& classes) override;
  int StateOf(uint16_t classNumber, KoClassLockState*& state) override;
  int OtherClientUses(const std::vector<uint16_t>& classes, KoClientRef other) override {
    return table_ != nullptr && table_->OtherClientUsesClass(classes, other);
  }
  int Notify(KoClientRef owner, const KoRef&, uint16_t event, const KoWatchSpec&, KoRecStream* data, uint16_t,
             uint16_t) override {
    notes.push_back({owner, event, data != nullptr});
    return 0;
  }

  KoClientRef client = nullptr;
  int16_t user = -3;
  std::vector<FakeClassNote> notes;

 private:
  KoObjectDescTable* table_;
  std::map<uint16_t, uint16_t> baseOf_;
  std::map<uint16_t, std::unique_ptr<KoClassLockState>> states_;
};

}  // namespace kolutest
