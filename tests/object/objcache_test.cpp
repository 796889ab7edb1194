// The object cache against a map under random registrations, look-ups, removals and clears:
// ids that differ only in the block id are one object; the table's copy of each object answers
// as the entry does; entries keep their addresses while others come and go; the walk over every
// entry sees each entry once; entries leave in any order (oldest first, newest first, at random,
// as a sliding window) without losing the others.
#include "object/objcache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/leaveorders.h"

namespace {

using Key = std::pair<uint16_t, uint32_t>;

struct Modelled {
  KoObject* object;
  KoMgrEntry* entry;  // the address the cache handed out at the insert
};

// Ids whose hashes share their low bits, so that they share a home slot in every table of up
// to 2^kSharedBits slots and form one long probe run.
std::vector<KoObjId> collidingIds(size_t count) {
  constexpr unsigned kSharedBits = 10;
  std::vector<KoObjId> ids;
  constexpr uint32_t kMask = (1u << kSharedBits) - 1;
  const uint32_t target = KoObjCache::HashOf(KoObjId(0, 0, 0)) & kMask;
  for (uint32_t low = 0; ids.size() < count; ++low) {
    for (uint16_t high = 0; high < 2 && ids.size() < count; ++high) {
      KoObjId id(0, low, high);
      if ((KoObjCache::HashOf(id) & kMask) == target) ids.push_back(id);
    }
  }
  return ids;
}

void checkWalk(const KoObjCache& cache, const std::map<Key, Modelled>& model) {
  ASSERT_EQ(model.size(), cache.Count());
  std::set<Key> seen;
  for (size_t i = 0; i < cache.Count(); ++i) {
    KoMgrEntry* entry = cache.At(i);
    Key key(entry->objId.H, entry->objId.L);
    auto it = model.find(key);
    ASSERT_NE(model.end(), it);
    EXPECT_EQ(it->second.entry, entry);
    EXPECT_TRUE(seen.insert(key).second);
  }
}

void runAgainstModel(const std::vector<KoObjId>& pool, uint32_t seed, int steps) {
  KoObjCache cache;
  std::map<Key, Modelled> model;
  std::mt19937 random(seed);
  for (int step = 0; step < steps; ++step) {
    KoObjId id = pool[random() % pool.size()];
    id.B = random() % 3;  // the block id must not matter
    Key key(id.H, id.L);
    auto* object = reinterpret_cast<KoObject*>(uintptr_t(step + 1) * 8);
    const uint32_t op = random() % 100;
    if (op < 40) {
      KoMgrEntry* entry = cache.Insert(id, object);
      if (model.count(key) != 0) {
        EXPECT_EQ(nullptr, entry);
      } else {
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(object, entry->object);
        EXPECT_EQ(kKoUnknownVersion, entry->classVersion);
        model[key] = Modelled{object, entry};
      }
    } else if (op < 70) {
      // The table's copy of the object must agree with the entry's, whether or not the id
      // is the last one found.
      KoObject* inTable = cache.FindObject(id);
      KoMgrEntry* entry = cache.Find(id);
      auto it = model.find(key);
      if (it == model.end()) {
        EXPECT_EQ(nullptr, entry);
        EXPECT_EQ(nullptr, inTable);
      } else {
        EXPECT_EQ(it->second.object, inTable);
        EXPECT_EQ(it->second.entry, entry);
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(it->second.object, entry->object);
      }
    } else if (op < 99) {
      EXPECT_EQ(int(model.erase(key)), cache.Remove(id));
    } else {
      cache.Clear();
      model.clear();
    }
    ASSERT_EQ(model.size(), cache.Count());
    if (step % 97 == 0) checkWalk(cache, model);
  }
  checkWalk(cache, model);
  // Every remaining entry is found at the address it got, the last one removed leaves no trace.
  for (const auto& [key, modelled] : model) EXPECT_EQ(modelled.entry, cache.Find(KoObjId(7, key.second, key.first)));
  for (const auto& [key, modelled] : model) EXPECT_EQ(1, cache.Remove(KoObjId(0, key.second, key.first)));
  EXPECT_EQ(0u, cache.Count());
  for (const auto& [key, modelled] : model) {
    EXPECT_EQ(nullptr, cache.Find(KoObjId(0, key.second, key.first)));
    EXPECT_EQ(nullptr, cache.FindObject(KoObjId(0, key.second, key.first)));
  }
}

TEST(ObjCache, FollowsAModelUnderRandomOperations) {
  struct Case {
    const char* name;
    std::vector<KoObjId> pool;
  };
  std::vector<KoObjId> spread;
  for (uint16_t high = 0; high < 3; ++high)
    for (uint32_t low = 0; low < 300; ++low) spread.push_back(KoObjId(0, low * 7919u + high, high));
  // Ids at the ends of the ranges: L carrying into H must not collide them.
  std::vector<KoObjId> edges;
  for (uint32_t low : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu})
    for (uint16_t high : {uint16_t(0), uint16_t(1), uint16_t(0xFFFF)}) edges.push_back(KoObjId(0, low, high));
  const Case cases[] = {
      {"few ids, many repeats", std::vector<KoObjId>(spread.begin(), spread.begin() + 40)},
      {"ids that grow the table", spread},
      {"ids that share a home slot", collidingIds(200)},
      {"ids at the range ends", edges},
  };
  uint32_t seed = 15;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runAgainstModel(c.pool, seed++, 30000);
  }
}

