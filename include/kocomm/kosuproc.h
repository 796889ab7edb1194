#pragma once
// The superuser line: a connection on the server's second service that takes fixed 1024-byte
// command packets from an administration tool.
#include "kocomm/koserver.h"

class KOCOMM_API KoSuProcess : public KoProcess {
 public:
  explicit KoSuProcess(KoPipe* pipe);
  ~KoSuProcess() override;
  int RunDoWork() override;  // 0: the server's DoWork never runs for the line
  const char* GetProcessInfo() override;
  // Reads and carries out one command packet.
  void Exec(KoServer* server) override;
  // Writes one "32" packet per live connection, then the "64" packet.
  void ListProcesses(KoServer* server);

 private:
  void Disconnect(KoServer* server);
};
