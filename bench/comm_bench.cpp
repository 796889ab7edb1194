// The server runs in a child process (its loop is single-threaded and owns the pipe ring of its
// process); the parent is the client. Requests: a 4-byte request length, a 4-byte reply
// length, the request bytes; the server answers with the reply bytes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kocomm.h"
#include "kopf/clock.h"
#include "kopf/socket.h"
#include "kopf/sync.h"

namespace {

// Measures round-trip time, bulk throughput and CPU use of KoPipe between two processes. main
// picks a port, forks a child that runs BenchServer, and then runs the benchmarks in the parent.
// They share one lazily connected Client, whose call() sends two lengths plus a payload that
// DoWork answers. The port must be chosen before the fork so that both sides hold the same number.
// Idle sockets, once opened, stay open for later benchmarks.
constexpr int kIdleConnections = 200;
constexpr int kMegabyte = 1 << 20;

uint16_t port = 0;
pid_t serverPid = 0;

class BenchServer : public KoServer {
 public:
  explicit BenchServer(const char* service) : KoServer(service), buffer_(kMegabyte) {}
  // Serves one request per call: lengths, body, then a reply taken from the same buffer, so reply
  // bytes carry no meaning. A short read or write ends the connection's process entry, since the
  // stream position is then unknown.
  void DoWork(KoProcess* process) override {
    KoPipe* pipe = process->GetPipe();
    uint32_t lengths[2];
    if (pipe->Read(lengths, sizeof lengths) != static_cast<int>(sizeof lengths)) {
      KillProcess(process->GetPID());
      return;
    }
    // The caps keep both transfers inside buffer_. Callers must stay within 1 MB, as the tail of a
    // longer request would be read as the next lengths.
    uint32_t request = std::min<uint32_t>(lengths[0], kMegabyte),
             reply = std::min<uint32_t>(lengths[1], kMegabyte);
    if (pipe->Read(buffer_.data(), static_cast<int>(request)) != static_cast<int>(request) ||
        pipe->Write(buffer_.data(), static_cast<int>(reply)) != static_cast<int>(reply))
      KillProcess(process->GetPID());
  }

