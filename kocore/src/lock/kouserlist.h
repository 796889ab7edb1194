#pragma once
// KoUserList: the user records of one object descriptor, in order of the clients' serial
// numbers. Most objects have one or two users, so the first two records live inside the
// descriptor; more move to the heap. Pointers to records stay valid until the list changes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "kocore/komemory.h"
#include "lock/koclientsession.h"

// One client's record on an object.
class KoObjectUser {
 public:
  static constexpr uint8_t kMaxPins = 254;
  static constexpr uint16_t kRightsEvaluated = 0x4000;
  static constexpr uint16_t kAllRights = 7;

  explicit KoObjectUser(KoClientRef owner) : client(owner) {}

  void SetRights(uint16_t bits) { rights = static_cast<uint16_t>(bits | kRightsEvaluated); }
  void ClearRights() { rights = 0; }
  int HasRights() const { return (rights & kRightsEvaluated) != 0; }
  void AddUse(int pin) {
    ++useCount;
    if (pin && pinCount < kMaxPins) ++pinCount;
  }
  // all: kDropUseAndPin gives back one pinned use (a checked read that kept nothing).
  static constexpr int kDropUseAndPin = 2;
  void DropUse(int all) {
    if (all == kDropUseAndPin) {
      if (useCount > 0) --useCount;
      if (pinCount > 0) --pinCount;
    } else if (all) {
      pinCount = 0;
      useCount = 0;
    } else if (useCount > 0) {
      --useCount;
    }
  }
  void DropLock() {
    if (lockCount > 0) --lockCount;
  }
  void DropWatch() {
    if (watchCount > 0) --watchCount;
  }
  int IsIdle() const { return pinCount == 0 && lockCount == 0 && watchCount == 0; }

  KoClientRef client;
  uint16_t rights = 0;
  // 32-bit counts: repeated identical locks must not wrap and leak.
  uint32_t useCount = 0;
  uint32_t watchCount = 0;
  uint32_t lockCount = 0;
  uint8_t pinCount = 0;
};

static_assert(std::is_trivially_copyable_v<KoObjectUser>, "records are moved by copying their bytes");

class KoUserList {
 public:
  KoUserList() = default;
  KoUserList(const KoUserList&) = delete;
  KoUserList& operator=(const KoUserList&) = delete;
  ~KoUserList() {
    if (data_ != Inline()) std::free(data_);
  }

  uint32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  KoObjectUser* begin() { return data_; }
  KoObjectUser* end() { return data_ + size_; }
  const KoObjectUser* begin() const { return data_; }
  const KoObjectUser* end() const { return data_ + size_; }
  KoObjectUser& operator[](uint32_t i) { return data_[i]; }
  const KoObjectUser& operator[](uint32_t i) const { return data_[i]; }

  KoObjectUser* insert(uint32_t at, const KoObjectUser& record) {
    if (size_ == capacity_) Grow();
    std::memmove(static_cast<void*>(data_ + at + 1), data_ + at, (size_ - at) * sizeof(KoObjectUser));
    std::memcpy(static_cast<void*>(data_ + at), &record, sizeof(KoObjectUser));
    ++size_;
    return data_ + at;
  }
  void erase(uint32_t at) {
    std::memmove(static_cast<void*>(data_ + at), data_ + at + 1, (size_ - at - 1) * sizeof(KoObjectUser));
    --size_;
  }

 private:
  static constexpr uint32_t kInline = 2;
  KoObjectUser* Inline() { return reinterpret_cast<KoObjectUser*>(inline_); }
  void Grow() {
    uint32_t capacity = capacity_ * 2;
    auto* grown = static_cast<KoObjectUser*>(std::malloc(capacity * sizeof(KoObjectUser)));
    if (grown == nullptr) memPanic(0);
    std::memcpy(static_cast<void*>(grown), data_, size_ * sizeof(KoObjectUser));
    if (data_ != Inline()) std::free(data_);
    data_ = grown;
    capacity_ = capacity;
  }

  alignas(KoObjectUser) unsigned char inline_[kInline * sizeof(KoObjectUser)];
  KoObjectUser* data_ = Inline();
  uint32_t size_ = 0;
  uint32_t capacity_ = kInline;
};
