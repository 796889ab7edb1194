// Filtered cursors of a local bucket: SetFilter compiles and prepares the query and makes its
// index plan; QuerySeek walks the plan's key ranges and counts matching objects only.
//
// Keys are positioned and compared against range bounds as the index orders them (compare mode
// 0): the bounds are stored bytes, and patterns in them must not bend the order the tree was
// built in. Candidates are matched under the pattern mode (KoQueryCursor::Match).
//
// A bound is compared with a key over the bound's length, so that a bound of the first segments
// of a compound key, or the fixed part of a text pattern, admits every key it begins. Where that
// and the whole key's order disagree (a strict lower bound that a longer key only begins), the
// key is admitted and its match decides: a range is never narrower than its condition.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "api/kobase.h"
#include "index/idxformat.h"
#include "kocore/koexcmgr.h"
#include "kocore/koqplan.h"
#include "kocore/koquery.h"
#include "kocore/koquerycounters.h"
#include "kotypes/koref.h"
#include "object/kobucketlocal.h"
#include "object/kocomparemode.h"
#include "object/komgr.h"
#include "object/koquerycursor.h"
#include "query/koqaccess.h"

namespace {

constexpr int kNoFilter = -2998;
constexpr int kSortWithoutKeys = -2002;
constexpr int kBadParameter = -2002;
constexpr int kUserBreak = -2000;
constexpr int kKeyNotFound = -2026;
constexpr int32_t kPercent = 100;

int prefixOrder(const IdxTreeDesc* desc, const uint8_t* key, uint32_t length, const uint8_t* bound,
                uint32_t boundLength) {
  return desc->CompareKeys(std::min(length, boundLength), key, boundLength, bound);
}

// A bound as the index can compare it: one longer than the index keeps its keys is cut as the
// keys are, and a key equal to the cut bound may lie on either side of the whole bound, so it is
// admitted and its match decides.
struct Bound {
  const uint8_t* key = nullptr;
  uint32_t length = 0;
  bool inclusive = true;
};

Bound boundOf(const IdxTreeDesc* desc, const uint8_t* key, uint32_t length, uint8_t op) {
  Bound b;
  if (key == nullptr || length == 0) return b;
  b.key = key;
  b.length = length;
  b.inclusive = (op & KoOP_EQUAL) != 0;
  const uint32_t width = desc != nullptr ? desc->keyWidth() : length;
  if (width != 0 && length > width) {
    b.length = width;
    b.inclusive = true;
  }
  return b;
}

bool belowLower(const IdxTreeDesc* desc, const KoQKeyRange* range, const uint8_t* key, uint32_t length) {
  if (range == nullptr || desc == nullptr) return false;
  const Bound b = boundOf(desc, range->lowerKey, range->lowerLength, range->lowerOp);
  if (b.key == nullptr) return false;
  const int c = prefixOrder(desc, key, length, b.key, b.length);
  if (c != 0) return c < 0;
  if (b.inclusive) return false;
  return desc->CompareKeys(length, key, b.length, b.key) <= 0;
}

bool aboveUpper(const IdxTreeDesc* desc, const KoQKeyRange* range, const uint8_t* key, uint32_t length) {
  if (range == nullptr || desc == nullptr) return false;
  const Bound b = boundOf(desc, range->upperKey, range->upperLength, range->upperOp);
  if (b.key == nullptr) return false;
  const int c = prefixOrder(desc, key, length, b.key, b.length);
  if (c != 0) return c > 0;
  return !b.inclusive;
}

bool inRange(const IdxTreeDesc* desc, const KoQKeyRange* range, const uint8_t* key, uint32_t length) {
  return !belowLower(desc, range, key, length) && !aboveUpper(desc, range, key, length);
}

struct Unit {
  int32_t entry = 0;
  int32_t range = 0;
};

KoQTree* ownerOf(const KoQKeyRange* range) { return range != nullptr ? range->owner : nullptr; }

int32_t unitCount(const KoQueryCursor& f) {
  int32_t n = 0;
  for (int32_t e = 0; e < f.NumEntries(); ++e) n += f.NumRanges(e);
  return n;
}

// Whether the candidate belongs to a unit read before this one (in plan order): on the same
// index its key lies in that unit's range and satisfies that unit's condition; on another index
// the condition holds for its record.
bool readBefore(KoBase* base, KoQueryCursor& f, Unit u, const KoRef& ref, const uint8_t* key, uint32_t length,
                int& status) {
  KoBucketLocal* bucket = f.BucketOf(u.entry);
  const int16_t slot = f.SlotOf(u.entry);
  KoQTree* owner = ownerOf(f.RangeOf(u.entry, u.range));
  for (int32_t e = 0; e <= u.entry; ++e) {
    const bool sameIndex = f.BucketOf(e) == bucket && KoCruLocal::SameSlot(f.SlotOf(e), slot);
    IdxTreeDesc* desc = sameIndex && bucket != nullptr ? bucket->TreeDescOf(slot) : nullptr;
    const int32_t ranges = e == u.entry ? u.range : f.NumRanges(e);
    for (int32_t r = 0; r < ranges; ++r) {
      const KoQKeyRange* range = f.RangeOf(e, r);
      KoQTree* earlier = ownerOf(range);
      short holds = 0;
      if (sameIndex) {
        if (!inRange(desc, range, key, length)) continue;
        holds = earlier == owner ? 1 : f.Holds(base, earlier, ref, key, length, status);
      } else {
        holds = f.Holds(base, earlier, ref, nullptr, 0, status);
      }
      if (status < 0) return false;
      if (holds) return true;
    }
  }
  return false;
}

// The verdict on one candidate of a unit: 1 when it matches and is yielded here.
short accept(KoBase* base, KoQueryCursor& f, Unit u, const KoRef& ref, const uint8_t* key, uint32_t length,
             KoSortKey* sortKeys, int& status) {
  KoQTree* owner = ownerOf(f.RangeOf(u.entry, u.range));
  int local = 0;
  short matched = f.Match(base, owner, ref, key, length, sortKeys, local);
  if (matched && unitCount(f) > 1) {
    // Several units: the candidate is yielded by the first unit whose condition it satisfies.
    if (owner != nullptr && local >= 0) matched = f.Holds(base, owner, ref, key, length, local);
    if (matched && local >= 0 && readBefore(base, f, u, ref, key, length, local)) matched = 0;
  }
  // A candidate that cannot be read (gone, locked) does not count; the seek goes on.
  if (local < 0) status = local;
  return local < 0 ? 0 : matched;
}

// One seek of a filtered cursor over the plan's units.
class FilteredSeek {
 public:
  // position: where the progress starts (0 from the first key, the key count from the last,
  // the cursor's position when continuing).
  FilteredSeek(KoBucketLocal& home, KoCruLocal& cru, KoQueryCursor& f, KoSortKey* sortKeys, int step,
               bool reportProgress, int32_t position)
      : home_(home), cru_(cru), f_(f), sortKeys_(sortKeys), step_(step), report_(reportProgress) {
    position_ = position;
    percent_ = percentOf(position_);
  }
  ~FilteredSeek() {
    if (work_ != nullptr) f_.ParkReader(workBucket_, work_);
  }
  FilteredSeek(const FilteredSeek&) = delete;
  FilteredSeek& operator=(const FilteredSeek&) = delete;

