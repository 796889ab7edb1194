#pragma once
// KoExcMgr: one per database. Routes the progress of long operations (starting, pending,
// terminated), errors, information messages and the object-conversion decision to the methods
// installed with KoMethodRefs, else to the installed callback objects, else to the library's
// defaults (which answer 0; conversion: KoDefaultObjectConversion).
#include "kocore/kocallback.h"
#include "kocore/kocore_export.h"

class KoBase;

class KOCORE_API KoExcMgr : public KoCallback {
 public:
  // The pending rate is "ActionPendingRate" (default 0) of the root's configuration when a base
  // is given and the root exists, else 0.
  explicit KoExcMgr(KoBase* base);

  KoActionCallback* ChangeActionCallback(KoActionCallback* callback);
  void SetActionCallback(KoActionCallback* callback) { ChangeActionCallback(callback); }
  KoMethodRef ChangeActionStarting(KoMethodRef& method);
  KoMethodRef ChangeActionPending(KoMethodRef& method);
  KoMethodRef ChangeActionTerminated(KoMethodRef& method);
  KoMethodRef ChangeError(KoMethodRef& method);
  void SetActionStarting(KoCallback* object, int (KoCallback::*method)());
  void SetActionPending(KoCallback* object, int (KoCallback::*method)(int));
  void SetActionTerminated(KoCallback* object, int (KoCallback::*method)());
  void SetError(KoCallback* object, int (KoCallback::*method)(int));
  KoExceptionCallback* ChangeExceptionCallback(KoExceptionCallback* callback);
  void SetExceptionCallback(KoExceptionCallback* callback) { ChangeExceptionCallback(callback); }

  virtual int ActionStarting();
  virtual int ActionPending(int value);
  virtual int ActionTerminated();
  virtual int Error(int code);
  virtual int Information(KoInformation& info);
  virtual int DetermineObjectConversion(KoVersionInfo& info);

  // The pending rate while an action callback object or a pending method is installed, else 0
  // (what the database answers as its action pending rate).
  int GetActionPendingRate() const;
  KoBase* GetBase() const { return base_; }

 private:
  void RaisePendingRate() {
    if (pendingRate_ == 0) pendingRate_ = 1;
  }

  KoBase* base_;
  int pendingRate_ = 0;
  KoMethodRef starting_;
  KoMethodRef pending_;
  KoMethodRef terminated_;
  KoMethodRef error_;
  KoActionCallback* actionCallback_ = nullptr;        // not owned
  KoExceptionCallback* exceptionCallback_ = nullptr;  // not owned
};
