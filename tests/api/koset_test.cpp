// The element stores (compact, large, huge) against a vector model under random operations,
// their edge cases, the string sets, the record layer's face and where the huge store's pages go.
#include "kocore/koset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kocore/kostringset.h"
#include "kopf/file.h"
#include "kotypes/kostring.h"
#include "support/fakedict.h"
#include "support/fakemgr.h"
#include "support/objectbase.h"
#include "support/tmpdir.h"

namespace {

constexpr uint16_t kImage = 12;  // bytes of one test element

struct Image {
  uint8_t bytes[kImage];
};

Image imageOf(uint32_t value) {
  Image image{};
  for (uint16_t i = 0; i < kImage; ++i) image.bytes[i] = static_cast<uint8_t>(value >> (8 * (i % 4))) ^ i;
  return image;
}

bool sameImage(const Image& a, const Image& b) { return std::memcmp(a.bytes, b.bytes, kImage) == 0; }

std::unique_ptr<KoSet> makeStore(KoSetType type, int expected = 0) {
  switch (type) {
    case KoST_CSET:
      return std::make_unique<KoCSet>(kImage, KoAM_REFERENCE, nullptr, 0);
    case KoST_LSET:
      return std::make_unique<KoLSet>(kImage, KoAM_REFERENCE, nullptr, 0);
    default: {
      int error = -1;
      auto set = std::make_unique<KoHSet>(kImage, KoAM_REFERENCE, nullptr, expected, &error);
      EXPECT_EQ(0, error);
      return set;
    }
  }
}

// The store's contract written plainly: a vector and a position that may lie past the end.
struct Model {
  std::vector<Image> elements;
  int64_t position = 0;

