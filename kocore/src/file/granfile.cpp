#include "file/granfile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "file/granformat.h"
#include "file/bks.h"
#include "base/envswitch.h"
#include "file/vio.h"

namespace {

// Long transfers reach the system in pieces of at most this many bytes: the page cache sizes its
// pages after the writes that fill them, and a later small write into a large page costs time in
// proportion to the page (a 2 MB page made small commits several times slower).
constexpr uint32_t kWritePieceBytes = 64 * 1024;

// The OS granule of a granule-file number.
uint32_t osGranule(const GranuleFile& gf, uint32_t first) { return first + gf.headerGranulesMinusOne; }

uint32_t headerGranules(const GranuleFile& gf) { return gf.headerGranulesMinusOne + 1; }

// The read cache's budget per file, and the longest read it serves (longer ones, such as whole
// files copied, would only push out what is read again).
constexpr size_t kReadCacheBytes = size_t(16) << 20;
constexpr uint64_t kCachedReadMax = 64 * 1024;

// A file whose share mode lets other processes write it is read from the file every time.
void startReadCache(GranuleFile& gf, int openFlags) {
  if ((openFlags & blk::kModeShareMask) == blk::kShareReadWrite || (openFlags & blk::kModeShareMask) == 0) return;
  gf.readCache = std::make_shared<GranReadCache>(kReadCacheBytes);
}

// Forgets the cached pages when the OS handle was reopened since they were read (another process
// may have written the file meanwhile); false when that cannot be told.
bool cacheCurrent(GranuleFile& gf) {
  GranReadCache& cache = *gf.readCache;
  // Read before the check: a close after it shows at the next read.
  const uint32_t closes = vioCloseCount();
  if (!cache.checked || closes != cache.closesSeen) {
    uint32_t epoch = 0;
    if (vioReadyEpoch(gf.vio, &epoch) != 0) return false;
    if (epoch != cache.epoch) {
      cache.Clear();
      cache.epoch = epoch;
    }
    cache.closesSeen = closes;
    cache.checked = true;
  }
  return true;
}

// Serves a read from the cache, reading the pages it lacks: 1 when the buffer is filled, 0 when
// the caller must read the file itself (a failure or a short read, which it reports).
int cachedRead(GranuleFile& gf, uint32_t first, uint32_t count, void* buffer) {
  GranReadCache& cache = *gf.readCache;
  uint64_t offset = uint64_t(osGranule(gf, first)) << gf.shift;
  uint64_t length = uint64_t(count) << gf.shift;
  if (length > kCachedReadMax) return 0;
  if (!cacheCurrent(gf)) return 0;
  const uint32_t pageGranules = GranReadCache::kPageBytes >> gf.shift;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint64_t at = offset; at < offset + length;) {
    uint64_t page = at / GranReadCache::kPageBytes;
    uint32_t from = static_cast<uint32_t>(at - page * GranReadCache::kPageBytes);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(GranReadCache::kPageBytes - from, offset + length - at));
    const uint8_t* bytes = cache.Find(page, from + n);
    if (bytes == nullptr) {
      uint8_t* room = cache.Prepare(page);
      int32_t got = vioReadAt(gf.vio, static_cast<uint32_t>(page * pageGranules), room,
                              static_cast<int32_t>(pageGranules));
      if (got < 0 || static_cast<uint32_t>(got) > pageGranules) {
        cache.Drop(page * GranReadCache::kPageBytes, 1);
        return 0;
      }
      cache.Filled(page, static_cast<uint32_t>(got) << gf.shift);
      if ((static_cast<uint32_t>(got) << gf.shift) < from + n) return 0;
      bytes = room;
    }
    std::memcpy(out, bytes + from, n);
    out += n;
    at += n;
  }
  return 1;
}

