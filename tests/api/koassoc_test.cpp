// Association records: the root's chain, the stamp text, and the binding of factory tables.
#include "kocore/koassoc.h"

#include <gtest/gtest.h>

#include "kocore/kobase.h"
#include "kocore/koroot.h"

namespace {

std::vector<const KoAssoc*> chainOf(const KoRoot& root) {
  std::vector<const KoAssoc*> out;
  for (const KoAssoc* a = root.GetAssocChain(); a && out.size() < 10; a = a->Next()) out.push_back(a);
  return out;
}

// Two records handed to the root must not loop its chain through the list of constructed
// records, and handing one again changes nothing.
TEST(KoAssocChain, InitCountsAndChainsRecordsOnce) {
  KoAssoc first("one", nullptr, nullptr);
  KoAssoc second("two", nullptr, nullptr);
  ASSERT_EQ(InitKOLU(nullptr, &first), 1);
  EXPECT_EQ(InitKOLU("worker", &second), 2);
  EXPECT_EQ(InitKOLU(nullptr, &first), 3);
  KoRoot* root = KoBase::KOLU();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(chainOf(*root), (std::vector<const KoAssoc*>{&first, &second}));
  EXPECT_STREQ(root->ClientName().StrGet(), "worker");
  {
    KoAssoc third("three", nullptr, nullptr);
    root->AddAssoc(&third);
    EXPECT_EQ(chainOf(*root), (std::vector<const KoAssoc*>{&first, &second, &third}));
    EXPECT_EQ(KoAssoc::ConstructedHead(), &third);
    EXPECT_EQ(third.Constructed(), &second);
  }  // leaves the chain and the constructed list
  EXPECT_EQ(chainOf(*root), (std::vector<const KoAssoc*>{&first, &second}));
  EXPECT_EQ(KoAssoc::ConstructedHead(), &second);
  root->RemoveAssoc(&first);
  EXPECT_EQ(chainOf(*root), (std::vector<const KoAssoc*>{&second}));
  EXPECT_EQ(DeinitKOLU(), 2);
  EXPECT_EQ(DeinitKOLU(), 1);
  EXPECT_EQ(DeinitKOLU(), 0);
  EXPECT_EQ(KoBase::KOLU(), nullptr);
  EXPECT_EQ(DeinitKOLU(), -2063);
}

TEST(KoAssocStamp, FieldsAreReadFromFixedPositions) {
  struct Case {
    const char* text;
    KoDateTime stamp;
  } cases[] = {
      {"2024-05-06 07:08:09", {2024, 5, 6, 7, 8, 9}},
      {"1999/12/31T23.59.58", {1999, 12, 31, 23, 59, 58}},
      {nullptr, {0, 0, 0, 0, 0, 0}},
      {"2024-05", {2024, 5, 0, 0, 0, 0}},  // a short text: the missing fields are 0
      {"", {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    KoAssoc record("d", nullptr, c.text);
    EXPECT_TRUE(record.Stamp() == c.stamp) << (c.text ? c.text : "null");
  }
}

class FactoryBinding : public ::testing::Test {
 protected:
  KoAssoc* chain(std::initializer_list<KoAssoc*> records) {
    for (KoAssoc* r : records) root_.AddAssoc(r);
    return root_.GetAssocChain();
  }
  KoRoot root_;  // a chain holder of its own; the process root stays absent
  // Entries point at their classes' static class ids, as compiled tables do.
  KoClassId c100_{100, 0}, c101_{101, 0}, c200_{200, 0};
  KoFactoryTab a_[3] = {{&c100_, nullptr, nullptr, 0, nullptr}, {&c101_, nullptr, nullptr, 0, nullptr}, {}};
  KoFactoryTab b_[2] = {{&c200_, nullptr, nullptr, 0, nullptr}, {}};
  KoFactoryTab empty_[1] = {};
  KoDateTime stamp_{2024, 5, 6, 7, 8, 9};
};

// Records without a name and of other dictionaries are skipped; the fitting tables are linked
// entry by entry, table after table (an empty one by its terminator), the last link null; a
// table named twice is linked once.
TEST_F(FactoryBinding, FittingTablesAreLinkedIntoOneList) {
  KoAssoc unnamed(nullptr, b_, nullptr);
  KoAssoc other("other", b_, nullptr);
  KoAssoc first("mydict", a_, "2024-05-06 07:08:09");
  KoAssoc second("mydict", empty_, nullptr);
  KoAssoc third("mydict", b_, nullptr);
  KoAssoc again("mydict", a_, nullptr);
  int error = 0;
  KoFactoryTab* table =
      FindAssocFactoryTab(chain({&unnamed, &other, &first, &second, &third, &again}), "/d/mydict.x", &stamp_, &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(table, a_);
  std::vector<int> classes;
  std::vector<KoFactoryTab*> visited;
  for (KoFactoryTab* e = table; e && visited.size() < 20; e = e->link) {
    visited.push_back(e);
    classes.push_back(e->classId ? e->classId->classNumber : 0);
  }
  EXPECT_EQ(classes, (std::vector<int>{100, 101, 0, 0, 200, 0}));
  EXPECT_EQ(visited.back(), &b_[1]);
}

TEST_F(FactoryBinding, StampAndNameDecide) {
  KoAssoc record("mydict", a_, "2024-05-06 07:08:10");
  KoAssoc* c = chain({&record});
  struct Case {
    const char* path;
    const KoDateTime* stamp;
    KoFactoryTab* table;
    int error;
  };
  KoDateTime same{2024, 5, 6, 7, 8, 10};
  const Case cases[] = {
      {"C:\\D\\mydict.x", &stamp_, nullptr, -2073},  // fits, but the stamps differ
      {"C:\\D\\mydict.x", &same, a_, 0},
      {"/d/mydict", nullptr, a_, 0},  // no stamp given: not compared
      {"/d/MYDICT.x", &same, nullptr, 0},  // names compare case-sensitively
      {"/d/mydictionary.x", &same, nullptr, 0},
  };
  for (const Case& k : cases) {
    int error = 0;
    EXPECT_EQ(FindAssocFactoryTab(c, k.path, k.stamp, &error), k.table) << k.path;
    EXPECT_EQ(error, k.error) << k.path;
  }
  int error = 0;
  KoFactoryTab* none = FindAssocFactoryTab(nullptr, "/d/mydict.x", &stamp_, &error);
  ASSERT_NE(none, nullptr);  // a null chain binds the empty table
  EXPECT_EQ(none->classId, nullptr);
}

}  // namespace
