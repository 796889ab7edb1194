#pragma once
// CList: a compact list addressed by 16-bit index (result codes as LList's).
#include <cstdint>

#include "kocore/kocore_export.h"
#include "kocore/llist.h"

// A list of at most 32767 fixed-size elements addressed by 16-bit index, in one heap block
// that doubles when full and gives back space as elements go. Results: 0, -501 (no memory, or
// the list holds 32767 elements), -502 (index out of range), -503 (element size 0).
class KOCORE_API CList {
 public:
  static constexpr int16_t kLimit = 0x7fff;

  CList() : CList(0, 0) {}
  CList(uint16_t size, int capacity);
  virtual ~CList();
  CList(const CList&) = delete;
  CList& operator=(const CList&) = delete;

  // Size 0: no storage, limit 0 (every insert answers -502), -503. Otherwise an empty list with
  // storage for capacity (taken as 16 bits) elements: 0 or -501.
  int Init(uint16_t size, int capacity);
  int Get(int16_t i, void* out) const;
  // Inserts before i (i = count appends); a full list grows by its capacity (1 from 0), the step
  // halved while it would pass the limit.
  int Insert(int16_t i, const void* element);
  int Update(int16_t i, const void* element);
  // Removes element i; when the capacity is at least twice the new count it drops by that count.
  int Delete(int16_t i);
  int Copy(const CList* other);
  // Frees the storage and empties the list.
  void Clear();

  int16_t Limit() const { return limit_; }
  int16_t Capacity() const { return capacity_; }
  int16_t Count() const { return count_; }
  uint16_t ElementSize() const { return size_; }
  uint8_t* ElementAt(int16_t i) { return i >= 0 && i < count_ ? storage_ + int32_t{i} * size_ : nullptr; }

 private:
  int16_t limit_ = 0;
  int16_t capacity_ = 0;
  int16_t count_ = 0;
  uint16_t size_ = 0;
  uint8_t* storage_ = nullptr;
};
