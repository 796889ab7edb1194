#include "file/granreadcache.h"

#include <algorithm>
#include <cassert>

GranReadCache::GranReadCache(size_t budgetBytes) : capacity_(std::max<size_t>(budgetBytes / kPageBytes, 1)) {
  pages_.reserve(capacity_);
}

void GranReadCache::unlink(Page& p) {
  (p.older ? p.older->newer : oldest_) = p.newer;
  (p.newer ? p.newer->older : newest_) = p.older;
  p.older = p.newer = nullptr;
}

void GranReadCache::pushNewest(Page& p) {
  p.older = newest_;
  p.newer = nullptr;
  (newest_ ? newest_->newer : oldest_) = &p;
  newest_ = &p;
}

void GranReadCache::release(std::unordered_map<uint64_t, Page*>::iterator it) {
  Page* p = it->second;
  unlink(*p);
  p->valid = 0;
  free_.push_back(p);
  pages_.erase(it);
}

const uint8_t* GranReadCache::Find(uint64_t page, uint32_t needed) {
  if (newest_ != nullptr && newest_->number == page) return newest_->valid >= needed ? newest_->bytes.get() : nullptr;
  auto it = pages_.find(page);
  if (it == pages_.end() || it->second->valid < needed) return nullptr;
  Page* p = it->second;
  if (p != newest_) {
    unlink(*p);
    pushNewest(*p);
  }
  return p->bytes.get();
}

uint8_t* GranReadCache::Prepare(uint64_t page) {
  auto it = pages_.find(page);
  if (it != pages_.end()) {
    it->second->valid = 0;
    return it->second->bytes.get();
  }
  if (pages_.size() >= capacity_) {
    assert(oldest_ != nullptr);
    release(pages_.find(oldest_->number));
  }
  Page* p = nullptr;
  if (!free_.empty()) {
    p = free_.back();
    free_.pop_back();
  } else {
    store_.push_back(std::make_unique<Page>());
    p = store_.back().get();
    p->bytes = std::make_unique<uint8_t[]>(kPageBytes);
  }
  p->number = page;
  p->valid = 0;
  pages_.emplace(page, p);
  pushNewest(*p);
  return p->bytes.get();
}

void GranReadCache::Filled(uint64_t page, uint32_t valid) {
  auto it = pages_.find(page);
  assert(it != pages_.end() && valid <= kPageBytes);
  if (it != pages_.end()) it->second->valid = valid;
}

void GranReadCache::Drop(uint64_t offset, uint64_t length) {
  if (length == 0 || pages_.empty()) return;
  uint64_t first = offset / kPageBytes;
  uint64_t last = (offset + length - 1) / kPageBytes;
  if (last - first >= pages_.size()) {
    for (auto it = pages_.begin(); it != pages_.end();) {
      auto next = std::next(it);
      if (it->first >= first && it->first <= last) release(it);
      it = next;
    }
    return;
  }
  for (uint64_t page = first; page <= last; ++page)
    if (auto it = pages_.find(page); it != pages_.end()) release(it);
}

void GranReadCache::Clear() {
  pages_.clear();
  free_.clear();
  for (auto& p : store_) {
    p->older = p->newer = nullptr;
    p->valid = 0;
    free_.push_back(p.get());
  }
  oldest_ = newest_ = nullptr;
}
