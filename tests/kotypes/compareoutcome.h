#pragma once
// What the text compare tests share: the compare mode set for one scope, and a compare's outcome
// as the sign of its result with its status.
#include <cstdint>
#include <ostream>

#include "kotypes/komagic.h"

namespace comparetest {

class PatternMode {
 public:
  explicit PatternMode(uint16_t mode) : saved_(GetKoMagic()) { SetKoMagic(mode); }
  ~PatternMode() { SetKoMagic(saved_); }

 private:
  uint16_t saved_;
};

struct Outcome {
  int sign;
  int status;
  bool operator==(const Outcome&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{sign " << o.sign << ", status " << o.status << "}";
}

inline int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace comparetest
