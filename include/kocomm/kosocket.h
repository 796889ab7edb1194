#pragma once
// The socket pipes over TCP.
//
// Service notation (Listen, Connect): "&port" names a port number (base 0, so "&5000" and
// "&0x1388" are the same port); any other text is a name of the services database.
// Host notation (Connect, KoListenPipe::SetBindAddress): "&a.b.c.d" is a numeric IPv4 address;
// any other text is a host name (or dotted address) resolved by the system.
#include "kocomm/kostpipe.h"

// Listen and Connect fail (-1) and Accept answers null: the subclasses implement them.
class KOCOMM_API KoSocketPipe : public KoStreamPipe {
 public:
  KoSocketPipe();
  ~KoSocketPipe() override;
  int Listen(const char* service) override;
  KoPipe* Accept() override;
  int Connect(const char* host, const char* service) override;

 protected:
  // Makes the pipe the end of a connection that a listening pipe accepted: active, mode 0.
  void AdoptSocket(int acceptedSocket);
  friend class KoListenPipe;
};

// The connecting pipe of a client: KoPipe::MakePipe(KoCLIENT_PIPE).
class KOCOMM_API KoClientPipe : public KoSocketPipe {
 public:
  KoClientPipe();
  ~KoClientPipe() override;
  // 1 connected; -2512 unknown host; -2513 unknown service; -2514 no socket; -2510 time-out
  // (KOTIMEOUT seconds); -1 refused or failed.
  int Connect(const char* host, const char* service) override;
  virtual int OpenConnection(const char* host, const char* service);
};

// KoPipe::MakePipe(KoSERVER_PIPE); behaves as KoSocketPipe.
class KOCOMM_API KoServerPipe : public KoSocketPipe {
 public:
  KoServerPipe();
  ~KoServerPipe() override;
};

class KOCOMM_API KoListenPipe : public KoServerPipe {
 public:
  KoListenPipe();
  ~KoListenPipe() override;
  // The local address Listen binds to, in host notation; null (the default) is any address.
  // Answers -2512 when the host is unknown.
  int SetBindAddress(const char* host);
  // 1 listening; -1 failure (state KoPIPE_NETWORK_FAILURE).
  int Listen(const char* service) override;
  // A new active pipe for a waiting connection (the caller checks its state), or null when
  // none waits or no pipe could be allocated.
  KoPipe* Accept() override;

 private:
  uint32_t bindAddress_;
};
