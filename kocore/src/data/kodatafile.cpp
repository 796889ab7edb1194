// The data file and its header record (layout in kodbheader.h).
#include "data/kodatafile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/kobase.h"
#include "kocore/koversion.h"
#include "kopf/file.h"
#include "kotypes/koloadswitch.h"
#include "data/kodbheader.h"
#include "tx/kotxpart.h"

namespace {

constexpr const char* kBaseName = "objects";
constexpr const char* kDictionaryBaseName = "_objects";
constexpr const char* kExtension = "dat";
constexpr const char* kReorganisedExtension = "reo";
constexpr const char* kPathKeySuffix = "::DataFilePath";
constexpr const char* kStatusFile = "kolu.sts";
constexpr const char* kKeyBlockSize = "DataBlockSize";
constexpr const char* kKeyCompression = "DataCompression";
constexpr short kDefaultBlockSize = 32;
constexpr short kMinBlockSize = 32;
constexpr short kMaxBlockSize = static_cast<short>(blk::kMaxGranule);  // the format's largest granule
constexpr short kCompressionOn = 1;

// The block file: byte order, sizes in 512-byte units, and the user word.
constexpr uint8_t kByteOrder = blk::kOrderLittle;
constexpr uint32_t kInitial512 = 10;
constexpr uint16_t kGrowth512 = 10;
constexpr uint16_t kUserWord = 512;

// Block-file modes chosen by the database's open mode.
constexpr uint16_t kModeSharedWriter = 0x0003;
constexpr uint16_t kModeExclusiveWriter = 0x0183;
constexpr uint16_t kModeSharedReader = 0x4001;
constexpr uint16_t kModeCreateReader = 0x0101;
constexpr uint16_t kModeOpenSharedWriter = 0x4003;
constexpr uint16_t kModeOpenReader = 0x0181;
constexpr uint16_t kModeAccessBits = blk::kModeRead | blk::kModeWrite;

constexpr uint16_t kFlagCreatedOrConverting = 0x0001;
constexpr int16_t kMinimumReservation = 100;

uint16_t modeFor(unsigned short openMode, bool opening) {
  bool shared = openMode & KoOPEN_SHARED;
  bool sharedWrite = openMode & KoOPEN_SHARED_WRITE;
  bool readOnly = openMode & KoOPEN_READONLY;
  if (shared && sharedWrite) return opening ? kModeOpenSharedWriter : kModeSharedWriter;
  if (!readOnly) return kModeExclusiveWriter;
  if (sharedWrite) return kModeSharedReader;
  return opening ? kModeOpenReader : kModeCreateReader;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the folder and every missing folder above it.
bool makeFolders(const std::string& folder) {
  if (folder.empty() || kopf::isFolder(folder.c_str())) return true;
  for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    std::string part = folder.substr(0, at);
    if (!kopf::isFolder(part.c_str()) && kopf::makeFolder(part.c_str()) != 0 && !kopf::isFolder(part.c_str()))
      return false;
    if (at == std::string::npos) return true;
  }
}

// n ids on from id, carrying from the low part into the high part.
KoObjId advance(const KoObjId& id, uint32_t n) {
  uint64_t value = (uint64_t(id.H) << 32 | id.L) + n;
  return KoObjId(id.B, static_cast<uint32_t>(value), static_cast<uint16_t>(value >> 32));
}

bool compressionWanted() { return configShort(kKeyCompression, 0) == kCompressionOn; }

}  // namespace

// Keeps ids and header strings across an abort: the aborted transaction's header writes are
// gone with its granules, so the header is read again and, where it lost ids or strings that
// were handed out or set meanwhile, written again at once.
class KoDataFileParticipant : public KoTxParticipant {
 public:
  KoDataFileParticipant(KoDataFile* file, KoTxParticipant* next) : KoTxParticipant(next), file_(file) {}
  int Abort() override {
    if (file_) file_->AbortTransaction();
    KoTxParticipant::Abort();
    return 0;
  }
  void forget() { file_ = nullptr; }

 private:
  KoDataFile* file_;
};

KoDate parseBuildDate(const char* text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string s = text ? text : "";
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < s.size()) {
    size_t start = s.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    size_t end = s.find(' ', start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? s.size() : end;
  }
  int8_t month = 0;
  if (!parts.empty())
    for (int m = 0; m < 12; ++m)
      if (parts[0] == kMonths[m]) month = static_cast<int8_t>(m + 1);
  int day = parts.size() > 1 ? std::atoi(parts[1].c_str()) : 0;
  int year = parts.size() > 2 ? std::atoi(parts[2].c_str()) : 0;
  if (year < 100) year += 1900;
  return KoDate(static_cast<int16_t>(year), month, static_cast<int8_t>(day));
}

