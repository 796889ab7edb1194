#pragma once
// TCP sockets over IPv4: what the communication library needs and nothing more. Every socket
// made here is non-blocking and close-on-exec; connected sockets have TCP_NODELAY set; sends
// never raise SIGPIPE. Waiting is done with pollSockets (poll(2)), which has no limit on the
// number or the value of the handles.
//
// Results: a count or 0 on success, kSocketWouldBlock when the operation would have to wait,
// kSocketFailed on any other failure; socketLastError() then gives the system's error number
// of this thread's last failure, for traces.
#include <cstdint>

namespace kopf {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

constexpr int kSocketWouldBlock = -1;
constexpr int kSocketFailed = -2;

// IPv4 addresses in host byte order (127.0.0.1 is 0x7F000001).
constexpr uint32_t kAnyAddress = 0;
constexpr uint32_t kLoopbackAddress = 0x7F000001;

int socketLastError();

// A new TCP socket: non-blocking, close-on-exec, keep-alive on.
int openTcpSocket(SocketHandle* socket);
int setSocketReuseAddress(SocketHandle socket);
// Switches the socket to non-blocking and sets TCP_NODELAY (again); fails on a closed handle.
int setSocketNonBlocking(SocketHandle socket);
int bindSocket(SocketHandle socket, uint32_t address, uint16_t port);
int listenSocket(SocketHandle socket, int backlog);
// The longest listen queue the system grants (net.core.somaxconn, else SOMAXCONN): a shorter
// queue drops the handshakes of a burst of connections, which their peers retry only after a
// second or more.
int maxListenBacklog();
// The port the socket is bound to (after binding port 0 the system's choice).
int socketLocalPort(SocketHandle socket, uint16_t* port);
// One waiting connection, as a non-blocking socket with TCP_NODELAY; kSocketWouldBlock when
// none waits. When the process has no descriptor left, the waiting connection is closed (on a
// descriptor held in reserve since the first listen) and the call fails.
int acceptSocket(SocketHandle listener, SocketHandle* accepted);
// Starts a connection: 0 when it is already complete, kSocketWouldBlock while it is under way
// (wait until writable, then ask connectResult), kSocketFailed when it was refused at once.
int connectSocket(SocketHandle socket, uint32_t address, uint16_t port);
// The outcome of a connection that became writable: 0 connected, kSocketFailed refused.
int connectResult(SocketHandle socket);
// Bytes sent (> 0), kSocketWouldBlock or kSocketFailed.
int sendSome(SocketHandle socket, const void* data, int count);
// Bytes received (> 0), 0 at the peer's orderly close, kSocketWouldBlock or kSocketFailed.
int receiveSome(SocketHandle socket, void* data, int count);
int shutdownSocket(SocketHandle socket);
int closeSocket(SocketHandle socket);

// Raises the process's limit of open descriptors to at least wanted, as far as the hard limit
// allows; answers the limit now in force.
int ensureDescriptorLimit(int wanted);

// Name lookups: the first IPv4 address of a host name or dotted text, the TCP port of a
// service name from the services database. kSocketFailed when unknown.
int lookupHost(const char* name, uint32_t* address);
int lookupService(const char* name, uint16_t* port);

constexpr short kPollReadable = 1;
constexpr short kPollWritable = 2;
constexpr short kPollError = 4;    // error or hang-up; always reported
constexpr short kPollInvalid = 8;  // the handle is not an open descriptor; always reported

struct PollEntry {
  SocketHandle socket;
  short wanted;    // kPollReadable and/or kPollWritable
  short reported;  // filled by pollSockets
};

// Waits until an entry is ready or timeoutMillis have passed (negative: no limit). Answers the
// number of ready entries, 0 on time-out or interruption (callers re-check their clock), or
// kSocketFailed. Entries whose socket is kInvalidSocket are ignored.
int pollSockets(PollEntry* entries, int count, int timeoutMillis);

// A handle that another thread can make readable, to end a pollSockets wait early.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  bool valid() const { return handle_ != kInvalidSocket; }
  SocketHandle handle() const { return handle_; }
  void raise();
  // Consumes every raise so far; answers whether there was one.
  bool clear();

 private:
  SocketHandle handle_;
};

}  // namespace kopf
