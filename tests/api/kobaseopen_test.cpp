// The database handle's connection, open, create and close on local files, with the layers
// above the handle faked (support/fakebase.h) and the data file real.
#include <gtest/gtest.h>

#include <string>

#include "api/kobase.h"
#include "kocore/koassoc.h"
#include "kocore/kolockwatch.h"
#include "kocore/konote.h"
#include "kopf/file.h"
#include "kopf/process.h"
#include "support/fakebase.h"
#include "support/tmpdir.h"
#include "tx/kotxmgr.h"

namespace {

constexpr unsigned short kExclusive = 0;

class KoBaseOpenTest : public ::testing::Test {
 protected:
  std::string db() const { return dir_.file("db"); }
  // A database created through the handle and closed again.
  void createDatabase(const std::string& folder) {
    KoBase base;
    ASSERT_EQ(base.Connect(""), 0);
    ASSERT_EQ(base.Create(folder.c_str(), kExclusive, nullptr), 0);
    ASSERT_EQ(base.Close(), 0);
  }
  kolutest::TempDir dir_;
  kolutest::FakeBaseRoot root_{dir_.path(), ""};
  KoClassId c100_{100, 0};
  KoFactoryTab table_[2] = {{&c100_, nullptr, nullptr, 0, nullptr}, {}};
  // The fake manager writes "mydict.x" and this stamp into a created database.
  KoAssoc assoc_{"mydict", table_, "2024-05-06 07:08:09"};
};

TEST_F(KoBaseOpenTest, ConnectGivesTheLocalHostAndRefusesWhatIsNotItsState) {
  KoBase base;
  EXPECT_EQ(base.Open(db().c_str(), kExclusive, nullptr, &assoc_), -2010);  // not connected
  EXPECT_EQ(base.DisConnect(), -2010);
  ASSERT_EQ(base.Connect(""), 0);
  EXPECT_STREQ(base.GetHost().StrGet(), "LOCAL");
  EXPECT_EQ(base.GetMode(), KoBase::kModeLocal);
  EXPECT_STREQ(base.GetClientName().StrGet(), "client");
  EXPECT_EQ(base.Connect("other"), -2009);
  ASSERT_EQ(base.Create(db().c_str(), kExclusive, nullptr), 0);
  EXPECT_EQ(base.Connect(""), -2007);
  EXPECT_EQ(base.Create(db().c_str(), kExclusive, nullptr), -2007);
  EXPECT_EQ(base.DisConnect(), 0);  // closes first
  EXPECT_EQ(base.GetState(), KoBase::kStateNotConnected);
  EXPECT_EQ(root_.script.managerCloses, 1);
  EXPECT_EQ(base.GetMode(), KoBase::kModeLocal);  // kept after the disconnection
}

TEST(KoBaseNoRoot, ConnectAndOpenNeedTheRoot) {
  ASSERT_EQ(KoBase::KOLU(), nullptr);
  KoBase base;
  EXPECT_EQ(base.Connect(""), -2063);
  EXPECT_EQ(base.Open("x", 0, nullptr, nullptr), -2063);
  EXPECT_EQ(base.Close(), -2008);
}

// Create binds no classes and makes the files; the next open binds the chain's table.
TEST_F(KoBaseOpenTest, CreateThenOpenBindsTheApplicationClasses) {
  createDatabase(db());
  EXPECT_TRUE(kopf::pathExists((db() + "/objects.dat").c_str()));
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  ASSERT_EQ(base.Open(db().c_str(), kExclusive, nullptr, &assoc_), 0);
  ASSERT_EQ(root_.script.bindCreates, (std::vector<unsigned short>{1, 0}));
  EXPECT_EQ(root_.script.bindTables[0]->classId, nullptr);
  EXPECT_EQ(root_.script.bindTables[1], table_);
  EXPECT_EQ(KoBase::KOLU()->IsOpen(KoString(db().c_str())), 1);
  EXPECT_EQ(base.GetNumClients(), 1);
  KoString name("x");
  KoClientId id(1, 2);
  EXPECT_EQ(base.GetClientName(name, id, 0), 0);
  EXPECT_STREQ(name.StrGet(), "");
  EXPECT_EQ(base.GetClientName(name, id, 1), -2005);
  KoDateTime created{0, 0, 0, 0, 0, 0};
  EXPECT_EQ(base.GetCreationTime(created), 0);
  EXPECT_EQ(KoBase::KOLU()->IsOpen(created), 1);
  ASSERT_EQ(base.Close(), 0);
  EXPECT_EQ(KoBase::KOLU()->IsOpen(KoString(db().c_str())), 0);
  EXPECT_EQ(base.GetNumClients(), 0);
  EXPECT_EQ(base.GetClientName(name, id, 0), -2008);
  EXPECT_EQ(base.GetCreationTime(created), -2008);
  EXPECT_EQ(base.Close(), -2008);
}

// A dictionary path that begins with '.' stands for the name being opened.
TEST_F(KoBaseOpenTest, ADotDictionaryPathIsTheNameOpened) {
  root_.script.dictName = ".";
  createDatabase(db());
  KoClassId c7{7, 0};
  KoFactoryTab table[2] = {{&c7, nullptr, nullptr, 0, nullptr}, {}};
  KoAssoc self("db", table, "2024-05-06 07:08:09");
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  ASSERT_EQ(base.Open(db().c_str(), kExclusive, nullptr, &self), 0);
  EXPECT_EQ(root_.script.bindTables.back(), table);
}

// -2004 and -2073 leave the base open and unregistered: the caller closes it.
TEST_F(KoBaseOpenTest, AnAssocThatDoesNotFitLeavesTheBaseOpen) {
  createDatabase(db());
  KoFactoryTab table[1] = {};
  KoAssoc otherName("otherdict", table, "2024-05-06 07:08:09");
  KoAssoc otherStamp("mydict", table, "2023-01-01 00:00:00");
  struct Case {
    KoAssoc* assoc;
    int rc;
  } cases[] = {{&otherName, -2004}, {&otherStamp, -2073}};
  for (const Case& c : cases) {
    KoBase base;
    ASSERT_EQ(base.Connect(""), 0);
    EXPECT_EQ(base.Open(db().c_str(), kExclusive, nullptr, c.assoc), c.rc);
    EXPECT_EQ(base.GetState(), KoBase::kStateOpen);
    EXPECT_EQ(KoBase::KOLU()->IsOpen(KoString(db().c_str())), 0);
    EXPECT_EQ(base.Close(), 0);
  }
}

// A failed open leaves the base connected, with no storage manager and not registered.
TEST_F(KoBaseOpenTest, AFailedOpenLeavesNothingBehind) {
  struct Case {
    int managerResult;
    int bindResult;
    int rc;
    int state;
  } cases[] = {
      {-2031, 0, -2031, KoBase::kStateConnected},  // the manager refuses
      {0, -2001, -2001, KoBase::kStateOpen},        // binding fails: open, unregistered
  };
  createDatabase(db());
  for (const Case& c : cases) {
    root_.script.managerOpenResult = c.managerResult;
    root_.script.bindResult = c.bindResult;
    KoBase base;
    ASSERT_EQ(base.Connect(""), 0);
    EXPECT_EQ(base.Open(db().c_str(), kExclusive, nullptr, &assoc_), c.rc);
    EXPECT_EQ(base.GetState(), c.state);
    EXPECT_EQ(base.GetTransactionMgr() != nullptr, c.state == KoBase::kStateOpen);
    EXPECT_EQ(KoBase::KOLU()->IsOpen(KoString(db().c_str())), 0);
  }
  // Without parts to open through, an open fails cleanly.
  root_.script.managerOpenResult = 0;
  root_.script.bindResult = 0;
  KoBaseParts* parts = KoBase::KOLU()->SetBaseParts(nullptr);
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  EXPECT_EQ(base.Open(db().c_str(), kExclusive, nullptr, &assoc_), -2099);
  EXPECT_EQ(base.GetTransactionMgr(), nullptr);
  KoBase::KOLU()->SetBaseParts(parts);
}

// Whatever the manager's end destroys (objects leaving the object manager) finds the base no
// longer open and without a manager, after a close and after a failed open alike.
TEST_F(KoBaseOpenTest, TheManagerGoesAfterTheBaseLetsGoOfIt) {
  createDatabase(db());
  EXPECT_EQ(root_.script.stateAtManagerEnd, KoBase::kStateConnected);
  EXPECT_FALSE(root_.script.managerSetAtEnd);
  root_.script.stateAtManagerEnd = -1;
  root_.script.managerSetAtEnd = true;
  root_.script.managerOpenResult = -2031;
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  EXPECT_EQ(base.Open(db().c_str(), kExclusive, nullptr, &assoc_), -2031);
  EXPECT_EQ(root_.script.stateAtManagerEnd, KoBase::kStateConnected);
  EXPECT_FALSE(root_.script.managerSetAtEnd);
}

struct ChildOpen {
  const char* folder;
  unsigned short mode;
};

// In the child: 0 when the open succeeded, 1 when it was refused.
int openInChild(void* arg) {
  auto* plan = static_cast<ChildOpen*>(arg);
  KoBase base;
  if (base.Connect("") != 0) return 2;
  return base.Open(plan->folder, plan->mode, nullptr, nullptr) == 0 ? 0 : 1;
}

// A second process is refused an exclusive open of a folder open in another, and admitted to a
// shared one, as the data file's share modes say.
TEST_F(KoBaseOpenTest, ASecondProcessOpensAsTheShareModesAllow) {
  // A shared writer lets others read; a shared reader lets others read and write.
  constexpr unsigned short kSharedWriter = KoOPEN_SHARED | KoOPEN_SHARED_WRITE;
  constexpr unsigned short kSharedReader = KoOPEN_READONLY | KoOPEN_SHARED_WRITE;
  createDatabase(db());
  struct Case {
    unsigned short parent, child;
    int refused;
  } cases[] = {
      {kExclusive, kExclusive, 1},       {kExclusive, kSharedReader, 1},   {kSharedWriter, kSharedReader, 0},
      {kSharedReader, kSharedReader, 0}, {kSharedReader, kSharedWriter, 0}, {kSharedWriter, kSharedWriter, 1},
      {kSharedWriter, kExclusive, 1},
  };
  for (const Case& c : cases) {
    KoBase base;
    ASSERT_EQ(base.Connect(""), 0);
    ASSERT_EQ(base.Open(db().c_str(), c.parent, nullptr, nullptr), 0);
    std::string folder = db();
    ChildOpen plan{folder.c_str(), c.child};
    kopf::ChildProcess child;
    ASSERT_TRUE(child.start(openInChild, &plan));
    EXPECT_EQ(child.wait(), c.refused) << c.parent << " then " << c.child;
    ASSERT_EQ(base.Close(), 0);
  }
}

// With the redo log on, a data or index file configured outside the folder is refused at the
// open, not by the first commit; inside the folder, or without the log, it is admitted.
TEST_F(KoBaseOpenTest, LoggedFilesMustLieInsideTheFolder) {
  std::string elsewhere = dir_.file("elsewhere");
  struct Case {
    std::string config;
    int rc;
  } cases[] = {
      {"sales::DataFilePath = " + elsewhere + "/", -2096},
      {"sales::IndexFilePath = " + elsewhere, -2096},
      {"sales::DataFilePath = ../escape/", -2096},
      {"sales::DataFilePath = sub/", 0},
      {"sales::IndexFilePath = " + db() + "/idx", 0},
      {"RecoveryFile = 0\nsales::DataFilePath = " + elsewhere + "/", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    root_.configure("sales = " + db() + "\n" + c.config);
    KoBase base;
    ASSERT_EQ(base.Connect(""), 0);
    EXPECT_EQ(base.Create("sales", kExclusive, nullptr), c.rc);
    EXPECT_EQ(base.GetState(), c.rc == 0 ? KoBase::kStateOpen : KoBase::kStateConnected);
    EXPECT_EQ(base.GetTransactionMgr() != nullptr, c.rc == 0);
    if (c.rc == 0) {
      EXPECT_EQ(base.Close(), 0);
    }
  }
}

// A user-name function that gives up closes the base; one that answers with a wrong password
// is asked again with the login's error.
int givesUp(KoString&, KoString&, int) { return 2; }
std::vector<int> lastErrors;
int secondTry(KoString& name, KoString& password, int last) {
  lastErrors.push_back(last);
  name = "me";
  password = lastErrors.size() == 1 ? "wrong" : "secret";
  return 1;
}

TEST_F(KoBaseOpenTest, LoginRunsWhenTheDatabaseHasUsers) {
  createDatabase(db());
  root_.script.authorization = 1;
  root_.script.loginPassword = "secret";
  KoRoot* root = KoBase::KOLU();
  KoUserNameFunction previous = root->SetUserNameFunction(givesUp);
  {
    KoBase base;
    ASSERT_EQ(base.Connect(""), 0);
    EXPECT_EQ(base.Open(db().c_str(), kExclusive, nullptr, &assoc_), -2309);
    EXPECT_EQ(base.GetState(), KoBase::kStateConnected);
    EXPECT_EQ(root->IsOpen(KoString(db().c_str())), 0);
  }
  EXPECT_EQ(root->SetUserNameFunction(secondTry), givesUp);
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  EXPECT_EQ(base.Open(db().c_str(), kExclusive, nullptr, &assoc_), 0);
  EXPECT_EQ(lastErrors, (std::vector<int>{0, -2301}));
  KoString user;
  short id = 0;
  EXPECT_EQ(base.GetCurrentUser(user, id), 0);
  EXPECT_STREQ(user.StrGet(), "me");
  root->SetUserNameFunction(previous);
}

TEST_F(KoBaseOpenTest, ExternalBackupAndDefaultSpecs) {
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  EXPECT_EQ(base.BeginExternalBackup("b"), -2008);
  ASSERT_EQ(base.Create(db().c_str(), kExclusive, nullptr), 0);
  EXPECT_EQ(base.BeginExternalBackup("b"), 0);
  EXPECT_EQ(base.BeginExternalBackup("b"), -2065);
  EXPECT_EQ(base.EndExternalBackup("b"), 0);
  EXPECT_EQ(base.EndExternalBackup("b"), -2066);

  KoLockSpec lock;
  base.SetDefaultLock(&lock);
  ASSERT_NE(base.GetDefaultLock(), nullptr);
  EXPECT_NE(base.GetDefaultLock(), &lock);  // an owned copy
  base.SetDefaultLock(nullptr);
  EXPECT_EQ(base.GetDefaultLock(), nullptr);
  KoWatchSpec watch;
  watch.target = 7;
  base.SetDefaultWatch(&watch);
  ASSERT_NE(base.GetDefaultWatch(), nullptr);
  EXPECT_EQ(base.GetDefaultWatch()->target, 0u);
  EXPECT_EQ(watch.target, 7u);
}

// Closing a base with open levels aborts them before the manager closes.
TEST_F(KoBaseOpenTest, CloseAbortsOpenLevels) {
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  EXPECT_EQ(base.BeginTransaction(), -2008);
  ASSERT_EQ(base.Create(db().c_str(), kExclusive, nullptr), 0);
  EXPECT_EQ(base.BeginTransaction(), 1);
  EXPECT_EQ(base.BeginTransaction(), 2);
  ASSERT_EQ(localTransactionMgr(base)->Begin(0), 1);
  EXPECT_EQ(base.Close(), 0);
  EXPECT_EQ(root_.script.droppedAbove, (std::vector<int>{1, 0}));
  EXPECT_EQ(base.TransactionLevel(), 0);
  EXPECT_EQ(base.CommitTransaction(), -2008);
}

}  // namespace
