#pragma once
// KoCompareMode: the process-wide compare mode set for the life of a scope and put back on every
// return. Queries evaluate their trees under the pattern mode (condition values may hold '*', '?'
// and open date parts) and position, bound and order index keys under the value mode (stored
// bytes compare exactly). The caller holds the API lock, as the mode word asks.
#include <cstdint>

#include "kotypes/komagic.h"

constexpr uint16_t kKoValueCompareMode = 0;
constexpr uint16_t kKoPatternCompareMode = 1;

class KoCompareMode {
 public:
  explicit KoCompareMode(uint16_t mode) : saved_(GetKoMagic()) { SetKoMagic(mode); }
  ~KoCompareMode() { SetKoMagic(saved_); }
  KoCompareMode(const KoCompareMode&) = delete;
  KoCompareMode& operator=(const KoCompareMode&) = delete;
  // The mode in effect before this scope set its own.
  uint16_t Saved() const { return saved_; }

 private:
  uint16_t saved_;
};
