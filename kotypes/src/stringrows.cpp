// Rows of the text types: KoString (11) and the collating strings KoIString (20) and
// KoCaseIString (21).
//
// Disk form of an array of n KoStrings (16-bit fields in the format's byte order):
//   | offset | width | content                                                     |
//   | 0      | 2     | T: sum over the n texts of (length + 1); at most 65535      |
//   | 2      | T     | the texts one after another, each with its zero             |
// Disk form of an array of n collating strings:
//   | offset | width | content                                                     |
//   | 0      | 1     | flag: 0x40 plain (Store), 1 (Store given bit 0x80), 0xC0 key |
//   | 1      | 2     | T as above; in the key form the key length plus 1           |
//   | 3      | T     | plain: the texts with their zeros; key: the sort key, a zero |
// A Load accepts an array only when T fits in the bytes given, every text's zero lies inside
// T and the n texts fill T exactly.
#include <cstring>
#include <new>

#include "byteorder.h"
#include "collation.h"
#include "kotypes/koistring.h"
#include "kotypes/kostring.h"
#include "kotypes/memfile.h"
#include "textbuf.h"
#include "typearray.h"
#include "typerows.h"

namespace kotypes {

namespace {

constexpr uint32_t kTotalMax = 0xFFFF;  // T is a 16-bit field
constexpr uint32_t kStringHeader = 2;
constexpr uint32_t kCollatingHeader = 3;
constexpr uint8_t kStoreFlagKeyFormat = 1;  // Store asked for a format with bit 0x80
static_assert(kStringHeader == sizeof(uint16_t) && kCollatingHeader == 1 + sizeof(uint16_t), "header widths");

template <class S>
uint64_t textTotal(const S* values, uint32_t n) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += uint64_t(values[i].Length()) + 1;
  return total;
}

// Writes T and the texts after a header of headerLen bytes (already holding anything but T, at
// offset headerLen - 2). Answers headerLen + T, or 0 when T would not fit its 16-bit field.
template <class S>
uint32_t storeTexts(uint8_t* dst, uint32_t headerLen, const S* values, KoDataFormat format, uint32_t n) {
  uint64_t total = textTotal(values, n);
  if (total > kTotalMax) return 0;
  put16(dst + headerLen - 2, uint16_t(total), format);
  uint8_t* p = dst + headerLen;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t len = values[i].Length();
    if (len) std::memcpy(p, values[i].Raw(), len);
    p[len] = 0;
    p += len + 1;
  }
  return headerLen + uint32_t(total);
}

// Checks the texts behind a header; answers headerLen + T, or KoLOAD_FAILED.
uint32_t checkTexts(const uint8_t* src, uint32_t headerLen, KoDataFormat format, uint32_t n, uint32_t srcLen) {
  if (srcLen < headerLen) return KoLOAD_FAILED;
  uint32_t total = get16(src + headerLen - 2, format);
  if (total > srcLen - headerLen) return KoLOAD_FAILED;
  const uint8_t* p = src + headerLen;
  const uint8_t* end = p + total;
  for (uint32_t i = 0; i < n; ++i) {
    const void* zero = p < end ? std::memchr(p, 0, size_t(end - p)) : nullptr;
    if (!zero) return KoLOAD_FAILED;
    p = static_cast<const uint8_t*>(zero) + 1;
  }
  return p == end ? headerLen + total : KoLOAD_FAILED;
}

template <class S>
uint32_t loadTexts(S* values, const uint8_t* src, uint32_t headerLen, KoDataFormat format, uint32_t n,
                   uint32_t srcLen) {
  uint32_t consumed = checkTexts(src, headerLen, format, n, srcLen);
  if (consumed == KoLOAD_FAILED) return KoLOAD_FAILED;
  const char* p = reinterpret_cast<const char*>(src + headerLen);
  for (uint32_t i = 0; i < n; ++i) {
    values[i] = p;  // assignment from a C string: an empty text becomes null, flags 0
    p += std::strlen(p) + 1;
  }
  return consumed;
}

// Disk to disk: zeros first when the destination is the longer, then the common bytes unchanged.
uint32_t copyDiskForm(void* dst, uint32_t dstLen, const void* src, uint32_t srcLen) {
  if (dstLen > srcLen) std::memset(dst, 0, dstLen);
  uint32_t copied = dstLen < srcLen ? dstLen : srcLen;
  if (copied) std::memmove(dst, src, copied);
  return copied;
}

template <class S>
void* create(uint32_t n) {
  return createValues<S>(n);
}

