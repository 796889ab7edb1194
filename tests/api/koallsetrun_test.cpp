// Extent walks load each read-ahead window as a run, reading the records of objects that neither
// the cache nor the record pool holds into a buffer of the object manager's own. Against a model
// of the objects' values: a walk shows what the transaction changed, stored and deleted (the
// pool's records, not the file's), hands out the very instance the cache holds, follows objects
// of the derived class and the objects their pointers load, and shows the file's values again
// after an abort. And a walk by key whose class changes under it, by its own client and another,
// against a model of the keys: every step yields the element the extent holds next now.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "kocore/koallset.h"
#include "lock/koclientsession.h"
#include "object/kodbmgrlocal.h"
#include "lock/kodesctab.h"
#include "support/objectbase.h"

namespace {

using kolutest::SampleDatabase;

KO_ALLSET(SampleC);

struct Seen {
  int32_t l = 0;
  bool derived = false;
  bool operator==(const Seen& other) const { return l == other.l && derived == other.derived; }
};
using Model = std::map<uint64_t, Seen>;  // by id in walk order

uint64_t keyOf(const KoObjId& id) { return uint64_t(id.H) << 32 | id.L; }

// The walk from the first element forward; held objects must come back as the same instance.
Model walk(KoBase& base, uint16_t readAhead, const std::map<uint64_t, SampleC*>& held) {
  SampleCAllSet extent(&base);
  EXPECT_EQ(0, extent.SetReadAhead(readAhead));
  Model seen;
  SampleC* object = nullptr;
  int rc = extent.Get(object, 0, KoSM_START);
  for (; rc == 0; rc = extent.Get(object, 1, KoSM_CURRENT)) {
    const uint64_t key = keyOf(object->GetObjId());
    EXPECT_EQ(0u, seen.count(key));
    seen[key] = Seen{object->l, dynamic_cast<SampleD*>(object) != nullptr};
    if (object->ptr != nullptr) {
      EXPECT_NE(nullptr, dynamic_cast<SampleC*>(object->ptr)) << object->l;
    }
    auto it = held.find(key);
    if (it != held.end()) {
      EXPECT_EQ(it->second, object);
    }
    extent.Unget(object, nullptr, nullptr);
  }
  EXPECT_EQ(KoSET_END, rc);
  return seen;
}

TEST(ExtentRun, WalksShowTheTransactionsRecordsAndTheCachedInstancesAgainstAModel) {
  SampleDatabase db;
  ASSERT_EQ(0, db.Open(1));
  Model model;
  std::set<uint64_t> linked;
  std::vector<KoRef> refs;
  SampleC* previous = nullptr;
  for (int i = 0; i < 40; ++i) {
    const bool derived = i % 3 == 2;
    SampleC& object =
        derived ? db.Make<SampleD>(static_cast<int16_t>(i), i, "d") : db.Make<SampleC>(0, i, "c");
    // Every fourth object points at the one before: its load loads that one too.
    if (i % 4 == 3) {
      object.ptr = previous;
      linked.insert(keyOf(previous->GetObjId()));
      linked.insert(keyOf(object.GetObjId()));
    }
    ASSERT_EQ(0, db.Mgr().Store(&object, KoDM_OBJECT));
    refs.push_back(object.GetRef());
    model[keyOf(object.GetObjId())] = Seen{i, derived};
    previous = &object;
  }
  ASSERT_EQ(0, db.Reopen());

  std::mt19937 random(14);
  const uint16_t aheads[] = {0, 1, 4, 9, 50};
  int next = 1000;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const bool abort = round % 3 == 2;
    Model before = model;
    ASSERT_EQ(1, db.Base().BeginTransaction());
    std::map<uint64_t, SampleC*> held;
    for (int k = 0; k < 6; ++k) {
      const KoRef ref = refs[random() % refs.size()];
      const uint64_t key = keyOf(ref.objId);
      // Objects that point or are pointed at are loaded by the walks only (a pointer's load
      // makes an instance that the fixture does not own).
      if (model.count(key) == 0 || held.count(key) != 0 || linked.count(key) != 0) continue;
      KoObject* loaded = nullptr;
      ASSERT_EQ(0, db.Load(ref, loaded));
      auto* object = dynamic_cast<SampleC*>(loaded);
      ASSERT_NE(nullptr, object);
      switch (random() % 3) {
        case 0:  // changed and stored, then out of memory: only the pool has the new record
          object->l = next++;
          ASSERT_EQ(0, db.Mgr().Store(object, KoDM_OBJECT));
          model[key].l = object->l;
          db.Forget(object);
          break;
        case 1:  // deleted in the transaction
          ASSERT_EQ(0, db.Mgr().Delete(const_cast<KoRef&>(ref), KoDM_OBJECT, &db.Base()));
          model.erase(key);
          db.Forget(object);
          break;
        default:  // held: the walk hands out this instance
          held[key] = object;
          break;
      }
    }
    for (int k = 0; k < 2; ++k) {
      SampleC& object = db.Make<SampleC>(0, next, "n");
      ASSERT_EQ(0, db.Mgr().Store(&object, KoDM_OBJECT));
      model[keyOf(object.GetObjId())] = Seen{next++, false};
      refs.push_back(object.GetRef());
      db.Forget(&object);
    }
    const uint16_t ahead = aheads[round % 5];
    EXPECT_EQ(model, walk(db.Base(), ahead, held)) << "inside, read-ahead " << ahead;
    // Nothing stays in memory: a held object's pointer would keep the object it loaded cached.
    held.clear();
    db.ForgetAll();
    if (abort) {
      ASSERT_EQ(0, db.Base().AbortTransaction());
      model = before;
    } else {
      ASSERT_EQ(0, db.Base().CommitTransaction());
    }
    EXPECT_EQ(model, walk(db.Base(), aheads[(round + 2) % 5], {})) << "after the transaction";
  }
}

