#pragma once
// KoObjCache: the objects of one database that are in memory, one entry each, found by object
// id (H and L; the block id is no part of the identity) in a hash table with linear probing.
// Ids are handed out in runs, and a program tends to follow them in order, so the hash keeps
// neighbouring ids in neighbouring slots. A run of ids thus makes a run of slots as long as
// itself; the slots of a run are kept ordered by their home slots (an entry displaced further
// than a slot's holder takes that slot), so a removal shifts back only the displaced entries that
// follow it and stops at the first one in its home slot, whatever the order entries leave in.
// Entries live in a pool of their own, so their addresses stay while others come and go and
// an object loaded and let go costs no heap allocation for its entry; a dense list of them
// serves the walks over every entry (in no particular order). A slot holds the id and the
// object besides the entry, so that a probe compares ids and a hit that wants only the object
// (a reference followed to an object in memory) reads the table and nothing else: in a walk
// over objects spread through memory every dependent read is a cache miss. The last hit is
// remembered, since a load, its members' stores and the object's release tend to ask for one
// id in a row. The cache owns its entries; the objects are the application's.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kotypes/koobjid.h"
#include "lock/kodescpool.h"

class KoMetaType;
class KoObject;

constexpr int16_t kKoUnknownVersion = -1;  // no record was loaded or stored for the object yet
constexpr uint16_t kKoPropertyPersistentLock = 0x0001;
constexpr uint16_t kKoPropertyCheckOut = 0x0002;

struct KoMgrEntry {
  KoObjId objId;
  uint32_t position = 0;  // the cache's own: where the entry stands in its walk order
  KoObject* object = nullptr;  // set when the entry is made, never changed
  KoMetaType* description = nullptr;  // cleared when the dictionary closes its descriptions
  int16_t busy = 0;                   // 1 while the object is loaded or stored
  int16_t classVersion = kKoUnknownVersion;
  uint16_t properties = 0;
};

class KoObjCache {
 public:
  KoObjCache() = default;
  KoObjCache(const KoObjCache&) = delete;
  KoObjCache& operator=(const KoObjCache&) = delete;
  ~KoObjCache() { Clear(); }

  // The entry of the id, null when none.
  KoMgrEntry* Find(const KoObjId& id);
  // The object of the id's entry, null when none; reads the table only.
  KoObject* FindObject(const KoObjId& id) const {
    if (entries_.empty()) return nullptr;
    const Slot* slots = slots_.data();
    for (size_t at = HashOf(id) & mask_;; at = (at + 1) & mask_) {
      if (slots[at].entry == nullptr) return nullptr;
      if (slots[at].holds(id)) return slots[at].object;
    }
  }
  // Enters a new entry for the id; null when the id has one already.
  KoMgrEntry* Insert(const KoObjId& id, KoObject* object);
  // 1 when an entry left the cache, 0 when the id had none. The last entry of the walk order
  // takes the removed one's position.
  int Remove(const KoObjId& id);
  void Clear();

  size_t Count() const { return entries_.size(); }
  // The i-th entry of the walk order (i below Count); the order is not the ids'.
  KoMgrEntry* At(size_t i) const { return entries_[i]; }

  // The hash of the identity; the table's home slot is its low bits. Folding keeps runs of ids
  // together while ids a power of two apart still part.
  static uint32_t HashOf(const KoObjId& id) { return id.L ^ (id.L >> kFoldShift) ^ (uint32_t(id.H) * kGoldenRatio); }

 private:
  // A slot holds its entry and, copied from it, the entry's object and identity; the home slot
  // is the hash of that identity, computed again where it is needed rather than stored.
  struct Slot {
    KoMgrEntry* entry = nullptr;  // null: an empty slot
    KoObject* object = nullptr;
    uint32_t L = 0;
    uint16_t H = 0;
    bool holds(const KoObjId& id) const { return L == id.L && H == id.H; }
    uint32_t hash() const { return HashOf(KoObjId(0, L, H)); }
  };
  static_assert(sizeof(Slot) == 24, "the identity fills the room behind the pointers");
  static constexpr size_t kNone = SIZE_MAX;
  static constexpr uint32_t kGoldenRatio = 0x9E3779B9u;  // 2^32 / phi: spreads the high parts apart
  static constexpr unsigned kFoldShift = 16;              // folds L's upper half onto its lower one
  static constexpr unsigned kFirstShift = 4;  // the first table has 2^4 slots

  size_t mask() const { return mask_; }
  // How far the slot at lies past its holder's home slot.
  size_t displacement(size_t at) const { return (at - slots_[at].hash()) & mask(); }
  // The slot that holds the id, or kNone. The table must have slots.
  size_t locate(const KoObjId& id, uint32_t hash) const;
  // The slot that holds the id, or the slot where it would go (empty, or held by an entry
  // nearer its home than the id would be): a new id's search stops early. The table must have
  // slots.
  size_t probe(const KoObjId& id, uint32_t hash, bool& found) const;
  // Puts the slot at or after at, moving later entries of the run on by one as needed.
  void place(size_t at, Slot slot);
  void grow();
  void remember(KoMgrEntry* entry, const KoObjId& id);

  KoDescPool<KoMgrEntry> pool_;  // owns the entries
  std::vector<KoMgrEntry*> entries_;
  std::vector<Slot> slots_;
  unsigned shift_ = 0;  // log2 of the slot count
  size_t mask_ = 0;     // the slot count less one, once there are slots
  // The last hit and a copy of its identity, so that testing it reads no entry.
  KoMgrEntry* lastHit_ = nullptr;
  uint32_t lastL_ = 0;
  uint16_t lastH_ = 0;
};
