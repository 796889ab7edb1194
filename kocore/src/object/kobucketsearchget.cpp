// Searching a local bucket's index by typed values: the values are written in index-key form
// against the index's key segments, the cursor is placed by the key (an exact hit, or the
// neighbouring entry the option asks for), and the object found is fetched with the lock and
// watch asked for.
#include <algorithm>
#include <cstring>
#include <vector>

#include "api/kobase.h"
#include "file/granformat.h"
#include "index/idxformat.h"
#include "index/idxkey.h"
#include "kocore/kosearchvalue.h"
#include "kotypes/koloadswitch.h"
#include "kotypes/koref.h"
#include "kotypes/kotypemgr.h"
#include "lock/koclassidtab.h"
#include "object/kobucketlocal.h"
#include "query/koqaccess.h"
#include "object/komgr.h"
#include "object/koquerycursor.h"

namespace {

constexpr int kTooManyValues = -2002;  // more values than key segments, or none
constexpr int kWrongValueType = -2037;
constexpr int kKeyNotFound = -2026;
// Option bits of a search: take an equal key, else the neighbour below or above.
constexpr uint8_t kTakeEqual = 1;
constexpr uint8_t kTakeLess = 2;
constexpr uint8_t kTakeGreater = 4;
constexpr size_t kMaxSegments = 256;

// The little-endian fields of an object-id entry in the current forms: the key is the id
// (B at 0, L at 4, 32-bit; H at 8, 16-bit), the value the class id (number at 0, version at 2).
constexpr uint32_t kKeyB = 0, kKeyL = IdxTreeDesc::kObjIdLow, kKeyH = IdxTreeDesc::kObjIdHigh;
constexpr uint32_t kValueNumber = 0, kValueVersion = 2;

uint32_t little32(const uint8_t* p) { return blk::load32(p, blk::kOrderLittle); }
uint16_t little16(const uint8_t* p) { return blk::load16(p, blk::kOrderLittle); }

// The key of the values in index-key form. A compound index keeps every segment at its full
// width, so each value but the last is padded to it; the last may end early (a prefix).
int buildKey(const std::vector<IdxKeySeg>& segs, const KoSrchSpec* values, int16_t count, KoDataFormat format,
             uint8_t* key, uint32_t& length) {
  const bool compound = !segs.empty() && segs[0].type == idx::kSegCompound;
  const size_t first = compound ? 1 : 0;
  const uint32_t room = std::min<uint32_t>(compound ? segs[0].length : segs.empty() ? 0 : segs[0].length,
                                           idx::kUnboundKeyBuffer);
  if (size_t(count) > segs.size() - first) return kTooManyValues;
  length = 0;
  for (int16_t i = 0; i < count; ++i) {
    const IdxKeySeg& seg = segs[first + size_t(i)];
    const KoSrchSpec& v = values[i];
    if (static_cast<uint8_t>(v.type) != seg.type) return kWrongValueType;
    if (v.value == nullptr || v.count == 0 || !KoTypeMgr::IsValidType(v.type)) return kTooManyValues;
    std::vector<uint8_t> image;
    if (format == KoDF_MEMORY) {
      image.resize(KoTypeMgr::DiskLenGet(v.type, v.value, KoDF_LITTLE_KEY, v.count, KoDF_MEMORY));
      if (image.empty() || KoTypeMgr::Store(v.type, image.data(), v.value, KoDF_LITTLE_KEY, v.count) != image.size())
        return kWrongValueType;
    } else {
      // A disk form: measured in its own format, then brought into key form through memory.
      const uint32_t given = KoTypeMgr::DiskLenGet(v.type, v.value, format, v.count, format);
      if (given == 0) return kWrongValueType;
      if (format == KoDF_LITTLE_KEY) {
        const auto* bytes = static_cast<const uint8_t*>(v.value);
        image.assign(bytes, bytes + given);
      } else {
        void* memory = KoTypeMgr::Create(v.type, v.count);
        if (memory == nullptr) return kWrongValueType;
        uint32_t read = KoTypeMgr::Load(v.type, memory, v.value, format, v.count, given);
        if (read != 0 && read != KoLOAD_FAILED) {
          image.resize(KoTypeMgr::DiskLenGet(v.type, memory, KoDF_LITTLE_KEY, v.count, KoDF_MEMORY));
          if (KoTypeMgr::Store(v.type, image.data(), memory, KoDF_LITTLE_KEY, v.count) != image.size()) image.clear();
        }
        KoTypeMgr::Delete(v.type, memory, v.count);
        if (image.empty()) return kWrongValueType;
      }
    }
    uint32_t width = std::min<uint32_t>(uint32_t(image.size()), seg.length);
    const bool last = i + 1 == count;
    const uint32_t take = compound && !last ? seg.length : width;
    if (length + take > room) {
      width = std::min(width, room - length);
      std::memcpy(key + length, image.data(), width);
      length = room;
      break;
    }
    std::memcpy(key + length, image.data(), width);
    std::memset(key + length + width, 0, take - width);
    length += take;
  }
  return 0;
}

}  // namespace

