// Socket pipes over real loopback connections, against raw peers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "commpeer.h"
#include "kocomm/kosocket.h"
#include "pipering.h"

namespace {

using commtest::RawListener;
using commtest::RawSocket;

// In milliseconds. Peers that should stay within the time-out pause far less than this, and peers
// that should exceed it need several times as long.
constexpr int kShortTimeout = 300;

// A client pipe joined to a raw peer. The listener is declared first because the constructor body
// needs its port, and members are destroyed in reverse, so the listener outlives both ends.
struct Connected {
  RawListener listener;
  std::unique_ptr<KoPipe> pipe{KoPipe::MakePipe(KoCLIENT_PIPE)};
  RawSocket peer;
  Connected() {
    // One thread can play both sides: the system completes the handshake from the listen queue, so
    // Connect returns before accept is called.
    EXPECT_EQ(pipe->Connect("&127.0.0.1", listener.service().c_str()), 1);
    peer = listener.accept();
    EXPECT_TRUE(peer.open());
  }
};

class Pipe : public ::testing::Test {
 protected:
  commtest::ShortTimeout timeout{kShortTimeout};
};

TEST_F(Pipe, MakePipeGivesInactiveClientAndServerPipes) {
  std::unique_ptr<KoPipe> client(KoPipe::MakePipe(KoCLIENT_PIPE));
  std::unique_ptr<KoPipe> server(KoPipe::MakePipe(KoSERVER_PIPE));
  EXPECT_NE(dynamic_cast<KoClientPipe*>(client.get()), nullptr);
  EXPECT_NE(dynamic_cast<KoServerPipe*>(server.get()), nullptr);
  EXPECT_EQ(client->GetPipeState(), KoPIPE_INACTIVE);
  EXPECT_EQ(client->GetPipeMode(), 0);
  // A type outside the enumeration yields null, not a default pipe.
  EXPECT_EQ(KoPipe::MakePipe(static_cast<KoPipeType>(7)), nullptr);
  // A plain server pipe only carries data for a connection it is given, so connecting, listening
  // and accepting all fail on it.
  EXPECT_EQ(server->Connect("&127.0.0.1", "&1"), -1);
  EXPECT_EQ(server->Listen("&1"), -1);
  EXPECT_EQ(server->Accept(), nullptr);
  char byte;
  // A pipe that never had a connection answers with the broken code, which callers can tell from
  // the -1 of a transfer that fails under way.
  EXPECT_EQ(client->Read(&byte, 1), KoPIPE_ERR_BROKEN);
  EXPECT_EQ(client->Write(&byte, 1), KoPIPE_ERR_BROKEN);
  EXPECT_EQ(client->Wait(), KoPIPE_ERR_BROKEN);
  EXPECT_EQ(KoPipe::MaxPacketSize(), 4096);
}

TEST_F(Pipe, ConnectReportsEachFailureWithItsCode) {
  // Nobody listens on this port, so loopback refuses the connection at once and the case does not
  // run into the time-out.
  uint16_t closedPort = commtest::freePort();
  struct Case {
    const char* host;
    std::string service;
    int rc;
  } cases[] = {
      {"&1.2.3", "&80", KoPIPE_ERR_UNKNOWN_HOST},
      {"&300.0.0.1", "&80", KoPIPE_ERR_UNKNOWN_HOST},
      {"", "&80", KoPIPE_ERR_UNKNOWN_HOST},
      {"&127.0.0.1", "no-such-service-of-kolu", KoPIPE_ERR_UNKNOWN_SERVICE},
      {"&127.0.0.1", "&70000", KoPIPE_ERR_UNKNOWN_SERVICE},
      {"&127.0.0.1", commtest::service(closedPort), -1},  // refused
  };
  for (const Case& c : cases) {
    std::unique_ptr<KoPipe> pipe(KoPipe::MakePipe(KoCLIENT_PIPE));
    EXPECT_EQ(pipe->Connect(c.host, c.service.c_str()), c.rc) << c.host << " " << c.service;
    // The return code tells the causes apart; the state is the same after each of them.
    EXPECT_EQ(pipe->GetPipeState(), KoPIPE_NETWORK_FAILURE);
  }
}

TEST_F(Pipe, ConnectTimesOutWhenTheListenerNeverAnswers) {
  // A listener that accepts nothing with a full queue drops further handshakes.
  RawListener listener(0);
  std::vector<RawSocket> filling(4);
  // Results are ignored, since some of these attempts may themselves find the queue full. The
  // sockets stay open in the vector, so the queue is still full when the pipe connects.
  for (RawSocket& s : filling) s.connect(listener.port(), 100);
  std::unique_ptr<KoPipe> pipe(KoPipe::MakePipe(KoCLIENT_PIPE));
  int64_t start = kopf::monotonicMillis();
  EXPECT_EQ(pipe->Connect("&127.0.0.1", listener.service().c_str()), KoPIPE_ERR_TIMEOUT);
  // The 20 ms of slack allows for coarse clocks and timers that end slightly early. There is no
  // upper bound, because a loaded machine may take longer.
  EXPECT_GE(kopf::monotonicMillis() - start, kShortTimeout - 20);
  EXPECT_EQ(pipe->GetPipeState(), KoPIPE_NETWORK_FAILURE);
}

TEST_F(Pipe, ConnectsByHostNameAndNumericHost) {
  for (const char* host : {"&127.0.0.1", "localhost"}) {
    RawListener listener;
    std::unique_ptr<KoPipe> pipe(KoPipe::MakePipe(KoCLIENT_PIPE));
    EXPECT_EQ(pipe->Connect(host, listener.service().c_str()), 1) << host;
    EXPECT_EQ(pipe->GetPipeState(), KoPIPE_ACTIVE);
    RawSocket peer = listener.accept();
    ASSERT_TRUE(peer.open());
    ASSERT_EQ(pipe->Write("ping", 4), 4);
    EXPECT_EQ(peer.receive(4), "ping");
  }
}

// The 18 bytes come about 5 ms apart, so the message takes some 90 ms: many partial receives, yet
// well inside the 300 ms time-out.
TEST_F(Pipe, ReadCollectsExactlyTheCountFromAPeerSendingOneByteAtATime) {
  Connected c;
  const std::string message = "one byte at a time";
  std::thread peer([&] {
    for (char ch : message) {
      c.peer.send(&ch, 1);
      kopf::sleepMillis(5);
    }
  });
  // Zeroed so that the bytes read are terminated when the buffer is later turned into a string.
  char buffer[64] = {};
  EXPECT_EQ(c.pipe->Read(buffer, static_cast<int>(message.size())), static_cast<int>(message.size()));
  peer.join();
  EXPECT_EQ(std::string(buffer), message);
  EXPECT_EQ(c.pipe->GetPipeState(), KoPIPE_ACTIVE);
}

TEST_F(Pipe, ATransferGetsOneTimeOutInAllHoweverItsPeerTrickles) {
  // Each step of the peer comes well within the time-out, yet the whole transfer would take
  // many: the transfer ends short at its time-out, and the pipe is idle.
  struct Case {
    const char* what;
    bool reading;
    // Sized to outlast the time-out by far: 64 bytes at 20 ms each need about 1.3 s, and 64 MB in
    // 256 KB pieces is 256 steps, about 5 s, less what the socket buffers absorb.
    int count;
  } cases[] = {
      {"a peer sending a byte at a time", true, 64},
      {"a peer taking 256 KB at a time", false, 64 << 20},
  };
  constexpr int kStepMillis = 20;
  for (const Case& c : cases) {
    Connected link;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      while (!stop) {
        if (c.reading) {
          // The limit of 100 ms keeps the peer from blocking for long, so it soon sees stop and
          // can be joined.
          link.peer.send("x", 1, 100);
        } else {
          link.peer.receive(256 * 1024, 100);
        }
        kopf::sleepMillis(kStepMillis);
      }
    });
    std::string data(static_cast<size_t>(c.count), 't');
    int64_t start = kopf::monotonicMillis();
    int n = c.reading ? link.pipe->Read(data.data(), c.count) : link.pipe->Write(data.data(), c.count);
    int64_t took = kopf::monotonicMillis() - start;
    stop = true;
    peer.join();
    // Progress was made but not finished: a time-out reports the bytes moved so far, not an error.
    EXPECT_GT(n, 0) << c.what;
    EXPECT_LT(n, c.count) << c.what;
    EXPECT_EQ(link.pipe->GetPipeState(), KoPIPE_IDLE) << c.what;
    EXPECT_GE(took, kShortTimeout - 20) << c.what;
  }
}

