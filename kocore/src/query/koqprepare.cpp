// Preparation of query trees, once per compiled tree before it runs.
//
// Mode 1 (stored objects): a leaf that an index can serve looks for the runtime index of its
// member, asks the index's store how many keys its range selects and keeps that range; other
// leaves count the whole extent. Boolean nodes then order their children by these costs.
// Mode 0 (objects in memory): conditions make the memory form of their values and sub-queries
// that must load lazy references take batch slots.
//
// Costs only order children and pick indexes. None of them proves an empty result, so every
// leaf cost stays above zero (an estimate of no keys is still an estimate).
#include <algorithm>
#include <cassert>
#include <cstdint>

#include "dict/koclassdict.h"
#include "dict/kodictset.h"
#include "dict/koindexmp.h"
#include "dict/komember.h"
#include "dict/kometatype.h"
#include "kocore/kobase.h"
#include "kocore/koqplan.h"
#include "kocore/koqtree.h"
#include "object/kobucket.h"
#include "object/kobucketlocal.h"
#include "object/komgr.h"
#include "query/koqstatus.h"

namespace {

constexpr int16_t kDefaultOrder = -2;      // the extent's own order in a store
constexpr int16_t kNoIndexSlot = -1;       // estimates without reading an index
constexpr float kSubQueryFactor = 10.0f;   // a sub-query without index visits every object's elements
constexpr float kSortFactor = 2.0f;        // ordering costs as much again
constexpr float kCostFloor = 1.0f / 1024;  // the least cost of a leaf

// Whether a match-count test still lets a key range serve the leaf: none, "at least one"
// (count 1, greater-or-equal) or "more than none" (count 0, greater).
bool CountServed(uint32_t count, uint8_t mask) {
  if (mask == 0) return true;
  if (count == 1 && mask == (KoQCMP_GREATER | KoQCMP_EQUAL)) return true;
  return count == 0 && mask == KoQCMP_GREATER;
}

bool SameMember(const KoIndexMP* part, const KoObjId& memberId) {
  const KoMember* m = part != nullptr ? part->GetMember() : nullptr;
  return m != nullptr && m->GetObjId() == memberId;
}

bool EmptyId(const KoObjId& id) { return id.B == 0 && id.L == 0 && id.H == 0; }

// The runtime index for a leaf's member: the class's own, else the hint of an enclosing
// sub-query when it is the kind asked for (a type part for conditions and sort members, a class
// part for sub-queries) over this member. Under a sub-query an index is kept only when it lies in
// a class part over the sub-query's member. Not found leaves out null and is no error.
int FindLeafIndex(KoQTreeLeaf& leaf, KoIndexMP* hint, bool classPart, KoIndexMP*& out) {
  out = nullptr;
  if (EmptyId(leaf.memberId)) return 0;
  KoMetaPersClass* pc = leaf.classDesc != nullptr ? leaf.classDesc->AsMetaPersClass() : nullptr;
  KoIndexMP* found = nullptr;
  if (pc != nullptr && pc->GetNumIndexMP() > 0) {
    const int rc = pc->FindIndexMP(found, leaf.memberId);
    if (rc == KoERR_SET_END) found = nullptr;
    else if (rc < 0) return rc;
  }
  // A condition reads a type or reference part; a sub-query descends through a class part.
  auto fits = [classPart](KoIndexMP* part) {
    return classPart ? part->AsClassPart() != nullptr : part->AsClassPart() == nullptr && part->AsCompound() == nullptr;
  };
  if (found != nullptr && !fits(found)) found = nullptr;
  if (found == nullptr && hint != nullptr && SameMember(hint, leaf.memberId) && fits(hint)) found = hint;
  if (found != nullptr && leaf.parent != nullptr && leaf.parent->GetQTreeType() == KoQN_SUBQUERY) {
    KoIndexMP* above = found->parent;
    if (above == nullptr || above->AsClassPart() == nullptr || !SameMember(above, leaf.parent->memberId)) found = nullptr;
  }
  out = found;
  return 0;
}

// The number of objects in the store of the leaf's class, as a cost.
int ExtentCost(KoBase* base, KoMetaClass* cls, float& cost) {
  cost = 0;
  KoMgr* mgr = base != nullptr ? base->GetKoMgr() : nullptr;
  if (mgr == nullptr || cls == nullptr) return 0;
  KoBucket* bucket = nullptr;
  const int rc = mgr->GetBucket(cls->descid, bucket, 1);
  if (rc < 0) return rc;
  if (bucket != nullptr) cost = static_cast<float>(std::max<int32_t>(bucket->GetNum(kDefaultOrder), 0));
  return 0;
}

KoQTreeGroup* EnclosingGroup(KoQTree* node) {
  for (KoQTree* p = node->parent; p != nullptr; p = p->parent) {
    if (p->GetQTreeType() == KoQN_GROUP) return static_cast<KoQTreeGroup*>(p);
  }
  return nullptr;
}

// Asks the index's store for the leaf's range and estimate. served is false when the index
// cannot serve it here (no store, or no such index: -2020).
int EstimateRange(KoBase* base, KoQTreeCond& leaf, bool& served) {
  served = false;
  KoBucket* bucket = leaf.index->GetBucket(base, 1);
  auto* local = dynamic_cast<KoBucketLocal*>(bucket);
  if (local == nullptr) return 0;
  // A side the range has no key for yet takes the condition's operator.
  if (leaf.range.lowerKey == nullptr) leaf.range.lowerOp = 0;
  if (leaf.range.upperKey == nullptr) leaf.range.upperOp = 0;
  uint8_t op = leaf.compareMask;
  float estimate = 0;
  const int16_t slot = leaf.keyPosition > 0 ? kNoIndexSlot : leaf.index->slot;
  const int rc = local->EvalIndexBound(slot, leaf.typeCode, op, leaf.DiskValues().data(), KoDF_LITTLE, leaf.numValues,
                                       &leaf.range, &estimate);
  if (rc == KoERR_NO_INDEX) return 0;
  if (rc < 0) return rc;
  served = true;
  leaf.cost = estimate;
  return 0;
}

}  // namespace