KoDataFile::KoDataFile(KoBase* base, int kind) : base_(base) { ComputePath(kind); }

KoDataFile::~KoDataFile() {
  DetachParticipant();
  handle_.reset();
  if (raisedShortRefs_) Setkov21refs(Getkov21refs() - 1);
}

// The path: the database's folder and base name, unless "<name>::DataFilePath" names another
// folder (absolute, or relative to the database's folder), another base name, or both.
void KoDataFile::ComputePath(int kind) {
  std::string baseName = base_->IsDictionary() ? kDictionaryBaseName : kBaseName;
  std::string extension = kind == kDataFileReorganised ? kReorganisedExtension : kExtension;
  std::string folder = base_->GetDatabasePath().StrGet();
  KoString key = base_->GetNameAsOpened() + KoString(kPathKeySuffix);
  std::string value = configString(key, base_->GetDatabasePath()).StrGet();
  if (value != folder) {
    size_t slash = value.rfind('/');
    std::string dir = slash == std::string::npos ? "" : value.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? value : value.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);  // the value's extension is ignored
    if (!name.empty()) baseName = name;
    if (!dir.empty()) folder = dir[0] == '/' ? dir : folder + "/" + dir;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  size_t slash = folder.rfind('/');
  std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
  std::string path;
  if (last == baseName) {
    path = folder + "." + extension;
  } else if (last == "_" + baseName) {
    path = folder + "." + extension + "_";  // a dictionary's data file: Open refuses it
  } else {
    path = folder + "/" + baseName + "." + extension;
  }
  path_ = path.c_str();
}

KoObjId KoDataFile::Bound() const { return advance(nextId_, reserve_); }

int KoDataFile::Create() {
  std::string databaseFolder = base_->GetDatabasePath().StrGet();
  if (!makeFolders(databaseFolder) || !makeFolders(folderOf(path_.StrGet()))) return kDfFolderNotCreated;
  short blockSize = configShort(kKeyBlockSize, kDefaultBlockSize);
  blockSize = std::clamp(blockSize, kMinBlockSize, kMaxBlockSize);
  uint16_t mode = modeFor(base_->GetOpenMode(), false);
  if (!handle_) handle_ = std::make_unique<BlkHandle>();
  int rc = handle_->Create(path_.StrGet(), static_cast<uint32_t>(blockSize), kByteOrder, kInitial512, kGrowth512,
                           kUserWord, mode, compressionWanted() ? 1 : 0, localTransactionMgr(*base_));
  if (rc < 0) {
    if (!handle_->IsOpen()) handle_.reset();
    return base_->MapFileError(rc);
  }
  char* dateText = nullptr;
  GetKoVersionInfo(nullptr, nullptr, nullptr, &dateText);
  flags_ |= kFlagCreatedOrConverting;
  buildDate_ = parseBuildDate(dateText);
  nextId_ = KoObjId();
  ++nextId_;
  reserve_ = 0;
  version_ = KoDbHeader::kVersion;
  release_ = KoDbHeader::kRelease;
  headerBlock_ = 0;
  rc = WriteHeader(Bound());
  if (rc < 0) {
    DetachParticipant();
    handle_.reset();
  }
  return rc;
}

int KoDataFile::Open() {
  std::string path = path_.StrGet();
  if (!path.empty() && path.back() == '_') {
    path.pop_back();
    path_ = path.c_str();
    return kDfDictionaryFile;
  }
  if (handle_) return 0;
  std::string status = folderOf(path) + "/" + kStatusFile;
  if (kopf::pathExists(status.c_str())) return kDfCopyUnfinished;

  bool converting = base_->GetOptionFlags() & KoFLAG_CONVERT;
  uint16_t mode = modeFor(base_->GetOpenMode(), true);
  if (converting) mode = static_cast<uint16_t>((mode & ~kModeAccessBits) | blk::kModeRead);
  auto handle = std::make_unique<BlkHandle>();
  int rc = handle->Open(path.c_str(), mode, compressionWanted() ? 1 : 0, nullptr, localTransactionMgr(*base_));
  if (rc == 0 || (converting && rc == blk::kOldFormatRead)) {
    handle_ = std::move(handle);
    headerBlock_ = 0;
    KoObjId bound;
    int header = ReadHeader(bound);
    if (header < 0) {
      // A file whose header cannot be read is not left open: the next Open would take it as is.
      handle_.reset();
      return header;
    }
    if (converting) flags_ |= kFlagCreatedOrConverting;
    return header != 0 ? header : rc;
  }
  // An older-format file is usable only by a conversion.
  if (rc == blk::kOldFormatRead) rc = blk::kOldFormatWrite;
  return base_->MapFileError(rc);
}

