// The run-length codec of block payloads. Compressed form, a sequence of units:
//   | unit    | bytes                         | meaning                  |
//   |---------|-------------------------------|--------------------------|
//   | run     | count c (1..255), byte v      | c copies of v            |
//   | literal | 0, count n (1..255), n bytes  | the n bytes as they are  |
// The expand treats its input as untrusted (it comes from files): every unit is checked to lie
// inside the input and to fit the destination before a byte of it is written.
#include "kocore/rle.h"

#include <cstring>

namespace {

constexpr uint32_t kMaxUnitCount = 255;  // a unit's count byte
constexpr uint32_t kMinRun = 3;          // shorter repetitions stay inside literals
constexpr uint8_t kLiteralMark = 0;
constexpr uint32_t kRunUnitBytes = 2;
constexpr uint32_t kLiteralHeadBytes = 2;

// Writes units into a bounded destination; any unit that does not fit fails the whole result.
class UnitWriter {
 public:
  UnitWriter(uint8_t* destination, uint32_t capacity) : out_(destination), capacity_(capacity) {}

  bool run(uint32_t count, uint8_t value) {
    if (capacity_ - written_ < kRunUnitBytes) return false;
    out_[written_++] = static_cast<uint8_t>(count);
    out_[written_++] = value;
    return true;
  }

  bool literal(const uint8_t* bytes, uint32_t count) {
    if (capacity_ - written_ < kLiteralHeadBytes + count) return false;
    out_[written_++] = kLiteralMark;
    out_[written_++] = static_cast<uint8_t>(count);
    std::memcpy(out_ + written_, bytes, count);
    written_ += count;
    return true;
  }

  uint32_t written() const { return written_; }
  bool full() const { return written_ >= capacity_; }

 private:
  uint8_t* out_;
  uint32_t capacity_;
  uint32_t written_ = 0;
};

}  // namespace

int rleCompress(const uint8_t* source, uint32_t length, uint8_t* destination, uint32_t* capacity) {
  UnitWriter out(destination, *capacity);
  if (length > 0) {
    // The pending stretch: source[start, start + pending); its last `run` bytes equal value.
    uint32_t start = 0;
    uint32_t pending = 1;
    uint32_t run = 1;
    uint8_t value = source[0];
    for (uint32_t at = 1; at < length; ++at) {
      if (out.full()) return -1;
      const uint8_t d = source[at];
      if (d == value) {
        if (run < pending) {
          if (run + 1 == kMinRun || pending == kMaxUnitCount) {
            if (!out.literal(source + start, pending - run)) return -1;
            start += pending - run;
            pending = run;
          }
          ++pending;
          ++run;
        } else if (pending == kMaxUnitCount) {
          if (!out.run(pending, value)) return -1;
          start = at;
          pending = run = 1;
        } else {
          ++pending;
          ++run;
        }
      } else if (run < kMinRun) {
        if (pending == kMaxUnitCount) {
          if (!out.literal(source + start, pending)) return -1;
          start = at;
          pending = 0;
        }
        ++pending;
        run = 1;
        value = d;
      } else {
        if (!out.run(run, value)) return -1;
        start = at;
        pending = run = 1;
        value = d;
      }
    }
    const bool written = run == pending ? out.run(run, value) : out.literal(source + start, pending);
    if (!written) return -1;
  }
  if (out.written() >= *capacity) return -1;
  *capacity = out.written();
  return 0;
}

int rleExpand(const uint8_t* compressed, uint32_t length, uint8_t* destination, uint32_t* capacity) {
  const uint32_t room = *capacity;
  uint32_t in = 0;
  uint32_t written = 0;
  int result = 0;
  while (in < length && written < room) {
    const uint32_t count = compressed[in];
    if (count != kLiteralMark) {
      if (length - in < kRunUnitBytes || room - written < count) {
        result = 2;
        break;
      }
      std::memset(destination + written, compressed[in + 1], count);
      written += count;
      in += kRunUnitBytes;
    } else {
      if (length - in < kLiteralHeadBytes) {
        result = 2;
        break;
      }
      const uint32_t n = compressed[in + 1];
      if (length - in - kLiteralHeadBytes < n || room - written < n) {
        result = 2;
        break;
      }
      std::memcpy(destination + written, compressed + in + kLiteralHeadBytes, n);
      written += n;
      in += kLiteralHeadBytes + n;
    }
  }
  if (result == 0 && written == 0 && length > 0) result = 2;
  *capacity = written;
  return result;
}

int rleExpandedSize(const uint8_t* compressed, uint32_t length) {
  int64_t total = 0;
  uint32_t in = 0;
  while (in < length) {
    const uint32_t count = compressed[in];
    if (count != kLiteralMark) {
      if (length - in < kRunUnitBytes) break;
      total += count;
      in += kRunUnitBytes;
    } else {
      if (length - in < kLiteralHeadBytes) break;
      const uint32_t n = compressed[in + 1];
      if (length - in - kLiteralHeadBytes < n) break;
      total += n;
      in += kLiteralHeadBytes + n;
    }
    if (total > INT32_MAX) return -1;
  }
  return static_cast<int>(total);
}
