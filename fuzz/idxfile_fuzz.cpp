// Damaged index files: the input is a list of patches (u16 offset, byte) applied to the granules
// of a good index file with a unique tree and a tree of duplicate keys in value chains. Opening
// the patched file, walking every tree, seeking, inserting and deleting must answer statuses and
// never crash, hang or read outside a buffer.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blkfuzz.h"
#include "index/idxfile.h"
#include "support/idxkeys.h"

namespace {

constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;
constexpr size_t kFileHeaders = 1024;  // the block layer's own headers stay intact

void keyOf(uint32_t v, uint8_t* k) {
  k[0] = uint8_t(v >> 24), k[1] = uint8_t(v >> 16), k[2] = uint8_t(v >> 8), k[3] = uint8_t(v);
}

// A folder of this process's own, so that parallel fuzzing workers never share a file.
std::string folder() {
  static blkfuzz::Folder own;
  return own.path();
}

const std::vector<char>& goodFile() {
  static std::vector<char> bytes = [] {
    std::string path = folder() + "/good.idx";
    std::filesystem::remove(path);
    IdxFile file;
    file.Create(path.c_str(), 512, 10, 10, 512, 1, kWriteExclusive, nullptr, nullptr);
    IdxKeySeg s = kolutest::byteSeg(4);
    int16_t unique = -1, dups = -1;
    file.CreateTree("u", 498, 498, 0, 14, 1, &s, &unique, 10);
    file.CreateTree("d", 498, 498, idx::kTreeDuplicates, 14, 1, &s, &dups, 10);
    IdxCursor* c = nullptr;
    file.NewCursor(&c, -1);
    for (uint32_t i = 0; i < 300; ++i) {
      uint8_t k[4], v[14] = {};
      v[9] = uint8_t(i), v[8] = uint8_t(i >> 8);
      keyOf(i * 7919, k);
      file.Insert(unique, c, 4, k, 14, v);
      keyOf(i % 3, k);
      file.Insert(dups, c, 4, k, 14, v);
    }
    file.FreeCursor(&c);
    file.Close();
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> bytes = goodFile();
  if (bytes.size() <= kFileHeaders) return 0;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    size_t offset =
        kFileHeaders + (size_t(data[i]) | size_t(data[i + 1]) << 8) % (bytes.size() - kFileHeaders);
    bytes[offset] = char(data[i + 2]);
  }
  std::string path = folder() + "/case.idx";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  IdxFile file;
  int16_t trees = 0;
  if (file.Open(path.c_str(), kWriteExclusive, &trees, nullptr, nullptr) < 0) return 0;
  for (const char* name : {"u", "d"}) {
    IdxKeySeg s = kolutest::byteSeg(4);
    uint16_t count = 1;
    int16_t n = -1;
    if (file.OpenTree(-1, name, &count, &s, &n, 10) < 0) continue;
    IdxCursor* c = nullptr;
    if (file.NewCursor(&c, n) < 0) continue;
    int rc = file.First(n, c, nullptr, nullptr, nullptr, nullptr);
    for (int step = 0; step < 1000 && rc == 0; ++step) {
      int16_t one = 1;
      rc = file.Move(c, step % 2, &one, nullptr, nullptr, nullptr, nullptr);
    }
    rc = file.Last(n, c, nullptr, nullptr, nullptr, nullptr);
    for (int step = 0; step < 300 && rc == 0; ++step) {
      int16_t back = -1;
      rc = file.Move(c, 0, &back, nullptr, nullptr, nullptr, nullptr);
    }
    for (uint32_t i = 0; i < 20; ++i) {
      uint8_t k[4], v[14] = {};
      v[9] = uint8_t(i);
      keyOf(i * 7919, k);
      uint8_t vl = 14;
      file.Seek(n, c, 4, k, &vl, v, 0);
      file.Insert(n, c, 4, k, 14, v);
      file.Seek(n, c, 4, k, &vl, v, 2);
    }
    file.FreeCursor(&c);
  }
  file.Close();
  return 0;
}
