// The class read check at the start of every query: a refused class right stops the query, and
// attribute rights ask for every candidate to be loaded and matched. Without authorization the
// check lets everything through and asks nothing of the dictionary.
#include <gtest/gtest.h>

#include "dict/kometatype.h"
#include "query/koqaccess.h"
#include "support/fakelocksite.h"
#include "support/objectbase.h"

namespace {

using kolutest::FakeLockSite;
using kolutest::SampleDatabase;

TEST(QueryReadCheck, ClassRightAndAttributeRightsDecideOnlyWithAuthorization) {
  const struct {
    int authorization;
    int classRead;
    int attributeRights;
    int rc;
    int fullMatch;
  } cases[] = {
      {0, KoERR_Q_NO_RIGHT, 1, 0, 0},  // rights are not enforced: nothing is asked
      {1, 0, 0, 0, 0},
      {1, 0, 1, 0, 1},
      {1, KoERR_Q_NO_RIGHT, 0, KoERR_Q_NO_RIGHT, 0},
      {1, KoERR_Q_NO_RIGHT, 1, KoERR_Q_NO_RIGHT, 0},  // refused before attribute rights count
      {1, -2040, 0, -2040, 0},
  };
  KoMetaPersClass cls;
  for (const auto& c : cases) {
    FakeLockSite site;
    site.authorization = c.authorization;
    site.classReadAnswer = c.classRead;
    site.attributeRights = c.attributeRights;
    int fullMatch = -1;
    EXPECT_EQ(c.rc, KoQueryReadCheck(&site, &cls, fullMatch)) << c.authorization << c.classRead << c.attributeRights;
    EXPECT_EQ(c.fullMatch, fullMatch) << c.authorization << c.classRead << c.attributeRights;
  }
  int fullMatch = -1;
  EXPECT_EQ(0, KoQueryReadCheck(static_cast<KoLockSite*>(nullptr), &cls, fullMatch));
  EXPECT_EQ(0, fullMatch);
}

TEST(QueryReadCheck, LocalDatabaseWithoutAuthorizationPassesEveryClass) {
  SampleDatabase db;
  ASSERT_EQ(0, db.Open(1));
  const KoClassId unknown(4321, 0);  // not in the dictionary: the dictionary is not asked
  for (const KoClassId& id : {db.ClassOf(kSampleC), unknown}) {
    int fullMatch = -1;
    EXPECT_EQ(0, KoQueryReadCheck(&db.Base(), id, fullMatch)) << id.classNumber;
    EXPECT_EQ(0, fullMatch);
  }
  int fullMatch = -1;
  EXPECT_EQ(0, KoQueryReadCheck(static_cast<KoBase*>(nullptr), unknown, fullMatch));
  EXPECT_EQ(0, fullMatch);
}

}  // namespace
