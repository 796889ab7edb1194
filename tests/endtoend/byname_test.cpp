// A program without the compiled classes of a database reaches them by name only: the extent
// and a new object are made by class name, members are read and written by member name, and
// the compiled program finds what it stored.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "kocore/koallset.h"
#include "kocore/kobyname.h"
#include "kocore/komemberaccessor.h"
#include "quickstart/quickdb.h"
#include "support/quickgraphfolder.h"

namespace {

using quickstart::C;
using quickstart::CAllSet;

using kolutest::noClasses;
// Type codes handed to _Get along with the member name. They must agree with the C++ type that At
// is instantiated with: 1 goes with int16_t, 11 with KoString.
constexpr char kShortType = 1;
constexpr char kTextType = 11;

struct ByNameDatabase : kolutest::QuickGraphFolder {
  ByNameDatabase() : QuickGraphFolder("byname") {}
};

// Gives a pointer straight into the object's member, so callers read and write in place. The cast
// from void* checks nothing, so T and the type code must match. A failed lookup is recorded
// without stopping the test, while callers dereference the result at once.
template <class T>
T* At(KoMemberAccessor& a, const char* name, char type) {
  void* address = nullptr;
  EXPECT_EQ(a[KoString(name)]._Get(address, type), 0) << name;
  return static_cast<T*>(address);
}

TEST_F(ByNameDatabase, ExtentObjectsAndMembersByName) {
  {
    quickstart::Database db(noClasses);
    ASSERT_EQ(db.Open(folder), 0);
    KoBase* base = &db.Base();
    EXPECT_NE(GetMetaPersClass(base, KoString("C")), nullptr);  // through the database's dictionary
    EXPECT_NE(GetClassId(base, KoString("C")), KoClassId());
    std::unique_ptr<KoAllSet> extent(KoAllSet::Make(base, KoString("C")));
    ASSERT_NE(extent, nullptr);
    std::map<int, std::string> names;
    KoObject* one = nullptr;
    KoObject* o = nullptr;
    KoMemberAccessor a;
    int rc = 0;
    // The first Get starts at the beginning, later ones step on by 1 from the current object. Any
    // nonzero code ends the loop, so the check for KoSET_END afterwards tells a full walk from an
    // error.
    for (rc = extent->Get(o, 0, KoSM_START); rc == 0; rc = extent->Get(o, 1, KoSM_CURRENT)) {
      a.Of(o);
      const int number = *At<int16_t>(a, "number", kShortType);
      names[number] = At<KoString>(a, "name", kTextType)->StrGet();
      // The extra reference keeps object 1 usable after Unget; the Forget before Close gives it
      // back.
      if (number == 1) (one = o)->Remember();
      extent->Unget(o, nullptr, nullptr);
    }
    EXPECT_EQ(rc, KoSET_END);
    EXPECT_EQ(names, (std::map<int, std::string>{{1, "one"}, {2, "two"}, {3, "three"}, {4, "four"}}));
    ASSERT_NE(one, nullptr);

    ASSERT_EQ(db.Base().BeginTransaction(), 1);
    KoObject* six = KoObject::Make(base, KoString("C"));
    ASSERT_NE(six, nullptr);
    KoMemberAccessor m(six, KoString("number"));
    *At<int16_t>(m, "number", kShortType) = 6;
    *At<KoString>(m, "name", kTextType) = "six";
    // The reference to object 1 held since the walk stays the test's own and is released
    // separately below.
    ASSERT_EQ(m[KoString("next")].Set(one), 0);
    EXPECT_EQ(six->Store(KoDM_OBJECT), 0);
    EXPECT_EQ(db.Base().CommitTransaction(), 0);
    six->Forget();
    one->Forget();
    EXPECT_EQ(db.Close(), 0);
  }
  quickstart::Database db;
  ASSERT_EQ(db.Open(folder), 0);
  CAllSet extent(&db.Base());
  C* c = nullptr;
  bool found = false;
  for (int rc = extent.Get(c, 0, KoSM_START); rc == 0; rc = extent.Get(c, 1, KoSM_CURRENT)) {
    if (c->number == 6) {
      found = true;
      EXPECT_STREQ(c->name.StrGet(), "six");
      ASSERT_NE(c->next, nullptr);
      EXPECT_EQ(c->next->number, 1);
    }
    extent.Unget(c, nullptr, nullptr);
  }
  // Without this flag the test would pass if the walk never met object 6.
  EXPECT_TRUE(found);
  EXPECT_EQ(db.Close(), 0);
}

}  // namespace
