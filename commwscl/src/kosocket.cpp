/*
 * TCP pipes built on the kopf socket calls. The base pipe refuses to listen, accept or connect and
 * gets its descriptor through AdoptSocket; the client pipe obtains one by connecting, the
 * listening pipe by binding a port. Accept needs a successful Listen first and wraps the accepted
 * connection in a new base pipe. Connecting and listening record their outcome in state_ as well
 * as in the return value.
 */
#include "kocomm/kosocket.h"

#include <new>

#include "koenv.h"
#include "kopf/socket.h"
#include "notation.h"

namespace {
constexpr int kTimedOutError = 110;  // the system's ETIMEDOUT, for the trace only

// The trace shows an address as the 32-bit number its bytes make in network order, low byte
// first: a.b.c.d is a + (b << 8) + (c << 16) + (d << 24).
uint32_t wireOrderNumber(uint32_t hostOrder) {
  return (hostOrder >> 24) | ((hostOrder >> 8) & 0xFF00u) | ((hostOrder << 8) & 0xFF0000u) |
         (hostOrder << 24);
}
}  // namespace

KoSocketPipe::KoSocketPipe() = default;
KoSocketPipe::~KoSocketPipe() = default;
int KoSocketPipe::Listen(const char*) { return -1; }
KoPipe* KoSocketPipe::Accept() { return nullptr; }
int KoSocketPipe::Connect(const char*, const char*) { return -1; }

// For a pipe that holds no socket yet, as in Accept: a descriptor already in socket_ is
// overwritten, not closed.
void KoSocketPipe::AdoptSocket(int acceptedSocket) {
  socket_ = acceptedSocket;
  state_ = KoPIPE_ACTIVE;
  mode_ = 0;
}

KoServerPipe::KoServerPipe() = default;
KoServerPipe::~KoServerPipe() = default;

KoClientPipe::KoClientPipe() = default;
KoClientPipe::~KoClientPipe() = default;

int KoClientPipe::Connect(const char* host, const char* service) { return OpenConnection(host, service); }

// Returns 1 once connected, a KoPIPE_ERR code for an unknown host or service, no socket or a
// time-out, and -1 when the connect itself fails. The old connection is closed first, so a failed
// call leaves the pipe without a socket.
int KoClientPipe::OpenConnection(const char* host, const char* service) {
  if (!host) host = "";
  if (!service) service = "";
  if (socket_ != kopf::kInvalidSocket) {
    kopf::closeSocket(socket_);
    socket_ = kopf::kInvalidSocket;
  }
  uint32_t address = 0;
  if (kocomm::parseHost(host, &address) != 0) {
    message("tcp: failed to find host `%.200s' in TCP `hosts'. Error %d", host, kopf::socketLastError());
    state_ = KoPIPE_NETWORK_FAILURE;
    return KoPIPE_ERR_UNKNOWN_HOST;
  }
  message("tcp: s_addr %d", static_cast<int>(wireOrderNumber(address)));
  uint16_t port = 0;
  if (kocomm::parseService(service, &port) != 0) {
    message("tcp: failed to find server `%.200s' in TCP `services'.(%d)", service, kopf::socketLastError());
    state_ = KoPIPE_NETWORK_FAILURE;
    return KoPIPE_ERR_UNKNOWN_SERVICE;
  }
  int s = kopf::kInvalidSocket;
  if (kopf::openTcpSocket(&s) != 0) {
    message("tcp: unable to create socket (%d).", kopf::socketLastError());
    state_ = KoPIPE_NETWORK_FAILURE;
    return KoPIPE_ERR_NO_SOCKET;
  }
  if (kopf::setSocketReuseAddress(s) != 0) message("setsockopt1() failed with %d\n", kopf::socketLastError());
  message("tcp: trying to connect to `%.200s@%.200s' .", service, host);
  int error = 0;
  int rc = kopf::connectSocket(s, address, port);
  if (rc == kopf::kSocketWouldBlock) {
    message("tcp: resuming  to connect to `%.200s@%.200s' .", service, host);
    int timeout = kocomm::timeoutMillis();
    kopf::PollEntry entry{s, kopf::kPollWritable, 0};
    // A zero or negative time-out polls once without waiting. No event and a failed poll both end
    // here as KoPIPE_ERR_TIMEOUT.
    if (kopf::pollSockets(&entry, 1, timeout > 0 ? timeout : 0) <= 0) {
      message("tcp: unable to connect to `%.200s@%.200s' (%d).", service, host, kTimedOutError);
      kopf::closeSocket(s);
      state_ = KoPIPE_NETWORK_FAILURE;
      return KoPIPE_ERR_TIMEOUT;
    }
    // Writable also means refused: the socket's pending error tells which.
    rc = kopf::connectResult(s);
    if (rc == 0) message("tcp: can connect to `%.200s@%.200s' .", service, host);
  }
  if (rc != 0) {
    error = kopf::socketLastError();
    message("tcp: unable to connect to `%.200s@%.200s' (%d).", service, host, error);
    kopf::closeSocket(s);
    state_ = KoPIPE_NETWORK_FAILURE;
    return -1;
  }
  socket_ = s;
  message("tcp: done with connect to `%.200s@%.200s' .", service, host);
  state_ = KoPIPE_ACTIVE;
  return 1;
}

