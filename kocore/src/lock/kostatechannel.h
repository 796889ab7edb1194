#pragma once
// KoStateChannel: what an object-state answer needs of the request channel: typed values in the
// type manager's little-endian disk form, the channel's enumeration form, and the peer's
// protocol version. The request channel implements it; values are read and written in the
// current message, and each call answers 0 or the channel's error.
#include <cstdint>

#include "kotypes/kotypeentry.h"

// Type codes that object-state answers carry.
constexpr KoTypeId kWireChar = 0;
constexpr KoTypeId kWireShort = 1;
constexpr KoTypeId kWireLong = 2;
constexpr KoTypeId kWireWord = 5;
constexpr KoTypeId kWireDword = 6;
constexpr KoTypeId kWireString = 11;
constexpr KoTypeId kWireRef = 17;

class KoStateChannel {
 public:
  virtual int GetPeerVersion() = 0;
  virtual int ReadValue(void* destination, KoTypeId code, uint32_t count) = 0;
  virtual int WriteValue(const void* source, KoTypeId code, uint32_t count) = 0;
  virtual int ReadEnum(int32_t& value) = 0;
  virtual int WriteEnum(int32_t value) = 0;

 protected:
  ~KoStateChannel() = default;
};
