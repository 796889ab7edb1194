// Class watches and class locks of the local bucket on a real folder, and the object manager's
// delivery of watch notes: new, stored and deleted objects of a class and of its derived class
// reach the class's watchers, after the object's own watchers; equal registered requests are
// called in the fixed order and a non-zero answer stops the delivery; a request nobody
// registers any more is unset; class locks and object locks of two clients refuse each other;
// the conversion of a whole class reports its progress, stops when the application says so and
// leaves objects already of the newest description alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kocore/kocallback.h"
#include "kocore/koexcmgr.h"
#include "kocore/kolockwatch.h"
#include "kocore/konote.h"
#include "lock/kodesctab.h"
#include "lock/koclientsession.h"
#include "object/kodbmgrlocal.h"
#include "support/objectbase.h"

namespace {

using kolutest::SampleDatabase;

constexpr int kNotWatched = -2046;
constexpr int kClassLockConflict = -2042;
constexpr int kAccessDenied = -2040;
constexpr uint16_t kAllEvents = KoWM_STORE | KoWM_DELETE | KoWM_NEW;

struct Heard {
  std::string who;
  uint16_t event;
  uint32_t object;  // the low part of the object id
  uint32_t root = 0;  // the low part of the watched object's id
};

// A callback that writes down every note it gets, under its name.
class Recorder : public KoCallback {
 public:
  Recorder(std::string name, std::vector<Heard>& log) : name_(std::move(name)), log_(log) {}
  int Notify(KoObjectNote* note) override {
    log_.push_back({name_, note->GetEvent(), note->GetObject().objId.L, note->GetWatchedObject().objId.L});
    if (onNote) onNote();
    return answer;
  }
  // A request targeted at this recorder (or at target when given) that calls its Notify.
  KoWatchSpec Spec(uint16_t mode, uint32_t target = 0) {
    KoWatchSpec spec(mode, KoDM_OBJECT);
    spec.target = target != 0 ? target : GetSerial();
    spec.callback.Set(this, KoMethodRef::NoteMethod(nullptr));
    return spec;
  }
  int answer = 0;
  std::function<void()> onNote;  // runs inside the call

 private:
  std::string name_;
  std::vector<Heard>& log_;
};

class ClassWatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, db.Open(1)); }

  KoDbManagerLocal& manager() { return *static_cast<KoDbManagerLocal*>(db.Base().GetDbManager()); }
  void as(KoClientRef client) { manager().SetCurrentClient(client); }
  // Registers the request and sets it as a class watch of C.
  void watchClass(KoWatchSpec spec) {
    ASSERT_EQ(0, db.Mgr().RegisterWatch(spec));
    ASSERT_EQ(0, db.Bucket(kSampleC)->LockWatchClass(nullptr, &spec));
  }

  SampleDatabase db;
  std::vector<Heard> log;
  KoClientSession alpha{301, "alpha"};
  KoClientSession beta{302, "beta"};
};

TEST_F(ClassWatch, NewStoredAndDeletedObjectsOfTheClassAndItsDerivedClassAreHeard) {
  Recorder watcher("class", log);
  as(&beta);
  watchClass(watcher.Spec(kAllEvents));
  as(&alpha);
  SampleC& c = db.Make<SampleC>(1, 1, "c");
  SampleD& d = db.Make<SampleD>(2, 2, "d");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  ASSERT_EQ(0, db.Mgr().Store(&d, KoDM_OBJECT));
  c.l = 10;
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  KoRef rd = d.GetRef();
  ASSERT_EQ(0, db.Mgr().Delete(rd, KoDM_OBJECT, &db.Base()));
  uint32_t lc = c.GetObjId().L;
  uint32_t ld = d.GetObjId().L;
  ASSERT_EQ(4u, log.size());
  const Heard expected[] = {{"class", KoWM_NEW, lc}, {"class", KoWM_NEW, ld}, {"class", KoWM_STORE, lc},
                            {"class", KoWM_DELETE, ld}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i].event, log[i].event) << i;
    EXPECT_EQ(expected[i].object, log[i].object) << i;
  }
  // Once unset, nothing more is heard; a second unset finds nothing.
  as(&beta);
  KoWatchSpec spec = watcher.Spec(kAllEvents);
  ASSERT_EQ(0, db.Bucket(kSampleC)->UnlockWatchClass(nullptr, &spec));
  EXPECT_EQ(kNotWatched, db.Bucket(kSampleC)->UnlockWatchClass(nullptr, &spec));
  as(&alpha);
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  EXPECT_EQ(4u, log.size());
}

