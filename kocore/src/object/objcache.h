#pragma once
// KoObjCache: the objects of one database that are in memory, one entry each, kept sorted by
// object id (H, then L; the block id is no part of the identity). The last hit is remembered,
// since a load, its members' stores and the object's release tend to ask for one id in a row.
// The cache owns its entries; the objects are the application's.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kotypes/koobjid.h"

class KoMetaType;
class KoObject;

constexpr int16_t kKoUnknownVersion = -1;  // no record was loaded or stored for the object yet
constexpr uint16_t kKoPropertyPersistentLock = 0x0001;
constexpr uint16_t kKoPropertyCheckOut = 0x0002;

struct KoMgrEntry {
  KoObjId objId;
  KoObject* object = nullptr;
  KoMetaType* description = nullptr;  // cleared when the dictionary closes its descriptions
  int16_t busy = 0;                   // 1 while the object is loaded or stored
  int16_t classVersion = kKoUnknownVersion;
  uint16_t properties = 0;
};

class KoObjCache {
 public:
  // The entry of the id, null when none.
  KoMgrEntry* Find(const KoObjId& id);
  // Enters a new entry for the id; null when the id has one already.
  KoMgrEntry* Insert(const KoObjId& id, KoObject* object);
  // 1 when an entry left the cache, 0 when the id had none.
  int Remove(const KoObjId& id);
  void Clear();

  size_t Count() const { return entries_.size(); }
  KoMgrEntry* At(size_t i) const { return entries_[i].get(); }

 private:
  // The position of the first entry not less than the id.
  size_t LowerBound(const KoObjId& id) const;
  bool HitAt(size_t i, const KoObjId& id) const { return i < entries_.size() && entries_[i]->objId == id; }

  std::vector<std::unique_ptr<KoMgrEntry>> entries_;
  size_t lastHit_ = 0;
};
