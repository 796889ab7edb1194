/*
 * Turns object record headers into bytes and back, in either byte order, and reads two older
 * layouts besides the current one. Decode hands over to DecodeOld while Getkoloadv2refs is set,
 * and DecodeOld lets Getkov21refs choose between the old forms. CheckedLength runs DecodeOld on a
 * scratch header and weighs the values found to decide which form a record holds. The readers
 * check the length before they touch the bytes, while Encode relies on its caller for 12 bytes of
 * room.
 */
#include "object/objheader.h"

#include <cstring>

#include "kocore/bytecopy.h"
#include "kotypes/koloadswitch.h"
#include "kotypes/kotypemgr.h"

namespace {

constexpr KoTypeId kClassIdType = 16;
// Offsets of the current layout.
constexpr uint32_t kOffL = 0, kOffH = 4, kOffClass = 6, kOffVersion = 8, kOffProps = 10;
// Offsets of the version-2 layouts (32-bit fields).
constexpr uint32_t kOldOffL = 0, kOldOffH = 4, kOldOffB = 8, kOldOffVersion = 12, kOldOffClass = 16,
                   kOldOffDatabase = 20;
constexpr uint32_t kOldBlockMask = 0xFFFFu;
constexpr uint32_t kOldClassIdLen = 8;
constexpr uint32_t kOldClassIdAt = 12;
constexpr uint16_t kPlausibleHighMax = 1;
constexpr uint16_t kPlausibleVersionMax = 100;
constexpr uint16_t kPlausibleClassMax = 1200;

bool BigEndian(KoDataFormat format) { return formatIsBigEndian(format); }

constexpr bool kHostLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

uint32_t Get32(const uint8_t* p, KoDataFormat format) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  // Swaps just when record and host order differ: a big-endian record on a little-endian host
  // gives true == true, a little-endian record there false == true and no swap. The memcpy allows
  // p to be unaligned.
  return BigEndian(format) == kHostLittle ? __builtin_bswap32(v) : v;
}
uint16_t Get16(const uint8_t* p, KoDataFormat format) {
  uint16_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return BigEndian(format) == kHostLittle ? __builtin_bswap16(v) : v;
}
void Put32(uint8_t* p, uint32_t v, KoDataFormat format) {
  if (BigEndian(format) == kHostLittle) {
    v = __builtin_bswap32(v);
  }
  std::memcpy(p, &v, sizeof v);
}
void Put16(uint8_t* p, uint16_t v, KoDataFormat format) {
  if (BigEndian(format) == kHostLittle) {
    v = __builtin_bswap16(v);
  }
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

KoObjHeader::KoObjHeader(const KoRef& ref, KoProperties props)
    : L(ref.objId.L),
      H(ref.objId.H),
      classNumber(ref.classId.classNumber),
      classVersion(ref.classId.version),
      properties(props),
      B(ref.objId.B),
      database(ref.database) {}

KoRef KoObjHeader::ToRef() const {
  return KoRef(KoObjId(B, L, H), database, KoClassId(classNumber, classVersion));
}

void KoObjHeader::Encode(uint8_t* out, KoDataFormat format) const {
  Put32(out + kOffL, L, format);
  Put16(out + kOffH, H, format);
  Put16(out + kOffClass, classNumber, format);
  Put16(out + kOffVersion, classVersion, format);
  Put16(out + kOffProps, properties, format);
}

int KoObjHeader::DecodeOld(const uint8_t* data, uint32_t len, KoDataFormat format) {
  const bool v21 = Getkov21refs() != 0;
  const uint32_t need = v21 ? KoOBJHEADER_V21_LEN : KoOBJHEADER_V2_LEN;
  // A record too short leaves the header's fields as they were; a class id that fails to load
  // further down leaves L, H and B already overwritten.
  if (len < need) {
    return KoERR_BUFFER_CORRUPT;
  }
  Clear();
  L = Get32(data + kOldOffL, format);
  H = static_cast<uint16_t>(Get32(data + kOldOffH, format));
  B = Get32(data + kOldOffB, format) & kOldBlockMask;
  if (!v21) {
    classVersion = static_cast<uint16_t>(Get32(data + kOldOffVersion, format));
    classNumber = static_cast<uint16_t>(Get32(data + kOldOffClass, format));
    database = Get16(data + kOldOffDatabase, format);
    return static_cast<int>(need);
  }
  KoClassId cls;
  const int32_t saved = Getkoloadv2odregs();
  // The switch is global to the type manager's loading, so it is raised for this one call and put
  // back before the result is tested; otherwise the failure return would leave it raised for later
  // loads.
  Setkoloadv2odregs(saved + 1);
  const uint32_t used = KoTypeMgr::Load(kClassIdType, &cls, data + kOldClassIdAt, format, 1, kOldClassIdLen);
  Setkoloadv2odregs(saved);
  if (used == KoLOAD_FAILED) {
    return KoERR_BUFFER_CORRUPT;
  }
  classNumber = cls.classNumber;
  classVersion = cls.version;
  return static_cast<int>(need);
}

int KoObjHeader::Decode(const uint8_t* data, uint32_t len, KoDataFormat format) {
  if (Getkoloadv2refs() != 0) {
    return DecodeOld(data, len, format);
  }
  if (len < KoOBJHEADER_LEN) {
    return KoERR_BUFFER_CORRUPT;
  }
  // B and database are not in these 12 bytes, so they end up 0 and the caller has to take the
  // block id from the record prefix.
  Clear();
  L = Get32(data + kOffL, format);
  H = Get16(data + kOffH, format);
  classNumber = Get16(data + kOffClass, format);
  classVersion = Get16(data + kOffVersion, format);
  properties = Get16(data + kOffProps, format);
  return static_cast<int>(KoOBJHEADER_LEN);
}

int KoObjHeader::CheckedLength(const uint8_t* data, uint32_t len, KoDataFormat format, uint32_t prefixBlock) {
  if (len < KoOBJHEADER_LEN) {
    return KoERR_BUFFER_CORRUPT;
  }
  if (Getkoloadv2refs() == 0) {
    return static_cast<int>(KoOBJHEADER_LEN);
  }
  KoObjHeader old;
  const int oldLen = old.DecodeOld(data, len, format);
  if (oldLen < 0 || oldLen == static_cast<int>(KoOBJHEADER_LEN)) {
    return static_cast<int>(KoOBJHEADER_LEN);
  }
  // One failed test is enough to fall back to 12. With prefix block 40, an old header of B 40, H
  // 0, version 2 and class 310 passes and gives the old length; class 1300 or B 41 gives 12.
  // Without a prefix (prefixBlock 0), a nonzero B fails too.
  const bool implausible = (old.B == 0 && old.database != 0) ||
                           (old.H > kPlausibleHighMax && old.classVersion > kPlausibleVersionMax) ||
                           old.classNumber > kPlausibleClassMax || (old.B != 0 && old.B != prefixBlock);
  return implausible ? static_cast<int>(KoOBJHEADER_LEN) : oldLen;
}
