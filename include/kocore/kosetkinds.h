#pragma once
// The kinds and modes of sets and class extents: how a set holds its elements, which store it
// has, where a positioned read counts from, and the order of an extent.
#include <cstdint>

enum KoAccessMethod : int32_t {
  KoAM_REFERENCE = 1,  // elements are lazy references
  KoAM_POINTER = 2,    // elements are object pointers
};

enum KoSetType : int32_t {
  KoST_NONE = 0,
  KoST_CSET = 1,    // compact store
  KoST_LSET = 2,    // large store
  KoST_HSET = 3,    // hashed store
  KoST_ALLSET = 4,  // a class extent: no store of its own
};

// Where a move counts from. A plain int, the same type the dictionary's sets use for their
// positions. A target outside the elements gives -2005 and leaves the position unchanged.
using KoSeekMode = int;
constexpr KoSeekMode KoSM_START = 0;
constexpr KoSeekMode KoSM_CURRENT = 1;
constexpr KoSeekMode KoSM_END = 2;  // position 0 is the last element

enum KoSortOp : int32_t {
  KoSO_ASCENDING = 0,
  KoSO_DESCENDING = 1,
};
