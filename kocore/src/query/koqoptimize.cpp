// The query optimiser: constant folding, cost ordering, compound-index groups and the pairing of
// sort members across OR branches.
//
// Nodes taken out of the tree are never deleted here: they are retired into the optimiser's
// context, so a caller holding a pointer to a removed node can still see its type 0. Every
// rewrite keeps the tree's meaning exactly, on stored objects, on index keys (three-valued) and
// on objects in memory; only index use and evaluation order change.
#include <cassert>
#include <cstring>
#include <new>
#include <vector>

#include "dict/koindexmp.h"
#include "dict/komember.h"
#include "dict/kometaids.h"
#include "dict/kometatype.h"
#include "index/idxformat.h"
#include "kocore/clist.h"
#include "kocore/koqplan.h"
#include "kotypes/kotypemgr.h"

namespace {

// A compare mask whose meaning the token stream leaves open: such conditions are never folded.
constexpr uint8_t kMaskUnfolded = 9;
constexpr uint8_t kLessAndGreater = KoQCMP_LESS | KoQCMP_GREATER;
constexpr uint8_t kAtLeast = KoQCMP_GREATER | KoQCMP_EQUAL;
constexpr int kErrInternal = -2099;
constexpr int kErrSortPairs = -2104;
// Sub-queries nest through class parts; a walk down stops here whatever the description says.
constexpr int kMaxPartDepth = 64;
constexpr int kConjunctionRoom = 8;

bool Is(const KoQTree* n, uint32_t type) { return n != nullptr && n->GetQTreeType() == type; }
bool HasId(const KoObjId& id) { return id.L != 0 || id.H != 0; }
bool SameMember(const KoQTree* a, const KoQTree* b) { return HasId(a->memberId) && a->memberId == b->memberId; }

// Whether the member of a condition holds exactly one value to compare (no set, which may be
// empty and then fails every compare).
bool SingleValued(KoQTreeCond& c) {
  KoMemberParam* p = nullptr;
  if (c.BindMember(c.classDesc, p) != 0 || p == nullptr || p->member == nullptr) return false;
  return p->member->AsContainerMember() == nullptr && p->member->NumArrItems > 0;
}

// A condition that holds for every object: compare mask 7 on values, no count test, no negation.
bool AlwaysHolds(KoQTree* n) {
  if (!Is(n, KoQN_COND)) return false;
  auto* c = static_cast<KoQTreeCond*>(n);
  return c->compareMask == KoQCMP_ALL && c->matchCountMask == 0 && c->negated == 0 && !c->DiskValues().empty() &&
         SingleValued(*c);
}

// A count test that an index scan cannot lose objects for: none, or "at least one".
bool AtLeastOne(const KoQTreeLeaf& l) {
  return l.matchCountMask == 0 || (l.matchCount == 1 && l.matchCountMask == kAtLeast) ||
         (l.matchCount == 0 && l.matchCountMask == KoQCMP_GREATER);
}

// Whether a leaf may be decided on an index key: negated leaves and conditions that hold on both
// sides of a value (not-equal, any) never are.
bool ServedByIndex(const KoQTree* n) {
  if (n == nullptr || !n->IsLeaf()) return false;
  const auto* l = static_cast<const KoQTreeLeaf*>(n);
  if (l->negated != 0) return false;
  switch (n->GetQTreeType()) {
    case KoQN_SORT:
      return true;
    case KoQN_SUBQUERY:
      return AtLeastOne(*l);
    case KoQN_COND: {
      const auto* c = static_cast<const KoQTreeCond*>(n);
      return c->matchCountMask == 0 && (c->compareMask & kLessAndGreater) != kLessAndGreater &&
             !c->DiskValues().empty();
    }
    default:
      return false;
  }
}

// Two conditions of one AND that may be folded into one: same member, no count test, neither
// negated, values of one type and count without wildcards or open date parts.
bool Foldable(const KoQTreeCond& a, const KoQTreeCond& b) {
  return SameMember(&a, &b) && a.matchCountMask == 0 && b.matchCountMask == 0 && a.negated == 0 && b.negated == 0;
}

bool OnMember(KoIndexMP* part, const KoQTree* leaf) {
  KoMember* m = part != nullptr ? part->GetMember() : nullptr;
  return m != nullptr && HasId(leaf->memberId) && m->GetObjId() == leaf->memberId;
}

bool IsValuePart(KoIndexMP* part) {
  const uint16_t kind = part->GetClassId().classNumber;
  return kind == KoNUM_INDEXMPTYPE || kind == KoNUM_INDEXMPREF;
}

// The condition or sort leaf inside a sub-query that a class part's chain of sub-parts serves,
// with the value part serving it; null where the sub-tree and the chain part ways.
KoQTreeLeaf* InnerServed(KoQTreeSubQuery* subQuery, KoIndexMPClass* part, KoIndexMP*& valuePart) {
  for (int depth = 0; depth < kMaxPartDepth && subQuery != nullptr && part != nullptr; ++depth) {
    KoQTree* inner = subQuery->SubTree();
    KoIndexMP* sub = part->sub;
    if (!ServedByIndex(inner) || !OnMember(sub, inner)) return nullptr;
    if (Is(inner, KoQN_SUBQUERY) && sub->AsClassPart() != nullptr) {
      subQuery = static_cast<KoQTreeSubQuery*>(inner);
      part = sub->AsClassPart();
      continue;
    }
    if (IsValuePart(sub) && (Is(inner, KoQN_COND) || Is(inner, KoQN_SORT))) {
      valuePart = sub;
      return static_cast<KoQTreeLeaf*>(inner);
    }
    return nullptr;
  }
  return nullptr;
}

// Gives a leaf served by a compound component its part and key position: a condition or sort
// leaf takes a type or reference part, a sub-query a class part through its sub-tree. Null when
// the component does not serve the leaf; else the leaf whose key group needs the class.
KoQTreeLeaf* KeyLeaf(KoQTree* leaf, KoIndexMP* component, int16_t position) {
  KoQTreeLeaf* keyed = nullptr;
  KoIndexMP* part = nullptr;
  if (IsValuePart(component) && (Is(leaf, KoQN_COND) || Is(leaf, KoQN_SORT))) {
    keyed = static_cast<KoQTreeLeaf*>(leaf);
    part = component;
  } else if (Is(leaf, KoQN_SUBQUERY) && component->AsClassPart() != nullptr) {
    keyed = InnerServed(static_cast<KoQTreeSubQuery*>(leaf), component->AsClassPart(), part);
  }
  if (keyed == nullptr) return nullptr;
  keyed->index = part;
  keyed->keyPosition = position;
  leaf->keyPosition = position;
  return keyed;
}

// Moves a bound from one range to another; the giver's key of that bound becomes null.
void TakeLower(KoQKeyRange& to, KoQKeyRange& from) {
  KoIdxBounds::FreeKey(to.lowerKey);
  to.lowerKey = from.lowerKey;
  to.lowerLength = from.lowerLength;
  to.lowerOp = from.lowerOp;
  from.lowerKey = nullptr;
  from.lowerLength = 0;
}

void TakeUpper(KoQKeyRange& to, KoQKeyRange& from) {
  KoIdxBounds::FreeKey(to.upperKey);
  to.upperKey = from.upperKey;
  to.upperLength = from.upperLength;
  to.upperOp = from.upperOp;
  from.upperKey = nullptr;
  from.upperLength = 0;
}

// The outcome of comparing two conditions on one member under AND.
enum class PairFold { kKeep, kFalse, kRange, kOne };

// Compares the first values of two foldable conditions and says what their conjunction is.
// smallerFirst tells, for a range, which of the two holds the smaller value.
PairFold ClassifyPair(const KoQTreeCond& a, const KoQTreeCond& b, bool& smallerFirst) {
  if (!a.MergeableWith(b)) return PairFold::kKeep;
  const std::vector<uint8_t>& va = a.DiskValues();
  const std::vector<uint8_t>& vb = b.DiskValues();
  int status = 0;
  const int order = KoTypeMgr::Cmp(a.typeCode, static_cast<uint32_t>(va.size()), va.data(),
                                   static_cast<uint32_t>(vb.size()), vb.data(), a.numValues, KoDF_LITTLE, status);
  if (status != 0) return PairFold::kKeep;
  if (order == 0) return (a.compareMask & b.compareMask) == 0 ? PairFold::kFalse : PairFold::kOne;
  smallerFirst = order < 0;
  const uint8_t o = smallerFirst ? a.compareMask : b.compareMask;  // the smaller value's mask
  const uint8_t t = smallerFirst ? b.compareMask : a.compareMask;
  // x o d AND x t f with d < f: nothing is at most d and at least f.
  if ((o & KoQCMP_GREATER) == 0 && (t & KoQCMP_LESS) == 0) return PairFold::kFalse;
  if ((o & kLessAndGreater) == KoQCMP_GREATER && (t & kLessAndGreater) == KoQCMP_LESS) return PairFold::kRange;
  return PairFold::kKeep;
}

// Gives the first condition of a range pair the other's bound of the range.
void JoinRange(KoQTreeCond& first, KoQTreeCond& other, bool firstSmaller) {
  if (firstSmaller) {
    TakeUpper(first.range, other.range);
  } else {
    TakeLower(first.range, other.range);
  }
}

bool HoldsSortLeaf(const KoQTree* n) {
  if (n == nullptr) return false;
  if (Is(n, KoQN_SORT)) return true;
  if (n->IsBool()) {
    const auto* b = static_cast<const KoQTreeBool*>(n);
    return HoldsSortLeaf(b->First()) || HoldsSortLeaf(b->Second());
  }
  if (Is(n, KoQN_SUBQUERY)) return HoldsSortLeaf(static_cast<const KoQTreeSubQuery*>(n)->SubTree());
  if (Is(n, KoQN_GROUP)) {
    for (const auto& c : static_cast<const KoQTreeGroup*>(n)->Children()) {
      if (HoldsSortLeaf(c.get())) return true;
    }
  }
  return false;
}

// Orders a boolean node's children: AND the cheaper first, OR the dearer first (as preparation
// does: the likelier child decides first), a sort leaf never first when the other is none;
// then the cost rule.
void OrderChildren(KoQTreeBool& b, bool sortLast) {
  const KoQTree* f = b.First();
  const KoQTree* s = b.Second();
  bool swap = false;
  if (b.GetQTreeType() == KoQN_AND) swap = f->cost > s->cost;
  if (b.GetQTreeType() == KoQN_OR) swap = f->cost < s->cost;
  if (swap && !(sortLast && Is(s, KoQN_SORT))) b.SwapChildren();
  if (sortLast && Is(b.First(), KoQN_SORT) && !Is(b.Second(), KoQN_SORT)) b.SwapChildren();
  b.ApplyCostRule();
}

// The key segments of one compound component, summed: its length in the compound key, the type
// of its first segment and whether a segment orders descending.
struct ComponentSegment {
  uint32_t length = 0;
  KoTypeId type = KoTYPE_NONE;
  bool descending = false;
};

int SegmentOf(KoIndexMP* component, ComponentSegment& out) {
  std::vector<IdxKeySeg> segments;
  const int rc = component->BuildKeySegments(segments);
  if (rc != 0) return rc;
  out = ComponentSegment();
  for (const IdxKeySeg& s : segments) {
    if (out.length == 0 && out.type == KoTYPE_NONE) out.type = s.type;
    out.length += s.length;
    if ((s.flags & idx::kSegDescending) != 0) out.descending = true;
  }
  return 0;
}

// The condition or sort leaf that decides a group child's key bytes (through sub-queries).
KoQTreeCond* KeyDecider(KoQTree* n) {
  for (int depth = 0; depth < kMaxPartDepth && Is(n, KoQN_SUBQUERY); ++depth) {
    n = static_cast<KoQTreeSubQuery*>(n)->SubTree();
  }
  return Is(n, KoQN_COND) || Is(n, KoQN_SORT) ? static_cast<KoQTreeCond*>(n) : nullptr;
}

// One side (lower or upper) of a compound key being built from the children's bounds.
struct KeySide {
  std::vector<uint8_t> bytes;
  uint32_t length = 0;
  bool closed = false;
  int16_t closedAt = KoQKEYPOS_NONE;

