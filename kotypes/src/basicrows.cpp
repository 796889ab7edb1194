// Rows of the basic types 0-10 and 14, and the empty row of type 100.
//
// Disk form: n values one after another, nothing in front; each value in the byte order of the
// format (low seven bits 2: big-endian, else little-endian; bit 0x80 ignored).
//   | code      | type              | width |
//   | 0, 10     | char, byte        | 1     |
//   | 1, 5      | short, word       | 2     |
//   | 2, 6, 14  | long, dword, BlockId | 4  |
//   | 7, 8, 9   | int, unsigned, enum  | 4  |
//   | 4         | float (IEEE single)  | 4  |
//   | 3         | double (IEEE double) | 8  |
// Floats and doubles are stored by their bit patterns, like integers of their width.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "byteorder.h"
#include "fixedvalue.h"
#include "kooom.h"
#include "typerows.h"

namespace kotypes {

namespace {

// One value of width W between memory (native order) and a byte stream of format f.
template <uint32_t W>
void toDisk(uint8_t* dst, const uint8_t* src, KoDataFormat f) {
  if constexpr (W == 1) {
    *dst = *src;
  } else if constexpr (W == 2) {
    uint16_t v;
    std::memcpy(&v, src, 2);
    put16(dst, v, f);
  } else if constexpr (W == 4) {
    uint32_t v;
    std::memcpy(&v, src, 4);
    put32(dst, v, f);
  } else {
    uint64_t v;
    std::memcpy(&v, src, 8);
    put64(dst, v, f);
  }
}

template <uint32_t W>
void toMemory(uint8_t* dst, const uint8_t* src, KoDataFormat f) {
  if constexpr (W == 1) {
    *dst = *src;
  } else if constexpr (W == 2) {
    uint16_t v = get16(src, f);
    std::memcpy(dst, &v, 2);
  } else if constexpr (W == 4) {
    uint32_t v = get32(src, f);
    std::memcpy(dst, &v, 4);
  } else {
    uint64_t v = get64(src, f);
    std::memcpy(dst, &v, 8);
  }
}

// A stream in the host's own order is a plain block copy.
constexpr bool sameOrderAsHost(KoDataFormat f) {
  return isBigEndian(f) == (std::endian::native == std::endian::big);
}

template <uint32_t W>
void* create(uint32_t n) {
  // n of 0 still gets one value, so that a null answer always means failure.
  uint64_t bytes = uint64_t(n ? n : 1) * W;
  if (bytes > uint64_t(INT32_MAX)) return nullptr;
  void* p = std::malloc(size_t(bytes));
  if (!p) outOfMemory(int32_t(bytes));
  return p;
}

void* destroy(void* p, uint32_t) {
  std::free(p);
  return nullptr;
}

// n values of width W from src to dst: one block copy when the stream is in the host's order,
// else value by value through convert (toDisk or toMemory).
template <uint32_t W, void (*convert)(uint8_t*, const uint8_t*, KoDataFormat)>
uint32_t convertValues(void* dst, const void* src, KoDataFormat f, uint32_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (n == 0) return 0;
  if (W == 1 || sameOrderAsHost(f)) {
    std::memcpy(d, s, size_t(n) * W);
  } else {
    for (uint32_t i = 0; i < n; ++i) convert(d + size_t(i) * W, s + size_t(i) * W, f);
  }
  return n * W;
}

template <uint32_t W>
uint32_t store(void* dst, const void* src, KoDataFormat f, uint32_t n) {
  return convertValues<W, toDisk<W>>(dst, src, f, n);
}

template <uint32_t W>
uint32_t load(void* dst, const void* src, KoDataFormat f, uint32_t n, uint32_t srcLen) {
  if (uint64_t(n) * W > srcLen) return KoLOAD_FAILED;
  return convertValues<W, toMemory<W>>(dst, src, f, n);
}

template <uint32_t W>
uint32_t sizeGet(const void*, KoDataFormat, KoDataFormat, uint32_t n) {
  return n * W;
}

template <uint32_t W>
uint32_t sizeGetFromMemFile(MemFile&, KoDataFormat, uint32_t n) {
  return n * W;
}

template <uint32_t W>
uint32_t translate(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src, KoDataFormat srcFormat,
                   uint32_t srcLen) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  bool memDst = hasMemoryBit(dstFormat), memSrc = hasMemoryBit(srcFormat);
  if (memDst && memSrc) {
    std::memcpy(d, s, W);
    return W;
  }
  if (memDst) {
    toMemory<W>(d, s, srcFormat);
    return W;
  }
  if (memSrc) {
    toDisk<W>(d, s, KoDataFormat(dstFormat & ~KoDF_KEY));
    return W;
  }
  return fixedvalue::copyDiskForm(d, dstLen, s, srcLen);
}

template <uint32_t W>
void fill(KoTypeEntry& row, const char* name, const char* defaultFormat) {
  row.name = name;
  row.create = create<W>;
  row.destroy = destroy;
  row.store = store<W>;
  row.load = load<W>;
  row.sizeGet = sizeGet<W>;
  row.sizeGetFromMemFile = sizeGetFromMemFile<W>;
  row.translate = translate<W>;
  row.defaultFormat = defaultFormat;
  row.memLen = W;
  row.fixed = 1;
}

// The memory values are the fixed-width types of the disk table; never a platform long.
static_assert(sizeof(int8_t) == 1 && sizeof(int16_t) == 2 && sizeof(int32_t) == 4, "integer widths");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE widths");

}  // namespace

void fillBasicRows(KoTypeEntry* rows) {
  fill<1>(rows[0], "char", "%c");
  fill<2>(rows[1], "short", "%hd");
  fill<4>(rows[2], "long", "%ld");
  fill<8>(rows[3], "double", "%lf");
  fill<4>(rows[4], "float", "%f");
  fill<2>(rows[5], "word", "%hu");
  fill<4>(rows[6], "dword", "%lu");
  fill<4>(rows[7], "int", "%d");
  fill<4>(rows[8], "unsigned", "%u");
  fill<4>(rows[9], "enum", "%u");
  fill<1>(rows[10], "byte", "%c");
  fill<4>(rows[14], "BlockId", "#%lu");
  rows[kNullRow] = KoTypeEntry{};
  rows[kNullRow].name = "null";
}

}  // namespace kotypes
