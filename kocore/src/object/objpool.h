#pragma once
// KoObjBufferPool: the record buffers of an object manager, one per object, owner and
// transaction level. In-use buffers are kept sorted by (object id as H then L, owner, level),
// where a level-0 buffer has no owner in the key; among equal keys the newest comes last and is
// the one found. Free buffers are recycled through a stack while fewer than the free-buffer
// limit are in use.
//
// Search modes of Acquire:
//   0 the exact buffer (or the object's newest lower one), else a new level-0 buffer
//   1 the buffer of this level, else a copy of the object's newest lower-level buffer (copy on
//     first write in a nested transaction), else an empty one
//   2 the buffer of this level (clearing a deleted mark of the same level), else an empty one
//     that inherits the object state of a lower-level buffer
//   4 the object's buffer at or below this level, none when it is deleted there, else an empty
//     level-0 buffer
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "object/objbuffer.h"

constexpr int KoERR_OBJ_DELETED = -2017;  // "object already deleted or not stored"
constexpr int KoERR_SEEK_END = -2005;     // "seek at beginning or end of set"
constexpr int KoERR_NOT_IN_LIST = -502;

enum KoBufSearch : int { KoBUF_EXACT = 0, KoBUF_COPY_LOWER = 1, KoBUF_THIS_LEVEL = 2, KoBUF_AT_OR_BELOW = 4 };

class KoObjBufferPool {
 public:
  KoObjBufferPool() = default;
  ~KoObjBufferPool();
  KoObjBufferPool(const KoObjBufferPool&) = delete;
  KoObjBufferPool& operator=(const KoObjBufferPool&) = delete;

  // Buffer size := record size, at least 512; builds `freeLimit` free buffers.
  int Init(uint32_t recordSize, uint16_t prefixLength, uint32_t initialDataLength, uint16_t freeLimit);
  KoObjBuffer* Acquire(const KoObjId& id, const void* owner, uint16_t level, int& found, uint32_t initialDataLength,
                       int mode);
  // The remaining pin count, 0 when the buffer left the pool's list, or -502 for a buffer the
  // pool does not hold.
  int Release(KoObjBuffer* buffer);
  KoObjectDesc* Lookup(const KoObjId& id, const void* owner, uint16_t level);
  int CommitBuffer(KoObjBuffer* buffer, uint16_t level);
  void CommitAll(uint16_t level);
  void DropAbove(uint16_t level);

  // Whether the pool holds a buffer (or a deletion) that an Acquire in the mode would hand out:
  // without one, a read may use a buffer of its own and give the same answer.
  bool Holds(const KoObjId& id, const void* owner, uint16_t level, int mode);
  // The sizes the pool makes its buffers with.
  uint32_t BufferSize() const { return bufferSize_; }
  uint16_t PrefixLength() const { return prefixLength_; }

  size_t InUse() const { return inUse_.size(); }
  size_t FreeCount() const { return free_.size(); }

 private:
  struct Key {
    KoObjId id;
    const void* owner;
    uint16_t level;
  };
  static Key KeyOf(const KoObjBuffer* b);
  static bool Less(const Key& a, const Key& b);
  struct ByKey {
    using is_transparent = void;
    bool operator()(const KoObjBuffer* a, const KoObjBuffer* b) const { return Less(KeyOf(a), KeyOf(b)); }
    bool operator()(const KoObjBuffer* a, const Key& b) const { return Less(KeyOf(a), b); }
    bool operator()(const Key& a, const KoObjBuffer* b) const { return Less(a, KeyOf(b)); }
  };
  // A multiset inserts at the end of an equal range, so the newest of a key stays last.
  using InUseSet = std::multiset<KoObjBuffer*, ByKey>;
  // Find of the sorted list: 0 with an exact or lower buffer, -502 none, -2017 deleted,
  // -2005 a lower buffer in mode 1 (handed out all the same). after: where the object's
  // buffers end.
  int Find(const Key& key, int mode, KoObjBuffer*& out, InUseSet::iterator* after = nullptr);
  // The object's newest buffer of this owner below the key's level, else its level-0 buffer.
  KoObjBuffer* FindLower(const Key& key);
  // FindLower's answer, and the newest buffer of exactly the key in exact (null when none).
  KoObjBuffer* Scan(const Key& key, KoObjBuffer*& exact, InUseSet::iterator* after = nullptr);
  InUseSet::iterator Locate(const KoObjBuffer* buffer);
  // Puts the buffer in the list, at the hint when it stands where the buffer goes.
  InUseSet::iterator Place(KoObjBuffer* buffer, InUseSet::iterator hint);
  void Insert(KoObjBuffer* buffer) { Insert(buffer, inUse_.end()); }
  void Insert(KoObjBuffer* buffer, InUseSet::iterator hint);
  void Erase(InUseSet::iterator at);
  void Recycle(KoObjBuffer* buffer);
  KoObjBuffer* TakeFree(uint32_t initialDataLength);

  uint32_t bufferSize_ = KoBUF_MIN_SIZE;
  uint16_t prefixLength_ = 0;
  uint16_t freeLimit_ = 0;
  InUseSet inUse_;
  // Where each in-use buffer stands in the list (a set's positions stay valid until erased), so
  // that a buffer given back or committed needs no search.
  using Positions = std::unordered_map<const KoObjBuffer*, InUseSet::iterator>;
  Positions positions_;
  // Nodes of both lists kept from buffers given back, for the next buffers taken: a load takes
  // and gives back one buffer, and allocating and freeing two list nodes for it cost more than
  // the rest of the pool's work.
  std::vector<InUseSet::node_type> spareEntries_;
  std::vector<Positions::node_type> sparePositions_;
  std::vector<KoObjBuffer*> free_;
  // Where the last scan's object begins in the list, while the list is unchanged.
  bool scanned_ = false;
  KoObjId scannedId_;
  InUseSet::iterator scannedFrom_;
};