// A granule transfer that moved fewer granules than asked. A failed system call answers more
// granules than were asked (see vioReadAt): the system's error. Otherwise the file ended early,
// and the thread's last error belongs to some earlier call: shortCode.
int transferError(int32_t moved, uint32_t asked, int shortCode) {
  if (moved < 0) return moved;
  if (static_cast<uint32_t>(moved) > asked) {
    int err = bkserror();
    return err < 0 ? err : shortCode;
  }
  return shortCode;
}

void setGranule(GranuleFile& gf, uint32_t granuleSize) {
  gf.granuleSize = granuleSize;
  gf.headerRest = blk::kFileHeaderSize - granuleSize;
  gf.shift = 0;
  while ((1u << gf.shift) < granuleSize) ++gf.shift;
  gf.headerGranulesMinusOne = blk::kFileHeaderSize / granuleSize - 1;
  vioSetGranule(gf.vio, granuleSize);
}

}  // namespace

bool blkNoFlush() { return kocore::envSwitchSet(kocore::EnvSwitch::noFlush); }
bool blkReadOnlyEnv() { return kocore::envSwitchSet(kocore::EnvSwitch::readOnly); }
bool blkNoDirtyFlag() { return kocore::envSwitchSet(kocore::EnvSwitch::noDirtyFlag); }

uint32_t gfRealGranules(GranuleFile& gf) {
  uint32_t total = vioGetSize(gf.vio);
  uint32_t header = headerGranules(gf);
  return total > header ? total - header : 0;
}

int gfCreate(GranuleFile& gf, const std::string& name, int openFlags, uint32_t granuleSize, uint16_t headerFlags,
             GranuleShadowHost* txMgr) {
  if ((openFlags & (blk::kModeRead | blk::kModeWrite)) == 0) return blk::kBadMode;
  int handle = vioOpen(name.c_str(), (openFlags & (blk::kModeRead | blk::kModeWrite | blk::kModeShareMask)) |
                                         blk::kModeCreate);
  if (handle < 0) return handle;
  gf = GranuleFile{};
  gf.vio = handle;
  gf.name = name;
  gf.openFlags = openFlags & (blk::kModeRead | blk::kModeWrite);
  setGranule(gf, granuleSize);

  uint8_t header[blk::kFileHeaderSize] = {};
  blk::store16(header, headerFlags | blk::kFileFlagWritten, blk::kOrderLittle);
  blk::store32(header + 2, granuleSize, blk::kOrderLittle);
  blk::store32(header + 6, blk::kFileHeaderSize - granuleSize, blk::kOrderLittle);
  int32_t written = vioWriteAt(gf.vio, 0, header, headerGranules(gf));
  if (written != static_cast<int32_t>(headerGranules(gf))) {
    int err = transferError(written, headerGranules(gf), blk::kBeyondFile);
    vioClose(gf.vio);
    gf.vio = -1;
    bksdelete(name.c_str());  // created here, and of no use without its header
    return err;
  }
  gf.knownGranules = 0;
  startReadCache(gf, openFlags);
  gfReleaseHandle(gf);
  if (txMgr) txMgr->registerFile(gf);
  return 0;
}

