#pragma once
// GranReadCache: a bounded cache of clean pages of one granule file, as the file holds them.
// Pages are kPageBytes long (small enough that a random read the cache misses copies little more
// than it needs, large enough that a walk in block order reads each page once) and aligned in the file (a page may run past the file's end; it
// then keeps only the bytes that existed when it was read). A page is filled by a read of the
// file itself and dropped by every write that touches it, so what the cache answers is always
// what the file holds, whatever transaction or replay wrote last. When the budget is spent a
// page not asked for since the clock hand last passed it goes (second chance).
//
// A load asks for pages in random order: a lookup is one probe of an open-addressed table of
// slots that hold the page number, its frame and its valid length, and the page's use is one bit
// set, so that a hit touches no list and no other page's bookkeeping.
//
// Used under the process-wide API lock only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class GranReadCache {
 public:
  static constexpr uint32_t kPageBytes = 2048;

  explicit GranReadCache(size_t budgetBytes);
  GranReadCache(const GranReadCache&) = delete;
  GranReadCache& operator=(const GranReadCache&) = delete;

  // The page's bytes when it is cached and holds at least `needed` bytes (marked used), else null;
  // valid, when given, is set to how many it holds.
  const uint8_t* Find(uint64_t page, uint32_t needed, uint32_t* valid = nullptr);
  // When the page is cached, starts fetching its bytes from `from` on (two cache lines) into the
  // processor's cache, for a Find a little later. Changes nothing.
  void Prefetch(uint64_t page, uint32_t from) const;
  // Room for the page's bytes, evicting a page when the budget is spent; the page counts as
  // empty until Filled.
  uint8_t* Prepare(uint64_t page);
  void Filled(uint64_t page, uint32_t valid);
  // Forgets every page that holds a byte of [offset, offset + length).
  void Drop(uint64_t offset, uint64_t length);
  void Clear();

  // The vio open epoch the pages were read under (see vioReadyEpoch), and the process's count of
  // closed OS handles when it was last checked (see vioCloseCount).
  uint32_t epoch = 0;
  uint32_t closesSeen = 0;
  bool checked = false;  // epoch and closesSeen hold what the last check found
  size_t PageCount() const { return count_; }

 private:
  static constexpr uint32_t kNoFrame = UINT32_MAX;
  struct Slot {
    uint64_t page = 0;
    uint32_t frame = kNoFrame;  // kNoFrame: empty slot
    uint32_t valid = 0;
  };
  // The slot holding the page, or the empty slot where it would go.
  size_t probe(uint64_t page) const;
  size_t home(uint64_t page) const;
  // Empties a full slot, moving later slots of the run back so that every probe still finds them.
  void remove(size_t slot);
  uint32_t takeFrame();

  size_t capacity_;  // pages
  size_t count_ = 0;
  std::vector<Slot> slots_;  // twice the capacity at least, a power of two
  int shift_ = 0;            // 64 - log2(slots_.size())
  // Per frame: the bytes, the page held (for the clock hand), whether it holds one, and its use bit.
  std::vector<std::unique_ptr<uint8_t[]>> bytes_;
  std::vector<uint64_t> framePage_;
  std::vector<uint8_t> frameHeld_;
  std::vector<uint8_t> used_;
  std::vector<uint32_t> free_;  // frames made and not holding a page
  size_t hand_ = 0;
};