TEST_F(Pipe, AStalledPeerGivesTheShortCountAndAnIdlePipe) {
  Connected c;
  c.peer.send("abc", 3);
  char buffer[8] = {};
  // The five missing bytes never come, so the read waits out its time-out and returns the 3 it
  // has. Those bytes are consumed: the next read starts at "defgh".
  EXPECT_EQ(c.pipe->Read(buffer, 8), 3);
  EXPECT_EQ(c.pipe->GetPipeState(), KoPIPE_IDLE);
  EXPECT_STREQ(buffer, "abc");
  // The next transfer makes the pipe active again and goes on normally.
  c.peer.send("defgh", 5);
  EXPECT_EQ(c.pipe->Read(buffer, 5), 5);
  EXPECT_EQ(c.pipe->GetPipeState(), KoPIPE_ACTIVE);
  EXPECT_EQ(std::string(buffer, 5), "defgh");
}

TEST_F(Pipe, APeerClosingGivesMinusOneThenBroken) {
  Connected c;
  c.peer.send("ab", 2);
  c.peer.close();
  char buffer[4];
  // The two bytes that did arrive are not reported: a close before the full count makes the whole
  // read fail, unlike a stall, which gives a short count.
  EXPECT_EQ(c.pipe->Read(buffer, 4), -1);
  EXPECT_EQ(c.pipe->GetPipeState(), KoPIPE_INACTIVE);
  EXPECT_EQ(c.pipe->Read(buffer, 4), KoPIPE_ERR_BROKEN);
  EXPECT_EQ(c.pipe->Write(buffer, 4), KoPIPE_ERR_BROKEN);
  // The failed read already closed the pipe, so there is nothing left to close and the answer is
  // 0, not 1.
  EXPECT_EQ(c.pipe->ClosePipe(), 0);
}

