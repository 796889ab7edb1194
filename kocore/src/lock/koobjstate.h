/*
 * Holds detached snapshots of lock state that can travel over a channel. On the sending side Fill
 * or FillFrom copies values out of live descriptors and WriteTo puts them into the message; on the
 * receiving side ReadFrom rebuilds the same fields in the same order. The larger answers are
 * composed of the smaller ones: a list owns its entries, and the object info holds a lock list and
 * a watch list and passes each call on to them.
 */
#pragma once
// Object-state answers: what GetObjectInfo tells about an object's locks, watches and users,
// filled from the descriptor table and carried from a server to its client.
//
// The wire form of every kind is written down at the top of koobjstate.cpp.
#include <cstdint>
#include <memory>
#include <vector>

#include "kocore/konote.h"
#include "kotypes/koref.h"
#include "kotypes/kostring.h"

class KoStateChannel;
class KoObjectDesc;
class KoSharedObjectDesc;
class KoLockHolder;
class KoLockEntry;
class KoWatchEntry;

// The common face of all answers: code that holds only this base can fill, send or read one
// without knowing its kind. WriteTo and ReadFrom of a kind must be changed together.
class KoObjectState {
 public:
  static constexpr int kMaxLock = 1;
  static constexpr int kLockEntry = 2;
  static constexpr int kWatchEntry = 4;
  static constexpr int kObjectInfo = 64;
  // A list's kind is its entry's kind plus 128: 128 + 2 for locks, 128 + 4 for watches.
  static constexpr int kLockList = 130;
  static constexpr int kWatchList = 132;

  virtual ~KoObjectState() = default;
  virtual int GetKind() = 0;
  virtual int ReadFrom(KoStateChannel& channel) = 0;
  virtual int WriteTo(KoStateChannel& channel) = 0;
  // From the shared descriptor, and for the object info from the asking client's working one.
  virtual void Fill(KoSharedObjectDesc&, KoObjectDesc&) {}
};

class KoObjStateMaxLock : public KoObjectState {
 public:
  int GetKind() override { return kMaxLock; }
  int ReadFrom(KoStateChannel& channel) override;
  int WriteTo(KoStateChannel& channel) override;
  void Fill(KoSharedObjectDesc& shared, KoObjectDesc& working) override;
  void FillFrom(const KoLockHolder& lock);

  KoClientId client;
  KoString clientName;
  uint16_t mode = 0;
  uint8_t persistent = 0;
  // Remains -3 after a read from a peer below 52, which sends no user id.
  int16_t userId = -3;
  KoString userName;
};

class KoObjStateLockEntry : public KoObjStateMaxLock {
 public:
  int GetKind() override { return kLockEntry; }
  int ReadFrom(KoStateChannel& channel) override;
  int WriteTo(KoStateChannel& channel) override;
  // Deliberately empty: the inherited Fill would store the object's strongest lock here. Entries
  // get their values through FillFrom.
  void Fill(KoSharedObjectDesc&, KoObjectDesc&) override {}
  void FillFrom(const KoLockEntry& entry);

  int32_t depth = 0;
  uint32_t useCount = 0;
};

// Doesn't override Fill, so the base's empty one applies; the watch list fills each entry.
class KoObjStateWatchEntry : public KoObjectState {
 public:
  int GetKind() override { return kWatchEntry; }
  int ReadFrom(KoStateChannel& channel) override;
  int WriteTo(KoStateChannel& channel) override;
  void FillFrom(const KoWatchEntry& entry);

  KoClientId client;
  KoString clientName;
  uint16_t mode = 0;
  int32_t depth = 0;
  uint32_t target = 0;
  KoRef watchedObject;
  uint32_t useCount = 0;
};

class KoObjStateLockList : public KoObjectState {
 public:
  int GetKind() override { return kLockList; }
  int ReadFrom(KoStateChannel& channel) override;
  int WriteTo(KoStateChannel& channel) override;
  void Fill(KoSharedObjectDesc& shared, KoObjectDesc& working) override;
  KoObjStateLockEntry* GetLockEntry(int16_t index);
  int16_t Count() const { return static_cast<int16_t>(entries_.size()); }

 private:
  // Held by pointer, so an entry keeps its address while the vector grows.
  std::vector<std::unique_ptr<KoObjStateLockEntry>> entries_;
};

class KoObjStateWatchList : public KoObjectState {
 public:
  int GetKind() override { return kWatchList; }
  int ReadFrom(KoStateChannel& channel) override;
  int WriteTo(KoStateChannel& channel) override;
  void Fill(KoSharedObjectDesc& shared, KoObjectDesc& working) override;
  // The list keeps ownership; the pointer is good until the next Fill or ReadFrom.
  KoObjStateWatchEntry* GetWatchEntry(int16_t index);
  int16_t Count() const { return static_cast<int16_t>(entries_.size()); }

 private:
  std::vector<std::unique_ptr<KoObjStateWatchEntry>> entries_;
};

class KoObjStateObjectInfo : public KoObjectState {
 public:
  int GetKind() override { return kObjectInfo; }
  int ReadFrom(KoStateChannel& channel) override;
  int WriteTo(KoStateChannel& channel) override;
  void Fill(KoSharedObjectDesc& shared, KoObjectDesc& working) override;
  // The index-th user's name and id; -2005 past the end.
  int GetClientName(KoString& name, KoClientId& id, int16_t index) const;

  KoRef object;
  // Runs parallel to userNames; add to both or to neither.
  std::vector<KoClientId> userIds;
  std::vector<KoString> userNames;
  std::vector<KoRef> references;
  KoObjStateLockList locks;
  KoObjStateWatchList watches;
  int16_t level = 0;
  uint16_t properties = 0;
};
