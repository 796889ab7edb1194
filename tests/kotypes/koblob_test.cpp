/*
 * Checks a byte buffer that carries its own length, from construction through growth, copying,
 * comparison, editing and search. Expected contents are mostly compared as byte vectors, so that
 * embedded and trailing zeros count like other bytes. Text and number constructors store a
 * terminating zero, which later length and append results include, while raw bytes given with a
 * length get none. The last test swaps the message hook to count reports of a failed allocation
 * and must put the old hook back.
 */
#include "kotypes/koblob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kopf/diag.h"
#include "kotypes/kostring.h"

namespace {

// An empty blob gives a null pointer and length 0, which makes a valid empty range.
std::vector<uint8_t> bytesOf(const KoBlob& blob) {
  return std::vector<uint8_t>(blob.Data(), blob.Data() + blob.Length());
}

// The added 1 takes in the terminating zero that text blobs store.
std::vector<uint8_t> textBytes(const char* text) {
  return std::vector<uint8_t>(text, text + std::strlen(text) + 1);
}

TEST(KoBlob, EmptyBlobHasNoBuffer) {
  KoBlob blob;
  EXPECT_EQ(blob.Length(), 0);
  EXPECT_EQ(blob.Data(), nullptr);
  EXPECT_EQ(KoBlob(static_cast<const void*>("x"), 0).Length(), 0);
  // A negative size is treated as 0 and gives an empty blob.
  EXPECT_EQ(KoBlob(int64_t{-5}).Length(), 0);
}

TEST(KoBlob, SizedConstructorAndExpandZeroFill) {
  // The argument's type chooses the constructor: an int64_t is a size to fill with zeros, while an
  // int such as 42 is stored as its decimal text.
  KoBlob sized(int64_t{64});
  EXPECT_EQ(bytesOf(sized), std::vector<uint8_t>(64, 0));

  KoBlob grown(static_cast<const void*>("\x01\x02\x03"), 3);
  ASSERT_EQ(grown.Expand(2), 0);
  EXPECT_EQ(bytesOf(grown), (std::vector<uint8_t>{1, 2}));
  // The heap often hands back the bytes just given up: the regrown tail must still be zeros.
  ASSERT_EQ(grown.Expand(4096), 0);
  std::vector<uint8_t> expected(4096, 0);
  expected[0] = 1;
  expected[1] = 2;
  EXPECT_EQ(bytesOf(grown), expected);
  // Growing to 0 gives the buffer up, so the blob is again like a newly made empty one.
  ASSERT_EQ(grown.Expand(0), 0);
  EXPECT_EQ(grown.Data(), nullptr);
}

TEST(KoBlob, TextAndNumberConstructorsEndInZero) {
  struct Case {
    KoBlob blob;
    const char* text;
  };
  Case cases[] = {
      {KoBlob(42), "42"},
      {KoBlob(-7), "-7"},
      {KoBlob(int16_t{-32768}), "-32768"},
      {KoBlob(uint32_t{4294967295u}), "4294967295"},
      {KoBlob(2.5), "2.500000"},
      {KoBlob("abc"), "abc"},
      {KoBlob(""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(bytesOf(c.blob), textBytes(c.text)) << c.text;
  // The three bytes are '4', '2' and the zero.
  EXPECT_EQ(KoBlob(42).Length(), 3);
  EXPECT_EQ(bytesOf(KoBlob(KoString("text"))), textBytes("text"));
  // An empty KoString still yields one zero byte, whereas a null char pointer yields no bytes.
  EXPECT_EQ(bytesOf(KoBlob(KoString())), textBytes(""));
  EXPECT_EQ(KoBlob(static_cast<const char*>(nullptr)).Length(), 0);

  // "%f" of the largest double has 309 digits before the point.
  KoBlob huge(1.7976931348623157e308);
  ASSERT_EQ(huge.Length(), 309 + 7 + 1);
  EXPECT_EQ(huge.Data()[huge.Length() - 1], 0);
}

TEST(KoBlob, NumbersReadBackFromText) {
  // Leading blanks are skipped and reading stops at the first character that is no digit.
  EXPECT_EQ(static_cast<int>(KoBlob(" 123xyz")), 123);
  // A number too large for the type is held at the type's maximum instead of wrapping.
  EXPECT_EQ(static_cast<int>(KoBlob("99999999999")), INT32_MAX);
  EXPECT_EQ(static_cast<int16_t>(KoBlob(int16_t{-12})), -12);
  EXPECT_DOUBLE_EQ(static_cast<double>(KoBlob("2.75")), 2.75);
  EXPECT_EQ(static_cast<int>(KoBlob()), 0);
  // Bytes without a terminating zero are read only as far as they go.
  KoBlob digits(static_cast<const void*>("12345"), 3);
  EXPECT_EQ(static_cast<int>(digits), 123);
}

TEST(KoBlob, AssignmentCopiesAndToleratesSelf) {
  KoBlob a(static_cast<const void*>("\x05\x06"), 2);
  KoBlob b;
  b = a;
  EXPECT_EQ(bytesOf(b), (std::vector<uint8_t>{5, 6}));
  // The copy must own a separate buffer, or both blobs would refer to the same memory.
  EXPECT_NE(b.Data(), a.Data());
  KoBlob& self = a;
  a = self;
  EXPECT_EQ(bytesOf(a), (std::vector<uint8_t>{5, 6}));

  // Assigning from a char array reads a 4-byte length, low byte first, and then that many bytes.
  // Here the length is 3, so only "xyz" is stored. This differs from the constructor, which takes
  // zero-terminated text.
  const char prefixed[] = {3, 0, 0, 0, 'x', 'y', 'z'};
  b = prefixed;
  EXPECT_EQ(bytesOf(b), (std::vector<uint8_t>{'x', 'y', 'z'}));

  KoBlob moved(std::move(b));
  EXPECT_EQ(bytesOf(moved), (std::vector<uint8_t>{'x', 'y', 'z'}));
}

TEST(KoBlob, OrderIsBytesThenLength) {
  struct Case {
    const char* a;
    int lenA;
    const char* b;
    int lenB;
    int order;
  };
  const Case cases[] = {
      {"\x01\x02", 2, "\x01\x02\x00", 3, -1},
      {"\x01\x02\x00", 3, "\x01\x02", 2, 1},
      {"\x80", 1, "\x7f\xff", 2, 1},  // unsigned bytes
      {"ab", 2, "ab", 2, 0},
      {"", 0, "", 0, 0},
      {"", 0, "a", 1, -1},
  };
  for (const Case& c : cases) {
    KoBlob a(static_cast<const void*>(c.a), c.lenA), b(static_cast<const void*>(c.b), c.lenB);
    // Operator != returns an order of -1, 0 or 1 and not a plain truth value, so the sign is
    // compared directly.
    EXPECT_EQ(a != b, c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(a == b, c.order == 0);
  }
}

TEST(KoBlob, AppendIncludingItself) {
  // The text occupies 3 bytes with its zero, so appended bytes land behind that zero.
  KoBlob blob("ab");
  ASSERT_EQ(blob.Append("cd", 2), 0);
  EXPECT_EQ(bytesOf(blob), (std::vector<uint8_t>{'a', 'b', 0, 'c', 'd'}));
  // Source and target are the same buffer here, so growing it must not lose the bytes still to be
  // copied.
  blob += blob;
  EXPECT_EQ(bytesOf(blob), (std::vector<uint8_t>{'a', 'b', 0, 'c', 'd', 'a', 'b', 0, 'c', 'd'}));
  // The source points into the blob's own buffer at 'c'; the two bytes land at offsets 10 and 11.
  ASSERT_EQ(blob.Append(blob.Data() + 3, 2), 0);
  EXPECT_EQ(blob.Length(), 12);
  EXPECT_EQ(blob.Data()[10], 'c');
  KoBlob empty;
  blob += empty;
  EXPECT_EQ(blob.Length(), 12);
}

TEST(KoBlob, SeekCopyFromCopyToCut) {
  KoBlob blob(static_cast<const void*>("0123456789"), 10);
  EXPECT_EQ(blob.Seek(3, 1), blob.Data() + 3);
  // The position just past the last byte is still valid; one further gives null.
  EXPECT_EQ(blob.Seek(10, 1), blob.Data() + 10);
  EXPECT_EQ(blob.Seek(11, 1), nullptr);
  EXPECT_EQ(blob.Seek(3, 0), nullptr);

  // Only 2 bytes lie behind offset 8, so the requested 5 are cut down.
  EXPECT_EQ(bytesOf(blob.CopyFrom(8, 5)), (std::vector<uint8_t>{'8', '9'}));
  EXPECT_EQ(blob.CopyFrom(10, 1).Length(), 0);
  EXPECT_EQ(blob.CopyFrom(2, 0).Length(), 0);
  EXPECT_EQ(blob.CopyFrom(0, 10) == blob, 1);

  KoBlob source("XYZ");       // 4 bytes with its zero
  blob.CopyTo(source, 8, 4);  // clamped to the 2 bytes left
  EXPECT_EQ(bytesOf(blob), (std::vector<uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7', 'X', 'Y'}));
  blob.CopyTo(source, 0, 100);  // clamped to the source
  EXPECT_EQ(blob.Data()[3], 0);
  EXPECT_EQ(blob.Data()[4], '4');

  // The blob is now X, Y, Z, 0, 4, 5, 6, 7, X, Y; the cut removes Y, Z and the zero.
  blob.Cut(1, 3);
  EXPECT_EQ(bytesOf(blob), (std::vector<uint8_t>{'X', '4', '5', '6', '7', 'X', 'Y'}));
  blob.Cut(5, 100);
  EXPECT_EQ(blob.Length(), 5);
  // A start behind the end changes nothing.
  blob.Cut(9, 1);
  EXPECT_EQ(blob.Length(), 5);
  blob.Cut(0, blob.Length());
  EXPECT_EQ(blob.Length(), 0);
  EXPECT_EQ(blob.Data(), nullptr);
}

TEST(KoBlob, Search) {
  KoBlob blob(static_cast<const void*>("aabaabab"), 8);
  struct Case {
    const char* pattern;
    int length;
    int32_t at;
  };
  const Case cases[] = {
      {"aab", 3, 0},
      {"bab", 3, 5},
      {"abab", 4, 4},
      {"b", 1, 2},
      {"", 0, 0},
      {"abb", 3, KoBLOB_NOT_FOUND},
      {"aabaababx", 9, KoBLOB_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blob.Search(KoBlob(static_cast<const void*>(c.pattern), c.length)), c.at) << c.pattern;
  }
  // The not-found value is positive, so callers must compare with the constant and not test for a
  // negative result.
  EXPECT_EQ(KoBLOB_NOT_FOUND, 65535);
}

int oomReports = 0;
void countOom(const char*, const char*) { ++oomReports; }

TEST(KoBlob, FailedAllocationKeepsOldContent) {
  kopf::MessageHook old = kopf::setMessageHook(countOom);
  KoBlob blob("ab");
  // The source holds only two bytes, so the call must fail before it copies anything.
  EXPECT_EQ(blob.Append("x", INT32_MAX), KoBLOB_NO_MEMORY);
  EXPECT_EQ(bytesOf(blob), textBytes("ab"));
  EXPECT_EQ(oomReports, 1);
  kopf::setMessageHook(old);
}

}  // namespace