  // Continues from a copy of the reading cursor, which stands on the object yielded last.
  int Continue() {
    if (f_.reader == nullptr || f_.currentBucket == nullptr) return kBucketSeekEnd;
    // The cursor the last seek left behind takes the copy: no cursor is made per seek.
    KoCruLocal* spare = f_.TakeSpare(f_.currentBucket, f_.reader->slot);
    if (spare != nullptr && f_.currentBucket->CopyCru(*spare, *f_.reader) == 0) {
      work_ = spare;
    } else {
      if (spare != nullptr) f_.currentBucket->CruDelete(spare);
      work_ = f_.currentBucket->CloneCru(*f_.reader);
    }
    if (work_ == nullptr) return kBucketNoIndex;
    workBucket_ = f_.currentBucket;
    return 0;
  }

  // Reads units from u on in the step's direction until wanted objects matched. fromObject:
  // the first unit continues from the object under the working cursor, which firstRead 0 tests
  // again (alone) and a step moves past.
  int Run(Unit u, int32_t wanted, bool fromObject, int firstRead) {
    wanted_ = wanted;
    bool first = fromObject;
    while (u.entry >= 0 && u.entry < f_.NumEntries()) {
      const int32_t ranges = f_.NumRanges(u.entry);
      if (u.range >= 0 && u.range < ranges) {
        const bool once = first && firstRead == 0;
        int readMode = firstRead;
        int rc = first ? 0 : place(u, readMode);
        first = false;
        if (rc == 0) rc = scan(u, readMode, once);
        if (rc < 0 && rc != kBucketSeekEnd) return rc;
        if (found_) {
          unit_ = u;
          return 0;
        }
        if (once) return kBucketSeekEnd;
      }
      if (step_ > 0) {
        u = u.range + 1 < ranges ? Unit{u.entry, u.range + 1} : Unit{u.entry + 1, 0};
      } else if (u.range > 0 && u.range <= ranges) {
        u.range -= 1;
      } else {
        u.entry -= 1;
        u.range = u.entry >= 0 ? f_.NumRanges(u.entry) - 1 : 0;
      }
    }
    return kBucketSeekEnd;
  }

