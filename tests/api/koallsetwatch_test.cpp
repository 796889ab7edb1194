// Whole-extent watches and locks on a real folder: an extent's Watch hears the new, stored and
// deleted objects of its class and of the derived class that another client stores, at the
// extent's own Notify; its lock keeps another client from locking an object of the class; both
// are gone after UnsetWatch and Unlock.
#include <gtest/gtest.h>

#include <algorithm>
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


// The current element deleted, then a move relative to its place: forward and back, inside the
// window and past it, by the extent's own client and another one. Every read-ahead counts the
// moves as the walk without a window does: +n is the n-th object stored after the deleted one's
// place, -n the n-th before it.
TEST_F(ExtentWatch, AMoveFromADeletedCurrentElementCountsFromItsPlace) {
  // Every round deletes the current object, or it and its window: enough for all of them and a
  // window past the last.
  constexpr int32_t kObjects = 300;
  std::vector<KoRef> refs;
  std::vector<int32_t> alive;
  for (int32_t i = 0; i < kObjects; ++i) {
    SampleC& c = db.Make<SampleC>(static_cast<int16_t>(i), i, "c");
    ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
    refs.push_back(c.GetRef());
    alive.push_back(i);
  }
  const uint16_t aheads[] = {0, 1, 3, 5};
  const int32_t moves[] = {1, 2, 3, 4, 6, -1, -2, -3};
  KoClientSession* deleters[] = {&beta, nullptr};
  for (bool windowToo : {false, true})
  for (KoClientSession* deleter : deleters) {
    for (int32_t move : moves) {
      for (uint16_t ahead : aheads) {
        SCOPED_TRACE(testing::Message() << "read-ahead " << ahead << ", move " << move
                                        << (deleter == &beta ? " by its own client" : " by another")
                                        << (windowToo ? ", the window deleted too" : ""));
        as(&beta);
        KoTypedAllSet<SampleC> extent(&db.Base());
        ASSERT_EQ(0, extent.SetReadAhead(ahead));
        SampleC* c = nullptr;
        // Stand on the fourth object stored, its window ahead of it.
        ASSERT_EQ(0, extent.Get(c, 3, KoSM_START));
        const auto place = static_cast<std::ptrdiff_t>(3);
        ASSERT_EQ(alive[size_t(place)], c->l);
        as(deleter);
        const std::ptrdiff_t deleted = windowToo ? 1 + ahead : 1;
        for (std::ptrdiff_t k = 0; k < deleted; ++k)
          ASSERT_EQ(0, db.Mgr().Delete(refs[size_t(alive[size_t(place + k)])], KoDM_OBJECT, &db.Base()));
        as(&beta);
        alive.erase(alive.begin() + place, alive.begin() + place + deleted);
        // After the erase, the place's next object has the place's index.
        const std::ptrdiff_t target = move > 0 ? place + move - 1 : place + move;
        int rc = extent.Get(c, move, KoSM_CURRENT);
        if (target < 0 || target >= static_cast<std::ptrdiff_t>(alive.size())) {
          EXPECT_EQ(KoSET_END, rc);
        } else {
          EXPECT_EQ(0, rc);
          if (rc == 0) {
            EXPECT_EQ(alive[size_t(target)], c->l);
          }
        }
      }
    }
  }
  as(nullptr);
}

}  // namespace

// A window must not go on handing out an object deleted since it was filled, nor count moves
// from its cursor as if the object were still there: a walk through the window skips it. The
// extent's own client's deletes bring no note; a delete under another client (or none) does.
TEST_F(ExtentWatch, AnObjectDeletedSinceTheFillLeavesTheWindow) {
  std::vector<KoRef> refs;
  std::vector<int32_t> alive;
  for (int32_t i = 0; i < 12; ++i) {
    SampleC& c = db.Make<SampleC>(static_cast<int16_t>(i), i, "c");
    ASSERT_EQ(0, db.Mgr().Store(&c, KoDM_OBJECT));
    refs.push_back(c.GetRef());
    alive.push_back(i);
  }
  struct Case {
    int at;  // the element deleted: 0 the current one, -1 the window's last (where its cursor stands)
    KoClientSession* deleter;
  };
  const Case cases[] = {{2, nullptr}, {0, nullptr}, {-1, nullptr}, {3, &beta}, {0, &beta}, {-1, &beta}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "at " << k.at << (k.deleter != nullptr ? " by its own client" : ""));
    as(&beta);
    KoTypedAllSet<SampleC> extent(&db.Base());
    ASSERT_EQ(0, extent.SetReadAhead(3));
    SampleC* c = nullptr;
    ASSERT_EQ(0, extent.Get(c, 0, KoSM_START));
    const size_t at = k.at < 0 ? 3 : size_t(k.at);
    const int32_t deleted = alive[at];
    as(k.deleter);
    ASSERT_EQ(0, db.Mgr().Delete(refs[size_t(deleted)], KoDM_OBJECT, &db.Base()));
    as(&beta);
    std::vector<int32_t> expected(alive.begin() + 1, alive.end());
    alive.erase(alive.begin() + static_cast<std::ptrdiff_t>(at));
    if (at > 0) expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at - 1));
    std::vector<int32_t> seen;
    for (int rc = extent.Get(c, 1, KoSM_CURRENT); rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) seen.push_back(c->l);
    EXPECT_EQ(expected, seen);
  }
  as(nullptr);
}
