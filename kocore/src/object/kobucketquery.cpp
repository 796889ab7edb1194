// Queries run by a local bucket: the objects of a class extent that satisfy a query, read through
// the key ranges of the plan the optimiser derives (or the whole object-id index), decided on
// their index keys where the tree allows and matched on their records otherwise; and the
// filtering of a given list of references.
//
// Index keys as the bounds test reads them: a plain index has one segment; a compound index has
// a header descriptor (type 128, the total key length, in its flags the number of descriptors it
// spans) followed by its segments, laid out back to back in the key. A variable-length segment
// (flag 0x02) ends where its value's disk length says, at most at the segment's size; a
// descending segment (flag 0x01) orders the other way round.
//
// The compare mode is 1 while trees are evaluated (texts of conditions may hold patterns) and 0
// while cursors are positioned or moved, while keys are checked against a range's bounds and
// while results are ordered: index keys and bounds are values.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <vector>

#include "api/kobase.h"
#include "dict/kometatype.h"
#include "index/idxformat.h"
#include "index/idxkey.h"
#include "kocore/koexcmgr.h"
#include "kocore/koqplan.h"
#include "kocore/koqtree.h"
#include "kocore/koquery.h"
#include "kocore/koquerycounters.h"
#include "kocore/llist.h"
#include "kotypes/kotypemgr.h"
#include "object/kobucketlocal.h"
#include "object/kocomparemode.h"
#include "object/komgr.h"
#include "query/koqaccess.h"
#include "query/kointegerform.h"
#include "query/kosortrecord.h"

namespace {

constexpr int kBadParameter = -2002;
constexpr int kUserBreak = -2000;
constexpr int kKeyNotFound = -2026;
constexpr int kWarnLocked = 2041;
constexpr int kAccessDenied = -2040;
constexpr int kLockConflict = -2041;
constexpr int kHalfPercent = 50;  // candidates report 0 to 50, the caller's insertion the rest
constexpr uint16_t kFirstSegmentRoom = 5;
constexpr KoTypeId kRefType = 17;
constexpr KoTypeId kObjIdType = 15;

// Progress of the candidates, halved, reported only when it changes; a stop request ends the
// query.
class Progress {
 public:
  Progress(KoBase* base, int64_t total) : exc_(base != nullptr ? base->GetExcMgr() : nullptr), total_(total) {}
  int Step() {
    const int64_t visited = visited_++;
    if (exc_ == nullptr || total_ <= 0) return 0;
    const int value = static_cast<int>(std::min<int64_t>(visited, total_) * kHalfPercent / total_);
    if (value == last_) return 0;
    last_ = value;
    return exc_->ActionPending(value) != 0 ? kUserBreak : 0;
  }