  // Every accepted object is appended to out once (in reading order) instead of being counted.
  void CollectInto(std::vector<KoRef>* out) { collect_ = out; }

  // Hands the working cursor to the filter as its reading cursor.
  void Commit(KoRef* result) {
    KoCruLocal* old = f_.reader;
    KoBucketLocal* oldBucket = f_.currentBucket;
    f_.SetReader(workBucket_, work_);
    work_ = nullptr;
    if (old != nullptr && old != &cru_ && old != f_.reader) f_.ParkReader(oldBucket, old);
    f_.entryPosition = unit_.entry;
    f_.rangePosition = unit_.range;
    f_.onObject = true;
    cru_.position = position_;
    cru_.positioned = 1;
    if (result != nullptr) *result = ref_;
  }

  // After a seek that found nothing: the progress ends at its end of the range.
  int Finish() {
    const int32_t end = step_ > 0 ? kPercent : 0;
    if (report_ && percent_ != end) return tell(end);
    return 0;
  }

 private:
  int32_t percentOf(int32_t position) const {
    if (cru_.keyCount <= 0) return 0;
    const int64_t p = int64_t(position) * kPercent / cru_.keyCount;
    return static_cast<int32_t>(std::clamp<int64_t>(p, 0, kPercent));
  }
  int tell(int32_t percent) {
    percent_ = percent;
    KoExcMgr* exc = home_.GetBase()->GetExcMgr();
    return exc != nullptr && exc->ActionPending(percent) != 0 ? kUserBreak : 0;
  }
  int progress() {
    if (!report_) return 0;
    position_ += step_;
    const int32_t percent = percentOf(position_);
    return percent != percent_ ? tell(percent) : 0;
  }

  int openWork(int32_t entry) {
    KoBucketLocal* bucket = f_.BucketOf(entry);
    const int16_t slot = f_.SlotOf(entry);
    if (bucket == nullptr) return kBucketNoIndex;
    if (work_ != nullptr && workBucket_ == bucket && work_->slot == slot) return 0;
    if (work_ != nullptr) f_.ParkReader(workBucket_, work_);
    work_ = f_.TakeSpare(bucket, slot);
    if (work_ == nullptr) work_ = static_cast<KoCruLocal*>(bucket->CruCreate(slot));
    workBucket_ = bucket;
    return work_ != nullptr ? 0 : kBucketNoIndex;
  }

  int read(int move, KoRef* ref, uint8_t* key, uint8_t& length) {
    length = idx::kUnboundKeyBuffer;
    return workBucket_->SeekRd(work_, move, KoSM_CURRENT, ref, &length, key, 0);
  }

