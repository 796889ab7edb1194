// The disk-paged list. Page layout: hlist.h.
#include "block/hlist.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "kopf/env.h"

namespace {

constexpr uint32_t kPageHeader = 10;       // count, previous, next
constexpr uint32_t kOffCount = 0;
constexpr uint32_t kOffPrevious = 2;
constexpr uint32_t kOffNext = 6;
constexpr uint32_t kLengthPrefix = 2;      // of a variable element
constexpr uint32_t kMinWanted = 10;        // elements per page at least wanted
constexpr int32_t kExpectedPerWanted = 64; // one wanted element per 64 expected ones
constexpr uint32_t kBlockRoom = 14;        // a block's header in the file
constexpr uint32_t kElementRoom = 20;      // what the page geometry keeps back of a block
constexpr uint32_t kMaxBlock = blk::kMaxGranule;  // the format's largest granule
constexpr const char* kTemplate = "HLXXXXXX";
constexpr const char* kTempFolderVariable = "TMPDIR";
constexpr const char* kFallbackTempFolder = "/tmp";
constexpr uint8_t kByteOrder = blk::kOrderMemory;
constexpr uint32_t kInitial512 = 4;
constexpr uint16_t kGrowth512 = 4;
constexpr uint16_t kTempMode = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest | blk::kModeTemporary;

uint16_t get16(const uint8_t* p) { return blk::load16(p, blk::kOrderLittle); }
uint32_t get32(const uint8_t* p) { return blk::load32(p, blk::kOrderLittle); }

int mapStoreResult(int rc) {
  if (rc == blk::kFullButDone) return kHlFullButDone;
  if (rc == blk::kDiskFull) return kHlDiskFull;
  if (rc == blk::kNoMemory) return kHlNotOpen;
  return rc;
}

// Where the temporary page file is made: the folder given, else TMPDIR, else /tmp. A bare
// template would put it into whatever folder the process happens to stand in.
std::string temporaryPattern(const char* folder) {
  std::string where = folder != nullptr ? folder : "";
  if (where.empty()) {
    const char* tmp = kopf::envValue(kTempFolderVariable);
    where = tmp != nullptr && *tmp != 0 ? tmp : kFallbackTempFolder;
  }
  if (where.back() != '/') where += '/';
  return where + kTemplate;
}

// Keeps the most telling result of a sequence: the first error, else a warning.
int worse(int sofar, int rc) { return sofar < 0 ? sofar : (rc != 0 ? rc : sofar); }

}  // namespace

// ---- pages

size_t HListPage::OffsetOf(uint16_t i, bool fixed, uint16_t elementSize) const {
  if (fixed) return size_t(i) * elementSize;
  size_t at = 0;
  for (uint16_t k = 0; k < i; ++k) at += kLengthPrefix + get16(bytes.data() + at);
  return at;
}

const uint8_t* HListPage::Element(uint16_t i, bool fixed, uint16_t elementSize, uint16_t* length) const {
  size_t at = OffsetOf(i, fixed, elementSize);
  if (fixed) {
    *length = elementSize;
    return bytes.data() + at;
  }
  *length = get16(bytes.data() + at);
  return bytes.data() + at + kLengthPrefix;
}

void HListPage::Insert(uint16_t i, const void* data, uint16_t length, bool fixed, uint16_t elementSize) {
  size_t at = OffsetOf(i, fixed, elementSize);
  if (fixed) {
    bytes.insert(bytes.begin() + at, elementSize, 0);
    if (uint16_t n = std::min(length, elementSize)) std::memcpy(bytes.data() + at, data, n);
  } else {
    bytes.insert(bytes.begin() + at, kLengthPrefix + length, 0);
    blk::store16(bytes.data() + at, length, blk::kOrderLittle);
    if (length) std::memcpy(bytes.data() + at + kLengthPrefix, data, length);
  }
  ++count;
  changed = true;
}

void HListPage::Erase(uint16_t i, bool fixed, uint16_t elementSize) {
  size_t at = OffsetOf(i, fixed, elementSize);
  size_t size = fixed ? elementSize : kLengthPrefix + get16(bytes.data() + at);
  bytes.erase(bytes.begin() + at, bytes.begin() + at + size);
  --count;
  changed = true;
}

