#pragma once
// How far a lock, watch, store, delete or check-out reaches from an object along the
// references its record holds.
#include <cstdint>

enum KoDepthMode : int32_t {
  KoDM_OBJECT = 0,     // the object only
  KoDM_DEPENDENT = 1,  // also through members with modifier bit 0x08 (dependent references)
  KoDM_DIRECT = 2,     // also through members without 0x200 (direct references)
  KoDM_ALL = 3,        // every reference, lazy ones included
};
