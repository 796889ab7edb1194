// The index file object: header block, tree directory, tree table, key counts and generations,
// and its part in storage transactions. Layouts: idxformat.h.
#include "index/idxfile.h"

#include <algorithm>
#include <cstring>

#include "kotypes/kotypemgr.h"
#include "file/bks.h"

using namespace idx;

namespace {

// Cache capacity for a tree that TxAbort has to make again; the capacity given at its first
// creation is not carried over.
constexpr int16_t kAbortCacheCapacity = 20;
constexpr uint32_t kMaxSegments = 50;

// Turns the block layer's open and create statuses into index statuses. Several causes share one
// answer, such as a missing file and a missing path, and a status without a case is passed on as
// it came.
int mapOpenStatus(int rc) {
  switch (rc) {
    case blk::kExists:
      return kFileExists;
    case blk::kNotFound:
    case blk::kPathNotFound:
      return kFileNotFound;
    case blk::kWriteProtect:
    case blk::kAccessDenied:
      return kNoAccess;
    case blk::kBadMode:
    case blk::kBadSize:
      return kBadMode;
    case blk::kDiskFull:
      return kDiskFull;
    case blk::kNoMemory:
      return kNoMemory;
    case blk::kLockViolation:
      return kSharing;
    default:
      return rc;
  }
}

// Statuses of header and directory reads and writes.
int mapWriteStatus(int rc) {
  // kFullButDone belongs to a write that was carried out, so it becomes a warning. The failure
  // codes that follow get their index counterparts, and an unlisted code passes unchanged.
  if (rc == blk::kFullButDone) return kDiskNearlyFull;
  if (rc == blk::kDiskFull) return kDiskFull;
  if (rc == blk::kNoMemory) return kNoMemory;
  if (rc == blk::kAccessDenied) return kNoAccess;
  if (rc == blk::kLockViolation) return kLockViolation;
  if (rc == blk::kBadBlock || rc == blk::kBadSize) return kBadMode;
  return rc;
}

// Rounds a size up so that it plus the block header fills whole granules.
uint16_t roundSize(uint32_t size, uint32_t header, uint32_t granule) {
  // Example with a block header of 12 bytes and a granule of 512: size 500 gives a total of 512
  // and stays 500, while size 501 needs two granules and becomes 1012. The cap at 0xFFFF keeps the
  // result within the 16-bit size fields of a directory slot.
  uint32_t total = (size + header + granule - 1) / granule * granule;
  return static_cast<uint16_t>(std::min<uint32_t>(total - header, 0xFFFF));
}

// A null name counts as empty and a long one is cut to kNameMax. Names that differ only beyond
// that length are therefore the same name to findSlot, and createTree refuses the second.
size_t nameLength(const char* name) { return name ? std::min<size_t>(std::strlen(name), kNameMax) : 0; }

}  // namespace

IdxFile::IdxFile() = default;

IdxFile::~IdxFile() { CloseIfOpen(); }

// Both exclusive bits must be clear. The answer selects the bookkeeping of changes: a shared file
// gets its header rewritten at each recorded change, an exclusive one only at a tree's first
// change and at closing.
bool IdxFile::shared() const {
  return handle_ && !(handle_->Mode() & (blk::kModeExclusiveOwner | blk::kModeExclusiveRequest));
}

bool IdxFile::othersMayWrite() const {
  if (!shared()) return false;
  uint16_t share = handle_->Mode() & blk::kModeShareMask;
  // Share bits of zero count as sharing for writing too, so TakeOthersChanges rereads the header
  // in that case as well.
  return share == blk::kShareReadWrite || share == 0;
}

int IdxFile::Create(const char* path, uint32_t granuleSize, uint32_t initialSize, uint16_t growthStep,
                    uint16_t userWord, uint8_t byteOrder, uint16_t modeFlags, KoTypeMgr* types,
                    KoLocalTransactionMgr* txMgr) {
  if (handle_) return kNotOpen;
  auto handle = std::make_unique<BlkHandle>();
  int rc =
      handle->Create(path, granuleSize, byteOrder, initialSize, growthStep, userWord, modeFlags, 0, txMgr);
  if (rc < 0) return mapOpenStatus(rc);
  handle_ = std::move(handle);
  types_ = types;
  byteOrder_ = handle_->File()->byteOrder;
  userWord_ = static_cast<uint8_t>(userWord);
  header_.assign(kHdrInitialSize, 0);
  headerBlock_ = 0;
  // The header has to be the first block made, because Open finds it as the first data block of
  // the file. It goes out as zeros here, since the directory's block id it must hold is known only
  // after the next blknew; writeHeader below fills it in.
  rc = blknew(handle_->File(), &headerBlock_, header_.data(), static_cast<uint32_t>(header_.size()));
  if (rc >= 0) {
    uint8_t dir[kDirSlots] = {};
    // An empty directory is just the fixed part: slot count zero and 1 as the next tree id. Id 0
    // is left out because it marks a free place in table_.
    blk::store16(dir + kDirNextId, 1, byteOrder_);
    dirBlock_ = 0;
    rc = blknew(handle_->File(), &dirBlock_, dir, kDirSlots);
  }
  if (rc >= 0) {
    dirSize_ = kDirSlots;
    dirChanges_ = fileChanges_ = 0;
    numTrees_ = openedTrees_ = 0;
    table_.clear();
    table_.resize(1);
    rc = writeHeader();
  }
  if (rc < 0) {
    closeAll();
    return mapWriteStatus(rc);
  }
  return 0;
}

