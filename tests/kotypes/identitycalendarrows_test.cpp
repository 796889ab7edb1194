// The rows that the identity and calendar fillers put into the type table, driven through the
// slots alone as the type manager calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kopf/diag.h"
#include "kotypes/kodate.h"
#include "kotypes/kodatetime.h"
#include "kotypes/koref.h"
#include "kotypes/kostring.h"
#include "kotypes/kotime.h"
#include "kotypes/kotypemgr.h"
#include "typerows.h"
#include "typetable.h"

namespace {

// What one row is expected to hold. The code is both the type code and the index into the table;
// the lengths are bytes per value in memory and on disk.
struct RowCase {
  int code;
  const char* name;
  uint16_t memLen;
  uint32_t diskLen;
  const char* defaultFormat;
  bool constructsInPlace;
};

// Memory and disk lengths differ for KoObjId, KoRef and KoDateTime (12 and 10, 20 and 14, 8 and
// 7), so a slot that mixes the two up shows in those rows.
const RowCase kRows[] = {
    {12, "KoDate", 4, 4, "%a %e.%b %Y", true},
    {13, "KoTime", 3, 3, "%I:%M:%S %p", true},
    {15, "KoObjId", 12, 10, "(%H-%L#%B)", false},
    {16, "KoClassId", 4, 4, "(%Cv%V)", false},
    {17, "KoRef", 20, 14, "(%D:%H-%L#%B, %C)", false},
    {19, "KoDateTime", 8, 7, "%a %e.%b %Y %I:%M:%S %p", false},
};

class FilledRows : public ::testing::Test {
 protected:
  void SetUp() override {
    kotypes::fillIdentityRows(rows);
    kotypes::fillCalendarRows(rows);
  }
  // A table of the fixture's own, zeroed before SetUp fills it, so a slot that neither filler sets
  // reads as null.
  KoTypeEntry rows[kotypes::kTypeRowCount]{};
};

TEST_F(FilledRows, NamesLengthsFormatsAndTheSlotsLeftToOthers) {
  for (const RowCase& c : kRows) {
    SCOPED_TRACE(c.name);
    const KoTypeEntry& row = rows[c.code];
    EXPECT_STREQ(row.name, c.name);
    EXPECT_EQ(row.memLen, c.memLen);
    EXPECT_EQ(row.fixed, 1);
    EXPECT_STREQ(row.defaultFormat, c.defaultFormat);
    EXPECT_TRUE(row.create && row.destroy && row.store && row.load && row.sizeGet && row.sizeGetFromMemFile &&
                row.compare && row.translate);
    EXPECT_EQ(row.constructor != nullptr, c.constructsInPlace);
    EXPECT_EQ(row.destructor != nullptr, c.constructsInPlace);
    // The text conversion, printing, scanning and bound slots must stay null after these two
    // fillers.
    EXPECT_EQ(row.convertToKoString, nullptr);
    EXPECT_EQ(row.convertFromKoString, nullptr);
    EXPECT_EQ(row.printToString, nullptr);
    EXPECT_EQ(row.scanFromString, nullptr);
    EXPECT_EQ(row.evalAndBound, nullptr);
    // Fixed lengths never look at the file: any storage stands in for one.
    alignas(16) unsigned char notAFile[64] = {};
    MemFile& noFile = *reinterpret_cast<MemFile*>(notAFile);
    EXPECT_EQ(row.sizeGet(nullptr, KoDF_MEMORY, KoDF_LITTLE, 5), 5 * c.diskLen);
    EXPECT_EQ(row.sizeGetFromMemFile(noFile, KoDF_LITTLE, 3), 3 * c.diskLen);
    // At 4 bytes each the product would wrap to 0xFFFFFFFC in 32 bits, a plausible but wrong size;
    // the largest value is expected instead.
    EXPECT_EQ(row.sizeGet(nullptr, KoDF_LITTLE, KoDF_LITTLE, 0xFFFFFFFFu), 0xFFFFFFFFu)
        << "held, not wrapped";
  }
  for (int code : {0, 11, 14, 18, 20, 25, kotypes::kNullRow}) EXPECT_EQ(rows[code].name, nullptr) << code;
}

// Create(n) for n >= 2 hands out a block with the count in front; the values round-trip
// through Store and Load of the row in both byte orders, and Delete takes the same n back.
TEST_F(FilledRows, CreateStoreLoadDeleteThroughTheSlots) {
  for (const RowCase& c : kRows) {
    SCOPED_TRACE(c.name);
    const KoTypeEntry& row = rows[c.code];
    for (uint32_t n : {0u, 1u, 2u, 5u}) {
      void* values = row.create(n);
      ASSERT_NE(values, nullptr);
      // Create(0) gives one value, just like Create(1), and neither has a count in front to check.
      const uint32_t count = n < 2 ? 1 : n;
      if (n >= 2) {
        uint32_t stored;
        std::memcpy(&stored, static_cast<char*>(values) - 4, 4);
        EXPECT_EQ(stored, n);
      }
      for (KoDataFormat format : {KoDF_LITTLE, KoDF_BIG}) {
        // One byte more than the values need, as a guard: it must still be 0xEE after Store.
        std::vector<uint8_t> disk(count * c.diskLen + 1, 0xEE);
        EXPECT_EQ(row.store(disk.data(), values, format, count), count * c.diskLen);
        EXPECT_EQ(disk.back(), 0xEE);
        // Calendar values start from the clock, so a fresh block may differ from the stored one
        // until Load overwrites it.
        void* back = row.create(n);
        ASSERT_NE(back, nullptr);
        // One byte too few must fail the whole load: 5 KoRef values need 70 bytes, so 69 are
        // refused. The full load afterwards uses the same target.
        EXPECT_EQ(row.load(back, disk.data(), format, count, count * c.diskLen - 1), KoLOAD_FAILED);
        EXPECT_EQ(row.load(back, disk.data(), format, count, count * c.diskLen), count * c.diskLen);
        // Preset to a value other than 0, so the check below shows that compare really wrote the
        // status.
        int status = -1;
        EXPECT_EQ(row.compare(KoDF_MEMORY, 0, values, 0, back, count, status), 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(row.destroy(back, n), nullptr);
      }
      EXPECT_EQ(row.destroy(values, n), nullptr);
    }
  }
}

TEST_F(FilledRows, ObjectIdsAreCreatedZeroAndCalendarValuesCurrent) {
  auto* ids = static_cast<KoRef*>(rows[17].create(3));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ids[i] == KoRef() && ids[i].classId == KoClassId()) << i;
  rows[17].destroy(ids, 3);

  auto* dates = static_cast<KoDate*>(rows[12].create(2));
  EXPECT_EQ(dates[0].IsDate(), 1);
  // Midnight may pass between create and this fresh KoDate(), hence the tolerance of one day.
  EXPECT_LE(std::abs(int32_t(dates[1]) - int32_t(KoDate())), 1);
  rows[12].destroy(dates, 2);
  auto* stamps = static_cast<KoDateTime*>(rows[19].create(2));
  EXPECT_EQ(stamps[1].IsDaTime(), 1);
  rows[19].destroy(stamps, 2);
}

std::string reported;
// Copies the text, so it can still be read after the call that reported it has returned.
void captureMessage(const char*, const char* text) { reported = text; }

// n times the element size beyond what one block may hold is refused, never wrapped.
TEST_F(FilledRows, CreateOfTooManyValuesReportsOutOfMemoryAndAnswersNull) {
  // The hook is process-wide and must be put back at the end. The checks in between are EXPECTs,
  // which do not leave the test early and skip that.
  const kopf::MessageHook old = kopf::setMessageHook(captureMessage);
  for (int code : {12, 15, 17, 19}) {
    // Cleared for each row, so a message left by the row before cannot satisfy the check.
    reported.clear();
    EXPECT_EQ(rows[code].create(0xFFFFFFFFu), nullptr) << code;
    EXPECT_EQ(reported, "PANIC:out of memory") << code;
  }
  kopf::setMessageHook(old);
}

// Values embedded in an application object: constructed in place at the object's stride.
TEST_F(FilledRows, InPlaceConstructionOfDatesAndTimesAtAStride) {
  struct Member {
    KoDate date;
    KoTime time;
    char tail;
  };
  alignas(Member) unsigned char storage[3 * sizeof(Member)];
  // A known pattern in every byte, so a constructor that writes past its own member changes the
  // tail.
  std::memset(storage, 0x7F, sizeof storage);
  // The pointer goes to the member inside the first object, and the stride is the size of the
  // whole object, not of the date; stepping by the date's 4 bytes would hit the wrong places from
  // the second value on.
  rows[12].constructor(storage + offsetof(Member, date), 3, sizeof(Member));
  rows[13].constructor(storage + offsetof(Member, time), 3, sizeof(Member));
  for (int i = 0; i < 3; ++i) {
    const auto* m = reinterpret_cast<const Member*>(storage + i * sizeof(Member));
    EXPECT_EQ(m->date.IsDate(), 1) << i;
    EXPECT_EQ(m->time.IsTime(), 1) << i;
    EXPECT_EQ(m->tail, 0x7F) << "stride respected";
  }
  // The storage is a raw byte array, so no destructor runs by itself; count and stride repeat
  // those of the construction.
  rows[12].destructor(storage + offsetof(Member, date), 3, sizeof(Member));
  rows[13].destructor(storage + offsetof(Member, time), 3, sizeof(Member));
}

// Translate of every row: memory to memory answers the memory length, memory to disk and disk
// to memory the disk length, disk to disk copies unchanged (a 3-byte source into 8 bytes: the
// 3 bytes and 5 zeros).
TEST_F(FilledRows, TranslateInEveryDirection) {
  for (const RowCase& c : kRows) {
    SCOPED_TRACE(c.name);
    const KoTypeEntry& row = rows[c.code];
    void* value = row.create(1);
    void* other = row.create(1);
    std::vector<uint8_t> disk(c.diskLen, 0);
    // The destination comes first, each side with its format and length. For KoObjId the three
    // calls answer 12, 10 and 10.
    EXPECT_EQ(row.translate(other, KoDF_MEMORY, c.memLen, value, KoDF_MEMORY, c.memLen), c.memLen);
    EXPECT_EQ(row.translate(disk.data(), KoDF_LITTLE_KEY, c.diskLen, value, KoDF_MEMORY, c.memLen),
              c.diskLen);
    EXPECT_EQ(row.translate(other, KoDF_MEMORY, c.memLen, disk.data(), KoDF_LITTLE, c.diskLen), c.diskLen);
    int status;
    EXPECT_EQ(row.compare(KoDF_MEMORY, 0, value, 0, other, 1, status), 0);
    row.destroy(value, 1);
    row.destroy(other, 1);
  }
  const uint8_t three[3] = {1, 2, 3};
  uint8_t eight[8];
  std::memset(eight, 0xEE, sizeof eight);
  // The formats differ in byte order, yet the bytes arrive in their old order. The answer is the 3
  // bytes copied, not the 8 bytes of the destination.
  EXPECT_EQ(rows[13].translate(eight, KoDF_BIG, 8, three, KoDF_LITTLE, 3), 3u);
  EXPECT_EQ(std::vector<uint8_t>(eight, eight + 8), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
}

// ---- the print and scan members of the identities ----

// Stands in for the text-form slots of rows 15-17: remembers what a member handed over.
struct TextCall {
  // No installed row has code -1, so a record that no slot has written yet matches none of the
  // cases.
  KoTypeId code = -1;
  const void* values = nullptr;
  std::string format;
  std::string text;
  uint32_t n = 0;
};
TextCall lastCall;

// The slot's parameters do not say which type it was called for, so each row gets an instance that
// carries its own code.
template <KoTypeId Code>
KoString& recordPrint(KoString& out, const void* values, const char* format, uint32_t n) {
  lastCall = TextCall{Code, values, format, "", n};
  // A fixed text, by which the test sees that the caller's own string was filled.
  out = "printed";
  return out;
}

template <KoTypeId Code>
void* recordScan(void* values, const KoString& text, const char* format, uint32_t n) {
  lastCall = TextCall{Code, values, format, text.StrGet(), n};
  return values;
}

class IdentityTextMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves whole rows of the shared table before any slot is replaced; codes 15 to 17 go to
    // indexes 0 to 2.
    for (KoTypeId code : kCodes) saved[code - kCodes[0]] = kotypes::typeRowForUpdate(code);
    install<15>(), install<16>(), install<17>();
  }
  void TearDown() override {
    // Writing back the whole row also undoes whatever else a test changed in it, not just the two
    // text slots.
    for (KoTypeId code : kCodes) kotypes::typeRowForUpdate(code) = saved[code - kCodes[0]];
  }
  template <KoTypeId Code>
  static void install() {
    // Only the two text slots are replaced; the rest of the row keeps working as before.
    kotypes::typeRowForUpdate(Code).printToString = recordPrint<Code>;
    kotypes::typeRowForUpdate(Code).scanFromString = recordScan<Code>;
  }
  static constexpr KoTypeId kCodes[] = {15, 16, 17};
  KoTypeEntry saved[3];
};

