#pragma once
// Index files: a block file holding any number of named B-trees. Every integer is in the block
// file's byte order (blk::load16/load32, blk::store16/store32).
//
// Header block (the file's first data block; 498 bytes at first, then 12 + 9 * n):
//   off width field
//   0   u32   block id of the directory block
//   4   u16   size of the directory block in bytes
//   6   u16   directory change counter
//   8   u16   file change counter
//   10  u16   number of tree records n
//   12  9*n   tree records: u16 tree id, u32 key count, u16 generation, u8 count-unreliable flag
//   bytes past the records are zero
//
// Directory block:
//   0   u16   number of slots
//   2   u16   next tree id (1 in a new file)
//   4   ...   slots in creation order, each:
//     0   u16   slot size (50 + 4 * s)
//     2   u16   tree id
//     4   u16   node size
//     6   u16   value-chain page size
//     8   u16   s, number of key-segment descriptors
//     10  u32   block id of the root node
//     14  u32   reserved, 0
//     18  30    tree name, at most 29 characters, zero-padded
//     48  u8    tree flags
//     49  u8    value size
//     50  4*s   descriptors: type code, length, flags, count
//
// Node (one raw block; offsets after the block layer's block header):
//   0   u16   tree id
//   2   u8    level: 0 leaf, 1 and up inner
//   3   u16   used bytes (header, leftmost child, entries)
//   5   u16   entry count (an inner node counts its leftmost child)
//   7   u32   leaf: previous leaf (0 none)     inner: leftmost child, then entries
//   11  u32   leaf: next leaf (0 none)
//   15        leaf: entries of k + e bytes (key field, entry slot)
//   11        inner: entries of k + 4 bytes (key field, u32 child)
//   bytes that no entry covers are 0x50; a key shorter than k is zero-padded in its field
//
// Value-chain page (chain-page-size bytes, an ordinary block):
//   0   u16   tree id
//   2   u8    marker 0xFF
//   3   u32   next page (0 last)
//   7   u32   previous page; in the head page the chain's last page (0 for one page)
//   11  u16   number of values n
//   13  n*v   values in value order; the rest is zero
#include <cstdint>

namespace idx {

// Header block.
constexpr uint32_t kHdrDirBlock = 0;
constexpr uint32_t kHdrDirSize = 4;
constexpr uint32_t kHdrDirChanges = 6;
constexpr uint32_t kHdrFileChanges = 8;
constexpr uint32_t kHdrTreeCount = 10;
constexpr uint32_t kHdrRecords = 12;
constexpr uint32_t kHdrRecordSize = 9;
constexpr uint32_t kHdrInitialSize = 498;
constexpr uint32_t kRecId = 0;
constexpr uint32_t kRecCount = 2;
constexpr uint32_t kRecGeneration = 6;
constexpr uint32_t kRecUnreliable = 8;

// Directory block.
constexpr uint32_t kDirSlotCount = 0;
constexpr uint32_t kDirNextId = 2;
constexpr uint32_t kDirSlots = 4;
constexpr uint32_t kDirMaxSlots = 65535;
constexpr uint32_t kSlotSize = 0;
constexpr uint32_t kSlotTreeId = 2;
constexpr uint32_t kSlotNodeSize = 4;
constexpr uint32_t kSlotChainSize = 6;
constexpr uint32_t kSlotSegCount = 8;
constexpr uint32_t kSlotRoot = 10;
constexpr uint32_t kSlotReserved = 14;
constexpr uint32_t kSlotName = 18;
constexpr uint32_t kSlotNameField = 30;
constexpr uint32_t kNameMax = 29;
constexpr uint32_t kSlotFlags = 48;
constexpr uint32_t kSlotValueSize = 49;
constexpr uint32_t kSlotSegs = 50;
constexpr uint32_t kSegSize = 4;

// Node.
constexpr uint32_t kNodeTreeId = 0;
constexpr uint32_t kNodeLevel = 2;
constexpr uint32_t kNodeUsed = 3;
constexpr uint32_t kNodeCount = 5;
constexpr uint32_t kNodePrev = 7;
constexpr uint32_t kNodeNext = 11;
constexpr uint32_t kNodeLeftmost = 7;
constexpr uint32_t kLeafHeader = 15;
constexpr uint32_t kInnerHeader = 7;
constexpr uint32_t kChildSize = 4;
constexpr uint8_t kNodeFill = 0x50;

// Chain page.
constexpr uint32_t kPageTreeId = 0;
constexpr uint32_t kPageMarker = 2;
constexpr uint32_t kPageNext = 3;
constexpr uint32_t kPagePrev = 7;
constexpr uint32_t kPageCount = 11;
constexpr uint32_t kPageValues = 13;
constexpr uint8_t kPageMarkerByte = 0xFF;

// Tree flags.
constexpr uint8_t kTreeVariable = 0x01;
constexpr uint8_t kTreeDuplicates = 0x04;
constexpr uint8_t kTreeSameValues = 0x08;

// Key-segment descriptors.
constexpr uint8_t kSegCompound = 128;
constexpr uint8_t kSegDescending = 0x01;
constexpr uint8_t kSegVariable = 0x02;
constexpr uint32_t kMaxKeyWidth = 254;
constexpr uint32_t kMaxValueSize = 20;
constexpr uint32_t kUnboundKeyBuffer = 255;

// Entry slot of a tree with duplicate keys: flag byte, then the value or a u32 chain head.
constexpr uint8_t kSlotInline = 0;
constexpr uint8_t kSlotChained = 1;
constexpr uint32_t kChainedSlotLength = 5;
constexpr uint32_t kMinSlotSize = 4;
constexpr uint32_t kRaisedSlotSize = 6;

// Value order: bytes 9 down to 4 of a value, as one unsigned 48-bit number.
constexpr uint32_t kValueOrderHigh = 9;
constexpr uint32_t kValueOrderLow = 4;

// Status codes.
constexpr int kNoMemory = -1001;
constexpr int kBufferSmall = -1004;
constexpr int kCountTooSmall = 1002;
constexpr int kAlreadyOpen = 1003;
constexpr int kCacheExists = -1301;
constexpr int kCacheStale = 1301;
constexpr int kCacheType = -1302;
constexpr int kCacheAbsent = -1304;
constexpr int kBeforeValues = 1401;
constexpr int kAfterValues = 1402;
constexpr int kSlotChanged = 1403;
constexpr int kBadPage = -1406;
constexpr int kBeforeFirst = 1501;
constexpr int kAfterLast = 1502;
constexpr int kMerged = 1504;
constexpr int kSplit = 1505;
constexpr int kMoved = 1506;
constexpr int kNotFound = -1501;
constexpr int kKeyExists = -1502;
constexpr int kOtherTree = -1506;
constexpr int kBadNode = -1507;
constexpr int kNodeLocked = -1508;
constexpr int kOverflow = -1509;
constexpr int kUnderflow = -1510;
constexpr int kBadIndex = -1511;
constexpr int kValueExists = -1512;
constexpr int kKeyTooLong = -1601;
constexpr int kValueTooLong = -1602;
constexpr int kUnreliable = -1701;
constexpr int kNoTree = -1702;
constexpr int kNameExists = -1703;
constexpr int kFileNotFound = -1704;
constexpr int kFileExists = -1705;
constexpr int kDiskFull = -1706;
constexpr int kNotOpen = -1707;
constexpr int kNoAccess = -1708;
constexpr int kLockViolation = -1709;
constexpr int kSharing = -1711;
constexpr int kBadMode = -1712;
constexpr int kDirectoryFull = -1713;
constexpr int kDiskNearlyFull = 1701;

}  // namespace idx
