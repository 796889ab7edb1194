#pragma once
// Object descriptors: the lock state of one object in one database. The shared descriptor (level
// 0) holds the object's locks, watches and users for every client; a transaction-level
// descriptor stacks on it for each nested application transaction of a client and takes the
// implicit update and delete locks. Every load, store and delete of the storage engine asks
// the descriptor first.
//
// Descriptors are used under the API lock only.
#include <cstdint>
#include <memory>
#include <vector>

#include "kocore/kolockwatch.h"
#include "kotypes/koref.h"
#include "kotypes/memfile.h"
#include "lock/koclientsession.h"
#include "lock/kolockentry.h"
#include "lock/kouserlist.h"

class KoMetaType;
class KoRecStream;
class KoLockSite;

// What a shared descriptor tells the table that holds it: a client that now uses one of the
// table's objects. The table implements it, so descriptors never call up into the table itself.
class KoObjectDescOwner {
 public:
  virtual void NoteClient(KoClientRef client) = 0;

 protected:
  ~KoObjectDescOwner() = default;
};

// Flag bits of a descriptor.
constexpr uint16_t kDescGrantedDelete = 0x0001;  // at a level also: holds the implicit delete lock
constexpr uint16_t kDescGrantedUpdate = 0x0002;  // at a level also: holds the implicit update lock
constexpr uint16_t kDescGrantedRead = 0x0004;
constexpr uint16_t kDescDeleted = 0x0008;
constexpr uint16_t kDescLevelCreated = 0x0010;
constexpr uint16_t kDescVisited = 0x0020;
constexpr uint16_t kDescStale = 0x0080;
constexpr uint16_t kDescRefsBuilt = 0x0100;
constexpr uint16_t kDescKeysBuilt = 0x0200;
constexpr uint16_t kDescRefsChanged = 0x1000;
constexpr uint16_t kDescKeysChanged = 0x2000;

// Result codes of the lock model.
constexpr int kLockPinnedAlready = 2;
constexpr int kLockReferrerOnly = 2000;  // the entry was there; only the referrer changed
constexpr int kLockCountRaised = 2001;   // the entry was there; its use count changed
constexpr int kErrAccessDenied = -2040;
constexpr int kErrLockConflict = -2041;
constexpr int kErrNotLocked = -2045;
constexpr int kErrNotWatched = -2046;
constexpr int kErrNoClientEntry = -2051;
constexpr int kErrObjectDeleted = -2017;
constexpr int kErrBadParameter = -2002;

// The object's index keys as last stored.
class KoKeyImageRef {
 public:
  static constexpr int32_t kSegment = 64;
  KoKeyImageRef() = default;
  KoKeyImageRef(const KoKeyImageRef& other) { *this = other; }
  KoKeyImageRef& operator=(const KoKeyImageRef& other);
  KoKeyImageRef(KoKeyImageRef&&) = default;
  KoKeyImageRef& operator=(KoKeyImageRef&&) = default;
  // Rewound to position 0; null when there is none.
  MemFile* Get();
  // Creates the image when there is none.
  MemFile* Make();
  void Clear() { image_.reset(); }

 private:
  std::unique_ptr<MemFile> image_;
};

// One reference of the object's record, with the modifier bits of its member (0x08 and 0x200
// steer how far deep locks follow it).
struct KoDescReference {
  KoRef ref;
  uint32_t modifiers = 0;
};

class KoSharedObjectDesc;

class KoObjectDesc {
 public:
  KoObjectDesc() = default;
  KoObjectDesc(const KoObjectDesc&) = delete;
  KoObjectDesc& operator=(const KoObjectDesc&) = delete;
  virtual ~KoObjectDesc() = default;

