// Space allocation in a block file: runs of granules by size class, free-list pages inside the
// file, growth in steps. Layouts: blkformat.h (free-list page, allocation header).
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "block/blkfile.h"

namespace blk {
namespace {

static_assert(kClassCount <= 64, "one bit of BlkFile::classMaybeUsed per class");

void noteClassMaybeUsed(BlkFile* f, int cls) { f->classMaybeUsed |= uint64_t(1) << cls; }

void setClassFlag(BlkFile* f, int cls, uint32_t nonEmpty) {
  if (nonEmpty != 0) noteClassMaybeUsed(f, cls);
  if (f->classNonEmpty[cls] == nonEmpty) return;
  f->classNonEmpty[cls] = nonEmpty;
  f->classTableTouched = true;
}
void setClassFirst(BlkFile* f, int cls, uint32_t pageId) {
  if (pageId != 0) noteClassMaybeUsed(f, cls);
  if (f->classFirstPage[cls] == pageId) return;
  f->classFirstPage[cls] = pageId;
  f->classTableTouched = true;
}

int classOf(uint32_t granules) { return granules > kLastClass ? kLastClass : static_cast<int>(granules) - 1; }

uint32_t pageCapacity(const BlkFile* f, int cls) {
  uint32_t bytes = uint32_t(f->pageGranules) * f->granuleSize - f->blockHeaderSize;
  return cls == kLastClass ? bytes / 8 - 1 : bytes / 4 - 2;
}

// The two-slot cache holds no page twice; an empty slot has id 0.
[[maybe_unused]] bool pageCacheSound(const BlkFile* f) { return f->pageId[0] == 0 || f->pageId[0] != f->pageId[1]; }

// A page of the two-slot cache. A hit in either slot is used; a miss reads into slot 0's
// buffer, which then becomes slot 1.
int loadPage(BlkFile* f, uint32_t pageId, uint8_t** page) {
  assert(pageId != 0 && "callers load only the pages that a class or a page links to");
  for (int slot = 0; slot < 2; ++slot) {
    if (f->pageId[slot] == pageId) {
      *page = f->pageBuffer[slot].data();
      return 0;
    }
  }
  f->pageId[0] = 0;
  int rc = gfRead(f->gf, granuleOf(f, pageId), f->pageGranules, f->pageBuffer[0].data());
  if (rc == kBlockIdZero || rc == kBeyondFile) return kBadBlock;  // the details stay inside
  if (rc < 0) return rc;
  BlockHeader h = decodeBlockHeader(f->pageBuffer[0].data(), f->byteOrder);
  if (h.id != pageId || h.state != kStatePage) return kBadBlock;
  std::swap(f->pageBuffer[0], f->pageBuffer[1]);
  std::swap(f->pageId[0], f->pageId[1]);
  std::swap(f->pageCheck[0], f->pageCheck[1]);
  f->pageId[1] = pageId;
  f->pageCheck[1] = BlkFile::PageCheck{};
  *page = f->pageBuffer[1].data();
  assert(pageCacheSound(f));
  return 0;
}

// Places a fresh page image for pageId in the cache (replacing slot 0, which becomes slot 1).
// A damaged file may hand out, as fresh space, a page that is still cached: its stale copy goes.
uint8_t* installPage(BlkFile* f, uint32_t pageId) {
  for (int slot = 0; slot < 2; ++slot)
    if (f->pageId[slot] == pageId) f->pageId[slot] = 0;
  std::swap(f->pageBuffer[0], f->pageBuffer[1]);
  std::swap(f->pageId[0], f->pageId[1]);
  std::swap(f->pageCheck[0], f->pageCheck[1]);
  f->pageId[1] = pageId;
  f->pageCheck[1] = BlkFile::PageCheck{};
  uint8_t* page = f->pageBuffer[1].data();
  std::memset(page, 0, kAllocHeaderSize);
  BlockHeader h;
  h.id = pageId;
  h.length = f->granuleSize - f->blockHeaderSize;
  h.state = kStatePage;
  encodeBlockHeader(page, h, f->byteOrder);
  assert(pageCacheSound(f));
  return page;
}

void forgetPage(BlkFile* f, uint32_t pageId) {
  for (int slot = 0; slot < 2; ++slot)
    if (f->pageId[slot] == pageId) f->pageId[slot] = 0;
}

int writePage(BlkFile* f, uint32_t pageId, const uint8_t* page) {
  return gfWrite(f->gf, granuleOf(f, pageId), f->pageGranules, page);
}

uint32_t pageCount(const BlkFile* f, const uint8_t* page) {
  return load32(page + f->blockHeaderSize + kPageCount, f->byteOrder);
}
uint32_t pageNext(const BlkFile* f, const uint8_t* page) {
  return load32(page + f->blockHeaderSize + kPageNext, f->byteOrder);
}
void setPageCount(BlkFile* f, uint8_t* page, uint32_t v) {
  store32(page + f->blockHeaderSize + kPageCount, v, f->byteOrder);
  // Items at or past the new count are no longer the checked ones.
  for (int slot = 0; slot < 2; ++slot)
    if (page == f->pageBuffer[slot].data()) f->pageCheck[slot].count = std::min(f->pageCheck[slot].count, v);
}
void setPageNext(const BlkFile* f, uint8_t* page, uint32_t v) {
  store32(page + f->blockHeaderSize + kPageNext, v, f->byteOrder);
}
uint8_t* item(const BlkFile* f, uint8_t* page, uint32_t index, int cls) {
  return page + f->blockHeaderSize + kPageItems + index * (cls == kLastClass ? 8 : 4);
}

// A listed run must be space handed out before: block id 0 is the allocation header's last
// granule, and above the high-water mark lies space the counters still treat as free. A shared
// owner may not know another process's latest mark yet and rereads the counters once.
bool listedRunValid(BlkFile* f, uint32_t start, uint32_t granules) {
  if (start == 0) return false;
  uint64_t last = uint64_t(start) + granules - 1;
  if (last <= f->highWater) return true;
  return !(f->mode & kModeExclusiveOwner) && rereadCounters(f) == 0 && last <= f->highWater;
}

// A page reached from class cls must be one of that class's pages: its count within capacity,
// every item a run of the class's sizes inside the data granules and below the high-water mark.
// A flipped class pointer that names another class's page fails here (or, for the small classes,
// whose items carry no size, at the run's own block header).
bool pageFitsClass(BlkFile* f, uint8_t* page, int cls, uint32_t from) {
  uint32_t count = pageCount(f, page);
  if (count > pageCapacity(f, cls)) return false;
  for (uint32_t i = from; i < count; ++i) {
    uint32_t start = 0, size = 0;
    if (cls == kLastClass) {
      size = load32(item(f, page, i, cls), f->byteOrder);
      start = load32(item(f, page, i, cls) + 4, f->byteOrder);
      if (size <= static_cast<uint32_t>(kLastClass)) return false;
    } else {
      start = load32(item(f, page, i, cls), f->byteOrder);
      size = static_cast<uint32_t>(cls) + 1;
    }
    if (!listedRunValid(f, start, size) || uint64_t(start) + size - 1 > f->dataGranules) return false;
  }
  return true;
}

int loadClassPage(BlkFile* f, uint32_t pageId, int cls, uint8_t** page) {
  int rc = loadPage(f, pageId, page);
  if (rc < 0) return rc;
  // Only the items listed since the page was last checked for this class are checked again.
  BlkFile::PageCheck& seen = f->pageCheck[f->pageId[0] == pageId ? 0 : 1];
  assert(f->pageId[0] == pageId || f->pageId[1] == pageId);
  bool kept = seen.cls == cls && f->highWater >= seen.highWater && f->dataGranules >= seen.dataGranules;
  uint32_t from = kept ? std::min(seen.count, pageCount(f, *page)) : 0;
  if (!pageFitsClass(f, *page, cls, from)) {
    seen = BlkFile::PageCheck{};
    return kBadBlock;
  }
  assert((from == 0 || pageFitsClass(f, *page, cls, 0)) && "a checked prefix stays fitting");
  seen = BlkFile::PageCheck{cls, pageCount(f, *page), f->highWater, f->dataGranules};
  return 0;
}

// The run about to be handed out must be marked free in its own first granule, with the span
// its list gives it. A freed header says its span in one of the forms the block layer writes:
// a run freed by the allocator, (span - 1) * g + 1; a deleted block, its own payload length; the
// head of a deleted block with a tail elsewhere, one granule; a deleted raw block, length 0,
// which says nothing. A span that matches none of them means the run came from another list.
//
// Files written before remainders were marked keep the rest of a split long run (the last class)
// without a header of its own: such a run, whose first granule carries no header of its id, is taken as
// the file lists it (its page has already been checked against the class). A first granule that
// heads a live block or a page under this id is refused whatever the class.
int checkRunFree(BlkFile* f, uint32_t start, uint32_t listed, bool unmarkedRemainderAllowed) {
  int rc = gfRead(f->gf, granuleOf(f, start), 1, f->granuleScratch.data());
  if (rc == kBlockIdZero || rc == kBeyondFile) return kBadBlock;
  if (rc < 0) return rc;
  BlockHeader h = decodeBlockHeader(f->granuleScratch.data(), f->byteOrder);
  if (h.id != start) return unmarkedRemainderAllowed ? 0 : kBadBlock;
  if ((h.state & ~kStateSecondGranule) != kStateFreed) return kBadBlock;
  if (h.continuation != 0) return listed == 1 ? 0 : kBadBlock;
  if (h.length == 0) return 0;
  bool runForm = h.state == kStateFreed && (h.length - 1) / f->granuleSize + 1 == listed;
  return runForm || granulesFor(f, h.length, h.state) == listed ? 0 : kBadBlock;
}

int writeFreedHeader(BlkFile* f, uint32_t blockId, uint32_t granules);

// Frees the run without touching the allocation header; the caller records the change.
int freeRun(BlkFile* f, uint32_t blockId, uint32_t granules, bool mark);

// The first class from cls on with a listed run (kLastClass + 1 when none), clearing the bits of
// the classes it finds empty on the way.
int firstUsedClass(BlkFile* f, int cls) {
  uint64_t candidates = f->classMaybeUsed & (~uint64_t(0) << cls);
  int found = kLastClass + 1;
  while (candidates != 0) {
    const int k = std::countr_zero(candidates);
    if (k > kLastClass) break;
    if (f->classNonEmpty[k] && f->classFirstPage[k]) {
      found = k;
      break;
    }
    f->classMaybeUsed &= ~(uint64_t(1) << k);
    candidates &= candidates - 1;
  }
#ifndef NDEBUG
  for (int k = cls; k < found && k <= kLastClass; ++k)
    assert(!(f->classNonEmpty[k] && f->classFirstPage[k]) && "a class with runs keeps its bit");
#endif
  return found;
}

// Takes n granules from the free lists. found is false when nothing fit; the caller then takes
// them from the high-water mark.
int takeFromFreeLists(BlkFile* f, uint32_t n, uint32_t* blockId, bool* found) {
  *found = false;
  int cls = firstUsedClass(f, classOf(n));
  if (cls > kLastClass) return 0;

  uint32_t pageId = f->classFirstPage[cls];
  uint8_t* page = nullptr;
  int rc = loadClassPage(f, pageId, cls, &page);
  if (rc < 0) return rc;
  uint32_t count = pageCount(f, page);
  uint32_t next = pageNext(f, page);
  const uint32_t P = f->pageGranules;

  if (count == 0) {
    if (next != 0 && n == P) {
      // An emptied page kept for a page-sized request: the page block itself is the run.
      forgetPage(f, pageId);
      setClassFirst(f, cls, next);
      setClassFlag(f, cls, 1);
      *blockId = pageId;
      *found = true;
      return 0;
    }
    if (next == 0) {
      setClassFlag(f, cls, 0);
      return 0;
    }
    // A page kept empty for a page-sized request: give it back as a run and go on with the next.
    setClassFirst(f, cls, next);
    forgetPage(f, pageId);
    rc = freeRun(f, pageId, P, true);
    if (rc < 0) return rc;
    return takeFromFreeLists(f, n, blockId, found);
  }

  uint32_t start = 0, runLength = 0;
  if (cls < kLastClass) {
    start = load32(item(f, page, count - 1, cls), f->byteOrder);
    runLength = static_cast<uint32_t>(cls) + 1;
    rc = checkRunFree(f, start, runLength, false);
    if (rc < 0) return rc;
    setPageCount(f, page, --count);
  } else {
    // Best fit over the first page only: the smallest run of at least n, the first exact fit wins.
    uint32_t best = count;
    uint32_t bestSize = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t size = load32(item(f, page, i, cls), f->byteOrder);
      if (size >= n && (best == count || size < bestSize)) {
        best = i;
        bestSize = size;
        if (size == n) break;
      }
    }
    if (best == count) return 0;
    start = load32(item(f, page, best, cls) + 4, f->byteOrder);
    runLength = bestSize;
    rc = checkRunFree(f, start, bestSize, true);
    if (rc < 0) return rc;
    if (bestSize - n > kLastClass) {
      // The item keeps the rest, marked free in its own first granule like every listed run.
      rc = writeFreedHeader(f, start + n, bestSize - n);
      if (rc < 0) return rc;
      store32(item(f, page, best, cls), bestSize - n, f->byteOrder);
      store32(item(f, page, best, cls) + 4, start + n, f->byteOrder);
      runLength = n;
    } else {
      std::memmove(item(f, page, best, cls), item(f, page, best + 1, cls), (count - best - 1) * 8);
      setPageCount(f, page, --count);
    }
  }

