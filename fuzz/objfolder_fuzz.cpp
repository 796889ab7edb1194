// Opens a database folder whose dictionary, data and index files carry mutated bytes, and walks
// what it can: the extent of C with every object's members and pointers. The folder is a small
// real one (the quickstart's classes, a few C and D objects pointing at each other), made once by
// the library; the input is a list of patches applied to its files. Checks: no crash, no hang
// (libFuzzer's time-out), and every answer an error code or success.
//
// Input: patches of 5 + n bytes each:
//   offset  size  field
//   0       1     file (modulo the four files: _objects.dat, _objects.idx, objects.dat, objects.idx)
//   1       3     position, little-endian (modulo the file's size)
//   4       1     n, the count of bytes that follow
//   5       n     bytes written over the file from the position (cut at the end of the file)
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "blkfuzz.h"
#include "quickstart/quickdb.h"
#include "support/quickgraph.h"

namespace {

using blkfuzz::Folder;
using quickstart::C;
using quickstart::CAllSet;
using quickstart::D;

constexpr size_t kMaxInput = 1 << 16;
constexpr size_t kPatchHeader = 5;
constexpr int kMaxWalk = 1000;  // more objects than the folder holds: a walk that goes on is looping
const char* const kFiles[] = {"_objects.dat", "_objects.idx", "objects.dat", "objects.idx"};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

// The library's root for the whole run, made at the first input.
void startLibrary() {
  static const bool started = InitKOLU("objfolder", nullptr) > 0;
  blkfuzz_check(started);
}

// The folder every input is written into: the database's header names the dictionary by this
// path, so the seed is made here too.
const Folder& workFolder() {
  static const Folder folder;
  return folder;
}

// The files of the seed folder, made once by the library.
const std::vector<std::vector<uint8_t>>& seedFiles() {
  static const std::vector<std::vector<uint8_t>> files = [] {
    startLibrary();
    const Folder& scratch = workFolder();
    KoString name(scratch.path().c_str());
    blkfuzz_check(quickstart::CreateFolder(name) == 0);
    {
      quickstart::Database db;
      blkfuzz_check(db.Open(name) == 0);
      blkfuzz_check(kolutest::StoreQuickGraph(db.Base()) == 0);
      blkfuzz_check(db.Close() == 0);
    }
    std::vector<std::vector<uint8_t>> out;
    for (const char* f : kFiles) {
      out.push_back(blkfuzz::readBytes(scratch.file(f)));
      blkfuzz_check(!out.back().empty());
    }
    return out;
  }();
  return files;
}

void touch(C* c) {
  volatile size_t sink = c->name.Length() + size_t(c->number) + size_t(c->count);
  if (auto* d = dynamic_cast<D*>(c)) sink = sink + d->note.Length();
  for (int hops = 0; c && hops < kMaxWalk; ++hops) c = c->next;
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::vector<uint8_t>> files = seedFiles();
  for (size_t at = 0; at + kPatchHeader <= size;) {
    std::vector<uint8_t>& file = files[data[at] % kFileCount];
    size_t position = (data[at + 1] | data[at + 2] << 8 | data[at + 3] << 16) % file.size();
    size_t n = std::min<size_t>(data[at + 4], size - at - kPatchHeader);
    size_t fit = std::min(n, file.size() - position);
    std::memcpy(file.data() + position, data + at + kPatchHeader, fit);
    at += kPatchHeader + n;
  }
  const Folder& folder = workFolder();
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) std::filesystem::remove_all(entry, ignored);
  for (size_t f = 0; f < kFileCount; ++f)
    blkfuzz_check(blkfuzz::writeBytes(folder.file(kFiles[f]), files[f].data(), files[f].size()));

  quickstart::Database db;
  int rc = db.Open(KoString(folder.path().c_str()));
  if (rc != 0) return 0;
  {
    CAllSet extent(&db.Base());
    (void)extent.GetNum();
    C* c = nullptr;
    int walked = 0;
    for (rc = extent.Get(c, 0, KoSM_START); rc == 0 && walked < kMaxWalk; rc = extent.Get(c, 1, KoSM_CURRENT)) {
      touch(c);
      extent.Unget(c, nullptr, nullptr);
      ++walked;
    }
    blkfuzz_check(walked < kMaxWalk);
    blkfuzz_check(rc <= 0);
    CAllSet byNumber(&db.Base());
    KoString index(quickstart::kNumberIndex);
    int16_t wanted = 2;
    if (byNumber.SortByIndex(index, KoSO_ASCENDING) == 0 && byNumber.FindKey(1, &wanted, 1) == 0 &&
        byNumber.Get(c, 0, KoSM_CURRENT) == 0) {
      touch(c);
      byNumber.Unget(c, nullptr, nullptr);
    }
  }
  db.Close();
  return 0;
}
