#pragma once
// How far a lock, watch, store, delete or check-out reaches from an object along the
// references its record holds.
#include <cstdint>

enum KoDepthMode : int32_t {
  KoDM_OBJECT = 0,     // the object only
  KoDM_DEPENDENT = 1,  // dependent references only
  KoDM_DIRECT = 2,     // every direct reference and the dependent lazy ones
  KoDM_ALL = 3,        // every reference, lazy ones included
};
