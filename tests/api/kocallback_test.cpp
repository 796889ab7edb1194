// Callback objects, method references, the exception manager's routing and the watch registry
// that hands watch notes to application callbacks.
#include "kocore/kocallback.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/kowatchreg.h"
#include "kocore/kobase.h"
#include "kocore/koexcmgr.h"
#include "kocore/konote.h"
#include "kocore/koroot.h"
#include "support/tmpdir.h"

namespace {

// Records which member was called, with what.
class Recorder : public KoActionCallback {
 public:
  // The log is borrowed and must outlive the recorder. Several recorders may write to one log,
  // which makes the order of calls across objects visible.
  explicit Recorder(std::vector<std::string>* log) : log_(log) {}
  // Answering the serial number lets a test tell from Deliver's result which object answered. The
  // event goes into the log as a number, so a KoWM_DELETE note reads 4 and a KoWM_STORE_DATA note
  // 3.
  int Notify(KoObjectNote* note) override {
    log_->push_back("notify " + std::to_string(GetSerial()) + " " + std::to_string(note->GetEvent()));
    return static_cast<int>(GetSerial());
  }
  // 11 differs from the 21 of ActionStarting, so the answer alone shows whether a method reference
  // or the override was called.
  int OnAction() {
    log_->push_back("action");
    return 11;
  }
  // Adding one proves both that the argument arrived and that the answer came back: 7 gives 8, 41
  // gives 42.
  int OnValue(int value) {
    log_->push_back("value " + std::to_string(value));
    return value + 1;
  }
  int OnNote(KoObjectNote*) {
    log_->push_back("note " + std::to_string(GetSerial()));
    return 3;
  }
  int ActionStarting() override {
    log_->push_back("starting");
    return 21;
  }
  int ActionPending(int percent) override {
    log_->push_back("pending " + std::to_string(percent));
    return 0;
  }

 private:
  std::vector<std::string>* log_;
};

// C++ does not convert a pointer to a derived class's member into a base class one implicitly,
// hence the cast. The result may only be called on an object that really is a Recorder.
KoMethodRef::ActionMethod action(int (Recorder::*m)()) { return static_cast<KoMethodRef::ActionMethod>(m); }
KoMethodRef::ValueMethod value(int (Recorder::*m)(int)) { return static_cast<KoMethodRef::ValueMethod>(m); }
KoMethodRef::NoteMethod note(int (Recorder::*m)(KoObjectNote*)) {
  return static_cast<KoMethodRef::NoteMethod>(m);
}

// A copy takes the next number instead of its source's. The differences of one hold only while no
// other callback is constructed in between.
TEST(CallbackTest, SerialNumbersFollowConstruction) {
  KoCallback first;
  KoCallback second;
  KoCallback copy(first);
  EXPECT_EQ(second.GetSerial(), first.GetSerial() + 1);
  EXPECT_EQ(copy.GetSerial(), second.GetSerial() + 1);
}

// The three calls on the empty reference answer 0 and log nothing, so the expected log starts with
// the first call on a filled one.
TEST(CallbackTest, MethodReferenceCallsWhatItHasAndFallsBack) {
  std::vector<std::string> log;
  Recorder r(&log);
  KoObjectNote n(KoRef(), KoRef(), KoWM_DELETE, KoDM_OBJECT, 0);
  KoMethodRef empty;
  EXPECT_EQ(empty.Call(), 0);
  EXPECT_EQ(empty.Call(5), 0);
  EXPECT_EQ(empty.Call(&n), 0);
  KoMethodRef onlyAction(&r, action(&Recorder::OnAction));
  EXPECT_EQ(onlyAction.Call(7), 11);  // without a value method: the action method
  EXPECT_EQ(onlyAction.Call(&n), static_cast<int>(r.GetSerial()));  // without a note method: Notify
  // Set replaces just the value method: the same Call(7) that answered 11 through the action
  // method now answers 8.
  onlyAction.Set(&r, value(&Recorder::OnValue));
  EXPECT_EQ(onlyAction.Call(7), 8);
  EXPECT_EQ(onlyAction.Call(), 11);  // Set keeps the other methods
  onlyAction.Set(&r, note(&Recorder::OnNote));
  EXPECT_EQ(onlyAction.Call(&n), 3);
  std::vector<std::string> expected = {"action", "notify " + std::to_string(r.GetSerial()) + " 4", "value 7",
                                       "action", "note " + std::to_string(r.GetSerial())};
  EXPECT_EQ(log, expected);
}

// Owns the root object that KoBase::KOLU() refers to. The pointer is reset after the delete so
// that nothing later finds a dangling root.
class ExcMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { KoBase::KOLU() = new KoRoot(); }
  void TearDown() override {
    delete KoBase::KOLU();
    KoBase::KOLU() = nullptr;
  }
  void configure(const std::string& lines) {
    std::string path = dir_.file("kolu.cfg");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // root is told of it. A second call overwrites the first file.
    std::ofstream(path) << lines << "\n";
    KoBase::KOLU()->SetConfigFile(KoString(path.c_str()));
  }
  kolutest::TempDir dir_;
};

