// The class-id table against a sorted model, and the bucket table's lookups.
#include "lock/koclassidtab.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "lock/kolinklist.h"

namespace {

TEST(ClassIdTableTest, FollowsASortedModelAndAnswersInsertPositions) {
  KoClassIdTable table;
  std::map<std::pair<uint16_t, uint16_t>, void*> model;
  std::mt19937 rng(11);
  std::vector<char> storage(64);
  for (int step = 0; step < 3000; ++step) {
    // Numbers above 0x7FFF check that the order is unsigned.
    uint16_t number = static_cast<uint16_t>((rng() % 2 ? 0x8000 : 0) + rng() % 40);
    uint16_t version = static_cast<uint16_t>(rng() % 3);
    // The pointers are only compared, never followed. The vector keeps its size, so the addresses
    // stay valid.
    void* pointer = &storage[rng() % storage.size()];
    int32_t position = -1;
    // There are only 2 * 40 * 3 = 240 possible ids, so most of the 3000 steps repeat one. A repeat
    // must also answer 0, leave the count alone and keep the first pointer, just as emplace does
    // in the model.
    ASSERT_EQ(table.Insert(KoClassId(number, version), pointer, position), 0);
    model.emplace(std::make_pair(number, version), pointer);
    ASSERT_EQ(table.Count(), static_cast<int32_t>(model.size()));
  }
  // The map sorts by number, then version, so counting along it gives the position each id must
  // have in the table.
  int32_t position = 0;
  for (auto& [key, pointer] : model) {
    void* at = nullptr;
    ASSERT_EQ(table.GetAt(position, at), 0);
    EXPECT_EQ(at, pointer);
    KoClassIdTable::Element element{};
    int32_t found = -1;
    ASSERT_EQ(table.Search(KoClassId(key.first, key.second), element, found), 0);
    EXPECT_EQ(found, position);
    ++position;
  }
  // An absent id reports where it would go.
  KoClassIdTable::Element element{};
  int32_t where = -1;
  // 0x7FFF is never inserted and lies between the low numbers (0 to 39) and the high ones (from
  // 0x8000). Its insert position is thus the count of low ids; a signed order would put the high
  // ones first.
  EXPECT_EQ(table.Search(KoClassId(0x7FFF, 0), element, where), kErrClassIdNotFound);
  int32_t expected = 0;
  for (auto& [key, pointer] : model) expected += key.first < 0x7FFF ? 1 : 0;
  EXPECT_EQ(where, expected);
  // Starts non-null to prove that a failed GetAt clears it.
  void* none = &storage[0];
  EXPECT_EQ(table.GetAt(-1, none), kErrClassIdNotFound);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(table.GetAt(table.Count(), none), kErrClassIdNotFound);
  KoClassIdTable empty;
  EXPECT_EQ(empty.Search(KoClassId(5, 0), element, where), kErrClassIdNotFound);
  EXPECT_EQ(where, 0);
}

TEST(BucketTableTest, FindsByClassNumberAndKeepsTheFirstBucket) {
  KoBucketTable table;
  int first = 0;
  int second = 0;
  // Addresses of plain ints stand in for buckets; this works only as long as the table never looks
  // inside one.
  auto* one = reinterpret_cast<KoBucket*>(&first);
  auto* two = reinterpret_cast<KoBucket*>(&second);
  KoBucket* found = one;
  EXPECT_EQ(table.Find(100, found), kErrBucketNotFound);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(table.Insert(100, one), 0);
  EXPECT_EQ(table.Insert(100, two), 0);
  EXPECT_EQ(table.Find(100, found), 0);
  EXPECT_EQ(found, one);
  EXPECT_EQ(table.Find(100, found), 0);  // the last hit
  EXPECT_EQ(found, one);
  EXPECT_EQ(table.Insert(7, two), 0);
  // The last hit was class 100, so a remembered bucket must not be returned for another number.
  EXPECT_EQ(table.Find(7, found), 0);
  EXPECT_EQ(found, two);
  table.Clear();
  // Class 7 was the last hit; Clear must forget that as well as the entries.
  EXPECT_EQ(table.Find(7, found), kErrBucketNotFound);
}

class Item : public KoLinkedListItem {
 public:
  Item(int id, std::vector<int>* deleted) : id_(id), deleted_(deleted) {}
  // Records the id, so the tests can see which items were deleted and in what order. The vector
  // must outlive every item.
  ~Item() override { deleted_->push_back(id_); }

 private:
  int id_;
  std::vector<int>* deleted_;
};

TEST(LinkedListTest, RemovalAndOwnership) {
  std::vector<int> deleted;
  auto list = std::make_unique<KoLinkedList>();
  KoLinkedList other;
  auto* a = new Item(1, &deleted);
  auto* b = new Item(2, &deleted);
  auto* c = new Item(3, &deleted);
  list->Append(b);
  list->Prepend(a);
  list->Append(c);
  Item loose(9, &deleted);
  auto* elsewhere = new Item(8, &deleted);
  other.Append(elsewhere);
  // An item in no list and an item in another list are refused alike, so Remove must know which
  // list an item belongs to.
  EXPECT_EQ(list->Remove(&loose), -502);
  EXPECT_EQ(list->Remove(elsewhere), -502);
  // Remove only unlinks and hands the item back to the caller, which is why b can be appended
  // again below.
  EXPECT_EQ(list->Remove(b), 0);
  EXPECT_EQ(list->Head(), a);
  EXPECT_EQ(a->Next(), c);
  EXPECT_EQ(list->Remove(b), -502);
  list->Append(b);
  EXPECT_EQ(list->Tail(), b);
  EXPECT_EQ(list->Delete(c), 0);
  EXPECT_EQ(deleted, std::vector<int>{3});
  list.reset();
  // Delete destroyed 3 at once; the list's destructor then took the rest from the head, 1 before
  // 2.
  EXPECT_EQ(deleted, (std::vector<int>{3, 1, 2}));
}

}  // namespace