int IdxFile::Open(const char* path, uint16_t modeFlags, int16_t* numberOfTrees, KoTypeMgr* types,
                  KoLocalTransactionMgr* txMgr) {
  if (handle_) return kNotOpen;
  auto handle = std::make_unique<BlkHandle>();
  uint8_t order = 1;
  int rc = handle->Open(path, modeFlags, 0, &order, txMgr);
  if (rc < 0) return mapOpenStatus(rc);
  handle_ = std::move(handle);
  types_ = types;
  byteOrder_ = order;
  userWord_ = 0;
  table_.clear();
  // The header is the file's first data block.
  header_.assign(kHdrInitialSize, 0);
  uint32_t size = 0, block = 0;
  uint8_t filter = blk::kStateData;
  rc =
      blkgetr(handle_->File(), static_cast<uint32_t>(header_.size()), header_.data(), &size, &filter, &block);
  // The header grows with the number of trees, so the first guess can be too small; blkgetr then
  // reports the real size. The filter is passed by pointer and is set again before the second
  // read.
  if (rc == blk::kTooSmall) {
    header_.assign(size, 0);
    filter = blk::kStateData;
    rc = blkgetr(handle_->File(), static_cast<uint32_t>(header_.size()), header_.data(), &size, &filter,
                 &block);
  }
  if (rc >= 0) {
    // The block id must be set before mergeHeader, which reads the header again through it.
    // mergeHeader in turn supplies dirBlock_ and dirSize_, without which readDirectory below could
    // not find its block.
    headerBlock_ = block;
    rc = mergeHeader();
  }
  std::vector<uint8_t> dir;
  if (rc >= 0) rc = readDirectory(dir);
  if (rc < 0) {
    closeAll();
    return rc == blk::kBadBlock ? kBadMode : mapOpenStatus(rc);
  }
  numTrees_ = blk::load16(dir.data() + kDirSlotCount, byteOrder_);
  if (numberOfTrees) *numberOfTrees = static_cast<int16_t>(numTrees_);
  openedTrees_ = 0;
  if (table_.empty()) table_.resize(1);
  return 0;
}

// Drops everything without writing, for a Create or Open that failed halfway. Trees go before the
// handle because they were made on its file.
void IdxFile::closeAll() {
  for (IdxTreeSlot& e : table_) e.tree.reset();
  table_.clear();
  header_.clear();
  if (participant_) participant_->forgetFile();
  participant_ = nullptr;
  handle_.reset();
}

int IdxFile::Close() {
  if (!handle_) return 0;
  for (IdxTreeSlot& e : table_) {
    if (!e.tree) continue;
    // The tree's live count is about to be written, so the mark that the header count is stale can
    // go. Slots whose tree was not opened here are skipped and keep their mark, since nobody has
    // counted them.
    e.unreliable = 0;
    e.keyCount = static_cast<uint32_t>(e.tree->keyCount);
    e.tree.reset();
    e.name.clear();
  }
  // A file opened for reading only has nothing to write back.
  int rc = (handle_->Mode() & blk::kModeWrite) ? writeHeader() : 0;
  for (IdxTreeSlot& e : table_) e.tree.reset();
  table_.clear();
  header_.clear();
  if (participant_) participant_->forgetFile();
  participant_ = nullptr;
  // The handle closes last, after the header write and the release of the trees. If both the write
  // and the close fail, the close status is the one returned.
  int closed = handle_->Close();
  handle_.reset();
  return closed < 0 ? closed : (rc < 0 ? rc : 0);
}

int IdxFile::CloseIfOpen() { return handle_ ? Close() : 0; }

int IdxFile::Remove(const char* path) {
  // A file this object does not hold open is no reason not to delete it.
  (void)Close();
  int rc = bksdelete(path);
  if (rc == blk::kNotFound || rc == blk::kPathNotFound) return kFileNotFound;
  return rc < 0 ? mapOpenStatus(rc) : 0;
}

int IdxFile::Flush() {
  if (!handle_) return kNotOpen;
  return blkflush(handle_->File());
}

KoTxParticipant* IdxFile::AddParticipant(KoTxParticipant* next) {
  if (!handle_) return nullptr;
  // Begin and Abort of the participant test their file pointer, so an old participant is detached
  // before a new one takes its place; otherwise both would save and restore the same counts.
  if (participant_) participant_->forgetFile();
  participant_ = new IdxFileParticipant(this, next);
  return blkaddtx(handle_->File(), participant_);
}

// --- header -------------------------------------------------------------------------------------

int IdxFile::readHeader(std::vector<uint8_t>& image) {
  // The buffer starts at the size this object last knew. Another process may have added trees
  // since, in which case the read fails with the true size and is repeated once.
  image.assign(std::max<size_t>(header_.size(), kHdrInitialSize), 0);
  uint32_t size = 0;
  int rc = blkget(handle_->File(), headerBlock_, static_cast<uint32_t>(image.size()), image.data(), &size);
  if (rc == blk::kTooSmall) {
    image.assign(size, 0);
    rc = blkget(handle_->File(), headerBlock_, size, image.data(), &size);
  }
  if (rc < 0) return rc;
  if (size < kHdrRecords) return kBadMode;
  uint16_t n = blk::load16(image.data() + kHdrTreeCount, byteOrder_);
  // Checks that the record count fits the bytes really read, so mergeHeader, writeHeader and
  // TxAbort can walk the records without a bounds test of their own.
  if (kHdrRecords + uint32_t(n) * kHdrRecordSize > size) return kBadMode;
  image.resize(std::max<size_t>(size, kHdrInitialSize), 0);
  return 0;
}

// Takes the header on disk as the truth and overwrites the counts in memory. On a shared file this
// relies on recordChange having written local changes already: a count changed only in memory
// would be lost here, whereas writeHeader adds it to the disk count.
int IdxFile::mergeHeader() {
  std::vector<uint8_t> image;
  int rc = readHeader(image);
  if (rc < 0) return rc;
  const uint8_t* h = image.data();
  dirBlock_ = blk::load32(h + kHdrDirBlock, byteOrder_);
  dirSize_ = blk::load16(h + kHdrDirSize, byteOrder_);
  dirChanges_ = blk::load16(h + kHdrDirChanges, byteOrder_);
  fileChanges_ = blk::load16(h + kHdrFileChanges, byteOrder_);
  uint16_t n = blk::load16(h + kHdrTreeCount, byteOrder_);
  if (table_.size() < n) table_.resize(n);
  for (uint16_t i = 0; i < n; ++i) {
    const uint8_t* r = h + kHdrRecords + i * kHdrRecordSize;
    uint16_t id = blk::load16(r + kRecId, byteOrder_);
    uint32_t count = blk::load32(r + kRecCount, byteOrder_);
    uint16_t generation = blk::load16(r + kRecGeneration, byteOrder_);
    uint8_t flag = r[kRecUnreliable] ? 1 : 0;
    if (id == 0) continue;
    // Records are matched by tree id, not by position: writeHeader packs them without gaps, so a
    // record's place need not equal the index in table_ that callers use as the tree number.
    auto it = std::find_if(table_.begin(), table_.end(), [&](const IdxTreeSlot& e) { return e.id == id; });
    if (it == table_.end()) {
      // A tree made by another process takes a free slot, keeping the numbers of the trees already
      // known. The resize above provides at least as many slots as there are records.
      it = std::find_if(table_.begin(), table_.end(), [](const IdxTreeSlot& e) { return e.id == 0; });
      if (it == table_.end()) return kNoTree;
      it->id = id;
      it->generation = generation;
      it->keyCount = it->savedCount = count;
      it->unreliable = flag;
    } else {
      if (it->tree) {
        // An open tree holds its own copies of generation and count, which must follow the slot.
        // The generation is set only when it differs, so an unchanged tree is not disturbed by a
        // reread.
        if (it->tree->desc().generation != generation) it->tree->SetGeneration(generation);
        it->tree->keyCount = static_cast<int32_t>(count);
      }
      it->generation = generation;
      it->keyCount = count;
      // The flag is only added, not cleared: a mark set in memory survives even if the disk record
      // lacks it.
      it->unreliable |= flag;
    }
    // These two remember what the disk held at this moment. writeHeader later measures this
    // process's own changes against them.
    it->syncedCount = count;
    it->syncedGeneration = generation;
  }
  return 0;
}

