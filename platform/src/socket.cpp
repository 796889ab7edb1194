/*
 * Non-blocking IPv4 TCP sockets, name lookup, polling and a wake-up signal. Socket calls report
 * failure as kSocketFailed, with the error kept per thread for socketLastError, and
 * kSocketWouldBlock when the caller should poll and come back. An outgoing connection goes through
 * openTcpSocket, connectSocket, a poll for writability and connectResult; a server binds, listens,
 * and accepts when its listener polls readable. Addresses and ports are in host byte order for
 * callers and are converted here.
 */
#include "kopf/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kopf {
namespace {

constexpr char kSystemBacklogFile[] = "/proc/sys/net/core/somaxconn";
constexpr int kBacklogTextBytes = 32;

// Success does not reset it, and a tolerated option failure may set it too, so it has meaning only
// right after a call answered kSocketFailed.
thread_local int lastError = 0;

int failed(int error) {
  lastError = error;
  return kSocketFailed;
}

int failedErrno() { return failed(errno); }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A descriptor held in reserve from the first listen on. When accept finds no descriptor, the
// reserve is given up for a moment to take the waiting connection and close it: otherwise it
// would stay queued, and its listener readable, until descriptors came free.
std::atomic<int> spareDescriptor{-1};

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void holdSpare() {
  if (spareDescriptor.load() >= 0) return;
  int fd = openSpare();
  int none = -1;
  // Two threads may both open a spare; the one that loses the exchange closes its own, so no
  // descriptor leaks.
  if (fd >= 0 && !spareDescriptor.compare_exchange_strong(none, fd)) ::close(fd);
}

void dropOneWaiting(SocketHandle listener) {
  // The exchange hands the reserve to a single thread; another one arriving meanwhile finds -1 and
  // returns.
  int spare = spareDescriptor.exchange(-1);
  if (spare < 0) return;
  ::close(spare);
  int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (s >= 0) ::close(s);
  holdSpare();
}

sockaddr_in addressOf(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

int setFlag(SocketHandle socket, int level, int option) {
  int one = 1;
  return setsockopt(socket, level, option, &one, sizeof one) == 0 ? 0 : failedErrno();
}

}  // namespace

int socketLastError() { return lastError; }

int openTcpSocket(SocketHandle* out) {
  *out = kInvalidSocket;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return failedErrno();
  // The result is ignored on purpose of the return value: a socket without keep-alive is still
  // handed out.
  setFlag(s, SOL_SOCKET, SO_KEEPALIVE);
  *out = s;
  return 0;
}

int setSocketReuseAddress(SocketHandle socket) { return setFlag(socket, SOL_SOCKET, SO_REUSEADDR); }

// Adds O_NONBLOCK to the flags already set, and also switches on TCP_NODELAY so that small writes
// are not held back.
int setSocketNonBlocking(SocketHandle socket) {
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return failedErrno();
  // A listening socket refuses TCP_NODELAY on some systems; only connected sockets need it.
  if (setFlag(socket, IPPROTO_TCP, TCP_NODELAY) != 0 && lastError != EOPNOTSUPP && lastError != EINVAL)
    return kSocketFailed;
  return 0;
}

int bindSocket(SocketHandle socket, uint32_t address, uint16_t port) {
  sockaddr_in sa = addressOf(address, port);
  return ::bind(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : failedErrno();
}

int listenSocket(SocketHandle socket, int backlog) {
  if (::listen(socket, backlog) != 0) return failedErrno();
  holdSpare();
  return 0;
}

// Reads the system's own limit, so "4096" followed by a newline gives 4096. An unreadable file,
// text without a number, or a value outside 1 to INT32_MAX gives SOMAXCONN.
int maxListenBacklog() {
  int fd = ::open(kSystemBacklogFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SOMAXCONN;
  char text[kBacklogTextBytes] = {};
  // One byte is left unread so that the zero-filled buffer stays terminated for strtol.
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  char* end = nullptr;
  long fromSystem = n > 0 ? std::strtol(text, &end, 10) : 0;
  return end != text && fromSystem > 0 && fromSystem <= INT32_MAX ? static_cast<int>(fromSystem) : SOMAXCONN;
}

int socketLocalPort(SocketHandle socket, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return failedErrno();
  *port = ntohs(sa.sin_port);
  return 0;
}

int acceptSocket(SocketHandle listener, SocketHandle* accepted) {
  *accepted = kInvalidSocket;
  for (;;) {
    int s = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) {
      setFlag(s, IPPROTO_TCP, TCP_NODELAY);
      *accepted = s;
      return 0;
    }
    if (errno == EINTR) continue;
    // A connection that the peer reset before it was taken is not a failure of the listener.
    if (wouldBlock(errno) || errno == ECONNABORTED) return kSocketWouldBlock;
    // Saved before dropOneWaiting, whose system calls may overwrite errno. The caller still gets
    // the descriptor shortage as a failure, even when a waiting connection was dropped.
    int error = errno;
    if (error == EMFILE || error == ENFILE) dropOneWaiting(listener);
    return failed(error);
  }
}

int connectSocket(SocketHandle socket, uint32_t address, uint16_t port) {
  sockaddr_in sa = addressOf(address, port);
  setFlag(socket, IPPROTO_TCP, TCP_NODELAY);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
  // An interrupted connect goes on in the background just like one in progress, so both are
  // finished by polling for writability and asking connectResult.
  if (errno == EINPROGRESS || errno == EINTR) return kSocketWouldBlock;
  return failedErrno();
}

// Call it once the socket polls writable or in error: while the connection is still being made
// there is no error to read, and the answer would be 0. Reading SO_ERROR also clears it, so a
// second call does not repeat the error.
int connectResult(SocketHandle socket) {
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return failedErrno();
  return error == 0 ? 0 : failed(error);
}

// May send fewer bytes than count, and the caller continues from there. A result of 0 bytes
// becomes kSocketWouldBlock, so a non-negative count is always progress.
int sendSome(SocketHandle socket, const void* data, int count) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = ::send(socket, data, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (n >= 0) return n > 0 ? static_cast<int>(n) : kSocketWouldBlock;
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return kSocketWouldBlock;
    return failedErrno();
  }
}

// Unlike in sendSome, 0 is passed on: for a count above 0 it means the peer has finished sending.
int receiveSome(SocketHandle socket, void* data, int count) {
  for (;;) {
    ssize_t n = ::recv(socket, data, static_cast<size_t>(count), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return kSocketWouldBlock;
    return failedErrno();
  }
}

// Ends both directions but keeps the descriptor, which closeSocket must still release.
int shutdownSocket(SocketHandle socket) { return ::shutdown(socket, SHUT_RDWR) == 0 ? 0 : failedErrno(); }

int closeSocket(SocketHandle socket) {
  // Linux releases the descriptor even when close reports EINTR; retrying could close another.
  return ::close(socket) == 0 || errno == EINTR ? 0 : failedErrno();
}

// Raises the soft limit towards wanted, no further than the hard limit, and never lowers it. With
// soft 1024, hard 4096 and wanted 10000 the answer is 4096 if the raise succeeds and 1024 if not,
// so the caller must compare the result with what it asked for.
int ensureDescriptorLimit(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return failedErrno();
  rlim_t want = static_cast<rlim_t>(wanted);
  if (limit.rlim_cur < want) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur > static_cast<rlim_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(limit.rlim_cur);
}

// Takes the first IPv4 address of the answer, in host byte order. A resolver failure stores
// getaddrinfo's own code, which is not an errno, in the same last error. The lookup may block.
int lookupHost(const char* name, uint32_t* address) {
  if (!name || !*name) return failed(EINVAL);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &list);
  if (rc != 0 || !list) return failed(rc != 0 ? rc : EINVAL);
  *address = ntohl(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(list);
  return 0;
}

int lookupService(const char* name, uint16_t* port) {
  if (!name || !*name) return failed(EINVAL);
  // Only names: a bare number is not an entry of the services database.
  bool numeric = true;
  for (const char* p = name; *p; ++p) numeric = numeric && *p >= '0' && *p <= '9';
  // The empty name was refused above, so numeric here means at least one digit and nothing else:
  // "80" is refused while "http" goes on to the lookup.
  if (numeric) return failed(EINVAL);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(nullptr, name, &hints, &list);
  if (rc != 0 || !list) return failed(rc != 0 ? rc : EINVAL);
  *port = ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port);
  freeaddrinfo(list);
  return 0;
}

// Translates the entries to pollfd and back, reusing one buffer per thread. It returns how many
// entries have something to report; any negative timeout waits without limit.
int pollSockets(PollEntry* entries, int count, int timeoutMillis) {
  thread_local std::vector<pollfd> fds;
  fds.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    short events = 0;
    if (entries[i].wanted & kPollReadable) events |= POLLIN;
    if (entries[i].wanted & kPollWritable) events |= POLLOUT;
    fds[i] = pollfd{entries[i].socket, events, 0};
    entries[i].reported = 0;
  }
  int n = ::poll(fds.data(), static_cast<nfds_t>(count), timeoutMillis < 0 ? -1 : timeoutMillis);
  // An interrupted wait looks like a timeout. The reported fields were already cleared above, so
  // no stale events remain.
  if (n < 0) return errno == EINTR ? 0 : failedErrno();
  for (int i = 0; i < count; ++i) {
    short got = 0;
    if (fds[i].revents & POLLIN) got |= kPollReadable;
    if (fds[i].revents & POLLOUT) got |= kPollWritable;
    // poll reports errors, hang-ups and invalid descriptors even when they were not asked for, so
    // an entry with nothing wanted can still come back.
    if (fds[i].revents & (POLLERR | POLLHUP)) got |= kPollError;
    if (fds[i].revents & POLLNVAL) got |= kPollInvalid;
    entries[i].reported = got;
  }
  return n;
}

// If eventfd fails, handle_ is negative; raise then does nothing and clear answers false.
WakeSignal::WakeSignal() : handle_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
  if (handle_ >= 0) ::close(handle_);
}

// Raises add up in the counter, so several before one clear count as a single wake-up.
void WakeSignal::raise() {
  uint64_t one = 1;
  if (handle_ >= 0) {
    ssize_t ignored = ::write(handle_, &one, sizeof one);
    (void)ignored;  // a full counter is still readable, which is all a raise must achieve
  }
}

// The read takes the whole counter and resets it to zero. It answers true if there was a raise
// since the last clear, and false at once otherwise, because the descriptor does not block.
bool WakeSignal::clear() {
  uint64_t value = 0;
  return handle_ >= 0 && ::read(handle_, &value, sizeof value) == sizeof value;
}

}  // namespace kopf
