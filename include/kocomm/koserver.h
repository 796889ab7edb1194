#pragma once
// The skeleton of a single-threaded TCP server: two listening pipes (the service and the
// superuser line), a table of up to 1024 connections, and a loop that polls every pipe and
// hands each connection with data to its process. Subclasses decide what a connection is
// (MakeNewProcess) and what it does with a message (DoWork).
//
// While a connection is served (Exec and DoWork), each message it reads or writes (a run of
// reads, then a run of writes) gets KOTIMEOUT in all, and a connection whose transfer timed out
// is disconnected: a slow or hostile peer holds the server for a time-out per message at most.
//
// The superuser line listens on the loopback address unless told otherwise: by
// KoServer::SetSuperuserAddress before the server is built, else by the environment variable
// KOSUADDRESS. Either takes a host in host notation ("&a.b.c.d" or a name), or "off" to have
// no superuser line at all.
#include <atomic>
#include <cstdint>
#include <memory>

#include "kocomm/kopipe.h"

class KoServer;
class KoListenPipe;

// One accepted connection.
class KOCOMM_API KoProcess : public KoPipeHandler {
 public:
  // Binds the pipe's handler to this process's HandleEvent. The pipe goes with the process: its
  // destructor hands it to the dispatcher.
  explicit KoProcess(KoPipe* pipe);
  // Runs Exec, then the server's DoWork unless Exec removed the process.
  int HandleEvent() override;
  // Closes the pipe and leaves it as a zombie for the dispatcher to free.
  ~KoProcess() override;
  virtual int RunDoWork();
  virtual const char* GetProcessInfo();
  virtual void Exec(KoServer* server);

  // The creation time as the C library's ctime text without the line end.
  const char* GetCreationTime();
  unsigned short CheckAlive() const { return state_ != kDead; }
  void RunAsThread(KoServer* server);

  uint32_t GetPID() const { return pid_; }
  KoPipe* GetPipe() const { return pipe_; }
  // Marks the process dead: the server no longer serves it and sweeps it from its table.
  void MarkDead() { state_ = kDead; }

  static constexpr int kLive = 0;
  static constexpr int kDead = 1;
  // The PID of the next process; the server's constructor resets it to 0.
  static uint32_t IdCount;

 protected:
  uint32_t pid_;
  KoPipe* pipe_;
  int state_;
  int64_t created_;  // seconds since 1970
  int deadSweeps_;

 private:
  char createdText_[32];
  friend class KoServer;
};

class KOCOMM_API KoServer : public KoPipeHandler {
 public:
  static constexpr int kProcessSlots = 1024;

  // Listens on the service (service notation) and on the superuser service next to it: "_"
  // before a service name, the port plus one for "&port".
  explicit KoServer(const char* service);
  int HandleLocalListenRequest() override;
  int HandleRemoteListenRequest() override;
  int HandleSULocalListenRequest() override;
  int HandleSURemoteListenRequest() override;
  ~KoServer() override;
  // A new process for an accepted pipe, owned by the table from then on; null refuses it.
  virtual KoProcess* MakeNewProcess(KoPipe* pipe);
  // Serves one message of a process that the table holds. The process may be killed meanwhile
  // (KillProcess): it must not be used after that.
  virtual void DoWork(KoProcess* process);
  // Ends Run after the current pass; may be called from any thread.
  virtual void ShutDown();
  // One poll of every pipe; blocks until traffic, ShutDown or Terminate.
  virtual void WaitForEvent();
  virtual void InstallHandlers();

  void Run();
  // The table owns its processes; every removal below takes the same path: the slot is freed,
  // the process deleted, and its pipe, handed to the dispatcher, freed at once unless in use.
  //
  // The process with that PID, or null.
  KoProcess* GetProcess(uint32_t pid) const;
  KoProcess* ProcessInSlot(int slot) const;
  void KillProcess(uint32_t pid);
  void ReallyKillProcess(uint32_t pid);
  void KillAllProcesses();
  // Deletes the processes found dead by two sweeps in a row.
  void CleanProcessTable();
  // Gives the pipe a process in the first free slot; a full table closes and deletes it.
  void FindNewSlot(KoPipe* pipe, int superuser);

  // Where the service listens (host notation); null, the default, is every local address.
  static void SetListenAddress(const char* host);
  // Where the superuser line listens; null returns to KOSUADDRESS, else the loopback address.
  static void SetSuperuserAddress(const char* host);

  static KoServer* ServerProcessContext;

 protected:
  KoListenPipe* localListen_;    // never built
  KoListenPipe* suLocalListen_;  // never built
  KoListenPipe* remoteListen_;
  KoListenPipe* suRemoteListen_;
  std::atomic<int> stop_;

 private:
  // Read through ProcessInSlot and GetProcess; written only by FindNewSlot and ReleaseSlot.
  std::unique_ptr<KoProcess> processes_[kProcessSlots];
  int AcceptOne(KoListenPipe* listener, bool superuser);
  // The one way out of the table: frees the slot, then deletes its process.
  static void ReleaseSlot(std::unique_ptr<KoProcess>& slot);
  KoListenPipe* OpenListener(const char* service, const char* host, const char* failText,
                             const char* modeText);
};

// Makes Run of the server return after its current pass; any thread. Answers 0.
extern "C" KOCOMM_API int Terminate(int code);