int IdxFile::writeHeader() {
  // Another process may have changed the counts of a shared file since this one read them:
  // take its counts and add this process's own changes on top.
  if (shared()) {
    std::vector<uint8_t> image;
    if (readHeader(image) == 0) {
      uint16_t n = blk::load16(image.data() + kHdrTreeCount, byteOrder_);
      for (uint16_t i = 0; i < n; ++i) {
        const uint8_t* r = image.data() + kHdrRecords + i * kHdrRecordSize;
        uint16_t id = blk::load16(r + kRecId, byteOrder_);
        auto it =
            std::find_if(table_.begin(), table_.end(), [&](const IdxTreeSlot& e) { return e.id == id; });
        if (id == 0 || it == table_.end()) continue;
        uint32_t diskCount = blk::load32(r + kRecCount, byteOrder_);
        uint16_t diskGeneration = blk::load16(r + kRecGeneration, byteOrder_);
        // Example: the last synced count was 100, this process now has 103 and the disk says 105.
        // The own change is 3, so the merged count becomes 108 and neither side's inserts are
        // lost.
        int64_t ownChange = int64_t(it->keyCount) - int64_t(it->syncedCount);
        it->keyCount = static_cast<uint32_t>(int64_t(diskCount) + ownChange);
        bool changedHere = it->generation != it->syncedGeneration;
        // If the disk generation moved, the result must differ from both sides' numbers when both
        // changed. Synced 5, own 6 and disk 7 give 8; with no change here, own 5 and disk 7 give
        // 7. If the disk did not move, the own generation stands.
        if (diskGeneration != it->syncedGeneration)
          it->generation =
              static_cast<uint16_t>(std::max(diskGeneration, it->generation) + (changedHere ? 1 : 0));
        it->unreliable |= r[kRecUnreliable] ? 1 : 0;
        if (it->tree) {
          it->tree->keyCount = static_cast<int32_t>(it->keyCount);
          if (it->tree->desc().generation != it->generation) it->tree->SetGeneration(it->generation);
        }
      }
    }
  }
  uint32_t trees = 0;
  for (const IdxTreeSlot& e : table_)
    if (e.id) ++trees;
  size_t size = std::max<size_t>(kHdrInitialSize, kHdrRecords + trees * kHdrRecordSize);
  if (header_.size() < size) header_.resize(size);
  // The image is built anew from table_, so it is cleared first; the buffer may be longer than the
  // records need and would otherwise keep old ones at its end.
  std::fill(header_.begin(), header_.end(), 0);
  uint8_t* h = header_.data();
  blk::store32(h + kHdrDirBlock, dirBlock_, byteOrder_);
  blk::store16(h + kHdrDirSize, dirSize_, byteOrder_);
  blk::store16(h + kHdrDirChanges, dirChanges_, byteOrder_);
  blk::store16(h + kHdrFileChanges, fileChanges_, byteOrder_);
  blk::store16(h + kHdrTreeCount, static_cast<uint16_t>(trees), byteOrder_);
  // The record pointer advances only for slots with an id, so free slots leave no gap and the tree
  // count written above matches the records that follow.
  uint8_t* r = h + kHdrRecords;
  for (const IdxTreeSlot& e : table_) {
    if (!e.id) continue;
    blk::store16(r + kRecId, e.id, byteOrder_);
    blk::store32(r + kRecCount, e.keyCount, byteOrder_);
    blk::store16(r + kRecGeneration, e.generation, byteOrder_);
    r[kRecUnreliable] = e.unreliable ? 1 : 0;
    r += kHdrRecordSize;
  }
  int rc = blkput(handle_->File(), headerBlock_, h, static_cast<uint32_t>(header_.size()));
  if (rc < 0) return mapWriteStatus(rc);
  // What was just written becomes the base from which the next call measures own changes. Without
  // this step the same inserts would be added to the disk count twice.
  for (IdxTreeSlot& e : table_) {
    e.syncedCount = e.keyCount;
    e.syncedGeneration = e.generation;
  }
  return rc == blk::kFullButDone ? kDiskNearlyFull : 0;
}

// --- directory ----------------------------------------------------------------------------------

int IdxFile::readDirectory(std::vector<uint8_t>& dir) {
  // Another process may have grown the directory: a buffer that is too small grows to fit.
  dir.assign(std::max<uint32_t>(dirSize_, kDirSlots), 0);
  uint32_t size = 0;
  int rc = blkget(handle_->File(), dirBlock_, static_cast<uint32_t>(dir.size()), dir.data(), &size);
  if (rc == blk::kTooSmall) {
    dir.assign(size, 0);
    rc = blkget(handle_->File(), dirBlock_, size, dir.data(), &size);
  }
  if (rc < 0) return mapWriteStatus(rc);
  if (size < kDirSlots) return kBadMode;
  // The size must be exact, because createTree appends the new slot at dir.size(). Spare bytes
  // would push it away from where findSlot expects it.
  dir.resize(size);
  return 0;
}

int IdxFile::writeDirectory(const std::vector<uint8_t>& dir) {
  int rc = blkput(handle_->File(), dirBlock_, dir.data(), static_cast<uint32_t>(dir.size()));
  if (rc < 0) return mapWriteStatus(rc);
  // Size and change count are updated in memory only. They reach the disk with the next
  // writeHeader, which createTree calls once the tree is in the table.
  dirSize_ = static_cast<uint16_t>(dir.size());
  ++dirChanges_;
  numTrees_ = blk::load16(dir.data() + kDirSlotCount, byteOrder_);
  return 0;
}

