// Block operations: new, read, rewrite and delete variable-length blocks under stable block
// ids; raw blocks whose caller keeps the header space (index nodes); sequential scans.
// Layouts: blkformat.h. A block of stored payload L takes ceil((h + L) / g) granules; its first
// granule holds the header and the first g - h payload bytes, the rest follows it directly or
// lies in a separate run at its continuation.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "block/blkfile.h"
#include "kotypes/memfile.h"
#include "kocore/rle.h"

namespace blk {
namespace {

constexpr uint8_t kFilterAny = 0;
// The longest block tail read in one piece through the file's scratch; longer tails are read
// into the caller's buffer directly, so that one large block leaves no large scratch behind.
constexpr size_t kTailScratchBytes = 64 * 1024;

uint32_t payloadInFirst(const BlkFile* f, const BlockHeader& h) {
  return (h.state & kStateSecondGranule) ? 0 : f->firstPayload;
}

// Where the payload beyond the first granule lies, and how many granules it takes.
uint32_t tailStart(uint32_t blockId, const BlockHeader& h) { return h.continuation ? h.continuation : blockId + 1; }

bool stateMatches(uint8_t state, uint8_t filter, int* detail) {
  uint8_t kind = state & ~kStateSecondGranule;
  if (filter == kFilterAny) {
    if (kind == kStateData || kind == kStatePage) return true;
  } else if (filter == kStateData) {
    if (kind == kStateData) return true;
  } else if (filter == kStatePage) {
    if (kind == kStatePage) return true;
    if (kind == kStateData) return *detail = kIsData, false;
  }
  if (kind == kStateFreed) *detail = kIsFreed;
  else if (kind == kStatePage) *detail = kIsPage;
  else *detail = kBadBlock;
  return false;
}

// The whole extent of a block must lie at or below the high-water mark.
bool extentValid(const BlkFile* f, uint32_t blockId, const BlockHeader& h) {
  uint32_t granules = granulesFor(f, h.length, h.state);
  if (h.continuation == 0) return uint64_t(blockId) + granules - 1 <= f->highWater;
  if (blockId > f->highWater) return false;
  return granules <= 1 || uint64_t(h.continuation) + granules - 2 <= f->highWater;
}

// Checks the first granule of a block, read into f->granuleScratch. Answers 0 or -324 with the
// finer reason kept as the last error.
int checkFirstGranule(BlkFile* f, uint32_t blockId, uint8_t filter, BlockHeader* header) {
  *header = decodeBlockHeader(f->granuleScratch.data(), f->byteOrder);
  int detail = kBadBlock;
  if (header->id != blockId || header->compressed > 1) return fail(f, kBadBlock);
  if (!stateMatches(header->state, filter, &detail)) return fail(f, detail), kBadBlock;
  if (!extentValid(f, blockId, *header)) {
    // A shared owner may not know another process's latest high-water mark yet.
    if (!(f->mode & kModeExclusiveOwner)) {
      int rc = rereadCounters(f);
      if (rc < 0) return fail(f, rc);
    }
    if (!extentValid(f, blockId, *header)) return fail(f, kBeyondFile), kBadBlock;
  }
  return 0;
}

// Reads and checks the first granule of a block into f->granuleScratch. Answers 0 or -324 with
// the finer reason kept as the last error.
int readFirstGranule(BlkFile* f, uint32_t blockId, uint8_t filter, BlockHeader* header) {
  if (blockId == 0) return fail(f, kBlockIdZero), kBadBlock;
  int rc = gfRead(f->gf, granuleOf(f, blockId), 1, f->granuleScratch.data());
  if (rc == kBeyondFile || rc == kBlockIdZero) return fail(f, rc), kBadBlock;
  if (rc < 0) return fail(f, rc);
  return checkFirstGranule(f, blockId, filter, header);
}

// The most granules a read takes at once on the guess that a block is as long as the last one.
constexpr uint32_t kGuessedGranules = 8;

// The granules of a data block that lies in one run, when the last block read whole was as
// long: read in one piece into f->tailScratch (its first granule copied to f->granuleScratch
// too) and *whole set; else (no guess, a longer or continued block, a read past the end) the
// first granule as readFirstGranule reads it and *whole null. The guess follows each block read.
int readGuessed(BlkFile* f, uint32_t blockId, BlockHeader* header, const uint8_t** whole) {
  *whole = nullptr;
  const uint32_t guess = f->guessedGranules;
  const uint32_t g = f->granuleSize;
  bool ran = false;  // the guessed run was read
  if (guess > 1 && blockId != 0) {
    std::vector<uint8_t>& run = f->tailScratch;
    if (run.size() < size_t(guess) * g) run.resize(size_t(guess) * g);
    ran = gfRead(f->gf, granuleOf(f, blockId), guess, run.data()) == 0;
    if (ran) {
      std::memcpy(f->granuleScratch.data(), run.data(), g);
      int rc = checkFirstGranule(f, blockId, kStateData, header);
      if (rc < 0) return rc;
    }
  }
  if (!ran) {
    int rc = readFirstGranule(f, blockId, kStateData, header);
    if (rc < 0) return rc;
  }
  const uint32_t granules = granulesFor(f, header->length, header->state);
  f->guessedGranules = header->continuation == 0 && granules <= kGuessedGranules ? uint8_t(granules) : 0;
  // The payload lies back to back in the run only where the first granule is full of it.
  const bool contiguous = (header->state & kStateSecondGranule) || f->firstPayload + f->blockHeaderSize == g;
  if (ran && header->continuation == 0 && granules <= guess && contiguous)
    *whole = f->tailScratch.data();
  return 0;
}

// Reads the payload bytes of a block (as stored) into out, which holds at least h.length bytes.
// The first granule is in f->granuleScratch.
int readStoredPayload(BlkFile* f, uint32_t blockId, const BlockHeader& h, uint8_t* out) {
  uint32_t first = std::min(payloadInFirst(f, h), h.length);
  // An empty payload may come with a null out.
  if (first) std::memcpy(out, f->granuleScratch.data() + f->blockHeaderSize, first);
  uint32_t rest = h.length - first;
  if (rest == 0) return 0;
  uint32_t g = f->granuleSize;
  uint32_t start = granuleOf(f, tailStart(blockId, h));
  uint32_t whole = rest / g;
  uint32_t partial = rest - whole * g;
  if (partial == 0) return gfRead(f->gf, start, whole, out + first);
  if (size_t(whole + 1) * g <= kTailScratchBytes) {
    // A short tail that ends inside a granule is read in one piece through the file's scratch
    // (the caller's buffer holds only the payload).
    std::vector<uint8_t>& tail = f->tailScratch;
    if (tail.size() < size_t(whole + 1) * g) tail.resize(size_t(whole + 1) * g);
    int rc = gfRead(f->gf, start, whole + 1, tail.data());
    if (rc < 0) return rc;
    std::memcpy(out + first, tail.data(), rest);
    return 0;
  }
  int rc = gfRead(f->gf, start, whole, out + first);
  if (rc < 0) return rc;
  // The first granule was taken above: its scratch takes the last one.
  rc = gfRead(f->gf, start + whole, 1, f->granuleScratch.data());
  if (rc < 0) return rc;
  std::memcpy(out + first + size_t(whole) * g, f->granuleScratch.data(), partial);
  return 0;
}

// Writes a block image (header and payload, padded to whole granules) at its granules: the
// first granule at blockId, the rest at the continuation or directly after it.
int writeImage(BlkFile* f, uint32_t blockId, const BlockHeader& h, const uint8_t* payload) {
  uint32_t g = f->granuleSize;
  uint32_t granules = granulesFor(f, h.length, h.state);
  std::vector<uint8_t>& image = f->blockScratch;
  image.assign(size_t(granules) * g, 0);
  encodeBlockHeader(image.data(), h, f->byteOrder);
  if (h.length) std::memcpy(image.data() + f->blockHeaderSize, payload, h.length);
  if (h.continuation == 0) return gfWrite(f->gf, granuleOf(f, blockId), granules, image.data());
  int rc = gfWrite(f->gf, granuleOf(f, blockId), 1, image.data());
  if (rc < 0 || granules == 1) return rc;
  return gfWrite(f->gf, granuleOf(f, h.continuation), granules - 1, image.data() + g);
}

// The payload as it will be stored: compressed into f->blockScratch when the file compresses and
// that makes it smaller.
const uint8_t* storedForm(BlkFile* f, const void* data, uint32_t size, uint32_t* storedSize, uint8_t* compressed,
                          std::vector<uint8_t>& holder) {
  *storedSize = size;
  *compressed = 0;
  if (f->compression && size > 2) {
    holder.resize(size);
    uint32_t capacity = size;
    if (rleCompress(static_cast<const uint8_t*>(data), size, holder.data(), &capacity) == 0 && capacity < size) {
      *storedSize = capacity;
      *compressed = 1;
      return holder.data();
    }
  }
  return static_cast<const uint8_t*>(data);
}

// Under KOREADONLY the file is open for reading only, whatever its mode says: every write
// operation is refused as the system would refuse its write.
int requireWritable(BlkFile* f) {
  if (!(f->gf.openFlags & kModeWrite) || (f->mode & kModeOldFormat) || blkReadOnlyEnv())
    return fail(f, kAccessDenied);
  return 0;
}

int record(BlkFile* f, int allocResult) {
  int rc = recordAllocChange(f);
  if (rc < 0) return fail(f, rc);
  return allocResult == kFullButDone ? kFullButDone : 0;
}

// Reads a block of the given filter into the caller's buffer, expanding a compressed payload.
int getBlock(BlkFile* f, uint32_t blockId, uint8_t filter, uint32_t bufferSize, void* buffer, uint32_t* size) {
  BlockHeader h;
  int rc = readFirstGranule(f, blockId, filter, &h);
  if (rc < 0) return rc;
  f->currentBlock = blockId;
  if (!h.compressed) {
    *size = h.length;
    if (bufferSize < h.length) return fail(f, kTooSmall);
    rc = readStoredPayload(f, blockId, h, static_cast<uint8_t*>(buffer));
    if (rc < 0) return fail(f, rc);
    return fail(f, h.length < bufferSize ? kShorter : 0);
  }
  std::vector<uint8_t> stored(h.length);
  rc = readStoredPayload(f, blockId, h, stored.data());
  if (rc < 0) return fail(f, rc);
  uint32_t expanded = static_cast<uint32_t>(rleExpandedSize(stored.data(), h.length));
  *size = expanded;
  if (bufferSize < expanded) return fail(f, kTooSmall);
  uint32_t capacity = expanded;
  if (expanded > 0 && (rleExpand(stored.data(), h.length, static_cast<uint8_t*>(buffer), &capacity) != 0 || capacity != expanded))
    return fail(f, kBadBlock);
  return fail(f, expanded < bufferSize ? kShorter : 0);
}

}  // namespace
}  // namespace blk

