// Creating, opening and closing block files, the allocation header and the dirty flag.
// Layouts: blkformat.h.
#include "block/blkfile.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "file/bks.h"
#include "tx/blkshadow.h"
#include "tx/kotxmgr.h"

namespace blk {
namespace {

constexpr const char* kDefaultTemplate = "BFXXXXXX";
constexpr const char* kTemplateTail = "XXXXXX";
constexpr int kUniqueNameTries = 100;

bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Granule sizes above 512 are outside the format: the file header's 512 - g field and the
// placement of the allocation header assume g at most 512.
bool granuleValid(uint32_t g, uint32_t headerSize) {
  return isPowerOfTwo(g) && g >= kMinGranule && g >= headerSize && g <= kMaxGranule;
}

// Fills in the share field that a mode leaves empty.
uint16_t defaultShare(uint16_t mode) {
  if (mode & kModeShareMask) return mode;
  bool shared = mode & kModeSharedUse;
  if (mode & kModeWrite) return mode | (shared ? kShareRead : kShareExclusive);
  return mode | (shared ? kShareReadWrite : kShareRead);
}

void setGeometry(BlkFile* f, uint32_t g, uint8_t order) {
  f->granuleSize = g;
  f->byteOrder = order;
  f->blockHeaderSize = static_cast<uint8_t>(blockHeaderSizeFor(order));
  f->shift = 0;
  while ((1u << f->shift) < g) ++f->shift;
  f->allocHeaderGranules = static_cast<uint8_t>(kAllocHeaderSize / g);
  f->pageGranules = static_cast<uint16_t>(kAllocHeaderSize / g);
  f->firstPayload = g - f->blockHeaderSize;
  f->granuleScratch.assign(g, 0);
  for (auto& page : f->pageBuffer) page.assign(kAllocHeaderSize, 0);
  f->pageId = {0, 0};
}

void encodeAllocHeader(const BlkFile* f, uint8_t* image, bool dirty) {
  std::memset(image, 0, kAllocHeaderSize);
  uint8_t order = f->byteOrder;
  image[kAhByteOrder] = order;
  image[kAhDirty] = dirty ? 1 : 0;
  store16(image + kAhGrowth, f->growthStep, order);
  store32(image + kAhFormatOne, 1, order);
  store32(image + kAhFormatUsed, kAllocHeaderUsed, order);
  store32(image + kAhDataGranules, f->dataGranules, order);
  store32(image + kAhHighWater, f->highWater, order);
  store32(image + kAhReserved, f->reserved, order);
  store32(image + kAhFirstPayload, f->firstPayload, order);
  for (int k = 0; k < kClassCount; ++k) {
    store32(image + kAhClassTable + 8 * k, f->classNonEmpty[k], order);
    store32(image + kAhClassTable + 8 * k + 4, f->classFirstPage[k], order);
  }
}

bool isCurrentFormat(const uint8_t* image) {
  uint8_t order = image[kAhByteOrder];
  return load32(image + kAhFormatOne, order) == 1 && load32(image + kAhFormatUsed, order) == kAllocHeaderUsed;
}

void decodeCounters(BlkFile* f, const uint8_t* image) {
  uint8_t order = image[kAhByteOrder];
  f->dataGranules = load32(image + kAhDataGranules, order);
  f->highWater = load32(image + kAhHighWater, order);
  f->reserved = load32(image + kAhReserved, order);
}

void decodeClassTable(BlkFile* f, const uint8_t* image) {
  uint8_t order = image[kAhByteOrder];
  for (int k = 0; k < kClassCount; ++k) {
    f->classNonEmpty[k] = load32(image + kAhClassTable + 8 * k, order);
    f->classFirstPage[k] = load32(image + kAhClassTable + 8 * k + 4, order);
  }
  f->classMaybeUsed = ~uint64_t(0);
}

// A unique name for a temporary file: the template's trailing XXXXXX replaced.
std::string uniqueName(const std::string& pattern, int attempt) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static thread_local std::mt19937 random{std::random_device{}()};
  std::string name = pattern;
  size_t at = name.size() - std::strlen(kTemplateTail);
  for (size_t i = 0; i < std::strlen(kTemplateTail); ++i)
    name[at + i] = kAlphabet[(random() + attempt) % (sizeof kAlphabet - 1)];
  return name;
}

bool endsWithTemplate(const std::string& name) {
  size_t n = std::strlen(kTemplateTail);
  return name.size() >= n && name.compare(name.size() - n, n, kTemplateTail) == 0;
}

// Repairs the counters of a file that a writer left dirty: every granule of the file counts as
// handed out (what the crashed writer allocated above its last saved mark is never reused), and
// each class's flag is recomputed from its first page.
int repairAfterCrash(BlkFile* f) {
  f->dataGranules = gfRealGranules(f->gf);
  if (f->dataGranules >= f->allocHeaderGranules) f->dataGranules -= f->allocHeaderGranules;
  else f->dataGranules = 0;
  f->highWater = f->dataGranules;
  std::vector<uint8_t> page(kAllocHeaderSize);
  for (int k = 0; k < kClassCount; ++k) {
    uint32_t first = f->classFirstPage[k];
    if (first == 0 || first > f->highWater) {
      f->classFirstPage[k] = 0;
      f->classNonEmpty[k] = 0;
      continue;
    }
    int rc = gfRead(f->gf, granuleOf(f, first), f->pageGranules, page.data());
    if (rc < 0) return rc;
    uint32_t count = load32(page.data() + f->blockHeaderSize + kPageCount, f->byteOrder);
    uint32_t next = load32(page.data() + f->blockHeaderSize + kPageNext, f->byteOrder);
    f->classNonEmpty[k] = (count != 0 || next != 0) ? 1 : 0;
  }
  f->classMaybeUsed = ~uint64_t(0);
  return 0;
}

}  // namespace