// Walks the slots by their size prefixes: by position (>= 0), else by tree id (> 0), else by name.
int IdxFile::findSlot(const std::vector<uint8_t>& dir, int position, int treeId, const char* name,
                      uint32_t* offset) const {
  uint16_t count = blk::load16(dir.data() + kDirSlotCount, byteOrder_);
  uint32_t at = kDirSlots;
  size_t want = nameLength(name);
  for (int i = 0; i < count; ++i) {
    if (at + kSlotSegs > dir.size()) return kBadIndex;
    const uint8_t* s = dir.data() + at;
    uint16_t size = blk::load16(s + kSlotSize, byteOrder_);
    uint16_t segs = blk::load16(s + kSlotSegCount, byteOrder_);
    // A slot's size must agree with its segment count and lie inside the directory. This keeps the
    // walk moving forward, and lets callers read the segments of a slot found here without
    // checking bounds again. A damaged slot and a missing one both answer kBadIndex.
    if (size != kSlotSegs + kSegSize * segs || at + size > dir.size()) return kBadIndex;
    bool match;
    if (position >= 0)
      match = i == position;
    else if (treeId > 0)
      match = blk::load16(s + kSlotTreeId, byteOrder_) == treeId;
    else
      match = strnlen(reinterpret_cast<const char*>(s + kSlotName), kNameMax) == want &&
              std::memcmp(s + kSlotName, name, want) == 0;
    if (match) {
      *offset = at;
      return 0;
    }
    at += size;
  }
  return kBadIndex;
}

// Gives each tree object a range of 2^32 epochs of its own. Two trees, or one tree opened twice in
// a row, thus start from different numbers, and their ranges do not overlap while a tree moves its
// epoch on by less than 2^32.
void IdxFile::takeEpochs(IdxTree* tree) {
  tree->desc().epoch = nextEpoch_;
  nextEpoch_ += uint64_t(1) << 32;
}

// --- trees --------------------------------------------------------------------------------------

int IdxFile::checkTree(int n, bool access) {
  if (!handle_) return kNotOpen;
  if (n < 0 || n >= int(table_.size()) || !table_[n].tree) return kNoTree;
  // With access set, a shared tree whose count is marked unreliable is refused. Insert, Delete and
  // the other changing calls pass false and still get through. On an exclusive file the mark is
  // normal after the first change and blocks nothing.
  if (access && shared() && table_[n].unreliable) return kUnreliable;
  return 0;
}

IdxTree* IdxFile::GetTree(int n, int* status) {
  int rc = checkTree(n, true);
  if (status) *status = rc;
  return rc < 0 ? nullptr : table_[n].tree.get();
}

int IdxFile::CreateTree(const char* name, uint16_t nodeSize, uint16_t chainPageSize, uint8_t treeFlags,
                        uint8_t valueSize, uint16_t segmentCount, const IdxKeySeg* segments,
                        int16_t* treeNumber, int16_t cacheCapacity) {
  if (!handle_) return kNotOpen;
  return createTree(name, nodeSize, chainPageSize, treeFlags, valueSize, segmentCount, segments, treeNumber,
                    cacheCapacity, 0);
}

