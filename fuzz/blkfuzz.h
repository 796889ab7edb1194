#pragma once
// Helpers shared by the block-file fuzz targets and their seed generator: a fresh folder per
// input, whole-file reads and writes, folder listings, and the small block file the recovery
// target replays into.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "block/blkfile.h"

namespace blkfuzz {

// Names the failed condition before the abort, so that a crash report says which one broke.
#define blkfuzz_check(condition)                              \
  do {                                                        \
    if (!(condition)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #condition); \
      std::abort();                                           \
    }                                                         \
  } while (0)

constexpr uint16_t kReadShared = blk::kModeRead;
constexpr uint16_t kWriteExclusive = blk::kModeRead | blk::kModeWrite | blk::kModeExclusiveRequest;

// A fresh folder under the system's temporary folder, removed with everything in it.
class Folder {
 public:
  Folder() {
    std::string base = std::filesystem::temp_directory_path().string() + "/kolu-fuzz-XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    blkfuzz_check(mkdtemp(name.data()) != nullptr);
    path_ = name.data();
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool writeBytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// Every entry of a folder tree with its contents; a folder, or a file too large to read
// quickly (a replay may grow a file sparsely), is represented by its size and kind.
inline std::map<std::string, std::vector<uint8_t>> snapshot(const std::string& folder) {
  constexpr uintmax_t kReadLimit = 1 << 20;
  std::map<std::string, std::vector<uint8_t>> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string name = entry.path().lexically_relative(folder).string();
    bool small = entry.is_regular_file() && entry.file_size() <= kReadLimit;
    if (small) {
      entries[name] = readBytes(entry.path().string());
      continue;
    }
    std::string marker = (entry.is_regular_file() ? "file of " : "other of ") +
                         std::to_string(entry.is_regular_file() ? entry.file_size() : 0);
    entries[name] = std::vector<uint8_t>(marker.begin(), marker.end());
  }
  return entries;
}

// The block file a replay may write into: granule 32, little-endian, a few blocks of which one
// spans several granules and one was deleted (so that a free list exists).
constexpr uint32_t kDataGranule = 32;
constexpr const char* kDataName = "data.blk";

inline int makeDataFile(const std::string& path) {
  BlkFile* file = nullptr;
  int rc = blkcreate(&file, path.c_str(), kDataGranule, blk::kOrderLittle, 4, 1, kWriteExclusive, 0, nullptr);
  if (rc < 0) return rc;
  const char* texts[] = {"first block",
                         "a block long enough to take several granules of thirty-two bytes each", "deleted",
                         "last"};
  uint32_t ids[4] = {};
  for (int i = 0; i < 4 && rc >= 0; ++i)
    rc = blknew(file, &ids[i], texts[i], static_cast<uint32_t>(std::char_traits<char>::length(texts[i])));
  if (rc >= 0) rc = blkdelete(file, ids[2]);
  int closed = blkclose(&file);
  return rc < 0 ? rc : closed;
}

}  // namespace blkfuzz
