#pragma once
// The system answers ENOENT both for a missing file and for a missing folder on its way; the
// storage layer tells them apart (-302 and -303), as the system it was designed for did.
namespace kopf {

// The error number to record for an ENOENT on path: ENOTDIR when the folder that would hold
// path does not exist, else ENOENT.
int missingPathError(const char* path);

}  // namespace kopf
