#include "tx/actionlog.h"

#include <cassert>
#include <new>

KoTxAction::~KoTxAction() {
  if (stream_) host_->FreeStream(stream_);
}

int KoTxAction::Undo(int level) {
  while (desc_ && host_->LevelOf(desc_) > level) desc_ = host_->EndLevel(desc_, stream_, level, 0);
  level_ = desc_ ? host_->LevelOf(desc_) : level;
  if (level_ != 0) return 0;
  return host_->Release(ref_, desc_);
}

int KoTxAction::CommitToLevel(int level) {
  int rc = host_->CommitBuffer(stream_, level);
  if (rc < 0) return rc;
  // A descriptor more than one level deep comes down step by step: a store must never be
  // skipped because its descriptor stopped short of the outermost level.
  while (desc_ && host_->LevelOf(desc_) > level) {
    KoObjectDesc* remaining = host_->EndLevel(desc_, stream_, level, 1);
    if (remaining == desc_) break;
    desc_ = remaining;
  }
  level_ = desc_ ? host_->LevelOf(desc_) : level;
  if (level_ != level) return kTxActionLevelLeft;
  if (level != 0) return 0;
  rc = perform();
  int released = host_->Release(ref_, desc_);
  return rc < 0 ? rc : released;
}

int KoTxStoreAction::perform() { return host_->StoreObject(bucket_, stream_, ref_, desc_); }

int KoTxDeleteAction::perform() {
  int rc = host_->DeleteObject(bucket_, ref_, desc_);
  return rc == kTxActionObjectGone ? 0 : rc;  // another client removed it first
}

KoTxActionLog::KoTxActionLog(KoTxActionHost* host, uint16_t growth) : host_(host) { slots_.reserve(growth); }

KoTxActionLog::~KoTxActionLog() = default;

int KoTxActionLog::RecordStore(int level, KoBucket* bucket, KoRecStream* stream, const KoRef& ref,
                               KoObjectDesc* desc) {
  return record(kTxActionStore, level, bucket, stream, ref, desc);
}

int KoTxActionLog::RecordDelete(int level, KoBucket* bucket, KoRecStream* stream, const KoRef& ref,
                                KoObjectDesc* desc) {
  return record(kTxActionDelete, level, bucket, stream, ref, desc);
}

int KoTxActionLog::record(int kind, int level, KoBucket* bucket, KoRecStream* stream, const KoRef& ref,
                          KoObjectDesc* desc) {
  assert(slots_.empty() || !slots_.back().action || slots_.back().action->level() <= level);
  KoRecStream* copy = host_->CopyStream(stream, kind == kTxActionDelete ? 1 : 0);
  if (stream && !copy) return kTxActionNoMemory;
  std::unique_ptr<KoTxAction> action;
  if (kind == kTxActionStore)
    action.reset(new (std::nothrow) KoTxStoreAction(host_, ref, kind, bucket, desc, level, copy));
  else
    action.reset(new (std::nothrow) KoTxDeleteAction(host_, ref, kind, bucket, desc, level, copy));
  if (!action) {
    if (copy) host_->FreeStream(copy);
    return kTxActionNoMemory;
  }
  auto [it, fresh] = newest_.try_emplace(keyOf(ref), slots_.size());
  size_t previous = fresh ? kNoAction : it->second;
  it->second = slots_.size();
  slots_.push_back(Slot{std::move(action), previous});
  ++live_;
  return 0;
}

void KoTxActionLog::drop(size_t slot) {
  assert(slots_[slot].action);
  slots_[slot].action.reset();
  --live_;
}

size_t KoTxActionLog::liveFrom(size_t slot) const {
  while (slot != kNoAction && !slots_[slot].action) slot = slots_[slot].previous;
  return slot;
}

void KoTxActionLog::clear() {
  // Clearing a hash map walks its whole bucket array, which keeps the size of the largest
  // transaction so far: after a big one every small commit would pay for it. A map grown past
  // what small transactions use is given back instead, at the end of the big transaction itself
  // (the map is still full then), and so is such a slot table.
  if (newest_.bucket_count() > kKeptBuckets)
    std::unordered_map<uint64_t, size_t>().swap(newest_);
  else
    newest_.clear();
  if (slots_.capacity() > kKeptSlots)
    std::vector<Slot>().swap(slots_);
  else
    slots_.clear();
  live_ = 0;
}

void KoTxActionLog::compact() {
  for (Slot& s : slots_)
    if (s.action) s.previous = liveFrom(s.previous);
  std::vector<size_t> moved(slots_.size(), kNoAction);
  size_t n = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].action) continue;
    moved[i] = n;
    Slot& s = slots_[i];
    s.previous = s.previous == kNoAction ? kNoAction : moved[s.previous];
    slots_[n++] = std::move(s);
  }
  slots_.resize(n);
  for (auto& [key, slot] : newest_) slot = moved[slot];
}

int KoTxActionLog::CommitToLevel(int level) {
  int first = 0;
  if (level == 0) {
    // Only each object's newest action counts; the older ones are superseded.
    for (size_t i = slots_.size(); i-- > 0;)
      if (slots_[i].action && newest_[keyOf(slots_[i].action->ref())] != i) drop(i);
    // Oldest first, as the objects were stored. A failure is answered even when later actions
    // succeed: the caller then aborts the storage transaction around all of them.
    for (Slot& s : slots_) {
      if (!s.action) continue;
      int rc = s.action->CommitToLevel(0);
      if (rc < 0 && first == 0) first = rc;
    }
    clear();
    return first;
  }
  // Newest first over the levels above: each object's newest action supersedes its older ones
  // at or above the level that remains, and comes down to that level.
  for (size_t i = slots_.size(); i-- > 0;) {
    Slot& s = slots_[i];
    if (!s.action) continue;
    if (s.action->level() <= level) break;
    if (newest_[keyOf(s.action->ref())] != i) {
      drop(i);
      continue;
    }
    int rc = s.action->CommitToLevel(level);
    if (rc < 0 && first == 0) first = rc;
    size_t older = liveFrom(s.previous);
    while (older != kNoAction && slots_[older].action->level() >= level) {
      drop(older);
      older = liveFrom(slots_[older].previous);
    }
    s.previous = older;
  }
  if (slots_.size() > 2 * live_ + kSlackSlots) compact();
  return first;
}

void KoTxActionLog::AbortToLevel(int level) {
  size_t end = slots_.size();
  for (; end > 0; --end) {
    Slot& s = slots_[end - 1];
    if (!s.action) continue;
    if (s.action->level() <= level) break;
    uint64_t key = keyOf(s.action->ref());
    auto newest = newest_.find(key);
    if (newest != newest_.end() && newest->second == end - 1) {
      // Each object of the aborted levels is undone once, through its newest action; what
      // remains of it is its newest action at or below the level.
      s.action->Undo(level);
      size_t older = liveFrom(s.previous);
      while (older != kNoAction && slots_[older].action->level() > level) older = liveFrom(slots_[older].previous);
      if (older == kNoAction)
        newest_.erase(newest);
      else
        newest->second = older;
    }
    if (level > 0) drop(end - 1);
  }
  if (level == 0)
    clear();
  else
    slots_.resize(end);
}
