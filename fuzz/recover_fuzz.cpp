// Replays arbitrary bytes as the redo log "recovery.log" of a database folder that holds one
// small block file, "data.blk"; beside the folder lies another block file. Checks: no crash, no
// hang, nothing written outside the folder (the parent's tree is byte-identical), nothing inside
// but "data.blk" changed, and the result agrees with what became of the log: a replayed or
// never-completed log is deleted (0), a complete log that cannot be replayed is kept unchanged
// and changed no file (an error, the same one again on a second call).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "blkfuzz.h"
#include "tx/kotxmgr.h"

namespace {

using blkfuzz::Folder;

constexpr size_t kMaxInput = 1 << 20;
constexpr const char* kLogName = "recovery.log";
constexpr const char* kDbName = "db";
constexpr const char* kOutsideName = "outside.blk";

// The bytes of the data file, made once by the library.
const std::vector<uint8_t>& dataFileBytes() {
  static const std::vector<uint8_t> bytes = [] {
    Folder scratch;
    blkfuzz_check(blkfuzz::makeDataFile(scratch.file(blkfuzz::kDataName)) == 0);
    return blkfuzz::readBytes(scratch.file(blkfuzz::kDataName));
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::vector<uint8_t>& dataFile = dataFileBytes();
  Folder base;
  const std::string db = base.file(kDbName);
  blkfuzz_check(std::filesystem::create_directory(db));
  blkfuzz_check(blkfuzz::writeBytes(base.file(kOutsideName), dataFile.data(), dataFile.size()));
  blkfuzz_check(blkfuzz::writeBytes(db + "/" + blkfuzz::kDataName, dataFile.data(), dataFile.size()));
  blkfuzz_check(blkfuzz::writeBytes(db + "/" + kLogName, data, size));
  auto before = blkfuzz::snapshot(base.path());

  int rc = KoLocalTransactionMgr::Recover(db.c_str());

  auto after = blkfuzz::snapshot(base.path());
  const std::string logEntry = std::string(kDbName) + "/" + kLogName;
  const std::string dataEntry = std::string(kDbName) + "/" + blkfuzz::kDataName;
  if (rc >= -1) {
    // Replayed (0), or never complete (-1: deleted without touching any file).
    blkfuzz_check(rc <= 0);
    blkfuzz_check(after.count(logEntry) == 0);
    if (rc == -1) blkfuzz_check(after[dataEntry] == before[dataEntry]);
  } else {
    // The log is checked whole before anything is applied: a refused one changed no file.
    blkfuzz_check(after.count(logEntry) == 1 && after[logEntry] == before[logEntry]);
    blkfuzz_check(after[dataEntry] == before[dataEntry]);
  }
  blkfuzz_check(after.count(dataEntry) == 1);
  before.erase(logEntry);
  after.erase(logEntry);
  before.erase(dataEntry);
  after.erase(dataEntry);
  blkfuzz_check(before == after);

  if (rc < -1) blkfuzz_check(KoLocalTransactionMgr::Recover(db.c_str()) == rc);
  return 0;
}