int IdxFile::createTree(const char* name, uint16_t nodeSize, uint16_t chainPageSize, uint8_t treeFlags,
                        uint8_t valueSize, uint16_t segmentCount, const IdxKeySeg* segments,
                        int16_t* treeNumber, int16_t cacheCapacity, uint16_t givenId) {
  if (treeNumber) *treeNumber = -1;
  if (!segments || segmentCount == 0 || segmentCount > 255) return kBadMode;
  if (segments[0].length == 0 || segments[0].length > kMaxKeyWidth) return kKeyTooLong;
  if (valueSize == 0 || valueSize > kMaxValueSize) return kValueTooLong;
  if ((treeFlags & kTreeDuplicates) && valueSize == 3) return kBadMode;
  int entryIndex;
  // TxAbort passes the id of the tree it makes again. The tree then keeps its slot in table_, so
  // the number callers hold stays valid and the table does not grow under TxAbort's reference into
  // it.
  if (givenId) {
    auto it =
        std::find_if(table_.begin(), table_.end(), [&](const IdxTreeSlot& e) { return e.id == givenId; });
    if (it == table_.end()) return kNoTree;
    entryIndex = int(it - table_.begin());
  } else {
    auto it =
        std::find_if(table_.begin(), table_.end(), [](const IdxTreeSlot& e) { return e.id == 0 && !e.tree; });
    if (it == table_.end()) it = table_.insert(table_.end(), IdxTreeSlot());
    entryIndex = int(it - table_.begin());
  }
  std::vector<uint8_t> dir;
  int rc = readDirectory(dir);
  if (rc < 0) return rc;
  uint32_t g = handle_->File()->granuleSize, h = blkheadersize(handle_->File());
  nodeSize = roundSize(nodeSize, h, g);
  chainPageSize = roundSize(chainPageSize, h, g);
  size_t length = nameLength(name);
  uint32_t where = 0;
  // An empty name is compared like any other, so a directory can hold just one tree without a
  // name.
  if (findSlot(dir, -1, 0, name ? name : "", &where) == 0) return kNameExists;
  uint16_t slots = blk::load16(dir.data() + kDirSlotCount, byteOrder_);
  if (slots >= kDirMaxSlots) return kDirectoryFull;
  uint32_t slotSize = kSlotSegs + kSegSize * segmentCount;
  // The header stores the directory size in 16 bits, so the directory may not grow past 0xFFFF
  // bytes.
  if (dir.size() + slotSize > 0xFFFF) return kDirectoryFull;
  uint16_t id = givenId;
  uint16_t next = blk::load16(dir.data() + kDirNextId, byteOrder_);
  if (!id) {
    // Starts at the stored next id and steps over ids in use. The 16-bit id may wrap to 0, which
    // is skipped as well because 0 marks a free slot.
    id = next ? next : 1;
    while (findSlot(dir, -1, id, nullptr, &where) == 0 || id == 0) ++id;
  }
  // The stored next id does not move back when an older id is given: next 5 with id 3 stays 5.
  // After id 65535 the sum 65536 is stored as 0, which the next creation reads as 1.
  blk::store16(dir.data() + kDirNextId, static_cast<uint16_t>(std::max<uint32_t>(next, id + 1u)), byteOrder_);
  uint32_t at = static_cast<uint32_t>(dir.size());
  dir.resize(at + slotSize, 0);
  // The pointer is taken after the resize, which may move the buffer. It is used again for the
  // root further down, so the directory must not change size in between.
  uint8_t* s = dir.data() + at;
  blk::store16(s + kSlotSize, static_cast<uint16_t>(slotSize), byteOrder_);
  blk::store16(s + kSlotTreeId, id, byteOrder_);
  blk::store16(s + kSlotNodeSize, nodeSize, byteOrder_);
  blk::store16(s + kSlotChainSize, chainPageSize, byteOrder_);
  blk::store16(s + kSlotSegCount, segmentCount, byteOrder_);
  if (length) std::memcpy(s + kSlotName, name, length);
  s[kSlotFlags] = treeFlags;
  s[kSlotValueSize] = valueSize;
  for (uint16_t i = 0; i < segmentCount; ++i) {
    uint8_t* d = s + kSlotSegs + kSegSize * i;
    d[0] = segments[i].type;
    d[1] = segments[i].length;
    d[2] = segments[i].flags;
    d[3] = segments[i].count;
  }
  blk::store16(dir.data() + kDirSlotCount, static_cast<uint16_t>(slots + 1), byteOrder_);

  IdxTreeParams p;
  p.treeId = id;
  p.nodeSize = nodeSize;
  p.chainSize = chainPageSize;
  p.flags = treeFlags;
  p.valueSize = valueSize;
  p.cacheCapacity = cacheCapacity;
  p.segs.assign(segments, segments + segmentCount);
  // A segment without a compare function gets the one of its type. Compound segments are left
  // without one.
  for (IdxKeySeg& seg : p.segs)
    if (!seg.cmp && seg.type != kSegCompound)
      seg.cmp = KoTypeMgr::CmpFuncPtrGet(static_cast<KoTypeId>(seg.type));
  std::unique_ptr<IdxTree> tree;
  rc = IdxTree::Make(handle_->File(), byteOrder_, p, &tree);
  if (rc < 0) return rc == blk::kLockViolation ? kSharing : rc;
  takeEpochs(tree.get());
  // The root block is known only once the tree is made. The directory is written after that, so a
  // tree that could not be made leaves no slot on disk.
  blk::store32(s + kSlotRoot, tree->desc().root, byteOrder_);
  rc = writeDirectory(dir);
  if (rc < 0) return rc;
  IdxTreeSlot& e = table_[entryIndex];
  e.id = id;
  e.generation = 0;
  e.keyCount = e.savedCount = 0;
  e.syncedCount = 0;
  e.syncedGeneration = 0;
  e.unreliable = 0;
  // TxBegin sets this for the trees open at that time. One still false at an abort was created
  // inside the transaction and has to be made again.
  e.openAtBegin = false;
  e.name.assign(name ? name : "", length);
  e.tree = std::move(tree);
  ++openedTrees_;
  if (treeNumber) *treeNumber = static_cast<int16_t>(entryIndex);
  rc = writeHeader();
  return rc < 0 ? rc : 0;
}

int IdxFile::OpenTree(int position, const char* name, uint16_t* segmentCount, IdxKeySeg* segments,
                      int16_t* treeNumber, int16_t cacheCapacity) {
  if (treeNumber) *treeNumber = -1;
  if (!handle_) return kNotOpen;
  if (shared()) {
    // Another process may have created the tree since the last read; the merge gives it a slot in
    // table_, without which the lookup by id below would answer kNoTree.
    int rc = mergeHeader();
    if (rc < 0) return rc;
  }
  std::vector<uint8_t> dir;
  int rc = readDirectory(dir);
  if (rc < 0) return rc;
  uint32_t at = 0;
  rc = name ? findSlot(dir, -1, 0, name, &at) : findSlot(dir, position, 0, nullptr, &at);
  if (rc < 0) return kNoTree;
  const uint8_t* s = dir.data() + at;
  uint16_t id = blk::load16(s + kSlotTreeId, byteOrder_);
  uint16_t segs = blk::load16(s + kSlotSegCount, byteOrder_);
  auto it = std::find_if(table_.begin(), table_.end(), [&](const IdxTreeSlot& e) { return e.id == id; });
  if (it == table_.end()) return kNoTree;
  int n = int(it - table_.begin());
  if (segmentCount && segments) {
    // Checked before a tree is made, so the caller can come back with a larger array at no cost.
    if (*segmentCount < segs) {
      *segmentCount = segs;
      return kBufferSmall;
    }
  }
  IdxTreeParams p;
  p.treeId = id;
  p.nodeSize = blk::load16(s + kSlotNodeSize, byteOrder_);
  p.chainSize = blk::load16(s + kSlotChainSize, byteOrder_);
  p.flags = s[kSlotFlags];
  p.valueSize = s[kSlotValueSize];
  p.root = blk::load32(s + kSlotRoot, byteOrder_);
  p.generation = it->generation;
  p.cacheCapacity = cacheCapacity;
  for (uint16_t i = 0; i < segs; ++i) {
    const uint8_t* d = s + kSlotSegs + kSegSize * i;
    IdxKeySeg seg;
    seg.type = d[0];
    seg.length = d[1];
    seg.flags = d[2];
    seg.count = d[3];
    // The caller's descriptors carry the compare functions; the file has only the four bytes.
    if (segments && segmentCount && i < *segmentCount && segments[i].cmp)
      seg.cmp = segments[i].cmp;
    else if (seg.type != kSegCompound)
      seg.cmp = KoTypeMgr::CmpFuncPtrGet(static_cast<KoTypeId>(seg.type));
    p.segs.push_back(seg);
  }
  if (segments && segmentCount) {
    for (uint16_t i = 0; i < segs; ++i) segments[i] = p.segs[i];
    *segmentCount = segs;
  }
  // Comes after the segments are filled in, so a caller told that the tree is already open still
  // receives its number and its key description.
  if (it->tree) {
    if (treeNumber) *treeNumber = static_cast<int16_t>(n);
    return kAlreadyOpen;
  }
  std::unique_ptr<IdxTree> tree;
  rc = IdxTree::Make(handle_->File(), byteOrder_, p, &tree);
  if (rc < 0) return rc;
  takeEpochs(tree.get());
  tree->keyCount = static_cast<int32_t>(it->keyCount);
  // The mark remains on disk when an exclusive file was changed but not closed normally, and the
  // stored count is then stale. The pairs are counted instead; if that fails, the header's count
  // goes back into the tree and the mark stays.
  if (it->unreliable) {
    int64_t counted = 0;
    if (tree->CountPairs(&counted) == 0) {
      it->unreliable = 0;
      it->keyCount = static_cast<uint32_t>(counted);
    } else {
      tree->keyCount = static_cast<int32_t>(it->keyCount);
    }
  }
  // Serves a tree opened in the middle of a transaction, which TxBegin did not see: an abort falls
  // back to this count, and openAtBegin keeps the tree from being created a second time.
  it->savedCount = it->keyCount;
  it->openAtBegin = true;
  it->tree = std::move(tree);
  ++openedTrees_;
  if (treeNumber) *treeNumber = static_cast<int16_t>(n);
  return 0;
}

