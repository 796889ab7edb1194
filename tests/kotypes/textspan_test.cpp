// The text comparison that every text compare rests on, word-at-a-time, against a byte-by-byte
// model on random spans whose bytes include zeros, 0x01 and 0x80 (the bytes that trip zero-byte
// tests done on whole words).
#include "textspan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using kotypes::TextSpan;

// The model: texts end at a zero or at their length; k = 0 compares without a limit.
int modelCompare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t k) {
  for (uint32_t i = 0; k == 0 || i < k; ++i) {
    int x = i < a.size() ? a[i] : 0;
    int y = i < b.size() ? b[i] : 0;
    if (x != y || x == 0) return x - y;
  }
  return 0;
}

TEST(CompareSpans, MatchesByteModelOnRandomSpans) {
  std::mt19937 rng(11);
  const uint8_t alphabet[] = {0, 1, 'a', 'b', 0x7F, 0x80, 0x81, 0xFF};
  for (int round = 0; round < 50000; ++round) {
    std::vector<uint8_t> a(rng() % 40), b;
    for (uint8_t& c : a) c = alphabet[rng() % 8];
    b = a;  // mostly long common prefixes
    b.resize(rng() % 40, 'a');
    if (!b.empty() && rng() % 2) b[rng() % b.size()] = alphabet[rng() % 8];
    uint32_t k = rng() % 3 ? 0 : rng() % 45;
    // Heap blocks of exactly the span's length: a word read past it trips the sanitizer.
    std::vector<uint8_t> heapA(a), heapB(b);
    TextSpan sa{heapA.empty() ? reinterpret_cast<const uint8_t*>("") : heapA.data(), uint32_t(a.size())};
    TextSpan sb{heapB.empty() ? reinterpret_cast<const uint8_t*>("") : heapB.data(), uint32_t(b.size())};
    int expected = modelCompare(a, b, k);
    ASSERT_EQ(kotypes::compareSpans(sa, sb, k), expected) << "round " << round;
  }
}

TEST(CompareSpans, MissingTextsSortFirst) {
  TextSpan missing{};
  TextSpan empty = TextSpan::ofCString("");
  EXPECT_EQ(kotypes::compareSpans(missing, missing, 0), 0);
  EXPECT_LT(kotypes::compareSpans(missing, empty, 0), 0);
  EXPECT_GT(kotypes::compareSpans(empty, missing, 0), 0);
  EXPECT_EQ(kotypes::compareSpans(empty, empty, 0), 0);
}

}  // namespace
