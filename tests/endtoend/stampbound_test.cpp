// Ranges over indexes of timestamps and times of day whose conditions leave date parts open.
// A timestamp condition may leave its year, month or day open; the range the index is read in
// must then span every value the open part takes, or the query loses objects the condition
// matches. Each query is run on an indexed member and checked against a model of the compare
// of keys. An unindexed copy of the member is matched on its memory form, which knows no open
// parts and orders a time's fields otherwise: it is checked only on conditions with none.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "endtoend/oneclassfolder.h"
#include "kocore/kobyname.h"
#include "kocore/koobject.h"
#include "kocore/kostaticdesc.h"
#include "kotypes/d_timestamp.h"
#include "object/kobucket.h"
#include "object/komgr.h"
#include "quickstart/quickdb.h"
#include "support/tmpdir.h"

namespace {

constexpr uint16_t kStampedClass = KoNUM_FIRST_USER;  // the first class of a new dictionary
constexpr char kLongType = 2;
constexpr char kOdmgTimeType = 23;
constexpr char kOdmgStampType = 24;
constexpr int32_t kValue = 1;
constexpr int32_t kPublic = 1;
constexpr int32_t kStored = 1;
constexpr int32_t kClassType = 1;
constexpr uint32_t kClassAttr = 3;
constexpr uint32_t kFromObject = 1;
// An open part of a date.
constexpr uint16_t kAnyYear = 0xFFFF;
constexpr uint8_t kAnyPart = 0xFF;
constexpr uint8_t kEq = KoCO_EQUAL;
constexpr uint8_t kLt = KoCO_LESS;
constexpr uint8_t kGt = KoCO_GREATER;
constexpr size_t kDateBytes = 4;
constexpr size_t kTimeBytes = 6;
constexpr size_t kHourAt = 2;
constexpr size_t kMinuteAt = 3;

enum StampedMember : uint16_t { kN, kStamp, kStampCopy, kClock, kClockCopy, kStampedMembers };

class Stamped : public KoObject {
 public:
  static inline KoClassId classId{kStampedClass, 0};
  explicit Stamped(KoBase* base = nullptr) : KoObject(base) {}
  Stamped(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return classId; }
  static int Offsets(KoClassId& cls, int i) {
    static const int offsets[] = {KO_MEMBER_OFFSET(Stamped, n), KO_MEMBER_OFFSET(Stamped, stamp),
                                  KO_MEMBER_OFFSET(Stamped, stampCopy), KO_MEMBER_OFFSET(Stamped, clock),
                                  KO_MEMBER_OFFSET(Stamped, clockCopy)};
    return cls == classId && i >= 0 && i < kStampedMembers ? offsets[i] : 0;
  }
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new Stamped(base, id, tuple));
  }

  int32_t n = 0;
  d_Timestamp stamp;
  d_Timestamp stampCopy;
  d_Time clock;
  d_Time clockCopy;
};

const KoStaticMember mN{&KoTypeMemberFactory, "n", kValue, kPublic, kStored, 0, nullptr, kLongType, 1};
const KoStaticMember mStamp{&KoTypeMemberFactory, "stamp", kValue, kPublic, kStored, 0, nullptr, kOdmgStampType, 1};
const KoStaticMember mStampCopy{&KoTypeMemberFactory, "stampCopy", kValue, kPublic, kStored, 0, nullptr,
                                kOdmgStampType, 1};
const KoStaticMember mClock{&KoTypeMemberFactory, "clock", kValue, kPublic, kStored, 0, nullptr, kOdmgTimeType, 1};
const KoStaticMember mClockCopy{&KoTypeMemberFactory, "clockCopy", kValue, kPublic, kStored, 0, nullptr,
                                kOdmgTimeType, 1};
const KoStaticMember* const kStampedStatic[] = {&mN, &mStamp, &mStampCopy, &mClock, &mClockCopy};
const KoStaticSystemClass sStamped{&KoMetaPersClassFactory, nullptr, nullptr, 0, &Stamped::classId, "Stamped",
                                   kClassType, kClassAttr, kStampedMembers, kStampedStatic, {kFromObject, "KoObject"}};