int gfOpen(GranuleFile& gf, const std::string& name, int openFlags, uint32_t& granuleSize, uint16_t& headerFlags,
           GranuleShadowHost* txMgr) {
  if ((openFlags & (blk::kModeRead | blk::kModeWrite)) == 0) return blk::kBadMode;
  int handle = vioOpen(name.c_str(), openFlags & (blk::kModeRead | blk::kModeWrite | blk::kModeShareMask));
  if (handle < 0) return handle;
  gf = GranuleFile{};
  gf.vio = handle;
  gf.name = name;
  gf.openFlags = openFlags & (blk::kModeRead | blk::kModeWrite);

  // The header is read with a 512-byte granule; the real granule is set once it is known.
  vioSetGranule(gf.vio, blk::kFileHeaderSize);
  uint8_t header[blk::kFileHeaderSize];
  int32_t got = vioReadAt(gf.vio, 0, header, 1);
  if (got != 1) {
    int err = transferError(got, 1, blk::kBadHeader);
    if (err == blk::kLockViolation) err = blk::kHeaderLocked;
    vioClose(gf.vio);
    gf.vio = -1;
    return err;
  }
  headerFlags = blk::load16(header, blk::kOrderLittle) & ~blk::kFileFlagWritten;
  granuleSize = blk::load32(header + 2, blk::kOrderLittle);
  bool powerOfTwo = granuleSize != 0 && (granuleSize & (granuleSize - 1)) == 0;
  if (!powerOfTwo || granuleSize < blk::kMinGranule || granuleSize > blk::kMaxGranule) {
    vioClose(gf.vio);
    gf.vio = -1;
    return blk::kBadGranule;
  }
  setGranule(gf, granuleSize);
  gf.knownGranules = gfRealGranules(gf);
  startReadCache(gf, openFlags);
  if (txMgr) txMgr->registerFile(gf);
  return 0;
}

int gfClose(GranuleFile& gf) {
  gf.readCache.reset();
  if (gf.vio < 0) return 0;
  if (gf.txMgr) return gf.txMgr->unregisterFile(gf);
  int rc = vioClose(gf.vio) < 0 ? blk::kNotFound : 0;
  gf.vio = -1;
  if (gf.temporary) bksdelete(gf.name.c_str());
  return rc;
}

void gfReleaseHandle(GranuleFile& gf) {
  if (!blkNoFlush()) vioSuspend(gf.vio);
}

int gfFlush(GranuleFile& gf) { return std::min(vioFlush(gf.vio), 0); }

int gfCheckDirect(GranuleFile& gf, uint32_t first, uint32_t count) {
  if (first == 0) return blk::kBlockIdZero;
  uint64_t last = uint64_t(first) + (count ? count : 1) - 1;
  if (last > gf.knownGranules) {
    gf.knownGranules = gfRealGranules(gf);
    if (last > gf.knownGranules) {
      if (first == gf.knownGranules + 1) {
        gf.position = first;
        return blk::kBadSize;
      }
      return blk::kBeyondFile;
    }
  }
  gf.position = first;
  return 0;
}

int gfReadDirect(GranuleFile& gf, uint32_t first, uint32_t count, void* buffer) {
  if ((gf.openFlags & blk::kModeRead) == 0) return blk::kAccessDenied;
  int rc = gfCheckDirect(gf, first, count);
  if (rc == blk::kBadSize) rc = blk::kBeyondFile;
  if (rc < 0) return rc;
  if (gf.readCache && cachedRead(gf, first, count, buffer) == 1) {
    gf.position = first + count;
    return 0;
  }
  int32_t got = vioReadAt(gf.vio, osGranule(gf, first), buffer, count);
  if (got != static_cast<int32_t>(count)) return transferError(got, count, blk::kBeyondFile);
  gf.position = first + count;
  return 0;
}

void gfPrefetch(const GranuleFile& gf, uint32_t first) {
  if (!gf.readCache) return;
  const uint64_t offset = uint64_t(osGranule(gf, first)) << gf.shift;
  const uint64_t page = offset / GranReadCache::kPageBytes;
  gf.readCache->Prefetch(page, static_cast<uint32_t>(offset - page * GranReadCache::kPageBytes));
}