uint32_t granulesFor(const BlkFile* f, uint32_t payloadLength, uint8_t state) {
  uint32_t g = f->granuleSize;
  if (state & kStateSecondGranule) return 1 + static_cast<uint32_t>((uint64_t(payloadLength) + g - 1) / g);
  uint64_t total = uint64_t(f->blockHeaderSize) + payloadLength;
  return static_cast<uint32_t>((total + g - 1) / g);
}

int fail(BlkFile* f, int code) {
  f->lastError = static_cast<int16_t>(code);
  // The details of a bad block stay in the last error; callers see -324.
  return code <= kBlockIdZero && code >= kIsData ? kBadBlock : code;
}

int readAllocHeader(BlkFile* f, uint8_t* image) {
  return gfRead(f->gf, 1, f->allocHeaderGranules, image);
}

int writeAllocHeader(BlkFile* f) {
  uint8_t image[kAllocHeaderSize];
  encodeAllocHeader(f, image, (f->mode & kModeDirtySet) != 0);
  return gfWrite(f->gf, 1, f->allocHeaderGranules, image);
}

int sealAllocHeader(void* file) {
  auto* f = static_cast<BlkFile*>(file);
  if (!f->allocPending) return 0;
  int rc = writeAllocHeader(f);
  if (rc >= 0) f->allocPending = false;
  return rc;
}

int rereadCounters(BlkFile* f) {
  // The counters of this step come from memory, not from a header still kept back.
  if (int rc = sealAllocHeader(f); rc < 0) return rc;
  uint8_t image[kAllocHeaderSize];
  int rc = readAllocHeader(f, image);
  if (rc < 0) return rc;
  if (image[kAhDirty] && !(f->mode & kModeDirtySet)) return kDirty;
  decodeCounters(f, image);
  decodeClassTable(f, image);
  return 0;
}

