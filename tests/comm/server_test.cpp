// The server loop, its process table and the superuser line, against raw loopback peers.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commpeer.h"
#include "kocomm/kosocket.h"
#include "kocomm/kosuproc.h"
#include "pipering.h"

namespace {

using commtest::RawListener;
using commtest::RawSocket;

constexpr int kShortTimeout = 300;
constexpr int kPacket = 1024;

// One line of the process list: "Slot: s PID: p Created: <asctime date> Info: i State: t".
struct ListEntry {
  std::string slot, pid, info, state;
};

// True when text has the shape of an asctime date: 'a' a letter, 'd' a digit, 'D' a digit or
// a space, anything else itself.
bool hasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = shape[i] == 'a' ? std::isalpha(c) != 0
              : shape[i] == 'd' ? std::isdigit(c) != 0
              : shape[i] == 'D' ? (std::isdigit(c) || c == ' ')
                                : c == static_cast<unsigned char>(shape[i]);
    if (!ok) return false;
  }
  return true;
}

bool isNumber(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool parseEntry(const std::string& line, ListEntry* e) {
  const std::string slot = "Slot: ", pid = " PID: ", created = " Created: ", info = " Info: ",
                    state = " State: ";
  size_t p = line.find(pid), c = line.find(created), i = line.find(info), t = line.rfind(state);
  if (line.rfind(slot, 0) != 0 || p == std::string::npos || c == std::string::npos || i == std::string::npos ||
      t == std::string::npos || !(p < c && c < i && i < t))
    return false;
  e->slot = line.substr(slot.size(), p - slot.size());
  e->pid = line.substr(p + pid.size(), c - p - pid.size());
  e->info = line.substr(i + info.size(), t - i - info.size());
  e->state = line.substr(t + state.size());
  std::string date = line.substr(c + created.size(), i - c - created.size());
  return isNumber(e->slot) && isNumber(e->pid) && hasShape(date, "aaa aaa Dd dd:dd:dd dddd") && !e->state.empty() &&
         e->state.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
             std::string::npos;
}

// Echoes single bytes; 'D' marks the process dead (answering 'd'); a closed peer is killed.
class EchoServer : public KoServer {
 public:
  explicit EchoServer(const std::string& service) : KoServer(service.c_str()) {}
  std::atomic<int> made{0};
  KoProcess* MakeNewProcess(KoPipe* pipe) override {
    ++made;
    return KoServer::MakeNewProcess(pipe);
  }
  void DoWork(KoProcess* process) override {
    char byte;
    int n = process->GetPipe()->Read(&byte, 1);
    if (n < 0) {
      KillProcess(process->GetPID());
      return;
    }
    if (n != 1) return;
    if (byte == 'D') {
      process->MarkDead();
      byte = 'd';
    }
    process->GetPipe()->Write(&byte, 1);
  }
};

// Requests as a channel sends them: 12 bytes giving the request's length, the answer's and how
// long the server works on it (milliseconds), then the request; the answer follows. Both travel in packets of
// the largest size. A short transfer is left to the server's own time-out handling.
class RequestServer : public KoServer {
 public:
  static constexpr uint32_t kLargestAnswer = 64u << 20;
  static constexpr uint32_t kLargestRequest = 1u << 20;
  static constexpr uint32_t kLongestWork = 5000;
  explicit RequestServer(const std::string& service)
      : KoServer(service.c_str()), buffer_(kLargestAnswer, 'a') {}
  void DoWork(KoProcess* process) override {
    KoPipe* pipe = process->GetPipe();
    uint32_t header[3];
    int n = pipe->Read(header, sizeof header);
    if (n < 0) KillProcess(process->GetPID());
    if (n != static_cast<int>(sizeof header)) return;
    const uint32_t request = std::min(header[0], kLargestRequest);
    const uint32_t answer = std::min(header[1], kLargestAnswer);
    const uint32_t packet = static_cast<uint32_t>(KoPipe::MaxPacketSize());
    for (uint32_t done = 0; done < request; done += packet) {
      int want = static_cast<int>(std::min(packet, request - done));
      if (pipe->Read(buffer_.data(), want) != want) return;
    }
    kopf::sleepMillis(static_cast<int>(std::min(header[2], kLongestWork)));
    for (uint32_t done = 0; done < answer; done += packet) {
      int want = static_cast<int>(std::min(packet, answer - done));
      if (pipe->Write(buffer_.data(), want) != want) return;
    }
  }

 private:
  std::vector<char> buffer_;
};

std::string requestHeader(uint32_t request, uint32_t answer, uint32_t workMillis = 0) {
  uint32_t header[3] = {request, answer, workMillis};
  return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

// Runs step every so many milliseconds in a thread of its own until it answers false or stop.
class Repeating {
 public:
  Repeating(std::function<bool()> step, int millis)
      : thread_([this, step = std::move(step), millis] {
          while (!stop_ && step()) kopf::sleepMillis(millis);
        }) {}
  ~Repeating() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Running {
 public:
  explicit Running(KoServer& server) : thread_([&server] { server.Run(); }) {}
  ~Running() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    Terminate(0);
    thread_.join();
  }
  bool returnsWithin(int millis) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      thread_.join();
      done = true;
    });
    bool ok = commtest::eventually([&] { return done.load(); }, millis);
    if (!ok) Terminate(0);
    watcher.join();
    return ok;
  }

 private:
  std::thread thread_;
};

