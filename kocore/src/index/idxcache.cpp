/*
 * Looks blocks up in a hash and moves each element between two states: held, with a use count
 * above zero, and waiting on the unused list. Add and Use take a use, and giving back the last one
 * queues the element or lets its object go. Going over capacity evicts from the old end of the
 * list into a single spare, which the next Add refills. An element whose stamp differs from the
 * generation is stale and needs a reload and Restamp.
 */
#include "index/idxcache.h"

#include <cassert>

#include "index/idxformat.h"

int IdxNodeCache::usesOf(uint32_t block) const {
  auto it = entries_.find(block);
  return it == entries_.end() ? -1 : it->second.uses;
}

// Does nothing for an element off the list, so callers need not check first.
void IdxNodeCache::dropLru(Element& e) {
  if (!e.unused) return;
  (e.older ? e.older->newer : oldest_) = e.newer;
  (e.newer ? e.newer->older : newest_) = e.older;
  e.older = e.newer = nullptr;
  e.unused = false;
  --unusedCount_;
}

void IdxNodeCache::pushLru(Element& e) {
  assert(!e.unused && e.uses == 0);
  e.older = newest_;
  e.newer = nullptr;
  (newest_ ? newest_->newer : oldest_) = &e;
  newest_ = &e;
  e.unused = true;
  ++unusedCount_;
}

int IdxNodeCache::Add(uint32_t block, int8_t type, IdxCached* object) {
  auto it = entries_.find(block);
  if (it != entries_.end()) {
    Element& e = it->second;
    if (e.stamp == generation_ || e.uses > 0) return idx::kCacheExists;
    // Adding the object the element already holds must not delete it.
    if (e.object != object) {
      delete e.object;
      ++drops_;
    }
    dropLru(e);
    e.object = object;
    e.type = type;
    e.uses = 1;
    e.stamp = generation_;
    return 0;
  }
  Element e;
  e.object = object;
  e.stamp = generation_;
  e.block = block;
  e.uses = 1;
  e.type = type;
  if (spare_) {
    // A spare object nobody took is deleted here, before the assignment below overwrites its only
    // pointer.
    dropSpare();
    spare_.key() = block;
    spare_.mapped() = e;
    entries_.insert(std::move(spare_));
    spare_ = Map::node_type();
  } else {
    entries_.emplace(block, e);
  }
  return 0;
}

int IdxNodeCache::Use(uint32_t block, int8_t type, IdxCached** object) {
  auto it = entries_.find(block);
  if (it == entries_.end()) return idx::kCacheAbsent;
  Element& e = it->second;
  if (type != kAny && e.type != type) return idx::kCacheType;
  // A held element must be off the list, or eviction could take it. A stale hit counts as a use
  // too, so a caller whose reload fails still has to give it back.
  dropLru(e);
  ++e.uses;
  *object = e.object;
  return e.stamp == generation_ ? 0 : idx::kCacheStale;
}

IdxCached* IdxNodeCache::Peek(uint32_t block, int8_t type) {
  auto it = entries_.find(block);
  if (it == entries_.end()) return nullptr;
  Element& e = it->second;
  if (e.type != type || e.stamp != generation_) return nullptr;
  if (e.unused) {
    dropLru(e);
    pushLru(e);
  }
  return e.object;
}

int IdxNodeCache::Unuse(uint32_t block, int8_t type, IdxCached** wantObject) {
  auto it = entries_.find(block);
  if (it == entries_.end()) return idx::kCacheAbsent;
  Element& e = it->second;
  if (type != kAny && e.type != type) return idx::kCacheType;
  return unuse(it, wantObject);
}

bool IdxNodeCache::UnuseHeld(uint32_t block, const IdxCached* object) {
  auto it = entries_.find(block);
  if (it == entries_.end() || it->second.object != object) return false;
  unuse(it, nullptr);
  return true;
}

void IdxNodeCache::dropSpare() {
  if (!spare_) return;
  delete spare_.mapped().object;
  spare_.mapped().object = nullptr;
}

IdxCached* IdxNodeCache::TakeSpareNode() {
  if (!spare_ || spare_.mapped().type != kNode) return nullptr;
  IdxCached* object = spare_.mapped().object;
  // Clearing the pointer hands over ownership, while the emptied hash element stays for the next
  // Add.
  spare_.mapped().object = nullptr;
  return object;
}

// The oldest unused element leaves; its object and hash element are kept as the spare.
void IdxNodeCache::evictOldest() {
  Element* victim = oldest_;
  dropLru(*victim);
  // Counted although the object still lives, since the spare may be reused for another block or
  // deleted.
  ++drops_;
  dropSpare();
  spare_ = entries_.extract(victim->block);
}

int IdxNodeCache::unuse(Map::iterator it, IdxCached** wantObject) {
  Element& e = it->second;
  if (e.uses > 0) --e.uses;
  if (e.uses > 0) return e.uses;
  if (e.unused) return 0;
  if (!wantObject && capacity_ > 0) {
    pushLru(e);
    // With capacity 2 and A, B waiting, releasing C makes the count 3, so A, the oldest, becomes
    // the spare.
    if (unusedCount_ > static_cast<size_t>(capacity_)) evictOldest();
    return 0;
  }
  if (wantObject)
    *wantObject = e.object;
  else
    delete e.object;
  entries_.erase(it);
  ++drops_;
  return 0;
}

int IdxNodeCache::Remove(uint32_t block, int8_t type, IdxCached** object) {
  auto it = entries_.find(block);
  if (it == entries_.end()) return idx::kCacheAbsent;
  Element& e = it->second;
  if (type != kAny && e.type != type) return idx::kCacheType;
  // Passing object removes even a held element; IdxChainPage::Free relies on this to detach a page
  // its caller still references.
  if (!object && e.uses > 0) return idx::kCacheType;
  dropLru(e);
  if (object)
    *object = e.object;
  else
    delete e.object;
  entries_.erase(it);
  ++drops_;
  return 0;
}

int IdxNodeCache::DropStale(uint32_t block) {
  auto it = entries_.find(block);
  if (it == entries_.end()) return 0;
  if (it->second.uses > 0 || it->second.stamp == generation_) return idx::kCacheType;
  return Remove(block, kAny);
}

int IdxNodeCache::Restamp(uint32_t block, int8_t type, IdxCached* object) {
  auto it = entries_.find(block);
  if (it == entries_.end()) return idx::kCacheAbsent;
  Element& e = it->second;
  if (type != kAny && e.type != type) return idx::kCacheType;
  // A replaced object is not deleted here; use count and list place stay as they were.
  if (e.object != object) ++drops_;
  e.object = object;
  e.stamp = generation_;
  return 0;
}

void IdxNodeCache::Destroy() {
  for (auto& [block, e] : entries_) delete e.object;
  // One step is enough for all objects, as a remembered pointer only checks whether the count
  // changed.
  if (!entries_.empty()) ++drops_;
  entries_.clear();
  dropSpare();
  spare_ = Map::node_type();
  oldest_ = newest_ = nullptr;
  unusedCount_ = 0;
}