// A walk sorted by C's short index, with read-ahead, while objects of the class are stored new,
// deleted (alone, or deep with the object they point at), and given other keys, around the
// walk's place and inside its window: by the extent's own client, which brings no note, and by
// another one. The model is the set of keys stored: each forward step yields the least key above
// the current element's, each step back the greatest below it. The current element itself is
// deleted too, but never given another key (then "next" would have no meaning).
TEST(ExtentRun, AWalkByKeyMeetsTheExtentAsItIsAfterEveryChange) {
  SampleDatabase db(true);
  ASSERT_EQ(0, db.Open(1));
  KoClientSession own{501, "own"};
  KoClientSession other{502, "other"};
  auto as = [&](KoClientRef client) {
    static_cast<KoDbManagerLocal*>(db.Base().GetDbManager())->SetCurrentClient(client);
  };
  std::mt19937 random(1628);
  std::map<int16_t, KoRef> model;      // key -> object
  std::map<uint64_t, int16_t> keys;    // object -> key
  std::map<uint64_t, uint64_t> pairs;  // a pointing object -> the object it points at
  std::set<uint64_t> paired;           // both ends of every pair
  int32_t made = 0;
  auto freeKey = [&]() {
    for (;;) {
      auto key = static_cast<int16_t>(random() % 30000);
      if (model.count(key) == 0) return key;
    }
  };
  auto add = [&](SampleC* pointsAt) -> SampleC& {
    SampleC& object = db.Make<SampleC>(freeKey(), made++, "c");
    object.ptr = pointsAt;
    EXPECT_EQ(0, db.Mgr().Store(&object, KoDM_OBJECT));
    model[object.s] = object.GetRef();
    keys[keyOf(object.GetObjId())] = object.s;
    return object;
  };
  for (int i = 0; i < 40; ++i) add(nullptr);
  auto forget = [&](uint64_t id) {
    model.erase(keys[id]);
    keys.erase(id);
  };
  // A random object that no pair holds, other than the one the walk stands on when given.
  auto pick = [&](uint64_t besides) -> uint64_t {
    std::vector<uint64_t> free;
    for (const auto& [id, key] : keys)
      if (paired.count(id) == 0 && id != besides) free.push_back(id);
    return free.empty() ? 0 : free[random() % free.size()];
  };
  auto refOf = [&](uint64_t id) { return model.at(keys.at(id)); };

  const uint16_t aheads[] = {1, 3, 8, 20};
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    as(&own);
    SampleCAllSet extent(&db.Base());
    KoString index("CShortIdx");
    ASSERT_EQ(0, extent.SortByIndex(index, KoSO_ASCENDING));
    ASSERT_EQ(0, extent.SetReadAhead(aheads[round % 4]));
    SampleC* object = nullptr;
    int rc = extent.Get(object, 0, KoSM_START);
    for (int step = 0; rc == 0 && step < 200; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      const int16_t at = object->s;
      const uint64_t current = keyOf(object->GetObjId());
      ASSERT_EQ(1u, keys.count(current)) << "a deleted object was handed out";
      ASSERT_EQ(at, keys[current]);
      extent.Unget(object, nullptr, nullptr);
      for (int changes = static_cast<int>(random() % 3); changes > 0; --changes) {
        as(random() % 3 == 0 ? &other : &own);
        switch (random() % 5) {
          case 0:
            add(nullptr);
            break;
          case 1: {  // a pair, the pointing object deleted deep later
            SampleC& target = add(nullptr);
            SampleC& source = add(&target);
            pairs[keyOf(source.GetObjId())] = keyOf(target.GetObjId());
            paired.insert(keyOf(source.GetObjId()));
            paired.insert(keyOf(target.GetObjId()));
            break;
          }
          case 2: {  // deleted alone, the current element as well
            uint64_t id = random() % 4 == 0 && paired.count(current) == 0 ? current : pick(0);
            if (id == 0) break;
            KoRef ref = refOf(id);
            ASSERT_EQ(0, db.Mgr().Delete(ref, KoDM_OBJECT, &db.Base()));
            forget(id);
            break;
          }
          case 3: {  // a pair deleted deep
            if (pairs.empty()) break;
            auto it = pairs.begin();
            std::advance(it, random() % pairs.size());
            KoRef ref = refOf(it->first);
            ASSERT_EQ(0, db.Mgr().Delete(ref, KoDM_ALL, &db.Base()));
            for (uint64_t id : {it->first, it->second}) {
              forget(id);
              paired.erase(id);
            }
            pairs.erase(it);
            break;
          }
          default: {  // another key, near the walk's place half the time
            uint64_t id = pick(current);
            if (id == 0) break;
            KoObject* loaded = nullptr;
            ASSERT_EQ(0, db.Load(refOf(id), loaded));
            auto* moved = dynamic_cast<SampleC*>(loaded);
            ASSERT_NE(nullptr, moved);
            int16_t key = freeKey();
            if (random() % 2 == 0) {
              int16_t near = static_cast<int16_t>(std::clamp<int>(at + static_cast<int>(random() % 200) - 100, 0, 29999));
              if (model.count(near) == 0) key = near;
            }
            forget(id);
            moved->s = key;
            ASSERT_EQ(0, db.Mgr().Store(moved, KoDM_OBJECT));
            model[key] = moved->GetRef();
            keys[id] = key;
            break;
          }
        }
      }
      as(&own);
      const bool back = random() % 6 == 0;
      rc = extent.Get(object, back ? -1 : 1, KoSM_CURRENT);
      auto next = back ? (model.lower_bound(at) == model.begin() ? model.end() : std::prev(model.lower_bound(at)))
                       : model.upper_bound(at);
      if (next == model.end()) {
        ASSERT_EQ(KoSET_END, rc) << (back ? "back" : "forward") << " from " << at;
        break;
      }
      ASSERT_EQ(0, rc) << (back ? "back" : "forward") << " from " << at;
      ASSERT_EQ(next->first, object->s) << (back ? "back" : "forward") << " from " << at;
      ASSERT_TRUE(next->second.objId == object->GetObjId());
    }
    if (rc == 0) extent.Unget(object, nullptr, nullptr);
  }
  as(nullptr);
}

