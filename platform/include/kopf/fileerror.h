#pragma once
// The storage layer's error codes for file operations, and the one mapping from system error
// numbers to them. 0 is success; a system error without a row in the table comes back as its
// negated number, so nothing is lost.
namespace kopf {

inline constexpr int kErrFileExists = -301;
inline constexpr int kErrFileNotFound = -302;
inline constexpr int kErrPathNotFound = -303;
inline constexpr int kErrTooManyOpenFiles = -304;
inline constexpr int kErrAccessDenied = -305;  // also: refused by another opener's share mode
inline constexpr int kErrInvalidHandle = -306;
inline constexpr int kErrInvalidParameter = -307;
inline constexpr int kErrDevice = -308;
inline constexpr int kErrWriteProtected = -309;
inline constexpr int kErrNoAccess = -310;  // an open that asks for neither read nor write
inline constexpr int kErrDiskFull = -313;
inline constexpr int kErrLockViolation = -314;
// Not a system condition: growFile asked for less than the file holds.
inline constexpr int kErrWouldShrink = -1;

// The storage code of a system error number (errno value); 0 for 0.
int storageCodeOfErrno(int systemError);

// The system error number of the calling thread's last failed file operation, kept apart from
// errno so that later calls (logging, cleanup) cannot overwrite it.
int lastFileError();
// storageCodeOfErrno(lastFileError()).
int lastFileErrorCode();
// Records a failure; answers its storage code.
int setLastFileError(int systemError);

}  // namespace kopf
