// Conditions and sort members on the persistent property and workspace records: each names the
// class that declares the member, its position there and its type code.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dict/kosysclasses.h"
#include "dict/kosysquery.h"

namespace {

// Builds system queries through their setters and reads them back as a token stream, so the tests
// can check what each setter wrote. A test calls the setters, Read rewinds the query and turns its
// tokens into Token values in the order of the calls, and the test compares them by index. The AND
// operators are consumed but not returned, so one setter or sort call stands for one entry of the
// result.
struct Token {
  uint32_t kind = 0;
  KoClassId cls;
  uint16_t position = 0;
  char type = 0;
  uint8_t compare = 0;
  std::vector<uint8_t> bytes;
};

// Every member, sort and sub-query token of the stream, AND tokens skipped.
std::vector<Token> Read(KoQuery& q) {
  std::vector<Token> out;
  EXPECT_EQ(q.Rewind(), 0);
  for (;;) {
    // A fresh Token per round keeps its defaults where a kind has no such field: a sort token
    // reports compare 0 and no bytes.
    Token t;
    if (q.NextToken(t.kind) != 0 || t.kind == KoTK_END) break;
    if (t.kind == KoTK_BOOLOP) {
      uint8_t op = 0;
      EXPECT_EQ(q.GetBoolOp(op), 0);
      continue;
    }
    if (t.kind == KoTK_MEMBER) {
      uint16_t count = 0;
      void* values = nullptr;
      uint32_t matchCount = 0, length = 0;
      uint8_t mask = 0;
      EXPECT_EQ(q.GetMember(t.cls, t.position, t.type, count, values, t.compare, matchCount, mask, &length), 0);
      // The bytes are copied out before FreeValues releases the buffer, because the Token outlives
      // it; a null buffer leaves them empty.
      if (values != nullptr) t.bytes.assign(static_cast<uint8_t*>(values), static_cast<uint8_t*>(values) + length);
      KoQuery::FreeValues(values);
    } else if (t.kind == KoTK_SORT) {
      uint16_t count = 0;
      KoSortOp order = KoSO_ASCENDING;
      EXPECT_EQ(q.GetSortMember(t.cls, t.position, t.type, count, order), 0);
    } else if (t.kind == KoTK_SUBQUERY) {
      KoClassId subClass;
      KoQuery* sub = nullptr;
      uint32_t matchCount = 0;
      uint8_t mask = 0;
      // Only the class and position of the member that the sub-query hangs on are kept; its own
      // conditions are not read.
      EXPECT_EQ(q.GetSubQuery(subClass, t.cls, t.position, sub, matchCount, mask), 0);
    } else {
      // No Get call here fits an unknown token, so reading ends with the tokens gathered so far.
      ADD_FAILURE() << "unexpected token " << t.kind;
      break;
    }
    out.push_back(t);
  }
  return out;
}

// The compare code passed to a setter must come back in its token: Setmode(5, 4) gives compare 4.
// Setobj and Setorigin take none and give 1. The obj condition must name the property class, not
// the lock class the query is for, because the member is declared there.
TEST(SystemQueries, LockConditionsNameTheDeclaringClassAndPosition) {
  KoPersistentLockQuery q;
  EXPECT_EQ(q.GetClassId(), KoClassId(KoNUM_PERSISTENT_LOCK, 0));
  KoRef object(KoObjId(3, 0x41, 1), 0, KoClassId(100, 0));
  KoRef root(KoObjId(4, 0x42, 1), 0, KoClassId(100, 0));
  KoString user("ann");
  ASSERT_EQ(q.Setobj(object), 0);
  ASSERT_EQ(q.Setmode(5, 4), 0);
  ASSERT_EQ(q.SetuserId(-2, 1), 0);
  ASSERT_EQ(q.SetuserName(user, 1), 0);
  ASSERT_EQ(q.SetclientName(user, 3), 0);
  ASSERT_EQ(q.Setorigin(root), 0);
  ASSERT_EQ(q.Setdepth(3, 2), 0);
  ASSERT_EQ(q.SortByuserName(KoSO_DESCENDING), 0);
  std::vector<Token> tokens = Read(q);
  struct Expected {
    uint32_t kind;
    uint16_t classNumber;
    uint16_t position;
    char type;
    uint8_t compare;
  };
  const Expected expected[] = {
      {KoTK_MEMBER, KoNUM_PERSISTENT_PROPERTY, 0, 17, 1}, {KoTK_MEMBER, KoNUM_PERSISTENT_LOCK, 0, 5, 4},
      {KoTK_MEMBER, KoNUM_PERSISTENT_LOCK, 1, 1, 1},      {KoTK_MEMBER, KoNUM_PERSISTENT_LOCK, 2, 11, 1},
      {KoTK_MEMBER, KoNUM_PERSISTENT_LOCK, 3, 11, 3},     {KoTK_MEMBER, KoNUM_PERSISTENT_LOCK, 4, 17, 1},
      {KoTK_MEMBER, KoNUM_PERSISTENT_LOCK, 5, 5, 2},      {KoTK_SORT, KoNUM_PERSISTENT_LOCK, 2, 11, 0},
  };
  ASSERT_EQ(tokens.size(), std::size(expected));
  for (size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tokens[i].kind, expected[i].kind);
    EXPECT_EQ(tokens[i].cls, KoClassId(expected[i].classNumber, 0));
    EXPECT_EQ(tokens[i].position, expected[i].position);
    EXPECT_EQ(tokens[i].type, expected[i].type);
    if (expected[i].kind == KoTK_MEMBER) {
      EXPECT_EQ(tokens[i].compare, expected[i].compare);
    }
  }
  // The word and short values as stored (little-endian).
  EXPECT_EQ(tokens[1].bytes, (std::vector<uint8_t>{5, 0}));
  // -2 is 0xFFFE in 16 bits, so the low byte 0xFE comes first.
  EXPECT_EQ(tokens[2].bytes, (std::vector<uint8_t>{0xFE, 0xFF}));
  // The two references differ in their object ids.
  EXPECT_FALSE(tokens[0].bytes.empty());
  EXPECT_NE(tokens[0].bytes, tokens[5].bytes);
}