void HListPage::Replace(uint16_t i, const void* data, uint16_t length, bool fixed, uint16_t elementSize) {
  if (fixed) {
    if (elementSize) {
      uint8_t* p = bytes.data() + OffsetOf(i, fixed, elementSize);
      std::memset(p, 0, elementSize);
      std::memcpy(p, data, std::min(length, elementSize));
    }
    changed = true;
    return;
  }
  Erase(i, fixed, elementSize);
  Insert(i, data, length, fixed, elementSize);
}

void HListPage::Reset() {
  id = previous = next = 0;
  count = 0;
  changed = false;
  bytes.clear();
}

// ---- page store

int HListFile::Load(HListPage& page, uint32_t blockId) {
  int warning = 0;
  if (page.changed) {
    warning = Store(page);
    if (warning < 0) return warning;
  }
  uint32_t size = 0;
  int rc = blkget(handle.File(), blockId, static_cast<uint32_t>(io.size()), io.data(), &size);
  if (rc == blk::kTooSmall) {
    try {
      io.resize(size);
    } catch (const std::bad_alloc&) {
      return kHlNotOpen;
    }
    rc = blkget(handle.File(), blockId, static_cast<uint32_t>(io.size()), io.data(), &size);
  }
  if (rc == blk::kNoMemory) return kHlNotOpen;
  if (rc != 0 && rc != blk::kShorter) return rc;
  if (size < kPageHeader) return kHlBadPage;

  // The block must hold exactly the elements its count claims, each within the element size.
  uint16_t count = get16(io.data() + kOffCount);
  const uint8_t* elements = io.data() + kPageHeader;
  size_t available = size - kPageHeader;
  if (fixed) {
    if (size_t(count) * elementSize != available) return kHlBadPage;
  } else {
    size_t at = 0;
    for (uint16_t k = 0; k < count; ++k) {
      if (available - at < kLengthPrefix) return kHlBadPage;
      uint16_t length = get16(elements + at);
      if (length > elementSize || available - at - kLengthPrefix < length) return kHlBadPage;
      at += kLengthPrefix + length;
    }
    if (at != available) return kHlBadPage;
  }
  try {
    page.bytes.assign(elements, elements + available);
  } catch (const std::bad_alloc&) {
    return kHlNotOpen;
  }
  page.count = count;
  page.previous = get32(io.data() + kOffPrevious);
  page.next = get32(io.data() + kOffNext);
  page.id = blockId;
  page.changed = false;
  return warning;
}

int HListFile::Store(HListPage& page) {
  if (!page.changed) return 0;
  size_t need = page.Used() + kPageHeader;
  if (io.size() < need) {
    try {
      io.resize(need);
    } catch (const std::bad_alloc&) {
      return kHlNotOpen;
    }
  }
  std::memset(io.data(), 0, need);
  blk::store16(io.data() + kOffCount, page.count, blk::kOrderLittle);
  blk::store32(io.data() + kOffPrevious, page.previous, blk::kOrderLittle);
  blk::store32(io.data() + kOffNext, page.next, blk::kOrderLittle);
  if (page.Used()) std::memcpy(io.data() + kPageHeader, page.bytes.data(), page.Used());
  int rc;
  if (page.id == 0) {
    uint32_t id = 0;
    rc = blknew(handle.File(), &id, io.data(), static_cast<uint32_t>(need));
    if (rc >= 0) page.id = id;
  } else {
    rc = blkput(handle.File(), page.id, io.data(), static_cast<uint32_t>(need));
  }
  if (rc >= 0) page.changed = false;
  return mapStoreResult(rc);
}

int HListFile::Delete(HListPage& page) {
  int rc = 0;
  if (page.id) rc = blkdelete(handle.File(), page.id);
  page.id = 0;
  page.changed = false;
  return mapStoreResult(rc);
}

// ---- the list

HList::HList(uint16_t elementSize, int32_t expected, int fixed, int* error, const char* folder) {
  int rc = 0;
  try {
    auto store = std::make_unique<HListFile>();
    store->elementSize = elementSize;
    store->fixed = fixed ? 1 : 0;
    // Sizing in wide arithmetic: a page wanted for many or long elements is capped at the
    // format's largest granule, and always holds at least one element.
    uint64_t width = store->Width();
    uint64_t wanted = std::max<uint64_t>(kMinWanted, expected > 0 ? uint64_t(expected / kExpectedPerWanted) : 0);
    uint64_t payload = wanted * width + kPageHeader;
    uint32_t block = 1;
    while (block < kMaxBlock && block < payload + kBlockRoom) block <<= 1;
    store->pageSize = block - kBlockRoom;
    store->perPage = static_cast<uint16_t>(std::max<uint64_t>(1, (block - kElementRoom) / std::max<uint64_t>(width, 1)));
    rc = store->handle.Create(temporaryPattern(folder).c_str(), block, kByteOrder, kInitial512, kGrowth512, 0, kTempMode, 0, nullptr);
    if (rc >= 0) {
      store->io.assign(store->pageSize, 0);
      // The cached page holds the element that triggers a split as well.
      page_.bytes.reserve((size_t(store->perPage) + 1) * width);
      file_ = std::move(store);
      rc = 0;
    }
  } catch (const std::bad_alloc&) {
    file_.reset();
    rc = kHlNotOpen;
  }
  if (error) *error = rc;
}

