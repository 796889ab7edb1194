#include "kocore/rle.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kocore/bytecopy.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes repeat(size_t n, uint8_t v) { return Bytes(n, v); }

// Answers the compressed bytes, or {-1} as a marker when rleCompress refuses.
struct Compressed {
  int result;
  Bytes bytes;
};

Compressed compress(const Bytes& source, uint32_t capacity) {
  Bytes out(capacity + 8, 0xEE);  // guard bytes behind the capacity
  uint32_t length = capacity;
  int r = rleCompress(source.data(), static_cast<uint32_t>(source.size()), out.data(), &length);
  for (size_t k = capacity; k < out.size(); ++k) EXPECT_EQ(out[k], 0xEE) << "written past the capacity";
  if (r != 0) return {r, {}};
  out.resize(length);
  return {r, out};
}

TEST(RleCompress, LiteralVectors) {
  struct Case {
    Bytes source;
    uint32_t capacity;
    int result;
    Bytes expected;
  };
  const Case cases[] = {
      {repeat(10, 0x41), 10, 0, {0x0A, 0x41}},
      {{0x41, 0x42, 0x43, 0x44}, 4, -1, {}},
      {{0x41, 0x42, 0x43, 0x44}, 100, 0, {0x00, 0x04, 0x41, 0x42, 0x43, 0x44}},
      {{0x41, 0x41, 0x42}, 100, 0, {0x00, 0x03, 0x41, 0x41, 0x42}},
      {{0x41, 0x41, 0x42}, 3, -1, {}},
      {{0x41, 0x42, 0x42, 0x42, 0x42}, 100, 0, {0x00, 0x01, 0x41, 0x04, 0x42}},
      {{0x41, 0x42, 0x42, 0x42, 0x42}, 5, -1, {}},
      {repeat(300, 0x07), 300, 0, {0xFF, 0x07, 0x2D, 0x07}},
      {{0x41, 0x41, 0x41, 0x42}, 100, 0, {0x03, 0x41, 0x01, 0x42}},
      {{0x41}, 3, 0, {0x01, 0x41}},
      {{0x41, 0x41}, 2, -1, {}},  // 2 bytes out is not shorter than 2
      {{}, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("source of " + std::to_string(c.source.size()) + " bytes, capacity " + std::to_string(c.capacity));
    Compressed got = compress(c.source, c.capacity);
    EXPECT_EQ(got.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(got.bytes, c.expected);
    }
  }
}

TEST(RleCompress, LongLiteralsSplitAt255Bytes) {
  Bytes source;
  for (int k = 0; k < 600; ++k) source.push_back(static_cast<uint8_t>(k % 251));  // no two equal neighbours
  Compressed got = compress(source, 1000);
  ASSERT_EQ(got.result, 0);
  ASSERT_EQ(got.bytes.size(), 600u + 3 * 2);
  EXPECT_EQ(got.bytes[0], 0x00);
  EXPECT_EQ(got.bytes[1], 0xFF);
  EXPECT_EQ(got.bytes[258], 0xFF);
  EXPECT_EQ(got.bytes[515], 90);
}

TEST(RleExpand, WritesTheUnitsThatFit) {
  struct Case {
    Bytes compressed;
    uint32_t capacity;
    int result;
    std::string expected;
  };
  const Case cases[] = {
      {{0x03, 0x58, 0x00, 0x02, 0x61, 0x62}, 100, 0, "XXXab"},
      {{0x03, 0x58, 0x00, 0x02, 0x61, 0x62}, 4, 2, "XXX"},
      {{0x03, 0x58, 0x00, 0x02, 0x61, 0x62}, 3, 0, "XXX"},  // full: units left over
      {{}, 10, 0, ""},
      {{0x05, 0x41}, 0, 2, ""},
      {{0x03}, 10, 2, ""},                          // run without its byte
      {{0x02, 0x41, 0x00}, 10, 2, "AA"},            // literal without its count
      {{0x00, 0x05, 0x61, 0x62}, 10, 2, ""},        // literal cut off
      {{0x01, 0x7A, 0x00, 0x03, 0x61}, 10, 2, "z"},  // cut off after a good unit
      {{0x00, 0x00}, 10, 2, ""},                    // an empty literal writes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.compressed) + " into " + std::to_string(c.capacity));
    // An exact-size copy of the input, so that any read past its end is caught.
    std::unique_ptr<uint8_t[]> input(new uint8_t[c.compressed.size() + 1]);
    std::copy(c.compressed.begin(), c.compressed.end(), input.get());
    Bytes out(c.capacity + 1, 0);
    uint32_t length = c.capacity;
    EXPECT_EQ(rleExpand(input.get(), static_cast<uint32_t>(c.compressed.size()), out.data(), &length), c.result);
    EXPECT_EQ(std::string(out.begin(), out.begin() + length), c.expected);
  }
  const uint8_t sample[] = {0x03, 0x58, 0x00, 0x02, 0x61, 0x62};
  EXPECT_EQ(rleExpandedSize(sample, sizeof sample), 5);
  EXPECT_EQ(rleExpandedSize(sample, 5), 3);  // the cut-off literal does not count
}

// Random payloads of few distinct bytes (long runs and short repeats) round-trip, and the
// compressed form stays within the worst growth: a 1-byte literal before each run of 3 (5 bytes
// out per 4 in), plus a final run of 1.
TEST(Rle, RandomPayloadsRoundTrip) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 400; ++trial) {
    const size_t size = random() % 2000;
    const uint32_t alphabet = 1 + random() % 4;
    Bytes source;
    while (source.size() < size) {
      const uint8_t v = static_cast<uint8_t>(random() % alphabet);
      const size_t runLength = trial % 4 == 0 ? 1 + (source.size() % 4 == 0 ? 0 : 2) : 1 + random() % 20;
      source.insert(source.end(), std::min<size_t>(size - source.size(), runLength), v);
    }
    const uint32_t bound = static_cast<uint32_t>(size + size / 4 + 4);
    Compressed packed = compress(source, bound);
    ASSERT_EQ(packed.result, 0);
    ASSERT_EQ(rleExpandedSize(packed.bytes.data(), static_cast<uint32_t>(packed.bytes.size())), static_cast<int>(size));
    Bytes back(size);
    uint32_t length = static_cast<uint32_t>(size);
    ASSERT_EQ(rleExpand(packed.bytes.data(), static_cast<uint32_t>(packed.bytes.size()), back.data(), &length),
              size ? 0 : 2 * !packed.bytes.empty());
    ASSERT_EQ(length, size);
    ASSERT_EQ(back, source);
    // The block layer's call: capacity = the source length.
    Compressed asBlock = compress(source, static_cast<uint32_t>(size));
    ASSERT_EQ(asBlock.result, packed.bytes.size() < size ? 0 : -1);
  }
}

