// The cursors of a local bucket: positions are ordinals 0 .. n-1 in key order over the client's
// merged view of an index slot. A move jumps from the nearer end of the index when that is
// shorter than stepping from the current position, and steps otherwise.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "api/kobase.h"
#include "index/idxformat.h"
#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"
#include "kotypes/koref.h"
#include "object/kobucketlocal.h"

namespace {

constexpr int32_t kMaxStep = 0x7FFF;
constexpr int kBadParameter = -2002;

}  // namespace

KoCru* KoBucketLocal::CruCreate(int16_t slot) {
  int status = 0;
  Slot* entry = slotFor(slot, &status);
  if (!entry) return nullptr;
  auto* cru = new KoCruLocal(GetBase());
  cru->slot = slot;
  if (indexFile_->NewCursor(client(), &cru->cursor, entry->tree) < 0) {
    delete cru;
    return nullptr;
  }
  cursors_.push_back(cru);
  return cru;
}

void KoBucketLocal::CruDelete(KoCru* cursor) {
  auto* cru = static_cast<KoCruLocal*>(cursor);
  if (!cru) return;
  auto it = std::find(cursors_.begin(), cursors_.end(), cru);
  assert(it != cursors_.end());
  if (it != cursors_.end()) cursors_.erase(it);
  if (indexFile_) {
    indexFile_->FreeCursor(&cru->cursor);
    if (cru->spare) indexFile_->FreeCursor(&cru->spare);
  }
  delete cru;
}

int KoBucketLocal::moveCursor(KoCruLocal& cru, Slot& entry, int32_t p, KoSeekMode mode, uint8_t* keyLength,
                              uint8_t* key, uint8_t* valueLength, uint8_t* value) {
  int32_t n = static_cast<int32_t>(indexFile_->GetNumKeys(client(), entry.tree));
  if (n == 0) return kBucketSeekEnd;
  if (!cru.cursor) {
    // The file was closed and opened again since the cursor was made.
    int rc = indexFile_->NewCursor(client(), &cru.cursor, entry.tree);
    if (rc < 0) return GetBase()->MapError(rc);
  }
  if (mode == KoSM_CURRENT && !cru.positioned) {
    mode = KoSM_START;
    if (p != 0) --p;
  }
  bool valid = cru.valid && n == cru.keyCount && entry.changes == cru.changeCount;
  bool positioned = cru.positioned && (valid || mode == KoSM_CURRENT);
  // Keys came or went since the cursor's ordinal was known: it may be off by them, so from here a
  // relative move steps from the entry the cursor stands on and only the index's ends stop it.
  if (positioned && !valid && mode == KoSM_CURRENT) cru.ordinalUnknown = 1;
  const bool unknown = cru.ordinalUnknown && positioned && mode == KoSM_CURRENT;
  int64_t current64 = unknown ? 0 : cru.position;
  int64_t target = mode == KoSM_END ? int64_t(n) + p - 1 : mode == KoSM_CURRENT ? current64 + p : p;
  if (!unknown && (target < 0 || target >= n)) return kBucketSeekEnd;
  // A cursor placed by a key search may stand between two entries (the key was not there): n
  // entries may then lie on either side, and the index's move tells where they end.
  if (unknown && (target < -int64_t(n) || target > n)) return kBucketSeekEnd;
  int32_t t = static_cast<int32_t>(target);
  int32_t current = static_cast<int32_t>(current64);

  // Work on a copy: a failed move leaves the cursor where it was.
  if (!cru.spare) {
    int made = indexFile_->NewCursor(cru.cursor->client, &cru.spare, entry.tree);
    if (made < 0) return GetBase()->MapError(made);
  }
  int rc = indexFile_->CopyCursor(cru.spare, cru.cursor);
  if (rc < 0) return GetBase()->MapError(rc);
  KoTxIndexCursor* c = cru.spare;
  int jump = 0;  // -1 from the first key, 1 from the last
  int64_t steps = 0;
  if (positioned) {
    if (t > current) {
      if (valid && n - t - 1 < t - current) jump = 1, steps = -(int64_t(n) - 1 - t);
      else steps = t - current;
    } else {
      if (valid && t < current - t) jump = -1, steps = t;
      else steps = -(int64_t(current) - t);
    }
  } else if (n - t - 1 < t) {
    jump = 1, steps = -(int64_t(n) - 1 - t);
  } else {
    jump = -1, steps = t;
  }
  if (jump < 0) rc = indexFile_->First(entry.tree, c, keyLength, key, valueLength, value);
  if (jump > 0) rc = indexFile_->Last(entry.tree, c, keyLength, key, valueLength, value);
  if (jump != 0 && rc >= 0 && rc != idx::kBeforeFirst && rc != idx::kAfterLast) {
    positioned = true;
    cru.changeCount = entry.changes;
  }
  if (rc >= 0 && (steps != 0 || jump == 0)) {
    do {
      int16_t step = static_cast<int16_t>(std::clamp<int64_t>(steps, -kMaxStep, kMaxStep));
      rc = indexFile_->Move(c, 0, &step, keyLength, key, valueLength, value);
      steps -= step;
      if (step == 0) break;
    } while (rc == 0 && steps != 0);
  }
  if (rc == idx::kBeforeFirst || rc == idx::kAfterLast || rc == idx::kNotFound) return kBucketSeekEnd;
  if (rc < 0) return GetBase()->MapError(rc);
  std::swap(cru.cursor, cru.spare);
  cru.position = unknown ? 0 : t;
  cru.keyCount = n;
  cru.positioned = 1;
  if (mode != KoSM_CURRENT) {
    cru.valid = 1;
    cru.ordinalUnknown = 0;
  }
  return 0;
}

