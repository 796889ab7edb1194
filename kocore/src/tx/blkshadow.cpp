#include "tx/blkshadow.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "file/granformat.h"
#include "file/granreadcache.h"
#include "tx/kotransaction.h"
#include "tx/kotxpart.h"

namespace {

// Runs the base level writes into the file less than a read-cache page apart go out in one write,
// the granules between them read from the file first: a commit that frees blocks all over the
// file changes one granule of each, and one system call per granule cost more than the commit's
// own work. Only a file no other process may write (the one kind with a read cache) is written
// so: another writer's granules between two runs would be put back as they were read. Below a
// page, the bytes between never make the write drop a cached page that no run touches. A joined
// write holds at most kJoinedBytes.
constexpr uint32_t kJoinGapBytes = GranReadCache::kPageBytes;
constexpr size_t kJoinedBytes = 256 * 1024;
// The same holds while the level is written: granules written a few granules after a run join
// it, so that a transaction freeing blocks all over the file keeps a few long runs instead of one
// per block, each to be searched, logged and written. Granules of a file another process may
// write are never taken in so, and a run that granules written before it would join is copied
// only while it holds at most kAbsorbedBytes (a long one stays apart: copying it at each join
// would cost its length each time). The granules between are held and logged with the run, so
// at most kTakenGapGranules are taken in at a time: a transaction freeing blocks of a kilobyte
// would otherwise hold and log the whole region, thirty times what it changed.
constexpr size_t kAbsorbedBytes = 64 * 1024;
constexpr uint32_t kTakenGapGranules = 3;
static_assert(kTakenGapGranules * blk::kMaxGranule < kJoinGapBytes, "a taken gap stays within a page");

// A run keyed by its first granule, holding its granules' bytes, and apart from its neighbours.
[[maybe_unused]] bool runFits(const BlkShadow::RunMap& runs, BlkShadow::RunMap::const_iterator it, uint32_t g) {
  const ShadowRun& run = it->second;
  if (it->first != run.first || run.count == 0 || run.data.size() != size_t(run.count) * g) return false;
  if (it != runs.begin() && std::prev(it)->second.end() > run.first) return false;
  auto next = std::next(it);
  return next == runs.end() || run.end() <= next->first;
}

}  // namespace

BlkShadow::BlkShadow(GranuleFile* file, KoTransactionMgr* txMgr)
    : current_(this), outer_(nullptr), file_(file), txMgr_(txMgr) {}

BlkShadow::BlkShadow(BlkShadow* outer)
    : current_(this), outer_(outer), file_(outer->file_), txMgr_(outer->txMgr_), last_(outer->last_),
      position_(outer->position_) {}

BlkShadow::~BlkShadow() {
  // Only the base deletes its nested levels.
  if (!outer_) {
    while (current_ != this) {
      BlkShadow* level = current_;
      current_ = level->outer_;
      delete level;
    }
  }
}

void BlkShadow::adoptFile(const GranuleFile& file) {
  owned_ = std::make_unique<GranuleFile>(file);
  owned_->shadow = this;
  for (BlkShadow* level = current_; level; level = level->outer_) level->file_ = owned_.get();
}

BlkShadow::RunMap::iterator BlkShadow::runAtOrAfter(uint32_t granule) {
  // The run holding the granule, or the first one after it. Granules are often visited in
  // ascending order past every run: the last run answers without a search.
  if (!runs_.empty()) {
    auto last = std::prev(runs_.end());
    if (last->first <= granule) return last->second.end() > granule ? last : runs_.end();
  }
  if (fingerValid_ && finger_->first <= granule) {
    auto next = std::next(finger_);
    if (next == runs_.end() || next->first > granule) return finger_->second.end() > granule ? finger_ : next;
  }
  auto it = runs_.upper_bound(granule);
  if (it != runs_.begin()) {
    finger_ = std::prev(it);
    fingerValid_ = true;
    if (finger_->second.end() > granule) --it;
  }
  return it;
}

uint32_t BlkShadow::viewLast() {
  if (last_ == 0) last_ = outer_ ? outer_->viewLast() : gfRealGranules(*file_);
  return std::max(last_, lastRunEnd());
}