  int Seek(int32_t pos, KoSeekMode mode) {
    int64_t n = static_cast<int64_t>(elements.size());
    int64_t target = mode == KoSM_START ? pos : mode == KoSM_CURRENT ? position + pos : pos + n - 1;
    if (target < 0 || target >= n) return -2005;
    position = target;
    return 0;
  }
  bool OnElement() const { return position >= 0 && position < static_cast<int64_t>(elements.size()); }
};

class StoreModel : public ::testing::TestWithParam<KoSetType> {};

TEST_P(StoreModel, RandomOperationsAgreeWithAVector) {
  // The huge store is given a small expected count so that its pages split and merge often.
  std::unique_ptr<KoSet> set = makeStore(GetParam(), 16);
  ASSERT_EQ(GetParam(), set->GetSetType());
  Model model;
  std::mt19937 random(1234 + GetParam());
  uint32_t serial = 0;
  for (int step = 0; step < 6000; ++step) {
    const int n = static_cast<int>(model.elements.size());
    Image out{};
    switch (random() % 8) {
      case 0: {
        Image in = imageOf(++serial);
        ASSERT_EQ(0, set->baseInsert(&in));
        model.elements.insert(model.elements.begin() + model.position, in);
        break;
      }
      case 1: {
        Image in = imageOf(++serial);
        ASSERT_EQ(0, set->baseAppend(&in));
        model.elements.push_back(in);
        break;
      }
      case 2: {
        const int expected = model.OnElement() ? 0 : -2005;
        ASSERT_EQ(expected, set->Delete());
        if (expected == 0) model.elements.erase(model.elements.begin() + model.position);
        break;
      }
      case 3:
      case 4: {
        const KoSeekMode mode = static_cast<KoSeekMode>(random() % 3);
        const int32_t pos = static_cast<int32_t>(random() % (n + 3)) - (mode == KoSM_START ? 1 : (n + 3) / 2);
        ASSERT_EQ(model.Seek(pos, mode), set->Seek(pos, mode)) << "seek " << pos << " mode " << mode;
        break;
      }
      case 5: {
        const int expected = model.OnElement() ? 0 : -2005;
        ASSERT_EQ(expected, set->baseGet(&out));
        if (expected == 0) {
          ASSERT_TRUE(sameImage(model.elements[model.position], out));
        }
        break;
      }
      case 6: {
        Image in = imageOf(++serial);
        const int expected = model.OnElement() ? 0 : -2005;
        ASSERT_EQ(expected, set->basePut(&in));
        if (expected == 0) model.elements[model.position] = in;
        break;
      }
      default:
        if (random() % 40 == 0) {
          ASSERT_EQ(0, set->Clear());
          model.elements.clear();
          model.position = 0;
        }
        break;
    }
    ASSERT_EQ(model.elements.size(), set->GetNum());
    ASSERT_EQ(model.position, set->GetCurrentPos());
  }
  // The whole content in order, read through positioned reads.
  for (size_t i = 0; i < model.elements.size(); ++i) {
    Image out{};
    ASSERT_EQ(0, set->Seek(static_cast<int32_t>(i), KoSM_START));
    ASSERT_EQ(0, set->baseGet(&out));
    ASSERT_TRUE(sameImage(model.elements[i], out)) << i;
  }
}

TEST_P(StoreModel, EdgesOfThePosition) {
  std::unique_ptr<KoSet> set = makeStore(GetParam());
  Image out{};
  for (KoSeekMode mode : {KoSM_START, KoSM_CURRENT, KoSM_END}) EXPECT_EQ(-2005, set->Seek(0, mode));
  EXPECT_EQ(-2005, set->baseGet(&out));
  EXPECT_EQ(-2005, set->Delete());
  EXPECT_EQ(0u, set->GetNum());
  for (uint32_t v = 0; v < 3; ++v) {
    Image in = imageOf(v);
    ASSERT_EQ(0, set->baseAppend(&in));
  }
  // Appending leaves the position where it was.
  EXPECT_EQ(0, set->GetCurrentPos());
  EXPECT_EQ(0, set->Seek(0, KoSM_END));
  EXPECT_EQ(2, set->GetCurrentPos());
  EXPECT_EQ(0, set->Seek(-2, KoSM_CURRENT));
  EXPECT_EQ(-2005, set->Seek(-1, KoSM_CURRENT));
  EXPECT_EQ(0, set->GetCurrentPos());
  // A position taken as unsigned: a negative one fails like one past the end.
  EXPECT_EQ(-2005, set->Seek(-1, KoSM_START));
  EXPECT_EQ(-2005, set->Seek(INT32_MAX, KoSM_CURRENT));
  // Deleting the last element leaves the position on the new count; the next insert appends.
  ASSERT_EQ(0, set->Seek(2, KoSM_START));
  ASSERT_EQ(0, set->Delete());
  EXPECT_EQ(2, set->GetCurrentPos());
  EXPECT_EQ(-2005, set->baseGet(&out));
  EXPECT_EQ(-2005, set->Delete());
  EXPECT_EQ(2u, set->GetNum());
  Image tail = imageOf(99);
  ASSERT_EQ(0, set->baseInsert(&tail));
  ASSERT_EQ(0, set->Seek(0, KoSM_END));
  ASSERT_EQ(0, set->baseGet(&out));
  EXPECT_TRUE(sameImage(tail, out));
  // Inserting keeps the position: the new element is the current one.
  ASSERT_EQ(0, set->Seek(1, KoSM_START));
  Image middle = imageOf(55);
  ASSERT_EQ(0, set->baseInsert(&middle));
  ASSERT_EQ(0, set->baseGet(&out));
  EXPECT_TRUE(sameImage(middle, out));
  EXPECT_EQ(4u, set->GetNum());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreModel, ::testing::Values(KoST_CSET, KoST_LSET, KoST_HSET));

TEST(KoCSet, TheInsertBeyond0x7FFFElementsIsRefused) {
  KoCSet set(sizeof(int32_t), KoAM_REFERENCE, nullptr, 0);
  for (int32_t i = 0; i < 0x7FFF; ++i) ASSERT_EQ(0, set.baseAppend(&i)) << i;
  int32_t more = 1;
  EXPECT_EQ(-2016, set.baseAppend(&more));
  EXPECT_EQ(-2016, set.baseInsert(&more));
  EXPECT_EQ(0x7FFFu, set.GetNum());
}

TEST(KoHSet, AHugeSetSpillsToPagesAndReadsBackInOrder) {
  int error = -1;
  KoHSet set(sizeof(uint32_t), KoAM_REFERENCE, nullptr, 100, &error);
  ASSERT_EQ(0, error);
  constexpr uint32_t kCount = 50000;
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(0, set.baseAppend(&i));
  ASSERT_EQ(kCount, set.GetNum());
  // The elements are far more than one page holds: they live in the temporary file.
  ASSERT_TRUE(kopf::pathExists(set.FileName()));
  uint32_t sum = 0;
  for (int rc = set.Seek(0, KoSM_START); rc == 0; rc = set.Seek(1, KoSM_CURRENT)) {
    uint32_t v = 0;
    ASSERT_EQ(0, set.baseGet(&v));
    ASSERT_EQ(static_cast<uint32_t>(set.GetCurrentPos()), v);
    sum += 1;
  }
  EXPECT_EQ(kCount, sum);
  EXPECT_EQ(sizeof(uint32_t), set.GetElemSize());
}

// The folder part of a path.
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(KoHSet, PagesGoToTheDatabaseFolderElseToTheTemporaryFolder) {
  kolutest::TempDir tmp;
  const char* previous = std::getenv("TMPDIR");
  std::string kept = previous != nullptr ? previous : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    int error = -1;
    KoHSet unbound(8, KoAM_REFERENCE, nullptr, 0, &error);
    ASSERT_EQ(0, error);
    EXPECT_EQ(tmp.path(), folderOf(unbound.FileName()));
  }
  if (previous != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  kolutest::SampleDatabase db;
  ASSERT_EQ(0, db.Open(1));
  int error = -1;
  KoHSet bound(8, KoAM_REFERENCE, &db.Base(), 0, &error);
  ASSERT_EQ(0, error);
  const std::string name = bound.FileName();
  EXPECT_EQ(db.Base().GetDatabasePath().StrGet(), folderOf(name));
  EXPECT_TRUE(kopf::pathExists(name.c_str()));
}

// A base whose folder is gone: the huge store cannot make its pages, says so and refuses
// every element instead of writing anywhere else.
class GoneFolderBase : public kolutest::FakeMgrBase {
 public:
  explicit GoneFolderBase(KoClassDict* dict) : FakeMgrBase(dict) { databasePath_ = "/nonexistent-kolu-folder/db"; }
};

TEST(KoHSet, AStoreWithoutPagesReportsItAndRefusesElements) {
  SampleDict dict;
  GoneFolderBase base(&dict.dict);
  int error = 0;
  KoHSet set(8, KoAM_REFERENCE, &base, 0, &error);
  EXPECT_LT(error, 0);
  uint64_t value = 1;
  EXPECT_EQ(-2016, set.baseAppend(&value));
  EXPECT_EQ(-2016, set.baseInsert(&value));
  EXPECT_EQ(0u, set.GetNum());
  EXPECT_EQ(-2005, set.Seek(0, KoSM_START));
  EXPECT_EQ(nullptr, set.AppendNew());
  EXPECT_STREQ("", set.FileName());
}

// The record layer's face on a value store: GetAt hands out the value's address, AppendNew an
// element to fill in place (written back by the huge store before its next operation).
TEST_P(StoreModel, TheRecordFaceFillsAndReadsValuesInPlace) {
  std::unique_ptr<KoSet> set = makeStore(GetParam());
  for (uint32_t v = 0; v < 40; ++v) {
    void* slot = set->AppendNew();
    ASSERT_NE(nullptr, slot);
    Image in = imageOf(v);
    std::memcpy(slot, &in, kImage);
  }
  EXPECT_EQ(40u, set->Count());
  ASSERT_EQ(0, set->DeleteLast());
  ASSERT_EQ(0, set->DeleteFirst());
  ASSERT_EQ(38u, set->Count());
  for (uint32_t i = 0; i < 38; ++i) {
    void* at = nullptr;
    ASSERT_EQ(0, set->GetAt(i, at));
    Image expected = imageOf(i + 1);
    ASSERT_TRUE(sameImage(expected, *static_cast<Image*>(at))) << i;
  }
  void* none = nullptr;
  EXPECT_EQ(-2005, set->GetAt(38, none));
  Image copy = imageOf(7);
  ASSERT_EQ(0, set->Append(&copy));
  ASSERT_EQ(0, set->Seek(0, KoSM_END));
  Image out{};
  ASSERT_EQ(0, set->baseGet(&out));
  EXPECT_TRUE(sameImage(copy, out));
}

template <class StringSet>
void exerciseStringSet() {
  StringSet set;
  EXPECT_EQ(KoAM_POINTER, set.GetAccMethod());
  EXPECT_EQ(sizeof(KoString*), set.GetElemSize());
  EXPECT_EQ(0, set.Clear());
  KoString text;
  // Put on an empty set inserts nothing.
  KoString first("first");
  EXPECT_EQ(-2005, set.Put(first));
  EXPECT_EQ(0u, set.GetNum());
  ASSERT_EQ(0, set.Append(first));
  KoString second("second");
  ASSERT_EQ(0, set.Append(second));
  KoString zeroth("zeroth");
  ASSERT_EQ(0, set.Insert(zeroth));
  ASSERT_EQ(0, set.Get(text));
  EXPECT_STREQ("zeroth", text.StrGet());
  // The set keeps copies: changing the original changes nothing inside.
  zeroth = "changed";
  ASSERT_EQ(0, set.Get(text));
  EXPECT_STREQ("zeroth", text.StrGet());
  ASSERT_EQ(0, set.Seek(1, KoSM_START));
  KoString replaced("replaced");
  ASSERT_EQ(0, set.Put(replaced));
  std::vector<std::string> seen;
  for (int rc = set.Seek(0, KoSM_START); rc == 0; rc = set.Seek(1, KoSM_CURRENT)) {
    ASSERT_EQ(0, set.Get(text));
    seen.emplace_back(text.StrGet());
  }
  EXPECT_EQ((std::vector<std::string>{"zeroth", "replaced", "second"}), seen);
  // The record layer reads strings through their pointers and loads new ones in place.
  void* at = nullptr;
  ASSERT_EQ(0, set.GetAt(2, at));
  EXPECT_STREQ("second", static_cast<KoString*>(at)->StrGet());
  auto* loaded = static_cast<KoString*>(set.AppendNew());
  ASSERT_NE(nullptr, loaded);
  *loaded = "loaded";
  ASSERT_EQ(0, set.Seek(0, KoSM_END));
  ASSERT_EQ(0, set.Get(text));
  EXPECT_STREQ("loaded", text.StrGet());
  ASSERT_EQ(0, set.Delete());
  EXPECT_EQ(3u, set.GetNum());
  // What is left is freed by the destructor (the leak checker of the test build sees it).
}

TEST(KoStringSet, CompactAndLargeSetsOwnCopiesOfTheirStrings) {
  exerciseStringSet<KoStringCSet>();
  exerciseStringSet<KoStringLSet>();
  KoStringLSet cleared;
  KoString text("x");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, cleared.Append(text));
  EXPECT_EQ(0, cleared.Clear());
  EXPECT_EQ(0u, cleared.GetNum());
  EXPECT_EQ(0, cleared.GetCurrentPos());
}

}  // namespace
