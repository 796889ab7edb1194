#include "kocomm/kostpipe.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <vector>

#include "koenv.h"
#include "kopf/clock.h"
#include "kopf/socket.h"
#include "pipering.h"
#include "ticker.h"

namespace {

using kocomm::PipeRing;
using kocomm::ring;

// The texts as the system always wrote them, the read one without its backslash.
constexpr char kReadExceptionTrace[] = "###Got exception on fd %dn";
constexpr char kWriteExceptionTrace[] = "Got exception on fd %d, \n";

int64_t now() { return kopf::monotonicMillis(); }

int remaining(int64_t deadline) {
  int64_t left = deadline - now();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

int KoStreamPipe::SignalMode = 1;

void KoStreamPipe::SetNoSignalMode() { SignalMode = 0; }

KoStreamPipe::KoStreamPipe()
    : wakeCount_(0),
      inHandler_(0),
      criticalDepth_(0),
      turn_(nullptr),
      next_(nullptr),
      previous_(nullptr),
      socket_(kopf::kInvalidSocket) {
  state_ = KoPIPE_INACTIVE;
  PipeRing::link(this);
}

KoStreamPipe::~KoStreamPipe() {
  // Deleting a pipe in use only marks it a zombie; destroying one otherwise would pull it from
  // under its user.
  assert(inHandler_ == 0);
  RemoveFromChain();
  if (socket_ != kopf::kInvalidSocket) kopf::closeSocket(socket_);
  if (ring().pipeCount == 0) kocomm::stopTick();
}

int KoStreamPipe::RemoveFromChain() {
  if (ring().head == this && previous_) fatal("inconsistent tcp pipe list.");
  PipeRing::unlink(this);
  return 0;
}

bool KoStreamPipe::KeepForDispatcher() {
  if (!PipeRing::mustDefer(this)) return false;
  ClosePipe();
  state_ = KoPIPE_ZOMBIE;
  SetHandler(nullptr, nullptr);
  return true;
}

int KoStreamPipe::SetPipeMode(int mode) {
  if (mode & (KoPIPE_NONBLOCK | KoPIPE_ASYNC_READ)) {
    if (socket_ == kopf::kInvalidSocket || kopf::setSocketNonBlocking(socket_) != 0) {
      message("tcp: setting to non-blocking failed.");
      return -1;
    }
  }
  mode_ = mode;
  return 1;
}

int KoStreamPipe::EnterCritical() { return ++criticalDepth_; }

int KoStreamPipe::LeaveCritical() {
  if (criticalDepth_ == 0) return -1;
  --criticalDepth_;
  return 1;
}

int KoStreamPipe::Signal() {
  ++wakeCount_;
  ++ring().signals;
  return 1;
}

int KoStreamPipe::Wait() {
  if (state_ == KoPIPE_INACTIVE) {
    message("Sleep on InActive Pipe !\n");
    return KoPIPE_ERR_BROKEN;
  }
  const int timeout = kocomm::timeoutMillis();
  // KOTIMEOUT=0 ends a quiet wait after about a second without a time-out; a negative one
  // ends every wait at once.
  const int limit = timeout == 0 ? kocomm::kZeroTimeoutMillis : timeout;
  const int64_t start = now();
  ++ring().inWait;
  ++inHandler_;
  int result = 0;
  for (;;) {
    if (timeout < 0) break;
    if (wakeCount_ > 0) {
      wakeCount_ = 0;
      break;
    }
    int left = remaining(start + limit);
    if (left == 0) {
      result = timeout == 0 ? 0 : KoPIPE_ERR_TIMEOUT;
      break;
    }
    kocomm::pollPipes(left);
    if (state_ == KoPIPE_INACTIVE || state_ == KoPIPE_ZOMBIE) {
      result = KoPIPE_ERR_BROKEN;
      break;
    }
  }
  --inHandler_;
  --ring().inWait;
  return result;
}

int KoStreamPipe::WaitReady(short want, int millis, bool pollOthers, bool* others,
                            const char* exceptionTrace) {
  thread_local std::vector<kopf::PollEntry> entries;
  entries.clear();
  entries.push_back({socket_, want, 0});
  if (pollOthers) {
    kocomm::RingUse use;
    for (KoStreamPipe* pipe = ring().head; pipe; pipe = pipe->next_)
      if (PipeRing::isPolled(pipe)) entries.push_back({pipe->socket_, kopf::kPollReadable, 0});
  }
  int n = kopf::pollSockets(entries.data(), static_cast<int>(entries.size()), millis);
  *others = false;
  for (size_t i = 1; i < entries.size(); ++i) *others = *others || entries[i].reported != 0;
  if (n > 0 && (entries[0].reported & (kopf::kPollError | kopf::kPollInvalid)))
    message(exceptionTrace, socket_);
  return n;
}

int64_t KoStreamPipe::TransferDeadline(bool reading) {
  int limit = kocomm::transferTimeoutMillis();
  if (state_ == KoPIPE_IDLE) {
    // The last transfer timed out: do not make the caller wait that long again for nothing.
    state_ = KoPIPE_ACTIVE;
    limit = std::min(limit, kocomm::kZeroTimeoutMillis);
  }
  // The whole transfer shares one time-out, so a peer that trickles its bytes cannot hold the
  // caller (a single-threaded server) for longer; within an owner's turn, so does the message.
  const int64_t deadline = now() + limit;
  return turn_ ? std::min(deadline, turn_->messageDeadline(reading)) : deadline;
}

void KoStreamPipe::EndTransfer(int done, int count) {
  if (done == count) return;
  state_ = KoPIPE_IDLE;
  if (turn_) turn_->noteTimeOut();
}

int KoStreamPipe::Read(void* buffer, int count) {
  if (state_ == KoPIPE_INACTIVE) return KoPIPE_ERR_BROKEN;
  const int64_t deadline = TransferDeadline(true);
  char* bytes = static_cast<char*>(buffer);
  int done = 0;
  while (done < count) {
    int n = kopf::receiveSome(socket_, bytes + done, count - done);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) {
      message("Could not receive message(EOF) ");
      ClosePipe();
      return -1;
    }
    if (n == kopf::kSocketFailed) {
      message("Could not read Message %d\n", kopf::socketLastError());
      ClosePipe();
      return -1;
    }
    if (mode_ & KoPIPE_ASYNC_READ) return done;
    int left = remaining(deadline);
    bool others = false;
    if (left == 0 || WaitReady(kopf::kPollReadable, left, false, &others, kReadExceptionTrace) <= 0) {
      if (remaining(deadline) == 0) {
        message("###read ( 1 ) timed out\n###");
        break;
      }
      continue;
    }
    if (ring().inFlush) message("asynchronous read is blocking\n");
  }
  EndTransfer(done, count);
  return done;
}

int KoStreamPipe::Write(const void* buffer, int count) {
  if (state_ == KoPIPE_INACTIVE) return KoPIPE_ERR_BROKEN;
  const int64_t deadline = TransferDeadline(false);
  const char* bytes = static_cast<const char*>(buffer);
  int done = 0;
  int reports = 0;
  ++inHandler_;
  while (done < count) {
    int n = kopf::sendSome(socket_, bytes + done, count - done);
    if (n > 0) {
      done += n;
      reports = 0;
      continue;
    }
    if (n == kopf::kSocketFailed) {
      message("Could not write Message %d\n", kopf::socketLastError());
      ClosePipe();
      --inHandler_;
      return -1;
    }
    int left = remaining(deadline);
    bool others = false;
    int reported =
        left > 0 ? WaitReady(kopf::kPollWritable, left, kocomm::tickSwitch(), &others, kWriteExceptionTrace)
                 : 0;
    // While the peer does not take our bytes it may be waiting for us to take its own: serve
    // the incoming messages of every pipe before trying again.
    if (reported > 0 && ++reports >= 2 && others) kocomm::pollPipes(0);
    if (!IsUsable()) {
      --inHandler_;
      return -1;
    }
    if (remaining(deadline) == 0) {
      message(reported > 0 ? "###write ( 2 ) timed out\n###" : "###write ( 1 ) timed out\n###");
      break;
    }
  }
  --inHandler_;
  EndTransfer(done, count);
  return done;
}

int KoStreamPipe::ClosePipe() {
  if (state_ == KoPIPE_INACTIVE) return 0;
  message("KoStreamPipe::ClosePipe\n");
  // A zombie stays one, so that the dispatcher still frees it.
  if (state_ != KoPIPE_ZOMBIE) state_ = KoPIPE_INACTIVE;
  if (socket_ == kopf::kInvalidSocket) return 1;
  if (kopf::shutdownSocket(socket_) != 0) message("tcp: error shutdown %d", kopf::socketLastError());
  int rc = kopf::closeSocket(socket_);
  socket_ = kopf::kInvalidSocket;
  if (rc != 0) {
    message("tcp: failed to soclose socket. %d", kopf::socketLastError());
    return -1;
  }
  return 1;
}
