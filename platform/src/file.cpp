#include "kopf/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "faultpoint.h"
#include "missingpath.h"
#include "powercut.h"
#include "sharelock.h"

namespace kopf {
namespace {

constexpr mode_t kNewFileMode = 0666;  // narrowed by the process's umask

int fail(int* code, int systemError) {
  int c = setLastFileError(systemError);
  if (code) *code = c;
  return kNoFile;
}

// A write through a handle opened for reading only is refused, not a bad handle.
int writeError(FileHandle file, int systemError) {
  if (systemError == EBADF && fcntl(file, F_GETFL) >= 0) return EACCES;
  return systemError;
}

// Growing or cutting needs write access, as a write does; the system would call the refusal a
// bad handle (fallocate) or a bad parameter (ftruncate).
bool readOnly(FileHandle file) {
  int flags = fcntl(file, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

constexpr int64_t kHere = -1;

// The torn write of a crash test: the leading bytes reach the file (at the offset, or at the
// position for kHere), then the process ends. Nobody is left to hear how the write went.
[[noreturn]] void tearAndEnd(FileHandle file, int64_t offset, const void* buffer, size_t bytes) {
  [[maybe_unused]] ssize_t written =
      offset == kHere ? write(file, buffer, bytes) : pwrite(file, buffer, bytes, offset);
  fault::endProcess();
}

int openFlags(const FileOptions& options) {
  // A writer always gets read access too: the share markers are read locks, which need it.
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; the open then
  // refuses whatever is not a regular file. Regular files ignore the flag.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | ((options.access & kAccessWrite) ? O_RDWR : O_RDONLY);
  if (options.writeThrough) flags |= O_DSYNC;
  switch (options.create) {
    case FileCreate::openExisting:
      break;
    case FileCreate::createNew:
      flags |= O_CREAT | O_EXCL;
      break;
    case FileCreate::openOrCreate:
    case FileCreate::createOrTruncate:
      flags |= O_CREAT;
      break;
  }
  return flags;
}

}  // namespace

int missingPathError(const char* path) {
  std::string text(path);
  size_t slash = text.find_last_of('/');
  if (slash == std::string::npos) return ENOENT;
  std::string parent = slash == 0 ? std::string("/") : text.substr(0, slash);
  struct stat info;
  return stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ENOENT : ENOTDIR;
}

FileHandle openFile(const char* path, const FileOptions& options, int* code) {
  if (code) *code = 0;
  if (!(options.access & (kAccessRead | kAccessWrite))) {
    if (code) *code = kErrNoAccess;
    return kNoFile;
  }
  if (!path || !*path) return fail(code, ENOENT);
  int flags = openFlags(options);
  bool existedBefore = !(flags & O_CREAT) || !powercut::on() || powercut::pathExistsSlow(path);
  int fd;
  do {
    fd = open(path, flags, kNewFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error = errno;
    return fail(code, error == ENOENT ? missingPathError(path) : error);
  }
  File file(fd);
  struct stat info;
  if (fstat(fd, &info) != 0) return fail(code, errno);
  if (S_ISDIR(info.st_mode)) return fail(code, EISDIR);
  if (!S_ISREG(info.st_mode)) return fail(code, EPERM);
  if (int refused = share::acquire(fd, options.access, options.share)) return fail(code, refused);
  if (powercut::on()) powercut::openedSlow(path, fd, existedBefore);
  if (options.create == FileCreate::createOrTruncate && info.st_size != 0) {
    powercut::beforeResize(fd, 0);
    if (ftruncate(fd, 0) != 0) return fail(code, errno);
  }
  return file.release();
}

int closeFile(FileHandle file) {
  if (file < 0) return setLastFileError(EBADF);
  // Linux releases the descriptor even when close reports EINTR; retrying could close another.
  if (close(file) != 0 && errno != EINTR) return setLastFileError(errno);
  return 0;
}

int64_t readAt(FileHandle file, int64_t offset, void* buffer, size_t count) {
  if (offset < 0) return setLastFileError(EINVAL), -1;
  size_t done = 0;
  while (done < count) {
    ssize_t n =
        pread(file, static_cast<char*>(buffer) + done, count - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      setLastFileError(errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t writeAt(FileHandle file, int64_t offset, const void* buffer, size_t count) {
  fault::WriteVerdict verdict = fault::onWrite();
  if (verdict.error) return setLastFileError(verdict.error), -1;
  if (offset < 0) return setLastFileError(EINVAL), -1;
  if (verdict.tornBytes >= 0)
    tearAndEnd(file, offset, buffer, std::min(count, static_cast<size_t>(verdict.tornBytes)));
  powercut::beforeWrite(file, offset, count);
  size_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(file, static_cast<const char*>(buffer) + done, count - done,
                       offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      setLastFileError(writeError(file, errno));
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (verdict.cutAfter) powercut::cut();
  return static_cast<int64_t>(done);
}

int64_t readHere(FileHandle file, void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(file, static_cast<char*>(buffer) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      setLastFileError(errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t writeHere(FileHandle file, const void* buffer, size_t count) {
  fault::WriteVerdict verdict = fault::onWrite();
  if (verdict.error) return setLastFileError(verdict.error), -1;
  if (verdict.tornBytes >= 0)
    tearAndEnd(file, kHere, buffer, std::min(count, static_cast<size_t>(verdict.tornBytes)));
  powercut::beforeWrite(file, kHere, count);
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(file, static_cast<const char*>(buffer) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      setLastFileError(writeError(file, errno));
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (verdict.cutAfter) powercut::cut();
  return static_cast<int64_t>(done);
}

int64_t seekFile(FileHandle file, int64_t distance, SeekFrom from) {
  int whence = from == SeekFrom::start ? SEEK_SET : from == SeekFrom::current ? SEEK_CUR : SEEK_END;
  off_t position = lseek(file, distance, whence);
  if (position < 0) return setLastFileError(errno), -1;
  return position;
}

int64_t fileSize(FileHandle file) {
  struct stat info;
  if (fstat(file, &info) != 0) return setLastFileError(errno), -1;
  return info.st_size;
}

int growFile(FileHandle file, int64_t size) {
  if (int injected = fault::onGrow()) return setLastFileError(injected);
  if (size < 0) return setLastFileError(EINVAL);
  int64_t current = fileSize(file);
  if (current < 0) return lastFileErrorCode();
  if (size < current) return kErrWouldShrink;
  if (size == current) return 0;
  if (readOnly(file)) return setLastFileError(EACCES);
  // Reserve the space now, so that a full disk shows here and not in some later write of
  // the new granules; file systems without reservation get a plain (sparse) extension.
  powercut::beforeResize(file, size);
  int result;
  do {
    result = fallocate(file, 0, current, size - current);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return setLastFileError(errno);
  if (ftruncate(file, size) != 0) return setLastFileError(errno);
  return 0;
}

int truncateFile(FileHandle file, int64_t size) {
  if (int injected = fault::onGrow()) return setLastFileError(injected);
  if (size < 0) return setLastFileError(EINVAL);
  if (readOnly(file)) return setLastFileError(EACCES);
  powercut::beforeResize(file, size);
  if (ftruncate(file, size) != 0) return setLastFileError(errno);
  return 0;
}

int flushFile(FileHandle file) {
  if (int injected = fault::onFlush()) return setLastFileError(injected);
  // Under a power cut the journal stands in for the disk: what it holds is what a flush makes
  // durable, and the page cache outlives the cut anyway.
  if (powercut::on()) {
    fault::countFileFlush();
    powercut::flushedSlow(file);
    return 0;
  }
  int result;
  do {
    result = fdatasync(file);
  } while (result != 0 && errno == EINTR);
  fault::countFileFlush();
  if (result != 0) return setLastFileError(errno);
  powercut::flushed(file);
  return 0;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

// A destructor has nobody to report to, and must not overwrite the error being returned.
File::~File() {
  if (handle_ != kNoFile) ::close(handle_);
}

FileHandle File::release() {
  FileHandle handle = handle_;
  handle_ = kNoFile;
  return handle;
}

int File::close() {
  if (handle_ == kNoFile) return 0;
  return closeFile(release());
}

}  // namespace kopf
