/*
 * Checks fixed-size element lists: plain ones addressed by index, sorted ones driven by a
 * comparison function, and keyed ones driven by a comparator's member function. Short tests pin
 * down result codes and boundary indexes. The random tests apply each change to both the list and
 * a standard container, then compare the two, so the container code spells out the expected
 * behaviour. Their generators have fixed seeds, so a failing step can be reproduced. The
 * out-of-memory test replaces allocator and message hooks shared with the other tests and has to
 * put them back.
 */
#include "kocore/llist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "../../kotypes/src/memfilealloc.h"
#include "kopf/diag.h"

namespace {

// A failed Get is recorded but does not stop the caller, which is why value starts out defined.
int32_t at(const LList& list, uint32_t i) {
  int32_t value = 0;
  EXPECT_EQ(list.Get(i, &value), 0);
  return value;
}

TEST(LList, InsertAtCountAppendsAndBeyondIsRefused) {
  LList list(4, 0);
  int32_t v = 7;
  EXPECT_EQ(list.Insert(1, &v), kListBadIndex);
  ASSERT_EQ(list.Insert(0, &v), 0);
  v = 8;
  ASSERT_EQ(list.Insert(1, &v), 0);
  EXPECT_EQ(list.Insert(3, &v), kListBadIndex);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(at(list, 1), 8);
  // Insert takes an index equal to the count, here 2, but reading, updating and deleting need an
  // existing element.
  EXPECT_EQ(list.Get(2, &v), kListBadIndex);
  EXPECT_EQ(list.Update(2, &v), kListBadIndex);
  EXPECT_EQ(list.Delete(2), kListBadIndex);
}

TEST(LList, CapacityGrowsByOneAndDropsInStepsOfTen) {
  LList list(4, 0);
  for (int32_t i = 0; i < 25; ++i) {
    ASSERT_EQ(list.Insert(list.Count(), &i), 0);
    ASSERT_EQ(list.Capacity(), static_cast<uint32_t>(i + 1));
  }
  // capacity after each delete, while the count goes 24, 23, ... 0
  std::vector<uint32_t> capacities;
  // A delete gives back ten places only if the remaining elements still fit. After nine deletes 16
  // remain and 25 - 10 = 15 is too small; the tenth leaves 15, which fits.
  while (list.Count() > 0) {
    ASSERT_EQ(list.Delete(0), 0);
    capacities.push_back(list.Capacity());
  }
  EXPECT_EQ(capacities[9], 15u);   // after 10 deletes
  EXPECT_EQ(capacities[19], 5u);   // after 20
  EXPECT_EQ(capacities[24], 0u);   // empty: below 10 drops to 0
  EXPECT_EQ(capacities[8], 25u);
}

// An LList of 6-byte elements against a vector, capacity rules included.
TEST(LList, RandomOperationsMatchAVector) {
  using Element = std::array<uint8_t, 6>;
  std::mt19937 random(42);
  LList list(6, 3);
  std::vector<Element> model;
  uint32_t capacity = 3;
  auto make = [&] {
    Element e;
    for (auto& b : e) b = static_cast<uint8_t>(random());
    return e;
  };
  for (int step = 0; step < 4000; ++step) {
    const uint32_t count = static_cast<uint32_t>(model.size());
    switch (random() % 7) {
      case 0:
      case 1: {
        // Draws 0 to count + 1: count itself appends, and only count + 1 must be refused.
        uint32_t i = random() % (count + 2);
        Element e = make();
        int expect = i > count ? kListBadIndex : 0;
        ASSERT_EQ(list.Insert(i, e.data()), expect);
        if (expect == 0) {
          if (count == capacity) ++capacity;
          model.insert(model.begin() + i, e);
        }
        break;
      }
      case 2: {
        // Adding 1 includes the invalid index count and keeps the modulo from dividing by zero on
        // an empty list.
        uint32_t i = random() % (count + 1);
        int expect = i >= count ? kListBadIndex : 0;
        ASSERT_EQ(list.Delete(i), expect);
        if (expect == 0) {
          model.erase(model.begin() + i);
          // Stopping at 0 avoids unsigned wraparound. At capacity 7 the smaller size is 0, so the
          // capacity stays 7 until the last element is gone.
          uint32_t smaller = capacity > 10 ? capacity - 10 : 0;
          if (smaller >= model.size()) capacity = smaller;
        }
        break;
      }
      case 3: {
        uint32_t i = random() % (count + 1);
        Element e = make();
        ASSERT_EQ(list.Update(i, e.data()), i >= count ? kListBadIndex : 0);
        if (i < count) model[i] = e;
        break;
      }
      case 4: {
        uint32_t n = random() % 8;
        MemFile source;
        std::vector<Element> added;
        ASSERT_EQ(source.SizeSet(3), 0);  // a prefix the import must skip
        for (uint32_t k = 0; k < n; ++k) {
          added.push_back(make());
          ASSERT_EQ(source.Put(added.back().data(), 3 + 6 * static_cast<int32_t>(k), 6), 6);
        }
        uint32_t length = 0;
        // Import reads from the source's current position, so this seek makes it start behind the
        // prefix; the position must still be 3 afterwards.
        ASSERT_NE(source.Seek(3, MemFile::kFromStart, &length), nullptr);
        ASSERT_EQ(list.Import(n, &source), 0);
        EXPECT_EQ(source.Position(), 3);
        // Import adds the whole new count to the capacity instead of growing just up to it. With
        // capacity 5, count 4 and n 3, 7 exceeds 5 and the capacity becomes 12; AppendRun would
        // stop at 7.
        if (count + n > capacity) capacity += count + n;
        model.insert(model.end(), added.begin(), added.end());
        break;
      }
      case 5: {
        // A run appended in one call grows the list as far as the appends one by one would.
        const uint32_t n = random() % 9;
        std::vector<Element> added;
        for (uint32_t k = 0; k < n; ++k) added.push_back(make());
        // n can be 0, and an empty run must succeed without changing anything.
        ASSERT_EQ(list.AppendRun(n, added.data()), 0);
        capacity = std::max(capacity, count + n);
        model.insert(model.end(), added.begin(), added.end());
        break;
      }
      default: {
        // This leaves only the switch, so the count and capacity checks below still run.
        if (count == 0) break;
        uint32_t i = random() % count;
        Element e{};
        ASSERT_EQ(list.Get(i, e.data()), 0);
        ASSERT_EQ(e, model[i]);
      }
    }
    ASSERT_EQ(list.Count(), model.size());
    ASSERT_EQ(list.Capacity(), capacity);
    if (step % 500 == 0) {
      // The copy starts without an element size and must take it, along with the spare capacity,
      // from the source.
      LList copy;
      ASSERT_EQ(copy.Copy(&list), 0);
      ASSERT_EQ(copy.Count(), list.Count());
      ASSERT_EQ(copy.Capacity(), list.Capacity());
      ASSERT_EQ(copy.ElementSize(), 6);
      for (uint32_t i = 0; i < copy.Count(); ++i) ASSERT_EQ(std::memcmp(copy.ElementAt(i), model[i].data(), 6), 0);
    }
  }
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Capacity(), 0u);
}

