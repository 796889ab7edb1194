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

KoTxActionLog::KoTxActionLog(KoTxActionHost* host, uint16_t growth) : host_(host) { actions_.reserve(growth); }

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
  assert(actions_.empty() || actions_.back()->level() <= level);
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
  actions_.push_back(std::move(action));
  return 0;
}

int KoTxActionLog::CommitToLevel(int level) {
  int first = 0;
  // Newest first: the first action met of an object is the one that counts, older ones of
  // the same object are superseded.
  for (size_t i = actions_.size(); i-- > 0;) {
    if (actions_[i]->level() < level) break;
    if (!seen_.insert(keyOf(actions_[i]->ref())).second) {
      actions_.erase(actions_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (level > 0 && level < actions_[i]->level()) {
      int rc = actions_[i]->CommitToLevel(level);
      if (rc < 0 && first == 0) first = rc;
    }
  }
  if (level == 0) {
    // Oldest first, as the objects were stored. A failure is answered even when later actions
    // succeed: the caller then aborts the storage transaction around all of them.
    for (auto& action : actions_) {
      int rc = action->CommitToLevel(0);
      if (rc < 0 && first == 0) first = rc;
    }
    actions_.clear();
  }
  seen_.clear();
  return first;
}

void KoTxActionLog::AbortToLevel(int level) {
  for (size_t i = actions_.size(); i-- > 0;) {
    if (actions_[i]->level() <= level) break;
    if (seen_.insert(keyOf(actions_[i]->ref())).second) actions_[i]->Undo(level);
    if (level > 0) actions_.erase(actions_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (level == 0) actions_.clear();
  seen_.clear();
}
