#pragma once
// The granule file format: the 512-byte file header in front of the granules, the access and
// share bits of an open, the block layer's status codes and its integer byte orders. The
// granule file, the shadow buffers and the redo log use these; block files add their own
// layouts on top (blkformat.h).
//
// File header:
//   off width field
//   0   u16   flags: 0x0001 always set, 0x0008 the file has an allocation header
//   2   u32   granule size g
//   6   u32   512 - g
//   10  502   zero
//
#include <cstdint>

namespace blk {

constexpr uint32_t kFileHeaderSize = 512;
constexpr uint32_t kMaxGranule = 512;
constexpr uint32_t kMinGranule = 4;

constexpr uint16_t kFileFlagWritten = 0x0001;
constexpr uint16_t kFileFlagAllocHeader = 0x0008;

// Byte orders of the allocation header's byte 0.
constexpr uint8_t kOrderMemoryPadded = 0;
constexpr uint8_t kOrderLittle = 1;
constexpr uint8_t kOrderBig = 2;
constexpr uint8_t kOrderMemory = 4;

// Access, share and create bits of a block file's mode word.
constexpr uint16_t kModeRead = 0x0001;
constexpr uint16_t kModeWrite = 0x0002;
constexpr uint16_t kModeToEnd = 0x0004;
constexpr uint16_t kModeCreate = 0x0008;
constexpr uint16_t kModeShareMask = 0x0070;
constexpr uint16_t kShareExclusive = 0x0010;
constexpr uint16_t kShareRead = 0x0020;
constexpr uint16_t kShareReadWrite = 0x0040;

// Status codes of the block layer (the -3xx family; positive values are warnings).
constexpr int kExists = -301;          // also: handle already open
constexpr int kNotFound = -302;        // also: handle not open
constexpr int kPathNotFound = -303;
constexpr int kAccessDenied = -305;
constexpr int kWriteProtect = -309;
constexpr int kBadMode = -310;
constexpr int kDiskFull = -313;
constexpr int kLockViolation = -314;
constexpr int kHeaderLocked = -316;
constexpr int kBadGranule = -320;
constexpr int kBadHeader = -321;
constexpr int kNoMemory = -322;
constexpr int kBadBlock = -324;
constexpr int kBlockIdZero = -325;     // details of -324, never returned
constexpr int kBeyondFile = -326;
constexpr int kIsPage = -327;
constexpr int kIsFreed = -328;
constexpr int kIsData = -329;
constexpr int kSecondGranule = -330;
constexpr int kBadSize = -331;         // also: file end not where expected, bad scan filter
constexpr int kDirty = -332;
constexpr int kOldFormatWrite = -333;
constexpr int kRawContinuation = -389;
constexpr int kNewWithId = -390;
constexpr int kShorter = 301;          // read: block shorter than the buffer
constexpr int kTooSmall = 302;         // read: buffer too small, nothing copied
constexpr int kFullButDone = 313;      // disk reported full, the granules were there after all
constexpr int kDeferred = 332;         // allocation header change deferred
constexpr int kOldFormatRead = 333;

// Integers of a block file in its byte order: 2 is big-endian, every other order little-endian.
inline uint32_t load32(const uint8_t* p, uint8_t order) {
  if (order == kOrderBig) return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline uint16_t load16(const uint8_t* p, uint8_t order) {
  if (order == kOrderBig) return uint16_t(p[0] << 8 | p[1]);
  return uint16_t(p[1] << 8 | p[0]);
}
inline void store32(uint8_t* p, uint32_t v, uint8_t order) {
  if (order == kOrderBig) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  } else {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
  }
}
inline void store16(uint8_t* p, uint16_t v, uint8_t order) {
  if (order == kOrderBig) p[0] = uint8_t(v >> 8), p[1] = uint8_t(v);
  else p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
}

}  // namespace blk