 private:
  KoExcMgr* exc_;
  int64_t total_;
  int64_t visited_ = 0;
  int last_ = -1;
};

// The warning a candidate leaves when it could not be read or locked; 0 for any other status.
int candidateWarning(int status) {
  switch (status) {
    case KoWARN_Q_NOT_STORED:
    case -KoWARN_Q_NOT_STORED:
      return KoWARN_Q_NOT_STORED;
    case kAccessDenied:
    case kLockConflict:
    case kWarnLocked:
      return kWarnLocked;
    default:
      return 0;
  }
}

bool nullRef(const KoRef& ref) { return (ref.objId.L == 0 && ref.objId.H == 0) || ref.classId.classNumber == 0; }

// Appends the references to the caller's list, which is made a list of references with room for
// them all when it is empty.
int appendRefs(LList* out, const std::vector<KoRef>& refs) {
  if (refs.empty()) return 0;
  if (out->Count() == 0 && (out->ElementSize() != sizeof(KoRef) || out->Capacity() < refs.size())) {
    if (out->Init(sizeof(KoRef), static_cast<uint32_t>(refs.size())) != 0) return KoERR_Q_NO_MEMORY;
  }
  if (out->ElementSize() != sizeof(KoRef)) return kBadParameter;
  // With room for them all the references go straight in; else the list grows once for them.
  if (out->Capacity() - out->Count() >= refs.size())
    return out->AppendRun(static_cast<uint32_t>(refs.size()), refs.data()) == 0 ? 0 : KoERR_Q_NO_MEMORY;
  MemFile bytes;
  const auto n = static_cast<int32_t>(refs.size() * sizeof(KoRef));
  if (bytes.Put(reinterpret_cast<const uint8_t*>(refs.data()), 0, n) != n) return KoERR_Q_NO_MEMORY;
  return out->Import(static_cast<uint32_t>(refs.size()), &bytes) == 0 ? 0 : KoERR_Q_NO_MEMORY;
}

// The key segments of an index tree.
int readSegments(KoBucketLocal& bucket, int16_t slot, std::vector<IdxKeySeg>& segs) {
  KoTxIndexFile* file = bucket.IndexFile();
  if (file == nullptr) return kBucketIndexClosed;
  segs.assign(kFirstSegmentRoom, IdxKeySeg());
  uint16_t count = kFirstSegmentRoom;
  int rc = file->GetTreeInfo(bucket.TreeOf(slot), nullptr, nullptr, nullptr, &count, segs.data(), -1);
  if (rc == idx::kCountTooSmall) {
    segs.assign(count, IdxKeySeg());
    rc = file->GetTreeInfo(bucket.TreeOf(slot), nullptr, nullptr, nullptr, &count, segs.data(), -1);
  }
  if (rc < 0) return bucket.GetBase()->MapError(rc);
  segs.resize(count);
  return segs.empty() ? kBucketNoIndex : 0;
}

// An entry's key against a bound, segment by segment: negative, 0 or positive. A key that runs
// out, or a bound that does, ends the walk as equal (a bound may name the first segments only).
// An equal answer is unsure when a segment compared equal as far as it went while a value was
// cut (a text longer than the index keeps): the values may still differ.
int compareBound(const std::vector<IdxKeySeg>& segs, const uint8_t* key, uint32_t keyLength, const uint8_t* bound,
                 uint32_t boundLength, bool& unsure) {
  unsure = false;
  if (segs.empty()) return 0;
  size_t first = 0;
  size_t count = 1;
  if (segs[0].type == idx::kSegCompound) {
    first = 1;
    count = std::min<size_t>(std::max<int>(segs[0].flags, 1), segs.size()) - 1;
  }
  for (size_t i = first; i < first + count && keyLength > 0 && boundLength > 0; ++i) {
    const IdxKeySeg& seg = segs[i];
    uint32_t a = seg.length;
    uint32_t b = seg.length;
    if (seg.flags & idx::kSegVariable) {
      a = std::min(a, KoTypeMgr::DiskLenGet(seg.type, key, KoDF_LITTLE, seg.count, KoDF_LITTLE));
      b = std::min(b, KoTypeMgr::DiskLenGet(seg.type, bound, KoDF_LITTLE, seg.count, KoDF_LITTLE));
    }
    a = std::min(a, keyLength);
    b = std::min(b, boundLength);
    int r = 0;
    if (a != 0 && b != 0) {
      int status = 0;
      if (seg.type == kRefType)
        r = KoTypeMgr::Cmp(kObjIdType, a, key, b, bound, 1, KoDF_LITTLE, status);
      else if (seg.cmp != nullptr)
        r = seg.cmp(KoDF_LITTLE, a, key, b, bound, seg.count, status);
      else {
        r = std::memcmp(key, bound, std::min(a, b));
        if (r == 0) r = int(a) - int(b);
      }
      if (status != 0 && r == 0) {
        unsure = true;
        return 0;
      }
    } else {
      r = a == 0 ? -1 : 1;
    }
    if (seg.flags & idx::kSegDescending) r = -r;
    if (r != 0) return r;
    key += std::min<uint32_t>(seg.length, keyLength);
    bound += std::min<uint32_t>(seg.length, boundLength);
    keyLength = keyLength > seg.length ? keyLength - seg.length : 0;
    boundLength = boundLength > seg.length ? boundLength - seg.length : 0;
  }
  return 0;
}

// Whether an entry's key lies surely beyond the range's lower or upper side; an unsure key is
// left to the range's owner and the record.
bool belowLower(const std::vector<IdxKeySeg>& segs, const KoQKeyRange& range, const uint8_t* key, uint32_t length) {
  if (range.lowerKey == nullptr) return false;
  bool unsure = false;
  const int r = compareBound(segs, key, length, range.lowerKey, range.lowerLength, unsure);
  return !unsure && (r < 0 || (r == 0 && (range.lowerOp & KoOP_EQUAL) == 0));
}
bool aboveUpper(const std::vector<IdxKeySeg>& segs, const KoQKeyRange& range, const uint8_t* key, uint32_t length) {
  if (range.upperKey == nullptr) return false;
  bool unsure = false;
  const int r = compareBound(segs, key, length, range.upperKey, range.upperLength, unsure);
  return !unsure && (r > 0 || (r == 0 && (range.upperOp & KoOP_EQUAL) == 0));
}

// The classes a query accepts, and the description it is compiled for.
struct QueryClasses {
  KoClassId queried;
  KoClassList list;
  KoMetaClass* compileFor = nullptr;

