// Whole-extent watches and locks on a real folder: an extent's Watch hears the new, stored and
// deleted objects of its class and of the derived class that another client stores, at the
// extent's own Notify; its lock keeps another client from locking an object of the class; both
// are gone after UnsetWatch and Unlock.
#include <gtest/gtest.h>

#include <vector>

#include "kocore/koallset.h"
#include "kocore/konote.h"
#include "lock/koclientsession.h"
#include "object/kodbmgrlocal.h"
#include "support/objectbase.h"

namespace {

using kolutest::SampleDatabase;

constexpr int kClassLockConflict = -2042;

// The extent of C, writing down the events of the notes it gets: those of its own watches and
// those of the class watch that keeps its read-ahead window current.
class HearingExtent : public KoTypedAllSet<SampleC> {
 public:
  using KoTypedAllSet<SampleC>::KoTypedAllSet;
  int Notify(KoObjectNote* note) override {
    events.push_back(note->GetEvent());
    return 0;
  }
  std::vector<uint16_t> events;
  std::vector<uint16_t> windowEvents;

 protected:
  int _Notify(KoObjectNote* note) override {
    windowEvents.push_back(note->GetEvent());
    return KoTypedAllSet<SampleC>::_Notify(note);
  }
};

class ExtentWatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, db.Open(1)); }
  void as(KoClientRef client) { static_cast<KoDbManagerLocal*>(db.Base().GetDbManager())->SetCurrentClient(client); }

  SampleDatabase db;
  KoClientSession alpha{401, "alpha"};
  KoClientSession beta{402, "beta"};
};

TEST_F(ExtentWatch, TheExtentHearsAnotherClientsChangesToItsClassUntilItStopsWatching) {
  // The class's index file is made with its first object.
  ASSERT_EQ(0, db.Mgr().Store(&db.Make<SampleC>(0, 0, "first"), KoDM_OBJECT));
  HearingExtent extent(&db.Base());
  KoWatchSpec spec(KoWM_STORE | KoWM_DELETE | KoWM_NEW, KoDM_OBJECT);
  as(&beta);
  ASSERT_EQ(0, extent.Watch(&spec));
  as(&alpha);
  SampleC& c = db.Make<SampleC>(1, 1, "c");
  SampleD& d = db.Make<SampleD>(2, 2, "d");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  ASSERT_EQ(0, db.Mgr().Store(&d, KoDM_OBJECT));
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  KoRef rc = c.GetRef();
  ASSERT_EQ(0, db.Mgr().Delete(rc, KoDM_OBJECT, &db.Base()));
  EXPECT_EQ((std::vector<uint16_t>{KoWM_NEW, KoWM_NEW, KoWM_STORE, KoWM_DELETE}), extent.events);

  as(&beta);
  ASSERT_EQ(0, extent.UnsetWatch(&spec));
  as(&alpha);
  ASSERT_EQ(0, db.Mgr().Store(&d, KoDM_OBJECT));
  EXPECT_EQ(4u, extent.events.size());
}

// Read-ahead keeps a class watch: other clients' deletes, new objects and stores (with their
// data) reach the extent's window, its own client's do not; without read-ahead nothing does.
TEST_F(ExtentWatch, ReadAheadHearsOtherClientsChangesOfTheClass) {
  SampleC& c = db.Make<SampleC>(1, 1, "c");
  SampleC& gone = db.Make<SampleC>(2, 2, "gone");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  ASSERT_EQ(0, db.Mgr().Store(&gone, KoDM_OBJECT));
  HearingExtent extent(&db.Base());
  as(&beta);
  ASSERT_EQ(0, extent.SetReadAhead(10));
  as(&alpha);
  KoRef rg = gone.GetRef();
  ASSERT_EQ(0, db.Mgr().Delete(rg, KoDM_OBJECT, &db.Base()));
  ASSERT_EQ(0, db.Mgr().Store(&db.Make<SampleD>(3, 3, "new"), KoDM_OBJECT));
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  EXPECT_EQ((std::vector<uint16_t>{KoWM_DELETE, KoWM_NEW, KoWM_STORE_DATA}), extent.windowEvents);
  as(&beta);
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  ASSERT_EQ(0, extent.SetReadAhead(0));
  as(&alpha);
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  EXPECT_EQ(3u, extent.windowEvents.size());
  EXPECT_TRUE(extent.events.empty());
}

TEST_F(ExtentWatch, AnExtentLockKeepsOtherClientsFromLockingObjectsOfTheClass) {
  SampleC& c = db.Make<SampleC>(1, 1, "c");
  ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
  KoTypedAllSet<SampleC> extent(&db.Base());
  KoLockSpec update(KoLM_UPDATE, KoDM_OBJECT);
  as(&beta);
  ASSERT_EQ(0, extent.Lock(&update));
  as(&alpha);
  KoRef ref = c.GetRef();
  EXPECT_EQ(kClassLockConflict, db.Mgr().Lock(ref, &update));
  as(&beta);
  ASSERT_EQ(0, extent.Unlock(&update));
  as(&alpha);
  EXPECT_EQ(0, db.Mgr().Lock(ref, &update));
  EXPECT_EQ(0, db.Mgr().Unlock(ref, &update));
}

}  // namespace
