#pragma once
// KoBlob: the byte-array value (type code 18), a run of bytes held inline in an object's record.
// A blob is one pointer to its record; an empty blob has no record and no byte buffer, so
// making, copying and destroying empty blobs never allocates. An operation whose allocation
// fails leaves the blob as it was and answers KoBLOB_NO_MEMORY; a constructor leaves it empty.
#include <cstdint>

#include "kotypes/kotypeentry.h"
#include "kotypes/kotypes_export.h"

class KoString;

// The memory could not be had (the out-of-memory report has been made).
constexpr int KoBLOB_NO_MEMORY = -10001;
// Search found nothing.
constexpr int32_t KoBLOB_NOT_FOUND = 0xFFFF;

struct KoBlobData {
  uint8_t* bytes;  // null exactly when length is 0
  int32_t length;
};

class KOTYPES_API KoBlob {
 public:
  KoBlob() = default;
  // length zero-filled bytes; the count is 64-bit so that it stays apart from the int
  // constructor, which makes a text. A negative length gives an empty blob.
  explicit KoBlob(int64_t length);
  KoBlob(const void* bytes, int32_t length);
  // The text with its terminating zero; a null text gives an empty blob.
  KoBlob(const char* text);
  // The decimal digits of the value and a terminating zero.
  explicit KoBlob(int value);
  explicit KoBlob(int16_t value);
  explicit KoBlob(uint32_t value);
  // The value printed with "%f" and a terminating zero.
  explicit KoBlob(double value);
  // The text with its terminating zero (the empty text gives one zero byte).
  explicit KoBlob(const KoString& text);
  KoBlob(const KoBlob& other);
  KoBlob(KoBlob&& other) noexcept;
  ~KoBlob();

  // source points at a 32-bit length (memory order) followed by that many bytes.
  KoBlob& operator=(const char* source);
  KoBlob& operator=(const KoBlob& other);
  KoBlob& operator=(KoBlob&& other) noexcept;

  // 1 when the lengths and all bytes are equal.
  int operator==(const KoBlob& other) const;
  // Three-way order: bytes as unsigned values, then the shorter first (-1, 0 or 1).
  int operator!=(const KoBlob& other) const;

  // New length; the first min(old, new) bytes stay, the rest are zero.
  int Expand(int32_t length);
  int Append(const void* bytes, int32_t length);
  int Append(const KoBlob& other);
  KoBlob& operator+=(const KoBlob& other);
  int SetTo(const void* bytes, int32_t length);

  int32_t Length() const { return data_ ? data_->length : 0; }
  uint8_t* Data() { return data_ ? data_->bytes : nullptr; }
  const uint8_t* Data() const { return data_ ? data_->bytes : nullptr; }

  // Address of byte pos (pos == Length() is the end) when flag is not 0; otherwise null.
  uint8_t* Seek(int32_t pos, int32_t flag);
  // A new blob of the length bytes from pos, clamped to the end.
  KoBlob CopyFrom(int32_t pos, int32_t length) const;
  // Overwrites bytes from pos with the first bytes of other; never grows this blob.
  KoBlob& CopyTo(const KoBlob& other, int32_t pos, int32_t length);
  // Removes length bytes from pos, clamped to the end.
  void Cut(int32_t pos, int32_t length);
  // First position of pattern's bytes, 0 for an empty pattern, KoBLOB_NOT_FOUND when absent.
  int32_t Search(const KoBlob& pattern) const;

  // The number the bytes hold as text (atoi, atof rules; 0 when none).
  explicit operator int() const;
  explicit operator int16_t() const;
  explicit operator double() const;

 protected:
  // A new record of length + 1 zero bytes, or null when memory is short.
  static KoBlobData* AllocData(int32_t length);

 private:
  // Replaces the record; the old one is freed.
  void adopt(KoBlobData* data);
  int setToText(const char* text, int32_t textLength);

  KoBlobData* data_ = nullptr;
};

// Memory form of one blob value in arrays and objects.
static_assert(sizeof(KoBlob) == sizeof(void*));

// The comparison handler of type 18 (signature of KoCmpFuncPtr).
KOTYPES_API int BlobCompare(uint8_t format, uint32_t lenA, const void* a, uint32_t lenB, const void* b,
                            uint32_t n, int& status);
