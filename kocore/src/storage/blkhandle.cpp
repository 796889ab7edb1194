/*
 * Forwards creating, opening and closing to the blk functions for one file at a time: a handle
 * that already holds a file refuses another, and one without a file answers not found to Close and
 * GetInfo.
 */
#include "storage/blkhandle.h"

int BlkHandle::Create(const char* nameOrTemplate, uint32_t granuleSize, uint8_t byteOrder, uint32_t initialSize,
                      uint16_t growthStep, uint16_t userWord, uint16_t mode, uint8_t compression,
                      KoLocalTransactionMgr* txMgr) {
  if (file_) return blk::kExists;
  int rc = blkcreate(&file_, nameOrTemplate, granuleSize, byteOrder, initialSize, growthStep, mode, compression, txMgr);
  // The mode and user word are taken over only after success, so a failed call leaves the earlier
  // values.
  if (rc < 0) return rc;
  mode_ = mode;
  userWord_ = userWord;
  return rc;
}

int BlkHandle::Open(const char* name, uint16_t mode, uint8_t compression, uint8_t* byteOrder,
                    KoLocalTransactionMgr* txMgr) {
  if (file_) return blk::kExists;
  int rc = blkopen(&file_, name, mode, compression, txMgr);
  if (rc < 0) return rc;
  mode_ = mode;
  if (byteOrder) *byteOrder = file_->byteOrder;
  return rc;
}

int BlkHandle::Close() {
  if (!file_) return blk::kNotFound;
  return blkclose(&file_);
}

int BlkHandle::GetInfo(BlkInfo* info) const {
  if (!file_ || !info) return blk::kNotFound;
  info->mode = file_->mode;
  info->byteOrder = file_->byteOrder;
  info->compression = file_->compression;
  info->granuleSize = file_->granuleSize;
  // Integer division counts the allocation header in whole granules beside the data granules; the
  // file header is added in bytes.
  info->fileSize = blk::kFileHeaderSize + (blk::kAllocHeaderSize / file_->granuleSize + file_->dataGranules) *
                                              file_->granuleSize;
  info->highWater = file_->highWater;
  info->growthStep = file_->growthStep;
  info->blockHeaderSize = file_->blockHeaderSize;
  return 0;
}