int KoDataFile::Close() {
  if (!handle_) return 0;
  int rc = 0;
  uint16_t flags = base_->GetOptionFlags();
  if (reserve_ > 0 || (flags & (KoFLAG_MAINTENANCE | KoFLAG_CONVERT))) {
    if (flags & KoFLAG_CONVERT) version_ = KoDbHeader::kVersion;
    reserve_ = 0;
    rc = WriteHeader(nextId_);
  }
  if (raisedShortRefs_) {
    Setkov21refs(Getkov21refs() - 1);
    raisedShortRefs_ = false;
  }
  DetachParticipant();
  int closed = handle_->Close();
  handle_.reset();
  headerBlock_ = 0;
  if (rc < 0) return rc;
  return closed != 0 ? base_->MapFileError(closed) : 0;
}

int KoDataFile::ReadHeaderBlock(std::vector<uint8_t>& record) {
  record.assign(KoDbHeader::kSize, 0);
  uint32_t size = 0;
  int rc;
  if (headerBlock_) {
    rc = blkget(File(), headerBlock_, KoDbHeader::kSize, record.data(), &size);
  } else {
    uint8_t filter = blk::kStateData;
    uint32_t id = 0;
    rc = blkgetr(File(), KoDbHeader::kSize, record.data(), &size, &filter, &id);
    if (rc == 0 || rc == blk::kShorter) headerBlock_ = id;
  }
  if (rc == 0 || rc == blk::kShorter) record.resize(std::min<uint32_t>(size, KoDbHeader::kSize));
  return rc;
}

int KoDataFile::ReadHeader(KoObjId& bound) {
  if (!handle_) return base_->MapFileError(blk::kNotFound);
  std::vector<uint8_t> record;
  int rc = ReadHeaderBlock(record);
  // A block longer than any header record is no header.
  if (rc == blk::kTooSmall) return kDbHeaderBad;
  if (rc != 0 && rc != blk::kShorter) return base_->MapFileError(rc);

  KoDbHeader header;
  bool converting = base_->GetOptionFlags() & KoFLAG_CONVERT;
  rc = header.Decode(record.data(), static_cast<uint32_t>(record.size()));
  if (rc == KoDbHeader::kOlder) {
    if (!converting) return kDbHeaderBad;
    header = KoDbHeader();
    rc = header.DecodeOlder(record.data(), static_cast<uint32_t>(record.size()));
    if (rc < 0) return rc;
    if (header.version <= KoDbHeader::kLastShortVersion) {
      base_->SetOptionFlags(base_->GetOptionFlags() | KoFLAG_OLD_HEADER);
      // References of such a database carry no database number until Close.
      if (!raisedShortRefs_) {
        Setkov21refs(Getkov21refs() + 1);
        raisedShortRefs_ = true;
      }
    }
  } else if (rc < 0) {
    return rc;
  } else if (converting && header.version == KoDbHeader::kVersion) {
    base_->SetOptionFlags(base_->GetOptionFlags() & ~(KoFLAG_CONVERT | KoFLAG_MAINTENANCE));
  }
  version_ = header.version;
  release_ = header.release;
  buildDate_ = header.buildDate;
  baseDirBlock_ = header.baseDirBlock;
  dictName_ = header.dictName;
  dictServer_ = header.dictServer;
  flags_ = header.flags;
  creation = header.creation;
  dictTime = header.dictTime;
  parentTime = header.parentTime;
  parentName = header.parentName;
  std::copy(std::begin(header.versionNumbers), std::end(header.versionNumbers), versionNumbers);
  // Ids start at the stored bound: everything below it may have been handed out before.
  nextId_ = KoObjId(0, header.bound.L, header.bound.H);
  reserve_ = 0;
  bound = nextId_;
  return 0;
}

int KoDataFile::WriteHeader(const KoObjId& bound) {
  if (!handle_) return base_->MapFileError(blk::kNotFound);
  if (base_->GetOpenMode() & KoOPEN_READONLY) return 0;
  // A file opened without write access (the source of a conversion) keeps its header as it is.
  if (!(File()->gf.openFlags & blk::kModeWrite)) return 0;
  if ((base_->GetOptionFlags() & KoFLAG_CONVERT) && Getkoloadv2objids()) return 0;
  KoDbHeader header;
  header.version = version_;
  header.bound = KoObjId(0, bound.L, bound.H);
  header.release = release_;
  header.buildDate = buildDate_;
  header.baseDirBlock = baseDirBlock_;
  header.dictName = dictName_;
  header.dictServer = dictServer_;
  header.flags = flags_;
  header.creation = creation;
  header.dictTime = dictTime;
  header.parentTime = parentTime;
  header.parentName = parentName;
  std::copy(std::begin(versionNumbers), std::end(versionNumbers), header.versionNumbers);
  uint8_t record[KoDbHeader::kSize];
  int rc = header.Encode(record);
  if (rc < 0) return rc;
  if (headerBlock_) {
    rc = blkput(File(), headerBlock_, record, KoDbHeader::kSize);
  } else {
    uint32_t id = 0;
    rc = blknew(File(), &id, record, KoDbHeader::kSize);
    if (rc >= 0) headerBlock_ = id;
  }
  return rc != 0 ? base_->MapFileError(rc) : 0;
}

