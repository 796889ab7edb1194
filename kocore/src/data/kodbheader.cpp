// The database header record. Layout: kodbheader.h.
#include "data/kodbheader.h"

#include <cstring>
#include <vector>

#include "kotypes/koloadswitch.h"
#include "kotypes/kotypemgr.h"

namespace {

// Turns the database header into its fixed-size disk record and back. Two small cursors, one for
// writing and one for reading, walk the buffer field by field through the type manager. The record
// stores no tags or offsets, so encoding and decoding must visit the fields in the same order. A
// reader tries Decode first and turns to DecodeOlder only when that answers kOlder.
constexpr KoDataFormat kFormat = KoDF_LITTLE;
constexpr KoTypeId kWord = 5;
constexpr KoTypeId kDword = 6;
constexpr KoTypeId kString = 11;
constexpr KoTypeId kDate = 12;
constexpr KoTypeId kObjId = 15;
constexpr KoTypeId kDateTime = 19;

class Writer {
 public:
  explicit Writer(uint8_t* out) : out_(out) {}
  // The first failure sticks and turns later calls into no-ops, so Encode can put every field and
  // test failed() once.
  void put(KoTypeId code, const void* value) {
    if (failed_) return;
    uint32_t need = KoTypeMgr::DiskLenGet(code, value, kFormat, 1, KoDF_MEMORY);
    // Checked before storing, so nothing is written past the record; at_ cannot exceed kSize here,
    // which keeps the unsigned subtraction from wrapping.
    if (need == 0 || need > KoDbHeader::kSize - at_) {
      failed_ = true;
      return;
    }
    uint32_t written = KoTypeMgr::Store(code, out_ + at_, value, kFormat, 1);
    if (written != need) failed_ = true;
    at_ += written;
  }
  bool failed() const { return failed_; }

 private:
  uint8_t* out_;
  uint32_t at_ = 0;
  bool failed_ = false;
};

// Every load is bounded by what is left of the record.
class Reader {
 public:
  Reader(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}
  bool get(KoTypeId code, void* value) {
    if (failed_) return false;
    uint32_t used = KoTypeMgr::Load(code, value, data_ + at_, kFormat, 1, size_ - at_);
    if (used == KoLOAD_FAILED || used > size_ - at_) {
      failed_ = true;
      return false;
    }
    at_ += used;
    return true;
  }
  uint32_t left() const { return size_ - at_; }
  bool failed() const { return failed_; }

 private:
  const uint8_t* data_;
  uint32_t size_;
  uint32_t at_ = 0;
  bool failed_ = false;
};

}  // namespace

int KoDbHeader::Encode(uint8_t* out) const {
  std::memset(out, 0, kSize);
  Writer w(out);
  w.put(kDword, &version);
  w.put(kObjId, &bound);
  w.put(kDword, &version);
  w.put(kDword, &release);
  w.put(kDate, &buildDate);
  w.put(kDword, &baseDirBlock);
  w.put(kString, &dictName);
  w.put(kString, &dictServer);
  w.put(kWord, &flags);
  if (version == kVersionEight) w.put(kDateTime, &creation);
  for (const uint16_t& number : versionNumbers) w.put(kWord, &number);
  // With 68 bytes taken by the other fields and the string overheads, the three strings of a
  // version 9 record share 430 bytes.
  if (version != kVersionEight) {
    w.put(kDateTime, &creation);
    w.put(kDateTime, &dictTime);
    w.put(kDateTime, &parentTime);
    w.put(kString, &parentName);
  }
  // A partly encoded record is wiped, so the caller gets zeros with the error.
  if (w.failed()) {
    std::memset(out, 0, kSize);
    return kDbHeaderTooLong;
  }
  return 0;
}

int KoDbHeader::Decode(const uint8_t* data, uint32_t size) {
  Reader r(data, size);
  uint32_t copy = 0;
  if (!r.get(kDword, &version) || !r.get(kObjId, &bound) || !r.get(kDword, &copy) || !r.get(kDword, &release) ||
      !r.get(kDate, &buildDate))
    return kOlder;
  // An older record starts with its object id, so these two positions normally disagree. The
  // fields already loaded are then meaningless, and the caller must start from a fresh header.
  if (version != copy || (version != kVersion && version != kVersionEight)) return kOlder;
  r.get(kDword, &baseDirBlock);
  r.get(kString, &dictName);
  r.get(kString, &dictServer);
  r.get(kWord, &flags);
  if (version == kVersionEight) r.get(kDateTime, &creation);
  for (uint16_t& number : versionNumbers) r.get(kWord, &number);
  if (version == kVersion) {
    r.get(kDateTime, &creation);
    r.get(kDateTime, &dictTime);
    r.get(kDateTime, &parentTime);
    r.get(kString, &parentName);
  }
  return r.failed() ? kDbHeaderBad : 0;
}

int KoDbHeader::DecodeOlder(const uint8_t* data, uint32_t size) {
  Reader r(data, size);
  int32_t previous = Getkoloadv2objids();
  Setkoloadv2objids(1);
  r.get(kObjId, &bound);
  // The switch is global: left on, it would change later id loads and make KoDataFile::WriteHeader
  // skip writing during a conversion.
  Setkoloadv2objids(previous);
  r.get(kDword, &version);
  r.get(kDword, &release);
  r.get(kDate, &buildDate);
  // A record ending right after the build date is valid; the remaining fields keep their defaults.
  if (!r.failed() && r.left() > 0) {
    r.get(kDword, &baseDirBlock);
    r.get(kString, &dictName);
    r.get(kString, &dictServer);
    r.get(kWord, &flags);
  }
  return r.failed() ? kDbHeaderBad : 0;
}