std::string packet(const std::string& code, const std::string& argument = "") {
  std::string p(kPacket, '\0');
  std::memcpy(&p[0], code.data(), std::min<size_t>(code.size(), 3));
  std::memcpy(&p[4], argument.data(), std::min<size_t>(argument.size(), 1019));
  return p;
}

// Sends "1" and answers the texts of the "32" packets up to the "64" packet.
std::vector<std::string> list(RawSocket& line) {
  std::vector<std::string> entries;
  EXPECT_TRUE(line.send(packet("1")));
  for (;;) {
    std::string reply = line.receive(kPacket);
    if (reply.size() != kPacket) {
      ADD_FAILURE() << "short reply of " << reply.size() << " bytes";
      return entries;
    }
    if (std::string(reply.c_str()) == "64") return entries;
    EXPECT_EQ(std::string(reply.c_str()), "32");
    entries.emplace_back(reply.c_str() + 4);
  }
}

bool echoes(RawSocket& client, char byte = 'e') {
  return client.send(&byte, 1) && client.receive(1, 2000) == std::string(1, byte);
}

class Server : public ::testing::Test {
 protected:
  Server() : port(commtest::freePort(true)) { KoServer::SetListenAddress("&127.0.0.1"); }
  ~Server() override {
    KoServer::SetListenAddress(nullptr);
    KoServer::SetSuperuserAddress(nullptr);
    kocomm::allowTickThread(true);
    UseTimer(1);
  }
  std::string service() const { return commtest::service(port); }
  // Connects a client and waits until the server has its process.
  RawSocket client(EchoServer& server) {
    int before = server.made;
    RawSocket s;
    EXPECT_TRUE(s.connect(port));
    EXPECT_TRUE(commtest::eventually([&] { return server.made > before; }));
    return s;
  }
  RawSocket superuser() {
    RawSocket s;
    EXPECT_TRUE(s.connect(static_cast<uint16_t>(port + 1)));
    return s;
  }

  commtest::ShortTimeout timeout{kShortTimeout};
  commtest::Captured captured;
  uint16_t port;
};

TEST_F(Server, ListsItsConnectionsWithPidsFromZero) {
  EchoServer server(service());
  Running running(server);
  std::vector<RawSocket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(client(server));
  for (RawSocket& c : clients) EXPECT_TRUE(echoes(c));
  RawSocket line = superuser();
  std::vector<std::string> entries = list(line);
  ASSERT_EQ(entries.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    ListEntry e;
    ASSERT_TRUE(parseEntry(entries[i], &e)) << entries[i];
    EXPECT_EQ(e.slot, std::to_string(i));
    EXPECT_EQ(e.pid, std::to_string(i));
    EXPECT_EQ(e.info, i < 3 ? "Generic User" : "Superuser");
    EXPECT_EQ(e.state, "active");
  }
  // The line stays open for further commands.
  EXPECT_EQ(list(line).size(), 4u);
}

TEST_F(Server, SuperuserDisconnectsAClientByPid) {
  EchoServer server(service());
  Running running(server);
  RawSocket a = client(server);
  RawSocket b = client(server);
  RawSocket line = superuser();
  line.send(packet("2", "1"));
  EXPECT_TRUE(b.closedByPeer());
  line.send(packet("2", "999"));  // nobody: nothing happens
  line.send(packet("2", "-5"));
  EXPECT_EQ(list(line).size(), 2u);
  EXPECT_TRUE(echoes(a));
}

