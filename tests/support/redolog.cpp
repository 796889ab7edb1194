/*
 * Walks a redo log from its header and keeps records for as long as marker, sizes and checksum all
 * hold. Each checksum starts from the one before, so a record that does not follow its predecessor
 * ends the walk even if it is whole in itself.
 */
#include "support/redolog.h"

#include <cstring>

#include "block/blkformat.h"

namespace kolutest {
namespace {

constexpr size_t kLogHeaderBytes = 132;
constexpr size_t kRecordHeaderBytes = 132;
constexpr uint8_t kRecordMagicLow = 0xAA;
constexpr uint8_t kRecordMagicHigh = 0xCC;
constexpr size_t kRecOffGranule = 4;
constexpr size_t kRecOffRuns = 8;
constexpr size_t kRecOffName = 12;
constexpr size_t kRecOffTag = 124;
constexpr size_t kRecOffSum = 128;
constexpr size_t kTagBytes = 4;
constexpr uint64_t kRunEntryBytes = 4;
constexpr uint32_t kCrcPolynomial = 0xEDB88320u;

// CRC-32 continued from sum, a bit at a time (apart from the engine's own table).
uint32_t crcFrom(uint32_t sum, const uint8_t* p, size_t n) {
  // Inverting on entry and exit lets a finished sum be passed back in: the sum of a, continued
  // over b, equals the sum of a and b in one piece.
  uint32_t c = ~sum;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrcPolynomial : c >> 1;
  }
  return ~c;
}

uint32_t get32(const uint8_t* p) { return blk::load32(p, blk::kOrderLittle); }

}  // namespace

std::vector<LoggedRecord> chainedRecords(const std::vector<uint8_t>& log, size_t& end) {
  std::vector<LoggedRecord> records;
  end = kLogHeaderBytes;
  if (log.size() < kLogHeaderBytes) return records;
  uint32_t chain = crcFrom(0, log.data(), kLogHeaderBytes);
  for (size_t at = kLogHeaderBytes; at + kRecordHeaderBytes <= log.size();) {
    if (log[at] != kRecordMagicLow || log[at + 1] != kRecordMagicHigh) break;
    const uint32_t g = get32(&log[at + kRecOffGranule]);
    const uint32_t runs = get32(&log[at + kRecOffRuns]);
    // Computed in 64 bits, so a huge run count cannot wrap and slip past the size check below,
    // which must precede reading the counts.
    const uint64_t arrays = 2 * kRunEntryBytes * runs;
    if (at + kRecordHeaderBytes + arrays > log.size()) break;
    const size_t counts = at + kRecordHeaderBytes + kRunEntryBytes * runs;
    uint64_t granules = 0;
    for (uint32_t r = 0; r < runs; ++r) granules += get32(&log[counts + kRunEntryBytes * r]);
    // With 2 runs of 1 and 3 granules of 512 bytes, the next record starts 132 + 16 + 2048 = 2196
    // bytes on.
    const uint64_t next = at + kRecordHeaderBytes + arrays + granules * g;
    if (next > log.size()) break;
    // The sum covers the record except its own four bytes at 128.
    uint32_t sum = crcFrom(chain, &log[at], kRecOffSum);
    sum = crcFrom(sum, &log[at + kRecordHeaderBytes], size_t(next - at - kRecordHeaderBytes));
    if (sum != get32(&log[at + kRecOffSum])) break;
    const char* name = reinterpret_cast<const char*>(&log[at + kRecOffName]);
    // A name that fills its 112 bytes has no terminator, so the length is bounded.
    records.push_back({std::string(name, strnlen(name, kRecOffTag - kRecOffName)),
                       std::string(reinterpret_cast<const char*>(&log[at + kRecOffTag]), kTagBytes)});
    chain = sum;
    at = size_t(next);
    // Records after the last "kend" are still returned but lie beyond end.
    if (records.back().tag == "kend") end = at;
  }
  return records;
}

int chainedCommits(const std::vector<uint8_t>& log) {
  size_t end = 0;
  int commits = 0;
  for (const LoggedRecord& r : chainedRecords(log, end)) commits += r.tag == "kend";
  return commits;
}

}  // namespace kolutest