template <class S>
void* destroy(void* p, uint32_t n) {
  return deleteValues<S>(p, n);
}

template <class S>
void construct(void* p, uint32_t count, uint32_t stride) {
  for (uint32_t i = 0; i < count; ++i) new (static_cast<uint8_t*>(p) + size_t(i) * stride) S();
}

// Empties the values rather than ending their lives: they are members of an application object,
// whose own destructor may still run over them.
template <class S>
void destruct(void* p, uint32_t count, uint32_t stride) {
  for (uint32_t i = 0; i < count; ++i)
    *reinterpret_cast<S*>(static_cast<uint8_t*>(p) + size_t(i) * stride) = S();
}

// ---- KoString ----

uint32_t storeString(void* dst, const void* src, KoDataFormat format, uint32_t n) {
  return storeTexts(static_cast<uint8_t*>(dst), kStringHeader, static_cast<const KoString*>(src), format, n);
}

uint32_t loadString(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen) {
  return loadTexts(static_cast<KoString*>(dst), static_cast<const uint8_t*>(src), kStringHeader, format, n, srcLen);
}

uint32_t sizeGetString(const void* data, KoDataFormat dataFormat, KoDataFormat diskFormat, uint32_t n) {
  if (hasMemoryBit(dataFormat)) return kStringHeader + uint32_t(textTotal(static_cast<const KoString*>(data), n));
  return kStringHeader + get16(data, diskFormat);
}

// The file's bytes from its current position, without moving it; avail receives their count.
const uint8_t* peek(MemFile& file, uint32_t& avail) {
  int32_t at = file.Position();
  avail = at < file.Size() ? uint32_t(file.Size() - at) : 0;
  return avail ? file.Data() + at : nullptr;
}

uint32_t sizeGetStringFromMemFile(MemFile& file, KoDataFormat diskFormat, uint32_t) {
  uint32_t avail;
  const uint8_t* p = peek(file, avail);
  return avail < kStringHeader ? 0 : kStringHeader + get16(p, diskFormat);
}

uint32_t translateString(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src, KoDataFormat srcFormat,
                         uint32_t srcLen) {
  if (hasMemoryBit(dstFormat)) {
    if (hasMemoryBit(srcFormat)) {
      *static_cast<KoString*>(dst) = *static_cast<const KoString*>(src);
      return sizeof(KoString);
    }
    uint32_t consumed = loadString(dst, src, srcFormat, 1, srcLen);
    return consumed == KoLOAD_FAILED ? 0 : consumed;
  }
  if (hasMemoryBit(srcFormat)) return storeString(dst, src, dstFormat, 1);
  return copyDiskForm(dst, dstLen, src, srcLen);
}

// ---- KoIString and KoCaseIString ----

template <class S>
uint32_t storeCollating(void* dst, const void* src, KoDataFormat format, uint32_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  uint32_t written = storeTexts(d, kCollatingHeader, static_cast<const S*>(src), format, n);
  if (written) d[0] = (format & KoDF_KEY) ? kStoreFlagKeyFormat : collation::kFlagPlainForm;
  return written;
}

template <class S>
uint32_t loadCollating(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen) {
  return loadTexts(static_cast<S*>(dst), static_cast<const uint8_t*>(src), kCollatingHeader, format, n, srcLen);
}

template <class S>
uint32_t sizeGetCollating(const void* data, KoDataFormat dataFormat, KoDataFormat diskFormat, uint32_t n) {
  if (diskFormat & KoDF_KEY)
    return kCollatingHeader + S::CollateKeyLen(data, hasMemoryBit(dataFormat) ? dataFormat : diskFormat, n);
  if (hasMemoryBit(dataFormat)) return kCollatingHeader + uint32_t(textTotal(static_cast<const S*>(data), n));
  return kCollatingHeader + get16(static_cast<const uint8_t*>(data) + 1, diskFormat);
}

template <KoTypeId Code>
uint32_t sizeGetCollatingFromMemFile(MemFile& file, KoDataFormat diskFormat, uint32_t n) {
  uint32_t avail;
  const uint8_t* p = peek(file, avail);
  if (avail < kCollatingHeader) return 0;
  if (diskFormat & KoDF_KEY)
    return kCollatingHeader + collation::diskKeyLength(collation::forType(Code), p, avail, diskFormat, n);
  return kCollatingHeader + get16(p + 1, diskFormat);
}

