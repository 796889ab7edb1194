#pragma once
// The compare functions of the basic types and of the three text types. Each has the
// KoCmpFuncPtr signature: n values at a against n values at b, in memory form (format 8) or in
// the disk form of the format's byte order, never reading past lenA or lenB bytes (0: as many as
// n values need). The result's sign orders a against b; status is 0, or KoCMP_BUFFER_END when a
// buffer ended before n values were compared or the result rests on a cut key, or
// KoCMP_CUT_KEY_TOO_LONG (result -1) for a cut key text of 254 bytes or more.
//
// The basic compares return -1, 0 or 1; the text compares may return any difference. While the
// compare mode (GetKoMagic) is non-zero, '*' and '?' in the texts of b are wildcards.
#include <cstdint>

#include "kotypes/kotypeentry.h"
#include "kotypes/kotypes_export.h"

// char (0): signed bytes
KOTYPES_API int CharCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                            int& status);
// byte (10): unsigned bytes
KOTYPES_API int ByteCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                            int& status);
// short (1)
KOTYPES_API int ShortCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                             int& status);
// word (5)
KOTYPES_API int WordCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                            int& status);
// long (2)
KOTYPES_API int LongCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                            int& status);
// dword (6) and BlockId (14)
KOTYPES_API int DwordCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                             int& status);
// int (7)
KOTYPES_API int IntCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                           int& status);
// unsigned (8) and enum (9)
KOTYPES_API int UnsignedCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                                int& status);
// float (4) and d_Interval (25)
KOTYPES_API int FloatCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                             int& status);
// double (3)
KOTYPES_API int DoubleCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                              int& status);

// KoString (11): unsigned bytes
KOTYPES_API int StringCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                              int& status);
// KoIString (20): by its collation; sort keys byte by byte
KOTYPES_API int KoIStringCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                                 int& status);
// KoCaseIString (21): by its collation; sort keys byte by byte
KOTYPES_API int KoCaseIStringCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                                     int& status);
