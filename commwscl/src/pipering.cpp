#include "pipering.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <vector>

#include "koenv.h"
#include "kopf/clock.h"
#include "kopf/socket.h"
#include "kopf/sync.h"
#include "ticker.h"

namespace kocomm {
namespace {

constinit PipeRing theRing;
std::atomic<kopf::WakeSignal*> serverWake{nullptr};

// The thread inside the ring (0: none) and how deep the calling thread is inside it.
std::atomic<uint64_t> ringUser{0};
thread_local int ringDepth = 0;

// The pipes one poll reported readable, sorted so that the dispatcher can look them up.
using ReadySet = std::vector<KoStreamPipe*>;

bool takeReady(ReadySet& ready, KoStreamPipe* pipe) {
  auto it = std::lower_bound(ready.begin(), ready.end(), pipe);
  if (it == ready.end() || *it != pipe) return false;
  ready.erase(it);
  return true;
}

KoStreamPipe* after(KoStreamPipe* pipe) {
  KoStreamPipe* next = PipeRing::nextOf(pipe);
  return next ? next : theRing.head;
}

bool freeable(KoStreamPipe* pipe) {
  return pipe->GetPipeState() == KoPIPE_ZOMBIE && PipeRing::pinsOf(pipe) == 0;
}

// Calls FlushAllPipes of the handler of every usable pipe, once around from the cursor. The
// start and the pipe being flushed are pinned, so a handler that deletes pipes cannot pull
// the walk's footing away.
void flushPass() {
  if (theRing.inFlush || !theRing.head) return;
  theRing.inFlush = 1;
  KoStreamPipe* start = theRing.cursor ? theRing.cursor : theRing.head;
  ++PipeRing::pinsOf(start);
  KoStreamPipe* pipe = start;
  do {
    if (pipe->IsUsable() && pipe->HasHandler()) {
      ++PipeRing::pinsOf(pipe);
      PipeRing::flushHandlerOf(pipe);
      --PipeRing::pinsOf(pipe);
    }
    pipe = after(pipe);
  } while (pipe != start);
  --PipeRing::pinsOf(start);
  theRing.inFlush = 0;
}

// Runs the handler of the first ready pipe from the cursor on, frees the zombies it passes,
// and leaves the cursor after the pipe served.
void dispatch(ReadySet& ready) {
  KoStreamPipe* current = theRing.cursor;
  if (!current) return;
  assert(PipeRing::isLinked(current));
  KoStreamPipe* start = current;
  for (;;) {
    if (current->IsUsable() && takeReady(ready, current)) {
      if (PipeRing::criticalDepthOf(current) > 0) {
        KoPipe::message("### In Critical !!! \n");
        ++theRing.inCritical;
      }
      ++PipeRing::pinsOf(current);
      current->CallHandler();
      --PipeRing::pinsOf(current);
      theRing.cursor = after(current);
      if (freeable(current)) delete current;  // its owner deleted it from the handler
      return;
    }
    KoStreamPipe* next = after(current);
    if (freeable(current)) {
      if (next == current) {
        next = nullptr;
      } else if (current == start) {
        start = next;
      }
      delete current;
    }
    if (!next) {
      theRing.cursor = theRing.head;
      return;
    }
    if (next == start) {
      theRing.cursor = after(start);
      return;
    }
    current = next;
  }
}

}  // namespace

PipeRing& ring() { return theRing; }

RingUse::RingUse() {
  if (ringDepth++ > 0) return;
  uint64_t none = 0;
  [[maybe_unused]] bool claimed = ringUser.compare_exchange_strong(none, kopf::currentThreadId());
  assert(claimed && "two threads use the pipe ring at once: the host lock was not held");
}

RingUse::~RingUse() {
  if (--ringDepth == 0) ringUser.store(0);
}

bool PipeRing::isLinked(const KoStreamPipe* pipe) {
  return theRing.head == pipe || pipe->previous_ != nullptr;
}

void PipeRing::link(KoStreamPipe* pipe) {
  RingUse use;
  pipe->previous_ = nullptr;
  pipe->next_ = theRing.head;
  if (theRing.head) theRing.head->previous_ = pipe;
  theRing.head = pipe;
  theRing.cursor = pipe;
  if (theRing.pipeCount++ == 0) startTick();
}

bool PipeRing::unlink(KoStreamPipe* pipe) {
  RingUse use;
  bool linked = theRing.head == pipe || pipe->previous_ || pipe->next_;
  if (!linked) return false;
  if (pipe->previous_) pipe->previous_->next_ = pipe->next_;
  if (pipe->next_) pipe->next_->previous_ = pipe->previous_;
  if (theRing.head == pipe) theRing.head = pipe->next_;
  if (theRing.cursor == pipe) theRing.cursor = pipe->next_ ? pipe->next_ : theRing.head;
  pipe->next_ = pipe->previous_ = nullptr;
  --theRing.pipeCount;
  assert(theRing.pipeCount >= 0);
  assert(theRing.cursor == nullptr || isLinked(theRing.cursor));
  return true;
}

PipeTurn::PipeTurn(KoPipe* pipe)
    : pipe_(dynamic_cast<KoStreamPipe*>(pipe)),
      outermost_(false),
      direction_(Direction::kNone),
      deadline_(0),
      timedOut_(false) {
  if (!pipe_) return;
  ++PipeRing::pinsOf(pipe_);
  PipeTurn*& current = PipeRing::turnOf(pipe_);
  outermost_ = current == nullptr;
  if (outermost_) current = this;
}

PipeTurn::~PipeTurn() {
  if (!pipe_) return;
  if (outermost_) PipeRing::turnOf(pipe_) = nullptr;
  assert(PipeRing::pinsOf(pipe_) > 0);
  --PipeRing::pinsOf(pipe_);
}

int64_t PipeTurn::messageDeadline(bool reading) {
  const Direction direction = reading ? Direction::kReading : Direction::kWriting;
  if (direction != direction_) {
    direction_ = direction;
    deadline_ = kopf::monotonicMillis() + transferTimeoutMillis();
  }
  return deadline_;
}

bool PipeRing::mustDefer(const KoStreamPipe* pipe) { return pipe->inHandler_ > 0; }

void PipeRing::flushHandlerOf(KoStreamPipe* pipe) { pipe->handlerObject_->FlushAllPipes(); }

bool PipeRing::isPolled(const KoStreamPipe* pipe) {
  return pipe->IsUsable() && pipe->socket_ != kopf::kInvalidSocket && (pipe->mode_ & KoPIPE_DISPATCH) &&
         pipe->HasHandler();
}

void PipeRing::reapZombies() {
  RingUse use;
  KoStreamPipe* pipe = theRing.head;
  while (pipe) {
    KoStreamPipe* next = pipe->next_;
    if (freeable(pipe)) delete pipe;
    pipe = next;
  }
}

int pollPipes(int timeoutMillis) {
  RingUse use;
  const unsigned signalsBefore = theRing.signals;
  flushPass();
  thread_local std::vector<kopf::PollEntry> entries;
  thread_local std::vector<KoStreamPipe*> polled;
  ReadySet ready;
  kopf::WakeSignal* wake = serverWake.load(std::memory_order_acquire);
  int served = 0;
  // A flush handler that signalled a pipe has woken its waiter: look at the sockets, but do
  // not block.
  int wait = theRing.signals != signalsBefore ? 0 : timeoutMillis;
  // One round of the ring at most: a handler that leaves its data unread must not keep the
  // poll from returning to its caller, who may have to stop.
  const int rounds = theRing.pipeCount > 0 ? theRing.pipeCount : 1;
  while (served < rounds) {
    entries.clear();
    polled.clear();
    for (KoStreamPipe* pipe = theRing.head; pipe; pipe = PipeRing::nextOf(pipe)) {
      if (!PipeRing::isPolled(pipe)) continue;
      entries.push_back({PipeRing::socketOf(pipe), kopf::kPollReadable, 0});
      polled.push_back(pipe);
    }
    bool wakeable = wait != 0 && wake && wake->valid();
    if (wakeable) entries.push_back({wake->handle(), kopf::kPollReadable, 0});
    if (entries.empty() && (wait < 0 || !wakeable)) {
      // Nothing can end an endless wait; a bounded one still lasts its time.
      if (wait > 0) kopf::pollSockets(nullptr, 0, wait);
      break;
    }
    int n = kopf::pollSockets(entries.data(), static_cast<int>(entries.size()), wait);
    wait = 0;
    if (n <= 0) break;
    if (wakeable && entries.back().reported) wake->clear();
    ready.clear();
    for (size_t i = 0; i < polled.size(); ++i)
      if (entries[i].reported) ready.push_back(polled[i]);
    if (ready.empty()) break;
    std::sort(ready.begin(), ready.end());
    dispatch(ready);
    ++served;
    if (theRing.inCritical > 0) {
      --theRing.inCritical;
      break;
    }
  }
  PipeRing::reapZombies();
  return served;
}

void createServerWake() {
  assert(!serverWake.load());
  // Kept for the rest of the process: Terminate may raise it from any thread at any time.
  serverWake.store(new kopf::WakeSignal, std::memory_order_release);
}

void wakeServerLoop() {
  if (kopf::WakeSignal* wake = serverWake.load(std::memory_order_acquire)) wake->raise();
}

}  // namespace kocomm
