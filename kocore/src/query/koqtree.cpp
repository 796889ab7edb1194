// Query tree nodes: constants, boolean nodes, the builder's helpers, compound-key groups and key
// placeholders. Leaves that test members are in koqleaf.cpp.
#include "kocore/koqtree.h"

#include <cassert>
#include <utility>

namespace {

constexpr float kOrFirstWeight = 0.5f;

// Strong-Kleene combination: FALSE dominates AND, TRUE dominates OR.
KoQTruth KleeneAnd(KoQTruth a, KoQTruth b) {
  // FALSE is tested before UNKNOWN, so FALSE with UNKNOWN gives FALSE.
  if (a == KoQV_FALSE || b == KoQV_FALSE) return KoQV_FALSE;
  if (a == KoQV_UNKNOWN || b == KoQV_UNKNOWN) return KoQV_UNKNOWN;
  return KoQV_TRUE;
}

KoQTruth KleeneOr(KoQTruth a, KoQTruth b) {
  if (a == KoQV_TRUE || b == KoQV_TRUE) return KoQV_TRUE;
  if (a == KoQV_UNKNOWN || b == KoQV_UNKNOWN) return KoQV_UNKNOWN;
  return KoQV_FALSE;
}

// Neither value dominates here, so one undecided side leaves the comparison undecided.
KoQTruth KleeneEqual(KoQTruth a, KoQTruth b) {
  if (a == KoQV_UNKNOWN || b == KoQV_UNKNOWN) return KoQV_UNKNOWN;
  return a == b ? KoQV_TRUE : KoQV_FALSE;
}

KoQTruth Not(KoQTruth a) {
  if (a == KoQV_UNKNOWN) return a;
  return a == KoQV_TRUE ? KoQV_FALSE : KoQV_TRUE;
}

}  // namespace

// Never steps past the end of the key: with 4 bytes remaining and n = 6 it moves by 4 and leaves
// 0. A negative remainder counts as 0.
void KoQueryOperandKey::Advance(uint32_t n) {
  if (key == nullptr) return;
  const uint32_t left = remaining > 0 ? static_cast<uint32_t>(remaining) : 0;
  const uint32_t step = n < left ? n : left;
  key += step;
  remaining = static_cast<int32_t>(left - step);
}

short KoQTree::SetSatisfied(short value) {
  satisfied = static_cast<uint16_t>(value);
  return value;
}

short KoQTree::SetKeyAdvance(short value) {
  keyAdvance = static_cast<uint16_t>(value);
  return value;
}

KoQTree* KoQTreeConstant(bool value, bool negate) {
  // The negation is folded in here: true with negate gives the FALSE node, false with negate the
  // TRUE node.
  if (value != negate) return new KoQTreeTrue();
  return new KoQTreeFalse();
}

KoQTreeBool::KoQTreeBool(uint32_t nodeType) : KoQTree(nodeType) {
  assert(nodeType == KoQN_AND || nodeType == KoQN_OR || nodeType == KoQN_XOR || nodeType == KoQN_EQUIV);
}

// Both children test the same operand, so only one of them may move the key on; otherwise it would
// advance twice for one node. The second child gets that task and the first is set to 0.
short KoQTreeBool::SetKeyAdvance(short value) {
  keyAdvance = static_cast<uint16_t>(value);
  if (first_) first_->SetKeyAdvance(0);
  if (second_) second_->SetKeyAdvance(value);
  return value;
}

// Takes ownership of both children. AND puts the cheaper child first and OR the dearer one; the
// other types keep the given order. The cost rule comes last because it reads the children by
// their final places.
void KoQTreeBool::Attach(KoQTree* firstChild, KoQTree* secondChild) {
  assert(firstChild != nullptr && secondChild != nullptr);
  first_.reset(firstChild);
  second_.reset(secondChild);
  first_->parent = this;
  second_->parent = this;
  const uint32_t t = GetQTreeType();
  if (t == KoQN_AND && first_->cost > second_->cost) SwapChildren();
  if (t == KoQN_OR && first_->cost < second_->cost) SwapChildren();
  ApplyCostRule();
}