  bool Accepts(const KoClassId& cls) {
    return cls.classNumber == queried.classNumber || (list.GetNum() > 0 && list.Contains(cls) != 0);
  }
};

// The queried class: the given class, or the query's when it is derived from it. With
// honourNoExtent, a query class that keeps no extent of its own accepts only its own objects and
// is compiled for the given class.
int chooseClasses(KoBase* base, KoClassId* given, KoClassId* queryClass, bool honourNoExtent, QueryClasses& out) {
  KoMetaClass* desc = nullptr;
  int rc = GetCachedMetaClass(base, *given, desc, nullptr);
  if (rc != 0) return rc;
  rc = out.list.AddWithDerived(desc);
  if (rc < 0) return rc;
  out.queried = *given;
  out.compileFor = desc;
  if (queryClass == nullptr || queryClass->classNumber == given->classNumber || out.list.Contains(*queryClass) == 0)
    return 0;
  out.list.Clear();
  out.queried = *queryClass;
  *given = *queryClass;
  KoMetaClass* queryDesc = nullptr;
  rc = GetCachedMetaClass(base, *queryClass, queryDesc, nullptr);
  if (rc != 0) return rc;
  if (honourNoExtent && (queryDesc->classattr & KoCLASS_NO_EXTENT) != 0) return 0;
  out.compileFor = queryDesc;
  rc = out.list.AddWithDerived(queryDesc);
  return rc < 0 ? rc : 0;
}

// Compiles the query for the description and prepares the tree (Prepare, or BindAndOptimize
// without index choice). A query without tree is TRUE.
int compileTree(KoQuery* query, KoMetaClass* desc, KoQueryOptimizer& optimizer, bool chooseIndexes,
                std::unique_ptr<KoQTree>& tree, uint16_t& sorts) {
  sorts = 0;
  KoQTree* raw = nullptr;
  int rc = query->Compile(desc, sorts, raw);
  tree.reset(raw);
  if (rc != 0 && rc != KoWARN_Q_SORT_UNDER_OR) return rc < 0 ? rc : KoERR_Q_SYNTAX;
  if (!tree) tree = std::make_unique<KoQTreeTrue>();
  if (rc == KoWARN_Q_SORT_UNDER_OR) {
    rc = optimizer.MergeSortSlots(tree.get(), sorts);
    if (rc < 0) return rc;
  }
  KoQTree* root = tree.release();
  rc = chooseIndexes ? optimizer.Prepare(root) : optimizer.BindAndOptimize(root);
  tree.reset(root);
  if (!tree) tree = std::make_unique<KoQTreeTrue>();
  return rc < 0 ? rc : 0;
}

// The start both operations share: the class read check, the queried class, and the tree
// compiled and prepared for it (with index choice for an extent query).
struct PreparedQuery {
  explicit PreparedQuery(KoBase* base) : optimizer(base, &base->GetTypeMgr()) {}
  int Make(KoBase* base, KoClassId* given, KoQuery* query, KoClassId* queryClass, bool extentQuery) {
    int rc = KoQueryReadCheck(base, queryClass != nullptr ? *queryClass : *given, fullMatch);
    if (rc != 0) return rc;
    rc = chooseClasses(base, given, queryClass, extentQuery, classes);
    if (rc != 0) return rc;
    return compileTree(query, classes.compileFor, optimizer, extentQuery, tree, sorts);
  }

  int fullMatch = 0;
  QueryClasses classes;
  KoQueryOptimizer optimizer;  // keeps the nodes taken out of the tree: declared before it
  std::unique_ptr<KoQTree> tree;
  uint16_t sorts = 0;
};

// Where the candidates of a query come from: the key ranges of one index, or the whole
// object-id index of this bucket without bounds.
struct Pass {
  KoBucket* bucket;
  int16_t slot;
  const KoIndexPlanEntry* entry;  // null: no plan
};

// The sort-key slots made empty for the next candidate (a slot its match does not reach stays
// empty); their buffers are kept for the next keys.
void clearSlots(std::vector<KoSortKey>& slots, uint16_t sorts) {
  if (slots.size() != sorts) slots.resize(sorts);
  // A query without sort slots clears nothing (and makes no blank key to clear with).
  if (slots.empty()) return;
  const KoSortKey unset;
  for (KoSortKey& slot : slots) {
    slot.count = unset.count;
    slot.typeCode = unset.typeCode;
    slot.key.clear();
    slot.sortOp = unset.sortOp;
  }
}

// The records of the matches in order, emptied into refs; every class checked first.
int emptySorted(KoBase* base, KoSortList& sorted, bool dropLater, std::vector<KoRef>& refs) {
  sorted.Finish(dropLater);
  KoMetaClass* desc = nullptr;
  KoClassId cached;
  for (size_t i = 0; i < sorted.Count(); ++i) {
    KoClassId cls = sorted.RefAt(i).classId;
    int rc = GetCachedMetaClass(base, cls, desc, &cached);
    if (rc != 0) return rc;
    refs.push_back(sorted.RefAt(i));
  }
  return 0;
}

// References found on several ranges, in the order a sort list without keys gives them (by
// reference, each object once), every class checked first.
int orderRefs(KoBase* base, std::vector<KoRef>& refs) {
  KoCompareMode mode(kKoValueCompareMode);
  // The order of the reference type's memory form (its compare of one value is operator!=),
  // without the type table's dispatch for each pair.
  std::stable_sort(refs.begin(), refs.end(), [](const KoRef& a, const KoRef& b) { return (a != b) < 0; });
  refs.erase(std::unique(refs.begin(), refs.end(), [](const KoRef& a, const KoRef& b) { return (a == b) != 0; }),
             refs.end());
  KoMetaClass* desc = nullptr;
  KoClassId cached;
  for (const KoRef& ref : refs) {
    KoClassId cls = ref.classId;
    int rc = GetCachedMetaClass(base, cls, desc, &cached);
    if (rc != 0) return rc;
  }
  return 0;
}

// The scan of one query: the state of the candidates read so far.
class QueryScan {
 public:
  // fullMatch: every candidate is matched on its record (the class has rights on its members).
  QueryScan(KoBase* base, KoQTree* tree, uint16_t sorts, QueryClasses& classes, KoLockSpec* lock,
            KoWatchSpec* watch, bool ordered, bool fullMatch, Progress& progress)
      : base_(base),
        mgr_(base->GetKoMgr()),
        tree_(tree),
        sorts_(sorts),
        classes_(classes),
        lock_(lock),
        watch_(watch),
        ordered_(ordered),
        fullMatch_(fullMatch),
        sorted_(sorts == 0),
        progress_(progress) {}