int KoQTree::Prepare(KoBase*, short, KoIndexMP*, short*) { return 0; }

int KoQTreeBool::Prepare(KoBase* base, short mode, KoIndexMP* hint, short* batchCounter) {
  assert(first_ && second_);
  int status = first_->Prepare(base, mode, hint, batchCounter);
  if (status < 0) return status;
  status = KoQMergeStatus(status, second_->Prepare(base, mode, hint, batchCounter));
  if (status < 0) return status;
  const uint32_t t = GetQTreeType();
  if (t == KoQN_AND || t == KoQN_OR) keyPosition = first_->keyPosition;
  // AND evaluates the cheaper (more selective) child first; OR the dearer, which more often
  // settles it at once; XOR and equivalence always evaluate both.
  if (t == KoQN_AND ? first_->cost > second_->cost : first_->cost < second_->cost) SwapChildren();
  ApplyCostRule();
  return status;
}

int KoQTreeCond::Prepare(KoBase* base, short mode, KoIndexMP* hint, short*) {
  const bool isSort = GetQTreeType() == KoQN_SORT;
  if (mode != KoQPREP_INDEX) {
    if (HasValues()) {
      int status = 0;
      if (MemValues(status) == nullptr && status < 0) return status;
    }
    if (isSort) cost *= kSortFactor;
    return 0;
  }
  // Negated leaves never use an index: the index holds the keys that match, not the others.
  const bool servable = negated == 0 && CountServed(matchCount, matchCountMask) &&
                        (isSort || (HasValues() && !((compareMask & KoQCMP_LESS) && (compareMask & KoQCMP_GREATER))));
  if (index == nullptr && servable) {
    const int rc = FindLeafIndex(*this, hint, false, index);
    if (rc < 0) return rc;
  }
  if (!servable && keyPosition < 0) index = nullptr;
  indexUsable = 0;
  if (index != nullptr) {
    if (isSort) {
      // A range the plan cannot place would lose candidates under an OR.
      indexUsable = index->indexedclass != nullptr ? 1 : 0;
    } else {
      bool served = false;
      const int rc = EstimateRange(base, *this, served);
      if (rc < 0) return rc;
      indexUsable = served ? 1 : 0;
    }
    if (indexUsable != 0) {
      keySegment = index->seglen;
      if (range.owner == nullptr) range.owner = this;
    } else if (keyPosition < 0) {
      index = nullptr;
    }
  }
  if (indexUsable == 0 || isSort) {
    const int rc = ExtentCost(base, classDesc, cost);
    if (rc < 0) return rc;
  }
  if (keyPosition == 0) {
    if (KoQTreeGroup* group = EnclosingGroup(this)) range.owner = group;
  }
  if (isSort) cost *= kSortFactor;
  cost = std::max(cost, kCostFloor);
  return 0;
}