int IdxFile::GetTreeInfo(int n, int* nameLen, char* name, IdxTreeInfo* info, uint16_t* segmentCount,
                         IdxKeySeg* segments, int position) {
  if (!handle_) return kNotOpen;
  bool wantName = nameLen && *nameLen > 0 && name;
  if (position < 0 && !wantName) {
    if (checkTree(n, false) < 0) return kNoTree;
    const IdxTreeDesc& d = table_[n].tree->desc();
    if (info) *info = IdxTreeInfo{d.treeId, d.nodeSize, d.chainSize, d.flags, d.valueSize};
    if (segmentCount) {
      // A compound key keeps its number of segments in the flags byte of its first segment; any
      // other key has one.
      uint16_t needed = d.segs[0].type == kSegCompound ? d.segs[0].flags : 1;
      if (!segments || *segmentCount < needed) {
        *segmentCount = needed;
        return kCountTooSmall;
      }
      for (uint16_t i = 0; i < needed; ++i) segments[i] = d.segs[i];
      *segmentCount = needed;
    }
    return 0;
  }
  int treeId = 0;
  // A position of zero or more wins over n, which is then not looked at. Going through the
  // directory also works for a tree that is known but not open.
  if (position < 0) {
    // A name is asked for: the directory slot of tree n's id.
    if (n < 0 || n >= int(table_.size()) || !table_[n].id) return kNoTree;
    treeId = table_[n].id;
  }
  std::vector<uint8_t> dir;
  int rc = readDirectory(dir);
  if (rc < 0) return rc == kBufferSmall ? rc : kNoTree;
  uint32_t at = 0;
  if (findSlot(dir, position, treeId, nullptr, &at) < 0) return kNoTree;
  const uint8_t* s = dir.data() + at;
  uint16_t segs = blk::load16(s + kSlotSegCount, byteOrder_);
  if (info) {
    info->treeId = blk::load16(s + kSlotTreeId, byteOrder_);
    info->nodeSize = blk::load16(s + kSlotNodeSize, byteOrder_);
    info->chainSize = blk::load16(s + kSlotChainSize, byteOrder_);
    info->flags = s[kSlotFlags];
    info->valueSize = s[kSlotValueSize];
  }
  if (wantName) {
    int copy = std::min<int>(*nameLen, kNameMax);
    int stored = static_cast<int>(strnlen(reinterpret_cast<const char*>(s + kSlotName), kNameMax));
    copy = std::min(copy, stored);
    std::memcpy(name, s + kSlotName, copy);
    // The terminator is written only if there is room. With a buffer of 8, a stored name of 5
    // bytes is terminated, while one of 8 fills the buffer without a terminator; the length handed
    // back tells the end in both cases.
    if (copy < *nameLen) name[copy] = '\0';
    *nameLen = copy;
  }
  if (segmentCount) {
    if (!segments || *segmentCount < segs) {
      *segmentCount = segs;
      return kCountTooSmall;
    }
    for (uint16_t i = 0; i < segs; ++i) {
      const uint8_t* d = s + kSlotSegs + kSegSize * i;
      // The directory holds no compare functions, so they come back null here, unlike the segments
      // copied from an open tree above.
      segments[i].cmp = nullptr;
      segments[i].type = d[0];
      segments[i].length = d[1];
      segments[i].flags = d[2];
      segments[i].count = d[3];
    }
    *segmentCount = segs;
  }
  return 0;
}

uint32_t IdxFile::GetNumKeys(int n) {
  // Bit 15 catches a negative 16-bit number that arrived without sign extension, such as -1 as
  // 0xFFFF. Errors answer 0 as well, so 0 does not prove that the tree is empty.
  if ((n & 0x8000) || n < 0 || !handle_) return 0;
  if (shared() && mergeHeader() < 0) return 0;
  if (n >= int(table_.size()) || !table_[n].tree) return 0;
  return table_[n].keyCount;
}

int IdxFile::TakeOthersChanges() { return othersMayWrite() ? mergeHeader() : 0; }

int IdxFile::GetInfo(IdxFileInfo* info) {
  if (!handle_ || !info) return kNotOpen;
  info->userWord = userWord_;
  info->byteOrder = byteOrder_;
  info->mode = handle_->Mode();
  info->granuleSize = static_cast<uint16_t>(handle_->File()->granuleSize);
  info->trees = numTrees_;
  info->openedTrees = openedTrees_;
  return 0;
}

// --- tree and cursor operations -----------------------------------------------------------------

int IdxFile::recordChange(int n) {
  IdxTreeSlot& e = table_[n];
  e.keyCount = static_cast<uint32_t>(e.tree->keyCount);
  if (shared()) {
    ++fileChanges_;
    e.generation = e.tree->desc().generation;
    return writeHeader();
  }
  if (!e.unreliable) {
    e.unreliable = 1;
    return writeHeader();
  }
  return 0;
}

int IdxFile::recordChanges(int n, int count) {
  if (count <= 0) return 0;
  // The header a change writes holds the tree's counts after it: the last of a run's writes is
  // the only one that stays, so the run's changes are counted and the header written once.
  if (shared()) fileChanges_ = static_cast<uint16_t>(fileChanges_ + count - 1);
  return recordChange(n);
}

