// The poll, the round-robin dispatcher, zombies, Wait/Signal and the tick thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commpeer.h"
#include "kocomm/kohostlock.h"
#include "kocomm/kosocket.h"
#include "kopf/sync.h"
#include "pipering.h"

namespace {

using commtest::RawListener;
using commtest::RawSocket;

constexpr int kShortTimeout = 300;

// A connected client pipe whose handler records its calls; the raw peer feeds it.
struct Endpoint : KoPipeHandler {
  RawListener listener;
  KoPipe* pipe = KoPipe::MakePipe(KoCLIENT_PIPE);
  RawSocket peer;
  std::vector<std::string>* log = nullptr;
  std::string name;
  int bytesPerEvent = 64;
  int flushes = 0;
  int signalsOnFlush = 0;  // the next flushes that signal the pipe, as a channel with queued answers does
  std::function<void(Endpoint&)> onEvent;
  std::atomic<uint64_t> handledInThread{0};

  explicit Endpoint(std::string n, std::vector<std::string>* l = nullptr) : log(l), name(std::move(n)) {
    EXPECT_EQ(pipe->Connect("&127.0.0.1", listener.service().c_str()), 1);
    peer = listener.accept();
    EXPECT_EQ(pipe->SetPipeMode(KoPIPE_DISPATCH | KoPIPE_ASYNC_READ), 1);
    pipe->SetHandler(this, &KoPipeHandler::HandleEvent);
  }
  ~Endpoint() override { delete pipe; }
  int HandleEvent() override {
    handledInThread = kopf::currentThreadId();
    if (log) log->push_back(name);
    char buffer[64];
    pipe->Read(buffer, bytesPerEvent);
    if (onEvent) onEvent(*this);
    return 0;
  }
  int FlushAllPipes() override {
    ++flushes;
    if (signalsOnFlush > 0) {
      --signalsOnFlush;
      pipe->Signal();
    }
    return 0;
  }
  // Sends and waits until the bytes can be read on the pipe's side.
  void feed(const std::string& bytes) {
    ASSERT_TRUE(peer.send(bytes));
    ASSERT_TRUE(commtest::eventually([&] {
      kopf::PollEntry e{kocomm::PipeRing::socketOf(static_cast<KoStreamPipe*>(pipe)), kopf::kPollReadable, 0};
      return kopf::pollSockets(&e, 1, 0) == 1;
    }));
  }
};

class Dispatch : public ::testing::Test {
 protected:
  commtest::ShortTimeout timeout{kShortTimeout};
};

TEST_F(Dispatch, EmptyRingPollsNothing) {
  ASSERT_EQ(kocomm::ring().head, nullptr);
  EXPECT_EQ(kocomm::pollPipes(0), 0);
  EXPECT_EQ(kocomm::pollPipes(20), 0);
}

TEST_F(Dispatch, RoundRobinServesTheNextPipeAfterTheOneServed) {
  std::vector<std::string> log;
  Endpoint a("a", &log);
  Endpoint b("b", &log);  // newest: head of the ring and the cursor
  a.bytesPerEvent = b.bytesPerEvent = 1;
  b.feed("bb");
  a.feed("a");
  // A busy pipe does not starve the others: b, then a, then b's second byte; one poll gives
  // each pipe of the ring one turn at most.
  EXPECT_EQ(kocomm::pollPipes(0), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(kocomm::pollPipes(0), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(kocomm::pollPipes(0), 0);
}

TEST_F(Dispatch, AHandlerThatLeavesItsDataUnreadCannotHoldThePoll) {
  std::vector<std::string> log;
  Endpoint a("a", &log);
  a.bytesPerEvent = 0;
  a.feed("never read");
  EXPECT_EQ(kocomm::pollPipes(0), 1);
  EXPECT_EQ(kocomm::pollPipes(0), 1);
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(Dispatch, FlushPassReachesTheHandlersOfUsablePipesOnly) {
  Endpoint a("a");
  Endpoint b("b");
  b.pipe->ClosePipe();
  kocomm::pollPipes(0);
  kocomm::pollPipes(0);
  EXPECT_EQ(a.flushes, 2);
  EXPECT_EQ(b.flushes, 0);
}

TEST_F(Dispatch, HandlerRunsOnlyInDispatchMode) {
  std::vector<std::string> log;
  Endpoint a("a", &log);
  a.pipe->SetPipeMode(KoPIPE_ASYNC_READ);
  a.feed("x");
  a.pipe->CallHandler();
  EXPECT_EQ(kocomm::pollPipes(0), 0);
  EXPECT_TRUE(log.empty());
  a.pipe->SetPipeMode(KoPIPE_DISPATCH | KoPIPE_ASYNC_READ);
  EXPECT_EQ(kocomm::pollPipes(0), 1);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(Dispatch, PipeInsideAMessageIsDispatchedWithATraceAndEndsThePoll) {
  commtest::Captured captured;
  kopf::setDebugOutputEnabled(true);
  int previous = KoPipeSetVerboseMode(42);
  std::vector<std::string> log;
  Endpoint a("a", &log);
  Endpoint b("b", &log);
  b.pipe->EnterCritical();
  a.feed("x");
  b.feed("y");
  EXPECT_EQ(kocomm::pollPipes(0), 1);
  EXPECT_EQ(log, std::vector<std::string>{"b"});
  EXPECT_TRUE(captured.traced("kopipe: ### In Critical !!! \n"));
  EXPECT_EQ(kocomm::pollPipes(0), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
  KoPipeSetVerboseMode(previous);
  kopf::setDebugOutputEnabled(false);
}

TEST_F(Dispatch, AHandlerDeletingItsPipeLeavesAZombieFreedAfterItReturns) {
  Endpoint a("a");
  int before = kocomm::ring().pipeCount;
  int stateAfterDelete = -1;
  a.onEvent = [&](Endpoint& e) {
    KoPipe* pipe = e.pipe;
    e.pipe = nullptr;
    delete pipe;                              // a callback that disconnects
    stateAfterDelete = pipe->GetPipeState();  // still there, under the handler's feet
  };
  a.feed("x");
  EXPECT_EQ(kocomm::pollPipes(0), 1);
  EXPECT_EQ(stateAfterDelete, KoPIPE_ZOMBIE);
  EXPECT_EQ(kocomm::ring().pipeCount, before - 1);
  EXPECT_TRUE(a.peer.closedByPeer());
}

TEST_F(Dispatch, ZombiesAreFreedWhenTheDispatcherMeetsThem) {
  // A zombie as the only pipe, and a zombie at the start of a pass with a live pipe behind it.
  for (int live = 0; live < 2; ++live) {
    std::vector<std::string> log;
    std::unique_ptr<Endpoint> other = live ? std::make_unique<Endpoint>("live", &log) : nullptr;
    if (other) other->feed("x");
    auto* zombie = new Endpoint("zombie", &log);
    zombie->pipe->ClosePipe();
    zombie->pipe->SetPipeState(KoPIPE_ZOMBIE);
    KoPipe* orphan = zombie->pipe;
    zombie->pipe = nullptr;
    delete zombie;
    int before = kocomm::ring().pipeCount;
    const void* orphanAddress = static_cast<KoStreamPipe*>(orphan);
    ASSERT_EQ(static_cast<const void*>(kocomm::ring().cursor), orphanAddress);
    kocomm::pollPipes(0);
    EXPECT_EQ(kocomm::ring().pipeCount, before - 1) << live;
    EXPECT_NE(static_cast<const void*>(kocomm::ring().cursor), orphanAddress);
    EXPECT_EQ(log.size(), static_cast<size_t>(live));
  }
}

TEST_F(Dispatch, WaitAfterSignalReturnsAtOnceAndConsumesEverySignal) {
  Endpoint a("a");
  a.pipe->Signal();
  EXPECT_EQ(a.pipe->Signal(), 1);
  int64_t start = kopf::monotonicMillis();
  EXPECT_EQ(a.pipe->Wait(), 0);
  EXPECT_LT(kopf::monotonicMillis() - start, 50);
  EXPECT_EQ(a.pipe->Wait(), KoPIPE_ERR_TIMEOUT);
  EXPECT_GE(kopf::monotonicMillis() - start, kShortTimeout - 5);
  EXPECT_EQ(kocomm::ring().inWait, 0);
}

TEST_F(Dispatch, WaitEndsWhenAHandlerSignalsOnArrivingData) {
  Endpoint a("a");
  a.onEvent = [](Endpoint& e) { e.pipe->Signal(); };
  std::thread peer([&] {
    kopf::sleepMillis(50);
    a.peer.send("x", 1);
  });
  int64_t start = kopf::monotonicMillis();
  EXPECT_EQ(a.pipe->Wait(), 0);
  EXPECT_LT(kopf::monotonicMillis() - start, kShortTimeout);
  peer.join();
}

TEST_F(Dispatch, WaitEndsWhenTheFlushPassSignals) {
  // The signal comes before the poll would block: the wait must not sit out its time-out.
  Endpoint a("a");
  kocomm::overrideTimeoutMillis(3000);
  a.signalsOnFlush = 1;
  int64_t start = kopf::monotonicMillis();
  EXPECT_EQ(a.pipe->Wait(), 0);
  EXPECT_LT(kopf::monotonicMillis() - start, 1500);
  EXPECT_EQ(a.signalsOnFlush, 0);
}

TEST_F(Dispatch, WaitOnAPipeClosedByItsHandlerIsBroken) {
  Endpoint a("a");
  a.onEvent = [](Endpoint& e) { e.pipe->ClosePipe(); };
  a.feed("x");
  EXPECT_EQ(a.pipe->Wait(), KoPIPE_ERR_BROKEN);
  EXPECT_EQ(kocomm::ring().inWait, 0);
  EXPECT_EQ(a.pipe->Wait(), KoPIPE_ERR_BROKEN);  // "Sleep on InActive Pipe !"
}

TEST_F(Dispatch, WaitWithTimeOutZeroEndsQuietlyAfterASecondAndNegativeAtOnce) {
  Endpoint a("a");
  kocomm::overrideTimeoutMillis(-1000);
  int64_t start = kopf::monotonicMillis();
  EXPECT_EQ(a.pipe->Wait(), 0);
  EXPECT_LT(kopf::monotonicMillis() - start, 50);
  kocomm::overrideTimeoutMillis(0);
  start = kopf::monotonicMillis();
  EXPECT_EQ(a.pipe->Wait(), 0);
  EXPECT_GE(kopf::monotonicMillis() - start, 990);
}

TEST_F(Dispatch, AWriteThatWaitsServesTheIncomingMessagesOfOtherPipes) {
  // The peer of a takes nothing; while a's write waits, b's message must still be handled.
  std::vector<std::string> log;
  Endpoint a("a", &log);
  Endpoint b("b", &log);
  b.feed("x");
  std::string data(32 << 20, 'w');
  int n = a.pipe->Write(data.data(), static_cast<int>(data.size()));
  EXPECT_LT(n, static_cast<int>(data.size()));
  EXPECT_EQ(log, std::vector<std::string>{"b"});

  // With the tick switched off (a server), the write only waits.
  UseTimer(0);
  b.feed("y");
  a.pipe->Write(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(log.size(), 1u);
  UseTimer(1);
}

// The tick thread polls once a second under the host lock, never while the host holds it.
TEST(Tick, PollsFromItsThreadUnderTheHostLockOnly) {
  kopf::RecursiveLock lock;
  SetCritSect(&lock);
  UseTimer(1);
  lock.enter();
  {
    Endpoint a("a");
    a.feed("x");
    lock.leave();
    ASSERT_TRUE(commtest::eventually([&] { return a.handledInThread != 0; }, 2500));
    EXPECT_NE(a.handledInThread, kopf::currentThreadId());

    // Held by the host, the lock keeps the tick out.
    lock.enter();
    a.handledInThread = 0;
    a.feed("y");
    lock.leave();
    kopf::sleepMillis(0);
    lock.enter();
    kopf::sleepMillis(1300);
    EXPECT_EQ(a.handledInThread, 0u);
    lock.leave();
    ASSERT_TRUE(commtest::eventually([&] { return a.handledInThread != 0; }, 2500));

    // Switched off, the tick does nothing.
    lock.enter();
    UseTimer(0);
    a.handledInThread = 0;
    a.feed("z");
    lock.leave();
    kopf::sleepMillis(1300);
    lock.enter();
    EXPECT_EQ(a.handledInThread, 0u);
    UseTimer(1);
  }
  lock.leave();
  SetCritSect(nullptr);
}

// The ring has no lock: a second thread entering it while another is inside breaks the rule of
// the host lock, which debug builds catch.
TEST(DispatchDeathTest, TwoThreadsInTheRingAtOnceAreCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  EXPECT_DEATH(
      {
        kocomm::RingUse inside;
        std::thread other([] { std::unique_ptr<KoPipe> pipe(KoPipe::MakePipe(KoCLIENT_PIPE)); });
        other.join();
      },
      "two threads use the pipe ring at once");
  // One thread may enter as often as it likes.
  kocomm::RingUse outer;
  kocomm::RingUse inner;
  std::unique_ptr<KoPipe> pipe(KoPipe::MakePipe(KoCLIENT_PIPE));
  EXPECT_EQ(kocomm::pollPipes(0), 0);
#endif
}

}  // namespace
