/*
 * Serves class-extent cursors from an in-memory record store. Each seek, search or count rebuilds
 * the list of matching records, and a cursor keeps only an index into that list, so records stored
 * or removed between calls show up at once and can shift what the cursor points at. The manager
 * ties each new bucket to its shared store and to the class numbers it covers, and the base
 * installs that manager.
 */
#include "support/fakeextent.h"

#include <algorithm>

#include "dict/kometatype.h"
#include "kocore/kolockwatch.h"
#include "object/komgr.h"

namespace kolutest {

namespace {

constexpr int kEnd = -2005;
constexpr int kNoIndex = -2020;
constexpr int kNotFound = -2026;

}  // namespace

std::vector<KoRef> FakeExtentBucket::Entries(int16_t slot) const {
  std::vector<KoRef> out;
  if (store == nullptr) return out;
  for (const auto& [key, record] : *store) {
    if (classes.count(record.cls.classNumber) == 0) continue;
    out.emplace_back(KoObjId(record.block, key.second, key.first), 0, record.cls);
  }
  if (slot == kReverseSlot) std::reverse(out.begin(), out.end());
  return out;
}

FakeExtentBucket::~FakeExtentBucket() {
  // Deletes directly rather than through CruDelete, which would erase from the list being walked.
  for (FakeExtentCru* cru : live) delete cru;
}

KoCru* FakeExtentBucket::CruCreate(int16_t slot) {
  // Slot -2 gives the entries in store order and slot 1 the same reversed; another slot has no
  // index and gets null.
  if (slot != -2 && slot != kReverseSlot) return nullptr;
  ++cursorsMade;
  ++cursorsLive;
  live.push_back(new FakeExtentCru(GetBase(), slot));
  return live.back();
}

void FakeExtentBucket::CruDelete(KoCru* cursor) {
  auto found = std::find(live.begin(), live.end(), cursor);
  // A cursor that is not in the list is ignored, so the live count drops once per cursor.
  if (found == live.end()) return;
  --cursorsLive;
  live.erase(found);
  delete cursor;
}

int32_t FakeExtentBucket::GetNum(int16_t slot) { return static_cast<int32_t>(Entries(slot).size()); }

int FakeExtentBucket::SeekRd(KoCru* cursor, int32_t p, KoSeekMode mode, KoRef* out, uint8_t*, uint8_t*, uint8_t) {
  ++seekRds;
  auto* cru = static_cast<FakeExtentCru*>(cursor);
  if (cru == nullptr) return kNoIndex;
  std::vector<KoRef> entries = Entries(cru->slot);
  const int64_t n = static_cast<int64_t>(entries.size());
  if (n == 0) return kEnd;
  // An unpositioned cursor stands before the first entry: CURRENT with p = 1 becomes START with p
  // = 0 and reads the first one, as p = 0 does.
  if (mode == KoSM_CURRENT && !cru->positioned) {
    mode = KoSM_START;
    if (p != 0) --p;
  }
  // From the end, p = 0 is the last entry, so with n = 5, p = -1 gives target 3. A target outside
  // 0 to n - 1 answers -2005 and leaves the cursor where it was.
  int64_t target = mode == KoSM_END ? n + p - 1 : mode == KoSM_CURRENT ? int64_t(cru->position) + p : p;
  if (target < 0 || target >= n) return kEnd;
  cru->position = static_cast<int32_t>(target);
  cru->positioned = true;
  if (out != nullptr) *out = entries[static_cast<size_t>(target)];
  return 0;
}

// Reads the first entry with the caller's p and mode, then steps by one. Running out after at
// least one entry is success with a short count: of 3 entries, START with p = 1 and 5 wanted sets
// *count to 2. Running out on the first read returns -2005 with a count of 0.
int FakeExtentBucket::SeekGet(KoCru* cursor, int32_t p, KoSeekMode mode, int16_t* count, KoRef* refs, KoLockSpec*,
                              KoWatchSpec*, KoObjBufferQueue*) {
  ++seekGets;
  int16_t wanted = *count;
  *count = 0;
  for (int16_t k = 0; k < wanted; ++k) {
    int rc = SeekRd(cursor, k == 0 ? p : 1, k == 0 ? mode : KoSM_CURRENT, &refs[k], nullptr, nullptr, 0);
    --seekRds;  // counted as the one SeekGet
    if (rc == kEnd && k > 0) break;
    if (rc != 0) return rc;
    ++*count;
  }
  return 0;
}

int FakeExtentBucket::SearchIndex(KoCru* cursor, int16_t, int32_t keyLength, const uint8_t* key, KoRef* out) {
  ++searches;
  auto* cru = static_cast<FakeExtentCru*>(cursor);
  if (cru == nullptr || keyLength != KoObjId::kDiskLen) return kNoIndex;
  KoObjId id;
  // The key arrives in disk form and is loaded back into an id, so the match is exact; when none
  // is found the cursor does not move.
  KoObjId::Load(&id, key, KoDF_LITTLE_KEY, 1, static_cast<uint32_t>(keyLength));
  std::vector<KoRef> entries = Entries(cru->slot);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].objId == id) {
      cru->position = static_cast<int32_t>(i);
      cru->positioned = true;
      if (out != nullptr) *out = entries[i];
      return 0;
    }
  }
  return kNotFound;
}

int FakeExtentBucket::LockWatchClass(KoLockSpec* lock, KoWatchSpec* watch) {
  classCalls.push_back({"lock", lock != nullptr, watch != nullptr, watch != nullptr ? watch->mode : uint16_t(0)});
  return classAnswer;
}

int FakeExtentBucket::UnlockWatchClass(KoLockSpec* lock, KoWatchSpec* watch) {
  classCalls.push_back({"unlock", lock != nullptr, watch != nullptr, watch != nullptr ? watch->mode : uint16_t(0)});
  return classAnswer;
}

int FakeExtentDbManager::CreateBucket(KoMetaPersClass* description, int16_t) {
  ++bucketsMade;
  if (createAnswer < 0) return createAnswer;
  uint16_t number = description->descid.classNumber;
  auto* bucket = new FakeExtentBucket(GetBase(), description, static_cast<int16_t>(number), records, log);
  bucket->store = &records;
  bucket->classes = {number};
  // The derived classes are copied here, so a test must fill the map before the bucket is made.
  auto found = derived.find(number);
  if (found != derived.end()) bucket->classes.insert(found->second.begin(), found->second.end());
  // A refused bucket is still ours to delete, and it is entered in the lookup map only once
  // accepted.
  if (objectMgr_->AddBucket(number, bucket) != 0) {
    delete bucket;
    return -1;
  }
  extentBuckets_[number] = bucket;
  return 0;
}

FakeExtentBucket* FakeExtentDbManager::ExtentBucketOf(uint16_t classNumber) const {
  auto found = extentBuckets_.find(classNumber);
  return found != extentBuckets_.end() ? found->second : nullptr;
}

namespace {

FakeMgrDbManager* makeExtentManager(KoBase* base, KoClassDict* dictionary, uint16_t poolSize) {
  return new FakeExtentDbManager(base, dictionary, poolSize);
}

}  // namespace

// The cast holds because the maker passed to the base creates exactly this manager type.
FakeExtentBase::FakeExtentBase(KoClassDict* dictionary)
    : FakeMgrBase(dictionary, 4, makeExtentManager), extents(static_cast<FakeExtentDbManager*>(manager)) {}

}  // namespace kolutest
