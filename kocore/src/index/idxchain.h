#pragma once
// Value chains of duplicate keys (page layout in idxformat.h). A key with one value keeps it
// inline in its entry slot; from the second value on the values live in a doubly linked list of
// pages in ascending value order, the head page's previous link naming the last page.
#include <cstdint>
#include <vector>

#include "index/idxcache.h"
#include "index/idxformat.h"
#include "index/idxkey.h"

// Where a cursor stands among the values of its key.
struct IdxValuePos {
  static constexpr int16_t kAfter = -1;
  static constexpr int16_t kBefore = -2;
  uint16_t generation = 0;
  int16_t index = 0;  // in the page; 0 for an inline value
  uint32_t page = 0;  // 0 for an inline value
  uint8_t value[idx::kMaxValueSize] = {};
};

class IdxChainPage : public IdxCached {
 public:
  explicit IdxChainPage(const IdxTreeDesc* desc);
  int Read(uint32_t block);
  int Write();
  int Free();
  int ValueAt(int index, uint8_t* out) const;
  int Find(const uint8_t* value, int* index) const;
  int InsertAt(int index, const uint8_t* value);
  int RemoveAt(int index);

  const uint8_t* value(int index) const {
    return buffer_.data() + idx::kPageValues + index * desc_->valueSize;
  }
  bool full() const { return count_ >= desc_->valuesPerPage; }
  uint32_t block() const { return block_; }
  uint32_t next = 0;
  uint32_t prev = 0;
  int count() const { return count_; }
  // Takes over another page's values and links (its block id excepted).
  void CopyValues(const IdxChainPage& other);
  void Clear();
  void TakeRange(IdxChainPage& from, int start);

 private:
  const IdxTreeDesc* desc_;
  std::vector<uint8_t> buffer_;
  uint32_t block_ = 0;
  int count_ = 0;
};

// One use of a chain page of the tree's cache.
class IdxPageRef {
 public:
  explicit IdxPageRef(IdxTreeDesc* desc) : desc_(desc) {}
  ~IdxPageRef() { reset(); }
  IdxPageRef(const IdxPageRef&) = delete;
  IdxPageRef& operator=(const IdxPageRef&) = delete;
  int load(uint32_t block);
  // A page made in memory, cached once written.
  void fresh();
  void reset();
  IdxChainPage* get() const { return page_; }
  IdxChainPage* operator->() const { return page_; }

 private:
  IdxTreeDesc* desc_;
  IdxChainPage* page_ = nullptr;
};

// Slot-level operations on the entry slot of a key (flag byte, then the value or the head id).
// Each answers 1403 when the slot changed (the caller rewrites the entry), 0, or an error.
namespace idxchain {
int AddValue(IdxTreeDesc* desc, uint8_t* slot, uint8_t* slotLen, const uint8_t* value, IdxValuePos* pos);
// value null: the value under pos. An inline slot loses its value whatever it is (length 0).
int RemoveValue(IdxTreeDesc* desc, uint8_t* slot, uint8_t* slotLen, const uint8_t* value, IdxValuePos* pos);
int FindValue(IdxTreeDesc* desc, const uint8_t* slot, const uint8_t* value, IdxValuePos* pos);
// how 0 first value, 2 last value, 1 move by *n values (1401 before the first, 1402 after the
// last, *n then holding the steps not done).
int PositionValue(IdxTreeDesc* desc, const uint8_t* slot, int how, int* n, IdxValuePos* pos);
int64_t CountValues(IdxTreeDesc* desc, const uint8_t* slot, bool freePages, int* status);
uint32_t HeadOf(const IdxTreeDesc* desc, const uint8_t* slot);
}  // namespace idxchain
