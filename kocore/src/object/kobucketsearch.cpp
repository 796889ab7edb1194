// Positioning a local bucket's cursor by a key of its index. The index cannot tell the ordinal
// of an entry, so the cursor then counts its relative moves from the key it found (or from
// where the key would lie) until an absolute move places it again.
//
// A key of another index than the cursor reads is sought through a cursor of its own; the
// cursor is then placed on the object found, by the key the object's record gives for the
// cursor's index (entries of equal keys are told apart by the object id they hold).
#include <algorithm>
#include <cstring>

#include "api/kobase.h"
#include "dict/kometatype.h"
#include "index/idxformat.h"
#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"
#include "kotypes/koref.h"
#include "kocore/koqplan.h"
#include "object/kobucketlocal.h"
#include "object/komgr.h"
#include "object/koquerycursor.h"
#include "object/objstream.h"
#include "query/koqaccess.h"

namespace {

constexpr int kKeyNotFound = -2026;
constexpr int kSortWithoutKeys = -2002;  // the filter sorts: its matches need sort keys
constexpr int kRecordMode = 3;  // the record stream of a load

bool sameId(const KoObjId& a, const KoObjId& b) { return a.L == b.L && a.H == b.H; }

// The end of an index or a missing key: the object is not there.
bool offTheIndex(int rc) { return rc == idx::kBeforeFirst || rc == idx::kAfterLast || rc == idx::kNotFound; }

}  // namespace

void KoBucketLocal::placedByKey(KoCruLocal& cru, const Slot& entry) {
  cru.position = 0;
  cru.keyCount = static_cast<int32_t>(indexFile_->GetNumKeys(client(), entry.tree));
  cru.changeCount = entry.changes;
  cru.positioned = 1;
  cru.valid = 0;
  cru.ordinalUnknown = 1;
}

int KoBucketLocal::recordKey(int16_t slot, const KoRef& ref, uint8_t* key, uint32_t& length) {
  KoMgr* mgr = objectMgr();
  if (!mgr) return kBucketNotServed;
  // The record at the client's level: the key the index holds now, also inside a transaction.
  KoObjStream stream(GetBase(), kRecordMode);
  int found = 0;
  int inPool = 0;
  if (stream.Load(&mgr->Pool(), found, ref.objId, inPool, txLevel(), KoBUF_AT_OR_BELOW, mgr->Owner()) != 0)
    return kBucketNoObject;
  DescriptionScope scope(*this);
  KoRef asked = ref;
  KoObjHeader header;
  int rc = 0;
  if (inPool) {
    rc = stream.ReadHeader(header);
  } else {
    KoRef held = ref;
    rc = readRecord(stream, &asked, &held, header);
  }
  if (rc == 0 && (header.L != ref.objId.L || header.H != ref.objId.H)) rc = kBucketWrongObject;
  KoRef stored = ref;
  stored.classId = KoClassId(header.classNumber, header.classVersion);
  if (rc == 0) rc = SelectDescription(&stored, 1);
  KoMetaPersClass* desc = rc == 0 ? description() : nullptr;
  if (rc == 0 && !desc) rc = kBucketNotServed;
  uint32_t remaining = idx::kUnboundKeyBuffer;
  char* out = reinterpret_cast<char*>(key);
  if (rc == 0) rc = desc->MakeSearchKey(slot, remaining, out, &stream, nullptr);
  stream.Release();
  if (rc < 0) return rc;
  length = remaining;
  return 0;
}

int KoBucketLocal::placeOnObject(KoCruLocal* cru, const KoRef& ref) {
  int status = 0;
  Slot* entry = slotFor(cru->slot, &status);
  if (!entry) return status < 0 ? status : kBucketNoIndex;
  const bool objIdIndex = entry == &slots_[0];
  IdxTreeDesc* desc = TreeDescOf(cru->slot);
  if (!desc) return kBucketNoIndex;
  uint8_t key[idx::kUnboundKeyBuffer];
  uint32_t length = 0;
  if (objIdIndex) {
    KoObjId::Store(key, &ref.objId, KoDF_LITTLE_KEY, 1);
    length = KoObjId::kDiskLen;
  } else {
    int rc = recordKey(cru->slot, ref, key, length);
    if (rc < 0) return rc;
    // The index keeps at most its width of a key, as the store cut it.
    if (desc->keyWidth() != 0) length = std::min<uint32_t>(length, desc->keyWidth());
  }
  if (length == 0) return kKeyNotFound;
  // The search works on the spare cursor, so that a failure leaves the cursor where it was.
  if (!cru->spare) {
    int rc = indexFile_->NewCursor(client(), &cru->spare, entry->tree);
    if (rc < 0) return GetBase()->MapError(rc);
  }
  uint8_t value[idx::kMaxValueSize];
  uint8_t valueLength = sizeof value;
  int rc = indexFile_->Seek(entry->tree, cru->spare, static_cast<uint8_t>(length), key, &valueLength, value, 0);
  if (offTheIndex(rc)) return kKeyNotFound;
  if (rc != 0 && rc != idx::kCountTooSmall) return GetBase()->MapError(rc);
  // Objects that share the key: the entry whose value names this object.
  for (KoRef at; !objIdIndex;) {
    EntryRef(false, nullptr, 0, value, valueLength, &at);
    if (sameId(at.objId, ref.objId)) break;
    uint8_t readKey[idx::kUnboundKeyBuffer];
    uint8_t readLength = sizeof readKey;
    int16_t step = 1;
    valueLength = sizeof value;
    rc = indexFile_->Move(cru->spare, 0, &step, &readLength, readKey, &valueLength, value);
    if (offTheIndex(rc)) return kKeyNotFound;
    if (rc < 0) return GetBase()->MapError(rc);
    if (desc->CompareKeys(readLength, readKey, length, key) != 0) return kKeyNotFound;
  }
  std::swap(cru->cursor, cru->spare);
  placedByKey(*cru, *entry);
  return 0;
}

