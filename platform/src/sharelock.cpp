/*
 * Sets and probes the marker locks through fcntl. The locks belong to the open file description
 * and not to the process, so two opens within one process conflict just as two processes would.
 * After a successful acquire the markers stay locked for as long as that open lives.
 */
#include "sharelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "kopf/clock.h"

namespace kopf::share {
namespace {

constexpr int kAttempts = 2;
constexpr int kMaxBackoffMillis = 4;

enum class LockResult { done, unsupported, failed };

// One range of 4 bytes covers all the markers; unlocking a byte that is not held does no harm.
void unlockMarkers(int fd) {
  struct flock lock = {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareBase;
  lock.l_len = 4;
  fcntl(fd, F_OFD_SETLK, &lock);
}

LockResult lockByte(int fd, int64_t offset, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return LockResult::unsupported;
    return LockResult::failed;
  }
  return LockResult::done;
}

// True when an open other than this one holds a lock on the byte.
bool heldByOther(int fd, int64_t offset) {
  // A write lock clashes with any shared lock, so probing for one finds every holder. The query
  // takes no lock and ignores those of this same open.
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = offset;
  probe.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

int backoffMillis() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return 1 + static_cast<int>(random() % kMaxBackoffMillis);
}

}  // namespace

bool inUse(const char* path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;  // unreadable or gone: the change itself will tell
  bool held = heldByOther(fd, kReaderMark) || heldByOther(fd, kWriterMark);
  close(fd);
  return held;
}

// An open that reads with FileShare::read locks kReaderMark and kDenyWriteMark, then looks for
// others on kDenyReadMark and kWriterMark. Two such readers get along, while a writer is refused.
int acquire(int fd, unsigned access, FileShare share) {
  const bool reads = access & kAccessRead;
  const bool writes = access & kAccessWrite;
  const bool deniesRead = share == FileShare::none;
  const bool deniesWrite = share != FileShare::readWrite;

  int64_t held[4];
  int heldCount = 0;
  if (reads) held[heldCount++] = kReaderMark;
  if (writes) held[heldCount++] = kWriterMark;
  if (deniesRead) held[heldCount++] = kDenyReadMark;
  if (deniesWrite) held[heldCount++] = kDenyWriteMark;

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    for (int i = 0; i < heldCount; ++i) {
      LockResult result = lockByte(fd, held[i], F_RDLCK);
      if (result == LockResult::failed) return errno;  // the caller closes the handle
      if (result == LockResult::unsupported) {
        unlockMarkers(fd);
        return 0;
      }
    }
    bool conflict =
        (reads && heldByOther(fd, kDenyReadMark)) || (writes && heldByOther(fd, kDenyWriteMark)) ||
        (deniesRead && heldByOther(fd, kReaderMark)) || (deniesWrite && heldByOther(fd, kWriterMark));
    if (!conflict) return 0;
    // The markers go before the pause, otherwise two racing opens would keep seeing each other.
    unlockMarkers(fd);
    if (attempt + 1 < kAttempts) sleepMillis(backoffMillis());
  }
  return EBUSY;
}

}  // namespace kopf::share
