#pragma once
// KoObjId: the identity of a persistent object (surrogate H:L) and the block B where its
// record lies. Identity and order are (H, L), both unsigned; B travels along but is never
// compared. Type code 15; 12 bytes in memory, 10 on disk (see koobjid.cpp).
#include <cstdint>

#include "kotypes/kotypeentry.h"

class KoString;

class KOTYPES_API KoObjId {
 public:
  static constexpr uint32_t kDiskLen = 10;
  static constexpr char kTextFormat[] = "(%H-%L#%B)";

  uint32_t B = 0;  // block id of the record in the data file, 0 while there is none
  uint32_t L = 0;  // low part of the surrogate
  uint16_t H = 0;  // high part of the surrogate

  KoObjId() = default;
  KoObjId(uint32_t block, uint32_t low, uint16_t high) : B(block), L(low), H(high) {}

  // The largest identity (L and H all ones, B 0), an upper bound for searches.
  void SetHighestValue();

  KoObjId& operator++();  // L + 1, carrying into H
  KoObjId& operator--();  // L - 1, borrowing from H
  KoObjId& operator+=(int16_t n);

  // 1 when (H, L) are equal.
  int operator==(const KoObjId& other) const { return H == other.H && L == other.L; }
  // Three-way order: 1 when this is greater, -1 when less, 0 when equal.
  int operator!=(const KoObjId& other) const;

  // The value's text in the class's own format "(%H-%L#%B)" (not the exchangeable default),
  // through the type's print slot; scanning overwrites the value with what the text holds.
  KoString& PrintToKoString(KoString& out) const;
  KoObjId& ScanFromKoString(const KoString& text);

  // Type-table handlers of code 15.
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

static_assert(sizeof(KoObjId) == 12, "object ids lie 12 bytes apart in application objects");
