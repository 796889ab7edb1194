#pragma once
// KoTypeMgr: the only door to the type table. Every operation maps a type code to its row and
// forwards to the row's handler; the manager keeps no state, so every member is static and any
// KoTypeMgr object (kocore passes one around) calls the same table.
//
// Codes: 0-25 and 100 have rows; IsValidType is 1 for 0-25. A code without a row, or a row
// without the slot asked for, answers 0 / null instead of calling through a null slot.
#include <cstdint>

#include "kotypes/kotypeentry.h"
#include "kotypes/kotypes_export.h"

class KoString;
class MemFile;
struct KoIdxBounds;

// The srcLen the unbounded Load passes: the loaders then trust the value's own length prefix
// for how many bytes lie at src (they still check that the texts or elements fill exactly the
// length it gives).
constexpr uint32_t KoLEN_UNBOUNDED = 0xFFFFFFFFu;
// A buffer given to NameGet holds at least this many bytes (the longest name and its zero).
constexpr uint32_t KoTYPE_NAME_SIZE = 16;

class KOTYPES_API KoTypeMgr {
 public:
  static int IsValidType(KoTypeId code);

  // n values: basic types (0-10, 14) a plain array of n values (uninitialised); every other type
  // one value for n below 2, else a block with the 32-bit count n in front of the values. Null
  // when n times the value size overflows or the allocation fails.
  static void* Create(KoTypeId code, uint32_t n);
  // Frees what Create(code, n) made, with the same n; null p does nothing. Answers null.
  static void* Delete(KoTypeId code, void* p, uint32_t n);

  // n memory values into their disk form; answers the bytes written (0 for a value that has no
  // disk form, such as a text array beyond 65535 bytes).
  static uint32_t Store(KoTypeId code, void* dst, const void* src, KoDataFormat format, uint32_t n);
  // n values from disk form. The bounded form reads nothing past srcLen bytes and answers
  // KoLOAD_FAILED when the input is shorter than it claims or malformed; use it for anything
  // that came from a file or the network. The unbounded form is for fixed types and for trusted
  // memory: it passes KoLEN_UNBOUNDED, so a variable type believes its own length prefix.
  static uint32_t Load(KoTypeId code, void* dst, const void* src, KoDataFormat format, uint32_t n);
  static uint32_t Load(KoTypeId code, void* dst, const void* src, KoDataFormat format, uint32_t n,
                       uint32_t srcLen);

  // With a buffer (KoTYPE_NAME_SIZE bytes): copies the name there and answers the buffer;
  // without: the table's own name.
  static const char* NameGet(KoTypeId code, char* buffer = nullptr);
  // Disk length of n values: memory values when dataFormat has bit 8, else the prefix at data.
  static uint32_t DiskLenGet(KoTypeId code, const void* data, KoDataFormat diskFormat, uint32_t n,
                             KoDataFormat dataFormat);
  // Disk length of the n values at the file's current position (not moved); 0 when not there.
  static uint32_t DiskLenGetFromMemFile(KoTypeId code, MemFile& file, KoDataFormat format, uint32_t n);
  // Memory length of n values, cut to 16 bits.
  static uint16_t MemLenGet(KoTypeId code, uint32_t n);
  static uint16_t IsFixed(KoTypeId code);

  static int Cmp(KoTypeId code, const void* a, const void* b, uint32_t n, KoDataFormat format);
  static int Cmp(KoTypeId code, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                 KoDataFormat format, int& status);
  static KoCmpFuncPtr CmpFuncPtrGet(KoTypeId code);
  static float EvalAndBound(KoTypeId code, KoIdxBounds* range, uint8_t& op, const void* key, KoDataFormat format,
                            uint32_t length, KoIdxBounds* seen);

  static KoString* ConvertToKoString(const void* values, KoTypeId code, uint32_t n);
  static void* ConvertFromKoString(const KoString& text, KoTypeId code, uint32_t n);
  static KoConstructorPtr ConstructorPtrGet(KoTypeId code);
  static KoDestructorPtr DestructorPtrGet(KoTypeId code);

  // Converts one value between memory and disk forms (or copies disk to disk); answers the bytes
  // written, 0 when a disk source is malformed.
  static uint32_t Translate(KoTypeId code, void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                            KoDataFormat srcFormat, uint32_t srcLen);

  // format null: the type's current default format.
  static KoString& PrintToKoString(KoTypeId code, KoString& out, const void* values, const char* format,
                                   uint32_t n);
  // May answer a new array in place of values (see the conversion rule); the caller keeps the
  // answer.
  static void* ScanFromKoString(KoTypeId code, void* values, const KoString& text, const char* format, uint32_t n);
  // Answers the current default format; a non-null format becomes the new default. The pointer
  // is kept, not copied: it must outlive its time as the default.
  static const char* ExchangeFormat(KoTypeId code, const char* format);
};