  // The bound of a child at a position starting at offset, at most segment bytes.
  void Append(const uint8_t* key, uint32_t keyLength, uint32_t offset, uint32_t segment) {
    const uint32_t n = keyLength < segment ? keyLength : segment;
    assert(offset + n <= bytes.size());
    if (n != 0) std::memcpy(bytes.data() + offset, key, n);
    length = offset + n;
  }
  void Step(const uint8_t* key, uint32_t keyLength, int16_t position, bool newPosition, uint32_t offset,
            uint32_t segment) {
    if (newPosition && !closed) {
      if (key != nullptr) {
        Append(key, keyLength, offset, segment);
      } else {
        closed = true;
        closedAt = position;
      }
    } else if (!newPosition && closed && closedAt == position && key != nullptr) {
      Append(key, keyLength, offset, segment);
      closed = false;
    }
  }
};

}  // namespace

namespace {

// Puts fresh in the place of node (under node's parent, or as the caller's root) and retires
// node with whatever still hangs under it. fresh must hang nowhere.
void Substitute(KoQueryOptimizer& opt, KoQTree*& node, KoQTree* fresh) {
  KoQTree* old = node;
  KoQTree* up = old->parent;
  if (up != nullptr) {
    const bool replaced = up->ReplaceChild(old, fresh);
    assert(replaced);
    (void)replaced;
  } else {
    fresh->parent = nullptr;
  }
  old->parent = nullptr;
  opt.Retire(old);
  node = fresh;
}

int MakeConstant(KoQueryOptimizer& opt, KoQTree*& node, bool value) {
  KoQTree* fresh = value ? static_cast<KoQTree*>(new (std::nothrow) KoQTreeTrue())
                         : static_cast<KoQTree*>(new (std::nothrow) KoQTreeFalse());
  if (fresh == nullptr) return KoERR_Q_NO_MEMORY;
  Substitute(opt, node, fresh);
  return 0;
}

// Replaces a boolean node by one of its children.
void Collapse(KoQueryOptimizer& opt, KoQTree*& node, KoQTree* child) {
  node->ReleaseChild(child);
  Substitute(opt, node, child);
}

// AND and OR over a constant: the dominant constant (FALSE under AND, TRUE under OR) is the
// node's value, the other leaves the sibling alone. A TRUE that would drop sort members under an
// OR is kept, since their keys would no longer be recorded.
void FoldConstants(KoQueryOptimizer& opt, KoQTree*& node) {
  auto* b = static_cast<KoQTreeBool*>(node);
  const uint32_t t = b->GetQTreeType();
  if ((t != KoQN_AND && t != KoQN_OR) || b->keyPosition != KoQKEYPOS_NONE) return;
  for (KoQTree* c : {b->First(), b->Second()}) {
    if (!c->IsConst()) continue;
    KoQTree* other = c == b->First() ? b->Second() : b->First();
    const bool dominant = (t == KoQN_AND) == Is(c, KoQN_FALSE);
    if (!dominant) {
      Collapse(opt, node, other);
      return;
    }
    if (t == KoQN_AND || !HoldsSortLeaf(other)) {
      Collapse(opt, node, c);
      return;
    }
  }
}

// Folds two conditions on one member under an AND node.
int MergePair(KoQueryOptimizer& opt, KoQTree*& node, short mode) {
  auto* b = static_cast<KoQTreeBool*>(node);
  KoQTree* x = b->First();
  KoQTree* y = b->Second();
  if (x->IsConst() || y->IsConst() || !Is(x, KoQN_COND)) return 0;
  auto* first = static_cast<KoQTreeCond*>(x);
  if (Is(y, KoQN_SORT)) {
    // The condition's range also yields the sort keys: its scan is decided by the whole AND.
    if (b->GetQTreeType() == KoQN_AND && SameMember(x, y) && x->indexUsable != 0 && first->negated == 0) {
      b->memberId = x->memberId;
      first->range.owner = b;
    }
    return 0;
  }
  if (!Is(y, KoQN_COND)) return 0;
  auto* second = static_cast<KoQTreeCond*>(y);
  if (!Foldable(*first, *second)) return 0;
  b->memberId = first->memberId;
  if (b->GetQTreeType() != KoQN_AND) return 0;
  if (first->compareMask == kMaskUnfolded || second->compareMask == kMaskUnfolded) {
    first->range.owner = b;
    return 0;
  }
  bool firstSmaller = false;
  switch (ClassifyPair(*first, *second, firstSmaller)) {
    case PairFold::kKeep:
      return 0;
    case PairFold::kFalse:
      return MakeConstant(opt, node, false);
    case PairFold::kRange:
      JoinRange(*first, *second, firstSmaller);
      first->range.owner = b;
      return 0;
    case PairFold::kOne:
      break;
  }
  const uint8_t o = first->compareMask;
  const uint8_t t = second->compareMask;
  if (o != t && (o & t) == KoQCMP_EQUAL) {
    if (first->range.lowerKey == nullptr && second->range.lowerKey != nullptr) TakeLower(first->range, second->range);
    if (first->range.upperKey == nullptr && second->range.upperKey != nullptr) TakeUpper(first->range, second->range);
  }
  // Each compare of a value with v sets one bit: x o v AND x t v is x (o & t) v.
  first->compareMask = static_cast<uint8_t>(o & t);
  Collapse(opt, node, first);
  return first->Prepare(opt.base, mode, nullptr, nullptr);
}

}  // namespace