int KoBucketLocal::FoundElsewhere(KoCruLocal* cru, const KoRef& found) {
  KoQueryCursor* f = cru->filter.get();
  if (!f) return placeOnObject(cru, found);
  if (!f->tree || f->tree->GetQTreeType() == KoQN_FALSE) return kKeyNotFound;
  if (f->OverSet()) {
    // The filter's matches are a list: the object's place in it. Not found there, the cursor
    // stays where it was in them.
    if (f->sortCount != 0) return kSortWithoutKeys;
    int rc = CollectMatches(cru, nullptr, true);
    if (rc < 0) return rc;
    for (size_t i = 0; i < f->matches.size(); ++i) {
      if (!sameId(f->matches[i].objId, found.objId)) continue;
      f->matchPosition = static_cast<int32_t>(i);
      f->betweenMatches = false;
      return 0;
    }
    return kKeyNotFound;
  }
  // A search that finds nothing the filter accepts leaves the cursor where it stood: its place
  // is kept on a copy of the reading cursor.
  KoBucketLocal* placeBucket = f->currentBucket;
  KoCruLocal* placeReader = f->reader;
  KoCruLocal* place = placeReader && placeBucket ? placeBucket->CloneCru(*placeReader) : nullptr;
  const int32_t entryAt = f->entryPosition;
  const int32_t rangeAt = f->rangePosition;
  const bool onObject = f->onObject;
  int rc = acceptedInPlan(cru, found);
  if (place == nullptr) return rc;
  if (rc == 0) {
    placeBucket->CruDelete(place);
    return 0;
  }
  const bool readerKept = f->reader == placeReader || placeReader == cru;
  if (f->reader != placeReader && f->reader != cru && f->currentBucket) f->currentBucket->CruDelete(f->reader);
  if (readerKept) {
    placeBucket->CopyCru(*placeReader, *place);
    placeBucket->CruDelete(place);
    f->SetReader(placeBucket, placeReader);
  } else {
    f->SetReader(placeBucket, place);
  }
  f->entryPosition = entryAt;
  f->rangePosition = rangeAt;
  f->onObject = onObject;
  return rc;
}

int KoBucketLocal::acceptedInPlan(KoCruLocal* cru, const KoRef& found) {
  KoQueryCursor* f = cru->filter.get();
  // The first plan index of this bucket that holds the object in a range the filter accepts.
  for (int32_t e = 0; e < f->NumEntries(); ++e) {
    if (f->BucketOf(e) != this) continue;
    const int16_t slot = f->SlotOf(e);
    KoCruLocal* reader = nullptr;
    int rc = FilterReader(cru, slot, reader);
    if (rc < 0) return rc;
    rc = placeOnObject(reader, found);
    if (rc == kKeyNotFound) continue;
    if (rc < 0) return rc;
    uint8_t key[idx::kUnboundKeyBuffer];
    uint8_t length = sizeof key;
    rc = SeekRd(reader, 0, KoSM_CURRENT, nullptr, &length, key, 0);
    if (rc < 0) return rc;
    f->entryPosition = e;
    rc = FilterAccepts(cru, slot, key, length, found);
    if (rc != kKeyNotFound) return rc;
  }
  return kKeyNotFound;
}

KoBucket* KoBucketLocal::planBucketOf(KoCruLocal* cru, int16_t slot) {
  KoQueryCursor* f = cru->filter.get();
  // Every bucket has an object-id index: that slot names this bucket's own.
  if (!f || !f->plan || KoCruLocal::ObjIdSlot(slot)) return nullptr;
  for (int32_t e = 0; e < f->plan->GetNumEntries(); ++e) {
    KoIndexPlanEntry* entry = f->plan->GetEntry(e);
    if (entry->bucket != this && entry->slot == slot) return entry->bucket;
  }
  return nullptr;
}

int KoBucketLocal::searchOtherIndex(KoCruLocal* cru, int16_t slot, int32_t keyLength, const uint8_t* key,
                                    KoRef* out) {
  auto* own = static_cast<KoCruLocal*>(CruCreate(KoCruLocal::ObjIdSlot(slot) ? KoCruLocal::kObjIdSlot : slot));
  if (!own) return kBucketNoIndex;
  KoRef found;
  int rc = SearchIndex(own, own->slot, keyLength, key, &found);
  CruDelete(own);
  if (rc != 0) return rc;
  rc = FoundElsewhere(cru, found);
  if (rc == 0 && out) *out = found;
  return rc;
}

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
  bool own = KoCruLocal::SameSlot(slot, cru->slot);
  if (!own) return searchOtherIndex(cru, slot, keyLength, key, out);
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
  placedByKey(*cru, *entry);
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
