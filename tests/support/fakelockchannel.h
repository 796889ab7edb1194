#pragma once
// A request channel reduced to one message body, for tests of wire forms: values are written
// and read with the type manager's little-endian disk form, enumerations as words (peers of
// version 10 and above), and reads never pass the end of what was written.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lock/kostatechannel.h"

namespace kolutest {

class FakeLockChannel : public KoStateChannel {
 public:
  explicit FakeLockChannel(int peerVersion) : version_(peerVersion) {}
  int GetPeerVersion() override { return version_; }
  int ReadValue(void* destination, KoTypeId code, uint32_t count) override;
  int WriteValue(const void* source, KoTypeId code, uint32_t count) override;
  int ReadEnum(int32_t& value) override;
  int WriteEnum(int32_t value) override;

  std::vector<uint8_t> body;
  size_t readAt = 0;
  // A write fails with -2504 once the body would pass this size.
  size_t writeLimit = SIZE_MAX;

 private:
  int version_;
};

}  // namespace kolutest
