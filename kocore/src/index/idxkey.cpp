#include "index/idxkey.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kotypes/koobjid.h"
#include "kotypes/kotypemgr.h"
#include "index/idxformat.h"

namespace {

// A segment type without a compare function orders its bytes as unsigned strings.
int compareBytes(uint32_t la, const uint8_t* a, uint32_t lb, const uint8_t* b) {
  int r = std::memcmp(a, b, std::min(la, lb));
  if (r) return r < 0 ? -1 : 1;
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

int compareSegments(const IdxKeySeg* segs, int count, uint32_t la, const uint8_t* a, uint32_t lb,
                    const uint8_t* b, uint8_t format) {
  int i = 0;
  while (i < count && (la || lb)) {
    const IdxKeySeg& seg = segs[i];
    uint32_t length = seg.length;
    int r = 0;
    if (seg.type == idx::kSegCompound) {
      int span = std::max<int>(seg.flags, 1);
      r = compareSegments(segs + i + 1, std::min(span - 1, count - i - 1), la, a, lb, b, format);
      i += span;
    } else {
      uint32_t lenA = length, lenB = length;
      if (seg.flags & idx::kSegVariable) {
        if (la)
          lenA = std::min(
              lenA, KoTypeMgr::DiskLenGet(static_cast<KoTypeId>(seg.type), a, format, seg.count, format));
        if (lb)
          lenB = std::min(
              lenB, KoTypeMgr::DiskLenGet(static_cast<KoTypeId>(seg.type), b, format, seg.count, format));
      }
      uint32_t ca = std::min(lenA, la), cb = std::min(lenB, lb);
      if (ca && cb) {
        int status = 0;
        r = seg.cmp ? seg.cmp(format, ca, a, cb, b, seg.count, status) : compareBytes(ca, a, cb, b);
      } else if (ca || cb) {
        r = ca ? 1 : -1;
      }
      // A key that ends before this segment sorts before every key it begins, whatever the
      // direction: only a difference found inside the segment is turned round.
      bool keyEnded = !la || !lb;
      if ((seg.flags & idx::kSegDescending) && r && !keyEnded) r = -r;
      ++i;
    }
    if (r) return r < 0 ? -1 : 1;
    a += std::min(length, la);
    b += std::min(length, lb);
    la = la > length ? la - length : 0;
    lb = lb > length ? lb - length : 0;
  }
  return 0;
}

}  // namespace

static_assert(IdxTreeDesc::kObjIdWidth == KoObjId::kDiskLen);

void IdxTreeDesc::NoteKeyOrder() {
  // The key form's bit aside, the format byte names the byte order as the types read it.
  bigEndian = (byteOrder & ~KoDF_KEY) == KoDF_BIG;
  objIdKeys = segs.size() == 1 && segs[0].cmp == &KoObjId::Compare && segs[0].length == KoObjId::kDiskLen &&
              segs[0].count == 1 && segs[0].flags == 0 && byteOrder != KoDF_MEMORY;
}

int IdxTreeDesc::CompareKeys(uint32_t lengthA, const void* keyA, uint32_t lengthB, const void* keyB) const {
  if (segs.empty()) return 0;
  const auto* a = static_cast<const uint8_t*>(keyA);
  const auto* b = static_cast<const uint8_t*>(keyB);
  if (objIdKeys && lengthA >= kObjIdWidth && lengthB >= kObjIdWidth) return CompareObjIdKeys(a, b);
  const IdxKeySeg& only = segs[0];
  // The common case, one fixed-width segment and two whole keys, without the segment walk.
  if (segs.size() == 1 && only.type != idx::kSegCompound && !(only.flags & idx::kSegVariable) &&
      lengthA >= only.length && lengthB >= only.length) {
    int status = 0;
    int r = only.cmp ? only.cmp(byteOrder, only.length, a, only.length, b, only.count, status)
                     : compareBytes(only.length, a, only.length, b);
    if (only.flags & idx::kSegDescending) r = -r;
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  if (segs[0].type == idx::kSegCompound) {
    int span = std::min<int>(std::max<int>(segs[0].flags, 1), static_cast<int>(segs.size()));
    return compareSegments(segs.data() + 1, span - 1, lengthA, a, lengthB, b, byteOrder);
  }
  return compareSegments(segs.data(), 1, lengthA, a, lengthB, b, byteOrder);
}

int IdxTreeDesc::CompareValues(const uint8_t* a, const uint8_t* b) const {
  // Values shorter than the identity's bytes are ordered as little-endian unsigned numbers.
  int high = valueSize > idx::kValueOrderHigh ? static_cast<int>(idx::kValueOrderHigh) : valueSize - 1;
  int low = valueSize > idx::kValueOrderHigh ? static_cast<int>(idx::kValueOrderLow) : 0;
  for (int i = high; i >= low; --i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}