  bool freeEmptiedPage = false;
  const uint32_t oldFirst = f->classFirstPage[cls], oldFlag = f->classNonEmpty[cls];
  const bool oldTouched = f->classTableTouched;
  if (count == 0 && next != 0 && n != P) {
    setClassFirst(f, cls, next);
    freeEmptiedPage = true;
  }
  setClassFlag(f, cls, (count != 0 || next != 0) ? 1 : 0);
  rc = writePage(f, pageId, page);
  if (rc < 0) {
    // Nothing was taken: the class and the page stay as the file has them.
    f->classFirstPage[cls] = oldFirst, f->classNonEmpty[cls] = oldFlag;
    noteClassMaybeUsed(f, cls);
    f->classTableTouched = oldTouched;
    forgetPage(f, pageId);
    return rc;
  }
  *blockId = start;
  *found = true;

  if (runLength > n) {
    rc = freeRun(f, start + n, runLength - n, true);
    if (rc < 0) return rc;
  }
  if (freeEmptiedPage) {
    forgetPage(f, pageId);
    rc = freeRun(f, pageId, P, true);
    if (rc < 0) return rc;
  }
  return 0;
}

// Takes n granules from the high-water mark, growing the file when needed.
int takeFromHighWater(BlkFile* f, uint32_t n, uint32_t* blockId) {
  int warning = 0;
  if (uint64_t(f->dataGranules) < uint64_t(f->highWater) + n) {
    int rc = blkextend(f, static_cast<uint32_t>(uint64_t(f->highWater) + n - f->dataGranules));
    if (rc == kDiskFull && uint64_t(f->dataGranules) >= uint64_t(f->highWater) + n) {
      warning = kFullButDone;
    } else if (rc < 0) {
      return rc;
    }
  }
  *blockId = f->highWater + 1;
  f->highWater += n;
  return warning;
}

int writeFreedHeader(BlkFile* f, uint32_t blockId, uint32_t granules) {
  std::vector<uint8_t>& granule = f->granuleScratch;
  std::memset(granule.data(), 0, f->granuleSize);
  BlockHeader h;
  h.id = blockId;
  h.length = (granules - 1) * f->granuleSize + 1;
  h.state = kStateFreed;
  encodeBlockHeader(granule.data(), h, f->byteOrder);
  return gfWrite(f->gf, granuleOf(f, blockId), 1, granule.data());
}

int freeRun(BlkFile* f, uint32_t blockId, uint32_t granules, bool mark) {
  if (granules == 0) return 0;
  int cls = classOf(granules);
  uint8_t* page = nullptr;
  int rc;
  // Marked before it is listed, so that a listed run is always marked free (checkRunFree).
  if (mark) {
    rc = writeFreedHeader(f, blockId, granules);
    if (rc < 0) return rc;
  }
  const uint32_t oldFirst = f->classFirstPage[cls], oldFlag = f->classNonEmpty[cls], oldMark = f->highWater;
  const bool oldTouched = f->classTableTouched;
  uint32_t pageId = f->classFirstPage[cls];
  if (pageId == 0) {
    rc = takeFromHighWater(f, f->pageGranules, &pageId);
    if (rc < 0) return rc;
    page = installPage(f, pageId);
    setClassFirst(f, cls, pageId);
  } else {
    rc = loadClassPage(f, pageId, cls, &page);
    if (rc < 0) return rc;
    if (pageCount(f, page) == pageCapacity(f, cls)) {
      uint32_t oldFirst = pageId;
      rc = takeFromHighWater(f, f->pageGranules, &pageId);
      if (rc < 0) return rc;
      page = installPage(f, pageId);
      setPageNext(f, page, oldFirst);
      setClassFirst(f, cls, pageId);
    }
  }
  uint32_t count = pageCount(f, page);
  if (cls == kLastClass) {
    store32(item(f, page, count, cls), granules, f->byteOrder);
    store32(item(f, page, count, cls) + 4, blockId, f->byteOrder);
  } else {
    store32(item(f, page, count, cls), blockId, f->byteOrder);
  }
  setPageCount(f, page, count + 1);
  rc = writePage(f, pageId, page);
  if (rc < 0) {
    // Nothing was listed: the class, the mark and the page stay as the file has them (a page
    // taken at the mark goes back to it).
    f->classFirstPage[cls] = oldFirst, f->classNonEmpty[cls] = oldFlag, f->highWater = oldMark;
    noteClassMaybeUsed(f, cls);
    f->classTableTouched = oldTouched;
    forgetPage(f, pageId);
    return rc;
  }
  setClassFlag(f, cls, 1);
  return 0;
}

int finish(BlkFile* f, int warning, bool defer) {
  if (defer) return warning ? warning : kDeferred;
  int rc = recordAllocChange(f);
  return rc < 0 ? rc : warning;
}

}  // namespace
}  // namespace blk

