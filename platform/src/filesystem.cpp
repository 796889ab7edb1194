/*
 * Path-level file operations over POSIX calls: removing, renaming, copying, folders, path text and
 * unique names. The operations that answer with a code return 0 or a storage code, and on a failed
 * system call record its errno through setLastFileError. Removing and renaming first ask the share
 * locks whether an open holds the file. Removals and folder flushes also tell the power-cut
 * journal, while it is on, what happens to the names it tracks. Functions that return text answer
 * a failure with an empty string.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kopf/file.h"
#include "faultpoint.h"
#include "missingpath.h"
#include "powercut.h"
#include "sharelock.h"

namespace kopf {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;
constexpr mode_t kNewFolderMode = 0777;  // narrowed by the process's umask
constexpr mode_t kNewFifoMode = 0666;
constexpr char kUniqueMark[] = "XXXXXX";
constexpr size_t kUniqueMarkLength = sizeof kUniqueMark - 1;
constexpr int kUniqueAttempts = 100;
// Lower case and digits only, so that names stay distinct on case-blind file systems too.
constexpr char kUniqueAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";

int fromErrno() { return setLastFileError(errno); }

// A failed change of from (and to): a missing folder on the way is told from a missing file.
int fromErrnoOn(const char* from, const char* to = nullptr) {
  // Saved first, because the probes below make system calls that may overwrite errno.
  int error = errno;
  if (error == ENOENT) {
    error = missingPathError(from);
    // With from there, what is missing lies on the way to to.
    if (error == ENOENT && to && access(from, F_OK) == 0) error = missingPathError(to);
  }
  return setLastFileError(error);
}

// Replaces the trailing XXXXXX with random characters, so "/tmp/aXXXXXX" may become
// "/tmp/ak3x09q"; 36 characters in 6 places give about 2.2 billion names. Text without the mark is
// left untouched and answers false.
bool fillUniqueMark(std::string& pathTemplate) {
  if (pathTemplate.size() < kUniqueMarkLength ||
      pathTemplate.compare(pathTemplate.size() - kUniqueMarkLength, kUniqueMarkLength, kUniqueMark) != 0)
    return false;
  // One generator per thread needs no lock. The process id goes into the upper half of the seed,
  // above the 32 bits taken from random_device.
  thread_local std::mt19937_64 random{std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32)};
  for (size_t i = pathTemplate.size() - kUniqueMarkLength; i < pathTemplate.size(); ++i)
    pathTemplate[i] = kUniqueAlphabet[random() % (sizeof kUniqueAlphabet - 1)];
  return true;
}

}  // namespace

int flushFolder(const char* path) {
  if (powercut::on()) {  // the journal stands in for the disk, as for files
    fault::countFolderFlush();
    // A missing path is not journaled: it falls through, so that open below reports the real
    // error.
    if (pathExists(path)) {
      powercut::folderFlushedSlow(path);
      return 0;
    }
  }
  int folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return fromErrno();
  int result;
  do {
    result = fsync(folder);
  } while (result != 0 && errno == EINTR);
  fault::countFolderFlush();
  // The code is taken before close, which may change errno.
  int code = result == 0 ? 0 : fromErrno();
  close(folder);
  if (code == 0) powercut::folderFlushed(path);
  return code;
}

int removeFile(const char* path) {
  if (share::inUse(path)) return setLastFileError(EBUSY);
  // The journal copies the file's bytes, so it must run while the name still leads to them.
  if (powercut::on()) powercut::beforeRemoveSlow(path);
  return unlink(path) == 0 ? 0 : fromErrnoOn(path);
}

// With replace, rename swaps the target in one step. Without it an existing target must survive,
// so the kernel is asked to refuse, and only where that form is unsupported does the link and
// unlink pair take over. Just the replacing form checks whether the target is in use, since the
// other never overwrites it.
int renameFile(const char* from, const char* to, bool replace) {
  if (share::inUse(from) || (replace && share::inUse(to))) return setLastFileError(EBUSY);
  if (replace) return rename(from, to) == 0 ? 0 : fromErrnoOn(from, to);
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return fromErrnoOn(from, to);
  // File systems without the no-replace form: a hard link fails where the target exists.
  if (link(from, to) != 0) return fromErrnoOn(from, to);
  // If the old name cannot be removed, the new link is taken back so the file does not keep two
  // names. The code is fetched first because the second unlink may overwrite errno.
  if (unlink(from) != 0) {
    int code = fromErrno();
    unlink(to);
    return code;
  }
  return 0;
}

// Copies in chunks of 64 KiB until a read gives 0 bytes: with full reads, 150000 bytes go as
// 65536, 65536 and 18928. The target is opened with no sharing, so other opens through this layer
// cannot see it half written.
int copyFile(const char* from, const char* to) {
  int code = 0;
  File source(openFile(from, {kAccessRead, FileShare::read, FileCreate::openExisting, false}, &code));
  if (!source.isOpen()) return code;
  File target(openFile(to, {kAccessWrite, FileShare::none, FileCreate::createOrTruncate, false}, &code));
  if (!target.isOpen()) return code;
  std::vector<char> buffer(kCopyChunk);
  for (int64_t offset = 0;;) {
    int64_t n = readAt(source.get(), offset, buffer.data(), buffer.size());
    if (n < 0) return lastFileErrorCode();
    if (n == 0) break;
    if (writeAt(target.get(), offset, buffer.data(), static_cast<size_t>(n)) != n) return lastFileErrorCode();
    offset += n;
  }
  // Closed explicitly so that an error reported by close reaches the caller; the destructor could
  // not return it.
  return target.close();
}

int makeFolder(const char* path) { return mkdir(path, kNewFolderMode) == 0 ? 0 : fromErrno(); }
int removeFolder(const char* path) { return rmdir(path) == 0 ? 0 : fromErrno(); }
int makeFifo(const char* path) { return mkfifo(path, kNewFifoMode) == 0 ? 0 : fromErrno(); }

bool pathExists(const char* path) {
  struct stat info;
  return path && stat(path, &info) == 0;
}

bool isFolder(const char* path) {
  struct stat info;
  return path && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Bit 2 of mode asks for writing and bit 4 for reading, so 6 asks for both and 0 only whether the
// path exists. Failure answers -1, not a storage code.
int checkAccess(const char* path, int mode) {
  int how = F_OK;
  if (mode & 2) how |= W_OK;
  if (mode & 4) how |= R_OK;
  if (access(path, how) == 0) return 0;
  setLastFileError(errno);
  return -1;
}

std::string currentFolder() {
  std::vector<char> buffer(256);
  while (!getcwd(buffer.data(), buffer.size())) {
    // ERANGE only means the buffer is too short, so it doubles: 256, 512, 1024 and so on.
    if (errno != ERANGE) {
      setLastFileError(errno);
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

int setCurrentFolder(const char* path) { return chdir(path) == 0 ? 0 : fromErrno(); }

std::string resolvedPath(const char* path) {
  if (!path) return {};
  // With a null buffer realpath allocates the result itself, so it has to be freed after the copy.
  char* resolved = realpath(path, nullptr);
  if (!resolved) {
    setLastFileError(errno);
    return {};
  }
  std::string result(resolved);
  free(resolved);
  return result;
}

// Works on the text alone: the path need not exist and links are not followed, unlike
// resolvedPath. "/a/./b//../c" becomes "/a/c", a ".." at the root is dropped, and so is a trailing
// slash. The journal compares paths in this form, so a change here affects which names a folder
// flush covers.
std::string absolutePath(const char* path) {
  if (!path) return {};
  std::string full;
  if (path[0] != '/') {
    full = currentFolder();
    if (full.empty()) return {};
    full += '/';
  }
  full += path;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += '/' + part;
  return result.empty() ? "/" : result;
}

// Tries up to 100 random names. Exclusive creation makes the check and the creation one step, so a
// name taken by someone else shows up as kErrFileExists and leads to another try, while a
// different error ends the search at once. pathTemplate changes only on success, and code may be
// null.
FileHandle createUniqueFile(std::string& pathTemplate, const FileOptions& options, int* code) {
  std::string base = pathTemplate;
  FileOptions exclusive = options;
  exclusive.create = FileCreate::createNew;
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    // Each try starts from the untouched template, because filling the mark destroys it.
    std::string name = base;
    if (!fillUniqueMark(name)) {
      if (code) *code = setLastFileError(EINVAL);
      return kNoFile;
    }
    int error = 0;
    FileHandle file = openFile(name.c_str(), exclusive, &error);
    if (file != kNoFile) {
      pathTemplate = name;
      if (code) *code = 0;
      return file;
    }
    if (error != kErrFileExists) {
      if (code) *code = error;
      return kNoFile;
    }
  }
  if (code) *code = setLastFileError(EEXIST);
  return kNoFile;
}

// Leaves the new empty file on disk after closing it, which is what keeps the name taken.
int reserveUniqueName(std::string& pathTemplate) {
  int code = 0;
  File file(
      createUniqueFile(pathTemplate, {kAccessWrite, FileShare::none, FileCreate::createNew, false}, &code));
  if (!file.isOpen()) return code;
  return file.close();
}

}  // namespace kopf
