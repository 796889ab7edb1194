// Fuzzes the payload codec's expand with untrusted compressed bytes (block payloads come from
// files). Input: two bytes of destination capacity (little-endian), then the compressed form.
// Checks: expand stays inside its input and destination, answers 0 or 2, agrees with
// rleExpandedSize, and compress/expand of the same bytes round-trips.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kocore/rle.h"

// Names the failed condition before the abort, so that a crash report says which one broke.
#define check(condition)                                        \
  do {                                                          \
    if (!(condition)) {                                         \
      std::fprintf(stderr, "check failed: %s\n", #condition); \
      std::abort();                                             \
    }                                                           \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 20) return 0;
  const uint32_t capacity = data[0] | (uint32_t{data[1]} << 8);
  const uint32_t length = static_cast<uint32_t>(size - 2);
  // Exact-size copies, so that the sanitizers see any access one byte outside.
  std::unique_ptr<uint8_t[]> input(new uint8_t[length ? length : 1]);
  std::memcpy(input.get(), data + 2, length);
  std::unique_ptr<uint8_t[]> output(new uint8_t[capacity ? capacity : 1]);

  uint32_t written = capacity;
  const int result = rleExpand(input.get(), length, output.get(), &written);
  check(result == 0 || result == 2);
  check(written <= capacity);
  const int expanded = rleExpandedSize(input.get(), length);
  check(expanded >= 0);
  if (result == 0 && written < capacity) check(static_cast<uint32_t>(expanded) == written);

  // What compresses must expand to the same bytes. The worst growth is a 1-byte literal before
  // each run of 3 (5 bytes out per 4 in), plus a final run of 1.
  std::vector<uint8_t> packed(length + length / 4 + 4);
  uint32_t packedLength = static_cast<uint32_t>(packed.size());
  check(rleCompress(input.get(), length, packed.data(), &packedLength) == 0);
  std::vector<uint8_t> back(length ? length : 1);
  uint32_t backLength = length;
  const int backResult = rleExpand(packed.data(), packedLength, back.data(), &backLength);
  check(backResult == (length ? 0 : 2 * (packedLength != 0)));
  check(backLength == length && std::memcmp(back.data(), input.get(), length) == 0);
  return 0;
}