int BlkShadow::check(uint32_t first, uint32_t count) {
  if (first == 0) return blk::kBlockIdZero;
  if (last_ == 0) last_ = outer_ ? outer_->viewLast() : gfRealGranules(*file_);
  uint64_t end = uint64_t(first) + (count ? count : 1) - 1;
  if (end > last_) {
    last_ = std::max(last_, lastRunEnd());
    if (end > last_) last_ = std::max(last_, outer_ ? outer_->viewLast() : gfRealGranules(*file_));
    if (end > last_) {
      if (first == last_ + 1) {
        position_ = first;
        return blk::kBadSize;
      }
      return blk::kBeyondFile;
    }
  }
  position_ = first;
  return 0;
}

int BlkShadow::extend(uint32_t& next, uint32_t count) {
  uint32_t last = viewLast();
  if (last + 1 != next) {
    next = last + 1;
    return blk::kBadSize;
  }
  last_ = last + count;
  grown_ = true;
  return 0;
}

int BlkShadow::readBelow(void* buffer, uint32_t first, uint32_t count) {
  return outer_ ? outer_->read(buffer, first, count) : gfReadDirect(*file_, first, count, buffer);
}

int BlkShadow::writeBelow(const void* data, uint32_t first, uint32_t count) {
  return outer_ ? outer_->write(data, first, count) : gfWriteDirect(*file_, first, count, data);
}

int BlkShadow::read(void* buffer, uint32_t first, uint32_t count) {
  if (first == 0) return blk::kBlockIdZero;
  const uint32_t g = file_->granuleSize;
  auto* out = static_cast<uint8_t*>(buffer);
  auto it = runAtOrAfter(first);
  while (count > 0) {
    if (it != runs_.end() && it->second.first <= first) {
      const ShadowRun& run = it->second;
      uint32_t take = std::min(count, run.end() - first);
      std::memcpy(out, run.data.data() + size_t(first - run.first) * g, size_t(take) * g);
      first += take, count -= take, out += size_t(take) * g;
      ++it;
    } else {
      uint32_t upTo = it != runs_.end() ? it->second.first : UINT32_MAX;
      uint32_t take = std::min<uint64_t>(count, uint64_t(upTo) - first);
      int rc = readBelow(out, first, take);
      if (rc < 0) return rc;
      first += take, count -= take, out += size_t(take) * g;
    }
  }
  position_ = first;
  return 0;
}

ShadowBytes::~ShadowBytes() {
  if (onHeap()) std::free(heap_);
}

void ShadowBytes::take(ShadowBytes& other) noexcept {
  if (other.onHeap()) heap_ = other.heap_;
  else std::memcpy(inline_, other.inline_, other.size_);
  size_ = other.size_, capacity_ = other.capacity_;
  other.size_ = 0;
  other.capacity_ = kInlineBytes;
}

ShadowBytes::ShadowBytes(ShadowBytes&& other) noexcept { take(other); }

ShadowBytes& ShadowBytes::operator=(ShadowBytes&& other) noexcept {
  if (this != &other) {
    if (onHeap()) std::free(heap_);
    take(other);
  }
  return *this;
}

bool ShadowBytes::reserve(size_t n) {
  if (n <= capacity_ - size_) return true;
  // Doubling keeps appends amortised with few copies (a commit's run grows by one granule run at a
  // time, to megabytes); the unused end of a large block is never touched.
  size_t want = std::max(size_ + n, capacity_ * 2);
  if (!onHeap()) {
    auto* moved = static_cast<uint8_t*>(std::malloc(want));
    if (!moved) return false;
    if (size_) std::memcpy(moved, inline_, size_);
    heap_ = moved;
  } else {
    void* grown = std::realloc(heap_, want);
    if (!grown) return false;
    heap_ = static_cast<uint8_t*>(grown);
  }
  capacity_ = want;
  return true;
}

void ShadowBytes::grow(size_t n) {
  assert(n <= capacity_ - size_);
  size_ += n;
}

void ShadowBytes::append(const uint8_t* bytes, size_t n) {
  assert(n <= capacity_ - size_);
  if (n == 0) return;
  std::memcpy(data() + size_, bytes, n);
  size_ += n;
}

