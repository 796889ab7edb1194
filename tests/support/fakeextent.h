#pragma once
// A bucket with cursors over the records of the object-manager fakes, for the class extent: the
// object-id index of a class holds every stored record of the class and of the classes it is
// told derive from it, in object-id order; slot 1 holds the same entries in reverse order. The
// bucket counts the cursor calls and records its class locks and watches.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "object/kocru.h"
#include "support/fakemgr.h"

namespace kolutest {

class FakeExtentCru : public KoCru {
 public:
  FakeExtentCru(KoBase* base, int16_t onSlot) : KoCru(base), slot(onSlot) {}
  int16_t slot;
  int32_t position = 0;
  bool positioned = false;
};

struct FakeClassCall {
  std::string what;  // "lock", "unlock"
  bool lock = false;
  bool watch = false;
  uint16_t watchMode = 0;
};

class FakeExtentBucket : public FakeRecordBucket {
 public:
  static constexpr int16_t kReverseSlot = 1;

  using FakeRecordBucket::FakeRecordBucket;
  // Cursors still made when the bucket goes (its base closed) go with it.
  ~FakeExtentBucket() override;

  KoCru* CruCreate(int16_t slot) override;
  void CruDelete(KoCru* cursor) override;
  int32_t GetNum(int16_t slot) override;
  int SeekRd(KoCru* cursor, int32_t position, KoSeekMode mode, KoRef* out, uint8_t* keyLength, uint8_t* key,
             uint8_t valueLength) override;
  int SeekGet(KoCru* cursor, int32_t position, KoSeekMode mode, int16_t* count, KoRef* refs, KoLockSpec* lock,
              KoWatchSpec* watch, KoObjBufferQueue* records) override;
  int SearchIndex(KoCru* cursor, int16_t slot, int32_t keyLength, const uint8_t* key, KoRef* out) override;
  int LockWatchClass(KoLockSpec* lock, KoWatchSpec* watch) override;
  int UnlockWatchClass(KoLockSpec* lock, KoWatchSpec* watch) override;

  // The entries of a slot in key order.
  std::vector<KoRef> Entries(int16_t slot) const;

  std::set<uint16_t> classes;  // the class numbers the object-id index holds
  int cursorsMade = 0;
  int cursorsLive = 0;
  std::vector<FakeExtentCru*> live;
  int seekRds = 0;
  int seekGets = 0;
  int searches = 0;
  int classAnswer = 0;  // answered by the class locks and watches
  std::vector<FakeClassCall> classCalls;
  const FakeRecordStore* store = nullptr;
};

class FakeExtentDbManager : public FakeMgrDbManager {
 public:
  using FakeMgrDbManager::FakeMgrDbManager;
  int CreateBucket(KoMetaPersClass* description, int16_t create) override;
  FakeExtentBucket* ExtentBucketOf(uint16_t classNumber) const;
  // Class number -> the numbers its bucket's object-id index holds.
  std::map<uint16_t, std::set<uint16_t>> derived;

 private:
  std::map<uint16_t, FakeExtentBucket*> extentBuckets_;
};

// An open database over the extent fakes; the mode may be set to remote.
class FakeExtentBase : public FakeMgrBase {
 public:
  explicit FakeExtentBase(KoClassDict* dictionary);
  void SetMode(int mode) { mode_ = mode; }
  void SetState(int state) { state_ = state; }
  FakeExtentDbManager* extents;
};

}  // namespace kolutest