const uint8_t* gfCachedView(GranuleFile& gf, uint32_t first, uint32_t& count) {
  if (!gf.readCache || count == 0 || gfInTransaction(gf) || (gf.openFlags & blk::kModeRead) == 0) return nullptr;
  if (gfCheckDirect(gf, first, count) < 0 || !cacheCurrent(gf)) return nullptr;
  const uint64_t offset = uint64_t(osGranule(gf, first)) << gf.shift;
  const uint64_t page = offset / GranReadCache::kPageBytes;
  const uint32_t from = static_cast<uint32_t>(offset - page * GranReadCache::kPageBytes);
  const uint64_t wanted = uint64_t(count) << gf.shift;
  if (from + wanted > GranReadCache::kPageBytes) return nullptr;
  uint32_t valid = 0;
  const uint8_t* bytes = gf.readCache->Find(page, static_cast<uint32_t>(from + wanted), &valid);
  if (bytes == nullptr) return nullptr;
  // What the page holds from there on, within the granules the file is known to have.
  const uint64_t inPage = (valid - from) >> gf.shift;
  count = static_cast<uint32_t>(std::min<uint64_t>(inPage, uint64_t(gf.knownGranules) - first + 1));
  gf.position = first + count;
  return bytes + from;
}

int gfWriteDirect(GranuleFile& gf, uint32_t first, uint32_t count, const void* buffer) {
  if ((gf.openFlags & blk::kModeWrite) == 0) return blk::kAccessDenied;
  int rc = gfCheckDirect(gf, first, count);
  if (rc == blk::kBadSize) rc = blk::kBeyondFile;
  if (rc < 0) return rc;
  // Dropped before the write: a write that fails halfway leaves no page the file no longer holds.
  if (gf.readCache) gf.readCache->Drop(uint64_t(osGranule(gf, first)) << gf.shift, uint64_t(count) << gf.shift);
  const uint32_t piece = std::max<uint32_t>(kWritePieceBytes / gf.granuleSize, 1);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  for (uint32_t done = 0; done < count;) {
    uint32_t n = std::min(piece, count - done);
    int32_t put = vioWriteAt(gf.vio, osGranule(gf, first + done), bytes + size_t(done) * gf.granuleSize, n);
    if (put != static_cast<int32_t>(n)) return transferError(put, n, blk::kBeyondFile);
    done += n;
  }
  gf.position = first + count;
  return 0;
}

int gfExtendDirect(GranuleFile& gf, uint32_t& next, uint32_t count) {
  uint32_t real = gfRealGranules(gf);
  if (real + 1 != next) {
    gf.knownGranules = real;
    next = real + 1;
    return blk::kBadSize;
  }
  uint64_t total = uint64_t(headerGranules(gf)) + real + count;
  if (total > UINT32_MAX) return blk::kDiskFull;
  int rc = vioSetSize(gf.vio, static_cast<uint32_t>(total));
  if (rc < 0) {
    gf.knownGranules = gfRealGranules(gf);
    return rc == -1 ? blk::kDiskFull : rc;
  }
  gf.knownGranules = real + count;
  return 0;
}

int gfRead(GranuleFile& gf, uint32_t first, uint32_t count, void* buffer) {
  if (gfInTransaction(gf)) return gf.shadow->viewRead(first, count, buffer);
  return gfReadDirect(gf, first, count, buffer);
}

int gfWrite(GranuleFile& gf, uint32_t first, uint32_t count, const void* buffer) {
  if ((gf.openFlags & blk::kModeWrite) == 0) return blk::kAccessDenied;
  if (gfInTransaction(gf)) return gf.shadow->viewWrite(first, count, buffer);
  if (gf.txMgr)
    if (int rc = gf.txMgr->beforeWriteOutside(gf); rc < 0) return rc;
  return gfWriteDirect(gf, first, count, buffer);
}

int gfCheck(GranuleFile& gf, uint32_t first, uint32_t count) {
  if (gfInTransaction(gf)) return gf.shadow->viewCheck(first, count);
  return gfCheckDirect(gf, first, count);
}

int gfExtend(GranuleFile& gf, uint32_t& next, uint32_t count) {
  if (gfInTransaction(gf)) return gf.shadow->viewExtend(next, count);
  if (gf.txMgr)
    if (int rc = gf.txMgr->beforeWriteOutside(gf); rc < 0) return rc;
  return gfExtendDirect(gf, next, count);
}