void KoQTreeBool::ApplyCostRule() {
  assert(first_ && second_);
  switch (GetQTreeType()) {
    case KoQN_AND:
      cost = first_->cost;
      // One child's index is enough for an AND: its range selects a superset, and the other child
      // is checked on those candidates.
      indexUsable = first_->indexUsable;
      break;
    case KoQN_OR:
      // The first child of an OR counts half, as it may settle the node alone: costs 8 and 2 give
      // 8 * 0.5 + 2 = 6.
      cost = first_->cost * kOrFirstWeight + second_->cost;
      // Both alternatives need an index, since objects matching only the one without would never
      // become candidates.
      indexUsable = static_cast<uint16_t>(first_->indexUsable != 0 && second_->indexUsable != 0);
      break;
    default:
      cost = first_->cost + second_->cost;
      indexUsable = 0;
      break;
  }
}

// With a key position set the order is fixed: SetKeyAdvance ties the advance to the second place,
// and a swap would move it to the other child. False means nothing was exchanged.
bool KoQTreeBool::SwapChildren() {
  if (keyPosition != KoQKEYPOS_NONE) return false;
  std::swap(first_, second_);
  return true;
}

// On an error the result is FALSE with a negative status, so callers must look at the status
// before they trust the truth value. A node already marked satisfied is not tested again on a
// reference operand.
KoQTruth KoQTreeBool::Evaluate3(KoQueryOperand& operand, int& status) {
  assert(first_ && second_);
  if (satisfied != 0 && operand.GetKind() == KoQK_REF) return KoQV_TRUE;
  const uint32_t t = GetQTreeType();
  if (t == KoQN_EQUIV) {
    const KoQTruth b = second_->Evaluate3(operand, status);
    if (status < 0) return KoQV_FALSE;
    const KoQTruth a = first_->Evaluate3(operand, status);
    if (status < 0) return KoQV_FALSE;
    return KleeneEqual(a, b);
  }
  const KoQTruth a = first_->Evaluate3(operand, status);
  if (status < 0) return KoQV_FALSE;
  // An undecided first child never settles the node: the second may still decide it.
  if (t == KoQN_AND && a == KoQV_FALSE) return KoQV_FALSE;
  if (t == KoQN_OR && a == KoQV_TRUE) return KoQV_TRUE;
  const KoQTruth b = second_->Evaluate3(operand, status);
  if (status < 0) return KoQV_FALSE;
  if (t == KoQN_AND) return KleeneAnd(a, b);
  if (t == KoQN_OR) return KleeneOr(a, b);
  // Only XOR gets here; it is the negated equality, and UNKNOWN stays UNKNOWN.
  return Not(KleeneEqual(a, b));
}

// Pushes a negation down by De Morgan's laws instead of keeping a NOT node: NOT (a AND b) becomes
// an OR whose children are negated. KoQOP_NOT together with negate cancels out.
int KoQTreeBoolTypeFor(uint8_t op, bool negate, uint32_t& nodeType, bool& childNegate) {
  if ((op & KoQOP_NOT) != 0) {
    negate = !negate;
    op = static_cast<uint8_t>(op & ~KoQOP_NOT);
  }
  switch (op) {
    case KoQOP_AND:
      nodeType = negate ? KoQN_OR : KoQN_AND;
      childNegate = negate;
      return 0;
    case KoQOP_OR:
      nodeType = negate ? KoQN_AND : KoQN_OR;
      childNegate = negate;
      return 0;
    case KoQOP_XOR:
      nodeType = negate ? KoQN_EQUIV : KoQN_XOR;
      // Turning XOR into equivalence already absorbs the negation; negating the children as well
      // would be wrong.
      childNegate = false;
      return 0;
    default:
      return KoERR_Q_SYNTAX;
  }
}

KoQTreeBool* KoQTreeMakeBool(uint32_t nodeType) {
  switch (nodeType) {
    case KoQN_AND:
      return new KoQTreeAnd();
    case KoQN_OR:
      return new KoQTreeOr();
    case KoQN_XOR:
      return new KoQTreeXor();
    case KoQN_EQUIV:
      return new KoQTreeEquiv();
    default:
      return nullptr;
  }
}