int KoDataFile::ReserveIds(KoObjId& first, int16_t count) {
  if (count < 1) return kDfBadCount;
  if (reserve_ < count) {
    // The bound reaches the disk before any id of the range is handed out.
    int16_t grant = std::max(count, kMinimumReservation);
    int rc = WriteHeader(advance(nextId_, static_cast<uint32_t>(grant)));
    if (rc < 0) return rc;
    reserve_ = static_cast<uint16_t>(grant);
  }
  first = nextId_;
  nextId_ = advance(nextId_, static_cast<uint32_t>(count));
  reserve_ = static_cast<uint16_t>(reserve_ - count);
  return 0;
}

int KoDataFile::ReturnIds(const KoObjId& first, int16_t count) {
  if (count < 1 || uint32_t(reserve_) + uint32_t(count) > UINT16_MAX) return 0;
  if (advance(first, static_cast<uint32_t>(count)) == nextId_) {
    nextId_ = KoObjId(0, first.L, first.H);
    reserve_ = static_cast<uint16_t>(reserve_ + count);
  }
  return 0;
}

int KoDataFile::SetNextId(const KoObjId& id) {
  reserve_ = 0;
  nextId_ = KoObjId(0, id.L, id.H);
  return WriteHeader(nextId_);
}

void KoDataFile::GetHeaderStrings(KoString& dictName, KoString& dictServer) const {
  dictName = dictName_;
  dictServer = dictServer_;
}

// A header that cannot be written keeps the strings it had, so that later header writes (and
// with them id reservations) do not fail for strings that never reached the file.
int KoDataFile::SetHeaderStrings(const KoString& dictName, const KoString& dictServer) {
  KoString oldName = dictName_, oldServer = dictServer_;
  dictName_ = dictName;
  dictServer_ = dictServer;
  int rc = WriteHeader(Bound());
  if (rc < 0) {
    dictName_ = oldName;
    dictServer_ = oldServer;
  }
  return rc;
}

int KoDataFile::SetBaseDirBlock(uint32_t blockId) {
  uint32_t old = baseDirBlock_;
  baseDirBlock_ = blockId;
  int rc = WriteHeader(Bound());
  if (rc < 0) baseDirBlock_ = old;
  return rc;
}

int KoDataFile::SetFlags(uint16_t flags) {
  uint16_t old = flags_;
  flags_ = flags;
  int rc = WriteHeader(Bound());
  if (rc < 0) flags_ = old;
  return rc;
}

void KoDataFile::GetVersionInfo(uint32_t& version, uint32_t& release, KoDate& buildDate) const {
  version = version_;
  release = release_;
  buildDate = buildDate_;
}

void KoDataFile::GetBlockInfo(uint32_t& granuleSize, uint32_t& blockHeaderSize) const {
  BlkInfo info;
  if (handle_) handle_->GetInfo(info);
  granuleSize = info.granuleSize;
  blockHeaderSize = info.blockHeaderSize;
}

void KoDataFile::AddParticipant(KoTxParticipant* next) {
  std::unique_ptr<KoTxParticipant> owned(next);
  if (!File()) return;
  DetachParticipant();
  auto* mine = new KoDataFileParticipant(this, owned.release());
  blkaddtx(File(), mine);
  participant_ = mine;
}

// The participant may outlive this file inside a transaction that still holds the file's
// changes; it is found in the file's chain (never reached through a pointer that the chain may
// have freed) and told to forget the file.
void KoDataFile::DetachParticipant() {
  if (!participant_) return;
  BlkFile* f = File();
  if (f) {
    for (KoTxParticipant* chain = blkParticipants(f); chain; chain = chain->next())
      if (chain == participant_) participant_->forget();
  }
  participant_ = nullptr;
}

int KoDataFile::Flush() {
  if (!File()) return 0;
  int rc = blkflush(File());
  return rc != 0 ? base_->MapFileError(rc) : 0;
}

void KoDataFile::AbortTransaction() {
  if (!handle_) return;
  KoString name = dictName_, server = dictServer_;
  KoObjId next = nextId_;
  uint16_t reserve = reserve_;
  KoObjId bound = Bound();
  KoObjId stored;
  int rc = ReadHeader(stored);
  nextId_ = next;
  reserve_ = reserve;
  if (rc < 0 || dictName_ != name || dictServer_ != server || !(stored == bound)) {
    dictName_ = name;
    dictServer_ = server;
    WriteHeader(bound);
  }
}