 private:
  std::vector<char> buffer_;
};

// Holds both sockets bound at once to prove that p and p + 1 are free together, and retries with a
// new system-chosen port otherwise. The test p < 65535 stops p + 1 from wrapping to 0, which would
// bind an arbitrary port.
uint16_t freePortPair() {
  for (;;) {
    kopf::SocketHandle a, b;
    kopf::openTcpSocket(&a);
    kopf::openTcpSocket(&b);
    uint16_t p = 0;
    bool ok = kopf::bindSocket(a, kopf::kLoopbackAddress, 0) == 0 && kopf::socketLocalPort(a, &p) == 0 &&
              p < 65535 && kopf::bindSocket(b, kopf::kLoopbackAddress, static_cast<uint16_t>(p + 1)) == 0;
    kopf::closeSocket(a);
    kopf::closeSocket(b);
    if (ok) return p;
  }
}

std::string service() {
  char text[16];
  std::snprintf(text, sizeof text, "&%u", static_cast<unsigned>(port));
  return text;
}

// The first field of schedstat is time on the CPU in nanoseconds. An unreadable file gives 0.
int64_t processCpuNanos(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  int64_t onCpu = 0;
  in >> onCpu;
  return onCpu;
}

// This clock covers the threads of the calling process together, so a tick thread's work is
// counted too.
int64_t selfCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Client {
  KoPipe* pipe = nullptr;
  // The extra 8 bytes hold the two lengths in front of a full 1 MB request.
  std::vector<char> buffer = std::vector<char>(kMegabyte + 8);
  Client() {
    pipe = KoPipe::MakePipe(KoCLIENT_PIPE);
    if (pipe->Connect("&127.0.0.1", service().c_str()) != 1 || pipe->SetPipeMode(9) != 1) {
      std::fprintf(stderr, "cannot connect to the bench server\n");
      std::exit(1);
    }
  }
  ~Client() { delete pipe; }
  // Lengths and request go out in a single Write: call(100, 100) writes 108 bytes and reads 100.
  // The reply overwrites the buffer from its start, so the lengths are copied in anew each time.
  bool call(uint32_t request, uint32_t reply) {
    uint32_t lengths[2] = {request, reply};
    std::memcpy(buffer.data(), lengths, sizeof lengths);
    int total = static_cast<int>(sizeof lengths + request);
    return pipe->Write(buffer.data(), total) == total &&
           pipe->Read(buffer.data(), static_cast<int>(reply)) == static_cast<int>(reply);
  }
};

// Connects on first use, which must come after the fork, and is never deleted, so the connection
// lasts until the process exits.
Client& client() {
  static Client* c = new Client;
  return *c;
}

void BM_RoundTrip100(benchmark::State& state) {
  for (auto _ : state)
    if (!client().call(100, 100)) state.SkipWithError("call failed");
}
// Wall time is used because the server's share of the work runs in another process and is absent
// from this one's CPU time.
BENCHMARK(BM_RoundTrip100)->UseRealTime();

void BM_Upload1MB(benchmark::State& state) {
  for (auto _ : state)
    if (!client().call(kMegabyte, 4)) state.SkipWithError("call failed");
  state.SetBytesProcessed(state.iterations() * kMegabyte);
}
BENCHMARK(BM_Upload1MB)->UseRealTime();

void BM_Download1MB(benchmark::State& state) {
  for (auto _ : state)
    if (!client().call(4, kMegabyte)) state.SkipWithError("call failed");
  state.SetBytesProcessed(state.iterations() * kMegabyte);
}
BENCHMARK(BM_Download1MB)->UseRealTime();

// Shared by both idle benchmarks; the second one finds the vector full and opens nothing.
std::vector<kopf::SocketHandle> idle;

void openIdleConnections() {
  while (idle.size() < kIdleConnections) {
    kopf::SocketHandle s;
    kopf::openTcpSocket(&s);
    if (kopf::connectSocket(s, kopf::kLoopbackAddress, port) == kopf::kSocketWouldBlock) {
      kopf::PollEntry e{s, kopf::kPollWritable, 0};
      kopf::pollSockets(&e, 1, 2000);
    }
    idle.push_back(s);
    kopf::sleepMillis(1);  // the listen queue holds ten
  }
  // Waits for one answer before measuring. If a filter skipped the earlier benchmarks, this also
  // connects the client outside the timed loop.
  client().call(1, 1);
}

// Latency percentiles of one active client while 200 idle connections sit in the server.
void BM_RoundTripAmongIdle(benchmark::State& state) {
  openIdleConnections();
  std::vector<int64_t> samples;
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < 20000; ++i) {
      int64_t t0 = kopf::monotonicMicros();
      client().call(100, 100);
      samples.push_back(kopf::monotonicMicros() - t0);
    }
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = static_cast<double>(samples[samples.size() / 2]);
  // With 20000 sorted samples this is index 19800; the median above is index 10000.
  state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  state.counters["max_us"] = static_cast<double>(samples.back());
}
BENCHMARK(BM_RoundTripAmongIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU the server process uses per second of wall time with no traffic (200 idle connections).
void BM_IdleServerCpu(benchmark::State& state) {
  openIdleConnections();
  double perSecond = 0;
  for (auto _ : state) {
    int64_t cpu0 = processCpuNanos(serverPid), wall0 = kopf::monotonicMicros();
    kopf::sleepMillis(2000);
    int64_t cpu = processCpuNanos(serverPid) - cpu0, wall = kopf::monotonicMicros() - wall0;
    // Nanoseconds become microseconds, and wall microseconds become seconds: 4000000 ns over
    // 2000000 us gives 4000 / 2 = 2000.
    perSecond = static_cast<double>(cpu) / 1000.0 / (static_cast<double>(wall) / 1e6);
  }
  state.counters["cpu_us_per_s"] = perSecond;
}
BENCHMARK(BM_IdleServerCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU a client uses per second while it waits for an answer that does not come: Wait (with
// the host lock held, as kocore does, and the tick thread started) and a blocked Read.
void BM_WaitingClientCpu(benchmark::State& state) {
  // Static, so the address given to SetCritSect stays valid after this function returns.
  static kopf::RecursiveLock hostLock;
  SetCritSect(&hostLock);
  hostLock.enter();
  struct Quiet : KoPipeHandler {
  } handler;
  client().pipe->SetHandler(&handler, &KoPipeHandler::HandleEvent);
  double waitPerSecond = 0, readPerSecond = 0;
  for (auto _ : state) {
    int64_t cpu0 = selfCpuNanos(), wall0 = kopf::monotonicMicros();
    client().pipe->Wait();  // KOTIMEOUT=2
    // This reading closes the Wait stretch and opens the Read stretch.
    int64_t cpu1 = selfCpuNanos(), wall1 = kopf::monotonicMicros();
    char byte;
    client().pipe->Read(&byte, 1);  // times out after 2 s
    int64_t cpu2 = selfCpuNanos(), wall2 = kopf::monotonicMicros();
    waitPerSecond = static_cast<double>(cpu1 - cpu0) / 1000.0 / (static_cast<double>(wall1 - wall0) / 1e6);
    readPerSecond = static_cast<double>(cpu2 - cpu1) / 1000.0 / (static_cast<double>(wall2 - wall1) / 1e6);
  }
  hostLock.leave();
  state.counters["wait_cpu_us_per_s"] = waitPerSecond;
  state.counters["read_cpu_us_per_s"] = readPerSecond;
}
BENCHMARK(BM_WaitingClientCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Set before the fork so that both processes inherit it, replacing any value from the
  // environment.
  setenv("KOTIMEOUT", "2", 1);
  port = freePortPair();
  serverPid = fork();
  if (serverPid == 0) {
    BenchServer server(service().c_str());
    server.Run();
    // Leaves without running the exit handlers or flushing the stdio buffers inherited from the
    // parent.
    _exit(0);
  }
  // Gives the child time to start listening, because Client exits the program if its connect
  // fails.
  kopf::sleepMillis(200);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(serverPid, SIGTERM);
  // Reaps the child so that it does not remain as a zombie.
  waitpid(serverPid, nullptr, 0);
  return 0;
}
