// The object cache against a map under random registrations, look-ups and removals: ids that
// differ only in the block id are one object, and order is H before L.
#include "object/objcache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

namespace {

TEST(ObjCache, FollowsAModelUnderRandomOperations) {
  KoObjCache cache;
  std::map<std::pair<uint16_t, uint32_t>, KoObject*> model;
  std::mt19937 random(14);
  for (int step = 0; step < 20000; ++step) {
    // Few distinct ids, so that hits, repeats and removals of absent ids all occur; the block
    // id varies and must not matter.
    KoObjId id(random() % 5, random() % 40, static_cast<uint16_t>(random() % 3));
    auto key = std::make_pair(id.H, id.L);
    auto* object = reinterpret_cast<KoObject*>(uintptr_t(step + 1) * 8);
    switch (random() % 3) {
      case 0: {
        KoMgrEntry* entry = cache.Insert(id, object);
        if (model.count(key) != 0) {
          EXPECT_EQ(nullptr, entry);
        } else {
          ASSERT_NE(nullptr, entry);
          EXPECT_EQ(object, entry->object);
          EXPECT_EQ(kKoUnknownVersion, entry->classVersion);
          model[key] = object;
        }
        break;
      }
      case 1: {
        KoMgrEntry* entry = cache.Find(id);
        auto it = model.find(key);
        if (it == model.end()) {
          EXPECT_EQ(nullptr, entry);
        } else {
          ASSERT_NE(nullptr, entry);
          EXPECT_EQ(it->second, entry->object);
        }
        break;
      }
      default:
        EXPECT_EQ(int(model.erase(key)), cache.Remove(id));
        break;
    }
    ASSERT_EQ(model.size(), cache.Count());
  }
  // The entries lie in (H, L) order.
  size_t i = 0;
  for (const auto& [key, object] : model) {
    KoMgrEntry* entry = cache.At(i++);
    EXPECT_EQ(key.first, entry->objId.H);
    EXPECT_EQ(key.second, entry->objId.L);
    EXPECT_EQ(object, entry->object);
  }
}

TEST(ObjCache, OrdersByHighPartFirst) {
  KoObjCache cache;
  cache.Insert(KoObjId(0, 1, 2), nullptr);
  cache.Insert(KoObjId(0, 0xFFFFFFFF, 1), nullptr);
  cache.Insert(KoObjId(0, 5, 1), nullptr);
  ASSERT_EQ(3u, cache.Count());
  EXPECT_EQ(5u, cache.At(0)->objId.L);
  EXPECT_EQ(0xFFFFFFFFu, cache.At(1)->objId.L);
  EXPECT_EQ(2u, cache.At(2)->objId.H);
}

}  // namespace
