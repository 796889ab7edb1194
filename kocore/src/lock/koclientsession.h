#pragma once
// KoClientSession: the identity of one client connection as the lock model and the private
// index changes see it. A server makes one per connection; a local database works for the null
// client (a null session pointer).
//
// Each session takes a serial number of its own, so that a later connection never passes for an
// earlier one, and it tells every listener when it ends, so that no lock, watch, use or private
// change outlives the connection that made it. A session ends once: explicitly through End, or
// at the latest when it is destroyed.
#include <cstdint>
#include <vector>

#include "kotypes/kostring.h"

class KoClientSession;

// Whoever keeps state per client (a descriptor table, a private index view) listens for the end
// of the sessions it keeps state for.
class KoSessionListener {
 public:
  virtual void SessionEnded(const KoClientSession& session) = 0;

 protected:
  ~KoSessionListener() = default;
};

class KoClientSession {
 public:
  KoClientSession(uint32_t processId, const KoString& clientName);
  ~KoClientSession();
  KoClientSession(const KoClientSession&) = delete;
  KoClientSession& operator=(const KoClientSession&) = delete;

  uint32_t GetSerial() const { return serial_; }
  uint32_t GetProcessId() const { return processId_; }
  const KoString& GetClientName() const { return clientName_; }

  // The user logged in on this connection; id 0 while nobody is.
  void SetLogin(const KoString& userName, int16_t userId);
  // Name and id of the logged-in user; -2308 when nobody is (id 0, or -3 "any user").
  int GetLoginUser(KoString& userName, int16_t& userId) const;
  int16_t GetLoginId() const { return loginId_; }
  const KoString& GetLoginName() const { return loginName_; }

  // Registers a listener once; a listener that goes away first removes itself.
  void AddListener(KoSessionListener* listener);
  void RemoveListener(KoSessionListener* listener);
  // Tells every listener (in registration order) that the session ended; later calls do nothing.
  void End();
  int IsEnded() const { return ended_; }

 private:
  uint32_t serial_;
  uint32_t processId_;
  KoString clientName_;
  KoString loginName_;
  int16_t loginId_ = 0;
  int ended_ = 0;
  std::vector<KoSessionListener*> listeners_;
};

// The owner of a lock, watch or use: a session, or null for the local client.
using KoClientRef = KoClientSession*;

// 0 for the null client.
inline uint32_t clientSerial(KoClientRef client) { return client != nullptr ? client->GetSerial() : 0; }
inline bool sameClient(KoClientRef a, KoClientRef b) { return clientSerial(a) == clientSerial(b); }