TEST_F(Pipe, AsyncReadReturnsWhatIsThereAtOnce) {
  Connected c;
  ASSERT_EQ(c.pipe->SetPipeMode(KoPIPE_ASYNC_READ), 1);
  char buffer[16];
  int64_t start = kopf::monotonicMillis();
  // With nothing sent yet, an asynchronous read answers 0 instead of waiting, and 0 is not an
  // error.
  EXPECT_EQ(c.pipe->Read(buffer, 16), 0);
  c.peer.send("xyz", 3);
  // Sent bytes take a moment to arrive, and an asynchronous read would not wait for them. Polling
  // the pipe's own socket first makes the count of 3 certain.
  ASSERT_TRUE(commtest::eventually([&] {
    kopf::PollEntry e{kocomm::PipeRing::socketOf(static_cast<KoStreamPipe*>(c.pipe.get())),
                      kopf::kPollReadable, 0};
    return kopf::pollSockets(&e, 1, 0) == 1;
  }));
  EXPECT_EQ(c.pipe->Read(buffer, 16), 3);
  // The clock started before the empty read, so had that read waited for its time-out, this would
  // fail.
  EXPECT_LT(kopf::monotonicMillis() - start, kShortTimeout);
  EXPECT_EQ(c.pipe->GetPipeState(), KoPIPE_ACTIVE);
}

