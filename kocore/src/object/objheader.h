#pragma once
// KoObjHeader: the header at data position 0 of every object record.
//
// Current layout, 12 bytes, in the record's byte order (format 1 little-endian, 2 big-endian):
//   offset  width  field
//   0       u32    object-id low part L
//   4       u16    object-id high part H
//   6       u16    class number
//   8       u16    class version
//   10      u16    property flags
// The block id is not part of it: it is the first u32 of the record prefix (little-endian).
//
// Older databases hold, read only while Getkoloadv2refs is set:
//   version-2 (Getkov21refs clear), 22 bytes: u32 L; u32 H (low 16 bits); u32 B (low 16 bits);
//     u32 class version; u32 class number; u16 database number
//   version-2.1 (Getkov21refs set), 20 bytes: u32 L; u32 H; u32 B (low 16 bits); at 12 a
//     class id in its old 8-byte form (read by the type manager with Getkoloadv2odregs raised)
// In both the property flags read as 0; version-2.1 has database number 0.
#include <cstdint>

#include "kocore/koproperties.h"
#include "kotypes/kotypeentry.h"
#include "kotypes/koref.h"

constexpr uint32_t KoOBJHEADER_LEN = 12;
constexpr uint32_t KoOBJHEADER_V2_LEN = 22;
constexpr uint32_t KoOBJHEADER_V21_LEN = 20;
constexpr int KoERR_BUFFER_CORRUPT = -2025;  // "the internal KOLU buffer for an object is corrupted"

struct KoObjHeader {
  uint32_t L = 0;
  uint16_t H = 0;
  uint16_t classNumber = 0;
  uint16_t classVersion = 0;
  KoProperties properties = 0;
  uint32_t B = 0;
  uint16_t database = 0;

  KoObjHeader() = default;
  explicit KoObjHeader(const KoRef& ref, KoProperties props = 0);
  void Clear() { *this = KoObjHeader(); }
  KoRef ToRef() const;

  // Writes the 12-byte form into out.
  void Encode(uint8_t* out, KoDataFormat format) const;
  // Reads the header from len bytes at data: the old forms while the switches ask for them.
  // Answers the header length read, or -2025 when the bytes do not hold one.
  int Decode(const uint8_t* data, uint32_t len, KoDataFormat format);
  // Reads exactly the old form the switches name; the length, or -2025.
  int DecodeOld(const uint8_t* data, uint32_t len, KoDataFormat format);
  // The header length a record holds: 12, or while Getkoloadv2refs is set, the old form's
  // length when an old header read from the bytes is plausible (prefixBlock: the block id
  // from the record prefix, 0 when there is none). -2025 when the bytes hold no header.
  static int CheckedLength(const uint8_t* data, uint32_t len, KoDataFormat format, uint32_t prefixBlock);
};
