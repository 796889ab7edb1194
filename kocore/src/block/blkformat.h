#pragma once
// The block file format: a file cut into granules of one power-of-two size g (4..512), holding
// variable-length blocks under stable block ids.
//
// Offsets in the file:
//   0            file header (512 bytes, always little-endian)
//   512          allocation header (512 bytes; integers in the file's byte order)
//   1024         block id 1; block id b lies at 1024 + (b - 1) * g
// Granule-file numbers count granules from offset 512: number n lies at 512 + (n - 1) * g,
// so block id b is granule-file number b + 512 / g.
//
// File header:
//   off width field
//   0   u16   flags: 0x0001 always set, 0x0008 the file has an allocation header
//   2   u32   granule size g
//   6   u32   512 - g
//   10  502   zero
//
// Allocation header (500 bytes used of 512):
//   off width   field
//   0   u8      byte order: 1 little-endian, 2 big-endian, 4 as in memory (0: as in memory, padded)
//   1   u8      dirty flag: 1 while an exclusive writer has unsaved allocation changes
//   2   u16     growth step in 512-byte units (at least 1)
//   4   u32     1          } together: the current format
//   8   u32     500        }
//   12  u32     data granules: granules that exist after the allocation header
//   16  u32     high-water mark: granules 1..mark have been handed out at least once
//   20  u32     reserved, 0
//   24  u32     payload of a first granule: g minus the block-header size
//   28  59 * 8  size classes 0..58: u32 non-empty flag, u32 block id of the first free-list page
//   500 12      zero
//
// Block header (at the start of a block's first granule; 14 bytes, 16 with byte order 0):
//   off width field
//   0   u32   block id of this block
//   4   u32   continuation: block id of the payload beyond the first granule; 0 = contiguous
//   8   u32   payload length as stored (after compression); for a freed run, the span
//   12  u8    1 when the payload is run-length compressed
//   13  u8    state: 1 freed, 2 free-list page, 4 data block; | 8 payload starts at granule 2
//
// Free-list page (a block of P = 512 / g granules, state 2):
//   block header, then u32 item count, u32 block id of the next page of the class (0: last),
//   then the items: a u32 block id (classes 0..57) or a u32 size, u32 block id pair (class 58).
//
// Older format (read only): file header flag 0x0008 but not 1 and 500 at allocation header
// offsets 4 and 8: byte 0 byte order, u32 at 56 first-granule payload, 68 data granules,
// 72 high-water mark, u16 at 92 growth step, byte 94 dirty flag.
#include <cstdint>
#include <cstring>

namespace blk {

constexpr uint32_t kFileHeaderSize = 512;
constexpr uint32_t kAllocHeaderSize = 512;
constexpr uint32_t kAllocHeaderUsed = 500;
constexpr uint32_t kDataOffset = kFileHeaderSize + kAllocHeaderSize;
constexpr uint32_t kMaxGranule = 512;
constexpr uint32_t kMinGranule = 4;
// Initial sizes and growth steps are given in units of 512 bytes; only the low byte of an
// initial size counts.
constexpr uint32_t kSizeUnit = 512;
constexpr uint32_t kInitialSizeMask = 0xFF;

constexpr uint16_t kFileFlagWritten = 0x0001;
constexpr uint16_t kFileFlagAllocHeader = 0x0008;

// Allocation header offsets.
constexpr uint32_t kAhByteOrder = 0;
constexpr uint32_t kAhDirty = 1;
constexpr uint32_t kAhGrowth = 2;
constexpr uint32_t kAhFormatOne = 4;
constexpr uint32_t kAhFormatUsed = 8;
constexpr uint32_t kAhDataGranules = 12;
constexpr uint32_t kAhHighWater = 16;
constexpr uint32_t kAhReserved = 20;
constexpr uint32_t kAhFirstPayload = 24;
constexpr uint32_t kAhClassTable = 28;
constexpr int kClassCount = 59;
constexpr int kLastClass = 58;  // runs of 59 granules or more, each with its size

// Older allocation header offsets.
constexpr uint32_t kOldAhFirstPayload = 56;
constexpr uint32_t kOldAhDataGranules = 68;
constexpr uint32_t kOldAhHighWater = 72;
constexpr uint32_t kOldAhGrowth = 92;
constexpr uint32_t kOldAhDirty = 94;

// Block header.
constexpr uint32_t kBhId = 0;
constexpr uint32_t kBhContinuation = 4;
constexpr uint32_t kBhLength = 8;
constexpr uint32_t kBhCompressed = 12;
constexpr uint32_t kBhState = 13;
constexpr uint32_t kBlockHeaderSize = 14;
constexpr uint32_t kBlockHeaderSizePadded = 16;  // byte order 0: the in-memory record

constexpr uint8_t kStateFreed = 1;
constexpr uint8_t kStatePage = 2;
constexpr uint8_t kStateData = 4;
constexpr uint8_t kStateSecondGranule = 8;

// Free-list page: after the block header.
constexpr uint32_t kPageCount = 0;
constexpr uint32_t kPageNext = 4;
constexpr uint32_t kPageItems = 8;

// Byte orders of the allocation header's byte 0.
constexpr uint8_t kOrderMemoryPadded = 0;
constexpr uint8_t kOrderLittle = 1;
constexpr uint8_t kOrderBig = 2;
constexpr uint8_t kOrderMemory = 4;

// Mode word of a block file.
constexpr uint16_t kModeRead = 0x0001;
constexpr uint16_t kModeWrite = 0x0002;
constexpr uint16_t kModeToEnd = 0x0004;
constexpr uint16_t kModeCreate = 0x0008;
constexpr uint16_t kModeShareMask = 0x0070;
constexpr uint16_t kShareExclusive = 0x0010;
constexpr uint16_t kShareRead = 0x0020;
constexpr uint16_t kShareReadWrite = 0x0040;
constexpr uint16_t kModeExclusiveOwner = 0x0080;
constexpr uint16_t kModeExclusiveRequest = 0x0100;
constexpr uint16_t kModeBookkeeping = 0x0200;
constexpr uint16_t kModeKindMask = 0x0e00;
constexpr uint16_t kModeTemporary = 0x0400;
constexpr uint16_t kModeReserved = 0x0800;
constexpr uint16_t kModeDirtySet = 0x2000;
constexpr uint16_t kModeSharedUse = 0x4000;
constexpr uint16_t kModeOldFormat = 0x8000;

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

struct BlockHeader {
  uint32_t id = 0;
  uint32_t continuation = 0;
  uint32_t length = 0;
  uint8_t compressed = 0;
  uint8_t state = 0;
};

inline uint32_t blockHeaderSizeFor(uint8_t order) {
  return order == kOrderMemoryPadded ? kBlockHeaderSizePadded : kBlockHeaderSize;
}

inline BlockHeader decodeBlockHeader(const uint8_t* p, uint8_t order) {
  BlockHeader h;
  h.id = load32(p + kBhId, order);
  h.continuation = load32(p + kBhContinuation, order);
  h.length = load32(p + kBhLength, order);
  h.compressed = p[kBhCompressed];
  h.state = p[kBhState];
  return h;
}

// Writes the header; the two padding bytes of byte order 0 are zero.
inline void encodeBlockHeader(uint8_t* p, const BlockHeader& h, uint8_t order) {
  store32(p + kBhId, h.id, order);
  store32(p + kBhContinuation, h.continuation, order);
  store32(p + kBhLength, h.length, order);
  p[kBhCompressed] = h.compressed;
  p[kBhState] = h.state;
  if (order == kOrderMemoryPadded) p[14] = p[15] = 0;
}

}  // namespace blk
