#pragma once
// Block files: variable-length blocks under stable block ids in a file of power-of-two granules
// (layout in blkformat.h). A BlkFile is used under the process-wide API lock.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "block/blkformat.h"
#include "file/granfile.h"
#include "tx/kotxpart.h"

class MemFile;
class KoLocalTransactionMgr;
class KoTxParticipant;

struct BlkFile {
  GranuleFile gf;
  uint16_t mode = 0;
  uint8_t byteOrder = blk::kOrderLittle;
  uint8_t compression = 0;
  uint32_t granuleSize = 0;
  uint32_t firstPayload = 0;        // payload bytes in a block's first granule

  // Allocation counters, as in the allocation header, and their snapshot at a transaction's begin.
  uint32_t dataGranules = 0;
  uint32_t highWater = 0;
  uint32_t reserved = 0;
  uint32_t snapDataGranules = 0;
  uint32_t snapHighWater = 0;
  uint32_t snapReserved = 0;

  uint16_t growthStep = 1;
  bool headerCached = false;
  // Size-class table: non-empty flag and first free-list page of each class.
  std::array<uint32_t, blk::kClassCount> classNonEmpty{};
  std::array<uint32_t, blk::kClassCount> classFirstPage{};
  // Bit k clear: class k is known to hold no run (flag 0 or no first page), so that an allocation
  // from a file whose lists are all empty does not look at every class. A set bit only means
  // "look": whatever sets a class's flag or first page sets its bit, the search clears it.
  uint64_t classMaybeUsed = ~uint64_t(0);
  bool classTableTouched = false;        // the table changed since the header was last recorded
  bool allocPending = false;             // a transaction step changed the counters: write the header at its end

  // Two-slot free-list page cache; a miss reads into slot 0, which then becomes slot 1.
  std::array<std::vector<uint8_t>, 2> pageBuffer;
  std::array<uint32_t, 2> pageId{};
  // What the class check last found of each cached page: its items below count fit class cls
  // while the high-water mark and the data granules are no lower than they were then. The
  // allocator only appends items to a page, removes them, or shortens a listed run from its
  // start, so that prefix stays checked; a freshly read or made page starts unchecked.
  struct PageCheck {
    int cls = -1;
    uint32_t count = 0;
    uint32_t highWater = 0;
    uint32_t dataGranules = 0;
  };
  std::array<PageCheck, 2> pageCheck{};

  std::vector<uint8_t> granuleScratch;   // one granule
  std::vector<uint8_t> blockScratch;     // whole blocks, compression output
  std::vector<uint8_t> tailScratch;      // the granules after a block's first, as read
  uint8_t guessedGranules = 0;           // of the last data block read whole: the next read takes as many

  uint32_t currentBlock = 0;
  uint16_t pageGranules = 0;             // P = 512 / g
  int16_t lastError = 0;
  uint8_t shift = 0;
  uint8_t allocHeaderGranules = 0;       // 512 / g
  uint8_t blockHeaderSize = blk::kBlockHeaderSize;

  std::unique_ptr<KoTxParticipant> participants;  // without a transaction manager
};

// Creation and opening. mode carries the access, share and kind bits of blkformat.h.
int blkcreate(BlkFile** out, const char* nameOrTemplate, uint32_t granuleSize, uint8_t byteOrder, uint32_t initial512,
              uint16_t growth512, uint16_t mode, uint8_t compression, KoLocalTransactionMgr* txMgr);
int blkopen(BlkFile** out, const char* name, uint16_t mode, uint8_t compression, KoLocalTransactionMgr* txMgr);
int blkclose(BlkFile** holder);
int blkflush(BlkFile* file);

// Space allocation. source: where blkalloc looks for the granules.
namespace blk {
constexpr int kAllocFreeListsFirst = 1;  // a free run of the size, else from the high-water mark
constexpr int kAllocHighWaterOnly = 2;   // fresh granules from the high-water mark
}  // namespace blk
int blkalloc(BlkFile* file, uint32_t granules, uint32_t* blockId, int source, bool defer);
int blkfree(BlkFile* file, uint32_t blockId, uint32_t granules, bool mark, uint32_t newGranules, uint32_t* newBlockId,
            bool defer);
