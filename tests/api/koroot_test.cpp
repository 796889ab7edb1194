// The root's registries: shared opens, name identity, handles of released entries.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "api/kobase.h"
#include "api/kobaselist.h"
#include "kocore/kobasehandle.h"
#include "kocore/kocritsect.h"
#include "kopf/file.h"
#include "support/fakebase.h"
#include "support/tmpdir.h"

namespace {

TEST(SameDatabaseName, CutsOnlyALastObjectsComponent) {
  struct Case {
    const char* a;
    const char* b;
    int flags;
    int same;
  } cases[] = {
      {"C:\\db\\objects", "c:\\DB", 2, 1},
      {"C:\\db\\objects", "c:\\DB", 0, 0},
      {"C:\\db\\objects", "C:\\db", 0, 1},
      {"/dbs/objects", "/dbs", 0, 1},
      {"/dbs/objects/", "/dbs", 0, 1},
      {"/dbs/_objects", "/dbs", 1, 1},
      {"/dbs/objectsA", "/dbs", 0, 0},            // a name merely containing the letters stays
      {"/objectstore/objects", "/objectstore", 0, 1},
      {"/objectstore/objects", "/", 0, 0},
      {"/dbs/objects/x", "/dbs/x", 0, 0},
      {"/dbs/Sales", "/dbs/sales", 0, 0},         // paths are exact unless asked otherwise
      {"/dbs/Sales", "/dbs/sales", 2, 1},
  };
  for (const Case& c : cases) {
    KoString a(c.a), b(c.b);
    EXPECT_EQ(SameDatabaseName(a, b, c.flags), c.same) << c.a << " / " << c.b << " / " << c.flags;
    EXPECT_STREQ(a.StrGet(), c.a);  // the upper-casing stays inside the compare
    EXPECT_STREQ(b.StrGet(), c.b);
  }
}

class KoRootTest : public ::testing::Test {
 protected:
  std::string db() const { return dir_.file("db"); }
  void createDatabase(const std::string& folder) {
    KoBase base;
    ASSERT_EQ(base.Connect(""), 0);
    ASSERT_EQ(base.Create(folder.c_str(), 0, nullptr), 0);
    ASSERT_EQ(base.Close(), 0);
  }
  KoRoot* root() { return KoBase::KOLU(); }
  kolutest::TempDir dir_;
  kolutest::FakeBaseRoot fake_{dir_.path(), ""};
};

TEST_F(KoRootTest, GetBaseSharesOneBasePerDatabase) {
  createDatabase(db());
  fake_.configure("alias = " + db() + "/objects\nsame = " + db());
  KoBase* first = nullptr;
  ASSERT_EQ(root()->GetBase("", db().c_str(), first), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetState(), KoBase::kStateOpen);
  struct Case {
    const char* server;
    const char* name;
  } cases[] = {
      {"", "same"},        // mapped by the configuration to the open folder
      {"LOCAL", "same"},   // "" and "LOCAL" are one host
      {"", "alias"},       // the folder's "objects": the same database
  };
  int count = 1;
  for (const Case& c : cases) {
    KoBase* again = nullptr;
    EXPECT_EQ(root()->GetBase(c.server, c.name, again), ++count) << c.name;
    EXPECT_EQ(again, first) << c.name;
  }
  EXPECT_EQ(fake_.script.managersMade, 2);  // the creation's and the first GetBase's
  EXPECT_EQ(root()->IsOpen("", "same"), 1);
  KoBase* found = nullptr;
  EXPECT_EQ(root()->IsOpen(KoString(db().c_str()), KoIS_OPEN_BASE, &found), 1);
  EXPECT_EQ(found, first);
  EXPECT_EQ(root()->IsOpen(KoString(db().c_str()), KoIS_OPEN_DICTIONARY, &found), 0);
  EXPECT_EQ(found, nullptr);
  for (int left = count - 1; left > 0; --left) EXPECT_EQ(root()->UngetBase(first), left);
  EXPECT_EQ(fake_.script.managerCloses, 1);
  EXPECT_EQ(root()->UngetBase(first), 0);  // closed and deleted
  EXPECT_EQ(fake_.script.managerCloses, 2);
  EXPECT_EQ(root()->IsOpen("", "same"), 0);
  EXPECT_EQ(root()->UngetBase(nullptr), 0);
}

// A folder next to the open one whose name merely contains "objects" is another database.
TEST_F(KoRootTest, ANameContainingObjectsIsAnotherDatabase) {
  std::string plain = dir_.file("dbs");
  std::string other = dir_.file("dbs/objectsA");
  createDatabase(plain);
  createDatabase(other);
  KoBase* a = nullptr;
  KoBase* b = nullptr;
  ASSERT_EQ(root()->GetBase("", plain.c_str(), a), 1);
  ASSERT_EQ(root()->GetBase("", other.c_str(), b), 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(root()->UngetBase(a), 0);
  EXPECT_EQ(root()->UngetBase(b), 0);
}

// A base opened by hand with Connect("") is found by the root under the empty server name.
TEST_F(KoRootTest, EmptyServerFindsLocalBases) {
  createDatabase(db());
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  ASSERT_EQ(base.Open(db().c_str(), 0, nullptr, nullptr), 0);
  KoBase* shared = nullptr;
  EXPECT_EQ(root()->GetBase("", db().c_str(), shared), 2);
  EXPECT_EQ(shared, &base);
  EXPECT_EQ(root()->UngetBase(shared), 1);
}

TEST_F(KoRootTest, FailedSharedOpenHandsBackTheNewBase) {
  KoBase* base = nullptr;
  EXPECT_LT(root()->GetBase("", dir_.file("missing").c_str(), base), 0);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->GetState(), KoBase::kStateConnected);
  delete base;
}

TEST_F(KoRootTest, RegistrationIsCounted) {
  KoBase base;
  EXPECT_EQ(root()->AddBase(&base), 0);
  EXPECT_EQ(root()->AddBase(&base), -2052);
  EXPECT_EQ(root()->RemoveBase(&base), 0);
  EXPECT_EQ(root()->RemoveBase(&base), -502);
  EXPECT_EQ(root()->RemoveBase(nullptr), -502);
  EXPECT_EQ(root()->AddDictionary(&base), 0);
  EXPECT_EQ(root()->AddDictionary(&base), -2052);
  EXPECT_EQ(root()->RemoveDictionary(&base), 0);
  EXPECT_EQ(root()->RemoveDictionary(&base), -502);
  EXPECT_EQ(root()->AddWorkspace(&base), 0);
  EXPECT_EQ(root()->AddWorkspace(&base), -2052);
  EXPECT_EQ(root()->RemoveWorkspace(&base), 0);
  EXPECT_EQ(root()->RemoveWorkspace(&base), -502);
}

// What a handle reads, both ways: pinning its entry, and through the answer kept under the API
// lock (which a registry change must make it read afresh).
void expectReads(const KoBaseHandle& handle, KoBase* expected) {
  EXPECT_EQ(handle.GetBase(), expected);
  KoCritSectGuard guard(koApiLock);
  EXPECT_EQ(handle.GetBaseUnderLock(), expected);
  EXPECT_EQ(handle.GetBaseUnderLock(), expected);  // the kept answer
}

// Handles read null once their base closed, whether its entry was released (a local base) or
// deleted (a base inside the server), and once the root and its registries are gone.
TEST_F(KoRootTest, HandlesOfReleasedEntriesReadNull) {
  createDatabase(db());
  for (bool serverSide : {false, true}) {
    SCOPED_TRACE(serverSide);
    KoBase base;
    ASSERT_EQ(serverSide ? base.ConnectServerSide("") : base.Connect(""), 0);
    KoBaseHandle handle;
    handle = &base;
    expectReads(handle, nullptr);  // not open
    ASSERT_EQ(base.Open(db().c_str(), 0, nullptr, nullptr), 0);
    handle = &base;
    expectReads(handle, &base);
    EXPECT_EQ(static_cast<KoBase*>(handle), &base);
    KoBaseHandle copy = handle;
    // A handle moved from is unbound, also through the answer it kept.
    KoBaseHandle moved = handle;
    KoBaseHandle taken = std::move(moved);
    expectReads(taken, &base);
    expectReads(moved, nullptr);
    KoBaseHandle assigned;
    assigned = std::move(taken);
    expectReads(assigned, &base);
    expectReads(taken, nullptr);
    ASSERT_EQ(base.Close(), 0);
    expectReads(handle, nullptr);
    expectReads(copy, nullptr);
    // Open again: the old handles stay null, a new binding reads the base.
    ASSERT_EQ(base.Open(db().c_str(), 0, nullptr, nullptr), 0);
    expectReads(copy, nullptr);
    handle = &base;
    expectReads(handle, &base);
    ASSERT_EQ(base.Close(), 0);
  }
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  ASSERT_EQ(base.Open(db().c_str(), 0, nullptr, nullptr), 0);
  KoBaseHandle handle;
  handle = &base;
  expectReads(handle, &base);
  KoRoot* detached = root();
  KoBase::KOLU() = nullptr;
  delete detached;  // the registries go with their entries
  expectReads(handle, nullptr);
  KoBase::KOLU() = new KoRoot();  // for the fixture's own end
  EXPECT_EQ(base.Close(), 0);
}

// Dictionaries are shared on their own registry and found by no lookup for bases.
TEST_F(KoRootTest, GetDictionarySharesOneDictionary) {
  std::string dict = dir_.file("dict");
  {
    kolutest::FakeBaseDictionary maker;
    ASSERT_EQ(maker.Connect(""), 0);
    ASSERT_EQ(maker.Create(dict.c_str(), 0, nullptr), 0);
    EXPECT_TRUE(kopf::pathExists((dict + "/_objects.dat").c_str()));
    ASSERT_EQ(maker.Close(), 0);
  }
  KoBase* first = nullptr;
  ASSERT_EQ(root()->GetDictionary("", dict.c_str(), first), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->IsDictionary(), 1);
  KoBase* again = nullptr;
  EXPECT_EQ(root()->GetDictionary("", (dict + "/_objects").c_str(), again), 2);
  EXPECT_EQ(again, first);
  EXPECT_EQ(root()->Dictionaries().FindDictionary("", dict.c_str(), nullptr), 0);
  EXPECT_EQ(root()->Bases().FindBase("", dict.c_str(), nullptr), -502);
  EXPECT_EQ(root()->IsOpen(KoString(dict.c_str()), KoIS_OPEN_DICTIONARY), 1);
  EXPECT_EQ(root()->IsOpen(KoString(dict.c_str()), KoIS_OPEN_BASE), 0);
  EXPECT_EQ(root()->UngetDictionary(first), 1);
  EXPECT_EQ(root()->UngetDictionary(first), 0);
  EXPECT_EQ(root()->Dictionaries().FindDictionary("", dict.c_str(), nullptr), -502);
  EXPECT_EQ(root()->Bases().Entries().size(), 0u);
}

TEST_F(KoRootTest, MapNameReadsTheConfiguration) {
  fake_.configure("sales = /data/sales");
  struct Case {
    const char* server;
    const char* name;
    int rc;
    const char* result;
  } cases[] = {
      {"", "sales", 0, "/data/sales"}, {"LOCAL", "sales", 0, "/data/sales"}, {"", "other", 0, "preset"},
      {"far", "sales", -2010, "preset"},  // no connection to a server from this build
  };
  for (const Case& c : cases) {
    KoString result("preset");
    EXPECT_EQ(root()->MapName(c.server, c.name, result), c.rc) << c.name;
    EXPECT_STREQ(result.StrGet(), c.result) << c.name;
  }
}

}  // namespace
