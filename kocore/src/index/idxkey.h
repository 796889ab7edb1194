#pragma once
// Key-segment descriptors and the tree descriptor: how the keys of one tree are laid out and
// ordered, and where the tree lives.
#include <cstdint>
#include <memory>
#include <vector>

#include "kotypes/kotypeentry.h"
#include "file/granformat.h"
#include "index/idxcache.h"

struct BlkFile;

// One segment of a key. The file stores the four bytes (type code, length, flags, count); the
// compare function is set by whoever builds the descriptors. A compound header has type code 128,
// the total key length, and in its flags byte the number of descriptors it spans, itself included.
struct IdxKeySeg {
  KoCmpFuncPtr cmp = nullptr;
  uint8_t length = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint8_t count = 1;
};

struct IdxTreeDesc {
  IdxTreeDesc(BlkFile* file, uint8_t byteOrder, int16_t cacheCapacity)
      : file(file), byteOrder(byteOrder), cache(cacheCapacity) {}
  // Orders two keys segment by segment; a key that is a proper prefix of the other sorts first.
  int CompareKeys(uint32_t lengthA, const void* keyA, uint32_t lengthB, const void* keyB) const;
  // Sets objIdKeys from segs and byteOrder; called whenever either changes.
  void NoteKeyOrder();
  // An object-id key's identity as one number ordered as the type orders it: the high part
  // (bytes 8-9) above the low part (bytes 4-7); the block number (bytes 0-3) takes no part.
  uint64_t ObjIdIdentity(const uint8_t* key) const {
    const uint8_t order = bigEndian ? blk::kOrderBig : blk::kOrderLittle;
    return uint64_t(blk::load16(key + kObjIdHigh, order)) << 32 | blk::load32(key + kObjIdLow, order);
  }
  // Two whole object-id keys in the type's order, by their identities.
  int CompareObjIdKeys(const uint8_t* a, const uint8_t* b) const {
    const uint64_t x = ObjIdIdentity(a), y = ObjIdIdentity(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  static constexpr uint32_t kObjIdLow = 4;
  static constexpr uint32_t kObjIdHigh = 8;
  static constexpr uint32_t kObjIdWidth = 10;
  // Orders two values by their bytes 9 down to 4 (the object identity of a reference).
  int CompareValues(const uint8_t* a, const uint8_t* b) const;

  uint16_t keyWidth() const { return segs.empty() ? 0 : segs[0].length; }

  BlkFile* file;
  uint8_t byteOrder;
  uint32_t root = 0;
  IdxNodeCache cache;
  uint16_t treeId = 0;
  uint16_t generation = 0;
  // Counts every change of the tree and of its cache's generation, without wrapping: a cursor
  // placed at the current epoch may trust its leaf and index as they are.
  uint64_t epoch = 1;
  uint16_t nodeSize = 0;
  uint16_t chainSize = 0;
  int16_t valuesPerPage = 0;
  uint8_t slotSize = 0;
  uint8_t valueSize = 0;
  uint8_t flags = 0;
  std::vector<IdxKeySeg> segs;
  // Keys are one object id ordered by its identity (the object-id index): whole keys are then
  // compared as two numbers, in the same order as the type's compare gives.
  bool objIdKeys = false;
  bool bigEndian = false;
  uint32_t blockHeader = 14;  // the block layer's header size
  uint32_t nodeTotal = 0;     // node size + block header: what the raw block operations move
  uint32_t nodeBuffer = 0;    // whole granules of a node, plus one more entry
};
