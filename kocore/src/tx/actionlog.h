#pragma once
// KoTxActionLog: the stores and deletes of an application transaction on a local database.
// Inside the transaction a store or delete does not reach the bucket's files; the bucket
// records it here with its level, a copy of the object's record stream and the object's
// descriptor at that level. Committing an inner level folds its actions into the level below,
// the outermost commit carries out the surviving actions on the buckets, and an abort undoes
// the aborted levels. For each object only its newest action counts.
//
// The log sits below the object layer, so what it needs of buckets, descriptors, record
// streams and the object manager it asks through KoTxActionHost.
#include <cstdint>
#include <cassert>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kotypes/koref.h"

class KoBucket;
class KoObjectDesc;
class KoRecStream;

constexpr int kTxActionStore = 0;
constexpr int kTxActionDelete = 1;
constexpr int kTxActionObjectGone = -2017;  // a delete of an object that is already gone
constexpr int kTxActionNoMemory = -2030;
constexpr int kTxActionLevelLeft = -1;      // a descriptor did not come down to the level asked

class KoTxActionHost {
 public:
  virtual ~KoTxActionHost() = default;
  // An owned copy of the stream that shares its record buffer; the buffer's pending-delete
  // flag is set as given. Null when there is no memory.
  virtual KoRecStream* CopyStream(KoRecStream* stream, int pendingDelete) = 0;
  virtual void FreeStream(KoRecStream* copy) = 0;
  // Commits the object's record buffer to the level (the object manager's buffers).
  virtual int CommitBuffer(KoRecStream* stream, int level) = 0;
  // Ends the descriptor's level (commit 1 merges it into the level below, 0 drops it) and
  // answers the descriptor that remains; the stream's buffer then points at that one.
  virtual KoObjectDesc* EndLevel(KoObjectDesc* desc, KoRecStream* stream, int level, int commit) = 0;
  virtual int LevelOf(KoObjectDesc* desc) = 0;
  virtual int StoreObject(KoBucket* bucket, KoRecStream* stream, KoRef& ref, KoObjectDesc* desc) = 0;
  virtual int DeleteObject(KoBucket* bucket, KoRef& ref, KoObjectDesc* desc) = 0;
  // Drops the current client's use of the object's descriptor.
  virtual int Release(const KoRef& ref, KoObjectDesc* desc) = 0;
};

class KoTxAction {
 public:
  KoTxAction(KoTxActionHost* host, const KoRef& ref, int kind, KoBucket* bucket, KoObjectDesc* desc, int level,
             KoRecStream* stream)
      : ref_(ref), kind_(kind), bucket_(bucket), desc_(desc), level_(level), stream_(stream), host_(host) {}
  virtual ~KoTxAction();
  KoTxAction(const KoTxAction&) = delete;
  KoTxAction& operator=(const KoTxAction&) = delete;

  // Ends the descriptor's levels above the level without keeping them; at level 0 the client's
  // use of the object ends.
  virtual int Undo(int level);
  // Folds the action into the level; at level 0 carries it out on the bucket.
  virtual int CommitToLevel(int level);

  const KoRef& ref() const { return ref_; }
  int kind() const { return kind_; }
  int level() const { return level_; }

 protected:
  virtual int perform() = 0;

  KoRef ref_;
  int kind_;
  KoBucket* bucket_;
  KoObjectDesc* desc_;
  int level_;
  KoRecStream* stream_;  // owned copy
  KoTxActionHost* host_;
};

class KoTxStoreAction : public KoTxAction {
 public:
  using KoTxAction::KoTxAction;

 protected:
  int perform() override;
};

class KoTxDeleteAction : public KoTxAction {
 public:
  using KoTxAction::KoTxAction;

 protected:
  int perform() override;
};

class KoTxActionLog {
 public:
  KoTxActionLog(KoTxActionHost* host, uint16_t growth = 100);
  ~KoTxActionLog();
  KoTxActionLog(const KoTxActionLog&) = delete;
  KoTxActionLog& operator=(const KoTxActionLog&) = delete;

  int RecordStore(int level, KoBucket* bucket, KoRecStream* stream, const KoRef& ref, KoObjectDesc* desc);
  int RecordDelete(int level, KoBucket* bucket, KoRecStream* stream, const KoRef& ref, KoObjectDesc* desc);
  // The level that remains; 0 ends the outermost transaction. Answers the first error met.
  int CommitToLevel(int level);
  void AbortToLevel(int level);

  // The live actions, oldest first.
  size_t size() const { return live_; }
  // The room the log holds, in object-map buckets and slots: between transactions it must not
  // keep the size of the largest transaction so far, or each small commit pays for that one.
  size_t HeldRoom() const { return newest_.bucket_count() + slots_.capacity(); }
  const KoTxAction& at(size_t i) const {
    for (const Slot& s : slots_)
      if (s.action && i-- == 0) return *s.action;
    assert(false && "action index out of range");
    return *slots_.back().action;
  }

 private:
  static constexpr size_t kNoAction = static_cast<size_t>(-1);
  // Compaction is left until the dropped slots outnumber the live ones by this much.
  static constexpr size_t kSlackSlots = 64;
  // The object map keeps up to this many buckets, and the slot table this many slots, from one
  // transaction to the next.
  static constexpr size_t kKeptBuckets = 1024;
  static constexpr size_t kKeptSlots = 1024;

  // A slot of the log: empty once its action is superseded or dropped. Each action links to the
  // previous live action of its object, so a level's commit or abort touches only that level's
  // actions and the older actions of the same objects, never the whole transaction.
  struct Slot {
    std::unique_ptr<KoTxAction> action;
    size_t previous;  // the object's previous live action, or kNoAction
  };

  int record(int kind, int level, KoBucket* bucket, KoRecStream* stream, const KoRef& ref, KoObjectDesc* desc);
  // Objects by surrogate and database; the block id may change and is not part of the identity.
  static uint64_t keyOf(const KoRef& ref) {
    return uint64_t(ref.objId.L) << 32 | uint64_t(ref.objId.H) << 16 | ref.database;
  }
  void drop(size_t slot);  // the slot keeps its link, so chains pass through it
  size_t liveFrom(size_t slot) const;  // the slot, or the nearest live one down its object's chain
  void compact();
  void clear();

  KoTxActionHost* host_;
  std::vector<Slot> slots_;                   // in the order recorded
  std::unordered_map<uint64_t, size_t> newest_;  // each object's newest live action
  size_t live_ = 0;
};
