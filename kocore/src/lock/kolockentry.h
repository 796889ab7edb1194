#pragma once
// Lock and watch entries: the records with which an object descriptor keeps who holds which lock
// and who watches it. A request is built as a KoLockDesc or KoWatchDesc and compared with the
// entries present; what is granted is kept as a KoLockEntry or KoWatchEntry on the
// descriptor's lists, with a use count and the referrers through which deep locks reached it.
#include <cstdint>

#include "kocore/kolockwatch.h"
#include "kotypes/koref.h"
#include "lock/koclientsession.h"
#include "lock/kolinklist.h"

class KoObjectDesc;

constexpr int16_t kUserAny = -3;

// One referrer of an entry: the (shared) descriptor of the object through which a deep lock or
// watch reached it.
class KoClientBaseItem : public KoLinkedListItem {
 public:
  explicit KoClientBaseItem(KoObjectDesc* desc) : desc_(desc) {}
  KoObjectDesc* GetDesc() const { return desc_; }

 private:
  KoObjectDesc* desc_;
};

class KoClientBaseList : public KoLinkedList {
 public:
  KoClientBaseItem* Find(const KoObjectDesc* desc) const;
};

// What holds an object on behalf of one client.
class KoAccessItem : public KoLinkedListItem {
 public:
  explicit KoAccessItem(KoClientRef owner) : owner(owner) {}
  virtual KoDepthMode* GetDepth() = 0;

  // The referrer is the shared descriptor of the referring object (callers normalise it).
  int AddReferrer(KoObjectDesc* shared);
  // -2005 when the referrer is not on the list.
  int RemoveReferrer(KoObjectDesc* shared);
  int HasReferrers() const { return !referrers.IsEmpty(); }

  KoClientRef owner;
  KoClientBaseList referrers;
};

class KoLockHolder : public KoAccessItem {
 public:
  KoLockHolder() : KoAccessItem(nullptr) {}
  KoLockHolder(KoLockMode lockMode, KoClientRef lockOwner) : KoAccessItem(lockOwner), mode_(lockMode) {}
  KoDepthMode* GetDepth() override { return &constantDepth_; }

  void Reset();
  // Mode, owner, persistent flag and user id (not the referrers).
  void CopyFrom(const KoLockHolder& other);
  KoLockHolder& operator=(const KoLockHolder& other) {
    CopyFrom(other);
    return *this;
  }
  KoLockHolder(const KoLockHolder& other) : KoAccessItem(other.owner) { CopyFrom(other); }

  void SetMode(KoLockMode lockMode) { mode_ = lockMode; }
  void SetOwner(KoClientRef client) { owner = client; }
  KoLockMode GetMode() const { return mode_; }
  uint8_t IsPersistent() const { return persistent_; }
  int16_t GetUserId() const { return userId_; }
  void SetPersistent(uint8_t flag) { persistent_ = flag; }
  void SetUserId(int16_t id) { userId_ = id; }

  // This lock held against a request: 0 the requester's own, 1 compatible, -1 conflict.
  int TestCompatible(const KoLockHolder& request) const;
  // An access request (4 read, 2 update, 1 delete) of a client against this lock: 1 granted,
  // 0 undecided (the requester's own lock and more than a read), -1 denied.
  int CheckAccess(uint16_t request, KoClientRef client, int16_t userId) const;
  int CompareMode(const KoLockHolder& other) const {
    return mode_ > other.mode_ ? 1 : (mode_ < other.mode_ ? -1 : 0);
  }
  int IsStrongerThan(const KoLockHolder& other) const { return mode_ > other.mode_; }
  int IsWeakerThan(KoLockMode other) const { return mode_ < other; }

 private:
  // Whether the lock belongs to the requester (same connection, or its persistent user).
  int IsOwnedBy(KoClientRef client, int16_t userId) const;
  KoLockMode mode_ = KoLM_NONE;
  uint8_t persistent_ = 0;
  int16_t userId_ = kUserAny;
  KoDepthMode constantDepth_ = KoDM_OBJECT;
};

class KoLockDesc : public KoLockHolder {
 public:
  // Mode, depth and persistent flag from the lock request (null: no lock).
  KoLockDesc(const KoLockSpec* spec, KoClientRef owner, int16_t userId);
  KoLockDesc(KoLockMode mode, KoDepthMode depth, KoClientRef owner, int16_t userId = kUserAny);
  KoLockDesc(const KoLockDesc& other);
  KoDepthMode* GetDepth() override { return &depth; }
  KoObjectDesc** GetParentPtr() { return &parent; }

  // This descriptor as the held side against a request: between two persistent locks the
  // user ids decide, where a held "any user" (-3) matches every user but a requester without
  // user matches no other user's lock; otherwise mode, depth, owner, parent and persistence.
  int Matches(const KoLockDesc& request) const;

  KoDepthMode depth = KoDM_OBJECT;
  KoObjectDesc* parent = nullptr;  // the descriptor the lock was placed on (root of a deep lock)
};

class KoLockEntry : public KoLockDesc {
 public:
  explicit KoLockEntry(const KoLockDesc& desc) : KoLockDesc(desc) {}
  uint32_t useCount = 0;
};

class KoWatchDesc : public KoAccessItem {
 public:
  // Mode, depth and target from the watch request (null: an empty watch).
  KoWatchDesc(const KoWatchSpec* spec, KoClientRef owner);
  KoWatchDesc(const KoWatchDesc& other);
  KoDepthMode* GetDepth() override { return &depth; }
  // Mode, depth, owner and target (the root reference is not compared).
  int operator==(const KoWatchDesc& other) const;

  uint16_t mode = 0;
  KoDepthMode depth = KoDM_OBJECT;
  uint32_t target = 0;
  KoRef root;  // the object a deep watch was placed on; null until set
};

class KoWatchEntry : public KoWatchDesc {
 public:
  explicit KoWatchEntry(const KoWatchDesc& desc) : KoWatchDesc(desc) {}
  uint32_t useCount = 0;
};
