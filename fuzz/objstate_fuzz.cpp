// Feeds arbitrary bytes to the readers of the object-state answers as a peer of some protocol
// version would send them: no reader may read past the message, and what one accepts must write
// back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kotypes/kotypemgr.h"
#include "lock/koobjstate.h"
#include "lock/kostatechannel.h"

namespace {

constexpr KoDataFormat kMemoryValues = 8;
constexpr int kVersions[] = {9, 51, 52, 53, 54, 63};

// One message body: reads from the input, writes to an output buffer.
class BodyChannel : public KoStateChannel {
 public:
  // The input bytes are not copied, so data must outlive the channel. One object serves both
  // directions: at_ moves through the input while out grows separately.
  BodyChannel(int version, const uint8_t* data, size_t size) : version_(version), data_(data), size_(size) {}
  int GetPeerVersion() override { return version_; }
  int ReadValue(void* destination, KoTypeId code, uint32_t count) override {
    if (at_ >= size_) return -2503;
    uint32_t left = static_cast<uint32_t>(size_ - at_);
    // Load is told how many bytes are left. at_ moves on only after a successful load, so
    // Consumed() counts accepted bytes alone.
    uint32_t used = KoTypeMgr::Load(code, destination, data_ + at_, KoDF_LITTLE, count, left);
    if (used == KoLOAD_FAILED) return -2504;
    if (used > left) std::abort();
    at_ += used;
    return 0;
  }
  int WriteValue(const void* source, KoTypeId code, uint32_t count) override {
    // The length is asked for first to make room in out. Store must then report that same length,
    // or the write fails and the target aborts.
    uint32_t length = KoTypeMgr::DiskLenGet(code, source, KoDF_LITTLE, count, kMemoryValues);
    size_t at = out.size();
    out.resize(at + length);
    return KoTypeMgr::Store(code, out.data() + at, source, KoDF_LITTLE, count) == length ? 0 : -2503;
  }
  int ReadEnum(int32_t& value) override {
    uint16_t word = 0;
    int rc = ReadValue(&word, kWireWord, 1);
    // Assigned even when the read failed, so callers must look at the status first. A word read
    // gives 0 to 65535, which WriteEnum narrows back without loss.
    value = word;
    return rc;
  }
  int WriteEnum(int32_t value) override {
    uint16_t word = static_cast<uint16_t>(value);
    return WriteValue(&word, kWireWord, 1);
  }
  size_t Consumed() const { return at_; }
  std::vector<uint8_t> out;

 private:
  int version_;
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::unique_ptr<KoObjectState> makeState(uint8_t selector) {
  switch (selector % 6) {
    case 0:
      return std::make_unique<KoObjStateMaxLock>();
    case 1:
      return std::make_unique<KoObjStateLockEntry>();
    case 2:
      return std::make_unique<KoObjStateWatchEntry>();
    case 3:
      return std::make_unique<KoObjStateLockList>();
    case 4:
      return std::make_unique<KoObjStateWatchList>();
    default:
      return std::make_unique<KoObjStateObjectInfo>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The high four bits pick the version and the low four the reader: 0x73 gives 7 % 6 = 1, version
  // 51, and selector 3, the lock list.
  int version = kVersions[(data[0] >> 4) % (sizeof(kVersions) / sizeof(kVersions[0]))];
  std::unique_ptr<KoObjectState> state = makeState(data[0] & 0x0F);
  BodyChannel channel(version, data + 1, size - 1);
  if (state->ReadFrom(channel) != 0) return 0;
  if (state->WriteTo(channel) != 0) std::abort();
  // Bytes after the accepted message are ignored. Comparing the sizes first keeps memcmp inside
  // out.
  if (channel.out.size() != channel.Consumed()) std::abort();
  if (std::memcmp(channel.out.data(), data + 1, channel.Consumed()) != 0) std::abort();
  return 0;
}