  virtual KoSharedObjectDesc* GetShared() = 0;
  virtual KoObjectDesc* GetParent() = 0;
  virtual KoMetaType** GetClassDescPtr() = 0;
  virtual KoRef* GetRef() = 0;
  virtual int GetUserCount() = 0;
  virtual int IsLocked() = 0;
  virtual int IsWatched() = 0;
  virtual int16_t GetLevel() = 0;
  virtual void SetVisited() = 0;
  virtual void ClearVisited() = 0;
  virtual int IsVisited() = 0;
  // Registers a use of the object by a client with an optional lock and watch: 0, 2 when the
  // client had it pinned already, or an error. A lock or watch that was there already comes
  // back as a null pointer (deep locking stops there).
  virtual int Use(KoClientRef client, KoLockDesc** lock, KoWatchDesc** watch, uint16_t access, int pin,
                  KoObjectDesc* referrer, KoObjectUser** user) = 0;
  // Drops one use, with all every pin and use, with KoObjectUser::kDropUseAndPin one use and one
  // pin: -2051 without a record of the client.
  virtual int Unuse(KoClientRef client, int all) = 0;
  // Removes everything of a client: -2051 without a record.
  virtual int ReleaseClient(KoClientRef client) = 0;
  // 0, -2040 (a lock keeps the access from the client) or -2017 (deleted).
  virtual int CheckAccess(KoClientRef client, uint16_t access) = 0;
  // 0 when the lock could be granted now; -2040 or -2041 (-2002 for a value that is no mode).
  virtual int TestLock(KoLockDesc* lock) = 0;
  // Use without access test, rights, use count or pin.
  virtual int AddLockWatch(KoLockDesc** lock, KoWatchDesc** watch, KoObjectDesc* referrer) = 0;
  // 0, 2000 or 2001, or -2045.
  virtual int Unlock(KoLockDesc* lock, KoObjectDesc* referrer, int all) = 0;
  // 0, 2000 or 2001, or -2046.
  virtual int Unwatch(KoWatchDesc* watch, KoObjectDesc* referrer, int all) = 0;
  // Delivers the event to the watchers; onlyClient and exceptClient null mean "not given".
  // Answers the last delivery's result, 0 when none.
  virtual int NotifyWatchers(uint16_t event, KoRecStream* data, KoClientRef onlyClient,
                             KoClientRef exceptClient, uint16_t value1, uint16_t value2) = 0;
  virtual KoObjectDesc* NewLevel(int16_t level) = 0;
  // The descriptor that remains when the transaction falls back to level; a level that is
  // folded away or dropped is deleted, so the caller continues with the answer only.
  virtual KoObjectDesc* EndLevel(int16_t level, int commit) = 0;
  virtual KoLockSite* GetBase() = 0;

  // Non-zero past the end of the reference list.
  int GetReference(uint32_t index, KoRef& ref, uint32_t& modifiers) const;
  void ClearReferences() { references.clear(); }
  void SetStamp(uint16_t value) { stamp = value; }
  void MarkStale(uint16_t value) {
    if (stamp == value) flags |= kDescStale;
  }
  int IsStale() const { return (flags & kDescStale) != 0; }

  std::vector<KoDescReference> references;
  KoKeyImageRef keyImage;
  uint16_t flags = 0;
  uint16_t stamp = 0;
  uint16_t properties = 0;
};

class KoSharedObjectDesc : public KoObjectDesc {
 public:
  KoSharedObjectDesc(const KoRef& ref, KoMetaType* classDesc, KoObjectDescOwner* table, KoLockSite* site);
  ~KoSharedObjectDesc() override;

  KoSharedObjectDesc* GetShared() override { return this; }
  KoObjectDesc* GetParent() override { return nullptr; }
  KoMetaType** GetClassDescPtr() override { return &classDesc_; }
  KoRef* GetRef() override { return &ref_; }
  int GetUserCount() override { return static_cast<int>(users_.size()); }
  int IsLocked() override { return !locks_.IsEmpty(); }
  int IsWatched() override { return !watches_.IsEmpty(); }
  int16_t GetLevel() override { return 0; }
  void SetVisited() override { flags |= kDescVisited; }
  void ClearVisited() override { flags &= static_cast<uint16_t>(~kDescVisited); }
  int IsVisited() override { return (flags & kDescVisited) != 0; }
  int Use(KoClientRef client, KoLockDesc** lock, KoWatchDesc** watch, uint16_t access, int pin,
          KoObjectDesc* referrer, KoObjectUser** user) override;
  int Unuse(KoClientRef client, int all) override;
  int ReleaseClient(KoClientRef client) override;
  int CheckAccess(KoClientRef client, uint16_t access) override;
  int TestLock(KoLockDesc* lock) override;
  int AddLockWatch(KoLockDesc** lock, KoWatchDesc** watch, KoObjectDesc* referrer) override;
  int Unlock(KoLockDesc* lock, KoObjectDesc* referrer, int all) override;
  int Unwatch(KoWatchDesc* watch, KoObjectDesc* referrer, int all) override;
  int NotifyWatchers(uint16_t event, KoRecStream* data, KoClientRef onlyClient, KoClientRef exceptClient,
                     uint16_t value1, uint16_t value2) override;
  KoObjectDesc* NewLevel(int16_t level) override;
  KoObjectDesc* EndLevel(int16_t, int) override { return this; }
  KoLockSite* GetBase() override { return site_; }

