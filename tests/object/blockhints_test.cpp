// The block hints of a bucket: a walk that reads the same objects again finds nearly every hint
// it left (ids handed out in sequence, as stores hand them out, and ids spread at random), and
// under random notes and forgets a hint is never another object's block.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "object/blockhints.h"

namespace {

uint64_t keyOf(const KoObjId& id) { return (uint64_t(id.H) << 32) | id.L; }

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

TEST(BlockHints, AHintIsTheObjectsLastNotedBlockOrNone) {
  std::mt19937 random(11);
  KoBlockHints hints;
  std::map<uint64_t, uint32_t> model;  // the last block noted per id, absent once forgotten
  for (int step = 0; step < 200000; ++step) {
    // Few distinct ids so that they meet again, some with the same low word.
    const KoObjId id(0, random() % 3000, uint16_t(random() % 3));
    const uint32_t roll = random() % 10;
    if (roll < 5) {
      const uint32_t block = random() % 5000;  // 0 and 1 name no block and are not hinted
      hints.Note(id, block);
      if (block > KoBlockHints::kHighestNoBlockId) model[keyOf(id)] = block;
    } else if (roll < 6) {
      hints.Forget(id);
      model.erase(keyOf(id));
    } else {
      const uint32_t hint = hints.Find(id);
      if (hint == 0) continue;
      auto it = model.find(keyOf(id));
      ASSERT_NE(it, model.end()) << "a hint for an object never noted or forgotten";
      ASSERT_EQ(hint, it->second);
    }
  }
}

}  // namespace