// Compares the growth from b to m with that from m to e. No growth, or an AND, passes. Under OR,
// 2, 3, 4 grows by 1 on both sides and gives the warning, while 2, 3, 3 is a syntax error, as is
// growth under the other types.
int KoQTreeSortBalance(uint32_t nodeType, uint16_t b, uint16_t m, uint16_t e) {
  assert(b <= m && m <= e);
  if (e == b || nodeType == KoQN_AND) return 0;
  if (nodeType == KoQN_OR && e - m == m - b) return KoWARN_Q_SORT_UNDER_OR;
  return KoERR_Q_SYNTAX;
}

KoQTreeGroup::KoQTreeGroup(KoMetaClass* cls) : KoQTreeLeaf(KoQN_GROUP, cls, KoClassId(), KoQPOS_NONE) {}

// Takes ownership and keeps the children in ascending key position, the order in which Evaluate3
// consumes the key. At an equal position a sort node goes behind those present and another node in
// front of them, so a condition precedes a sort on the same segment. Prepare takes the group's
// cost and index use from the front child.
void KoQTreeGroup::AddOrdered(KoQTree* node) {
  assert(node != nullptr);
  node->parent = this;
  const bool isSort = node->GetQTreeType() == KoQN_SORT;
  auto at = children_.begin();
  for (; at != children_.end(); ++at) {
    const int16_t p = (*at)->keyPosition;
    if (p > node->keyPosition || (!isSort && p == node->keyPosition)) break;
  }
  children_.insert(at, std::unique_ptr<KoQTree>(node));
}

// The children form an AND over one operand, so on a key each starts where the one before left it.
// UNKNOWN lets the loop go on, because a later child may still give FALSE.
KoQTruth KoQTreeGroup::Evaluate3(KoQueryOperand& operand, int& status) {
  const uint32_t kind = operand.GetKind();
  if (kind == KoQK_KEY && !static_cast<KoQueryOperandKey&>(operand).HasKey() && satisfied != 0) return KoQV_TRUE;
  if (kind == KoQK_REF && satisfied != 0) return KoQV_TRUE;
  if (kind == KoQK_OBJ || kind == KoQK_RECHECK) {
    status = KoERR_Q_UNSUPPORTED;
    return KoQV_FALSE;
  }
  if (kind != KoQK_KEY && kind != KoQK_REF) return KoQV_FALSE;
  KoQTruth result = KoQV_TRUE;
  int lastStatus = 0;
  for (auto& child : children_) {
    // A fresh status for each child keeps an earlier warning apart from this child's result. The
    // latest warning is passed on only when the caller holds no status yet.
    int childStatus = 0;
    const KoQTruth v = child->Evaluate3(operand, childStatus);
    if (childStatus != 0) lastStatus = childStatus;
    if (childStatus < 0) {
      status = childStatus;
      return KoQV_FALSE;
    }
    result = KleeneAnd(result, v);
    if (result == KoQV_FALSE) break;
  }
  if (status == 0) status = lastStatus;
  return result;
}

KoQTreeKey::KoQTreeKey(KoMetaClass* cls, uint16_t segLength, KoTypeId segType)
    : KoQTreeLeaf(KoQN_KEY, cls, KoClassId(), KoQPOS_NONE), segmentLength(segLength), segmentType(segType) {}

// Tests nothing: it holds the place of a key segment without a condition and steps over it, so
// that the next child reads its own segment. A key that has run out is undecided unless the node
// is marked satisfied.
KoQTruth KoQTreeKey::Evaluate3(KoQueryOperand& operand, int& status) {
  switch (operand.GetKind()) {
    case KoQK_KEY: {
      auto& key = static_cast<KoQueryOperandKey&>(operand);
      if (!key.HasKey()) return satisfied != 0 ? KoQV_TRUE : KoQV_UNKNOWN;
      if (keyAdvance != 0) key.Advance(segmentLength);
      return KoQV_TRUE;
    }
    case KoQK_REF:
      return KoQV_TRUE;
    case KoQK_OBJ:
    case KoQK_RECHECK:
      status = KoERR_Q_UNSUPPORTED;
      return KoQV_FALSE;
    default:
      return KoQV_FALSE;
  }
}
