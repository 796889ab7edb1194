#pragma once
// KoClassIdTable: pointers kept by class id, sorted by class number and then version (unsigned),
// found by halving search. KoBucketTable: the object manager's buckets by class number (version
// 0), with the last hit remembered; it does not own the buckets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kotypes/koclassid.h"

class KoBucket;

constexpr int kErrClassIdNotFound = -502;
constexpr int kErrBucketNotFound = -2090;
constexpr int kErrBucketTooManyClasses = -2091;

class KoClassIdTable {
 public:
  struct Element {
    KoClassId id;
    void* pointer;
  };

  // 0 with the element and its position; -502 with the position where it would go (0 when
  // empty).
  int Search(const KoClassId& id, Element& element, int32_t& position) const;
  // Inserts at the search position when absent; a present id changes nothing (0 either way).
  int Insert(const KoClassId& id, void* pointer, int32_t& position);
  // -502 and a null pointer for a position outside the table.
  int GetAt(int32_t position, void*& pointer) const;
  void Clear() { elements_.clear(); }
  int32_t Count() const { return static_cast<int32_t>(elements_.size()); }

 private:
  std::vector<Element> elements_;
};

class KoBucketTable : public KoClassIdTable {
 public:
  // -2090 and a null bucket when the class has none.
  int Find(uint16_t classNumber, KoBucket*& bucket);
  int Insert(uint16_t classNumber, KoBucket* bucket);
  void Clear() {
    KoClassIdTable::Clear();
    lastHit_ = kNoHit;
  }

 private:
  static constexpr int32_t kNoHit = -1;
  int32_t lastHit_ = kNoHit;  // class number of the last hit, -1 for none
  KoBucket* lastBucket_ = nullptr;
};