int KoQTreeSubQuery::Prepare(KoBase* base, short mode, KoIndexMP* hint, short* batchCounter) {
  if (mode != KoQPREP_INDEX) {
    KoClassDict* dict = classDesc != nullptr ? classDesc->GetDict() : nullptr;
    KoMetaType* found = nullptr;
    if (dict == nullptr || dict->Get(&found, declaringClass) != 0 || found == nullptr || found->AsMetaClass() == nullptr)
      return KoERR_DESC_NOT_FOUND;
    KoMemberParam* param = nullptr;
    if (BindMember(found->AsMetaClass(), param) != 0 || param == nullptr || param->member == nullptr)
      return KoERR_Q_NO_MEMBER;
    KoMember* m = param->member;
    KoContainerMember* set = m->AsContainerMember();
    const bool lazy = m->AsOnDemandMember() != nullptr ||
                      (set != nullptr && set->linkeddesc != nullptr && set->linkeddesc->AsMetaOnDemandSet() != nullptr);
    // A sub-query over lazy references is decided by batches, after the references of many
    // objects were loaded together; what it nests is decided with it and takes no slot.
    const bool deferred = lazy && sub_ != nullptr && batchCounter != nullptr;
    const short before = batchCounter != nullptr ? *batchCounter : 0;
    batchSlot = KoQBATCH_NONE;
    if (deferred) {
      if (before == INT16_MAX) return KoERR_Q_SYNTAX;
      batchSlot = before;
      ++*batchCounter;
    }
    // The sub-tree of a deferred sub-query prepares without a counter: a slot number handed to
    // a nested sub-query would be handed again to the next deferred one.
    int status = 0;
    if (sub_) status = sub_->Prepare(base, mode, nullptr, deferred ? nullptr : batchCounter);
    if (!deferred && batchCounter != nullptr && *batchCounter != before) batchSlot = KoQBATCH_NESTED;
    return status;
  }
  const bool servable = negated == 0 && CountServed(matchCount, matchCountMask);
  if (index == nullptr && servable) {
    const int rc = FindLeafIndex(*this, hint, true, index);
    if (rc < 0) return rc;
  }
  KoIndexMPClass* part = index != nullptr ? index->AsClassPart() : nullptr;
  int status = 0;
  if (sub_) {
    status = sub_->Prepare(base, mode, part != nullptr ? part->sub : nullptr, batchCounter);
    if (status < 0) return status;
    keyPosition = sub_->keyPosition;
    cost = sub_->cost;
  }
  // With a count test other than "at least one" the sub-tree's index cannot answer the count.
  indexUsable = static_cast<uint16_t>(servable && sub_ && sub_->indexUsable != 0);
  if (indexUsable == 0 && keyPosition < 0) index = nullptr;
  if (indexUsable == 0 && keyPosition <= 0) {
    float extent = 0;
    const int rc = ExtentCost(base, classDesc, extent);
    if (rc < 0) return rc;
    cost = kSubQueryFactor * extent;
  }
  cost = std::max(cost, kCostFloor);
  return status;
}

int KoQTreeGroup::Prepare(KoBase* base, short, KoIndexMP*, short*) {
  int status = 0;
  for (auto& child : children_) {
    status = KoQMergeStatus(status, child->Prepare(base, KoQPREP_INDEX, nullptr, nullptr));
    if (status < 0) return status;
  }
  if (!children_.empty()) {
    indexUsable = children_.front()->indexUsable;
    cost = children_.front()->cost;
  }
  return status;
}
