/*
 * Gives each connection a serial number and tells the registered listeners once when it ends, by
 * End or by the destructor. The ended flag is set before anyone is told, and from then on no
 * listener is taken in, so a callback can neither start a second round nor register again.
 */
#include "lock/koclientsession.h"

#include <algorithm>
#include <atomic>

namespace {

constexpr int kErrNotLoggedIn = -2308;
constexpr int16_t kNoLogin = 0;
constexpr int16_t kAnyUser = -3;

// Sessions are numbered from 1; 0 stands for the null client. Constant-initialised.
std::atomic<uint32_t> sessionCounter{0};

}  // namespace

KoClientSession::KoClientSession(uint32_t processId, const KoString& clientName)
    : serial_(++sessionCounter), processId_(processId), clientName_(clientName) {}

KoClientSession::~KoClientSession() { End(); }

void KoClientSession::SetLogin(const KoString& userName, int16_t userId) {
  loginName_ = userName;
  loginId_ = userId;
}

// Name and id are filled in even when the answer is -2308.
int KoClientSession::GetLoginUser(KoString& userName, int16_t& userId) const {
  userName = loginName_;
  userId = loginId_;
  return (loginId_ == kNoLogin || loginId_ == kAnyUser) ? kErrNotLoggedIn : 0;
}

void KoClientSession::AddListener(KoSessionListener* listener) {
  if (ended_) return;
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
    listeners_.push_back(listener);
}

void KoClientSession::RemoveListener(KoSessionListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void KoClientSession::End() {
  if (ended_) return;
  ended_ = 1;
  // A listener may remove itself while it is told; work on a copy.
  std::vector<KoSessionListener*> told;
  // After the swap a RemoveListener from a callback meets an empty list and leaves the loop
  // undisturbed.
  told.swap(listeners_);
  for (KoSessionListener* listener : told) listener->SessionEnded(*this);
}
