/*
 * Binary search over a vector kept in order gives each class id its place, and Insert relies on
 * the position a failed Search leaves behind to keep that order. The bucket table uses the same
 * search with version 0, but first tries the class it found last. Insert does not replace an
 * existing entry, so the remembered bucket stays right until Clear forgets it.
 */
#include "lock/koclassidtab.h"

int KoClassIdTable::Search(const KoClassId& id, Element& element, int32_t& position) const {
  int32_t lo = 0;
  int32_t hi = Count() - 1;
  int32_t mid = 0;
  int last = 0;
  while (hi >= lo) {
    mid = (lo + hi) / 2;
    const KoClassId& at = elements_[static_cast<size_t>(mid)].id;
    last = at.classNumber != id.classNumber
               ? (id.classNumber < at.classNumber ? -1 : 1)
               : (id.version == at.version ? 0 : (id.version < at.version ? -1 : 1));
    if (last == 0) {
      element = elements_[static_cast<size_t>(mid)];
      position = mid;
      return 0;
    }
    if (last < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  // Example: with class numbers 10, 20, 30 and 25 sought, mid goes to 1, then 2, where 25 is
  // smaller, so the position is 2, just before 30.
  position = last > 0 ? mid + 1 : mid;
  return kErrClassIdNotFound;
}

int KoClassIdTable::Insert(const KoClassId& id, void* pointer, int32_t& position) {
  Element found{};
  if (Search(id, found, position) == 0) return 0;
  elements_.insert(elements_.begin() + position, Element{id, pointer});
  return 0;
}

int KoClassIdTable::GetAt(int32_t position, void*& pointer) const {
  if (position < 0 || position >= Count()) {
    pointer = nullptr;
    return kErrClassIdNotFound;
  }
  pointer = elements_[static_cast<size_t>(position)].pointer;
  return 0;
}

int KoBucketTable::Find(uint16_t classNumber, KoBucket*& bucket) {
  // lastHit_ is wider than a class number, so -1 matches none.
  if (lastHit_ == classNumber) {
    bucket = lastBucket_;
    return 0;
  }
  Element element{};
  int32_t position = 0;
  if (Search(KoClassId(classNumber, 0), element, position) != 0) {
    bucket = nullptr;
    return kErrBucketNotFound;
  }
  bucket = static_cast<KoBucket*>(element.pointer);
  lastHit_ = classNumber;
  lastBucket_ = bucket;
  return 0;
}

int KoBucketTable::Insert(uint16_t classNumber, KoBucket* bucket) {
  int32_t position = 0;
  return KoClassIdTable::Insert(KoClassId(classNumber, 0), bucket, position) == 0 ? 0
                                                                                  : kErrBucketTooManyClasses;
}
