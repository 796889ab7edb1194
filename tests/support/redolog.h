#pragma once
// The records of a redo log, read back by tests as the layout says (little-endian):
//   header  132 bytes; 124 u32 "kchn", 128 u32 generation
//   record  0 u16 0xCCAA | 4 u32 granule size g | 8 u32 run count r | 12 name, zero-terminated |
//           124 u32 "kend" on a commit's last record, "kext" before it | 128 u32 CRC-32 chained
//           from the previous record's (the header's sum for the first) over bytes 0-127, the
//           arrays and the granules | 132 4*r first granules | 132+4r 4*r granule counts |
//           132+8r the granules, g bytes each
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kolutest {

struct LoggedRecord {
  std::string name;
  std::string tag;
};

// The records of a log whose chain holds, in order, up to the first that does not; `end` where
// the last whole commit ends.
std::vector<LoggedRecord> chainedRecords(const std::vector<uint8_t>& log, size_t& end);

// The whole commits among the chained records: their "kend" records.
int chainedCommits(const std::vector<uint8_t>& log);

}  // namespace kolutest
