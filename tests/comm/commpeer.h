/*
 * Gives tests a plain TCP peer on loopback, with every wait bounded by a poll or a deadline. A
 * test usually lets a listener pick its port, hands the service text to the code under test and
 * accepts the other end as a move-only socket that it then drives by hand. Sends and receives loop
 * over partial transfers and poll when nothing moves. Separately, scoped objects redirect the
 * message and debug hooks into lists, or override the library's time-out, and undo this when they
 * are destroyed.
 */
#pragma once
// Raw loopback peers for the pipe and server tests, made straight on the platform's sockets so
// that they can misbehave: send one byte at a time, stall, close early, send garbage.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "koenv.h"
#include "kopf/clock.h"
#include "kopf/diag.h"
#include "kopf/socket.h"

namespace commtest {

// Puts '&' before the decimal port, so 5000 becomes "&5000".
inline std::string service(uint16_t port) {
  std::string text = std::to_string(port);
  text.insert(text.begin(), '&');
  return text;
}

// A port that nothing listens on now; with pair, port + 1 is free as well.
inline uint16_t freePort(bool pair = false) {
  // Binding to port 0 lets the system choose a port, which is then read back. Both sockets are
  // closed before the return so that the caller can bind the port itself.
  for (int attempt = 0; attempt < 50; ++attempt) {
    kopf::SocketHandle a = kopf::kInvalidSocket;
    kopf::openTcpSocket(&a);
    uint16_t port = 0;
    bool ok = kopf::bindSocket(a, kopf::kLoopbackAddress, 0) == 0 && kopf::socketLocalPort(a, &port) == 0;
    if (ok && pair) {
      kopf::SocketHandle b = kopf::kInvalidSocket;
      kopf::openTcpSocket(&b);
      // Without the check for 65535, port + 1 would wrap to 0, which binds to an arbitrary port
      // and would pass as a free neighbour. Socket a stays bound meanwhile.
      ok = port < 65535 && kopf::bindSocket(b, kopf::kLoopbackAddress, static_cast<uint16_t>(port + 1)) == 0;
      kopf::closeSocket(b);
    }
    kopf::closeSocket(a);
    if (ok) return port;
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

// The condition is tested before the clock, so it runs at least once even when millis is 0.
inline bool eventually(const std::function<bool()>& condition, int millis = 3000) {
  int64_t end = kopf::monotonicMillis() + millis;
  while (!condition()) {
    if (kopf::monotonicMillis() > end) return false;
    kopf::sleepMillis(2);
  }
  return true;
}

// Owns one socket handle and closes it on destruction. Declaring the moves removes the copies, so
// two objects don't close the same handle.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(kopf::SocketHandle s) : s_(s) {}
  RawSocket(RawSocket&& other) noexcept : s_(other.s_) { other.s_ = kopf::kInvalidSocket; }
  RawSocket& operator=(RawSocket&& other) noexcept {
    // The swap leaves the old handle with the source, whose destructor closes it; for a temporary
    // that is at the end of the statement.
    std::swap(s_, other.s_);
    return *this;
  }
  ~RawSocket() { close(); }
  kopf::SocketHandle handle() const { return s_; }
  bool open() const { return s_ != kopf::kInvalidSocket; }
  void close() {
    if (open()) kopf::closeSocket(s_);
    s_ = kopf::kInvalidSocket;
  }

  // Starts a connection without waiting for it: false when it was refused at once.
  bool startConnect(uint16_t port) {
    close();
    if (kopf::openTcpSocket(&s_) != 0) return false;
    // A connection still in progress counts as started, so true does not yet mean connected.
    return kopf::connectSocket(s_, kopf::kLoopbackAddress, port) != kopf::kSocketFailed;
  }

  bool connect(uint16_t port, int millis = 3000) {
    close();
    if (kopf::openTcpSocket(&s_) != 0) return false;
    int rc = kopf::connectSocket(s_, kopf::kLoopbackAddress, port);
    // A pending connect turns writable when it finishes, whether it succeeded or failed, so the
    // outcome has to be fetched afterwards.
    if (rc == kopf::kSocketWouldBlock) {
      kopf::PollEntry e{s_, kopf::kPollWritable, 0};
      if (kopf::pollSockets(&e, 1, millis) <= 0) return false;
      rc = kopf::connectResult(s_);
    }
    return rc == 0;
  }

  bool send(const void* data, int count, int millis = 3000) {
    const char* p = static_cast<const char*>(data);
    int64_t end = kopf::monotonicMillis() + millis;
    while (count > 0) {
      int n = kopf::sendSome(s_, p, count);
      if (n > 0) {
        p += n;
        count -= n;
        continue;
      }
      // The deadline is looked at just when nothing could be sent, so a transfer that keeps moving
      // may outlast millis. The short poll below brings the loop back here about every 10 ms.
      if (n == kopf::kSocketFailed || kopf::monotonicMillis() > end) return false;
      kopf::PollEntry e{s_, kopf::kPollWritable, 0};
      kopf::pollSockets(&e, 1, 10);
    }
    return true;
  }
  bool send(const std::string& text) { return send(text.data(), static_cast<int>(text.size())); }

  // Bytes received within the time, up to count; fewer at the peer's close or on time-out.
  std::string receive(int count, int millis = 3000) {
    std::string out;
    int64_t end = kopf::monotonicMillis() + millis;
    char buffer[65536];
    while (static_cast<int>(out.size()) < count) {
      // Asks for no more than is still missing, so later bytes stay queued for the next call. With
      // count 70000 and a first read of 65536, the second asks for 4464.
      int want = std::min<int>(count - static_cast<int>(out.size()), sizeof buffer);
      int n = kopf::receiveSome(s_, buffer, want);
      if (n > 0) {
        out.append(buffer, n);
        continue;
      }
      if (n == 0 || n == kopf::kSocketFailed) break;
      int left = static_cast<int>(end - kopf::monotonicMillis());
      if (left <= 0) break;
      kopf::PollEntry e{s_, kopf::kPollReadable, 0};
      kopf::pollSockets(&e, 1, left);
    }
    return out;
  }

  // Whether the peer closed the connection within the time (data before the close is dropped).
  bool closedByPeer(int millis = 3000) {
    int64_t end = kopf::monotonicMillis() + millis;
    char buffer[4096];
    for (;;) {
      int n = kopf::receiveSome(s_, buffer, sizeof buffer);
      // A failed receive, such as a reset connection, counts as closed too.
      if (n == 0 || n == kopf::kSocketFailed) return true;
      if (n > 0) continue;
      int left = static_cast<int>(end - kopf::monotonicMillis());
      if (left <= 0) return false;
      kopf::PollEntry e{s_, kopf::kPollReadable, 0};
      kopf::pollSockets(&e, 1, left);
    }
  }

 private:
  kopf::SocketHandle s_ = kopf::kInvalidSocket;
};

class RawListener {
 public:
  // Binds to port 0 and reads the chosen port back, so that tests don't collide on a fixed number.
  explicit RawListener(int backlog = 16) {
    kopf::openTcpSocket(&s_);
    kopf::setSocketReuseAddress(s_);
    EXPECT_EQ(kopf::bindSocket(s_, kopf::kLoopbackAddress, 0), 0);
    EXPECT_EQ(kopf::listenSocket(s_, backlog), 0);
    kopf::socketLocalPort(s_, &port_);
  }
  // Holds a given port when it is free; when another holder has it, it is taken all the same.
  struct Occupy {
    // A type of its own keeps this constructor apart from the one taking a backlog, since a bare
    // number would be read as that.
    uint16_t port;
  };
  explicit RawListener(Occupy wanted) : port_(wanted.port) {
    kopf::openTcpSocket(&s_);
    if (kopf::bindSocket(s_, kopf::kLoopbackAddress, wanted.port) == 0) kopf::listenSocket(s_, 1);
  }
  ~RawListener() { kopf::closeSocket(s_); }
  uint16_t port() const { return port_; }
  std::string service() const { return commtest::service(port_); }
  RawSocket accept(int millis = 3000) {
    // A listening socket polls readable once a connection is queued, so the peer gets up to millis
    // to arrive before the single accept attempt.
    kopf::PollEntry e{s_, kopf::kPollReadable, 0};
    kopf::pollSockets(&e, 1, millis);
    kopf::SocketHandle a = kopf::kInvalidSocket;
    kopf::acceptSocket(s_, &a);
    return RawSocket(a);
  }

 private:
  kopf::SocketHandle s_ = kopf::kInvalidSocket;
  uint16_t port_ = 0;
};

// Collects what the library shows and traces, from any thread.
class Captured {
 public:
  Captured() {
    // Set before the hooks are installed, so that a call arriving at once finds its object. The
    // destructor goes the reverse way. There is one slot, so keep one Captured alive at a time.
    instance() = this;
    oldMessage_ = kopf::setMessageHook(onMessage);
    oldDebug_ = kopf::setDebugHook(onDebug);
  }
  ~Captured() {
    kopf::setMessageHook(oldMessage_);
    kopf::setDebugHook(oldDebug_);
    instance() = nullptr;
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> g(mutex_);
    // Returns a copy made under the lock, so callers can search it while other threads go on
    // adding.
    return messages_;
  }
  std::vector<std::string> traces() {
    std::lock_guard<std::mutex> g(mutex_);
    return traces_;
  }
  bool shown(const std::string& text) {
    for (const auto& m : messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  bool traced(const std::string& text) {
    for (const auto& m : traces())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static Captured*& instance() {
    static Captured* current = nullptr;
    return current;
  }
  static void onMessage(const char* caption, const char* text) {
    if (Captured* c = instance()) {
      std::lock_guard<std::mutex> g(c->mutex_);
      // Caption and text are joined as "caption: text", so a search can span both.
      c->messages_.push_back(std::string(caption) + ": " + text);
    }
  }
  static void onDebug(const char* text) {
    if (Captured* c = instance()) {
      std::lock_guard<std::mutex> g(c->mutex_);
      c->traces_.push_back(text);
    }
  }
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::string> traces_;
  kopf::MessageHook oldMessage_;
  kopf::DebugHook oldDebug_;
};

// Short time-outs for the whole test.
class ShortTimeout {
 public:
  explicit ShortTimeout(int millis) { kocomm::overrideTimeoutMillis(millis); }
  // Clears the override instead of restoring an earlier one, which also ends any value a test set
  // in between.
  ~ShortTimeout() { kocomm::clearTimeoutOverride(); }
};

}  // namespace commtest