  // Places the working cursor at the start of the unit's range in the step's direction;
  // readMode: 0 when the entry under it is the first candidate, else the step to take first.
  int place(Unit u, int& readMode) {
    int rc = openWork(u.entry);
    if (rc < 0) return rc;
    const KoQKeyRange* range = f_.RangeOf(u.entry, u.range);
    const int16_t slot = f_.SlotOf(u.entry);
    IdxTreeDesc* desc = workBucket_->TreeDescOf(slot);
    Bound b;
    if (range != nullptr) {
      b = step_ > 0 ? boundOf(desc, range->lowerKey, range->lowerLength, range->lowerOp)
                    : boundOf(desc, range->upperKey, range->upperLength, range->upperOp);
    }
    const uint8_t* bound = b.key;
    const uint32_t boundLength = b.length;
    readMode = 0;
    if (bound == nullptr || boundLength == 0)
      return workBucket_->SeekRd(work_, 0, step_ > 0 ? KoSM_START : KoSM_END, nullptr, nullptr, nullptr, 0);
    rc = workBucket_->SearchIndex(work_, slot, static_cast<int32_t>(boundLength), bound, nullptr);
    if (rc != 0 && rc != kKeyNotFound) return rc;
    bool onEntry = rc == 0;
    if (step_ > 0) {
      readMode = onEntry ? 0 : 1;
      return 0;
    }
    // Backwards: past every key the upper bound still admits (equal keys, keys it begins), then
    // one back.
    uint8_t key[idx::kUnboundKeyBuffer];
    uint8_t length = 0;
    if (onEntry) {
      rc = read(0, nullptr, key, length);
      if (rc < 0) return rc;
      KoQCountKeyVisited();
      if (aboveUpper(desc, range, key, length)) {
        readMode = -1;
        return 0;
      }
    }
    for (;;) {
      rc = read(1, nullptr, key, length);
      if (rc == kBucketSeekEnd) {
        readMode = onEntry ? 0 : -1;
        return 0;
      }
      if (rc < 0) return rc;
      KoQCountKeyVisited();
      onEntry = true;
      if (aboveUpper(desc, range, key, length)) {
        readMode = -1;
        return 0;
      }
    }
  }

  // Reads the unit's candidates; once: test only the first one.
  int scan(Unit u, int readMode, bool once) {
    const KoQKeyRange* range = f_.RangeOf(u.entry, u.range);
    IdxTreeDesc* desc = range != nullptr ? workBucket_->TreeDescOf(f_.SlotOf(u.entry)) : nullptr;
    KoBase* base = home_.GetBase();
    uint8_t key[idx::kUnboundKeyBuffer];
    uint8_t length = 0;
    for (;;) {
      KoRef ref;
      int rc = read(readMode, &ref, key, length);
      readMode = step_;
      if (rc < 0) return rc;
      KoQCountKeyVisited();
      if ((rc = progress()) != 0) return rc;
      if (step_ > 0 ? aboveUpper(desc, range, key, length) : belowLower(desc, range, key, length))
        return kBucketSeekEnd;
      bool inside = !(step_ > 0 ? belowLower(desc, range, key, length) : aboveUpper(desc, range, key, length));
      int status = 0;
      if (inside && accept(base, f_, u, ref, key, length, sortKeys_, status)) {
        if (collect_ != nullptr) {
          if (seen_.insert({ref.objId.L, ref.objId.H}).second) {
            KoQCountMatched();
            collect_->push_back(ref);
          }
        } else if (KoQCountMatched(); --wanted_ <= 0) {
          found_ = true;
          ref_ = ref;
          return 0;
        }
      }
      if (status < 0) return status;
      if (once) return kBucketSeekEnd;
    }
  }

