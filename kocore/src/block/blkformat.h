#pragma once
// The block file format: a file cut into granules of one power-of-two size g (4..512), holding
// variable-length blocks under stable block ids.
//
// Offsets in the file:
//   0            file header (512 bytes, always little-endian; layout in file/granformat.h)
//   512          allocation header (512 bytes; integers in the file's byte order)
//   1024         block id 1; block id b lies at 1024 + (b - 1) * g
// Granule-file numbers count granules from offset 512: number n lies at 512 + (n - 1) * g,
// so block id b is granule-file number b + 512 / g.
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

#include "file/granformat.h"

namespace blk {

constexpr uint32_t kAllocHeaderSize = 512;
constexpr uint32_t kAllocHeaderUsed = 500;
constexpr uint32_t kDataOffset = kFileHeaderSize + kAllocHeaderSize;
// Initial sizes and growth steps are given in units of 512 bytes; only the low byte of an
// initial size counts.
constexpr uint32_t kSizeUnit = 512;
constexpr uint32_t kInitialSizeMask = 0xFF;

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

// Mode word of a block file, above the access and share bits of granformat.h.
constexpr uint16_t kModeExclusiveOwner = 0x0080;
constexpr uint16_t kModeExclusiveRequest = 0x0100;
constexpr uint16_t kModeBookkeeping = 0x0200;
constexpr uint16_t kModeKindMask = 0x0e00;
constexpr uint16_t kModeTemporary = 0x0400;
constexpr uint16_t kModeReserved = 0x0800;
constexpr uint16_t kModeDirtySet = 0x2000;
constexpr uint16_t kModeSharedUse = 0x4000;
constexpr uint16_t kModeOldFormat = 0x8000;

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
