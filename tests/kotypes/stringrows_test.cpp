// Disk forms of the text types and their bounded loads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kotypes/koistring.h"
#include "kotypes/kostring.h"
#include "kotypes/kotypemgr.h"
#include "kotypes/memfile.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <class S>
Bytes storeAll(KoTypeId code, const std::vector<S>& values, KoDataFormat format) {
  Bytes out(16 + 70000);
  uint32_t n = KoTypeMgr::Store(code, out.data(), values.data(), format, uint32_t(values.size()));
  out.resize(n);
  return out;
}

TEST(StringFormTest, ArrayOfThreeTexts) {
  std::vector<KoString> values{KoString("abc"), KoString(), KoString("xy")};
  Bytes little{0x08, 0x00, 'a', 'b', 'c', 0, 0, 'x', 'y', 0};
  EXPECT_EQ(storeAll(11, values, 1), little);
  Bytes big = little;
  std::swap(big[0], big[1]);
  EXPECT_EQ(storeAll(11, values, 2), big);
  EXPECT_EQ(storeAll(11, values, 0x82), big);

  EXPECT_EQ(KoTypeMgr::DiskLenGet(11, little.data(), 1, 3, 1), 10u);
  EXPECT_EQ(KoTypeMgr::DiskLenGet(11, values.data(), 1, 3, KoDF_MEMORY), 10u);

  for (auto [format, bytes] : {std::pair{KoDataFormat(1), little}, std::pair{KoDataFormat(2), big}}) {
    KoString back[3] = {KoString("old"), KoString("old"), KoString("old")};
    EXPECT_EQ(KoTypeMgr::Load(11, back, bytes.data(), format, 3, uint32_t(bytes.size())), 10u);
    EXPECT_STREQ(back[0].StrGet(), "abc");
    EXPECT_EQ(back[1].Raw(), nullptr);
    EXPECT_STREQ(back[2].StrGet(), "xy");
  }
}

TEST(StringFormTest, CollatingStringsCarryAFlagByte) {
  for (KoTypeId code : {KoTypeId(20), KoTypeId(21)}) {
    SCOPED_TRACE(int(code));
    std::vector<KoIString> values{KoIString("ab"), KoIString("cde")};
    Bytes plain{0x40, 0x07, 0x00, 'a', 'b', 0, 'c', 'd', 'e', 0};
    EXPECT_EQ(storeAll(code, values, 1), plain);
    Bytes keyed = plain;
    keyed[0] = 0x01;
    EXPECT_EQ(storeAll(code, values, 0x81), keyed);
    EXPECT_EQ(KoTypeMgr::DiskLenGet(code, plain.data(), 1, 2, 1), 10u);
    EXPECT_EQ(KoTypeMgr::DiskLenGet(code, values.data(), 1, 2, KoDF_MEMORY), 10u);

    // Both texts come back, each with flags 0.
    KoIString back[2];
    back[0].FlagsSet(0x80);
    EXPECT_EQ(KoTypeMgr::Load(code, back, plain.data(), 1, 2, uint32_t(plain.size())), 10u);
    EXPECT_STREQ(back[0].StrGet(), "ab");
    EXPECT_STREQ(back[1].StrGet(), "cde");
    EXPECT_EQ(back[0].FlagsGet(), 0);
  }
}

TEST(StringFormTest, TextsBeyondTheLengthFieldAreRefused) {
  std::string big(65534, 'x');  // one text of 65534 + 1 bytes: T = 65535 still fits
  std::vector<KoString> one{KoString(big.c_str())};
  Bytes form = storeAll(11, one, 1);
  ASSERT_EQ(form.size(), 65537u);
  EXPECT_EQ(form[0], 0xFF);
  EXPECT_EQ(form[1], 0xFF);

  std::vector<KoString> two{KoString(big.c_str()), KoString("y")};  // T would be 65537
  Bytes out(8, 0xEE);
  out.resize(70000, 0xEE);
  EXPECT_EQ(KoTypeMgr::Store(11, out.data(), two.data(), 1, 2), 0u);
  EXPECT_EQ(out[0], 0xEE);  // nothing written
  std::vector<KoIString> three{KoIString(big.c_str()), KoIString("y")};
  EXPECT_EQ(KoTypeMgr::Store(20, out.data(), three.data(), 1, 2), 0u);
  EXPECT_EQ(out[0], 0xEE);
}