TEST_F(Pipe, WriteDeliversAMegabyteToASlowReader) {
  Connected c;
  std::string data(1 << 20, '\0');
  // The i * 7 part repeats every 256 bytes, so alone it would hide a lost or swapped block. Adding
  // i / 4096 shifts each block: byte 0 is 0, while byte 4096 is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  std::thread peer([&] {
    while (received.size() < data.size()) {
      std::string piece = c.peer.receive(64 * 1024, 2000);
      // An empty piece means the data stopped, so the thread ends and the join below cannot hang
      // if the write falls short.
      if (piece.empty()) break;
      received += piece;
      kopf::sleepMillis(1);
    }
  });
  EXPECT_EQ(c.pipe->Write(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  // Joining first is what makes it valid to look at received, which the peer thread fills without
  // a lock.
  peer.join();
  EXPECT_TRUE(received == data);
}

TEST_F(Pipe, WriteToAPeerThatStopsReadingTimesOutShortAndIdle) {
  Connected c;
  // 32 MB is meant to exceed what the socket buffers on both sides take in, so the write must stop
  // and wait for a reader that never comes.
  std::string data(32 << 20, 'z');
  int n = c.pipe->Write(data.data(), static_cast<int>(data.size()));
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(data.size()));
  EXPECT_EQ(c.pipe->GetPipeState(), KoPIPE_IDLE);
}

