#pragma once
// C truncation of a float toward zero for the ODMG calendar arithmetic, saturated at the
// 32-bit range (and 0 for NaN) where the plain conversion would be undefined.
#include <cmath>
#include <cstdint>

namespace kotypes::odmg {

inline int32_t truncToInt32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace kotypes::odmg
