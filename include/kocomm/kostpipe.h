#pragma once
// The stream pipe: the ring membership, the modes, waiting, and byte transfers with time-outs
// that every socket pipe shares.
#include <cstdint>

#include "kocomm/kopipe.h"

namespace kocomm {
struct PipeRing;
class PipeTurn;
}  // namespace kocomm

class KOCOMM_API KoStreamPipe : public KoPipe {
 public:
  int SetPipeMode(int mode) override;
  // Critical depth + 1; answers the new depth.
  int EnterCritical() override;
  // -1 at depth 0, else depth - 1 and 1.
  int LeaveCritical() override;
  int Wait() override;
  int Signal() override;
  int Read(void* buffer, int count) override;
  int Write(const void* buffer, int count) override;
  // 0 when already inactive, 1 closed, -1 when the socket could not be closed.
  int ClosePipe() override;
  ~KoStreamPipe() override;

  // Kept for the interface; nothing reads it (sends never raise a signal here).
  static int SignalMode;
  static void SetNoSignalMode();
  int RemoveFromChain();

 protected:
  KoStreamPipe();

  int wakeCount_;
  int inHandler_;  // calls in progress on the pipe (its handler, an owner's turn, Wait, Write);
                   // the pipe is not freed while above 0
  int criticalDepth_;
  kocomm::PipeTurn* turn_;  // the owner's turn in progress, or null
  KoStreamPipe* next_;
  KoStreamPipe* previous_;
  int socket_;  // a platform socket handle, -1 until opened

 private:
  bool KeepForDispatcher() override;
  // The deadline of a transfer starting now; takes the pipe out of the idle state.
  int64_t TransferDeadline(bool reading);
  // A transfer that moved fewer bytes than asked has timed out: the pipe becomes idle.
  void EndTransfer(int done, int count);
  // Waits until the socket is ready for want (read or write) or millis pass; an error on the
  // socket is traced with exceptionTrace (one %d, the socket).
  int WaitReady(short want, int millis, bool pollOthers, bool* others, const char* exceptionTrace);
  friend struct kocomm::PipeRing;
};
