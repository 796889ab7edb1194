/*
 * Runs a single-threaded server: listeners accept connections, each connection becomes a process
 * in a fixed table, and pipe events call back into that process. The constructor opens the
 * listeners, Run waits for events and sweeps the table after each wait, and the destructor
 * releases processes before listeners. Processes are identified by pid, because a request may
 * delete the very process that is handling it. Errors at start-up raise the terminate flag, so Run
 * ends without serving.
 */
#include "kocomm/koserver.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kocomm/kosocket.h"
#include "kocomm/kosuproc.h"
#include "koenv.h"
#include "kopf/clock.h"
#include "kopf/diag.h"
#include "kopf/env.h"
#include "kopf/socket.h"
#include "notation.h"
#include "pipering.h"

namespace {

// The dispatch bit is what lets CallHandler reach the registered handlers; a pipe without it would
// never report its events to the server.
constexpr int kServerPipeMode = KoPIPE_NONBLOCK | KoPIPE_DISPATCH;
constexpr int kAddressTextBytes = 256;
constexpr int kDisconnectTextBytes = 64;
constexpr char kServerCaption[] = "KOLU Server";
constexpr char kListenCaption[] = "KoServer::HandleListenRequest()";
constexpr char kSuListenCaption[] = "KoServer::HandleSUListenRequest()";
constexpr char kDefaultSuperuserAddress[] = "&127.0.0.1";
constexpr char kSuperuserOff[] = "off";
constexpr char kSuperuserAddressVariable[] = "KOSUADDRESS";
// A full table plus the listening sockets, the wake signal and what the program itself opens.
constexpr int kDescriptorsWanted = KoServer::kProcessSlots + 64;

std::atomic<int> terminateFlag{0};

// A host text chosen by a setter; an empty text with chosen set means "off" or "any".
struct AddressSetting {
  bool chosen = false;
  char text[kAddressTextBytes] = {};
};
constinit AddressSetting listenAddress;
constinit AddressSetting superuserAddress;

// Null withdraws an earlier choice, while an empty text counts as one. The text is copied, cut to
// 255 characters if longer, so the caller's buffer need not live on.
void choose(AddressSetting& setting, const char* host) {
  setting.chosen = host != nullptr;
  kopf::formatText(setting.text, kAddressTextBytes, "%s", host ? host : "");
}

// Only a is folded, so b must already be lower case. The last comparison refuses a mere prefix:
// "of" against "off" ends with a terminator facing an f.
bool equalsIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    if (x != *b) return false;
  }
  return *a == *b;
}

// The superuser line's address: null when the line is off.
const char* superuserHost() {
  // A choice made by the setter outranks the environment variable. The default address applies
  // only when neither is present; an empty text or "off" in any case of letters closes the line.
  const char* host = superuserAddress.chosen ? superuserAddress.text : kopf::envValue(kSuperuserAddressVariable);
  if (!host) return kDefaultSuperuserAddress;
  if (!*host || equalsIgnoringCase(host, kSuperuserOff)) return nullptr;
  return host;
}

void closeAndDelete(KoPipe* pipe) {
  // Closed explicitly first, because delete leaves the pipe in place when its KeepForDispatcher
  // says so.
  pipe->ClosePipe();
  delete pipe;
}

}  // namespace

uint32_t KoProcess::IdCount = 0;
KoServer* KoServer::ServerProcessContext = nullptr;

int Terminate(int) {
  // The flag is set before the wake-up, so that the loop finds it when it checks its condition
  // again.
  terminateFlag.store(1);
  kocomm::wakeServerLoop();
  return 0;
}

// Pids count up from 0, since the server's constructor resets IdCount. The process registers
// itself as the pipe's handler, so it must not move or die without clearing that.
KoProcess::KoProcess(KoPipe* pipe)
    : pid_(IdCount++),
      pipe_(pipe),
      state_(kLive),
      created_(kopf::unixTimeNow()),
      deadSweeps_(0),
      createdText_{} {
  if (pipe_) pipe_->SetHandler(this, &KoPipeHandler::HandleEvent);
}

