#pragma once
// KoDbHeader: the database header record, the payload of the data file's header block: 498
// bytes, zero-filled after the last field; values in the type manager's disk form with data
// format 1 (little-endian).
//
//   order type (disk width)     field
//   1     dword (4)             version: 9 for files written by this engine
//   2     KoObjId (10)          object-id bound: the next object id plus the reserve
//   3     dword (4)             version again (must equal field 1)
//   4     dword (4)             release: 300
//   5     KoDate (4)            build date of the engine that created the file
//   6     dword (4)             block id of the foreign-database directory (0: none)
//   7     KoString (2 + n + 1)  dictionary name
//   8     KoString              dictionary server
//   9     word (2)              flags
//   10    KoDateTime (7)        version 8 only: creation date-time
//   11-13 word (2) each         version numbers 1 to 3
//   14    KoDateTime (7)        version 9: creation date-time
//   15    KoDateTime (7)        version 9: dictionary date-time
//   16    KoDateTime (7)        version 9: parent date-time
//   17    KoString              version 9: parent name
// The fixed fields 1 to 6 take 30 bytes.
//
// Older records (versions 4 to 7) begin with the object id in the older 12-byte form (L, H as
// 32 bits, B), then version, release and build date; a longer record continues with the
// directory block, the two strings and the flags.
#include <cstdint>

#include "kotypes/kodate.h"
#include "kotypes/kodatetime.h"
#include "kotypes/koobjid.h"
#include "kotypes/kostring.h"

struct KoDbHeader {
  static constexpr uint32_t kSize = 498;
  static constexpr uint32_t kVersion = 9;
  static constexpr uint32_t kVersionEight = 8;
  static constexpr uint32_t kRelease = 300;
  static constexpr uint32_t kFixedSize = 30;
  static constexpr uint32_t kLastShortVersion = 4;  // and below: references have no database number

  uint32_t version = kVersion;
  KoObjId bound;
  uint32_t release = kRelease;
  KoDate buildDate{0, 0, 0};
  uint32_t baseDirBlock = 0;
  KoString dictName;
  KoString dictServer;
  uint16_t flags = 0;
  KoDateTime creation{0, 0, 0, 0, 0, 0};
  KoDateTime dictTime{0, 0, 0, 0, 0, 0};
  KoDateTime parentTime{0, 0, 0, 0, 0, 0};
  KoString parentName;
  uint16_t versionNumbers[3] = {};

  // Encodes into kSize bytes (zero-filled); -2076 when the record would not fit.
  int Encode(uint8_t* out) const;
  // Decodes a current record (versions 8 and 9): 0; kOlder when the version and its copy are not
  // both 8 or both 9 (nothing but fields 1 to 5 is then set); -2038 for a malformed record.
  int Decode(const uint8_t* data, uint32_t size);
  // Decodes an older record, its object id in the older form.
  int DecodeOlder(const uint8_t* data, uint32_t size);

  static constexpr int kOlder = 1;
};

constexpr int kDbHeaderTooLong = -2076;
constexpr int kDbHeaderBad = -2038;
