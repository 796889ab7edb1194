// Disk forms of KoClassId, in the byte order of the format (2 big-endian, else little-endian;
// the index-key bit 0x80 has no effect). Store always writes the current form.
//
//   Current form, 4 bytes:                Old form, 8 bytes (read while Setkoloadv2odregs is on,
//   | offset | width | field        |     then remapped through the table of Setkoloadv2odregtab):
//   |--------|-------|--------------|     | offset | width | field                            |
//   | 0      | 2     | class number |     |--------|-------|----------------------------------|
//   | 2      | 2     | version      |     | 0      | 4     | version (low 16 bits kept)       |
//                                         | 4      | 4     | class number (low 16 bits kept)  |
#include "kotypes/koclassid.h"

#include "byteorder.h"
#include "countedarray.h"
#include "fixedvalue.h"
#include "kotypes/kotypemgr.h"
#include "oldforms.h"

namespace {

constexpr KoTypeId kTypeCode = 16;
constexpr uint32_t kOffNumber = 0, kOffVersion = 2;
constexpr uint32_t kOldDiskLen = 8;
constexpr uint32_t kOldOffVersion = 0, kOldOffNumber = 4;

// The version counts only when the class numbers are equal. operator!= and the disk branch of
// Compare both use this, so values sort alike in memory and on disk.
int classOrder(uint16_t numberA, uint16_t versionA, uint16_t numberB, uint16_t versionB) {
  using kotypes::fixedvalue::order;
  int byNumber = order(numberA, numberB);
  return byNumber != 0 ? byNumber : order(versionA, versionB);
}

}  // namespace

// The result is an order, with 0 for equal values, and Compare relies on its sign for the memory
// form. Reducing it to a bool would break sorting.
int KoClassId::operator!=(const KoClassId& other) const {
  return classOrder(classNumber, version, other.classNumber, other.version);
}

KoString& KoClassId::PrintToKoString(KoString& out) const {
  return KoTypeMgr::PrintToKoString(kTypeCode, out, this, kTextFormat, 1);
}

// Uses the same type code, text format and count of 1 as PrintToKoString; a change to one side
// must be made on the other for printed text to scan back.
KoClassId& KoClassId::ScanFromKoString(const KoString& text) {
  KoTypeMgr::ScanFromKoString(kTypeCode, this, text, kTextFormat, 1);
  return *this;
}

void* KoClassId::Create(uint32_t n) { return kotypes::counted::create<KoClassId>(n); }
void* KoClassId::Delete(void* p, uint32_t n) { return kotypes::counted::destroy<KoClassId>(p, n); }

// Writes field by field, so the disk bytes do not depend on how the object is laid out in memory.
// In format 2, class number 0x0102 with version 3 becomes 01 02 00 03. dst must have room for n
// values.
uint32_t KoClassId::Store(void* dst, const void* src, KoDataFormat format, uint32_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  const auto* values = static_cast<const KoClassId*>(src);
  for (uint32_t i = 0; i < n; ++i, out += kDiskLen) {
    kotypes::put16(out + kOffNumber, values[i].classNumber, format);
    kotypes::put16(out + kOffVersion, values[i].version, format);
  }
  return n * kDiskLen;
}

uint32_t KoClassId::Load(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen) {
  // Read once per call, so all n values are taken to be in the same form.
  const bool oldForm = kotypes::oldforms::current().classIds;
  const uint32_t formLen = oldForm ? kOldDiskLen : kDiskLen;
  // The product is formed in 64 bits: 0x20000000 old values of 8 bytes would wrap to 0 in 32 bits
  // and pass the check. Failing here comes before the first write, so dst is left untouched.
  if (uint64_t(n) * formLen > srcLen) return KoLOAD_FAILED;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* values = static_cast<KoClassId*>(dst);
  for (uint32_t i = 0; i < n; ++i, in += formLen) {
    if (oldForm) {
      // The old form puts the version first, while the constructor takes the class number first.
      // Each cast keeps the low half, so a stored 0x00010007 loads as 7.
      KoClassId loaded(static_cast<uint16_t>(kotypes::get32(in + kOldOffNumber, format)),
                       static_cast<uint16_t>(kotypes::get32(in + kOldOffVersion, format)));
      values[i] = kotypes::oldforms::remap(loaded);
    } else {
      values[i].classNumber = kotypes::get16(in + kOffNumber, format);
      values[i].version = kotypes::get16(in + kOffVersion, format);
    }
  }
  // Counts the bytes consumed from src, which depends on the form: 3 values take 24 bytes in the
  // old form and 12 in the current one.
  return n * formLen;
}

// Each value has the same width on disk, so neither the value nor the formats are looked at; n
// alone decides the size.
uint32_t KoClassId::SizeGet(const void*, KoDataFormat, KoDataFormat, uint32_t n) {
  return kotypes::counted::diskBytes(n, kDiskLen);
}

// The width is fixed here too, so the MemFile is not read and its position does not change.
uint32_t KoClassId::SizeGetFromMemFile(MemFile&, KoDataFormat, uint32_t n) {
  return kotypes::counted::diskBytes(n, kDiskLen);
}

// Class number, then version, value by value; the disk form decoded in the format's byte order.
int KoClassId::Compare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                       int& status) {
  if (format == KoDF_MEMORY) {
    return kotypes::fixedvalue::compareEach(a, lenA, b, lenB, n, sizeof(KoClassId), status,
                                            [](const uint8_t* x, const uint8_t* y) {
                                              using kotypes::fixedvalue::readValue;
                                              return readValue<KoClassId>(x) != readValue<KoClassId>(y);
                                            });
  }
  // The fields are decoded before comparing because raw little-endian bytes sort wrongly: 256 is
  // stored as 00 01 and 1 as 01 00, so a byte compare would put 256 first.
  return kotypes::fixedvalue::compareEach(
      a, lenA, b, lenB, n, kDiskLen, status, [format](const uint8_t* x, const uint8_t* y) {
        return classOrder(kotypes::get16(x + kOffNumber, format), kotypes::get16(x + kOffVersion, format),
                          kotypes::get16(y + kOffNumber, format), kotypes::get16(y + kOffVersion, format));
      });
}

uint32_t KoClassId::Translate(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                              KoDataFormat srcFormat, uint32_t srcLen) {
  // Store and Load are passed in as the codec, so a change to either disk routine also affects
  // this conversion.
  return kotypes::fixedvalue::translate<KoClassId, &KoClassId::Store, &KoClassId::Load>(
      dst, dstFormat, dstLen, src, srcFormat, srcLen);
}
