#pragma once
// Lists of fixed-size elements addressed by 32-bit index, stored in a MemFile (element i at
// offset i x element size), and two sorted forms found by binary search: SortedLList with a
// plain compare function, KeyedLList with a comparator object.
//
// Invariants: count <= capacity; the storage holds exactly capacity x element size bytes.
// Results: 0, kListNoMemory (-501), kListBadIndex (-502: index out of range, key not found).
// Not thread-safe: callers serialise.
#include <cstdint>

#include "kocore/kocore_export.h"
#include "kotypes/memfile.h"

enum : int {
  kListNoMemory = -501,
  kListBadIndex = -502,
  kListNoElementSize = -503,  // CList only
};

class KOCORE_API LList {
 public:
  // Capacity dropped in one step once that many elements are unused.
  static constexpr uint32_t kShrinkStep = 10;

  LList() : LList(4, 0) {}
  LList(uint16_t size, uint32_t capacity);
  virtual ~LList();
  LList(const LList&) = delete;
  LList& operator=(const LList&) = delete;

  // Element size set, list emptied, storage sized for capacity elements: 0, or -501 when the
  // storage cannot be had (the list is then unchanged).
  int Init(uint16_t size, uint32_t capacity);
  // Empties the list and frees the storage.
  void Clear();

  int Get(uint32_t i, void* out) const;
  // Inserts before index i (i = count appends); a full list grows by one element.
  int Insert(uint32_t i, const void* element);
  // Appends n elements (n * size bytes), leaving the list as n appending Inserts would: 0, or
  // the first refusal with the elements before it appended.
  int AppendRun(uint32_t n, const void* elements);
  // Room for capacity elements in one step (a list never shrinks here): 0, or -501 and the list
  // unchanged.
  int Reserve(uint32_t capacity);
  int Update(uint32_t i, const void* element);
  // Removes element i; the capacity drops by 10 whenever count <= capacity - 10.
  int Delete(uint32_t i);
  // Appends n elements read from the source's current position, which does not move. When
  // they do not fit, the capacity grows by count + n. -501 when the source does not hold them.
  int Import(uint32_t n, MemFile* source);
  // Becomes a copy of other: element size, capacity, count and elements; -501 (and unchanged)
  // when the storage cannot be had.
  int Copy(const LList* other);

  uint32_t Count() const { return count_; }
  uint32_t Capacity() const { return capacity_; }
  uint16_t ElementSize() const { return size_; }
  // Address of element i, or null; valid until the list next changes.
  uint8_t* ElementAt(uint32_t i);
  const uint8_t* ElementAt(uint32_t i) const;

 protected:
  // Binary search with a compare of key against element: 0 and the index of an equal element,
  // or -502 and the index at which the key would be inserted.
  template <class Compare>
  int Search(const void* key, int32_t* outIndex, void* outElement, Compare compare) const;

 private:
  int Resize(uint32_t capacity);

  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  uint16_t size_ = 0;
  MemFile storage_;
};

class KOCORE_API SortedLList : public LList {
 public:
  // Negative when the key sorts before the element, 0 when equal, positive after.
  using CompareFunction = int (*)(const void* key, const void* element);

  SortedLList(uint16_t size, CompareFunction compare, uint32_t capacity);

  // Inserts at the place Find names (before an equal element); *outIndex, when given,
  // receives the index. 0, or -501.
  int InsertSorted(const void* element, int32_t* outIndex);
  // 0 with the index of an equal element (copied to outElement when given); -502 with the
  // index at which the key would go. Among equal elements, the first one the bisection probes.
  int Find(const void* key, int32_t* outIndex, void* outElement) const;
  // -502 when i is no index; otherwise the compare of key with element i, the element copied
  // out when that is 0 and outElement is given.
  int MatchAt(uint32_t i, const void* key, void* outElement) const;

 private:
  CompareFunction compare_;
};

// A comparator object for KeyedLList. A subclass may offer several orders; the list calls the
// member function it is given.
class KOCORE_API KeyComparator {
 public:
  virtual int Compare(const void* key, const void* element);
  virtual int CompareSecondary(const void* key, const void* element);
  virtual int CompareTertiary(const void* key, const void* element);
  virtual ~KeyComparator();
};

class KOCORE_API KeyedLList : public LList {
 public:
  using CompareMember = int (KeyComparator::*)(const void* key, const void* element);

  KeyedLList() = default;
  KeyedLList(uint16_t size, KeyComparator* comparator, CompareMember compare, uint32_t capacity);

  // Element size, comparator (not owned), its compare member and capacity; the list emptied.
  int Init(uint16_t size, KeyComparator* comparator, CompareMember compare, uint32_t capacity);
  // As SortedLList's; without a comparator both answer -502.
  int InsertSorted(const void* element, int32_t* outIndex);
  int Find(const void* key, int32_t* outIndex, void* outElement) const;

 private:
  KeyComparator* comparator_ = nullptr;
  CompareMember compare_ = nullptr;
};
