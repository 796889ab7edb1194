// Index plans: the key ranges of a prepared tree, gathered per index slot.
//
// A plan must never lose a candidate: each entry's ranges together select a superset of the
// objects the tree can match. Under AND an entry keeps only its first range (the other
// conditions are checked on the candidates), a range of a second index under AND is dropped,
// and ranges under OR are all kept.
#include <cassert>
#include <new>

#include "dict/koindexmp.h"
#include "dict/komember.h"
#include "dict/kometatype.h"
#include "kocore/koqplan.h"
#include "kocore/koqtree.h"
#include "object/komgr.h"

namespace {

// Whether the keys of a part come from a set, here or in a part it lies in: an object may then
// be found under several keys.
bool OverSet(const KoIndexMP* part) {
  for (; part != nullptr; part = part->parent) {
    if ((part->flags & KoIMP_SET) != 0) return true;
    const KoMember* m = part->GetMember();
    if (m != nullptr && const_cast<KoMember*>(m)->AsContainerMember() != nullptr) return true;
  }
  return false;
}

}  // namespace

KoIndexPlanEntry::KoIndexPlanEntry(KoBucket* bucket, int16_t slot, KoTypeId keyType, int32_t count)
    : bucket(bucket), slot(slot), keyType(keyType), count(count) {}

const KoQKeyRange* KoIndexPlanEntry::GetRange(int32_t position) const {
  if (position < 0 || position >= GetNumRanges()) return nullptr;
  return &ranges[static_cast<size_t>(position)];
}

int KoIndexPlanEntry::AddRange(const KoQKeyRange& range, int16_t op) {
  if (op == static_cast<int16_t>(KoQN_AND) && !ranges.empty()) return 0;
  try {
    ranges.push_back(range);
  } catch (const std::bad_alloc&) {
    return KoERR_Q_NO_MEMORY;
  }
  return 0;
}

KoIndexPlan::KoIndexPlan(void* context, KoMgr* mgr) : context(context), mgr(mgr) {}

KoIndexPlan::~KoIndexPlan() = default;

KoIndexPlanEntry* KoIndexPlan::GetEntry(int32_t position) const {
  if (position < 0 || position >= GetNumEntries()) return nullptr;
  return entries[static_cast<size_t>(position)].get();
}

KoIndexPlanEntry* KoIndexPlan::FindEntry(int16_t wanted) const {
  for (size_t i = entries.size(); i-- > 0;) {
    if (entries[i]->slot == wanted) return entries[i].get();
  }
  return nullptr;
}

int KoIndexPlan::AddRange(const KoClassId* indexedClass, int16_t rangeSlot, KoTypeId keyType, int32_t count,
                          uint32_t parentType, const KoQKeyRange* range, int16_t overSet) {
  assert(indexedClass != nullptr && range != nullptr);
  if (indexedClass == nullptr || range == nullptr) return KoERR_INTERNAL;
  int16_t rangeOp = static_cast<int16_t>(parentType == KoQN_GROUP ? KoQN_AND : parentType);
  // Slots of different stores are different indexes even when their numbers agree.
  const bool sameIndex = slot == rangeSlot && slotClass.classNumber == indexedClass->classNumber;
  if (slot == KoQPLAN_SLOT_NONE || sameIndex) {
    slot = rangeSlot;
    slotClass = *indexedClass;
  } else {
    slot = KoQPLAN_SLOT_SEVERAL;
    op = KoQPLAN_OP_MIXED;
  }
  if (op != KoQPLAN_OP_NONE && op != rangeOp) {
    op = KoQPLAN_OP_MIXED;
    if (rangeOp == static_cast<int16_t>(KoQN_AND)) return 0;
    rangeOp = KoQPLAN_OP_NONE;
  } else {
    op = rangeOp;
  }
  KoBucket* bucket = nullptr;
  if (mgr == nullptr) return KoERR_INTERNAL;
  const int rc = mgr->GetBucket(*indexedClass, bucket, 1);
  if (rc < 0) return rc;
  KoIndexPlanEntry* entry = nullptr;
  for (size_t i = entries.size(); i-- > 0 && entry == nullptr;) {
    if (entries[i]->slot == rangeSlot && entries[i]->bucket == bucket) entry = entries[i].get();
  }
  if (entry == nullptr) {
    auto* made = new (std::nothrow) KoIndexPlanEntry(bucket, rangeSlot, keyType, count);
    if (made == nullptr) return KoERR_Q_NO_MEMORY;
    if (overSet != 0) made->flags |= KoQPLAN_OVER_SET;
    try {
      entries.emplace_back(made);
    } catch (const std::bad_alloc&) {
      delete made;
      return KoERR_Q_NO_MEMORY;
    }
    entry = made;
  }
  return entry->AddRange(*range, rangeOp);
}

int KoQTree::CollectPlan(uint32_t, KoIndexPlan&) { return 0; }

int KoQTreeBool::CollectPlan(uint32_t parentType, KoIndexPlan& plan) {
  assert(first_ && second_);
  const uint32_t t = GetQTreeType();
  // An OR answers that alternatives are involved even when it collected nothing.
  if (t == KoQN_OR) {
    if (indexUsable == 0) return KoRES_Q_PLAN_OR;
    int rc = first_->CollectPlan(KoQN_OR, plan);
    if (rc < 0) return rc;
    rc = second_->CollectPlan(KoQN_OR, plan);
    return rc < 0 ? rc : KoRES_Q_PLAN_OR;
  }
  if (t != KoQN_AND || indexUsable == 0) return 0;
  const int rc = first_->CollectPlan(parentType == KoQN_OR ? KoQN_OR : KoQN_AND, plan);
  if (rc != 0) return rc;
  return second_->CollectPlan(KoQN_AND, plan);
}

int KoQTreeCond::CollectPlan(uint32_t parentType, KoIndexPlan& plan) {
  if (indexUsable == 0 || index == nullptr || index->indexedclass == nullptr) return 0;
  return plan.AddRange(&index->indexedclass->descid, index->slot, typeCode, numValues, parentType, &range,
                       OverSet(index) ? 1 : 0);
}

int KoQTreeSubQuery::CollectPlan(uint32_t parentType, KoIndexPlan& plan) {
  if (indexUsable == 0 || !sub_) return 0;
  return sub_->CollectPlan(parentType, plan);
}

int KoQTreeGroup::CollectPlan(uint32_t parentType, KoIndexPlan& plan) {
  if (indexUsable == 0) return 0;
  const uint32_t type = parentType != 0 ? parentType : KoQN_GROUP;
  int status = 0;
  for (size_t i = 0; i < children_.size(); ++i) {
    KoQTree* child = children_[i].get();
    if (child->keyPosition != 0) continue;
    if (child->GetQTreeType() == KoQN_SORT && i != 0) continue;
    const int rc = child->CollectPlan(type, plan);
    if (rc < 0) return rc;
    if (status == 0) status = rc;
  }
  return status;
}