int KoQueryOptimizer::Optimize(KoQTree*& node, short mode) {
  if (node == nullptr || node->GetQTreeType() == 0 || node->IsConst()) return 0;
  if (node->IsLeaf()) return AlwaysHolds(node) ? MakeConstant(*this, node, true) : 0;
  auto* b = static_cast<KoQTreeBool*>(node);
  if (Is(b->First(), KoQN_SORT) && !Is(b->Second(), KoQN_SORT)) b->SwapChildren();
  KoQTree* first = b->First();
  int rc = Optimize(first, mode);
  if (rc < 0 || b->GetQTreeType() == 0) return rc;
  KoQTree* second = b->Second();
  rc = Optimize(second, mode);
  if (rc < 0 || b->GetQTreeType() == 0) return rc;
  assert(b->First() != nullptr && b->Second() != nullptr);
  OrderChildren(*b, true);
  FoldConstants(*this, node);
  if (node != b) return 0;
  return MergePair(*this, node, mode);
}

namespace {

// The best index of a leaf while the class's runtime indexes are weighed.
struct IndexChoice {
  int matched = 0;
  int unmatched = 0;
  KoMetaPersClass* holder = nullptr;
  KoIndexMP* index = nullptr;
};

}  // namespace

int KoQueryOptimizer::ChooseIndexes(KoQTree*& node) {
  if (node == nullptr || node->GetQTreeType() == 0 || node->IsConst()) return 0;
  if (node->IsBool()) {
    // Absorbing leaves into a group may dissolve this node: the child on the way to the group
    // then stands in its place.
    auto* b = static_cast<KoQTreeBool*>(node);
    KoQTree* first = b->First();
    int rc = ChooseIndexes(first);
    if (rc < 0) return rc;
    if (b->GetQTreeType() == 0) {
      node = first;
      return 0;
    }
    KoQTree* second = b->Second();
    rc = ChooseIndexes(second);
    if (rc < 0) return rc;
    if (b->GetQTreeType() == 0) {
      node = second;
      return 0;
    }
    OrderChildren(*b, false);
    return 0;
  }
  if (AlwaysHolds(node)) return MakeConstant(*this, node, true);
  if (!ServedByIndex(node)) return 0;
  auto* leaf = static_cast<KoQTreeLeaf*>(node);
  KoMetaPersClass* cls = leaf->classDesc != nullptr ? leaf->classDesc->AsMetaPersClass() : nullptr;
  if (cls == nullptr || cls->GetNumIndexMP() == 0) return 0;

  IndexChoice best;
  CList conjunction(sizeof(KoQTree*), kConjunctionRoom);
  bool collected = false;
  for (long pos = 0;; ++pos) {
    KoIndexMP* index = nullptr;
    if (cls->GetIndexMP(index, pos, KoSM_START) != 0 || index == nullptr) break;
    KoIndexMPCompound* compound = index->AsCompound();
    if (compound == nullptr) {
      if (OnMember(index, leaf) && (best.matched < 1 || (best.matched == 1 && index->indexedclass != best.holder))) {
        best = IndexChoice{1, 0, index->indexedclass, index};
      }
      continue;
    }
    KoIndexMP* head = nullptr;
    if (compound->GetComponent(head, 0, KoSM_START) != 0 || !OnMember(head, leaf)) continue;
    if (!collected) {
      collected = true;
      short covered = 0;
      if (AbsorbConjunction(leaf->parent, compound, covered, nullptr, leaf, &conjunction) < 0) break;
    }
    const long n = compound->GetNumComponents();
    IndexChoice candidate{1, static_cast<int>(n - 1), index->indexedclass, index};
    for (long i = n - 1; i >= 1; --i) {
      KoIndexMP* component = nullptr;
      if (compound->GetComponent(component, i, KoSM_START) != 0) continue;
      for (int16_t c = 0; c < conjunction.Count(); ++c) {
        KoQTree* other = nullptr;
        if (conjunction.Get(c, &other) == 0 && ServedByIndex(other) && OnMember(component, other)) {
          ++candidate.matched;
          --candidate.unmatched;
        }
      }
    }
    if (candidate.matched > best.matched ||
        (candidate.matched == best.matched &&
         (candidate.holder != best.holder || candidate.unmatched < best.unmatched))) {
      best = candidate;
    }
  }
  KoIndexMPCompound* compound = best.index != nullptr ? best.index->AsCompound() : nullptr;
  if (compound == nullptr) return 0;  // the simple index of preparation stays
  KoIndexMP* head = nullptr;
  if (compound->GetComponent(head, 0, KoSM_START) != 0) return 0;
  // A group starts from a condition on a type or reference part, or a sub-query on a class part.
  if (!(Is(leaf, KoQN_COND) && IsValuePart(head)) && !(Is(leaf, KoQN_SUBQUERY) && head->AsClassPart() != nullptr)) {
    return 0;
  }
  KoQTreeLeaf* keyed = KeyLeaf(leaf, head, 0);
  if (keyed == nullptr) return 0;
  auto* group = new (std::nothrow) KoQTreeGroup(keyed->classDesc);
  if (group == nullptr) return KoERR_Q_NO_MEMORY;
  if (leaf->parent != nullptr) {
    const bool replaced = leaf->parent->ReplaceChild(leaf, group);
    assert(replaced);
    (void)replaced;
  }
  node = group;
  group->AddOrdered(leaf);
  int rc = group->Prepare(base, KoQPREP_INDEX, nullptr, nullptr);
  if (rc < 0) return rc;
  short covered = 1;
  while (group->parent != nullptr) {
    rc = AbsorbConjunction(group->parent, compound, covered, group, group, nullptr);
    if (rc < 0) return rc;
    if (rc != KoRES_Q_ABSORBED) break;
  }
  rc = BuildCompoundRange(group, compound);
  return rc < 0 ? rc : 0;
}