  KoBucketLocal& home_;
  KoCruLocal& cru_;
  KoQueryCursor& f_;
  KoSortKey* sortKeys_;
  int step_;
  bool report_;
  KoCruLocal* work_ = nullptr;
  KoBucketLocal* workBucket_ = nullptr;
  int32_t wanted_ = 0;
  int32_t position_ = 0;
  int32_t percent_ = 0;
  bool found_ = false;
  Unit unit_;
  KoRef ref_;
  std::vector<KoRef>* collect_ = nullptr;
  std::set<std::pair<uint32_t, uint16_t>> seen_;
};

// A seek in the collected matches of a filter: the same offsets as on the units.
int seekCollected(KoQueryCursor& f, int32_t offset, KoSeekMode mode, KoRef* result) {
  const int64_t size = static_cast<int64_t>(f.matches.size());
  int64_t target = 0;
  if (mode == KoSM_START) {
    target = offset;
  } else if (mode == KoSM_END) {
    target = offset > 0 ? -1 : size - 1 + offset;
  } else if (f.betweenMatches) {
    // The object yielded last is no match any more: it gives -2005, its neighbours are one away.
    if (offset == 0) return kBucketSeekEnd;
    target = int64_t(f.matchPosition) + offset + (offset < 0 ? 1 : 0);
  } else if (f.matchPosition >= 0) {
    target = int64_t(f.matchPosition) + offset;
  } else {
    target = offset > 0 ? offset - 1 : offset;
  }
  if (target < 0 || target >= size) return kBucketSeekEnd;
  f.matchPosition = static_cast<int32_t>(target);
  f.betweenMatches = false;
  if (result != nullptr) *result = f.matches[size_t(target)];
  return 0;
}

using ObjKey = std::pair<uint32_t, uint16_t>;
ObjKey objKey(const KoRef& ref) { return {ref.objId.L, ref.objId.H}; }

// Takes the matches collected again and keeps the cursor's place in them: on the object yielded
// last, or, when it no longer matches, just after the last earlier match that still does.
void replaceMatches(KoQueryCursor& f, std::vector<KoRef>&& fresh) {
  std::map<ObjKey, int32_t> at;
  for (size_t i = 0; i < fresh.size(); ++i) at.emplace(objKey(fresh[i]), static_cast<int32_t>(i));
  const int32_t old = f.matchPosition;
  if (old >= 0 && size_t(old) < f.matches.size()) {
    auto same = at.find(objKey(f.matches[size_t(old)]));
    if (!f.betweenMatches && same != at.end()) {
      f.matchPosition = same->second;
    } else {
      int32_t before = -1;
      for (int32_t i = f.betweenMatches ? old : old - 1; i >= 0 && before < 0; --i) {
        auto kept = at.find(objKey(f.matches[size_t(i)]));
        if (kept != at.end()) before = kept->second;
      }
      f.matchPosition = before;
      f.betweenMatches = true;
    }
  }
  f.matches = std::move(fresh);
}

// A plan is used only when every range can be read from a local index and no range belongs to
// a negated leaf: a negated condition's range holds the objects it excludes.
bool usablePlan(const KoIndexPlan& plan) {
  for (int32_t e = 0; e < plan.GetNumEntries(); ++e) {
    KoIndexPlanEntry* entry = plan.GetEntry(e);
    if (entry == nullptr || dynamic_cast<KoBucketLocal*>(entry->bucket) == nullptr) return false;
    for (int32_t r = 0; r < entry->GetNumRanges(); ++r) {
      KoQTree* owner = entry->GetRange(r)->owner;
      auto* leaf = owner != nullptr && owner->IsLeaf() ? static_cast<KoQTreeLeaf*>(owner) : nullptr;
      if (leaf != nullptr && leaf->negated != 0) return false;
    }
  }
  return true;
}

}  // namespace

void KoBucketLocal::DetachFilters(const std::vector<KoCruLocal*>& cursors) {
  for (KoCruLocal* cursor : cursors) {
    if (!cursor->filter) continue;
    // Cursors of other buckets the filter reads through stay with those buckets.
    if (cursor->filter->reader != nullptr) cursor->filter->reader->lentTo = nullptr;
    if (cursor->filter->spare != nullptr) cursor->filter->spare->lentTo = nullptr;
    cursor->filter->reader = nullptr;
    cursor->filter->currentBucket = nullptr;
    cursor->filter->spare = nullptr;
    cursor->filter->spareBucket = nullptr;
  }
  // A filter of another bucket's cursor that reads through one of these no longer holds it.
  for (KoCruLocal* cursor : cursors)
    if (cursor->lentTo != nullptr) cursor->lentTo->Release(cursor);
}

IdxTreeDesc* KoBucketLocal::TreeDescOf(int16_t slot) {
  int status = 0;
  Slot* entry = slotFor(slot, &status);
  if (!entry || !indexFile_) return nullptr;
  IdxTree* tree = indexFile_->file().GetTree(entry->tree, &status);
  return tree ? &tree->desc() : nullptr;
}

