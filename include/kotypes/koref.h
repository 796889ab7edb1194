#pragma once
// KoRef: a persistent reference: the target's object id, the number of the database it lives
// in (0 the own one, else an index into the foreign-database directory) and its class id.
// Equality and order: object id, then database number; the class id is not compared.
// Type code 17; 20 bytes in memory, 14 on disk (see koref.cpp).
#include <cstdint>

#include "kotypes/koclassid.h"
#include "kotypes/koobjid.h"

class KOTYPES_API KoRef {
 public:
  static constexpr uint32_t kDiskLen = 14;
  static constexpr char kTextFormat[] = "(%D:%H-%L#%B, %C)";

  KoObjId objId;
  uint16_t database = 0;
  KoClassId classId;

  KoRef() = default;
  KoRef(const KoObjId& id, uint16_t databaseNumber, const KoClassId& cls)
      : objId(id), database(databaseNumber), classId(cls) {}

  KoRef& operator=(const KoRef& other) = default;
  KoRef(const KoRef& other) = default;
  // Each of these replaces one part only.
  KoRef& operator=(const KoClassId& cls) {
    classId = cls;
    return *this;
  }
  KoRef& operator=(const KoObjId& id) {
    objId = id;
    return *this;
  }
  KoRef& operator=(uint16_t databaseNumber) {
    database = databaseNumber;
    return *this;
  }

  int operator==(const KoRef& other) const { return (objId == other.objId) && database == other.database; }
  // Three-way order: the object ids, then the database numbers.
  int operator!=(const KoRef& other) const;

  // The value's text in the class's own format "(%D:%H-%L#%B, %C)" (not the exchangeable default),
  // through the type's print slot; scanning overwrites the value with what the text holds.
  KoString& PrintToKoString(KoString& out) const;
  KoRef& ScanFromKoString(const KoString& text);

  // Type-table handlers of code 17.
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

static_assert(sizeof(KoRef) == 20, "references lie 20 bytes apart in application objects");