int BlkShadow::write(const void* data, uint32_t first, uint32_t count) {
  int rc = check(first, count);
  if (rc < 0) return rc == blk::kBadSize ? blk::kBeyondFile : rc;
  const uint32_t g = file_->granuleSize;
  const auto* in = static_cast<const uint8_t*>(data);
  auto it = runAtOrAfter(first);
  while (count > 0) {
    if (it != runs_.end() && it->second.first <= first) {
      ShadowRun& run = it->second;
      uint32_t take = std::min(count, run.end() - first);
      std::memcpy(run.data.data() + size_t(first - run.first) * g, in, size_t(take) * g);
      first += take, count -= take, in += size_t(take) * g;
      ++it;
      continue;
    }
    // The remaining granules form one run: appended to a run that ends right before them or,
    // in a file no other process writes, a few granules before them (the granules between read
    // from below), else new.
    auto at = it;
    if (at != runs_.begin() && (std::prev(at)->second.end() == first || joinGap(std::prev(at), first))) --at;
    else at = runs_.emplace_hint(at, first, ShadowRun{first, 0, {}});
    ShadowRun& run = at->second;
    // Room first, for the new granules and the uncovered end of a run they reach, so that a
    // failure changes nothing.
    uint64_t reach = uint64_t(first) + count, extra = 0;
    for (auto j = std::next(at); j != runs_.end() && j->second.first <= reach; ++j)
      if (j->second.end() > reach) extra = j->second.end() - reach;
    if (!run.data.reserve(size_t(count + extra) * g)) {
      if (run.count == 0) {
        fingerValid_ = false;
        runs_.erase(at);
      }
      return kTxNoMemory;
    }
    run.data.append(in, size_t(count) * g);
    run.count += count;
    // Runs that the new granules reach are absorbed: covered ones dropped, a longer one's
    // uncovered granules kept after the new data.
    auto j = std::next(at);
    while (j != runs_.end() && j->second.first <= run.end()) {
      const ShadowRun& following = j->second;
      if (following.end() > run.end()) {
        uint32_t uncovered = following.end() - run.end();
        const uint8_t* tail = following.data.data() + size_t(run.end() - following.first) * g;
        run.data.append(tail, size_t(uncovered) * g);
        run.count += uncovered;
      }
      j = runs_.erase(j);
    }
    // A small run a few granules after them joins too: each joined run is one run fewer to
    // search, log and write.
    if (j != runs_.end() && j->second.data.size() <= kAbsorbedBytes &&
        joinGap(at, j->second.first, j->second.data.size())) {
      run.data.append(j->second.data.data(), j->second.data.size());
      run.count += j->second.count;
      runs_.erase(j);
    }
    finger_ = at;
    fingerValid_ = true;
    assert(runFits(runs_, at, g));
    first += count;
    count = 0;
  }
  position_ = first;
  return 0;
}

bool BlkShadow::joinGap(RunMap::iterator at, uint32_t upTo, size_t more) {
  ShadowRun& run = at->second;
  const uint32_t g = file_->granuleSize;
  if (!file_->readCache || run.end() >= upTo) return false;
  const uint64_t gap = upTo - run.end();
  if (gap > kTakenGapGranules) return false;
  // The granules between are read into the room after the run; a failed read joins nothing.
  if (!run.data.reserve(size_t(gap) * g + more)) return false;
  if (readBelow(run.data.data() + run.data.size(), run.end(), uint32_t(gap)) < 0) return false;
  run.data.grow(size_t(gap) * g);
  run.count += uint32_t(gap);
  return true;
}

int BlkShadow::pushLevel() {
  BlkShadow* level = new (std::nothrow) BlkShadow(current_);
  if (!level) return kTxNoMemory;
  current_ = level;
  return 0;
}

