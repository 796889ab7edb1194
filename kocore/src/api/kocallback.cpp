/*
 * Gives each callback object its own serial number, under which the watch registry is purged when
 * the object dies, and lets a method reference call an object through one of three method
 * signatures.
 */
#include "kocore/kocallback.h"

#include <atomic>

#include "api/kowatchreg.h"
#include "kocore/konote.h"

namespace {

// Serial numbers of callback objects, from 1; constant-initialised, touched under the API lock.
std::atomic<uint32_t> callbackCounter{0};

constexpr int kConversionKeep = 0;
constexpr int kConversionLeaveOld = 6;
constexpr uint16_t kConversionAsked = 2;

}  // namespace

KoCallback::KoCallback() : serial_(++callbackCounter) {}

// A copy takes a fresh serial, so destroying it purges nothing registered under the original's.
KoCallback::KoCallback(const KoCallback&) : serial_(++callbackCounter) {}

KoCallback::~KoCallback() {
  if (KoWatchRegistry* registry = KoWatchRegistry::Get()) registry->Purge(serial_);
  serial_ = 0;
}

int KoCallback::Notify(KoObjectNote*) { return 0; }

void KoMethodRef::Set(KoCallback* object, ActionMethod method) {
  object_ = object;
  action_ = method;
}

void KoMethodRef::Set(KoCallback* object, NoteMethod method) {
  object_ = object;
  note_ = method;
}

void KoMethodRef::Set(KoCallback* object, ValueMethod method) {
  object_ = object;
  value_ = method;
}

int KoMethodRef::Call() {
  if (object_ == nullptr || action_ == nullptr) return 0;
  return (object_->*action_)();
}

int KoMethodRef::Call(KoObjectNote* note) {
  if (object_ == nullptr) return 0;
  if (note_ == nullptr) return object_->Notify(note);
  return (object_->*note_)(note);
}

int KoMethodRef::Call(int value) {
  if (object_ == nullptr) return 0;
  // Without a value method the value is dropped and the action method runs; if that is missing
  // too, the result is 0.
  if (value_ == nullptr) return Call();
  return (object_->*value_)(value);
}

int KoDefaultObjectConversion(KoVersionInfo& info) {
  if (info.storedDesc == nullptr || info.compiledDesc == nullptr) {
    info.field1 = 0;
    return kConversionKeep;
  }
  // Stored version 5 against compiled version 3 with value 2 gives 6; equal versions or another
  // value give 0.
  if (info.compiledClass.version < info.storedClass.version && info.value == kConversionAsked) {
    return kConversionLeaveOld;
  }
  return kConversionKeep;
}
