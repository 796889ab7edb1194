/*
 * Enroll hands out the key under which a client's index changes are filed and listens to its
 * session, so that SessionEnded can drop those changes from each registered file. Files and
 * sessions are held as plain pointers and are not owned.
 */
#include "object/kotxsessions.h"

#include <algorithm>

KoTxIndexSessions::~KoTxIndexSessions() {
  // Sessions may outlive this object and must not call a listener that is gone.
  for (KoClientSession* s : sessions_) s->RemoveListener(this);
}

KoTxClientKey KoTxIndexSessions::KeyOf(const KoClientSession* client) {
  if (client == nullptr) return KoTxClientKey{};
  return KoTxClientKey{client->GetProcessId(), client->GetSerial()};
}

void KoTxIndexSessions::AddFile(KoTxIndexFile* file) {
  if (std::find(files_.begin(), files_.end(), file) == files_.end()) files_.push_back(file);
}

void KoTxIndexSessions::RemoveFile(KoTxIndexFile* file) {
  files_.erase(std::remove(files_.begin(), files_.end(), file), files_.end());
}

KoTxClientKey KoTxIndexSessions::Enroll(KoClientRef client) {
  // A null or ended client still gets its key, but is not listened to.
  if (client != nullptr && !client->IsEnded() &&
      std::find(sessions_.begin(), sessions_.end(), client) == sessions_.end()) {
    client->AddListener(this);
    sessions_.push_back(client);
  }
  return KeyOf(client);
}

void KoTxIndexSessions::SessionEnded(const KoClientSession& session) {
  KoTxClientKey key = KeyOf(&session);
  for (KoTxIndexFile* file : files_) file->DropClient(key);
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), &session), sessions_.end());
}