using namespace blk;

namespace blk {
namespace {

// A new block whose image or allocation record could not be written gives its run back, so
// that the granules do not leak where no transaction undoes the allocation; the write's failure
// is the answer, whatever the give-back meets.
int giveBack(BlkFile* f, uint32_t blockId, uint32_t granules, int failure) {
  if (blkfree(f, blockId, granules, true, 0, nullptr, true) >= 0) (void)recordAllocChange(f);
  return fail(f, failure);
}

// Writes a new block of an already stored-form payload.
int newBlock(BlkFile* f, uint32_t* blockId, const uint8_t* payload, uint32_t length, uint8_t compressed) {
  BlockHeader h;
  h.length = length;
  h.compressed = compressed;
  h.state = kStateData;
  uint32_t id = 0;
  uint32_t granules = granulesFor(f, h.length, h.state);
  int allocated = blkalloc(f, granules, &id, kAllocFreeListsFirst, true);
  if (allocated < 0) return allocated;
  h.id = id;
  int rc = writeImage(f, id, h, payload);
  if (rc < 0) return giveBack(f, id, granules, rc);
  rc = record(f, allocated);
  if (rc < 0) return giveBack(f, id, granules, rc);
  *blockId = id;
  f->currentBlock = id;
  return fail(f, rc);
}

// Rewrites a block with an already stored-form payload. The block keeps its first granule; its
// tail grows (in place where it ends at the high-water mark), shrinks or stays.
int putBlock(BlkFile* f, uint32_t blockId, const uint8_t* payload, uint32_t length, uint8_t compressed) {
  BlockHeader old;
  int rc = readFirstGranule(f, blockId, kStateData, &old);
  if (rc < 0) return rc;
  BlockHeader h;
  h.id = blockId;
  h.state = kStateData;
  h.length = length;
  h.compressed = compressed;
  uint32_t oldTail = granulesFor(f, old.length, old.state) - 1;
  uint32_t newTotal = granulesFor(f, h.length, h.state);
  uint32_t tail = tailStart(blockId, old);
  int allocated = 0;
  h.continuation = old.continuation;
  // A rewrite within the block's own granules changes no allocation: recording it anyway would
  // mark the file dirty outside a transaction, and a crash would then cost the file every
  // granule above its high-water mark.
  bool reallocated = newTotal != oldTail + 1;

  if (newTotal > oldTail + 1) {
    uint32_t newTail = 0;
    if (oldTail > 0) allocated = blkfree(f, tail, oldTail, true, newTotal - 1, &newTail, true);
    else allocated = blkalloc(f, newTotal - 1, &newTail, kAllocFreeListsFirst, true);
    if (allocated < 0) return allocated;
    h.continuation = newTail == blockId + 1 ? 0 : newTail;
  } else if (newTotal < oldTail + 1) {
    uint32_t keep = newTotal - 1;
    allocated = blkfree(f, tail + keep, oldTail - keep, true, 0, nullptr, true);
    if (allocated < 0) return allocated;
    if (keep == 0) h.continuation = 0;
  }
  if (reallocated) {
    rc = record(f, allocated);
    if (rc < 0) return rc;
  }
  int written = writeImage(f, blockId, h, payload);
  if (written < 0) return fail(f, written);
  f->currentBlock = blockId;
  return fail(f, rc);
}

}  // namespace
}  // namespace blk