KoProcess::~KoProcess() {
  if (!pipe_) return;
  // The handler goes first, so that closing the pipe cannot call into a process being destroyed.
  // The pipe is not deleted here but marked as a zombie, and the server calls reapZombies after
  // releasing processes.
  pipe_->SetHandler(nullptr, nullptr);
  pipe_->ClosePipe();
  pipe_->SetPipeState(KoPIPE_ZOMBIE);
}

int KoProcess::HandleEvent() {
  // A dead process may stay in the table until a sweep releases it, so events can still arrive for
  // it.
  if (state_ == kDead) return 0;
  // Exec may delete this process: keep what is needed afterwards.
  const uint32_t pid = pid_;
  KoServer* server = KoServer::ServerProcessContext;
  // The request and its answer each get one time-out in all; a connection that cannot keep to
  // it fails, so that no peer holds the single-threaded server for longer.
  kocomm::PipeTurn turn(pipe_);
  Exec(server);
  if (!server) return 0;
  // The process is looked up by pid instead of through this, which may be gone after Exec. A null
  // result means it was killed, and DoWork is then skipped.
  if (KoProcess* process = server->GetProcess(pid); process && process->RunDoWork()) server->DoWork(process);
  // Looked up once more because DoWork can remove the process too.
  if (turn.timedOut() && server->GetProcess(pid)) {
    char text[kDisconnectTextBytes];
    kopf::formatText(text, sizeof text, "koserver: time-out, disconnecting PID (%lu).",
                     static_cast<unsigned long>(pid));
    kopf::debugOutput(text);
    server->KillProcess(pid);
  }
  return 0;
}

int KoProcess::RunDoWork() { return 1; }
const char* KoProcess::GetProcessInfo() { return "Generic User"; }
void KoProcess::Exec(KoServer*) {}
void KoProcess::RunAsThread(KoServer*) {}

// The text lives in the process itself, so the pointer is good only until the next call or the end
// of the process.
const char* KoProcess::GetCreationTime() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 1: January gives (1 + 11) % 12 = 0 and December 23 % 12 = 11. Weekdays count
  // from 0 for Sunday.
  kopf::LocalTime t = kopf::localTimeOf(created_);
  kopf::formatText(createdText_, sizeof createdText_, "%s %s %2d %02d:%02d:%02d %d", kDays[t.weekday % 7],
                   kMonths[(t.month + 11) % 12], t.day, t.hour, t.minute, t.second, t.year);
  return createdText_;
}

void KoServer::SetListenAddress(const char* host) { choose(listenAddress, host); }
void KoServer::SetSuperuserAddress(const char* host) { choose(superuserAddress, host); }

KoServer::KoServer(const char* service)
    : localListen_(nullptr),
      suLocalListen_(nullptr),
      remoteListen_(nullptr),
      suRemoteListen_(nullptr),
      stop_(0),
      processes_{} {
  // One thread: no tick thread, no tick, before the first pipe exists.
  ServerProcessContext = this;
  kocomm::allowTickThread(false);
  UseTimer(0);
  // With the usual soft limit of 1024 descriptors, accept would fail before the table is full.
  kopf::ensureDescriptorLimit(kDescriptorsWanted);
  // Cleared before the listeners open, because a failure there calls Terminate and that request
  // has to last until Run checks it.
  terminateFlag.store(0);
  KoProcess::IdCount = 0;
  if (!service) service = "";

  // An empty choice becomes null, and OpenListener then skips SetBindAddress.
  const char* host = listenAddress.chosen && listenAddress.text[0] ? listenAddress.text : nullptr;
  remoteListen_ =
      OpenListener(service, host, "koserver: could not listen", "koserver: failed to set pipe mode");
  if (remoteListen_) remoteListen_->SetHandler(this, &KoPipeHandler::HandleRemoteListenRequest);

  const char* suHost = superuserHost();
  // With the superuser line off, the constructor ends here and suRemoteListen_ stays null, which
  // the destructor and AcceptOne both allow for.
  if (!suHost) return;
  char suService[kocomm::kServiceTextBytes];
  if (!kocomm::superuserService(service, suService)) {
    kopf::showMessage(kServerCaption, "koserver: could not listen(superuser)");
    Terminate(0);
    return;
  }
  suRemoteListen_ = OpenListener(suService, suHost, "koserver: could not listen(superuser)",
                                 "koserver: failed to set pipe mode(superuser)");
  if (suRemoteListen_) suRemoteListen_->SetHandler(this, &KoPipeHandler::HandleSURemoteListenRequest);
}

