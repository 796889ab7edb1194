// Creating the dictionary and the database of compiled classes in one call: the step that failed
// is named, and a folder that holds a dictionary already is not made again (nor spoilt).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kocore/koroot.h"
#include "kocore/kostaticdict.h"
#include "quickstart/quickdb.h"
#include "support/tmpdir.h"

namespace {

struct ClassDatabase : ::testing::Test {
  void SetUp() override { ASSERT_GT(InitKOLU("classdatabase", nullptr), 0); }
  void TearDown() override { DeinitKOLU(); }
  kolutest::TempDir dir;
};

TEST_F(ClassDatabase, NamesTheStepThatFailed) {
  KoStaticSystemClass noFactory = quickstart::sC;
  noFactory.descFactory = nullptr;
  const KoStaticSystemClass* const broken[] = {&noFactory, nullptr};
  // A member that cannot be made fails the static description's read after the description and
  // its first members were made (the leak check of the test build sees any of them left).
  ASSERT_GT(quickstart::sC.memberCount, 1u);
  KoStaticMember unmade = *quickstart::sC.members[1];
  unmade.memberFactory = nullptr;
  std::vector<const KoStaticMember*> members(quickstart::sC.members, quickstart::sC.members + quickstart::sC.memberCount);
  members[1] = &unmade;
  KoStaticSystemClass noMember = quickstart::sC;
  noMember.members = members.data();
  const KoStaticSystemClass* const unreadable[] = {&noMember, nullptr};
  struct Case {
    const char* folder;
    const KoStaticSystemClass* const* classes;
    int rc;
    const char* step;
  };
  const Case cases[] = {
      {"made", quickstart::kClasses, 0, ""},
      {"made", quickstart::kClasses, -1, "creating the dictionary"},
      {"broken", broken, -2016, "registering the classes"},
      {"unreadable", unreadable, -2998, "registering the classes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " at " + c.step);
    const char* step = "";
    const int rc =
        KoCreateClassDatabase(KoString(dir.file(c.folder).c_str()), c.classes, quickstart::kIndexes, &step);
    if (c.rc == -1) {
      EXPECT_LT(rc, 0);
    } else {
      EXPECT_EQ(rc, c.rc);
    }
    if (c.rc != 0) {
      EXPECT_STREQ(step, c.step);
    }
  }
  quickstart::Database db;
  EXPECT_EQ(db.Open(KoString(dir.file("made").c_str())), 0);
  EXPECT_EQ(db.Close(), 0);
}

}  // namespace
