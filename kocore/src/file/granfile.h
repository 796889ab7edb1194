#pragma once
// The granule file: the lower layer of a block file. It owns the virtual file handle and the
// 512-byte file header (layout in blkformat.h), and moves whole granules within the file's
// bounds. Granule numbers here are granule-file numbers: number 1 begins at offset 512.
//
// While a storage transaction is open, every read, write, check and extend goes to the file's
// shadow instead (granshadow.h), so nothing reaches the disk before the commit.
//
// Reads of the file itself are served from a read cache of clean pages (granreadcache.h) when
// no other process can write the file; every write of the file itself drops the pages it
// touches, and a reopened OS handle (another process may have written the file while it was
// closed) empties the cache.
#include <cstdint>
#include <memory>
#include <string>

#include "file/granreadcache.h"
#include "file/granshadow.h"

struct GranuleFile {
  int vio = -1;                     // virtual file handle
  std::string name;
  uint32_t granuleSize = 0;
  uint32_t headerRest = 0;          // 512 - g
  uint32_t position = 0;            // granule after the last transfer
  uint32_t knownGranules = 0;       // granule-file numbers known to exist (1..known)
  uint8_t shift = 0;
  uint32_t headerGranulesMinusOne = 0;  // 512 / g - 1: adds to a granule-file number to give the OS granule
  int openFlags = 0;                // access bits of the open: 0x01 read, 0x02 write
  bool temporary = false;           // deleted when closed
  GranuleShadow* shadow = nullptr;  // the transaction view, while registered
  GranuleShadowHost* txMgr = nullptr;
  // Called before a transaction level is logged, committed or covered by a nested one: the
  // file's owner writes through the view what it keeps back meanwhile.
  int (*beforeSeal)(void* owner) = nullptr;
  void* sealOwner = nullptr;
  // Clean pages of the file, while no other process may write it (its share mode refuses other
  // writers); null otherwise. Only gfReadDirect fills it and gfWriteDirect keeps it current.
  std::shared_ptr<GranReadCache> readCache;  // shared by a copy, which views the same file
};

// Creates the file (it must not exist), sets its granule and writes the file header.
int gfCreate(GranuleFile& gf, const std::string& name, int openFlags, uint32_t granuleSize, uint16_t headerFlags,
             GranuleShadowHost* txMgr);
// Opens an existing file and reads its file header: granule size and header flags (without 0x0001).
int gfOpen(GranuleFile& gf, const std::string& name, int openFlags, uint32_t& granuleSize, uint16_t& headerFlags,
           GranuleShadowHost* txMgr);
// Closes the file (or leaves it to the transaction manager while a transaction holds its changes).
int gfClose(GranuleFile& gf);

// True while a transaction holds the file's writes in its shadow.
inline bool gfInTransaction(const GranuleFile& gf) { return gf.shadow && gf.shadow->viewActive(); }
// Transfers through the transaction view when one is active, else straight to the file.
int gfRead(GranuleFile& gf, uint32_t first, uint32_t count, void* buffer);
// The bytes from granule first on where the read cache holds at least count granules from there
// in one page, valid until the next operation on the file; count is then how many it holds (within
// the file). Null when they are not cached so, or a transaction's view holds the file (gfRead then
// answers, and fills the cache).
const uint8_t* gfCachedView(GranuleFile& gf, uint32_t first, uint32_t& count);
// Starts fetching the read cache's bytes of granule first when it holds them, for a read a little
// later.
void gfPrefetch(const GranuleFile& gf, uint32_t first);
int gfWrite(GranuleFile& gf, uint32_t first, uint32_t count, const void* buffer);
int gfCheck(GranuleFile& gf, uint32_t first, uint32_t count);
int gfExtend(GranuleFile& gf, uint32_t& next, uint32_t count);
// Closes the OS handle unless KONOFLUSH is set; the virtual handle reopens on use.
void gfReleaseHandle(GranuleFile& gf);
// Flushes the file to stable storage (when flushing is enabled, see bksflush).
int gfFlush(GranuleFile& gf);

// The same operations on the file itself, used by the shadow buffers and the redo log's replay.
int gfReadDirect(GranuleFile& gf, uint32_t first, uint32_t count, void* buffer);
int gfWriteDirect(GranuleFile& gf, uint32_t first, uint32_t count, const void* buffer);
int gfCheckDirect(GranuleFile& gf, uint32_t first, uint32_t count);
int gfExtendDirect(GranuleFile& gf, uint32_t& next, uint32_t count);
// Rereads the file size: the granule-file numbers that exist.
uint32_t gfRealGranules(GranuleFile& gf);

// Environment switches of the block layer, read once per process.
bool blkNoFlush();        // KONOFLUSH
bool blkReadOnlyEnv();    // KOREADONLY
bool blkNoDirtyFlag();    // KONODIRTYFLAG