int noteAllocChange(BlkFile* f, bool classTable) {
  // Inside a storage transaction the header goes into the shadow buffer at a step's first change
  // (so that its granules lead the run the step's new blocks extend, instead of taking in a run
  // of them later) and again when the step is committed or covered by a nested one
  // (sealAllocHeader), so each commit (and its redo log) carries exact counters: a crash never
  // leaves space that belongs to nothing. The header written there is clean; an abort finds the
  // file's own flag again.
  if (gfInTransaction(f->gf)) {
    f->mode &= ~kModeDirtySet;
    if (!f->allocPending) {
      if (int rc = writeAllocHeader(f); rc < 0) return rc;
    }
    f->allocPending = true;
    return 0;
  }
  if (f->mode & kModeExclusiveOwner) {
    if (blkNoDirtyFlag()) return writeAllocHeader(f);
    if (!(f->mode & kModeDirtySet)) {
      // The first change marks the file dirty on disk; later counter changes stay in memory
      // until the close, so a crash is recognised and repaired by the next exclusive opener.
      f->mode |= kModeDirtySet;
      return writeAllocHeader(f);
    }
    return classTable ? writeAllocHeader(f) : 0;
  }
  if (classTable) return writeAllocHeader(f);
  // Shared writers keep the file's class table and put their counters into it.
  uint8_t image[kAllocHeaderSize];
  int rc = readAllocHeader(f, image);
  if (rc < 0) return rc;
  decodeClassTable(f, image);
  return writeAllocHeader(f);
}

}  // namespace blk

using namespace blk;

namespace {

void hookSeal(BlkFile* f) {
  f->gf.beforeSeal = sealAllocHeader;
  f->gf.sealOwner = f;
}

}  // namespace

int blkcreate(BlkFile** out, const char* nameOrTemplate, uint32_t granuleSize, uint8_t byteOrder, uint32_t initial512,
              uint16_t growth512, uint16_t mode, uint8_t compression, KoLocalTransactionMgr* txMgr) {
  *out = nullptr;
  if ((mode & kModeKindMask) == 0) mode |= kModeBookkeeping;
  if ((mode & (kModeRead | kModeWrite)) == 0 || (mode & kModeToEnd)) return kBadMode;
  if (mode & kModeReserved) return (byteOrder == kOrderMemory && !compression) ? kNoMemory : kBadSize;
  mode = defaultShare(mode);
  if (mode & kModeExclusiveRequest) mode |= kModeExclusiveOwner;
  if (!granuleValid(granuleSize, blockHeaderSizeFor(byteOrder))) return kBadGranule;

  auto f = std::make_unique<BlkFile>();
  setGeometry(f.get(), granuleSize, byteOrder);
  f->mode = mode;
  f->compression = compression ? 1 : 0;
  uint32_t initial = initial512 & kInitialSizeMask;
  if (initial < 1) initial = 1;
  uint64_t size = std::max<uint64_t>(uint64_t(initial) * kSizeUnit, kDataOffset + uint64_t(f->pageGranules) * granuleSize);
  f->dataGranules = static_cast<uint32_t>((size - kDataOffset) / granuleSize);
  f->growthStep = std::max<uint16_t>(growth512, 1);
  f->highWater = 0;

  int openFlags = mode & (kModeRead | kModeWrite | kModeShareMask);
  std::string name = nameOrTemplate ? nameOrTemplate : "";
  int rc;
  if (mode & kModeTemporary) {
    if (name.empty()) name = kDefaultTemplate;
    if (endsWithTemplate(name)) {
      std::string pattern = name;
      rc = kExists;
      for (int attempt = 0; attempt < kUniqueNameTries && rc == kExists; ++attempt) {
        name = uniqueName(pattern, attempt);
        rc = gfCreate(f->gf, name, openFlags, granuleSize, kFileFlagAllocHeader, txMgr);
      }
    } else {
      rc = gfCreate(f->gf, name, openFlags, granuleSize, kFileFlagAllocHeader, txMgr);
    }
    f->gf.temporary = true;
  } else {
    rc = gfCreate(f->gf, name, openFlags, granuleSize, kFileFlagAllocHeader, txMgr);
  }
  if (rc == kNotFound) rc = kPathNotFound;
  if (rc == kLockViolation) rc = kWriteProtect;
  if (rc < 0) return rc;
  f->gf.temporary = (mode & kModeTemporary) != 0;

  uint32_t next = 1;
  rc = gfExtend(f->gf, next, f->allocHeaderGranules + f->dataGranules);
  if (rc >= 0) rc = writeAllocHeader(f.get());
  if (rc >= 0) f->headerCached = (mode & kModeExclusiveOwner) != 0;
  if (rc < 0) {
    std::string created = f->gf.name;
    f->gf.temporary = false;
    gfClose(f->gf);
    bksdelete(created.c_str());
    return rc;
  }
  hookSeal(f.get());
  *out = f.release();
  return 0;
}

