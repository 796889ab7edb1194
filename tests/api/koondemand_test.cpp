// Lazy references over the object manager and record-keeping fake buckets: setting, following on
// demand, releasing (links taken and given back), locking and watching, and the refusals of an
// empty or unbound reference. KOONDEMANDMODE is read in a child process of its own.
#include "kocore/koondemand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "api/kowatchreg.h"
#include "base/envswitch.h"
#include "kocore/kolockwatch.h"
#include "kopf/process.h"
#include "object/komgr.h"
#include "support/fakedict.h"
#include "support/fakemgr.h"

namespace {

using kolutest::FakeMgrBase;

class KoOnDemandTest : public ::testing::Test {
 protected:
  KoOnDemandTest() {
    dict.Prepared(kSampleC);
    dict.Prepared(kSampleD);
  }
  ~KoOnDemandTest() override {
    for (KoObject* object : loaded) {
      base.Mgr().UnregisterObject(object);
      delete object;
    }
  }

  // A stored C, still in memory.
  SampleC& stored(int16_t s) {
    auto object = std::make_unique<SampleC>();
    object->Assign(&base);
    object->s = s;
    EXPECT_EQ(0, base.Mgr().Store(object.get(), KoDM_OBJECT));
    SampleC& made = *object;
    owned.push_back(std::move(object));
    return made;
  }
  int count(const char* what) const {
    int n = 0;
    for (const auto& call : base.manager->log) n += call.what == what;
    return n;
  }

