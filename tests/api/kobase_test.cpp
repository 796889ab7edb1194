// The database handle's local open (name mapping, redo log switch, refusal of a log that
// cannot be replayed) and its mapping of storage codes to API codes.
#include "api/kobase.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kopf/file.h"
#include "tx/kotxmgr.h"
#include "support/tmpdir.h"

namespace {

class KoBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { KoBase::KOLU() = new KoRoot(); }
  void TearDown() override {
    delete KoBase::KOLU();
    KoBase::KOLU() = nullptr;
  }
  void configure(const std::string& lines) {
    std::string path = dir_.file("kolu.cfg");
    std::ofstream(path) << lines << "\n";
    KoBase::KOLU()->SetConfigFile(KoString(path.c_str()));
  }
  kolutest::TempDir dir_;
};

TEST_F(KoBaseTest, LocalOpenMapsTheNameAndKeepsItAsGiven) {
  configure("sales = " + dir_.file("db/sales"));
  KoBase base;
  ASSERT_EQ(base._OpenLocal("sales", 0x10), 0);
  EXPECT_STREQ(base.GetNameAsOpened().StrGet(), "sales");
  EXPECT_STREQ(base.GetDatabasePath().StrGet(), dir_.file("db/sales").c_str());
  EXPECT_EQ(base.GetOpenMode(), 0x10);
  ASSERT_NE(localTransactionMgr(base), nullptr);
  base._CloseLocal();
  EXPECT_EQ(base.GetTransactionMgr(), nullptr);
}

TEST_F(KoBaseTest, NewDatabaseObjectReadsTheConfigurationAgain) {
  configure("sales = " + dir_.file("first"));
  std::ofstream(dir_.file("kolu.cfg")) << "sales = " << dir_.file("second") << "\n";
  KoBase base;
  ASSERT_EQ(base._OpenLocal("sales", 0), 0);
  EXPECT_STREQ(base.GetDatabasePath().StrGet(), dir_.file("second").c_str());
  // Unless the configuration in force says not to.
  configure("ReloadConfigFile = 0\nsales = " + dir_.file("third"));
  std::ofstream(dir_.file("kolu.cfg")) << "sales = " << dir_.file("fourth") << "\n";
  KoBase other;
  ASSERT_EQ(other._OpenLocal("sales", 0), 0);
  EXPECT_STREQ(other.GetDatabasePath().StrGet(), dir_.file("third").c_str());
}

// A second open of an open base is refused and leaves the first open as it was: its storage
// transactions stay open and the files that log through its manager keep it.
TEST_F(KoBaseTest, LocalOpenOfAnOpenBaseIsRefused) {
  KoBase base;
  ASSERT_EQ(base._OpenLocal(dir_.path().c_str(), 0), 0);
  KoLocalTransactionMgr* tx = localTransactionMgr(base);
  ASSERT_EQ(tx->Begin(0), 1);
  EXPECT_EQ(base._OpenLocal(dir_.file("other").c_str(), 0), -2007);
  EXPECT_EQ(localTransactionMgr(base), tx);
  EXPECT_EQ(tx->nesting(), 1);
  EXPECT_STREQ(base.GetDatabasePath().StrGet(), dir_.path().c_str());
  base._CloseLocal();
  ASSERT_EQ(base._OpenLocal(dir_.file("other").c_str(), 0), 0);  // closed: opens again
}

// A complete log whose records cannot be replayed holds the only copy of a commit.
TEST_F(KoBaseTest, LocalOpenRefusesALogThatCannotBeReplayed) {
  std::string folder = dir_.file("db");
  ASSERT_EQ(kopf::makeFolder(folder.c_str()), 0);
  std::vector<uint8_t> log(264, 0);
  const uint8_t header[] = {1, 1, 0xAC, 0xAC, 1, 0, 0, 0, 1, 0, 0, 0};  // complete, one file
  std::copy(std::begin(header), std::end(header), log.begin());
  log[132] = 0x55;  // no record magic
  std::ofstream(folder + "/recovery.log", std::ios::binary)
      .write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(log.size()));
  KoBase base;
  EXPECT_LT(base._OpenLocal(folder.c_str(), 0), 0);
  EXPECT_EQ(base.GetTransactionMgr(), nullptr);
  EXPECT_TRUE(kopf::pathExists((folder + "/recovery.log").c_str()));
}

// The redo log is on unless "RecoveryFile" is 0.
TEST_F(KoBaseTest, RecoveryFileKeepsTheRedoLogOnUnlessZero) {
  struct Case {
    const char* config;
    int on;
  } cases[] = {{"", 1}, {"RecoveryFile = 1", 1}, {"RecoveryFile = 7", 1}, {"RecoveryFile = 0", 0}};
  for (const Case& c : cases) {
    configure(c.config);
    KoBase base;
    ASSERT_EQ(base._OpenLocal(dir_.path().c_str(), 0), 0);
    KoLocalTransactionMgr* tx = localTransactionMgr(base);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->SetRecoveryFile(1), c.on) << c.config;  // answers the setting made by the open
    base._CloseLocal();
  }
}

// Every code of both tables, and codes that one table maps and the other passes unchanged.
TEST(KoBaseMapping, StorageCodesBecomeApiCodes) {
  KoBase base;
  struct Case {
    int code, file, general;
  };
  const Case cases[] = {
      {0, 0, 0},               {313, 2034, 2034},       {1701, 2034, 2034},      {1401, 1401, -2005},
      {1402, 1402, -2005},     {1501, 1501, -2005},     {1502, 1502, -2005},     {-2018, -2017, -2017},
      {-324, -324, -2017},     {-314, -2032, -2032},    {-1707, -2032, -2032},   {-332, -2039, -2032},
      {-1701, -1701, -2032},   {-305, -2032, -2040},    {-306, -2032, -306},     {-307, -2032, -307},
      {-308, -2032, -308},     {-309, -2032, -309},     {-316, -2032, -316},     {-1708, -2032, -1708},
      {-1712, -2032, -1712},   {-312, -2033, -312},     {-1711, -2033, -1711},   {-313, -2034, -2034},
      {-1706, -2034, -2034},   {-301, -2035, -301},     {-1705, -2035, -1705},   {-302, -2031, -302},
      {-303, -2031, -303},     {-304, -2031, -304},     {-1704, -2031, -1704},   {-1703, -2036, -1703},
      {-1702, -2020, -1702},   {-1601, -1601, -2016},   {-1602, -1602, -2016},   {-325, -325, -2099},
      {-326, -326, -2099},     {-331, -331, -2099},     {-1506, -1506, -2099},   {-1507, -1507, -2099},
      {-1511, -1511, -2099},   {-1502, -1502, -2028},   {-1501, -1501, -2026},   {-322, -2030, -2030},
      {-1001, -2030, -2030},   {-333, -2038, -333},     {-310, -310, -310},      {-9999, -9999, -9999},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base.MapFileError(c.code), c.file) << c.code;
    EXPECT_EQ(base.LastError(), c.code);
    EXPECT_EQ(base.MapError(c.code), c.general) << c.code;
    EXPECT_EQ(base.LastError(), c.code);
  }
}

}  // namespace