  // Every range of the pass; a status other than the end of a range ends the query.
  int RunPass(const Pass& pass);
  int Finish(bool dropLater, LList* out);
  int LastWarning() const { return lastWarning_; }
  void Reserve(size_t n) {
    if (sorts_ != 0) sorted_.Reserve(n);
    else matches_.reserve(n);
  }

 private:
  int runRange(KoBucket* bucket, KoCru* cursor, int16_t slot, const std::vector<IdxKeySeg>& segs,
               const KoQKeyRange* range);
  int position(KoBucket* bucket, KoCru* cursor, int16_t slot, const std::vector<IdxKeySeg>& segs,
               const KoQKeyRange* range);
  int next(KoBucket* bucket, KoCru* cursor, const std::vector<IdxKeySeg>& segs, const KoQKeyRange* range);
  // Whether the key lies surely beyond the range's upper side, compared as stored bytes (the
  // value mode) as the range was positioned: under the pattern mode an open part of the bound
  // would take any value and end the range too early. The answer for the key last asked about
  // is kept (the entries of a key's values share it).
  bool beyond(const std::vector<IdxKeySeg>& segs, const KoQKeyRange& range, const uint8_t* key, uint32_t length);
  // Decides the current entry and records it when selected; a status other than a candidate's
  // warning ends the query.
  int candidate(const KoQKeyRange* range);
  // Decides the current entry: 1 selected, 0 not; status receives what matching reported.
  short decide(const KoQKeyRange* range, int& status);
  // The owner's verdict on the current key, kept for the key last decided on when no sort slot
  // takes values from keys.
  KoQTruth ownerOnKey(const KoQKeyRange& range, KoSortKey* slots, int& local);
  void record();