HList::~HList() = default;

uint32_t HList::GranuleSize() const {
  BlkInfo info;
  if (file_) file_->handle.GetInfo(info);
  return info.granuleSize;
}

const char* HList::FileName() const { return file_ ? file_->handle.File()->gf.name.c_str() : ""; }

int HList::CheckLength(int length, uint16_t* out) const {
  if (length < 0) return kHlTooLong;
  if (length == 0) length = file_->elementSize;
  if (!file_->fixed && length > file_->elementSize) return kHlTooLong;
  *out = static_cast<uint16_t>(std::min<int>(length, file_->elementSize));
  return 0;
}

// Makes the cached page the one that holds x (or, for x = count, the end of the last page),
// walking from whichever known page is nearer. F changes only with a page actually loaded.
int HList::Position(uint32_t x) {
  int result = 0;
  auto load = [&](uint32_t id) {
    int rc = file_->Load(page_, id);
    result = worse(result, rc);
    return rc;
  };
  auto walkBack = [&]() {
    while (x < firstX_) {
      if (page_.previous == 0) return kHlBadPage;
      if (load(page_.previous) < 0) return result;
      if (page_.count > firstX_) return kHlBadPage;
      firstX_ -= page_.count;
    }
    return 0;
  };
  auto walkForward = [&]() {
    while (x >= firstX_ + page_.count && page_.next) {
      uint32_t nextFirst = firstX_ + page_.count;
      if (load(page_.next) < 0) return result;
      firstX_ = nextFirst;
    }
    return 0;
  };
  int rc = 0;
  if (x < firstX_) {
    if (x < firstX_ - x) {
      if (load(first_) < 0) return result;
      firstX_ = 0;
      rc = walkForward();
    } else {
      rc = walkBack();
    }
  } else if (x >= firstX_ + page_.count && page_.next) {
    if (x - lastX_ <= count_ - x) {
      rc = walkForward();
    } else {
      if (load(last_) < 0) return result;
      if (page_.count > count_) return kHlBadPage;
      firstX_ = count_ - page_.count;
      rc = walkBack();
    }
  }
  return rc < 0 ? rc : result;
}

int HList::Get(uint32_t x, void* out) {
  if (!file_) return kHlNotOpen;
  if (x >= count_) return kHlOutOfRange;
  int rc = Position(x);
  if (rc < 0) return rc;
  uint16_t length = 0;
  const uint8_t* p = page_.Element(static_cast<uint16_t>(x - firstX_), file_->fixed, file_->elementSize, &length);
  if (length > file_->elementSize) return kHlTooLong;
  if (length) std::memcpy(out, p, length);
  lastX_ = x;
  return rc;
}

uint16_t HList::GetElemSize(uint32_t x) {
  if (!file_) return 0;
  if (file_->fixed) return file_->elementSize;
  if (x >= count_ || Position(x) < 0) return 0;
  uint16_t length = 0;
  page_.Element(static_cast<uint16_t>(x - firstX_), false, file_->elementSize, &length);
  return length;
}

int HList::Insert(uint32_t x, const void* element, int length) {
  if (!file_) return kHlNotOpen;
  if (x > count_) return kHlOutOfRange;
  uint16_t size = 0;
  int rc = CheckLength(length, &size);
  if (rc < 0) return rc;
  rc = Position(x);
  if (rc < 0) return rc;
  auto at = static_cast<uint16_t>(x - firstX_);
  try {
    page_.Insert(at, element, size, file_->fixed, file_->elementSize);
  } catch (const std::bad_alloc&) {
    return kHlNotOpen;
  }
  if (page_.count > file_->perPage) {
    int split = Split(x, count_);
    if (split < 0) {
      page_.Erase(at, file_->fixed, file_->elementSize);
      return split;
    }
    rc = worse(rc, split);
  }
  ++count_;
  lastX_ = x;
  return rc;
}