TEST(ByteCopy, FormatByteChoosesTheOrder) {
  const uint16_t shortValue = 0x1234;
  const uint32_t longValue = 0x11223344;
  struct Case {
    uint8_t format;
    Bytes shorts;
    Bytes longs;
  };
  const Case cases[] = {
      {2, {0x12, 0x34}, {0x11, 0x22, 0x33, 0x44}},
      {0x82, {0x12, 0x34}, {0x11, 0x22, 0x33, 0x44}},
      {1, {0x34, 0x12}, {0x44, 0x33, 0x22, 0x11}},
      {4, {0x34, 0x12}, {0x44, 0x33, 0x22, 0x11}},
      {0x81, {0x34, 0x12}, {0x44, 0x33, 0x22, 0x11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    Bytes out(4);
    EXPECT_EQ(CopyShorts(out.data(), &shortValue, c.format, 1), 2);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), c.shorts);
    EXPECT_EQ(CopyLongs(out.data(), &longValue, c.format, 1), 4);
    EXPECT_EQ(out, c.longs);
  }
  uint32_t inPlace[2] = {0x01020304, 0x05060708};
  EXPECT_EQ(CopyLongs(inPlace, inPlace, 2, 2), 8);
  EXPECT_EQ(inPlace[0], 0x04030201u);
  EXPECT_EQ(inPlace[1], 0x08070605u);
  uint8_t plain[3];
  EXPECT_EQ(CopyBytes(plain, "abc", 3), 3);
  EXPECT_EQ(plain[2], 'c');
}

}  // namespace
