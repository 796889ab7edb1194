// Opening a database folder whose files carry damage: the open is refused with an error code, or
// it succeeds and every later answer is one; nothing is written where it does not belong, and no
// description, part or object descriptor is used after another owner deleted it (the sanitizer
// build finds those).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quickstart/quickdb.h"
#include "support/quickgraph.h"
#include "support/tmpdir.h"

namespace {

using quickstart::C;
using quickstart::CAllSet;

struct Library {
  Library() { ok = InitKOLU("damagedfolder", nullptr) > 0; }
  ~Library() { DeinitKOLU(); }
  bool ok = false;
};

// C's description as a damaged dictionary could hold it: "number" a text, where the compiled
// class has a short (and a text would lie across "count").
const KoStaticMember kTextNumber{&KoTypeMemberFactory, "number", quickstart::kValue, quickstart::kPublic,
                                 quickstart::kStored, 0, nullptr, 11, 1};
const KoStaticMember* const kWrongCMembers[] = {&kTextNumber, &quickstart::mCount, &quickstart::mName,
                                                &quickstart::mNext};
// C's description with the members of the compiled class but one left out.
const KoStaticMember* const kShortCMembers[] = {&quickstart::mNumber, &quickstart::mCount, &quickstart::mName};

template <size_t N>
KoStaticSystemClass variantOfC(const KoStaticMember* const (&members)[N]) {
  KoStaticSystemClass s = quickstart::sC;
  s.memberCount = N;
  s.members = members;
  return s;
}

const KoStaticSystemClass kWrongC = variantOfC(kWrongCMembers);
const KoStaticSystemClass kShortC = variantOfC(kShortCMembers);

// D's description with "note" a long: it fits where the compiled text lies, is aligned for it
// and overlaps nothing, so only the compiled member types tell it apart.
const KoStaticMember kLongNote{&KoTypeMemberFactory, "note", quickstart::kValue, quickstart::kPublic,
                               quickstart::kStored, 0, nullptr, 2, 1};
const KoStaticMember* const kLongNoteMembers[] = {&kLongNote};
const KoStaticSystemClass kLongNoteD = [] {
  KoStaticSystemClass s = quickstart::sD;
  s.members = kLongNoteMembers;
  return s;
}();

// The class lists the compiler would hand over for each variant.
const KoStaticSystemClass* const kWrongClasses[] = {&kWrongC, &quickstart::sD, nullptr};
const KoStaticSystemClass* const kShortClasses[] = {&kShortC, &quickstart::sD, nullptr};
const KoStaticSystemClass* const kLongNoteClasses[] = {&quickstart::sC, &kLongNoteD, nullptr};

// A stored description whose layout disagrees with the compiled class it is bound to is refused
// with the time-stamp code: loads through it would write values of the wrong type into objects.
TEST(DamagedFolder, DescriptionDisagreeingWithCompiledClassIsRefused) {
  Library library;
  ASSERT_TRUE(library.ok);
  const struct {
    const char* what;
    const KoStaticSystemClass* const* classes;
    int expect;
  } cases[] = {
      {"as compiled", quickstart::kClasses, 0},
      {"a member of another type", kWrongClasses, -2073},
      {"a member left out", kShortClasses, -2073},
      {"a member of another type of the same size", kLongNoteClasses, -2073},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kolutest::TempDir dir;
    const KoString folder(dir.path().c_str());
    ASSERT_EQ(KoCreateClassDatabase(folder, c.classes, quickstart::kIndexes), 0);
    quickstart::Database db;
    EXPECT_EQ(db.Open(folder), c.expect);
  }
}

// The folder the patches below were found on: C 3 -> D 2 -> C 1 and D 4 -> C 3, stored in one
// transaction into a new folder of the quickstart's classes.
void makeFolder(const KoString& folder) {
  ASSERT_EQ(quickstart::CreateFolder(folder), 0);
  quickstart::Database db;
  ASSERT_EQ(db.Open(folder), 0);
  EXPECT_EQ(kolutest::StoreQuickGraph(db.Base()), 0);
  EXPECT_EQ(db.Close(), 0);
}

struct Patch {
  const char* file;
  uint32_t position;  // taken modulo the file's size
  std::vector<uint8_t> bytes;
};

void applyPatch(const std::string& path, const Patch& p) {
  std::vector<uint8_t> data;
  {
    std::ifstream in(path, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(data.empty()) << path;
  const size_t at = p.position % data.size();
  std::copy_n(p.bytes.begin(), std::min(p.bytes.size(), data.size() - at), data.begin() + static_cast<long>(at));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Damage found by fuzzing: each once had the walk write a value of the wrong type into an object,
// or the open, the walk or the close use a description, one of its parts or an object
// descriptor that another owner had deleted.
TEST(DamagedFolder, DamagedFilesGiveErrorCodes) {
  Library library;
  ASSERT_TRUE(library.ok);
  const struct {
    const char* what;
    std::vector<Patch> patches;
  } cases[] = {
      // A stored member's type changed to one that does not fit the compiled member.
      {"a member of another type", {{"_objects.dat", 7107914, {0xff, 0x45, 0xe3, 0x0d, 0, 0, 0, 0, 0x0d}}}},
      // The description extent leads to a base-class entry of a compiled meta class.
      {"a part held twice", {{"_objects.dat", 0xFFFFFF, {0xf8, 0xff, 0xf8}}}},
      // The description extent leads to a compiled meta description itself.
      {"a description held twice", {{"_objects.dat", 7143443, {0x1f, 0xf9, 0x02, 0x02, 0x00}}}},
      // A damaged record changes the reference a failing load releases its descriptor by.
      {"a descriptor released by another's key", {{"objects.idx", 512, {0x08}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kolutest::TempDir dir;
    const KoString folder(dir.path().c_str());
    ASSERT_NO_FATAL_FAILURE(makeFolder(folder));
    for (const Patch& p : c.patches) ASSERT_NO_FATAL_FAILURE(applyPatch(dir.file(p.file), p));
    quickstart::Database db;
    const int opened = db.Open(folder);
    EXPECT_LE(opened, 0);
    if (opened != 0) continue;
    {
      CAllSet extent(&db.Base());
      C* o = nullptr;
      int walked = 0;
      int rc = 0;
      for (rc = extent.Get(o, 0, KoSM_START); rc == 0 && walked < 100; rc = extent.Get(o, 1, KoSM_CURRENT)) {
        extent.Unget(o, nullptr, nullptr);
        ++walked;
      }
      EXPECT_LT(walked, 100);
      EXPECT_LE(rc, 0);
    }
    db.Close();
  }
}

}  // namespace