int blkopen(BlkFile** out, const char* name, uint16_t mode, uint8_t compression, KoLocalTransactionMgr* txMgr) {
  *out = nullptr;
  if ((mode & (kModeRead | kModeWrite)) == 0 ||
      (mode & (kModeToEnd | kModeCreate | kModeTemporary | kModeReserved)))
    return kBadMode;
  mode = defaultShare(mode);
  int openFlags = mode & (kModeRead | kModeWrite | kModeShareMask);
  // KOREADONLY opens the OS file for reading only, whatever was asked; writes then fail in the
  // system.
  if (blkReadOnlyEnv()) openFlags = (openFlags & ~kModeWrite) | kModeRead;
  if (!(openFlags & kModeShareMask))
    openFlags |= (mode & kModeExclusiveRequest) ? kShareExclusive : kShareRead;

  auto f = std::make_unique<BlkFile>();
  uint32_t g = 0;
  uint16_t headerFlags = 0;
  int rc = gfOpen(f->gf, name, openFlags, g, headerFlags, txMgr);
  if (rc < 0) return rc;
  f->mode = static_cast<uint16_t>(mode | kModeBookkeeping);
  if (mode & kModeExclusiveRequest) f->mode |= kModeExclusiveOwner;
  f->compression = compression ? 1 : 0;
  if (blkReadOnlyEnv()) f->gf.openFlags |= (mode & kModeWrite);  // the system refuses the writes

  auto closeWith = [&](int code) {
    gfClose(f->gf);
    return code == kLockViolation ? kHeaderLocked : code;
  };
  if (!(headerFlags & kFileFlagAllocHeader)) return closeWith(kBadHeader);
  // Every granule up to a high-water mark was written, so it lies in the file; a larger mark
  // would steer growth and scans by counts the file never held. Growth above the mark may have
  // been lost with a power failure (a redo log replays granules, not growth): the file's size
  // then tells.
  auto countersFit = [&] {
    uint32_t real = gfRealGranules(f->gf);
    real = real > f->allocHeaderGranules ? real - f->allocHeaderGranules : 0;
    if (f->highWater > f->dataGranules || f->highWater > real) return false;
    f->dataGranules = std::min(f->dataGranules, real);
    return true;
  };

  std::vector<uint8_t> image(kAllocHeaderSize);
  f->granuleSize = g;
  f->allocHeaderGranules = static_cast<uint8_t>(kAllocHeaderSize / g);
  rc = gfRead(f->gf, 1, f->allocHeaderGranules, image.data());
  if (rc < 0) return closeWith(rc == kBeyondFile ? kBadHeader : rc);
  bool exclusive = f->mode & kModeExclusiveOwner;
  uint8_t order = image[kAhByteOrder];

  if (!isCurrentFormat(image.data())) {
    if (mode & kModeWrite) return closeWith(kOldFormatWrite);
    if (image[kOldAhDirty] && !exclusive) return closeWith(kDirty);
    if (!granuleValid(g, blockHeaderSizeFor(order))) return closeWith(kBadGranule);
    setGeometry(f.get(), g, order);
    f->firstPayload = load32(image.data() + kOldAhFirstPayload, order);
    // Reads copy this much out of a block's first granule: it must fit there.
    if (f->firstPayload > g - f->blockHeaderSize) return closeWith(kBadHeader);
    f->dataGranules = load32(image.data() + kOldAhDataGranules, order);
    f->highWater = load32(image.data() + kOldAhHighWater, order);
    if (!image[kOldAhDirty] && !countersFit()) return closeWith(kBadHeader);
    f->growthStep = std::max<uint16_t>(load16(image.data() + kOldAhGrowth, order), 1);
    if (image[kOldAhDirty]) {
      // The crashed writer's counters were never saved: everything in the file counts as handed
      // out. Nothing is written back to a file of this format.
      uint32_t real = gfRealGranules(f->gf);
      f->dataGranules = real > f->allocHeaderGranules ? real - f->allocHeaderGranules : 0;
      f->highWater = f->dataGranules;
    }
    f->mode |= kModeOldFormat;
    hookSeal(f.get());
  *out = f.release();
    return kOldFormatRead;
  }

  bool dirty = image[kAhDirty] != 0;
  if (dirty && !exclusive) return closeWith(kDirty);
  if (!granuleValid(g, blockHeaderSizeFor(order))) return closeWith(kBadGranule);
  setGeometry(f.get(), g, order);
  decodeCounters(f.get(), image.data());
  decodeClassTable(f.get(), image.data());
  f->growthStep = std::max<uint16_t>(load16(image.data() + kAhGrowth, order), 1);
  uint32_t storedPayload = load32(image.data() + kAhFirstPayload, order);
  if (storedPayload != f->firstPayload) return closeWith(kBadHeader);
  // A dirty header is repaired below instead.
  if (!dirty && !countersFit()) return closeWith(kBadHeader);
  f->headerCached = exclusive;

  if (dirty) {
    rc = repairAfterCrash(f.get());
    if (rc < 0) return closeWith(rc);
    if ((f->gf.openFlags & kModeWrite) && !blkReadOnlyEnv()) {
      // The repaired header is written clean and the file's own flag is left unset, so the
      // next change marks the file dirty again before any counter lives only in memory.
      f->mode &= ~kModeDirtySet;
      rc = writeAllocHeader(f.get());
      if (rc < 0) return closeWith(rc);
    }
  }
  hookSeal(f.get());
  *out = f.release();
  return 0;
}