TEST_F(Server, SuperuserShutdownEndsRunAndClosesEveryConnection) {
  EchoServer server(service());
  Running running(server);
  RawSocket a = client(server);
  RawSocket line = superuser();
  line.send(packet("4"));
  EXPECT_TRUE(running.returnsWithin(2000));
  EXPECT_TRUE(a.closedByPeer());
  EXPECT_TRUE(line.closedByPeer());
}

TEST_F(Server, SuperuserCloseEndsOnlyTheLine) {
  EchoServer server(service());
  Running running(server);
  RawSocket a = client(server);
  RawSocket line = superuser();
  line.send(packet("8"));
  EXPECT_TRUE(line.closedByPeer());
  RawSocket again = superuser();
  EXPECT_EQ(list(again).size(), 2u);
  EXPECT_TRUE(echoes(a));
}

TEST_F(Server, BadPacketsCloseTheLineAndTheServerGoesOn) {
  kopf::setDebugOutputEnabled(true);
  std::string garbage(kPacket, '\0');
  for (int i = 0; i < kPacket; ++i) garbage[i] = static_cast<char>('A' + i % 50);
  std::string digitsNoNul(kPacket, '7');
  struct Case {
    const char* what;
    std::string bytes;
    bool closeAfter;
    const char* trace;
  } cases[] = {
      {"unknown code", packet("3"), false, "koserver: protocol error on superuser line"},
      {"no code", packet(""), false, "koserver: protocol error on superuser line"},
      {"garbage", garbage, false, "koserver: protocol error on superuser line"},
      {"no terminators", digitsNoNul, false, "koserver: protocol error on superuser line"},
      {"short then close", std::string(500, '\0'), true, "koserver: disconnecting PID ("},
      {"short then stall", packet("1").substr(0, 500), false, "koserver: disconnecting PID ("},
  };
  EchoServer server(service());
  Running running(server);
  RawSocket a = client(server);
  for (Case& c : cases) {
    RawSocket line = superuser();
    // One byte at a time: the packet is collected across many events.
    for (char ch : c.bytes.substr(0, 8)) line.send(&ch, 1);
    line.send(c.bytes.data() + 8, static_cast<int>(c.bytes.size()) - 8);
    if (c.closeAfter) {
      line.close();
    } else {
      EXPECT_TRUE(line.closedByPeer(2000)) << c.what;
    }
    EXPECT_TRUE(commtest::eventually([&] { return captured.traced(c.trace); })) << c.what;
    EXPECT_TRUE(echoes(a)) << c.what;
  }
  RawSocket line = superuser();
  EXPECT_EQ(list(line).size(), 2u);
  kopf::setDebugOutputEnabled(false);
}

TEST_F(Server, RefusesThe1025thConnectionAndGoesOn) {
  EchoServer server(service());
  Running running(server);
  std::vector<RawSocket> clients(KoServer::kProcessSlots);
  for (int i = 0; i < KoServer::kProcessSlots; i += 8) {
    for (int j = i; j < i + 8; ++j) ASSERT_TRUE(clients[j].connect(port));
    ASSERT_TRUE(commtest::eventually([&] { return server.made == i + 8; }, 10000)) << i;
  }
  RawSocket extra;
  ASSERT_TRUE(extra.connect(port));
  EXPECT_TRUE(extra.closedByPeer());
  EXPECT_TRUE(
      commtest::eventually([&] { return captured.shown("KOLU Server: koserver: out of process slots"); }));
  EXPECT_TRUE(echoes(clients.front()));
  EXPECT_TRUE(echoes(clients.back()));
  // A slot freed by a leaving client takes the next connection.
  clients[5].close();
  RawSocket late;
  EXPECT_TRUE(commtest::eventually([&] {
    late.connect(port);
    return echoes(late);
  }));
  EXPECT_EQ(server.made, KoServer::kProcessSlots + 1);
}