KoFactoryTab factoryTable[] = {
    {&Stamped::classId, &Stamped::Factory, &Stamped::Offsets, sizeof(Stamped), nullptr, &sStamped},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

struct StampParts {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
};

// Two stamps in every month of four years: the index holds the years one after the other.
std::vector<StampParts> Rows() {
  std::vector<StampParts> rows;
  for (uint16_t year = 2019; year <= 2022; ++year) {
    for (uint8_t month = 1; month <= 12; ++month) {
      rows.push_back({year, month, 10, 10, 0});
      rows.push_back({year, month, uint8_t(1 + (year + month) % 28), uint8_t((year + month) % 24), 15});
    }
  }
  return rows;
}

// The time bytes of a stamp (zone 0, no seconds), in the memory form of d_Time.
void TimeBytes(const StampParts& p, uint8_t* bytes) {
  std::memset(bytes, 0, kTimeBytes);
  bytes[kHourAt] = p.hour;
  bytes[kMinuteAt] = p.minute;
}

// A value with open parts, placed byte by byte: the constructors would check the parts.
d_Timestamp StampOf(const StampParts& p) {
  static_assert(sizeof(d_Timestamp) == kDateBytes + kTimeBytes);
  uint8_t bytes[kDateBytes + kTimeBytes];
  std::memcpy(bytes, &p.year, sizeof(p.year));
  bytes[2] = p.month;
  bytes[3] = p.day;
  TimeBytes(p, bytes + kDateBytes);
  d_Timestamp s;
  std::memcpy(static_cast<void*>(&s), bytes, sizeof(s));
  return s;
}

d_Time ClockOf(const StampParts& p) {
  static_assert(sizeof(d_Time) == kTimeBytes);
  uint8_t bytes[kTimeBytes];
  TimeBytes(p, bytes);
  d_Time t;
  std::memcpy(static_cast<void*>(&t), bytes, sizeof(t));
  return t;
}

int Order(int a, int b) { return (a > b) - (a < b); }

// The compare of a stored time with a condition's: the signed bytes in turn.
int CompareTimes(const StampParts& row, const StampParts& c) {
  if (int r = Order(int8_t(row.hour), int8_t(c.hour))) return r;
  return Order(int8_t(row.minute), int8_t(c.minute));
}

// The compare of a stored stamp with a condition's: an open part of the condition's date takes
// any value (the year unsigned, month and day signed), then the time decides.
int CompareStamps(const StampParts& row, const StampParts& c) {
  if (c.year != kAnyYear)
    if (int r = Order(row.year, c.year)) return r;
  int r = 0;
  if (c.month == kAnyPart)
    r = c.day == kAnyPart ? 0 : Order(int8_t(row.day), int8_t(c.day));
  else if (c.day == kAnyPart)
    r = Order(int8_t(row.month), int8_t(c.month));
  else if ((r = Order(int8_t(row.month), int8_t(c.month))) == 0)
    r = Order(int8_t(row.day), int8_t(c.day));
  return r ? r : CompareTimes(row, c);
}

bool HasOpenTime(const StampParts& c) { return c.hour == kAnyPart || c.minute == kAnyPart; }
bool HasOpenPart(const StampParts& c) {
  return c.year == kAnyYear || c.month == kAnyPart || c.day == kAnyPart || HasOpenTime(c);
}

bool Selects(uint8_t op, int order) {
  return ((op & kLt) && order < 0) || ((op & kEq) && order == 0) || ((op & kGt) && order > 0);
}

struct Condition {
  StampParts value;
  uint8_t op;
};

class StampIndexRange : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(InitKOLU("stampbound", nullptr), 0);
    initialised_ = true;
    const std::string folder = dir_.file("s");
    ASSERT_EQ(0, oneclass::CreateFolder(folder, sStamped,
                                        {{"StampedStamp", "stamp"}, {"StampedClock", "clock"}}));
    db_ = std::make_unique<quickstart::Database>(factoryTable);
    ASSERT_EQ(0, db_->Open(KoString(folder.c_str())));
    KoBase& base = db_->Base();
    ASSERT_EQ(1, base.BeginTransaction());
    for (size_t i = 0; i < rows_.size(); ++i) {
      auto* stamped = new Stamped(&base);
      stamped->n = static_cast<int32_t>(i);
      stamped->stamp = stamped->stampCopy = StampOf(rows_[i]);
      stamped->clock = stamped->clockCopy = ClockOf(rows_[i]);
      const int stored = stamped->Store(KoDM_OBJECT);
      if (stored != 0) stamped->Forget();
      ASSERT_EQ(0, stored);
      refs_.push_back(stamped->GetRef());
      stamped->Forget();
    }
    ASSERT_EQ(0, base.CommitTransaction());
    cls_ = GetClassId(&base, KoString("Stamped"));
    ASSERT_EQ(0, base.GetKoMgr()->GetBucket(cls_, bucket_, 1));
    ASSERT_NE(bucket_, nullptr);
  }
  void TearDown() override {
    db_.reset();
    if (initialised_) DeinitKOLU();
  }

  // The rows one condition on a member selects.
  std::set<size_t> Select(uint16_t member, char type, void* value, uint8_t op) {
    return oneclass::Select(bucket_, cls_, member, type, value, op, refs_);
  }

  template <class Compare>
  std::set<size_t> Model(const Condition& c, Compare compare) const {
    std::set<size_t> want;
    for (size_t r = 0; r < rows_.size(); ++r)
      if (Selects(c.op, compare(rows_[r], c.value))) want.insert(r);
    return want;
  }

  kolutest::TempDir dir_;
  bool initialised_ = false;
  std::unique_ptr<quickstart::Database> db_;
  const std::vector<StampParts> rows_ = Rows();
  std::vector<KoRef> refs_;
  KoClassId cls_;
  KoBucket* bucket_ = nullptr;
};