TEST_F(ClassWatch, TheObjectsOwnWatchersHearAStoreBeforeTheClassWatchers) {
  SampleC& c = db.Make<SampleC>(1, 1, "c");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  Recorder object("object", log);
  Recorder cls("class", log);
  as(&beta);
  watchClass(cls.Spec(KoWM_STORE));
  KoWatchSpec own = object.Spec(KoWM_STORE);
  ASSERT_EQ(0, db.Mgr().RegisterWatch(own));
  ASSERT_EQ(0, manager().Watch(c.GetRef(), &own));
  as(&alpha);
  c.l = 5;
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("object", log[0].who);
  EXPECT_EQ("class", log[1].who);
  // The storer's own class watch is not told of its own store.
  as(&beta);
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  EXPECT_EQ(2u, log.size());
}

// A watch of depth 3 set through the object's own Watch: a store of an object it reached names
// that object and the root the watch was set on.
TEST_F(ClassWatch, ADeepWatchNoteNamesTheStoredObjectAndTheRoot) {
  SampleC& a = db.Make<SampleC>(1, 1, "a");
  SampleC& b = db.Make<SampleC>(2, 2, "b");
  a.ptr = &b;
  ASSERT_EQ(0, db.Mgr().Store(&a, KoDM_ALL));
  Recorder deep("deep", log);
  KoWatchSpec spec = deep.Spec(KoWM_STORE);
  spec.depth = KoDM_ALL;
  as(&beta);
  ASSERT_EQ(0, db.Mgr().RegisterWatch(spec));
  ASSERT_EQ(0, a.Watch(&spec));
  as(&alpha);
  b.l = 20;
  ASSERT_EQ(0, db.Mgr().Store(&b, KoDM_OBJECT));
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(KoWM_STORE, log[0].event);
  EXPECT_EQ(b.GetObjId().L, log[0].object);
  EXPECT_EQ(a.GetObjId().L, log[0].root);
  as(&beta);
  ASSERT_EQ(0, a.UnsetWatch(&spec));
  as(&alpha);
  ASSERT_EQ(0, db.Mgr().Store(&b, KoDM_OBJECT));
  EXPECT_EQ(1u, log.size());
}

// Three requests equal but for their callback objects: the one the note names first, then the
// earlier ones walking back, then the later ones; a non-zero answer ends the delivery.
TEST_F(ClassWatch, EqualRequestsAreCalledFoundFirstThenEarlierThenLater) {
  Recorder first("first", log);
  Recorder second("second", log);
  Recorder third("third", log);
  Recorder fourth("fourth", log);
  constexpr uint32_t kTarget = 77;
  for (Recorder* r : {&first, &second, &third, &fourth}) ASSERT_EQ(0, db.Mgr().RegisterWatch(r->Spec(KoWM_STORE, kTarget)));
  KoRef ref(KoObjId(0, 5, 1), 0, db.ClassOf(kSampleC));
  KoWatchSpec key = third.Spec(KoWM_STORE, kTarget);
  ASSERT_EQ(0, db.Mgr().Notify(ref, ref, KoWM_STORE, key, KoDM_OBJECT, 0));
  std::vector<std::string> order;
  for (const Heard& h : log) order.push_back(h.who);
  EXPECT_EQ((std::vector<std::string>{"third", "second", "first", "fourth"}), order);

  // A call that removes a later entry keeps it from being called.
  log.clear();
  first.onNote = [&] { db.Mgr().UnregisterWatch(fourth.Spec(KoWM_STORE, kTarget)); };
  ASSERT_EQ(0, db.Mgr().Notify(ref, ref, KoWM_STORE, key, KoDM_OBJECT, 0));
  order.clear();
  for (const Heard& h : log) order.push_back(h.who);
  EXPECT_EQ((std::vector<std::string>{"third", "second", "first"}), order);

  log.clear();
  second.answer = 9;
  EXPECT_EQ(9, db.Mgr().Notify(ref, ref, KoWM_STORE, key, KoDM_OBJECT, 0));
  order.clear();
  for (const Heard& h : log) order.push_back(h.who);
  EXPECT_EQ((std::vector<std::string>{"third", "second"}), order);
}

TEST_F(ClassWatch, ANoteForARequestNobodyRegistersIsUnsetAndCallsNoOne) {
  SampleC& c = db.Make<SampleC>(1, 1, "c");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  Recorder gone("gone", log);
  KoWatchSpec spec = gone.Spec(KoWM_STORE);
  ASSERT_EQ(0, manager().Watch(c.GetRef(), &spec));
  KoSharedObjectDesc* desc = nullptr;
  KoRef ref = c.GetRef();
  ASSERT_EQ(0, db.Descs().Find(&ref, desc));
  ASSERT_TRUE(desc->IsWatched());
  // The watch stands at the database, but nobody registered a callback for it.
  EXPECT_EQ(0, db.Mgr().Notify(ref, ref, KoWM_STORE, spec, KoDM_OBJECT, 0));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(0, db.Descs().Find(&ref, desc) == 0 && desc->IsWatched());
}