TEST_F(Server, ABurstOfConnectionsIsTakenWithoutWaitingForHandshakeRetries) {
  // A listen queue shorter than the burst drops handshakes, which the peers retry only after a
  // second or more, then after three, seven...: the whole burst would take many seconds.
  constexpr int kBurst = 300;
  constexpr int kGenerousMillis = 6000;
  EchoServer server(service());
  Running running(server);
  std::vector<RawSocket> clients(kBurst);
  int64_t start = kopf::monotonicMillis();
  for (RawSocket& c : clients) ASSERT_TRUE(c.startConnect(port));
  EXPECT_TRUE(commtest::eventually([&] { return server.made == kBurst; }, kGenerousMillis))
      << server.made << " of " << kBurst;
  std::printf("burst of %d connections taken in %lld ms\n", kBurst,
              static_cast<long long>(kopf::monotonicMillis() - start));
  EXPECT_TRUE(echoes(clients.front()));
  EXPECT_TRUE(echoes(clients.back()));
}

TEST_F(Server, ASlowOrHostilePeerHoldsTheServerForOneTimeOutAtMost) {
  // Every step of these peers comes well within the time-out; the message as a whole takes far
  // longer. While one is served, a well-behaved client's round trip must stay within about one
  // time-out, and the peer's connection fails.
  struct Case {
    const char* what;
    std::string start;                     // sent at once
    std::function<bool(RawSocket&)> step;  // then repeated; false once the server closed
  } cases[] = {
      {"a byte at a time", requestHeader(4000, 1), [](RawSocket& s) { return s.send("b", 1, 200); }},
      {"a packet at a time, each within the time-out", requestHeader(RequestServer::kLargestRequest, 1),
       [](RawSocket& s) { return s.send(std::string(4096, 'p').data(), 4096, 200); }},
      {"a reader taking 256 KB at a time", requestHeader(0, RequestServer::kLargestAnswer),
       [](RawSocket& s) { return !s.receive(256 * 1024, 200).empty() || !s.closedByPeer(0); }},
      {"a stall inside the request", requestHeader(100, 1) + "0123456789",
       [](RawSocket& s) { return !s.closedByPeer(0); }},
  };
  constexpr int kStepMillis = 20;
  constexpr int kRoundTrips = 5;
  constexpr int kGenerousMillis = 3000;
  constexpr int kPatientMillis = 10000;
  kopf::setDebugOutputEnabled(true);
  RequestServer server(service());
  Running running(server);
  for (Case& c : cases) {
    RawSocket hostile;
    ASSERT_TRUE(hostile.connect(port));
    ASSERT_TRUE(hostile.send(c.start));
    std::atomic<bool> closed{false};
    Repeating peer(
        [&] {
          if (!c.step(hostile)) closed = true;
          return !closed;
        },
        kStepMillis);
    kopf::sleepMillis(50);  // the server is busy with the peer now
    RawSocket client;
    ASSERT_TRUE(client.connect(port));
    int64_t slowest = 0;
    for (int i = 0; i < kRoundTrips; ++i) {
      int64_t start = kopf::monotonicMillis();
      bool answered = client.send(requestHeader(16, 16) + std::string(16, 'q')) &&
                      client.receive(16, kPatientMillis).size() == 16u;
      slowest = std::max(slowest, kopf::monotonicMillis() - start);
      if (!answered) break;
    }
    EXPECT_TRUE(commtest::eventually([&] { return closed.load(); }, kGenerousMillis)) << c.what;
    peer.stop();
    std::printf("%s: slowest round trip %lld ms, time-out %d ms\n", c.what, static_cast<long long>(slowest),
                kShortTimeout);
    EXPECT_LT(slowest, kGenerousMillis) << c.what;
  }
  EXPECT_TRUE(captured.traced("koserver: time-out, disconnecting PID ("));
  kopf::setDebugOutputEnabled(false);
}

TEST_F(Server, AnAnswerAfterLongWorkGetsATimeOutOfItsOwn) {
  // The server works longer than a time-out, then answers more than the socket buffers hold: the
  // answer is a message of its own, and a client that reads it at once receives all of it.
  // The answer must get through within one time-out: on a loaded machine the 16 MB take far
  // longer than the fixture's short one, so this test gives both the transfer and the work (twice
  // the time-out, which a time-out shared with the request could never survive) more room.
  constexpr uint32_t kAnswer = 16u << 20;
  constexpr int kAnswerTimeout = 1500;
  commtest::ShortTimeout roomier{kAnswerTimeout};
  RequestServer server(service());
  Running running(server);
  RawSocket client;
  ASSERT_TRUE(client.connect(port));
  for (uint32_t work : {0u, 2u * kAnswerTimeout}) {
    ASSERT_TRUE(client.send(requestHeader(16, kAnswer, work) + std::string(16, 'w')));
    EXPECT_EQ(client.receive(static_cast<int>(kAnswer), 20000).size(), kAnswer) << work;
  }
  ASSERT_TRUE(client.send(requestHeader(0, 1)));
  EXPECT_EQ(client.receive(1).size(), 1u);
}

