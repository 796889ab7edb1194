#pragma once
// Callbacks: the base of everything that can receive a watch note (KoCallback), the bound
// member function that a watch or an exception manager calls (KoMethodRef), and the two
// application interfaces for long-operation progress and for errors (KoActionCallback,
// KoExceptionCallback).
//
// Every KoCallback carries a process-wide serial number (1, 2, 3 ... in construction order); a
// watch names its target object by that number. The counter is touched only under the API lock.
#include <cstdint>

#include "kocore/kocore_export.h"
#include "kocore/kosetimage.h"

class KoObjectNote;
class KoInformation;
class KoVersionInfo;

// Virtual operations in slot order, after the two of the set image: _Notify, the destructor,
// Notify. A callback object is a set image (kosetimage.h), so that an object set, which is one,
// answers the record layer at its own address; every other callback object is no object set.
class KOCORE_API KoCallback : public KoSetImage {
 protected:
  virtual int _Notify(KoObjectNote* note) { return Notify(note); }

 public:
  KoCallback();
  // A copy is a new callback object: it takes a serial number of its own.
  KoCallback(const KoCallback& other);
  KoCallback& operator=(const KoCallback&) { return *this; }
  // Leaves the watch registry: every entry that names this object goes, whatever the counts.
  virtual ~KoCallback();

  virtual int Notify(KoObjectNote* note);

  uint32_t GetSerial() const { return serial_; }
  int32_t GetRegistrationCount() const { return registrations_; }

 private:
  friend class KoWatchRegistry;
  uint32_t serial_;
  int32_t registrations_ = 0;  // how many registry entries name this object as callback
};

class KOCORE_API KoMethodRef {
 public:
  using ActionMethod = int (KoCallback::*)();
  using NoteMethod = int (KoCallback::*)(KoObjectNote*);
  using ValueMethod = int (KoCallback::*)(int);

  KoMethodRef() = default;
  KoMethodRef(KoCallback* object, ActionMethod method) : object_(object), action_(method) {}
  KoMethodRef(KoCallback* object, NoteMethod method) : object_(object), note_(method) {}
  KoMethodRef(KoCallback* object, ValueMethod method) : object_(object), value_(method) {}

  // Each sets the object and one method and leaves the other two methods as they were.
  void Set(KoCallback* object, ActionMethod method);
  void Set(KoCallback* object, NoteMethod method);
  void Set(KoCallback* object, ValueMethod method);

  // The action method; 0 without object or method.
  int Call();
  // The note method, else the object's own Notify; 0 without object.
  int Call(KoObjectNote* note);
  // The value method, else Call(); 0 without object.
  int Call(int value);

  KoCallback* GetObject() const { return object_; }
  int HasActionMethod() const { return action_ != nullptr; }
  int HasValueMethod() const { return value_ != nullptr; }

 private:
  KoCallback* object_ = nullptr;
  ActionMethod action_ = nullptr;
  NoteMethod note_ = nullptr;
  ValueMethod value_ = nullptr;
};

class KOCORE_API KoActionCallback : public KoCallback {
 public:
  virtual int ActionStarting() { return 0; }
  virtual int ActionTerminated() { return 0; }
  virtual int ActionPending(int) { return 0; }
};

class KOCORE_API KoExceptionCallback : public KoCallback {
 public:
  virtual int Error(int) { return 0; }
  virtual int Information(KoInformation&) { return 0; }
  virtual int DetermineObjectConversion(KoVersionInfo&) { return 0; }
  virtual int HandleObjectConversion(KoVersionInfo&) { return 0; }
};