// Every id of the model is found at its entry, and the given ids that left are not found.
void checkAll(KoObjCache& cache, const std::map<Key, Modelled>& model, const std::vector<KoObjId>& gone) {
  ASSERT_EQ(model.size(), cache.Count());
  for (const auto& [key, modelled] : model) {
    ASSERT_EQ(modelled.entry, cache.Find(KoObjId(1, key.second, key.first)));
    ASSERT_EQ(modelled.object, cache.FindObject(KoObjId(1, key.second, key.first)));
  }
  for (const KoObjId& id : gone) ASSERT_EQ(nullptr, cache.Find(id));
}

TEST(ObjCache, EntriesLeaveInAnyOrder) {
  // Runs of ids as they are handed out, two runs whose slots interleave, ids that share a home.
  std::vector<KoObjId> run;
  for (uint32_t low = 1; low <= 3000; ++low) run.push_back(KoObjId(0, low, 0));
  std::vector<KoObjId> twoRuns;
  for (uint32_t low = 1; low <= 1500; ++low) {
    twoRuns.push_back(KoObjId(0, low, 0));
    twoRuns.push_back(KoObjId(0, low, 1));
  }
  for (uint32_t low = 0; low < 400; ++low) twoRuns.push_back(KoObjId(0, low * 4096 + 1507, 0));
  struct Pool {
    const char* name;
    std::vector<KoObjId> ids;
  };
  const Pool pools[] = {{"one run", run}, {"interleaved runs", twoRuns}, {"one home slot", collidingIds(300)}};
  std::mt19937 random(29);
  for (const Pool& pool : pools) {
    for (const auto& order : kolutest::kLeaveOrders) {
      SCOPED_TRACE(std::string(pool.name) + ", " + order.name);
      KoObjCache cache;
      std::map<Key, Modelled> model;
      std::vector<KoObjId> gone;
      auto insert = [&](const KoObjId& id) {
        auto* object = reinterpret_cast<KoObject*>((uintptr_t(id.H) << 32 | id.L) * 8 + 8);
        KoMgrEntry* entry = cache.Insert(id, object);
        ASSERT_NE(nullptr, entry);
        model[Key(id.H, id.L)] = Modelled{object, entry};
      };
      auto remove = [&](const KoObjId& id) {
        ASSERT_EQ(1, cache.Remove(id));
        ASSERT_EQ(0, cache.Remove(id));
        model.erase(Key(id.H, id.L));
        gone.push_back(id);
      };
      kolutest::LeaveInOrder(
          order.order, pool.ids, random, insert, remove, [&] { checkAll(cache, model, gone); },
          [&] { checkWalk(cache, model); }, [&] { gone.clear(); });
    }
  }
}

TEST(ObjCache, EntriesKeepTheirAddressesThroughGrowth) {
  KoObjCache cache;
  KoMgrEntry* first = cache.Insert(KoObjId(0, 1, 0), nullptr);
  first->busy = 1;
  for (uint32_t low = 2; low < 5000; ++low) ASSERT_NE(nullptr, cache.Insert(KoObjId(0, low, 0), nullptr));
  for (uint32_t low = 2; low < 5000; low += 2) ASSERT_EQ(1, cache.Remove(KoObjId(0, low, 0)));
  EXPECT_EQ(first, cache.Find(KoObjId(3, 1, 0)));
  EXPECT_EQ(1, first->busy);
}

}  // namespace
