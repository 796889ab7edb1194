/*
 * Carries pinned record buffers between streams: Put adds a pin and parks the record's end in the
 * buffer's position, Get hands both to the next stream through Adopt, and the destructor drops the
 * pins still queued.
 */
#include "object/objqueue.h"

#include "object/objbuffer.h"
#include "object/objpool.h"
#include "object/objstream.h"

namespace {
constexpr int kQueueFull = -501;
}

KoObjBufferQueue::~KoObjBufferQueue() {
  for (KoObjBuffer* b : queue_) {
    if (pool_ != nullptr) {
      pool_->Release(b);
    } else {
      b->Unpin();
    }
  }
}

int KoObjBufferQueue::Put(KoObjStream& stream) {
  KoObjBuffer* buffer = stream.Buffer();
  if (buffer == nullptr) {
    return KoERR_OBJ_DELETED;
  }
  if (queue_.size() >= KoQUEUE_MAX) {
    return kQueueFull;
  }
  buffer->Pin();
  buffer->Seek(static_cast<uint32_t>(stream.End()));
  queue_.push_back(buffer);
  ids_.insert(keyOf(buffer->objId));
  return 0;
}

int KoObjBufferQueue::Get(KoObjStream& stream) {
  if (queue_.empty()) {
    return KoERR_SEEK_END;
  }
  KoObjBuffer* buffer = queue_.front();
  queue_.pop_front();
  // Erasing by iterator removes one entry; erasing by key would forget the object's other queued
  // records too.
  ids_.erase(ids_.find(keyOf(buffer->objId)));
  stream.Adopt(buffer, pool_);
  return 0;
}

bool KoObjBufferQueue::Holds(const KoObjId& id) const { return ids_.count(keyOf(id)) != 0; }
