// The block file's transaction participant (declared in blkfile.h).
#include "block/blkfile.h"
#include "tx/blkshadow.h"
#include "tx/kotransaction.h"

int BlkFileParticipant::Begin() {
  if (file_) {
    file_->snapDataGranules = file_->dataGranules;
    file_->snapHighWater = file_->highWater;
    file_->snapReserved = file_->reserved;
  }
  return KoTxParticipant::Begin();
}

int BlkFileParticipant::Commit() { return KoTxParticipant::Commit(); }

namespace {

// The aborted transaction's granule writes are gone, page writes included: a cached page may
// hold its frees and hand out a live block, so every writer forgets its pages and rereads the
// size-class table; restoreCounters also resets the counters (from the snapshot for an exclusive
// writer, from the file for a shared one).
void reloadAllocation(BlkFile* f, bool restoreCounters) {
  // A header kept back for the dropped step goes with it.
  if (f) f->allocPending = false;
  bool writer = f && (f->gf.openFlags & blk::kModeWrite) && (f->mode & blk::kModeBookkeeping);
  if (!writer) return;
  f->pageId = {0, 0};
  f->pageCheck = {};
  f->headerCached = false;
  uint8_t image[blk::kAllocHeaderSize];
  // An abort has nobody to tell: with the header unread the cache stays empty, so the next
  // allocation reads it again and answers the failure.
  if (blk::readAllocHeader(f, image) < 0) return;
  uint8_t order = image[blk::kAhByteOrder];
  for (int k = 0; k < blk::kClassCount; ++k) {
    f->classNonEmpty[k] = blk::load32(image + blk::kAhClassTable + 8 * k, order);
    f->classFirstPage[k] = blk::load32(image + blk::kAhClassTable + 8 * k + 4, order);
  }
  f->classMaybeUsed = ~uint64_t(0);
  f->classTableTouched = false;
  if (!restoreCounters) return;
  if (f->mode & blk::kModeExclusiveOwner) {
    // An exclusive writer's counters may be ahead of the file: the snapshot holds them, and the
    // file's dirty flag says whether they are saved.
    f->dataGranules = f->snapDataGranules;
    f->highWater = f->snapHighWater;
    f->reserved = f->snapReserved;
    if (image[blk::kAhDirty]) f->mode |= blk::kModeDirtySet;
    else f->mode &= ~blk::kModeDirtySet;
  } else {
    f->dataGranules = blk::load32(image + blk::kAhDataGranules, order);
    f->highWater = blk::load32(image + blk::kAhHighWater, order);
    f->reserved = blk::load32(image + blk::kAhReserved, order);
  }
}

}  // namespace

int BlkFileParticipant::Abort() {
  BlkShadow* shadow = file_ ? txShadowOf(file_->gf) : nullptr;
  bool inner = shadow && shadow->txMgr()->abortingInnerLevel();
  reloadAllocation(file_, !inner);
  return KoTxParticipant::Abort();
}

KoTxParticipant* blkaddtx(BlkFile* file, KoTxParticipant* next) {
  auto participant = std::make_unique<BlkFileParticipant>(file, next);
  KoTxParticipant* result = participant.get();
  if (BlkShadow* shadow = txShadowOf(file->gf)) shadow->participants() = std::move(participant);
  else file->participants = std::move(participant);
  return result;
}
