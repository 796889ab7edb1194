#pragma once
// KoObjBufferPool: the record buffers of an object manager, one per object, owner and
// transaction level. The in-use buffers of one object are chained in order of (owner, level),
// where a level-0 buffer has no owner in the key; among equal keys the newest comes last and is
// the one found. A table with open addressing leads from an object id to the object's first
// buffer; the chain links live in the buffers. Free buffers are recycled through a stack while
// fewer than the free-buffer limit are in use.
//
// Search modes of Acquire:
//   0 the exact buffer (or the object's newest lower one), else a new level-0 buffer
//   1 the buffer of this level, else a copy of the object's newest lower-level buffer (copy on
//     first write in a nested transaction), else an empty one
//   2 the buffer of this level (clearing a deleted mark of the same level), else an empty one
//     that inherits the object state of a lower-level buffer
//   4 the object's buffer at or below this level, none when it is deleted there, else an empty
//     level-0 buffer
#include <cstddef>
#include <cstdint>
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

  size_t InUse() const { return inUse_; }
  size_t FreeCount() const { return free_.size(); }

 private:
  struct Key {
    KoObjId id;
    const void* owner;
    uint16_t level;
  };
  static Key KeyOf(const KoObjBuffer* b);
  static bool Less(const Key& a, const Key& b);
  // Find of the object's chain: 0 with an exact or lower buffer, -502 none, -2017 deleted,
  // -2005 a lower buffer in mode 1 (handed out all the same).
  int Find(const Key& key, int mode, KoObjBuffer*& out);
  // The object's newest buffer of this owner below the key's level, else its level-0 buffer.
  KoObjBuffer* FindLower(const Key& key);
  // FindLower's answer, and the newest buffer of exactly the key in exact (null when none).
  KoObjBuffer* Scan(const Key& key, KoObjBuffer*& exact);
  // The table slot of the object's chain, or the empty slot where it would go.
  size_t SlotOf(const KoObjId& id) const;
  size_t HomeOf(const KoObjId& id) const;
  KoObjBuffer* FirstOf(const KoObjId& id) const;
  // Puts the buffer in its object's chain, after every buffer of the same key.
  void Place(KoObjBuffer* buffer);
  // Takes the buffer out of its chain (and the chain out of the table when it was the last).
  void Unlink(KoObjBuffer* buffer);
  void Insert(KoObjBuffer* buffer);
  void Erase(KoObjBuffer* buffer);
  void RemoveSlot(size_t slot);
  // Rebuilds the table with 2^shift slots.
  void Rehash(uint8_t shift);
  // Every in-use buffer, chain by chain, each chain in key order.
  std::vector<KoObjBuffer*> All() const;
  void Recycle(KoObjBuffer* buffer);
  KoObjBuffer* TakeFree(uint32_t initialDataLength);

  uint32_t bufferSize_ = KoBUF_MIN_SIZE;
  uint16_t prefixLength_ = 0;
  uint16_t freeLimit_ = 0;
  size_t inUse_ = 0;
  // The first buffer of each object with buffers in use, by linear probing from the id's home
  // slot; a power of two in size, at most half full.
  std::vector<KoObjBuffer*> firsts_;
  size_t objects_ = 0;
  uint8_t tableShift_ = 0;
  std::vector<KoObjBuffer*> free_;
};