int blknew(BlkFile* f, uint32_t* blockId, const void* data, uint32_t size) {
  if (*blockId != 0) return fail(f, kNewWithId);
  if (int rc = requireWritable(f)) return rc;
  if (size == 0) return fail(f, kBadSize);
  std::vector<uint8_t> holder;
  uint32_t length = 0;
  uint8_t compressed = 0;
  const uint8_t* payload = storedForm(f, data, size, &length, &compressed, holder);
  return newBlock(f, blockId, payload, length, compressed);
}

int blkget(BlkFile* f, uint32_t blockId, uint32_t bufferSize, void* buffer, uint32_t* size) {
  return getBlock(f, blockId, kStateData, bufferSize, buffer, size);
}

int blkput(BlkFile* f, uint32_t blockId, const void* data, uint32_t size) {
  if (int rc = requireWritable(f)) return rc;
  if (size == 0) return fail(f, kBadSize);
  std::vector<uint8_t> holder;
  uint32_t length = 0;
  uint8_t compressed = 0;
  const uint8_t* payload = storedForm(f, data, size, &length, &compressed, holder);
  return putBlock(f, blockId, payload, length, compressed);
}

// Memory-file forms: the payload lies in the memory file after the caller's header space, and
// the block header is written into (or read into) that space. They never compress.

