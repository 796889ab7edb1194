// Row 18 of the type table: KoBlob values in memory, on disk and in index keys.
//
// Disk form of an array of n blobs (32-bit words in the format's byte order, bit 0x80 ignored):
//
//   | offset | width | content                                        |
//   |--------|-------|------------------------------------------------|
//   | 0      | 4     | total: the sum over the n blobs of 4 + length  |
//   | 4      | 4     | length of blob 0                               |
//   | 8      | len0  | bytes of blob 0                                |
//   | ...    |       | length and bytes of each next blob             |
//
// The array takes 4 + total bytes.
#include <algorithm>
#include <cstring>

#include "byteorder.h"
#include "countedarray.h"
#include "fixedvalue.h"
#include "kotypes/koblob.h"
#include "kotypes/memfile.h"
#include "typerows.h"

namespace {

using kotypes::get32;
using kotypes::put32;

constexpr uint32_t kWordBytes = 4;  // the total and each element length

const char kBlobName[] = "KoBlob";
const char kBlobFormat[] = "[BLOB]";

uint32_t storeBlobs(void* dst, const void* src, KoDataFormat format, uint32_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  const auto* blobs = static_cast<const KoBlob*>(src);
  uint32_t at = kWordBytes;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t length = static_cast<uint32_t>(blobs[i].Length());
    put32(out + at, length, format);
    if (length) std::memcpy(out + at + kWordBytes, blobs[i].Data(), length);
    at += kWordBytes + length;
  }
  put32(out, at - kWordBytes, format);
  return at;
}

// The input comes from files and the network: every length is checked against the bytes
// that are there before anything is read or allocated.
uint32_t loadBlobs(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen) {
  const auto* in = static_cast<const uint8_t*>(src);
  if (srcLen < kWordBytes) return KoLOAD_FAILED;
  uint32_t total = get32(in, format);
  if (total > srcLen - kWordBytes) return KoLOAD_FAILED;
  const uint8_t* elements = in + kWordBytes;
  uint32_t at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (total - at < kWordBytes) return KoLOAD_FAILED;
    uint32_t length = get32(elements + at, format);
    if (length > total - at - kWordBytes || length > uint32_t(INT32_MAX)) return KoLOAD_FAILED;
    at += kWordBytes + length;
  }
  if (at != total) return KoLOAD_FAILED;

  auto* blobs = static_cast<KoBlob*>(dst);
  at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t length = get32(elements + at, format);
    if (blobs[i].SetTo(elements + at + kWordBytes, static_cast<int32_t>(length)) != 0) return KoLOAD_FAILED;
    at += kWordBytes + length;
  }
  return kWordBytes + total;
}

uint32_t blobsSize(const void* data, KoDataFormat dataFormat, KoDataFormat diskFormat, uint32_t n) {
  if (!kotypes::hasMemoryBit(dataFormat)) return kWordBytes + get32(data, diskFormat);
  const auto* blobs = static_cast<const KoBlob*>(data);
  uint32_t size = kWordBytes;
  for (uint32_t i = 0; i < n; ++i) size += kWordBytes + static_cast<uint32_t>(blobs[i].Length());
  return size;
}

// Peeks at the total at the file's position without moving it; 0 when the word is not whole.
uint32_t blobsSizeInMemFile(MemFile& file, KoDataFormat diskFormat, uint32_t) {
  uint8_t total[kWordBytes];
  if (file.Get(total, file.Position(), kWordBytes) != int32_t(kWordBytes)) return 0;
  return kWordBytes + get32(total, diskFormat);
}

float blobShare(KoIdxBounds*, uint8_t&, const void*, KoDataFormat, uint32_t, KoIdxBounds*) { return 1.0f; }

void destructBlobs(void* p, uint32_t count, uint32_t stride) {
  auto* at = static_cast<uint8_t*>(p);
  for (uint32_t i = 0; i < count; ++i) reinterpret_cast<KoBlob*>(at + size_t(i) * stride)->~KoBlob();
}

}  // namespace

int BlobCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                int& status) {
  status = 0;
  if (format == KoDF_MEMORY) {
    const auto* blobsA = static_cast<const KoBlob*>(a);
    const auto* blobsB = static_cast<const KoBlob*>(b);
    int result = 0;
    for (uint32_t i = 0; i < n && result == 0; ++i) result = blobsA[i] != blobsB[i];
    return result;
  }
  if (n == 0) return 0;
  // A given length shorter than the total word leaves nothing to compare: a cut key.
  if ((lenA && lenA < kWordBytes) || (lenB && lenB < kWordBytes)) {
    status = KoCMP_BUFFER_END;
    return 0;
  }
  const auto* atA = static_cast<const uint8_t*>(a);
  const auto* atB = static_cast<const uint8_t*>(b);
  uint32_t leftA = lenA ? lenA - kWordBytes : get32(atA, format);
  uint32_t leftB = lenB ? lenB - kWordBytes : get32(atB, format);
  atA += kWordBytes;
  atB += kWordBytes;
  for (uint32_t compared = 0; compared < n; ++compared) {
    // Both sides must still hold a whole length word; otherwise the key was cut before the
    // n values ended and only the full values can decide.
    if (leftA < kWordBytes || leftB < kWordBytes) {
      status = KoCMP_BUFFER_END;
      return 0;
    }
    uint32_t lengthA = get32(atA, format);
    uint32_t lengthB = get32(atB, format);
    uint32_t presentA = std::min(lengthA, leftA - kWordBytes);
    uint32_t presentB = std::min(lengthB, leftB - kWordBytes);
    uint32_t common = std::min(lengthA, lengthB);
    uint32_t comparable = std::min({common, presentA, presentB});
    int bytes = comparable ? std::memcmp(atA + kWordBytes, atB + kWordBytes, comparable) : 0;
    if (bytes) return bytes < 0 ? -1 : 1;
    if (comparable < common) {
      // Equal as far as the cut key reaches: the rest of the bytes may differ.
      status = KoCMP_BUFFER_END;
      return 0;
    }
    if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
    // A side whose element runs past its bytes ends at 0 left and stops the next round.
    uint64_t stepA = uint64_t(kWordBytes) + lengthA;
    uint64_t stepB = uint64_t(kWordBytes) + lengthB;
    leftA -= static_cast<uint32_t>(std::min<uint64_t>(leftA, stepA));
    leftB -= static_cast<uint32_t>(std::min<uint64_t>(leftB, stepB));
    if (leftA) atA += stepA;
    if (leftB) atB += stepB;
  }
  return 0;
}

namespace kotypes {

void fillBlobRow(KoTypeEntry* rows) {
  KoTypeEntry& row = rows[18];
  row.name = kBlobName;
  row.create = counted::createEach<KoBlob>;
  row.destroy = counted::destroy<KoBlob>;
  row.store = storeBlobs;
  row.load = loadBlobs;
  row.sizeGet = blobsSize;
  row.sizeGetFromMemFile = blobsSizeInMemFile;
  row.compare = BlobCompare;
  row.evalAndBound = blobShare;
  row.constructor = counted::constructEach<KoBlob>;
  row.destructor = destructBlobs;
  row.translate = kotypes::fixedvalue::translate<KoBlob, storeBlobs, loadBlobs>;
  row.defaultFormat = kBlobFormat;
  row.memLen = sizeof(KoBlob);
  row.fixed = 0;
}

}  // namespace kotypes
