#pragma once
// The collation of the two collating string classes: weight tables, compare, sort keys.
#include <cstddef>
#include <cstdint>

#include "kotypes/kotypeentry.h"

namespace kotypes::collation {

// One class's weights: primary weights of the bytes 0x40-0x7F and 0xC0-0xFF and second values
// of 0xC0-0xFF; every other byte follows the fixed rules of weight().
struct Table {
  uint8_t low[64];
  uint8_t highWeight[64];
  uint8_t highSecond[64];
  bool caseless;  // KoCaseIString: case never counts, accents may
};

const Table& iString();      // KoIString, type 20
const Table& caseIString();  // KoCaseIString, type 21
const Table& forType(KoTypeId code);

// Second values above this one are a second primary weight (an expansion), not an accent class.
constexpr uint8_t kLastAccentClass = 8;
// Flag bits of a value (memory and disk form).
constexpr uint8_t kFlagSortKey = 0x80;
constexpr uint8_t kFlagPlainForm = 0x40;
constexpr uint8_t kFlagAccents = 0x20;

uint8_t weight(const Table& table, uint8_t byte, uint8_t& second);
int compare(const Table& table, const char* a, const char* b, uint16_t count, uint8_t flagsA, uint8_t flagsB);

// Writes the sort key of the len bytes at text (stopping early at a zero) into dst, at most
// limit bytes; a second byte that does not fit is dropped. Answers the bytes written; no
// terminator is written.
size_t sortKey(const Table& table, uint8_t* dst, size_t limit, const char* text, size_t len);
// The bytes of the whole sort key of the text, without terminator.
size_t sortKeyLength(const Table& table, const char* text, size_t len);

// Sort-key bytes, terminators included, of count texts of a disk form (flag, 16-bit length in
// format's byte order, texts) of which avail bytes lie at disk; a form whose flag marks a key
// answers its stored length. Nothing past avail or past the stored length is read.
uint32_t diskKeyLength(const Table& table, const uint8_t* disk, size_t avail, KoDataFormat format, uint32_t count);

}  // namespace kotypes::collation