void KoBucketLocal::EntryRef(bool objIdIndex, const uint8_t* key, uint8_t keyLength, const uint8_t* value,
                             uint8_t valueLength, KoRef* out) {
  if (!out) return;
  if (objIdIndex) {
    *out = KoRef();
    // Every entry a cursor steps over is decoded: the current forms are read here, as the
    // type loaders read them (a field too short for its form stays zero); old forms take them.
    if (Getkoloadv2objids() == 0 && Getkoloadv2odregs() == 0) {
      if (keyLength >= KoObjId::kDiskLen)
        out->objId = KoObjId(little32(key + kKeyB), little32(key + kKeyL), little16(key + kKeyH));
      if (valueLength >= KoClassId::kDiskLen)
        out->classId = KoClassId(little16(value + kValueNumber), little16(value + kValueVersion));
      return;
    }
    KoObjId::Load(&out->objId, key, KoDF_LITTLE_KEY, 1, keyLength);
    KoClassId::Load(&out->classId, value, KoDF_LITTLE, 1, valueLength);
  } else {
    KoRef::Load(out, value, KoDF_LITTLE, 1, valueLength);
  }
}

int KoBucketLocal::SearchGet(KoCru* cursor, int16_t slot, KoSrchSpec* values, int16_t valueCount, int16_t* count,
                             uint8_t valueFormat, uint8_t option, KoRef* found, KoLockSpec* lock, KoWatchSpec* watch,
                             KoObjBufferQueue* records) {
  if (count && *count > 1) *count = 1;
  if (found) *found = KoRef();
  auto* cru = static_cast<KoCruLocal*>(cursor);
  if (!cru) return kBucketNoIndex;
  if (!values || valueCount <= 0) return kTooManyValues;
  // A search selects an object without loading it: the class's read right is checked first.
  if (int rc = readCheck(); rc < 0) return rc;
  if (!indexFile_) return kBucketIndexClosed;
  // A filtered cursor reads its plan's index, a plain one its own; another index is searched
  // through a cursor of its own, and the cursor then placed on the object found.
  KoQueryCursor* filter = cru->filter.get();
  int16_t searched = cru->slot;
  bool elsewhere = false;
  if (filter) {
    int rc = FilterSearchSlot(cru, slot, searched);
    if (rc == kBucketNotInPlan) {
      if (KoBucket* other = planBucketOf(cru, slot))
        return other->SearchGet(cru, slot, values, valueCount, count, valueFormat, option, found, lock, watch, records);
      elsewhere = true;
    } else if (rc != 0) {
      return rc;
    }
  } else {
    elsewhere = !(KoCruLocal::SameSlot(slot, cru->slot));
  }
  if (elsewhere) {
    auto* own = static_cast<KoCruLocal*>(CruCreate(KoCruLocal::ObjIdSlot(slot) ? KoCruLocal::kObjIdSlot : slot));
    if (!own) return kBucketNoIndex;
    KoRef hit;
    int16_t one = 1;
    int rc = SearchGet(own, own->slot, values, valueCount, &one, valueFormat, option, &hit, nullptr, nullptr, nullptr);
    CruDelete(own);
    if (rc == 0) rc = FoundElsewhere(cru, hit);
    if (rc == 0) rc = fetchFound(hit, lock, watch, records);
    if (rc != 0) return rc;
    if (found) *found = hit;
    if (count) *count = 1;
    return 0;
  }
  int status = 0;
  Slot* entry = slotFor(searched, &status);
  if (!entry) return status < 0 ? status : kBucketNoIndex;
  if (indexFile_->GetNumKeys(client(), entry->tree) == 0) return kBucketSeekEnd;
  std::vector<IdxKeySeg> segs(kMaxSegments);
  uint16_t segCount = kMaxSegments;
  int rc = indexFile_->GetTreeInfo(entry->tree, nullptr, nullptr, nullptr, &segCount, segs.data(), -1);
  if (rc < 0) return GetBase()->MapError(rc);
  segs.resize(segCount);
  uint8_t key[idx::kUnboundKeyBuffer];
  uint32_t length = 0;
  rc = buildKey(segs, values, valueCount, valueFormat, key, length);
  if (rc < 0) return rc;
  // The search runs on the filter's reading cursor, or on the cursor itself.
  KoCruLocal* reader = cru;
  if (filter) {
    rc = FilterReader(cru, searched, reader);
    if (rc < 0) return rc;
  }
  if (!reader->cursor) {
    rc = indexFile_->NewCursor(client(), &reader->cursor, entry->tree);
    if (rc < 0) return GetBase()->MapError(rc);
  }
  uint8_t keyBytes[idx::kUnboundKeyBuffer];
  uint8_t keyLength = 0;
  uint8_t valueBytes[idx::kMaxValueSize];
  uint8_t valueLength = sizeof valueBytes;
  rc = indexFile_->Seek(entry->tree, reader->cursor, uint8_t(length), key, &valueLength, valueBytes, 0);
  if (rc != 0 && rc != idx::kCountTooSmall && rc != idx::kNotFound) return GetBase()->MapError(rc);
  placedByKey(*reader, *entry);
  IdxTreeDesc* desc = TreeDescOf(searched);
  auto prefixEqual = [&] {
    return desc && desc->CompareKeys(std::min<uint32_t>(keyLength, length), keyBytes, length, key) == 0;
  };
  // Moves the reading cursor n entries (failed moves leave it where it was).
  auto move = [&](int16_t n) {
    if (!reader->spare) {
      int made = indexFile_->NewCursor(client(), &reader->spare, entry->tree);
      if (made < 0) return made;
    }
    int copied = indexFile_->CopyCursor(reader->spare, reader->cursor);
    if (copied < 0) return copied;
    keyLength = sizeof keyBytes;
    valueLength = sizeof valueBytes;
    int moved = indexFile_->Move(reader->spare, 0, &n, &keyLength, keyBytes, &valueLength, valueBytes);
    if (moved == 0) std::swap(reader->cursor, reader->spare);
    return moved;
  };
  bool hit = rc != idx::kNotFound;
  bool above = false;  // not hit: the cursor stands on the first entry above the key
  if (hit) {
    keyLength = sizeof keyBytes;
    rc = indexFile_->GetCursorKey(reader->cursor, &keyLength, keyBytes);
    if (rc < 0) return GetBase()->MapError(rc);
  } else {
    // Fewer values than segments make a prefix, which no key equals: the first key that begins
    // with it is the hit.
    rc = move(1);
    if (rc < 0) return GetBase()->MapError(rc);
    if (rc == 0) {
      hit = prefixEqual();
      above = !hit;
    }
  }
  if (option == 0) {
    if (!hit) return kKeyNotFound;
  } else if (!((option & kTakeEqual) && hit)) {
    if (!hit && !(option & (kTakeLess | kTakeGreater))) return kKeyNotFound;
    rc = 0;
    if (option & kTakeGreater) {
      if (hit) {
        // Past every entry of an equal key (or prefix), to the first greater one.
        do {
          rc = move(1);
        } while (rc == 0 && prefixEqual());
      } else if (!above) {
        rc = idx::kAfterLast;
      }
    } else {
      rc = move(-1);
    }
    if (rc == idx::kBeforeFirst || rc == idx::kAfterLast || rc == idx::kNotFound) return kBucketSeekEnd;
    if (rc < 0) return GetBase()->MapError(rc);
  }
  KoRef result;
  EntryRef(entry == &slots_[0], keyBytes, keyLength, valueBytes, valueLength, &result);
  if (filter) {
    rc = FilterAccepts(cru, searched, keyBytes, keyLength, result);
    if (rc != 0) return rc;
  }
  rc = fetchFound(result, lock, watch, records);
  if (rc != 0) return rc;
  if (found) *found = result;
  if (count) *count = 1;
  return 0;
}

int KoBucketLocal::fetchFound(KoRef& result, KoLockSpec* lock, KoWatchSpec* watch, KoObjBufferQueue* records) {
  // The object is fetched with the lock and watch asked for (and its record queued for a
  // client); a plain local search asks for neither, and the caller loads the object itself.
  bool locks = lock && lock->mode != KoLM_NONE;
  bool watches = watch && watch->mode != 0;
  if (!locks && !watches && !records) return 0;
  KoMgr* mgr = objectMgr();
  KoBucket* bucket = this;
  if (result.classId.classNumber != classNumber()) {
    if (!mgr || mgr->GetBucket(result.classId, bucket, 1) != 0 || !bucket) return kErrBucketNotFound;
  }
  int rc = bucket->Get(nullptr, &result, lock, watch, 1, 0, records, 0, nullptr, nullptr, nullptr);
  return rc < 0 ? GetBase()->MapError(rc) : 0;
}