  KoBase* base_;
  KoMgr* mgr_;
  KoQTree* tree_;
  uint16_t sorts_;
  QueryClasses& classes_;
  KoLockSpec* lock_;
  KoWatchSpec* watch_;
  bool ordered_;
  bool fullMatch_;
  KoSortList sorted_;
  std::vector<KoRef> matches_;
  Progress& progress_;
  int lastWarning_ = 0;
  // The current entry.
  KoRef ref_;
  uint8_t key_[idx::kUnboundKeyBuffer] = {};
  uint8_t keyLength_ = 0;
  bool withKey_ = false;
  std::vector<KoSortKey> slots_;
  KoMgr::MatchScan matchScan_;
  // The entries read ahead in one run of a local bucket's index (runAt_ the next one to take),
  // and the status the run ended with.
  KoBucketLocal* local_ = nullptr;
  std::unique_ptr<KoIndexRunEntry[]> run_;
  int16_t runAt_ = 0;
  int16_t runCount_ = 0;
  int runEnd_ = 0;
  // Whether the run's bound check found its last entry inside the range, and whether the
  // current entry is known to be inside (false: not known, the scan checks it).
  bool runLastInside_ = false;
  bool insideKnown_ = false;
  // A key, under the compare mode then in effect, and what was found for it (beyond,
  // ownerOnKey); valid for one range.
  struct KeyMemo {
    bool valid = false;
    uint16_t mode = 0;
    uint8_t length = 0;
    uint8_t key[idx::kUnboundKeyBuffer];
    bool Holds(const uint8_t* k, uint32_t n) const {
      return valid && n == length && mode == GetKoMagic() && std::memcmp(k, key, n) == 0;
    }
    void Keep(const uint8_t* k, uint32_t n) {
      valid = n <= sizeof key;
      mode = GetKoMagic();
      length = static_cast<uint8_t>(n);
      if (valid) std::memcpy(key, k, n);
    }
  };
  KeyMemo upperMemo_;
  bool upperAnswer_ = false;
  // The upper bound of the range as a number, when the index has one segment of a plain integer
  // type: each key is then checked without the compare function.
  const KoIntegerForm* upperForm_ = nullptr;
  int64_t upperValue_ = 0;
  KeyMemo ownerMemo_;
  KoQTruth ownerAnswer_ = KoQV_FALSE;
  int ownerLocal_ = 0;
};

// Entries read per run of the index.
constexpr int16_t kRunLength = 64;

bool QueryScan::beyond(const std::vector<IdxKeySeg>& segs, const KoQKeyRange& range, const uint8_t* key,
                       uint32_t length) {
  if (range.upperKey == nullptr) return false;
  if (upperForm_ != nullptr && length >= upperForm_->width) {
    const int64_t v = upperForm_->ValueAt(key);
    const int r = (v > upperValue_) - (v < upperValue_);
    return (segs[0].flags & idx::kSegDescending ? -r : r) > 0 || (r == 0 && (range.upperOp & KoOP_EQUAL) == 0);
  }
  KoCompareMode mode(kKoValueCompareMode);
  if (upperMemo_.Holds(key, length)) return upperAnswer_;
  upperAnswer_ = aboveUpper(segs, range, key, length);
  upperMemo_.Keep(key, length);
  return upperAnswer_;
}

int QueryScan::next(KoBucket* bucket, KoCru* cursor, const std::vector<IdxKeySeg>& segs, const KoQKeyRange* range) {
  KoCompareMode mode(kKoValueCompareMode);
  if (local_ != nullptr && withKey_) {
    if (runAt_ >= runCount_) {
      if (runEnd_ != 0) return runEnd_;
      // The run ends on the first entry beyond the range, decided as the scan decides it: the
      // scan stops there too.
      int16_t count = kRunLength;
      runEnd_ = local_->SeekRdKeyRun(cursor, &count, run_.get(), [&](const uint8_t* key, uint8_t length) {
        return runLastInside_ = range == nullptr || !beyond(segs, *range, key, length);
      });
      runAt_ = 0;
      runCount_ = count;
      if (count == 0) return runEnd_ != 0 ? runEnd_ : kBucketSeekEnd;
    }
    // A run goes on only past entries inside the range: only its last may lie beyond.
    insideKnown_ = runAt_ + 1 < runCount_ || runLastInside_;
    const KoIndexRunEntry& e = run_[size_t(runAt_++)];
    ref_ = e.ref;
    keyLength_ = e.keyLength;
    std::memcpy(key_, e.key, e.keyLength);
    KoQCountKeyVisited();
    return 0;
  }
  insideKnown_ = false;
  keyLength_ = idx::kMaxKeyWidth;
  int rc = bucket->SeekRd(cursor, 1, KoSM_CURRENT, &ref_, withKey_ ? &keyLength_ : nullptr,
                          withKey_ ? key_ : nullptr, 0);
  if (rc == 0) KoQCountKeyVisited();
  return rc;
}

int QueryScan::position(KoBucket* bucket, KoCru* cursor, int16_t slot, const std::vector<IdxKeySeg>& segs,
                        const KoQKeyRange* range) {
  KoCompareMode mode(kKoValueCompareMode);
  // Entries read ahead, and keys decided on, for another range are no concern of this one.
  runAt_ = runCount_ = 0;
  runEnd_ = 0;
  upperMemo_.valid = false;
  ownerMemo_.valid = false;
  upperForm_ = nullptr;
  if (range != nullptr && range->upperKey != nullptr && segs.size() == 1 && segs[0].type != idx::kSegCompound &&
      (segs[0].flags & idx::kSegVariable) == 0 && segs[0].count == 1) {
    upperForm_ = KoIntegerFormOf(segs[0].cmp);
    if (upperForm_ != nullptr && (segs[0].length != upperForm_->width || range->upperLength < upperForm_->width))
      upperForm_ = nullptr;
    if (upperForm_ != nullptr) upperValue_ = upperForm_->ValueAt(range->upperKey);
  }
  keyLength_ = idx::kMaxKeyWidth;
  uint8_t* keyOut = withKey_ ? key_ : nullptr;
  uint8_t* lengthOut = withKey_ ? &keyLength_ : nullptr;
  auto read = [&](int32_t offset, KoSeekMode from) {
    keyLength_ = idx::kMaxKeyWidth;
    const int got = bucket->SeekRd(cursor, offset, from, &ref_, lengthOut, keyOut, 0);
    if (got == 0) KoQCountKeyVisited();
    return got;
  };
  int rc = 0;
  if (range == nullptr || range->lowerKey == nullptr) {
    rc = read(0, KoSM_START);
  } else {
    // The search key, zero-padded so that a key shorter than the first segment reads no stray
    // bytes, and no longer than the index's keys.
    uint8_t lower[idx::kMaxKeyWidth] = {};
    const uint32_t width = segs.empty() ? idx::kMaxKeyWidth : std::max<uint32_t>(segs[0].length, 1);
    const uint32_t length = std::min({range->lowerLength, width, idx::kMaxKeyWidth});
    std::memcpy(lower, range->lowerKey, length);
    // A bound longer than the index keeps is found only as far as the index holds it: entries
    // equal to it there may lie on either side of it, and none is passed over unseen.
    const bool cut = range->lowerLength > length;
    rc = bucket->SearchIndex(cursor, slot, static_cast<int32_t>(length), lower, nullptr);
    if (rc == 0 && (cut || (range->lowerOp & KoOP_EQUAL) != 0)) {
      rc = read(0, KoSM_CURRENT);
    } else if (rc == 0 || rc == kKeyNotFound) {
      rc = read(1, KoSM_CURRENT);
      if (rc == kBucketSeekEnd && cut) rc = read(0, KoSM_END);
    }
    if (rc == 0 && cut && withKey_) {
      // Back to the first entry that is not surely below the bound: the walk stops on an entry
      // below it (the one after is the first) or at the index's start (a failed move stays).
      bool atStart = false;
      for (;;) {
        if (read(-1, KoSM_CURRENT) != 0) {
          atStart = true;
          break;
        }
        if (belowLower(segs, *range, key_, keyLength_)) break;
      }
      rc = read(atStart ? 0 : 1, KoSM_CURRENT);
    }
  }
  if (rc != 0) return rc;
  // Entries surely equal to a strict lower key, and any the search left before the range, are
  // passed over; so is a first entry beyond the upper key.
  while (range != nullptr && withKey_ && belowLower(segs, *range, key_, keyLength_)) {
    rc = read(1, KoSM_CURRENT);
    if (rc != 0) return rc;
  }
  if (range != nullptr && withKey_ && aboveUpper(segs, *range, key_, keyLength_)) return kBucketSeekEnd;
  return 0;
}

short QueryScan::decide(const KoQKeyRange* range, int& status) {
  KoSortKey* slots = sorts_ != 0 ? slots_.data() : nullptr;
  bool ownerUnsure = false;
  short selected = 0;
  bool onKey = false;
  if (range != nullptr && range->owner != nullptr && withKey_ && !fullMatch_) {
    int local = 0;
    const KoQTruth v = ownerOnKey(*range, slots, local);
    if (local == 0 && v == KoQV_FALSE) return 0;
    if (local != 0 || v != KoQV_TRUE) {
      // The key does not tell: the record decides the owner too.
      range->owner->SetSatisfied(0);
      ownerUnsure = true;
    } else {
      KoQueryOperandKey empty;
      empty.base = base_;
      empty.sortKeys = slots;
      local = 0;
      const KoQTruth whole = tree_->Evaluate3(empty, local);
      if (local == 0 && whole == KoQV_FALSE) return 0;
      onKey = local >= 0 && whole == KoQV_TRUE;
    }
  }
  if (!onKey && !fullMatch_ && tree_->GetQTreeType() == KoQN_TRUE) onKey = true;
  if (onKey) {
    status = mgr_->LockSelected(ref_, lock_, watch_);
    selected = status < 0 ? 0 : 1;
  } else {
    KoQueryOperandRef op;
    op.ref = ref_;
    op.sortKeys = slots;
    op.checkAccess = fullMatch_;
    selected = mgr_->MatchScanned(tree_, op, lock_, watch_, status, matchScan_);
    ref_ = op.ref;
  }
  if (ownerUnsure) range->owner->SetSatisfied(1);
  return selected;
}

KoQTruth QueryScan::ownerOnKey(const KoQKeyRange& range, KoSortKey* slots, int& local) {
  const bool keep = slots == nullptr;
  if (keep && ownerMemo_.Holds(key_, keyLength_)) {
    local = ownerLocal_;
    return ownerAnswer_;
  }
  KoQueryOperandKey key;
  key.base = base_;
  key.sortKeys = slots;
  key.key = key_;
  key.remaining = keyLength_;
  local = 0;
  const KoQTruth v = range.owner->Evaluate3(key, local);
  if (keep) {
    ownerMemo_.Keep(key_, keyLength_);
    ownerAnswer_ = v;
    ownerLocal_ = local;
  }
  return v;
}

void QueryScan::record() {
  KoQCountMatched();
  // Without sort members the references alone are ordered (when several ranges may repeat an
  // object): they need no sort record.
  if (sorts_ == 0) {
    matches_.push_back(ref_);
    return;
  }
  sorted_.Add(slots_.data(), sorts_, ref_);
}

int QueryScan::runRange(KoBucket* bucket, KoCru* cursor, int16_t slot,
                                       const std::vector<IdxKeySeg>& segs, const KoQKeyRange* range) {
  int rc = position(bucket, cursor, slot, segs, range);
  if (rc == 0 && range != nullptr && range->owner != nullptr) range->owner->SetSatisfied(1);
  while (rc == 0) {
    rc = candidate(range);
    if (rc != 0) break;
    rc = next(bucket, cursor, segs, range);
    // An entry its run found inside the range was decided under this same mode already.
    if (rc == 0 && range != nullptr && withKey_ && !insideKnown_ && beyond(segs, *range, key_, keyLength_))
      rc = kBucketSeekEnd;
  }
  if (range != nullptr && range->owner != nullptr) range->owner->SetSatisfied(0);
  return rc == kBucketSeekEnd ? 0 : rc;
}

int QueryScan::candidate(const KoQKeyRange* range) {
  int rc = progress_.Step();
  if (rc != 0 || !classes_.Accepts(ref_.classId)) return rc;
  clearSlots(slots_, sorts_);
  int status = 0;
  const short selected = decide(range, status);
  if (selected != 0 && status >= 0) {
    if (status > 0) lastWarning_ = status;
    record();
  } else if (const int warning = candidateWarning(status)) {
    lastWarning_ = warning;
  } else if (status != 0) {
    return status;
  }
  return 0;
}

int QueryScan::RunPass(const Pass& pass) {
  const int16_t indexSlot = pass.slot == KoCruLocal::kObjIdSlot ? 0 : pass.slot;
  if (pass.bucket->HasIndex(indexSlot) == 0) return pass.entry != nullptr ? kBucketNoIndex : 0;
  KoCru* cursor = pass.bucket->CruCreate(pass.slot);
  if (cursor == nullptr) return kBucketNoIndex;
  std::vector<IdxKeySeg> segs;
  int rc = 0;
  // A local bucket's entries are read in runs, a leaf at a time: the whole object-id index
  // without bounds, or the key ranges of the plan.
  local_ = dynamic_cast<KoBucketLocal*>(pass.bucket);
  withKey_ = pass.entry != nullptr || local_ != nullptr;
  if (pass.entry != nullptr) rc = local_ != nullptr ? readSegments(*local_, pass.slot, segs) : kBucketNotServed;
  if (local_ != nullptr && !run_) run_.reset(new KoIndexRunEntry[size_t(kRunLength)]);
  if (rc == 0 && pass.entry == nullptr) rc = runRange(pass.bucket, cursor, pass.slot, segs, nullptr);
  for (int32_t i = 0; rc == 0 && pass.entry != nullptr && i < pass.entry->GetNumRanges(); ++i)
    rc = runRange(pass.bucket, cursor, pass.slot, segs, pass.entry->GetRange(i));
  pass.bucket->CruDelete(cursor);
  return rc;
}

int QueryScan::Finish(bool dropLater, LList* out) {
  std::vector<KoRef> refs;
  if (ordered_ && sorts_ == 0) {
    assert(!dropLater);
    int rc = orderRefs(base_, matches_);
    if (rc != 0) return rc;
  } else if (ordered_) {
    KoCompareMode mode(kKoValueCompareMode);
    int rc = emptySorted(base_, sorted_, dropLater, refs);
    if (rc != 0) return rc;
  }
  return appendRefs(out, ordered_ && sorts_ != 0 ? refs : matches_);
}

}  // namespace