  SampleDict dict;
  FakeMgrBase base{&dict.dict};
  std::vector<std::unique_ptr<KoObject>> owned;
  std::vector<KoObject*> loaded;
};

TEST_F(KoOnDemandTest, EmptyOrUnboundReferencesAreRefused) {
  KoOnDemand empty;
  KoObject* out = reinterpret_cast<KoObject*>(&empty);
  EXPECT_EQ(KoOD_NO_REFERENCE, empty.Get(out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(KoOD_NO_REFERENCE, empty.Lock(nullptr));
  EXPECT_EQ(KoOD_NO_REFERENCE, empty.Unget(nullptr));
  EXPECT_EQ(0, empty.IsInMemory());

  KoRef ref(KoObjId(1, 5, 0), 0, SampleC::classId);
  KoOnDemand unbound(ref, nullptr);
  EXPECT_EQ(KoOD_NO_BASE, unbound.Get(out));
  // A foreign number without a referring base cannot be resolved.
  KoRef foreign = ref;
  foreign.database = 3;
  KoOnDemand lost(foreign, &base);
  EXPECT_EQ(KoOD_UNRESOLVED, lost.Get(out));
  EXPECT_EQ(0, lost.IsInMemory());

  SampleC unstored;
  unstored.Assign(&base);
  KoOnDemand r;
  EXPECT_EQ(KoOD_NO_BASE, r.SetReference(&unstored, 1));
  EXPECT_EQ(0, r.IsSet());
  EXPECT_EQ(0, r.SetReference(nullptr, 1));
}

TEST_F(KoOnDemandTest, ResponsibleReferencesHoldOneLinkEachAndGiveItBack) {
  SampleC& c = stored(1);
  const unsigned short before = c.GetLinkCount();
  {
    KoOnDemand r(&c, 1);
    EXPECT_EQ(before + 1, c.GetLinkCount());
    EXPECT_TRUE(r == &c);
    KoOnDemand copy(r);
    EXPECT_EQ(before + 2, c.GetLinkCount());
    KoOnDemand assigned;
    assigned = copy;
    EXPECT_EQ(before + 3, c.GetLinkCount());
    // Pointing elsewhere gives the link back first.
    EXPECT_EQ(0, assigned.SetReference(nullptr, 0));
    EXPECT_EQ(before + 2, c.GetLinkCount());
    KoOnDemand plain(&c, 0);
    EXPECT_EQ(before + 2, c.GetLinkCount());
    EXPECT_EQ(0, plain.IsResponsible());
  }
  EXPECT_EQ(before, c.GetLinkCount());
}

TEST_F(KoOnDemandTest, GetLoadsOnDemandAndUngetAnswersTheLinksLeft) {
  SampleC& c = stored(7);
  KoRef ref = c.GetRef();
  // The object leaves memory: the reference loads it from the bucket.
  base.Mgr().UnregisterObject(&c);
  KoOnDemand r(ref, &base);
  EXPECT_EQ(0, r.IsInMemory());
  KoObject* out = nullptr;
  ASSERT_EQ(0, r.Get(out));
  ASSERT_NE(nullptr, out);
  loaded.push_back(out);
  EXPECT_EQ(7, static_cast<SampleC*>(out)->s);
  EXPECT_EQ(1, count("get"));
  EXPECT_EQ(1, r.IsInMemory());
  EXPECT_EQ(ref.objId.B, r.GetRef().objId.B);
  // A second Get takes the cached object and another link.
  KoObject* again = nullptr;
  ASSERT_EQ(0, r.Get(again));
  EXPECT_EQ(out, again);
  EXPECT_EQ(1, count("get"));
  out->Remember();  // the test's own link keeps the object for the checks below
  EXPECT_EQ(2, r.Unget(again));
  EXPECT_EQ(1, r.Unget(out));
}

TEST_F(KoOnDemandTest, LocksAndWatchesGoThroughTheManagerAndTheRegistry) {
  SampleC& c = stored(1);
  KoOnDemand r(&c, 0);
  EXPECT_EQ(KoOD_NO_DEFAULT, r.Lock(nullptr));
  EXPECT_EQ(KoOD_NO_DEFAULT, r.Watch(nullptr));
  KoLockSpec none;
  EXPECT_EQ(0, r.Lock(&none));
  EXPECT_EQ(0, base.manager->locks);
  KoLockSpec update;
  update.mode = KoLM_UPDATE;
  EXPECT_EQ(0, r.Lock(&update));
  EXPECT_EQ(1, base.manager->locks);
  base.manager->lockAnswer = -2040;
  EXPECT_EQ(-2040, r.Lock(&update));
  base.manager->lockAnswer = 0;
  EXPECT_EQ(0, r.Unlock(&update));

  KoWatchRegistry* registry = KoWatchRegistry::Get();
  ASSERT_NE(nullptr, registry);
  const int32_t entries = registry->Count();
  KoWatchSpec store;
  store.mode = KoWM_STORE;
  EXPECT_EQ(0, r.Watch(&store));
  EXPECT_EQ(1, base.manager->watches);
  EXPECT_EQ(entries + 1, registry->Count());
  EXPECT_EQ(0, r.UnsetWatch(&store));
  EXPECT_EQ(entries, registry->Count());
  EXPECT_EQ(-2046, r.UnsetWatch(&store));

  // The base's defaults serve a reference asked without requests; Get applies both.
  base.SetDefaultLock(&update);
  base.SetDefaultWatch(&store);
  KoObject* out = nullptr;
  ASSERT_EQ(0, r.Get(out));
  EXPECT_EQ(3, base.manager->locks);
  EXPECT_EQ(2, base.manager->watches);
  EXPECT_EQ(entries + 1, registry->Count());
  EXPECT_GE(r.Unget(out), 0);
  EXPECT_EQ(entries, registry->Count());
  base.SetDefaultLock(nullptr);
  base.SetDefaultWatch(nullptr);
}

// An object in memory asked for with every mix of given and default requests: a request that asks
// for something (given, else the base's default) is applied, whether the other one is there or
// not, and one that asks for nothing overrides the default; each Get gives a link that Unget
// takes back.
TEST_F(KoOnDemandTest, GetOfAnObjectInMemoryAppliesEachRequestThatAsksForSomething) {
  KoLockSpec update;
  update.mode = KoLM_UPDATE;
  KoLockSpec noLock;
  KoWatchSpec store;
  store.mode = KoWM_STORE;
  KoWatchSpec noWatch;
  struct Case {
    KoLockSpec* lock;
    KoWatchSpec* watch;
    KoLockSpec* defaultLock;
    KoWatchSpec* defaultWatch;
    int locks;
    int watches;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, 0, 0},  {&update, nullptr, nullptr, nullptr, 1, 0},
      {nullptr, &store, nullptr, nullptr, 0, 1},   {nullptr, nullptr, &update, nullptr, 1, 0},
      {nullptr, nullptr, nullptr, &store, 0, 1},   {&noLock, nullptr, &update, nullptr, 0, 0},
      {nullptr, &noWatch, nullptr, &store, 0, 0},  {&noLock, &noWatch, &update, &store, 0, 0},
      {&noLock, nullptr, &update, &store, 0, 1},   {nullptr, &noWatch, &update, &store, 1, 0},
  };
  SampleC& c = stored(1);
  KoWatchRegistry* registry = KoWatchRegistry::Get();
  ASSERT_NE(nullptr, registry);
  const int32_t entries = registry->Count();
  c.Remember();  // the test's own link: the last Unget must not end the object
  const unsigned short links = c.GetLinkCount();
  KoOnDemand r(&c, 0);
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(index++);
    base.SetDefaultLock(k.defaultLock);
    base.SetDefaultWatch(k.defaultWatch);
    const int locks = base.manager->locks;
    const int watches = base.manager->watches;
    KoObject* out = nullptr;
    ASSERT_EQ(0, r.Get(out, k.lock, k.watch));
    EXPECT_EQ(&c, out);
    EXPECT_EQ(links + 1, c.GetLinkCount());
    EXPECT_EQ(locks + k.locks, base.manager->locks);
    EXPECT_EQ(watches + k.watches, base.manager->watches);
    EXPECT_EQ(entries + k.watches, registry->Count());
    EXPECT_EQ(int(links), r.Unget(out, k.lock, k.watch));
    EXPECT_EQ(entries, registry->Count());
  }
  base.SetDefaultLock(nullptr);
  base.SetDefaultWatch(nullptr);
}

TEST_F(KoOnDemandTest, DeleteRemovesTheStoredObject) {
  SampleC& c = stored(1);
  KoOnDemand r(&c, 0);
  EXPECT_EQ(0, r.Delete(KoDM_OBJECT));
  EXPECT_EQ(1, count("delete"));
}

TEST(KoOnDemandMode, TheSwitchIsReadFromTheEnvironment) {
  kopf::ChildProcess child;
  ASSERT_TRUE(child.start(
      [](void*) {
        setenv("KOONDEMANDMODE", "", 1);
        kocore::envSwitchesReload();
        SampleDict dict;
        dict.Prepared(kSampleC);
        FakeMgrBase base{&dict.dict};
        SampleC c;
        c.Assign(&base);
        if (base.Mgr().Store(&c, KoDM_OBJECT) != 0) return 10;
        const unsigned short before = c.GetLinkCount();
        {
          KoOnDemand r(&c, 1);
          if (c.GetLinkCount() != before) return 11;
          KoOnDemand copy(r);
          if (c.GetLinkCount() != before) return 12;
        }
        if (c.GetLinkCount() != before) return 13;
        base.Mgr().UnregisterObject(&c);
        return 0;
      },
      nullptr));
  EXPECT_EQ(0, child.wait());
}

}  // namespace
