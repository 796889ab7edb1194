#pragma once
// Helpers shared by the query fuzz targets: a chain of queries made from untrusted bytes, the
// way a server receives a compound query, and a reader that walks a query and its sub-queries
// as the compiler does.
//
// Input: byte 0 holds the number of queries less one (low two bits) and, from bit 2 up, one
// bit per query: set for prefix form. Then per query a 16-bit little-endian length and that
// many stream bytes (cut at the end of the input). Query k has id k + 1 and stands k-th in
// the chain headed by query 0.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kocore/koquery.h"
#include "kotypes/kotypemgr.h"

namespace queryfuzz {

constexpr uint32_t kMaxQueries = 4;
constexpr uint32_t kPrefixBitsShift = 2;

#define queryfuzz_check(condition) \
  do {                             \
    if (!(condition)) std::abort(); \
  } while (0)

struct Chain {
  std::vector<std::unique_ptr<KoGenQuery>> queries;
  KoQuery& Head() { return *queries.front(); }
};

inline Chain MakeChain(const uint8_t* data, size_t size, bool headInfix) {
  Chain chain;
  if (size == 0) return chain;
  const uint32_t count = (data[0] & (kMaxQueries - 1)) + 1;
  size_t at = 1;
  for (uint32_t k = 0; k < count; ++k) {
    bool prefix = (data[0] >> (kPrefixBitsShift + k)) & 1;
    if (k == 0 && headInfix) prefix = false;
    auto q = std::make_unique<KoGenQuery>(KoClassId(uint16_t(k + 1), 1), prefix ? KoQT_PREFIX : KoQT_INFIX, k + 1);
    size_t length = 0;
    if (at + 2 <= size) {
      length = data[at] | (size_t(data[at + 1]) << 8);
      at += 2;
    } else {
      at = size;
    }
    if (length > size - at) length = size - at;
    if (length != 0) queryfuzz_check(q->Put(data + at, uint32_t(length)) == 0);
    at += length;
    if (!chain.queries.empty()) chain.queries.back()->LinkQuery(q.get());
    chain.queries.push_back(std::move(q));
  }
  return chain;
}

// Reads every token of q and, depth first, of the sub-queries it names; answers the first
// failure. levels bounds the sub-query recursion (a chain has at most kMaxQueries queries, and
// a sub-query always stands behind the query that names it).
inline int ReadQuery(KoQuery& q, uint32_t levels) {
  queryfuzz_check(levels <= kMaxQueries);
  q.Rewind();
  for (;;) {
    uint32_t kind = 0;
    int status = q.NextToken(kind);
    if (status != 0) return status;
    KoClassId a, b;
    uint16_t position = 0, count = 0, value = 0;
    char type = 0;
    void* block = nullptr;
    uint8_t mask = 0, countMask = 0, op = 0;
    uint32_t matchCount = 0;
    KoSortOp order = KoSO_ASCENDING;
    KoQuery* sub = nullptr;
    switch (kind) {
      case KoTK_END:
        return 0;
      case KoTK_MEMBER:
        status = q.GetMember(a, position, type, count, block, mask, matchCount, countMask);
        if (status == 0) queryfuzz_check(KoTypeMgr::IsValidType(type) && mask <= KoCO_ANY);
        KoQuery::FreeValues(block);
        break;
      case KoTK_SORT:
        status = q.GetSortMember(a, position, type, count, order);
        break;
      case KoTK_SUBQUERY:
        status = q.GetSubQuery(a, b, position, sub, matchCount, countMask);
        if (status == 0 && sub) {
          queryfuzz_check(sub != &q);
          status = ReadQuery(*sub, levels + 1);
        }
        break;
      case KoTK_BOOLOP:
        status = q.GetBoolOp(op);
        break;
      case KoTK_CONST:
        status = q.GetConstant(value);
        if (status == 0) queryfuzz_check(value <= 1);
        break;
      default:
        break;
    }
    if (status != 0) return status;
    queryfuzz_check(q.GetReadDepth() <= KoQUERY_MAX_DEPTH);
  }
}

}  // namespace queryfuzz