int KoQueryOptimizer::AbsorbConjunction(KoQTree* node, KoIndexMPCompound* compound, short& covered,
                                        KoQTreeGroup* group, KoQTree* from, CList* collect) {
  if (node == nullptr || node->GetQTreeType() == 0 || compound == nullptr) return 0;
  assert(collect != nullptr || group != nullptr);
  if (Is(node, KoQN_AND)) {
    auto* b = static_cast<KoQTreeBool*>(node);
    for (KoQTree* child : {b->First(), b->Second()}) {
      if (child == nullptr || child == from) continue;
      // A move dissolves a node of the conjunction: the caller starts again from the group.
      const int rc = AbsorbConjunction(child, compound, covered, group, node, collect);
      if (rc != 0) return rc;
    }
    KoQTree* up = b->parent;
    if (up != nullptr && up != from && (collect != nullptr || covered < compound->GetNumComponents())) {
      return AbsorbConjunction(up, compound, covered, group, node, collect);
    }
    return 0;
  }
  // OR, XOR, equivalence, sub-queries and groups bound the conjunction.
  if (!node->IsLeaf() || Is(node, KoQN_GROUP) || Is(node, KoQN_KEY)) return 0;
  if (collect != nullptr) {
    // A conjunction too long for the list is weighed by the leaves it holds.
    (void)collect->Insert(collect->Count(), &node);
    return 0;
  }
  if (!ServedByIndex(node)) return 0;
  const long n = compound->GetNumComponents();
  for (long p = 0; p < n; ++p) {
    KoIndexMP* component = nullptr;
    if (compound->GetComponent(component, p, KoSM_START) != 0) return 0;
    if (!OnMember(component, node)) continue;
    if (KeyLeaf(node, component, static_cast<int16_t>(p)) == nullptr) return 0;
    if (p == covered) ++covered;
    KoQTree* up = node->parent;
    if (up == nullptr || !up->IsBool()) return kErrInternal;
    auto* parentBool = static_cast<KoQTreeBool*>(up);
    KoQTree* other = parentBool->First() == node ? parentBool->Second() : parentBool->First();
    parentBool->ReleaseChild(node);
    parentBool->ReleaseChild(other);
    other->parent = nullptr;
    KoQTree* place = up;
    Substitute(*this, place, other);
    group->AddOrdered(node);
    return KoRES_Q_ABSORBED;
  }
  return 0;
}

