#include "file/granreadcache.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace {

// Multiplicative hashing: the product's top bits spread the consecutive page numbers of a file.
constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
constexpr int kHashBits = 64;
constexpr size_t kSlotsPerPage = 2;  // the table stays at most half full
constexpr uint32_t kCacheLine = 64;  // bytes the processor fetches at once

}  // namespace

GranReadCache::GranReadCache(size_t budgetBytes) : capacity_(std::max<size_t>(budgetBytes / kPageBytes, 1)) {
  const size_t slots = std::bit_ceil(capacity_ * kSlotsPerPage);
  slots_.resize(slots);
  shift_ = kHashBits - std::countr_zero(slots);
  bytes_.reserve(capacity_);
}

void GranReadCache::Prefetch(uint64_t page, uint32_t from) const {
  assert(from < kPageBytes);
  const Slot& s = slots_[probe(page)];
  if (s.frame == kNoFrame) return;
  const uint8_t* at = bytes_[s.frame].get() + from;
  __builtin_prefetch(at);
  if (from + kCacheLine < kPageBytes) __builtin_prefetch(at + kCacheLine);
}

size_t GranReadCache::home(uint64_t page) const {
  // A table of one slot would shift by 64; the smallest table has two.
  assert(slots_.size() >= 2 && shift_ < kHashBits);
  return static_cast<size_t>((page * kMultiplier) >> shift_);
}

size_t GranReadCache::probe(uint64_t page) const {
  const size_t mask = slots_.size() - 1;
  size_t i = home(page);
  while (slots_[i].frame != kNoFrame && slots_[i].page != page) i = (i + 1) & mask;
  return i;
}

void GranReadCache::remove(size_t slot) {
  const size_t mask = slots_.size() - 1;
  Slot& gone = slots_[slot];
  assert(gone.frame != kNoFrame);
  frameHeld_[gone.frame] = 0;
  free_.push_back(gone.frame);
  --count_;
  // Backward shift: a later slot of the run moves into the hole unless its home lies cyclically
  // after the hole and at or before itself.
  size_t hole = slot;
  for (size_t i = (slot + 1) & mask; slots_[i].frame != kNoFrame; i = (i + 1) & mask) {
    const size_t h = home(slots_[i].page);
    const bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
    if (stays) continue;
    slots_[hole] = slots_[i];
    hole = i;
  }
  slots_[hole] = Slot{};
}

uint32_t GranReadCache::takeFrame() {
  if (!free_.empty()) {
    uint32_t frame = free_.back();
    free_.pop_back();
    return frame;
  }
  if (bytes_.size() < capacity_) {
    // Not zeroed: a frame is read into before any byte of it is answered.
    bytes_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kPageBytes));
    framePage_.push_back(0);
    frameHeld_.push_back(0);
    used_.push_back(0);
    return static_cast<uint32_t>(bytes_.size() - 1);
  }
  // Every frame holds a page: the hand passes pages used since it last came by, clearing their
  // bit, and takes the first one that was not.
  for (;;) {
    const size_t frame = hand_;
    hand_ = (hand_ + 1) % bytes_.size();
    if (!frameHeld_[frame]) continue;
    if (used_[frame]) {
      used_[frame] = 0;
      continue;
    }
    const size_t slot = probe(framePage_[frame]);
    assert(slots_[slot].frame == frame);
    remove(slot);
    free_.pop_back();
    return static_cast<uint32_t>(frame);
  }
}

const uint8_t* GranReadCache::Find(uint64_t page, uint32_t needed, uint32_t* valid) {
  const Slot& s = slots_[probe(page)];
  if (s.frame == kNoFrame || s.valid < needed) return nullptr;
  used_[s.frame] = 1;
  if (valid) *valid = s.valid;
  return bytes_[s.frame].get();
}

uint8_t* GranReadCache::Prepare(uint64_t page) {
  size_t slot = probe(page);
  if (slots_[slot].frame != kNoFrame) {
    slots_[slot].valid = 0;
    used_[slots_[slot].frame] = 1;
    return bytes_[slots_[slot].frame].get();
  }
  const uint32_t frame = takeFrame();
  // Taking a frame may have moved slots: the page's place is looked up again.
  slot = probe(page);
  slots_[slot] = Slot{page, frame, 0};
  framePage_[frame] = page;
  frameHeld_[frame] = 1;
  used_[frame] = 1;
  ++count_;
  assert(count_ <= capacity_);
  return bytes_[frame].get();
}

void GranReadCache::Filled(uint64_t page, uint32_t valid) {
  Slot& s = slots_[probe(page)];
  assert(s.frame != kNoFrame && valid <= kPageBytes);
  if (s.frame != kNoFrame) s.valid = valid;
}

void GranReadCache::Drop(uint64_t offset, uint64_t length) {
  if (length == 0 || count_ == 0) return;
  uint64_t first = offset / kPageBytes;
  uint64_t last = (offset + length - 1) / kPageBytes;
  if (last - first >= count_) {
    // A range longer than the pages held: each held page is tested instead.
    for (size_t frame = 0; frame < bytes_.size(); ++frame)
      if (frameHeld_[frame] && framePage_[frame] >= first && framePage_[frame] <= last)
        remove(probe(framePage_[frame]));
    return;
  }
  for (uint64_t page = first; page <= last; ++page)
    if (size_t slot = probe(page); slots_[slot].frame != kNoFrame) remove(slot);
}

void GranReadCache::Clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  std::fill(frameHeld_.begin(), frameHeld_.end(), uint8_t(0));
  std::fill(used_.begin(), used_.end(), uint8_t(0));
  free_.clear();
  for (size_t frame = bytes_.size(); frame > 0; --frame) free_.push_back(static_cast<uint32_t>(frame - 1));
  count_ = 0;
  hand_ = 0;
}