TEST_F(ClassWatch, ClassLocksAndObjectLocksOfTwoClientsRefuseEachOther) {
  SampleC& c = db.Make<SampleC>(1, 1, "c");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  KoRef ref = c.GetRef();
  KoLockSpec update(KoLM_UPDATE, KoDM_OBJECT);
  KoBucketLocal* bucket = db.Bucket(kSampleC);

  as(&beta);
  ASSERT_EQ(0, bucket->LockWatchClass(&update, nullptr));
  as(&alpha);
  EXPECT_EQ(kClassLockConflict, manager().Lock(ref, &update));
  as(&beta);
  ASSERT_EQ(0, bucket->UnlockWatchClass(&update, nullptr));

  as(&alpha);
  ASSERT_EQ(0, manager().Lock(ref, &update));
  as(&beta);
  EXPECT_EQ(kAccessDenied, bucket->LockWatchClass(&update, nullptr));
  as(&alpha);
  ASSERT_EQ(0, manager().Unlock(ref, &update));
  as(&beta);
  EXPECT_EQ(0, bucket->LockWatchClass(&update, nullptr));
  EXPECT_EQ(0, bucket->UnlockWatchClass(&update, nullptr));
}

TEST_F(ClassWatch, ReleasingAClientsClassLocksClearsTheClassAndItsDerivedClass) {
  ASSERT_EQ(0, db.Mgr().Store(&db.Make<SampleD>(1, 1, "d"), KoDM_OBJECT));
  KoLockSpec shared(KoLM_SHARED, KoDM_OBJECT);
  Recorder watcher("class", log);
  KoWatchSpec watch = watcher.Spec(KoWM_STORE);
  for (KoClientRef client : {static_cast<KoClientRef>(&alpha), static_cast<KoClientRef>(&beta)}) {
    as(client);
    ASSERT_EQ(0, db.Bucket(kSampleC)->LockWatchClass(&shared, &watch));
  }
  KoClassLockState& c = db.Bucket(kSampleC)->ClassLocks();
  KoClassLockState& d = db.Bucket(kSampleD)->ClassLocks();
  ASSERT_EQ(2, d.ClassLockCount());
  ASSERT_EQ(0, db.Mgr().ReleaseClassLocks(db.sample.Prepared(kSampleC), &beta));
  EXPECT_EQ(1, c.ClassLockCount());
  EXPECT_EQ(1, c.ClassWatchCount());
  EXPECT_EQ(1, d.ClassLockCount());
  EXPECT_EQ(1, d.ClassWatchCount());
  ASSERT_EQ(0, db.Mgr().ReleaseClassLocks(db.sample.Prepared(kSampleC), &alpha));
  EXPECT_EQ(0, c.ClassLockCount() + c.ClassWatchCount() + d.ClassLockCount() + d.ClassWatchCount());
}

// The application's progress answers: every value heard, and a stop from a given call on.
class Progress : public KoActionCallback {
 public:
  int ActionPending(int percent) override {
    heard.push_back(percent);
    return static_cast<int>(heard.size()) >= stopAt ? 1 : 0;
  }
  std::vector<int> heard;
  int stopAt = 1 << 30;
};

TEST_F(ClassWatch, VersAllWalksTheClassWithProgressAndStopsWhenAsked) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, db.Mgr().Store(&db.Make<SampleC>(int16_t(i), i, "c"), KoDM_OBJECT));
  ASSERT_EQ(0, db.Mgr().Store(&db.Make<SampleD>(9, 9, "d"), KoDM_OBJECT));
  KoMetaPersClass* c = db.sample.Prepared(kSampleC);
  KoMetaPersClass* d = db.sample.Prepared(kSampleD);
  Progress progress;
  db.Base().GetExcMgr()->SetActionCallback(&progress);
  // Every object is of the newest description already: the walk reports and stores nothing.
  size_t stamp = db.Descs().GetStamp();
  ASSERT_EQ(0, db.Mgr().VersAll(c, c));
  EXPECT_EQ((std::vector<int>{0, 25, 50, 75, 100}), progress.heard);
  EXPECT_EQ(stamp, db.Descs().GetStamp());

  progress.heard.clear();
  progress.stopAt = 2;
  EXPECT_EQ(-2000, db.Mgr().VersAll(c, c));
  EXPECT_EQ(2u, progress.heard.size());

  EXPECT_EQ(-2021, db.Mgr().VersAll(c, d));
  // A class without extent keeps no object-id index to walk.
  progress.heard.clear();
  c->classattr |= KoCLASS_NO_EXTENT;
  EXPECT_EQ(0, db.Mgr().VersAll(c, c));
  c->classattr &= static_cast<uint16_t>(~KoCLASS_NO_EXTENT);
  EXPECT_TRUE(progress.heard.empty());
  db.Base().GetExcMgr()->SetActionCallback(nullptr);
}

}  // namespace
