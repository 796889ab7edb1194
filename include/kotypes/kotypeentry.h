#pragma once
// Type codes, data formats and one row of the type table. Every value that is stored, sent,
// compared or printed is handled by its type code through a row of per-type handlers.
#include <cstdint>

#include "kotypes/kotypes_export.h"

class KoString;
class MemFile;
struct KoIdxBounds;

// One signed byte naming a type: 0 char ... 25 d_Interval, 100 the empty type.
using KoTypeId = int8_t;

// The format byte of every store, load, length, translate and compare call.
//   8: values are objects in memory.
//   otherwise a byte stream: low seven bits 2 = big-endian, any other value little-endian;
//   bit 0x80 asks for the index-key form (only the collating strings have one).
using KoDataFormat = uint8_t;
constexpr KoDataFormat KoDF_LITTLE = 1;       // files and wire
constexpr KoDataFormat KoDF_BIG = 2;
constexpr KoDataFormat KoDF_MEMORY = 8;       // objects in memory
constexpr KoDataFormat KoDF_KEY = 0x80;       // index-key bit
constexpr KoDataFormat KoDF_LITTLE_KEY = 0x81;
constexpr KoDataFormat KoDF_BIG_KEY = 0x82;

// Status codes of the compares.
constexpr int KoCMP_BUFFER_END = 2101;        // a buffer ended, or a cut key decided the result
constexpr int KoCMP_CUT_KEY_TOO_LONG = -2999; // a cut key text of 254 bytes or more

// Compare of n values at a and b, with lenA and lenB bytes available (0: as many as n values
// need). Result: the sign orders a against b. status is set to 0 on entry, then 2101 or -2999.
using KoCmpFuncPtr = int (*)(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b,
                             uint32_t n, int& status);
// Construct or destroy count values in place, the first at p, each next one stride bytes on.
using KoConstructorPtr = void (*)(void* p, uint32_t count, uint32_t stride);
using KoDestructorPtr = void (*)(void* p, uint32_t count, uint32_t stride);

using KoCreateFn = void* (*)(uint32_t n);
using KoDeleteFn = void* (*)(void* p, uint32_t n);
// Store n memory values into a disk buffer; answers the bytes written.
using KoStoreFn = uint32_t (*)(void* dst, const void* src, KoDataFormat format, uint32_t n);
// Load n values from srcLen bytes of disk form into memory values; answers the bytes consumed,
// or KoLOAD_FAILED when the input is malformed or shorter than it claims (nothing is read past
// srcLen).
using KoLoadFn = uint32_t (*)(void* dst, const void* src, KoDataFormat format, uint32_t n, uint32_t srcLen);
constexpr uint32_t KoLOAD_FAILED = 0xFFFFFFFFu;
using KoSizeGetFn = uint32_t (*)(const void* data, KoDataFormat dataFormat, KoDataFormat diskFormat, uint32_t n);
using KoSizeGetFromMemFileFn = uint32_t (*)(MemFile& file, KoDataFormat diskFormat, uint32_t n);
using KoEvalAndBoundFn = float (*)(KoIdxBounds* range, uint8_t& op, const void* key, KoDataFormat format,
                                   uint32_t length, KoIdxBounds* seen);
using KoConvertToKoStringFn = KoString* (*)(const void* values, uint32_t n);
using KoConvertFromKoStringFn = void* (*)(const KoString& text, uint32_t n);
using KoTranslateFn = uint32_t (*)(void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                                   KoDataFormat srcFormat, uint32_t srcLen);
using KoPrintToStringFn = KoString& (*)(KoString& out, const void* values, const char* format, uint32_t n);
using KoScanFromStringFn = void* (*)(void* values, const KoString& text, const char* format, uint32_t n);

// One row of the type table, slots in their order. A slot a type lacks is null.
struct KoTypeEntry {
  const char* name;                                // 0
  KoCreateFn create;                               // 1
  KoDeleteFn destroy;                              // 2  (Delete)
  KoStoreFn store;                                 // 3
  KoLoadFn load;                                   // 4
  KoSizeGetFn sizeGet;                             // 5
  KoSizeGetFromMemFileFn sizeGetFromMemFile;       // 6
  KoCmpFuncPtr compare;                            // 7
  KoEvalAndBoundFn evalAndBound;                   // 8
  KoConvertToKoStringFn convertToKoString;         // 9
  KoConvertFromKoStringFn convertFromKoString;     // 10
  KoConstructorPtr constructor;                    // 11
  KoDestructorPtr destructor;                      // 12
  KoTranslateFn translate;                         // 13
  const char* defaultFormat;                       // 14 (ExchangeFormat replaces it)
  KoPrintToStringFn printToString;                 // 15
  KoScanFromStringFn scanFromString;               // 16
  uint16_t memLen;                                 // 17: memory length of one value
  uint16_t fixed;                                  //     and the fixed flag
};
