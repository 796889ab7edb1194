// Block hints against a map under random notes and forgets: a hint is either absent or the
// block last noted for that very object (never another object's, never a forgotten one); and a
// table fed the ids a bucket hands out keeps nearly all of them, however many there are; a walk
// reading the same objects again finds the hints it left, for ids in sequence and at random.
#include "object/blockhints.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

using Key = std::pair<uint16_t, uint32_t>;

TEST(BlockHints, AHintIsTheLastBlockNotedForThatObjectOrNone) {
  KoBlockHints hints;
  std::map<Key, uint32_t> model;
  std::mt19937 random(7);
  constexpr uint32_t kIds = 50000;  // enough to make the table grow several times
  for (int step = 0; step < 400000; ++step) {
    KoObjId id(0, random() % kIds + 1, static_cast<uint16_t>(random() % 2));
    Key key(id.H, id.L);
    switch (random() % 4) {
      case 0:
      case 1: {
        uint32_t block = random() % 1000;  // 0 and 1 name no block: never hinted
        hints.Note(id, block);
        if (block > KoBlockHints::kHighestNoBlockId) model[key] = block;
        break;
      }
      case 2:
        hints.Forget(id);
        model.erase(key);
        break;
      default: {
        id.B = random() % 5;  // the block the caller carries does not matter
        uint32_t found = hints.Find(id);
        if (found == 0) break;
        auto it = model.find(key);
        ASSERT_NE(model.end(), it) << "step " << step;
        ASSERT_EQ(it->second, found) << "step " << step;
      }
    }
  }
}

TEST(BlockHints, KeepsNearlyEveryObjectOfARunOfIds) {
  for (uint32_t count : {1000u, 20000u, 100000u}) {
    KoBlockHints hints;
    for (uint32_t low = 1; low <= count; ++low) hints.Note(KoObjId(0, low, 0), low + 2);
    uint32_t kept = 0;
    for (uint32_t low = 1; low <= count; ++low) kept += hints.Find(KoObjId(0, low, 0)) == low + 2;
    EXPECT_GE(kept, count / 10 * 9) << count << " ids";
  }
}

TEST(BlockHints, AWalkReadingTheSameObjectsAgainFindsTheirHints) {
  struct Case {
    const char* name;
    uint32_t objects;
    bool spread;           // ids at random instead of in sequence
    uint32_t foundTenths;  // of the hints found again, at least
  };
  // Ids handed out in sequence fall into distinct slots; ids at random share some, as in any
  // direct-mapped table, but no more than a few once it has grown.
  const Case cases[] = {{"few in sequence", 500, false, 10},
                        {"ten thousand in sequence", 10000, false, 10},
                        {"a hundred thousand in sequence", 100000, false, 10},
                        {"ten thousand spread", 10000, true, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    std::vector<KoObjId> ids;
    for (uint32_t i = 0; i < c.objects; ++i)
      ids.push_back(c.spread ? KoObjId(0, random(), uint16_t(random())) : KoObjId(0, i + 1, 0));
    KoBlockHints hints;
    uint32_t found = 0;
    for (int walk = 0; walk < 3; ++walk) {
      found = 0;
      for (uint32_t i = 0; i < c.objects; ++i) {
        const uint32_t block = 1000 + i;
        const uint32_t hint = hints.Find(ids[i]);
        if (hint == block) ++found;
        else hints.Note(ids[i], block);
      }
    }
    EXPECT_GE(found, uint64_t(c.objects) * c.foundTenths / 10);
  }
}

}  // namespace
