#pragma once
// KoIntegerForm: the fixed-width integer types, told by their compare function. A single value of
// one of them orders as the plain number its bytes hold (memory form, or the little-endian disk
// and key form, which are the same bytes on this platform), so that hot loops (sorting, matching
// records) compare the numbers themselves instead of calling the type manager for each value.
#include <cstdint>

#include "kotypes/kocompare.h"

struct KoIntegerForm {
  KoCmpFuncPtr compare;
  uint8_t width;
  bool isSigned;

  // The value of the width bytes at p.
  int64_t ValueAt(const uint8_t* p) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= uint32_t(p[i]) << (8 * i);
    if (!isSigned) return v;
    const uint32_t sign = uint32_t(1) << (8 * width - 1);
    return static_cast<int64_t>(v ^ sign) - static_cast<int64_t>(sign);
  }
};

// The form a compare function stands for, or null when it is no plain integer compare.
inline const KoIntegerForm* KoIntegerFormOf(KoCmpFuncPtr compare) {
  static constexpr KoIntegerForm kForms[] = {
      {CharCompare, 1, true},  {ByteCompare, 1, false},  {ShortCompare, 2, true}, {WordCompare, 2, false},
      {LongCompare, 4, true},  {DwordCompare, 4, false}, {IntCompare, 4, true},   {UnsignedCompare, 4, false},
  };
  for (const KoIntegerForm& f : kForms) {
    if (f.compare == compare) return &f;
  }
  return nullptr;
}
