// The lock and watch requests and their words (layouts in kocore/kolockwatch.h).
#include "kocore/kolockwatch.h"

#include "lock/kolockentry.h"
#include "lock/kolockmode.h"

namespace {

constexpr int kBaseModeCount = 6;  // the base modes' bits of a depth byte: indexes 0-5
constexpr int kWordBits = 32;
constexpr int kBitsPerDepth = 8;
constexpr uint32_t kByteMask = 0xFF;
constexpr uint32_t kLockWordModeBits = 0x3F;  // the six base-mode bits of one depth byte
constexpr uint16_t kWatchDataOnly = KoWM_DATA;
constexpr int kErrIllegalCall = -2998;
constexpr int kErrIllegalParameter = -2002;
constexpr int kErrLockBitSet = -2048;
constexpr int kErrWatchBitSet = -2049;

// Depths 0 to 3 each have their own byte of the word: depth 2 shifts by 16. The modulo keeps the
// shift below 32, since shifting a 32-bit word further is undefined.
uint32_t depthShift(KoDepthMode depth) {
  return (static_cast<uint32_t>(kBitsPerDepth) * static_cast<uint32_t>(depth)) % kWordBits;
}

// The number of the lowest non-zero byte of a non-zero word.
int lowestByte(uint32_t word) {
  int byte = 0;
  while (((word >> (byte * kBitsPerDepth)) & kByteMask) == 0) ++byte;
  return byte;
}

}  // namespace

KoLockSpec::KoLockSpec(const KoLockDesc* desc) {
  if (desc == nullptr) return;
  mode = desc->GetMode();
  depth = desc->depth;
  persistent = desc->IsPersistent();
}

// Moves the mode's own bits, bit 10 and up, into the byte of the depth. The word is changed only
// on success, so several specs can be packed into one word, and a bit already set there is refused
// instead of merged.
int KoLockSpec::Encode(uint32_t& word) const {
  if (mode == KoLM_NONE) return kErrIllegalCall;
  if (lockModeToIndex(mode) == kLockIndexNone) return kErrIllegalParameter;
  uint32_t bit = static_cast<uint32_t>(mode >> kLockOwnShift) << depthShift(depth);
  if ((word & bit) != 0) return kErrLockBitSet;
  word |= bit;
  return 0;
}

// Only the lowest non-zero byte and its lowest mode bit are read: 0x0600 gives depth 1 and, from
// bits 0x06, index 1, KoLM_SHARED. persistent has no place in the word and keeps its value.
void KoLockSpec::Decode(uint32_t word) {
  mode = KoLM_NONE;
  depth = KoDM_OBJECT;
  if (word == 0) return;
  int byte = lowestByte(word);
  depth = static_cast<KoDepthMode>(byte);
  uint32_t bits = (word >> (byte * kBitsPerDepth)) & kLockWordModeBits;
  for (int i = 0; i < kBaseModeCount; ++i) {
    if ((bits & (1u << i)) != 0) {
      mode = static_cast<KoLockMode>(lockIndexToMode(0, i));
      return;
    }
  }
}

KoWatchSpec::KoWatchSpec(const KoWatchDesc* desc) {
  if (desc == nullptr) return;
  mode = desc->mode;
  depth = desc->depth;
  target = desc->target;
}

// A three-way comparison: 1 or -1 gives an order, 0 means equal. Specs where either callback is
// missing count as equal once target, mode and depth agree.
int KoWatchSpec::operator!=(const KoWatchSpec& other) const {
  if (target != other.target) return target > other.target ? 1 : -1;
  if (mode != other.mode) return mode > other.mode ? 1 : -1;
  if (depth != other.depth) return depth > other.depth ? 1 : -1;
  KoCallback* mine = callback.GetObject();
  KoCallback* theirs = other.callback.GetObject();
  if (mine == nullptr || theirs == nullptr) return 0;
  if (mine->GetSerial() == theirs->GetSerial()) return 0;
  return mine->GetSerial() > theirs->GetSerial() ? 1 : -1;
}

int KoWatchSpec::Encode(uint32_t& word) const {
  // The data bit alone stands for KoWM_STORE_DATA here; Decode adds KoWM_STORE back.
  uint32_t mask = mode == KoWM_STORE_DATA ? kWatchDataOnly : mode;
  uint32_t bits = mask << depthShift(depth);
  if ((word & bits) != 0) return kErrWatchBitSet;
  word |= bits;
  return 0;
}

void KoWatchSpec::Decode(uint32_t word) {
  mode = 0;
  depth = KoDM_OBJECT;
  if (word == 0) return;
  int byte = lowestByte(word);
  depth = static_cast<KoDepthMode>(byte);
  uint16_t bits = static_cast<uint16_t>((word >> (byte * kBitsPerDepth)) & kByteMask);
  if ((bits & KoWM_DATA) != 0) bits |= KoWM_STORE;
  mode = bits;
}
