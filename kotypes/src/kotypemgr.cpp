/*
 * Carries out operations on values whose type is known only as a code, by calling the function in
 * that code's row of the type table. A method fetches the row, tests the slot and calls it, or
 * gives a neutral answer such as null, zero or KoLOAD_FAILED when the slot is empty. The class
 * keeps no state here apart from the table. ExchangeFormat alone asks for a writable row, and the
 * default format it sets is what later prints and scans without a format use.
 */
#include "kotypes/kotypemgr.h"

#include <cstring>

#include "kotypes/kostring.h"
#include "typetable.h"

using kotypes::typeRow;

int KoTypeMgr::IsValidType(KoTypeId code) { return code >= 0 && code <= kotypes::kLastTypeCode; }

void* KoTypeMgr::Create(KoTypeId code, uint32_t n) {
  const KoTypeEntry& row = typeRow(code);
  return row.create ? row.create(n) : nullptr;
}

void* KoTypeMgr::Delete(KoTypeId code, void* p, uint32_t n) {
  const KoTypeEntry& row = typeRow(code);
  return row.destroy ? row.destroy(p, n) : nullptr;
}

uint32_t KoTypeMgr::Store(KoTypeId code, void* dst, const void* src, KoDataFormat format, uint32_t n) {
  const KoTypeEntry& row = typeRow(code);
  return row.store ? row.store(dst, src, format, n) : 0;
}

uint32_t KoTypeMgr::Load(KoTypeId code, void* dst, const void* src, KoDataFormat format, uint32_t n) {
  // Without a source length the load slot has no real end to check against, so the caller must
  // know that src holds n whole values.
  return Load(code, dst, src, format, n, KoLEN_UNBOUNDED);
}

uint32_t KoTypeMgr::Load(KoTypeId code, void* dst, const void* src, KoDataFormat format, uint32_t n,
                         uint32_t srcLen) {
  const KoTypeEntry& row = typeRow(code);
  // A missing slot answers KoLOAD_FAILED rather than 0, since 0 is also the byte count of a load
  // of no values.
  return row.load ? row.load(dst, src, format, n, srcLen) : KoLOAD_FAILED;
}

const char* KoTypeMgr::NameGet(KoTypeId code, char* buffer) {
  const char* name = typeRow(code).name;
  if (!name) name = "";
  // Without a buffer the caller gets the table's own string. A buffer must have room for
  // KoTYPE_NAME_SIZE bytes; a longer name is cut to leave space for the terminator.
  if (!buffer) return name;
  size_t len = std::strlen(name);
  if (len >= KoTYPE_NAME_SIZE) len = KoTYPE_NAME_SIZE - 1;
  std::memcpy(buffer, name, len);
  buffer[len] = 0;
  return buffer;
}

uint32_t KoTypeMgr::DiskLenGet(KoTypeId code, const void* data, KoDataFormat diskFormat, uint32_t n,
                               KoDataFormat dataFormat) {
  const KoTypeEntry& row = typeRow(code);
  // The slot takes the data format before the disk format, the reverse of this method's
  // parameters.
  return row.sizeGet ? row.sizeGet(data, dataFormat, diskFormat, n) : 0;
}

uint32_t KoTypeMgr::DiskLenGetFromMemFile(KoTypeId code, MemFile& file, KoDataFormat format, uint32_t n) {
  const KoTypeEntry& row = typeRow(code);
  return row.sizeGetFromMemFile ? row.sizeGetFromMemFile(file, format, n) : 0;
}

// The result has 16 bits, so it is the memory size only while memLen times n stays within 65535.
uint16_t KoTypeMgr::MemLenGet(KoTypeId code, uint32_t n) { return static_cast<uint16_t>(typeRow(code).memLen * n); }

uint16_t KoTypeMgr::IsFixed(KoTypeId code) { return typeRow(code).fixed; }