KoListenPipe::KoListenPipe() : bindAddress_(kopf::kAnyAddress) {}
KoListenPipe::~KoListenPipe() = default;

// Takes effect at the next Listen. Null restores the any-address, and a host that cannot be parsed
// leaves the earlier choice in place.
int KoListenPipe::SetBindAddress(const char* host) {
  if (!host) {
    bindAddress_ = kopf::kAnyAddress;
    return 0;
  }
  uint32_t address = 0;
  if (kocomm::parseHost(host, &address) != 0) return KoPIPE_ERR_UNKNOWN_HOST;
  bindAddress_ = address;
  return 0;
}

int KoListenPipe::Listen(const char* service) {
  if (!service) service = "";
  uint16_t port = 0;
  if (kocomm::parseService(service, &port) != 0) {
    message("tcp: server `%.200s' not found in TCP `services'.", service);
    state_ = KoPIPE_NETWORK_FAILURE;
    return -1;
  }
  int s = kopf::kInvalidSocket;
  if (kopf::openTcpSocket(&s) != 0) {
    message("tcp: failed to create the 'listen' socket (%d)", kopf::socketLastError());
    state_ = KoPIPE_NETWORK_FAILURE;
    return -1;
  }
  if (kopf::setSocketReuseAddress(s) != 0) message("setsockopt() failed with %d\n", kopf::socketLastError());
  if (kopf::bindSocket(s, bindAddress_, port) != 0) {
    message("tcp: failed to bind address of `listen' socket. (%d)", kopf::socketLastError());
    kopf::closeSocket(s);
    state_ = KoPIPE_NETWORK_FAILURE;
    return -1;
  }
  if (kopf::listenSocket(s, kopf::maxListenBacklog()) != 0) {
    message("tcp: failed to setup listen queue on socket : WSAError -> %d.", kopf::socketLastError());
    kopf::closeSocket(s);
    state_ = KoPIPE_NETWORK_FAILURE;
    return -1;
  }
  // The old socket is given up only now that the new one listens, so a failed Listen keeps it in
  // socket_ although state_ reports the failure.
  if (socket_ != kopf::kInvalidSocket) kopf::closeSocket(socket_);
  socket_ = s;
  state_ = KoPIPE_ACTIVE;
  return 1;
}

// Null means no connection is waiting or, with state_ set to KoPIPE_GENERAL_FAILURE, no memory.
// Otherwise the caller owns the pipe and must check its state, since a failed accept also returns
// one, marked KoPIPE_NETWORK_FAILURE. Allocating first means a lack of memory takes no connection
// off the queue.
KoPipe* KoListenPipe::Accept() {
  auto* pipe = new (std::nothrow) KoSocketPipe;
  if (!pipe) {
    state_ = KoPIPE_GENERAL_FAILURE;
    return nullptr;
  }
  int accepted = kopf::kInvalidSocket;
  int rc = kopf::acceptSocket(socket_, &accepted);
  if (rc == kopf::kSocketWouldBlock) {
    delete pipe;
    return nullptr;
  }
  if (rc != 0) {
    message("tcp: failed acception of connect request.");
    pipe->SetPipeState(KoPIPE_NETWORK_FAILURE);
    return pipe;
  }
  pipe->AdoptSocket(accepted);
  return pipe;
}
