// The local transaction manager and the redo log.
//
// Redo log "recovery.log" in the database folder ("_recovery.log" for a dictionary database, which
// may share the folder with a database of its own); all integers little-endian.
// Header (132 bytes at offset 0; 132 zero bytes mean nothing to replay):
//   off width field
//   0   u8    1: byte order of the log
//   1   u8    1
//   2   u16   0xACAC
//   4   u16   state: 0 while the records are written, 1 when the log is complete
//   6   u16   0
//   8   u32   number of registered files
//   12  120   the log's own name, zero-terminated, rest zero; except that the field's last 8
//             bytes say how the records are checked:
//   124 u32   0x6E68636B ("kchn"): every record carries its own checksum, chained (below);
//             0x6D75736B ("ksum"): one checksum over all records (an older writer); 0: none
//   128 u32   "kchn": the log's generation, so that records of an earlier one never chain on;
//             "ksum": CRC-32 (tx/logsum.h) of every byte after the header
// Then records, one for every registered file with changed granules of a commit, in
// registration order, commit after commit:
//   0   u16   0xCCAA
//   2   u16   0
//   4   u32   granule size of the file
//   8   u32   run count r
//   12  120   the file's name relative to the database folder, zero-terminated, rest zero; in a
//             "kchn" log the field's last 8 bytes are:
//   124 u32   0x646E656B ("kend"): the commit's last record; 0x7478656B ("kext"): more follow
//   128 u32   CRC-32 continued from the previous record's (from the header's sum for the first)
//             over this record's bytes 0-127, its arrays and its granules
//   132 4*r   first granule (granule-file number) of each run, ascending
//   132+4r 4*r granule count of each run
//   132+8r ... the granules of all runs, run after run
// A "kchn" log holds every commit since the last checkpoint. Its replay takes the records up to
// the last "kend" record whose chain holds, in order, each commit's granules over the earlier
// ones'; what follows (a commit torn by a crash, or bytes of an earlier generation, since the
// file is reused from its start) is not replayed. An older log is replayed whole, up to its end.
//
// Write order, on which durability rests (each "flush" is an fdatasync; with KoFLUSH_BUFFER set
// to 0 there are none and a power failure may leave any mixture):
//   1. a logged commit appends its records (the first of a generation writes the header with
//      them, at offset 0) and flushes the log: the commit point, the only flush of a commit.
//      Torn before the flush ended, its records fail their chain and are not replayed;
//   2. apply: the granules are written into the files without a flush (a torn apply is repaired
//      by the log); Commit returns;
//   3. checkpoint (settle), when the log has grown past a bound, before a write outside a
//      transaction, a file's close or the manager's end: the files the log's commits wrote are
//      flushed, then the header is cleared and flushed, since replaying an applied log over
//      later writes would undo them. The next logged commit starts a new generation.
// A failed log write or flush ends the generation the same way at once, so that records which may
// or may not have reached the disk are never followed by others nor replayed for a commit that
// answered a failure (unless that checkpoint fails too: the next one then takes its place).
// A log without a checksum mark (an older writer's) is trusted on its state alone, as written
// for it: records, flush, state 1, flush.

#include "tx/kotxmgr.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kopf/file.h"
#include "file/granformat.h"
#include "tx/blkshadow.h"
#include "tx/logsum.h"
#include "file/bks.h"
#include "base/envswitch.h"
#include "tx/kotxpart.h"
#include "file/vio.h"

