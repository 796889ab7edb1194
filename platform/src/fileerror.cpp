#include "kopf/fileerror.h"

#include <cerrno>

namespace kopf {
namespace {

struct ErrnoRow {
  int systemError;
  int code;
};

// The one translation of system errors into storage codes. Each row names the condition the
// storage layer reacts to: an existing or missing file, a missing folder, no handle left, a
// refusal (permissions and share modes alike), a device that failed, a full disk.
constexpr ErrnoRow kErrnoTable[] = {
    {EEXIST, kErrFileExists},
    {ENOENT, kErrFileNotFound},
    // A name too long for the system is a bad name, as the system was designed to report it
    // (a name beyond the file name range gives the "not found" code), not a separate code.
    {ENAMETOOLONG, kErrFileNotFound},
    {ELOOP, kErrFileNotFound},
    {ENOTDIR, kErrPathNotFound},
    {EMFILE, kErrTooManyOpenFiles},
    {ENFILE, kErrTooManyOpenFiles},
    {EACCES, kErrAccessDenied},
    {EPERM, kErrAccessDenied},
    {EISDIR, kErrAccessDenied},
    {ETXTBSY, kErrAccessDenied},
    {EBUSY, kErrAccessDenied},
    {EAGAIN, kErrAccessDenied},
    {EXDEV, kErrAccessDenied},
    {ENOTEMPTY, kErrAccessDenied},
    {EBADF, kErrInvalidHandle},
    {EINVAL, kErrInvalidParameter},
    {EIO, kErrDevice},
    {ENXIO, kErrDevice},
    {ENODEV, kErrDevice},
    {ENOMEDIUM, kErrDevice},
    {ESTALE, kErrDevice},
    {EREMOTEIO, kErrDevice},
    {EROFS, kErrWriteProtected},
    {ENOSPC, kErrDiskFull},
    {EDQUOT, kErrDiskFull},
    {EFBIG, kErrDiskFull},
    {ENOLCK, kErrLockViolation},
    {EDEADLK, kErrLockViolation},
};

thread_local int lastError = 0;

}  // namespace

int storageCodeOfErrno(int systemError) {
  if (systemError == 0) return 0;
  for (const ErrnoRow& row : kErrnoTable)
    if (row.systemError == systemError) return row.code;
  return -systemError;
}

int lastFileError() { return lastError; }
int lastFileErrorCode() { return storageCodeOfErrno(lastError); }

int setLastFileError(int systemError) {
  lastError = systemError;
  return storageCodeOfErrno(systemError);
}

}  // namespace kopf