TEST_F(Server, AConnectionThatFindsNoDescriptorIsDroppedAndTheServerGoesOn) {
  constexpr int kMostDescriptorsToTake = 32768;
  if (kopf::ensureDescriptorLimit(0) > kMostDescriptorsToTake)
    GTEST_SKIP() << "descriptor limit too high to exhaust";
  EchoServer server(service());
  Running running(server);
  RawSocket a = client(server);
  // Every descriptor of the process taken but one, which the next client gets: the server's
  // accept then has none.
  std::vector<RawSocket> hog;
  for (kopf::SocketHandle s; kopf::openTcpSocket(&s) == 0;) hog.emplace_back(s);
  ASSERT_FALSE(hog.empty());
  hog.pop_back();
  RawSocket extra;
  bool connected = extra.connect(port);
  bool dropped = connected && extra.closedByPeer();
  hog.clear();  // before anything is reported, which takes descriptors of its own
  ASSERT_TRUE(connected);
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(captured.shown("KoServer::HandleListenRequest(): koserver: network failure"));
  EXPECT_TRUE(echoes(a));
  RawSocket late = client(server);
  EXPECT_TRUE(echoes(late));
}

TEST_F(Server, DeadProcessesAreSweptBySecondSweep) {
  EchoServer server(service());
  server.FindNewSlot(KoPipe::MakePipe(KoSERVER_PIPE), 0);
  server.FindNewSlot(KoPipe::MakePipe(KoSERVER_PIPE), 0);
  server.ProcessInSlot(1)->MarkDead();
  EXPECT_EQ(server.ProcessInSlot(1)->CheckAlive(), 0);
  server.CleanProcessTable();  // first sweep: noted only
  EXPECT_NE(server.ProcessInSlot(1), nullptr);
  EXPECT_FALSE(captured.shown("found dead process"));
  server.CleanProcessTable();
  EXPECT_EQ(server.ProcessInSlot(1), nullptr);
  EXPECT_NE(server.ProcessInSlot(0), nullptr);
  EXPECT_TRUE(captured.shown("KOLU Server: found dead process"));
}

TEST_F(Server, ADeadConnectionWithDataIsSweptWithoutWaitingForTheNextClient) {
  EchoServer server(service());
  Running running(server);
  RawSocket dead = client(server);
  RawSocket alive = client(server);
  dead.send("D", 1);
  ASSERT_EQ(dead.receive(1), "d");
  dead.send("unread", 6);  // a dead process never reads it
  EXPECT_TRUE(dead.closedByPeer());
  EXPECT_TRUE(captured.shown("KOLU Server: found dead process"));
  EXPECT_TRUE(echoes(alive));
  RawSocket line = superuser();
  EXPECT_EQ(list(line).size(), 2u);
}

TEST_F(Server, TerminateFromAnotherThreadEndsAnIdleRun) {
  EchoServer server(service());
  Running running(server);
  RawSocket a = client(server);
  kopf::sleepMillis(50);
  Terminate(0);
  EXPECT_TRUE(running.returnsWithin(1000));
  EXPECT_TRUE(a.closedByPeer());
}

TEST_F(Server, SuperuserLineCanBeSwitchedOffOrMoved) {
  {
    // The line's port is held elsewhere: a server that tried to listen there would say so. (A
    // refused connect would prove nothing, since another test may hold that port meanwhile.)
    RawListener occupied(RawListener::Occupy{static_cast<uint16_t>(port + 1)});
    KoServer::SetSuperuserAddress("off");
    EchoServer server(service());
    Running running(server);
    RawSocket a = client(server);
    EXPECT_TRUE(echoes(a));
    EXPECT_FALSE(captured.shown("could not listen(superuser)"));
  }
  {
    KoServer::SetSuperuserAddress("&127.0.0.1");
    EchoServer server(service());
    Running running(server);
    RawSocket line = superuser();
    EXPECT_EQ(list(line).size(), 1u);
  }
}

TEST_F(Server, AFailedListenShowsAMessageAndRunReturns) {
  RawListener taken;
  port = taken.port();
  EchoServer server(service());
  EXPECT_TRUE(captured.shown("KOLU Server: koserver: could not listen"));
  Running running(server);
  EXPECT_TRUE(running.returnsWithin(1000));
}

