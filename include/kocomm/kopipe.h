#pragma once
// Byte pipes to other processes and the interface of their owners.
//
// A pipe carries raw bytes: no framing, no byte-order conversion. Every pipe lives in one
// process-wide ring; a poll finds the pipes with data waiting and hands one at a time, round
// robin, to the member function of its owner that SetHandler bound. The ring, its counters
// and the pipes are not locked: only a thread holding the host's lock (SetCritSect) or the
// single thread of a server may touch them. Debug builds stop a thread that enters the ring
// while another one is inside it.
#include <cstddef>
#include <cstdint>
#include <new>

#include "kocomm/kocomm_export.h"

enum KoPipeState {
  KoPIPE_ACTIVE = 0,           // connected and usable
  KoPIPE_INACTIVE = 1,         // new or closed: Read, Write and Wait answer -2506
  KoPIPE_GENERAL_FAILURE = 2,  // a listening pipe whose Accept could not allocate the new pipe
  KoPIPE_NETWORK_FAILURE = 3,  // socket error or failed lookup
  KoPIPE_ZOMBIE = 4,           // its owner has gone; the dispatcher deletes it
  KoPIPE_IDLE = 5,             // the last transfer timed out short; usable
};

// Mode bits.
constexpr int KoPIPE_NONBLOCK = 1;    // short transfers may be offered to the caller for retry
constexpr int KoPIPE_ASYNC_READ = 2;  // Read returns what it has as soon as the socket is dry
constexpr int KoPIPE_DISPATCH = 8;    // data arriving are dispatched to the pipe's handler

// Fixed to int: a caller may pass any number, which MakePipe refuses.
enum KoPipeType : int { KoCLIENT_PIPE = 0, KoSERVER_PIPE = 1 };

// Status codes of the pipes (texts in the error table of kocore).
constexpr int KoPIPE_ERR_BROKEN = -2506;   // communication link is broken
constexpr int KoPIPE_ERR_TIMEOUT = -2510;  // communication timeout
constexpr int KoPIPE_ERR_UNKNOWN_HOST = -2512;
constexpr int KoPIPE_ERR_UNKNOWN_SERVICE = -2513;
constexpr int KoPIPE_ERR_NO_SOCKET = -2514;

// The owner of pipes. Every operation of the base does nothing and answers 0.
class KOCOMM_API KoPipeHandler {
 public:
  virtual void Dummy();
  // Called at the start of every poll for the handler of every usable pipe.
  virtual int FlushAllPipes();
  // The usual target of a pipe's handler binding.
  virtual int HandleEvent();
  virtual int HandleLocalListenRequest();
  virtual int HandleRemoteListenRequest();
  virtual int HandleSULocalListenRequest();
  virtual int HandleSURemoteListenRequest();
  virtual ~KoPipeHandler();
};

using KoPipeHandlerFunction = int (KoPipeHandler::*)();

class KOCOMM_API KoPipe {
 public:
  virtual int SetPipeMode(int mode) = 0;
  virtual int GetPipeMode();
  virtual int EnterCritical() = 0;
  virtual int LeaveCritical() = 0;
  // Polls all pipes until Signal was called: 0 (signalled or quiet end), -2510, -2506.
  virtual int Wait() = 0;
  virtual int Signal() = 0;
  // Exactly count bytes unless the link fails (-1, the pipe is closed), times out (the short
  // count; the pipe becomes idle) or the pipe is inactive (-2506). One transfer gets KOTIMEOUT
  // in all, however its bytes trickle in or out.
  virtual int Read(void* buffer, int count) = 0;
  virtual int Write(const void* buffer, int count) = 0;
  virtual int ClosePipe() = 0;
  virtual int Listen(const char* service) = 0;
  virtual KoPipe* Accept() = 0;
  virtual int Connect(const char* host, const char* service) = 0;
  virtual ~KoPipe();

  // Deleting a pipe that is in use (its handler runs, e.g. a callback that disconnects, or a
  // Wait or Write on it is in progress) closes it and marks it a zombie; the dispatcher frees
  // it once nothing uses it any more.
  static void operator delete(KoPipe* pipe, std::destroying_delete_t);
  // The allocation that pairs with it (the global heap).
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;

  // A new KoClientPipe or KoServerPipe, owned by the caller; null for another type.
  static KoPipe* MakePipe(KoPipeType type);
  void SetHandler(KoPipeHandler* object, KoPipeHandlerFunction function);
  // Calls the bound function when one is bound and the mode has KoPIPE_DISPATCH.
  void CallHandler();
  // The largest count the request channel passes to one Read or Write.
  static int MaxPacketSize();
  // "kopipe: " trace to the debugger output, only in trace mode 42.
  static void message(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // Ends the process on an internal inconsistency, through the platform's fatal hook.
  [[noreturn]] static void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

  int GetPipeState() const { return state_; }
  void SetPipeState(int state) { state_ = state; }
  bool IsUsable() const { return state_ == KoPIPE_ACTIVE || state_ == KoPIPE_IDLE; }
  bool HasHandler() const { return handlerObject_ != nullptr && handlerFunction_ != nullptr; }

 protected:
  KoPipe();
  KoPipe(const KoPipe&) = delete;
  KoPipe& operator=(const KoPipe&) = delete;

  int state_;
  int mode_;
  KoPipeHandler* handlerObject_;
  KoPipeHandlerFunction handlerFunction_;

 private:
  // Answers true when the pipe must outlive this deletion (see operator delete).
  virtual bool KeepForDispatcher();
};

// Sets the trace mode (42 traces), answers the previous one.
extern "C" KOCOMM_API int KoPipeSetVerboseMode(int mode);
// Switches the background tick on (1) or off (0), answers the previous setting.
extern "C" KOCOMM_API int UseTimer(int on);
// Describes this driver. Each argument may be null.
extern "C" KOCOMM_API void GETKODRIVERINFO(const char** compiler, int32_t* code, const char** description,
                                           const char** date, const char** name);
