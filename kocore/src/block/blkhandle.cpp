/*
 * Ties one block file to an object's lifetime, passing create, open and close to the blk functions
 * and refusing a second file while one is held.
 */
#include "block/blkhandle.h"

BlkHandle::~BlkHandle() {
  // A destructor cannot report blkclose's result; a caller that needs it calls Close first.
  if (file_) blkclose(&file_);
}

int BlkHandle::Create(const char* nameOrTemplate, uint32_t granuleSize, uint8_t byteOrder, uint32_t initial512,
                      uint16_t growth512, uint16_t userWord, uint16_t mode, uint8_t compression,
                      KoLocalTransactionMgr* txMgr) {
  if (file_) return blk::kExists;
  int rc = blkcreate(&file_, nameOrTemplate, granuleSize, byteOrder, initial512, growth512, mode, compression, txMgr);
  if (rc >= 0 && file_) {
    mode_ = mode;
    userWord_ = userWord;
  }
  return rc;
}

int BlkHandle::Open(const char* name, uint16_t mode, uint8_t compression, uint8_t* byteOrder,
                    KoLocalTransactionMgr* txMgr) {
  if (file_) return blk::kExists;
  int rc = blkopen(&file_, name, mode, compression, txMgr);
  // Tests the pointer, not rc, because 333 also leaves the file open. userWord_ keeps its earlier
  // value.
  if (file_) {
    mode_ = mode;
    if (byteOrder) *byteOrder = file_->byteOrder;
  }
  return rc;
}

int BlkHandle::Close() {
  if (!file_) return blk::kNotFound;
  return blkclose(&file_);
}

void BlkHandle::GetInfo(BlkInfo& info) const {
  if (!file_) return;
  info.mode = file_->mode;
  info.byteOrder = file_->byteOrder;
  info.compression = file_->compression;
  info.granuleSize = file_->granuleSize;
  // With g = 128 and 10 data granules: 512 + (4 + 10) * 128 = 2304 bytes.
  info.fileSize = blk::kFileHeaderSize + (file_->allocHeaderGranules + file_->dataGranules) * file_->granuleSize;
  info.highWater = file_->highWater;
  info.growthStep = file_->growthStep;
  info.blockHeaderSize = file_->blockHeaderSize;
}