int KoBucketLocal::Query(KoCru*, KoClassId* extentClass, KoQuery* query, KoClassId* queryClass, KoLockSpec* lock,
                         KoWatchSpec* watch, LList* refsOut) {
  if (extentClass == nullptr || query == nullptr || refsOut == nullptr) return kBadParameter;
  KoBase* base = GetBase();
  if (base == nullptr || objectMgr() == nullptr) return kBucketNotServed;
  KoCompareMode mode(kKoPatternCompareMode);
  PreparedQuery prepared(base);
  int rc = prepared.Make(base, extentClass, query, queryClass, true);
  if (rc != 0) return rc;
  KoQTree* tree = prepared.tree.get();
  const uint16_t sorts = prepared.sorts;
  // Only the FALSE constant proves that nothing matches; a cost is an estimate.
  if (tree->GetQTreeType() == KoQN_FALSE) return 0;

  std::unique_ptr<KoIndexPlan> plan;
  if (tree->indexUsable != 0) {
    plan = std::make_unique<KoIndexPlan>(nullptr, objectMgr());
    rc = tree->CollectPlan(0, *plan);
    if (rc < 0) return rc;
    if (plan->GetNumEntries() == 0) plan.reset();
  }
  std::vector<Pass> passes;
  if (plan) {
    for (int32_t i = 0; i < plan->GetNumEntries(); ++i) {
      const KoIndexPlanEntry* entry = plan->GetEntry(i);
      passes.push_back(Pass{entry->bucket, entry->slot, entry});
    }
  } else {
    passes.push_back(Pass{this, KoCruLocal::kObjIdSlot, nullptr});
  }
  int64_t total = 0;
  bool manySources = passes.size() > 1;
  for (const Pass& pass : passes) {
    total += pass.bucket->GetNum(pass.slot);
    if (pass.entry != nullptr && (pass.entry->GetNumRanges() > 1 || (pass.entry->flags & KoQPLAN_OVER_SET) != 0))
      manySources = true;
  }
  const bool ordered = sorts != 0 || manySources;
  Progress progress(base, total);
  QueryScan scan(base, tree, sorts, prepared.classes, lock, watch, ordered, prepared.fullMatch != 0, progress);
  const float estimate = std::max(tree->cost, 0.0f);
  scan.Reserve(static_cast<size_t>(std::min<double>(estimate, static_cast<double>(std::max<int64_t>(total, 0)))));
  // A warning that ends the scan (no right, a reference into another database) is answered with
  // the matches found before it.
  int stop = 0;
  for (const Pass& pass : passes) {
    rc = scan.RunPass(pass);
    if (rc < 0) return rc;
    if (rc > 0) {
      stop = rc;
      break;
    }
  }
  rc = scan.Finish(sorts != 0 && manySources, refsOut);
  if (rc != 0) return rc;
  return stop != 0 ? stop : scan.LastWarning();
}

