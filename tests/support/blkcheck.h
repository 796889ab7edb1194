#pragma once
// Walks a block file and checks its free-space accounting: every granule from 1 to the
// high-water mark belongs to exactly one of a live block (first granule and tail), a free-list
// page, or a free run listed in a free list.
#include <cstdint>
#include <set>
#include <string>

struct BlkFile;

namespace kolutest {

struct BlkCheckReport {
  bool ok = true;
  std::string problem;      // the first inconsistency found
  uint32_t liveBlocks = 0;
  uint32_t pages = 0;
  uint32_t freeRuns = 0;
  uint64_t freeGranules = 0;
};

// liveIds: the block ids the caller knows to be live data blocks.
BlkCheckReport checkBlockFile(BlkFile* file, const std::set<uint32_t>& liveIds);

// The blocks whose first granule says they hold data under their own id, from 1 to the
// high-water mark (a freed block's head is marked freed, a block's tail carries no header).
std::set<uint32_t> dataBlockIds(BlkFile* file);

}  // namespace kolutest
