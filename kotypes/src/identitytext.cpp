// Print and Scan of object ids, class ids and references (slots 15 and 16 of rows 15-17). Their
// formats have directives of their own, one per field:
//   %B block id   %L low part    (32-bit, "%lu")
//   %H high part  %C class number  %V class version  %D database number  (16-bit, "%hu")
//   %h %l         the next field of the type's sequence, 16-bit or 32-bit; a field of the other
//                 width, or one past the sequence, prints 0
//   %%            a percent sign; % before any other character gives that character
// A field the type does not have prints 0 and scans into nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kooom.h"
#include "kotextform.h"
#include "kotypes/koref.h"
#include "kotypes/kostring.h"
#include "typerows.h"

namespace kotypes::textform {
namespace {

// The fields of the three types, wherever they are: null for a field the type lacks.
struct Fields {
  uint32_t* block = nullptr;
  uint32_t* low = nullptr;
  uint16_t* high = nullptr;
  uint16_t* classNumber = nullptr;
  uint16_t* version = nullptr;
  uint16_t* database = nullptr;
  // The order of the positional %h and %l directives.
  struct Slot {
    uint16_t* narrow;
    uint32_t* wide;
  };
  Slot sequence[5] = {};
  int sequenceLength = 0;
};

Fields fieldsOf(KoObjId& id) {
  Fields f;
  f.block = &id.B, f.low = &id.L, f.high = &id.H;
  f.sequence[0] = {&id.H, nullptr}, f.sequence[1] = {nullptr, &id.L}, f.sequence[2] = {nullptr, &id.B};
  f.sequenceLength = 3;
  return f;
}

Fields fieldsOf(KoClassId& id) {
  Fields f;
  f.classNumber = &id.classNumber, f.version = &id.version;
  f.sequence[0] = {&id.classNumber, nullptr}, f.sequence[1] = {&id.version, nullptr};
  f.sequenceLength = 2;
  return f;
}

Fields fieldsOf(KoRef& ref) {
  Fields f = fieldsOf(ref.objId);
  f.classNumber = &ref.classId.classNumber, f.version = &ref.classId.version;
  f.database = &ref.database;
  f.sequence[0] = {&ref.database, nullptr}, f.sequence[1] = {&ref.objId.H, nullptr};
  f.sequence[2] = {nullptr, &ref.objId.L}, f.sequence[3] = {nullptr, &ref.objId.B};
  f.sequence[4] = {&ref.classId.classNumber, nullptr};
  f.sequenceLength = 5;
  return f;
}

// The field a directive names: one of the two pointers is set, or neither. Positional
// directives take the next place of the sequence whatever its width.
struct Target {
  uint16_t* narrow = nullptr;
  uint32_t* wide = nullptr;
  bool directive = false;
};

Target targetOf(const Fields& f, char d, int& position) {
  switch (d) {
    case 'B':
      return {nullptr, f.block, true};
    case 'L':
      return {nullptr, f.low, true};
    case 'H':
      return {f.high, nullptr, true};
    case 'C':
      return {f.classNumber, nullptr, true};
    case 'V':
      return {f.version, nullptr, true};
    case 'D':
      return {f.database, nullptr, true};
    case 'h':
    case 'l': {
      const int at = position++;
      if (at >= f.sequenceLength) return {nullptr, nullptr, true};
      const Fields::Slot& slot = f.sequence[at];
      return d == 'h' ? Target{slot.narrow, nullptr, true} : Target{nullptr, slot.wide, true};
    }
    default:
      return {};
  }
}

// Every directive is two format characters and prints at most ten digits.
constexpr size_t kOutputPerFormatChar = 5;

template <class T, KoTypeId Code>
KoString& printIdentity(KoString& out, const void* values, const char* format, uint32_t) {
  if (!values) return out;
  if (!format) format = builtInFormat(Code);
  T copy = *static_cast<const T*>(values);
  const Fields fields = fieldsOf(copy);
  const size_t size = std::strlen(format) * kOutputPerFormatChar + 1;
  char* buffer = static_cast<char*>(std::malloc(size));
  if (!buffer) {
    outOfMemory(static_cast<int32_t>(size));
    return out;
  }
  char* at = buffer;
  int position = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      *at++ = *p;
      continue;
    }
    if (!*++p) break;
    const Target t = targetOf(fields, *p, position);
    if (!t.directive)
      *at++ = *p;
    else if (*p == 'B' || *p == 'L' || *p == 'l')
      at += std::sprintf(at, "%lu", static_cast<unsigned long>(t.wide ? *t.wide : 0));
    else
      at += std::sprintf(at, "%hu", static_cast<unsigned short>(t.narrow ? *t.narrow : 0));
  }
  *at = 0;
  out = buffer;
  std::free(buffer);
  return out;
}

template <class T, KoTypeId Code>
void* scanIdentity(void* values, const KoString& text, const char* format, uint32_t) {
  if (!values) return nullptr;
  if (!format) format = builtInFormat(Code);
  T read{};
  const Fields fields = fieldsOf(read);
  const char* at = text.StrGet();
  int position = 0;
  for (const char* p = format; *p; ++p) {
    const Target t = *p == '%' && p[1] ? targetOf(fields, p[1], position) : Target{};
    if (!t.directive) {
      if (*p == '%' && p[1]) ++p;  // "%%" and unknown directives stand for one character
      if (*at) ++at;
      continue;
    }
    ++p;
    unsigned long number = 0;
    if (std::sscanf(at, "%lu", &number) == 1) {
      if (t.wide) *t.wide = static_cast<uint32_t>(number);
      if (t.narrow) *t.narrow = static_cast<uint16_t>(number);
    }
    while (*at >= '0' && *at <= '9') ++at;
  }
  *static_cast<T*>(values) = read;
  return values;
}

}  // namespace

void fillIdentityTextSlots(KoTypeEntry* rows) {
  rows[15].printToString = &KoObjId::PrintToString;
  rows[15].scanFromString = &KoObjId::ScanFromString;
  rows[16].printToString = &KoClassId::PrintToString;
  rows[16].scanFromString = &KoClassId::ScanFromString;
  rows[17].printToString = &KoRef::PrintToString;
  rows[17].scanFromString = &KoRef::ScanFromString;
}

}  // namespace kotypes::textform

using kotypes::textform::printIdentity;
using kotypes::textform::scanIdentity;

KoString& KoObjId::PrintToString(KoString& out, const void* values, const char* format, uint32_t n) {
  return printIdentity<KoObjId, 15>(out, values, format, n);
}
void* KoObjId::ScanFromString(void* values, const KoString& text, const char* format, uint32_t n) {
  return scanIdentity<KoObjId, 15>(values, text, format, n);
}

KoString& KoClassId::PrintToString(KoString& out, const void* values, const char* format, uint32_t n) {
  return printIdentity<KoClassId, 16>(out, values, format, n);
}
void* KoClassId::ScanFromString(void* values, const KoString& text, const char* format, uint32_t n) {
  return scanIdentity<KoClassId, 16>(values, text, format, n);
}

KoString& KoRef::PrintToString(KoString& out, const void* values, const char* format, uint32_t n) {
  return printIdentity<KoRef, 17>(out, values, format, n);
}
void* KoRef::ScanFromString(void* values, const KoString& text, const char* format, uint32_t n) {
  return scanIdentity<KoRef, 17>(values, text, format, n);
}