// Malformed inputs a bounded Load must refuse without reading past them or touching the values.
TEST(StringFormTest, BoundedLoadRefusesMalformedInput) {
  struct Case {
    const char* what;
    KoTypeId code;
    Bytes bytes;
    uint32_t n;
  } cases[] = {
      {"empty input", 11, {}, 1},
      {"half a length", 11, {0x03}, 1},
      {"length beyond input", 11, {0x05, 0x00, 'a', 'b', 0}, 1},
      {"length far beyond input", 11, {0xFF, 0xFF, 'a', 0}, 1},
      {"text without zero", 11, {0x02, 0x00, 'a', 'b'}, 1},
      {"zero beyond the length", 11, {0x02, 0x00, 'a', 'b', 0}, 1},
      {"fewer texts than asked", 11, {0x02, 0x00, 'a', 0}, 2},
      {"more texts than asked", 11, {0x04, 0x00, 'a', 0, 'b', 0}, 1},
      {"zero length, one text", 11, {0x00, 0x00}, 1},
      {"collating header cut", 20, {0x40, 0x02}, 1},
      {"collating length beyond input", 20, {0x40, 0x09, 0x00, 'a', 0}, 1},
      {"collating text without zero", 21, {0x40, 0x01, 0x00, 'a'}, 1},
      {"collating texts short of length", 21, {0x40, 0x04, 0x00, 'a', 0, 'b', 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An exact-size heap copy, so the sanitizer sees any read past the input.
    auto* input = new uint8_t[c.bytes.size() + 1];
    if (!c.bytes.empty()) std::memcpy(input, c.bytes.data(), c.bytes.size());
    if (c.code == 11) {
      KoString values[2] = {KoString("keep"), KoString("keep")};
      EXPECT_EQ(KoTypeMgr::Load(c.code, values, input, 1, c.n, uint32_t(c.bytes.size())), KoLOAD_FAILED);
      EXPECT_STREQ(values[0].StrGet(), "keep");
    } else {
      KoIString values[2] = {KoIString("keep"), KoIString("keep")};
      EXPECT_EQ(KoTypeMgr::Load(c.code, values, input, 1, c.n, uint32_t(c.bytes.size())), KoLOAD_FAILED);
      EXPECT_STREQ(values[0].StrGet(), "keep");
    }
    delete[] input;
  }
  // A well-formed array with bytes after it is accepted and answers only its own length.
  Bytes ok{0x02, 0x00, 'a', 0, 0xEE, 0xEE};
  KoString v;
  EXPECT_EQ(KoTypeMgr::Load(11, &v, ok.data(), 1, 1, uint32_t(ok.size())), 4u);
  EXPECT_STREQ(v.StrGet(), "a");
  // The unbounded form believes the prefix but still checks the texts fill it.
  Bytes lying{0x04, 0x00, 'a', 0, 'b', 0};
  EXPECT_EQ(KoTypeMgr::Load(11, &v, lying.data(), 1, 1), KoLOAD_FAILED);
  EXPECT_EQ(KoTypeMgr::Load(11, &v, lying.data(), 1, 1, 3), KoLOAD_FAILED);
}

TEST(StringFormTest, TranslateOneText) {
  KoString s("hey");
  uint8_t disk[16];
  std::memset(disk, 0xEE, sizeof disk);
  // Memory to disk writes the whole form, key bit or not.
  EXPECT_EQ(KoTypeMgr::Translate(11, disk, 0x81, 2, &s, KoDF_MEMORY, 0), 6u);
  EXPECT_EQ(Bytes(disk, disk + 6), (Bytes{4, 0, 'h', 'e', 'y', 0}));
  KoString back;
  EXPECT_EQ(KoTypeMgr::Translate(11, &back, KoDF_MEMORY, sizeof back, disk, 1, 6), 6u);
  EXPECT_STREQ(back.StrGet(), "hey");
  EXPECT_EQ(KoTypeMgr::Translate(11, &back, KoDF_MEMORY, sizeof back, disk, 1, 5), 0u);  // cut source
  KoString copy;
  EXPECT_EQ(KoTypeMgr::Translate(11, &copy, KoDF_MEMORY, 0, &s, KoDF_MEMORY, 0), sizeof(KoString));
  EXPECT_STREQ(copy.StrGet(), "hey");
  uint8_t wide[10];
  std::memset(wide, 0xEE, sizeof wide);
  EXPECT_EQ(KoTypeMgr::Translate(11, wide, 1, 10, disk, 1, 6), 6u);
  EXPECT_EQ(Bytes(wide, wide + 10), (Bytes{4, 0, 'h', 'e', 'y', 0, 0, 0, 0, 0}));
}

TEST(StringFormTest, LengthsFromAMemoryFileLeaveItsPosition) {
  MemFile file;
  Bytes text{0xEE, 0x08, 0x00, 'a', 'b', 'c', 0, 0, 'x', 'y', 0};  // one stray byte in front
  ASSERT_EQ(file.Put(text.data(), 0, int32_t(text.size())), int32_t(text.size()));
  uint32_t wanted = 0;
  file.Seek(1, MemFile::kFromStart, &wanted);
  EXPECT_EQ(KoTypeMgr::DiskLenGetFromMemFile(11, file, 1, 3), 10u);
  EXPECT_EQ(file.Position(), 1);
  EXPECT_EQ(KoTypeMgr::DiskLenGetFromMemFile(2, file, 1, 3), 12u);  // fixed: n times the width
  file.Seek(10, MemFile::kFromStart, &wanted);  // one byte left: no length there
  EXPECT_EQ(KoTypeMgr::DiskLenGetFromMemFile(11, file, 1, 3), 0u);

  MemFile collating;
  KoCaseIString values[2] = {KoCaseIString("Stra\xDF" "e"), KoCaseIString("x")};
  uint8_t form[32];
  uint32_t n = KoTypeMgr::Store(21, form, values, 1, 2);
  ASSERT_EQ(n, 3u + 7u + 2u);
  collating.Put(form, 0, int32_t(n));
  collating.Seek(0, MemFile::kFromStart, &wanted);
  EXPECT_EQ(KoTypeMgr::DiskLenGetFromMemFile(21, collating, 1, 2), n);
  // The key form's length: six letters give 7 weights (sharp s is two), a zero, then x and a zero.
  EXPECT_EQ(KoTypeMgr::DiskLenGetFromMemFile(21, collating, 0x81, 2), 3u + 8u + 2u);
  EXPECT_EQ(KoTypeMgr::DiskLenGet(21, values, 0x81, 2, KoDF_MEMORY), 3u + 8u + 2u);
  // Only the bytes in the file are read, whatever the length field says.
  MemFile cut;
  cut.Put(form, 0, 5);
  EXPECT_EQ(KoTypeMgr::DiskLenGetFromMemFile(21, cut, 0x81, 2), 3u + 3u);
}

}  // namespace

namespace {

// Random arrays of texts (high bytes, empty texts) survive Store and a bounded Load in both
// byte orders, for all three text types; every strict prefix of a form is refused.
template <class S>
void roundTrip(KoTypeId code, uint32_t& seed) {
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  for (int round = 0; round < 60; ++round) {
    uint32_t n = next(5);
    std::vector<std::string> texts(n);
    std::vector<S> values(n);
    for (uint32_t i = 0; i < n; ++i) {
      texts[i].resize(next(6) == 0 ? 0 : next(12));
      for (char& c : texts[i]) c = char(1 + next(255));
      values[i] = texts[i].c_str();
    }
    for (KoDataFormat format : {KoDataFormat(1), KoDataFormat(2)}) {
      Bytes form = storeAll(code, values, format);
      ASSERT_EQ(KoTypeMgr::DiskLenGet(code, form.data(), format, n, format), form.size());
      std::vector<S> back(n);
      ASSERT_EQ(KoTypeMgr::Load(code, back.data(), form.data(), format, n, uint32_t(form.size())), form.size());
      for (uint32_t i = 0; i < n; ++i) ASSERT_STREQ(back[i].StrGet(), texts[i].c_str());
      for (size_t cut = 0; cut < form.size(); ++cut) {
        Bytes prefix(form.begin(), form.begin() + long(cut));
        ASSERT_EQ(KoTypeMgr::Load(code, back.data(), prefix.data(), format, n, uint32_t(cut)), KoLOAD_FAILED) << cut;
      }
    }
  }
}

TEST(StringFormTest, RandomArraysRoundTrip) {
  uint32_t seed = 99;
  roundTrip<KoString>(11, seed);
  roundTrip<KoIString>(20, seed);
  roundTrip<KoCaseIString>(21, seed);
}

}  // namespace