TEST(LList, ImportRefusesASourceThatDoesNotHoldTheElements) {
  LList list(4, 0);
  MemFile source;
  ASSERT_EQ(source.SizeSet(10), 0);
  uint32_t length = 0;
  ASSERT_NE(source.Seek(4, MemFile::kFromStart, &length), nullptr);
  EXPECT_EQ(list.Import(2, &source), kListNoMemory);  // 8 bytes wanted, 6 there
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Import(1, nullptr), kListNoMemory);
  // One element needs 4 of the 6 bytes left, so the same source works after the refusals.
  EXPECT_EQ(list.Import(1, &source), 0);
}

struct RefusingHeap {
  static void* refuse(void*, size_t) { return nullptr; }
  static void silent(const char*, const char*) {}
  RefusingHeap() : old(memfile::setRealloc(refuse)), hook(kopf::setMessageHook(silent)) {}
  // Runs on every exit from the scope, including an early return from a failed ASSERT, so later
  // tests get the previous hooks back.
  ~RefusingHeap() {
    memfile::setRealloc(old);
    kopf::setMessageHook(hook);
  }
  memfile::ReallocFunction old;
  kopf::MessageHook hook;
};

TEST(LList, FailedGrowthAnswersNoMemoryAndKeepsTheList) {
  LList list(4, 0);
  int32_t v = 1;
  ASSERT_EQ(list.Insert(0, &v), 0);
  // Created after the first insert, which needs memory. Being declared after list, it is destroyed
  // first, so the list's destructor runs with the previous allocator.
  RefusingHeap heap;
  v = 2;
  EXPECT_EQ(list.Insert(1, &v), kListNoMemory);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Capacity(), 1u);
  const int32_t run[] = {3, 4};
  EXPECT_EQ(list.AppendRun(2, run), kListNoMemory);
  // A failed Init must leave the old contents in place, as the checks below confirm.
  EXPECT_EQ(list.Init(4, 100), kListNoMemory);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Capacity(), 1u);
  EXPECT_EQ(at(list, 0), 1);
}

int compareInts(const void* key, const void* element) {
  int32_t a, b;
  std::memcpy(&a, key, 4);
  std::memcpy(&b, element, 4);
  // Comparing instead of subtracting avoids signed overflow for keys far apart.
  return a < b ? -1 : a > b ? 1 : 0;
}

