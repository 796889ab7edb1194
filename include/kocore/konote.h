#pragma once
// Notes handed to application callbacks: a watch event on an object (KoObjectNote), an
// information message of the server (KoInformation), the object-conversion decision
// (KoVersionInfo); and the identity of a client connection as the object-state answers show
// it (KoClientId).
//
// The objects of a note are named by their references; the database they belong to is the one
// whose callback receives the note.
#include <cstdint>

#include "kocore/kocore_export.h"
#include "kocore/kolockwatch.h"
#include "kotypes/koref.h"
#include "kotypes/kostring.h"

class KoMetaType;

class KOCORE_API KoNote {
 public:
  virtual ~KoNote() = default;
  virtual int GetID() = 0;
};

// Note kinds answered by GetID.
constexpr int KoNOTE_OBJECT = 1;
constexpr int KoNOTE_INFORMATION = 2;
constexpr int KoNOTE_VERSION = 3;

class KOCORE_API KoObjectNote : public KoNote {
 public:
  KoObjectNote() = default;
  KoObjectNote(const KoRef& object, const KoRef& watchedObject, uint16_t event, KoDepthMode depth,
               uint16_t value)
      : object_(object), watched_(watchedObject), event_(event), depth_(depth), value_(value) {}
  int GetID() override { return KoNOTE_OBJECT; }

  const KoRef& GetObject() const { return object_; }
  // The root of a deep watch, else the object itself.
  const KoRef& GetWatchedObject() const { return watched_; }
  uint16_t GetEvent() const { return event_; }
  KoDepthMode GetDepth() const { return depth_; }
  uint16_t GetValue() const { return value_; }

 private:
  KoRef object_;
  KoRef watched_;
  uint16_t event_ = 0;
  KoDepthMode depth_ = KoDM_OBJECT;
  uint16_t value_ = 0;
};

class KOCORE_API KoInformation : public KoNote {
 public:
  KoInformation() = default;
  KoInformation(const KoString& text1, const KoString& text2, int32_t code)
      : text1_(text1), text2_(text2), code_(code) {}
  int GetID() override { return KoNOTE_INFORMATION; }
  const KoString& GetText1() const { return text1_; }
  const KoString& GetText2() const { return text2_; }
  int32_t GetCode() const { return code_; }

 private:
  KoString text1_;
  KoString text2_;
  int32_t code_ = 0;
};

class KOCORE_API KoVersionInfo : public KoNote {
 public:
  int GetID() override { return KoNOTE_VERSION; }

  KoMetaType* storedDesc = nullptr;
  KoMetaType* compiledDesc = nullptr;
  uint16_t value = 0;
  KoRef object;
  int32_t field1 = 0;
  int32_t field2 = 0;
  int32_t field3 = 0;
  // The class ids of the two descriptions, filled beside them by the dictionary so that the
  // conversion rule can be decided without the description classes.
  KoClassId storedClass;
  KoClassId compiledClass;
};

// The default conversion decision: 6 (leave unconverted) when the compiled class version is
// older than the stored one and the note's value is 2, else 0; without both descriptions the
// first field is cleared and the answer is 0.
KOCORE_API int KoDefaultObjectConversion(KoVersionInfo& info);

class KOCORE_API KoClientId {
 public:
  KoClientId() = default;
  KoClientId(uint32_t process, uint32_t identity) : process_(process), identity_(identity) {}
  operator uint32_t() const { return identity_; }
  KoClientId& operator=(uint32_t identity) {
    identity_ = identity;
    return *this;
  }
  uint32_t GetProcess() const { return process_; }
  uint32_t GetIdentity() const { return identity_; }
  void SetProcess(uint32_t process) { process_ = process; }
  int operator==(const KoClientId& other) const {
    return process_ == other.process_ && identity_ == other.identity_;
  }

 private:
  uint32_t process_ = 0;
  uint32_t identity_ = 0;
};