int blkclose(BlkFile** holder) {
  if (!holder || !*holder) return 0;
  std::unique_ptr<BlkFile> f(*holder);
  *holder = nullptr;
  int rc = 0;
  // Under KOREADONLY nothing can have changed, and the system would refuse the write.
  bool writer = (f->gf.openFlags & kModeWrite) && !(f->mode & kModeOldFormat) && !blkReadOnlyEnv();
  if (writer && (f->mode & kModeBookkeeping) && (f->mode & kModeExclusiveOwner)) {
    f->mode &= ~kModeDirtySet;
    rc = writeAllocHeader(f.get());
    f->allocPending = false;
  }
  if (f->allocPending && gfInTransaction(f->gf)) rc = sealAllocHeader(f.get());
  // The transaction may keep the granule file past this close, without its owner.
  f->gf.beforeSeal = nullptr;
  f->gf.sealOwner = nullptr;
  // A transaction may keep the file's changes past this close; its participant must not reach
  // the freed record.
  for (KoTxParticipant* chain = blkParticipants(f.get()); chain; chain = chain->next())
    if (auto* own = dynamic_cast<BlkFileParticipant*>(chain); own && own->file() == f.get()) own->forgetFile();
  int closed = gfClose(f->gf);
  return rc < 0 ? rc : closed;
}

int blkflush(BlkFile* file) {
  if (!file) return 0;
  gfReleaseHandle(file->gf);
  return 0;
}

KoTxParticipant* blkParticipants(BlkFile* file) {
  BlkShadow* shadow = txShadowOf(file->gf);
  return shadow ? shadow->participants().get() : file->participants.get();
}
