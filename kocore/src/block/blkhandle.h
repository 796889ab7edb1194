#pragma once
// BlkHandle: the small owner through which index files, disk-paged lists and the data file hold
// their block file. The handle closes the file when it goes away.
#include <cstdint>

#include "block/blkfile.h"

class KoLocalTransactionMgr;

// What GetInfo reports of an open block file.
struct BlkInfo {
  uint16_t mode = 0;
  uint8_t byteOrder = 0;
  uint8_t compression = 0;
  uint32_t granuleSize = 0;
  uint32_t fileSize = 0;          // 512 + (512 / g + data granules) * g
  uint32_t highWater = 0;
  uint16_t growthStep = 0;
  uint8_t blockHeaderSize = 0;
};

class BlkHandle {
 public:
  BlkHandle() = default;
  ~BlkHandle();
  BlkHandle(const BlkHandle&) = delete;
  BlkHandle& operator=(const BlkHandle&) = delete;

  // -301 when the handle is open already; else blkcreate, keeping mode and user word on success.
  int Create(const char* nameOrTemplate, uint32_t granuleSize, uint8_t byteOrder, uint32_t initial512,
             uint16_t growth512, uint16_t userWord, uint16_t mode, uint8_t compression,
             KoLocalTransactionMgr* txMgr);
  // -301 when open already; else blkopen (0 or 333 leave the file open) and the file's byte order.
  int Open(const char* name, uint16_t mode, uint8_t compression, uint8_t* byteOrder, KoLocalTransactionMgr* txMgr);
  // -302 when not open; else blkclose.
  int Close();
  // Fills info when the handle is open; leaves it alone otherwise.
  void GetInfo(BlkInfo& info) const;

  BlkFile* File() const { return file_; }
  bool IsOpen() const { return file_ != nullptr; }
  uint16_t Mode() const { return mode_; }
  uint16_t UserWord() const { return userWord_; }
  void SetUserWord(uint16_t word) { userWord_ = word; }

 private:
  BlkFile* file_ = nullptr;
  uint16_t mode_ = 0;
  uint16_t userWord_ = 0;
};