// Returns null only when there is no memory. After any other failure the pipe is still returned,
// so that the member holds it and the destructor closes and deletes it. Success differs by call: 0
// for SetBindAddress, 1 for Listen, anything but -1 for SetPipeMode.
KoListenPipe* KoServer::OpenListener(const char* service, const char* host, const char* failText,
                                     const char* modeText) {
  auto* pipe = new (std::nothrow) KoListenPipe;
  if (!pipe) {
    kopf::showMessage(kServerCaption, failText);
    Terminate(0);
    return nullptr;
  }
  if ((host && pipe->SetBindAddress(host) != 0) || pipe->Listen(service) != 1) {
    kopf::showMessage(kServerCaption, failText);
    Terminate(0);
    return pipe;
  }
  if (pipe->SetPipeMode(kServerPipeMode) == -1) {
    kopf::showMessage(kServerCaption, modeText);
    Terminate(0);
  }
  return pipe;
}

KoServer::~KoServer() {
  // Processes go while ServerProcessContext is still set, since their destructors may look the
  // table up.
  KillAllProcesses();
  for (KoListenPipe* pipe : {localListen_, suLocalListen_, remoteListen_, suRemoteListen_}) {
    if (pipe) closeAndDelete(pipe);
  }
  kocomm::PipeRing::reapZombies();
  // Another server constructed since then has put itself here, and its entry must survive.
  if (ServerProcessContext == this) ServerProcessContext = nullptr;
}

int KoServer::HandleLocalListenRequest() { return AcceptOne(localListen_, false); }
int KoServer::HandleRemoteListenRequest() { return AcceptOne(remoteListen_, false); }
int KoServer::HandleSULocalListenRequest() { return AcceptOne(suLocalListen_, true); }
int KoServer::HandleSURemoteListenRequest() { return AcceptOne(suRemoteListen_, true); }

// A connection that cannot be taken is dropped and reported; the server goes on.
int KoServer::AcceptOne(KoListenPipe* listener, bool superuser) {
  // Sweeping first can free a slot for the connection about to be accepted.
  CleanProcessTable();
  if (!listener) return 0;
  const char* caption = superuser ? kSuListenCaption : kListenCaption;
  KoPipe* pipe = listener->Accept();
  if (!pipe) {
    if (listener->GetPipeState() == KoPIPE_GENERAL_FAILURE) {
      kopf::showMessage(caption, "koserver: no memory for a new connection");
      // The listener is made active again after the failure is reported, so one shortage does not
      // stop later connections.
      listener->SetPipeState(KoPIPE_ACTIVE);
    }
    return 0;
  }
  if (pipe->GetPipeState() != KoPIPE_ACTIVE) {
    kopf::showMessage(caption, pipe->GetPipeState() == KoPIPE_NETWORK_FAILURE
                                   ? "koserver: network failure"
                                   : "koserver: new pipe inactive");
    closeAndDelete(pipe);
    return 0;
  }
  if (pipe->SetPipeMode(kServerPipeMode) == -1) {
    kopf::showMessage(caption, "koserver: failed to set pipe mode");
    closeAndDelete(pipe);
    return 0;
  }
  FindNewSlot(pipe, superuser ? 1 : 0);
  return 0;
}