int KoQueryOptimizer::BuildCompoundRange(KoQTreeGroup* group, KoIndexMPCompound* compound) {
  if (group == nullptr || compound == nullptr || group->Children().empty()) return 0;
  const long n = compound->GetNumComponents();
  std::vector<ComponentSegment> segments(static_cast<size_t>(n > 0 ? n : 0));
  std::vector<uint32_t> offsets(segments.size() + 1, 0);
  for (long p = 0; p < n; ++p) {
    KoIndexMP* component = nullptr;
    int rc = compound->GetComponent(component, p, KoSM_START);
    if (rc == 0) rc = SegmentOf(component, segments[static_cast<size_t>(p)]);
    if (rc != 0) return rc;
    offsets[static_cast<size_t>(p) + 1] = offsets[static_cast<size_t>(p)] + segments[static_cast<size_t>(p)].length;
  }

  // Every position from 0 to the highest one holds a node, and the last node of each position
  // but the highest moves the key on to the next segment.
  for (const auto& child : group->Children()) child->SetKeyAdvance(0);
  int16_t current = KoQKEYPOS_NONE;
  KoQTree* last = nullptr;
  for (size_t i = 0; i < group->Children().size();) {
    KoQTree* child = group->Children()[i].get();
    const int16_t p = child->keyPosition;
    if (p <= current) {
      last = child;
      ++i;
      continue;
    }
    if (p == current + 1) {
      if (last != nullptr) last->SetKeyAdvance(1);
      current = p;
      last = child;
      ++i;
      continue;
    }
    const int16_t missing = static_cast<int16_t>(current + 1);
    if (missing >= n) return kErrInternal;
    const ComponentSegment& s = segments[static_cast<size_t>(missing)];
    auto* placeholder = new (std::nothrow) KoQTreeKey(group->classDesc, static_cast<uint16_t>(s.length), s.type);
    if (placeholder == nullptr) return KoERR_Q_NO_MEMORY;
    placeholder->keyPosition = missing;
    group->AddOrdered(placeholder);  // before child: the walk meets it next
  }

  int rc = group->Prepare(base, KoQPREP_INDEX, nullptr, nullptr);
  if (rc < 0) return rc;

  const auto& children = group->Children();
  size_t atZero = 0;
  float cheapest = 0;
  for (const auto& child : children) {
    if (child->keyPosition != 0) continue;
    if (atZero == 0 || child->cost < cheapest) cheapest = child->cost;
    ++atZero;
  }
  if (atZero != 0) group->cost = cheapest;
  group->indexUsable = children.front()->indexUsable;
  if (atZero >= 2 && Is(children[0].get(), KoQN_COND) && Is(children[1].get(), KoQN_COND)) {
    auto* a = static_cast<KoQTreeCond*>(children[0].get());
    auto* b = static_cast<KoQTreeCond*>(children[1].get());
    bool firstSmaller = false;
    if (a->compareMask != kMaskUnfolded && b->compareMask != kMaskUnfolded && Foldable(*a, *b) &&
        ClassifyPair(*a, *b, firstSmaller) == PairFold::kRange) {
      JoinRange(*a, *b, firstSmaller);
    }
  }
  group->cost /= static_cast<float>(children.size());

  KoQTreeCond* head = KeyDecider(children.front().get());
  if (head == nullptr || n <= 0) return 0;
  const uint32_t total = offsets.back();
  KeySide lower, upper;
  lower.bytes.assign(total, 0);
  upper.bytes.assign(total, 0);
  int16_t position = KoQKEYPOS_NONE;
  for (const auto& child : children) {
    if (Is(child.get(), KoQN_KEY) || (lower.closed && upper.closed)) break;
    KoQTreeCond* decider = KeyDecider(child.get());
    const int16_t p = child->keyPosition;
    if (decider == nullptr || p < 0 || p >= n) break;
    const auto at = static_cast<size_t>(p);
    // A descending segment turns the bounds around: the key is not built past it.
    if (segments[at].descending) break;
    const bool newPosition = p != position;
    position = p;
    const KoQKeyRange& r = decider->range;
    lower.Step(r.lowerKey, r.lowerKey != nullptr ? r.lowerLength : 0, p, newPosition, offsets[at],
               segments[at].length);
    upper.Step(r.upperKey, r.upperKey != nullptr ? r.upperLength : 0, p, newPosition, offsets[at],
               segments[at].length);
  }
  KoQKeyRange& range = head->range;
  range.ReleaseKeys();
  range.lowerKey = lower.length != 0 ? KoIdxBounds::CopyKey(lower.bytes.data(), lower.length) : nullptr;
  range.lowerLength = range.lowerKey != nullptr ? lower.length : 0;
  range.upperKey = upper.length != 0 ? KoIdxBounds::CopyKey(upper.bytes.data(), upper.length) : nullptr;
  range.upperLength = range.upperKey != nullptr ? upper.length : 0;
  // The bounds stand for several conditions: both sides include their key, and every key that
  // begins with the upper prefix lies inside; the group decides each key in the range.
  range.lowerOp = KoOP_GREATER_EQUAL;
  range.upperOp = KoOP_LESS_EQUAL;
  return 0;
}