// pPersLock is conditioned twice, by a sub-query and by a lock object: both land on position 2,
// the first as a sub-query token, the second as a plain member token. With two conditions before
// them and the sort member after, that makes five tokens.
TEST(SystemQueries, CheckOutAndWorkspaceConditions) {
  KoCheckOutPropertyQuery co;
  EXPECT_EQ(co.GetClassId(), KoClassId(KoNUM_CHECKOUT_PROPERTY, 0));
  KoDateTime when(2026, 12, 28, 1, 2, 3);
  KoString user("bob");
  KoPersistentLockQuery sub;
  ASSERT_EQ(sub.Setmode(1, 1), 0);
  ASSERT_EQ(co.SetworkspaceId(when, 1), 0);
  ASSERT_EQ(co.SetuserName(user, 1), 0);
  ASSERT_EQ(co.SetpPersLock(&sub), 0);
  KoPersistentLock lock;
  lock.SetObjId(KoObjId(0, 9, 1));
  ASSERT_EQ(co.SetpPersLock(&lock), 0);
  ASSERT_EQ(co.SortByworkspaceId(KoSO_ASCENDING), 0);
  std::vector<Token> tokens = Read(co);
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[0].type, 19);
  EXPECT_EQ(tokens[0].cls, KoClassId(KoNUM_CHECKOUT_PROPERTY, 0));
  EXPECT_EQ(tokens[1].position, 1);
  EXPECT_EQ(tokens[2].kind, KoTK_SUBQUERY);
  EXPECT_EQ(tokens[2].position, 2);
  EXPECT_EQ(tokens[3].kind, KoTK_MEMBER);
  EXPECT_EQ(tokens[3].position, 2);
  EXPECT_EQ(tokens[4].kind, KoTK_SORT);

  KoDeletedPropertyQuery deleted;
  EXPECT_EQ(deleted.GetClassId(), KoClassId(KoNUM_DELETED_PROPERTY, 0));
  KoPersistentWorkspaceQuery ws;
  EXPECT_EQ(ws.GetClassId(), KoClassId(KoNUM_PERSISTENT_WORKSPACE, 0));
  ASSERT_EQ(ws.SetworkspaceServer(user, 1), 0);
  ASSERT_EQ(ws.SortBycreatorName(KoSO_ASCENDING), 0);
  tokens = Read(ws);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].cls, KoClassId(KoNUM_PERSISTENT_WORKSPACE, 0));
  EXPECT_EQ(tokens[0].position, 2);
  EXPECT_EQ(tokens[1].position, 3);
}

}  // namespace
