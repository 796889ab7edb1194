#pragma once
// The node cache of one tree: nodes and value-chain pages by block id, with use counts, a list of
// unused objects evicted least recently unused first, and a generation that marks every cached
// object stale at once (after an abort, or when another process changed a shared file).
#include <cstdint>
#include <memory>
#include <vector>

// What the cache holds: a node (type 1) or a value-chain page (type -1).
class IdxCached {
 public:
  virtual ~IdxCached() = default;
};

class IdxNodeCache {
 public:
  static constexpr int8_t kNode = 1;
  static constexpr int8_t kPage = -1;
  static constexpr int8_t kAny = 0;

  explicit IdxNodeCache(int16_t capacity) : capacity_(capacity < 0 ? 0 : capacity) {}
  ~IdxNodeCache() { Destroy(); }
  IdxNodeCache(const IdxNodeCache&) = delete;
  IdxNodeCache& operator=(const IdxNodeCache&) = delete;

  // Takes the object; on any error the caller keeps it.
  int Add(uint32_t block, int8_t type, IdxCached* object);
  // 0 or 1301 (stale: reload, then Restamp); *object is set in both cases.
  int Use(uint32_t block, int8_t type, IdxCached** object);
  // Remaining uses, or an error. With wantObject, an object whose last use ends leaves the cache
  // and is handed to the caller instead of waiting on the unused list.
  int Unuse(uint32_t block, int8_t type, IdxCached** wantObject = nullptr);
  // Removes the element; the object is handed out through object, or deleted when it is null.
  int Remove(uint32_t block, int8_t type, IdxCached** object = nullptr);
  int Restamp(uint32_t block, int8_t type, IdxCached* object);
  // Index of the element, or -1304 with *insertAt the insertion index.
  int Find(uint32_t block, int* insertAt = nullptr) const;
  void Destroy();

  int32_t generation() const { return generation_; }
  void setGeneration(int32_t g) { generation_ = g; }
  int16_t capacity() const { return capacity_; }
  size_t size() const { return entries_.size(); }
  size_t unusedCount() const { return lru_.size(); }
  // The use count of a cached block, -1 when absent (for checks).
  int usesOf(uint32_t block) const;
  IdxCached* objectOf(uint32_t block) const {
    int i = Find(block);
    return i < 0 ? nullptr : entries_[i].object;
  }

 private:
  struct Element {
    uint32_t block = 0;
    IdxCached* object = nullptr;
    int32_t stamp = 0;
    int16_t uses = 0;
    int8_t type = 0;
  };
  void dropLru(uint32_t block);

  std::vector<Element> entries_;  // sorted by block id
  std::vector<uint32_t> lru_;     // unused blocks, oldest first
  int32_t generation_ = 0;
  int16_t capacity_;
};
