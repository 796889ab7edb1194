/*
 * Checks a growable array of fixed-size elements by its return codes, its contents and the exact
 * capacity after inserts and deletes. Small lists pin down the growth, shrink and refusal rules
 * with fixed numbers. A long random run then applies the same rules to a vector and a separately
 * computed capacity, comparing both after each step. The last test swaps the process-wide
 * allocator and panic handler and must put both back.
 */
#include "kocore/clist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kocore/komemory.h"
#include "base/oomreport.h"

namespace {

TEST(CList, FullListDoublesAndStopsAtTheLimit) {
  CList list(2, 4);
  for (int16_t i = 0; i < 5; ++i) ASSERT_EQ(list.Insert(i, &i), 0);
  EXPECT_EQ(list.Capacity(), 8);

  // Starting from no room, doubling reaches 16384, and the next growth stops at 32767 instead of
  // 32768. In the full list index 0 fails for memory, but 32767 fails as an index although it
  // equals the count.
  CList big(1, 0);
  uint8_t b = 0;
  for (int32_t i = 0; i < CList::kLimit; ++i) ASSERT_EQ(big.Insert(static_cast<int16_t>(i), &b), 0);
  EXPECT_EQ(big.Count(), 32767);
  EXPECT_EQ(big.Capacity(), 32767);
  EXPECT_EQ(big.Insert(0, &b), kListNoMemory);
  EXPECT_EQ(big.Insert(32767, &b), kListBadIndex);
  EXPECT_EQ(big.Insert(-1, &b), kListBadIndex);
}

TEST(CList, DeleteGivesBackTheUnusedHalf) {
  CList list(4, 16);
  for (int32_t i = 0; i < 8; ++i) ASSERT_EQ(list.Insert(static_cast<int16_t>(i), &i), 0);
  ASSERT_EQ(list.Delete(0), 0);
  EXPECT_EQ(list.Count(), 7);
  // Seven elements remain in room for 16; as 16 >= 2 * 7, seven slots are given back: 16 - 7 = 9.
  EXPECT_EQ(list.Capacity(), 9);
  int32_t out = 0;
  ASSERT_EQ(list.Get(0, &out), 0);
  EXPECT_EQ(out, 1);
}

TEST(CList, ElementSizeZeroAndTheDefaultListRefuseInserts) {
  CList list;
  int32_t v = 1;
  EXPECT_EQ(list.Limit(), 0);
  EXPECT_EQ(list.Insert(0, &v), kListBadIndex);
  EXPECT_EQ(list.Init(0, 10), kListNoElementSize);
  EXPECT_EQ(list.Init(4, 10), 0);
  EXPECT_EQ(list.Capacity(), 10);
  EXPECT_EQ(list.Insert(0, &v), 0);
}

TEST(CList, RandomOperationsMatchAVector) {
  // The fixed seed makes a failing step repeatable.
  std::mt19937 random(99);
  CList list(3, 0);
  std::vector<std::array<uint8_t, 3>> model;
  int32_t capacity = 0;
  for (int step = 0; step < 5000; ++step) {
    const int32_t count = static_cast<int32_t>(model.size());
    // Ranges from -1 to count + 1, so both bad sides occur, as does count itself, which only
    // Insert accepts.
    const int16_t i = static_cast<int16_t>(static_cast<int32_t>(random() % (count + 3)) - 1);
    std::array<uint8_t, 3> e{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()), static_cast<uint8_t>(step)};
    switch (random() % 4) {
      case 0:
      case 1: {
        const int expect = i < 0 || i > count ? kListBadIndex : 0;
        ASSERT_EQ(list.Insert(i, e.data()), expect);
        if (expect == 0) {
          if (capacity <= count) capacity += capacity ? capacity : 1;
          model.insert(model.begin() + i, e);
        }
        break;
      }
      case 2: {
        const int expect = i < 0 || i >= count ? kListBadIndex : 0;
        ASSERT_EQ(list.Delete(i), expect);
        if (expect == 0) {
          model.erase(model.begin() + i);
          const int32_t left = static_cast<int32_t>(model.size());
          // With capacity 8 and 4 left this gives 4; with none left it subtracts 0, so an emptied
          // list keeps its capacity.
          if (capacity >= 2 * left) capacity -= left;
        }
        break;
      }
      default: {
        std::array<uint8_t, 3> out{};
        const int expect = i < 0 || i >= count ? kListBadIndex : 0;
        ASSERT_EQ(list.Get(i, out.data()), expect);
        ASSERT_EQ(list.Update(i, e.data()), expect);
        if (expect == 0) {
          ASSERT_EQ(out, model[i]);
          model[i] = e;
        }
      }
    }
    ASSERT_EQ(list.Count(), static_cast<int16_t>(model.size()));
    ASSERT_EQ(list.Capacity(), capacity);
  }
  // Starts with another element size and capacity, so that Copy has to replace both.
  CList copy(1, 1);
  ASSERT_EQ(copy.Copy(&list), 0);
  ASSERT_EQ(copy.Count(), list.Count());
  ASSERT_EQ(copy.Capacity(), list.Capacity());
  for (int16_t i = 0; i < copy.Count(); ++i) ASSERT_EQ(std::memcmp(copy.ElementAt(i), model[i].data(), 3), 0);
  copy.Clear();
  EXPECT_EQ(copy.Count(), 0);
  EXPECT_EQ(copy.Capacity(), 0);
  EXPECT_EQ(copy.ElementSize(), 3);
}

TEST(CList, RefusedGrowthAnswersNoMemoryAndKeepsTheElements) {
  CList list(4, 1);
  int32_t v = 5;
  ASSERT_EQ(list.Insert(0, &v), 0);
  struct Refuse {
    static void* none(void*, size_t) { return nullptr; }
    static void quiet(int) {}
  };
  // The default handler ends the process, so a quiet one is needed before the allocator starts
  // refusing.
  KoMemPanicHandler old = memSetPanicHandler(Refuse::quiet);
  kocore::ReallocFunction oldRealloc = kocore::setMemRealloc(Refuse::none);
  EXPECT_EQ(list.Insert(1, &v), kListNoMemory);
  kocore::setMemRealloc(oldRealloc);
  memSetPanicHandler(old);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Capacity(), 1);
  int32_t out = 0;
  ASSERT_EQ(list.Get(0, &out), 0);
  EXPECT_EQ(out, 5);
}

}  // namespace
