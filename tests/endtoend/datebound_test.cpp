// A range over an index of calendar dates whose condition leaves the year open: the bound the
// range ends at holds the highest year, which is also the mark of an open year in a condition.
// The scan checks its entries against that bound as stored values; read as a condition it would
// take any year and stop the range at the first later month of the first year.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "endtoend/oneclassfolder.h"
#include "kocore/koallset.h"
#include "kocore/kobyname.h"
#include "kocore/koobject.h"
#include "kocore/kostaticdesc.h"
#include "kotypes/d_date.h"
#include "object/kobucket.h"
#include "object/komgr.h"
#include "quickstart/quickdb.h"
#include "support/tmpdir.h"

namespace {

constexpr uint16_t kDatedClass = KoNUM_FIRST_USER;  // the first class of a new dictionary
constexpr char kLongType = 2;
constexpr char kOdmgDateType = 22;
constexpr int32_t kValue = 1;
constexpr int32_t kPublic = 1;
constexpr int32_t kStored = 1;
constexpr int32_t kClassType = 1;
constexpr uint32_t kClassAttr = 3;
constexpr uint32_t kFromObject = 1;
// An open part of a date condition.
constexpr uint16_t kAnyYear = 0xFFFF;
constexpr uint8_t kAnyPart = 0xFF;
constexpr uint8_t kEqual = KoCO_EQUAL;

enum DatedMember : uint16_t { kN, kWhen, kDatedMembers };

class Dated : public KoObject {
 public:
  static inline KoClassId classId{kDatedClass, 0};
  explicit Dated(KoBase* base = nullptr) : KoObject(base) {}
  Dated(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) : KoObject(base, id, tuple) {}
  KoClassId GetClassId() const override { return classId; }
  static int Offsets(KoClassId& cls, int i) {
    static const int offsets[] = {KO_MEMBER_OFFSET(Dated, n), KO_MEMBER_OFFSET(Dated, when)};
    return cls == classId && i >= 0 && i < kDatedMembers ? offsets[i] : 0;
  }
  static void* Factory(KoBase* base, KoObjId* id, KoPtr2SurrTuple*& tuple) {
    return static_cast<KoObject*>(new Dated(base, id, tuple));
  }

  int32_t n = 0;
  d_Date when{2000, 1, 1};
};

const KoStaticMember mN{&KoTypeMemberFactory, "n", kValue, kPublic, kStored, 0, nullptr, kLongType, 1};
const KoStaticMember mWhen{&KoTypeMemberFactory, "when", kValue, kPublic, kStored, 0, nullptr, kOdmgDateType, 1};
const KoStaticMember* const kDatedStatic[] = {&mN, &mWhen};
const KoStaticSystemClass sDated{&KoMetaPersClassFactory, nullptr, nullptr, 0, &Dated::classId, "Dated",
                                 kClassType, kClassAttr, kDatedMembers, kDatedStatic, {kFromObject, "KoObject"}};

KoFactoryTab factoryTable[] = {
    {&Dated::classId, &Dated::Factory, &Dated::Offsets, sizeof(Dated), nullptr, &sDated},
    {nullptr, nullptr, nullptr, 0, nullptr},
};

struct DateParts {
  uint16_t year;
  uint8_t month;
  uint8_t day;
};

// Every month of four years, on two days of it: the index holds the years one after the other.
std::vector<DateParts> Rows() {
  std::vector<DateParts> rows;
  for (uint16_t year = 2019; year <= 2022; ++year) {
    for (uint8_t month = 1; month <= 12; ++month) {
      rows.push_back({year, month, 10});
      rows.push_back({year, month, uint8_t(1 + (year + month) % 28)});
    }
  }
  return rows;
}

// A date condition's value with open parts, in the memory form of d_Date.
d_Date DateOf(const DateParts& p) {
  d_Date d;
  static_assert(sizeof(d) == sizeof(uint16_t) + 2);
  uint8_t bytes[sizeof(d)];
  std::memcpy(bytes, &p.year, sizeof(uint16_t));
  bytes[2] = p.month;
  bytes[3] = p.day;
  std::memcpy(static_cast<void*>(&d), bytes, sizeof(d));
  return d;
}

bool Matches(const DateParts& condition, const DateParts& row) {
  return (condition.year == kAnyYear || condition.year == row.year) &&
         (condition.month == kAnyPart || condition.month == row.month) &&
         (condition.day == kAnyPart || condition.day == row.day);
}

TEST(DateIndexRange, AnOpenYearFindsTheMonthInEveryYear) {
  ASSERT_GT(InitKOLU("datebound", nullptr), 0);
  {
    kolutest::TempDir dir;
    const std::string folder = dir.file("d");
    ASSERT_EQ(0, oneclass::CreateFolder(folder, sDated, {{"DatedWhen", "when"}}));
    quickstart::Database db(factoryTable);
    ASSERT_EQ(0, db.Open(KoString(folder.c_str())));
    KoBase& base = db.Base();
    const std::vector<DateParts> rows = Rows();
    std::vector<KoRef> refs;
    ASSERT_EQ(1, base.BeginTransaction());
    for (size_t i = 0; i < rows.size(); ++i) {
      auto* dated = new Dated(&base);
      dated->n = static_cast<int32_t>(i);
      dated->when = d_Date(rows[i].year, rows[i].month, rows[i].day);
      const int stored = dated->Store(KoDM_OBJECT);
      if (stored != 0) dated->Forget();
      ASSERT_EQ(0, stored);
      refs.push_back(dated->GetRef());
      dated->Forget();
    }
    ASSERT_EQ(0, base.CommitTransaction());
    KoClassId cls = GetClassId(&base, KoString("Dated"));
    KoBucket* bucket = nullptr;
    ASSERT_EQ(0, base.GetKoMgr()->GetBucket(cls, bucket, 1));
    ASSERT_NE(bucket, nullptr);

    const DateParts conditions[] = {
        {kAnyYear, 3, kAnyPart},  {kAnyYear, 1, kAnyPart}, {kAnyYear, 12, kAnyPart},
        {kAnyYear, 7, 10},        {2020, kAnyPart, kAnyPart}, {2021, 6, 10},
        {kAnyYear, kAnyPart, 10},
    };
    for (const DateParts& c : conditions) {
      SCOPED_TRACE(testing::Message() << c.year << "-" << int(c.month) << "-" << int(c.day));
      d_Date value = DateOf(c);
      const std::set<size_t> got = oneclass::Select(bucket, cls, kWhen, kOdmgDateType, &value, kEqual, refs);
      std::set<size_t> want;
      for (size_t r = 0; r < rows.size(); ++r)
        if (Matches(c, rows[r])) want.insert(r);
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(got, want);
    }
  }
  DeinitKOLU();
}

}  // namespace