namespace {

constexpr uint32_t kLogHeaderSize = 132;
// A log that has grown past this is checkpointed at the end of the commit that took it there.
constexpr uint64_t kCheckpointAbove = uint64_t(4) << 20;
// A checkpointed log file longer than the bound by more than this (a big commit) is cut to its
// header, so that its room goes back; a shorter one is kept and rewritten from its start, which
// spares the flushes of the next generation the file's growth.
constexpr uint64_t kKeepLogSlack = uint64_t(256) << 10;
constexpr uint32_t kLogRecordHeaderSize = 132;
constexpr uint32_t kLogNameField = 120;
constexpr uint16_t kLogMagic = 0xACAC;
constexpr uint16_t kRecordMagic = 0xCCAA;
constexpr uint32_t kLogOffState = 4;
constexpr uint32_t kLogOffFiles = 8;
constexpr uint32_t kLogOffName = 12;
constexpr uint32_t kLogOffSumTag = 124;
constexpr uint32_t kLogOffSum = 128;
constexpr uint32_t kLogSumTag = 0x6D75736B;    // "ksum"
constexpr uint32_t kLogChainTag = 0x6E68636B;  // "kchn"
constexpr uint32_t kSumChunk = 64 * 1024;
constexpr uint32_t kRecOffGranule = 4;
constexpr uint32_t kRecOffRuns = 8;
constexpr uint32_t kRecOffName = 12;
constexpr uint32_t kRecOffTag = 124;
// A name and its terminating zero must end before the check fields.
constexpr uint32_t kLogNameRoom = kRecOffTag - kRecOffName;
constexpr uint32_t kRecOffSum = 128;
constexpr uint32_t kRecordLast = 0x646E656B;  // "kend"
constexpr uint32_t kRecordMore = 0x7478656B;  // "kext"
constexpr uint16_t kStateComplete = 1;
constexpr int kLogOpenFlags = blk::kModeRead | blk::kModeWrite | blk::kShareExclusive;
constexpr uint64_t kMaxGrowthBytes = uint64_t(UINT16_MAX) * 512;  // a block file's largest growth step

void put16(uint8_t* p, uint16_t v) { blk::store16(p, v, blk::kOrderLittle); }
void put32(uint8_t* p, uint32_t v) { blk::store32(p, v, blk::kOrderLittle); }
uint16_t get16(const uint8_t* p) { return blk::load16(p, blk::kOrderLittle); }
uint32_t get32(const uint8_t* p) { return blk::load32(p, blk::kOrderLittle); }

std::string logPathIn(const std::string& folder, const char* logName) {
  return folder.empty() ? std::string(logName) : folder + "/" + logName;
}

// The log is addressed by byte: its virtual handle uses a granule of 1.
int logWrite(int handle, uint64_t offset, const void* data, uint32_t size) {
  if (size == 0) return 0;
  if (offset > UINT32_MAX) return blk::kDiskFull;
  int32_t put = vioWriteAt(handle, static_cast<uint32_t>(offset), data, size);
  if (put != static_cast<int32_t>(size)) {
    int err = bkserror();
    return err < 0 ? err : blk::kDiskFull;
  }
  return 0;
}

int logRead(int handle, uint64_t offset, void* data, uint32_t size) {
  if (size == 0) return 0;
  if (offset > UINT32_MAX) return -1;
  int32_t got = vioReadAt(handle, static_cast<uint32_t>(offset), data, size);
  return got == static_cast<int32_t>(size) ? 0 : -1;
}

// Gathers the log's sequential writes into few system calls: pieces collect up to kLogBatch
// bytes, and a larger piece goes straight to the file after what was collected.
constexpr size_t kLogBatch = 64 * 1024;

class LogAppender {
 public:
  LogAppender(int handle, uint64_t offset) : handle_(handle), offset_(offset) {}
  int append(const void* data, size_t size) {
    if (pending_.size() + size > kLogBatch)
      if (int rc = flush()) return rc;
    if (size > kLogBatch) return put(data, size);
    const auto* bytes = static_cast<const uint8_t*>(data);
    pending_.insert(pending_.end(), bytes, bytes + size);
    return 0;
  }
  int flush() {
    int rc = put(pending_.data(), pending_.size());
    pending_.clear();
    return rc;
  }

 private:
  int put(const void* data, size_t size) {
    int rc = logWrite(handle_, offset_, data, static_cast<uint32_t>(size));
    offset_ += size;
    return rc;
  }
  int handle_;
  uint64_t offset_;
  std::vector<uint8_t> pending_;
};

// Ends the log right after this commit's records.
int cutLog(int handle, uint64_t size) {
  BksHandle os = vioOsHandle(handle);
  if (os == kBksNoHandle) return blk::kAccessDenied;
  return kopf::truncateFile(os, static_cast<int64_t>(size));
}

// The header of a log generation: complete from the start, since each commit's records carry
// their own check.
void encodeLogHeader(uint8_t* header, const std::string& logName, uint32_t files, uint32_t generation) {
  std::memset(header, 0, kLogHeaderSize);
  header[0] = 1;
  header[1] = 1;
  put16(header + 2, kLogMagic);
  put16(header + kLogOffState, kStateComplete);
  put32(header + kLogOffFiles, files);
  assert(logName.size() < kLogNameRoom);
  std::memcpy(header + kLogOffName, logName.data(), logName.size());
  put32(header + kLogOffSumTag, kLogChainTag);
  put32(header + kLogOffSum, generation);
}

bool granuleSizeOk(uint32_t g) { return g >= blk::kMinGranule && g <= blk::kMaxGranule && (g & (g - 1)) == 0; }

// The end of the last commit of a "kchn" log whose records all chain on from the header: the
// header's end when no commit is whole. Whatever follows is a torn commit or an older generation.
uint64_t chainedEnd(int log, uint64_t logSize, const uint8_t* header) {
  uint32_t chain = logSum(0, header, kLogHeaderSize);
  uint64_t offset = kLogHeaderSize, end = kLogHeaderSize;
  std::vector<uint8_t> arrays, chunk(kSumChunk);
  while (logSize - offset >= kLogRecordHeaderSize) {
    uint8_t head[kLogRecordHeaderSize];
    if (logRead(log, offset, head, kLogRecordHeaderSize) != 0 || get16(head) != kRecordMagic) break;
    uint32_t g = get32(head + kRecOffGranule);
    uint32_t runs = get32(head + kRecOffRuns);
    uint64_t rest = logSize - offset - kLogRecordHeaderSize;
    if (!granuleSizeOk(g) || uint64_t(runs) * 8 > rest) break;
    arrays.resize(size_t(runs) * 8);
    if (logRead(log, offset + kLogRecordHeaderSize, arrays.data(), static_cast<uint32_t>(arrays.size())) != 0) break;
    rest -= arrays.size();
    uint64_t granules = 0;
    for (uint32_t i = 0; i < runs; ++i) granules += get32(arrays.data() + size_t(runs) * 4 + 4 * i);
    if (granules > rest / g) break;
    uint32_t sum = logSum(logSum(chain, head, kRecOffSum), arrays.data(), arrays.size());
    uint64_t at = offset + kLogRecordHeaderSize + arrays.size();
    const uint64_t next = at + granules * g;
    bool read = true;
    while (read && at < next) {
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kSumChunk, next - at));
      read = logRead(log, at, chunk.data(), n) == 0;
      sum = logSum(sum, chunk.data(), n);
      at += n;
    }
    uint32_t tag = get32(head + kRecOffTag);
    if (!read || sum != get32(head + kRecOffSum) || (tag != kRecordLast && tag != kRecordMore)) break;
    chain = sum;
    offset = next;
    if (tag == kRecordLast) end = offset;
  }
  return end;
}

