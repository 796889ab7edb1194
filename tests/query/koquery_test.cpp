/*
 * Pins the byte format of query token streams from both sides. Writer tests compare what the Put
 * and Set calls append with bytes spelled out by hand, and check that refused calls leave the
 * stream as it was. Reader tests alternate NextToken with the getter for the announced kind, on
 * written queries and on raw bytes put in directly. Sub-queries appear in a stream only by id and
 * are found through the chain of linked queries, so linking, depth counting across queries and
 * clearing are tested as well.
 */
#include "kocore/koquery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kocore/koondemand.h"
#include "kotypes/koobjid.h"
#include "kotypes/kotypemgr.h"

namespace {

using Bytes = std::vector<uint8_t>;

// These codes go into the token's type byte unchanged, which is why the hand-written streams hold
// 5, 6 and 15.
constexpr char kWordType = 5;
constexpr char kDwordType = 6;
constexpr char kObjIdType = 15;

Bytes StreamOf(KoQuery& q) { return Bytes(q.Data(), q.Data() + q.Size()); }

// A query filled with raw bytes, as a stream from the network arrives.
void Feed(KoQuery& q, const Bytes& bytes) {
  // Put appends, so a query that is fed twice, like good in the malformed-stream test, has to be
  // emptied first.
  q.Clear();
  if (!bytes.empty()) {
    ASSERT_EQ(q.Put(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  }
}

// All four bytes differ, so the little-endian form 02 01 04 03 reveals a swapped byte or a swap of
// number and version.
KoClassId Cls() { return KoClassId(0x0102, 0x0304); }

int PutWord(KoQuery& q, uint16_t value, uint16_t position = 7) {
  KoClassId cls = Cls();
  return q.PutMember(cls, position, kWordType, 1, &value, KoCO_EQUAL, 1, 0);
}

// Operators and constants carry no length field: four bytes of kind, then one byte of value.
const Bytes kAndToken = {5, 0, 0, 0, 1};

// Spelled out by hand so that the writer is not checked against itself; the defaults match
// PutWord. The length 19 counts its own four bytes and the fields up to the match-count mask, but
// neither the kind nor the block length. One word value therefore makes 4 + 19 + 2 + 2 = 27 bytes.
Bytes MemberToken(uint16_t value, uint16_t position = 7) {
  return {2, 0, 0, 0, 19, 0, 0, 0, 0x02, 0x01, 0x04, 0x03, uint8_t(position), uint8_t(position >> 8), 5, 1, 0, 1,
          1, 0, 0, 0, 0, 2, 0, uint8_t(value), uint8_t(value >> 8)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(KoQueryStream, MemberSortSubQueryAndConstantTokensHaveTheirByteLayout) {
  // The fixed id makes the token bytes predictable: 0x11223344 is stored as 44 33 22 11.
  KoGenQuery sub(KoClassId(9, 1), KoQT_PREFIX, 0x11223344);
  KoGenQuery q(KoQT_PREFIX, 5);
  KoClassId cls = Cls();
  uint16_t values[3] = {0x0A0B, 0x0C0D, 0x0E0F};
  ASSERT_EQ(q.PutMember(cls, 0x0201, kWordType, 3, values, 6, 0x01020304, 5), 0);
  ASSERT_EQ(q.PutSortMember(cls, 3, kDwordType, 1, KoSO_DESCENDING), 0);
  // With no class passed, the token takes the sub-query's own class, 9 version 1. The call also
  // links sub into q's chain, which the last check relies on.
  ASSERT_EQ(q.PutSubQuery(cls, 4, &sub, 2, 4, nullptr), 0);
  ASSERT_EQ(q.SetBoolOp(KoBO_XNOR), 0);
  // A value other than 0 is stored as 1, since the reader accepts no constant but 0 and 1.
  ASSERT_EQ(q.SetConstant(7), 0);
  const Bytes expected = {
      // member: kind, length 19, class (number 0x0102, version 0x0304), position, type, count,
      // compare mask, match count, match-count mask, block length 6, values
      2, 0, 0, 0, 19, 0, 0, 0, 0x02, 0x01, 0x04, 0x03, 0x01, 0x02, 5, 3, 0, 6, 4, 3, 2, 1, 5, 6, 0, 0x0B, 0x0A,
      0x0D, 0x0C, 0x0F, 0x0E,
      // sort member: kind, length 17, class, position, type, count, order
      3, 0, 0, 0, 17, 0, 0, 0, 0x02, 0x01, 0x04, 0x03, 3, 0, 6, 1, 0, 1, 0, 0, 0,
      // sub-query: kind, length 23, sub-query's class, declaring class, position, id, count, mask
      4, 0, 0, 0, 23, 0, 0, 0, 9, 0, 1, 0, 0x02, 0x01, 0x04, 0x03, 4, 0, 0x44, 0x33, 0x22, 0x11, 2, 0, 0, 0, 4,
      // operator, constant
      5, 0, 0, 0, 20, 8, 0, 0, 0, 1};
  EXPECT_EQ(StreamOf(q), expected);
  EXPECT_EQ(q.NextQuery(), &sub);
}

TEST(KoQueryStream, ObjectIdConditionsCarryTheIdOrAnEmptyBlock) {
  KoGenQuery q(KoQT_PREFIX, 1);
  KoClassId cls = Cls();
  KoOnDemand ref;
  KoRef r;
  r.objId = KoObjId(3, 0x01020304, 0x0506);
  ref.SetRef(r);
  ASSERT_EQ(q.PutObjId(cls, 2, 1, ref, 1, 0), 0);
  uint8_t idBytes[KoObjId::kDiskLen];
  // The id bytes come from the type manager, so this test fixes only their length, 10, and their
  // place behind the block length.
  ASSERT_EQ(KoTypeMgr::Store(kObjIdType, idBytes, &r.objId, KoDF_LITTLE, 1), KoObjId::kDiskLen);
  Bytes expected = {2, 0, 0, 0, 19, 0, 0, 0, 0x02, 0x01, 0x04, 0x03, 2, 0, 15, 1, 0, 1, 1, 0, 0, 0, 0, 10, 0};
  expected.insert(expected.end(), idBytes, idBytes + sizeof idBytes);
  EXPECT_EQ(StreamOf(q), expected);

  KoGenQuery empty(KoQT_PREFIX, 1);
  // An object id condition holds at most one id; a count of 2 is refused before a byte is written.
  EXPECT_EQ(empty.PutObjId(cls, 2, 2, ref, 1, 0), KoQERR_TOO_MANY_VALUES);
  EXPECT_EQ(empty.Size(), 0);
  // A count of 0 with a null object gives an empty block. The cast selects the overload that takes
  // an object pointer.
  ASSERT_EQ(empty.PutObjId(cls, 2, 0, static_cast<KoObject*>(nullptr), 1, 0), 0);
  EXPECT_EQ(StreamOf(empty),
            (Bytes{2, 0, 0, 0, 19, 0, 0, 0, 0x02, 0x01, 0x04, 0x03, 2, 0, 15, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
}

// An AND goes in when an operand or opening bracket follows an operand or closing bracket.
// Constants get none on either side, so the words 4 and 5 stand directly beside the constant.
TEST(KoQueryStream, InfixWriterInsertsAndBetweenOperandsOnly) {
  KoGenQuery q(KoQT_INFIX, 1);
  ASSERT_EQ(PutWord(q, 1), 0);
  ASSERT_EQ(PutWord(q, 2), 0);
  ASSERT_EQ(q.OpenBracket(), 0);
  ASSERT_EQ(PutWord(q, 3), 0);
  ASSERT_EQ(q.CloseBracket(), 0);
  ASSERT_EQ(PutWord(q, 4), 0);
  ASSERT_EQ(q.SetConstant(1), 0);
  ASSERT_EQ(PutWord(q, 5), 0);
  const Bytes open = {6, 0, 0, 0}, close = {7, 0, 0, 0}, constant = {8, 0, 0, 0, 1};
  EXPECT_EQ(StreamOf(q), Cat({MemberToken(1), kAndToken, MemberToken(2), kAndToken, open, MemberToken(3), close,
                              kAndToken, MemberToken(4), constant, MemberToken(5)}));
  EXPECT_EQ(q.GetBracketDepth(), 0);
  // The bracket depth is already 0, so there is nothing to close.
  EXPECT_EQ(q.CloseBracket(), KoQERR_STATE);
}

// The rule works in both directions: no sort member directly after an operator, and no operator
// directly after a sort member.
TEST(KoQueryStream, InfixSortMemberBesideAnOperatorIsRefusedUnwritten) {
  KoClassId cls = Cls();
  KoGenQuery q(KoQT_INFIX, 1);
  ASSERT_EQ(PutWord(q, 1), 0);
  ASSERT_EQ(q.SetBoolOp(KoBO_AND), 0);
  const Bytes before = StreamOf(q);
  EXPECT_EQ(q.PutSortMember(cls, 1, kWordType, 1, KoSO_ASCENDING), KoQERR_SYNTAX);
  EXPECT_EQ(StreamOf(q), before);

  KoGenQuery s(KoQT_INFIX, 1);
  ASSERT_EQ(s.PutSortMember(cls, 1, kWordType, 1, KoSO_ASCENDING), 0);
  EXPECT_EQ(s.SetBoolOp(KoBO_OR), KoQERR_SYNTAX);
  // After a condition the sort member is ANDed in.
  ASSERT_EQ(PutWord(s, 1), 0);
  ASSERT_EQ(s.PutSortMember(cls, 1, kWordType, 1, KoSO_ASCENDING), 0);
  // Sort member 21, AND 5, condition 27, AND 5, sort member 21, which is 79 bytes. The refused OR
  // has left nothing behind.
  EXPECT_EQ(s.Size(), 21 + 5 + 27 + 5 + 21);
}

// Bracket calls succeed without effect in prefix form, even an unmatched close, so the same
// calling code can serve both forms.
TEST(KoQueryStream, PrefixWritesNoBracketsAndNoAnd) {
  KoGenQuery q(KoQT_PREFIX, 1);
  EXPECT_EQ(q.OpenBracket(), 0);
  ASSERT_EQ(PutWord(q, 1), 0);
  ASSERT_EQ(PutWord(q, 2), 0);
  EXPECT_EQ(q.CloseBracket(), 0);
  EXPECT_EQ(q.CloseBracket(), 0);
  EXPECT_EQ(StreamOf(q), Cat({MemberToken(1), MemberToken(2)}));
}

TEST(KoQueryStream, ValueBlocksAreSizedByTheirValues) {
  KoGenQuery q(KoQT_PREFIX, 1);
  KoClassId cls = Cls();
  // Null values write an empty block although the count stays 3; the token ends with a block
  // length of 0 at offsets 23 and 24.
  ASSERT_EQ(q.PutMember(cls, 1, kWordType, 3, nullptr, KoCO_EQUAL, 1, 0), 0);
  EXPECT_EQ(q.Size(), 4 + 19 + 2);
  EXPECT_EQ(q.Data()[23], 0);
  // A block larger than the 256-byte starting buffer grows it; one past 65535 bytes is refused.
  std::vector<uint32_t> many(20000, 0xA5A5A5A5u);
  // The block length has 16 bits: 16383 values of four bytes make 65532 and fit, one more makes
  // 65536 and does not.
  ASSERT_EQ(q.PutMember(cls, 1, kDwordType, 16383, many.data(), KoCO_EQUAL, 1, 0), 0);
  EXPECT_EQ(q.Size(), 2 * (4 + 19 + 2) + 65532);
  const int32_t before = q.Size();
  // The refusal must come before any header byte is appended, or the stream would end in half a
  // token.
  EXPECT_EQ(q.PutMember(cls, 1, kDwordType, 16384, many.data(), KoCO_EQUAL, 1, 0), KoQERR_NO_MEMORY);
  EXPECT_EQ(q.Size(), before);
}

// In turn: an unknown type code, a compare mask beyond three bits, the reserved position, an
// unknown sort order and a query used as its own sub-query.
TEST(KoQueryStream, WriterRefusesFieldsTheReaderWouldReject) {
  KoGenQuery q(KoQT_PREFIX, 1);
  KoClassId cls = Cls();
  uint16_t v = 1;
  EXPECT_EQ(q.PutMember(cls, 1, 99, 1, &v, KoCO_EQUAL, 1, 0), KoQERR_STREAM);
  EXPECT_EQ(q.PutMember(cls, 1, kWordType, 1, &v, 8, 1, 0), KoQERR_STREAM);
  EXPECT_EQ(q.PutMember(cls, KoQREC_NO_POSITION, kWordType, 1, &v, 1, 1, 0), KoQERR_STREAM);
  EXPECT_EQ(q.PutSortMember(cls, 1, kWordType, 1, static_cast<KoSortOp>(2)), KoQERR_STREAM);
  EXPECT_EQ(q.PutSubQuery(cls, 1, &q, 1, 0, nullptr), KoQERR_STREAM);
  EXPECT_EQ(q.Size(), 0);
}

TEST(KoQueryReader, ReadsBackWhatWasWritten) {
  KoGenQuery sub(KoClassId(9, 1), KoQT_PREFIX, 0);
  KoGenQuery q(KoQT_PREFIX, 0);
  KoClassId cls = Cls();
  uint16_t values[2] = {10, 20};
  ASSERT_EQ(q.SetBoolOp(KoBO_AND), 0);
  // Mask 5, match count 9 and count mask 3 differ from one another, so fields read back in the
  // wrong order are noticed.
  ASSERT_EQ(q.PutMember(cls, 3, kWordType, 2, values, 5, 9, 3), 0);
  ASSERT_EQ(q.SetBoolOp(KoBO_NOT), 0);
  ASSERT_EQ(q.PutSubQuery(cls, 4, &sub, 2, 1, nullptr), 0);

  uint32_t kind = 0;
  uint8_t op = 0;
  ASSERT_EQ(q.NextToken(kind), 0);
  ASSERT_EQ(kind, KoTK_BOOLOP);
  ASSERT_EQ(q.GetBoolOp(op), 0);
  EXPECT_EQ(op, KoBO_AND);
  ASSERT_EQ(q.NextToken(kind), 0);
  ASSERT_EQ(kind, KoTK_MEMBER);
  KoClassId readCls;
  uint16_t position = 0, count = 0;
  char type = 0;
  void* block = nullptr;
  uint8_t mask = 0, countMask = 0;
  uint32_t matchCount = 0;
  ASSERT_EQ(q.GetMember(readCls, position, type, count, block, mask, matchCount, countMask), 0);
  EXPECT_TRUE(readCls == cls);
  EXPECT_EQ(position, 3);
  EXPECT_EQ(type, kWordType);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(mask, 5);
  EXPECT_EQ(matchCount, 9u);
  EXPECT_EQ(countMask, 3);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + 4), (Bytes{10, 0, 20, 0}));
  // The values block is handed to the caller, who has to release it with FreeValues.
  KoQuery::FreeValues(block);
  // The read depth counts operators still waiting for an operand. AND has one of its two, so it is
  // 1; the NOT raises it to 2; the sub-query then completes both and it falls to 0.
  EXPECT_EQ(q.GetReadDepth(), 1u);
  ASSERT_EQ(q.NextToken(kind), 0);
  ASSERT_EQ(q.GetBoolOp(op), 0);
  EXPECT_EQ(q.GetReadDepth(), 2u);
  ASSERT_EQ(q.NextToken(kind), 0);
  ASSERT_EQ(kind, KoTK_SUBQUERY);
  KoClassId subCls;
  KoQuery* found = nullptr;
  // The token holds only the id; the pointer comes from the chain that PutSubQuery extended.
  ASSERT_EQ(q.GetSubQuery(subCls, readCls, position, found, matchCount, countMask), 0);
  EXPECT_EQ(found, &sub);
  EXPECT_TRUE(subCls == KoClassId(9, 1));
  EXPECT_EQ(q.GetReadDepth(), 0u);
  ASSERT_EQ(q.NextToken(kind), 0);
  EXPECT_EQ(kind, KoTK_END);

  // A rewound query reads the same tokens again.
  ASSERT_EQ(q.Rewind(), 0);
  ASSERT_EQ(q.NextToken(kind), 0);
  EXPECT_EQ(kind, KoTK_BOOLOP);
}

TEST(KoQueryReader, EmptyQueryReadsAsTrueOnceAfterEachRewind) {
  KoGenQuery q(KoQT_INFIX, 0);
  uint32_t kind = 1;
  uint16_t value = 0;
  EXPECT_EQ(q.GetConstant(value), KoQERR_STATE);
  ASSERT_EQ(q.NextToken(kind), 0);
  EXPECT_EQ(kind, KoTK_CONST);
  // An announced token has to be fetched by its getter before NextToken may move on.
  EXPECT_EQ(q.NextToken(kind), KoQERR_STATE);
  ASSERT_EQ(q.GetConstant(value), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(q.NextToken(kind), 0);
  EXPECT_EQ(kind, KoTK_END);
  q.Rewind();
  ASSERT_EQ(q.NextToken(kind), 0);
  EXPECT_EQ(kind, KoTK_CONST);
}

TEST(KoQueryReader, GettersNeedTheirReaderState) {
  KoGenQuery q(KoQT_PREFIX, 0);
  ASSERT_EQ(PutWord(q, 1), 0);
  KoClassId cls;
  uint16_t position = 0, count = 0;
  char type = 0;
  void* block = nullptr;
  uint8_t mask = 0, countMask = 0, op = 0;
  uint32_t matchCount = 0, kind = 0;
  // Nothing has been announced yet, so even the getter that fits the first token is refused.
  EXPECT_EQ(q.GetMember(cls, position, type, count, block, mask, matchCount, countMask), KoQERR_STATE);
  ASSERT_EQ(q.NextToken(kind), 0);
  // A member token is pending, so the getters for other kinds are refused too.
  EXPECT_EQ(q.GetBoolOp(op), KoQERR_STATE);
  KoSortOp order;
  EXPECT_EQ(q.GetSortMember(cls, position, type, count, order), KoQERR_STATE);
}

// Each malformed stream is rejected by the first reader call that meets the fault.
struct BadStream {
  const char* what;
  Bytes bytes;
  int status;
};

// Works on a copy, so calls can be nested to change several bytes. In a member token the position
// is at 12, the type at 14, the count at 15, the compare mask at 17, the count mask at 22 and the
// block length at 23.
Bytes Patched(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

// The id sits at offsets 18 to 21 and the count mask at 26. An id of 0 stands for no query and is
// not looked up in the chain.
Bytes SubQueryToken(uint32_t id) {
  return {4, 0, 0, 0, 23, 0, 0, 0, 9, 0, 1, 0, 2, 1, 4, 3, 4, 0, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16),
          uint8_t(id >> 24), 1, 0, 0, 0, 0};
}

// Reads the whole stream the way the compiler does; answers the first failure.
int ReadAll(KoQuery& q) {
  // The bound ends the loop even if the reader stopped advancing; -1 then reports that the end was
  // never reached.
  for (int guard = 0; guard < 100000; ++guard) {
    uint32_t kind = 0;
    int status = q.NextToken(kind);
    if (status != 0) return status;
    KoClassId a, b;
    uint16_t position = 0, count = 0, value = 0;
    char type = 0;
    void* block = nullptr;
    uint8_t mask = 0, countMask = 0, op = 0;
    uint32_t matchCount = 0;
    KoSortOp order;
    KoQuery* sub = nullptr;
    switch (kind) {
      case KoTK_END: return 0;
      case KoTK_MEMBER:
        status = q.GetMember(a, position, type, count, block, mask, matchCount, countMask);
        // This runs before the status check, so a block is released whatever GetMember answered;
        // block starts out null.
        KoQuery::FreeValues(block);
        break;
      case KoTK_SORT: status = q.GetSortMember(a, position, type, count, order); break;
      case KoTK_SUBQUERY: status = q.GetSubQuery(a, b, position, sub, matchCount, countMask); break;
      case KoTK_BOOLOP: status = q.GetBoolOp(op); break;
      case KoTK_CONST: status = q.GetConstant(value); break;
      default: break;
    }
    if (status != 0) return status;
  }
  return -1;
}

TEST(KoQueryReader, MalformedStreamsAreRejected) {
  const Bytes member = MemberToken(0x1234);
  const Bytes sort = {3, 0, 0, 0, 17, 0, 0, 0, 2, 1, 4, 3, 3, 0, 6, 1, 0, 1, 0, 0, 0};
  Bytes shortBlock = member;
  shortBlock.pop_back();
  Bytes longRecord = member;
  // The extra byte goes in before the block length, so the stream agrees with the length 20 and
  // only the length itself can be refused.
  longRecord[4] = 20;
  longRecord.insert(longRecord.begin() + 23, 0);
  Bytes deep;
  // One NOT more than the limit, because the loop includes KoQUERY_MAX_DEPTH itself.
  for (uint32_t i = 0; i <= KoQUERY_MAX_DEPTH; ++i) deep.insert(deep.end(), {5, 0, 0, 0, 16});
  // A block length is held against the remaining stream before it is held against the count:
  // 0xFF02 bytes with a count of 1 break both rules and answer truncated.
  const BadStream cases[] = {
      {"kind cut short", {2, 0, 0}, KoQERR_TRUNCATED},
      {"unknown kind", {1, 0, 0, 0}, KoQERR_STREAM},
      {"kind with high bytes", {2, 0, 0, 1}, KoQERR_STREAM},
      {"bracket in prefix form", {6, 0, 0, 0}, KoQERR_STREAM},
      {"record length too short", Patched(member, 4, 18), KoQERR_STREAM},
      {"record length too long", longRecord, KoQERR_STREAM},
      {"record length huge", Patched(member, 7, 0x80), KoQERR_STREAM},
      {"type code unknown", Patched(member, 14, 77), KoQERR_STREAM},
      {"type code negative", Patched(member, 14, 0xF0), KoQERR_STREAM},
      {"position none", Patched(Patched(member, 12, 0xFF), 13, 0xFF), KoQERR_STREAM},
      {"compare mask past three bits", Patched(member, 17, 8), KoQERR_STREAM},
      {"count mask past three bits", Patched(member, 22, 9), KoQERR_STREAM},
      {"block shorter than its length", shortBlock, KoQERR_TRUNCATED},
      {"block shorter than its count", Patched(member, 15, 2), KoQERR_STREAM},
      {"block longer than its count", Patched(Patched(member, 15, 0), 16, 0), KoQERR_STREAM},
      {"block length past the stream", Patched(member, 24, 0xFF), KoQERR_TRUNCATED},
      {"sort order unknown", Patched(sort, 17, 2), KoQERR_STREAM},
      {"sort record length", Patched(sort, 4, 19), KoQERR_STREAM},
      {"operator unknown", {5, 0, 0, 0, 3}, KoQERR_STREAM},
      {"operator missing", {5, 0, 0, 0}, KoQERR_TRUNCATED},
      {"constant neither 0 nor 1", {8, 0, 0, 0, 2}, KoQERR_STREAM},
      {"sub-query naming its own query", SubQueryToken(42), KoQERR_SYNTAX},
      {"sub-query not in the chain", SubQueryToken(43), KoQERR_SUBQUERY_MISSING},
      {"sub-query count mask", Patched(SubQueryToken(0), 26, 8), KoQERR_STREAM},
      {"prefix nesting past the limit", deep, KoQERR_SYNTAX},
  };
  for (const BadStream& c : cases) {
    // The id 42 matters to two cases: a token with 42 names this query itself, and one with 43
    // finds nothing in its chain.
    KoGenQuery q(KoQT_PREFIX, 42);
    Feed(q, c.bytes);
    EXPECT_EQ(ReadAll(q), c.status) << c.what;
  }
  // The same tokens well formed read through, and a member without values ending the stream.
  KoGenQuery last(KoQT_PREFIX, 42);
  KoClassId cls = Cls();
  ASSERT_EQ(last.PutMember(cls, 1, kWordType, 1, nullptr, KoCO_EQUAL, 1, 0), 0);
  EXPECT_EQ(ReadAll(last), 0);
  KoGenQuery good(KoQT_PREFIX, 42);
  // ReadAll judges tokens, not the tree: here an AND is followed by three operands and still reads
  // through.
  Feed(good, Cat({Bytes{5, 0, 0, 0, 1}, member, sort, SubQueryToken(0)}));
  EXPECT_EQ(ReadAll(good), 0);
  // Dropping the first five-byte token leaves exactly KoQUERY_MAX_DEPTH NOTs, and the constant
  // completes them, so the limit itself is still allowed.
  Bytes deepest(deep.begin() + 5, deep.end());
  deepest.insert(deepest.end(), {8, 0, 0, 0, 1});
  Feed(good, deepest);
  EXPECT_EQ(ReadAll(good), 0);
}

TEST(KoQueryReader, SubQueriesNestInsideTheOuterDepth) {
  // A chain of sub-queries, each wrapping the next in NOTs: the depth counts across them.
  constexpr uint32_t kLevels = 8;
  // All levels together hold no more NOTs than a single query may nest, so the expected failure
  // shows that the steps into sub-queries count towards the depth as well.
  constexpr uint32_t kNots = KoQUERY_MAX_DEPTH / kLevels;
  std::vector<std::unique_ptr<KoGenQuery>> chain;
  for (uint32_t i = 0; i < kLevels; ++i) chain.push_back(std::make_unique<KoGenQuery>(KoQT_PREFIX, 100 + i));
  KoClassId cls = Cls();
  for (uint32_t i = 0; i < kLevels; ++i) {
    for (uint32_t n = 0; n < kNots; ++n) ASSERT_EQ(chain[i]->SetBoolOp(KoBO_NOT), 0);
    if (i + 1 < kLevels) {
      ASSERT_EQ(chain[i]->PutSubQuery(cls, 1, chain[i + 1].get(), 1, 0, nullptr), 0);
    } else {
      ASSERT_EQ(chain[i]->SetConstant(1), 0);
    }
  }
  // Depth-first as the compiler reads: every level but the last fits.
  int status = 0;
  for (uint32_t i = 0; i < kLevels && status == 0; ++i) {
    // The depth taken over from the outer query has to survive this rewind; starting from zero,
    // each query would pass with its kNots operators.
    chain[i]->Rewind();
    status = ReadAll(*chain[i]);
  }
  EXPECT_EQ(status, KoQERR_SYNTAX);
}

TEST(KoQueryChain, LinkingKeepsOneListWithoutLoops) {
  KoGenQuery a(KoQT_PREFIX, 1), b(KoQT_PREFIX, 2), c(KoQT_PREFIX, 3), d(KoQT_PREFIX, 4);
  b.LinkQuery(&c);
  a.LinkQuery(&d);
  // The chain of b goes in directly behind a and ahead of what a already had: a, b, c, d. Linking
  // b or c again changes nothing.
  a.LinkQuery(&b);
  EXPECT_EQ(a.NextQuery(), &b);
  EXPECT_EQ(b.NextQuery(), &c);
  EXPECT_EQ(c.NextQuery(), &d);
  EXPECT_EQ(d.NextQuery(), nullptr);
  a.LinkQuery(&b);
  a.LinkQuery(&c);
  EXPECT_EQ(a.NextQuery(), &b);
  EXPECT_EQ(c.NextQuery(), &d);
  // Linking the head behind a query of its own chain would make a loop.
  c.LinkQuery(&a);
  EXPECT_EQ(c.NextQuery(), &d);
  EXPECT_EQ(d.NextQuery(), nullptr);
  EXPECT_EQ(a.FindQuery(4), &d);
  // The search runs forward from the query it is called on, so c does not see b in front of it.
  EXPECT_EQ(c.FindQuery(2), nullptr);
  EXPECT_EQ(a.FindQuery(9), nullptr);

  // An id of 0 asks for a generated one. It must not be 0 itself, since 0 in a sub-query token
  // means no query.
  KoGenQuery x(KoQT_PREFIX, 0), y(KoQT_PREFIX, 0);
  EXPECT_NE(x.GetId(), 0u);
  EXPECT_NE(x.GetId(), y.GetId());
}

TEST(KoQueryStream, ClearEmptiesTheStreamAndKeepsTheChain) {
  KoGenQuery sub(KoQT_INFIX, 0);
  KoGenQuery q(KoQT_INFIX, 0);
  KoClassId cls = Cls();
  // The bracket stays open on purpose, so that Clear has a depth to reset along with the bytes.
  ASSERT_EQ(q.OpenBracket(), 0);
  ASSERT_EQ(q.PutSubQuery(cls, 1, &sub, 1, 0, nullptr), 0);
  ASSERT_EQ(q.Clear(), 0);
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(q.GetBracketDepth(), 0);
  EXPECT_EQ(q.NextQuery(), &sub);
  // No AND in front of the first token after a clear.
  ASSERT_EQ(PutWord(q, 1), 0);
  EXPECT_EQ(StreamOf(q), MemberToken(1));
}

}  // namespace