// Splits the cached page, which holds one element more than a page may. Every block write comes
// before the cached page changes, so a failure leaves the list as it was before the insert
// (apart from the page's own first block, which is harmless).
int HList::Split(uint32_t x, uint32_t countBefore) {
  HListFile& f = *file_;
  HListPage& old = page_;
  int result = 0;
  auto m = static_cast<uint16_t>(x == countBefore ? 1 : old.count / 2);
  if (old.id == 0) {
    int rc = f.Store(old);
    if (rc < 0) return rc;
    result = worse(result, rc);
    if (first_ == 0) first_ = old.id;
  }
  size_t cut = old.OffsetOf(static_cast<uint16_t>(old.count - m), f.fixed, f.elementSize);
  HListPage fresh;
  try {
    fresh.bytes.reserve((size_t(f.perPage) + 1) * f.Width());
    fresh.bytes.assign(old.bytes.begin() + cut, old.bytes.end());
  } catch (const std::bad_alloc&) {
    return kHlNotOpen;
  }
  fresh.count = m;
  fresh.previous = old.id;
  fresh.next = old.next;
  fresh.changed = true;
  int rc = f.Store(fresh);
  if (rc < 0) return rc;
  result = worse(result, rc);
  if (old.next) {
    HListPage following;
    rc = f.Load(following, old.next);
    if (rc >= 0) {
      following.previous = fresh.id;
      following.changed = true;
      rc = f.Store(following);
    }
    if (rc < 0) {
      f.Delete(fresh);
      return rc;
    }
    result = worse(result, rc);
  } else {
    last_ = fresh.id;
  }
  old.bytes.resize(cut);
  old.count = static_cast<uint16_t>(old.count - m);
  old.next = fresh.id;
  old.changed = true;
  if (x - firstX_ >= old.count) {
    // The new element lies in the new page: it becomes the cached one. When the old page cannot
    // be written now it simply stays cached (and changed).
    uint16_t oldCount = old.count;
    rc = f.Store(old);
    if (rc >= 0) {
      page_ = std::move(fresh);
      firstX_ += oldCount;
      result = worse(result, rc);
    }
  }
  return result;
}

int HList::Put(uint32_t x, const void* element, int length) {
  if (!file_) return kHlNotOpen;
  if (x >= count_) return kHlOutOfRange;
  uint16_t size = 0;
  int rc = CheckLength(length, &size);
  if (rc < 0) return rc;
  rc = Position(x);
  if (rc < 0) return rc;
  try {
    page_.Replace(static_cast<uint16_t>(x - firstX_), element, size, file_->fixed, file_->elementSize);
  } catch (const std::bad_alloc&) {
    return kHlNotOpen;
  }
  lastX_ = x;
  return rc;
}

int HList::Delete(uint32_t x) {
  if (!file_) return kHlNotOpen;
  if (x >= count_) return kHlOutOfRange;
  int rc = Position(x);
  if (rc < 0) return rc;
  page_.Erase(static_cast<uint16_t>(x - firstX_), file_->fixed, file_->elementSize);
  --count_;
  lastX_ = x;
  Merge();
  return rc;
}

// Merges the cached page into its successor when both fit into one page. The merge is an
// economy, not needed for correctness: when a page cannot be read or written it is skipped,
// and the previous page is relinked before the merged-away block goes.
void HList::Merge() {
  HListFile& f = *file_;
  if (!page_.next) return;
  HListPage merged;
  if (f.Load(merged, page_.next) < 0) return;
  if (f.perPage < uint32_t(page_.count) + merged.count) return;
  try {
    merged.bytes.insert(merged.bytes.begin(), page_.bytes.begin(), page_.bytes.end());
  } catch (const std::bad_alloc&) {
    return;
  }
  merged.count = static_cast<uint16_t>(merged.count + page_.count);
  merged.previous = page_.previous;
  merged.changed = true;
  if (page_.previous) {
    HListPage before;
    if (f.Load(before, page_.previous) < 0) return;
    before.next = merged.id;
    before.changed = true;
    if (f.Store(before) < 0) return;
  } else {
    first_ = merged.id;
  }
  // A failed delete only leaves an unused block in the temporary file.
  f.Delete(page_);
  page_ = std::move(merged);
}

void HList::Clear() {
  while (count_ > 0)
    if (Delete(count_ - 1) < 0) return;
}
