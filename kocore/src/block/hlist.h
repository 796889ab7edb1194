#pragma once
// HList: an indexed list of elements that may be far larger than memory. The elements live in a
// doubly linked chain of pages, one block of a temporary block file each; only one page is held
// in memory at a time. Inserting splits a full page, deleting merges a page into its successor
// when both fit into one. A list whose pages all fit into the first one never writes a block.
//
// Page block (the payload of one block; integers little-endian):
//   off width content
//   0   2     element count
//   2   4     block id of the previous page (0: none)
//   6   4     block id of the next page (0: none)
//   10  ...   the elements in index order: fixed: element-size bytes each;
//             variable: a 2-byte length, then that many bytes (at most the element size)
#include <cstdint>
#include <memory>
#include <vector>

#include "block/blkhandle.h"

// Status codes of the list.
constexpr int kHlNotOpen = -501;      // list not open; no memory; the block layer reported -322
constexpr int kHlOutOfRange = -502;
constexpr int kHlDiskFull = -504;
constexpr int kHlFullButDone = 504;   // stored although the disk reported full
constexpr int kHlTooLong = -505;      // the element is longer than the element size
constexpr int kHlBadPage = -324;      // a page block that does not hold what its header says

class HListPage {
 public:
  uint32_t id = 0;           // 0 while the page has no block
  uint32_t previous = 0;
  uint32_t next = 0;
  uint16_t count = 0;
  bool changed = false;

  // Where element i starts in bytes (the length prefix, for variable elements).
  size_t OffsetOf(uint16_t i, bool fixed, uint16_t elementSize) const;
  // The element's bytes and length.
  const uint8_t* Element(uint16_t i, bool fixed, uint16_t elementSize, uint16_t* length) const;
  void Insert(uint16_t i, const void* data, uint16_t length, bool fixed, uint16_t elementSize);
  void Erase(uint16_t i, bool fixed, uint16_t elementSize);
  void Replace(uint16_t i, const void* data, uint16_t length, bool fixed, uint16_t elementSize);
  // Bytes of elements in use.
  size_t Used() const { return bytes.size(); }
  void Reset();

  std::vector<uint8_t> bytes;  // the elements as in the page block after its header
};

// The page store: the temporary block file and its page geometry.
class HListFile {
 public:
  BlkHandle handle;
  uint16_t elementSize = 0;
  int fixed = 1;
  uint16_t perPage = 0;          // elements per page; a page splits when it holds more
  uint32_t pageSize = 0;         // bytes of a page block, header included, for the usual page
  std::vector<uint8_t> io;       // the page I/O buffer

  uint32_t Width() const { return fixed ? elementSize : elementSize + 2u; }
  int Load(HListPage& page, uint32_t blockId);
  int Store(HListPage& page);
  int Delete(HListPage& page);
};

class HList {
 public:
  // Sizes and creates the page store; *error receives 0, -501 or the block file's error, and on
  // any error the list stays closed. The temporary file goes into folder (null or empty: the
  // process's temporary folder, TMPDIR or else /tmp), never into the current folder.
  HList(uint16_t elementSize, int32_t expected, int fixed, int* error, const char* folder = nullptr);
  virtual ~HList();
  HList(const HList&) = delete;
  HList& operator=(const HList&) = delete;

  // Copies element x (at most the element size) to out.
  int Get(uint32_t x, void* out);
  // 0 when not open or x is out of range; the element size for fixed elements, else x's length.
  uint16_t GetElemSize(uint32_t x);
  // Inserts before x (x = count appends); length 0 means the element size.
  int Insert(uint32_t x, const void* element, int length);
  int Append(const void* element, int length) { return Insert(count_, element, length); }
  int Put(uint32_t x, const void* element, int length);
  int Delete(uint32_t x);
  void Clear();

  uint32_t Count() const { return count_; }
  bool IsOpen() const { return file_ != nullptr; }
  uint16_t ElementsPerPage() const { return file_ ? file_->perPage : 0; }
  uint32_t GranuleSize() const;
  uint32_t FirstPage() const { return first_; }
  uint32_t LastPage() const { return last_; }
  const HListPage& CachedPage() const { return page_; }
  HListFile* PageStore() const { return file_.get(); }
  // The temporary file's name (empty when not open).
  const char* FileName() const;

 private:
  int Position(uint32_t x);
  int Split(uint32_t x, uint32_t countBefore);
  void Merge();
  int CheckLength(int length, uint16_t* out) const;

  std::unique_ptr<HListFile> file_;
  uint32_t first_ = 0;
  uint32_t last_ = 0;
  uint32_t count_ = 0;   // T
  uint32_t lastX_ = 0;   // L
  uint32_t firstX_ = 0;  // F: index of the cached page's first element
  HListPage page_;
};
