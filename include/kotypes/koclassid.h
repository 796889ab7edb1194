#pragma once
// KoClassId: a class number with its version, ordered by number then version (unsigned).
// Type code 16; 4 bytes in memory and on disk (see koclassid.cpp).
#include <cstdint>

#include "kotypes/kotypeentry.h"

class KoString;

class KOTYPES_API KoClassId {
 public:
  static constexpr uint32_t kDiskLen = 4;
  static constexpr char kTextFormat[] = "(%Cv%V)";

  uint16_t classNumber = 0;
  uint16_t version = 0;

  KoClassId() = default;
  KoClassId(uint16_t number, uint16_t classVersion) : classNumber(number), version(classVersion) {}

  int operator==(const KoClassId& other) const {
    return classNumber == other.classNumber && version == other.version;
  }
  // Three-way order: 1 when this is greater, -1 when less, 0 when equal.
  int operator!=(const KoClassId& other) const;
  int operator>(const KoClassId& other) const { return (*this != other) > 0; }

  // The value's text in the class's own format "(%Cv%V)" (not the exchangeable default),
  // through the type's print slot; scanning overwrites the value with what the text holds.
  KoString& PrintToKoString(KoString& out) const;
  KoClassId& ScanFromKoString(const KoString& text);

  // Type-table handlers of code 16.
  static void* Create(uint32_t n);
  static void* Delete(void* p, uint32_t n);
  static uint32_t Store(void* dst, const void* src, KoDataFormat format, uint32_t n);
  static uint32_t Load(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen);
  static uint32_t SizeGet(const void* data, KoDataFormat dataFormat, KoDataFormat diskFormat, uint32_t n);
  static uint32_t SizeGetFromMemFile(MemFile& file, KoDataFormat diskFormat, uint32_t n);
  static int Compare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                     int& status);
  static uint32_t Translate(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                            KoDataFormat srcFormat, uint32_t srcLen);
  // Text forms with the type's own directives (the default format for the members), and the
  // key position estimate.
  static KoString& PrintToString(KoString& out, const void* values, const char* format, uint32_t n);
  static void* ScanFromString(void* values, const KoString& text, const char* format, uint32_t n);
  static float EvalAndBound(KoIdxBounds* range, uint8_t& op, const void* key, KoDataFormat format, uint32_t n,
                            KoIdxBounds* seen);
};

static_assert(sizeof(KoClassId) == 4, "class ids lie 4 bytes apart in application objects");
