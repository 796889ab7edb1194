#pragma once
// GranReadCache: a bounded cache of clean pages of one granule file, as the file holds them.
// Pages are kPageBytes long and aligned in the file (a page may run past the file's end; it
// then keeps only the bytes that existed when it was read). A page is filled by a read of the
// file itself and dropped by every write that touches it, so what the cache answers is always
// what the file holds, whatever transaction or replay wrote last. The least recently used page
// goes when the budget is spent.
//
// Used under the process-wide API lock only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class GranReadCache {
 public:
  static constexpr uint32_t kPageBytes = 4096;

  explicit GranReadCache(size_t budgetBytes);
  GranReadCache(const GranReadCache&) = delete;
  GranReadCache& operator=(const GranReadCache&) = delete;

  // The page's bytes when it is cached and holds at least `needed` bytes (marked most recently
  // used), else null.
  const uint8_t* Find(uint64_t page, uint32_t needed);
  // Room for the page's bytes, evicting the least recently used page when the budget is spent;
  // the page counts as empty until Filled.
  uint8_t* Prepare(uint64_t page);
  void Filled(uint64_t page, uint32_t valid);
  // Forgets every page that holds a byte of [offset, offset + length).
  void Drop(uint64_t offset, uint64_t length);
  void Clear();

  // The vio open epoch the pages were read under (see vioReadyEpoch).
  uint32_t epoch = 0;
  size_t PageCount() const { return pages_.size(); }

 private:
  struct Page {
    uint64_t number = 0;
    uint32_t valid = 0;
    Page* older = nullptr;
    Page* newer = nullptr;
    std::unique_ptr<uint8_t[]> bytes;
  };
  void unlink(Page& p);
  void pushNewest(Page& p);
  void release(std::unordered_map<uint64_t, Page*>::iterator it);

  size_t capacity_;  // pages
  std::unordered_map<uint64_t, Page*> pages_;
  std::vector<std::unique_ptr<Page>> store_;  // every page made, reused once freed
  std::vector<Page*> free_;
  Page* oldest_ = nullptr;
  Page* newest_ = nullptr;  // a block read asks for its page several times in a row
};
