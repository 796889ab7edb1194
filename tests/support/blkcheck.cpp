/*
 * Audits granule ownership in an open block file through a map with one entry per granule. The
 * caller's live blocks claim their granules first, then each class's chain of free-list pages
 * claims the pages and the runs they list. A final sweep looks for granules nobody claimed, so
 * overlaps surface during claiming and leaks at the end. Structural damage ends the walk early,
 * because later reads would follow untrustworthy links. A separate scan finds data blocks from
 * their headers alone.
 */
#include "support/blkcheck.h"

#include <vector>

#include "block/blkfile.h"

namespace kolutest {
namespace {

struct Claims {
  std::vector<uint8_t> owner;  // 0 unclaimed, else the kind that claimed the granule
  BlkCheckReport* report;

  // Granules taken before a failure stay marked. The 64-bit counter keeps first + count from
  // wrapping, so a corrupt run near the 32-bit limit is still caught as out of range. A count of 0
  // claims nothing and succeeds.
  bool claim(uint32_t first, uint32_t count, uint8_t kind, const char* what) {
    for (uint64_t g = first; g < uint64_t(first) + count; ++g) {
      if (g == 0 || g >= owner.size()) {
        fail(std::string(what) + " reaches granule " + std::to_string(g) + " beyond the high-water mark");
        return false;
      }
      if (owner[g]) {
        fail(std::string(what) + " claims granule " + std::to_string(g) + " twice");
        return false;
      }
      owner[g] = kind;
    }
    return true;
  }
  void fail(const std::string& problem) {
    // Later problems are often consequences of the first, so only the first text is kept.
    if (report->ok) report->problem = problem;
    report->ok = false;
  }
};

}  // namespace

BlkCheckReport checkBlockFile(BlkFile* f, const std::set<uint32_t>& liveIds) {
  BlkCheckReport report;
  // One extra entry lets granule numbers index the map directly; entry 0 is never a valid claim.
  Claims claims{std::vector<uint8_t>(size_t(f->highWater) + 1, 0), &report};
  std::vector<uint8_t> granule(f->granuleSize);

  for (uint32_t id : liveIds) {
    if (gfRead(f->gf, blk::granuleOf(f, id), 1, granule.data()) < 0) {
      claims.fail("block " + std::to_string(id) + " cannot be read");
      return report;
    }
    blk::BlockHeader h = blk::decodeBlockHeader(granule.data(), f->byteOrder);
    if (h.id != id || (h.state & ~blk::kStateSecondGranule) != blk::kStateData) {
      claims.fail("block " + std::to_string(id) + " has a bad header");
      return report;
    }
    uint32_t total = blk::granulesFor(f, h.length, h.state);
    // Without a continuation the block is one contiguous run. Otherwise the head stands alone and
    // the rest starts at the continuation: with id 5, total 4 and continuation 20, it claims 5 and
    // 20 to 22.
    bool ok = h.continuation == 0 ? claims.claim(id, total, 1, "live block")
                                  : claims.claim(id, 1, 1, "live block") &&
                                        claims.claim(h.continuation, total - 1, 1, "block tail");
    if (!ok) return report;
    ++report.liveBlocks;
  }

  std::vector<uint8_t> page(size_t(f->pageGranules) * f->granuleSize);
  const uint32_t pageBytes = uint32_t(page.size()) - f->blockHeaderSize;
  for (int cls = 0; cls < blk::kClassCount; ++cls) {
    std::set<uint32_t> seen;
    // With no first page the chain loop below never runs, so this contradiction has to be caught
    // here.
    if (f->classFirstPage[cls] == 0 && f->classNonEmpty[cls]) {
      claims.fail("class " + std::to_string(cls) + " is flagged non-empty without a page");
      return report;
    }
    for (uint32_t pageId = f->classFirstPage[cls]; pageId != 0;) {
      // Checked before claiming, so a cycle is reported as a loop and not as a doubly claimed
      // page.
      if (!seen.insert(pageId).second) {
        claims.fail("free-list chain of class " + std::to_string(cls) + " loops");
        return report;
      }
      if (gfRead(f->gf, blk::granuleOf(f, pageId), f->pageGranules, page.data()) < 0) {
        claims.fail("free-list page cannot be read");
        return report;
      }
      blk::BlockHeader h = blk::decodeBlockHeader(page.data(), f->byteOrder);
      if (h.id != pageId || h.state != blk::kStatePage) {
        claims.fail("free-list page " + std::to_string(pageId) + " has a bad header");
        return report;
      }
      if (!claims.claim(pageId, f->pageGranules, 2, "free-list page")) return report;
      ++report.pages;
      const uint8_t* body = page.data() + f->blockHeaderSize;
      uint32_t count = blk::load32(body + blk::kPageCount, f->byteOrder);
      uint32_t next = blk::load32(body + blk::kPageNext, f->byteOrder);
      // Both forms set aside 8 bytes ahead of the items, which take 8 bytes in the last class and
      // 4 elsewhere. With 114 page bytes that allows 13 or 26 items. The bound keeps the item loop
      // inside the page buffer.
      uint32_t capacity = cls == blk::kLastClass ? pageBytes / 8 - 1 : pageBytes / 4 - 2;
      if (count > capacity) {
        claims.fail("free-list page " + std::to_string(pageId) + " holds " + std::to_string(count) + " items");
        return report;
      }
      // The class flag is 1 exactly while its first page has items or a successor.
      if (pageId == f->classFirstPage[cls] && (f->classNonEmpty[cls] != 0) != (count != 0 || next != 0)) {
        claims.fail("class " + std::to_string(cls) + " has a wrong non-empty flag");
        return report;
      }
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t size, start;
        if (cls == blk::kLastClass) {
          size = blk::load32(body + blk::kPageItems + 8 * i, f->byteOrder);
          start = blk::load32(body + blk::kPageItems + 8 * i + 4, f->byteOrder);
          // Recorded without returning, so the run's granules are still claimed.
          if (size <= blk::kLastClass) claims.fail("class 58 holds a run of " + std::to_string(size));
        } else {
          // The class implies the size, so only the start is stored: class 0 lists single
          // granules.
          size = cls + 1;
          start = blk::load32(body + blk::kPageItems + 4 * i, f->byteOrder);
        }
        if (!claims.claim(start, size, 3, "free run")) return report;
        ++report.freeRuns;
        report.freeGranules += size;
      }
      pageId = next;
    }
  }
  for (uint32_t g = 1; g <= f->highWater; ++g) {
    if (!claims.owner[g]) {
      claims.fail("granule " + std::to_string(g) + " belongs to nothing");
      break;
    }
  }
  return report;
}

std::set<uint32_t> dataBlockIds(BlkFile* f) {
  std::set<uint32_t> ids;
  std::vector<uint8_t> granule(f->granuleSize);
  for (uint32_t id = 1; id <= f->highWater; ++id) {
    // A failed read ends the scan, and the ids found so far are returned.
    if (gfRead(f->gf, blk::granuleOf(f, id), 1, granule.data()) < 0) break;
    blk::BlockHeader h = blk::decodeBlockHeader(granule.data(), f->byteOrder);
    if (h.id == id && (h.state & ~blk::kStateSecondGranule) == blk::kStateData) ids.insert(id);
  }
  return ids;
}

}  // namespace kolutest
