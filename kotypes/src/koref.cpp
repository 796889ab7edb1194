// Disk forms of KoRef, in the byte order of the format (2 big-endian, else little-endian; the
// index-key bit 0x80 has no effect). Store always writes the current form; the class version
// is not stored, so a current-form load keeps the version the value already held.
//
//   Current form, 14 bytes:              Old form, 22 bytes (read while Setkoloadv2refs is on;
//   | offset | width | field        |    20 bytes without the database while Setkov21refs is on too):
//   |--------|-------|--------------|    | offset | width | field                              |
//   | 0      | 4     | B            |    |--------|-------|------------------------------------|
//   | 4      | 4     | L            |    | 0      | 4     | L                                  |
//   | 8      | 2     | H            |    | 4      | 4     | H (low 16 bits kept)               |
//   | 10     | 2     | database     |    | 8      | 4     | B                                  |
//   | 12     | 2     | class number |    | 12     | 4     | version (low 16 bits kept)         |
//                                        | 16     | 4     | class number (low 16 bits kept)    |
//                                        | 20     | 2     | database (absent: database 0)      |
// The old class id (number and version) is remapped through the table of Setkoloadv2odregtab.
#include "kotypes/koref.h"

#include "byteorder.h"
#include "countedarray.h"
#include "fixedvalue.h"
#include "kotypes/kotypemgr.h"
#include "oldforms.h"

namespace {

constexpr KoTypeId kTypeCode = 17;
constexpr uint32_t kOffB = 0, kOffL = 4, kOffH = 8, kOffDatabase = 10, kOffClassNumber = 12;
constexpr uint32_t kOldDiskLen = 22, kOldDiskLenWithoutDatabase = 20;
constexpr uint32_t kOldOffL = 0, kOldOffH = 4, kOldOffB = 8, kOldOffVersion = 12, kOldOffClassNumber = 16,
                   kOldOffDatabase = 20;

}  // namespace

int KoRef::operator!=(const KoRef& other) const {
  int byObject = objId != other.objId;
  return byObject != 0 ? byObject : kotypes::fixedvalue::order(database, other.database);
}

KoString& KoRef::PrintToKoString(KoString& out) const {
  return KoTypeMgr::PrintToKoString(kTypeCode, out, this, kTextFormat, 1);
}

KoRef& KoRef::ScanFromKoString(const KoString& text) {
  KoTypeMgr::ScanFromKoString(kTypeCode, this, text, kTextFormat, 1);
  return *this;
}

void* KoRef::Create(uint32_t n) { return kotypes::counted::create<KoRef>(n); }
void* KoRef::Delete(void* p, uint32_t n) { return kotypes::counted::destroy<KoRef>(p, n); }

uint32_t KoRef::Store(void* dst, const void* src, KoDataFormat format, uint32_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  const auto* values = static_cast<const KoRef*>(src);
  for (uint32_t i = 0; i < n; ++i, out += kDiskLen) {
    kotypes::put32(out + kOffB, values[i].objId.B, format);
    kotypes::put32(out + kOffL, values[i].objId.L, format);
    kotypes::put16(out + kOffH, values[i].objId.H, format);
    kotypes::put16(out + kOffDatabase, values[i].database, format);
    kotypes::put16(out + kOffClassNumber, values[i].classId.classNumber, format);
  }
  return n * kDiskLen;
}

uint32_t KoRef::Load(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen) {
  const kotypes::oldforms::Forms forms = kotypes::oldforms::current();
  const uint32_t formLen =
      !forms.refs ? kDiskLen : (forms.refsWithoutDatabase ? kOldDiskLenWithoutDatabase : kOldDiskLen);
  if (uint64_t(n) * formLen > srcLen) return KoLOAD_FAILED;
  const auto* in = static_cast<const uint8_t*>(src);
  auto* values = static_cast<KoRef*>(dst);
  for (uint32_t i = 0; i < n; ++i, in += formLen) {
    KoRef& ref = values[i];
    if (!forms.refs) {
      ref.objId.B = kotypes::get32(in + kOffB, format);
      ref.objId.L = kotypes::get32(in + kOffL, format);
      ref.objId.H = kotypes::get16(in + kOffH, format);
      ref.database = kotypes::get16(in + kOffDatabase, format);
      ref.classId.classNumber = kotypes::get16(in + kOffClassNumber, format);
      continue;
    }
    ref.objId.L = kotypes::get32(in + kOldOffL, format);
    ref.objId.H = static_cast<uint16_t>(kotypes::get32(in + kOldOffH, format));
    ref.objId.B = kotypes::get32(in + kOldOffB, format);
    ref.classId = kotypes::oldforms::remap(
        KoClassId(static_cast<uint16_t>(kotypes::get32(in + kOldOffClassNumber, format)),
                  static_cast<uint16_t>(kotypes::get32(in + kOldOffVersion, format))));
    ref.database = forms.refsWithoutDatabase ? 0 : kotypes::get16(in + kOldOffDatabase, format);
  }
  return n * formLen;
}

uint32_t KoRef::SizeGet(const void*, KoDataFormat, KoDataFormat, uint32_t n) {
  return kotypes::counted::diskBytes(n, kDiskLen);
}

uint32_t KoRef::SizeGetFromMemFile(MemFile&, KoDataFormat, uint32_t n) {
  return kotypes::counted::diskBytes(n, kDiskLen);
}

// Memory form: object id, then database (operator!=). Disk form: database, then H, then L,
// decoded in the format's byte order (for the little-endian form, bytes 11 down to 4). The two
// orders differ but share their equality; index files hold the disk order.
int KoRef::Compare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                   int& status) {
  using kotypes::fixedvalue::order;
  if (format == KoDF_MEMORY) {
    return kotypes::fixedvalue::compareEach(a, lenA, b, lenB, n, sizeof(KoRef), status,
                                            [](const uint8_t* x, const uint8_t* y) {
                                              using kotypes::fixedvalue::readValue;
                                              return readValue<KoRef>(x) != readValue<KoRef>(y);
                                            });
  }
  return kotypes::fixedvalue::compareEach(
      a, lenA, b, lenB, n, kDiskLen, status, [format](const uint8_t* x, const uint8_t* y) {
        int result =
            order(kotypes::get16(x + kOffDatabase, format), kotypes::get16(y + kOffDatabase, format));
        if (result == 0) result = order(kotypes::get16(x + kOffH, format), kotypes::get16(y + kOffH, format));
        if (result == 0) result = order(kotypes::get32(x + kOffL, format), kotypes::get32(y + kOffL, format));
        return result;
      });
}

uint32_t KoRef::Translate(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                          KoDataFormat srcFormat, uint32_t srcLen) {
  return kotypes::fixedvalue::translate<KoRef, &KoRef::Store, &KoRef::Load>(dst, dstFormat, dstLen, src,
                                                                            srcFormat, srcLen);
}