// On POSIX systems, sending on a connection the peer has dropped raises SIGPIPE, which by default
// would end the whole test program. The pipe must turn this into an ordinary -1.
TEST_F(Pipe, WriteToAClosedPeerFailsWithoutASignal) {
  Connected c;
  c.peer.close();
  std::string data(1 << 20, 'q');
  int rc = 0;
  // The first write may still succeed in part, because the system accepts bytes before it learns
  // that the peer is gone. Writing again, up to 20 times, lets the failure surface.
  for (int i = 0; i < 20 && rc >= 0; ++i) rc = c.pipe->Write(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(c.pipe->GetPipeState(), KoPIPE_INACTIVE);
}

TEST_F(Pipe, APeerResettingAWaitingTransferIsTracedAsAnExceptionAndFails) {
  // The peer closes with our bytes unread, which resets the connection under the wait.
  // Which call meets the reset depends on timing: the wait (an exception on the socket) or, on a
  // loaded machine, the transfer itself (a failed receive or send); each has its trace.
  struct Case {
    bool reading;
    const char* trace;  // followed by the socket number and this tail
    const char* tail;
    const char* failure;  // the transfer's own trace (the system's error number follows)
  } cases[] = {
      {true, "kopipe: ###Got exception on fd ", "n\n", "kopipe: Could not read Message "},
      {false, "kopipe: Got exception on fd ", ", \n\n", "kopipe: Could not write Message "},
  };
  commtest::Captured captured;
  // Traces need both switches: debug output enabled here and verbose mode 42 below. Both are
  // global, so they are put back at the end for the tests that follow.
  kopf::setDebugOutputEnabled(true);
  int previous = KoPipeSetVerboseMode(42);
  for (const Case& c : cases) {
    Connected link;
    // Taken while the pipe is open, because the failing transfer closes it and the trace names
    // this number.
    const int fd = kocomm::PipeRing::socketOf(static_cast<KoStreamPipe*>(link.pipe.get()));
    std::thread peer([&] {
      // Long enough for the transfer to be waiting, and well short of the 300 ms after which it
      // would end as a time-out instead.
      kopf::sleepMillis(100);
      link.peer.close();
    });
    // When reading, one byte is enough to leave something unread at the peer. When writing, 32 MB
    // keeps Write itself waiting until the peer closes.
    std::string data(c.reading ? 1 : 32 << 20, 'r');
    int rc = link.pipe->Write(data.data(), static_cast<int>(data.size()));
    if (c.reading) {
      ASSERT_EQ(rc, 1);
      char buffer[4];
      rc = link.pipe->Read(buffer, 4);
    }
    peer.join();
    EXPECT_EQ(rc, -1) << c.trace;
    EXPECT_EQ(link.pipe->GetPipeState(), KoPIPE_INACTIVE);
    bool byWait = captured.traced(c.trace + std::to_string(fd) + c.tail);
    EXPECT_TRUE(byWait || captured.traced(c.failure)) << c.trace;
  }
  KoPipeSetVerboseMode(previous);
  kopf::setDebugOutputEnabled(false);
}

TEST_F(Pipe, ModesCriticalDepthAndClose) {
  std::unique_ptr<KoPipe> idle(KoPipe::MakePipe(KoCLIENT_PIPE));
  EXPECT_EQ(idle->SetPipeMode(KoPIPE_DISPATCH), 1);  // no socket needed
  EXPECT_EQ(idle->GetPipeMode(), KoPIPE_DISPATCH);
  // A refused mode changes nothing: the dispatch mode set before stays in force.
  EXPECT_EQ(idle->SetPipeMode(9), -1);  // non-blocking needs a socket
  EXPECT_EQ(idle->GetPipeMode(), KoPIPE_DISPATCH);

  Connected c;
  EXPECT_EQ(c.pipe->SetPipeMode(9), 1);
  EXPECT_EQ(c.pipe->GetPipeMode(), 9);
  // Leaving without having entered is refused, so the depth cannot go below zero.
  EXPECT_EQ(c.pipe->LeaveCritical(), -1);
  EXPECT_EQ(c.pipe->EnterCritical(), 1);
  EXPECT_EQ(c.pipe->EnterCritical(), 2);
  // EnterCritical returns the new depth, but LeaveCritical returns 1 for success: both the step
  // from 2 to 1 and the one from 1 to 0 give 1.
  EXPECT_EQ(c.pipe->LeaveCritical(), 1);
  EXPECT_EQ(c.pipe->LeaveCritical(), 1);
  EXPECT_EQ(c.pipe->LeaveCritical(), -1);
  // 1 means that this call closed the connection, 0 that it was already closed, so closing twice
  // does no harm.
  EXPECT_EQ(c.pipe->ClosePipe(), 1);
  EXPECT_EQ(c.pipe->ClosePipe(), 0);
  EXPECT_TRUE(c.peer.closedByPeer());
}

TEST_F(Pipe, ListenAcceptAndFailures) {
  // The same object is used throughout, which shows that a failed Listen or a bad bind address
  // does not keep it from listening later.
  KoListenPipe listener;
  EXPECT_EQ(listener.Listen("no-such-service-of-kolu"), -1);
  EXPECT_EQ(listener.GetPipeState(), KoPIPE_NETWORK_FAILURE);
  EXPECT_EQ(listener.SetBindAddress("&1.2"), KoPIPE_ERR_UNKNOWN_HOST);
  // Comes before Listen, which is the call that binds the port.
  ASSERT_EQ(listener.SetBindAddress("&127.0.0.1"), 0);
  uint16_t port = commtest::freePort();
  ASSERT_EQ(listener.Listen(commtest::service(port).c_str()), 1);
  EXPECT_EQ(listener.GetPipeState(), KoPIPE_ACTIVE);

  int before = kocomm::ring().pipeCount;
  // With no client waiting, Accept returns null at once, and the unchanged ring count shows that
  // no half-made pipe is left behind.
  EXPECT_EQ(listener.Accept(), nullptr);
  EXPECT_EQ(kocomm::ring().pipeCount, before);

  KoListenPipe second;
  EXPECT_EQ(second.Listen(commtest::service(port).c_str()), -1);  // taken

  RawSocket peer;
  ASSERT_TRUE(peer.connect(port));
  std::unique_ptr<KoPipe> accepted;
  // Accept does not wait, and the new connection may not be ready for it yet, so it is repeated
  // until it yields a pipe.
  ASSERT_TRUE(commtest::eventually([&] {
    accepted.reset(listener.Accept());
    return accepted != nullptr;
  }));
  EXPECT_EQ(accepted->GetPipeState(), KoPIPE_ACTIVE);
  EXPECT_EQ(accepted->GetPipeMode(), 0);
  peer.send("hello", 5);
  char buffer[5];
  EXPECT_EQ(accepted->Read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST_F(Pipe, TraceLinesOnlyInModeFortyTwo) {
  commtest::Captured captured;
  kopf::setDebugOutputEnabled(true);
  int previous = KoPipeSetVerboseMode(42);
  {
    std::unique_ptr<KoPipe> pipe(KoPipe::MakePipe(KoCLIENT_PIPE));
    pipe->Connect("&1.2", "&1");
  }
  EXPECT_TRUE(captured.traced("kopipe: tcp: failed to find host `&1.2' in TCP `hosts'."));
  {
    // The address as the 32-bit number of its bytes in network order: 1.2.3.4 is 0x04030201.
    std::unique_ptr<KoPipe> pipe(KoPipe::MakePipe(KoCLIENT_PIPE));
    pipe->Connect("&1.2.3.4", "no-such-service-of-kolu");
  }
  // The service is unknown, yet the address is traced: the host is resolved before the service is
  // looked at. The number is 4 * 16777216 + 3 * 65536 + 2 * 256 + 1.
  EXPECT_TRUE(captured.traced("kopipe: tcp: s_addr 67305985\n"));
  size_t count = captured.traces().size();
  // The setter returns the mode it replaces, which is also how the test restores the original mode
  // at its end.
  EXPECT_EQ(KoPipeSetVerboseMode(7), 42);
  {
    std::unique_ptr<KoPipe> pipe(KoPipe::MakePipe(KoCLIENT_PIPE));
    pipe->Connect("&1.2", "&1");
  }
  // The same failing connect that was traced in mode 42 adds no line in mode 7.
  EXPECT_EQ(captured.traces().size(), count);
  // A trace built from a long name is cut, never overrun.
  KoPipeSetVerboseMode(42);
  // An '&' followed by 5000 nines: far longer than a trace may be, and not a valid address, so the
  // failure message has to quote it.
  std::string longName(5001, '9');
  longName[0] = '&';
  {
    std::unique_ptr<KoPipe> pipe(KoPipe::MakePipe(KoCLIENT_PIPE));
    pipe->Connect(longName.c_str(), "&1");
  }
  ASSERT_FALSE(captured.traces().empty());
  EXPECT_LE(captured.traces().back().size(), 500u);
  // The cut falls before the line end, so a shortened trace still ends its line and the next one
  // starts on a new line.
  EXPECT_EQ(captured.traces().back().back(), '\n');
  KoPipeSetVerboseMode(previous);
  kopf::setDebugOutputEnabled(false);
}

TEST(PipeDeathTest, FatalShowsTheTextAndEnds) {
  // The call runs in a child process, so its end does not stop the tests. The text is matched as a
  // regular expression against what the child writes to standard error.
  EXPECT_DEATH(KoPipe::fatal("inconsistent tcp pipe list."), "KOLU: kopipe: inconsistent tcp pipe list.");
}

TEST(Driver, InfoNamesTheDriver) {
  const char *compiler = nullptr, *description = nullptr, *date = nullptr, *name = nullptr;
  int32_t code = 0;
  GETKODRIVERINFO(&compiler, &code, &description, &date, &name);
  EXPECT_EQ(code, 1000);
  EXPECT_STREQ(date, "May  7 1996");
  EXPECT_STREQ(name, "kocomm");
  // Only the version inside the description is fixed; the text around it may change.
  EXPECT_NE(std::string(description).find(" 3.0.0.12"), std::string::npos);
  EXPECT_NE(compiler, nullptr);
  // Each output is optional: a caller may pass null for whatever it does not want.
  GETKODRIVERINFO(nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace
