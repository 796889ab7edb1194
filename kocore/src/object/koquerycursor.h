#pragma once
// KoQueryCursor: the filter a query sets on a cursor of a local bucket. It holds the compiled and
// prepared tree, the index plan (null when the cursor's own index is read whole) and the classes
// the query accepts, and turns the cursor's moves into a lazily evaluated query result: a seek
// reads index keys of the plan's ranges, tests each candidate first on its key and loads its
// record only when the key cannot decide, and counts only objects that match.
//
// The ranges are read as units in plan order (entry by entry, range by range). An object may lie
// in several units (an OR over two indexes, overlapping ranges of one index): it belongs to the
// first unit whose condition it satisfies, and later units skip it, so every matching object is
// yielded exactly once. An index over a set member holds an object once per element, so one
// range may meet it several times: such a filter collects its matches once, in plan order, at
// the first seek, and seeks move in that list.
#include <cstdint>
#include <memory>
#include <vector>

#include "kocore/koqplan.h"
#include "kocore/koqtree.h"
#include "kotypes/koclassid.h"
#include "kotypes/koref.h"

class KoBase;
class KoBucket;
class KoBucketLocal;
class KoCruLocal;
class KoMetaClass;

// Filter modes of SetFilter.
constexpr uint16_t KoQFILTER_SORT_ALLOWED = 0x0001;  // sort members are accepted
constexpr uint16_t KoQFILTER_OWN_INDEX = 0x0008;     // a plan only when it names the cursor's own index
// Not started: a plan entry or range position before the first seek.
constexpr int32_t KoQCURSOR_NOT_STARTED = -2;

class KoQueryCursor {
 public:
  explicit KoQueryCursor(KoCruLocal* cru);
  ~KoQueryCursor();
  KoQueryCursor(const KoQueryCursor&) = delete;
  KoQueryCursor& operator=(const KoQueryCursor&) = delete;

  // Frees the reading cursor (when it is not the owning one), the tree, the plan and empties
  // the class list.
  void Clear();
  // The queried class becomes setClass with its derived classes, or queryClass when that is
  // one of them (the query names a derived class of the extent's). desc: the queried class's
  // description. -2003 when a description is missing.
  int SetClasses(KoBase* base, const KoClassId& setClass, const KoClassId& queryClass, KoMetaClass*& desc);
  // 1 when an object of the reference's class may match.
  short AcceptsClass(const KoRef& ref);
  // An upper bound of the matches, for progress: the objects of the indexed classes.
  int32_t Count();
  // 1 when the candidate matches. rangeOwner: the node whose key range is read (null when the
  // whole index is); key: the candidate's index key. Warnings: 2017 object gone, 2041 locked.
  short Match(KoBase* base, KoQTree* rangeOwner, const KoRef& candidate, const uint8_t* key, uint32_t keyLength,
              KoSortKey* sortKeys, int& status);
  // 1 when the node holds for the candidate: on its key when that decides, else on its record.
  short Holds(KoBase* base, KoQTree* node, const KoRef& candidate, const uint8_t* key, uint32_t keyLength,
              int& status);

  // Units: one per range of every plan entry (one for an entry without ranges), or one for the
  // cursor's own index without plan.
  int32_t NumEntries() const;
  int32_t NumRanges(int32_t entry) const;
  // The range of a unit; null for an open range.
  const KoQKeyRange* RangeOf(int32_t entry, int32_t range) const;
  // The bucket and index slot an entry reads.
  KoBucketLocal* BucketOf(int32_t entry) const;
  int16_t SlotOf(int32_t entry) const;

  KoCruLocal* cru;
  // Keeps the nodes preparation took out of the tree while the tree lives.
  std::unique_ptr<KoQueryOptimizer> optimizer;
  std::unique_ptr<KoQTree> tree;
  KoClassId queryClass;
  KoClassList classes;
  std::unique_ptr<KoIndexPlan> plan;
  KoBucketLocal* currentBucket = nullptr;
  KoCruLocal* reader = nullptr;  // the reading cursor on the current entry's index; may be cru
  // A cursor a seek no longer needs, kept for the next seek to work on (a seek works on a copy
  // of the reading cursor, so that one finding nothing leaves the reader where it was).
  KoCruLocal* spare = nullptr;
  KoBucketLocal* spareBucket = nullptr;
  // The spare when it is one of bucket on slot (taken out of the filter), else null.
  KoCruLocal* TakeSpare(KoBucketLocal* bucket, int16_t slot);
  // Keeps a cursor of bucket as the spare; the one kept before is freed.
  void ParkReader(KoBucketLocal* bucket, KoCruLocal* cursor);
  // Makes a cursor of bucket the reading cursor; the one read before is the caller's.
  void SetReader(KoBucketLocal* bucket, KoCruLocal* cursor);
  // The cursor's bucket is going with it: the filter no longer holds it.
  void Release(const KoCruLocal* cursor);
  int32_t entryPosition = KoQCURSOR_NOT_STARTED;
  int32_t rangePosition = KoQCURSOR_NOT_STARTED;
  uint16_t sortCount = 0;
  uint16_t mode = 0;
  // The reading cursor stands on the object a seek yielded last.
  bool onObject = false;
  // Whether the plan reads an index over a set member; its matches, once collected, and the
  // position in them (-1 before the first). betweenMatches: the object yielded last left the
  // matches when they were collected again; the cursor stands just after matchPosition.
  bool OverSet() const;
  bool collected = false;
  std::vector<KoRef> matches;
  int32_t matchPosition = -1;
  bool betweenMatches = false;
  // What the collected matches were read from: the change count and key count of every index the
  // plan reads and of each plan bucket's object-id index. A store or delete since changes it.
  std::vector<int32_t> IndexStamp() const;
  std::vector<int32_t> collectedStamp;
  // The class has rights on its members: every candidate is matched on its record, nothing is
  // decided on keys.
  bool fullMatch = false;
};