// Whether the records of a complete log are whole: those of a log with the checksum mark must
// match it; an older log has only its state to go by.
bool recordsWhole(int log, uint64_t logSize, const uint8_t* header) {
  if (get32(header + kLogOffSumTag) != kLogSumTag) return true;
  std::vector<uint8_t> chunk(kSumChunk);
  uint32_t sum = 0;
  for (uint64_t at = kLogHeaderSize; at < logSize;) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kSumChunk, logSize - at));
    if (logRead(log, at, chunk.data(), n) != 0) return false;
    sum = logSum(sum, chunk.data(), n);
    at += n;
  }
  return sum == get32(header + kLogOffSum);
}

// A logged name must stay inside the database folder: relative, without "..", not empty.
bool nameInsideFolder(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The name of a registered file relative to the database folder, or empty when it lies elsewhere.
std::string relativeName(const std::string& folder, const std::string& name) {
  if (folder.empty()) return nameInsideFolder(name) ? name : std::string();
  std::string prefix = folder;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  if (name.compare(0, prefix.size(), prefix) != 0) return nameInsideFolder(name) && folder == "." ? name : "";
  std::string rest = name.substr(prefix.size());
  return nameInsideFolder(rest) ? rest : std::string();
}

// The file a record names, with every symbolic link resolved, when it lies inside the folder
// (resolved as well); else empty. A link inside the folder must not let a log write elsewhere.
std::string replayTarget(const std::string& folder, const std::string& name) {
  std::string realFolder = kopf::resolvedPath(folder.empty() ? "." : folder.c_str());
  if (realFolder.empty()) return {};
  std::string real = kopf::resolvedPath((folder.empty() ? name : folder + "/" + name).c_str());
  if (realFolder.back() != '/') realFolder += '/';
  if (real.size() <= realFolder.size() || real.compare(0, realFolder.size(), realFolder) != 0) return {};
  return real;
}

// Checks (apply false) or replays the records of a log that lie before its end. Each file a
// record names is opened at its first record and kept for the rest, and flushed once when all
// are replayed: a log holds many commits, mostly of the same few files. Errors leave the log in
// place.
class LogReplay {
 public:
  LogReplay(int log, uint64_t end, const std::string& folder) : log_(log), end_(end), folder_(folder) {}
  ~LogReplay() {
    for (auto& file : files_) gfClose(file->gf);
  }
  LogReplay(const LogReplay&) = delete;
  LogReplay& operator=(const LogReplay&) = delete;

  // Every record, checked or applied in order; the records must end exactly at the end.
  int pass(bool apply) {
    for (auto& file : files_) file->reach = file->openReach;
    uint64_t offset = kLogHeaderSize;
    int rc = 0;
    while (rc >= 0 && end_ - offset >= kLogRecordHeaderSize) rc = record(offset, apply);
    if (rc >= 0 && offset != end_) rc = blk::kBadHeader;  // a torn tail after the records
    return rc;
  }
  // The log may go only once the replayed granules are on the disk.
  int finish() {
    int rc = 0;
    for (auto& file : files_) {
      int flushed = gfFlush(file->gf);
      int closed = gfClose(file->gf);
      if (rc >= 0) rc = flushed < 0 ? flushed : closed;
    }
    files_.clear();
    return rc;
  }

 private:
  struct File {
    std::string name;
    GranuleFile gf;
    // The file's granules as opened, and as the records checked or applied so far leave it.
    uint64_t openReach = 0;
    uint64_t reach = 0;
  };

  int fileFor(const std::string& name, uint32_t g, File*& found) {
    for (auto& file : files_)
      if (file->name == name) {
        found = file.get();
        return file->gf.granuleSize == g ? 0 : blk::kBadHeader;
      }
    // Opened by its resolved path, so that no link is followed at the open either.
    std::string path = replayTarget(folder_, name);
    if (path.empty())
      return bksaccess((folder_.empty() ? name : folder_ + "/" + name).c_str(), 0) == 0 ? blk::kBadHeader
                                                                                       : blk::kNotFound;
    auto file = std::make_unique<File>();
    file->name = name;
    uint32_t fileGranule = 0;
    uint16_t flags = 0;
    int rc = gfOpen(file->gf, path, blk::kModeRead | blk::kModeWrite | blk::kShareExclusive, fileGranule, flags, nullptr);
    if (rc < 0) return rc;
    files_.push_back(std::move(file));
    found = files_.back().get();
    // Only a block file with the record's granule may be written.
    if (fileGranule != g || !(flags & blk::kFileFlagAllocHeader)) return blk::kBadHeader;
    found->openReach = found->reach = gfRealGranules(found->gf);
    return 0;
  }

  // One file record at offset; advances offset past it.
  int record(uint64_t& offset, bool apply) {
    uint8_t head[kLogRecordHeaderSize];
    if (logRead(log_, offset, head, kLogRecordHeaderSize) != 0) return blk::kBadHeader;
    if (get16(head) != kRecordMagic) return blk::kBadHeader;
    uint32_t g = get32(head + kRecOffGranule);
    uint32_t runs = get32(head + kRecOffRuns);
    char nameField[kLogNameField + 1] = {};
    std::memcpy(nameField, head + kRecOffName, kLogNameField);
    std::string name(nameField);
    if (!granuleSizeOk(g) || !nameInsideFolder(name)) return blk::kBadHeader;
    offset += kLogRecordHeaderSize;
    if (uint64_t(runs) * 8 > end_ - offset) return blk::kBadHeader;
    arrays_.resize(size_t(runs) * 8);
    if (logRead(log_, offset, arrays_.data(), static_cast<uint32_t>(arrays_.size())) != 0) return blk::kBadHeader;
    offset += arrays_.size();
    uint64_t totalGranules = 0;
    for (uint32_t i = 0; i < runs; ++i) totalGranules += get32(arrays_.data() + size_t(runs) * 4 + 4 * i);
    if (totalGranules > (end_ - offset) / g) return blk::kBadHeader;

    File* file = nullptr;
    if (int rc = fileFor(name, g, file); rc < 0) return rc;
    GranuleFile& gf = file->gf;
    // Granules a commit wrote beyond the file's end are all in its log (every granule up to the
    // high-water mark is written when handed out); with one growth step of slack, a run reaching
    // further is corrupt and must not make the replay reserve disk space up to 2^32 granules.
    const uint64_t growthLimit = std::min<uint64_t>(UINT32_MAX, file->reach + totalGranules + kMaxGrowthBytes / g);
    granule_.resize(g);
    int rc = 0;
    for (uint32_t i = 0; i < runs && rc >= 0; ++i) {
      uint32_t first = get32(arrays_.data() + 4 * i);
      uint32_t count = get32(arrays_.data() + size_t(runs) * 4 + 4 * i);
      if (first == 0 || uint64_t(first) + count - 1 > growthLimit) return blk::kBadHeader;
      file->reach = std::max<uint64_t>(file->reach, uint64_t(first) + count - 1);
      if (!apply) {
        offset += uint64_t(count) * g;
        continue;
      }
      uint32_t real = gfRealGranules(gf);
      if (count && uint64_t(first) + count - 1 > real) {
        uint32_t next = real + 1;
        rc = gfExtendDirect(gf, next, first + count - 1 - real);
        if (rc < 0) break;
      }
      for (uint32_t k = 0; k < count && rc >= 0; ++k) {
        if (logRead(log_, offset, granule_.data(), g) != 0) rc = blk::kBadHeader;
        else rc = gfWriteDirect(gf, first + k, 1, granule_.data());
        offset += g;
      }
    }
    return rc;
  }

  int log_;
  uint64_t end_;
  const std::string& folder_;
  std::vector<std::unique_ptr<File>> files_;
  std::vector<uint8_t> arrays_, granule_;
};

}  // namespace

