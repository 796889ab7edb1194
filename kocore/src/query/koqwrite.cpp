// Query trees written back into prefix token streams, for trees that travel to a server. A
// negation that stayed on a leaf (a count test) is written as NOT in front of it.
#include <cassert>
#include <memory>

#include "kocore/koqtree.h"
#include "kocore/koquery.h"
#include "kocore/kosetkinds.h"

namespace {

int WriteNegation(KoQuery& query, uint16_t negated) { return negated != 0 ? query.SetBoolOp(KoBO_NOT) : 0; }

}  // namespace

int KoQTreeTrue::WriteTo(KoQuery& query) { return query.SetConstant(1); }

int KoQTreeFalse::WriteTo(KoQuery& query) { return query.SetConstant(0); }

int KoQTreeBool::WriteTo(KoQuery& query) {
  assert(first_ && second_);
  // AND also stands for every tree type the switch doesn't name.
  uint8_t op = KoBO_AND;
  switch (GetQTreeType()) {
    case KoQN_OR:
      op = KoBO_OR;
      break;
    case KoQN_XOR:
      op = KoBO_XOR;
      break;
    case KoQN_EQUIV:
      op = KoBO_XNOR;
      break;
    default:
      break;
  }
  // Prefix order: the operator, then the complete first operand, then the second. The first
  // failure stops the writing.
  int rc = query.SetBoolOp(op);
  if (rc == 0) rc = first_->WriteTo(query);
  if (rc == 0) rc = second_->WriteTo(query);
  return rc;
}

int KoQTreeCond::WriteTo(KoQuery& query) {
  int rc = WriteNegation(query, negated);
  if (rc != 0) return rc;
  void* values = nullptr;
  if (HasValues()) {
    values = MemValues(rc);
    // Values were announced but none came: an error from MemValues is passed on, and a null
    // without one is reported as unsupported.
    if (values == nullptr) return rc != 0 ? rc : KoERR_Q_UNSUPPORTED;
  }
  // A copy, because PutMember takes the class by non-const reference.
  KoClassId cls = declaringClass;
  return query.PutMember(cls, memberPosition, typeCode, numValues, values, compareMask, matchCount, matchCountMask);
}

int KoQTreeSort::WriteTo(KoQuery& query) {
  KoClassId cls = declaringClass;
  return query.PutSortMember(cls, memberPosition, typeCode, numValues, static_cast<KoSortOp>(sortOp));
}

int KoQTreeSubQuery::WriteTo(KoQuery& query) {
  int rc = WriteNegation(query, negated);
  if (rc != 0) return rc;
  KoClassId cls = declaringClass;
  KoClassId subClass = subQueryClass;
  // Without a tree below, the token still carries the class of the sub-query, and its id is 0.
  if (!sub_) return query.PutSubQuery(cls, memberPosition, nullptr, matchCount, matchCountMask, &subClass);
  auto sub = std::make_unique<KoGenQuery>(subQueryClass, KoQT_PREFIX, 0);
  // The inner tree is written completely before the outer token, so a failure there adds no
  // sub-query token to query.
  rc = sub_->WriteTo(*sub);
  if (rc == 0) rc = query.PutSubQuery(cls, memberPosition, sub.get(), matchCount, matchCountMask, &subClass);
  if (rc != 0) return rc;
  // Ownership moves only after success. On the error return above, sub is deleted, which is
  // harmless to the chain as PutSubQuery links on success only.
  query.Adopt(sub.release());
  return 0;
}

int KoQTreeGroup::WriteTo(KoQuery& query) {
  int rc = WriteNegation(query, negated);
  // KoQN_KEY children are not written, so they must not count toward the operators either.
  size_t written = 0;
  for (const auto& c : children_) {
    if (c->GetQTreeType() != KoQN_KEY) ++written;
  }
  // Joining n children takes n - 1 ANDs, all in front: for a, b, c the stream is AND AND a b c,
  // read as (a AND b) AND c. A single child gets none.
  for (size_t i = 1; rc == 0 && i < written; ++i) rc = query.SetBoolOp(KoBO_AND);
  for (const auto& c : children_) {
    if (rc == 0 && c->GetQTreeType() != KoQN_KEY) rc = c->WriteTo(query);
  }
  return rc;
}
