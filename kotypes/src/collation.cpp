#include "collation.h"

#include <array>

#include "byteorder.h"

namespace kotypes::collation {

namespace {

// Primary weights of 'A'..'Z' (both classes), and of 'a'..'z' in KoIString.
constexpr uint8_t kUpper[26] = {0x54, 0x5B, 0x5E, 0x61, 0x69, 0x6F, 0x71, 0x73, 0x79, 0x7F, 0x81, 0x83, 0x85,
                                0x87, 0x90, 0x97, 0x99, 0x9B, 0x9D, 0x9F, 0xA5, 0xAB, 0xAD, 0xAF, 0xB3, 0xB7};
constexpr uint8_t kLowerI[26] = {0x4E, 0x5A, 0x5C, 0x60, 0x64, 0x6E, 0x70, 0x72, 0x74, 0x7E, 0x80, 0x82, 0x84,
                                 0x86, 0x8A, 0x96, 0x98, 0x9A, 0x9C, 0x9E, 0xA0, 0xAA, 0xAC, 0xAE, 0xB0, 0xB6};
// Bytes 0xC0-0xDF: weight and second value, the same in both classes but for 0xDF (sharp s).
constexpr uint8_t kUpperAccentWeight[32] = {
    0x54, 0x54, 0x54, 0x54, 0x54, 0xBD, 0xB9, 0x5E, 0x69, 0x69, 0x69, 0x69, 0x79, 0x79, 0x79, 0x79,
    0x63, 0x89, 0x90, 0x90, 0x90, 0x90, 0x90, 0x4C, 0xBB, 0xA5, 0xA5, 0xA5, 0xA5, 0xB3, 0xBF, 0x00};
constexpr uint8_t kUpperAccentSecond[32] = {3, 2, 4, 5, 1, 0, 0, 1, 3, 2, 4, 1, 3, 2, 4, 1,
                                            0, 0, 3, 2, 4, 5, 1, 0, 0, 3, 2, 4, 1, 2, 0, 0};
// Bytes 0xE0-0xFF in KoIString.
constexpr uint8_t kLowerAccentWeightI[32] = {
    0x4E, 0x4E, 0x4E, 0x4E, 0x4E, 0xBC, 0xB8, 0x5C, 0x64, 0x64, 0x64, 0x64, 0x74, 0x74, 0x74, 0x74,
    0x62, 0x88, 0x8A, 0x8A, 0x8A, 0x8A, 0x8A, 0x4D, 0xBA, 0xA0, 0xA0, 0xA0, 0xA0, 0xB0, 0xBE, 0xB0};

constexpr uint8_t kSharpSCase = 0x9D, kSharpSI = 0x9C;

constexpr Table build(bool caseless) {
  Table t{};
  t.caseless = caseless;
  for (int b = 0x40; b <= 0x7F; ++b) {
    uint8_t w = 0;
    if (b == 0x40) w = 0x40;
    else if (b >= 'A' && b <= 'Z') w = kUpper[b - 'A'];
    else if (b >= 0x5B && b <= 0x5F) w = uint8_t(0x42 + (b - 0x5B));
    else if (b == 0x60) w = 0x41;
    else if (b >= 'a' && b <= 'z') w = caseless ? kUpper[b - 'a'] : kLowerI[b - 'a'];
    else w = uint8_t(0x47 + (b - 0x7B));
    t.low[b - 0x40] = w;
  }
  uint8_t sharpS = caseless ? kSharpSCase : kSharpSI;
  for (int k = 0; k < 32; ++k) {
    t.highWeight[k] = k == 0x1F ? sharpS : kUpperAccentWeight[k];
    t.highSecond[k] = k == 0x1F ? sharpS : kUpperAccentSecond[k];
    t.highWeight[32 + k] = caseless ? t.highWeight[k] : kLowerAccentWeightI[k];
    t.highSecond[32 + k] = t.highSecond[k];
  }
  // Division sign and y with diaeresis are no lower-case forms of their 0xC0 partners.
  t.highWeight[0x37] = 0x4D;
  if (caseless) t.highWeight[0x3F] = 0xB3;
  t.highSecond[0x3F] = 1;
  return t;
}

constexpr Table kIString = build(false);
constexpr Table kCaseIString = build(true);

static_assert(kIString.highWeight[0x3F] == 0xB0 && kCaseIString.highWeight[0x25] == 0xBD, "table spot checks");

// Bytes 0x80-0x9F that are not simply b + 0x60.
constexpr uint8_t kOE = 0x8C, kOELower = 0x9C, kYDiaeresis = 0x9F;

// Reads the next weight of one operand: raw key bytes, a pending expansion, or a collated byte.
struct Cursor {
  const uint8_t* p;
  uint8_t pending = 0;
  bool raw;