int KoBucketLocal::SubQuery(LList* candidates, KoClassId* elementClass, KoQuery* query, KoClassId* queryClass,
                            KoLockSpec* lock, KoWatchSpec* watch, LList* refsOut) {
  if (candidates == nullptr || elementClass == nullptr || query == nullptr || refsOut == nullptr) return kBadParameter;
  if (candidates->Count() > 0 && candidates->ElementSize() != sizeof(KoRef)) return kBadParameter;
  KoBase* base = GetBase();
  KoMgr* mgr = objectMgr();
  if (base == nullptr || mgr == nullptr) return kBucketNotServed;
  // The caller has filtered the candidates by class: the class only chooses the description.
  KoCompareMode mode(kKoPatternCompareMode);
  PreparedQuery prepared(base);
  int rc = prepared.Make(base, elementClass, query, queryClass, false);
  if (rc != 0) return rc;
  KoQTree* tree = prepared.tree.get();
  const uint16_t sorts = prepared.sorts;
  if (tree->GetQTreeType() == KoQN_FALSE) return 0;

  const uint32_t count = candidates->Count();
  Progress progress(base, count);
  KoSortList sorted(false);
  std::vector<KoRef> matches;
  std::vector<KoSortKey> slots;
  KoMgr::MatchScan matchScan;
  int lastWarning = 0;
  for (uint32_t i = 0; i < count; ++i) {
    rc = progress.Step();
    if (rc != 0) return rc;
    KoRef ref;
    candidates->Get(i, &ref);
    if (nullRef(ref)) {
      lastWarning = KoWARN_Q_NOT_STORED;
      continue;
    }
    clearSlots(slots, sorts);
    KoQueryOperandRef op;
    op.ref = ref;
    op.sortKeys = sorts != 0 ? slots.data() : nullptr;
    op.checkAccess = prepared.fullMatch != 0;
    int status = 0;
    const short matched = mgr->MatchScanned(tree, op, lock, watch, status, matchScan);
    if (status < 0 && candidateWarning(status) == 0) return status;
    if (const int warning = candidateWarning(status)) {
      lastWarning = warning;
      if (matched == 0) continue;
    } else if (status > 0) {
      // Another warning (no right, a reference into another database): the candidate is dropped.
      continue;
    }
    if (matched == 0) continue;
    KoQCountMatched();
    if (sorts == 0) {
      matches.push_back(op.ref);
      continue;
    }
    sorted.Add(slots.data(), sorts, op.ref);
  }
  if (sorts != 0) {
    KoCompareMode valueMode(kKoValueCompareMode);
    rc = emptySorted(base, sorted, false, matches);
    if (rc != 0) return rc;
  }
  rc = appendRefs(refsOut, matches);
  return rc != 0 ? rc : lastWarning;
}
