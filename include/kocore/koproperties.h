#pragma once
// KoProperties: the 16-bit property flag word every stored object carries in its record header.
// It tells whether system records exist for the object: bit 0x1 a persistent lock record,
// bit 0x2 a check-out record; the other bits stay 0.
#include <cstdint>

#include "kocore/kocore_export.h"

class KoOnDemand;

constexpr uint16_t KoPROP_PERSISTENT_LOCK = 0x0001;
constexpr uint16_t KoPROP_CHECK_OUT = 0x0002;

class KOCORE_API KoProperties {
 public:
  KoProperties() = default;
  KoProperties(const KoProperties& other) = default;
  // The word as stored.
  KoProperties(uint16_t stored) : flags_(stored) {}
  KoProperties& operator=(const KoProperties& other) = default;
  KoProperties& operator=(uint16_t stored) {
    flags_ = stored;
    return *this;
  }
  operator uint16_t() const { return flags_; }

  void SetPersistentLock() { flags_ = static_cast<uint16_t>(flags_ | KoPROP_PERSISTENT_LOCK); }
  void UnsetPersistentLock() { flags_ = static_cast<uint16_t>(flags_ & ~KoPROP_PERSISTENT_LOCK); }
  // 1 when the object has a persistent lock record, else 0.
  uint16_t GetPersistentLock() const { return flags_ & KoPROP_PERSISTENT_LOCK; }
  void SetCheckOutProperty() { flags_ = static_cast<uint16_t>(flags_ | KoPROP_CHECK_OUT); }
  void UnsetCheckOutProperty() { flags_ = static_cast<uint16_t>(flags_ & ~KoPROP_CHECK_OUT); }
  // 2 when the object has a check-out record, else 0.
  uint16_t GetCheckOutProperty() const { return flags_ & KoPROP_CHECK_OUT; }

  // Deletes the object's check-out record and the persistent lock record it points to, found
  // in the object's database by the object they belong to; then both bits are cleared. 2703
  // when neither bit is set (nothing is asked), -2054 when not exactly one record is found (the
  // bits stay); failures of the query and of the delete pass through.
  int DeleteCheckOutProperty(KoOnDemand* obj);
  // DeleteCheckOutProperty when the check-out bit is set, else 0.
  int DeleteCheckOutPropertyIfSet(KoOnDemand* obj);

 private:
  uint16_t flags_ = 0;
};