  uint8_t next(const Table& table, bool accents) {
    if (raw) return *p++;
    if (pending) {
      uint8_t w = pending;
      pending = 0;
      return w;
    }
    uint8_t second;
    uint8_t w = weight(table, *p++, second);
    if (accents) {
      if (second > kLastAccentClass) w = uint8_t(w - 1);
      else w = uint8_t(w + second);
    } else if (second > kLastAccentClass) {
      pending = second;
    }
    return w;
  }
};

}  // namespace

const Table& iString() { return kIString; }
const Table& caseIString() { return kCaseIString; }
const Table& forType(KoTypeId code) { return code == 21 ? kCaseIString : kIString; }

uint8_t weight(const Table& table, uint8_t b, uint8_t& second) {
  second = 0;
  if (b < 0x40) return b;
  if (b <= 0x7F) return table.low[b - 0x40];
  if (b >= 0xC0) {
    second = table.highSecond[b - 0xC0];
    return table.highWeight[b - 0xC0];
  }
  if (b >= 0xA0) return uint8_t(b + 0x10);
  if (b == kOE || (b == kOELower && table.caseless)) {
    second = 0x69;  // O, then E
    return 0x90;
  }
  if (b == kOELower) {
    second = 0x64;  // o, then e
    return 0x8A;
  }
  if (b == kYDiaeresis) {
    second = 1;
    return 0xB3;
  }
  return uint8_t(b + 0x60);
}

int compare(const Table& table, const char* a, const char* b, uint16_t count, uint8_t flagsA, uint8_t flagsB) {
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  const auto* ua = reinterpret_cast<const uint8_t*>(a);
  const auto* ub = reinterpret_cast<const uint8_t*>(b);
  if (ua[0] == 0 || ub[0] == 0) return int(ua[0]) - int(ub[0]);
  bool accents = table.caseless && (flagsA & kFlagAccents);
  Cursor ca{ua, 0, (flagsA & kFlagSortKey) != 0};
  Cursor cb{ub, 0, (flagsB & kFlagSortKey) != 0};
  bool end = false;
  for (uint32_t step = 0; !end && (count == 0 || step < count); ++step) {
    // A terminator ends the walk on the step that reads it. A pending expansion weight is read
    // before the terminator it stands on, so it does not end the walk: otherwise "Ma\xDF" would
    // equal "Massen", and the compare would disagree with the order of the sort keys.
    end = (*ca.p == 0 && !ca.pending) || (*cb.p == 0 && !cb.pending);
    int diff = int(ca.next(table, accents)) - int(cb.next(table, accents));
    if (diff) return diff;
  }
  return 0;
}

size_t sortKey(const Table& table, uint8_t* dst, size_t limit, const char* text, size_t len) {
  size_t written = 0;
  for (size_t i = 0; i < len && text[i] && written < limit; ++i) {
    uint8_t second;
    dst[written++] = weight(table, uint8_t(text[i]), second);
    if (second > kLastAccentClass && written < limit) dst[written++] = second;
  }
  return written;
}

size_t sortKeyLength(const Table& table, const char* text, size_t len) {
  size_t total = 0;
  for (size_t i = 0; i < len && text[i]; ++i) {
    uint8_t second;
    weight(table, uint8_t(text[i]), second);
    total += second > kLastAccentClass ? 2 : 1;
  }
  return total;
}

uint32_t diskKeyLength(const Table& table, const uint8_t* disk, size_t avail, KoDataFormat format, uint32_t count) {
  constexpr size_t kHeader = 3;
  if (avail < kHeader) return 0;
  uint16_t stored = get16(disk + 1, format);
  if (disk[0] & kFlagSortKey) return stored;
  const char* p = reinterpret_cast<const char*>(disk + kHeader);
  const char* end = p + (avail - kHeader < stored ? avail - kHeader : stored);
  uint64_t total = 0;
  for (uint32_t i = 0; i < count && p < end; ++i) {
    size_t len = 0;
    while (p + len < end && p[len]) ++len;
    total += sortKeyLength(table, p, len) + 1;
    p += len + 1;
  }
  return uint32_t(total);
}

}  // namespace kotypes::collation
