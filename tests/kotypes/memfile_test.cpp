/*
 * Exercises a growable memory file and the byte queue built on such storage. Fixed cases pin down
 * block sizes, seeking, clipping and copying between files, and random runs then compare every
 * step with a plain byte vector. A heap that refuses every request is swapped in to show what is
 * left after a failed resize. File calls mostly answer the number of bytes moved, whereas SizeSet
 * and the queue answer 0 or an error code.
 */
#include "kotypes/memfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kopf/diag.h"
#include "memfilealloc.h"

namespace {

const uint8_t* bytesOf(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// The block the rule asks for: the smallest power of two holding size, at least 2^initial
// shift, up to 32 KB; beyond that whole 32 KB granules.
uint64_t expectedBlock(int32_t size, uint8_t initialShift) {
  if (size == 0) return 0;
  uint64_t block = uint64_t{1} << initialShift;
  if (block > 32768) return (static_cast<uint64_t>(size) + block - 1) / block * block;
  while (block < static_cast<uint64_t>(size) && block < 32768) block *= 2;
  // The doubling stops at 32768. A size of 32769 is therefore rounded up here to two granules,
  // 65536.
  if (block < static_cast<uint64_t>(size)) block = (static_cast<uint64_t>(size) + 32767) / 32768 * 32768;
  return block;
}

TEST(MemFile, BlockFollowsTheGranuleRuleWhenGrowingAndShrinking) {
  struct Case {
    int32_t segment;
    std::vector<std::pair<int32_t, uint64_t>> steps;  // size set, block expected
  };
  // The steps of a case run on one file, so each starts from the block the last one left, and
  // shrinking gives memory back as well. A segment that is no power of two is rounded down: 100
  // acts as 64, and 1000 as 512, which is why size 300 ends in a block of 512.
  const Case cases[] = {
      {64, {{100, 128}, {40000, 65536}, {10, 64}}},
      {0, {{3, 4}, {1, 1}}},
      {1, {{1, 1}, {2, 2}, {5, 8}}},
      {64, {{32768, 32768}, {32769, 65536}, {98304, 98304}, {98305, 131072}, {20000, 32768}, {0, 0}, {1, 64}}},
      {100, {{1, 64}, {65, 128}}},
      {1000, {{1000, 1024}, {600, 1024}, {300, 512}}},
  };
  for (const Case& c : cases) {
    MemFile file(0, c.segment);
    for (auto [size, block] : c.steps) {
      SCOPED_TRACE("segment " + std::to_string(c.segment) + " size " + std::to_string(size));
      ASSERT_EQ(file.SizeSet(size), 0);
      EXPECT_EQ(file.Size(), size);
      EXPECT_EQ(file.BlockSize(), block);
    }
  }
}

TEST(MemFile, InitialSizeIsSetAtConstruction) {
  MemFile file(100, 64);
  EXPECT_EQ(file.Size(), 100);
  EXPECT_EQ(file.BlockSize(), 128u);
  // A block below 32 KB counts as one granule.
  EXPECT_EQ(file.GranuleCount(), 1u);
  EXPECT_EQ(file.GetSegment(0), file.Data());
  EXPECT_EQ(file.GetSegment(1), nullptr);
  ASSERT_EQ(file.SizeSet(40000), 0);  // two 32 KB granules
  EXPECT_EQ(file.GranuleCount(), 2u);
  // The segments are addresses within one contiguous block, not separate allocations.
  EXPECT_EQ(file.GetSegment(1), file.Data() + 32768);
  EXPECT_EQ(file.GetSegment(2), nullptr);
}

TEST(MemFile, SeekAnswersAddressAndAvailableLength) {
  MemFile file;
  const char text[] = "0123456789";
  ASSERT_EQ(file.Put(bytesOf(text), 0, 10), 10);
  struct Case {
    int32_t offset;
    uint16_t whence;
    uint32_t wanted;
    int32_t expectOffset;  // -1: null answer
    uint32_t expectLength;
  };
  // Offsets from the end count backwards: 3 from the end of 10 bytes is offset 7. The position
  // just past the data can be reached only when no byte is wanted.
  const Case cases[] = {
      {0, MemFile::kFromEnd, 0, 10, 0},    // just past the data
      {11, MemFile::kFromStart, 0, -1, 0},  // beyond the size
      {10, MemFile::kFromStart, 1, -1, 0},  // at the size, a byte wanted
      {4, MemFile::kFromStart, 100, 4, 6},  // clipped to what is there
      {4, MemFile::kFromStart, 3, 4, 3},
      {3, MemFile::kFromEnd, 2, 7, 2},
      {11, MemFile::kFromEnd, 0, -1, 0},  // before the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.whence));
    // Position 5 is set before each case, so that a refused seek can be seen to leave it
    // unchanged.
    ASSERT_NE(file.Seek(5, MemFile::kFromStart, nullptr), nullptr);
    // The length goes both ways: the bytes wanted go in, the bytes available come out, and 0 on
    // refusal.
    uint32_t length = c.wanted;
    uint8_t* at = file.Seek(c.offset, c.whence, &length);
    EXPECT_EQ(length, c.expectLength);
    if (c.expectOffset < 0) {
      EXPECT_EQ(at, nullptr);
      EXPECT_EQ(file.Position(), 5);
    } else {
      EXPECT_EQ(at, file.Data() + c.expectOffset);
      EXPECT_EQ(file.Position(), c.expectOffset);
    }
  }
  uint32_t length = 2;
  // The last case was refused, so the position is still 5, and 5 - 2 = 3.
  EXPECT_EQ(file.Seek(-2, MemFile::kFromCurrent, &length), file.Data() + 3);
}

TEST(MemFile, GetIsClippedToTheSize) {
  MemFile file;
  ASSERT_EQ(file.SizeSet(20), 0);
  uint8_t out[10];
  EXPECT_EQ(file.Get(out, 16, 10), 4);
  EXPECT_EQ(file.Get(out, 20, 10), 0);
  EXPECT_EQ(file.Get(out, -1, 10), 0);
  MemFile empty;
  EXPECT_EQ(empty.Get(out, 0, 10), 0);
}

TEST(MemFile, GrownBytesReadAsZero) {
  MemFile file;
  const std::vector<uint8_t> ones(50, 0xff);
  ASSERT_EQ(file.Put(ones.data(), 0, 50), 50);
  ASSERT_EQ(file.SizeSet(10), 0);
  // Sizes 50, 10 and 42 all fit in the same 64-byte block, so the old 0xff bytes are still there
  // after the shrink. The growth itself has to clear bytes 10 to 39.
  ASSERT_EQ(file.Put(ones.data(), 40, 2), 2);  // grows across bytes that once held 0xff
  std::vector<uint8_t> out(42);
  ASSERT_EQ(file.Get(out.data(), 0, 42), 42);
  for (int i = 10; i < 40; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST(MemFile, CopiesBetweenFilesClipToTheSourceBytes) {
  MemFile source;
  ASSERT_EQ(source.Put(bytesOf("abcdef"), 0, 6), 6);
  uint32_t length = 0;
  ASSERT_NE(source.Seek(4, MemFile::kFromStart, &length), nullptr);

  MemFile target;
  // The arguments are the count and the offset in the target. Reading starts at the source's
  // position 4, and the two bytes land at target offset 2, which makes the target 4 bytes long.
  EXPECT_EQ(source.Get(&target, 1000, 2), 2u);  // only "ef" lies behind the position
  EXPECT_EQ(target.Size(), 4);
  EXPECT_EQ(std::memcmp(target.Data() + 2, "ef", 2), 0);

  MemFile into;
  EXPECT_EQ(into.Put(&source, 0, 1), 5u);  // n = 0: everything from offset 1
  EXPECT_EQ(std::string(reinterpret_cast<char*>(into.Data()), 5), "bcdef");
  // Putting from another file moves that file's position to the offset read from.
  EXPECT_EQ(source.Position(), 1);
  // The target's own position does not advance. These three bytes overwrite earlier ones, and the
  // size stays 5.
  EXPECT_EQ(into.Put(&source, 1000000, 3), 3u);  // clipped, not a read past the end
  EXPECT_EQ(into.Put(&source, 1, 7), 0u);        // offset beyond the source
  EXPECT_EQ(into.Size(), 5);

  MemFile self;
  ASSERT_EQ(self.Put(bytesOf("xyz"), 0, 3), 3);
  ASSERT_NE(self.Seek(3, MemFile::kFromStart, &length), nullptr);
  // The file is source and target at once. As Put also moves the source's position, the place to
  // write, 3, must be taken before that, or the bytes would land on themselves.
  EXPECT_EQ(self.Put(&self, 0, 0), 3u);  // appends its own bytes
  EXPECT_EQ(std::string(reinterpret_cast<char*>(self.Data()), 6), "xyzxyz");
}

TEST(MemFile, PutFromInsideItsOwnBlockSurvivesTheGrowth) {
  MemFile file;
  std::vector<uint8_t> bytes(64);
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(file.Put(bytes.data(), 0, 64), 64);
  // The source pointer lies in the block that has to grow from 64 to 128 bytes. If the block
  // moves, the pointer goes stale, so the bytes must be found again in the new block.
  ASSERT_EQ(file.Put(file.Data() + 10, 64, 30), 30);  // the block moves to 128 bytes
  EXPECT_EQ(file.BlockSize(), 128u);
  EXPECT_EQ(std::memcmp(file.Data() + 64, bytes.data() + 10, 30), 0);
}

// Every operation against a byte vector, with the block rule checked after each step.
TEST(MemFile, RandomOperationsMatchAByteVector) {
  std::mt19937 random(20261227);
  for (int32_t segment : {0, 64, 4096}) {
    MemFile file(0, segment);
    std::vector<uint8_t> model;
    uint8_t initialShift = 0;
    while (segment > 1 && (1 << (initialShift + 1)) <= segment) ++initialShift;
    auto pick = [&](int limit) { return static_cast<int32_t>(random() % static_cast<uint32_t>(limit)); };
    for (int step = 0; step < 3000; ++step) {
      // The limit changes every 250 steps, so the sizes cross again and again between the
      // power-of-two blocks and the 32 KB granules.
      const int32_t limit = step % 500 < 250 ? 300 : 90000;
      switch (pick(4)) {
        case 0: {
          int32_t at = pick(limit), n = pick(200);
          std::vector<uint8_t> data(n);
          for (auto& b : data) b = static_cast<uint8_t>(random());
          ASSERT_EQ(file.Put(data.data(), at, n), n);
          // This also covers n = 0: putting no bytes beyond the end still grows the file up to
          // that offset.
          if (static_cast<size_t>(at + n) > model.size()) model.resize(at + n, 0);
          std::copy(data.begin(), data.end(), model.begin() + at);
          break;
        }
        case 1: {
          int32_t size = pick(limit);
          ASSERT_EQ(file.SizeSet(size), 0);
          model.resize(size, 0);
          break;
        }
        case 2: {
          int32_t to = pick(limit), from = pick(limit), n = pick(400);
          int32_t held = static_cast<int32_t>(model.size());
          // A source offset beyond the end copies nothing and leaves the size alone. One exactly
          // at the end also moves no bytes, but the file may still grow up to the target offset.
          int32_t moved = from > held ? 0 : std::min(n, held - from);
          ASSERT_EQ(file.Copy(to, from, n), from > held ? 0 : moved);
          if (from <= held) {
            // The model copies through a separate buffer, so overlapping ranges must come out as
            // if the source had been read completely first.
            std::vector<uint8_t> part(model.begin() + from, model.begin() + from + moved);
            if (static_cast<size_t>(to + moved) > model.size()) model.resize(to + moved, 0);
            std::copy(part.begin(), part.end(), model.begin() + to);
          }
          break;
        }
        default: {
          int32_t at = pick(limit), n = pick(300);
          std::vector<uint8_t> out(n);
          int32_t expect = at >= static_cast<int32_t>(model.size()) ? 0 : std::min<int32_t>(n, model.size() - at);
          ASSERT_EQ(file.Get(out.data(), at, n), expect);
          ASSERT_TRUE(expect == 0 || std::equal(out.begin(), out.begin() + expect, model.begin() + at));
        }
      }
      ASSERT_EQ(file.Size(), static_cast<int32_t>(model.size()));
      ASSERT_EQ(file.BlockSize(), expectedBlock(file.Size(), initialShift)) << "size " << file.Size();
      ASSERT_TRUE(model.empty() || std::memcmp(file.Data(), model.data(), model.size()) == 0);
    }
  }
}

// Fails every allocation while installed and records the sizes asked for.
struct FailingHeap {
  // The record is static because the two hooks are plain functions that carry no object.
  static inline std::vector<size_t> asked;
  static inline std::string shown;
  // Like a failing realloc, this answers null and leaves the old block untouched.
  static void* refuse(void*, size_t size) {
    asked.push_back(size);
    return nullptr;
  }
  static void capture(const char* caption, const char* text) { shown = std::string(caption) + ": " + text; }

  FailingHeap() {
    asked.clear();
    shown.clear();
    oldRealloc = memfile::setRealloc(refuse);
    oldHook = kopf::setMessageHook(capture);
  }
  // Both hooks are put back here, so the object's scope limits the failure to the calls inside it.
  ~FailingHeap() {
    memfile::setRealloc(oldRealloc);
    kopf::setMessageHook(oldHook);
  }
  memfile::ReallocFunction oldRealloc;
  kopf::MessageHook oldHook;
};

TEST(MemFile, FailedResizeLeavesTheFileAsItWasAndReportsOutOfMemory) {
  MemFile file;
  ASSERT_EQ(file.Put(bytesOf("abc"), 0, 3), 3);
  {
    FailingHeap heap;
    EXPECT_EQ(file.SizeSet(40000), kMemFileNoMemory);
    // A refused resize is not retried with another size: there is one request, for the two
    // granules that 40000 bytes need.
    ASSERT_EQ(FailingHeap::asked.size(), 1u);
    EXPECT_EQ(FailingHeap::asked[0], 65536u);
    EXPECT_EQ(FailingHeap::shown, "KOLU: PANIC:out of memory");
    EXPECT_EQ(file.Put(bytesOf("x"), 100, 1), 0);
    EXPECT_EQ(file.Copy(200, 0, 3), 0);
  }
  EXPECT_EQ(file.Size(), 3);
  EXPECT_EQ(file.BlockSize(), 64u);
  EXPECT_EQ(std::memcmp(file.Data(), "abc", 3), 0);
  // A negative size is refused with the same code, here with the normal heap back in place.
  EXPECT_EQ(file.SizeSet(-1), kMemFileNoMemory);
  EXPECT_EQ(file.Size(), 3);
}

TEST(MemQueue, ModeZeroAdvancesTheReadOffset) {
  MemQueue queue(0);
  uint8_t out[8];
  EXPECT_EQ(queue.Get(out, 1), kMemQueueEmpty);
  ASSERT_EQ(queue.Put(bytesOf("abcde"), 5), 0);
  ASSERT_EQ(queue.Get(out, 3), 0);
  EXPECT_EQ(std::memcmp(out, "abc", 3), 0);
  // A request for more than is queued takes nothing: the two bytes left can still be read by the
  // next call.
  EXPECT_EQ(queue.Get(out, 3), kMemQueueShort);
  ASSERT_EQ(queue.Get(out, 2), 0);
  EXPECT_EQ(std::memcmp(out, "de", 2), 0);
  EXPECT_EQ(queue.Get(out, 1), kMemQueueEmpty);
  EXPECT_EQ(queue.Size(), 5);  // taken bytes stay in the block
  EXPECT_EQ(queue.ReadOffset(), 5u);
}

TEST(MemQueue, OtherModesMoveTheRestToTheStart) {
  MemQueue queue(1);
  uint8_t out[8];
  ASSERT_EQ(queue.Put(bytesOf("abcde"), 5), 0);
  ASSERT_EQ(queue.Get(out, 3), 0);
  // Taken bytes are removed from the block, so the size is what is still queued and the read
  // offset stays 0.
  EXPECT_EQ(queue.Size(), 2);
  EXPECT_EQ(queue.ReadOffset(), 0u);
  ASSERT_EQ(queue.Put(bytesOf("f"), 1), 0);
  ASSERT_EQ(queue.Get(out, 3), 0);
  EXPECT_EQ(std::memcmp(out, "def", 3), 0);
  EXPECT_EQ(queue.Get(out, 1), kMemQueueEmpty);
}

TEST(MemQueue, RandomTrafficMatchesADeque) {
  std::mt19937 random(7);
  for (uint16_t mode : {0, 1}) {
    MemQueue queue(mode);
    std::vector<uint8_t> model;
    size_t head = 0;
    // A running counter fills the data, so lost or reordered bytes show up in the comparison.
    uint8_t next = 0;
    for (int step = 0; step < 2000; ++step) {
      uint32_t n = random() % 100;
      if (random() % 2) {
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = next++;
        ASSERT_EQ(queue.Put(data.data(), n), 0);
        model.insert(model.end(), data.begin(), data.end());
      } else {
        std::vector<uint8_t> out(n + 1);
        const size_t queued = model.size() - head;
        // Emptiness is tested before the length, so an empty queue answers kMemQueueEmpty even
        // when no bytes are asked for.
        int expect = queued == 0 ? kMemQueueEmpty : queued < n ? kMemQueueShort : 0;
        ASSERT_EQ(queue.Get(out.data(), n), expect);
        if (expect == 0) {
          ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, model.begin() + head));
          head += n;
        }
      }
      ASSERT_EQ(queue.Queued(), model.size() - head);
    }
  }
}

TEST(MemQueue, FailuresAnswerTheQueueCodes) {
  MemQueue queue(1);
  ASSERT_EQ(queue.Put(bytesOf("abcdefgh"), 8), 0);
  uint8_t out[8];
  {
    FailingHeap heap;
    EXPECT_EQ(queue.Put(out, 100), kMemQueueCannotGrow);
    EXPECT_EQ(queue.Size(), 8);
  }
  std::vector<uint8_t> big(200, 'z');
  ASSERT_EQ(queue.Put(big.data(), 200), 0);  // 208 bytes in a 256-byte block
  {
    FailingHeap heap;
    std::vector<uint8_t> taken(150);
    // Despite the error code the bytes are taken: 208 - 150 = 58 remain, in the old 256-byte
    // block. A caller who repeats the call would take further bytes.
    EXPECT_EQ(queue.Get(taken.data(), 150), kMemQueueNotShrunk);  // 58 left: the heap refused 64
    EXPECT_EQ(queue.Size(), 58);
    EXPECT_EQ(queue.BlockSize(), 256u);
  }
  std::vector<uint8_t> rest(58);
  ASSERT_EQ(queue.Get(rest.data(), 58), 0);
  EXPECT_EQ(rest[57], 'z');
  EXPECT_EQ(queue.Get(rest.data(), 1), kMemQueueEmpty);
}

}  // namespace