  // The client's record, or null; position receives where it is or would go.
  KoObjectUser* FindUser(KoClientRef client, size_t* position = nullptr);
  // 0, -2017 (deleted), -2051 (no record while rights are enforced) or the rights' answer.
  int CheckRights(KoClientRef client, uint16_t access);
  int AddLock(KoLockEntry& entry, KoObjectDesc* referrer);
  // holder (when given) receives the owner of the entry that matched.
  int RemoveLock(KoLockDesc& desc, KoObjectDesc* referrer, int all, KoClientRef* holder = nullptr);
  void RecomputeMaxLock();
  int AddWatch(KoWatchEntry& entry, KoObjectDesc* referrer);
  int RemoveWatch(KoWatchDesc& desc, KoObjectDesc* referrer, int all);

  const KoLockHolder& GetMaxLock() const { return maxLock_; }
  const KoLinkedList& GetLocks() const { return locks_; }
  const KoLinkedList& GetWatches() const { return watches_; }
  const KoUserList& GetUsers() const { return users_; }
  KoMetaType* GetClassDesc() const { return classDesc_; }
  
 private:
  // Whether someone else than the client has a record; a sole lock is refused then.
  int HasOtherUser(KoClientRef client) const;
  int TestLockConflict(const KoLockDesc& desc) const;
  // The record of the client, made when absent (for the null client with all rights when the
  // object already has users).
  KoObjectUser& UserRecord(KoClientRef client);
  void DropIdleUser(KoClientRef client);
  // When only the null client's record is left, it goes too.
  void ReleaseLoneNullClient();
  // Adds a granted lock and watch and counts them in the record; the common tail of Use and
  // AddLockWatch.
  int PlaceLockWatch(KoClientRef client, KoLockDesc** lock, KoWatchDesc** watch, KoObjectDesc* referrer,
                     int use, int pin, KoObjectUser** user);

  KoLockHolder maxLock_;
  KoRef ref_;
  KoMetaType* classDesc_;
  KoLinkedList locks_;    // of KoLockEntry
  KoLinkedList watches_;  // of KoWatchEntry
  KoUserList users_;      // ordered by the clients' serial numbers
  KoObjectDescOwner* table_;
  KoLockSite* site_;
};

class KoTxObjectDesc : public KoObjectDesc {
 public:
  KoTxObjectDesc(int16_t level, KoObjectDesc* parent) : level_(level), parent_(parent) {
    flags = kDescLevelCreated;
  }

  KoSharedObjectDesc* GetShared() override { return parent_->GetShared(); }
  KoObjectDesc* GetParent() override { return parent_; }
  KoMetaType** GetClassDescPtr() override { return parent_->GetClassDescPtr(); }
  KoRef* GetRef() override { return parent_->GetRef(); }
  int GetUserCount() override { return parent_->GetUserCount(); }
  int IsLocked() override { return parent_->IsLocked(); }
  int IsWatched() override { return parent_->IsWatched(); }
  int16_t GetLevel() override { return level_; }
  void SetVisited() override { parent_->SetVisited(); }
  void ClearVisited() override { parent_->ClearVisited(); }
  int IsVisited() override { return parent_->IsVisited(); }
  int Use(KoClientRef client, KoLockDesc** lock, KoWatchDesc** watch, uint16_t access, int pin,
          KoObjectDesc* referrer, KoObjectUser** user) override {
    return parent_->Use(client, lock, watch, access, pin, referrer, user);
  }
  int Unuse(KoClientRef client, int all) override { return parent_->Unuse(client, all); }
  int ReleaseClient(KoClientRef client) override { return parent_->ReleaseClient(client); }
  int CheckAccess(KoClientRef client, uint16_t access) override;
  int TestLock(KoLockDesc* lock) override { return parent_->TestLock(lock); }
  int AddLockWatch(KoLockDesc** lock, KoWatchDesc** watch, KoObjectDesc* referrer) override {
    return parent_->AddLockWatch(lock, watch, referrer);
  }
  int Unlock(KoLockDesc* lock, KoObjectDesc* referrer, int all) override {
    return parent_->Unlock(lock, referrer, all);
  }
  int Unwatch(KoWatchDesc* watch, KoObjectDesc* referrer, int all) override {
    return parent_->Unwatch(watch, referrer, all);
  }
  int NotifyWatchers(uint16_t event, KoRecStream* data, KoClientRef onlyClient, KoClientRef exceptClient,
                     uint16_t value1, uint16_t value2) override {
    return parent_->NotifyWatchers(event, data, onlyClient, exceptClient, value1, value2);
  }
  KoObjectDesc* NewLevel(int16_t level) override;
  KoObjectDesc* EndLevel(int16_t level, int commit) override;
  KoLockSite* GetBase() override { return parent_->GetBase(); }

 private:
  // Releases on the shared descriptor the implicit locks named by bits (kDescGrantedUpdate,
  // kDescGrantedDelete) and clears each bit whose release succeeded.
  void ReleaseImplicitLocks(uint16_t bits);

  int16_t level_;
  KoObjectDesc* parent_;
};
