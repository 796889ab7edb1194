// Class lists: a class and its derived classes, depth first, each once.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dict/kometatype.h"
#include "kocore/koqplan.h"

namespace {

// Classes numbered 1..n without a dictionary; derived links added by the test.
struct Classes {
  explicit Classes(int n) {
    for (int i = 1; i <= n; ++i) {
      all.push_back(std::make_unique<KoMetaPersClass>());
      all.back()->descid = KoClassId(static_cast<uint16_t>(i), 0);
    }
  }
  // The links are the test's own: a class does not reach into its derived ones as it goes.
  ~Classes() {
    for (auto& c : all) c->derived.Clear();
  }
  KoMetaPersClass& operator[](int number) { return *all[static_cast<size_t>(number - 1)]; }
  void Derive(int base, int derived) { ASSERT_EQ(0, (*this)[base].AppendDerived(&(*this)[derived])); }
  std::vector<std::unique_ptr<KoMetaPersClass>> all;
};

std::vector<uint16_t> Numbers(const KoClassList& list) {
  std::vector<uint16_t> out;
  for (const KoClassId& c : list.entries) out.push_back(c.classNumber);
  return out;
}

TEST(ClassList, DerivedClassesDepthFirst) {
  // 1 derives 2 and 3, 2 derives 4 and 5, 3 derives 6.
  Classes c(6);
  c.Derive(1, 2);
  c.Derive(1, 3);
  c.Derive(2, 4);
  c.Derive(2, 5);
  c.Derive(3, 6);
  KoClassList list;
  ASSERT_EQ(0, list.AddWithDerived(&c[1]));
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 4, 5, 3, 6}), Numbers(list));

  KoClassList sub;
  ASSERT_EQ(0, sub.AddWithDerived(&c[2]));
  EXPECT_EQ((std::vector<uint16_t>{2, 4, 5}), Numbers(sub));
  EXPECT_EQ(0, sub.Contains(KoClassId(3, 0)));
  EXPECT_EQ(0, sub.Contains(KoClassId(1, 0)));
}

// The version of the class asked for is not compared.
TEST(ClassList, ContainsIgnoresTheVersion) {
  Classes c(3);
  c.Derive(1, 2);
  c[2].descid.version = 4;
  KoClassList list;
  ASSERT_EQ(0, list.AddWithDerived(&c[1]));
  EXPECT_EQ(1, list.Contains(KoClassId(1, 0)));
  EXPECT_EQ(1, list.Contains(KoClassId(1, 9)));
  EXPECT_EQ(1, list.Contains(KoClassId(2, 0)));
  EXPECT_EQ(1, list.Contains(KoClassId(2, 4)));
  EXPECT_EQ(0, list.Contains(KoClassId(3, 4)));
  KoClassList empty;
  EXPECT_EQ(0, empty.Contains(KoClassId(1, 0)));
}

// Derived lists that meet again or loop (a damaged dictionary) list every class once and end.
TEST(ClassList, SharedAndLoopingDerivedListsEnd) {
  Classes c(4);
  c.Derive(1, 2);
  c.Derive(1, 3);
  c.Derive(2, 4);
  c.Derive(3, 4);
  c.Derive(4, 1);
  KoClassList list;
  ASSERT_EQ(0, list.AddWithDerived(&c[1]));
  EXPECT_EQ((std::vector<uint16_t>{1, 2, 4, 3}), Numbers(list));
  // Adding again lists nothing twice.
  ASSERT_EQ(0, list.AddWithDerived(&c[3]));
  EXPECT_EQ(4, list.GetNum());
  EXPECT_NE(0, list.AddWithDerived(nullptr));
}

}  // namespace