// Takes over the pipe: it ends up in a process in the first free slot, or is closed and deleted
// when memory or slots run out.
void KoServer::FindNewSlot(KoPipe* pipe, int superuser) {
  if (!pipe) {
    kopf::showMessage(kServerCaption, "koserver: internal error");
    Terminate(0);
    return;
  }
  for (std::unique_ptr<KoProcess>& slot : processes_) {
    if (slot) continue;
    // Superuser connections get a fixed process type, while the others come from MakeNewProcess,
    // which returns null when there is no memory.
    KoProcess* made = superuser ? new (std::nothrow) KoSuProcess(pipe) : MakeNewProcess(pipe);
    if (!made) {
      kopf::showMessage(kServerCaption, "koserver: no memory for a new connection");
      closeAndDelete(pipe);
      return;
    }
    // Its pipe is released with it; a process on another pipe would leave this one behind.
    assert(made->GetPipe() == pipe);
    slot.reset(made);
    return;
  }
  kopf::showMessage(kServerCaption, "koserver: out of process slots");
  closeAndDelete(pipe);
}

KoProcess* KoServer::MakeNewProcess(KoPipe* pipe) { return new (std::nothrow) KoProcess(pipe); }
void KoServer::DoWork(KoProcess*) {}
void KoServer::InstallHandlers() {}

void KoServer::ShutDown() {
  // Same order as in Terminate: the flag first, then the wake-up. Unlike that flag, this one
  // belongs to a single server.
  stop_.store(1);
  kocomm::wakeServerLoop();
}

void KoServer::WaitForEvent() { kocomm::pollPipes(-1); }

// Nothing here clears the two flags, so a stop requested before the call ends it without waiting
// for an event. Processes are released on the way out, but the listeners stay until the
// destructor.
void KoServer::Run() {
  InstallHandlers();
  while (!stop_.load() && !terminateFlag.load()) {
    WaitForEvent();
    // A dead process leaves its data unread; swept here, it cannot keep the poll busy until
    // the next connection arrives.
    CleanProcessTable();
  }
  KillAllProcesses();
}

// Null tells callers that the process has gone, which is how HandleEvent notices a kill.
KoProcess* KoServer::GetProcess(uint32_t pid) const {
  for (const std::unique_ptr<KoProcess>& slot : processes_)
    if (slot && slot->pid_ == pid) return slot.get();
  return nullptr;
}

KoProcess* KoServer::ProcessInSlot(int slot) const {
  return slot >= 0 && slot < kProcessSlots ? processes_[slot].get() : nullptr;
}

void KoServer::ReleaseSlot(std::unique_ptr<KoProcess>& slot) {
  assert(slot);
  // Out of the table first: the process's destructor may look the table up.
  std::unique_ptr<KoProcess> process = std::move(slot);
  process.reset();
}

void KoServer::KillProcess(uint32_t pid) { ReallyKillProcess(pid); }

// An unknown pid does nothing. When called from within a process's own request, that process is
// destroyed before this returns, so its members must not be touched afterwards.
void KoServer::ReallyKillProcess(uint32_t pid) {
  for (std::unique_ptr<KoProcess>& slot : processes_) {
    if (!slot || slot->pid_ != pid) continue;
    ReleaseSlot(slot);
    kocomm::PipeRing::reapZombies();
    return;
  }
}

void KoServer::KillAllProcesses() {
  for (std::unique_ptr<KoProcess>& slot : processes_)
    if (slot) ReleaseSlot(slot);
  kocomm::PipeRing::reapZombies();
}

void KoServer::CleanProcessTable() {
  bool released = false;
  for (std::unique_ptr<KoProcess>& slot : processes_) {
    if (!slot || slot->CheckAlive()) continue;
    // The first sweep that finds a process dead only counts it, and the next one releases it.
    // AcceptOne sweeps as well as Run, so both can fall within one round of the loop.
    if (slot->deadSweeps_++ > 0) {
      kopf::showMessage(kServerCaption, "found dead process");
      ReleaseSlot(slot);
      released = true;
    }
  }
  // Reaping waits until the walk is over and happens once, however many processes were released.
  if (released) kocomm::PipeRing::reapZombies();
}
