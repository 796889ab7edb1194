/*
 * Passes the progress, error, information and conversion events of a base on to the handlers an
 * application has set. Progress and error events have two kinds of receiver, a method reference
 * and a callback object, and the method reference wins when it has an object. Information and
 * conversion events go to the exception callback alone. The manager stores plain pointers to the
 * callback objects and deletes none of them, so they must outlive their registration.
 */
#include "kocore/koexcmgr.h"

#include <utility>

#include "kocore/kobase.h"
#include "kocore/konote.h"
#include "kocore/koroot.h"

namespace {
constexpr char kPendingRateKey[] = "ActionPendingRate";
constexpr short kPendingRateDefault = 0;
}  // namespace

// The rate is read from the configuration once, here; without a base or a KOLU instance the
// configuration is not asked.
KoExcMgr::KoExcMgr(KoBase* base) : base_(base) {
  if (base != nullptr && KoBase::KOLU() != nullptr) {
    pendingRate_ = KoBase::KOLU()->GetConfigShort(kPendingRateKey, kPendingRateDefault);
  }
}

// The previous callback is returned so that a caller can put it back after its own operation.
KoActionCallback* KoExcMgr::ChangeActionCallback(KoActionCallback* callback) {
  KoActionCallback* previous = std::exchange(actionCallback_, callback);
  RaisePendingRate();
  return previous;
}

KoMethodRef KoExcMgr::ChangeActionStarting(KoMethodRef& method) { return std::exchange(starting_, method); }

KoMethodRef KoExcMgr::ChangeActionPending(KoMethodRef& method) {
  KoMethodRef previous = std::exchange(pending_, method);
  RaisePendingRate();
  return previous;
}

KoMethodRef KoExcMgr::ChangeActionTerminated(KoMethodRef& method) {
  return std::exchange(terminated_, method);
}

KoMethodRef KoExcMgr::ChangeError(KoMethodRef& method) { return std::exchange(error_, method); }

void KoExcMgr::SetActionStarting(KoCallback* object, int (KoCallback::*method)()) {
  starting_.Set(object, method);
}

void KoExcMgr::SetActionPending(KoCallback* object, int (KoCallback::*method)(int)) {
  pending_.Set(object, method);
  RaisePendingRate();
}

void KoExcMgr::SetActionTerminated(KoCallback* object, int (KoCallback::*method)()) {
  terminated_.Set(object, method);
}

void KoExcMgr::SetError(KoCallback* object, int (KoCallback::*method)(int)) { error_.Set(object, method); }

KoExceptionCallback* KoExcMgr::ChangeExceptionCallback(KoExceptionCallback* callback) {
  KoExceptionCallback* previous = exceptionCallback_;
  exceptionCallback_ = callback;
  return previous;
}

int KoExcMgr::ActionStarting() {
  if (starting_.GetObject() != nullptr) return starting_.Call();
  return actionCallback_ != nullptr ? actionCallback_->ActionStarting() : 0;
}

// One receiver at most gets the event; with none set the answer is 0.
int KoExcMgr::ActionPending(int value) {
  if (pending_.GetObject() != nullptr) return pending_.Call(value);
  return actionCallback_ != nullptr ? actionCallback_->ActionPending(value) : 0;
}

int KoExcMgr::ActionTerminated() {
  if (terminated_.GetObject() != nullptr) return terminated_.Call();
  return actionCallback_ != nullptr ? actionCallback_->ActionTerminated() : 0;
}

int KoExcMgr::Error(int code) {
  if (error_.GetObject() != nullptr) return error_.Call(code);
  return exceptionCallback_ != nullptr ? exceptionCallback_->Error(code) : 0;
}

int KoExcMgr::Information(KoInformation& info) {
  return exceptionCallback_ != nullptr ? exceptionCallback_->Information(info) : 0;
}

// Without a callback the answer comes from the default conversion routine, not a plain 0 as for
// the other events.
int KoExcMgr::DetermineObjectConversion(KoVersionInfo& info) {
  return exceptionCallback_ != nullptr ? exceptionCallback_->DetermineObjectConversion(info)
                                       : KoDefaultObjectConversion(info);
}

// With no receiver for pending events the rate is reported as 0, whatever was configured.
int KoExcMgr::GetActionPendingRate() const {
  return (actionCallback_ != nullptr || pending_.GetObject() != nullptr) ? pendingRate_ : 0;
}