// The rate is 0 on a new manager and is set when a listener is registered: 1 without an entry, 5
// with the entry. Each round builds a new base and manager, so no rate carries over.
TEST_F(ExcMgrTest, PendingRateComesFromTheConfigurationOnceSomethingListens) {
  struct Case {
    std::string config;
    int rate;
  } cases[] = {{"", 1}, {"ActionPendingRate = 5", 5}};
  for (const Case& c : cases) {
    configure(c.config);
    KoBase base;
    KoExcMgr mgr(&base);
    EXPECT_EQ(mgr.GetActionPendingRate(), 0);
    std::vector<std::string> log;
    Recorder r(&log);
    mgr.SetActionCallback(&r);
    EXPECT_EQ(mgr.GetActionPendingRate(), c.rate) << c.config;
  }
  // The root still names the file with rate 5, yet a manager without a base gets 1. A method
  // reference counts as a listener just as a callback object does.
  KoExcMgr noBase(nullptr);
  std::vector<std::string> log;
  Recorder r(&log);
  noBase.SetActionPending(&r, value(&Recorder::OnValue));
  EXPECT_EQ(noBase.GetActionPendingRate(), 1);
}

TEST_F(ExcMgrTest, MethodsGoBeforeCallbackObjectsAndDefaultsAnswerZero) {
  KoExcMgr mgr(nullptr);
  EXPECT_EQ(mgr.Error(-2040), 0);
  EXPECT_EQ(mgr.ActionStarting(), 0);
  KoInformation info;
  EXPECT_EQ(mgr.Information(info), 0);
  std::vector<std::string> log;
  Recorder r(&log);
  mgr.SetActionCallback(&r);
  EXPECT_EQ(mgr.ActionStarting(), 21);
  EXPECT_EQ(mgr.ActionPending(40), 0);
  KoMethodRef starting(&r, action(&Recorder::OnAction));
  // The callback object served ActionStarting until now, but it is not kept as a method reference,
  // so the previous reference comes back empty.
  KoMethodRef previous = mgr.ChangeActionStarting(starting);
  EXPECT_EQ(previous.GetObject(), nullptr);
  EXPECT_EQ(mgr.ActionStarting(), 11);
  mgr.SetError(&r, value(&Recorder::OnValue));
  EXPECT_EQ(mgr.Error(41), 42);
  // "starting" stands here once: after the change the method alone answers, and the callback
  // object is not called as well.
  std::vector<std::string> expected = {"starting", "pending 40", "action", "value 41"};
  EXPECT_EQ(log, expected);
}

TEST(ObjectConversionTest, DefaultRule) {
  int stored = 0;
  int compiled = 0;
  // The descriptors serve only as two different non-null addresses. They point at ints, so the
  // default rule must never look inside them.
  auto* storedDesc = reinterpret_cast<KoMetaType*>(&stored);
  auto* compiledDesc = reinterpret_cast<KoMetaType*>(&compiled);
  struct Case {
    bool both;
    uint16_t storedVersion;
    uint16_t compiledVersion;
    uint16_t value;
    // Only the first row gives 6: both descriptors present, stored version 3 newer than compiled
    // 2, and value 2. Each other row breaks one of these conditions and gives 0.
    int answer;
  } cases[] = {{true, 3, 2, 2, 6}, {true, 3, 2, 1, 0}, {true, 2, 3, 2, 0}, {false, 3, 2, 2, 0}};
  for (const Case& c : cases) {
    KoVersionInfo info;
    info.storedDesc = c.both ? storedDesc : nullptr;
    info.compiledDesc = compiledDesc;
    info.storedClass = KoClassId(100, c.storedVersion);
    info.compiledClass = KoClassId(100, c.compiledVersion);
    info.value = c.value;
    info.field1 = 9;
    KoExcMgr mgr(nullptr);
    EXPECT_EQ(mgr.DetermineObjectConversion(info), c.answer);
    // Without a stored descriptor the call also clears field1, which started as 9; a mere version
    // or value mismatch leaves it alone.
    EXPECT_EQ(info.field1, c.both ? 9 : 0);
  }
}

// Each Acquire is paired with one Release. The recorders are locals of the test body, so they are
// destroyed, and their entries removed, before TearDown gives the registry back.
class WatchRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_ = KoWatchRegistry::Acquire(); }
  void TearDown() override { KoWatchRegistry::Release(); }
  KoWatchRegistry* registry_ = nullptr;
};

