#pragma once
// One side of a text compare: n texts in memory form (an array of text objects) or in the disk
// form of an array, walked text by text. The disk form of the text types:
//
//   | offset     | width | content                                                        |
//   |------------|-------|----------------------------------------------------------------|
//   | 0          | 1     | flag byte (collating strings only; bit 0x80: a sort key)         |
//   | h - 2      | 2     | T: the sum of (length + 1) of the texts, in the format's order   |
//   | h          | T     | the texts, each ended by a zero                                  |
//
// with a header of h = 2 bytes for KoString and 3 for the collating strings. An index key may be
// cut to its key length: its usable length is then below T, and its last text ends at the cut.
#include <cstdint>

#include "byteorder.h"
#include "textspan.h"

namespace kotypes {

constexpr uint32_t kStringHeader = 2;        // KoString: T only
constexpr uint32_t kCollatingHeader = 3;     // KoIString, KoCaseIString: flag byte, then T
constexpr uint32_t kCutKeyTextLimit = 254;   // cut keys of this many usable bytes are refused

class DiskTexts {
 public:
  // Reads the header at base; false when a given length does not even hold it.
  bool open(const void* base, uint32_t len, uint32_t header, uint8_t format) {
    const auto* p = static_cast<const uint8_t*>(base);
    if (len != 0 && len < header) return false;
    flag_ = header == kCollatingHeader ? p[0] : 0;
    total_ = get16(p + header - 2, format);
    usable_ = len == 0 || len - header >= total_ ? total_ : len - header;
    texts_ = p + header;
    pos_ = 0;
    return true;
  }
  // Shortens the usable part by one byte (the collating compares drop the last byte of a cut b).
  void dropLastUsableByte() {
    if (usable_) --usable_;
  }

  uint8_t flag() const { return flag_; }
  uint32_t total() const { return total_; }
  uint32_t usable() const { return usable_; }
  bool cut() const { return usable_ < total_; }
  // The usable bytes from the current text on.
  uint32_t remaining() const { return usable_ - pos_; }

  // The current text, exactly; and the usable bytes from it on, which compare as that text.
  TextSpan current() const { return TextSpan::within(texts_ + pos_, usable_ - pos_); }
  TextSpan region() const { return {texts_ + pos_, usable_ - pos_}; }
  // Moves past the current text and its zero; false when no usable byte is left for the next.
  bool next() {
    uint32_t step = current().len + 1;
    pos_ = step >= usable_ - pos_ ? usable_ : pos_ + step;
    return pos_ < usable_;
  }

 private:
  const uint8_t* texts_ = nullptr;
  uint32_t total_ = 0, usable_ = 0, pos_ = 0;
  uint8_t flag_ = 0;
};

// Where the current pair of texts stands in its operands; in memory form nothing is cut.
struct CutState {
  bool aCut = false, bCut = false;
  uint32_t aTotal = 0, bTotal = 0;  // T of each side
  uint32_t aLeft = 0, bLeft = 0;    // usable bytes from the current text on

  static CutState of(const DiskTexts& a, const DiskTexts& b) {
    return {a.cut(), b.cut(), a.total(), b.total(), a.remaining(), b.remaining()};
  }
};

// What one pair of texts gives: the order, and status 2101 when a cut decided it.
struct PairResult {
  int order;
  int status;
};

}  // namespace kotypes