int blknewm(BlkFile* f, uint32_t* blockId, uint32_t totalLength, MemFile& memory) {
  if (*blockId != 0) return fail(f, kNewWithId);
  if (int rc = requireWritable(f)) return rc;
  if (totalLength <= f->blockHeaderSize || totalLength > static_cast<uint32_t>(memory.Size()))
    return fail(f, kBadSize);
  int rc = newBlock(f, blockId, memory.Data() + f->blockHeaderSize, totalLength - f->blockHeaderSize, 0);
  if (rc >= 0) std::memcpy(memory.Data(), f->blockScratch.data(), f->blockHeaderSize);
  return rc;
}

int blkputm(BlkFile* f, uint32_t blockId, uint32_t totalLength, MemFile& memory) {
  if (int rc = requireWritable(f)) return rc;
  if (totalLength <= f->blockHeaderSize || totalLength > static_cast<uint32_t>(memory.Size()))
    return fail(f, kBadSize);
  int rc = putBlock(f, blockId, memory.Data() + f->blockHeaderSize, totalLength - f->blockHeaderSize, 0);
  if (rc >= 0) std::memcpy(memory.Data(), f->blockScratch.data(), f->blockHeaderSize);
  return rc;
}

namespace blk {
namespace {

constexpr int kNotCached = 1;

// A block that lies whole in one page of the file's read cache is copied from there at once:
// one lookup instead of a read of its first granule and another of its tail. Any other block (no
// cache, a transaction's view, not cached, split, or failing a check) is left to the reading
// path, which reports the failures: kNotCached then.
int getCachedBlock(BlkFile* f, uint32_t blockId, uint32_t* length, MemFile& memory) {
  if (blockId == 0) return kNotCached;
  uint32_t cached = 1;
  const uint8_t* at = gfCachedView(f->gf, granuleOf(f, blockId), cached);
  if (at == nullptr) return kNotCached;
  const BlockHeader h = decodeBlockHeader(at, f->byteOrder);
  if (h.id != blockId || h.compressed > 1 || h.continuation != 0 || h.state != kStateData ||
      !extentValid(f, blockId, h))
    return kNotCached;
  const uint32_t granules = granulesFor(f, h.length, h.state);
  if (granules > cached) return kNotCached;
  const uint64_t total = uint64_t(f->blockHeaderSize) + h.length;
  assert(total <= uint64_t(granules) * f->granuleSize);
  if (total > INT32_MAX || memory.SizeSet(static_cast<int32_t>(total)) != 0) return kNotCached;
  std::memcpy(memory.Data(), at, total);
  *length = static_cast<uint32_t>(total);
  f->currentBlock = blockId;
  return fail(f, 0);
}

}  // namespace
}  // namespace blk

