// Writes the seed files of the block-file fuzz targets: valid block files made by the library
// (every byte order, granules 16 to 512, compressed blocks, free lists, a dirty file), an older-
// format file, and truncated and corrupted variants; for the recovery target a complete redo log
// captured from a real commit, and variants of it (never completed, zero header, names leading
// out of the folder, huge counts, wrong granule, torn tail).
// Usage: fuzz_blk_seeds <corpus folder>   (writes <corpus>/blkopen/* and <corpus>/recover/*)
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "blkfuzz.h"
#include "kopf/fault.h"
#include "block/blkfile.h"
#include "tx/kotxmgr.h"
#include "tx/kotxpart.h"

namespace {

using blkfuzz::Folder;
using Bytes = std::vector<uint8_t>;

std::string corpus;

void save(const std::string& target, const std::string& name, const Bytes& bytes) {
  // The target folder has to exist by now; main creates both before any seed is saved. A failed
  // write ends the program, so a corpus is not left short unnoticed.
  std::string path = corpus + "/" + target + "/" + name;
  if (!blkfuzz::writeBytes(path, bytes.data(), bytes.size())) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Deterministic filler. With compressible set, each stretch of 48 bytes holds 7 patterned bytes
// and then 41 zeros; otherwise every byte is seed + 13 * i modulo 256, so seed 1 starts 1, 14, 27.
Bytes text(size_t size, bool compressible, uint32_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = compressible && i % 48 > 6 ? 0 : static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

// A file made by the library: created, filled by work, closed (or copied before the close).
Bytes blockFile(uint32_t g, uint8_t order, uint8_t compression, const std::function<void(BlkFile*)>& work,
                bool copyBeforeClose = false) {
  Folder folder;
  std::string path = folder.file("seed.blk");
  BlkFile* f = nullptr;
  if (blkcreate(&f, path.c_str(), g, order, 2, 1, blkfuzz::kWriteExclusive, compression, nullptr) < 0) {
    std::fprintf(stderr, "blkcreate g=%u order=%u failed\n", g, order);
    std::exit(1);
  }
  work(f);
  Bytes bytes;
  // Read while the file is still open, so the bytes show the state before blkclose has done its
  // work. The dirty seed depends on this.
  if (copyBeforeClose) bytes = blkfuzz::readBytes(path);
  blkclose(&f);
  if (!copyBeforeClose) bytes = blkfuzz::readBytes(path);
  return bytes;
}

uint32_t add(BlkFile* f, const Bytes& bytes) {
  uint32_t id = 0;
  blknew(f, &id, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return id;
}

void store32(Bytes& bytes, size_t at, uint32_t v, uint8_t order = blk::kOrderLittle) {
  // A store that would pass the end is dropped, so an edit can aim at an offset the file may not
  // have. With 100 bytes, at = 96 is written and at = 97 is not.
  if (bytes.size() >= at + 4) blk::store32(bytes.data() + at, v, order);
}

Bytes cut(Bytes bytes, size_t size) {
  // The minimum keeps resize from lengthening a short input with zeros; such an input comes back
  // unchanged.
  bytes.resize(std::min(bytes.size(), size));
  return bytes;
}

void blkopenSeeds() {
  const std::string t = "blkopen";
  Bytes plain = blockFile(32, blk::kOrderLittle, 0, [](BlkFile* f) {
    add(f, text(1, false, 1));
    add(f, text(19, false, 2));
    uint32_t gone = add(f, text(200, false, 3));
    add(f, text(60, false, 4));
    // Deleted only after a later block was added, so the freed block does not lie last in the
    // order of creation.
    blkdelete(f, gone);
  });
  save(t, "plain_g32", plain);
  save(t, "compressed_g64", blockFile(64, blk::kOrderLittle, 1, [](BlkFile* f) {
         uint32_t a = add(f, text(400, true, 1));
         add(f, text(90, false, 2));
         blkput(f, a, text(2000, true, 5).data(), 2000);  // moves its tail behind the others
         add(f, text(3, false, 3));
       }));
  save(t, "big_endian_g16", blockFile(16, blk::kOrderBig, 0, [](BlkFile* f) {
         for (uint32_t i = 1; i <= 6; ++i) add(f, text(i * 11, false, i));
         blkdelete(f, 1);
       }));
  save(t, "memory_padded_g512", blockFile(512, blk::kOrderMemoryPadded, 1, [](BlkFile* f) {
         add(f, text(700, true, 1));
         add(f, text(10, false, 2));
       }));
  save(t, "memory_order_g128",
       blockFile(128, blk::kOrderMemory, 0, [](BlkFile* f) { add(f, text(300, false, 9)); }));
  save(t, "dirty_g32",
       blockFile(
           32, blk::kOrderLittle, 0,
           [](BlkFile* f) {
             add(f, text(40, false, 1));
             uint32_t b = add(f, text(80, false, 2));
             blkdelete(f, b);
             add(f, text(10, false, 3));
           },
           true));
  // Enough frees of one size to fill a free-list page and chain a second one, and one run of
  // the last class (59 granules or more).
  save(t, "free_lists_g16", blockFile(16, blk::kOrderLittle, 0, [](BlkFile* f) {
         std::vector<uint32_t> ids;
         for (int i = 0; i < 40; ++i) ids.push_back(add(f, text(10, false, i)));
         // 1120 bytes of payload need at least 70 granules of 16 even before any header, well over
         // the 59 where the last class starts.
         uint32_t big = add(f, text(16 * 70, false, 99));
         for (uint32_t id : ids) blkdelete(f, id);
         blkdelete(f, big);
       }));

  // Older format: flag 0x0008, no 1/500 pair; counters at their older offsets.
  Bytes old(1024 + 8 * 32, 0);
  store32(old, 0, 0x0009);
  old[0] = 0x09, old[1] = 0;
  // Starts at byte 2 and so overwrites the upper half of the four bytes stored at 0; it must come
  // after that store. The file then begins 09 00 20 00 00 00.
  store32(old, 2, 32);
  store32(old, 6, 480);
  old[512] = blk::kOrderLittle;
  store32(old, 512 + 56, 18);
  store32(old, 512 + 68, 8);
  store32(old, 512 + 72, 1);
  old[512 + 92] = 1;
  store32(old, 1024, 1);
  store32(old, 1024 + 8, 4);
  old[1024 + 13] = blk::kStateData;
  std::memcpy(&old[1024 + 14], "old!", 4);
  save(t, "older_format_g32", old);

  // Truncated: the file header only, inside the allocation header, inside a block.
  save(t, "cut_file_header", cut(plain, 512));
  // 700 falls between 512, where the allocation header starts, and 1024, where the granules start.
  save(t, "cut_alloc_header", cut(plain, 700));
  save(t, "cut_in_block", cut(plain, 1024 + 32 * 3 + 5));
  save(t, "cut_file_header_short", cut(plain, 10));

  // Corrupted counters and lists of the plain file.
  auto variant = [&](const char* name, const std::function<void(Bytes&)>& edit) {
    // Each variant edits its own copy, so damage does not add up and a seed differs from the plain
    // file only by its own edit.
    Bytes bytes = plain;
    edit(bytes);
    save(t, name, bytes);
  };
  // Multiplied by the granule size of 32, this value no longer fits in 32 bits.
  variant("high_water_huge", [](Bytes& b) { store32(b, 512 + blk::kAhHighWater, 0xFFFFFFF0u); });
  // Both counters are raised together and the high water stays 0x100 below the data granules, so a
  // comparison of the two alone finds nothing wrong. The next variant breaks just that relation.
  variant("data_granules_huge", [](Bytes& b) {
    store32(b, 512 + blk::kAhDataGranules, 0xFFFFFF00u);
    store32(b, 512 + blk::kAhHighWater, 0xFFFFFE00u);
  });
  variant("high_water_beyond_data", [](Bytes& b) { store32(b, 512 + blk::kAhHighWater, 500); });
  // 1024 and 8 are the powers of two next to the range of 16 to 512 that the valid seeds cover.
  variant("granule_1024", [](Bytes& b) { store32(b, 2, 1024); });
  variant("granule_8", [](Bytes& b) { store32(b, 2, 8); });
  variant("no_alloc_header_flag", [](Bytes& b) { b[0] = 0x01; });
  variant("first_payload_wrong", [](Bytes& b) { store32(b, 512 + blk::kAhFirstPayload, 17); });
  variant("class_page_is_data", [](Bytes& b) {
    for (int k = 0; k < blk::kClassCount; ++k) {
      // A class entry is two 32-bit words, eight bytes in all, so class 2 has its words at 16 and
      // 20 from the start of the table. Both words become 1 in every class.
      store32(b, 512 + blk::kAhClassTable + 8 * k, 1);
      store32(b, 512 + blk::kAhClassTable + 8 * k + 4, 1);
    }
  });
  variant("block_length_huge", [](Bytes& b) { store32(b, 1024 + blk::kBhLength, 0x7FFFFFF0u); });
  variant("block_continuation_beyond",
          [](Bytes& b) { store32(b, 1024 + 32 + blk::kBhContinuation, 0x00FFFFFFu); });
  // The plain file was created with compression 0, so these two granules are marked compressed
  // while their payload was stored as it is.
  variant("block_compressed_bad", [](Bytes& b) {
    b[1024 + blk::kBhCompressed] = 1;
    b[1024 + 32 + blk::kBhCompressed] = 1;
  });
  variant("dirty_flag_set", [](Bytes& b) { b[512 + blk::kAhDirty] = 1; });
  // Every free-list page's next pointing at itself.
  variant("page_next_self", [](Bytes& b) {
    // Steps granule by granule from the first one; the bound at + 32 keeps a partial granule at
    // the end from being read.
    for (size_t at = 1024; at + 32 <= b.size(); at += 32) {
      if (b[at + blk::kBhState] != blk::kStatePage) continue;
      uint32_t id = blk::load32(&b[at], blk::kOrderLittle);
      store32(b, at + blk::kBlockHeaderSize + blk::kPageNext, id);
      // With a count of zero the page offers no entries, which leaves the link to itself as the
      // way on.
      store32(b, at + blk::kBlockHeaderSize + blk::kPageCount, 0);
    }
  });
  variant("page_count_huge", [](Bytes& b) {
    for (size_t at = 1024; at + 32 <= b.size(); at += 32)
      if (b[at + blk::kBhState] == blk::kStatePage)
        store32(b, at + blk::kBlockHeaderSize + blk::kPageCount, 0xFFFFFFFFu);
  });
  save(t, "zero_file", Bytes(2048, 0));
}

// A commit whose log stays behind: its first apply write fails, after the log was complete.
Bytes capturedLog(bool twoRuns) {
  // Tries failing write 1, 2, 3 and so on until the commit fails with a finished log on disk.
  // Failures that come too early leave an incomplete log and are passed over. Every try starts
  // from a fresh folder, because a commit changes the files.
  for (int64_t n = 1; n < 1000; ++n) {
    Folder folder;
    std::string db = folder.file("db");
    std::filesystem::create_directory(db);
    std::string path = db + "/" + blkfuzz::kDataName;
    if (blkfuzz::makeDataFile(path) != 0) std::exit(1);
    KoLocalTransactionMgr tx;
    tx.SetLogPath(db.c_str());
    tx.SetRecoveryFile(1);
    BlkFile* f = nullptr;
    if (blkopen(&f, path.c_str(), blkfuzz::kWriteExclusive, 0, &tx) < 0) std::exit(1);
    blkaddtx(f, nullptr);
    tx.Begin(0);
    Bytes first = text(30, false, 7);
    blkput(f, 1, first.data(), static_cast<uint32_t>(first.size()));
    if (twoRuns) add(f, text(100, false, 8));
    kopf::FaultPlan plan;
    plan.failWriteAt = n;
    plan.writeError = EIO;
    // Armed only around the commit, so that setting up the file and reading the log back are not
    // hit by the fault.
    kopf::FaultPlan::arm(plan);
    int rc = tx.Commit(0);
    kopf::FaultPlan::disarm();
    // The log is read before blkclose, while it is still as the failed commit left it.
    Bytes log = blkfuzz::readBytes(db + "/recovery.log");
    blkclose(&f);
    // Three conditions: the commit failed, the log holds more than its 132-byte header, and byte 4
    // is 1, the mark of a complete log.
    if (rc < 0 && log.size() > 132 && log[4] == 1) return log;
  }
  std::fprintf(stderr, "no complete log captured\n");
  std::exit(1);
}

void recoverSeeds() {
  const std::string t = "recover";
  Bytes log = capturedLog(false);
  Bytes two = capturedLog(true);
  save(t, "complete_one_run", log);
  save(t, "complete_two_runs", two);
  auto variant = [&](const char* name, const std::function<void(Bytes&)>& edit) {
    // The variants start from the log with two runs, so edits to counts and run tables have more
    // than one run to act on.
    Bytes bytes = two;
    edit(bytes);
    save(t, name, bytes);
  };
  constexpr size_t kRecord = 132;  // the first file record follows the 132-byte header
  // Clears the byte that capturedLog waits for, which turns a whole log into one that was never
  // completed.
  variant("state_zero", [](Bytes& b) { b[4] = 0; });
  variant("zero_header", [](Bytes& b) { std::fill(b.begin(), b.begin() + 132, 0); });
  variant("short_header", [](Bytes& b) { b.resize(100); });
  variant("cut_in_granules", [](Bytes& b) { b.erase(b.end() - 7, b.end()); });
  variant("torn_tail", [](Bytes& b) { b.insert(b.end(), 40, 0xAB); });
  auto setName = [](Bytes& b, const char* name) {
    // The name field is 120 bytes, from 12 to 132 in the record. Clearing it first removes the old
    // name and supplies the terminator, which the memcpy leaves out; a name must therefore stay
    // shorter than 120.
    std::fill(b.begin() + kRecord + 12, b.begin() + kRecord + 132, 0);
    std::memcpy(&b[kRecord + 12], name, std::strlen(name));
  };
  // The recovery target keeps a file outside.blk beside its database folder, so this name leads to
  // a file that exists and must stay unchanged.
  variant("name_parent", [&](Bytes& b) { setName(b, "../outside.blk"); });
  // Here the name begins with an ordinary folder, so the climb out shows only when the whole path
  // is followed.
  variant("name_parent_inner", [&](Bytes& b) { setName(b, "sub/../../outside.blk"); });
  variant("name_absolute", [&](Bytes& b) { setName(b, "/tmp/outside.blk"); });
  // All 120 bytes are filled, so no zero ends the name inside its field.
  variant("name_unterminated",
          [&](Bytes& b) { std::fill(b.begin() + kRecord + 12, b.begin() + kRecord + 132, 'a'); });
  variant("name_missing_file", [&](Bytes& b) { setName(b, "other.blk"); });
  variant("run_count_huge", [](Bytes& b) { store32(b, kRecord + 8, 0xFFFFFFFFu); });
  // The run table follows the record: first one 32-bit word per run, then the counts. With 2 runs
  // the first count lies at 132 + 132 + 8 = 272.
  variant("granule_count_huge",
          [](Bytes& b) { store32(b, kRecord + 132 + 4 * blk::load32(&b[kRecord + 8], 1), 0xFFFFFFF0u); });
  variant("run_first_zero", [](Bytes& b) { store32(b, kRecord + 132, 0); });
  variant("run_first_far", [](Bytes& b) { store32(b, kRecord + 132, 100000); });
  variant("granule_mismatch", [](Bytes& b) { store32(b, kRecord + 4, 64); });
  variant("record_magic_bad", [](Bytes& b) { b[kRecord] = 0; });
  variant("files_count_huge", [](Bytes& b) { store32(b, 8, 0xFFFFFFFFu); });
  save(t, "empty", Bytes{});
  // The header still says complete, since byte 4 is kept, but no file record follows it.
  save(t, "header_only_complete", cut(two, 132));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  // Must be set before the seed functions run, because save builds its paths from it. Folders that
  // already exist are accepted, so the program can be run again on the same corpus.
  corpus = argv[1];
  std::filesystem::create_directories(corpus + "/blkopen");
  std::filesystem::create_directories(corpus + "/recover");
  blkopenSeeds();
  recoverSeeds();
  return 0;
}
