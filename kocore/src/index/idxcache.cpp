#include "index/idxcache.h"

#include "index/idxformat.h"

int IdxNodeCache::usesOf(uint32_t block) const {
  auto it = entries_.find(block);
  return it == entries_.end() ? -1 : it->second.uses;
}

void IdxNodeCache::dropLru(Element& e) {
  if (e.uses == 0 && e.unused != lru_.end()) {
    lru_.erase(e.unused);
    e.unused = lru_.end();
  }
}

int IdxNodeCache::Add(uint32_t block, int8_t type, IdxCached* object) {
  auto it = entries_.find(block);
  if (it != entries_.end()) {
    Element& e = it->second;
    if (e.stamp == generation_ || e.uses > 0) return idx::kCacheExists;
    if (e.object != object) delete e.object;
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
  e.uses = 1;
  e.type = type;
  e.unused = lru_.end();
  entries_.emplace(block, e);
  return 0;
}

int IdxNodeCache::Use(uint32_t block, int8_t type, IdxCached** object) {
  auto it = entries_.find(block);
  if (it == entries_.end()) return idx::kCacheAbsent;
  Element& e = it->second;
  if (type != kAny && e.type != type) return idx::kCacheType;
  dropLru(e);
  ++e.uses;
  *object = e.object;
  return e.stamp == generation_ ? 0 : idx::kCacheStale;
}

int IdxNodeCache::Unuse(uint32_t block, int8_t type, IdxCached** wantObject) {
  auto it = entries_.find(block);
  if (it == entries_.end()) return idx::kCacheAbsent;
  Element& e = it->second;
  if (type != kAny && e.type != type) return idx::kCacheType;
  if (e.uses > 0) --e.uses;
  if (e.uses > 0) return e.uses;
  if (!wantObject && capacity_ > 0) {
    e.unused = lru_.insert(lru_.end(), block);
    if (lru_.size() > static_cast<size_t>(capacity_)) {
      uint32_t oldest = lru_.front();
      lru_.pop_front();
      auto victim = entries_.find(oldest);
      delete victim->second.object;
      entries_.erase(victim);
    }
    return 0;
  }
  if (wantObject)
    *wantObject = e.object;
  else
    delete e.object;
  entries_.erase(it);
  return 0;
}

int IdxNodeCache::Remove(uint32_t block, int8_t type, IdxCached** object) {
  auto it = entries_.find(block);
  if (it == entries_.end()) return idx::kCacheAbsent;
  Element& e = it->second;
  if (type != kAny && e.type != type) return idx::kCacheType;
  if (!object && e.uses > 0) return idx::kCacheType;
  dropLru(e);
  if (object)
    *object = e.object;
  else
    delete e.object;
  entries_.erase(it);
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
  e.object = object;
  e.stamp = generation_;
  return 0;
}

void IdxNodeCache::Destroy() {
  for (auto& [block, e] : entries_) delete e.object;
  entries_.clear();
  lru_.clear();
}