using namespace blk;

int blkextend(BlkFile* f, uint32_t needed) {
  uint32_t step = uint32_t(f->growthStep) * (kSizeUnit / f->granuleSize);
  uint64_t increment = (uint64_t(needed) + step - 1) / step * step;
  if (uint64_t(f->dataGranules) + increment + f->allocHeaderGranules > UINT32_MAX) return kDiskFull;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t next = f->allocHeaderGranules + f->dataGranules + 1;
    // Inside a transaction the growth reaches only its view: the file grows, and its handle is
    // released, when the transaction commits. Closing it here would only make the reopen drop
    // the file's read cache.
    const bool direct = !gfInTransaction(f->gf);
    int rc = gfExtend(f->gf, next, static_cast<uint32_t>(increment));
    if (direct) gfReleaseHandle(f->gf);
    if (rc == 0) {
      f->dataGranules += static_cast<uint32_t>(increment);
      return 0;
    }
    if (rc == kBadSize) {
      // Another process grew the file: take its real size and try once more.
      f->dataGranules = next - 1 - f->allocHeaderGranules;
      continue;
    }
    if (rc == kDiskFull) {
      uint32_t real = gfRealGranules(f->gf);
      f->dataGranules = real > f->allocHeaderGranules ? real - f->allocHeaderGranules : 0;
    }
    return rc;
  }
  return kBadSize;
}

