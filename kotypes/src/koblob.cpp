/*
 * Holds a run of bytes in a separately allocated record, a length plus a buffer, and copies it by
 * value. Operations that replace the content build the new record first and hand it to adopt,
 * which frees the old one, so a failed allocation leaves the old content in place. Expand, Append
 * and Cut resize the existing buffer instead. Empty content is a null record, so length checks
 * come before access to the bytes. Numbers are stored as decimal text with a closing zero, and the
 * conversion operators parse such text back.
 */
#include "kotypes/koblob.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kooom.h"
#include "kotypes/kostring.h"

namespace {

// A record of length bytes (length > 0), a copy of source or zero-filled when source is null.
KoBlobData* newRecord(int32_t length, const void* source) {
  auto* record = static_cast<KoBlobData*>(std::malloc(sizeof(KoBlobData)));
  if (!record) {
    kotypes::outOfMemory(static_cast<int32_t>(sizeof(KoBlobData)));
    return nullptr;
  }
  record->bytes =
      static_cast<uint8_t*>(source ? std::malloc(size_t(length)) : std::calloc(size_t(length), 1));
  if (!record->bytes) {
    std::free(record);
    kotypes::outOfMemory(length);
    return nullptr;
  }
  if (source) std::memcpy(record->bytes, source, size_t(length));
  record->length = length;
  return record;
}

void freeRecord(KoBlobData* record) {
  if (!record) return;
  std::free(record->bytes);
  std::free(record);
}

// Runs parse on the bytes as a zero-terminated text; a copy is made only when the bytes hold
// no zero of their own.
template <class Result, class Parse>
Result parseText(const uint8_t* bytes, int32_t length, Parse parse) {
  // Empty content yields a value-initialized Result, so the numeric conversions of an empty blob
  // give 0.
  if (length <= 0) return Result{};
  if (std::memchr(bytes, 0, size_t(length))) return parse(reinterpret_cast<const char*>(bytes));
  auto* copy = static_cast<char*>(std::malloc(size_t(length) + 1));
  if (!copy) {
    kotypes::outOfMemory(length + 1);
    return Result{};
  }
  std::memcpy(copy, bytes, size_t(length));
  copy[length] = 0;
  Result result = parse(copy);
  std::free(copy);
  return result;
}

// atoi without its undefined overflow: the value clamped to int.
int textToInt(const char* text) {
  // Where long has 64 bits, "3000000000" parses in full and is then clamped to 2147483647; where
  // it has 32, strtol itself stops at the limit.
  long value = std::strtol(text, nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

}  // namespace

// The extra byte stays zero, ends a text written into the record and counts in its length: 5
// characters give a record of 6 bytes. INT32_MAX is refused because adding 1 would overflow; a
// negative length may come from a failed snprintf.
KoBlobData* KoBlob::AllocData(int32_t length) {
  if (length < 0 || length == INT32_MAX) return nullptr;
  return newRecord(length + 1, nullptr);
}

// Takes ownership of data, which must not be the record already held, since that one is freed
// first. Constructors reach this through SetTo and setToText, so data_ has to start out null.
void KoBlob::adopt(KoBlobData* data) {
  freeRecord(data_);
  data_ = data;
}

int KoBlob::setToText(const char* text, int32_t textLength) {
  KoBlobData* record = AllocData(textLength);
  if (!record) return KoBLOB_NO_MEMORY;
  std::memcpy(record->bytes, text, size_t(textLength));
  adopt(record);
  return 0;
}

KoBlob::KoBlob(int64_t length) {
  if (length > 0 && length <= INT32_MAX) data_ = newRecord(static_cast<int32_t>(length), nullptr);
}

KoBlob::KoBlob(const void* bytes, int32_t length) { SetTo(bytes, length); }

KoBlob::KoBlob(const char* text) {
  if (!text) return;
  size_t length = std::strlen(text);
  if (length < INT32_MAX) setToText(text, static_cast<int32_t>(length));
}

KoBlob::KoBlob(int value) {
  // The longest value, "-2147483648", needs 11 characters and a zero. snprintf returns the count
  // without the zero, as setToText expects.
  char text[16];
  setToText(text, std::snprintf(text, sizeof text, "%d", value));
}

KoBlob::KoBlob(int16_t value) {
  char text[8];
  setToText(text, std::snprintf(text, sizeof text, "%hd", value));
}

KoBlob::KoBlob(uint32_t value) {
  char text[16];
  setToText(text, std::snprintf(text, sizeof text, "%u", value));
}

KoBlob::KoBlob(double value) {
  // "%f" of a large double runs to hundreds of digits: measure first, then print in place.
  int length = std::snprintf(nullptr, 0, "%f", value);
  KoBlobData* record = AllocData(length);
  if (!record) return;
  // For 1.5 the text is "1.500000": length is 8 and the record has 9 bytes, so the size passed
  // here leaves room for the zero.
  std::snprintf(reinterpret_cast<char*>(record->bytes), size_t(length) + 1, "%f", value);
  data_ = record;
}

KoBlob::KoBlob(const KoString& text) { setToText(text.StrGet(), static_cast<int32_t>(text.Length())); }

KoBlob::KoBlob(const KoBlob& other) { SetTo(other.Data(), other.Length()); }

// Clearing other keeps one owner per record; otherwise both destructors would free it.
KoBlob::KoBlob(KoBlob&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }

KoBlob::~KoBlob() { freeRecord(data_); }

// Unlike the constructor from const char*, this reads no zero-terminated text: source starts with
// a 4-byte length in the machine's byte order, followed by that many bytes. memcpy reads the
// length because source need not be aligned for int32_t.
KoBlob& KoBlob::operator=(const char* source) {
  if (!source) {
    adopt(nullptr);
    return *this;
  }
  int32_t length;
  std::memcpy(&length, source, sizeof length);
  SetTo(source + sizeof length, length);
  return *this;
}

KoBlob& KoBlob::operator=(const KoBlob& other) {
  // Equal pointers mean self-assignment or two empty blobs, and neither needs a copy.
  if (data_ != other.data_) SetTo(other.Data(), other.Length());
  return *this;
}

KoBlob& KoBlob::operator=(KoBlob&& other) noexcept {
  if (this != &other) {
    adopt(other.data_);
    other.data_ = nullptr;
  }
  return *this;
}

int KoBlob::operator==(const KoBlob& other) const {
  return Length() == other.Length() &&
         (Length() == 0 || std::memcmp(Data(), other.Data(), size_t(Length())) == 0);
}

// Gives an order, not just a truth value: {1,2} against {1,2,0} agrees over the 2 common bytes, so
// the shorter one comes first and the result is -1.
int KoBlob::operator!=(const KoBlob& other) const {
  int32_t common = std::min(Length(), other.Length());
  int byteOrder = common > 0 ? std::memcmp(Data(), other.Data(), size_t(common)) : 0;
  if (byteOrder) return byteOrder < 0 ? -1 : 1;
  if (Length() == other.Length()) return 0;
  return Length() < other.Length() ? -1 : 1;
}

int KoBlob::Expand(int32_t length) {
  if (length <= 0) {
    adopt(nullptr);
    return 0;
  }
  if (!data_) {
    KoBlobData* record = newRecord(length, nullptr);
    if (!record) return KoBLOB_NO_MEMORY;
    data_ = record;
    return 0;
  }
  int32_t old = data_->length;
  if (length == old) return 0;
  // Shrinks as well as grows. The result stays in a local until it is checked, because a failed
  // realloc leaves the old buffer valid and still owned by the record.
  auto* bytes = static_cast<uint8_t*>(std::realloc(data_->bytes, size_t(length)));
  if (!bytes) {
    kotypes::outOfMemory(length);
    return KoBLOB_NO_MEMORY;
  }
  // The new bytes reach the disk: never leave them as the heap had them.
  if (length > old) std::memset(bytes + old, 0, size_t(length - old));
  data_->bytes = bytes;
  data_->length = length;
  return 0;
}

int KoBlob::Append(const void* bytes, int32_t length) {
  if (length <= 0 || !bytes) return 0;
  int32_t old = Length();
  if (length > INT32_MAX - old) {
    kotypes::outOfMemory(-1);
    return KoBLOB_NO_MEMORY;
  }
  // The source may lie inside this blob, which Expand may move.
  const auto* source = static_cast<const uint8_t*>(bytes);
  bool inside = data_ && source >= data_->bytes && source < data_->bytes + old;
  // An offset survives the move where a pointer would not: appending 2 bytes from position 1 of a
  // 4-byte blob expands it to 6, then copies from offset 1 of the new buffer to offset 4.
  ptrdiff_t offset = inside ? source - data_->bytes : 0;
  if (int rc = Expand(old + length)) return rc;
  std::memmove(data_->bytes + old, inside ? data_->bytes + offset : source, size_t(length));
  return 0;
}

int KoBlob::Append(const KoBlob& other) { return Append(other.Data(), other.Length()); }

KoBlob& KoBlob::operator+=(const KoBlob& other) {
  Append(other);
  return *this;
}

int KoBlob::SetTo(const void* bytes, int32_t length) {
  if (length <= 0 || !bytes) {
    adopt(nullptr);
    return 0;
  }
  // The copy is made before the old record goes, so bytes may lie inside it.
  KoBlobData* record = newRecord(length, bytes);
  if (!record) return KoBLOB_NO_MEMORY;
  adopt(record);
  return 0;
}

// pos may equal the length, which gives the end position, not a readable byte. The pointer goes
// stale once the blob is resized or replaced.
uint8_t* KoBlob::Seek(int32_t pos, int32_t flag) {
  if (!flag || pos < 0 || pos > Length() || !data_) return nullptr;
  return data_->bytes + pos;
}

KoBlob KoBlob::CopyFrom(int32_t pos, int32_t length) const {
  if (pos < 0 || pos >= Length() || length <= 0) return KoBlob();
  return KoBlob(data_->bytes + pos, std::min(length, Length() - pos));
}

KoBlob& KoBlob::CopyTo(const KoBlob& other, int32_t pos, int32_t length) {
  if (pos < 0 || pos >= Length() || length <= 0) return *this;
  // Bytes come from the start of other, and this blob never grows: with 10 bytes here, pos 7,
  // length 5 and 2 bytes in other, the minimum of 5, 3 and 2 overwrites positions 7 and 8.
  length = std::min({length, Length() - pos, other.Length()});
  if (length > 0) std::memmove(data_->bytes + pos, other.Data(), size_t(length));
  return *this;
}

void KoBlob::Cut(int32_t pos, int32_t length) {
  int32_t old = Length();
  if (pos < 0 || pos >= old || length <= 0) return;
  length = std::min(length, old - pos);
  // Only a cut from position 0 through the end gets here. Dropping the record keeps empty content
  // null and avoids a realloc to size 0 below.
  if (length == old) {
    adopt(nullptr);
    return;
  }
  // Cutting 4 bytes at position 3 of 10 moves the last 3 bytes down from position 7 to 3 and
  // leaves a length of 6.
  std::memmove(data_->bytes + pos, data_->bytes + pos + length, size_t(old - pos - length));
  data_->length = old - length;
  // Giving the tail back is optional; a failed shrink keeps the larger buffer.
  if (auto* bytes = static_cast<uint8_t*>(std::realloc(data_->bytes, size_t(data_->length))))
    data_->bytes = bytes;
}

int32_t KoBlob::Search(const KoBlob& pattern) const {
  int32_t wanted = pattern.Length();
  if (wanted == 0) return 0;
  int32_t length = Length();
  if (wanted > length) return KoBLOB_NOT_FOUND;
  const uint8_t* bytes = data_->bytes;
  const uint8_t* needle = pattern.Data();
  const uint8_t* last = bytes + (length - wanted);
  for (const uint8_t* at = bytes; at <= last; ++at) {
    // Skips to the next place where the first pattern byte occurs, looking only at starts that
    // leave room for the whole pattern. For "ab" in "xaab" it stops at 1, where the compare fails,
    // then at 2, which is returned.
    at = static_cast<const uint8_t*>(std::memchr(at, needle[0], size_t(last - at) + 1));
    if (!at) break;
    if (std::memcmp(at, needle, size_t(wanted)) == 0) return static_cast<int32_t>(at - bytes);
  }
  return KoBLOB_NOT_FOUND;
}

KoBlob::operator int() const { return parseText<int>(Data(), Length(), textToInt); }

KoBlob::operator int16_t() const { return static_cast<int16_t>(parseText<int>(Data(), Length(), textToInt)); }

KoBlob::operator double() const {
  return parseText<double>(Data(), Length(), [](const char* text) { return std::strtod(text, nullptr); });
}