// A window gives its links back as one run: an object the caller still holds stays the cached
// instance with its descriptor, one it gave back leaves the cache and the descriptor table, and
// a held object goes with the caller's last link, whether it is given back inside its window,
// after it, or by another extent.
TEST(ExtentRun, ObjectsHeldPastTheirWindowStayCachedUntilTheLastLinkGoes) {
  SampleDatabase db;
  ASSERT_EQ(0, db.Open(1));
  std::vector<KoRef> refs;
  for (int i = 0; i < 30; ++i) {
    SampleC& object = db.Make<SampleC>(0, i, "c");
    ASSERT_EQ(0, db.Mgr().Store(&object, KoDM_OBJECT));
    refs.push_back(object.GetRef());
  }
  ASSERT_EQ(0, db.Reopen());
  const int descsBefore = db.Descs().Count();
  auto cached = [&db](const KoRef& ref) {
    KoObject* found = nullptr;
    return db.Mgr().FindObject(ref.objId, found) == 1 ? found : nullptr;
  };
  auto described = [&db](const KoRef& ref) {
    KoSharedObjectDesc* desc = nullptr;
    return db.Descs().Find(&ref, desc) == 0;
  };
  for (const uint16_t ahead : {uint16_t(0), uint16_t(4), uint16_t(9)}) {
    SCOPED_TRACE(testing::Message() << "read-ahead " << ahead);
    std::vector<SampleC*> kept;
    {
      SampleCAllSet extent(&db.Base());
      ASSERT_EQ(0, extent.SetReadAhead(ahead));
      SampleC* object = nullptr;
      int n = 0;
      for (int rc = extent.Get(object, 0, KoSM_START); rc == 0; rc = extent.Get(object, 1, KoSM_CURRENT), ++n) {
        EXPECT_EQ(n, object->l);
        // Every third is kept; one of them twice (a second link of the caller's own).
        if (n % 3 == 0) {
          kept.push_back(object);
          if (n == 6) object->Remember();
        } else {
          EXPECT_LE(0, extent.Unget(object, nullptr, nullptr));
        }
      }
      EXPECT_EQ(30, n);
      // The ones kept early were given back by their windows long ago: still there.
      for (SampleC* held : kept) {
        EXPECT_EQ(held, cached(held->GetRef())) << held->l;
        EXPECT_TRUE(described(held->GetRef())) << held->l;
      }
      // One goes back through the extent that handed it out, while its window may still hold it.
      EXPECT_EQ(0, extent.Unget(kept.back(), nullptr, nullptr));
      kept.pop_back();
    }
    for (const KoRef& ref : refs) {
      const bool held =
          std::any_of(kept.begin(), kept.end(), [&ref](SampleC* o) { return o->GetObjId() == ref.objId; });
      EXPECT_EQ(held, cached(ref) != nullptr) << ref.objId.L;
      EXPECT_EQ(held, described(ref)) << ref.objId.L;
    }
    // The rest go through another extent; the one held twice needs both links given back.
    SampleCAllSet other(&db.Base());
    for (SampleC* held : kept) {
      const int32_t links = held->GetLinkCount();
      EXPECT_EQ(links - 1, other.Unget(held, nullptr, nullptr)) << held->l;
      if (links > 1) {
        EXPECT_EQ(0, other.Unget(held, nullptr, nullptr));
      }
    }
    for (const KoRef& ref : refs) {
      EXPECT_EQ(nullptr, cached(ref)) << ref.objId.L;
      EXPECT_FALSE(described(ref)) << ref.objId.L;
    }
    EXPECT_EQ(descsBefore, db.Descs().Count());
  }
}

