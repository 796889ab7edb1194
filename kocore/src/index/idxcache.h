#pragma once
// The node cache of one tree: nodes and value-chain pages by block id, with use counts, a list of
// unused objects evicted least recently unused first, and a generation that marks every cached
// object stale at once (after an abort, or when another process changed a shared file).
#include <cstdint>
#include <memory>
#include <unordered_map>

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

  // Takes the object; on any error the caller keeps it. A block already cached is refused while
  // its object is current or in use, so an object someone holds is never freed.
  int Add(uint32_t block, int8_t type, IdxCached* object);
  // 0 or 1301 (stale: reload, then Restamp); *object is set in both cases.
  int Use(uint32_t block, int8_t type, IdxCached** object);
  // The current object of a block, without a use: valid only until the next change of the
  // cache. An unused one becomes the most recently used. Null when absent, of another type or stale.
  IdxCached* Peek(uint32_t block, int8_t type);
  // Remaining uses, or an error. With wantObject, an object whose last use ends leaves the cache
  // and is handed to the caller instead of waiting on the unused list.
  int Unuse(uint32_t block, int8_t type, IdxCached** wantObject = nullptr);
  // Gives up a use of object when the cache holds it under block (true), in one lookup.
  bool UnuseHeld(uint32_t block, const IdxCached* object);
  // Removes the element; the object is handed out through object, or deleted when it is null.
  // Without object, an element in use stays and the answer is kCacheType: its holder owns it.
  int Remove(uint32_t block, int8_t type, IdxCached** object = nullptr);
  // Drops a block that nobody uses and whose object is stale (another process or an abort may
  // have given the block a new kind); 0, or kCacheType when it is current or held.
  int DropStale(uint32_t block);
  int Restamp(uint32_t block, int8_t type, IdxCached* object);
  // A node the cache evicted, handed out for reuse instead of a new one (null when there is none):
  // a miss then costs no allocation, neither of the node nor of the hash's element.
  IdxCached* TakeSpareNode();
  // 0 when the block is cached, else -1304.
  int Find(uint32_t block) const { return entries_.count(block) ? 0 : -1304; }
  void Destroy();

  // Counts every object that left the cache or was deleted: a remembered object pointer is alive
  // while this count is unchanged.
  uint64_t drops() const { return drops_; }
  // For objects deleted outside the cache.
  void noteDrop() { ++drops_; }
  int32_t generation() const { return generation_; }
  void setGeneration(int32_t g) { generation_ = g; }
  int16_t capacity() const { return capacity_; }
  size_t size() const { return entries_.size(); }
  size_t unusedCount() const { return unusedCount_; }
  // The use count of a cached block, -1 when absent (for checks).
  int usesOf(uint32_t block) const;
  IdxCached* objectOf(uint32_t block) const {
    auto it = entries_.find(block);
    return it == entries_.end() ? nullptr : it->second.object;
  }

 private:
  struct Element {
    IdxCached* object = nullptr;
    int32_t stamp = 0;
    uint32_t block = 0;
    int16_t uses = 0;
    int8_t type = 0;
    bool unused = false;  // on the unused list (uses is 0)
    Element* older = nullptr;
    Element* newer = nullptr;
  };
  void dropLru(Element& e);
  void pushLru(Element& e);
  using Map = std::unordered_map<uint32_t, Element>;
  int unuse(Map::iterator it, IdxCached** wantObject);
  void evictOldest();
  void dropSpare();

  // A hash of block ids and an unused list threaded through the elements (which the hash never
  // moves) keep every operation O(1) and free of allocation, also with caches of thousands of nodes.
  Map entries_;
  // The element of the last evicted block, kept out of the hash for the next Add; its object is
  // the evicted node until TakeSpareNode hands it out (null then, or for an evicted chain page).
  Map::node_type spare_;
  Element* oldest_ = nullptr;  // the unused list, oldest first
  Element* newest_ = nullptr;
  size_t unusedCount_ = 0;
  int32_t generation_ = 0;
  uint64_t drops_ = 0;
  int16_t capacity_;
};
