// Opens arbitrary bytes as a block file: read only and shared, then exclusively for writing.
// Each open scans the whole file with blkgetr/blkgetx under every state filter, forward and
// back, reads every block found with buffers of exactly the reported size (so the sanitizers
// see any access one byte outside), and a writing open then adds, rewrites and deletes a few
// blocks before the close. Checks: no crash, every scan ends, reads agree with what the scan
// reported, and what was written reads back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "blkfuzz.h"
#include "block/blkfile.h"

namespace {

using blkfuzz::Folder;

constexpr size_t kMaxInput = 1 << 20;
constexpr int kMaxScanSteps = 4096;  // blocks visited per scan
constexpr size_t kMaxBlocksRead = 256;
constexpr uint32_t kMaxBuffer = 1 << 20;  // larger blocks are only sized, not read
constexpr uint8_t kFilters[] = {0, blk::kStateData, blk::kStatePage};

// Reads a block into a buffer of exactly its size; a too-small buffer must copy nothing.
void readExact(BlkFile* f, uint32_t id) {
  uint32_t size = 0;
  uint8_t probe = 0;
  int rc = blkget(f, id, 0, &probe, &size);
  if (rc != blk::kTooSmall && rc != 0) return;
  if (rc == 0) blkfuzz_check(size == 0);
  if (size == 0 || size > kMaxBuffer) return;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
  uint32_t got = 0;
  rc = blkget(f, id, size, buffer.get(), &got);
  // A block that read its header once may still fail in its payload (a corrupt tail or codec
  // unit); a success must agree with the size first reported.
  if (rc >= 0) blkfuzz_check(rc == 0 && got == size);
  if (size > 1) {
    std::unique_ptr<uint8_t[]> small(new uint8_t[size - 1]);
    rc = blkget(f, id, size - 1, small.get(), &got);
    if (rc >= 0) blkfuzz_check(rc == blk::kTooSmall && got == size);
  }
}

// One scan under a filter: forward from the start, then back from where it ended.
void scan(BlkFile* f, uint8_t filter, std::set<uint32_t>& found) {
  std::vector<uint8_t> buffer(4096);
  uint32_t size = 0, id = 0;
  uint8_t state = filter;
  int rc = blkgetr(f, static_cast<uint32_t>(buffer.size()), buffer.data(), &size, &state, &id);
  for (int step = 0; step < kMaxScanSteps && rc != blk::kBeyondFile && rc != blk::kBadSize; ++step) {
    if (rc >= 0 && (state & ~blk::kStateSecondGranule) == blk::kStateData) found.insert(id);
    int32_t steps = 1;
    state = filter;
    rc = blkgetx(f, &steps, static_cast<uint32_t>(buffer.size()), buffer.data(), &size, &state, &id, nullptr);
    blkfuzz_check(steps == 0 || steps == 1);
  }
  for (int step = 0; step < 64; ++step) {
    int32_t steps = -1;
    uint32_t span = 0;
    state = filter;
    rc = blkgetx(f, &steps, 0, nullptr, &size, &state, &id, &span);
    if (rc == blk::kBlockIdZero || rc == blk::kBadSize || rc == blk::kBeyondFile) break;
  }
}

void scanAll(BlkFile* f, std::set<uint32_t>& found) {
  for (uint8_t filter : kFilters) scan(f, filter, found);
  size_t read = 0;
  for (uint32_t id : found) {
    if (++read > kMaxBlocksRead) break;
    readExact(f, id);
  }
}

// A payload that compresses (runs of zeros) or not, derived from its length.
std::vector<uint8_t> payload(uint32_t size, bool compressible) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i)
    bytes[i] = compressible && i % 64 > 8 ? 0 : static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

void checkReadsBack(BlkFile* f, uint32_t id, const std::vector<uint8_t>& expected) {
  std::vector<uint8_t> back(expected.size());
  uint32_t size = 0;
  int rc = blkget(f, id, static_cast<uint32_t>(back.size()), back.data(), &size);
  // The corrupt file may hand out space that its own lists still claim; only a clean read
  // must return the bytes written.
  if (rc == 0) blkfuzz_check(size == expected.size() && back == expected);
}

void writeSome(BlkFile* f, const std::set<uint32_t>& found) {
  const uint32_t sizes[] = {1, 100, 700, 3000};
  std::vector<uint32_t> mine;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<uint8_t> bytes = payload(sizes[i], i % 2 == 1);
    uint32_t id = 0;
    int rc = blknew(f, &id, bytes.data(), sizes[i]);
    if (rc < 0) return;
    blkfuzz_check(id != 0);
    checkReadsBack(f, id, bytes);
    mine.push_back(id);
  }
  // Rewrite some found blocks and one of ours larger and smaller, delete others.
  int touched = 0;
  for (uint32_t id : found) {
    if (++touched > 4) break;
    std::vector<uint8_t> bytes = payload(50 + 400 * (touched % 2), touched % 2 == 0);
    if (touched % 3 == 0)
      blkdelete(f, id);
    else
      blkput(f, id, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  std::vector<uint8_t> longer = payload(5000, false);
  if (blkput(f, mine[0], longer.data(), static_cast<uint32_t>(longer.size())) >= 0)
    checkReadsBack(f, mine[0], longer);
  std::vector<uint8_t> shorter = payload(20, false);
  if (blkput(f, mine[3], shorter.data(), static_cast<uint32_t>(shorter.size())) >= 0)
    checkReadsBack(f, mine[3], shorter);
  blkdelete(f, mine[1]);
  uint32_t again = 0;
  std::vector<uint8_t> bytes = payload(90, false);
  if (blknew(f, &again, bytes.data(), static_cast<uint32_t>(bytes.size())) >= 0)
    checkReadsBack(f, again, bytes);
}

void openAndUse(const std::string& path, uint16_t mode) {
  BlkFile* f = nullptr;
  int rc = blkopen(&f, path.c_str(), mode, 1, nullptr);
  if (rc < 0) {
    blkfuzz_check(f == nullptr);
    return;
  }
  std::set<uint32_t> found;
  scanAll(f, found);
  if (rc == 0 && (mode & blk::kModeWrite)) {
    writeSome(f, found);
    found.clear();
    scanAll(f, found);
  }
  blkclose(&f);
  blkfuzz_check(f == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  Folder folder;
  const std::string path = folder.file("fuzz.blk");
  blkfuzz_check(blkfuzz::writeBytes(path, data, size));
  openAndUse(path, blkfuzz::kReadShared);
  openAndUse(path, blkfuzz::kWriteExclusive);
  return 0;
}