// A class's own Forget sees the links an extent gives back, the window's and the caller's, at
// every read-ahead: every instance the walk loaded ends inside it.
TEST(ExtentRun, EveryObjectAWalkLoadedEndsInsideItsClasssOwnForget) {
  SampleDatabase db;
  ASSERT_EQ(0, db.Open(1));
  for (int i = 0; i < 12; ++i) {
    SampleC& object = i % 2 == 0 ? db.Make<SampleD>(0, i, "d") : db.Make<SampleC>(0, i, "c");
    ASSERT_EQ(0, db.Mgr().Store(&object, KoDM_OBJECT));
  }
  ASSERT_EQ(0, db.Reopen());
  for (uint16_t readAhead : {uint16_t(0), uint16_t(1), uint16_t(4), uint16_t(50)}) {
    SCOPED_TRACE(testing::Message() << "read-ahead " << readAhead);
    SampleD::ends = 0;
    SampleD::endsOutsideForget = 0;
    int derived = 0;
    {
      SampleCAllSet extent(&db.Base());
      ASSERT_EQ(0, extent.SetReadAhead(readAhead));
      SampleC* object = nullptr;
      for (int rc = extent.Get(object, 0, KoSM_START); rc == 0; rc = extent.Get(object, 1, KoSM_CURRENT)) {
        derived += dynamic_cast<SampleD*>(object) != nullptr;
        extent.Unget(object, nullptr, nullptr);
      }
    }
    EXPECT_EQ(6, derived);
    EXPECT_EQ(derived, SampleD::ends);
    EXPECT_EQ(0, SampleD::endsOutsideForget);
  }
}

}  // namespace
