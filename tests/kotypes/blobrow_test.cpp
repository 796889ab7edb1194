/*
 * Checks how blobs are sized, stored, loaded, translated and compared through the function slots
 * of one type table row. Most tests turn blobs into their disk form with a size call followed by a
 * store, then load or compare the bytes. That form is a 4-byte total, which does not count itself,
 * followed by a 4-byte length and the bytes for each blob. The fixture fills a new table for each
 * test, so no state passes between them. The comparison function is also called directly, with
 * hand-made, random and model-checked input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kotypes/koblob.h"
#include "kotypes/kostring.h"
#include "kotypes/memfile.h"
#include "typerows.h"

namespace {

using Bytes = std::vector<uint8_t>;

class BlobRow : public ::testing::Test {
 protected:
  void SetUp() override { kotypes::fillBlobRow(rows); }
  // fillBlobRow puts the blob entry at index 18; the tests reach its functions only through this
  // slot.
  KoTypeEntry& row() { return rows[18]; }

  // The size is asked for first and the buffer gets exactly that many bytes, so sizeGet and store
  // must agree. A mismatch is reported but the bytes are still returned.
  Bytes store(const KoBlob* blobs, uint32_t n, KoDataFormat format = KoDF_LITTLE) {
    Bytes out(row().sizeGet(blobs, KoDF_MEMORY, format, n));
    EXPECT_EQ(row().store(out.data(), blobs, format, n), out.size());
    return out;
  }

  KoTypeEntry rows[kotypes::kTypeRowCount]{};
};

KoBlob blobOf(const Bytes& bytes) { return KoBlob(bytes.data(), static_cast<int32_t>(bytes.size())); }

TEST_F(BlobRow, SlotsOfTheRow) {
  EXPECT_STREQ(row().name, "KoBlob");
  EXPECT_STREQ(row().defaultFormat, "[BLOB]");
  EXPECT_EQ(row().memLen, sizeof(KoBlob));
  EXPECT_EQ(row().fixed, 0);
  EXPECT_EQ(row().compare, &BlobCompare);
  ASSERT_NE(row().evalAndBound, nullptr);
  uint8_t op = 0;
  // All pointers are null and the counts zero, so the expected 1.0 cannot come from any blob data.
  EXPECT_EQ(row().evalAndBound(nullptr, op, nullptr, KoDF_LITTLE, 0, nullptr), 1.0f);
  EXPECT_EQ(row().convertToKoString, nullptr);
  EXPECT_EQ(row().convertFromKoString, nullptr);
}

TEST_F(BlobRow, DiskFormBytes) {
  KoBlob one = blobOf({1, 2, 3});
  // The total is 7: 4 for the length word and 3 for the bytes. The format changes the byte order
  // of both words but leaves the content bytes alone.
  EXPECT_EQ(store(&one, 1), (Bytes{7, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(store(&one, 1, KoDF_BIG), (Bytes{0, 0, 0, 7, 0, 0, 0, 3, 1, 2, 3}));
  EXPECT_EQ(store(&one, 1, KoDF_LITTLE_KEY), (Bytes{7, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3}));
  Bytes disk = store(&one, 1);
  EXPECT_EQ(row().sizeGet(disk.data(), KoDF_LITTLE, KoDF_LITTLE, 1), 11u);

  KoBlob two[] = {blobOf({1}), blobOf({2, 3})};
  Bytes pair = store(two, 2);
  // The total 11 is (4 + 1) + (4 + 2); with the total word itself the form takes 15 bytes, which
  // is also what load returns as consumed.
  EXPECT_EQ(pair, (Bytes{11, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0, 0, 2, 3}));
  KoBlob back[2];
  EXPECT_EQ(row().load(back, pair.data(), KoDF_LITTLE, 2, static_cast<uint32_t>(pair.size())), 15u);
  EXPECT_EQ(back[0] == two[0], 1);
  EXPECT_EQ(back[1] == two[1], 1);

  KoBlob empty;
  // An empty blob still writes its length word, so the total is 4 and not 0.
  EXPECT_EQ(store(&empty, 1), (Bytes{4, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(BlobRow, SizeFromMemFilePeeksAtTheTotal) {
  MemFile file;
  const uint8_t bytes[] = {0xAA, 0x00, 0x00, 0x01, 0x07, 0xBB};
  ASSERT_EQ(file.Put(bytes, 0, sizeof bytes), int32_t(sizeof bytes));
  uint32_t available = 0;
  file.Seek(1, MemFile::kFromStart, &available);
  // From position 1 the four bytes are 00 00 01 07. The result is that total plus 4 for its own
  // word, and it is not checked against the file: 267 is returned though the file holds 6 bytes.
  EXPECT_EQ(row().sizeGetFromMemFile(file, KoDF_BIG, 1), 4u + 0x00000107u);
  EXPECT_EQ(row().sizeGetFromMemFile(file, KoDF_LITTLE, 1), 4u + 0x07010000u);
  // The position must not move, so that a load can start at the same total word.
  EXPECT_EQ(file.Position(), 1);
  file.Seek(3, MemFile::kFromStart, &available);
  EXPECT_EQ(row().sizeGetFromMemFile(file, KoDF_LITTLE, 1), 0u);  // three bytes left
}

TEST_F(BlobRow, LoadRejectsMalformedInput) {
  struct Case {
    const char* what;
    Bytes input;
    uint32_t n;
  };
  // Total and elements must match exactly. In the wrap case, 0xFFFFFFFD plus the 4-byte length
  // word gives 1 in 32 bits, so a bounds check made by plain addition would let it through. In the
  // partial case the first element uses up the total of 6 (4 + 2), leaving nothing for the second.
  const Case cases[] = {
      {"shorter than the total word", {7, 0, 0}, 1},
      {"total beyond the input", {8, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3}, 1},
      {"huge total", {0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 1, 2, 3}, 1},
      {"element beyond the total", {7, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}, 1},
      {"element length wraps", {7, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 1, 2, 3}, 1},
      {"partial length word", {6, 0, 0, 0, 2, 0, 0, 0, 1, 2, 9, 9}, 2},
      {"elements short of the total", {8, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 0}, 1},
      {"fewer elements than asked", {7, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3}, 2},
      {"total left over at n = 0", {4, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    // The targets start with a known byte, so the check after the failed load can tell an
    // untouched blob from one that was cleared or partly loaded.
    KoBlob values[2] = {blobOf({9}), blobOf({9})};
    EXPECT_EQ(row().load(values, c.input.data(), KoDF_LITTLE, c.n, static_cast<uint32_t>(c.input.size())),
              KoLOAD_FAILED)
        << c.what;
    EXPECT_EQ(values[0] == blobOf({9}), 1) << c.what << ": a rejected input changes nothing";
  }
  Bytes exact = {5, 0, 0, 0, 1, 0, 0, 0, 0xAB, 0xEE};  // a byte past the total stays unread
  KoBlob value;
  // Ten bytes are offered but 4 + 5 = 9 are consumed; the return value follows the total, not the
  // input length.
  EXPECT_EQ(row().load(&value, exact.data(), KoDF_LITTLE, 1, 10), 9u);
  EXPECT_EQ(value == blobOf({0xAB}), 1);
}

TEST_F(BlobRow, LoadNeverReadsPastItsInput) {
  // Every prefix of a valid form is a short input; under ASan an over-read would stop the test.
  KoBlob two[] = {blobOf({1, 2, 3, 4}), blobOf({5, 6})};
  Bytes full = store(two, 2);
  // The full form is 4 + (4 + 4) + (4 + 2) = 18 bytes. The loop stops at 17, since the whole form
  // would load and break the expectation.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    Bytes prefix(full.begin(), full.begin() + cut);
    KoBlob back[2];
    EXPECT_EQ(row().load(back, prefix.data(), KoDF_LITTLE, 2, static_cast<uint32_t>(cut)), KoLOAD_FAILED)
        << cut;
  }
}

TEST_F(BlobRow, RandomInputIsRejectedOrLoadedExactly) {
  // Valid forms with a byte changed or cut short: a load either fails or consumes a form that
  // stores back to the same bytes. Exact-size buffers let ASan see any read past the input.
  std::mt19937 random(1806);
  int loaded = 0;
  for (int round = 0; round < 20000; ++round) {
    // A count of 0 is included; its only valid form is a total word of zero.
    uint32_t n = random() % 3;
    KoBlob sources[2] = {KoBlob(int64_t(random() % 4)), KoBlob(int64_t(random() % 4))};
    Bytes input = n ? store(sources, n) : Bytes{0, 0, 0, 0};
    // About half the rounds change one byte. Three in four of the new values are below 8, which
    // keeps altered length words small enough to be sometimes valid; the rest may be any byte.
    if (random() % 2)
      input[random() % input.size()] = static_cast<uint8_t>(random() % 4 ? random() % 8 : random());
    // The new length runs from 0 to the full size, so a few of these rounds cut nothing.
    if (random() % 4 == 0) input.resize(random() % (input.size() + 1));
    KoBlob values[2];
    uint32_t used = row().load(values, input.data(), KoDF_LITTLE, n, static_cast<uint32_t>(input.size()));
    if (used == KoLOAD_FAILED) continue;
    ++loaded;
    ASSERT_LE(used, input.size());
    Bytes again(used);
    ASSERT_EQ(row().store(again.data(), values, KoDF_LITTLE, n), used);
    // Only the consumed part is compared, because bytes past the total play no part in a load.
    EXPECT_EQ(again, Bytes(input.begin(), input.begin() + used));
  }
  // Guards against an empty success: a load that rejected everything would skip all the checks
  // above.
  EXPECT_GT(loaded, 100);
}

TEST(BlobCompare, BoundedLengthsNeverReadPastTheirBuffers) {
  std::mt19937 random(1807);
  for (int round = 0; round < 20000; ++round) {
    // Sizes start at 1 because BlobCompare takes a length of 0 as no bound, as the disk form cases
    // below show, and the random length words would then decide how far it reads.
    Bytes a(1 + random() % 14), b(1 + random() % 14);
    for (auto& v : a) v = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 6);
    for (auto& v : b) v = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 6);
    int status = -1;
    int result = BlobCompare(KoDF_LITTLE, static_cast<uint32_t>(a.size()), a.data(),
                             static_cast<uint32_t>(b.size()), b.data(), 1 + random() % 3, status);
    // A comparison that runs out of bytes must report equality together with KoCMP_BUFFER_END; a
    // result other than 0 is allowed only with status 0.
    EXPECT_TRUE(status == 0 || (status == KoCMP_BUFFER_END && result == 0));
  }
}

TEST_F(BlobRow, CreateDeleteAndInPlaceConstruction) {
  auto* one = static_cast<KoBlob*>(row().create(1));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Length(), 0);
  *one = KoBlob("text");
  EXPECT_EQ(row().destroy(one, 1), nullptr);

  auto* many = static_cast<KoBlob*>(row().create(3));
  ASSERT_NE(many, nullptr);
  uint32_t count;
  // An array from create(3) keeps its element count in the 4 bytes before the first blob. The
  // blobs must still be aligned for their type despite that prefix.
  std::memcpy(&count, reinterpret_cast<uint8_t*>(many) - 4, 4);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(many) % alignof(KoBlob), 0u);
  for (int i = 0; i < 3; ++i) many[i] = KoBlob(i);
  EXPECT_EQ(row().destroy(many, 3), nullptr);
  // Destroying a null pointer is accepted, and the null result matches that of a real destroy.
  EXPECT_EQ(row().destroy(nullptr, 3), nullptr);

  // Blobs embedded in an object, 24 bytes apart.
  alignas(KoBlob) uint8_t object[3 * 24];
  // The filler makes sure the length of 0 checked below comes from the constructor and not from
  // memory that happened to be zero.
  std::memset(object, 0xCC, sizeof object);
  row().constructor(object, 3, 24);
  auto* second = reinterpret_cast<KoBlob*>(object + 24);
  EXPECT_EQ(second->Length(), 0);
  *second = KoBlob("held");
  // Count and step must equal those given to the constructor, so that the same three places are
  // destroyed. The storage itself is a local array and is not freed.
  row().destructor(object, 3, 24);
}

TEST_F(BlobRow, Translate) {
  KoBlob source = blobOf({7, 8});
  KoBlob copy;
  // Between memory forms the lengths may be 0, and the result is the size of the object, not of
  // its content.
  EXPECT_EQ(row().translate(&copy, KoDF_MEMORY, 0, &source, KoDF_MEMORY, 0), sizeof(KoBlob));
  EXPECT_EQ(copy == source, 1);

  uint8_t disk[10];
  // The two-byte blob needs 4 + 4 + 2 = 10 bytes, exactly the size of the target.
  EXPECT_EQ(row().translate(disk, KoDF_BIG_KEY, sizeof disk, &source, KoDF_MEMORY, 0), 10u);
  EXPECT_EQ(Bytes(disk, disk + 10), (Bytes{0, 0, 0, 6, 0, 0, 0, 2, 7, 8}));

  KoBlob loaded;
  EXPECT_EQ(row().translate(&loaded, KoDF_MEMORY, 0, disk, KoDF_BIG, 10), 10u);
  EXPECT_EQ(loaded == source, 1);
  // With one byte missing the result is 0, unlike the row's load, which signals failure with
  // KoLOAD_FAILED.
  EXPECT_EQ(row().translate(&loaded, KoDF_MEMORY, 0, disk, KoDF_BIG, 9), 0u);

  uint8_t wide[12];
  std::memset(wide, 0xEE, sizeof wide);
  // The source words are big-endian but both sides are declared little, so the expected bytes show
  // a plain copy without decoding. Ten bytes are reported and the last two of the target are
  // zeroed.
  EXPECT_EQ(row().translate(wide, KoDF_LITTLE, 12, disk, KoDF_LITTLE, 10), 10u);
  EXPECT_EQ(Bytes(wide, wide + 12), (Bytes{0, 0, 0, 6, 0, 0, 0, 2, 7, 8, 0, 0}));
}

struct CompareCase {
  const char* what;
  Bytes a;
  Bytes b;
  // A length of 0 leaves that side bounded only by its own length words; any other value is the
  // number of bytes that may be read.
  uint32_t lenA, lenB, n;
  int sign;
  int status;
};

// Comparisons promise only a sign, so results are reduced to -1, 0 or 1 before they are checked.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(BlobCompare, DiskForm) {
  // With a bound of 9 just one content byte is visible: 1 against 2 decides, while 1 against 1
  // ends in KoCMP_BUFFER_END although the next bytes differ. In the last case the first blob ends
  // after an equal byte, so it is smaller with status 0, even though the other side is cut.
  const CompareCase cases[] = {
      {"shorter first", {6, 0, 0, 0, 2, 0, 0, 0, 1, 2}, {7, 0, 0, 0, 3, 0, 0, 0, 1, 2, 0}, 0, 0, 1, -1, 0},
      {"longer last", {7, 0, 0, 0, 3, 0, 0, 0, 1, 2, 0}, {6, 0, 0, 0, 2, 0, 0, 0, 1, 2}, 0, 0, 1, 1, 0},
      {"unsigned bytes", {5, 0, 0, 0, 1, 0, 0, 0, 0x80}, {5, 0, 0, 0, 1, 0, 0, 0, 0x7F}, 0, 0, 1, 1, 0},
      {"equal", {5, 0, 0, 0, 1, 0, 0, 0, 4}, {5, 0, 0, 0, 1, 0, 0, 0, 4}, 0, 0, 1, 0, 0},
      {"second element decides",
       {10, 0, 0, 0, 1, 0, 0, 0, 4, 1, 0, 0, 0, 1},
       {10, 0, 0, 0, 1, 0, 0, 0, 4, 1, 0, 0, 0, 2},
       0,
       0,
       2,
       -1,
       0},
      {"bounded, difference inside the key",
       {6, 0, 0, 0, 2, 0, 0, 0, 1, 9},
       {6, 0, 0, 0, 2, 0, 0, 0, 2, 0},
       9,
       9,
       1,
       -1,
       0},
      {"bounded, equal as far as cut",
       {6, 0, 0, 0, 2, 0, 0, 0, 1, 9},
       {6, 0, 0, 0, 2, 0, 0, 0, 1, 0},
       9,
       9,
       1,
       0,
       KoCMP_BUFFER_END},
      {"cut inside the first length word",
       {6, 0, 0, 0, 2, 0},
       {6, 0, 0, 0, 2, 0},
       6,
       6,
       1,
       0,
       KoCMP_BUFFER_END},
      {"cut before the second length word",
       {10, 0, 0, 0, 1, 0, 0, 0, 4, 1, 0},
       {10, 0, 0, 0, 1, 0, 0, 0, 4, 1, 0},
       11,
       11,
       2,
       0,
       KoCMP_BUFFER_END},
      {"length shorter than the total word", {6, 0}, {6, 0}, 2, 2, 1, 0, KoCMP_BUFFER_END},
      {"shorter element complete, other cut",
       {5, 0, 0, 0, 1, 0, 0, 0, 1},
       {8, 0, 0, 0, 4, 0, 0, 0, 1, 2},
       0,
       10,
       1,
       -1,
       0},
  };
  for (const CompareCase& c : cases) {
    // Starts at a value no case expects, so a comparison that fails to set the status is noticed.
    int status = -1;
    int result = BlobCompare(KoDF_LITTLE, c.lenA, c.a.data(), c.lenB, c.b.data(), c.n, status);
    EXPECT_EQ(sign(result), c.sign) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
  }
}

TEST(BlobCompare, MemoryFormAgreesWithDiskForm) {
  // Random short blobs: the memory order, the disk order and a model order must agree.
  std::mt19937 random(18);
  KoTypeEntry rows[kotypes::kTypeRowCount]{};
  kotypes::fillBlobRow(rows);
  for (int round = 0; round < 500; ++round) {
    Bytes a(random() % 4), b(random() % 4);
    // The bytes are 0x7F, 0x80 and 0x81, on both sides of the sign bit, so a signed comparison
    // would disagree with the model.
    for (auto& v : a) v = static_cast<uint8_t>(random() % 3 + 0x7F);
    for (auto& v : b) v = static_cast<uint8_t>(random() % 3 + 0x7F);
    KoBlob blobA = blobOf(a), blobB = blobOf(b);
    // Vector order is the model: unsigned bytes from the left, with a prefix before the longer
    // value.
    int model = a < b ? -1 : (b < a ? 1 : 0);
    int status = -1;
    EXPECT_EQ(sign(BlobCompare(KoDF_MEMORY, 0, &blobA, 0, &blobB, 1, status)), model);
    EXPECT_EQ(status, 0);
    Bytes diskA(rows[18].sizeGet(&blobA, KoDF_MEMORY, KoDF_BIG, 1)),
        diskB(rows[18].sizeGet(&blobB, KoDF_MEMORY, KoDF_BIG, 1));
    rows[18].store(diskA.data(), &blobA, KoDF_BIG, 1);
    rows[18].store(diskB.data(), &blobB, KoDF_BIG, 1);
    EXPECT_EQ(sign(BlobCompare(KoDF_BIG, static_cast<uint32_t>(diskA.size()), diskA.data(),
                               static_cast<uint32_t>(diskB.size()), diskB.data(), 1, status)),
              model);
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
