// Positioning a local bucket's cursor by a key of its index. The index cannot tell the ordinal
// of an entry, so the cursor then counts its relative moves from the key it found (or from
// where the key would lie) until an absolute move places it again.
#include <algorithm>
#include <cstring>

#include "api/kobase.h"
#include "dict/kometatype.h"
#include "index/idxformat.h"
#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"
#include "kotypes/koref.h"
#include "object/kobucketlocal.h"
#include "query/koqaccess.h"

namespace {

constexpr int kKeyNotFound = -2026;
// Searching another index than the cursor's own would need the found object's key for the
// cursor's index: not served yet.
constexpr int kOtherIndex = -2999;

bool objIdSlot(int16_t slot) { return slot == KoCruLocal::kObjIdSlot || slot == 0; }

}  // namespace

int KoBucketLocal::readCheck() {
  KoMetaPersClass* desc = description();
  if (!desc) return 0;
  int fullMatch = 0;
  return KoQueryReadCheck(GetBase(), desc->descid, fullMatch);
}

int KoBucketLocal::SearchIndex(KoCru* cursor, int16_t slot, int32_t keyLength, const uint8_t* key, KoRef* out) {
  auto* cru = static_cast<KoCruLocal*>(cursor);
  if (!cru || !key || keyLength <= 0) return kBucketNoIndex;
  // A search selects an object without loading it: the class's read right is checked first.
  if (int rc = readCheck(); rc < 0) return rc;
  if (!indexFile_) return kBucketIndexClosed;
  if (cru->IsQueryCursor()) return FilteredSearchIndex(cru, slot, keyLength, key, out);
  bool own = objIdSlot(slot) ? objIdSlot(cru->slot) : slot == cru->slot;
  if (!own) return kOtherIndex;
  int status = 0;
  Slot* entry = slotFor(cru->slot, &status);
  if (!entry) return status < 0 ? status : kBucketNoIndex;
  if (indexFile_->GetNumKeys(client(), entry->tree) == 0) return kBucketSeekEnd;
  if (!cru->cursor) {
    int rc = indexFile_->NewCursor(client(), &cru->cursor, entry->tree);
    if (rc < 0) return GetBase()->MapError(rc);
  }
  uint8_t length = static_cast<uint8_t>(std::min<int32_t>(keyLength, idx::kMaxKeyWidth));
  uint8_t valueBytes[idx::kMaxValueSize];
  uint8_t valueLength = sizeof valueBytes;
  int rc = indexFile_->Seek(entry->tree, cru->cursor, length, key, &valueLength, valueBytes, 0);
  if (rc != 0 && rc != idx::kCountTooSmall && rc != idx::kNotFound) return GetBase()->MapError(rc);
  // Found or not, the cursor stands at the key; its moves count from there.
  cru->position = 0;
  cru->keyCount = static_cast<int32_t>(indexFile_->GetNumKeys(client(), entry->tree));
  cru->changeCount = entry->changes;
  cru->positioned = 1;
  cru->valid = 0;
  cru->ordinalUnknown = 1;
  if (rc == idx::kNotFound) return kKeyNotFound;
  if (out) {
    uint8_t keyBytes[idx::kUnboundKeyBuffer];
    uint8_t readKey = sizeof keyBytes;
    if (entry == &slots_[0]) {
      rc = indexFile_->GetCursorKey(cru->cursor, &readKey, keyBytes);
      if (rc < 0) return GetBase()->MapError(rc);
    }
    EntryRef(entry == &slots_[0], keyBytes, readKey, valueBytes, valueLength, out);
  }
  return 0;
}