KoCruLocal* KoBucketLocal::CloneCru(const KoCruLocal& cru) {
  auto* copy = static_cast<KoCruLocal*>(CruCreate(cru.slot));
  if (!copy) return nullptr;
  if (cru.cursor && copy->cursor && indexFile_->CopyCursor(copy->cursor, cru.cursor) < 0) {
    CruDelete(copy);
    return nullptr;
  }
  copyPlace(*copy, cru);
  return copy;
}

int KoBucketLocal::CopyCru(KoCruLocal& to, const KoCruLocal& from) {
  // A cursor whose index cursor went with a closed file is made anew instead.
  if (to.slot != from.slot || !indexFile_ || !to.cursor || !from.cursor) return kBucketNoIndex;
  if (indexFile_->CopyCursor(to.cursor, from.cursor) < 0) return kBucketNoIndex;
  copyPlace(to, from);
  return 0;
}

void KoBucketLocal::copyPlace(KoCruLocal& to, const KoCruLocal& from) {
  to.position = from.position;
  to.keyCount = from.keyCount;
  to.changeCount = from.changeCount;
  to.positioned = from.positioned;
  to.valid = from.valid;
  to.ordinalUnknown = from.ordinalUnknown;
}

int KoBucketLocal::SetFilter(KoCru* cursor, KoClassId* extentClass, KoQuery* query, KoClassId* queryClass,
                             uint16_t* state, uint16_t flags) {
  auto* cru = static_cast<KoCruLocal*>(cursor);
  if (!cru || !extentClass) return kBadParameter;
  const KoClassId setClass = *extentClass;
  if (state) *state = 0;
  cru->filter.reset();
  cru->positioned = 0;
  cru->position = 0;
  if (!query) {
    cru->keyCount = GetNum(cru->slot);
    return 0;
  }
  KoBase* base = GetBase();
  auto f = std::make_unique<KoQueryCursor>(cru);
  f->mode = flags;
  f->currentBucket = this;
  int fullMatch = 0;
  int rc = KoQueryReadCheck(base, queryClass ? *queryClass : setClass, fullMatch);
  if (rc < 0) return rc;
  f->fullMatch = fullMatch != 0;
  KoMetaClass* desc = nullptr;
  rc = f->SetClasses(base, setClass, queryClass ? *queryClass : setClass, desc);
  if (rc < 0) return rc;
  {
    KoCompareMode pattern(kKoPatternCompareMode);
    uint16_t sorts = 0;
    KoQTree* root = nullptr;
    rc = query->Rewind();
    if (rc >= 0) rc = query->Compile(desc, sorts, root);
    f->tree.reset(root);
    if (rc >= 0 && sorts != 0 && !(flags & KoQFILTER_SORT_ALLOWED)) rc = kSortWithoutKeys;
    if (rc >= 0 && root) {
      f->sortCount = sorts;
      f->optimizer = std::make_unique<KoQueryOptimizer>(base, &base->GetTypeMgr());
      // The tree is handed to preparation and taken back, maybe with another root.
      root = f->tree.release();
      if (rc == KoQWARN_SORT_UNDER_OR) rc = f->optimizer->MergeSortSlots(root, f->sortCount);
      if (rc >= 0) rc = f->optimizer->Prepare(root);
      f->tree.reset(root);
    }
    if (rc >= 0 && !f->tree) rc = kBadParameter;
    if (rc >= 0 && f->tree->indexUsable && f->tree->GetQTreeType() != KoQN_FALSE) {
      f->plan = std::make_unique<KoIndexPlan>(f.get(), base->GetKoMgr());
      int collected = f->tree->CollectPlan(0, *f->plan);
      KoIndexPlan& plan = *f->plan;
      bool keep = collected >= 0 && plan.GetNumEntries() > 0 && usablePlan(plan);
      if (keep && (flags & KoQFILTER_OWN_INDEX)) {
        KoIndexPlanEntry* only = plan.GetEntry(0);
        keep = plan.GetNumEntries() == 1 && only->bucket == this && KoCruLocal::SameSlot(only->slot, cru->slot);
      }
      if (!keep) f->plan.reset();
    }
  }
  if (rc < 0) return rc;
  cru->keyCount = f->Count();
  cru->filter = std::move(f);
  return rc > 0 ? 0 : rc;
}

int KoBucketLocal::CollectMatches(KoCruLocal* cru, KoSortKey* sortKeys, bool always) {
  KoQueryCursor* f = cru->filter.get();
  assert(f && f->OverSet());
  std::vector<int32_t> stamp = f->IndexStamp();
  if (f->collected && !always && stamp == f->collectedStamp) return 0;
  std::vector<KoRef> fresh;
  FilteredSeek all(*this, *cru, *f, sortKeys, 1, false, 0);
  all.CollectInto(&fresh);
  int rc = all.Run(Unit{}, 1, false, 0);
  if (rc < 0 && rc != kBucketSeekEnd) return rc;
  replaceMatches(*f, std::move(fresh));
  f->collectedStamp = std::move(stamp);
  f->collected = true;
  return 0;
}

int KoBucketLocal::QuerySeek(KoCruLocal* cru, int32_t offset, KoSeekMode mode, KoRef* result, KoSortKey* sortKeys) {
  if (result) *result = KoRef();
  KoQueryCursor* f = cru ? cru->filter.get() : nullptr;
  if (!f) return kNoFilter;
  if (f->sortCount != 0 && !sortKeys) return kSortWithoutKeys;
  if (!f->tree || f->tree->GetQTreeType() == KoQN_FALSE) return kBucketSeekEnd;
  KoCompareMode exact(kKoValueCompareMode);
  if (f->OverSet()) {
    // The matches are collected again for every walk from an end and whenever an index the plan
    // reads changed, so objects stored or deleted since the last collection count.
    int rc = CollectMatches(cru, sortKeys, mode != KoSM_CURRENT);
    if (rc < 0) return rc;
    return seekCollected(*f, offset, mode, result);
  }
  const bool started = f->onObject && f->reader != nullptr && f->entryPosition >= 0;
  // A relative move on a cursor that has not yielded anything starts from the first object, as
  // on a plain cursor: offset 1 (and 0) give the first match.
  if (mode == KoSM_CURRENT && !started) {
    mode = KoSM_START;
    if (offset > 0) --offset;
  }
  int step = 1;
  int32_t wanted = 0;
  Unit start;
  bool fromObject = false;
  int firstRead = 0;
  if (mode == KoSM_START) {
    if (offset < 0) return kBucketSeekEnd;
    wanted = offset + 1;
  } else if (mode == KoSM_END) {
    if (offset > 0) return kBucketSeekEnd;
    step = -1;
    wanted = 1 - offset;
    start.entry = f->NumEntries() - 1;
    start.range = f->NumRanges(start.entry) - 1;
    firstRead = -1;
  } else {
    // From the object yielded last: offset 0 yields it again while it still matches.
    step = offset < 0 ? -1 : 1;
    wanted = offset < 0 ? -offset : std::max(offset, 1);
    start.entry = f->entryPosition;
    start.range = f->rangePosition;
    fromObject = true;
    firstRead = offset == 0 ? 0 : step;
  }
  const int32_t from = mode == KoSM_START ? 0 : mode == KoSM_END ? cru->keyCount : cru->position;
  FilteredSeek seek(*this, *cru, *f, sortKeys, step, offset != 0, from);
  int rc = fromObject ? seek.Continue() : 0;
  if (rc == 0) rc = seek.Run(start, wanted, fromObject, firstRead);
  if (rc == 0) {
    seek.Commit(result);
    return 0;
  }
  const int finished = seek.Finish();
  return finished != 0 && rc == kBucketSeekEnd ? finished : rc;
}

