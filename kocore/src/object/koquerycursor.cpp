/*
 * Decides, candidate by candidate, which objects a query set on a local bucket's cursor yields,
 * and keeps the cursors that read for it. SetClasses comes before matching, because Match turns
 * down a candidate whose class is not accepted. The unit methods answer in the same form with a
 * plan and without one, so a walk over entries and ranges needs no second version. Match and Holds
 * go to the record when the key leaves the answer unknown, and take back the truth marks they put
 * on the tree.
 */
#include "object/koquerycursor.h"

#include <cassert>

#include "kocore/kobase.h"
#include "object/kobucketlocal.h"
#include "object/kocomparemode.h"
#include "object/kocrulocal.h"
#include "object/komgr.h"
#include "query/kosortrecord.h"

namespace {

constexpr int kWarnGone = 2017;
constexpr int kWarnLocked = 2041;
constexpr int kAccessDenied = -2040;
constexpr int kLockConflict = -2041;

bool isNull(const KoRef& ref) { return (ref.objId.L == 0 && ref.objId.H == 0) || ref.classId.classNumber == 0; }

// Candidates that cannot be read are reported as warnings: gone, or locked by another client.
int mapStatus(int status) {
  // -2017 becomes 2017, and both -2040 and -2041 become 2041, so denied access is reported as
  // locked; another negative code stays an error.
  switch (status) {
    case -kWarnGone:
    case kWarnGone:
      return kWarnGone;
    case kAccessDenied:
    case kLockConflict:
      return kWarnLocked;
    default:
      return status;
  }
}

// Marks a node whose truth is known, and under an AND every node below it, which is then known
// too: the boolean nodes take the flag on records only, the leaves on keys as well.
void markSatisfied(KoQTree* node, short value) {
  node->SetSatisfied(value);
  // An OR that holds does not say which side does, so the walk stops there. Clearing with 0 takes
  // the same path and so reaches each node that setting marked.
  if (node->GetQTreeType() != KoQN_AND) return;
  auto* both = static_cast<KoQTreeBool*>(node);
  if (both->First() != nullptr) markSatisfied(both->First(), value);
  if (both->Second() != nullptr) markSatisfied(both->Second(), value);
}

}  // namespace

KoCruLocal::KoCruLocal(KoBase* base) : KoCru(base) {}
KoCruLocal::~KoCruLocal() = default;

KoQueryCursor::KoQueryCursor(KoCruLocal* owner) : cru(owner) {}

KoQueryCursor::~KoQueryCursor() { Clear(); }

void KoQueryCursor::Clear() {
  // A reader that is cru itself is only forgotten: that cursor owns the filter and is not the
  // filter's to delete.
  if (reader != nullptr && reader != cru && currentBucket != nullptr) currentBucket->CruDelete(reader);
  reader = nullptr;
  currentBucket = nullptr;
  if (spare != nullptr && spareBucket != nullptr) spareBucket->CruDelete(spare);
  spare = nullptr;
  spareBucket = nullptr;
  onObject = false;
  collected = false;
  matches.clear();
  matchPosition = -1;
  betweenMatches = false;
  collectedStamp.clear();
  entryPosition = KoQCURSOR_NOT_STARTED;
  rangePosition = KoQCURSOR_NOT_STARTED;
  // The plan's ranges point into the tree's leaves: the plan goes first.
  plan.reset();
  // The optimizer goes after the tree because it holds nodes that preparation took out of it.
  tree.reset();
  optimizer.reset();
  classes.Clear();
}

KoCruLocal* KoQueryCursor::TakeSpare(KoBucketLocal* bucket, int16_t slot) {
  // A spare on another bucket or slot stays parked; a matching one passes to the caller, and Clear
  // no longer frees it.
  if (spare == nullptr || spareBucket != bucket || spare->slot != slot) return nullptr;
  KoCruLocal* taken = spare;
  spare = nullptr;
  spareBucket = nullptr;
  return taken;
}

void KoQueryCursor::ParkReader(KoBucketLocal* bucket, KoCruLocal* cursor) {
  // Reader and spare must differ, or Clear would hand one cursor to CruDelete twice. A former
  // reader can be parked only after SetReader has replaced it.
  assert(cursor != cru && cursor != reader);
  if (spare != nullptr && spareBucket != nullptr) spareBucket->CruDelete(spare);
  spare = cursor;
  spareBucket = bucket;
  if (cursor != nullptr) cursor->lentTo = this;
}