int KoTypeMgr::Cmp(KoTypeId code, const void* a, const void* b, uint32_t n, KoDataFormat format) {
  int status = 0;
  return Cmp(code, 0, a, 0, b, n, format, status);
}

int KoTypeMgr::Cmp(KoTypeId code, uint32_t lenA, const void* a, uint32_t lenB, const void* b, uint32_t n,
                   KoDataFormat format, int& status) {
  const KoTypeEntry& row = typeRow(code);
  // Cleared before the slot is tested, so status is defined even for a type without a comparison,
  // whose result of 0 reads the same as equality.
  status = 0;
  return row.compare ? row.compare(format, lenA, a, lenB, b, n, status) : 0;
}

KoCmpFuncPtr KoTypeMgr::CmpFuncPtrGet(KoTypeId code) { return typeRow(code).compare; }

float KoTypeMgr::EvalAndBound(KoTypeId code, KoIdxBounds* range, uint8_t& op, const void* key, KoDataFormat format,
                              uint32_t length, KoIdxBounds* seen) {
  const KoTypeEntry& row = typeRow(code);
  return row.evalAndBound ? row.evalAndBound(range, op, key, format, length, seen) : 0.0f;
}

KoString* KoTypeMgr::ConvertToKoString(const void* values, KoTypeId code, uint32_t n) {
  const KoTypeEntry& row = typeRow(code);
  return row.convertToKoString ? row.convertToKoString(values, n) : nullptr;
}

void* KoTypeMgr::ConvertFromKoString(const KoString& text, KoTypeId code, uint32_t n) {
  const KoTypeEntry& row = typeRow(code);
  return row.convertFromKoString ? row.convertFromKoString(text, n) : nullptr;
}

KoConstructorPtr KoTypeMgr::ConstructorPtrGet(KoTypeId code) { return typeRow(code).constructor; }

KoDestructorPtr KoTypeMgr::DestructorPtrGet(KoTypeId code) { return typeRow(code).destructor; }

uint32_t KoTypeMgr::Translate(KoTypeId code, void* dst, KoDataFormat dstFormat, uint32_t dstLen, const void* src,
                              KoDataFormat srcFormat, uint32_t srcLen) {
  const KoTypeEntry& row = typeRow(code);
  return row.translate ? row.translate(dst, dstFormat, dstLen, src, srcFormat, srcLen) : 0;
}

KoString& KoTypeMgr::PrintToKoString(KoTypeId code, KoString& out, const void* values, const char* format,
                                     uint32_t n) {
  const KoTypeEntry& row = typeRow(code);
  if (row.printToString) return row.printToString(out, values, format ? format : row.defaultFormat, n);
  // Without a print slot the plain conversion is used and the format is ignored. If that yields
  // null, out keeps its old text.
  if (row.convertToKoString) {
    if (KoString* text = row.convertToKoString(values, n)) {
      out = *text;
      Delete(11, text, 1);  // made by the type manager, so freed by it
    }
  }
  return out;
}

void* KoTypeMgr::ScanFromKoString(KoTypeId code, void* values, const KoString& text, const char* format,
                                  uint32_t n) {
  const KoTypeEntry& row = typeRow(code);
  if (row.scanFromString) return row.scanFromString(values, text, format ? format : row.defaultFormat, n);
  if (row.convertFromKoString) {
    // The fallback frees the old values and returns a new block, so callers must go on with the
    // returned pointer, and values must be something the destroy slot can free.
    if (row.destroy) row.destroy(values, n);
    return row.convertFromKoString(text, n);
  }
  return values;
}

const char* KoTypeMgr::ExchangeFormat(KoTypeId code, const char* format) {
  if (!IsValidType(code)) return nullptr;
  KoTypeEntry& row = kotypes::typeRowForUpdate(code);
  const char* current = row.defaultFormat;
  // Only the pointer is kept, so the string must outlive its use as the default. A null format
  // just reads the current one.
  if (format) row.defaultFormat = format;
  return current;
}