namespace {

bool SameSortKey(const KoQTreeSort& a, const KoQTreeSort& b) {
  if (a.sortOp != b.sortOp || a.typeCode != b.typeCode || a.numValues != b.numValues) return false;
  if (HasId(a.memberId) || HasId(b.memberId)) return a.memberId == b.memberId;
  return a.declaringClass.classNumber == b.declaringClass.classNumber && a.memberPosition == b.memberPosition;
}

// The nearest ancestor that is a boolean node other than AND; null at the root.
KoQTree* BranchPointAbove(KoQTree* n) {
  for (KoQTree* up = n != nullptr ? n->parent : nullptr; up != nullptr; up = up->parent) {
    if (up->IsBool() && up->GetQTreeType() != KoQN_AND) return up;
  }
  return nullptr;
}

// The child of the branch point on the way down to the leaf.
KoQTree* SideOf(KoQTree* leaf, KoQTree* branchPoint) {
  KoQTree* n = leaf;
  while (n != nullptr && n->parent != branchPoint) n = n->parent;
  return n;
}

int16_t RootOf(const std::vector<KoSortSlotEntry>& table, int16_t slot) {
  // Representatives always point at an entry that represents itself.
  const int16_t r = table[static_cast<size_t>(slot)].representative;
  assert(table[static_cast<size_t>(r)].representative == r);
  return r;
}

// Walks a tree for its sort leaves; answers -2104 for a slot outside the table.
int CollectSorts(KoQTree* n, KoSortSlotEntry* table, uint16_t count) {
  if (n == nullptr) return 0;
  if (n->IsBool()) {
    auto* b = static_cast<KoQTreeBool*>(n);
    const int rc = CollectSorts(b->First(), table, count);
    return rc < 0 ? rc : CollectSorts(b->Second(), table, count);
  }
  if (Is(n, KoQN_SUBQUERY)) return CollectSorts(static_cast<KoQTreeSubQuery*>(n)->SubTree(), table, count);
  if (Is(n, KoQN_GROUP)) {
    for (const auto& c : static_cast<KoQTreeGroup*>(n)->Children()) {
      const int rc = CollectSorts(c.get(), table, count);
      if (rc < 0) return rc;
    }
    return 0;
  }
  if (!Is(n, KoQN_SORT)) return 0;
  auto* sort = static_cast<KoQTreeSort*>(n);
  if (sort->sortSlot >= count || table[sort->sortSlot].sortLeaf != nullptr) return kErrSortPairs;
  table[sort->sortSlot].sortLeaf = sort;
  table[sort->sortSlot].branchPoint = BranchPointAbove(sort);
  return 0;
}

}  // namespace

