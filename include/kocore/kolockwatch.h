#pragma once
// Lock modes, depth modes, watch events and the two request values that an application passes
// to Lock, Unlock, Watch and UnsetWatch: KoLockSpec and KoWatchSpec.
//
// A lock mode is 16 bits:
//   bits 10-15  the mode's own bit (one of six)
//   bits 4-9    own bits of the modes that may be granted while this one is held (bit 4+i for 10+i)
//   bit 3       set in the two implicit transaction locks
//   bits 0-2    accesses other clients keep while it is held: 1 delete, 2 update, 4 read
// A larger value is a stronger lock (unsigned comparison).
//
// Lock word of a set (Encode/Decode): one byte per depth (byte d for depth d), one bit per base
// mode in each byte: 0x01 NODELETE, 0x02 SHARED, 0x04 UPDATE, 0x08 DELETE, 0x10 EXCLUSIVE, 0x20 SOLE
// (the mode shifted right by 10; the implicit modes encode as their base modes).
// Watch word: the event mask in the byte of its depth, mask 3 written as 2 and 2 read back as 3.
#include <cstdint>

#include "kocore/kocallback.h"
#include "kocore/kocore_export.h"
#include "kocore/kodepthmode.h"

using KoLockMode = uint16_t;

constexpr KoLockMode KoLM_NONE = 0x3F7;
constexpr KoLockMode KoLM_NODELETE = 0x476;
constexpr KoLockMode KoLM_SHARED = 0x834;
constexpr KoLockMode KoLM_UPDATE = 0x1014;
constexpr KoLockMode KoLM_TXUPDATE = 0x101C;
constexpr KoLockMode KoLM_DELETE = 0x2004;
constexpr KoLockMode KoLM_TXDELETE = 0x200C;
constexpr KoLockMode KoLM_EXCLUSIVE = 0x4000;
constexpr KoLockMode KoLM_SOLE = 0x8000;

// Watch events (bits of a 16-bit mask).
constexpr uint16_t KoWM_STORE = 1;
constexpr uint16_t KoWM_DATA = 2;  // with KoWM_STORE: other clients' stores come with the new data
constexpr uint16_t KoWM_STORE_DATA = 3;
constexpr uint16_t KoWM_DELETE = 4;
constexpr uint16_t KoWM_NEW = 8;
constexpr uint16_t KoWM_LOCK = 16;
constexpr uint16_t KoWM_UNLOCK = 32;

class KoLockDesc;
class KoWatchDesc;

class KOCORE_API KoLockSpec {
 public:
  KoLockSpec() = default;
  KoLockSpec(KoLockMode lockMode, KoDepthMode lockDepth) : mode(lockMode), depth(lockDepth) {}
  KoLockSpec(KoLockMode lockMode, KoDepthMode lockDepth, uint8_t isPersistent)
      : mode(lockMode), depth(lockDepth), persistent(isPersistent) {}
  // Mode, depth and persistent flag of a descriptor; null gives the default request.
  explicit KoLockSpec(const KoLockDesc* desc);
  KoLockSpec(const KoLockSpec&) = default;
  KoLockSpec& operator=(const KoLockSpec&) = default;
  KoLockSpec& operator=(KoLockMode lockMode) {
    mode = lockMode;
    return *this;
  }
  KoLockSpec& operator=(KoDepthMode lockDepth) {
    depth = lockDepth;
    return *this;
  }

  // ORs this request's bit into the word: 0; -2998 for KoLM_NONE, -2002 for a value that is no lock
  // mode, -2048 when the bit is already set (the word is unchanged on every failure).
  int Encode(uint32_t& word) const;
  // Mode and depth of the word's first entry (lowest depth, weakest mode); KoLM_NONE and depth
  // 0 for an empty word. The persistent flag is left as it was.
  void Decode(uint32_t word);

  KoLockMode mode = KoLM_NONE;
  KoDepthMode depth = KoDM_OBJECT;
  uint8_t persistent = 0;
  uint16_t reserved = 0;
};

class KOCORE_API KoWatchSpec {
 public:
  KoWatchSpec() = default;
  KoWatchSpec(uint16_t watchMode, KoDepthMode watchDepth) : mode(watchMode), depth(watchDepth) {}
  KoWatchSpec(uint16_t watchMode, KoDepthMode watchDepth, const KoMethodRef& method)
      : mode(watchMode), depth(watchDepth), callback(method) {}
  // Mode, depth and target of a descriptor; null gives the empty request.
  explicit KoWatchSpec(const KoWatchDesc* desc);
  KoWatchSpec(const KoWatchSpec&) = default;
  KoWatchSpec& operator=(const KoWatchSpec&) = default;
  KoWatchSpec& operator=(uint16_t watchMode) {
    mode = watchMode;
    return *this;
  }
  KoWatchSpec& operator=(KoDepthMode watchDepth) {
    depth = watchDepth;
    return *this;
  }
  KoWatchSpec& operator=(const KoMethodRef& method) {
    callback = method;
    return *this;
  }

  // Three-way order (target, mode, depth, then the callback objects' serial numbers when both
  // name one); 0 when equal.
  int operator!=(const KoWatchSpec& other) const;

  // 0, or -2049 when one of the request's bits is already in the word (word unchanged).
  int Encode(uint32_t& word) const;
  void Decode(uint32_t word);

  uint16_t mode = 0;
  KoDepthMode depth = KoDM_OBJECT;
  uint32_t target = 0;  // serial number of the watching KoCallback; 0: the object that sets it
  KoMethodRef callback;
};

// The nine values a lock request may carry (KoLM_NONE and the eight modes).
KOCORE_API int KoIsLockMode(KoLockMode mode);