bool txDisabled() { return kocore::envSwitchSet(kocore::EnvSwitch::noTransactions); }

KoLocalTransactionMgr::KoLocalTransactionMgr() = default;

KoLocalTransactionMgr::~KoLocalTransactionMgr() {
  // A failure here sets needsReplay_, which keeps the log for the next open.
  settle();
  for (auto& shadow : files_) {
    GranuleFile* gf = shadow->file();
    gf->shadow = nullptr;
    gf->txMgr = nullptr;
    if (shadow->orphaned()) {
      // Closing makes nothing less durable, and a destructor has nobody to tell.
      vioClose(gf->vio);
      if (gf->temporary) bksdelete(gf->name.c_str());  // a temporary list: a leftover is only litter
    }
  }
  files_.clear();
  if (log_ >= 0) {
    vioClose(log_);  // settled or kept for replay: nothing more to write
    // A complete log whose apply failed is the only good copy of that commit: the next open
    // replays it. A cleared log that stays (the delete failed) is deleted by the next open.
    if (!needsReplay_) bksdelete(logPath_.c_str());
  }
}

int KoLocalTransactionMgr::SetRecoveryFile(int on) {
  int previous = recoveryOn_;
  recoveryOn_ = on;
  return previous;
}

void KoLocalTransactionMgr::SetLogPath(const char* folder, const char* logName) {
  folder_ = folder ? folder : "";
  logName_ = logName;
  logPath_ = logPathIn(folder_, logName);
}