void blkprefetch(const BlkFile* f, uint32_t blockId) { gfPrefetch(f->gf, granuleOf(f, blockId)); }

int blkgetm(BlkFile* f, uint32_t blockId, uint32_t* length, MemFile& memory) {
  if (int rc = blk::getCachedBlock(f, blockId, length, memory); rc != blk::kNotCached) return rc;
  BlockHeader h;
  const uint8_t* whole = nullptr;
  int rc = readGuessed(f, blockId, &h, &whole);
  if (rc < 0) return rc;
  uint64_t total = uint64_t(f->blockHeaderSize) + h.length;
  if (total > INT32_MAX || memory.SizeSet(static_cast<int32_t>(total)) != 0) return fail(f, kNoMemory);
  std::memcpy(memory.Data(), f->granuleScratch.data(), f->blockHeaderSize);
  if (whole != nullptr) {
    // The payload follows the header, or starts in the second granule.
    const uint32_t at = (h.state & kStateSecondGranule) ? f->granuleSize : f->blockHeaderSize;
    if (h.length != 0) std::memcpy(memory.Data() + f->blockHeaderSize, whole + at, h.length);
  } else {
    rc = readStoredPayload(f, blockId, h, memory.Data() + f->blockHeaderSize);
  }
  if (rc < 0) return fail(f, rc);
  *length = static_cast<uint32_t>(total);
  f->currentBlock = blockId;
  return fail(f, 0);
}

int blkdelete(BlkFile* f, uint32_t blockId) {
  if (int rc = requireWritable(f)) return rc;
  BlockHeader h;
  int rc = readFirstGranule(f, blockId, kStateData, &h);
  if (rc < 0) return rc;
  uint32_t granules = granulesFor(f, h.length, h.state);
  // The block is marked freed before its runs are listed: a listed run is always marked free,
  // which the allocator checks before it hands the run out again.
  const std::vector<uint8_t> first(f->granuleScratch.begin(), f->granuleScratch.begin() + f->granuleSize);
  BlockHeader freed = h;
  freed.state = kStateFreed | (h.state & kStateSecondGranule);
  if (h.continuation) freed.length = 0, freed.continuation = 0;
  encodeBlockHeader(f->granuleScratch.data(), freed, f->byteOrder);
  rc = gfWrite(f->gf, granuleOf(f, blockId), 1, f->granuleScratch.data());
  if (rc < 0) return fail(f, rc);
  if (h.continuation == 0) {
    rc = blkfree(f, blockId, granules, false, 0, nullptr, true);
  } else {
    rc = blkfree(f, h.continuation, granules - 1, true, 0, nullptr, true);
    if (rc >= 0) rc = blkfree(f, blockId, 1, false, 0, nullptr, true);
  }
  if (rc < 0) {
    // The delete failed: the block stays as it was. Should this write fail too, the first
    // failure is the answer and the block reads as freed, its granules unlisted.
    (void)gfWrite(f->gf, granuleOf(f, blockId), 1, first.data());
    return rc;
  }
  rc = record(f, 0);
  f->currentBlock = blockId;
  return fail(f, rc);
}

uint32_t blkneeded(BlkFile* f, uint32_t payloadLength) {
  return granulesFor(f, payloadLength, 0) * f->granuleSize;
}