TEST_F(IdentityTextMembers, PrintAndScanOneValueWithTheClassFormat) {
  KoObjId id(5, 12, 0);
  KoClassId cls(120, 0);
  KoRef ref(id, 3, cls);
  // The members keep their own format even while another default is exchanged in.
  static const char kOther[] = "%B";
  for (KoTypeId code : kCodes) KoTypeMgr::ExchangeFormat(code, kOther);
  struct Case {
    KoTypeId code;
    const void* value;
    const char* format;
    // The three classes are called through wrappers of one type, so a single loop can drive them.
    // The lambdas capture by reference, so id, cls and ref must outlive the table.
    std::function<KoString&(KoString&)> print;
    std::function<void(const KoString&)> scan;
  };
  const Case cases[] = {
      {15, &id, "(%H-%L#%B)", [&](KoString& out) -> KoString& { return id.PrintToKoString(out); },
       [&](const KoString& text) { id.ScanFromKoString(text); }},
      {16, &cls, "(%Cv%V)", [&](KoString& out) -> KoString& { return cls.PrintToKoString(out); },
       [&](const KoString& text) { cls.ScanFromKoString(text); }},
      {17, &ref, "(%D:%H-%L#%B, %C)", [&](KoString& out) -> KoString& { return ref.PrintToKoString(out); },
       [&](const KoString& text) { ref.ScanFromKoString(text); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    KoString out;
    // The member must hand back the caller's string itself, so addresses are compared.
    EXPECT_EQ(&c.print(out), &out);
    EXPECT_STREQ(out.StrGet(), "printed");
    EXPECT_EQ(lastCall.code, c.code);
    // The slot must get the address of the object the member was called on, not of a copy.
    EXPECT_EQ(lastCall.values, c.value);
    EXPECT_EQ(lastCall.format, c.format);
    EXPECT_EQ(lastCall.n, 1u);
    // The same text serves all three types because recordScan only notes it down and parses
    // nothing.
    c.scan(KoString("(3:0-17#9, 120)"));
    EXPECT_EQ(lastCall.code, c.code);
    EXPECT_EQ(lastCall.values, c.value);
    EXPECT_EQ(lastCall.format, c.format);
    EXPECT_EQ(lastCall.text, "(3:0-17#9, 120)");
  }
}

}  // namespace
