// The extent of the class descriptions on a real dictionary folder, sorted by the description-id
// index: walked whole with read-ahead, in id order, as many as it counts.
#include "dict/kometatypeallset.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "dict/koclassdict.h"
#include "dict/kometatype.h"
#include "kocore/koroot.h"
#include "support/tmpdir.h"

namespace {

// Walks the stored class descriptions of a dictionary made on disk. SetUp initialises the library,
// creates a dictionary and a local database in a temporary folder and closes them again, so the
// test opens both afresh from their files. TearDown calls DeinitKOLU until it no longer returns a
// positive count.
class DescriptionExtent : public ::testing::Test {
 protected:
  void SetUp() override {
    InitKOLU(nullptr, nullptr);
    configure("");
    KoClassDict dict;
    ASSERT_EQ(0, dict.Connect(""));
    ASSERT_EQ(0, dict.Create(folder().c_str(), 0, nullptr));
    ASSERT_EQ(0, dict.CreateDatabase(dir_.file("db").c_str(), KoCL_LOCAL));
    ASSERT_EQ(0, dict.Close());
  }
  void TearDown() override {
    while (DeinitKOLU() > 0) {
    }
  }
  void configure(const std::string& lines) {
    std::string config = dir_.file("kolu.cfg");
    std::ofstream(config) << lines << "\n";
    KoBase::KOLU()->SetConfigFile(KoString(config.c_str()));
  }
  std::string folder() const { return dir_.file("dict"); }

  kolutest::TempDir dir_;
};

TEST_F(DescriptionExtent, WalksEveryStoredDescriptionOnce) {
  KoBase base;
  ASSERT_EQ(0, base.Connect(""));
  ASSERT_EQ(0, base.Open(dir_.file("db").c_str(), 0, nullptr, nullptr));
  {
    // The inner block ends the extent's life before base.Close, as the extent works on that base's
    // dictionary.
    KoMetaTypeAllSet extent(base.GetDictionary());
    KoString index("MetaTypeDescidIdx");
    ASSERT_EQ(0, extent.SortByIndex(index, KoSO_ASCENDING));
    ASSERT_EQ(0, extent.SetReadAhead(5));
    int32_t count = extent.GetNum();
    EXPECT_GT(count, 20);
    std::set<uint16_t> numbers;
    KoMetaType* t = nullptr;
    int rc = extent.Get(t, 0, KoSM_START);
    int walked = 0;
    KoClassId last;
    // Starts at position 0 and then moves by 1 from the current one until Get answers KoSET_END.
    for (; rc == 0; rc = extent.Get(t, 1, KoSM_CURRENT)) {
      ++walked;
      EXPECT_TRUE(walked == 1 || last.classNumber < t->descid.classNumber ||
                  (last.classNumber == t->descid.classNumber && last.version < t->descid.version))
          << t->descid.classNumber;
      // Copied before Unget, after which t is no longer used.
      last = t->descid;
      numbers.insert(t->descid.classNumber);
      extent.Unget(t, nullptr, nullptr);
    }
    EXPECT_EQ(KoSET_END, rc);
    EXPECT_EQ(count, walked);
    // Equal sizes mean that no class number was met in two versions.
    EXPECT_EQ(static_cast<size_t>(walked), numbers.size());
    EXPECT_EQ(1u, numbers.count(66));
  }
  ASSERT_EQ(0, base.Close());
}

}  // namespace