// The index-key form of one value: flag 0xC0 (or the source's flag with 0xC0 added), the
// length, the sort key cut to dstLen - 4 bytes, and a zero. The whole destination is zeroed
// first, so no stale byte reaches an index page. A destination too small for the frame (below 4
// bytes) receives zeros only and the answer is 0.
template <class S>
uint32_t translateToKey(uint8_t* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                        KoDataFormat srcFormat, uint32_t srcLen, const collation::Table& table) {
  constexpr uint8_t kKeyFlags = collation::kFlagSortKey | collation::kFlagPlainForm;
  const auto* s = static_cast<const uint8_t*>(src);
  if (!hasMemoryBit(srcFormat) && srcLen >= 1 && (s[0] & collation::kFlagSortKey))
    return copyDiskForm(dst, dstLen, src, srcLen);  // already a key
  std::memset(dst, 0, dstLen);
  if (dstLen < kCollatingHeader + 1) return 0;
  uint32_t room = dstLen - kCollatingHeader - 1;
  if (hasMemoryBit(srcFormat)) {
    const char* text = static_cast<const S*>(src)->Raw();
    auto written = uint32_t(collation::sortKey(table, dst + kCollatingHeader, room, text, text::length(text)));
    dst[0] = kKeyFlags;
    put16(dst + 1, uint16_t(written + 1), dstFormat);
    return written + 1 + kCollatingHeader;
  }
  if (srcLen < kCollatingHeader) return 0;
  // The first text of the plain form, bounded by both T and the bytes given.
  uint32_t total = get16(s + 1, srcFormat);
  uint32_t avail = srcLen - kCollatingHeader < total ? srcLen - kCollatingHeader : total;
  const char* text = reinterpret_cast<const char*>(s + kCollatingHeader);
  size_t len = 0;
  while (len < avail && text[len]) ++len;
  collation::sortKey(table, dst + kCollatingHeader, room, text, len);
  // The length field counts the key of the whole text with its zero, also beyond the cut.
  uint64_t keyBytes = uint64_t(collation::sortKeyLength(table, text, len)) + 1;
  dst[0] = uint8_t(s[0] | kKeyFlags);
  put16(dst + 1, uint16_t(keyBytes > kTotalMax ? kTotalMax : keyBytes), dstFormat);
  return uint32_t(keyBytes < room ? keyBytes : room) + kCollatingHeader;
}

template <class S, KoTypeId Code>
uint32_t translateCollating(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                            KoDataFormat srcFormat, uint32_t srcLen) {
  if (hasMemoryBit(dstFormat)) {
    if (hasMemoryBit(srcFormat)) {
      *static_cast<S*>(dst) = *static_cast<const S*>(src);
      return sizeof(S);
    }
    uint32_t consumed = loadCollating<S>(dst, src, srcFormat, 1, srcLen);
    return consumed == KoLOAD_FAILED ? 0 : consumed;
  }
  if (dstFormat & KoDF_KEY)
    return translateToKey<S>(static_cast<uint8_t*>(dst), dstFormat, dstLen, src, srcFormat, srcLen,
                             collation::forType(Code));
  if (hasMemoryBit(srcFormat)) return storeCollating<S>(dst, src, dstFormat, 1);
  return copyDiskForm(dst, dstLen, src, srcLen);
}

template <class S>
void fillCommon(KoTypeEntry& row, const char* name) {
  row.name = name;
  row.create = create<S>;
  row.destroy = destroy<S>;
  row.constructor = construct<S>;
  row.destructor = destruct<S>;
  row.defaultFormat = "%s";
  row.memLen = sizeof(S);
  row.fixed = 0;
}

template <class S, KoTypeId Code>
void fillCollating(KoTypeEntry& row, const char* name) {
  fillCommon<S>(row, name);
  row.store = storeCollating<S>;
  row.load = loadCollating<S>;
  row.sizeGet = sizeGetCollating<S>;
  row.sizeGetFromMemFile = sizeGetCollatingFromMemFile<Code>;
  row.translate = translateCollating<S, Code>;
}

}  // namespace

void fillStringRows(KoTypeEntry* rows) {
  fillCommon<KoString>(rows[11], "KoString");
  rows[11].store = storeString;
  rows[11].load = loadString;
  rows[11].sizeGet = sizeGetString;
  rows[11].sizeGetFromMemFile = sizeGetStringFromMemFile;
  rows[11].translate = translateString;
  fillCollating<KoIString, 20>(rows[20], "KoIString");
  fillCollating<KoCaseIString, 21>(rows[21], "KoCaseIString");
}

}  // namespace kotypes
