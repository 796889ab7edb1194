// From a change of an object to the application: the descriptor's watchers are notified, the
// note is handed to the watch registry, and the registry calls the application's callbacks
// through their method references in serial-number order. Also the client identity's login.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/kowatchreg.h"
#include "kocore/konote.h"
#include "lock/kodesctab.h"
#include "support/fakelocksite.h"

namespace {

// A local database: a note for a watch entry goes to the registry's callbacks of its request.
class RegistrySite : public kolutest::FakeLockSite {
 public:
  int Notify(KoClientRef owner, const KoRef& object, const KoRef& root, uint16_t event,
             const KoWatchSpec& spec, KoRecStream* data, uint16_t value1, uint16_t value2) override {
    FakeLockSite::Notify(owner, object, root, event, spec, data, value1, value2);
    KoObjectNote note(object, root, event, spec.depth, value1);
    return KoWatchRegistry::Get()->Deliver(spec, &note);
  }
};

class Listener : public KoCallback {
 public:
  explicit Listener(std::vector<std::string>* log) : log_(log) {}
  int OnChange(KoObjectNote* note) {
    log_->push_back(std::to_string(GetSerial()) + ":" + std::to_string(note->GetEvent()) + "@" +
                    std::to_string(note->GetObject().objId.L));
    return 0;
  }

 private:
  std::vector<std::string>* log_;
};

KoMethodRef::NoteMethod onChange() { return static_cast<KoMethodRef::NoteMethod>(&Listener::OnChange); }

TEST(WatchNoteTest, ChangesAndUnlocksReachCallbacksInSerialOrder) {
  KoWatchRegistry::Acquire();
  {
    RegistrySite site;
    KoObjectDescTable table(&site);
    std::vector<std::string> log;
    KoCallback watcher;  // the object on whose behalf the watches are set
    Listener early(&log);
    Listener late(&log);
    const uint16_t mode = KoWM_STORE | KoWM_UNLOCK;
    // Registered late first: the order of delivery is the serial numbers', not the registration's.
    for (Listener* listener : {&late, &early}) {
      KoWatchSpec spec(mode, KoDM_OBJECT, KoMethodRef(listener, onChange()));
      spec.target = watcher.GetSerial();
      ASSERT_EQ(KoWatchRegistry::Get()->Add(spec), 0);
    }
    KoWatchSpec watchSpec(mode, KoDM_OBJECT);
    watchSpec.target = watcher.GetSerial();
    KoRef ref = kolutest::fakeLockRef(5);
    KoWatchDesc watch(&watchSpec, nullptr);
    KoLockDesc lock(KoLM_UPDATE, KoDM_OBJECT, nullptr);
    KoAcquireRequest request;
    request.ref = &ref;
    request.watch = &watch;
    request.lock = &lock;
    ASSERT_EQ(table.Acquire(request), kDescCreated);

    request.desc->NotifyWatchers(KoWM_STORE, nullptr, nullptr, nullptr, 0, 0);
    KoLockSpec unlockSpec(KoLM_UPDATE, KoDM_OBJECT);
    ASSERT_EQ(table.Unlock(&ref, &unlockSpec, nullptr), 0);
    std::string e = std::to_string(early.GetSerial());
    std::string l = std::to_string(late.GetSerial());
    EXPECT_EQ(log, (std::vector<std::string>{e + ":1@5", l + ":1@5", e + ":32@5", l + ":32@5"}));
  }
  KoWatchRegistry::Release();
  EXPECT_EQ(KoWatchRegistry::Get(), nullptr);
}

TEST(ClientSessionTest, LoginUserAndSerials) {
  struct Case {
    int16_t id;
    int expected;
  } cases[] = {{0, -2308}, {-3, -2308}, {5, 0}, {-1, 0}};
  for (const Case& c : cases) {
    KoClientSession session(1, "c");
    session.SetLogin("name", c.id);
    KoString name;
    int16_t id = 99;
    EXPECT_EQ(session.GetLoginUser(name, id), c.expected) << c.id;
    EXPECT_EQ(id, c.id);
  }
  KoClientSession first(1, "a");
  KoClientSession second(1, "a");
  EXPECT_GT(second.GetSerial(), first.GetSerial());
  EXPECT_EQ(clientSerial(nullptr), 0u);
  EXPECT_FALSE(sameClient(&first, &second));
}

}  // namespace
