/*
 * Writes append to the body and reads advance readAt through it, so values must be read in the
 * order and with the types they were written.
 */
#include "support/fakelockchannel.h"

#include "kotypes/kotypemgr.h"

namespace kolutest {

namespace {
constexpr int kErrProtocol = -2503;
constexpr int kErrLostData = -2504;
constexpr KoDataFormat kMemoryValues = 8;
}  // namespace

int FakeLockChannel::WriteValue(const void* source, KoTypeId code, uint32_t count) {
  uint32_t length = KoTypeMgr::DiskLenGet(code, source, KoDF_LITTLE, count, kMemoryValues);
  // Checked before the body grows, so a refused write leaves it unchanged: 3 bytes plus a 2-byte
  // value exceed a limit of 4.
  if (body.size() + length > writeLimit) return kErrLostData;
  size_t at = body.size();
  body.resize(at + length);
  if (KoTypeMgr::Store(code, body.data() + at, source, KoDF_LITTLE, count) != length) return kErrProtocol;
  return 0;
}

int FakeLockChannel::ReadValue(void* destination, KoTypeId code, uint32_t count) {
  // Also keeps the subtraction below from wrapping.
  if (readAt >= body.size()) return kErrProtocol;
  uint32_t left = static_cast<uint32_t>(body.size() - readAt);
  uint32_t used = KoTypeMgr::Load(code, destination, body.data() + readAt, KoDF_LITTLE, count, left);
  if (used == KoLOAD_FAILED || used > left) return kErrLostData;
  readAt += used;
  return 0;
}

int FakeLockChannel::WriteEnum(int32_t value) {
  // Only the low 16 bits travel, and reading does not extend the sign: -1 comes back as 65535.
  uint16_t word = static_cast<uint16_t>(value);
  return WriteValue(&word, kWireWord, 1);
}

int FakeLockChannel::ReadEnum(int32_t& value) {
  uint16_t word = 0;
  int rc = ReadValue(&word, kWireWord, 1);
  if (rc == 0) value = word;
  return rc;
}

}  // namespace kolutest
