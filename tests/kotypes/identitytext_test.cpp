// Print and Scan of object ids, class ids and references through the type manager.
#include <gtest/gtest.h>

#include <string>

#include "kotypes/koref.h"
#include "kotypes/kostring.h"
#include "kotypes/kotypemgr.h"

namespace {

// The output string starts out as "old", so an expected text only matches if printing replaces
// what was there. The result is copied into a std::string before the local KoString goes away.
std::string print(KoTypeId code, const void* value, const char* format) {
  KoString out("old");
  return KoTypeMgr::PrintToKoString(code, out, value, format, 1).StrGet();
}

struct PrintCase {
  const char* format;
  const char* expected;
};

TEST(IdentityText, ObjectIdsPrintTheirFieldsByName) {
  // The constructor takes B, L, H, while the printed sequence is H, L, B, so (5, 12, 0) prints as
  // "(0-12#5)".
  const KoObjId id(5, 12, 0);
  const PrintCase cases[] = {
      {nullptr, "(0-12#5)"},
      {"%h-%l", "0-12"},
      {"%l", "0"},            // the first field is 16-bit: the 32-bit directive prints 0
      {"%h%l%l%l", "01250"},  // H, L, B, then past the sequence
      {"%H %h", "0 0"},
      {"%C/%V/%D", "0/0/0"},  // fields an object id lacks
      {"100%% %q %", "100% q "},
  };
  // A null format asks for the type's default, and the message names it "default" because a null
  // char pointer must not be streamed.
  for (const PrintCase& c : cases)
    EXPECT_EQ(print(15, &id, c.format), c.expected) << (c.format ? c.format : "default");
  // Fields at their largest values show that they print unsigned and in full width.
  const KoObjId largest(4294967295u, 4294967295u, 65535);
  EXPECT_EQ(print(15, &largest, nullptr), "(65535-4294967295#4294967295)");
}

TEST(IdentityText, ClassIdsAndReferencesPrintTheirOwnSequences) {
  const KoClassId cls(120, 3);
  EXPECT_EQ(print(16, &cls, nullptr), "(120v3)");
  // The third directive runs past the two fields of a class id and prints 0.
  EXPECT_EQ(print(16, &cls, "%h.%h.%h"), "120.3.0");
  EXPECT_EQ(print(16, &cls, "%l"), "0");
  const KoRef ref(KoObjId(9, 17, 0), 3, KoClassId(120, 2));
  EXPECT_EQ(print(17, &ref, nullptr), "(3:0-17#9, 120)");
  // Lower-case directives walk the whole sequence: database, H, L, B, class number, version. The
  // default format stops before the version.
  EXPECT_EQ(print(17, &ref, "%h %h %l %l %h %V"), "3 0 17 9 120 2");
}

TEST(IdentityText, ScanReadsTheNamedFieldsAndZeroesTheRest) {
  // Nonzero starting values make an untouched field visible: version 7 must become 0 although the
  // default format does not name it.
  KoRef ref(KoObjId(1, 1, 1), 1, KoClassId(1, 7));
  EXPECT_EQ(KoTypeMgr::ScanFromKoString(17, &ref, KoString("(3:0-17#9, 120)"), nullptr, 1), &ref);
  EXPECT_EQ(ref.database, 3);
  EXPECT_EQ(ref.objId.H, 0);
  EXPECT_EQ(ref.objId.L, 17u);
  EXPECT_EQ(ref.objId.B, 9u);
  EXPECT_EQ(ref.classId.classNumber, 120);
  EXPECT_EQ(ref.classId.version, 0);

  KoObjId id(1, 2, 3);
  // H keeps only the low 16 bits of the number read: 70000 becomes 4464.
  KoTypeMgr::ScanFromKoString(15, &id, KoString("(70000-4294967295#12)"), nullptr, 1);
  EXPECT_EQ(id.H, 70000 & 0xFFFF);
  EXPECT_EQ(id.L, 4294967295u);
  EXPECT_EQ(id.B, 12u);
  // This format names no B, so the 12 left by the previous scan must be cleared.
  KoTypeMgr::ScanFromKoString(15, &id, KoString("0-12"), "%h-%l", 1);
  EXPECT_EQ(id.L, 12u);
  EXPECT_EQ(id.B, 0u);
  KoTypeMgr::ScanFromKoString(15, &id, KoString("(5"), nullptr, 1);  // the text ends early
  EXPECT_EQ(id.H, 5);
  EXPECT_EQ(id.L, 0u);

  KoClassId cls(1, 1);
  KoTypeMgr::ScanFromKoString(16, &cls, KoString("(44v2)"), nullptr, 1);
  EXPECT_EQ(cls.classNumber, 44);
  EXPECT_EQ(cls.version, 2);
  EXPECT_EQ(KoTypeMgr::ScanFromKoString(16, nullptr, KoString("(44v2)"), nullptr, 1), nullptr);
}

TEST(IdentityText, PrintAndScanAgree) {
  // The version is 0 because the default format does not carry it; another version would be lost
  // on the way back.
  const KoRef ref(KoObjId(4000000000u, 123456, 77), 65535, KoClassId(9, 0));
  const std::string text = print(17, &ref, nullptr);
  KoRef back;
  KoTypeMgr::ScanFromKoString(17, &back, KoString(text.c_str()), nullptr, 1);
  EXPECT_EQ(back.objId.B, ref.objId.B);
  EXPECT_EQ(back == ref, 1);
  EXPECT_EQ(back.classId.classNumber, 9);
}

TEST(IdentityText, MembersUseTheBuiltInFormatWhateverTheTablesDefault) {
  // The exchange changes the default that later calls for type 15 use and returns the previous
  // one, which is put back below so that other tests are not affected. "%L" picks L by name, where
  // "%l" would take the next field in sequence.
  const char* original = KoTypeMgr::ExchangeFormat(15, "%L");
  const KoObjId id(5, 12, 0);
  KoString out;
  EXPECT_STREQ(id.PrintToKoString(out).StrGet(), "(0-12#5)");
  EXPECT_STREQ(KoTypeMgr::PrintToKoString(15, out, &id, nullptr, 1).StrGet(), "12");
  KoTypeMgr::ExchangeFormat(15, original);
  KoObjId back;
  EXPECT_EQ(back.ScanFromKoString(KoString("(1-2#3)")) == KoObjId(3, 2, 1), 1);
  // B gets its own check, so the test does not rest on operator== covering it.
  EXPECT_EQ(back.B, 3u);
  const KoClassId cls(7, 1);
  EXPECT_STREQ(cls.PrintToKoString(out).StrGet(), "(7v1)");
  const KoRef ref(id, 2, cls);
  EXPECT_STREQ(ref.PrintToKoString(out).StrGet(), "(2:0-12#5, 7)");
}

}  // namespace
