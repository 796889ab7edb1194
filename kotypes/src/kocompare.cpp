// Compares of the fixed-width basic types: one walk over both buffers, instantiated per value
// type and byte order so that the inner loop reads each value with a plain load.
//
// Disk form of n values of width w (no header): value i at offset i * w, each in the byte order
// of the format (low seven bits 2: big-endian; any other value: little-endian). Memory form
// (format 8) is the same array in this machine's order.
#include <bit>
#include <cstring>
#include <type_traits>

#include "byteorder.h"
#include "cmpwalk.h"
#include "kotypes/kocompare.h"
#include "typerows.h"

namespace {

static_assert(std::endian::native == std::endian::little,
              "little-endian disk forms are read as memory values");

// One value of type T in this machine's order, or byte-swapped from a big-endian stream.
template <class T, bool kSwap>
T readValue(const uint8_t* p) {
  if constexpr (!kSwap || sizeof(T) == 1) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else if constexpr (std::is_same_v<T, float>) {
    return kotypes::getFloat(p, KoDF_BIG);
  } else if constexpr (std::is_same_v<T, double>) {
    return kotypes::getDouble(p, KoDF_BIG);
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(kotypes::get16(p, KoDF_BIG));
  } else {
    return static_cast<T>(kotypes::get32(p, KoDF_BIG));
  }
}

template <class T, bool kSwap>
int walk(uint32_t lenA, const uint8_t* a, uint32_t lenB, const uint8_t* b, uint32_t n, int& status) {
  constexpr uint32_t w = sizeof(T);
  const uint8_t* endA = kotypes::walkEnd(a, lenA, n, w);
  const uint8_t* endB = kotypes::walkEnd(b, lenB, n, w);
  // A buffer shorter than one value ends the walk before the first pair.
  if (uint32_t(endA - a) < w || uint32_t(endB - b) < w) {
    status = KoCMP_BUFFER_END;
    return 0;
  }
  for (uint32_t i = 1;; ++i) {
    T va = readValue<T, kSwap>(a);
    T vb = readValue<T, kSwap>(b);
    if (va < vb) return -1;
    if (vb < va) return 1;
    if (i == n) return 0;
    if ((status = kotypes::boundedAdvance(a, endA, w, w)) != 0) return 0;
    if ((status = kotypes::boundedAdvance(b, endB, w, w)) != 0) return 0;
  }
}

template <class T>
int fixedCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                 int& status) {
  status = 0;
  if (n == 0) return 0;
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  if (format != KoDF_MEMORY && kotypes::isBigEndian(format)) return walk<T, true>(lenA, pa, lenB, pb, n, status);
  return walk<T, false>(lenA, pa, lenB, pb, n, status);
}

}  // namespace

int CharCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n, int& status) {
  return fixedCompare<int8_t>(format, lenA, a, lenB, b, n, status);
}
int ByteCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n, int& status) {
  return fixedCompare<uint8_t>(format, lenA, a, lenB, b, n, status);
}
int ShortCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n, int& status) {
  return fixedCompare<int16_t>(format, lenA, a, lenB, b, n, status);
}
int WordCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n, int& status) {
  return fixedCompare<uint16_t>(format, lenA, a, lenB, b, n, status);
}
int LongCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n, int& status) {
  return fixedCompare<int32_t>(format, lenA, a, lenB, b, n, status);
}
int DwordCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n, int& status) {
  return fixedCompare<uint32_t>(format, lenA, a, lenB, b, n, status);
}
int IntCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n, int& status) {
  return fixedCompare<int32_t>(format, lenA, a, lenB, b, n, status);
}
int UnsignedCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                    int& status) {
  return fixedCompare<uint32_t>(format, lenA, a, lenB, b, n, status);
}
int FloatCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n, int& status) {
  return fixedCompare<float>(format, lenA, a, lenB, b, n, status);
}
int DoubleCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                  int& status) {
  return fixedCompare<double>(format, lenA, a, lenB, b, n, status);
}

namespace kotypes {

void fillCompareSlots(KoTypeEntry* rows) {
  rows[0].compare = CharCompare;
  rows[1].compare = ShortCompare;
  rows[2].compare = LongCompare;
  rows[3].compare = DoubleCompare;
  rows[4].compare = FloatCompare;
  rows[5].compare = WordCompare;
  rows[6].compare = DwordCompare;
  rows[7].compare = IntCompare;
  rows[8].compare = UnsignedCompare;
  rows[9].compare = UnsignedCompare;
  rows[10].compare = ByteCompare;
  rows[11].compare = StringCompare;
  rows[14].compare = DwordCompare;
  rows[20].compare = KoIStringCompare;
  rows[21].compare = KoCaseIStringCompare;
}

}  // namespace kotypes