int KoQueryOptimizer::CollectSortLeaves(KoQTree* tree, KoSortSlotEntry* table, uint16_t count) {
  return CollectSorts(tree, table, count);
}

int KoQueryOptimizer::MergeSortSlots(KoQTree* tree, uint16_t& sortCount) {
  if (tree == nullptr || sortCount == 0) return 0;
  std::vector<KoSortSlotEntry> table(sortCount);
  for (uint16_t i = 0; i < sortCount; ++i) {
    table[i].representative = static_cast<int16_t>(i);
    table[i].newSlot = static_cast<int16_t>(i);
  }
  int rc = CollectSortLeaves(tree, table.data(), sortCount);
  if (rc < 0) return rc;

  // Each pass pairs the sort members of the two sides of an OR; the partner that carries the
  // pair moves up to the next OR, where it must pair again.
  for (;;) {
    bool pending = false;
    bool paired = false;
    for (uint16_t j = 0; j < sortCount; ++j) {
      KoSortSlotEntry& e = table[j];
      if (e.branchPoint == nullptr || (e.flags & KoQSORTSLOT_PAIRED) != 0) continue;
      pending = true;
      KoQTree* side = SideOf(e.sortLeaf, e.branchPoint);
      for (uint16_t k = 0; k < sortCount; ++k) {
        KoSortSlotEntry& f = table[k];
        if (k == j || f.branchPoint != e.branchPoint || (f.flags & KoQSORTSLOT_PAIRED) != 0) continue;
        if (SideOf(f.sortLeaf, f.branchPoint) == side || !SameSortKey(*e.sortLeaf, *f.sortLeaf)) continue;
        e.flags = static_cast<uint16_t>(e.flags | KoQSORTSLOT_PAIRED);
        const int16_t from = RootOf(table, static_cast<int16_t>(k));
        const int16_t to = RootOf(table, static_cast<int16_t>(j));
        for (KoSortSlotEntry& g : table) {
          if (g.representative == from) g.representative = to;
        }
        f.branchPoint = BranchPointAbove(f.branchPoint);
        f.flags = f.branchPoint != nullptr ? 0 : KoQSORTSLOT_PAIRED;
        paired = true;
        break;
      }
    }
    if (!pending) break;
    if (!paired) return kErrSortPairs;
  }

  std::vector<int16_t> number(sortCount, -1);
  int16_t next = 0;
  for (uint16_t i = 0; i < sortCount; ++i) {
    const int16_t r = RootOf(table, static_cast<int16_t>(i));
    if (number[static_cast<size_t>(r)] < 0) number[static_cast<size_t>(r)] = next++;
    table[i].newSlot = number[static_cast<size_t>(r)];
  }
  for (KoSortSlotEntry& e : table) {
    if (e.sortLeaf != nullptr) e.sortLeaf->sortSlot = static_cast<uint16_t>(e.newSlot);
  }
  sortCount = static_cast<uint16_t>(next);
  return 0;
}