int KoBucketLocal::SeekRd(KoCru* cursor, int32_t position, KoSeekMode mode, KoRef* out, uint8_t* keyLength,
                          uint8_t* key, uint8_t) {
  auto* cru = static_cast<KoCruLocal*>(cursor);
  if (!cru) return kBucketNoIndex;
  // A filtered cursor yields references of matching objects only, no key bytes.
  if (cru->IsQueryCursor()) return key || keyLength ? kBucketNotServed : QuerySeek(cru, position, mode, out, nullptr);
  if (!indexFile_) return kBucketIndexClosed;
  int status = 0;
  Slot* entry = slotFor(cru->slot, &status);
  if (!entry) return kBucketNoIndex;
  uint8_t keyBytes[idx::kUnboundKeyBuffer];
  uint8_t valueBytes[idx::kMaxValueSize];
  // The tree fills the buffers up to the room given.
  uint8_t readKey = sizeof keyBytes;
  uint8_t readValue = sizeof valueBytes;
  int rc = moveCursor(*cru, *entry, position, mode, &readKey, keyBytes, &readValue, valueBytes);
  if (rc < 0) return rc;
  EntryRef(entry == &slots_[0], keyBytes, readKey, valueBytes, readValue, out);
  // On entry *keyLength is the room in key; on return the length of the key read.
  if (key && keyLength) std::memcpy(key, keyBytes, std::min(*keyLength, readKey));
  if (keyLength) *keyLength = readKey;
  return 0;
}

int KoBucketLocal::SeekRdRun(KoCru* cursor, int32_t position, KoSeekMode mode, int16_t* count, KoRef* refs) {
  if (!count || *count < 1 || !refs) return kBadParameter;
  const int16_t wanted = *count;
  *count = 0;
  int rc = SeekRd(cursor, position, mode, &refs[0], nullptr, nullptr, 0);
  if (rc != 0) return rc;
  *count = 1;
  auto* cru = static_cast<KoCruLocal*>(cursor);
  int status = 0;
  Slot* entry = cru->IsQueryCursor() ? nullptr : slotFor(cru->slot, &status);
  // A filter's or a key search's cursor steps one move at a time.
  if (!entry || cru->ordinalUnknown || !cru->cursor || !cru->spare) {
    while (*count < wanted && (rc = SeekRd(cursor, 1, KoSM_CURRENT, &refs[*count], nullptr, nullptr, 0)) == 0)
      ++*count;
    return rc < 0 && rc != kBucketSeekEnd ? rc : 0;
  }
  // One copy for the whole run, and no step past the last key: a failed step would leave the
  // working cursor nowhere.
  const int64_t left = int64_t(cru->keyCount) - 1 - cru->position;
  const int16_t more = static_cast<int16_t>(std::clamp<int64_t>(left, 0, wanted - 1));
  if (more == 0 || indexFile_->CopyCursor(cru->spare, cru->cursor) < 0) return 0;
  const bool objIds = entry == &slots_[0];
  int16_t read = 0;
  // Where the client's view of the tree is the stored one, the tree steps the whole run in one
  // call; otherwise (or when that view is not served) one move at a time.
  struct Run {
    bool objIds;
    KoRef* refs;
    int16_t* read;
  } run{objIds, refs + 1, &read};
  const IdxRunSink sink = [r = &run](const uint8_t* key, uint8_t keyLength, const uint8_t* value,
                                     uint8_t valueLength) {
    EntryRef(r->objIds, key, keyLength, value, valueLength, &r->refs[(*r->read)++]);
    return true;
  };
  int taken = 0;
  rc = indexFile_->MoveRun(cru->spare, more, sink, &taken);
  const bool served = rc != kTxIdxRunNotServed;
  if (served) {
    assert(taken == read && read <= more);
    // As below: the end of the index, or a failure to read, leaves the cursor on the first entry.
    if (rc == idx::kAfterLast || rc == idx::kNotFound) return 0;
    if (rc < 0) return GetBase()->MapError(rc);
    if (rc != 0 || read != more) return 0;
  }
  while (!served && read < more) {
    uint8_t keyBytes[idx::kUnboundKeyBuffer];
    uint8_t valueBytes[idx::kMaxValueSize];
    uint8_t readKey = sizeof keyBytes;
    uint8_t readValue = sizeof valueBytes;
    int16_t step = 1;
    rc = indexFile_->Move(cru->spare, 0, &step, &readKey, keyBytes, &readValue, valueBytes);
    // The cursor keeps standing on the first entry; the run ends there. Only a failure to read
    // is reported: the index's end is where a run stops.
    if (rc == idx::kAfterLast || rc == idx::kNotFound) return 0;
    if (rc < 0) return GetBase()->MapError(rc);
    if (rc != 0 || step != 1) return 0;
    EntryRef(objIds, keyBytes, readKey, valueBytes, readValue, &refs[1 + read]);
    ++read;
  }
  std::swap(cru->cursor, cru->spare);
  cru->position += read;
  *count = static_cast<int16_t>(1 + read);
  return 0;
}