uint32_t blkheadersize(BlkFile* f) { return f->blockHeaderSize; }

int16_t blkerror(BlkFile* f) { return f->lastError; }

// Raw blocks: the caller's buffer holds the block header space and the payload.

int blknewraw(BlkFile* f, uint32_t* blockId, void* buffer, uint32_t totalLength) {
  if (*blockId != 0) return fail(f, kNewWithId);
  if (int rc = requireWritable(f)) return rc;
  if (totalLength <= f->blockHeaderSize) return fail(f, kBadSize);
  uint32_t granules = (totalLength + f->granuleSize - 1) / f->granuleSize;
  uint32_t id = 0;
  int allocated = blkalloc(f, granules, &id, kAllocFreeListsFirst, true);
  if (allocated < 0) return allocated;
  int rc = blkputraw(f, id, buffer, totalLength);
  if (rc < 0) return giveBack(f, id, granules, rc);
  rc = record(f, allocated);
  if (rc < 0) return giveBack(f, id, granules, rc);
  *blockId = id;
  return fail(f, rc);
}

int blkputraw(BlkFile* f, uint32_t blockId, void* buffer, uint32_t totalLength) {
  if (int rc = requireWritable(f)) return rc;
  if (blockId == 0 || totalLength <= f->blockHeaderSize) return fail(f, kBadSize);
  BlockHeader h;
  h.id = blockId;
  h.length = totalLength - f->blockHeaderSize;
  h.state = kStateData;
  auto* bytes = static_cast<uint8_t*>(buffer);
  encodeBlockHeader(bytes, h, f->byteOrder);
  uint32_t g = f->granuleSize;
  uint32_t granules = (totalLength + g - 1) / g;
  int rc;
  if (totalLength % g == 0) {
    rc = gfWrite(f->gf, granuleOf(f, blockId), granules, bytes);
  } else {
    f->blockScratch.assign(size_t(granules) * g, 0);
    std::memcpy(f->blockScratch.data(), bytes, totalLength);
    rc = gfWrite(f->gf, granuleOf(f, blockId), granules, f->blockScratch.data());
  }
  if (rc < 0) return fail(f, rc);
  f->currentBlock = blockId;
  return fail(f, 0);
}

int blkgetraw(BlkFile* f, uint32_t blockId, uint32_t totalLength, void* buffer, uint32_t* payloadLength) {
  if (blockId == 0) return fail(f, 0), kBadBlock;
  if (totalLength <= f->blockHeaderSize) return fail(f, kBadSize);
  uint32_t g = f->granuleSize;
  uint32_t granules = (totalLength + g - 1) / g;
  auto* bytes = static_cast<uint8_t*>(buffer);
  int rc;
  if (totalLength % g == 0) {
    rc = gfRead(f->gf, granuleOf(f, blockId), granules, bytes);
  } else {
    f->blockScratch.resize(size_t(granules) * g);
    rc = gfRead(f->gf, granuleOf(f, blockId), granules, f->blockScratch.data());
    if (rc >= 0) std::memcpy(bytes, f->blockScratch.data(), totalLength);
  }
  if (rc == kBeyondFile || rc == kBlockIdZero) return fail(f, rc), kBadBlock;
  if (rc < 0) return fail(f, rc);
  BlockHeader h = decodeBlockHeader(bytes, f->byteOrder);
  int detail = kBadBlock;
  if (h.id != blockId) return fail(f, kBadBlock);
  if (!stateMatches(h.state, kStateData, &detail)) return fail(f, detail), kBadBlock;
  if (h.continuation) return fail(f, kRawContinuation);
  *payloadLength = h.length;
  f->currentBlock = blockId;
  uint64_t used = uint64_t(f->blockHeaderSize) + h.length;
  if (used < totalLength) return fail(f, kShorter);
  if (used > totalLength) return fail(f, kTooSmall);
  return fail(f, 0);
}

