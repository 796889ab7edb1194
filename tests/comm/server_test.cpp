// The server loop, its process table and the superuser line, against raw loopback peers.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commpeer.h"
#include "kocomm/kosocket.h"
#include "kocomm/kosuproc.h"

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
  void DoWork(KoProcess*& slot) override {
    char byte;
    int n = slot->GetPipe()->Read(&byte, 1);
    if (n < 0) {
      KillProcess(slot->GetPID());
      return;
    }
    if (n != 1) return;
    if (byte == 'D') {
      slot->MarkDead();
      byte = 'd';
    }
    slot->GetPipe()->Write(&byte, 1);
  }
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
    KoServer::SetSuperuserAddress("off");
    EchoServer server(service());
    Running running(server);
    RawSocket a = client(server);
    RawSocket line;
    EXPECT_FALSE(line.connect(static_cast<uint16_t>(port + 1), 500));
    EXPECT_TRUE(echoes(a));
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
