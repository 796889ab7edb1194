// Conditions on the fixed-width integer types decide as the numbers compare, on index keys and on
// records alike: every kind at its extremes and around zero, under every compare mask, against
// the type manager's own compare and a plain numeric model.
#include <cstring>
#include <iterator>

#include "kocore/koquery.h"
#include "kotypes/komagic.h"
#include "query/qrows.h"

namespace {

using namespace qtest;

const uint8_t kMasks[] = {KoQCMP_LESS,  KoQCMP_LESS | KoQCMP_EQUAL,    KoQCMP_EQUAL,
                          KoQCMP_GREATER, KoQCMP_GREATER | KoQCMP_EQUAL, KoQCMP_LESS | KoQCMP_GREATER};

bool ModelHolds(int64_t value, int64_t condition, uint8_t mask) {
  const uint8_t bit = value == condition ? KoQCMP_EQUAL : (value < condition ? KoQCMP_LESS : KoQCMP_GREATER);
  return (bit & mask) != 0;
}

// The little-endian disk (and key) form of a value of the type.
std::vector<uint8_t> DiskOf(KoTypeId type, int64_t v) {
  uint8_t memory[8] = {};
  const auto u = static_cast<uint64_t>(v);
  std::memcpy(memory, &u, sizeof memory);  // little-endian: the low bytes are the value
  return DiskForm(type, memory, 1);
}

TEST(IntegerCondition, KeysOfEveryKindDecideAsTheirNumbers) {
  struct Kind {
    KoTypeId type;
    int64_t lo, hi;
  };
  const Kind kinds[] = {{0, -128, 127},          {10, 0, 255},          {1, -32768, 32767},
                        {5, 0, 65535},           {2, INT32_MIN, INT32_MAX}, {6, 0, UINT32_MAX},
                        {7, INT32_MIN, INT32_MAX}, {8, 0, UINT32_MAX}};
  Fixture f;
  const uint16_t saved = GetKoMagic();
  for (const uint16_t mode : {uint16_t(0), uint16_t(1)}) {
    SetKoMagic(mode);
    for (const Kind& kind : kinds) {
      const int64_t picks[] = {kind.lo, kind.lo + 1, kind.lo / 2, -1, 0, 1, kind.hi / 2, kind.hi - 1, kind.hi};
      for (const int64_t c : picks) {
        if (c < kind.lo) continue;
        const std::vector<uint8_t> condition = DiskOf(kind.type, c);
        for (const uint8_t mask : kMasks) {
          KoQTreeCond cond(f.cls, f.cls->descid, kA, kind.type, 1, condition.data(),
                           static_cast<uint32_t>(condition.size()), mask, 1, 0);
          for (const int64_t v : picks) {
            if (v < kind.lo) continue;
            SCOPED_TRACE(testing::Message() << "type " << int(kind.type) << " value " << v << " condition " << c
                                            << " mask " << int(mask) << " mode " << mode);
            const std::vector<uint8_t> bytes = DiskOf(kind.type, v);
            int cmpStatus = 0;
            const int order = KoTypeMgr::Cmp(kind.type, static_cast<uint32_t>(bytes.size()), bytes.data(),
                                             static_cast<uint32_t>(condition.size()), condition.data(), 1,
                                             KoDF_LITTLE, cmpStatus);
            const bool byTypes = ((order == 0 ? KoQCMP_EQUAL : (order < 0 ? KoQCMP_LESS : KoQCMP_GREATER)) & mask) != 0;
            ASSERT_EQ(ModelHolds(v, c, mask), byTypes);
            KoQueryOperandKey key = KeyOver(bytes);
            int status = 0;
            EXPECT_EQ(byTypes ? KoQV_TRUE : KoQV_FALSE, cond.Evaluate3(key, status));
            EXPECT_EQ(0, status);
          }
        }
      }
    }
  }
  SetKoMagic(saved);
}

TEST(IntegerCondition, RecordMembersDecideAsTheirNumbers) {
  Fixture f;
  const int32_t longs[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
  const int16_t shorts[] = {-32768, -32767, -1, 0, 1, 32766, 32767};
  for (const uint8_t mask : kMasks) {
    for (size_t ci = 0; ci < std::size(longs); ++ci) {
      auto onLong = Cond(f, kA, longs[ci], mask);
      auto onShort = Cond(f, kB, shorts[ci], mask);
      // An array answers for its last element without a count test.
      auto onArray = Cond(f, kArrPos, shorts[ci], mask);
      for (size_t vi = 0; vi < std::size(longs); ++vi) {
        SCOPED_TRACE(testing::Message() << "mask " << int(mask) << " condition " << ci << " value " << vi);
        Row row;
        row.a = longs[vi];
        row.b = shorts[vi];
        row.arr[0] = shorts[ci];
        row.arr[kArr - 1] = shorts[vi];
        const std::vector<uint8_t> record = Record(f.cls, row);
        int status = 0;
        EXPECT_EQ(ModelHolds(longs[vi], longs[ci], mask), MatchRecord(f.cls, onLong.get(), record, status) != 0);
        EXPECT_EQ(ModelHolds(shorts[vi], shorts[ci], mask), MatchRecord(f.cls, onShort.get(), record, status) != 0);
        EXPECT_EQ(ModelHolds(shorts[vi], shorts[ci], mask), MatchRecord(f.cls, onArray.get(), record, status) != 0);
        EXPECT_EQ(0, status);
      }
    }
  }
}

// A condition value that does not load as its type is an error wherever the condition is
// decided, also after an index key was decided on first (a range scan evaluates the key before
// the record): the record's compare must not read as a plain mismatch.
TEST(IntegerCondition, AValueThatDoesNotLoadStaysAnErrorAfterAKey) {
  Fixture f;
  Row row;
  row.a = 7;
  const std::vector<uint8_t> record = Record(f.cls, row);
  int32_t seven = 7;
  std::vector<uint8_t> disk = DiskForm(2, &seven, 1);
  disk.push_back(0);  // one byte more than the value holds
  for (const bool keyFirst : {false, true}) {
    SCOPED_TRACE(testing::Message() << "key first " << keyFirst);
    KoQTreeCond cond(f.cls, f.cls->descid, kA, 2, 1, disk.data(), static_cast<uint32_t>(disk.size()), KoQCMP_EQUAL,
                     1, 0);
    cond.memberId = f.cls->GetMemberId(kA);
    if (keyFirst) {
      const std::vector<uint8_t> keyBytes = DiskForm(2, &seven, 1);
      KoQueryOperandKey key = KeyOver(keyBytes);
      int keyStatus = 0;
      (void)cond.Evaluate3(key, keyStatus);
    }
    int status = 0;
    EXPECT_EQ(0, MatchRecord(f.cls, &cond, record, status));
    EXPECT_LT(status, 0);
  }
}

}  // namespace