TEST(SortedLList, FindAnswersIndexFoundOrWhereTheKeyWouldGo) {
  SortedLList list(4, compareInts, 0);
  int32_t key = 3, index = -1, out = 0;
  EXPECT_EQ(list.Find(&key, &index, &out), kListBadIndex);
  EXPECT_EQ(index, 0);
  for (int32_t v : {5, 1, 3}) ASSERT_EQ(list.InsertSorted(&v, nullptr), 0);
  // The list holds 1, 3, 5, so 4 belongs at index 2, in front of 5.
  key = 4;
  EXPECT_EQ(list.Find(&key, &index, &out), kListBadIndex);
  EXPECT_EQ(index, 2);
  key = 5;
  EXPECT_EQ(list.Find(&key, &index, &out), 0);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(out, 5);
  key = 0;
  ASSERT_EQ(list.InsertSorted(&key, &index), 0);
  EXPECT_EQ(index, 0);
  key = 3;
  EXPECT_EQ(list.MatchAt(2, &key, &out), 0);
  EXPECT_EQ(out, 3);
  // After 0 was inserted the list is 0, 1, 3, 5; key 3 against the 5 at index 3 compares as less.
  EXPECT_LT(list.MatchAt(3, &key, nullptr), 0);
  EXPECT_EQ(list.MatchAt(4, &key, nullptr), kListBadIndex);
}

// Sorted inserts of keys with many duplicates against a multiset.
TEST(SortedLList, RandomInsertsAndDeletesStaySortedLikeAMultiset) {
  std::mt19937 random(5);
  SortedLList list(4, compareInts, 0);
  std::multiset<int32_t> model;
  for (int step = 0; step < 3000; ++step) {
    int32_t key = static_cast<int32_t>(random() % 200) - 100;
    int32_t index = -1, out = 0;
    const int found = list.Find(&key, &index, &out);
    if (model.count(key)) {
      ASSERT_EQ(found, 0);
      ASSERT_EQ(out, key);
      // Among duplicates Find may answer any equal element, so only the value at the index is
      // checked, not which duplicate it is.
      ASSERT_EQ(at(list, index), key);
    } else {
      ASSERT_EQ(found, kListBadIndex);
      ASSERT_EQ(index, std::distance(model.begin(), model.lower_bound(key)));
    }
    // Missing keys are inserted, while found ones are deleted about one time in three, so the list
    // grows and gathers duplicates.
    if (random() % 3 != 0 || found != 0) {
      ASSERT_EQ(list.InsertSorted(&key, &index), 0);
      ASSERT_EQ(at(list, index), key);
      model.insert(key);
    } else {
      ASSERT_EQ(list.Delete(index), 0);
      // Erasing by iterator removes one duplicate; erasing by key would remove them all.
      model.erase(model.find(key));
    }
    ASSERT_EQ(list.Count(), model.size());
  }
  uint32_t i = 0;
  for (int32_t v : model) ASSERT_EQ(at(list, i++), v);
}

// Orders descending by the second int of a pair, through a member function other than Compare.
class DescendingBySecond : public KeyComparator {
 public:
  // Copies 8 bytes from both sides, so a search key must be a full pair even though its first int
  // is ignored.
  int CompareSecondary(const void* key, const void* element) override {
    ++calls;
    int32_t a[2], b[2];
    std::memcpy(a, key, 8);
    std::memcpy(b, element, 8);
    return a[1] > b[1] ? -1 : a[1] < b[1] ? 1 : 0;
  }
  int calls = 0;
};

TEST(KeyedLList, ComparesThroughTheMemberItWasGiven) {
  DescendingBySecond comparator;
  KeyedLList list;
  int32_t pair[2] = {0, 0}, index = -1;
  EXPECT_EQ(list.InsertSorted(pair, &index), kListBadIndex);  // no comparator yet
  // The pointer names the base class member, but the call is virtual and reaches the override. The
  // comparator is declared before the list and so outlives it.
  ASSERT_EQ(list.Init(8, &comparator, &KeyComparator::CompareSecondary, 0), 0);
  std::mt19937 random(11);
  std::multiset<int32_t, std::greater<int32_t>> model;
  for (int step = 0; step < 1000; ++step) {
    int32_t element[2] = {step, static_cast<int32_t>(random() % 100)};
    ASSERT_EQ(list.InsertSorted(element, &index), 0);
    model.insert(element[1]);
  }
  EXPECT_GT(comparator.calls, 0);
  uint32_t i = 0;
  for (int32_t v : model) {
    int32_t element[2];
    ASSERT_EQ(list.Get(i++, element), 0);
    // Pairs with equal second ints may stand in either order, so the first int is not compared.
    ASSERT_EQ(element[1], v);
  }
  int32_t key[2] = {0, 50}, out[2] = {0, 0};
  ASSERT_EQ(list.Find(key, &index, out), 0);
  EXPECT_EQ(out[1], 50);
  // The stored values are 0 to 99, so in descending order 100 would go in front, at index 0.
  key[1] = 100;
  EXPECT_EQ(list.Find(key, &index, nullptr), kListBadIndex);
  EXPECT_EQ(index, 0);
}

}  // namespace