int IdxFile::Seek(int tree, IdxCursor* c, uint8_t keyLength, const uint8_t* key, uint8_t* valueLength,
                  uint8_t* value, int mode) {
  (void)valueLength;
  int rc = checkTree(tree, true);
  if (rc < 0) return rc;
  if (!c || !key) return kNotOpen;
  IdxTree* t = table_[tree].tree.get();
  t->Bind(c, static_cast<int16_t>(tree));
  int removed = 0;
  rc = t->Seek(c, keyLength, key, value, mode, &removed);
  // Depending on the mode a seek can also remove something; the new count must then be recorded as
  // for a delete.
  if (rc == 0 && removed) return recordChange(tree);
  return rc;
}

int IdxFile::First(int tree, IdxCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
                   uint8_t* value) {
  int rc = checkTree(tree, true);
  if (rc < 0) return rc;
  if (!c) return kNotOpen;
  IdxTree* t = table_[tree].tree.get();
  t->Bind(c, static_cast<int16_t>(tree));
  return t->First(c, keyLength, key, valueLength, value);
}

int IdxFile::Last(int tree, IdxCursor* c, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
                  uint8_t* value) {
  int rc = checkTree(tree, true);
  if (rc < 0) return rc;
  if (!c) return kNotOpen;
  IdxTree* t = table_[tree].tree.get();
  t->Bind(c, static_cast<int16_t>(tree));
  return t->Last(c, keyLength, key, valueLength, value);
}

int IdxFile::Move(IdxCursor* c, int byKey, int16_t* n, uint8_t* keyLength, uint8_t* key, uint8_t* valueLength,
                  uint8_t* value) {
  if (!c || !n) return kNotOpen;
  // The cursor names its own tree. A cursor bound to none has a negative number and is refused
  // here before table_ is indexed.
  int rc = checkTree(c->tree, true);
  if (rc < 0) return rc;
  return table_[c->tree].tree->Move(c, byKey != 0, n, keyLength, key, valueLength, value);
}

int IdxFile::MoveRun(IdxCursor* c, int max, const IdxRunSink& sink, int* taken) {
  *taken = 0;
  if (!c) return kNotOpen;
  int rc = checkTree(c->tree, true);
  if (rc < 0) return rc;
  return table_[c->tree].tree->MoveRun(c, max, sink, taken);
}

int IdxFile::Insert(int tree, IdxCursor* c, uint8_t keyLength, const uint8_t* key, uint8_t valueLength,
                    const uint8_t* value) {
  int rc = checkTree(tree, false);
  if (rc < 0) return rc;
  if (!c || !key || !value) return kNotOpen;
  IdxTree* t = table_[tree].tree.get();
  t->Bind(c, static_cast<int16_t>(tree));
  rc = t->Insert(c, keyLength, key, valueLength, value);
  if (rc < 0) return rc;
  int recorded = recordChange(tree);
  return recorded != 0 ? recorded : rc;  // a disk-nearly-full warning reaches the caller
}

int IdxFile::Delete(IdxCursor* c, int mode) {
  if (!c) return kNotOpen;
  int rc = checkTree(c->tree, false);
  if (rc < 0) return rc;
  int removed = 0;
  rc = table_[c->tree].tree->Delete(c, mode, &removed);
  if (rc < 0) return rc;
  int recorded = recordChange(c->tree);
  return recorded != 0 ? recorded : rc;  // a disk-nearly-full warning reaches the caller
}

int IdxFile::DeleteNeighbours(IdxCursor* c, const std::function<bool(const uint8_t* key)>& wanted, int* removed) {
  *removed = 0;
  if (!c) return kNotOpen;
  int rc = checkTree(c->tree, false);
  if (rc < 0) return rc;
  rc = table_[c->tree].tree->DeleteNeighbours(c, wanted, removed);
  if (rc < 0) return rc;
  // Recorded once per pair, as deletes one by one record them; a disk-nearly-full warning of one
  // header write stays the answer though the later writes find room.
  int recorded = 0;
  for (int k = 0; k < *removed; ++k) {
    // On a shared file the first pass carries the whole count change: synced 100 and 97 left make
    // an own change of -3. The later passes find nothing to add and only move the change counter
    // on.
    int one = recordChange(c->tree);
    if (one < 0) return one;
    if (recorded == 0) recorded = one;
  }
  return recorded != 0 ? recorded : rc;
}

int IdxFile::InsertNeighbours(IdxCursor* c, IdxPairFeed& feed, int* added) {
  *added = 0;
  if (!c) return kNotOpen;
  int rc = checkTree(c->tree, false);
  if (rc < 0) return rc;
  rc = table_[c->tree].tree->InsertNeighbours(c, feed, added);
  if (rc < 0) return rc;
  int recorded = recordChanges(c->tree, *added);
  return recorded != 0 ? recorded : rc;
}

int IdxFile::Rekey(int tree, IdxCursor* c, uint8_t keyLength, const uint8_t* key) {
  int rc = checkTree(tree, false);
  if (rc < 0) return rc;
  if (!c || !key) return kNotOpen;
  IdxTree* t = table_[tree].tree.get();
  t->Bind(c, static_cast<int16_t>(tree));
  rc = t->Rekey(c, keyLength, key);
  if (rc < 0) return rc;
  int recorded = recordChange(tree);
  return recorded != 0 ? recorded : rc;
}

int IdxFile::NewCursor(IdxCursor** out, int tree) {
  if (!out) return kNotOpen;
  *out = nullptr;
  if (!handle_) return kNotOpen;
  // A number outside the table is no error but asks for a cursor not yet bound to a tree, with a
  // key buffer of fixed size. A number inside the table whose tree is not open is refused.
  bool unbound = tree < 0 || tree >= int(table_.size());
  if (!unbound && !table_[tree].tree) return kNoTree;
  auto* c = new (std::nothrow) IdxCursor();
  if (!c) return kNoMemory;
  if (unbound) {
    c->key.assign(kUnboundKeyBuffer, 0);
  } else {
    c->key.assign(table_[tree].tree->desc().keyWidth(), 0);
    c->tree = static_cast<int16_t>(tree);
  }
  *out = c;
  return 0;
}

void IdxFile::FreeCursor(IdxCursor** cursor) {
  if (!cursor || !*cursor) return;
  delete *cursor;
  *cursor = nullptr;
}