int blkdeleteraw(BlkFile* f, uint32_t blockId, uint32_t totalLength, void* buffer) {
  if (int rc = requireWritable(f)) return rc;
  if (blockId == 0 || totalLength <= f->blockHeaderSize) return fail(f, kBadSize);
  auto* bytes = static_cast<uint8_t*>(buffer);
  BlockHeader freed;
  freed.id = blockId;
  freed.state = kStateFreed;
  encodeBlockHeader(bytes, freed, f->byteOrder);
  uint32_t g = f->granuleSize;
  std::memcpy(f->granuleScratch.data(), bytes, std::min(g, totalLength));
  int rc = gfWrite(f->gf, granuleOf(f, blockId), 1, f->granuleScratch.data());
  if (rc < 0) return fail(f, rc);
  rc = blkfree(f, blockId, (totalLength + g - 1) / g, false, 0, nullptr, true);
  if (rc < 0) return rc;
  rc = record(f, 0);
  if (rc < 0) return rc;
  f->currentBlock = blockId;
  return fail(f, rc);
}

// Sequential scans.

int blkgetx(BlkFile* f, int32_t* steps, uint32_t bufferSize, void* buffer, uint32_t* size, uint8_t* stateFilter,
            uint32_t* blockId, uint32_t* granuleSpan) {
  uint8_t filter = *stateFilter;
  if (filter != kFilterAny && filter != kStateData && filter != kStatePage) return fail(f, kBadSize);
  uint32_t pos = f->currentBlock;
  int32_t remaining = *steps;
  if (remaining < 0 && pos == 0) return f->lastError = kBlockIdZero, kBlockIdZero;
  if (remaining > 0 && pos > f->highWater) return f->lastError = kBeyondFile, kBeyondFile;

  uint32_t span = 1;          // how far the next forward move goes
  uint32_t firstZero = 0;     // first position passed whose header was all zeros
  bool found = false;
  BlockHeader h;
  auto probe = [&](uint32_t at) {
    // The header at a position, and whether it is a contiguous block of the wanted kind.
    int rc = gfRead(f->gf, granuleOf(f, at), 1, f->granuleScratch.data());
    if (rc == kLockViolation) return 1;
    if (rc < 0) return -1;
    const uint8_t* raw = f->granuleScratch.data();
    if (std::all_of(raw, raw + f->blockHeaderSize, [](uint8_t b) { return b == 0; })) {
      if (!firstZero) firstZero = at;
      return -1;
    }
    h = decodeBlockHeader(raw, f->byteOrder);
    int detail = 0;
    if (h.id != at || h.compressed > 1 || !stateMatches(h.state, filter, &detail) || !extentValid(f, at, h))
      return -1;
    return 0;
  };
  auto spanOf = [&](uint32_t at) {
    uint32_t granules = (h.state & ~kStateSecondGranule) == kStatePage ? f->pageGranules
                                                                        : granulesFor(f, h.length, h.state);
    return h.continuation == 0 && at != 0 ? granules : 1;
  };

  int end = 0;
  if (remaining > 0) {
    if (pos != 0 && probe(pos) == 0) span = spanOf(pos);
    while (remaining > 0) {
      pos += span;
      span = 1;
      if (pos > f->highWater) {
        end = kBeyondFile;
        break;
      }
      int r = probe(pos);
      if (r >= 0) {
        --remaining;
        found = true;
        if (r == 0) span = spanOf(pos);
      }
    }
  } else {
    while (remaining < 0) {
      if (pos <= 1) {
        end = kBlockIdZero;
        break;
      }
      --pos;
      if (probe(pos) >= 0) {
        ++remaining;
        found = true;
      }
    }
  }
  *steps = remaining;
  if (end) {
    *blockId = (end == kBeyondFile && firstZero) ? firstZero : pos;
    f->currentBlock = std::min(pos, f->highWater + 1);
    f->lastError = static_cast<int16_t>(end);
    return end;  // the scan's end codes reach the caller as they are
  }
  *blockId = pos;
  f->currentBlock = pos;
  if (granuleSpan) *granuleSpan = found ? spanOf(pos) : 1;
  *stateFilter = h.state;
  if (!buffer) {
    *size = h.length;
    return fail(f, 0);
  }
  uint8_t kind = h.state & ~kStateSecondGranule;
  return getBlock(f, pos, kind == kStatePage ? kStatePage : kStateData, bufferSize, buffer, size);
}

int blkgetr(BlkFile* f, uint32_t bufferSize, void* buffer, uint32_t* size, uint8_t* stateFilter, uint32_t* blockId) {
  f->currentBlock = 0;
  int32_t steps = 1;
  return blkgetx(f, &steps, bufferSize, buffer, size, stateFilter, blockId, nullptr);
}