TEST_F(StampIndexRange, OpenDatePartsWidenTheRangeToEveryMatch) {
  const Condition conditions[] = {
      {{kAnyYear, 3, kAnyPart, 10, 0}, kEq},        {{kAnyYear, 3, 10, 10, 0}, kEq},
      {{kAnyYear, 12, kAnyPart, 10, 0}, kEq},       {{kAnyYear, kAnyPart, 10, 10, 0}, kEq},
      {{kAnyYear, kAnyPart, kAnyPart, 10, 0}, kEq}, {{2020, kAnyPart, kAnyPart, 10, 0}, kEq},
      {{2020, kAnyPart, 10, 10, 0}, kEq},           {{2020, 6, kAnyPart, 10, 0}, kEq},
      {{2021, 6, 10, 10, 0}, kEq},                  {{2021, 6, 10, 10, 0}, kLt},
      {{2021, 6, 10, 10, 0}, kGt},                  {{2021, 6, 10, 10, 0}, kLt | kEq},
      {{kAnyYear, 6, 10, 10, 0}, kLt},              {{kAnyYear, 6, kAnyPart, 10, 0}, kGt | kEq},
      {{2020, kAnyPart, kAnyPart, 12, 0}, kLt},     {{2020, 3, kAnyPart, 12, 0}, kGt},
      {{kAnyYear, kAnyPart, 10, 10, 0}, kEq | kGt}, {{2020, 6, 10, 10, 0}, kEq | kLt | kGt},
  };
  for (const Condition& c : conditions) {
    const StampParts& p = c.value;
    SCOPED_TRACE(testing::Message() << p.year << "-" << int(p.month) << "-" << int(p.day) << " " << int(p.hour)
                                    << ":" << int(p.minute) << " op " << int(c.op));
    d_Timestamp value = StampOf(p);
    const std::set<size_t> want = Model(c, CompareStamps);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Select(kStamp, kOdmgStampType, &value, c.op), want);
    if (!HasOpenPart(p)) {
      EXPECT_EQ(Select(kStampCopy, kOdmgStampType, &value, c.op), want);
    }
  }
}

// A time of day has no open parts: in a key a field of -1 lies below every hour or minute.
TEST_F(StampIndexRange, TimesOfDayCompareEveryField) {
  const Condition conditions[] = {
      {{0, 0, 0, 10, 0}, kEq},       {{0, 0, 0, 10, 0}, kLt},          {{0, 0, 0, 10, 0}, kGt | kEq},
      {{0, 0, 0, kAnyPart, 0}, kEq}, {{0, 0, 0, kAnyPart, 0}, kGt},    {{0, 0, 0, 10, kAnyPart}, kEq},
      {{0, 0, 0, 10, kAnyPart}, kGt}, {{0, 0, 0, kAnyPart, 15}, kLt | kEq},
  };
  for (const Condition& c : conditions) {
    SCOPED_TRACE(testing::Message() << int(c.value.hour) << ":" << int(c.value.minute) << " op " << int(c.op));
    d_Time value = ClockOf(c.value);
    const std::set<size_t> want = Model(c, CompareTimes);
    EXPECT_EQ(Select(kClock, kOdmgTimeType, &value, c.op), want);
    if (!HasOpenTime(c.value)) {
      EXPECT_EQ(Select(kClockCopy, kOdmgTimeType, &value, c.op), want);
    }
  }
}

}  // namespace
