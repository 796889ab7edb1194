// Block hints against a map under random notes and forgets: a hint is either absent or the
// block last noted for that very object (never another object's, never a forgotten one); and a
// table fed the ids a bucket hands out keeps nearly all of them, however many there are.
#include "object/blockhints.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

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

}  // namespace