int blkextend(BlkFile* file, uint32_t needed);

// Block operations.
int blknew(BlkFile* file, uint32_t* blockId, const void* data, uint32_t size);
int blkget(BlkFile* file, uint32_t blockId, uint32_t bufferSize, void* buffer, uint32_t* size);
int blkput(BlkFile* file, uint32_t blockId, const void* data, uint32_t size);
int blkdelete(BlkFile* file, uint32_t blockId);
int blknewm(BlkFile* file, uint32_t* blockId, uint32_t totalLength, MemFile& memory);
int blkputm(BlkFile* file, uint32_t blockId, uint32_t totalLength, MemFile& memory);
int blkgetm(BlkFile* file, uint32_t blockId, uint32_t* length, MemFile& memory);
// Starts fetching what a read of the block looks up first, for a read a little later.
void blkprefetch(const BlkFile* file, uint32_t blockId);
int blknewraw(BlkFile* file, uint32_t* blockId, void* buffer, uint32_t totalLength);
int blkputraw(BlkFile* file, uint32_t blockId, void* buffer, uint32_t totalLength);
int blkgetraw(BlkFile* file, uint32_t blockId, uint32_t totalLength, void* buffer, uint32_t* payloadLength);
int blkdeleteraw(BlkFile* file, uint32_t blockId, uint32_t totalLength, void* buffer);
int blkgetr(BlkFile* file, uint32_t bufferSize, void* buffer, uint32_t* size, uint8_t* stateFilter, uint32_t* blockId);
int blkgetx(BlkFile* file, int32_t* steps, uint32_t bufferSize, void* buffer, uint32_t* size, uint8_t* stateFilter,
            uint32_t* blockId, uint32_t* granuleSpan);
uint32_t blkneeded(BlkFile* file, uint32_t payloadLength);
uint32_t blkheadersize(BlkFile* file);
int16_t blkerror(BlkFile* file);

// Internal to the block layer.
namespace blk {
// The granule-file number of a block id.
inline uint32_t granuleOf(const BlkFile* f, uint32_t blockId) { return blockId + f->allocHeaderGranules; }
// Granules a block of this stored payload length takes.
uint32_t granulesFor(const BlkFile* f, uint32_t payloadLength, uint8_t state);
int readAllocHeader(BlkFile* f, uint8_t* image);
int writeAllocHeader(BlkFile* f);
// Writes a header kept back in this transaction step (the granule file's beforeSeal).
int sealAllocHeader(void* file);
// Records a change of the allocation state by the dirty-flag rules (the size-class table, when
// it changed, is written at once).
int noteAllocChange(BlkFile* f, bool classTable);
inline int recordAllocChange(BlkFile* f) {
  bool touched = f->classTableTouched;
  f->classTableTouched = false;
  return noteAllocChange(f, touched);
}
// Rereads the counters from the file (non-exclusive owners), refusing while another writer is dirty.
int rereadCounters(BlkFile* f);
// Stores code as the last error and answers it, a bad block's detail (-325 to -329) as -324.
int fail(BlkFile* f, int code);
}  // namespace blk

// The block file's part in storage transactions: the allocation counters are snapshot at a
// transaction's begin; an abort forgets the cached free-list pages and restores them.
class BlkFileParticipant : public KoTxParticipant {
 public:
  BlkFileParticipant(BlkFile* file, KoTxParticipant* next) : KoTxParticipant(next), file_(file) {}
  int Begin() override;
  int Commit() override;
  int Abort() override;
  // The block file was closed while a transaction still held its changes.
  void forgetFile() { file_ = nullptr; }
  BlkFile* file() const { return file_; }

 private:
  BlkFile* file_;
};

// Creates a participant for the file whose next is the given one and installs it as the file's
// chain, deleting an earlier chain; answers the new participant.
KoTxParticipant* blkaddtx(BlkFile* file, KoTxParticipant* next);
// The file's participant chain: held by its shadow while it is registered with a transaction
// manager (the chain may outlive the file there), else by the file.
KoTxParticipant* blkParticipants(BlkFile* file);
