#pragma once
// The small handle through which index files, the disk-paged list and the data file own their
// block file: the file, the mode it was opened with, and a user word kept for the owner.
#include <cstdint>

#include "storage/blkfile.h"

class KoLocalTransactionMgr;

struct BlkInfo {
  uint16_t mode = 0;
  uint8_t byteOrder = 0;
  uint8_t compression = 0;
  uint32_t granuleSize = 0;
  uint32_t fileSize = 0;
  uint32_t highWater = 0;
  uint16_t growthStep = 0;
  uint8_t blockHeaderSize = 0;
};

class BlkHandle {
 public:
  BlkHandle() = default;
  ~BlkHandle() { Close(); }
  BlkHandle(const BlkHandle&) = delete;
  BlkHandle& operator=(const BlkHandle&) = delete;

  int Create(const char* nameOrTemplate, uint32_t granuleSize, uint8_t byteOrder, uint32_t initialSize,
             uint16_t growthStep, uint16_t userWord, uint16_t mode, uint8_t compression, KoLocalTransactionMgr* txMgr);
  int Open(const char* name, uint16_t mode, uint8_t compression, uint8_t* byteOrder, KoLocalTransactionMgr* txMgr);
  int Close();
  int GetInfo(BlkInfo* info) const;

  BlkFile* file() const { return file_; }
  uint16_t mode() const { return mode_; }
  uint16_t userWord() const { return userWord_; }

 private:
  BlkFile* file_ = nullptr;
  uint16_t mode_ = 0;
  uint16_t userWord_ = 0;
};
