#include "powercut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kopf/file.h"

namespace kopf::powercut {

std::atomic<bool> journaling{false};

namespace {

// A disk writes whole sectors: a lost write leaves some of its sectors as they were before.
constexpr int64_t kSector = 512;
constexpr size_t kPathMax = 4096;

// One file as the journal knows it, by identity: a file removed and a new one made under the
// same name (or with the same inode number) are two records.
struct FileRecord {
  std::string path;  // absolute, as last opened or removed
  dev_t device = 0;
  ino_t inode = 0;        // 0 once removed: the number may be given to a new file
  int64_t durableSize = 0;
  std::vector<int64_t> sizes;  // every size taken since the last flush
  bool nameDurable = true;     // false while its creation may still be lost
  bool removed = false;
  bool removalDurable = false;
  std::vector<uint8_t> bytesAtRemoval;
};

// One write, cut or growth not flushed yet: the whole sectors it touches as they were before.
struct Change {
  size_t file;
  int64_t firstSector;
  std::vector<uint8_t> before;
};

std::mutex lock;
std::vector<FileRecord> files;
std::vector<Change> changes;
uint32_t cutSeed = 0;
int cutStatus = 0;

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string pathOfHandle(int file) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", file);
  std::vector<char> target(kPathMax);
  ssize_t n = readlink(link, target.data(), target.size() - 1);
  return n > 0 ? std::string(target.data(), size_t(n)) : std::string();
}

// The record of an open file; a file the journal has not seen is taken as durable as it is.
FileRecord* recordOf(int file, const struct stat& info) {
  for (FileRecord& r : files)
    if (r.inode == info.st_ino && r.device == info.st_dev) return &r;
  FileRecord r;
  r.path = pathOfHandle(file);
  r.device = info.st_dev;
  r.inode = info.st_ino;
  r.durableSize = info.st_size;
  files.push_back(std::move(r));
  return &files.back();
}

void keepSectors(int file, size_t record, int64_t from, int64_t to) {
  if (to <= from) return;
  Change change{record, from / kSector, {}};
  int64_t end = (to + kSector - 1) / kSector * kSector;
  change.before.assign(size_t(end - change.firstSector * kSector), 0);
  [[maybe_unused]] ssize_t got = pread(file, change.before.data(), change.before.size(), change.firstSector * kSector);
  changes.push_back(std::move(change));
}

void restore(int file, const Change& change, bool wholly, std::mt19937& random) {
  size_t sectors = change.before.size() / kSector;
  for (size_t i = 0; i < sectors; ++i) {
    if (!wholly && random() % 2) continue;
    [[maybe_unused]] ssize_t put = pwrite(file, change.before.data() + i * kSector, kSector,
                                          (change.firstSector + int64_t(i)) * kSector);
  }
}

}  // namespace

void start(uint32_t seed, int exitStatus) {
  std::lock_guard<std::mutex> guard(lock);
  files.clear();
  changes.clear();
  cutSeed = seed;
  cutStatus = exitStatus;
  journaling.store(true, std::memory_order_relaxed);
}

void stop() {
  std::lock_guard<std::mutex> guard(lock);
  journaling.store(false, std::memory_order_relaxed);
  files.clear();
  changes.clear();
}

void beforeWriteSlow(int file, int64_t offset, size_t count) {
  std::lock_guard<std::mutex> guard(lock);
  struct stat info;
  if (count == 0 || fstat(file, &info) != 0) return;
  if (offset < 0) offset = lseek(file, 0, SEEK_CUR);
  if (offset < 0) return;
  FileRecord* r = recordOf(file, info);
  keepSectors(file, size_t(r - files.data()), offset, offset + int64_t(count));
  if (offset + int64_t(count) > info.st_size) r->sizes.push_back(offset + int64_t(count));
}

void beforeResizeSlow(int file, int64_t size) {
  std::lock_guard<std::mutex> guard(lock);
  struct stat info;
  if (fstat(file, &info) != 0 || size == info.st_size) return;
  FileRecord* r = recordOf(file, info);
  // A cut may be lost: the bytes it removes come back.
  if (size < info.st_size) keepSectors(file, size_t(r - files.data()), size, info.st_size);
  r->sizes.push_back(size);
}