void KoQueryCursor::SetReader(KoBucketLocal* bucket, KoCruLocal* cursor) {
  reader = cursor;
  currentBucket = bucket;
  if (cursor != nullptr && cursor != cru) cursor->lentTo = this;
}

void KoQueryCursor::Release(const KoCruLocal* cursor) {
  if (cursor == reader) {
    reader = nullptr;
    currentBucket = nullptr;
    onObject = false;
  }
  if (cursor == spare) {
    spare = nullptr;
    spareBucket = nullptr;
  }
}

int KoQueryCursor::SetClasses(KoBase* base, const KoClassId& setClass, const KoClassId& asked, KoMetaClass*& desc) {
  desc = nullptr;
  queryClass = setClass;
  KoMetaClass* found = nullptr;
  int rc = GetCachedMetaClass(base, queryClass, found, nullptr);
  if (rc < 0) return rc;
  classes.Clear();
  rc = classes.AddWithDerived(found);
  if (rc < 0) return rc;
  KoClassId wanted = asked;
  // A class that is not derived from setClass is no error: the filter then stays on setClass and
  // its derived classes, as it does for class number 0.
  if (!(wanted == setClass) && wanted.classNumber != 0 && classes.Contains(wanted)) {
    // The query names a class derived from the extent's: only that class and its own derived
    // classes can match.
    classes.Clear();
    rc = GetCachedMetaClass(base, wanted, found, nullptr);
    if (rc < 0) return rc;
    queryClass = wanted;
    rc = classes.AddWithDerived(found);
    if (rc < 0) return rc;
  }
  desc = found;
  return 0;
}

short KoQueryCursor::AcceptsClass(const KoRef& ref) {
  if (ref.classId.classNumber == queryClass.classNumber) return 1;
  return classes.Contains(ref.classId);
}

