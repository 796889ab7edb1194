// The superuser line's packets, 1024 bytes in both directions:
//
//   offset  length  content
//   0       4       command or reply code: ASCII decimal digits, NUL-terminated
//   4       1020    argument or text: ASCII, NUL-terminated
//
// Commands: 1 list the connections, 2 disconnect the PID given as argument, 4 shut the server
// down, 8 close this line. The list is one "32" packet per live connection and a "64" packet.
#include "kocomm/kosuproc.h"

#include <cstdlib>
#include <cstring>

#include "kopf/diag.h"

namespace {

constexpr int kPacketBytes = 1024;
constexpr int kCodeBytes = 4;
constexpr int kTextBytes = kPacketBytes - kCodeBytes;

constexpr long kListCommand = 1;
constexpr long kKillCommand = 2;
constexpr long kShutDownCommand = 4;
constexpr long kCloseCommand = 8;
constexpr char kListEntryCode[] = "32";
constexpr char kListEndCode[] = "64";

struct Packet {
  char bytes[kPacketBytes];
  char* code() { return bytes; }
  char* text() { return bytes + kCodeBytes; }
};

// The leading decimal number of a NUL-terminated field, as atol reads it; -1 when it has none
// or it is out of range.
long long fieldNumber(const char* field) {
  char* end = nullptr;
  long long value = std::strtoll(field, &end, 10);
  return end == field ? -1 : value;
}

}  // namespace

KoSuProcess::KoSuProcess(KoPipe* pipe) : KoProcess(pipe) {}
KoSuProcess::~KoSuProcess() = default;
int KoSuProcess::RunDoWork() { return 0; }
const char* KoSuProcess::GetProcessInfo() { return "Superuser"; }

void KoSuProcess::Disconnect(KoServer* server) {
  char text[64];
  kopf::formatText(text, sizeof text, "koserver: disconnecting PID (%lu).", static_cast<unsigned long>(pid_));
  kopf::debugOutput(text);
  server->KillProcess(pid_);
}

void KoSuProcess::Exec(KoServer* server) {
  if (!server || !pipe_) return;
  Packet packet;
  int n = pipe_->Read(packet.bytes, kPacketBytes);
  if (n == 0) return;
  if (n != kPacketBytes) {
    Disconnect(server);
    return;
  }
  // The peer's texts are read only up to terminators of our own.
  packet.code()[kCodeBytes - 1] = '\0';
  packet.bytes[kPacketBytes - 1] = '\0';
  switch (fieldNumber(packet.code())) {
    case kListCommand:
      ListProcesses(server);
      return;
    case kKillCommand: {
      long long pid = fieldNumber(packet.text());
      if (pid >= 0 && pid <= static_cast<long long>(UINT32_MAX))
        server->KillProcess(static_cast<uint32_t>(pid));
      return;
    }
    case kShutDownCommand:
      server->ShutDown();
      return;
    case kCloseCommand:
      server->KillProcess(pid_);
      return;
    default:
      kopf::debugOutput("koserver: protocol error on superuser line\n");
      server->KillProcess(pid_);
      return;
  }
}

void KoSuProcess::ListProcesses(KoServer* server) {
  Packet packet;
  for (int slot = 0; slot < KoServer::kProcessSlots; ++slot) {
    KoProcess* process = server->ProcessInSlot(slot);
    if (!process || !process->CheckAlive()) continue;
    std::memset(packet.bytes, 0, sizeof packet.bytes);
    std::memcpy(packet.code(), kListEntryCode, sizeof kListEntryCode);
    KoPipe* pipe = process->GetPipe();
    const char* info = process->GetProcessInfo();
    kopf::formatText(packet.text(), kTextBytes, "Slot: %d PID: %lu Created: %s Info: %s State: %s", slot,
                     static_cast<unsigned long>(process->GetPID()), process->GetCreationTime(),
                     info ? info : "", pipe && pipe->GetPipeState() == KoPIPE_IDLE ? "idle" : "active");
    // A line that does not take a whole packet is given up, not fed a truncated list.
    if (pipe_->Write(packet.bytes, kPacketBytes) != kPacketBytes) {
      Disconnect(server);
      return;
    }
  }
  std::memset(packet.bytes, 0, sizeof packet.bytes);
  std::memcpy(packet.code(), kListEndCode, sizeof kListEndCode);
  if (pipe_->Write(packet.bytes, kPacketBytes) != kPacketBytes) Disconnect(server);
}
