// The dictionary database on disk with the library's own database parts: descriptions stored
// through the object manager and the local buckets, read back through the extent of the class
// descriptions by a later open.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "dict/koclassdict.h"
#include "dict/komember.h"
#include "kocore/koroot.h"
#include "kopf/file.h"
#include "support/tmpdir.h"

namespace {

class DictDisk : public ::testing::Test {
 protected:
  void SetUp() override { configure(""); }
  void TearDown() override {
    while (DeinitKOLU() > 0) {
    }
  }
  void configure(const std::string& lines) {
    if (KoBase::KOLU() == nullptr) InitKOLU(nullptr, nullptr);
    std::string cfg = dir_.file("kolu.cfg");
    std::ofstream(cfg) << lines << "\n";
    KoBase::KOLU()->SetConfigFile(KoString(cfg.c_str()));
  }
  std::string dictFolder() const { return dir_.file("dict"); }
  std::string dbFolder() const { return dir_.file("db"); }
  // A dictionary with the system classes and a database made for it, both closed again.
  void createBoth() {
    KoClassDict dict;
    ASSERT_EQ(dict.Connect(""), 0);
    ASSERT_EQ(dict.Create(dictFolder().c_str(), 0, nullptr), 0);
    ASSERT_EQ(dict.CreateDatabase(dbFolder().c_str(), KoCL_LOCAL), 0);
    ASSERT_EQ(dict.Close(), 0);
  }

  kolutest::TempDir dir_;
};

TEST_F(DictDisk, StoredSystemClassesLoadInALaterOpen) {
  createBoth();
  EXPECT_TRUE(kopf::pathExists((dictFolder() + "/_objects.dat").c_str()));
  EXPECT_TRUE(kopf::pathExists((dictFolder() + "/_objects.idx").c_str()));
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  ASSERT_EQ(base.Open(dbFolder().c_str(), 0, nullptr, nullptr), 0);
  KoClassDict* dict = base.GetDictionary();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->classes.Count(), 28);
  KoMetaType* t = nullptr;
  ASSERT_EQ(dict->Get(&t, KoString("KoUser")), 0);
  EXPECT_EQ(t->descid.classNumber, 79);
  ASSERT_NE(t->AsMetaClass(), nullptr);
  EXPECT_EQ(t->AsMetaClass()->GetNumMember(), 5);
  EXPECT_EQ(dict->Get(&t, 76u), KoERR_DESC_NOT_FOUND);
  ASSERT_EQ(base.Close(), 0);
}

// With "DeferredOpen" the open loads nothing; each lookup loads the one description it needs
// through the name or description-id index.
TEST_F(DictDisk, DeferredOpenLoadsSingleDescriptionsThroughTheIndexes) {
  createBoth();
  configure("DeferredOpen = 1");
  KoBase base;
  ASSERT_EQ(base.Connect(""), 0);
  ASSERT_EQ(base.Open(dbFolder().c_str(), 0, nullptr, nullptr), 0);
  KoClassDict* dict = base.GetDictionary();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->classes.Count(), 0);
  KoMetaType* t = nullptr;
  // A class that names no other class: exactly its description is loaded.
  ASSERT_EQ(dict->Get(&t, KoString("KoCluster")), 0);
  EXPECT_EQ(t->descid.classNumber, 98);
  EXPECT_EQ(dict->loadedcount, 1);
  EXPECT_EQ(dict->classes.Count(), 1);
  EXPECT_EQ(t->linkstate, KoLS_PREPARED);
  ASSERT_EQ(dict->Get(&t, 99u), 0);  // by number: through the description-id index
  EXPECT_STREQ(t->typeName.StrGet(), "KoPersistentFootPrint");
  EXPECT_EQ(dict->loadedcount, 2);
  EXPECT_EQ(dict->Get(&t, KoString("NoSuchClass")), KoERR_DESC_NOT_FOUND);
  EXPECT_EQ(dict->Get(&t, 76u), KoERR_DESC_NOT_FOUND);
  EXPECT_EQ(dict->loadedcount, 2);
  // Linking a loaded class loads what it names: KoUser brings its set and reference types.
  ASSERT_EQ(dict->Get(&t, KoString("KoUser")), 0);
  EXPECT_EQ(t->AsMetaClass()->GetNumMember(), 5);
  EXPECT_GT(dict->loadedcount, 3);
  ASSERT_EQ(base.Close(), 0);
}

}  // namespace
