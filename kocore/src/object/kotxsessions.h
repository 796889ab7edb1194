#pragma once
// KoTxIndexSessions: ties the private index changes of a database's index files to the client
// sessions that made them. A client's changes are keyed by its session's serial, so a later
// connection never finds them, and they are dropped from every file when the session ends.
#include <vector>

#include "index/idxprivate.h"
#include "lock/koclientsession.h"

class KoTxIndexSessions : public KoSessionListener {
 public:
  KoTxIndexSessions() = default;
  ~KoTxIndexSessions();
  KoTxIndexSessions(const KoTxIndexSessions&) = delete;
  KoTxIndexSessions& operator=(const KoTxIndexSessions&) = delete;

  // The key of a client's private changes; the null (local) client has key 0.
  static KoTxClientKey KeyOf(const KoClientSession* client);

  void AddFile(KoTxIndexFile* file);
  void RemoveFile(KoTxIndexFile* file);
  // Starts listening to the client's session (once) and answers its key.
  KoTxClientKey Enroll(KoClientRef client);

  void SessionEnded(const KoClientSession& session) override;

 private:
  std::vector<KoTxIndexFile*> files_;
  std::vector<KoClientSession*> sessions_;
};