int blkalloc(BlkFile* f, uint32_t granules, uint32_t* blockId, int source, bool defer) {
  if (granules == 0) return fail(f, kBadSize);
  if (source != kAllocHighWaterOnly) {
    bool found = false;
    int rc = takeFromFreeLists(f, granules, blockId, &found);
    if (rc < 0) return fail(f, rc);
    if (found) return finish(f, 0, defer);
  }
  int rc = takeFromHighWater(f, granules, blockId);
  if (rc < 0) return fail(f, rc);
  return finish(f, rc, defer);
}

int blkfree(BlkFile* f, uint32_t blockId, uint32_t granules, bool mark, uint32_t newGranules, uint32_t* newBlockId,
            bool defer) {
  if (newGranules > granules && uint64_t(blockId) + granules - 1 == f->highWater) {
    // The run ends at the high-water mark: it grows in place.
    uint32_t more = newGranules - granules;
    int warning = 0;
    if (uint64_t(f->dataGranules) < uint64_t(f->highWater) + more) {
      int rc = blkextend(f, static_cast<uint32_t>(uint64_t(f->highWater) + more - f->dataGranules));
      if (rc == kDiskFull && uint64_t(f->dataGranules) >= uint64_t(f->highWater) + more) warning = kFullButDone;
      else if (rc < 0) return fail(f, rc);
    }
    f->highWater += more;
    if (newBlockId) *newBlockId = blockId;
    return finish(f, warning, defer);
  }
  int rc = freeRun(f, blockId, granules, mark);
  if (rc < 0) return fail(f, rc);
  int warning = 0;
  if (newGranules) {
    rc = blkalloc(f, newGranules, newBlockId, kAllocFreeListsFirst, true);
    if (rc < 0) return rc;
    if (rc == kFullButDone) warning = rc;
  }
  return finish(f, warning, defer);
}