int BlkShadow::commitLevel(bool pop, bool flush) {
  BlkShadow* level = current_;
  BlkShadow* below = level->outer_;
  int rc = 0;
  if (!level->runs_.empty()) {
    uint32_t realEnd = below ? below->viewLast() : gfRealGranules(*file_);
    level->last_ = level->viewLast();
    if (level->last_ > realEnd) {
      uint32_t next = realEnd + 1;
      rc = below ? below->extend(next, level->last_ - realEnd) : gfExtendDirect(*file_, next, level->last_ - realEnd);
    }
  }
  if (level->grown_) {
    if (below) below->grown_ = true;
    else gfReleaseHandle(*file_);
  }
  if (below) {
    for (auto it = level->runs_.begin(); rc >= 0 && it != level->runs_.end(); ++it)
      rc = level->writeBelow(it->second.data.data(), it->second.first, it->second.count);
  } else if (rc >= 0) {
    rc = writeRunsToFile();
  }
  // Only granules written into the file itself need flushing (a nested level wrote into memory),
  // and a failed flush fails the commit: its granules may not be on the disk.
  if (!below && !level->runs_.empty() && flush) {
    int flushed = gfFlush(*file_);
    if (rc >= 0) rc = flushed;
  }
  level->clearRuns();
  level->grown_ = false;
  if (pop && below) {
    current_ = below;
    delete level;
  } else if (!below) {
    last_ = 0;  // the file itself now tells its size
  }
  return rc < 0 ? rc : 0;
}

int BlkShadow::writeRunsToFile() {
  const uint32_t g = file_->granuleSize;
  // The joined bytes, as long as the longest span so far: most commits join a few granules.
  std::unique_ptr<uint8_t[]> joined;
  size_t room = 0;
  const bool alone = file_->readCache != nullptr;  // no other process writes the file
  for (auto it = runs_.begin(); it != runs_.end();) {
    // The runs that join this one: each less than a page after the one before, all within the cap.
    auto last = it;
    for (auto next = std::next(last); alone && next != runs_.end(); last = next++) {
      const uint64_t gap = uint64_t(next->first - last->second.end()) * g;
      const uint64_t reach = uint64_t(next->second.end() - it->first) * g;
      if (gap >= kJoinGapBytes || reach > kJoinedBytes) break;
    }
    const auto after = std::next(last);
    const uint32_t first = it->first, count = last->second.end() - first;
    const size_t bytes = size_t(count) * g;
    if (last != it && room < bytes) {
      joined.reset(new (std::nothrow) uint8_t[bytes]);
      room = joined ? bytes : 0;
    }
    // The granules between the runs hold what the file holds: read with the runs' own, which are
    // then laid over them. Should room or the read fail, the runs go out one by one.
    if (last != it && room >= bytes && gfReadDirect(*file_, first, count, joined.get()) == 0) {
      for (auto run = it; run != after; ++run)
        std::memcpy(joined.get() + size_t(run->first - first) * g, run->second.data.data(), run->second.data.size());
      if (int rc = gfWriteDirect(*file_, first, count, joined.get()); rc < 0) return rc;
      it = after;
      continue;
    }
    for (; it != after; ++it)
      if (int rc = gfWriteDirect(*file_, it->first, it->second.count, it->second.data.data()); rc < 0) return rc;
  }
  return 0;
}

void BlkShadow::discardLevel(bool pop) {
  BlkShadow* level = current_;
  BlkShadow* below = level->outer_;
  if (level->grown_) {
    if (below) below->grown_ = true;
    else gfReleaseHandle(*file_);
  }
  level->clearRuns();
  level->grown_ = false;
  if (pop && below) {
    current_ = below;
    delete level;
  } else if (!below) {
    last_ = 0;
  }
}

bool BlkShadow::viewActive() const { return file_->txMgr && txMgr_->nesting() > 0; }

int BlkShadow::viewRead(uint32_t first, uint32_t count, void* buffer) {
  if ((file_->openFlags & blk::kModeRead) == 0) return blk::kAccessDenied;
  int rc = current_->check(first, count);
  if (rc < 0) return rc == blk::kBadSize ? blk::kBeyondFile : rc;
  return current_->read(buffer, first, count);
}

int BlkShadow::viewWrite(uint32_t first, uint32_t count, const void* buffer) {
  return current_->write(buffer, first, count);
}

int BlkShadow::viewCheck(uint32_t first, uint32_t count) { return current_->check(first, count); }

int BlkShadow::viewExtend(uint32_t& next, uint32_t count) { return current_->extend(next, count); }

