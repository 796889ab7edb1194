#pragma once
// The process-wide ring of stream pipes, the poll that flushes and waits, and the round-robin
// dispatcher. Callers hold the host lock, or are the single thread of a server (RingUse checks
// the outcome: one thread at a time).
#include "kocomm/kostpipe.h"

namespace kocomm {

struct PipeRing {
  KoStreamPipe* head = nullptr;
  KoStreamPipe* cursor = nullptr;  // where the next dispatch starts
  int pipeCount = 0;
  int inFlush = 0;       // the flush pass runs
  int inWait = 0;        // Wait calls in progress; the tick does not poll meanwhile
  int inCritical = 0;    // raised by the dispatcher for a pipe inside a message, ends the poll
  unsigned signals = 0;  // Signal calls so far: a poll whose flush pass signalled must not block

  static void link(KoStreamPipe* pipe);
  static bool unlink(KoStreamPipe* pipe);
  // Frees the zombies that nothing uses any more.
  static void reapZombies();
  // Whether a pipe that is being deleted must stay, as a zombie, until the dispatcher frees it:
  // while it is pinned (its handler runs, a Wait or Write on it is in progress).
  static bool mustDefer(const KoStreamPipe* pipe);
  static bool isPolled(const KoStreamPipe* pipe);
  static void flushHandlerOf(KoStreamPipe* pipe);
  static int socketOf(const KoStreamPipe* pipe) { return pipe->socket_; }
  static int& pinsOf(KoStreamPipe* pipe) { return pipe->inHandler_; }
  static KoStreamPipe* nextOf(const KoStreamPipe* pipe) { return pipe->next_; }
  static bool isLinked(const KoStreamPipe* pipe);
  static PipeTurn*& turnOf(KoStreamPipe* pipe) { return pipe->turn_; }
  static int criticalDepthOf(const KoStreamPipe* pipe) { return pipe->criticalDepth_; }
};

PipeRing& ring();

// Marks a use of the ring for its scope. The ring has no lock of its own: its users take turns
// by the host lock, or by being a server's single thread. Debug builds check that two threads
// never use it at once; nested uses by one thread are fine.
class RingUse {
 public:
  RingUse();
  ~RingUse();
  RingUse(const RingUse&) = delete;
  RingUse& operator=(const RingUse&) = delete;
};

// One turn of a pipe's owner, such as a server serving one request and its answer. The turn
// counts its transfers by message: a run of reads is one message, a run of writes another, and
// every message gets KOTIMEOUT in all from its first transfer, whatever arrives meanwhile, so a
// slow or hostile peer holds the owner no longer. The pipe is pinned for the turn, so that it
// outlives an owner deleted meanwhile. A pipe that is not a stream pipe has no turn; a turn
// begun inside another on the same pipe (a handler run from a nested poll) joins the outer one.
class PipeTurn {
 public:
  explicit PipeTurn(KoPipe* pipe);
  ~PipeTurn();
  PipeTurn(const PipeTurn&) = delete;
  PipeTurn& operator=(const PipeTurn&) = delete;
  // Whether a transfer of the turn timed out.
  bool timedOut() const { return timedOut_; }

  // For the pipe's transfers: the deadline of the message that a transfer in this direction
  // belongs to, beginning a new message when the direction changes.
  int64_t messageDeadline(bool reading);
  void noteTimeOut() { timedOut_ = true; }

 private:
  enum class Direction { kNone, kReading, kWriting };
  KoStreamPipe* pipe_;
  bool outermost_;
  Direction direction_;
  int64_t deadline_;
  bool timedOut_;
};

// One poll: the flush pass, then waits up to timeoutMillis (0: not at all; negative: until
// traffic or wakeServerLoop) for data on a dispatchable pipe and dispatches, one handler per
// pass, until no more data wait or every pipe of the ring could have had its turn. Answers
// the number of passes that dispatched.
int pollPipes(int timeoutMillis);

// Makes a poll that waits without limit return (any thread; used by Terminate).
void wakeServerLoop();
// Creates the signal wakeServerLoop raises; the start-up routine calls it once.
void createServerWake();

}  // namespace kocomm