int KoBucketLocal::FilterSearchSlot(KoCruLocal* cru, int16_t slot, int16_t& searched) {
  KoQueryCursor* f = cru->filter.get();
  assert(f);
  if (!f->plan) {
    if (!KoCruLocal::SameSlot(slot, cru->slot)) return kBucketNotInPlan;
    searched = cru->slot;
    f->entryPosition = 0;
    return 0;
  }
  for (int32_t e = 0; e < f->plan->GetNumEntries(); ++e) {
    KoIndexPlanEntry* entry = f->plan->GetEntry(e);
    if (entry->bucket == this && KoCruLocal::SameSlot(entry->slot, slot)) {
      searched = entry->slot;
      f->entryPosition = e;
      return 0;
    }
  }
  // An index the plan does not read: the object found there is found again in the plan's index.
  return kBucketNotInPlan;
}

int KoBucketLocal::FilterReader(KoCruLocal* cru, int16_t searched, KoCruLocal*& reader) {
  KoQueryCursor* f = cru->filter.get();
  assert(f);
  f->onObject = false;
  if (f->reader && f->currentBucket == this && f->reader->slot == searched) {
    reader = f->reader;
    return 0;
  }
  auto* made = static_cast<KoCruLocal*>(CruCreate(searched));
  if (!made) return kBucketNoIndex;
  if (f->reader && f->reader != cru && f->currentBucket) f->currentBucket->CruDelete(f->reader);
  f->SetReader(this, made);
  reader = made;
  return 0;
}

int KoBucketLocal::FilterAccepts(KoCruLocal* cru, int16_t searched, const uint8_t* key, uint8_t keyLength,
                                 const KoRef& ref) {
  KoQueryCursor* f = cru->filter.get();
  assert(f);
  if (!f->tree || f->tree->GetQTreeType() == KoQN_FALSE) return kKeyNotFound;
  if (f->sortCount != 0) return kSortWithoutKeys;
  KoCompareMode exact(kKoValueCompareMode);
  const int32_t e = f->entryPosition;
  IdxTreeDesc* desc = TreeDescOf(searched);
  for (int32_t r = 0; r < f->NumRanges(e); ++r) {
    const KoQKeyRange* range = f->RangeOf(e, r);
    if (!inRange(desc, range, key, keyLength)) continue;
    int status = 0;
    short yes = accept(GetBase(), *f, Unit{e, r}, ref, key, keyLength, nullptr, status);
    if (status < 0) return status;
    if (yes) {
      f->rangePosition = r;
      f->onObject = true;
      if (f->OverSet()) {
        // Seeks then go on from the object's place among the collected matches.
        KoRef none;
        if (int collected = QuerySeek(cru, 0, KoSM_START, &none, nullptr); collected < 0 && collected != kBucketSeekEnd)
          return collected;
        auto at = std::find_if(f->matches.begin(), f->matches.end(), [&](const KoRef& m) { return m.objId == ref.objId; });
        if (at == f->matches.end()) return kKeyNotFound;
        f->matchPosition = static_cast<int32_t>(at - f->matches.begin());
        f->betweenMatches = false;
      }
      return 0;
    }
  }
  f->entryPosition = KoQCURSOR_NOT_STARTED;
  return kKeyNotFound;
}

int KoBucketLocal::FilteredSearchIndex(KoCruLocal* cru, int16_t slot, int32_t keyLength, const uint8_t* key,
                                       KoRef* out) {
  int16_t searched = cru->slot;
  int rc = FilterSearchSlot(cru, slot, searched);
  if (rc == kBucketNotInPlan) {
    // Another bucket's plan entry reads the index: the search is that bucket's.
    if (KoBucket* other = planBucketOf(cru, slot)) return other->SearchIndex(cru, slot, keyLength, key, out);
    return searchOtherIndex(cru, slot, keyLength, key, out);
  }
  KoCruLocal* reader = nullptr;
  if (rc == 0) rc = FilterReader(cru, searched, reader);
  if (rc < 0) return rc;
  KoRef found;
  rc = SearchIndex(reader, searched, keyLength, key, &found);
  if (rc != 0) return rc;
  uint8_t bytes[idx::kUnboundKeyBuffer];
  uint8_t length = sizeof bytes;
  rc = SeekRd(reader, 0, KoSM_CURRENT, nullptr, &length, bytes, 0);
  if (rc < 0) return rc;
  rc = FilterAccepts(cru, searched, bytes, length, found);
  if (rc == 0 && out) *out = found;
  return rc;
}