TEST_F(Server, EveryWayOutOfTheTableFreesTheProcessAndItsPipe) {
  // The table under random operations against a model: it holds exactly the model's processes
  // in their slots, a PID that left answers null, and the ring holds one pipe per process beside
  // the listeners, whichever way a process left (killed, swept, all killed).
  constexpr int kMostLive = 24;
  constexpr int kSteps = 3000;
  struct Entry {
    uint32_t pid;
    bool dead;
    int sweeps;
  };
  EchoServer server(service());
  const int listeners = kocomm::ring().pipeCount;
  std::vector<std::optional<Entry>> model(kMostLive);
  std::vector<uint32_t> gone;
  uint32_t nextPid = 0;
  std::mt19937 random(10);
  auto live = [&] {
    std::vector<int> slots;
    for (int i = 0; i < kMostLive; ++i)
      if (model[i]) slots.push_back(i);
    return slots;
  };
  auto leave = [&](int slot) {
    gone.push_back(model[slot]->pid);
    model[slot].reset();
  };
  for (int step = 0; step < kSteps; ++step) {
    std::vector<int> slots = live();
    const int pick = slots.empty() ? -1 : slots[random() % slots.size()];
    switch (random() % 20) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
        if (slots.size() < kMostLive) {
          server.FindNewSlot(KoPipe::MakePipe(KoSERVER_PIPE), random() % 4 == 0);
          for (auto& entry : model)
            if (!entry) {
              entry = Entry{nextPid++, false, 0};
              break;
            }
        }
        break;
      case 7:
      case 8:
      case 9:
        if (pick >= 0) {
          server.KillProcess(model[pick]->pid);
          leave(pick);
        }
        break;
      case 10:
        server.KillProcess(gone.empty() ? nextPid + 7 : gone[random() % gone.size()]);
        break;
      case 11:
      case 12:
      case 13:
        if (pick >= 0) {
          server.GetProcess(model[pick]->pid)->MarkDead();
          model[pick]->dead = true;
        }
        break;
      case 14:
      case 15:
      case 16:
      case 17:
      case 18:
        server.CleanProcessTable();
        for (int i : slots)
          if (model[i]->dead && model[i]->sweeps++ > 0) leave(i);
        break;
      default:
        if (random() % 8 == 0) {
          server.KillAllProcesses();
          for (int i : slots) leave(i);
        }
        break;
    }
    slots = live();
    ASSERT_EQ(kocomm::ring().pipeCount, listeners + static_cast<int>(slots.size())) << "step " << step;
    for (int i = 0; i < kMostLive; ++i) {
      KoProcess* process = server.ProcessInSlot(i);
      ASSERT_EQ(process != nullptr, model[i].has_value()) << "step " << step << " slot " << i;
      if (!process) continue;
      ASSERT_EQ(process->GetPID(), model[i]->pid);
      ASSERT_EQ(server.GetProcess(model[i]->pid), process);
      ASSERT_EQ(process->CheckAlive(), model[i]->dead ? 0 : 1);
    }
    ASSERT_EQ(server.ProcessInSlot(kMostLive), nullptr);
    if (!gone.empty()) {
      ASSERT_EQ(server.GetProcess(gone[random() % gone.size()]), nullptr);
    }
  }
}

TEST_F(Server, ProcessTableLookups) {
  EchoServer server(service());
  EXPECT_EQ(server.GetProcess(0), nullptr);
  server.KillProcess(42);  // nobody: nothing happens
  EXPECT_EQ(server.ProcessInSlot(-1), nullptr);
  EXPECT_EQ(server.ProcessInSlot(KoServer::kProcessSlots), nullptr);
  EXPECT_EQ(KoServer::ServerProcessContext, &server);
  server.FindNewSlot(KoPipe::MakePipe(KoSERVER_PIPE), 0);
  ASSERT_NE(server.ProcessInSlot(0), nullptr);
  EXPECT_EQ(server.ProcessInSlot(0)->GetPID(), 0u);
  EXPECT_EQ(server.GetProcess(0), server.ProcessInSlot(0));
  EXPECT_STREQ(server.ProcessInSlot(0)->GetProcessInfo(), "Generic User");
  server.KillAllProcesses();
  EXPECT_EQ(server.ProcessInSlot(0), nullptr);
}

}  // namespace
