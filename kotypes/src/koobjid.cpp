// Disk forms of KoObjId, in the byte order of the format (2 big-endian, else little-endian;
// the index-key bit 0x80 has no effect). Store always writes the current form.
//
//   Current form, 10 bytes:              Old form, 12 bytes (read while Setkoloadv2objids is on):
//   | offset | width | field |           | offset | width | field                        |
//   |--------|-------|-------|           |--------|-------|------------------------------|
//   | 0      | 4     | B     |           | 0      | 4     | L                            |
//   | 4      | 4     | L     |           | 4      | 4     | H (its low 16 bits are kept) |
//   | 8      | 2     | H     |           | 8      | 4     | B                            |
#include "kotypes/koobjid.h"

#include "byteorder.h"
#include "countedarray.h"
#include "fixedvalue.h"
#include "kotypes/kotypemgr.h"
#include "oldforms.h"

namespace {

constexpr KoTypeId kTypeCode = 15;
constexpr uint32_t kOffB = 0, kOffL = 4, kOffH = 8;
constexpr uint32_t kOldDiskLen = 12;
constexpr uint32_t kOldOffL = 0, kOldOffH = 4, kOldOffB = 8;

// Ranks by H first and by L only when the H values tie. B takes no part, so two ids that differ
// only in B rank equal. H 1 with L 9 ranks below H 2 with L 3.
int identityOrder(uint16_t highA, uint32_t lowA, uint16_t highB, uint32_t lowB) {
  using kotypes::fixedvalue::order;
  int byHigh = order(highA, highB);
  return byHigh != 0 ? byHigh : order(lowA, lowB);
}

}  // namespace

// Gives the largest rank under identityOrder; B can be zero because that order ignores it.
void KoObjId::SetHighestValue() {
  B = 0;
  L = 0xFFFFFFFFu;
  H = 0xFFFFu;
}

KoObjId& KoObjId::operator++() {
  // H and L act as one 48-bit counter: when L wraps from 0xFFFFFFFF to 0, the carry goes into H. B
  // stays as it is.
  if (++L == 0) ++H;
  return *this;
}

KoObjId& KoObjId::operator--() {
  // The test sees L before the decrement, so H is lowered just when L was 0 and becomes
  // 0xFFFFFFFF.
  if (L-- == 0) --H;
  return *this;
}

KoObjId& KoObjId::operator+=(int16_t n) {
  const uint32_t before = L;
  // A negative n is sign-extended and added modulo 2^32, so a wrap shows only in the direction L
  // moved. With n = -1, L 5 becomes 4 and H stays; L 0 becomes 0xFFFFFFFF, which is above the old
  // value, so H drops by one.
  L += static_cast<uint32_t>(int32_t(n));
  if (n > 0 && L < before) ++H;
  if (n < 0 && L > before) --H;
  return *this;
}

// Answers an order, not just a truth value: zero means equal, and Compare hands the result on as
// its ranking.
int KoObjId::operator!=(const KoObjId& other) const { return identityOrder(H, L, other.H, other.L); }

KoString& KoObjId::PrintToKoString(KoString& out) const {
  return KoTypeMgr::PrintToKoString(kTypeCode, out, this, kTextFormat, 1);
}

KoObjId& KoObjId::ScanFromKoString(const KoString& text) {
  KoTypeMgr::ScanFromKoString(kTypeCode, this, text, kTextFormat, 1);
  return *this;
}

void* KoObjId::Create(uint32_t n) { return kotypes::counted::create<KoObjId>(n); }
void* KoObjId::Delete(void* p, uint32_t n) { return kotypes::counted::destroy<KoObjId>(p, n); }

uint32_t KoObjId::Store(void* dst, const void* src, KoDataFormat format, uint32_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  const auto* values = static_cast<const KoObjId*>(src);
  for (uint32_t i = 0; i < n; ++i, out += kDiskLen) {
    kotypes::put32(out + kOffB, values[i].B, format);
    kotypes::put32(out + kOffL, values[i].L, format);
    kotypes::put16(out + kOffH, values[i].H, format);
  }
  return n * kDiskLen;
}

uint32_t KoObjId::Load(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen) {
  // Read once, so that one call decodes all its values in the same form.
  const bool oldForm = kotypes::oldforms::current().objIds;
  const uint32_t formLen = oldForm ? kOldDiskLen : kDiskLen;
  // The product needs 64 bits: 429496730 values of 10 bytes come to 4294967300, which would wrap
  // to 4 in 32 bits and pass. The test precedes the first write, so a refused load leaves dst
  // untouched.
  if (uint64_t(n) * formLen > srcLen) return KoLOAD_FAILED;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* values = static_cast<KoObjId*>(dst);
  for (uint32_t i = 0; i < n; ++i, in += formLen) {
    if (oldForm) {
      values[i].L = kotypes::get32(in + kOldOffL, format);
      values[i].H = static_cast<uint16_t>(kotypes::get32(in + kOldOffH, format));
      values[i].B = kotypes::get32(in + kOldOffB, format);
    } else {
      values[i].B = kotypes::get32(in + kOffB, format);
      values[i].L = kotypes::get32(in + kOffL, format);
      values[i].H = kotypes::get16(in + kOffH, format);
    }
  }
  // Counts the source bytes consumed, so it depends on the form: 3 values give 36 in the old form
  // and 30 in the current one.
  return n * formLen;
}

uint32_t KoObjId::SizeGet(const void*, KoDataFormat, KoDataFormat, uint32_t n) {
  return kotypes::counted::diskBytes(n, kDiskLen);
}

uint32_t KoObjId::SizeGetFromMemFile(MemFile&, KoDataFormat, uint32_t n) {
  return kotypes::counted::diskBytes(n, kDiskLen);
}

// Memory form by operator!=; disk form by (H, L) decoded in the format's byte order, which for
// the little-endian form the system writes is the order of bytes 9 down to 4.
int KoObjId::Compare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                     int& status) {
  if (format == KoDF_MEMORY) {
    return kotypes::fixedvalue::compareEach(a, lenA, b, lenB, n, sizeof(KoObjId), status,
                                            [](const uint8_t* x, const uint8_t* y) {
                                              using kotypes::fixedvalue::readValue;
                                              return readValue<KoObjId>(x) != readValue<KoObjId>(y);
                                            });
  }
  return kotypes::fixedvalue::compareEach(
      a, lenA, b, lenB, n, kDiskLen, status, [format](const uint8_t* x, const uint8_t* y) {
        // B is left out here as in memory, so both forms agree on order and equality.
        return identityOrder(kotypes::get16(x + kOffH, format), kotypes::get32(x + kOffL, format),
                             kotypes::get16(y + kOffH, format), kotypes::get32(y + kOffL, format));
      });
}

uint32_t KoObjId::Translate(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                            KoDataFormat srcFormat, uint32_t srcLen) {
  return kotypes::fixedvalue::translate<KoObjId, &KoObjId::Store, &KoObjId::Load>(dst, dstFormat, dstLen, src,
                                                                                  srcFormat, srcLen);
}
