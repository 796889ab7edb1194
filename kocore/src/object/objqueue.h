#pragma once
// KoObjBufferQueue: record buffers carried from one stream to another in batches, first in
// first out. A queued buffer holds the pin it was given when it was put; the stream that gets
// it takes that pin over.
#include <cstdint>
#include <deque>
#include <set>

#include "kotypes/koobjid.h"

class KoObjBuffer;
class KoObjBufferPool;
class KoObjStream;

constexpr uint32_t KoQUEUE_MAX = 0xFFFF;  // positions are 16 bits

class KoObjBufferQueue {
 public:
  explicit KoObjBufferQueue(KoObjBufferPool* pool) : pool_(pool) {}
  ~KoObjBufferQueue();
  KoObjBufferQueue(const KoObjBufferQueue&) = delete;
  KoObjBufferQueue& operator=(const KoObjBufferQueue&) = delete;

  // Pins the stream's buffer, positions it at the stream's end and appends it; -501 when the
  // queue is full (the pin is given back), -2017 for a stream without a buffer.
  int Put(KoObjStream& stream);
  // Releases the stream's buffer and gives it the first queued one, its end at the buffer's
  // position; -2005 when the queue is empty.
  int Get(KoObjStream& stream);
  // Whether a record of the object is queued.
  bool Holds(const KoObjId& id) const;
  uint32_t Count() const { return static_cast<uint32_t>(queue_.size()); }

 private:
  // An object's identity (H, L) as one number.
  static uint64_t keyOf(const KoObjId& id) { return (uint64_t(id.H) << 32) | id.L; }

  KoObjBufferPool* pool_;
  std::deque<KoObjBuffer*> queue_;
  std::multiset<uint64_t> ids_;  // of the queued records, so that a walk can tell what is queued
};