int IdxFile::CopyCursor(IdxCursor* dst, const IdxCursor* src) {
  if (!dst || !src) return kNotOpen;
  // The old position is cleared first because an unbound source returns just below; the
  // destination then ends up unbound too instead of keeping its place in another tree.
  if (dst->tree != src->tree) {
    dst->tree = -1;
    dst->leaf = 0;
    dst->state = 0;
    dst->val = IdxValuePos();
  }
  if (src->tree < 0) return 0;
  // The destination keeps its buffer unless it is too small for the source's key: a cursor
  // copied once per step then costs no allocation.
  if (dst->key.size() < src->key.size()) dst->key.resize(src->key.size());
  std::copy(src->key.begin(), src->key.end(), dst->key.begin());
  dst->val = src->val;
  dst->leaf = src->leaf;
  dst->index = src->index;
  dst->state = src->state;
  dst->keyLen = src->keyLen;
  dst->tree = src->tree;
  dst->onEntry = src->onEntry;
  dst->epoch = src->epoch;
  dst->node = src->node;
  dst->drops = src->drops;
  return 0;
}

// The answer -1 also covers a null cursor, cursors of different trees and a tree that is not open,
// so it does not by itself mean that a comes first. Two unbound cursors are equal.
int IdxFile::CompareCursors(const IdxCursor* a, const IdxCursor* b) {
  if (!a || !b) return -1;
  if (a->tree != b->tree) return -1;
  if (a->tree < 0) return 0;
  if (checkTree(a->tree, false) < 0) return -1;
  return table_[a->tree].tree->CompareCursors(*a, *b);
}

int IdxFile::GetCursorKey(IdxCursor* c, uint8_t* keyLength, uint8_t* key) {
  if (!c || !keyLength || !key) return kNotOpen;
  int rc = checkTree(c->tree, false);
  if (rc < 0) return rc;
  uint32_t k = table_[c->tree].tree->desc().keyWidth();
  // Copies the full key width of the tree, not just the key's length, so the caller's buffer must
  // hold that width. The minimum protects against a cursor whose own buffer is shorter.
  std::memcpy(key, c->key.data(), std::min<size_t>(k, c->key.size()));
  *keyLength = c->keyLen;
  return 0;
}

int IdxFile::VisitPlacedLeaf(const IdxCursor* c,
                             const std::function<void(const uint8_t* key, uint32_t keyLength)>& visit) {
  if (!c || checkTree(c->tree, true) < 0) return 0;
  const IdxTree& tree = *table_[c->tree].tree;
  const uint32_t width = tree.desc().keyWidth();
  return tree.VisitPlacedLeaf(c, [&](const uint8_t* key) { visit(key, width); });
}

// --- transactions -------------------------------------------------------------------------------

int IdxFile::TxBegin() {
  for (IdxTreeSlot& e : table_) {
    if (!e.tree) continue;
    e.savedCount = static_cast<uint32_t>(e.tree->keyCount);
    e.openAtBegin = true;
  }
  return 0;
}

int IdxFile::TxAbort() {
  if (!handle_) return 0;
  int first = 0;
  // The header on disk is back at its state before the transaction: a count-unreliable flag set
  // inside it is gone, so the next change must set it again.
  std::vector<uint8_t> image;
  if (readHeader(image) == 0) {
    uint16_t n = blk::load16(image.data() + kHdrTreeCount, byteOrder_);
    for (IdxTreeSlot& e : table_) e.unreliable = 0;
    for (uint16_t i = 0; i < n; ++i) {
      const uint8_t* r = image.data() + kHdrRecords + i * kHdrRecordSize;
      uint16_t id = blk::load16(r + kRecId, byteOrder_);
      for (IdxTreeSlot& e : table_)
        if (e.id == id && id) e.unreliable = r[kRecUnreliable] ? 1 : 0;
    }
  }
  bool recreated = false;
  for (size_t n = 0; n < table_.size(); ++n) {
    IdxTreeSlot& e = table_[n];
    if (!e.tree) continue;
    if (!e.openAtBegin) {
      // Created inside the transaction: its blocks and directory slot are gone; make it again.
      const IdxTreeDesc& d = e.tree->desc();
      std::vector<IdxKeySeg> segs(d.segs.begin(),
                                  d.segs.begin() + std::min<size_t>(d.segs.size(), kMaxSegments));
      IdxTreeInfo info{d.treeId, d.nodeSize, d.chainSize, d.flags, d.valueSize};
      std::string name = e.name;
      // The descriptor d ends with the tree, so segments, sizes and name are copied out before
      // this line. createTree also assigns to e.name, which is why it gets the copy.
      e.tree.reset();
      int16_t number = -1;
      int rc = createTree(name.c_str(), info.nodeSize, info.chainSize, info.flags, info.valueSize,
                          static_cast<uint16_t>(segs.size()), segs.data(), &number, kAbortCacheCapacity,
                          info.treeId);
      // The first error is kept for the answer while the loop goes on, so one failure does not
      // leave the other trees with counts from the aborted transaction.
      if (rc < 0 && !first) first = rc;
      if (rc < 0) continue;
      recreated = true;
    }
    e.keyCount = e.savedCount;
    e.tree->keyCount = static_cast<int32_t>(e.savedCount);
    // Goes past both the slot's and the tree's number, so positions stamped during the transaction
    // no longer match: 4 in the slot and 6 in the tree give 7.
    uint16_t generation = static_cast<uint16_t>(std::max(e.generation, e.tree->desc().generation) + 1);
    e.generation = generation;
    e.tree->SetGeneration(generation);
  }
  // The directory and header on disk are as they were at the transaction's begin.
  std::vector<uint8_t> dir;
  if (readDirectory(dir) == 0) {
    dirSize_ = static_cast<uint16_t>(dir.size());
    numTrees_ = blk::load16(dir.data() + kDirSlotCount, byteOrder_);
  }
  // createTree wrote the header before the loop raised the generation of the new tree, so the
  // header is written once more with the final values.
  if (recreated) {
    int rc = writeHeader();
    if (rc < 0 && !first) first = rc;
  }
  return first;
}

int IdxFileParticipant::Begin() {
  // Counts are saved before the transaction begins further along the chain.
  if (file_) file_->TxBegin();
  return KoTxParticipant::Begin();
}

int IdxFileParticipant::Commit() { return KoTxParticipant::Commit(); }

int IdxFileParticipant::Abort() {
  // Both aborts run even if the first fails; an error of the index file is returned ahead of the
  // one from the chain.
  int rc = file_ ? file_->TxAbort() : 0;
  int next = KoTxParticipant::Abort();
  return rc < 0 ? rc : next;
}
