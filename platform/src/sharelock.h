#pragma once
// Share-mode emulation: each open of a file announces what it does and what it refuses others
// by shared open-file-description locks on marker bytes far past the end of the file, and is
// refused when another open's markers conflict with its own.
//
//   marker byte (offset)      locked by an open that
//   kShareBase + 0            reads
//   kShareBase + 1            writes
//   kShareBase + 2            lets nobody else read (share none)
//   kShareBase + 3            lets nobody else write (share none or read)
//
// Only shared locks are taken, so a read-only handle can hold its markers, and the file's data
// and size are never touched. An open takes its markers first and then looks for conflicting
// markers of other opens; two opens racing each other may therefore both see the other, in
// which case each backs off and tries once more after a short random pause.
#include <cstdint>

#include "kopf/file.h"

namespace kopf::share {

inline constexpr int64_t kShareBase = INT64_MAX - 8;
inline constexpr int64_t kReaderMark = kShareBase + 0;
inline constexpr int64_t kWriterMark = kShareBase + 1;
inline constexpr int64_t kDenyReadMark = kShareBase + 2;
inline constexpr int64_t kDenyWriteMark = kShareBase + 3;

// 0 when the open may go on (also where the file system offers no such locks), else the system
// error number to report (EBUSY for a conflict).
int acquire(int fd, unsigned access, FileShare share);

// True when some open of the file at path holds it now (every open holds a reader or a writer
// marker). Deleting or renaming such a file is refused, as the system expected; the test and
// the change that follows are not one step, so an open racing them may still slip between.
bool inUse(const char* path);

}  // namespace kopf::share
