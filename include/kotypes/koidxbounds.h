#pragma once
// KoIdxBounds: the search bounds of an index, as the key position estimates read and gather
// them (KoTypeMgr::EvalAndBound). Keys are bytes in the type's disk form; a null key is an open
// side. As the range of an index it holds the index's lowest and highest keys; as the bounds
// seen so far the estimates put copies of condition keys into its open sides.
//
// The lengths are 32-bit, so keys of any length keep their whole bytes (a one-byte length would
// cut keys over 255 bytes). The record owns nothing by itself: the destructor frees nothing,
// because a range usually points into index pages. Whoever owns a record whose keys the
// estimates noted releases them with ReleaseKeys.
#include <cstdint>

#include "kotypes/kotypes_export.h"

// Condition bits of an estimate's operator byte.
constexpr uint8_t KoOP_EQUAL = 1;
constexpr uint8_t KoOP_LESS = 2;
constexpr uint8_t KoOP_GREATER = 4;
constexpr uint8_t KoOP_WILDCARD = 8;  // set by the text estimates on an equality key with '*' or '?'
constexpr uint8_t KoOP_LESS_EQUAL = KoOP_LESS | KoOP_EQUAL;
constexpr uint8_t KoOP_GREATER_EQUAL = KoOP_GREATER | KoOP_EQUAL;
constexpr uint8_t KoOP_NOT_EQUAL = KoOP_LESS | KoOP_GREATER;

struct KOTYPES_API KoIdxBounds {
  uint8_t* lowerKey = nullptr;  // lowest key, null while that side is open
  uint8_t* upperKey = nullptr;  // highest key, null while that side is open
  uint32_t lowerLength = 0;     // total bytes of the lower key
  uint32_t upperLength = 0;     // total bytes of the upper key
  uint8_t lowerOp = KoOP_GREATER_EQUAL;
  uint8_t upperOp = KoOP_LESS_EQUAL;

  // A copy of the n bytes at key from kotypes' heap, released by FreeKey; null (after the
  // out-of-memory report) when memory is short.
  static uint8_t* CopyKey(const void* key, uint32_t n);
  static void FreeKey(uint8_t* key);
  // Frees both keys, which must have been noted by the estimates or made by CopyKey, and opens
  // both sides.
  void ReleaseKeys();
};