// Counts the object-id index, not the entry's own, which may hold an object several times. Two
// entries on one bucket of 1000 objects still give 2000, hence only an upper bound.
int32_t KoQueryCursor::Count() {
  if (!plan) {
    KoBucket* own = currentBucket != nullptr ? currentBucket : nullptr;
    return own != nullptr ? own->GetNum(KoCruLocal::kObjIdSlot) : 0;
  }
  int64_t sum = 0;
  for (int32_t i = 0; i < plan->GetNumEntries(); ++i) {
    KoIndexPlanEntry* entry = plan->GetEntry(i);
    if (entry != nullptr && entry->bucket != nullptr) sum += entry->bucket->GetNum(KoCruLocal::kObjIdSlot);
  }
  return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

bool KoQueryCursor::OverSet() const {
  if (!plan) return false;
  for (int32_t i = 0; i < plan->GetNumEntries(); ++i)
    if (plan->GetEntry(i)->flags & KoQPLAN_OVER_SET) return true;
  return false;
}

std::vector<int32_t> KoQueryCursor::IndexStamp() const {
  std::vector<int32_t> stamp;
  for (int32_t e = 0; e < NumEntries(); ++e) {
    KoBucketLocal* bucket = BucketOf(e);
    if (bucket == nullptr) continue;
    // Each entry adds four numbers, so a plan of two local buckets gives eight. Their order
    // follows the plan, which lets two stamps be compared as whole vectors.
    for (int16_t slot : {SlotOf(e), KoCruLocal::kObjIdSlot}) {
      stamp.push_back(bucket->ChangeCountOf(slot));
      stamp.push_back(bucket->GetNum(slot));
    }
  }
  return stamp;
}

int32_t KoQueryCursor::NumEntries() const { return plan ? plan->GetNumEntries() : 1; }

int32_t KoQueryCursor::NumRanges(int32_t entry) const {
  if (!plan) return 1;
  KoIndexPlanEntry* e = plan->GetEntry(entry);
  if (e == nullptr) return 0;
  // An entry without ranges reads its whole index.
  return e->GetNumRanges() > 0 ? e->GetNumRanges() : 1;
}

const KoQKeyRange* KoQueryCursor::RangeOf(int32_t entry, int32_t range) const {
  if (!plan) return nullptr;
  KoIndexPlanEntry* e = plan->GetEntry(entry);
  return e != nullptr ? e->GetRange(range) : nullptr;
}

KoBucketLocal* KoQueryCursor::BucketOf(int32_t entry) const {
  if (!plan) return currentBucket;
  KoIndexPlanEntry* e = plan->GetEntry(entry);
  return e != nullptr ? dynamic_cast<KoBucketLocal*>(e->bucket) : nullptr;
}

int16_t KoQueryCursor::SlotOf(int32_t entry) const {
  if (!plan) return cru->slot;
  KoIndexPlanEntry* e = plan->GetEntry(entry);
  return e != nullptr ? e->slot : cru->slot;
}

short KoQueryCursor::Holds(KoBase* base, KoQTree* node, const KoRef& candidate, const uint8_t* key,
                           uint32_t keyLength, int& status) {
  if (node == nullptr) return 1;
  KoCompareMode pattern(kKoPatternCompareMode);
  int local = 0;
  KoQueryOperandKey onKey;
  onKey.base = base;
  onKey.key = key;
  onKey.remaining = key != nullptr ? static_cast<int32_t>(keyLength) : 0;
  const uint16_t was = node->satisfied;
  // A mark left on the node would answer in place of the test, so it is cleared for the evaluation
  // and put back afterwards.
  node->SetSatisfied(0);
  KoQTruth value = fullMatch ? KoQV_UNKNOWN : node->Evaluate3(onKey, local);
  short holds = value == KoQV_TRUE ? 1 : 0;
  // With fullMatch the value is still unknown here, so the record decides. A negative status from
  // the key ends the test instead; a warning is dropped and the record is tried.
  if (value == KoQV_UNKNOWN && local >= 0) {
    local = 0;
    KoQueryOperandRef onRecord;
    onRecord.base = base;
    onRecord.ref = candidate;
    onRecord.checkAccess = fullMatch;
    holds = base->GetKoMgr()->MatchObject(node, onRecord, nullptr, nullptr, local);
  }
  node->SetSatisfied(was);
  if (local != 0) status = mapStatus(local);
  return holds;
}

// Works in three steps: the owner on the key, the whole tree with the owner's marks, then the
// record. If the tree is just the owner and the key proves it, the second step gives true and no
// record is read; for an AND with a condition on another member, the record has to settle the
// rest. The status is written only when there is something to report, so the caller sets it
// beforehand.
short KoQueryCursor::Match(KoBase* base, KoQTree* owner, const KoRef& candidate, const uint8_t* key,
                           uint32_t keyLength, KoSortKey* sortKeys, int& status) {
  assert(tree && "a filter always holds a tree");
  if (isNull(candidate) || !AcceptsClass(candidate)) return 0;
  KoCompareMode pattern(kKoPatternCompareMode);
  int local = 0;
  KoQTruth value = KoQV_UNKNOWN;
  if (owner != nullptr && !fullMatch) {
    // The owner is decided on the key first. Only when the key proves it does the rest of the
    // tree take it as given; a key that cannot decide it (a pattern, a partial key) leaves it to
    // the record.
    KoQueryOperandKey onKey;
    onKey.base = base;
    onKey.sortKeys = sortKeys;
    onKey.key = key;
    onKey.remaining = key != nullptr ? static_cast<int32_t>(keyLength) : 0;
    markSatisfied(owner, 0);
    const KoQTruth ownerValue = owner->Evaluate3(onKey, local);
    if (local < 0) {
      status = mapStatus(local);
      return 0;
    }
    // Failing this range does not rule the object out of the query: another unit may still yield
    // it. No marks are set yet, so none need clearing.
    if (ownerValue == KoQV_FALSE) return 0;
    if (ownerValue == KoQV_TRUE && local == 0) markSatisfied(owner, 1);
  }
  if (local == 0 && !fullMatch) {
    KoQueryOperandKey empty;
    empty.base = base;
    empty.sortKeys = sortKeys;
    value = tree->Evaluate3(empty, local);
  }
  short matched = value == KoQV_TRUE ? 1 : 0;
  if (value == KoQV_UNKNOWN && local >= 0) {
    local = 0;
    KoQueryOperandRef onRecord;
    onRecord.base = base;
    onRecord.ref = candidate;
    onRecord.sortKeys = sortKeys;
    onRecord.checkAccess = fullMatch;
    matched = base->GetKoMgr()->MatchObject(tree.get(), onRecord, nullptr, nullptr, local);
  }
  // The tree serves the next candidate too, and a later call clears only its own owner. Marks left
  // here would count as true for an object read through another range.
  if (owner != nullptr) markSatisfied(owner, 0);
  if (local != 0) status = mapStatus(local);
  return local < 0 ? 0 : matched;
}