TEST_F(WatchRegistryTest, EntriesCountPerSpec) {
  std::vector<std::string> log;
  Recorder r(&log);
  KoWatchSpec spec(KoWM_STORE, KoDM_OBJECT, KoMethodRef(&r, note(&Recorder::OnNote)));
  spec.target = 40;
  KoWatchSpec noTarget(KoWM_STORE, KoDM_OBJECT);
  // This spec has neither target nor callback. A missing target alone is accepted, as the next
  // test shows.
  EXPECT_EQ(registry_->Add(noTarget), -2061);
  EXPECT_EQ(registry_->Add(spec), 0);
  EXPECT_EQ(registry_->Add(spec), 0);
  EXPECT_EQ(registry_->Count(), 1);
  // Adding an equal spec again raises a count instead of making a second entry: one entry, two
  // registrations. It therefore takes two removals to make the entry disappear, and a third
  // answers -2046.
  EXPECT_EQ(r.GetRegistrationCount(), 2);
  EXPECT_EQ(registry_->Remove(spec), 0);
  EXPECT_EQ(registry_->Count(), 1);
  EXPECT_EQ(registry_->Remove(spec), 0);
  EXPECT_EQ(registry_->Count(), 0);
  EXPECT_EQ(registry_->Remove(spec), -2046);
}

TEST_F(WatchRegistryTest, RemovingOneOfTwoSpecsOfACallbackRemovesThatEntry) {
  std::vector<std::string> log;
  Recorder r(&log);
  KoWatchSpec stores(KoWM_STORE, KoDM_OBJECT, KoMethodRef(&r, note(&Recorder::OnNote)));
  // Object and method equal those of the first spec; only the event differs, so Remove has to
  // compare more than the callback.
  KoWatchSpec deletes(KoWM_DELETE, KoDM_OBJECT, KoMethodRef(&r, note(&Recorder::OnNote)));
  ASSERT_EQ(registry_->Add(stores), 0);
  ASSERT_EQ(registry_->Add(deletes), 0);
  ASSERT_EQ(registry_->Remove(stores), 0);
  EXPECT_EQ(registry_->Count(), 1);
  KoObjectNote n(KoRef(), KoRef(), KoWM_STORE, KoDM_OBJECT, 0);
  // The spec passed to Deliver carries no callback and works as a lookup key. Only the delete
  // entry is left, so nothing is called and the answer is 0.
  EXPECT_EQ(registry_->Deliver(KoWatchSpec(KoWM_STORE, KoDM_OBJECT), &n), 0);
  EXPECT_TRUE(log.empty());
}

TEST_F(WatchRegistryTest, NotesReachEveryCallbackOfTheKeyInSerialOrderAndNoDestroyedOne) {
  std::vector<std::string> log;
  auto first = std::make_unique<Recorder>(&log);
  auto second = std::make_unique<Recorder>(&log);
  auto third = std::make_unique<Recorder>(&log);
  KoWatchSpec key(KoWM_STORE_DATA, KoDM_DIRECT);
  key.target = 7;
  // Entered out of order, one of them twice, plus one of another mode.
  for (Recorder* r : {third.get(), first.get(), second.get(), first.get()}) {
    KoWatchSpec spec = key;
    spec.callback = KoMethodRef(r, &KoCallback::Notify);
    ASSERT_EQ(registry_->Add(spec), 0);
  }
  // Same object and target but another event, so delivering the store key must not reach it. It
  // also gives the second recorder two entries to lose later.
  KoWatchSpec other(KoWM_DELETE, KoDM_DIRECT, KoMethodRef(second.get(), &KoCallback::Notify));
  other.target = 7;
  ASSERT_EQ(registry_->Add(other), 0);
  KoObjectNote n(KoRef(), KoRef(), KoWM_STORE_DATA, KoDM_DIRECT, 0);
  // The answer is that of the last callback called. Serial order follows construction, so this is
  // the third recorder, though it was entered first.
  EXPECT_EQ(registry_->Deliver(key, &n), static_cast<int>(third->GetSerial()));
  std::vector<std::string> expected;
  for (Recorder* r : {first.get(), second.get(), third.get()}) {
    expected.push_back("notify " + std::to_string(r->GetSerial()) + " 3");
  }
  EXPECT_EQ(log, expected);
  // Destroying a callback object takes all its entries, whatever their counts.
  second.reset();
  // Four entries existed, since the repeated add of the first recorder made none. The second
  // recorder takes two with it.
  EXPECT_EQ(registry_->Count(), 2);
  log.clear();
  registry_->Deliver(key, &n);
  expected = {"notify " + std::to_string(first->GetSerial()) + " 3",
              "notify " + std::to_string(third->GetSerial()) + " 3"};
  EXPECT_EQ(log, expected);
  // The target naming a destroyed object goes too.
  KoWatchSpec targeted(KoWM_STORE, KoDM_OBJECT, KoMethodRef(first.get(), &KoCallback::Notify));
  targeted.target = third->GetSerial();
  ASSERT_EQ(registry_->Add(targeted), 0);
  // Of three entries two go: the third recorder's own, and the one of the first recorder that
  // targets its serial number. The first recorder's store-data entry remains.
  third.reset();
  EXPECT_EQ(registry_->Count(), 1);
}

}  // namespace