void flushedSlow(int file) {
  std::lock_guard<std::mutex> guard(lock);
  struct stat info;
  if (fstat(file, &info) != 0) return;
  FileRecord* r = recordOf(file, info);
  size_t index = size_t(r - files.data());
  std::erase_if(changes, [&](const Change& c) { return c.file == index; });
  r->sizes.clear();
  r->durableSize = info.st_size;
}

void folderFlushedSlow(const char* path) {
  std::lock_guard<std::mutex> guard(lock);
  std::string folder = absolutePath(path);
  for (FileRecord& r : files) {
    if (folderOf(r.path) != folder) continue;
    r.nameDurable = true;
    if (r.removed) r.removalDurable = true;
  }
}

bool pathExistsSlow(const char* path) { return access(path, F_OK) == 0; }

void openedSlow(const char* path, int file, bool existedBefore) {
  std::lock_guard<std::mutex> guard(lock);
  struct stat info;
  if (fstat(file, &info) != 0) return;
  FileRecord* r = recordOf(file, info);
  r->path = absolutePath(path);
  if (!existedBefore) {
    r->nameDurable = false;
    r->durableSize = 0;
  }
}

void beforeRemoveSlow(const char* path) {
  std::lock_guard<std::mutex> guard(lock);
  int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  struct stat info;
  if (fstat(file, &info) == 0) {
    FileRecord* r = recordOf(file, info);
    r->path = absolutePath(path);
    r->bytesAtRemoval.assign(size_t(info.st_size), 0);
    [[maybe_unused]] ssize_t got = pread(file, r->bytesAtRemoval.data(), r->bytesAtRemoval.size(), 0);
    r->removed = true;
    r->inode = 0;
  }
  close(file);
}

void cut() {
  std::lock_guard<std::mutex> guard(lock);
  journaling.store(false, std::memory_order_relaxed);
  std::mt19937 random(cutSeed);
  // Now and then every unflushed change is lost, or every one kept; else each on its own.
  unsigned policy = random() % 8;
  bool loseAll = policy == 0, keepAll = policy == 1;
  std::vector<int> handles(files.size(), -1);
  // Names first, oldest record first: a removed file whose removal is lost takes its name back
  // from a newer file whose creation is lost with it.
  for (size_t i = 0; i < files.size(); ++i) {
    FileRecord& r = files[i];
    if (r.removed) {
      if (r.removalDurable || keepAll || (!loseAll && random() % 2)) continue;
      if (!r.nameDurable && (loseAll || random() % 2)) continue;
      int file = open(r.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (file < 0) continue;
      [[maybe_unused]] ssize_t put = pwrite(file, r.bytesAtRemoval.data(), r.bytesAtRemoval.size(), 0);
      handles[i] = file;
      for (size_t k = i + 1; k < files.size(); ++k)
        if (files[k].path == r.path && !files[k].nameDurable) files[k].removed = files[k].removalDurable = true;
      continue;
    }
    if (!r.nameDurable && !keepAll && (loseAll || random() % 2)) {
      unlink(r.path.c_str());
      continue;
    }
    handles[i] = open(r.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  // Newest change first: a lost write leaves its sectors as they were before it, which undoes the
  // later writes to those sectors as well, so every sector ends in a state it really had.
  for (size_t n = changes.size(); n-- > 0;) {
    const Change& c = changes[n];
    int file = handles[c.file];
    if (file < 0 || keepAll) continue;
    unsigned fate = loseAll ? 1 : random() % 3;  // 0 kept, 1 lost whole, 2 torn
    if (fate != 0) restore(file, c, fate == 1, random);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    int file = handles[i];
    if (file < 0) continue;
    const FileRecord& r = files[i];
    if (!r.sizes.empty() && !keepAll) {
      size_t pick = loseAll ? 0 : random() % (r.sizes.size() + 1);
      [[maybe_unused]] int cutTo = ftruncate(file, pick == 0 ? r.durableSize : r.sizes[pick - 1]);
    } else if (!r.sizes.empty()) {
      [[maybe_unused]] int cutTo = ftruncate(file, r.sizes.back());
    }
    close(file);
  }
  _exit(cutStatus);
}

}  // namespace kopf::powercut
