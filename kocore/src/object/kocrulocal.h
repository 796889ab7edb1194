#pragma once
// KoCruLocal: a cursor over one index slot of a local bucket. It remembers its ordinal position
// and the key count and change count of the slot at its last move, so that a later move can
// trust the position (and step from it) while nobody changed the index, and otherwise jumps
// from the nearer end.
#include <cstdint>
#include <memory>

#include "object/kocru.h"

struct KoTxIndexCursor;
class KoQueryCursor;

class KoCruLocal : public KoCru {
 public:
  static constexpr int16_t kObjIdSlot = -2;
  // Slot 0 and kObjIdSlot both name the object-id index.
  static bool ObjIdSlot(int16_t slot) { return slot == kObjIdSlot || slot == 0; }
  static bool SameSlot(int16_t a, int16_t b) { return ObjIdSlot(a) ? ObjIdSlot(b) : a == b; }

  explicit KoCruLocal(KoBase* base);
  ~KoCruLocal() override;
  // Non-zero when a filter query is attached: its moves then yield matching objects only.
  virtual int IsQueryCursor() { return filter != nullptr ? 1 : 0; }
  int HasFilter() { return IsQueryCursor(); }

  int16_t slot = kObjIdSlot;
  KoTxIndexCursor* cursor = nullptr;  // owned by the index file; freed through the bucket
  // A second cursor of the same tree that moves work on (a failed move leaves `cursor` where
  // it was); a successful move swaps the two. Kept between moves, so that no move allocates.
  KoTxIndexCursor* spare = nullptr;
  int32_t position = 0;               // ordinal 0 .. n-1 in key order
  int32_t keyCount = 0;               // keys seen at the last move
  int16_t changeCount = 0;            // the slot's change count seen at the last move
  int16_t positioned = 0;
  int16_t valid = 0;
  // Set when a key search placed the cursor: the index cannot tell the ordinal of an entry, so
  // relative moves step from there and only the ends of the index stop them.
  int16_t ordinalUnknown = 0;
  std::unique_ptr<KoQueryCursor> filter;  // null without filter
  // The filter that reads through this cursor (its reading cursor or its spare), when this is
  // not the filter's own cursor: the filter may sit on another bucket's cursor, and this
  // cursor's bucket may go first.
  KoQueryCursor* lentTo = nullptr;
};