BlkShadow* KoLocalTransactionMgr::find(const GranuleFile& file) {
  for (auto& shadow : files_)
    if (shadow->file() == &file) return shadow.get();
  return nullptr;
}

void KoLocalTransactionMgr::registerFile(GranuleFile& file) {
  auto shadow = std::make_unique<BlkShadow>(&file, this);
  file.shadow = shadow.get();
  file.txMgr = this;
  unsynced_.push_back(shadow.get());
  files_.push_back(std::move(shadow));
}

int KoLocalTransactionMgr::unregisterFile(GranuleFile& file) {
  BlkShadow* shadow = find(file);
  if (!shadow) return -1;
  // The last commit's flush of this file may still be deferred.
  int settled = nesting_ > 0 ? 0 : settle();
  if (nesting_ > 0) {
    // A transaction still holds its changes: keep the file until that transaction ends.
    shadow->adoptFile(file);
    file.vio = -1;
    file.shadow = nullptr;
    file.txMgr = nullptr;
    return 0;
  }
  int rc = vioClose(file.vio) < 0 ? blk::kNotFound : 0;
  if (settled < 0) rc = settled;
  if (file.temporary) bksdelete(file.name.c_str());  // a temporary list: a leftover is only litter
  file.vio = -1;
  file.shadow = nullptr;
  file.txMgr = nullptr;
  forget(shadow);
  files_.erase(std::find_if(files_.begin(), files_.end(), [&](auto& s) { return s.get() == shadow; }));
  return rc;
}

