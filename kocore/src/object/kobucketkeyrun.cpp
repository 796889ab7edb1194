// Runs of index entries read with their keys: the query scan's steps through a key range. A run
// makes one working copy of the cursor and, where the client's view of the tree is the stored
// one, steps the tree in one call (a key's chain of values page by page); otherwise it steps as
// SeekRd does, one move at a time.
#include <algorithm>
#include <cstring>
#include <utility>

#include "api/kobase.h"
#include "index/idxformat.h"
#include "object/kobucketlocal.h"

namespace {

constexpr int kBadParameter = -2002;

}  // namespace

int KoBucketLocal::SeekRdKeyRun(KoCru* cursor, int16_t* count, KoIndexRunEntry* out,
                                const std::function<bool(const uint8_t*, uint8_t)>& more) {
  if (!count || *count < 1 || !out) return kBadParameter;
  const int16_t wanted = *count;
  *count = 0;
  auto* cru = static_cast<KoCruLocal*>(cursor);
  if (!cru) return kBucketNoIndex;
  int status = 0;
  Slot* entry = !cru->IsQueryCursor() && indexFile_ ? slotFor(cru->slot, &status) : nullptr;
  if (entry && cru->cursor && cru->positioned) {
    const auto n = static_cast<int32_t>(indexFile_->GetNumKeys(client(), entry->tree));
    int32_t max = wanted;
    // A known ordinal stops the run at the last entry, as it stops single moves.
    if (!cru->ordinalUnknown) max = std::min<int32_t>(max, n - 1 - cru->position);
    if (n == 0 || max <= 0) return kBucketSeekEnd;
    if (!cru->spare) {
      int made = indexFile_->NewCursor(cru->cursor->client, &cru->spare, entry->tree);
      if (made < 0) return GetBase()->MapError(made);
    }
    int rc = indexFile_->CopyCursor(cru->spare, cru->cursor);
    if (rc < 0) return GetBase()->MapError(rc);
    const bool objIds = entry == &slots_[0];
    int16_t read = 0;
    const IdxRunSink sink = [&](const uint8_t* key, uint8_t keyLength, const uint8_t* value, uint8_t valueLength) {
      KoIndexRunEntry& e = out[read++];
      EntryRef(objIds, key, keyLength, value, valueLength, &e.ref);
      e.keyLength = std::min<uint8_t>(keyLength, sizeof e.key);
      std::memcpy(e.key, key, e.keyLength);
      return more(e.key, e.keyLength);
    };
    int taken = 0;
    rc = indexFile_->MoveRun(cru->spare, max, sink, &taken);
    if (rc != kTxIdxRunNotServed) {
      *count = read;
      if (rc < 0) return GetBase()->MapError(rc);
      if (taken > 0) {
        std::swap(cru->cursor, cru->spare);
        if (!cru->ordinalUnknown) cru->position += taken;
        cru->keyCount = n;
      }
      return rc == idx::kAfterLast ? kBucketSeekEnd : 0;
    }
  }
  while (*count < wanted) {
    KoIndexRunEntry& e = out[*count];
    e.keyLength = sizeof e.key;
    int rc = SeekRd(cursor, 1, KoSM_CURRENT, &e.ref, &e.keyLength, e.key, 0);
    if (rc != 0) return rc;
    ++*count;
    if (!more(e.key, e.keyLength)) return 0;
  }
  return 0;
}