void KoLocalTransactionMgr::releaseOrphans() {
  bool orphans = std::any_of(files_.begin(), files_.end(), [](auto& s) { return s->orphaned(); });
  // A failure sets needsReplay_: the log stays for the next open, which finishes the commit.
  if (orphans) settle();
  for (auto it = files_.begin(); it != files_.end();) {
    if ((*it)->orphaned()) {
      GranuleFile* gf = (*it)->file();
      // Its block file is already closed and nobody is left to tell; settled above, so closing
      // loses nothing.
      vioClose(gf->vio);
      if (gf->temporary) bksdelete(gf->name.c_str());  // a temporary list: a leftover is only litter
      forget(it->get());
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
}

void KoLocalTransactionMgr::abortParticipants() {
  // An abort cannot fail for its caller: what a participant answers changes nothing here.
  for (auto& shadow : files_)
    if (shadow->participants()) shadow->participants()->Abort();
}

void KoLocalTransactionMgr::dropAll() {
  for (auto& shadow : files_) {
    while (shadow->current() != shadow.get()) shadow->discardLevel(true);
    shadow->discardLevel(false);
  }
}

int KoLocalTransactionMgr::Begin(int nested) {
  if (txDisabled()) return 0;
  // Every transaction inside another one gets a level of its own, so that its abort drops only
  // its own granules (an application transaction during an external backup included).
  if (nested || nesting_ >= 1) {
    for (auto& shadow : files_)
      if (int rc = shadow->seal(); rc < 0) return rc;
    for (size_t i = 0; i < files_.size(); ++i) {
      int rc = files_[i]->pushLevel();
      if (rc < 0) {
        for (size_t k = 0; k < i; ++k) files_[k]->discardLevel(true);
        return rc;
      }
    }
    levels_.push_back(true);
  } else {
    levels_.push_back(false);
  }
  if (nesting_ == backup_) {
    // Participants only take snapshots of their memory at Begin and answer 0.
    for (auto& shadow : files_)
      if (shadow->participants()) shadow->participants()->Begin();
  }
  return ++nesting_;
}

int KoLocalTransactionMgr::writeLog() {
  // Names first: a commit whose files cannot be named in the log fails before anything is written.
  struct Entry {
    BlkShadow* shadow;
    std::string name;
  };
  std::vector<Entry> entries;
  // A new generation starts at offset 0 with its header; a later commit follows the last one.
  const bool fresh = logEnd_ == 0;
  const uint64_t start = fresh ? 0 : logEnd_;
  uint64_t total = start + (fresh ? kLogHeaderSize : 0);
  for (auto& shadow : files_) {
    if (shadow->runs().empty()) continue;
    std::string name = relativeName(folder_, shadow->file()->name);
    if (name.empty() || name.size() >= kLogNameRoom) return kTxNameTooLong;
    entries.push_back({shadow.get(), name});
    total += kLogRecordHeaderSize + 8ull * shadow->runs().size();
    for (const auto& [first, run] : shadow->runs())
      total += uint64_t(run.count) * shadow->file()->granuleSize;
  }
  assert(!entries.empty());
  if (total > UINT32_MAX) return blk::kDiskFull;
  if (log_ < 0) {
    // The cause (a full disk, no access) goes up as its storage code.
    int handle = vioOpen(logPath_.c_str(), kLogOpenFlags | blk::kModeCreate);
    if (handle < 0) return handle;
    vioSetGranule(handle, 1);
    logFileSize_ = vioGetSize(handle);
    // The new log's folder entry must be as durable as its bytes: a log whose name a power
    // failure takes away cannot be replayed. Until that is sure the log is not used.
    if (kocore::flushesEnabled()) {
      int flushed = kopf::flushFolder(folder_.empty() ? "." : folder_.c_str());
      if (flushed < 0) {
        vioClose(handle);  // empty and never used: nothing to keep
        bksdelete(logPath_.c_str());  // best effort: a leftover empty log is deleted at the next open
        return flushed;
      }
    }
    log_ = handle;
  }
  uint8_t header[kLogHeaderSize];
  uint32_t chain = chain_;
  if (fresh) {
    // Every header written gets a generation of its own, also one whose write fails.
    encodeLogHeader(header, logName_, static_cast<uint32_t>(files_.size()), ++generation_);
    chain = logSum(0, header, kLogHeaderSize);
  }
  // The record heads first: each carries the chain over its own bytes.
  std::vector<std::vector<uint8_t>> heads;
  for (size_t e = 0; e < entries.size(); ++e) {
    const auto& runs = entries[e].shadow->runs();
    std::vector<uint8_t> head(kLogRecordHeaderSize + 8 * runs.size(), 0);
    put16(head.data(), kRecordMagic);
    put32(head.data() + kRecOffGranule, entries[e].shadow->file()->granuleSize);
    put32(head.data() + kRecOffRuns, static_cast<uint32_t>(runs.size()));
    std::memcpy(head.data() + kRecOffName, entries[e].name.data(), entries[e].name.size());
    put32(head.data() + kRecOffTag, e + 1 == entries.size() ? kRecordLast : kRecordMore);
    size_t i = 0;
    for (const auto& [first, run] : runs) {
      put32(head.data() + kLogRecordHeaderSize + 4 * i, first);
      put32(head.data() + kLogRecordHeaderSize + 4 * (runs.size() + i), run.count);
      ++i;
    }
    chain = logSum(chain, head.data(), kRecOffSum);
    chain = logSum(chain, head.data() + kLogRecordHeaderSize, head.size() - kLogRecordHeaderSize);
    for (const auto& [first, run] : runs) chain = logSum(chain, run.data.data(), run.data.size());
    put32(head.data() + kRecOffSum, chain);
    heads.push_back(std::move(head));
  }
  // From the first write on, the log on the disk may be anything: it must be cleared before a
  // write outside a transaction, as a complete one must.
  logInForce_ = true;
  LogAppender out(log_, start);
  int rc = fresh ? out.append(header, kLogHeaderSize) : 0;
  for (size_t e = 0; e < entries.size() && rc >= 0; ++e) {
    rc = out.append(heads[e].data(), heads[e].size());
    for (const auto& [first, run] : entries[e].shadow->runs()) {
      if (rc < 0) break;
      rc = out.append(run.data.data(), run.data.size());
    }
  }
  if (rc >= 0) rc = out.flush();
  // Write order 1: the commit point. The log's OS handle stays open between commits: closing it
  // makes nothing more durable (the flushes do that), and reopening would cost an open and its
  // share locks at every commit.
  if (rc >= 0) rc = std::min(vioFlush(log_), 0);
  if (rc < 0) {
    // Records that may or may not have reached the disk must never have others appended after
    // them, nor be replayed for a commit that answered a failure: the generation ends now, at a
    // checkpoint. A failed one is taken again by the next checkpoint, the files it could not
    // flush included: no apply failed, so later commits are not refused for it.
    logTorn_ = true;
    const std::vector<BlkShadow*> pending = unflushed_;
    assert(!needsReplay_);
    if (settle() < 0) {
      needsReplay_ = false;
      unflushed_ = pending;
    }
    return rc;
  }
  chain_ = chain;
  logEnd_ = total;
  logFileSize_ = std::max(logFileSize_, total);
  return 0;
}

namespace {

void addOnce(std::vector<BlkShadow*>& list, BlkShadow* shadow) {
  if (std::find(list.begin(), list.end(), shadow) == list.end()) list.push_back(shadow);
}

}  // namespace

void KoLocalTransactionMgr::forget(BlkShadow* shadow) {
  for (auto* list : {&unflushed_, &unsynced_}) list->erase(std::remove(list->begin(), list->end(), shadow), list->end());
}

int KoLocalTransactionMgr::beforeWriteOutside(GranuleFile& file) {
  if (int rc = settle(); rc < 0) return rc;
  if (BlkShadow* shadow = find(file)) addOnce(unsynced_, shadow);
  return 0;
}

int KoLocalTransactionMgr::flushUnsynced() {
  while (!unsynced_.empty()) {
    if (int rc = gfFlush(*unsynced_.back()->file()); rc < 0) return rc;
    unsynced_.pop_back();
  }
  return 0;
}

int KoLocalTransactionMgr::flushDeferred() {
  int rc = 0;
  for (BlkShadow* shadow : unflushed_) {
    int flushed = gfFlush(*shadow->file());
    if (rc >= 0) rc = flushed;
  }
  unflushed_.clear();
  // The log (already applied, so replaying it again does no harm) stays in force and commits
  // are refused until the next open has replayed it.
  if (rc < 0) needsReplay_ = true;
  return rc;
}

int KoLocalTransactionMgr::settle() {
  if (needsReplay_) return log_ >= 0 ? kTxNone : 0;
  // Write order 3: the files the log's commits wrote, then the clear, each flushed (see the top).
  int rc = flushDeferred();
  if (rc < 0 || !logInForce_) return rc;
  uint8_t zero[kLogHeaderSize] = {};
  rc = logWrite(log_, 0, zero, kLogHeaderSize);
  if (rc >= 0) rc = std::min(vioFlush(log_), 0);
  if (rc < 0) {
    needsReplay_ = true;
    return rc;
  }
  logInForce_ = false;
  logTorn_ = false;
  logEnd_ = 0;
  // A long file (left by a big commit) is cut to the cleared header; a usual one is kept for
  // the next generation to write over.
  if (logFileSize_ > kCheckpointAbove + kKeepLogSlack)
    logFileSize_ = cutLog(log_, kLogHeaderSize) >= 0 ? kLogHeaderSize : logFileSize_;
  return 0;
}

int KoLocalTransactionMgr::outermostCommit() {
  if (needsReplay_) {
    dropAll();
    return kTxNone;
  }
  int rc = 0;
  // Nested levels (an external backup) fold into the base level, so the log and the apply step
  // write the same granules.
  for (auto& shadow : files_) {
    while (rc >= 0 && shadow->current() != shadow.get()) rc = shadow->commitLevel(true);
  }
  // A commit that wrote no granule (a transaction that only read) has nothing to log or apply.
  bool changed = std::any_of(files_.begin(), files_.end(), [](auto& shadow) { return !shadow->runs().empty(); });
  // A commit without the log must clear a log still in force first.
  if (rc >= 0 && changed && !recoveryOn_) rc = settle();
  for (auto& shadow : files_) {
    if (rc < 0) break;
    if (!shadow->grown()) continue;
    GranuleFile* gf = shadow->file();
    uint32_t real = gfRealGranules(*gf);
    uint32_t last = std::max(shadow->viewLast(), real);
    if (last > real) {
      uint32_t next = real + 1;
      rc = gfExtendDirect(*gf, next, last - real);
    }
    gfReleaseHandle(*gf);
    shadow->clearGrown();
  }
  bool logged = false;
  if (rc >= 0 && recoveryOn_ && changed) {
    if (logTorn_) rc = settle();
    if (rc >= 0) rc = flushUnsynced();
    if (rc >= 0) rc = writeLog();
    logged = rc >= 0;
  }
  // Apply (write order 2): only now do the granules reach the files. With a log their flushes
  // wait for the checkpoint; without one each file is flushed after its runs, since nothing else
  // holds the commit.
  for (auto& shadow : files_) {
    if (rc < 0) break;
    if (logged && !shadow->runs().empty()) addOnce(unflushed_, shadow.get());
    rc = shadow->commitLevel(false, !logged);
    // A partial apply leaves files and memory apart: with a log the next open replays it, and
    // without one no later commit may build on what was half written.
    if (rc < 0) needsReplay_ = true;
  }
  if (rc < 0) {
    dropAll();
    return rc;
  }
  // A log grown past its bound is checkpointed (write order 3); the commit stands whatever that
  // answers (a failed one leaves the log for the next open).
  if (logged && logEnd_ > kCheckpointAbove) settle();
  return 0;
}

int KoLocalTransactionMgr::Commit(int) {
  if (txDisabled()) return 0;
  if (nesting_ == 0) return kTxNone;
  // What the files kept back for this step goes into its level while it is still the view.
  for (auto& shadow : files_)
    if (int rc = shadow->seal(); rc < 0) return rc;
  bool ownLevel = levels_.back();
  levels_.pop_back();
  --nesting_;
  if (nesting_ > 0) {
    if (ownLevel) {
      for (auto& shadow : files_) {
        if (shadow->current() == shadow.get()) continue;
        int rc = shadow->commitLevel(true);
        if (rc < 0) return rc;
      }
    }
  } else {
    int rc = outermostCommit();
    if (rc < 0) {
      abortParticipants();
      releaseOrphans();
      return rc;
    }
    releaseOrphans();
  }
  if (nesting_ == backup_) {
    // The granules are committed by now: a participant's answer could not undo that.
    for (auto& shadow : files_)
      if (shadow->participants()) shadow->participants()->Commit();
  }
  return nesting_;
}

void KoLocalTransactionMgr::Abort(int) {
  if (txDisabled() || nesting_ == 0) return;
  bool ownLevel = levels_.back();
  levels_.pop_back();
  --nesting_;
  if (nesting_ == 0) {
    dropAll();
  } else if (ownLevel) {
    for (auto& shadow : files_)
      if (shadow->current() != shadow.get()) shadow->discardLevel(true);
  }
  // Every participant hears every abort (a data file must put back the id bound that the
  // dropped level carried); the block files' counters were snapshot by the transaction that
  // began at the backup level, so an inner abort keeps them and only forgets cached pages.
  innerAbort_ = nesting_ != backup_;
  abortParticipants();
  innerAbort_ = false;
  if (nesting_ == 0) releaseOrphans();
}

int KoLocalTransactionMgr::SetExternalBackup(int begin) {
  if (begin) {
    if (backup_) return kTxBackupRunning;
    // The files a backup copies hold every commit, flushed.
    if (int rc = settle(); rc < 0) return rc;
    // With the flag set, this Begin pushes the backup level without the participants' Begin.
    backup_ = 1;
    if (Begin(1) < 1) {
      backup_ = 0;
      return kTxBackupFailed;
    }
    // The files may be copied meanwhile: their handles reopen for shared reading only. Setting a
    // mode fails only for a handle that is not open, which a registered file always has.
    for (auto& shadow : files_) vioSetMode(shadow->file()->vio, 1, blk::kModeRead | blk::kShareRead);
    return 0;
  }
  if (!backup_) return kTxNoBackup;
  for (auto& shadow : files_) vioSetMode(shadow->file()->vio, 0, 0);  // as above
  int rc = Commit(1);
  backup_ = 0;
  return rc < 0 ? rc : 0;
}

int KoLocalTransactionMgr::Recover(const char* folder, const char* logName) {
  std::string dir = folder ? folder : "";
  std::string path = logPathIn(dir, logName);
  if (bksaccess(path.c_str(), 0) != 0) return -1;
  int log = vioOpen(path.c_str(), kLogOpenFlags);
  if (log < 0) return log;
  vioSetGranule(log, 1);
  uint64_t logSize = vioGetSize(log);
  uint8_t header[kLogHeaderSize];
  bool whole = logRead(log, 0, header, kLogHeaderSize) == 0;
  int rc = 0;
  bool complete = whole && get16(header + 2) == kLogMagic && get16(header + kLogOffState) == kStateComplete;
  // What is replayed: a "kchn" log up to its last whole commit (none whole: it never held a
  // commit), an older one whole. A "ksum" log whose records fail their checksum was torn before
  // its flush ended: it never became complete.
  uint64_t end = logSize;
  if (complete && get32(header + kLogOffSumTag) == kLogChainTag) {
    end = chainedEnd(log, logSize, header);
    complete = end > kLogHeaderSize;
  } else if (complete) {
    complete = recordsWhole(log, logSize, header);
  }
  bool empty = whole && std::all_of(header, header + kLogHeaderSize, [](uint8_t b) { return b == 0; });
  if (complete) {
    // Every record is checked before the first is applied, so that a log which cannot be
    // replayed changes no file (and a second attempt meets the same files).
    LogReplay replay(log, end, dir);
    rc = replay.pass(false);
    if (rc >= 0) rc = replay.pass(true);
    if (rc >= 0) rc = replay.finish();
  }
  // Read only, or replayed and flushed: nothing of the log is lost with its handle.
  vioClose(log);
  if (rc < 0) return rc;
  // A short or incomplete header: the log never became complete, so it was never applied and
  // goes too (left in place it would make the first commit fail to create its own), but the
  // answer stays -1, so that a caller tells an abandoned commit from a replay.
  int deleted = bksdelete(path.c_str());
  if (deleted < 0) return deleted;
  return complete || empty ? 0 : kTxNone;
}
